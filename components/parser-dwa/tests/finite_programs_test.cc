// Finite template programs: the weight interner, the shared records, the
// compact boundary DWA, the virtual signed graph and its cancellation,
// checked against word-wise operations, the expanded program and the
// parser pipeline's own cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "dwa_read_util.h"
#include "finite_program_test_util.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/finite_programs/cancellation.h"
#include "quenlor/parser_dwa/finite_programs/signed_graph.h"
#include "quenlor/parser_dwa/resolve_negatives.h"

namespace quenlor::parser_dwa::finite_programs {
namespace finite_programs_test {

using ::quenlor::test_support::ScopedEnv;
using namespace testing;


// ---- Interner ---------------------------------------------------------------

TEST(FastBoundaryWeightInterner, CreationBounds) {
  struct Case {
    std::uint64_t rows, bits;
    bool made;
  };
  for (const Case& c : {Case{0, 64, false}, Case{65, 64, false}, Case{4, 0, false}, Case{1, 65, false},
                        Case{1, 1, true}, Case{64, 64, true}}) {
    EXPECT_EQ(FastBoundaryWeightInterner::create(c.rows, c.bits).has_value(), c.made) << c.rows << " " << c.bits;
  }
  FastBoundaryWeightInterner one = make(1, 1);
  EXPECT_EQ(words(one, 1), Words{1});
  FastBoundaryWeightInterner in = make(3, 10);
  EXPECT_EQ(in.size(), 2u);
  EXPECT_EQ(in.intern(WeightRow(3, 0)), 0u);
  EXPECT_EQ(in.intern(WeightRow(3, 0x3FF)), 1u);
}

TEST(FastBoundaryWeightInterner, ShortcutsAndMemoKeys) {
  FastBoundaryWeightInterner in = make(2);
  const std::uint32_t a = in.intern(WeightRow{1, 2});
  const std::uint32_t b = in.intern(WeightRow{3, 0});
  EXPECT_EQ(in.union_of(a, 0), a);
  EXPECT_EQ(in.union_of(a, 1), 1u);
  EXPECT_EQ(in.union_of(a, a), a);
  EXPECT_EQ(in.intersection(a, 1), a);
  EXPECT_EQ(in.intersection(0, b), 0u);
  EXPECT_EQ(in.difference(a, a), 0u);
  EXPECT_EQ(in.difference(a, 0), a);
  EXPECT_EQ(in.difference(a, 1), 0u);
  EXPECT_TRUE(in.is_subset(0, b));
  EXPECT_TRUE(in.is_subset(a, 1));
  EXPECT_FALSE(in.is_subset(a, 0));
  EXPECT_EQ(in.memo_entries(), 0u);
  EXPECT_EQ(in.union_of(a, b), in.union_of(b, a));
  EXPECT_EQ(in.memo_entries(), 1u);
  EXPECT_NE(in.difference(a, b), in.difference(b, a));
  EXPECT_EQ(in.memo_entries(), 3u);
  EXPECT_EQ(words(in, in.difference(a, b)), (Words{0, 2}));
}

TEST(FastBoundaryWeightInterner, BudgetRefusalIsSticky) {
  FastBoundaryWeightInterner in = make(1);
  in.budget = FastBoundaryBudget{10, 10, 2, 100, 10};
  EXPECT_EQ(in.intern(WeightRow{5}), 0u);
  EXPECT_TRUE(in.exhausted);
  EXPECT_EQ(in.intern(WeightRow{~std::uint64_t{0}}), 1u);  // known weights still found
  EXPECT_EQ(in.size(), 2u);
  EXPECT_FALSE(in.check_budget(0, 0));
  EXPECT_TRUE(in.exhausted);
  // The word limit: (ids + 1) x rows above max_weight_words.
  FastBoundaryWeightInterner wide = make(4);
  wide.budget = FastBoundaryBudget{10, 10, 100, 12, 10};
  EXPECT_EQ(wide.intern(WeightRow{1, 0, 0, 0}), 2u);
  EXPECT_EQ(wide.intern(WeightRow{2, 0, 0, 0}), 0u);
  EXPECT_TRUE(wide.exhausted);
}

TEST(FastBoundaryWeightInterner, SourceWeightConversion) {
  auto tokens = [](std::uint32_t tsid, std::initializer_list<std::uint32_t> t) {
    return Weight::from_token_set_for_tsid(tsid, weight::TokenSet::from_values(std::vector<std::uint32_t>(t)));
  };
  const std::vector<std::uint32_t> both_to_0{0, 0};
  const Weight same = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, weight::TokenSet>>{
      {0, weight::TokenSet::from_values(std::vector<std::uint32_t>{3})},
      {1, weight::TokenSet::from_values(std::vector<std::uint32_t>{3})}});
  const Weight differ = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, weight::TokenSet>>{
      {0, weight::TokenSet::from_values(std::vector<std::uint32_t>{3})},
      {1, weight::TokenSet::from_values(std::vector<std::uint32_t>{4})}});
  struct Case {
    const char* what;
    Weight w;
    std::uint64_t rows, bits;
    const std::vector<std::uint32_t>* map;
    std::optional<Words> expected;
  };
  const Case cases[] = {
      {"empty", Weight::empty(), 1, 64, nullptr, Words{0}},
      {"full", Weight::all(), 1, 64, nullptr, Words{~std::uint64_t{0}}},
      {"token 63", tokens(1, {0, 63}), 2, 64, nullptr, Words{0, (std::uint64_t{1} << 63) | 1}},
      {"token 64", tokens(0, {64}), 1, 64, nullptr, std::nullopt},
      {"token 8 of 8 bits", tokens(0, {8}), 1, 8, nullptr, std::nullopt},
      {"row beyond", tokens(2, {1}), 2, 64, nullptr, std::nullopt},
      {"map agrees", same, 1, 64, &both_to_0, Words{8}},
      {"map disagrees", differ, 1, 64, &both_to_0, std::nullopt},
      {"beyond map", tokens(2, {1}), 1, 64, &both_to_0, std::nullopt},
  };
  for (const Case& c : cases) {
    FastBoundaryWeightInterner in = make(c.rows, c.bits);
    SourceWeightCache cache;
    const std::optional<std::uint32_t> id = in.source_weight_id(c.w, cache, c.map);
    ASSERT_EQ(id.has_value(), c.expected.has_value()) << c.what;
    if (id) EXPECT_EQ(words(in, *id), *c.expected) << c.what;
  }
}

