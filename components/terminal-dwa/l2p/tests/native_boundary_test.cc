#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "quenlor/terminal_dwa/native_boundary/determinize.h"
#include "quenlor/terminal_dwa/native_boundary/identity.h"
#include "quenlor/terminal_dwa/native_boundary/policy.h"
#include "quenlor/terminal_dwa/native_boundary/regions.h"
#include "quenlor/terminal_dwa/native_boundary/sink.h"
#include "quenlor/terminal_dwa/native_boundary/sparse_minimize.h"
#include "quenlor/terminal_dwa/native_boundary/term_pool.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::terminal_dwa::native_boundary {
namespace native_boundary_test {
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::NWAState;
using weighted_automata::NwaStates;
using weight::TokenSet;

Weight uniform(std::uint32_t start, std::uint32_t end, std::vector<std::uint32_t> tokens) {
  return Weight::from_uniform(start, end, TokenSet::from_values(tokens));
}

TokenBits bits_of(std::initializer_list<std::uint32_t> tokens) {
  TokenBits b;
  for (std::uint32_t t : tokens) b.set(t);
  return b;
}

std::uint32_t term(Pool& pool, std::vector<Run> runs) {
  Runs r;
  for (const Run& run : runs) emit(r, run.start, run.end, run.bits);
  return pool.intern(std::move(r));
}

// Readable runs of a term: (start, end, tokens).
std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>> spelled(Pool& pool,
                                                                                        std::uint32_t t) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>> out;
  for (const Run& r : pool.runs(t)) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t k = 0; k <= kMaxToken; ++k) {
      if (pool.bits(r.bits).test(k)) tokens.push_back(k);
    }
    out.emplace_back(r.start, r.end, tokens);
  }
  return out;
}

bool same_language(const DWA& a, const DWA& b) {
  const auto difference = weighted_automata::find_difference(a, b);
  return difference.has_value() && !difference.value().has_value();
}


TEST(NativeTermPool, AlgebraTable) {
  for (const auto& [kind, bulk] : {std::pair{PoolKind::kPipeline, true}, std::pair{PoolKind::kPipeline, false},
                                   std::pair{PoolKind::kBoundary, false}}) {
    Pool pool(kind, bulk);
    const std::uint32_t b7 = pool.intern_bits(bits_of({7}));
    const std::uint32_t b1 = pool.intern_bits(bits_of({1}));
    const std::uint32_t b2 = pool.intern_bits(bits_of({2}));
    const std::uint32_t a = term(pool, {{0, 4, b7}});
    const std::uint32_t b = term(pool, {{5, 9, b7}});
    const std::uint32_t c = term(pool, {{0, 9, b1}});
    const std::uint32_t d = term(pool, {{5, 14, b2}});
    const std::uint32_t five = term(pool, {{3, 3, b1}});
    EXPECT_EQ(five, 6u);
    EXPECT_EQ(pool.join(5, 0), 5u);
    EXPECT_EQ(pool.join(0, 5), 5u);
    EXPECT_EQ(pool.join(5, 1), 1u);
    EXPECT_EQ(pool.meet(5, 0), 0u);
    EXPECT_EQ(pool.meet(1, 5), 5u);
    EXPECT_EQ(pool.meet(5, 5), 5u);
    using Spelled = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>>;
    EXPECT_EQ(spelled(pool, pool.join(a, b)), (Spelled{{0, 9, {7}}}));
    EXPECT_EQ(spelled(pool, pool.join(c, d)), (Spelled{{0, 4, {1}}, {5, 9, {1, 2}}, {10, 14, {2}}}));
    EXPECT_EQ(pool.meet(a, b), 0u);  // disjoint TSIDs
    EXPECT_EQ(pool.meet(c, term(pool, {{0, 9, b2}})), 0u);  // disjoint tokens
    EXPECT_EQ(spelled(pool, pool.meet(c, d)), (Spelled{}));
    // A run ending at the last TSID is never extended.
    const std::uint32_t top = term(pool, {{0xFFFFFFF0u, 0xFFFFFFFFu, b1}});
    EXPECT_EQ(spelled(pool, pool.join(top, term(pool, {{0xFFFFFFF8u, 0xFFFFFFFFu, b2}}))),
              (Spelled{{0xFFFFFFF0u, 0xFFFFFFF7u, {1}}, {0xFFFFFFF8u, 0xFFFFFFFFu, {1, 2}}}));
    EXPECT_EQ(pool.join_all_reference({0, 0}), 0u);
    EXPECT_EQ(pool.join_all_reference({3, 1, 4}), 1u);
    EXPECT_EQ(pool.join_all_reference({c, d, c}), pool.join(c, d));
    // Lists of 8 and 9 one-run terms: the dense union equals the pairwise one.
    for (std::uint32_t count : {8u, 9u}) {
      std::vector<std::uint32_t> list;
      for (std::uint32_t i = 0; i < count; ++i) list.push_back(term(pool, {{100 + i, 100 + i, i % 2 ? b1 : b2}}));
      std::uint32_t pairwise = 0;
      for (std::uint32_t t : list) pairwise = pool.join(pairwise, t);
      EXPECT_EQ(pool.join_terms(list), pairwise);
      EXPECT_EQ(pool.join_all_reference(list), pairwise);
    }
    EXPECT_FALSE(pool.overflow());
  }
}

