// The QLOR writer: document layout and lexer groups, the expression levels,
// literal escapes, automaton bodies, and front-end grammars that lower the
// same after being printed and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quenlor/grammar/ebnf.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/grammar/qlor_writer.h"

namespace quenlor::grammar {
namespace {

using E = GrammarExpr;

NamedRule rule(std::string name, GrammarExpr expr, bool terminal = false, bool internal = false) {
  return NamedRule{std::move(name), std::move(expr), terminal, internal};
}

NamedGrammar bracket_grammar() {
  NamedGrammar g;
  g.start = "value";
  g.ignore = "WS";
  g.terminal_lexer_partitions = {{"WS", "space"}};
  g.literal_lexer_partitions = {{"[", "punct"}, {"]", "punct"}, {"x", "letters"}};
  g.rules.push_back(rule("WS", E::repeat(E::char_class(" ", false, false), Quantifier::one_or_more()), true));
  g.rules.push_back(rule(
      "value", E::choice({E::sequence({E::literal("["), E::ref("value"), E::literal("]")}), E::literal("x")})));
  g.rules.push_back(rule("D", E::regex("a/b"), true, true));
  return g;
}

TEST(QlorWriter, Document) {
  EXPECT_EQ(to_qlor(bracket_grammar()),
            "start value;\n"
            "ignore WS;\n"
            "lexer group letters ::= \"x\";\n"
            "lexer group punct ::= @literals;\n"
            "lexer group space ::= WS;\n"
            "\n"
            "t WS ::= [ ]+;\n"
            "nt value ::= \"[\" value \"]\" | \"x\";\n"
            "internal t D ::= /a\\/b/;\n");

  // An anonymous literal without a group: no "@literals" at all.
  NamedGrammar ungrouped = bracket_grammar();
  ungrouped.literal_lexer_partitions.erase("x");
  ungrouped.catch_all_lexer_partition = "space";
  EXPECT_EQ(to_qlor(ungrouped),
            "start value;\nignore WS;\nlexer group punct ::= \"[\", \"]\";\nlexer group space ::= *, WS;\n\n"
            "t WS ::= [ ]+;\nnt value ::= \"[\" value \"]\" | \"x\";\ninternal t D ::= /a\\/b/;\n");

  // The keyword and ExprNFA rules; an empty grammar has only its start line.
  NamedGrammar bare;
  bare.start = "s";
  EXPECT_EQ(to_qlor(bare), "start s;\n\n");
  bare.rules.push_back(rule("s", E::sequence({})));
  bare.rules.push_back(rule("u", E::ref("s"), false, true));
  EXPECT_EQ(to_qlor(bare), "start s;\n\nnt s ::= ;\nnt u ::= s;\n");
}

TEST(QlorWriter, LiteralsGroupChoice) {
  // Group key: (name contains "literal", anonymous literals held); ties go
  // to the smaller name.
  struct Case {
    std::map<std::string, std::string> partitions;
    std::string groups;
  };
  for (const Case& c : std::vector<Case>{
           {{{"a", "literals"}, {"b", "many"}, {"c", "many"}, {"d", "many"}, {"e", "many"}, {"f", "many"}},
            "literals: @literals | many: \"b\" \"c\" \"d\" \"e\" \"f\" | "},
           {{{"a", "p"}, {"b", "p"}, {"c", "q"}}, "p: @literals | q: \"c\" | "},
           {{{"a", "q"}, {"b", "p"}, {"c", "r"}}, "p: @literals | q: \"a\" | r: \"c\" | "},
           {{{"a", "q"}, {"b", "p"}}, "p: \"b\" | q: \"a\" | "},
           {{{"a", "my_literals"}, {"b", "Literals"}, {"c", "Literals"}},
            "Literals: \"b\" \"c\" | my_literals: @literals | "},
           // A non-anonymous literal ("z") stays listed in the chosen group.
           {{{"a", "p"}, {"b", "p"}, {"c", "p"}, {"z", "p"}}, "p: \"z\" @literals | "},
       }) {
    NamedGrammar g;
    g.start = "s";
    g.rules.push_back(rule("s", E::sequence({E::literal("a"), E::literal("b"), E::literal("c"),
                                             E::subtract(E::literal("z"), E::literal("y"))})));
    g.rules.push_back(rule("T", E::literal("z"), true));
    g.literal_lexer_partitions = c.partitions;
    std::string out;
    for (const auto& [group, members] : lexer_groups_for_dump(g)) {
      out += group + ":";
      for (const std::string& m : members) out += " " + m;
      out += " | ";
    }
    EXPECT_EQ(out, c.groups);
  }
}

TEST(QlorWriter, Expressions) {
  auto seq = [](std::vector<GrammarExpr> items) { return E::sequence(std::move(items)); };
  auto a = E::ref("a"), b = E::ref("b"), c = E::ref("c"), d = E::ref("d"), x = E::ref("x");
  const GrammarExpr minus = E::subtract(a, E::choice({b, seq({c, d})}));
  struct Case {
    GrammarExpr expr;
    std::string text;
  };
  for (const Case& t : std::vector<Case>{
           {minus, "a - b - c d"},
           {seq({minus, x}), "(a - b - c d) x"},
           {E::subtract(E::choice({a, b}), E::choice({})), "(a | b) - ()"},
           {E::subtract(a, E::subtract(b, c)), "a - (b - c)"},
           {E::subtract(seq({a, b}), E::group(c)), "a b - (c)"},
           {E::intersect(E::intersect(a, b), E::choice({c})), "(a & b) & (c)"},
           {seq({E::intersect(a, b), E::repeat(E::intersect(a, b), Quantifier::optional())}), "(a & b) (a & b)?"},
           {E::repeat(E::repeat(x, Quantifier::optional()), Quantifier::zero_or_more()), "(x?)*"},
           {E::repeat(x, Quantifier::range(2, 2)), "x{2}"},
           {E::repeat(x, Quantifier::range(0, std::nullopt)), "x{0,}"},
           {E::repeat(x, Quantifier::range(2, 5)), "x{2,5}"},
           {E::repeat(seq({a, b}), Quantifier::one_or_more()), "(a b)+"},
           {E::choice({seq({}), b}), " | b"},
           {E::choice({}), ""},
           {seq({E::choice({}), seq({}), E::epsilon(), E::group(E::group(a))}), "() () eps ((a))"},
           {E::literal("A\"'\n\xC3\xA9"), "\"A\\\"'\\n\\xC3\\xA9\""},
           {E::literal(std::string("\t\r\\\x00\x1F\x7F ~", 8)), "\"\\t\\r\\\\\\x00\\x1F\\x7F ~\""},
           {seq({E::special_token(7), E::special_tokens({1, 4}), E::any_byte()}),
            "@token(7) (@token(1) | @token(4)) ."},
           {seq({E::char_class("a-z", true, false), E::char_class("\\]", false, true), E::regex("//")}),
            "[^a-z] [\\]]/utf8 /\\/\\//"},
           {E::separated_sequence({{a, std::nullopt}, {seq({b, c}), Quantifier::optional()}}, E::literal(","), true),
            "\",\" ~ ( a (b c)? )"},
           {E::separated_sequence({{a, Quantifier::one_or_more()}}, E::choice({b, c}), false), "(b | c) ~+ ( a+ )"},
           {E::lexer_dfa(nullptr), "LexerDfa"},
           {seq({E::expr_nfa(ExprNFA(fa::NFA(), {a, b}))}), "ExprNFA(states=1, symbols=2)"},
       }) {
    EXPECT_EQ(dump_nt_expr_with_flavor(t.expr), t.text) << t.text;
  }
}

TEST(QlorWriter, EveryByteReadsBack) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string text = format_literal(bytes);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; }));
  EXPECT_EQ(escape_bytes_for_delimiter("'\"", '\''), "\\'\"");
  auto read = from_qlor("start s; t s ::= " + text + ";");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->rules.at(0).expr, E::literal(bytes));
}

