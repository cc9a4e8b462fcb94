// The coarse stack-support certificate: its limits, the below-sets it
// derives (seeding, one-pop propagation, widening), the domain it packs
// them into, and on LR tables of random grammars that it admits every
// stack a random parse reaches.
#include <gtest/gtest.h>

#include <random>

#include "runtime/stack_support/coarse.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "template_test_util.h"

namespace quenlor::compiler::boundary_stack_support {
namespace {

using Word = std::vector<std::uint32_t>;

// The domain node a symbol on top leads to: 0 for an unbounded below-set.
std::uint32_t node_of(const Certificate& c, std::uint32_t symbol) {
  return *c.domain.nodes.at(0).transitions.at(symbol).begin();
}

TEST(CoarseCertificate, Refusals) {
  const Word bad_word = {9};
  const std::vector<Effect> outside = {{0, 0, {3}}};
  struct Case {
    const char* name;
    Word initial;
    std::vector<Effect> effects;
    std::uint32_t states;
    const char* error;
  };
  const Case cases[] = {
      {"no states, before the word", bad_word, {}, 0, "coarse alphabet budget"},
      {"50,001 states", bad_word, outside, 50001, "coarse alphabet budget"},
      {"symbol of the word outside", bad_word, {}, 3, "invalid initial word"},
      {"pushed state at the alphabet", {0}, outside, 3, "effect outside alphabet"},
      {"source at the alphabet", {0}, {{3, 1, {0}}}, 3, "effect outside alphabet"},
  };
  for (const Case& c : cases) {
    const auto refused = certify(c.initial, c.effects, c.states);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  EXPECT_TRUE(certify(Word{0}, {}, 50000).has_value());
}

TEST(CoarseCertificate, InitialWordAlone) {
  const auto c = certify(Word{0}, {}, 3);
  ASSERT_TRUE(c.has_value()) << c.error();
  // Node 0 (any), {bottom} for symbol 0, {} for symbols 1 and 2.
  ASSERT_EQ(c->domain.nodes.size(), 3u);
  EXPECT_EQ(node_of(*c, 0), 1u);
  EXPECT_EQ(node_of(*c, 1), 2u);
  EXPECT_EQ(node_of(*c, 2), 2u);
  EXPECT_TRUE(c->domain.nodes[1].accepting && c->domain.nodes[1].transitions.empty());
  EXPECT_FALSE(c->domain.nodes[2].accepting);
  for (const Word& w : {Word{}, Word{0}}) EXPECT_TRUE(c->domain.accepts(w));
  for (const Word& w : {Word{1}, Word{0, 0}, Word{2, 0}}) EXPECT_FALSE(c->domain.accepts(w));
  const auto support = c->native_context();
  ASSERT_TRUE(support.has_value());
  EXPECT_EQ(support->domain_states, 3u);
  // One symbol: no node for the empty set.
  EXPECT_EQ(certify(Word{0}, {}, 1)->domain.nodes.size(), 2u);
}

TEST(CoarseCertificate, BelowSets) {
  // Pushes: 0 -> [1 2] (2 above 1 above 0); 1 pops into 3 (so 3 lies on
  // what lay below 1), 3 pops into 4; 2 replaces itself by 5 under a
  // three-entry pop.
  const std::vector<Effect> effects = {{0, 0, {1, 2}}, {1, 1, {3}}, {3, 1, {4}}, {2, 3, {5}}, {4, 0, {}}};
  const auto c = certify(Word{0}, effects, 6);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(node_of(*c, 5), 0u) << "a deep pop leaves anything below";
  // The chain 1 -> 3 -> 4 carries {0} down to 4; 1, 3 and 4 share a node.
  EXPECT_EQ(node_of(*c, 3), node_of(*c, 1));
  EXPECT_EQ(node_of(*c, 4), node_of(*c, 1));
  EXPECT_NE(node_of(*c, 2), node_of(*c, 1));
  for (const Word& w : {Word{2, 1, 0}, Word{3, 0}, Word{4, 0}, Word{5, 2, 1, 0}, Word{5}}) {
    EXPECT_TRUE(c->domain.accepts(w));
  }
  for (const Word& w : {Word{1}, Word{2, 0}, Word{4, 1, 0}}) EXPECT_FALSE(c->domain.accepts(w));
}

// Below-sets past 1,024 values: widened when propagation reaches them, kept
// when seeded directly until something merges into them.
TEST(CoarseCertificate, Widening) {
  constexpr std::uint32_t kStates = 3000;
  constexpr std::uint32_t kX = 0, kY = 1, kZ = 2, kW = 3;
  std::vector<Effect> effects;
  // x holds 1,100 seeded values, y 512 and z 512 others; z's one-pop
  // successor w gets y's and z's: 1,024 stays finite.
  for (std::uint32_t v = 100; v < 1200; ++v) effects.push_back({v, 0, {kX}});
  for (std::uint32_t v = 1200; v < 1712; ++v) effects.push_back({v, 0, {kY}});
  for (std::uint32_t v = 1712; v < 2224; ++v) effects.push_back({v, 0, {kZ}});
  effects.push_back({kY, 1, {kW}});
  effects.push_back({kZ, 1, {kW}});
  const auto finite = certify(Word{}, effects, kStates);
  ASSERT_TRUE(finite.has_value()) << finite.error();
  EXPECT_EQ(finite->domain.nodes.at(node_of(*finite, kX)).transitions.size(), 1100u);
  EXPECT_EQ(finite->domain.nodes.at(node_of(*finite, kW)).transitions.size(), 1024u);
  // One more value below y widens w; a merge that adds nothing to x widens
  // x.
  effects.push_back({2500, 0, {kY}});
  effects.push_back({100, 0, {5}});
  effects.push_back({5, 1, {kX}});
  const auto wide = certify(Word{}, effects, kStates);
  ASSERT_TRUE(wide.has_value()) << wide.error();
  EXPECT_EQ(node_of(*wide, kW), 0u);
  EXPECT_EQ(node_of(*wide, kX), 0u);
  EXPECT_NE(node_of(*wide, kY), 0u);
}

TEST(CoarseCertificate, Budgets) {
  // 50,000 values below symbol 0 and 2,001 one-pop successors: one
  // transfer of 50,000 values past 100,000,000.
  std::vector<Effect> effects;
  for (std::uint32_t v = 0; v < 50000; ++v) effects.push_back({v, 0, {0}});
  for (std::uint32_t y = 1; y <= 2001; ++y) effects.push_back({0, 1, {y}});
  EXPECT_EQ(certify(Word{}, effects, 50000).error(), "coarse propagation budget");
  effects.pop_back();
  EXPECT_TRUE(certify(Word{}, effects, 50000).has_value());
  // Strides prime to 50,000 each walk every symbol once: 81 of them give
  // 4,050,000 distinct adjacent pairs, 80 give 4,000,000.
  Word walk;
  std::uint32_t strides = 0;
  for (std::uint32_t stride = 1; strides < 81; ++stride) {
    if (stride % 2 == 0 || stride % 5 == 0) continue;
    ++strides;
    for (std::uint64_t i = 0; i < 50000; ++i) walk.push_back(static_cast<std::uint32_t>(i * stride % 50000));
  }
  EXPECT_EQ(certify(walk, {}, 50000).error(), "coarse domain edge budget");
}

TEST(CoarseCertificate, NativeContextLimits) {
  // Every symbol its own below-set: 4,095 finite sets and node 0 fit,
  // 4,096 do not.
  for (const std::uint32_t states : {4095u, 4096u}) {
    std::vector<Effect> effects;
    for (std::uint32_t s = 0; s < states; ++s) effects.push_back({s, 0, {s}});
    const auto c = certify(Word{}, effects, states);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->domain.nodes.size(), states + 1);
    EXPECT_EQ(c->native_context().has_value(), states == 4095) << states;
  }
}

// The stacks random parses of random grammars reach (top first) are all
// admitted by the certificate of their table's effects from [0].
TEST(CoarseCertificate, AdmitsReachedStacksOfTables) {
  std::mt19937 rng(124);
  const auto grammars = parser_dwa::templates::testing::grammar_corpus(rng, 80);
  std::size_t certified = 0, stacks = 0;
  for (std::size_t i = 0; i < grammars.size(); ++i) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      const glr::GLRTable table = glr::testing::build_table(grammars[i], construction);
      auto index = parser_dwa::templates::NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
      ASSERT_TRUE(index.has_value()) << index.error();
      const auto effects = CompilerEffects::from_index(*index);
      ASSERT_TRUE(effects.has_value()) << effects.error();
      const auto c = certify(Word{0}, effects->effects, effects->states);
      ASSERT_TRUE(c.has_value()) << c.error();
      ++certified;
      for (const auto& bottom_first : parser_dwa::templates::testing::reached_stacks(table, rng, 12)) {
        const Word top_first(bottom_first.rbegin(), bottom_first.rend());
        ++stacks;
        ASSERT_TRUE(c->domain.accepts(top_first))
            << "grammar " << i << " " << construction << " stack "
            << parser_dwa::templates::bracketed_list(bottom_first);
      }
    }
  }
  EXPECT_EQ(certified, 3 * grammars.size());
  EXPECT_GT(stacks, 1000u);
}

}  // namespace
}  // namespace quenlor::compiler::boundary_stack_support