TEST(NativeTermPool, ImportExportAndHash) {
  Pool pool;
  EXPECT_EQ(pool.import(Weight::empty()), 0u);
  EXPECT_EQ(pool.import(Weight::all()), 1u);
  EXPECT_TRUE(pool.export_term(1).is_full());
  EXPECT_TRUE(pool.export_term(0).is_empty());
  EXPECT_TRUE(pool.import(uniform(0, 3, {511})).has_value());
  EXPECT_FALSE(pool.import(uniform(0, 3, {512})).has_value());
  // Two distinct equal sets over touching ranges import as one run.
  const auto s1 = std::make_shared<const TokenSet>(TokenSet::from_values({4, 5}));
  const auto s2 = std::make_shared<const TokenSet>(TokenSet::from_values({4, 5}));
  const Weight split = Weight::from_tsid_runs_shared({{s1, 0, 4}, {s2, 5, 9}});
  const std::uint32_t t = *pool.import(split);
  ASSERT_EQ(pool.runs(t).size(), 1u);
  EXPECT_EQ(pool.runs(t)[0].start, 0u);
  EXPECT_EQ(pool.runs(t)[0].end, 9u);
  EXPECT_TRUE(pool.export_term(t) == split);
  EXPECT_EQ(pool.export_term(t).ptr_key(), pool.export_term(t).ptr_key());

  EXPECT_EQ(pool.structural_hash(1), 0x517cc1b727220a95ull);
  EXPECT_EQ(pool.structural_hash(0), 0u);
  Pool other(PoolKind::kBoundary);
  const std::uint32_t noise = *other.import(uniform(2, 2, {9}));
  const std::uint32_t same = *other.import(split);
  EXPECT_NE(noise, same);
  EXPECT_EQ(other.structural_hash(same), pool.structural_hash(t));

  // Bulk on and off intern one sequence of lists to the same ids.
  Pool on(PoolKind::kPipeline, true), off(PoolKind::kPipeline, false);
  for (Pool* p : {&on, &off}) p->intern_bits(bits_of({1}));
  for (std::uint32_t i = 0; i < 20; ++i) {
    std::vector<native_boundary::Run> runs{{i, i + 2, 1}};
    if (i % 3 == 0) runs.push_back({i + 5, i + 6, 1});
    EXPECT_EQ(term(on, runs), term(off, runs));
  }
}

TEST(NativeTermPool, LimitsSetOverflow) {
  Pool pool;
  for (std::uint32_t i = 1; i < kMaxBitSets; ++i) {
    TokenBits b;
    b.words[0] = i;
    ASSERT_EQ(pool.intern_bits(b), i);
  }
  EXPECT_FALSE(pool.overflow());
  TokenBits next;
  next.words[1] = 1;
  EXPECT_EQ(pool.intern_bits(next), 0u);
  EXPECT_TRUE(pool.overflow());
  TokenBits old;
  old.words[0] = 77;
  EXPECT_EQ(pool.intern_bits(old), 77u);  // an interned set is still found
}

TEST(NativeRegions, InternAndRowMaps) {
  Pool pool;
  const std::uint32_t b1 = pool.intern_bits(bits_of({1})), b2 = pool.intern_bits(bits_of({2}));
  Regions regions;
  const std::uint32_t r = regions.intern(RegionKey{{3, b1}, {5, b2}}, pool);
  EXPECT_EQ(regions.intern(RegionKey{{3, b1}, {5, b2}}, pool), r);
  EXPECT_NE(regions.intern(RegionKey{{5, b2}, {3, b1}}, pool), r);
  EXPECT_EQ(regions.at(r).domain, pool.intern_bits(bits_of({1, 2})));
  EXPECT_EQ(regions.at(regions.intern(RegionKey{}, pool)).domain, 0u);
  while (regions.size() < kMaxRegions) {
    regions.intern(RegionKey{{static_cast<std::int32_t>(regions.size() + 10), b1}}, pool);
  }
  EXPECT_FALSE(pool.overflow());
  EXPECT_EQ(regions.intern(RegionKey{{-7, b1}}, pool), 0u);
  EXPECT_TRUE(pool.overflow());
  EXPECT_EQ(regions.intern(RegionKey{{3, b1}, {5, b2}}, pool), r);

  using Entries = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  const Entries entries{{2, 7}, {0, 9}, {2, 8}};
  EXPECT_EQ(RowMap::from_entries(4, entries).entries(), (Entries{{0, 9}, {2, 8}}));
  EXPECT_FALSE(RowMap::from_entries(4, entries).find(1).has_value());
  EXPECT_EQ(RowMap::from_entries(std::nullopt, entries).entries(), (Entries{{0, 9}, {2, 8}}));
  EXPECT_TRUE(RowMap::from_entries(0, {}).entries().empty());
  EXPECT_THROW(RowMap::from_entries(4, {{4, 1}}), InternalInvariantViolation);
}

TEST(NativePolicy, NamesThatSelectOtherBehaviour) {
  EXPECT_TRUE(policy_supported());
  for (const char* name : {"QUENLOR_WEIGHTED_MINIMIZE_", "QUENLOR_WEIGHTED_MINIMIZE_ANY", "QUENLOR_POINTWISE_TSID_RANGES",
                           "QUENLOR_DISABLE_MONOTONE_POINTWISE", "QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS",
                           "QUENLOR_WEIGHT_UNION_COALESCE_TOKEN_RANGES",
                           "QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES"}) {
    for (const char* value : {"", "0", "1"}) {
      test_support::ScopedEnv env(name, value);
      EXPECT_FALSE(policy_supported()) << name << "=" << value;
      EXPECT_FALSE(read_native_switches().policy_supported);
    }
  }
  test_support::ScopedEnv env("QUENLOR_POINTWISE_TSID_RANGES_X", "1");
  EXPECT_TRUE(policy_supported());
}