TEST(QlorWriter, Automata) {
  // 0 -a-> 1, 1 -b-> 2, 1 -G(eps)-> 2, 1 -()-> 2, 1 -7-> 2, 1 -(-1)-> 2,
  // 2 --> 0 and 2 --> 3; start 0 and 2; accept 2 and 3.
  fa::NFA nfa;
  for (int i = 0; i < 3; ++i) nfa.add_state();
  nfa.start_states = {2, 0};
  nfa.states[2].is_accepting = nfa.states[3].is_accepting = true;
  nfa.add_transition(0, 0, 1);
  nfa.add_transition(1, 7, 2);
  nfa.add_transition(1, 1, 2);
  nfa.add_transition(1, 2, 2);
  nfa.add_transition(1, 1, 3);
  nfa.add_transition(1, -1, 2);
  nfa.add_epsilon(2, 3);
  nfa.add_epsilon(2, 0);
  ExprNFA automaton(nfa, {E::choice({E::ref("a"), E::ref("c")}), E::ref("b"), E::group(E::epsilon())});
  const std::string body =
      "  start 2, 0;\n  accept 2, 3;\n\n"
      "  0 -- a | c --> 1;\n"
      "  1 -- /*invalid-symbol--1*/ eps --> 2;\n"
      "  1 -- b --> 2;\n"
      "  1 -- b --> 3;\n"
      "  1 --> 2;\n"
      "  1 -- /*invalid-symbol-7*/ eps --> 2;\n"
      "  2 --> 3;\n"
      "  2 --> 0;\n";
  EXPECT_EQ(dump_expr_nfa(automaton), body);

  NamedGrammar g;
  g.start = "N";
  g.rules.push_back(rule("N", E::expr_nfa(automaton), true));
  g.rules.push_back(rule("M", E::expr_nfa(automaton), true, true));
  g.rules.push_back(rule("P", E::expr_nfa(automaton)));
  EXPECT_EQ(to_qlor(g), "start N;\n\nt N ::= fa {\n" + body + "};\ninternal t M ::= fa {\n" + body +
                            "};\nfa P ::= {\n" + body + "};\n");

  // State names label the states they cover; the rest keep numbers. An
  // empty sequence symbol is an epsilon edge too.
  ExprNFA named(nfa, {E::ref("a"), E::sequence({}), E::ref("z")});
  named = std::move(named).with_state_names({"s", "m"});
  named.nfa.states[2].is_accepting = named.nfa.states[3].is_accepting = false;
  EXPECT_EQ(dump_expr_nfa(named),
            "  start 2, s;\n  accept ;\n\n  s -- a --> m;\n  m -- /*invalid-symbol--1*/ eps --> 2;\n  m --> 2;\n"
            "  m --> 3;\n  m -- z --> 2;\n  m -- /*invalid-symbol-7*/ eps --> 2;\n  2 --> 3;\n  2 --> s;\n");
}