// The four operations on random matrices equal word-wise ones, and every
// switch setting hands out the same ids in the same order.
TEST(FastBoundaryWeightInterner, RandomMatricesUnderEverySwitch) {
  std::vector<std::uint32_t> reference;
  for (int setting = 0; setting < 4; ++setting) {
    std::mt19937_64 rng(7);
    std::vector<std::uint32_t> ids;
    for (int round = 0; round < 40; ++round) {
      const std::uint64_t rows = 1 + rng() % 64, bits = 1 + rng() % 64;
      FastBoundaryWeightInterner in = make(rows, bits);
      in.set_roads((setting & 1) != 0, (setting & 2) != 0);
      EXPECT_EQ(in.borrowed_intern(), (setting & 1) != 0);
      const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
      std::vector<Words> pool;
      SourceWeightCache cache;
      for (int k = 0; k < 6; ++k) {
        Words w(rows);
        for (auto& x : w) x = rng() & rng() & mask;
        if (rows <= 16 && rng() % 2) {
          // Through the general weight, twice for the caches.
          const Weight g = weight_of_words(w);
          ids.push_back(*in.source_weight_id(g, cache, nullptr));
          ASSERT_EQ(*in.source_weight_id(g, cache, nullptr), ids.back());
        } else {
          ids.push_back(in.intern_slice(w));
        }
        ASSERT_EQ(words(in, ids.back()), w);
        pool.push_back(w);
      }
      for (int k = 0; k < 30; ++k) {
        const std::size_t i = rng() % pool.size(), j = rng() % pool.size();
        const std::uint32_t a = in.intern_slice(pool[i]), b = in.intern_slice(pool[j]);
        Words u(rows), x(rows), d(rows);
        bool subset = true;
        for (std::size_t r = 0; r < rows; ++r) {
          u[r] = pool[i][r] | pool[j][r];
          x[r] = pool[i][r] & pool[j][r];
          d[r] = pool[i][r] & ~pool[j][r];
          subset = subset && d[r] == 0;
        }
        for (auto [id, want] : {std::pair{in.union_of(a, b), u}, std::pair{in.intersection(a, b), x},
                                std::pair{in.difference(a, b), d}}) {
          ASSERT_EQ(words(in, id), want);
          ids.push_back(id);
          pool.push_back(want);
        }
        ASSERT_EQ(in.is_subset(a, b), subset);
      }
    }
    if (setting == 0) reference = ids;
    EXPECT_EQ(ids, reference) << "setting " << setting;
  }
}

// ---- Records ----------------------------------------------------------------

TEST(FiniteProgramLabels, ClassLabelsConvertBothWays) {
  PopLabelClasses classes = *PopLabelClasses::create(3);
  ASSERT_EQ(**classes.intern_scoped_complement(0, 3, std::vector<std::uint32_t>{1}), 0x7FFFFFFD);
  ASSERT_EQ(**classes.intern_scoped_complement(1, 3, {}), 0x7FFFFFFC);
  struct Case {
    std::int32_t program, table;
  };
  for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{3, 0x7FFFFFFD}, Case{4, 0x7FFFFFFC}, Case{kAnyLabel, kAnyLabel},
                        Case{push_label(1), push_label(1)}}) {
    EXPECT_EQ(class_label_to_table(c.program, classes), c.table) << c.program;
    EXPECT_EQ(class_label_from_table(c.table, classes), c.program) << c.table;
  }
  // Label 5 names no class: it passes unchanged.
  EXPECT_EQ(class_label_to_table(5, classes), 5);
}