TEST(NativePolicy, SwitchRules) {
  const NativeSwitches defaults = read_native_switches();
  EXPECT_TRUE(defaults.event_pipeline && defaults.terminal_algebra && defaults.bulk_algebra && defaults.early_leaves);
  EXPECT_FALSE(defaults.validate_road);
  struct Case {
    const char* name;
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{"QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE", "0", false},
                        Case{"QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE", " False ", false},
                        Case{"QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE", "", true},
                        Case{"QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE", "off", true},
                        Case{"QUENLOR_BOUNDARY_NATIVE_EARLY_LEAVES", "", false},
                        Case{"QUENLOR_BOUNDARY_NATIVE_EARLY_LEAVES", "off", false},
                        Case{"QUENLOR_BOUNDARY_NATIVE_EARLY_LEAVES", "yes", true}}) {
    test_support::ScopedEnv env(c.name, c.value);
    const NativeSwitches s = read_native_switches();
    EXPECT_EQ(std::string(c.name).ends_with("PIPELINE") ? s.event_pipeline : s.early_leaves, c.on)
        << c.name << "=" << c.value;
  }
}

TEST(NativePolicy, GraphIsomorphismMessages) {
  const Weight w = uniform(0, 1, {1}), v = uniform(0, 1, {2});
  // 0 -a-> 1 -b-> 2 (final w).
  const auto chain = [&](std::vector<std::uint32_t> ids, Weight edge, std::optional<Weight> final) {
    DWA d;
    while (d.states.size() < 3) d.add_state();
    d.start_state = ids[0];
    d.add_transition(ids[0], 0, ids[1], w);
    d.add_transition(ids[1], 1, ids[2], edge);
    if (final) d.set_final_weight(ids[2], *final);
    return d;
  };
  const DWA base = chain({0, 1, 2}, w, w);
  EXPECT_EQ(graph_isomorphism(base, chain({2, 0, 1}, w, w)).states, 3u);
  EXPECT_FALSE(graph_isomorphism(base, chain({2, 0, 1}, w, w)).error.has_value());
  DWA four = base;
  four.add_state();
  EXPECT_EQ(graph_isomorphism(base, four).error, "state counts 3 != 4");
  EXPECT_EQ(graph_isomorphism(four, four).error, "unmatched unreachable states");
  EXPECT_EQ(graph_isomorphism(base, chain({0, 1, 2}, w, v)).error, "final weights differ at 2/2");
  EXPECT_EQ(graph_isomorphism(base, chain({0, 1, 2}, w, std::nullopt)).error, "final weights differ at 2/2");
  EXPECT_EQ(graph_isomorphism(base, chain({0, 1, 2}, v, w)).error, "edge weight differs at 1/1, label 1");
  DWA extra = base;
  extra.add_transition(1, 5, 2, w);
  EXPECT_EQ(graph_isomorphism(base, extra).error, "label sets differ at 1/1");
  DWA relabelled = chain({0, 1, 2}, w, w);
  relabelled.states[1].transitions = weighted_automata::DwaTransitionMap{};
  relabelled.add_transition(1, 2, 2, w);
  EXPECT_EQ(graph_isomorphism(base, relabelled).error, "missing label 1");
  // Left: 0 -a-> 1, 0 -b-> 2; right: both labels into one state.
  DWA fork;
  fork.add_state();
  fork.add_state();
  fork.add_transition(0, 0, 1, w);
  fork.add_transition(0, 1, 2, w);
  DWA join = fork;
  join.states[0].transitions = weighted_automata::DwaTransitionMap{};
  join.add_transition(0, 0, 1, w);
  join.add_transition(0, 1, 1, w);
  EXPECT_EQ(graph_isomorphism(fork, join).error, "nonbijective target map");
  EXPECT_EQ(graph_isomorphism(join, fork).error, "nonbijective source map");
}

