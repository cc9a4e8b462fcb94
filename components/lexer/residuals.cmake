# Adaptive union products and the tokenizers that carry per-terminal residual
# coordinates.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product_union.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/adaptive.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/tokenizer/residual_coordinates.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/precompiled_terminal_dfas.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/terminal_residual_derivation.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/product_trace_residuals.cc)
if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_lexer_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/adaptive_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/residual_coordinates_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/product_trace_residuals_test.cc)
endif()