TEST(FastBoundaryTopology, OrderAndCheckedTopology) {
  struct Case {
    const char* what;
    std::vector<FastBoundaryNwaState> states;
    std::optional<std::vector<std::uint32_t>> order;
  };
  const Case cases[] = {
      {"ties by id", {state({{2, 1}}, {}), state({}, {{0, {{2, 1}}}}), state({}, {})}, std::vector<std::uint32_t>{0, 1, 2}},
      {"edge order", {state({}, {{0, {{2, 1}, {1, 1}}}}), state({}, {}), state({}, {})},
       std::vector<std::uint32_t>{0, 2, 1}},
      {"self loop", {state({{0, 3}}, {})}, std::nullopt},
      {"weight-0 loop", {state({{0, 0}}, {{push_label(1), {{0, 0}}}})}, std::vector<std::uint32_t>{0}},
      {"target beyond", {state({{7, 1}}, {})}, std::vector<std::uint32_t>{0}},
      {"empty", {}, std::vector<std::uint32_t>{}},
  };
  for (const Case& c : cases) EXPECT_EQ(fast_boundary_topological_order(c.states), c.order) << c.what;
  const auto t = CheckedNativeTopology::from_order({2, 0, 1});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->position, (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_TRUE(t->certifies(2, 1));
  EXPECT_FALSE(CheckedNativeTopology::from_order({0, 0}));
  EXPECT_FALSE(CheckedNativeTopology::from_order({0, 2}));
}

TEST(FastBoundaryDerivedRow, MergesByUnion) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t a = in.intern(WeightRow{3}), sub = in.intern(WeightRow{1});
  FastBoundaryDerivedRow row;
  EXPECT_FALSE(row.merge(4, 0, in));
  EXPECT_TRUE(row.empty());
  EXPECT_TRUE(row.merge(4, a, in));
  EXPECT_FALSE(row.merge(4, a, in));
  EXPECT_FALSE(row.merge(4, sub, in));
  EXPECT_TRUE(row.merge(9, sub, in));
  EXPECT_EQ(row.size(), 2u);
  // Past the index threshold merges still find their entries.
  for (std::uint32_t t = 10; t < 30; ++t) EXPECT_TRUE(row.merge(t, sub, in));
  EXPECT_TRUE(row.merge(15, a, in));
  EXPECT_FALSE(row.merge(15, sub, in));
  std::vector<FastBoundaryDerivedRow> rows(3);
  rows[1].merge(2, a, in);
  const auto lists = row_entry_lists(std::move(rows));
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_TRUE(lists[0].empty());
  EXPECT_EQ(lists[1], (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, a}}));
  const auto entries = std::move(row).into_entries();
  EXPECT_EQ(entries.front(), (std::pair<std::uint32_t, std::uint32_t>{4, a}));
  EXPECT_EQ(entries.size(), 22u);
}

// ---- Compact boundary DWA ---------------------------------------------------

FiniteBoundaryDwa finite(std::uint64_t rows, std::uint64_t bits) {
  FastBoundaryWeightInterner in = make(std::min<std::uint64_t>(rows, 64), std::min<std::uint64_t>(bits, 64));
  FiniteBoundaryDwa d = FiniteBoundaryDwa::empty(in);
  d.tsid_count = rows;
  d.token_count = bits;
  for (auto& w : d.weights) w.resize(rows, w.empty() ? 0 : w[0]);
  return d;
}

TEST(SmallBoundaryDwa, EmptyAutomatonAndBounds) {
  FastBoundaryWeightInterner in = make(2, 5);
  const FiniteBoundaryDwa empty = FiniteBoundaryDwa::empty(in);
  ASSERT_EQ(empty.states.size(), 1u);
  EXPECT_TRUE(empty.states[0].transitions.empty());
  EXPECT_EQ(empty.states[0].final_weight, 0u);
  EXPECT_EQ(empty.weights, (std::vector<Words>{{0, 0}, {31, 31}}));
  struct Case {
    const char* what;
    FiniteBoundaryDwa d;
    bool accepted;
  };
  FiniteBoundaryDwa push = finite(2, 64);
  push.states[0].transitions.push_back({push_label(3), 0, 1});
  FiniteBoundaryDwa wildcard = finite(2, 64);
  wildcard.states[0].transitions.push_back({kAnyLabel, 0, 1});
  FiniteBoundaryDwa bad_id = finite(2, 64);
  bad_id.states[0].final_weight = 2;
  const Case cases[] = {{"16 rows, 64 bits", finite(16, 64), true}, {"17 rows", finite(17, 64), false},
                        {"65 bits", finite(1, 65), false},         {"PUSH label", push, false},
                        {"wildcard", wildcard, true},              {"unknown weight id", bad_id, false}};
  for (const Case& c : cases) EXPECT_EQ(SmallBoundaryDwa::from_finite(c.d).has_value(), c.accepted) << c.what;
  const SmallBoundaryDwa small = *SmallBoundaryDwa::from_finite(FiniteBoundaryDwa::empty(in));
  const weighted_automata::DWA dwa = small.to_generic_dwa();
  ASSERT_EQ(dwa.states.size(), 1u);
  EXPECT_FALSE(dwa.states[0].final_weight.has_value());
}