TEST(NativeSink, Constructors) {
  const NativeSwitches on;
  {
    auto sink = NativeSink::from_ordered_singleton_seeds(6, 20, std::vector<std::uint32_t>{0, 5}, on);
    ASSERT_TRUE(sink.has_value());
    const Arena& arena = sink->arena();
    ASSERT_EQ(arena.rows.size(), 4u);
    EXPECT_EQ(arena.start, std::vector<std::uint32_t>{1});
    EXPECT_EQ(arena.rows[0].final, 1u);
    ASSERT_EQ(arena.rows[1].epsilons.size(), 2u);
    TokenBits all;
    for (std::uint32_t t = 0; t <= 20; ++t) all.set(t);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto [target, t] = arena.rows[1].epsilons[i];
      EXPECT_EQ(target, 2 + i);
      ASSERT_EQ(sink->pool().runs(t).size(), 1u);
      EXPECT_EQ(sink->pool().runs(t)[0].start, i == 0 ? 0u : 5u);
      EXPECT_EQ(sink->pool().runs(t)[0].end, i == 0 ? 0u : 5u);
      EXPECT_EQ(sink->pool().bits(sink->pool().runs(t)[0].bits), all);
    }
  }
  EXPECT_FALSE(NativeSink::from_ordered_singleton_seeds(6, 20, std::vector<std::uint32_t>{3, 3}, on));
  EXPECT_FALSE(NativeSink::from_ordered_singleton_seeds(6, 20, std::vector<std::uint32_t>{4, 2}, on));
  EXPECT_FALSE(NativeSink::from_ordered_singleton_seeds(6, 512, std::vector<std::uint32_t>{1}, on));
  EXPECT_TRUE(NativeSink::from_ordered_singleton_seeds(6, 511, std::vector<std::uint32_t>{1}, on));
  EXPECT_FALSE(NativeSink::from_ordered_singleton_seeds(0, 5, std::vector<std::uint32_t>{}, on));

  // Seeds: a chain of n - 1 states ending in the accepting sink.
  const Weight w = uniform(0, 3, {1, 2});
  const auto seed = [&](std::size_t n) {
    std::vector<NWAState> states(n);
    for (std::size_t i = 0; i + 1 < n; ++i) states[i].transitions[0].push_back({static_cast<std::uint32_t>(i + 1), w});
    if (n > 0) states[n - 1].final_weight = Weight::all();
    return NWA(std::move(states), {0});
  };
  EXPECT_TRUE(NativeSink::from_seed(seed(16383), 4, on));
  EXPECT_FALSE(NativeSink::from_seed(seed(16384), 4, on));
  EXPECT_FALSE(NativeSink::from_seed(NWA({}, {}), 4, on));
  EXPECT_FALSE(NativeSink::from_seed(seed(3), 0, on));
  NativeSwitches refused;
  refused.policy_supported = false;
  EXPECT_FALSE(NativeSink::from_seed(seed(3), 4, refused));
  const auto edited = [&](auto edit) {
    NWA n = seed(3);
    edit(n.states_mut());
    return NativeSink::from_seed(n, 4, on).has_value();
  };
  EXPECT_TRUE(edited([](NwaStates&) {}));
  EXPECT_FALSE(edited([&](NwaStates& s) { s[1].transitions[1].push_back({0, w}); }));      // a cycle
  EXPECT_FALSE(edited([&](NwaStates& s) { s[1].final_weight = Weight::all(); }));          // two full finals
  EXPECT_FALSE(edited([&](NwaStates& s) { s[2].transitions[0].push_back({2, w}); }));      // a self loop
  EXPECT_FALSE(edited([&](NwaStates& s) { s[0].epsilons.push_back({2, w}); s[2].epsilons.push_back({1, w}); }));
  EXPECT_FALSE(edited([&](NwaStates& s) { s[0].transitions[3].push_back({1, Weight::all()}); }));
  EXPECT_FALSE(edited([&](NwaStates& s) { s[0].transitions[-1].push_back({1, w}); }));
  EXPECT_FALSE(edited([&](NwaStates& s) { s[0].final_weight = uniform(0, 0, {600}); }));
  NWA start_out = seed(3);
  start_out.set_start_states({3});
  EXPECT_FALSE(NativeSink::from_seed(start_out, 4, on));
}

TEST(NativeSink, EventsAndOverflow) {
  const NativeSwitches on;
  const TokenBits tokens = bits_of({3});
  auto fresh = [&] { return *NativeSink::from_ordered_singleton_seeds(4, 9, std::vector<std::uint32_t>{0, 1}, on); };
  {
    NativeSink sink = fresh();
    sink.append_transition(2, 5, 0, 3, true, tokens);
    sink.append_transition(2, 5, 3, 3, true, tokens);
    sink.append_transition(2, 1, 0, 3, true, TokenBits{});
    const Row& row = sink.arena().rows[2];
    ASSERT_EQ(row.transitions.size(), 2u);
    EXPECT_EQ(row.transitions[0].first, 1);
    EXPECT_EQ(row.transitions[0].second[0].second, 0u);  // an empty token set is the empty term
    EXPECT_EQ(row.transitions[1].second.size(), 2u);
    const std::uint32_t t = row.transitions[1].second[0].second;
    EXPECT_EQ(sink.pool().runs(t).size(), 1u);
    EXPECT_EQ(sink.pool().runs(t)[0].end, 3u);
    EXPECT_FALSE(sink.pool().overflow());
    EXPECT_TRUE(sink.export_raw().has_value());
  }
  const std::vector<std::function<void(NativeSink&)>> refused = {
      [&](NativeSink& s) { s.append_transition(2, -1, 0, 3, true, tokens); },
      [&](NativeSink& s) { s.append_transition(2, 1, 9, 3, true, tokens); },
      [&](NativeSink& s) { s.append_transition(2, 1, 0, 4, true, tokens); },
      [&](NativeSink& s) { s.append_epsilon(2, 0, 3, false, tokens); },
      [&](NativeSink& s) {
        for (int i = 0; i < 100000; ++i) s.append_epsilon(2, 0, 3, true, tokens);
      }};
  for (const auto& event : refused) {
    NativeSink sink = fresh();
    event(sink);
    EXPECT_TRUE(sink.pool().overflow());
    EXPECT_FALSE(sink.export_raw().has_value());
    FinishInputs in;
    const std::vector<std::uint32_t> components(4, 1);
    in.terminal_count = 4;
    in.terminal_components = components;
    EXPECT_FALSE(std::move(sink).finish(in).has_value());
  }
}

