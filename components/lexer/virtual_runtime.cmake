# Virtual tokenizer runtimes: the on-demand state-id space shared by the
# runtimes of a tokenizer, and the runtimes built on it.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/virtual_state_space.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/residual_arena.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/residual_runtime.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/bool_relation.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/bounded_code_oracle.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/bounded_code_queries.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/bounded_code_oracle_wire.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/finite_mask_dfa.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/residual_mask_projection.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/residual_mask_tokenizer.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/residual_direct_coordinates.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/residual_transparency.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/master_slice_artifact.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/install_residual.cc)
# Repeat runtimes: unit-repeat counters and lazy repeat-intersection products.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/unit_repeat_runtime.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/repeat_product_runtime.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/install_repeat.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/repeat_mask_tokenizers.cc)
# Rebuilding the runtimes of a loaded tokenizer.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/restore_runtimes.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/residual_artifacts.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/residual_projection_restore.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/structural_mutation.cc)
# Direct-mask components: finished terminal automata appended as alias groups.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/virtual/direct_mask_components.cc)

if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_lexer_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/virtual_state_space_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/residual_arena_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/residual_runtime_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/bounded_code_oracle_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/finite_mask_dfa_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/residual_mask_projection_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/residual_direct_coordinates_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/repeat_runtimes_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/repeat_mask_projection_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/restore_runtimes_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/residual_artifacts_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/compiled_residual_restore_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/structural_mutation_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/virtual/direct_mask_components_test.cc)
endif()