// The boundary runtime's compact walk: per TSID column, the first arc on
// the stack value, else the wildcard.
std::uint64_t compact_walk(const SmallBoundaryDwa& d, std::uint32_t tsid, const std::vector<std::uint32_t>& top_first) {
  if (tsid >= d.tsid_count) return 0;
  std::uint64_t live = d.token_count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << d.token_count) - 1;
  std::uint64_t result = 0;
  std::uint32_t q = 0;
  for (std::size_t i = 0; q < d.states.size(); ++i) {
    const std::uint32_t f = d.states[q].final_weight;
    if (f != 0 && f < d.weights.size()) result |= live & d.weights[f][tsid];
    if (i == top_first.size()) break;
    const SmallBoundaryArc* arc = nullptr;
    for (const auto& a : d.states[q].transitions) {
      if (static_cast<std::uint32_t>(a.label) == top_first[i]) {
        arc = &a;
        break;
      }
    }
    for (const auto& a : d.states[q].transitions) {
      if (arc == nullptr && a.label == kAnyLabel) arc = &a;
    }
    if (arc == nullptr || arc->weight >= d.weights.size()) break;
    live &= d.weights[arc->weight][tsid];
    q = arc->target;
    if (live == 0) break;
  }
  return result;
}

TEST(SmallBoundaryDwa, GenericExpansionReadsLikeTheCompactWalk) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t rows = 1 + rng() % 16, bits = 1 + rng() % 64;
    FastBoundaryWeightInterner in = make(rows, bits);
    for (int k = 0; k < 4; ++k) {
      WeightRow w(rows);
      for (auto& x : w) x = rng() & in.full_row();
      in.intern(std::move(w));
    }
    FiniteBoundaryDwa d = FiniteBoundaryDwa::empty(in);
    for (std::uint32_t id = 2; id < in.size(); ++id) d.weights.push_back(words(in, id));
    const std::uint32_t n = 1 + rng() % 5;
    d.states.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::int32_t label : {0, 1, 2, kAnyLabel}) {
        if (rng() % 2) d.states[s].transitions.push_back({label, static_cast<std::uint32_t>(rng() % n),
                                                          static_cast<std::uint32_t>(rng() % in.size())});
      }
      if (rng() % 2) d.states[s].final_weight = static_cast<std::uint32_t>(rng() % in.size());
    }
    const std::optional<SmallBoundaryDwa> small = SmallBoundaryDwa::from_finite(d);
    ASSERT_TRUE(small);
    const weighted_automata::DWA dwa = small->to_generic_dwa();
    for (int k = 0; k < 10; ++k) {
      std::vector<std::uint32_t> stack(rng() % 5);
      for (auto& v : stack) v = rng() % 4;
      const Weight read = parser_dwa::testing::read_stack(dwa, stack, false);
      const std::vector<std::uint32_t> top_first(stack.rbegin(), stack.rend());
      const Words got = words_of_weight(read, rows);
      for (std::uint32_t tsid = 0; tsid < rows; ++tsid) {
        ASSERT_EQ(got[tsid], compact_walk(*small, tsid, top_first)) << "round " << round << " tsid " << tsid;
      }
    }
  }
}

// ---- Virtual signed graph ---------------------------------------------------

using PairList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

PairList edge_pairs(const VirtualRow& row, std::size_t i) {
  PairList out;
  row.for_each_pair(i, [&](std::uint32_t t, std::uint32_t w) { out.emplace_back(t, w); });
  return out;
}

PairList epsilon_pairs(const VirtualRow& row) {
  PairList out;
  row.for_each_epsilon([&](std::uint32_t t, std::uint32_t w) { out.emplace_back(t, w); });
  return out;
}

std::optional<VirtualSignedGraph> build(const OwnedProgram& p, FastBoundaryWeightInterner& in,
                                        const FastBoundaryBudget& budget = FastBoundaryBudget::normalization()) {
  return VirtualSignedGraph::build_with_pop_classes(p.view(), p.label_count, in, budget, *p.classes);
}