TEST(NativeSink, RowPostProcessing) {
  Pool pool;
  const std::uint32_t b = pool.intern_bits(bits_of({1})), c = pool.intern_bits(bits_of({2}));
  const std::uint32_t ta = term(pool, {{0, 0, b}}), tb = term(pool, {{1, 1, b}}), tc = term(pool, {{0, 0, c}});
  {
    std::vector<Row> rows(3);
    rows[0].epsilons.push_back({1, ta});
    rows[1].epsilons.push_back({0, ta});
    EXPECT_EQ(topo(rows), (std::vector<std::size_t>{2}));
  }
  {
    Arena arena;
    arena.rows.resize(3);
    arena.start = {2, 1};
    arena.rows[0].epsilons.push_back({2, ta});
    retain(arena, std::vector<std::uint8_t>{1, 0, 1}, false);
    EXPECT_EQ(arena.start, std::vector<std::uint32_t>{1});
    EXPECT_EQ(arena.rows[0].epsilons[0].first, 1u);
  }
  {
    // Normal form (5, a), (3, b), (5, c) -> (3, b), (5, a | c); two equal leaves and their parents merge.
    Arena arena;
    arena.rows.resize(7);
    arena.start = {0, 6};
    arena.rows[0].transitions.push_back({0, {{5, ta}, {3, tb}, {5, tc}}});
    arena.rows[6].transitions.push_back({0, {{5, ta}, {3, tb}, {5, tc}}});
    for (std::uint32_t r : {1, 2, 3, 4, 5}) arena.rows[r].final = ta;
    ASSERT_TRUE(canonicalize(arena, pool));
    EXPECT_EQ(arena.rows.size(), 2u);
    EXPECT_EQ(arena.start.size(), 1u);
    const Row& root = arena.rows[arena.start[0]];
    ASSERT_EQ(root.transitions.size(), 1u);
    ASSERT_EQ(root.transitions[0].second.size(), 1u);  // 3 and 5 are one leaf now
    EXPECT_EQ(root.transitions[0].second[0].second, pool.join(tb, pool.join(ta, tc)));
  }
  {
    Arena arena;  // no final weight anywhere: everything goes
    arena.rows.resize(2);
    arena.start = {0};
    arena.rows[0].epsilons.push_back({1, ta});
    arena.rows[1].final = 0;
    coreachable(arena);
    EXPECT_TRUE(arena.rows.empty());
    EXPECT_TRUE(arena.start.empty());
  }
  {
    Arena arena;  // every row coreachable: an empty edge stays
    arena.rows.resize(2);
    arena.start = {0};
    arena.rows[0].epsilons.push_back({1, ta});
    arena.rows[0].epsilons.push_back({1, 0});
    arena.rows[0].final = ta;
    arena.rows[1].final = ta;
    coreachable(arena);
    EXPECT_EQ(arena.rows[0].epsilons.size(), 2u);
  }
}

// The finish road on a trie of label words, all weighted with one term.
struct FinishCase {
  const char* name;
  std::vector<std::vector<std::int32_t>> words;
  std::map<std::uint32_t, std::vector<std::uint32_t>> follows;
  std::vector<std::uint32_t> components;  // per terminal; start component 0
  std::optional<std::uint32_t> ignore;
  std::optional<std::set<std::vector<std::int32_t>>> accepted;  // none: declines
};

std::optional<Finished> finish_words(const FinishCase& c, const Weight& w) {
  std::vector<NWAState> states(1);
  for (const auto& word : c.words) {
    std::uint32_t at = 0;
    for (std::int32_t label : word) {
      states.emplace_back();
      states[at].transitions[label].push_back({static_cast<std::uint32_t>(states.size() - 1), w});
      at = static_cast<std::uint32_t>(states.size() - 1);
    }
    states[at].final_weight = w;
  }
  states.emplace_back();
  states.back().final_weight = Weight::all();
  std::optional<NativeSink> sink = NativeSink::from_seed(NWA(std::move(states), {0}), 4, NativeSwitches{});
  if (!sink) return std::nullopt;
  std::map<std::uint32_t, base::BitSet> follows;
  for (const auto& [t, list] : c.follows) {
    base::BitSet set(16);
    for (std::uint32_t x : list) set.set(x);
    follows.emplace(t, set);
  }
  FinishInputs in;
  in.disallowed_follows = &follows;
  in.terminal_count = static_cast<std::uint32_t>(c.components.size());
  in.ignored_terminal = c.ignore;
  in.terminal_components = c.components;
  return std::move(*sink).finish(in);
}


