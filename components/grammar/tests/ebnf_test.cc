// The EBNF front end: parsed grammars, its message table, and the lowering
// of an imported grammar end to end.
#include <gtest/gtest.h>

#include "front_end_test_util.h"
#include "quenlor/grammar/ebnf.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/testing/text_cases.h"

namespace quenlor::grammar {
namespace {

using testing::show;

std::string parse(std::string_view text) {
  auto grammar = parse_ebnf_to_named(text);
  if (!grammar) return grammar.error().to_string();
  return show(*grammar);
}

TEST(Ebnf, Grammars) {
  test_support::expect_reads(parse, "", {
      {"s ::= a\ns := a\ns : a", "nt s = a\nnt s = a\nnt s = a\nstart: s\n"},
      {"\n# c\nS_1 ::= x | y z* (w)+ .? @token(007) # tail\n_ ::= \n",
       "t S_1 = {x | (y z* w+ .? @7)}\nt _ = ()\nstart: S_1\n"},
      {"s ::= a |\nt ::= ()", "nt s = {a | ()}\nnt t = ()\nstart: s\n"},
      {"s ::= [^a-z\\]] []", "nt s = ([^a-z\\]]/u8 []/u8)\nstart: s\n"},
      {"s ::= \"\\x41\\xFF\\q\\u00E9\\u12g\\n\\\"'\" ''",
       "nt s = (\"A\xC3\xBF\\q\xC3\xA9\\u12g\n\"'\" \"\")\nstart: s\n"},
      {"s ::= '\\uD83D\\uDE00\\U0001F600é'", "nt s = \"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9\"\nstart: s\n"},
  });
}

TEST(Ebnf, Errors) {
  test_support::expect_reads(parse, "Grammar parse error: ", {
      {"s = \"a\"", "unexpected character '='"},
      {"", "empty grammar"},
      {"\n # only a comment\n\n", "empty grammar"},
      {"s ::= \"a", "unterminated string literal"},
      {"s ::= \"a\\", "unexpected end of input in string escape"},
      {"s ::= \"\\x4", "incomplete hex escape"},
      {"s ::= \"\\xg1\"", "invalid hex digit 'g'"},
      {"s ::= \"\\x4\xC3\xA9\"", "invalid hex digit '\xC3\x83'"},
      {"s ::= @token()", "expected @token(<token-id>)"},
      {"s ::= @token(5 )", "expected @token(<token-id>)"},
      {"s ::= @tok(5)", "expected @token(<token-id>)"},
      {"s ::= @token(4294967296)", "special LLM token id does not fit in u32"},
      {"s ::= @token(99999999999999999999999)", "special LLM token id does not fit in u32"},
      {"s ::= [a-z", "unterminated char class"},
      {"s ::= [a\\", "unterminated char class escape"},
      {"s :: a", "expected rule name, found Separator"},
      {"s ::= a\n| b", "expected rule name, found Pipe"},
      {"s ::= a*?", "expected rule name, found Question"},
      {"s ::= (a*?)", "expected RParen, found Question"},
      {"s ::= (a", "unexpected end of input"},
      {"s a", "expected Separator, found Ident(\"a\")"},
      {"s", "unexpected end of input"},
      {"s ::= x\n\"lit\" ::= y", "expected rule name, found Literal(\"lit\")"},
      {"s ::= x\n[a] ::= y", "expected rule name, found CharClass { def: \"a\", negate: false }"},
      {"s ::= \xC3\xA9", "unexpected character '\xC3\x83'"},
      // Class bodies that the lenient regex reading would change.
      {"s ::= [\\p{L}]", "unsupported EBNF character class [\\p{L}]: escape \\p is not supported"},
      {"s ::= [^\\D]", "unsupported EBNF character class [^\\D]: escape \\D is not supported"},
      {"s ::= [\\1]", "unsupported EBNF character class [\\1]: escape \\1 is not supported"},
      {"s ::= [\\xZ1]", "unsupported EBNF character class [\\xZ1]: malformed \\x escape"},
  });
}

TEST(Ebnf, DeepNestingIsAnErrorNotACrash) {
  const std::string deep = "s ::= " + std::string(100000, '(') + "a" + std::string(100000, ')');
  EXPECT_EQ(parse(deep), "Grammar parse error: grammar text nests deeper than 512 levels (raise "
            "QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more)");
}

TEST(Ebnf, LowersEndToEnd) {
  auto grammar = parse_ebnf_to_named("s ::= \"a\" B*\nB ::= \"b\"\n");
  ASSERT_TRUE(grammar);
  auto def = lower(*grammar);
  ASSERT_TRUE(def) << def.error().to_string();
  EXPECT_EQ(testing::show_rules(*def), "[3→[N1], 2→[], 2→[N2,N3], 0→[T0,N2], 1→[T1]]");
  EXPECT_EQ(testing::show_terminals(*def), "[Literal{0,\"a\"}, Expr{1,U8Seq([98])}]");
}

}  // namespace
}  // namespace quenlor::grammar
