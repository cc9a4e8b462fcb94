# The compile pipeline (plans, plan execution, partitioned compiles and the
# epsilon-root assembly) and the product construction.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/switches.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/plan/nested_group_ops.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/plan/compile_plan.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/pair/structural_pair_shape.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/plan/plan_execution.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/plan/regex_entry.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/product_state.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/product_classes.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/product_metadata.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/product_compile.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/repeat/product_sparse_repeat.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/repeat/lazy_zero_min_repeat.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/pair/repeat_state_maps.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/direct_expression_graph.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/product_bfs.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/product_augment.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/partition/dispatch_components.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/pair/terminal_expression_pair.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/dense_product.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product/deferred_dfa.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/plan/subset_compile.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/partition/partitioned.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/partition/epsilon_root.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/partition/exact_partitioned.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/pair/state_map_certifiers.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/pair/component_state_maps.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/pair/product_state_translation.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/vocab_partition.cc)
# Product tuples and lookups appear in public headers.
target_link_libraries(quenlor_lexer PUBLIC absl::flat_hash_map absl::flat_hash_set)
if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_lexer_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/plan/compile_plan_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/product/product_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/product/product_kinds_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/repeat/lazy_zero_min_repeat_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/pair/repeat_state_maps_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/partition/partitioned_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/product/dense_product_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/allocation_failure_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/product/direct_expression_graph_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/automata/vocab_partition_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/pair/state_map_certifiers_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/pair/structural_state_maps_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/product/product_augment_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/partition/dispatch_components_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/pair/terminal_expression_pair_test.cc)
  # The component-map tests hand a real vocabulary to the certifier hook.
  target_link_libraries(quenlor_lexer_tests PRIVATE quenlor_vocab)
endif()
