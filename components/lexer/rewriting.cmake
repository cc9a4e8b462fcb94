# Expression rewriting ahead of and around the lexer compile: factoring and
# the nested group-op rewrites, and the caches shared across terminals.
target_sources(quenlor_lexer PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/factoring.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/group_op_rewrites.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/shared_group_ops.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/src/automata/lexer/compile/shared_subexpr.cc)
if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_lexer_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/factoring_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/group_op_rewrites_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/shared_caches_test.cc)
endif()