TEST(NativeSink, FinishTable) {
  const Weight w = uniform(0, 3, {1, 2});
  const std::vector<std::uint32_t> crossing(6, 1);
  using Words = std::set<std::vector<std::int32_t>>;
  const std::vector<FinishCase> cases = {
      {"three labels pass", {{0, 1, 2}}, {}, crossing, {}, Words{{0, 1, 2}}},
      {"two labels decline", {{0, 1}}, {}, crossing, {}, std::nullopt},
      {"follow drops 3,4", {{3, 4, 0}, {0, 1, 2}}, {{3, {4}}}, crossing, {}, Words{{0, 1, 2}}},
      {"ignore keeps the context", {{3, 5, 4}, {0, 1, 2}}, {{3, {4}}}, crossing, 5, Words{{0, 1, 2}}},
      {"a label past the terminals resets", {{3, 9, 4}, {0, 1, 2}}, {{3, {4}}}, crossing, {},
       Words{{3, 9, 4}, {0, 1, 2}}},
      {"start component only is not accepted", {{0, 0, 0}, {1, 0, 0}}, {}, {0, 1, 0, 0, 0, 0}, {}, Words{{1, 0, 0}}},
      {"uncrossed label past the terminals", {{0, 1, 2}, {7, 1, 2}}, {}, crossing, {}, std::nullopt},
      {"a short component list", {{0, 1, 2}}, {}, {}, {}, std::nullopt},
  };
  for (const FinishCase& c : cases) {
    std::optional<Finished> got = finish_words(c, w);
    ASSERT_EQ(got.has_value(), c.accepted.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->post.import_ms, 0.0);
    EXPECT_EQ(got->post.export_ms, 0.0);
    for (const auto& word : c.words) {
      EXPECT_EQ(got->dwa.eval_word(word) == w, c.accepted->contains(word)) << c.name;
    }
  }
  std::optional<Finished> got = finish_words(cases[0], w);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->post.display().starts_with("PostProfile { import_ms: 0.000, follows_ms: "));
  EXPECT_TRUE(got->core.display().starts_with("Profile { import_ms: "));
  FinishInputs too_many;
  too_many.terminal_count = 65537;
  const std::vector<std::uint32_t> big(65537, 1);
  too_many.terminal_components = big;
  EXPECT_FALSE(std::move(*NativeSink::from_ordered_singleton_seeds(4, 3, std::vector<std::uint32_t>{0}, NativeSwitches{}))
                   .finish(too_many)
                   .has_value());
  // An epsilon edge leaving a state a labelled edge enters declines.
  std::vector<NWAState> states(6);
  states[0].transitions[0].push_back({1, w});
  states[1].epsilons.push_back({2, w});
  states[2].transitions[1].push_back({3, w});
  states[3].transitions[2].push_back({4, w});
  states[4].final_weight = w;
  states[5].final_weight = Weight::all();
  std::optional<NativeSink> eps = NativeSink::from_seed(NWA(std::move(states), {0}), 4, NativeSwitches{});
  ASSERT_TRUE(eps.has_value());
  FinishInputs in;
  in.terminal_count = 6;
  in.terminal_components = crossing;
  EXPECT_FALSE(std::move(*eps).finish(in).has_value());
}

// Paths of three labels, epsilon edges reading none; the sink declines
// every seed without one.
TEST(NativeSink, ThreeLabelPaths) {
  const Weight w = uniform(0, 3, {1, 2});
  const auto edge = [&](std::vector<NWAState>& states, std::uint32_t from, std::int32_t label, std::uint32_t to) {
    if (label < 0) {
      states[from].epsilons.push_back({to, w});
    } else {
      states[from].transitions[label].push_back({to, w});
    }
  };
  const struct {
    const char* name;
    std::uint32_t states;
    std::vector<std::tuple<std::uint32_t, std::int32_t, std::uint32_t>> edges;  // label -1: epsilon
    std::vector<std::uint32_t> start;
    bool three;
  } cases[] = {
      {"two labels", 3, {{0, 0, 1}, {1, 1, 2}}, {0}, false},
      {"three labels", 4, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}}, {0}, true},
      {"epsilons read none", 5, {{0, -1, 1}, {1, 0, 2}, {2, -1, 3}, {3, 1, 4}}, {0}, false},
      {"an epsilon after two labels leads on", 5, {{0, 0, 1}, {1, 1, 2}, {2, -1, 3}, {3, 2, 4}}, {0}, true},
      {"a cycle", 2, {{0, 0, 1}, {1, 1, 0}}, {0}, true},
      {"a later start", 4, {{0, 0, 1}, {2, 0, 3}, {3, 1, 0}, {0, 1, 1}}, {2}, true},
      {"no start", 2, {{0, 0, 1}}, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<NWAState> states(c.states);
    for (const auto& [from, label, to] : c.edges) edge(states, from, label, to);
    EXPECT_EQ(reads_three_labels(NWA(std::move(states), c.start)), c.three) << c.name;
  }
}

TEST(NativeMinimize, EdgeCases) {
  MinimizeOptions options;
  {
    Pool pool;
    std::vector<SparseState> g(2);
    g[0].edges.push_back({0, 1, term(pool, {{0, 0, pool.intern_bits(bits_of({1}))}})});
    const auto out = minimize_sparse_graph(g, pool, options);
    ASSERT_TRUE(out.has_value());  // nothing accepted: one empty state
    EXPECT_EQ(out->states.size(), 1u);
    EXPECT_EQ(out->states[0].final, 0u);
    EXPECT_TRUE(out->states[0].edges.empty());
    g[0].edges[0].target = 2;
    EXPECT_FALSE(minimize_sparse_graph(g, pool, options).has_value());
    g[0].edges[0].target = 0;
    EXPECT_FALSE(minimize_sparse_graph(g, pool, options).has_value());
    std::vector<SparseState> full(1);
    full[0].final = 1;
    EXPECT_FALSE(minimize_sparse_graph(full, pool, options).has_value());
  }
  {
    // Two states with equal labels and targets over disjoint TSIDs become one.
    Pool pool;
    const std::uint32_t b = pool.intern_bits(bits_of({1}));
    const std::uint32_t left = term(pool, {{0, 0, b}}), right = term(pool, {{5, 5, b}});
    std::vector<SparseState> g(5);
    g[0].edges.push_back({0, 1, pool.join(left, right)});
    g[0].edges.push_back({1, 2, pool.join(left, right)});
    g[1].edges.push_back({2, 3, left});
    g[2].edges.push_back({2, 4, right});
    g[3].final = left;
    g[4].final = right;
    for (bool single : {false, true}) {
      options.single_class = single;
      const auto out = minimize_sparse_graph(g, pool, options);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->states.size(), 3u);
      for (const SparseState& s : out->states) {
        for (std::size_t i = 1; i < s.edges.size(); ++i) EXPECT_LT(s.edges[i - 1].label, s.edges[i].label);
      }
    }
    // Disagreeing on a token both accept at a TSID keeps them apart.
    g[2].edges[0].term = left;
    g[4].final = left;
    g[2].edges.push_back({3, 4, left});
    const auto apart = minimize_sparse_graph(g, pool, options);
    ASSERT_TRUE(apart.has_value());
    EXPECT_EQ(apart->states.size(), 4u);
  }
}

