# Expression rewriting ahead of and around the lexer compile: factoring and
# the nested group-op rewrites, and the caches shared across terminals.
quenlor_sources(quenlor_lexer
    src/automata/lexer/compile/plan/factoring.cc
    src/automata/lexer/compile/plan/group_op_rewrites.cc
    src/automata/lexer/compile/plan/shared_group_ops.cc
    src/automata/lexer/compile/plan/shared_subexpr.cc
  TESTS
    tests/compile/plan/factoring_test.cc
    tests/compile/plan/group_op_rewrites_test.cc
    tests/compile/plan/shared_caches_test.cc)
