// The Lark front end: parsing and assembly, normalization, refused regex
// patterns and the message table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "front_end_test_util.h"
#include "import/lark/lark_internal.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/invariant/testing/text_cases.h"

namespace quenlor::grammar {
namespace {

using testing::show;

std::string parse_lark(std::string_view text) {
  auto grammar = parse_lark_to_named_uncompressed(text);
  return grammar ? show(*grammar) : grammar.error().to_string();
}

TEST(Lark, Grammars) {
  test_support::expect_reads(parse_lark, "", {
      {"start: a b\n?a.2: \"x\" -> alias\n!b: \"y\"", "nt start = (a b)\nnt a = \"x\"\nnt b = \"y\"\nstart: start\n"},
      {"x: y\nstart: A\n  | B -> two\n\n  | \"\"\ny: \"y\"\nA: \"a\"\nB: \"b\"\n",
       "nt x = y\nnt start = {A | B | ()}\nnt y = \"y\"\nt A = \"a\"\nt B = \"b\"\nstart: start\n"},
      {"s: a~3 a~2..4 [a] (a | a)* a+ a? . @token(7) /[0-9]+/\na: \"a\"",
       "nt s = (a{3,3} a{2,4} a? {a | a}* a+ a? . @7 /[0-9]+/)\nnt a = \"a\"\nstart: s\n"},
      {"s: \"a\"..\"z\" \"-\"..\"/\" \"x\"..\"x\" \"\\t\"..\"^\"",
       "nt s = ([a-z]/u8 [\\--/]/u8 [x-x]/u8 [\\t-\\^]/u8)\nstart: s\n"},
      {"s: \"\\x41\\x+f\\xff\\u00e9\\q\\\"'\" 'a\"\\''", "nt s = (\"A\x0F\xC3\xBF\xC3\xA9\\q\"'\" \"a\"'\")\nstart: s\n"},
      {"%import common.WS\n%declare X\n%ignored x\n// comment\n%ignore WS\n%ignore \" \"\ns: \"a\"\nWS: /[ \\t]+/",
       "nt s = \"a\"\nit WS = /[ \\t]+/\nt __IGNORE = {WS | \" \"}\nstart: s\nignore: __IGNORE\n"},
  });
}

TEST(Lark, Normalization) {
  // A terminal start gets a terminal "start" rule in front; terminals no
  // root reaches are dropped, terminals used only inside others (the former
  // start included) become internal; parser rules always stay.
  EXPECT_EQ(parse_lark("NUM: DIGIT+\nDIGIT: \"0\"..\"9\"\nUNUSED: \"u\"\nunused: \"v\""),
            "t start = NUM\nit NUM = DIGIT+\nit DIGIT = [0-9]/u8\nnt unused = \"v\"\nstart: start\n");
  EXPECT_EQ(parse_lark("s: A B\nA: C \"a\"\nB: C\nC: \"c\"\n%ignore W\nW: \" \""),
            "nt s = (A B)\nt A = (C \"a\")\nt B = C\nit C = \"c\"\nit W = \" \"\nt __IGNORE = W\nstart: s\nignore: __IGNORE\n");

  // Graphs of 31 reachable terminals stay expressions; 32 are offered to
  // right-linear compression, which declines (only 31 of them reference
  // others); from 33 on the graph compiles into one lexer DFA at the root
  // and the terminals used only inside it go.
  for (int size : {31, 32, 33, 40}) {
    std::string text = "s: T0\n";
    for (int i = 0; i + 1 < size; ++i) text += "T" + std::to_string(i) + ": \"x\" T" + std::to_string(i + 1) + "\n";
    text += "T" + std::to_string(size - 1) + ": \"x\"\n";
    auto grammar = parse_lark_to_named(text);
    ASSERT_TRUE(grammar);
    EXPECT_FALSE(grammar->rules[1].is_internal);
    const auto* dfa = grammar->rules[1].expr.as<GrammarExpr::LexerDfa>();
    if (size <= 32) {
      EXPECT_EQ(grammar->rules.size(), static_cast<std::size_t>(size) + 1);
      EXPECT_TRUE(grammar->rules[2].is_internal);
      EXPECT_EQ(dfa, nullptr);
    } else {
      EXPECT_EQ(grammar->rules.size(), 2u);
      ASSERT_NE(dfa, nullptr) << size;
      EXPECT_EQ(dfa->dfa->min_match_byte_len(), static_cast<std::size_t>(size));
    }
  }
}

TEST(Lark, RightLinearCompressionSwitch) {
  // Forty parser rules that form a right-linear grammar.
  std::string text = "s: \"a\" r1 | \"b\"\n";
  for (int i = 1; i < 40; ++i) {
    text += "r" + std::to_string(i) + ": \"a\" r" + std::to_string(i == 39 ? 1 : i + 1) + " | \"c\" r" +
            std::to_string(i) + " | \"b\"\n";
  }
  struct Case {
    const char* value;
    bool compressed;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"yes", true}, Case{"2", true}, Case{" Off ", false},
                        Case{"", false}, Case{"0", false}, Case{"FALSE", false}, Case{"no", false}}) {
    auto grammar = [&] {
      const test_support::ScopedEnv compression("QUENLOR_ENABLE_RIGHT_LINEAR_COMPRESSION", c.value);
      return parse_lark_to_named(text);
    }();
    ASSERT_TRUE(grammar);
    const bool compressed = grammar->rules.size() == 1 && grammar->rules[0].expr.is<GrammarExpr::ExprNFA>();
    EXPECT_EQ(compressed, c.compressed) << (c.value ? c.value : "unset");
    if (!c.compressed) EXPECT_EQ(grammar->rules.size(), 40u);
  }
}