// Random acyclic NWAs with epsilon edges out of the start state only: the
// native roads decline or agree with determinise + minimise, whatever the
// switches; with a follow map, with the reference filtered word by word.
struct RandomNwa {
  NWA nwa;
  std::uint32_t tsids;
};

Weight random_weight(std::mt19937& rng, std::uint32_t tsids) {
  std::vector<std::pair<std::uint32_t, TokenSet>> per_tsid;
  const std::uint32_t lo = rng() % tsids, hi = lo + rng() % (tsids - lo);
  for (std::uint32_t s = lo; s <= hi; ++s) {
    if (rng() % 4 == 0) continue;
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t t : {0u, 1u, 2u, 3u, 200u, 510u, 511u}) {
      if (rng() % 2) tokens.push_back(t);
    }
    if (!tokens.empty()) per_tsid.emplace_back(s, TokenSet::from_values(tokens));
  }
  return Weight::from_per_tsid_token_sets(std::move(per_tsid));
}

RandomNwa random_nwa(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::uint32_t n = 3 + rng() % 62, tsids = 1 + rng() % 6, labels = 2 + rng() % 3;
  std::vector<NWAState> states(n);
  std::set<std::uint32_t> seeds;
  const std::uint32_t fan = 1 + rng() % 3;
  for (std::uint32_t i = 0; i < fan; ++i) seeds.insert(1 + rng() % (n - 1));
  for (std::uint32_t s : seeds) states[0].epsilons.push_back({s, random_weight(rng, tsids)});
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t out = rng() % 4;
    for (std::uint32_t k = 0; k < out && i + 1 < n; ++k) {
      const std::uint32_t target = i + 1 + rng() % (n - i - 1);
      states[i].transitions[static_cast<std::int32_t>(rng() % labels)].push_back({target, random_weight(rng, tsids)});
    }
    if (i != 0 && !seeds.contains(i) && rng() % 3 == 0) states[i].final_weight = random_weight(rng, tsids);
  }
  return {NWA(std::move(states), {0}), tsids};
}

bool follow_ok(const std::vector<std::int32_t>& word, const std::map<std::uint32_t, std::set<std::uint32_t>>& follows) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    const auto it = follows.find(static_cast<std::uint32_t>(word[i - 1]));
    if (it != follows.end() && it->second.contains(static_cast<std::uint32_t>(word[i]))) return false;
  }
  return true;
}

// Every word with a path in `dwa` from its start (acyclic).
void words_of(const DWA& dwa, std::set<std::vector<std::int32_t>>& out) {
  std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>> stack{{dwa.start_state, {}}};
  while (!stack.empty() && out.size() < 20000) {
    auto [s, word] = std::move(stack.back());
    stack.pop_back();
    out.insert(word);
    for (const auto& [label, arc] : dwa.states[s].transitions.view()) {
      std::vector<std::int32_t> next = word;
      next.push_back(label);
      stack.emplace_back(arc.target, std::move(next));
    }
  }
}


