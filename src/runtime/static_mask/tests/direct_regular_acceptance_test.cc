// The direct-regular acceptance tables: which frontiers and parser states
// get entries, how their part lists become dense rows, and that a mask read
// through a frontier's rows equals the queue walk over the frontier.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "quenlor/glr/table/glr_table.h"
#include "runtime/constraint/constraint.h"
#include "runtime/static_mask/tables/direct_regular_acceptance.h"
#include "runtime/static_mask/queue_walk.h"
#include "runtime/static_mask/single_path.h"
#include "runtime/static_mask/tests/static_fixture.h"

namespace quenlor::runtime::static_mask {
namespace {

using fixture::bits_of;
using fixture::kTokens;
using fixture::random_weight;
using weight::Weight;

// A compact-table record over `states` automaton states and `terminals`
// terminals: no rules, no action rows, the given advance rows (one per table
// state, state 0 the start) and descriptors.
Constraint compact_record(std::uint32_t states, std::uint32_t terminals, std::vector<base::BitSet> advance,
                          std::vector<glr::DirectRegularWideFrontierDescriptor> descriptors) {
  Constraint c;
  grammar::DirectRegularAutomaton a;
  a.states.resize(states);
  a.start_states = {0};
  c.direct_regular_automaton = std::move(a);
  glr::GLRTable table;
  table.num_terminals = terminals;
  table.num_states = states + 1;
  table.advance = std::move(advance);
  table.direct_regular_wide_frontiers = std::move(descriptors);
  c.table.table = std::move(table);
  return c;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t v = from; v < to; ++v) out.push_back(v);
  return out;
}

base::BitSet terminals_of(std::uint32_t len, const std::vector<std::uint32_t>& members) {
  base::BitSet out(len);
  for (const std::uint32_t t : members) out.set(t);
  return out;
}

TEST(DirectRegularAcceptance, WideFrontierEntries) {
  constexpr std::uint32_t kStates = 200, kTerminals = 4;
  std::vector<base::BitSet> advance(kStates + 1, base::BitSet(kTerminals + 1));
  advance[5].set(1);
  advance[70].set(3);
  // 63 distinct states listed 100 times make no entry; two descriptors of
  // one set of 64 make one; a second set makes a second; a set reaching past
  // the automaton makes none (its advance table would miss terminals).
  std::vector<std::uint32_t> repeated;
  for (std::uint32_t i = 0; i < 100; ++i) repeated.push_back(1 + i % 63);
  std::vector<std::uint32_t> shuffled = range(1, 65);
  std::reverse(shuffled.begin(), shuffled.end());
  shuffled.push_back(10);
  const std::vector<glr::DirectRegularWideFrontierDescriptor> descriptors = {
      {0, 0, repeated}, {0, 1, range(1, 65)}, {3, 2, shuffled}, {4, 0, range(50, 150)}, {6, 1, range(150, 215)}};
  Constraint c = compact_record(kStates, kTerminals, advance, descriptors);
  StaticMaskTables t;
  const Weight five = Weight::from_uniform(0, 3, weight::TokenSet::from_ranges({{5, 5}}));
  const Weight seventy = Weight::from_uniform(0, 3, weight::TokenSet::from_ranges({{70, 70}}));
  t.parser_top_accept[5] = five;
  t.parser_top_accept[70] = seventy;
  t.direct_regular_l1_complete_by_terminal[3] = Weight::all();
  const DirectRegularAcceptanceLists lists = compute_direct_regular_acceptance(c, t);
  ASSERT_EQ(lists.wide.size(), 2u);
  const DirectRegularWideFrontierAcceptance& first = lists.wide[0];
  EXPECT_EQ(*first.frontier_states, range(1, 65));
  EXPECT_EQ(first.state_count, 64u);
  EXPECT_EQ(first.actionable_terminals.to_u32_vec(), std::vector<std::uint32_t>{1});
  ASSERT_EQ(first.acceptance_parts->size(), 1u);
  EXPECT_EQ((*first.acceptance_parts)[0], five);
  EXPECT_EQ(first.empty_acc_frontier.to_stacks(1000)->size(), 64u);
  // The second frontier holds 5 and 70, and 70 shifts the completed terminal.
  const DirectRegularWideFrontierAcceptance& second = lists.wide[1];
  EXPECT_EQ(*second.frontier_states, range(50, 150));
  EXPECT_EQ(second.actionable_terminals.to_u32_vec(), std::vector<std::uint32_t>{3});
  EXPECT_EQ(second.acceptance_parts->size(), 2u);
  // Parts lists of equal weights are one shared list.
  Constraint twice = compact_record(kStates, kTerminals, advance, {{0, 1, range(100, 180)}, {0, 2, range(101, 181)}});
  const DirectRegularAcceptanceLists shared = compute_direct_regular_acceptance(twice, t);
  ASSERT_EQ(shared.wide.size(), 2u);
  EXPECT_EQ(shared.wide[0].acceptance_parts.get(), shared.wide[1].acceptance_parts.get());
  // Another shape gets nothing.
  Constraint rules = c;
  rules.table.table->num_rules = 1;
  EXPECT_TRUE(compute_direct_regular_acceptance(rules, t).wide.empty());
}

TEST(DirectRegularAcceptance, ParserStatesCompletingTheMostTerminals) {
  constexpr std::uint32_t kTerminals = 100;
  for (const std::uint32_t most : {63u, 64u}) {
    std::vector<base::BitSet> advance(6, base::BitSet(kTerminals + 1));
    for (const std::uint32_t s : {2u, 4u}) {
      for (std::uint32_t x = 0; x < most; ++x) advance[s].set(x);
    }
    advance[3].set(0);
    advance[2].set(99);  // no completion: not counted
    Constraint c = compact_record(5, kTerminals, advance, {});
    StaticMaskTables t;
    for (std::uint32_t x = 0; x < 90; ++x) {
      t.direct_regular_l1_complete_by_terminal[x] = Weight::from_uniform(0, 0, weight::TokenSet::from_ranges({{x, x}}));
    }
    const DirectRegularAcceptanceLists lists = compute_direct_regular_acceptance(c, t);
    if (most == 63) {
      EXPECT_TRUE(lists.parser_states.empty());
      continue;
    }
    ASSERT_EQ(lists.parser_states.size(), 2u);
    EXPECT_EQ(lists.parser_states[0].parser_state, 2u);
    EXPECT_EQ(lists.parser_states[1].parser_state, 4u);
    EXPECT_EQ(lists.parser_states[0].acceptance_parts->size(), 64u);
    EXPECT_EQ(lists.parser_states[0].acceptance_parts.get(), lists.parser_states[1].acceptance_parts.get());
  }
}

TEST(DirectRegularAcceptance, DenseRows) {
  const auto universe = std::make_shared<const Words>(Words{~std::uint64_t{0}, 0x3F});
  const DenseRowMap none;
  const Weight low = Weight::from_uniform(0, 1, weight::TokenSet::from_ranges({{1, 2}}));
  const Weight high = Weight::from_uniform(1, 9, weight::TokenSet::from_ranges({{65, 65}}));
  {
    // Ranges past R fill only the rows below it; kinds follow the TSIDs met.
    const auto rows = materialize_acceptance_parts_dense(std::vector<Weight>{low, high}, 2, 3, universe, none);
    EXPECT_EQ(*rows->row_kinds, (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(*rows->rows, (Words{0x6, 0, 0x6, 0x2, 0, 0x2}));
    Words dense(2, 0);
    EXPECT_TRUE(rows->or_accepted_into(1, Words{0x4, ~std::uint64_t{0}}, dense));
    EXPECT_EQ(dense, (Words{0x4, 0x2}));
    EXPECT_FALSE(rows->or_accepted_into(3, Words{~std::uint64_t{0}, ~std::uint64_t{0}}, dense));
  }
  {
    // A full weight makes every TSID accept everything, its row left zero.
    const auto rows = materialize_acceptance_parts_dense(std::vector<Weight>{Weight::all(), low}, 2, 2, universe, none);
    EXPECT_EQ(*rows->row_kinds, (std::vector<std::uint8_t>{2, 2}));
    EXPECT_EQ(*rows->rows, Words(4, 0));
    Words dense(2, 0);
    EXPECT_TRUE(rows->or_accepted_into(0, Words{0x10, 0x1}, dense));
    EXPECT_EQ(dense, (Words{0x10, 0x1}));
  }
  {
    // One shared list, one result; an equal list held apart, an equal result.
    const SharedWeightList a = std::make_shared<const std::vector<Weight>>(std::vector<Weight>{low});
    const SharedWeightList b = std::make_shared<const std::vector<Weight>>(std::vector<Weight>{low});
    const auto rows = materialize_direct_regular_acceptance_rows({a, a, b}, 2, 1, universe, none);
    EXPECT_EQ(rows[0].get(), rows[1].get());
    EXPECT_NE(rows[0].get(), rows[2].get());
    EXPECT_EQ(*rows[0]->rows, *rows[2]->rows);
    // No dense words: every list gets empty rows.
    for (const auto& empty : materialize_direct_regular_acceptance_rows({a, b}, 0, 1, universe, none)) {
      EXPECT_TRUE(empty->rows->empty() && empty->row_kinds->empty() && empty->full_dense->empty());
      EXPECT_EQ(empty->words_per_row, 0u);
    }
  }
  // Without TSIDs there is one row.
  EXPECT_EQ(acceptance_row_count(StaticMaskTables{}), 1u);
}

// A few tokens on a few TSIDs, so that no union of a frontier's weights
// covers every token; now and then the full weight.
Weight sparse_weight(std::mt19937& rng) {
  if (rng() % 15 == 0) return Weight::all();
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> pairs;
  for (std::uint32_t tsid = 0; tsid < fixture::kTsids; ++tsid) {
    if (rng() % 2 == 0) continue;
    const std::uint32_t at = rng() % kTokens;
    pairs.emplace_back(tsid, weight::TokenSet::from_ranges({{at, at + rng() % 3}}));
  }
  return Weight::from_per_tsid_token_sets(std::move(pairs));
}

TEST(DirectRegularAcceptance, MasksThroughTheRowsEqualTheQueueWalk) {
  // A parser DWA without edges from its start: a stack's acceptance is its
  // top state's weights and the completions of what that state shifts.
  constexpr std::uint32_t kStates = 160, kTerminals = 6;
  std::mt19937 rng(23);
  std::size_t read = 0;
  for (int round = 0; round < 30; ++round) {
    fixture::Fixture f = fixture::random_fixture(rng, 1);
    StaticMaskTables& t = f.tables;
    auto dwa = std::make_shared<weighted_automata::DWA>();
    if (rng() % 2 == 0) dwa->set_final_weight(0, sparse_weight(rng));
    t.parser_dwa = dwa;
    t.parser_state_domain_labels.assign(kStates + 1, kNoDomainLabel);
    t.parser_top_accept.clear();
    t.parser_top_accept_parts.clear();
    for (std::uint32_t v = 1; v <= kStates; ++v) {
      if (rng() % 8 == 0) t.parser_top_accept[static_cast<std::int32_t>(v)] = sparse_weight(rng);
      if (rng() % 12 == 0) t.parser_top_accept_parts[static_cast<std::int32_t>(v)] = {sparse_weight(rng)};
    }
    if (rng() % 3 == 0) t.parser_top_accept[kDefaultLabel] = sparse_weight(rng);
    std::vector<base::BitSet> advance(kStates + 1, base::BitSet(kTerminals + 1));
    for (auto& row : advance) {
      for (std::uint32_t x = 0; x < kTerminals; ++x) {
        if (rng() % 6 == 0) row.set(x);
      }
    }
    for (std::uint32_t x = 0; x < kTerminals; ++x) {
      if (rng() % 2 == 0) t.direct_regular_l1_complete_by_terminal[x] = sparse_weight(rng);
    }
    t.direct_regular_shift_rows = advance;
    // Three frontiers of 64 to 120 states.
    std::vector<glr::DirectRegularWideFrontierDescriptor> descriptors;
    for (std::uint32_t k = 0; k < 3; ++k) {
      std::vector<std::uint32_t> targets;
      for (std::uint32_t v = 1; v <= kStates; ++v) {
        if (targets.size() < 64 + k * 28 && rng() % 2 == 0) targets.push_back(v);
      }
      if (targets.size() >= 64) descriptors.push_back({0, k, targets});
    }
    const Constraint c = compact_record(kStates, kTerminals, advance, descriptors);
    install_direct_regular_acceptance(c, t);
    ASSERT_FALSE(t.direct_regular_wide_frontier_acceptance.empty());
    // Per tokenizer state a frontier's graph under one guard.
    ParserStateMap states;
    for (std::uint32_t ts = 0; ts < fixture::kTokenizerStates; ++ts) {
      const auto& entry = t.direct_regular_wide_frontier_acceptance[rng() % t.direct_regular_wide_frontier_acceptance.size()];
      glr::DisallowAlternatives guard;
      if (rng() % 2 == 0) guard = glr::DisallowAlternatives(glr::TerminalsDisallowed::from_pairs({{rng() % 3, rng() % 4}}));
      states.insert(ts, entry.empty_acc_frontier.with_uniform_accumulator(guard).value());
    }
    const WideFrontierIndex index = [&](const ParserGss& g) -> std::optional<std::size_t> {
      const auto& list = t.direct_regular_wide_frontier_acceptance;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].empty_acc_frontier.top()->interface().lower.get() == g.top()->interface().lower.get()) return i;
      }
      return std::nullopt;
    };
    for (const MaskQueueMode mode : fixture::kModes) {
      const QueueWalkResult walked = walk_static_queue(t, states, mode);
      const QueueWalkResult through = walk_static_queue(t, states, mode, {}, false, nullptr, &index);
      ASSERT_EQ(bits_of(through.dense), bits_of(walked.dense)) << "round " << round;
      EXPECT_EQ(through.some_final, walked.some_final);
      EXPECT_EQ(through.nothing_met, walked.nothing_met);
      read += through.wide_frontier_seeds;
    }
  }
  EXPECT_GT(read, 0u);
}

