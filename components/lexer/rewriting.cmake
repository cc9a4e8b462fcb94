# Expression rewriting ahead of and around the lexer compile: factoring and
# the nested group-op rewrites.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/factoring.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/group_op_rewrites.cc)
if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_lexer_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/factoring_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/group_op_rewrites_test.cc)
endif()
