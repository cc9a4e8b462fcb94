# Expression rewriting ahead of the lexer compile: factoring.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/factoring.cc)
if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_lexer_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/factoring_test.cc)
endif()
