// The QLOR parser: rule bodies as trees, automaton bodies, parsed scopes and
// the parser's message table in both dialects.
#include <gtest/gtest.h>

#include "front_end_test_util.h"
#include "grammar/qlor/parser.h"
#include "quenlor/invariant/testing/text_cases.h"

namespace quenlor::grammar::qlor {
namespace {

using testing::show;

// The body of the single rule `r` of a text, shown compactly.
std::string body(const std::string& text) {
  auto scope = parse_qlor_scope(text);
  if (!scope) return "error: " + scope.error();
  return show(scope->rules.at(0).expr);
}

std::string legacy(const std::string& rule) { return body("start r; " + rule); }
std::string v1(const std::string& rule) { return body("qlor 1; start r; " + rule); }

TEST(QlorParser, Expressions) {
  test_support::expect_reads(legacy, "", {
      {"nt r ::= a b | c;", "{(a b) | c}"},
      {"nt r ::= a | b | c;", "{a | b | c}"},
      {"nt r ::= (a | b) | c;", "{{a | b} | c}"},
      {"nt r ::= a & b & c;", "[[a & b] & c]"},
      {"nt r ::= a b & c d;", "[(a b) & (c d)]"},
      {"nt r ::= a - b - c;", "[a - {b | c}]"},
      {"nt r ::= a - b & c;", "[a - [b & c]]"},
      {"nt r ::= a - (b c);", "[a - G((b c))]"},
      {"nt r ::= (x);", "x"},
      {"nt r ::= x{2} y{2,} z{0,0} w{1,3} v* u+ t?;", "(x{2,2} y{2,} z{0,0} w{1,3} v* u+ t?)"},
      {"nt r ::= \",\" ~ ( a b? c* );", "\",\"~(a b? c*)"},
      {"nt r ::= \",\" ~+ ( a );", "\",\"~+(a)"},
      {"nt r ::= \",\" ~ ( (a+)? );", "\",\"~(G(a+)?)"},
      {"nt r ::= a | ;", "{a | ()}"},
      {"nt r ::= ( );", "()"},
      {"nt r ::= ;", "()"},
      {"nt r ::= eps . [^] [\\^a] [a-z]/utf8 'x';", "(eps . [^] [\\^a] [a-z]/u8 \"x\")"},
      {"t r ::= /^a/;", "/^a/"},
      {"nt r ::= @token(4294967295);", "@4294967295"},
      {"nt r ::= fa {3};", "fa{3,3}"},
      {"nt r ::= fa { start 0; };", "fa{start [0] accept [] |}"},
  });
  EXPECT_EQ(v1("t r = /a+/ | eps;"), "{/a+/ | eps}");
}

TEST(QlorParser, AutomatonBodies) {
  struct Case {
    bool v1;
    std::string rule, tree;
  };
  for (const Case& c : std::vector<Case>{
           {true, "nt r = fa { start a; accept b; a -> b : \"x\"; };", "fa{start [0] accept [1] 0-L0->1 | L0=\"x\"}"},
           {true, "nt r = fa { start a; start b; accept b; };", "fa{start [1] accept [1] |}"},
           {true, "nt r = fa { start a, b, a; accept b; };", "fa{start [0 1] accept [1] |}"},
           {true, "nt r = fa { start 0; accept 1; 0 -> 1 : eps; };", "fa{start [0] accept [1] 0-eps->1 |}"},
           {true, "nt r = fa { start 7; accept 007; };", "fa{start [0] accept [0] |}"},
           {true, "nt r = fa { start s; accept f; s -> m : x; m -> f : y | z; s -> f : x; };",
            "fa{start [0] accept [1] 0-L0->2 0-L0->1 2-L1->1 | L0=x L1={y | z}}"},
           {true, "nt r = fa { start -> accept : a; start start; accept accept; };",
            "fa{start [0] accept [1] 0-L0->1 | L0=a}"},
           {false, "fa r ::= { start a; a -- \"x\" --> a; };", "fa{start [0] accept [] 0-L0->0 | L0=\"x\"}"},
           {false, "nt r ::= fa { start 0; 0 --> 1; accept 1; };", "fa{start [0] accept [1] 0-eps->1 |}"},
           {false, "nt r ::= fa { start 0; accept; 0 -- a b --> 1; };", "fa{start [0] accept [] 0-L0->1 | L0=(a b)}"},
       }) {
    EXPECT_EQ(c.v1 ? v1(c.rule) : legacy(c.rule), c.tree) << c.rule;
  }
  auto scope = parse_qlor_scope("qlor 1; start r; nt r = fa { start a; accept b; a -> b : \"x\"; };");
  ASSERT_TRUE(scope);
  const ExprNFA& automaton = *scope->rules[0].expr.as<GrammarExpr::ExprNFA>()->automaton;
  EXPECT_EQ(automaton.state_names, (std::vector<std::string>{"a", "b"}));
}

TEST(QlorParser, Scopes) {
  auto scope = parse_qlor_scope(
      "qlor 1; start s; ignore ws; t ws = \" \"; internal t d = [0-9]; nt s = d;"
      " extern token k; extern grammar g;"
      " subgrammar inner = { start x; t x = \"x\"; };"
      " pragma quenlor { lexer group g1 = ws, 'b', *, @literals; lexer group g2 = d; }");
  ASSERT_TRUE(scope) << scope.error();
  ASSERT_EQ(scope->rules.size(), 3u);
  EXPECT_TRUE(scope->rules[1].is_terminal && scope->rules[1].is_internal);
  EXPECT_EQ(scope->start, "s");
  EXPECT_EQ(scope->ignore, "ws");
  ASSERT_EQ(scope->external_terminals.size(), 1u);
  EXPECT_EQ(scope->external_terminals[0].name, "k");
  ASSERT_EQ(scope->subgrammars.size(), 2u);
  EXPECT_TRUE(scope->subgrammars[0].is_external());
  EXPECT_EQ((*scope->subgrammars[1].scope)->start, "x");
  EXPECT_EQ(scope->terminal_lexer_groups, (std::map<std::string, std::string>{{"d", "g2"}, {"ws", "g1"}}));
  EXPECT_EQ(scope->literal_lexer_groups, (std::map<std::string, std::string>{{"b", "g1"}}));
  EXPECT_EQ(scope->catch_all_lexer_group, "g1");
  EXPECT_EQ(scope->literals_lexer_group, "g1");

  // The same terminal in lexer groups of two different scopes is fine.
  EXPECT_TRUE(parse_qlor_scope("start s; lexer group g1 ::= a; g b ::= { start s; lexer group g2 ::= a; };"));
}

TEST(QlorParser, Errors) {
  const std::string v1 = "qlor 1; start r; ";
  const std::string lg = "start r; ";
  const auto parsed = [](const std::string& text) {
    auto scope = parse_qlor_scope(text);
    return scope ? std::string("parsed") : scope.error();
  };
  test_support::expect_reads(parsed, "", {
      // Declarations and scopes.
      {"qlor 1;", "grammar has no 'start' declaration"},
      {"qlor 2; start s;", "unsupported or malformed QLOR version header: qlor 2; only qlor 1; is supported"},
      {"qlor 1 start s;", "unsupported or malformed QLOR version header: qlor 1; only qlor 1; is supported"},
      {"qlor x; start s;", "unexpected keyword 'qlor' in grammar"},
      {v1 + "nt r ::= \"a\";", "QLOR v1 declarations require '='; '::=' is legacy syntax"},
      {lg + "nt r = \"a\";", "legacy unversioned QLOR declarations require '::='"},
      {v1 + "nt r = ;", "QLOR v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      {"Start s;", "unexpected keyword 'Start' in grammar"},
      {v1 + "pragma other { }", "unsupported QLOR v1 pragma namespace \"other\""},
      {v1 + "pragma quenlor { start; }", "unexpected token Ident(\"start\") in pragma quenlor"},
      {lg + "pragma quenlor { }", "unexpected keyword 'pragma' in grammar"},
      {lg + "}", "unexpected '}' at top level"},
      {lg + ";", "unexpected token Semi in grammar"},
      {lg + "subgrammar x ::= { t a ::= \"a\"; };", "subgrammar 'x' has no 'start' declaration"},
      {lg + "subgrammar x ::= { start a;", "unterminated subgrammar 'x'"},
      {lg + "subgrammar x ::= { start a; t a ::= \"a\"; }", "expected Semi, got Eof"},
      {lg + "start s;", "grammar has more than one 'start' declaration"},
      {lg + "ignore a; ignore b;", "grammar has more than one 'ignore' declaration"},
      {lg + "internal nt a ::= b;", "expected 't' after 'internal', got Ident(\"nt\")"},
      {v1 + "fa a = { };", "QLOR v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'"},
      {lg + "extern token k;", "extern token declarations require a leading 'qlor 1;' header"},
      {lg + "extern rule k;", "expected 'token' or 'grammar' after 'extern', got Ident(\"rule\")"},
      {v1 + "lexer group g = a;", "QLOR v1 lexer groups must be inside 'pragma quenlor { ... }'"},
      {lg + "lexer grp g ::= a;", "expected 'group' after 'lexer', got Ident(\"grp\")"},
      {lg + "lexer group g ::= ;", "expected terminal name, literal, or '*', got Semi"},
      {lg + "lexer group g1 ::= a; lexer group g2 ::= a;", "terminal 'a' is assigned to more than one lexer group"},
      {lg + "lexer group g ::= 'a\\xff', 'a\\xff';", "literal \"a\xEF\xBF\xBD\" is assigned to more than one lexer group"},
      {lg + "lexer group g ::= *, *;", "the catch-all '*' is assigned to more than one lexer group"},
      {lg + "lexer group g ::= @literals, @literals;", "'@literals' is assigned to more than one lexer group"},
      {lg + "lexer group g ::= @lits;", "expected 'literals' after '@', got Ident(\"lits\")"},
      {lg + "ignore;", "expected identifier, got Semi"},
      // Expressions.
      {v1 + "nt r = a | ;", "QLOR v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {v1 + "nt r = ( );", "QLOR v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly"},
      {lg + "nt r ::= a - b c;", "invalid syntax: RHS sequence subtraction must be parenthesized"},
      {lg + "nt r ::= a & ;", "expected at least one expression item"},
      {lg + "nt r ::= \",\" ~ ( a+? );",
       "only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, e.g. "
       "`sep ~ ( (expr+)? )`, when the outer quantifier should bind to the separator"},
      {lg + "nt r ::= \",\" ~ ( a )*;",
       "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule instead"},
      {lg + "nt r ::= \",\" ~ ( );", "unexpected token RParen in NT expression"},
      {lg + "nt r ::= x{3,1};", "repetition upper bound 1 is smaller than lower bound 3"},
      {lg + "nt r ::= x{a};", "expected integer, got Ident(\"a\")"},
      {lg + "nt r ::= x+*;", "expected Semi, got Star"},
      {lg + "nt r ::= /a+/;", "raw regex literals are only allowed in terminal (`t`) rules"},
      {v1 + "t r = /^a/;",
       "invalid QLOR v1 regex: regex anchors are not supported; QLOR regexes already use full-match semantics"},
      {v1 + "t r = /a{2/;", "invalid QLOR v1 regex: unterminated or malformed bounded regex repetition"},
      {v1 + "nt r = @token(5);",
       "QLOR v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and bind it by name"},
      {lg + "nt r ::= @tok(5);", "expected 'token' after '@' in expression, got Ident(\"tok\")"},
      {lg + "nt r ::= @token(4294967296);", "special LLM token id does not fit in u32"},
      {lg + "nt r ::= @token(18446744073709551621);",
       "integer literal 18446744073709551621 does not fit in 64 bits"},
      {lg + "nt r ::= b ~ ( -> );", "unexpected token ThinArrow in NT expression"},
      // Automaton bodies.
      {v1 + "nt r = fa b;", "expected LBrace, got Ident(\"b\")"},
      {v1 + "nt r = fa { start a; a -> a : \"x\"; };", "FA definition has no accept state"},
      {v1 + "nt r = fa { accept a; };", "FA definition has no start state"},
      {v1 + "nt r = fa { start a;", "unterminated QLOR v1 FA body"},
      {v1 + "nt r = fa { start a; accept ; };", "QLOR v1 FA must declare at least one accept state"},
      {v1 + "nt r = fa { start a; a -> b : ; };", "QLOR v1 FA edge expression cannot be empty; use 'eps'"},
      {v1 + "nt r = fa { start a; ; };", "unexpected token Semi in QLOR v1 FA body"},
      {v1 + "nt r = fa { start \"a\"; };", "expected FA state name or integer, got StringLit([97])"},
      {lg + "nt r ::= fa { start 0; 0 -- eps --> 1; accept 1; };",
       "an epsilon FA transition is written `source --> target`, not `source -- eps --> target`"},
      {lg + "nt r ::= fa { start 0; 0 -- --> 1; };",
       "FA transition expression cannot be empty; use epsilon transition syntax"},
      {lg + "nt r ::= fa { start 0; 0 -- ; };", "expected FA transition expression item before '-->', got Semi"},
      {lg + "nt r ::= fa { start 0; 0 -> 1; };", "expected '--' or '-->' after FA transition source, got ThinArrow"},
      {lg + "nt r ::= fa { start 0;", "unexpected token Eof in FA definition"},
      {lg + "nt r ::= fa { accept 0; };", "FA definition has no start state"},
  });
}

TEST(QlorParser, DeepNestingIsAnErrorNotACrash) {
  const std::string too_deep =
      "nests deeper than 512 levels (raise QUENLOR_GRAMMAR_TEXT_MAX_NESTING to allow more)";
  auto parens = parse_qlor_scope("start r; nt r ::= " + std::string(100000, '(') + "a" + std::string(100000, ')') + ";");
  EXPECT_EQ(parens ? "" : parens.error(), "grammar text " + too_deep);
  std::string blocks = "start r;";
  for (int i = 0; i < 100000; ++i) blocks += " g b ::= { start r;";
  auto nested = parse_qlor_scope(blocks);
  EXPECT_EQ(nested ? "" : nested.error(), "grammar text " + too_deep);
  // A long operator chain is shallow text but a deep tree.
  std::string chain = "start r; nt r ::= a";
  for (int i = 0; i < 1100; ++i) chain += " & a";
  auto deep_tree = parse_qlor_scope(chain + ";");
  EXPECT_EQ(deep_tree ? "" : deep_tree.error(), "expression of rule r nests deeper than 1024 levels");
}

}  // namespace
}  // namespace quenlor::grammar::qlor