TEST(NativeDifferential, RandomAcyclicNwas) {
  std::vector<NativeSwitches> variants(6);
  variants[1].early_leaves = false;
  variants[2].single_class = false;
  variants[3].min_scratch = false;
  variants[4].bulk_algebra = false;
  variants[5].direct_waves_forced = true;
  std::size_t sparse_served = 0, finish_served = 0, follow_served = 0, shallow = 0;
  constexpr std::uint32_t kCases = 2000;
  for (std::uint32_t seed = 0; seed < kCases; ++seed) {
    const RandomNwa r = random_nwa(seed);
    const bool three = reads_three_labels(r.nwa);
    shallow += !three;
    const auto determinized = weighted_automata::determinize(r.nwa);
    ASSERT_TRUE(determinized.has_value());
    const DWA reference = weighted_automata::minimize_owned(determinized.value());
    std::optional<DWA> direct, waves, sparse_direct, sparse_waves;
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const NativeSwitches& sw = variants[v];
      if (std::optional<Determinized> got = compile_sparse(r.nwa, sw)) {
        ASSERT_TRUE(same_language(got->dwa, reference)) << "compile_sparse seed " << seed << " variant " << v;
        sparse_served += v == 0;
        if (v == 0) sparse_direct = std::move(got->dwa);
        if (v == 5) sparse_waves = std::move(got->dwa);
      }
      NwaStates states = r.nwa.states();
      states.emplace_back();
      states.back().final_weight = Weight::all();
      std::optional<NativeSink> sink = NativeSink::from_seed(NWA(std::move(states), {0}), r.tsids, sw);
      ASSERT_TRUE(sink.has_value()) << seed;
      const std::vector<std::uint32_t> components(8, 1);
      FinishInputs in;
      in.terminal_count = 8;
      in.terminal_components = components;
      if (std::optional<Finished> got = std::move(*sink).finish(in)) {
        ASSERT_TRUE(three) << "finish served a seed without three labels, seed " << seed;
        ASSERT_TRUE(same_language(got->dwa, reference)) << "finish seed " << seed << " variant " << v;
        finish_served += v == 0;
        if (v == 0) direct = std::move(got->dwa);
        if (v == 5) waves = std::move(got->dwa);
      }
    }
    // Whichever successor road the pool's size picks, the automaton is the
    // same, numbering included (saved artifacts must not follow the thread
    // count).
    const std::pair<const std::optional<DWA>*, const std::optional<DWA>*> roads[] = {{&direct, &waves},
                                                                                     {&sparse_direct, &sparse_waves}};
    for (const auto& [a, b] : roads) {
      ASSERT_EQ(a->has_value(), b->has_value()) << seed;
      if (!*a) continue;
      EXPECT_EQ(graph_isomorphism(**a, **b).error, std::nullopt) << seed;
      EXPECT_TRUE((*a)->start_state == (*b)->start_state && (*a)->states == (*b)->states) << seed;
    }

    // A follow map: the reference filtered word by word.
    std::mt19937 rng(seed * 7 + 1);
    std::map<std::uint32_t, std::set<std::uint32_t>> follows{
        {static_cast<std::uint32_t>(rng() % 3), {static_cast<std::uint32_t>(rng() % 3)}}};
    std::map<std::uint32_t, base::BitSet> follow_sets;
    for (const auto& [t, list] : follows) {
      base::BitSet set(8);
      for (std::uint32_t x : list) set.set(x);
      follow_sets.emplace(t, set);
    }
    NwaStates states = r.nwa.states();
    states.emplace_back();
    states.back().final_weight = Weight::all();
    std::optional<NativeSink> sink = NativeSink::from_seed(NWA(std::move(states), {0}), r.tsids, variants[0]);
    const std::vector<std::uint32_t> components(8, 1);
    FinishInputs in;
    in.disallowed_follows = &follow_sets;
    in.terminal_count = 8;
    in.terminal_components = components;
    if (std::optional<Finished> got = std::move(*sink).finish(in)) {
      ASSERT_TRUE(three) << "finish with follows served a seed without three labels, seed " << seed;
      ++follow_served;
      std::set<std::vector<std::int32_t>> words;
      words_of(reference, words);
      words_of(got->dwa, words);
      for (const auto& word : words) {
        const Weight want = follow_ok(word, follows) ? reference.eval_word(word) : Weight::empty();
        ASSERT_TRUE(got->dwa.eval_word(word) == want) << "follows seed " << seed;
      }
    }
  }
  // Most inputs are served, not declined.
  std::printf("served: compile_sparse %zu, finish %zu, finish with follows %zu of %u (%zu without three labels)\n",
              sparse_served, finish_served, follow_served, kCases, shallow);
  EXPECT_GT(sparse_served, kCases * 9 / 10);
  EXPECT_GT(finish_served, kCases / 4);
  EXPECT_GT(follow_served, kCases / 4);
  EXPECT_GT(shallow, 0u);
}

TEST(NativeIdentity, ValidateAndComponentLists) {
  dwa_merge::LocalIdMapTerminalDwa a;
  a.id_map.tokenizer_states.original_to_internal = {0, 1};
  a.id_map.tokenizer_states.internal_to_originals = {{0}, {1}};
  a.id_map.tokenizer_states.representative_original_ids = {0, 1};
  a.dwa.add_state();
  a.dwa.add_transition(0, 3, 1, uniform(0, 1, {2}));
  a.dwa.set_final_weight(1, uniform(0, 1, {2}));
  dwa_merge::LocalIdMapTerminalDwa b = a;
  validate(a, b);
  // Renumbered: passes.
  dwa_merge::LocalIdMapTerminalDwa renumbered = a;
  renumbered.dwa = DWA();
  renumbered.dwa.add_state();
  renumbered.dwa.start_state = 1;
  renumbered.dwa.add_transition(1, 3, 0, uniform(0, 1, {2}));
  renumbered.dwa.set_final_weight(0, uniform(0, 1, {2}));
  validate(renumbered, a);
  // An extra unreachable state keeps the language: reported, not fatal.
  dwa_merge::LocalIdMapTerminalDwa extra = a;
  extra.dwa.add_state();
  ::testing::internal::CaptureStderr();
  validate(extra, a);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[quenlor/validate][native_identity] isomorphic=false "
                                                         "language_equal=true message=state counts 3 != 2"),
            std::string::npos);
  // A language difference is fatal.
  dwa_merge::LocalIdMapTerminalDwa other = a;
  other.dwa.set_final_weight(1, uniform(0, 1, {3}));
  try {
    validate(other, a);
    ADD_FAILURE() << "no failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("direct identity changed the ordinary terminal graph: final weights differ"),
              std::string::npos);
  }
  dwa_merge::LocalIdMapTerminalDwa rep = a;
  rep.id_map.tokenizer_states.representative_original_ids = {0, 0};
  EXPECT_THROW(validate(rep, a), InternalInvariantViolation);
  dwa_merge::LocalIdMapTerminalDwa deferred = a;
  deferred.id_map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(1, 4u);
  EXPECT_THROW(validate(a, deferred), InternalInvariantViolation);

  const std::vector<std::uint32_t> list{1, 2, 3, 4, 5};
  EXPECT_FALSE(component_prefix(list, 6).has_value());
  EXPECT_EQ(component_prefix(list, 5), list);
}

}  // namespace native_boundary_test
}  // namespace quenlor::terminal_dwa::native_boundary