TEST(DirectRegularAcceptance, SinglePathsThroughTheRowsEqualTheWeights) {
  // 70 terminals, each with a completion; the states completing the most
  // read their row, the others their weights.
  constexpr std::uint32_t kStates = 12, kTerminals = 70;
  std::mt19937 rng(31);
  std::size_t listed = 0;
  for (int round = 0; round < 40; ++round) {
    fixture::Fixture f = fixture::random_fixture(rng, 1 + rng() % 3);
    StaticMaskTables& t = f.tables;
    t.parser_state_domain_labels.assign(kStates + 1, kNoDomainLabel);
    std::vector<base::BitSet> advance(kStates + 1, base::BitSet(kTerminals + 1));
    for (auto& row : advance) {
      const bool wide = rng() % 3 == 0;
      for (std::uint32_t x = 0; x < kTerminals; ++x) {
        if (wide || rng() % 4 == 0) row.set(x);
      }
    }
    for (std::uint32_t x = 0; x < kTerminals; ++x) t.direct_regular_l1_complete_by_terminal[x] = sparse_weight(rng);
    t.direct_regular_shift_rows = advance;
    const Constraint c = compact_record(kStates, kTerminals, advance, {});
    install_direct_regular_acceptance(c, t);
    listed += t.direct_regular_parser_state_acceptance.size();
    // A few one- or two-value stacks per tokenizer state.
    ParserStateMap states;
    for (std::uint32_t ts = 0; ts < 4; ++ts) {
      std::vector<ParserGss::Stack> stacks;
      for (std::uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k) {
        std::vector<std::uint32_t> values{static_cast<std::uint32_t>(rng() % (kStates + 1))};
        if (rng() % 3 == 0) values.insert(values.begin(), rng() % (kStates + 1));
        stacks.emplace_back(values, glr::DisallowAlternatives());
      }
      states.insert(ts, ParserGss::from_stacks(stacks));
    }
    StaticMaskTables plain = t;
    plain.direct_regular_parser_state_acceptance.clear();
    SinglePathOptions options;
    options.accepting = true;
    const auto with_rows = try_single_path_internal(t, states, options);
    const auto with_weights = try_single_path_internal(plain, states, options);
    ASSERT_EQ(with_rows.has_value(), with_weights.has_value());
    if (!with_rows) continue;
    ASSERT_EQ(bits_of(with_rows->dense), bits_of(with_weights->dense)) << "round " << round;
  }
  EXPECT_GT(listed, 0u);
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
