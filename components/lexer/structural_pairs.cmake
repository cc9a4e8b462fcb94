# Structural pairs over whole lexers: partitioned expression pairs and
# further synthesized tokenizers.
quenlor_sources(quenlor_lexer
    src/automata/lexer/compile/partitioned_expression_pair.cc
    src/automata/lexer/compile/further_synthesis.cc
  TESTS
    tests/structural_pairs_test.cc)