TEST(Lark, ReferenceWalkOrder) {
  auto grammar = parse_lark_to_named_uncompressed("s: a (b | c) d~2\na: \"a\"\nb: \"b\"\nc: \"c\"\nd: \"d\"");
  ASSERT_TRUE(grammar);
  EXPECT_EQ(lark::lark_ref_names(grammar->rules[0].expr), (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST(Lark, Errors) {
  test_support::expect_reads(parse_lark, "Grammar parse error: ", {
      // Lexing.
      {"s: a {b}", "unexpected character '{' at position 5"},
      {"s: \xC3\xA9", "unexpected character '\xC3\x83' at position 3"},
      {"s: a - b", "unexpected '-'"},
      {"s: \"abc", "unterminated string"},
      {"s: \"abc\\", "unterminated escape"},
      {"s: \"\\x4", "unterminated \\x escape"},
      {"s: \"\\xg1\"", "invalid \\x escape: \\xg1"},
      {"s: \"\\x4\xC3\xA9\"", "invalid \\x escape: \\x4\xC3\xA9"},
      {"s: /abc", "unterminated regex"},
      {"s: /", "unterminated regex"},
      {"s: @token(x)", "expected @token(<token-id>)"},
      {"s: @token(4294967296)", "special LLM token id does not fit in u32"},
      {"s: a~18446744073709551616", "integer literal 18446744073709551616 does not fit in 64 bits"},
      // Parsing.
      {"", "empty grammar"},
      {"# c\n%import x\n\n", "empty grammar"},
      {"%ignore \" \"", "empty grammar"},
      {"s: \"a\"\n%ignore", "expected atom, got None"},
      {"s: \"a\"\n%ignore \" \" | \"\\t\"", "expected rule name, got Pipe"},
      {"?!?", "expected rule name, got end of input"},
      {"s: a, b", "expected rule name, got Comma"},
      {"s.x: a", "expected Colon, got Dot"},
      {"s", "expected Colon, got end of input"},
      {"s: (a", "expected RParen, got end of input"},
      {"s: [a)", "expected RBracket, got RParen"},
      {"s: a ->", "expected alias name after ->, got end of input"},
      {"s: a -> \"x\"", "expected alias name after ->, got Literal(\"x\")"},
      {"s: a~", "expected number after ~"},
      {"s: a~2..", "expected number after .."},
      {"s: a~3..2", "tilde max must be >= min"},
      {"s: \"a\"..", "expected literal after .. in Lark literal range, got end of input"},
      {"s: \"a\"..b", "expected literal after .. in Lark literal range, got Ident(\"b\")"},
      {"s: \"ab\"..\"z\"", "Lark literal ranges currently require single-byte endpoints"},
      {"s: \"\xC3\xA9\"..\"\xC3\xBF\"", "Lark literal ranges currently require single-byte endpoints"},
      {"s: \"z\"..\"a\"", "invalid Lark literal range \"z\"..\"a\""},
      // Normalization.
      {"start: foo", "unknown Lark rule reference foo"},
      {"s: /a/i", "unknown Lark rule reference i"},
      {"s: A\nA: B", "terminal rule A references undefined rule B"},
      {"s: A\nA: b\nb: \"b\"", "terminal rule A references nonterminal b"},
      {"s: \"a\"\n%ignore W", "terminal rule __IGNORE references undefined rule W"},
      {"s: A\nA: B\nB: A", "cyclic Lark terminal definition involving A"},
      {"s: A\nA: \"a\" A?", "cyclic Lark terminal definition involving A"},
      // Regexes whose lenient reading would change what was written.
      {"s: /^a/", "unsupported Lark regex /^a/: anchors ^ and $ are not supported; patterns always match a whole terminal"},
      {"s: /a$/", "unsupported Lark regex /a$/: anchors ^ and $ are not supported; patterns always match a whole terminal"},
      {"s: /(?i)a/",
       "unsupported Lark regex /(?i)a/: inline flags, lookaround, conditionals and other special groups are not supported"},
      {"s: /a(?=b)/",
       "unsupported Lark regex /a(?=b)/: inline flags, lookaround, conditionals and other special groups are not supported"},
      {"s: /\\p{L}+/", "unsupported Lark regex /\\p{L}+/: escape \\p is not supported"},
      {"s: /\\bword/", "unsupported Lark regex /\\bword/: escape \\b is not supported"},
      {"s: /(a)\\1/", "unsupported Lark regex /(a)\\1/: escape \\1 is not supported"},
      {"s: /[\\W]/", "unsupported Lark regex /[\\W]/: escape \\W is not supported"},
      {"s: /\\x4/", "unsupported Lark regex /\\x4/: malformed \\x escape"},
      {"s: /\\ud800/", "unsupported Lark regex /\\ud800/: malformed \\u escape"},
      {"s: /a)/", "unsupported Lark regex /a)/: unbalanced parenthesis"},
      {"s: /(a/", "unsupported Lark regex /(a/: missing ')'"},
      {"s: /[a/", "unsupported Lark regex /[a/: unterminated character class"},
      {"s: /[]a]/", "unsupported Lark regex /[]a]/: a ']' at the start of a character class must be escaped as '\\]'"},
      {"s: /*a/", "unsupported Lark regex /*a/: nothing to repeat"},
      {"s: /a**/", "unsupported Lark regex /a**/: multiple repeat"},
      {"s: /a{2}{3}/", "unsupported Lark regex /a{2}{3}/: multiple repeat"},
      {"s: /a{x}/", "unsupported Lark regex /a{x}/: a '{' that does not start a repetition must be escaped as '\\{'"},
      {"s: /a{3,2}/", "unsupported Lark regex /a{3,2}/: repetition bounds are out of order"},
      {"s: /a\\/", "unterminated regex"},
  });
}

TEST(Lark, RegexesReadAsWrittenPass) {
  for (const char* pattern : {"[^{}\\]]+", "a{2}", "a{2,}", "a{,3}", "a*?b+?c??", "(?:a|b)(?P<n>c)(?<m>d)", "\\{x\\}",
                              "{", "a*{x}", "[0-9]+{", "[\\d\\s\\w.$^]", "\\u00e9\\U0001F600\\x41", "\\.\\-\\/\\ "}) {
    const std::string text = std::string("s: /") + pattern + "/";
    EXPECT_EQ(parse_lark(text), std::string("nt s = /") + pattern + "/\nstart: s\n") << pattern;
  }
}

TEST(Lark, DeepNestingIsAnErrorNotACrash) {
  EXPECT_EQ(parse_lark("s: " + std::string(100000, '[') + "a" + std::string(100000, ']')),
            "Grammar parse error: grammar text nests deeper than 512 levels (raise "
            "QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more)");
  // Shallow text, deep tree: each level nests an option, a sequence and a
  // repetition.
  std::string deep = "\"a\"";
  for (int i = 0; i < 400; ++i) deep = "[a " + deep + "]*";
  EXPECT_EQ(parse_lark("s: " + deep + "\na: \"a\""),
            "Grammar parse error: expression of rule s nests deeper than 1024 levels");
}

TEST(Lark, CompressionSwitch) {
  // The switch is read at each call and only decides whether whole-grammar
  // compression is attempted; the grammar parses either way.
  for (const char* value : {" Off ", "", "yes", "2"}) {
    const test_support::ScopedEnv compression("QUENLOR_ENABLE_RIGHT_LINEAR_COMPRESSION", value);
    EXPECT_TRUE(parse_lark_to_named("s: \"a\""));
  }
}

}  // namespace
}  // namespace quenlor::grammar
