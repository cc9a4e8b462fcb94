# Structural pairs over whole lexers: partitioned expression pairs and
# further synthesized tokenizers.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/partitioned_expression_pair.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/further_synthesis.cc)
if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_lexer_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/structural_pairs_test.cc)
endif()