// Every logical row equals the expanded program's row, pair order included;
// an instance of weight 0 shows one (0, 0) per non-empty group.
TEST(VirtualSignedGraph, RowsEqualTheExpandedProgram) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; ++round) {
    const OwnedProgram p = testing::random_program(rng);
    FastBoundaryWeightInterner in = make(p.rows);
    const std::optional<VirtualSignedGraph> g = build(p, in);
    ASSERT_TRUE(g) << "round " << round;
    const NWA nwa = testing::expand(p, false);
    ASSERT_EQ(g->state_count(), nwa.states().size());
    SourceWeightCache cache;
    auto id = [&](const Weight& w) { return *in.source_weight_id(w, cache, nullptr); };
    std::uint64_t edges = 0;
    for (std::uint32_t s = 0; s < nwa.states().size(); ++s) {
      const auto& state = nwa.states()[s];
      const VirtualRow row = g->row(s);
      const bool explicit_state = s < p.port_finals.size();
      EXPECT_EQ(g->state_instance()[s] == 0xFFFFFFFFu, explicit_state);
      const bool dead = !explicit_state && g->instances()[g->state_instance()[s]].weight == 0;
      ASSERT_EQ(row.edge_count(), state.transitions.size());
      std::size_t i = 0;
      for (const auto& [label, list] : state.transitions) {
        EXPECT_EQ(row.label(i), label);
        PairList want;
        for (const auto& e : list) want.emplace_back(e.target, id(e.weight));
        if (dead) want = PairList{{0, 0}};
        EXPECT_EQ(edge_pairs(row, i), want) << "round " << round << " state " << s;
        ++i;
      }
      PairList want;
      for (const auto& e : state.epsilons) want.emplace_back(e.target, id(e.weight));
      EXPECT_EQ(epsilon_pairs(row), want) << "round " << round << " state " << s;
      EXPECT_EQ(g->final_weight(s), state.final_weight ? id(*state.final_weight) : 0u);
      if (explicit_state) edges += state.epsilons.size();
    }
    EXPECT_EQ(g->profile().logical_states, nwa.states().size());
    EXPECT_EQ(g->profile().port_edges, edges);
    EXPECT_EQ(g->profile().instances, p.instances.size());
    EXPECT_EQ(g->order().size(), nwa.states().size());
  }
}

NWA chain(std::uint32_t n, std::vector<std::tuple<std::uint32_t, std::int32_t, std::uint32_t>> edges) {
  NWA t(std::vector<weighted_automata::NWAState>(n), {0});
  for (const auto& [s, label, d] : edges) {
    if (label == -1) {
      t.add_epsilon(s, d, Weight::all());
    } else {
      t.add_transition(s, label, d, Weight::all());
    }
  }
  t.set_final_weight(n - 1, Weight::all());
  return t;
}

TEST(VirtualSignedGraph, BuildChecks) {
  struct Case {
    const char* what;
    OwnedProgram p;
    bool built;
  };
  auto with_class = [](OwnedProgram p) {
    (void)*p.classes->intern_scoped_complement(0, 2, {});
    p.label_count = p.alphabet + 1;
    return p;
  };
  OwnedProgram bad_exit = one_template(chain(2, {{0, 0, 1}}), 2);
  bad_exit.instances[0].exit = 2;
  OwnedProgram bad_range = one_template(chain(2, {{0, 0, 1}}), 2);
  bad_range.instances[0].entry_end = 3;
  OwnedProgram bad_start = one_template(chain(2, {{0, 0, 1}}), 2);
  bad_start.starts = {2};
  OwnedProgram bad_final = one_template(chain(2, {{0, 0, 1}}), 2);
  bad_final.port_finals[1] = 1u;
  OwnedProgram cyclic = one_template(chain(2, {{0, 0, 1}, {1, 1, 0}}), 2);
  OwnedProgram dead_cycle = one_template(chain(2, {{0, 0, 1}, {1, 1, 0}}), 2, {Weight::empty()});
  OwnedProgram no_ports = one_template(chain(1, {}), 1);
  no_ports.port_finals.clear();
  no_ports.starts.clear();
  no_ports.instances.clear();
  Case cases[] = {
      {"PUSH of a class symbol", with_class(one_template(chain(2, {{0, push_label(2), 1}}), 2)), false},
      {"class label as a POP", with_class(one_template(chain(2, {{0, 2, 1}}), 2)), true},
      {"label beyond the label count", one_template(chain(2, {{0, 2, 1}}), 2), false},
      {"PUSH beyond the label count", one_template(chain(2, {{0, push_label(2), 1}}), 2), false},
      {"ANY", one_template(chain(2, {{0, kAnyLabel, 1}}), 2), true},
      {"exit beyond the ports", bad_exit, false},
      {"entry range beyond the ports", bad_range, false},
      {"start beyond the ports", bad_start, false},
      {"port final without coefficient", bad_final, false},
      {"cycle", cyclic, false},
      {"cycle of weight 0", dead_cycle, true},
      {"no port", no_ports, false},
  };
  for (Case& c : cases) {
    FastBoundaryWeightInterner in = make(1);
    EXPECT_EQ(build(c.p, in).has_value(), c.built) << c.what;
  }
  // The budget record bounds logical states and edges.
  OwnedProgram p = one_template(chain(3, {{0, 0, 1}, {1, 1, 2}}), 2);
  FastBoundaryBudget tight = FastBoundaryBudget::normalization();
  tight.max_states = 4;
  FastBoundaryWeightInterner in = make(1);
  EXPECT_FALSE(build(p, in, tight));
  tight.max_states = 5;
  EXPECT_TRUE(build(p, in, tight));
}

