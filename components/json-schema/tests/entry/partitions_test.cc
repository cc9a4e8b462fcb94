// Lexer partition classes at the end of the lowering, the final partitions
// of the preparation, and early pruning.
#include <gtest/gtest.h>

#include "json_schema/lower/lower.h"
#include "json_schema/entry/mod.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using Class = JsonTerminalPartitionClass;
using Map = std::map<std::string, std::string>;

grammar::NamedRule term(std::string name, G expr, bool internal = false) {
  return {std::move(name), std::move(expr), true, internal};
}

// Terminals: L and O equal ("x"), P1 and P2 equal ("p"), P3 its own ("q"),
// I internal.
grammar::NamedGrammar sample(Map partitions) {
  grammar::NamedGrammar g;
  g.rules = {term("L", G::literal("x")),  term("O", G::literal("x")), term("P1", G::regex("p")),
             term("P2", G::regex("p")),  term("P3", G::regex("q+")), term("I", G::literal("i"), true),
             {"start", G::sequence({G::ref("L"), G::ref("P1"), G::literal("{")}), false, false}};
  g.start = "start";
  g.terminal_lexer_partitions = std::move(partitions);
  return g;
}

TEST(LexerPartitionClasses, EqualExpressionsJoinAndFamiliesPickTheSmallestName) {
  const grammar::NamedGrammar g = sample({});
  auto resolved = grammar::resolved_named_terminal_exprs(g);
  ASSERT_TRUE(resolved.has_value());
  const JsonPatternPartitionKey k2{2, std::nullopt, "p", std::nullopt};
  const JsonPatternPartitionKey k10{10, std::nullopt, "p", std::nullopt};
  std::map<std::string, JsonPatternPartitionKey> keys;
  // Keys in order k_gone < k2 < ... : a key of a pruned terminal still
  // takes a number.
  const JsonPatternPartitionKey k_gone{0, std::nullopt, "gone", std::nullopt};
  keys = {{"GONE", k_gone}, {"P1", k10}, {"P2", k2}};
  const std::map<std::string, Class> classes{
      {"L", Class::Literal}, {"O", Class::Other}, {"P1", Class::Pattern}, {"P2", Class::Pattern}};
  const Map partitions = build_json_lexer_partition_classes(g.rules, *resolved, classes, keys);
  // Families: k_gone 0, k2 1, k10 2; P1 and P2 share "p" and take the
  // byte-wise smaller family name.
  EXPECT_EQ(partitions, (Map{{"L", "json_literals"},
                             {"O", "json_literals"},
                             {"P1", "json_pattern_family_1"},
                             {"P2", "json_pattern_family_1"},
                             {"P3", "json_other"}}));
}

TEST(LexerPartitions, FinalNamesFromIncomingNames) {
  struct Case {
    const char* what;
    Map incoming;
    bool singletons;
    Map expected;
  };
  const Case cases[] = {
      {"no entries: other", {}, true, {{"L", "json_other"}, {"O", "json_other"}, {"P1", "json_other"},
                                       {"P2", "json_other"}, {"P3", "json_other"}}},
      {"singletons after the first terminal of an expression",
       {{"L", "json_literals"}, {"P1", "json_patterns"}, {"P2", "json_pattern_x"}, {"P3", "json_patterns"}},
       true,
       {{"L", "json_literals"}, {"O", "json_literals"}, {"P1", "json_pattern_P1"}, {"P2", "json_pattern_P1"},
        {"P3", "json_pattern_P3"}}},
      {"families win over singletons",
       {{"P2", "json_pattern_family_3"}, {"P1", "json_pattern_family_12"}},
       true,
       {{"L", "json_other"}, {"O", "json_other"}, {"P1", "json_pattern_family_12"},
        {"P2", "json_pattern_family_12"}, {"P3", "json_other"}}},
      {"singletons off",
       {{"P1", "json_pattern_family_3"}, {"P3", "json_pattern_P3"}, {"O", "json_literals"}},
       false,
       {{"L", "json_literals"}, {"O", "json_literals"}, {"P1", "json_patterns"}, {"P2", "json_patterns"},
        {"P3", "json_patterns"}}},
      {"a literal equal to a pattern goes with the pattern",
       {{"L", "json_literals"}, {"O", "json_pattern_O"}},
       false,
       {{"L", "json_patterns"}, {"O", "json_patterns"}, {"P1", "json_other"}, {"P2", "json_other"},
        {"P3", "json_other"}}},
  };
  for (const Case& c : cases) {
    grammar::NamedGrammar g = sample(c.incoming);
    g.catch_all_lexer_partition = "somewhere";
    auto resolved = finalize_lexer_partitions_with_options(g, c.singletons);
    ASSERT_TRUE(resolved.has_value()) << c.what;
    EXPECT_EQ(g.terminal_lexer_partitions, c.expected) << c.what;
    EXPECT_FALSE(g.catch_all_lexer_partition.has_value());
    EXPECT_EQ(g.literal_lexer_partitions, (Map{{"{", "json_literals"}})) << c.what;
    // A second run reads back its own names.
    grammar::NamedGrammar again = g;
    ASSERT_TRUE(finalize_lexer_partitions_with_options(again, c.singletons).has_value());
    EXPECT_EQ(again.terminal_lexer_partitions, g.terminal_lexer_partitions) << c.what;
  }
  grammar::NamedGrammar none;
  none.rules = {{"start", G::literal("a"), false, false}};
  none.start = "start";
  ASSERT_TRUE(finalize_lexer_partitions_with_options(none, true).has_value());
  EXPECT_TRUE(none.terminal_lexer_partitions.empty());
  EXPECT_EQ(none.literal_lexer_partitions, (Map{{"a", "json_literals"}}));
}

TEST(EarlyPruning, KeepsWhatStartReaches) {
  grammar::NamedGrammar g = sample({});
  grammar::ExprNfaBuilder b;
  const auto s = b.add_state();
  b.add_transition(0, G::ref("P3"), s);
  b.nfa().states[s].is_accepting = true;
  g.rules.push_back({"viaNfa", G::expr_nfa(std::move(b).build()), false, false});
  g.rules.push_back({"loop", G::ref("loop"), false, false});
  g.rules[6].expr = G::sequence({G::ref("L"), G::repeat(G::ref("viaNfa"), grammar::Quantifier::optional())});
  prune_generated_rules_in_place(g);
  std::vector<std::string> kept;
  for (const auto& rule : g.rules) kept.push_back(rule.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"L", "P3", "start", "viaNfa"}));
}

}  // namespace
}  // namespace quenlor::json_schema
