# Grammar text front ends (QLOR, EBNF, Lark), included from CMakeLists.txt.
target_sources(quenlor_grammar PRIVATE
  src/import/front_end_text.cc
  src/import/text_scanner.cc
  src/grammar/qlor/token.cc
  src/grammar/qlor/lexer.cc
  src/grammar/qlor/parser.cc
  src/grammar/qlor/parser_expr.cc
  src/grammar/qlor/scope_symbols.cc
  src/grammar/qlor/ignore_scope.cc
  src/grammar/qlor/flatten.cc
  src/grammar/qlor/lower_scope.cc
  src/grammar/qlor/entry.cc
  src/grammar/qlor/writer.cc
  src/import/regex_fidelity.cc
  src/import/ebnf/ebnf.cc
  src/import/lark/parser.cc
  src/import/lark/normalize.cc
  src/import/lark/right_linear_hook.cc)

if(QUENLOR_BUILD_TESTS)
  target_sources(quenlor_grammar_tests PRIVATE
    tests/front_end_test_util.cc
    tests/qlor_lexer_test.cc
    tests/qlor_parser_test.cc
    tests/qlor_lower_test.cc
    tests/qlor_writer_test.cc
    tests/ebnf_test.cc
    tests/lark_test.cc)
endif()