TEST(VirtualSignedGraph, PortsAndInstances) {
  OwnedProgram p = one_template(chain(2, {{0, 0, 1}}), 1, {Weight::all(), Weight::empty()});
  p.port_finals = {std::nullopt, std::nullopt, 0u};
  p.instances = {TemplateInstance{0, 0, 0, 2, 2}, TemplateInstance{0, 0, 1, 1, 2}, TemplateInstance{0, 1, 1, 2, 2}};
  FastBoundaryWeightInterner in = make(1);
  const auto g = build(p, in);
  ASSERT_TRUE(g);
  // Port 1 enters the first and third instances, in instance order; the
  // empty range of the second makes no port edge but still its states.
  EXPECT_EQ(epsilon_pairs(g->row(1)), (PairList{{3, 1}, {7, 1}}));
  EXPECT_EQ(g->state_instance(), (std::vector<std::uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(g->profile().logical_edges, 4u + 2 + 3);
  EXPECT_EQ(g->profile().debug_text(),
            "VirtualGraphProfile { logical_states: 9, logical_edges: 9, stored_template_states: 2, "
            "stored_template_edges: 2, instances: 3, port_edges: 3 }");
  // A final template state returns to the exit; a non-final one does not.
  EXPECT_EQ(epsilon_pairs(g->row(4)), (PairList{{2, 1}}));
  EXPECT_EQ(epsilon_pairs(g->row(3)), PairList{});
  // Weight 0: one (0, 0) per non-empty group, counted by no order.
  EXPECT_EQ(edge_pairs(g->row(7), 0), (PairList{{0, 0}}));
}

TEST(VirtualSignedGraph, TerminalDefaultStates) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t small = in.intern(WeightRow{1}), big = in.intern(WeightRow{3});
  struct Case {
    const char* what;
    std::vector<FastBoundaryNwaState> states;
    std::vector<bool> terminal;
  };
  const Case cases[] = {
      {"final without edges", {state({}, {}, big)}, {true}},
      {"ANY outside the final weight", {state({}, {{kAnyLabel, {{1, big}}}}, small), state({}, {}, big)}, {false, true}},
      {"ANY into a terminal state inside", {state({}, {{kAnyLabel, {{1, small}}}}, big), state({}, {}, big)},
       {true, true}},
      {"ANY beyond the states", {state({}, {{kAnyLabel, {{5, small}}}}, big)}, {false}},
      {"PUSH edge", {state({}, {{push_label(0), {{1, big}}}}, big), state({}, {}, 0)}, {true, false}},
      {"POP edge", {state({}, {{0, {{1, big}}}}, big), state({}, {}, big)}, {false, true}},
      {"epsilon", {state({{1, big}}, {}, big), state({}, {}, big)}, {false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_default_states(StateListGraph(c.states), in), c.terminal) << c.what;
  }
}

// ---- Cancellation -----------------------------------------------------------

std::optional<CancellationResult> cancel(const std::vector<FastBoundaryNwaState>& states,
                                         FastBoundaryWeightInterner& in, bool filter = true,
                                         CancellationStorage storage = CancellationStorage::kPacked) {
  const auto order = fast_boundary_topological_order(states);
  if (!order) return std::nullopt;
  return compute_with_rows(StateListGraph(states), in, *order, filter, storage);
}

std::map<std::uint32_t, PairList> derived(const CancellationResult& r) {
  std::map<std::uint32_t, PairList> out;
  for (std::uint32_t s = 0; s < r.rows.size(); ++s) {
    if (r.rows[s].empty()) continue;
    PairList l(r.rows[s].entries().begin(), r.rows[s].entries().end());
    std::sort(l.begin(), l.end());
    out[s] = l;
  }
  return out;
}

TEST(FiniteCancellation, EdgeCases) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t a = in.intern(WeightRow{0b0111}), b = in.intern(WeightRow{0b1110});
  const std::uint32_t ab = in.intersection(a, b);
  const std::int32_t X = push_label(4), Y = push_label(5);
  struct Case {
    const char* what;
    std::vector<FastBoundaryNwaState> states;
    std::optional<std::map<std::uint32_t, PairList>> rows;
  };
  const Case cases[] = {
      {"PUSH x then POP x", {state({}, {{X, {{1, a}}}}), state({}, {{4, {{2, b}}}}), state({}, {})},
       std::map<std::uint32_t, PairList>{{0, {{2, ab}}}}},
      {"nested pairs",
       {state({}, {{X, {{1, 1}}}}), state({}, {{Y, {{2, 1}}}}), state({}, {{5, {{3, 1}}}}), state({}, {{4, {{4, 1}}}}),
        state({}, {})},
       std::map<std::uint32_t, PairList>{{0, {{4, 1}}}, {1, {{3, 1}}}}},
      {"POP of another symbol", {state({}, {{X, {{1, a}}}}), state({}, {{5, {{2, b}}}}), state({}, {})},
       std::map<std::uint32_t, PairList>{}},
      {"ANY after epsilons",
       {state({}, {{X, {{1, a}}}}), state({{2, b}}, {}), state({}, {{kAnyLabel, {{3, 1}}}}), state({}, {})},
       std::map<std::uint32_t, PairList>{{0, {{3, ab}}}}},
      {"repeated label",
       {state({}, {{X, {{1, a}}}}), state({}, {{4, {{2, b}}}, {4, {{2, b}}}}), state({}, {})}, std::nullopt},
      {"labels out of order",
       {state({}, {{X, {{1, a}}}}), state({}, {{5, {{2, b}}}, {4, {{2, b}}}}), state({}, {})}, std::nullopt},
  };
  for (const Case& c : cases) {
    for (bool filter : {true, false}) {
      for (auto storage : {CancellationStorage::kPacked, CancellationStorage::kVector}) {
        const auto r = cancel(c.states, in, filter, storage);
        ASSERT_EQ(r.has_value(), c.rows.has_value()) << c.what;
        if (r) EXPECT_EQ(derived(*r), *c.rows) << c.what << " filter " << filter;
        if (r && !filter) EXPECT_EQ(r->stats.rejected_queries + r->stats.rejected_edges, 0u) << c.what;
      }
    }
  }
}

TEST(FiniteCancellation, CountersAndStorage) {
  FastBoundaryWeightInterner in = make(1);
  // No PUSH: nothing derived; only the per-state filter charges.
  const std::vector<FastBoundaryNwaState> plain{state({{1, 1}}, {{0, {{1, 1}}}}), state({}, {})};
  for (bool filter : {true, false}) {
    const auto r = cancel(plain, in, filter);
    ASSERT_TRUE(r);
    EXPECT_TRUE(derived(*r).empty());
    EXPECT_EQ(r->stats.work, filter ? (0u + 0 + 1) + (1u + 1 + 1) : 0u);
    EXPECT_EQ(r->stats.queries + r->stats.cache_hits + r->stats.result_pairs + r->stats.max_stack, 0u);
  }
  // The same query from two PUSH edges is searched once; its one-pair
  // answer lives in the handle.
  const std::vector<FastBoundaryNwaState> shared{state({}, {{push_label(0), {{2, 1}}}}),
                                                 state({}, {{push_label(0), {{2, 1}}}}),
                                                 state({{3, 1}}, {}), state({}, {{0, {{4, 1}}}}), state({}, {})};
  const auto r = cancel(shared, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stats.queries, 2u);  // (2, 0) and (3, 0)
  EXPECT_GE(r->stats.cache_hits, 1u);
  EXPECT_EQ(r->stats.max_stack, 2u);
  EXPECT_EQ(r->single_answers, 2u);
  EXPECT_EQ(r->stored_pairs, 0u);
  EXPECT_EQ(derived(*r), (std::map<std::uint32_t, PairList>{{0, {{4, 1}}}, {1, {{4, 1}}}}));
  const std::string text = r->stats.debug_text();
  EXPECT_EQ(text.rfind("SummaryStats { queries: 2, result_pairs: 2, work: ", 0), 0u) << text;
  EXPECT_NE(text.find(", cache_hits: "), std::string::npos);
}

// The fixed budgets, each reached by a small graph: a chain of N states in
// front of an ANY edge asked for K symbols makes N x K memo answers; a state
// with T ANY targets asked for K symbols makes K x T answer pairs; and one
// PUSH edge repeating its target R times applies a T-pair answer R times.
TEST(FiniteCancellation, BudgetsGiveNoResult) {
  FastBoundaryWeightInterner in = make(1);
  auto memo_graph = [](std::uint32_t n, std::uint32_t k) {
    std::vector<FastBoundaryNwaState> s(n + 2);
    for (std::uint32_t x = 0; x < k; ++x) s[0].transitions.push_back({push_label(x), {{1, 1}}});
    std::sort(s[0].transitions.begin(), s[0].transitions.end(),
              [](const auto& l, const auto& r) { return l.first < r.first; });
    for (std::uint32_t i = 1; i < n; ++i) s[i].epsilons.emplace_back(i + 1, 1);
    s[n].transitions.push_back({kAnyLabel, {{n + 1, 1}}});
    return s;
  };
  EXPECT_TRUE(cancel(memo_graph(1000, 399), in));
  EXPECT_FALSE(cancel(memo_graph(1000, 401), in));
  auto pairs_graph = [](std::uint32_t t, std::uint32_t k, std::uint32_t repeat) {
    std::vector<FastBoundaryNwaState> s(t + 2);
    for (std::uint32_t x = 0; x < k; ++x) {
      WeightedTargets targets(repeat, {1, 1});
      s[0].transitions.push_back({push_label(x), targets});
    }
    std::sort(s[0].transitions.begin(), s[0].transitions.end(),
              [](const auto& l, const auto& r) { return l.first < r.first; });
    WeightedTargets any;
    for (std::uint32_t i = 0; i < t; ++i) any.emplace_back(i + 2, 1);
    s[1].transitions.push_back({kAnyLabel, any});
    return s;
  };
  EXPECT_TRUE(cancel(pairs_graph(2000, 1999, 1), in));
  EXPECT_FALSE(cancel(pairs_graph(2000, 2001, 1), in));
  EXPECT_TRUE(cancel(pairs_graph(2000, 1, 9000), in));
  const auto heavy = cancel(pairs_graph(2000, 1, 10001), in);
  EXPECT_FALSE(heavy);
  // An exhausted interner budget ends the run as well.
  FastBoundaryWeightInterner spent = make(1);
  spent.budget = FastBoundaryBudget::normalization();
  spent.budget->max_work = 10;
  EXPECT_FALSE(cancel(pairs_graph(20, 1, 1), spent));
  EXPECT_TRUE(spent.exhausted);
}

TEST(FiniteCancellation, PopClassEdgesMatchTheirClass) {
  // Class 3 = {0, 2}. PUSH 0 meets the class edge; PUSH 1 does not.
  OwnedProgram p = one_template(chain(5, {{0, push_label(0), 1}, {0, push_label(1), 3}, {1, 3, 2}, {3, 3, 4},
                                          {2, -1, 4}}),
                                3);
  ASSERT_EQ(**p.classes->intern_scoped_complement(0, 3, std::vector<std::uint32_t>{1}), 0x7FFFFFFD);
  p.label_count = 4;
  FastBoundaryWeightInterner in = make(1);
  const auto g = build(p, in);
  ASSERT_TRUE(g);
  const auto r = compute_on_graph(*g, in, g->order(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(derived(*r), (std::map<std::uint32_t, PairList>{{2, {{4, 1}}}}));
}

// The derived rows equal, as sets of (target, atoms), the parser pipeline's
// derived epsilons on the expanded program; under both storages, with and
// without the read filter.
TEST(FiniteCancellation, AgreesWithThePipelineCancellation) {
  std::mt19937_64 rng(5);
  int cancelling_rounds = 0;
  for (int round = 0; round < 400; ++round) {
    const OwnedProgram p = testing::random_program(rng);
    FastBoundaryWeightInterner in = make(p.rows);
    const auto g = build(p, in);
    ASSERT_TRUE(g);
    const NWA nwa = testing::expand(p, true);
    std::map<std::pair<std::uint32_t, std::uint32_t>, Words> want;
    for (const auto& e : resolve_negatives::compute_cancellations_sources_with_pop_classes(
             nwa, 0, static_cast<std::uint32_t>(nwa.states().size()), nullptr, &*p.classes)) {
      Words w = words_of_weight(e.weight, p.rows);
      if (std::all_of(w.begin(), w.end(), [](std::uint64_t x) { return x == 0; })) continue;
      auto [it, fresh] = want.try_emplace({e.source, e.target}, w);
      if (!fresh) {
        for (std::size_t r = 0; r < w.size(); ++r) it->second[r] |= w[r];
      }
    }
    cancelling_rounds += !want.empty();
    for (bool filter : {true, false}) {
      for (const char* packed : {"1", "0"}) {
        ScopedEnv env("QUENLOR_BOUNDARY_PACKED_CANCELLATION_RESULTS", packed);
        const auto r = compute_on_graph(*g, in, g->order(), filter);
        ASSERT_TRUE(r);
        std::map<std::pair<std::uint32_t, std::uint32_t>, Words> got;
        for (std::uint32_t s = 0; s < r->rows.size(); ++s) {
          for (const auto& [t, w] : r->rows[s].entries()) got[{s, t}] = words(in, w);
        }
        ASSERT_EQ(got, want) << "round " << round << " filter " << filter << " packed " << packed;
      }
    }
  }
  EXPECT_GT(cancelling_rounds, 50);  // the generator does make pairs cancel
}

}  // namespace finite_programs_test
}  // namespace quenlor::parser_dwa::finite_programs