TEST(QlorWriter, DeepTreesPrintWithoutRecursion) {
  // Far deeper than any front end builds: the printer's stack is its own.
  constexpr int kDepth = 200000;
  GrammarExpr deep = E::ref("a");
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      deep = E::group(std::move(deep));
    } else {
      std::vector<GrammarExpr> items;
      items.push_back(std::move(deep));
      items.push_back(E::ref("b"));
      deep = E::sequence(std::move(items));
    }
  }
  const std::string text = dump_nt_expr_with_flavor(deep);
  // Each group adds "()", each sequence " b".
  EXPECT_EQ(text.size(), 1u + 2u * kDepth);
  EXPECT_EQ(text.substr(0, 4), "((((");
}

// Grammars of the front-end tests that lower: printed and read back, they
// lower to the same flat grammar.
TEST(QlorWriter, FrontEndGrammarsLowerTheSameAfterRoundTrip) {
  enum class Front { Ebnf, Lark, Qlor };
  struct Case {
    Front front;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {Front::Ebnf, "s ::= \"a\" B*\nB ::= \"b\"\n"},
           {Front::Ebnf, "s ::= a\na ::= ( \"x\" | [^a-z\\]] )+ . [0-9]? @token(007)\n"},
           {Front::Ebnf, "s ::= \"\\x41\\xFF\\q\\u00E9\\n\\\"'\" ''\n"},
           {Front::Ebnf, "S_1 ::= X | Y Z* (W)+ .?\nX ::= \"x\"\nY ::= 'y'\nZ ::= [z]\nW ::= \"w\" |\n"},
           {Front::Lark, "start: a b\n?a.2: \"x\" -> alias\n!b: \"y\""},
           {Front::Lark, "x: y\nstart: A\n  | B -> two\n\n  | \"\"\ny: \"y\"\nA: \"a\"\nB: \"b\"\n"},
           // QLOR keeps regexes out of parser rules: Lark's anonymous ones
           // do not read back, so this grammar leaves out its /[0-9]+/.
           {Front::Lark, "s: a~3 a~2..4 [a] (a | a)* a+ a? . @token(7)\na: \"a\""},
           {Front::Lark, "s: \"a\"..\"z\" \"-\"..\"/\" \"x\"..\"x\" \"\\t\"..\"^\""},
           {Front::Lark, "s: \"\\x41\\x+f\\xff\\u00e9\\q\\\"'\" 'a\"\\''"},
           {Front::Lark,
            "%import common.WS\n%declare X\n%ignored x\n// comment\n%ignore WS\n%ignore \" \"\n"
            "s: \"a\"\nWS: /[ \\t]+/"},
           {Front::Lark, "NUM: DIGIT+\nDIGIT: \"0\"..\"9\"\nUNUSED: \"u\"\nunused: \"v\""},
           {Front::Lark, "s: A B\nA: C \"a\"\nB: C\nC: \"c\"\n%ignore W\nW: \" \""},
           {Front::Lark, "s: R S T\nR: /a\\.b/\nS: /[\\d\\s\\w.$^]/\nT: /(?:a|b)(?P<n>c)(?<m>d)/"},
           {Front::Qlor,
            "start s; ignore WS; t WS ::= /[ ]+/; t A ::= \"a\"; nt s ::= A \"b\" \"c\";"
            "lexer group g ::= *; lexer group h ::= A; lexer group lits ::= @literals; lexer group o ::= \"c\";"},
           {Front::Qlor, "start main; nt main ::= inner; subgrammar inner ::= { start s; nt s ::= \"x\"; };"},
           {Front::Qlor,
            "start s; ignore WS; t WS ::= /[\\t]+/; t A ::= \"a\"; internal t D ::= [0-9];"
            "nt s ::= A \"b\" \"b\" inner; g inner ::= { start x; ignore SP; t SP ::= /[ ]+/; nt x ::= \"x\"; };"},
           {Front::Qlor,
            "start s; lexer group g ::= *; lexer group q ::= \"x\"; t T ::= \"t\"; nt e ::= \"e\";"
            "nt s ::= \"x\" \"y\" [0-9] \"y\" d e @token(3) T inner; nt d ::= (\"a\" | \"b\") - \"b\";"
            "g inner ::= { start z; nt z ::= \"z\"; };"},
           {Front::Qlor,
            "start s; t A ::= [0-9]; nt s ::= A \"k\" inner; lexer group z ::= A, \"k\";"
            "g inner ::= { start b; t B ::= [0-9]; nt b ::= B \"k\"; lexer group a ::= B, \"k\"; };"},
           {Front::Qlor,
            "start s; nt s ::= x{2} y{2,} w{1,3} (x | y)* \",\" ~ ( x y? w* ) \";\" ~+ ( (x+)? ) r T U;"
            "nt x ::= \"x\"; nt y ::= \"y\"; nt w ::= \"w\"; nt r ::= x | y | eps | ;"
            "t T ::= [a-z]/utf8 - \"q\" - (\"r\" | \"s\"); t U ::= (T - \"a\") & [^x];"},
           {Front::Qlor,
            "start s; nt s ::= fa { start 0; accept 2; 0 -- \"a\" --> 1; 1 --> 2; 1 -- s \"b\" --> 2; }; "
            "t N ::= fa { start 0; accept 1; 0 -- [0-9] --> 1; 1 -- [0-9] --> 1; };"},
           {Front::Qlor, "qlor 1; start s; nt s = fa { start a; accept b; a -> b : \"x\"; b -> a : n; }; t n = /n+/;"},
       }) {
    Expected<NamedGrammar, Error> named = c.front == Front::Ebnf   ? parse_ebnf_to_named(c.text)
                                          : c.front == Front::Lark ? parse_lark_to_named(c.text)
                                                                   : from_qlor(c.text);
    ASSERT_TRUE(named) << c.text << "\n" << named.error().message();
    auto original = lower(*named);
    ASSERT_TRUE(original) << c.text << "\n" << original.error().message();
    const std::string printed = to_qlor(*named);
    auto reread = from_qlor(printed);
    ASSERT_TRUE(reread) << printed << "\n" << reread.error().message();
    auto again = lower(*reread);
    ASSERT_TRUE(again) << printed << "\n" << again.error().message();
    EXPECT_TRUE(*original == *again) << c.text << "\n" << printed;
    // Printing is stable: the re-read grammar prints the same text.
    EXPECT_EQ(to_qlor(*reread), printed) << c.text;
  }
}

}  // namespace
}  // namespace quenlor::grammar
