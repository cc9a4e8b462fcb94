# Structural pairs over whole lexers: partitioned expression pairs and
# further synthesized tokenizers.
quenlor_sources(quenlor_lexer
    src/automata/lexer/compile/pair/partitioned_expression_pair.cc
    src/automata/lexer/compile/pair/further_synthesis.cc
  TESTS
    tests/compile/pair/structural_pairs_test.cc)
