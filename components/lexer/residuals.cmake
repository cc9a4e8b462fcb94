# Adaptive union products and the tokenizers that carry per-terminal residual
# coordinates.
quenlor_sources(quenlor_lexer
    src/automata/lexer/compile/product/product_union.cc
    src/automata/lexer/compile/product/adaptive.cc
    src/automata/lexer/tokenizer/residual_coordinates.cc
    src/automata/lexer/compile/partition/precompiled_terminal_dfas.cc
    src/automata/lexer/compile/partition/terminal_residual_derivation.cc
    src/automata/lexer/compile/partition/product_trace_residuals.cc
  TESTS
    tests/compile/product/adaptive_test.cc
    tests/tokenizer/residual_coordinates_test.cc
    tests/compile/partition/product_trace_residuals_test.cc)
