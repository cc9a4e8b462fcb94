// The leaf link grammar: which tables give one, its validations and its
// record form, with and without stack effects.
#include <gtest/gtest.h>

#include "runtime/parser_backend/link_grammar.h"

namespace quenlor::runtime::parser_backend {
namespace {

using compiler::boundary_stack_support::CompilerEffects;
using grammar::Rule;
using grammar::Symbol;

// S' -> S, S -> a S b | eps, T -> eps, over terminals a=0, b=1 of 4.
glr::GLRTable small_table() {
  glr::GLRTable table;
  table.num_terminals = 4;
  table.rules = {Rule{0, {Symbol::nonterminal(1)}},
                 Rule{1, {Symbol::terminal(0), Symbol::nonterminal(1), Symbol::terminal(1)}}, Rule{1, {}},
                 Rule{2, {}}};
  table.num_rules = 4;
  table.nonterminal_display_names = {"S'", "S", "T"};
  table.skip_terminals = {3, 1};
  return table;
}

LinkGrammar leaf(const glr::GLRTable& table, std::optional<std::uint32_t> extra = std::nullopt) {
  auto grammar = LinkGrammar::from_compiler_table(table, extra, TableRootMarks{true, {7}});
  EXPECT_TRUE(grammar.has_value());
  EXPECT_TRUE(grammar->has_value());
  return ***grammar;
}

TEST(LinkGrammar, FromCompilerTable) {
  const LinkGrammar grammar = leaf(small_table(), 2);
  EXPECT_EQ(grammar.flat->scoped_ignores, (std::vector<std::vector<std::uint32_t>>{{1, 2, 3}}));
  EXPECT_EQ(leaf(small_table(), 3).flat->scoped_ignores, (std::vector<std::vector<std::uint32_t>>{{1, 3}}));
  EXPECT_EQ(grammar.root_nonterminal, 1u);
  EXPECT_TRUE(grammar.root_has_empty_rule);
  EXPECT_EQ(grammar.rule_count, 4u);
  EXPECT_EQ(grammar.nonterminal_count, 3u);
  EXPECT_TRUE(grammar.root_nullable);
  EXPECT_EQ(grammar.embedded_end_token_ids, std::vector<std::uint32_t>{7});
  // Only the root's empty rule counts.
  glr::GLRTable other = small_table();
  other.rules.erase(other.rules.begin() + 2);
  EXPECT_FALSE(leaf(other).root_has_empty_rule);
  // No augmented root of one nonterminal: no grammar, no error.
  for (const auto& root : {std::vector<Symbol>{Symbol::terminal(0)},
                           std::vector<Symbol>{Symbol::nonterminal(1), Symbol::nonterminal(2)}}) {
    glr::GLRTable table = small_table();
    table.rules[0].rhs = root;
    const auto none = LinkGrammar::from_compiler_table(table, std::nullopt, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_FALSE(LinkGrammar::from_compiler_table(glr::GLRTable(), std::nullopt, {})->has_value());
}

// The analysis the boundary installation reads: S and the unreachable T
// derive the empty word, S starts with a, and b follows S (besides the end).
TEST(LinkGrammar, Analyze) {
  const glr::AnalyzedGrammar analysis = leaf(small_table()).analyze({"a", "b", "c", "d"});
  EXPECT_EQ(analysis.rules, *leaf(small_table()).flat->rules);
  EXPECT_EQ(analysis.num_terminals, 4u);
  EXPECT_EQ(analysis.nonterminal_names, (std::vector<std::string>{"S'", "S", "T"}));
  EXPECT_EQ(analysis.nullable, (std::set<std::uint32_t>{0, 1, 2}));
  ASSERT_EQ(analysis.first.size(), 3u);
  EXPECT_EQ(analysis.first[1].to_u32_vec(), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(analysis.first[2].to_u32_vec().empty());
  ASSERT_EQ(analysis.follow.size(), 3u);
  EXPECT_TRUE(analysis.follow[1].contains(1));
  EXPECT_FALSE(analysis.follow[1].contains(0));
  EXPECT_TRUE(analysis.follow[2].to_u32_vec().empty());
}

TEST(LinkGrammar, Validations) {
  const LinkGrammar base = leaf(small_table());
  struct Case {
    const char* name;
    void (*change)(LinkGrammar&);
    bool valid;
  };
  const Case manifest[] = {
      {"1,000,000 rules", [](LinkGrammar& g) { g.rule_count = 1'000'000; }, true},
      {"no rules", [](LinkGrammar& g) { g.rule_count = 0; }, false},
      {"1,000,001 rules", [](LinkGrammar& g) { g.rule_count = 1'000'001; }, false},
      {"u32 nonterminals", [](LinkGrammar& g) { g.nonterminal_count = 4'294'967'295u; }, true},
      {"past u32 nonterminals", [](LinkGrammar& g) { g.nonterminal_count = 4'294'967'296u; }, false},
      {"root outside", [](LinkGrammar& g) { g.root_nonterminal = 3; }, false},
      {"control at terminal count", [](LinkGrammar& g) { g.control_terminals = {4}; }, false},
  };
  for (const Case& c : manifest) {
    LinkGrammar g = base;
    c.change(g);
    const auto checked = g.validate_manifest();
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!c.valid) EXPECT_EQ(checked.error(), "invalid template composition grammar metadata") << c.name;
  }
  // The flat form's own checks.
  struct FlatCase {
    const char* name;
    void (*change)(FlatLinkGrammar&);
    const char* error;
  };
  const FlatCase flat[] = {
      {"control at terminal count", [](FlatLinkGrammar& f) { f.control_terminals = {4}; },
       "invalid template composition grammar metadata"},
      {"no names", [](FlatLinkGrammar& f) { f.nonterminal_names.clear(); f.component_nonterminals = {0}; },
       "invalid template composition grammar metadata"},
      {"components disagree", [](FlatLinkGrammar& f) { f.component_nonterminals = {2}; },
       "invalid template composition grammar metadata"},
      {"ignore outside", [](FlatLinkGrammar& f) { f.scoped_ignores = {{4}}; },
       "invalid template composition grammar metadata"},
      {"terminal outside", [](FlatLinkGrammar& f) {
         auto rules = *f.rules;
         rules[2].rhs = {Symbol::terminal(4)};
         f.rules = std::make_shared<const std::vector<Rule>>(rules);
       },
       "invalid template composition grammar metadata"},
      {"empty root rule", [](FlatLinkGrammar& f) {
         auto rules = *f.rules;
         rules[0].rhs.clear();
         f.rules = std::make_shared<const std::vector<Rule>>(rules);
       },
       "template composition grammar lacks its augmented root"},
  };
  for (const FlatCase& c : flat) {
    auto copy = std::make_shared<FlatLinkGrammar>(*base.flat);
    c.change(*copy);
    const auto built = LinkGrammar::from_flat(copy);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), c.error) << c.name;
    LinkGrammar g = base;
    g.flat = copy;
    EXPECT_FALSE(g.validate().has_value()) << c.name;
  }
}

TEST(LinkGrammar, RecordRoundTrip) {
  glr::GLRTable table = small_table();
  table.control_terminals = {0, 2};
  const LinkGrammar grammar = leaf(table, 2);
  const std::vector<std::uint8_t> bytes = grammar.to_record_bytes();
  EXPECT_EQ(bytes.size(), grammar.record_size());
  base::RecordReader in(bytes);
  const auto back = LinkGrammar::read_record(in);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(*back, grammar);
  EXPECT_EQ(back->root_has_empty_rule, grammar.root_has_empty_rule);
  EXPECT_FALSE(*back == leaf(small_table(), 2)) << "control terminals differ";
  // Every cut of the record fails instead of reading past its end.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    base::RecordReader part(std::span<const std::uint8_t>(bytes.data(), cut));
    EXPECT_FALSE(LinkGrammar::read_record(part).has_value()) << cut;
  }
}

std::shared_ptr<const CompilerEffects> effects_over(std::uint32_t terminals) {
  CompilerEffects e;
  e.states = 3;
  e.terminals = terminals;
  e.effects = {{0, 0, {1}}, {1, 1, {2}}};
  e.entries = {{0, {{0, 0, {1}}}}, {1, {}}};
  e.accepting = {2};
  return std::make_shared<const CompilerEffects>(std::move(e));
}

TEST(LinkGrammar, StackEffects) {
  const LinkGrammar plain = leaf(small_table(), 2);
  LinkGrammar carrying = plain;
  carrying.set_stack_effects(effects_over(4));
  EXPECT_EQ(plain.flat->stack_effects, nullptr) << "the copy is changed, not the shared flat form";
  EXPECT_TRUE(carrying.validate().has_value());
  EXPECT_FALSE(carrying == plain);
  LinkGrammar same = plain;
  same.set_stack_effects(effects_over(4));
  EXPECT_TRUE(carrying == same) << "equal effects in distinct objects";

  const std::vector<std::uint8_t> bytes = carrying.to_record_bytes();
  EXPECT_EQ(bytes.size(), carrying.record_size());
  EXPECT_EQ(bytes.size(), plain.record_size() + effects_over(4)->record_size());
  base::RecordReader in(bytes);
  const auto back = LinkGrammar::read_record(in);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(*back, carrying);
  ASSERT_NE(back->flat->stack_effects, nullptr);
  EXPECT_EQ(*back->flat->stack_effects, *carrying.flat->stack_effects);
  for (std::size_t cut = plain.record_size() - 1; cut < bytes.size(); ++cut) {
    base::RecordReader part(std::span<const std::uint8_t>(bytes.data(), cut));
    EXPECT_FALSE(LinkGrammar::read_record(part).has_value()) << cut;
  }
  // The option byte sits where the effects begin: 2 fails the read.
  std::vector<std::uint8_t> two = plain.to_record_bytes();
  two.back() = 2;
  base::RecordReader bad(two);
  EXPECT_FALSE(LinkGrammar::read_record(bad).has_value());

  // Stored effects are checked with the grammar: their own limits, then
  // their terminal coordinate; a record carrying them fails to load.
  struct Case {
    std::shared_ptr<const CompilerEffects> effects;
    const char* error;
  };
  auto no_states = std::make_shared<CompilerEffects>(*effects_over(4));
  no_states->states = 0;
  const Case cases[] = {{no_states, "invalid compiler stack-effect metadata"},
                        {effects_over(5), "compiler stack effects disagree with grammar terminals"}};
  for (const Case& c : cases) {
    LinkGrammar g = plain;
    g.set_stack_effects(c.effects);
    const auto checked = g.validate();
    ASSERT_FALSE(checked.has_value()) << c.error;
    EXPECT_EQ(checked.error(), c.error);
    const std::vector<std::uint8_t> record = g.to_record_bytes();
    base::RecordReader r(record);
    const auto read = LinkGrammar::read_record(r);
    ASSERT_FALSE(read.has_value()) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend
