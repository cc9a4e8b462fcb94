#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "oneapi/tbb/task_arena.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/error.h"
#include "quenlor/weighted_automata/terminal_automaton.h"
#include "weighted_reference.h"

namespace quenlor::weighted_automata {
namespace {

using weight::TokenSet;

using testing::uniform;

std::shared_ptr<const PackedDwaRowPool> pool_of(std::vector<std::vector<std::int32_t>> labels,
                                                std::vector<std::vector<std::uint32_t>> targets,
                                                std::vector<std::vector<std::uint32_t>> weight_ids,
                                                std::vector<Weight> weights) {
  return std::make_shared<const PackedDwaRowPool>(PackedDwaRowPool{
      std::move(labels), std::move(targets), std::move(weight_ids),
      std::make_shared<const std::vector<Weight>>(std::move(weights))});
}

std::shared_ptr<const PackedDwaTransitionRow> packed_row(std::shared_ptr<const PackedDwaRowPool> pool, std::size_t row) {
  auto r = std::make_shared<PackedDwaTransitionRow>();
  r->pool = std::move(pool);
  r->label_id = r->target_id = r->weight_id = row;
  return r;
}

std::vector<std::int32_t> labels_of(const DwaTransitionMap& row) {
  std::vector<std::int32_t> out;
  auto it = row.entries();
  while (auto e = it.next()) out.push_back(e->label);
  return out;
}

TEST(Dwa, NewAutomatonAndTransitions) {
  DWA a;
  EXPECT_EQ(a.states.size(), 1u);
  EXPECT_EQ(a.num_transitions(), 0u);
  EXPECT_TRUE(a.is_acyclic());
  const Weight w = uniform(0, 1, 0, 0);
  a.add_transition(0, 5, 0, w);
  EXPECT_FALSE(a.is_acyclic());
  // Same label again replaces the entry; target 1 names no state yet.
  a.add_transition(0, 5, 1, w);
  EXPECT_TRUE(a.is_acyclic());
  EXPECT_EQ(a.num_transitions(), 1u);
  EXPECT_EQ(a.add_state(), 1u);
  EXPECT_TRUE(a.transition_count_cached() && a.acyclicity_cached());
  a.set_final_weight(1, w);
  EXPECT_TRUE(a.transition_count_cached() && a.acyclicity_cached());
  // A source equal to the state count changes nothing but clears the caches.
  a.add_transition(2, 1, 0, w);
  EXPECT_FALSE(a.transition_count_cached() || a.acyclicity_cached());
  EXPECT_EQ(a.num_transitions(), 1u);

  DWA b;
  b.states[0].transitions.write().emplace(3, DwaArc{0, w});
  b.states[0].transitions.write().emplace(-1, DwaArc{0, w});
  b.states[0].transitions.write().emplace(7, DwaArc{0, w});
  EXPECT_EQ(labels_of(b.states[0].transitions), (std::vector<std::int32_t>{-1, 3, 7}));
}

TEST(Dwa, CopyOnWriteByRowForm) {
  const Weight w = uniform(0, 0, 1, 1), v = uniform(1, 1, 2, 2);
  DwaRowMap base;
  base.emplace(1, DwaArc{2, w});
  base.emplace(4, DwaArc{0, v});

  // A shared map held once is taken over: its entries keep their addresses.
  {
    DwaTransitionMap row(std::make_shared<DwaRowMap>(base));
    const DwaArc* before = &row.shared_map()->at(1);
    DwaRowMap& owned = row.write();
    EXPECT_EQ(row.form(), DwaTransitionMap::Form::kOwned);
    EXPECT_EQ(&owned.at(1), before);
  }
  // Held twice: copied, and the other holder still sees the old map.
  {
    auto map = std::make_shared<DwaRowMap>(base);
    DwaTransitionMap row(map), other(map);
    row.write().insert_or_assign(9, DwaArc{1, w});
    EXPECT_NE(&row.view().at(1), &map->at(1));
    EXPECT_EQ(other.view().size(), 2u);
    EXPECT_EQ(row.view().size(), 3u);
  }
  // A packed row is always copied, even held once.
  {
    auto pool = pool_of({{1, 4}}, {{2, 0}}, {{0, 1}}, {w, v});
    DwaTransitionMap row(packed_row(pool, 0));
    const auto* packed = row.packed_row();
    EXPECT_EQ(row.len(), 2u);
    EXPECT_FALSE(packed->materialized.is_filled());
    const DwaRowMap& first = row.view();
    EXPECT_TRUE(packed->materialized.is_filled());
    EXPECT_EQ(&row.view(), &first);
    EXPECT_EQ(first, base);
    DwaTransitionMap single(packed_row(pool, 0));
    const DwaArc* materialized = &single.view().at(1);
    EXPECT_NE(&single.write().at(1), materialized);
  }
}

TEST(Dwa, PackedRowsCountWithoutMaterialising) {
  const Weight w = uniform(0, 0, 1, 1);
  auto pool = pool_of({{1, 4}, {2}}, {{0, 1}, {1}}, {{0, 0}, {0}}, {w});
  DWA a;
  a.add_state();
  a.states[0].transitions = DwaTransitionMap(packed_row(pool, 0));
  a.states[1].transitions = DwaTransitionMap(packed_row(pool, 1));
  a.invalidate_graph_caches();
  EXPECT_EQ(a.num_transitions(), 3u);
  EXPECT_EQ(labels_of(a.states[0].transitions), (std::vector<std::int32_t>{1, 4}));
  EXPECT_FALSE(a.states[0].transitions.packed_row()->materialized.is_filled());
  EXPECT_FALSE(a.is_acyclic());  // 1 -2-> 1
  EXPECT_TRUE(a.states[0].transitions.packed_row()->materialized.is_filled());
}

// The in-place walk refuses a row breaking the reader's guarantees; the map
// walks the components up to the shortest and keeps a repeated label's later
// entry, but still refuses a weight id or row index out of range.
TEST(Dwa, PackedRowWithDisagreeingComponentsIsAnInvariant) {
  const Weight w = uniform(0, 0, 1, 1);
  struct Broken {
    std::shared_ptr<const PackedDwaRowPool> pool;
    std::optional<std::size_t> map_size;  // none: the map refuses it too
  };
  const Broken broken[] = {
      {pool_of({{1, 2}}, {{0}}, {{0, 0}}, {w}), 1},        // short target row
      {pool_of({{1, 2}}, {{0, 0}}, {{0, 5}}, {w}), {}},    // weight id out of range
      {pool_of({{2, 1}}, {{0, 0}}, {{0, 0}}, {w}), 2},     // labels not ascending
      {pool_of({}, {}, {}, {w}), {}},                      // row index out of range
  };
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    DwaTransitionMap row(packed_row(broken[i].pool, 0));
    if (broken[i].map_size) {
      EXPECT_EQ(row.view().size(), *broken[i].map_size) << i;
    } else {
      EXPECT_THROW(row.view(), InternalInvariantViolation) << i;
    }
    EXPECT_THROW(
        {
          auto it = row.entries();
          while (it.next()) {
          }
        },
        InternalInvariantViolation)
        << i;
  }
}

TEST(Dwa, RowEqualityAcrossForms) {
  const Weight w = uniform(0, 0, 1, 1), v = uniform(1, 1, 2, 2);
  DwaRowMap base;
  base.emplace(1, DwaArc{2, w});
  base.emplace(4, DwaArc{0, v});
  auto pool = pool_of({{1, 4}, {1, 4}}, {{2, 0}, {2, 0}}, {{0, 1}, {0, 1}}, {w, v});
  const auto one_packed = packed_row(pool, 0);
  const DwaTransitionMap owned(base), shared_a(std::make_shared<DwaRowMap>(base)),
      shared_b(std::make_shared<DwaRowMap>(base)), packed_a(one_packed), packed_a_again(one_packed),
      packed_b(packed_row(pool, 1));
  EXPECT_TRUE(packed_a == packed_a_again);
  EXPECT_FALSE(one_packed->materialized.is_filled());
  EXPECT_TRUE(shared_a == shared_b);
  EXPECT_TRUE(owned == packed_b);
  EXPECT_TRUE(packed_a == owned);
  DwaRowMap other = base;
  other.at(4).target = 3;
  EXPECT_FALSE(DwaTransitionMap(other) == shared_a);

  DWAState x{owned, std::nullopt}, y{shared_a, w};
  EXPECT_FALSE(x == y);
  y.final_weight.reset();
  EXPECT_TRUE(x == y);
}

TEST(Dwa, RowSharing) {
  const Weight w = uniform(0, 4, 1, 3);
  DWA a;
  a.add_state();
  a.add_state();
  a.add_transition(0, 1, 2, w);
  a.add_transition(1, 1, 2, w);
  a.add_transition(2, 2, 2, w);
  DWA shared = std::move(a).share_exact_transition_rows_owned();
  EXPECT_TRUE(shared.shared_transition_rows);
  const DwaRowMap* m0 = shared.states[0].transitions.shared_map();
  ASSERT_NE(m0, nullptr);
  EXPECT_EQ(shared.states[1].transitions.shared_map(), m0);
  EXPECT_NE(shared.states[2].transitions.shared_map(), nullptr);
  EXPECT_NE(shared.states[2].transitions.shared_map(), m0);
  // Writing to one sharer leaves the other alone.
  shared.add_transition(1, 5, 0, w);
  EXPECT_EQ(shared.states[0].transitions.len(), 1u);
  EXPECT_EQ(shared.states[1].transitions.form(), DwaTransitionMap::Form::kOwned);

  DWA single;
  single.add_transition(0, 1, 0, w);
  single = std::move(single).share_exact_transition_rows_owned();
  EXPECT_FALSE(single.shared_transition_rows);
  EXPECT_EQ(single.states[0].transitions.form(), DwaTransitionMap::Form::kOwned);

  // Equal content in different weight objects is not shared.
  weight::TsidMap map;
  map.insert(0, 4, weight::shared_rangeset(TokenSet::from_ranges({{1, 3}})));
  const Weight twin = weight::finalize_weight_map_artifact_local(map);
  ASSERT_TRUE(twin == w);
  DWA twins;
  twins.add_state();
  twins.add_transition(0, 1, 1, w);
  twins.add_transition(1, 1, 1, twin);
  twins = std::move(twins).share_exact_transition_rows_owned();
  EXPECT_NE(twins.states[0].transitions.shared_map(), twins.states[1].transitions.shared_map());

  // Already flagged: nothing changes.
  DWA flagged;
  flagged.add_state();
  flagged.add_transition(0, 1, 1, w);
  flagged.add_transition(1, 1, 1, w);
  flagged.shared_transition_rows = true;
  flagged = std::move(flagged).share_exact_transition_rows_owned();
  EXPECT_EQ(flagged.states[0].transitions.form(), DwaTransitionMap::Form::kOwned);

  EXPECT_EQ(dwa_row_hash(DwaTransitionMap()), 0u);
}

TEST(Dwa, ParallelRowSharingEqualsSequential) {
  std::mt19937 rng(11);
  std::vector<Weight> weights;
  for (std::uint32_t i = 0; i < 4; ++i) weights.push_back(uniform(i, i + 2, 0, i));
  DWA a;
  for (int i = 1; i < 5000; ++i) a.add_state();
  for (std::uint32_t s = 0; s < 5000; ++s) {
    for (std::uint32_t k = 0, n = rng() % 3; k < n; ++k) a.add_transition(s, rng() % 3, rng() % 4, weights[rng() % 4]);
  }
  auto groups = [](const DWA& d) {
    // State -> first state with the same shared map.
    std::map<const DwaRowMap*, std::uint32_t> first;
    std::vector<std::uint32_t> out;
    for (std::uint32_t s = 0; s < d.states.size(); ++s) {
      out.push_back(first.try_emplace(d.states[s].transitions.shared_map(), s).first->second);
    }
    return out;
  };
  DWA parallel_copy = a, sequential_copy = a;
  tbb::task_arena four(4), one(1);
  DWA parallel = four.execute([&] { return std::move(parallel_copy).share_exact_transition_rows_owned(); });
  DWA sequential = one.execute([&] { return std::move(sequential_copy).share_exact_transition_rows_owned(); });
  const std::vector<std::uint32_t> by_state = groups(parallel);
  EXPECT_EQ(by_state, groups(sequential));
  // One shared map per distinct row content.
  std::set<std::vector<std::tuple<std::int32_t, std::uint32_t, std::uintptr_t>>> contents;
  for (const DWAState& s : a.states) {
    std::vector<std::tuple<std::int32_t, std::uint32_t, std::uintptr_t>> entries;
    for (const auto& [label, arc] : s.transitions.view()) entries.emplace_back(label, arc.target, arc.weight.ptr_key());
    contents.insert(entries);
  }
  EXPECT_EQ(std::set<std::uint32_t>(by_state.begin(), by_state.end()).size(), contents.size());
  for (std::uint32_t s = 0; s < a.states.size(); ++s) ASSERT_TRUE(parallel.states[s] == a.states[s]);
}

TEST(Dwa, StatsConversionAndEvaluation) {
  const auto set = weight::shared_rangeset(TokenSet::from_ranges({{0, 0}, {2, 2}, {4, 4}}));
  const Weight w1 = Weight::from_per_tsid_shared({{1, set}, {3, set}});
  DWA a;
  a.add_state();
  a.set_final_weight(0, w1);
  a.set_final_weight(1, w1);
  a.add_transition(0, 1, 1, w1);
  const DwaStats s = a.stats();
  EXPECT_EQ(s, (DwaStats{2, 1, 1, 5}));

  DWA targets;
  targets.add_transition(0, 1, 4, w1);
  targets.add_transition(0, 2, 4, w1);
  targets.add_transition(0, 3, 7, Weight::all());
  EXPECT_EQ(targets.stats().distinct_targets, 2u);
  EXPECT_EQ(targets.stats().interned_ranges, 5u + 2u);

  const NWA n = DWA().to_nwa();
  EXPECT_EQ(n.states().size(), 1u);
  EXPECT_EQ(n.start_states(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(n.num_transitions(), 0u);
  EXPECT_FALSE(n.states()[0].final_weight.has_value());
  const NWA m = a.to_nwa();
  EXPECT_EQ(m.states()[0].transitions.at(1)[0].target, 1u);
  EXPECT_TRUE(m.states()[1].final_weight.has_value());

  // eval_word: path weights intersect with the final weight.
  const Weight narrow = uniform(1, 1, 0, 9);
  DWA e;
  e.add_state();
  e.set_final_weight(0, w1);
  e.add_transition(0, 5, 1, narrow);
  e.add_transition(1, 6, 9, narrow);  // target names no state
  EXPECT_EQ(e.eval_word({}).ptr_key(), w1.ptr_key());
  EXPECT_TRUE(e.eval_word({7}).is_empty());
  EXPECT_TRUE(e.eval_word({5}).is_empty());  // state 1 does not accept
  e.set_final_weight(1, uniform(0, 5, 2, 3));
  EXPECT_EQ(e.eval_word({5}), Weight::from_per_tsid_shared({{1, weight::shared_rangeset(TokenSet::from_ranges({{2, 3}}))}}));
  EXPECT_TRUE(e.eval_word({5, 6}).is_empty());
  EXPECT_TRUE(e.eval_word({5, 6, 1}).is_empty());
  DWA no_start = e;
  no_start.start_state = 8;
  EXPECT_TRUE(no_start.eval_word({}).is_empty());
  DWA unaccepting;
  EXPECT_TRUE(unaccepting.eval_word({}).is_empty());
}

TEST(TerminalAutomaton, StartStatesAndStats) {
  DWA empty_dwa;
  empty_dwa.states.clear();
  empty_dwa.start_state = 4;
  EXPECT_EQ(TerminalAutomaton::dwa(empty_dwa).start_states(), std::vector<std::uint32_t>{4});
  NWA n;
  n.set_start_states({3, 3});
  EXPECT_EQ(TerminalAutomaton::nwa(n).start_states(), (std::vector<std::uint32_t>{3, 3}));
  EXPECT_EQ(TerminalAutomaton::nwa_other(n).start_states(), (std::vector<std::uint32_t>{3, 3}));

  const auto set = weight::shared_rangeset(TokenSet::from_ranges({{0, 0}, {2, 2}, {4, 4}}));
  const Weight w1 = Weight::from_per_tsid_shared({{1, set}, {3, set}});
  NWA b;
  b.add_state();
  b.add_state();
  b.add_transition(0, 1, 1, w1);
  b.add_transition(0, 2, 1, w1);
  b.add_epsilon(0, 1, uniform(7, 7, 7, 7));
  b.set_final_weight(1, w1);
  for (const TerminalAutomaton& t : {TerminalAutomaton::nwa(b), TerminalAutomaton::nwa_other(b)}) {
    EXPECT_EQ(t.stats(), (AutomatonStats{2, 3, 1, 5}));
  }
  DWA d;
  d.add_state();
  d.add_transition(0, 1, 1, w1);
  d.add_transition(0, 2, 1, w1);
  EXPECT_EQ(TerminalAutomaton::dwa(d).stats(), (AutomatonStats{2, 2, 1, 5}));
  // The plain counts are the figures' first two, on every tag.
  for (const TerminalAutomaton& t : {TerminalAutomaton::nwa(b), TerminalAutomaton::nwa_other(b),
                                     TerminalAutomaton::dwa(d), TerminalAutomaton::dwa(empty_dwa)}) {
    EXPECT_EQ(t.num_states(), t.stats().states);
    EXPECT_EQ(t.num_transitions(), t.stats().transitions);
  }
  EXPECT_EQ(TerminalAutomaton::dwa(d).tag(), TerminalAutomaton::Tag::kDwa);
}

TEST(WeightedAutomataError, DisplaysWithItsPrefix) {
  const Error e = Error::compilation("abc");
  EXPECT_EQ(e.display(), "Compilation error: abc");
  EXPECT_EQ(e.message(), "abc");
  std::ostringstream os;
  os << e;
  EXPECT_EQ(os.str(), "Compilation error: abc");
}

}  // namespace
}  // namespace quenlor::weighted_automata
