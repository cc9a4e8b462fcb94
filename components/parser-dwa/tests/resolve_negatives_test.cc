// PUSH-code resolution: cancellations by every solver, finality by every
// solver, the driver's clean-up, and the POP-class table.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <random>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weight/range_set.h"
#include "nwa_test_util.h"

namespace quenlor::parser_dwa::resolve_negatives {
namespace {

using ::quenlor::test_support::ScopedEnv;
using weight::TokenSet;
using Triples = std::vector<std::tuple<std::uint32_t, std::uint32_t, Weight>>;

constexpr std::int32_t P(std::uint32_t s) { return static_cast<std::int32_t>(s | 0x80000000u); }

Weight W(std::uint32_t tsid, std::uint32_t lo, std::uint32_t hi) {
  return Weight::from_token_set_for_tsid(tsid, TokenSet::from_ranges({{lo, hi}}));
}

NWA states(std::size_t n) { return NWA(std::vector<weighted_automata::NWAState>(n), {0}); }

// A random edge s -> t of weight `w`, one of `kinds` draws: 0 an epsilon,
// 1 and 2 a PUSH, the last a default, the others a plain symbol; symbols
// below `symbols`.
void add_random_edge(NWA& nwa, std::mt19937& rng, unsigned kinds, std::uint32_t symbols, std::uint32_t s,
                     std::uint32_t t, const Weight& w) {
  const unsigned kind = rng() % kinds;
  if (kind == 0) {
    nwa.add_epsilon(s, t, w);
  } else if (kind <= 2) {
    nwa.add_transition(s, P(rng() % symbols), t, w);
  } else if (kind + 1 < kinds) {
    nwa.add_transition(s, static_cast<std::int32_t>(rng() % symbols), t, w);
  } else {
    nwa.add_transition(s, kDefaultLabel, t, w);
  }
}

// Edges only go up, up to three per state; one in `full_one_in` is full.
template <typename AddEdge>
NWA random_dag(std::mt19937& rng, std::uint32_t n, unsigned full_one_in, AddEdge&& add) {
  NWA nwa = states(n);
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (int k = rng() % 4; k > 0; --k) {
      const std::uint32_t t = s + 1 + rng() % (n - s - 1);
      const Weight w = rng() % full_one_in == 0 ? Weight::all() : W(rng() % 3, rng() % 10, 10 + rng() % 10);
      add(nwa, s, t, w);
    }
  }
  return nwa;
}

Triples triples(const std::vector<DerivedEpsilon>& edges) {
  Triples out;
  for (const DerivedEpsilon& e : edges) out.emplace_back(e.source, e.target, e.weight);
  return out;
}

Triples serial_of(const NWA& nwa) {
  return triples(compute_cancellations_sources_with_pop_classes(nwa, 0, nwa.states().size(), nullptr, nullptr));
}

// Serial, grouped and reverse-topological (acyclic NWAs) give one set of triples.
Triples all_solvers_agree(const NWA& nwa) {
  const Triples serial = serial_of(nwa);
  {
    ScopedEnv grouped("QUENLOR_CANCELLATION_SOLVER", " GROUPED ");
    EXPECT_EQ(triples(compute_cancellations_range(nwa, 0, nwa.states().size(), false)), serial);
  }
  tbb::task_arena(4).execute([&] {
    for (bool allow_grouped : {false, true}) {
      ScopedEnv on("QUENLOR_ENABLE_GROUPED_CANCELLATION", "no");
      auto parallel = compute_cancellations_reverse_topological_parallel(nwa, allow_grouped);
      if (parallel) EXPECT_EQ(triples(*parallel), serial);
    }
  });
  return serial;
}

TEST(Cancellation, Table) {
  const Weight w1 = W(0, 0, 9), w2 = W(0, 5, 20), w3 = W(0, 7, 30), w4 = W(0, 0, 8);
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::tuple<std::uint32_t, std::int32_t, std::uint32_t, Weight>> edges;  // label -1: epsilon
    Triples expected;
  };
  constexpr std::int32_t kEps = -1;
  const std::vector<Case> cases = {
      {"push then pop", 3, {{0, P(4), 1, w1}, {1, 4, 2, w2}}, {{0, 2, w1.intersection(w2)}}},
      {"through epsilon", 4, {{0, P(4), 1, w1}, {1, kEps, 2, w3}, {2, 4, 3, w2}},
       {{0, 3, w1.intersection(w3).intersection(w2)}}},
      {"nest", 5, {{0, P(1), 1, w1}, {1, P(2), 2, w2}, {2, 2, 3, w3}, {3, 1, 4, w4}},
       {{0, 4, w1.intersection(w2).intersection(w3).intersection(w4)}, {1, 3, w2.intersection(w3)}}},
      {"other symbol", 3, {{0, P(4), 1, w1}, {1, 5, 2, w2}}, {}},
      {"any symbol", 3, {{0, P(4), 1, w1}, {1, 5, 2, w2}, {1, kDefaultLabel, 2, w3}}, {{0, 2, w1.intersection(w3)}}},
      {"two paths", 4, {{0, P(4), 1, w1}, {0, P(4), 2, w2}, {1, 4, 3, w3}, {2, 4, 3, w4}},
       {{0, 3, w1.intersection(w3).union_with(w2.intersection(w4))}}},
      {"empty or outside push", 3, {{0, P(4), 1, Weight::empty()}, {0, P(4), 7, w1}, {1, 4, 2, w2}}, {}},
      {"self target", 2, {{0, P(4), 1, w1}, {1, 4, 0, w2}}, {{0, 0, w1.intersection(w2)}}},
  };
  for (const Case& c : cases) {
    NWA nwa = states(c.n);
    for (const auto& [s, label, t, w] : c.edges) {
      if (label == kEps) {
        nwa.add_epsilon(s, t, w);
      } else {
        nwa.add_transition(s, label, t, w);
      }
    }
    EXPECT_EQ(all_solvers_agree(nwa), c.expected) << c.name;
  }
  EXPECT_TRUE(all_solvers_agree(NWA()).empty());
}

TEST(Cancellation, SolverChoice) {
  struct Case {
    const char* solver;
    const char* grouped;
    std::size_t n;
    bool allow_grouped, expected;
  };
  const std::vector<Case> cases = {
      {" GROUPED ", nullptr, 10, false, true},  {"serial", "1", 5000, true, false},
      {nullptr, "no", 4096, true, true},        {nullptr, "off", 4096, true, true},
      {nullptr, " FALSE ", 4096, true, false},  {nullptr, "0", 4096, true, false},
      {nullptr, "", 4096, true, false},         {nullptr, nullptr, 4096, true, false},
      {"other", "1", 4095, true, false},        {"other", "1", 4096, false, false},
  };
  for (const Case& c : cases) {
    ScopedEnv solver("QUENLOR_CANCELLATION_SOLVER", c.solver);
    ScopedEnv grouped("QUENLOR_ENABLE_GROUPED_CANCELLATION", c.grouped);
    EXPECT_EQ(cancellation_uses_grouped(c.n, c.allow_grouped, Settings::read()), c.expected)
        << (c.solver ? c.solver : "-") << " " << (c.grouped ? c.grouped : "-") << " " << c.n;
  }
}

TEST(Cancellation, ParallelVariantDeclines) {
  NWA cycle = states(2);
  cycle.add_epsilon(0, 1, W(0, 0, 1));
  cycle.add_epsilon(1, 0, W(0, 0, 1));
  tbb::task_arena(4).execute([&] {
    EXPECT_FALSE(compute_cancellations_reverse_topological_parallel(cycle, false).has_value());
    NWA broken = states(2);
    broken.add_epsilon(0, 1, W(0, 0, 1));
    broken.add_epsilon(1, 0, Weight::empty());
    EXPECT_TRUE(compute_cancellations_reverse_topological_parallel(broken, false).has_value());
    EXPECT_TRUE(compute_cancellations_reverse_topological_parallel(NWA(), false)->empty());
  });
  tbb::task_arena(1).execute(
      [&] { EXPECT_FALSE(compute_cancellations_reverse_topological_parallel(NWA(), false).has_value()); });
}

// Random acyclic NWAs with nested pushes: every solver agrees.
TEST(Cancellation, SolversAgreeOnRandomNwas) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t n = 3 + rng() % 12;
    const NWA nwa = random_dag(rng, n, 4, [&](NWA& nwa, std::uint32_t s, std::uint32_t t, const Weight& w) {
      switch (rng() % 4) {
        case 0:
          return nwa.add_epsilon(s, t, w);
        case 1:
          return nwa.add_transition(s, P(rng() % 3), t, w);
        case 2:
          return nwa.add_transition(s, static_cast<std::int32_t>(rng() % 3), t, w);
        default:
          return nwa.add_transition(s, rng() % 2 ? kDefaultLabel : P(rng() % 3), t, w);
      }
    });
    all_solvers_agree(nwa);
  }
}

// From 65536 states the serial solver drops queries at states with nothing
// to follow; the grouped solver has no such shortcut.
TEST(Cancellation, LargeNwaShortcutKeepsTheTriples) {
  std::mt19937 rng(3);
  const std::uint32_t n = 70000;
  NWA nwa = states(n);
  for (std::uint32_t s = 0; s + 8 < n; ++s) {
    for (int k = rng() % 4; k > 0; --k) {  // a quarter of the states stay idle
      const std::uint32_t t = s + 1 + rng() % 8;
      const Weight w = rng() % 4 == 0 ? Weight::all() : W(rng() % 3, rng() % 10, 10 + rng() % 10);
      add_random_edge(nwa, rng, 5, 3, s, t, w);
    }
  }
  EXPECT_FALSE(all_solvers_agree(nwa).empty());
}

// Many sources PUSH into one hub, half of them through a detour so that
// their queries arrive later and out of key order: every source still gets
// its own derived edge, with the weight of its own path.
TEST(Cancellation, ManyQueriesAtOneState) {
  constexpr std::uint32_t kSources = 48, kSymbols = 5;
  constexpr std::uint32_t detour = kSources, hub = kSources + 1, mid = kSources + 2, first_target = kSources + 3;
  NWA nwa = states(first_target + kSymbols);
  const Weight via_detour = W(0, 0, 30), after_hub = W(0, 2, 25);
  auto pushed = [](std::uint32_t i) { return W(0, i % 10, 10 + i % 7); };
  auto popped = [](std::uint32_t j) { return W(0, j, 12 + j); };
  for (std::uint32_t i = 0; i < kSources; ++i) nwa.add_transition(i, P(i % kSymbols), i % 2 ? detour : hub, pushed(i));
  nwa.add_epsilon(detour, hub, via_detour);
  nwa.add_epsilon(hub, mid, after_hub);
  for (std::uint32_t j = 0; j < kSymbols; ++j) nwa.add_transition(mid, j, first_target + j, popped(j));
  Triples expected;
  for (std::uint32_t i = 0; i < kSources; ++i) {
    Weight w = pushed(i).intersection(after_hub).intersection(popped(i % kSymbols));
    if (i % 2) w = w.intersection(via_detour);
    expected.emplace_back(i, first_target + i % kSymbols, w);
  }
  EXPECT_EQ(all_solvers_agree(nwa), expected);
}

TEST(Cancellation, EdgeLimit) {
  NWA nwa = states(4);
  nwa.add_transition(0, P(1), 1, W(0, 0, 5));
  nwa.add_transition(1, 1, 2, W(0, 0, 5));
  nwa.add_transition(1, 1, 3, W(0, 0, 5));
  ScopedEnv limit(kPushCancellationMaxEdgesVariable, "1");
  EXPECT_THROW(serial_of(nwa), CompilationResourceLimit);
}

// PUSHes left open along a chain query every state after them; the limit
// counts distinct queries, on the serial and the grouped solver alike.
TEST(Cancellation, QueryLimit) {
  constexpr std::uint32_t kLength = 40, kSymbols = 5;
  NWA nwa = states(kLength + 1);
  for (std::uint32_t a = 1; a <= kSymbols; ++a) nwa.add_transition(0, P(a), 1, W(0, 0, 5));
  for (std::uint32_t s = 1; s < kLength; ++s) nwa.add_epsilon(s, s + 1, W(0, 0, 5));
  const std::uint64_t queries = std::uint64_t{kSymbols} * kLength;
  {
    ScopedEnv limit(kPushCancellationMaxQueriesVariable, std::to_string(queries));
    EXPECT_TRUE(serial_of(nwa).empty());
  }
  ScopedEnv limit(kPushCancellationMaxQueriesVariable, std::to_string(queries - 1));
  try {
    (void)serial_of(nwa);
    ADD_FAILURE() << "no query limit";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_NE(e.message().find(kPushCancellationMaxQueriesVariable), std::string::npos) << e.message();
  }
  EXPECT_THROW(compute_cancellations_range_grouped_inner(nwa, 0, kLength + 1, nullptr), CompilationResourceLimit);
}

std::vector<std::optional<Weight>> finals_of(const NWA& nwa) {
  std::vector<std::optional<Weight>> out;
  for (const auto& s : nwa.states()) out.push_back(s.final_weight);
  return out;
}

TEST(Finality, Basics) {
  const Weight e1 = W(0, 0, 9), e2 = W(0, 4, 20), f = W(0, 2, 6);
  NWA chain = states(3);
  chain.add_epsilon(0, 1, e1);
  chain.add_transition(1, P(3), 2, e2);
  chain.set_final_weight(2, f);
  apply_finality_fixpoint(chain);
  EXPECT_EQ(chain.states()[0].final_weight, e1.intersection(e2).intersection(f));
  EXPECT_EQ(chain.states()[1].final_weight, e2.intersection(f));

  NWA labelled = states(3);
  labelled.add_transition(0, 5, 1, Weight::all());
  labelled.add_transition(1, kDefaultLabel, 2, e1);
  labelled.set_final_weight(2, f);
  labelled.set_final_weight(0, Weight::empty());
  apply_finality_fixpoint(labelled);
  EXPECT_FALSE(labelled.states()[0].final_weight.has_value());
  EXPECT_EQ(labelled.states()[1].final_weight, e1.intersection(f));

  NWA loop = states(2);
  loop.add_epsilon(0, 0, e1);
  loop.add_epsilon(0, 1, Weight::all());
  loop.set_final_weight(1, f);
  apply_finality_fixpoint(loop);
  EXPECT_EQ(loop.states()[0].final_weight, f);

  NWA none;
  apply_finality_fixpoint(none);
  EXPECT_TRUE(none.states().empty());
}

TEST(Finality, SolverChoice) {
  struct Case {
    std::size_t n, edges;
    bool acyclic;
    std::size_t workers;
    const char* force;
    FinalitySolver expected;
  };
  const std::vector<Case> cases = {
      {10, 10, false, 4, "1", FinalitySolver::kWorklist},
      {100, 4096, true, 4, "1", FinalitySolver::kChunkedWaves},
      {100, 4096, true, 4, "true", FinalitySolver::kPending},
      {100, 4096, true, 4, " 1", FinalitySolver::kPending},
      {100, 2047, true, 4, "1", FinalitySolver::kPending},
      {100, 4096, true, 1, "1", FinalitySolver::kPending},
      {70000, 4096, true, 4, nullptr, FinalitySolver::kDedupWaves},
      {70000, 10, true, 4, nullptr, FinalitySolver::kDirect},
  };
  for (const Case& c : cases) {
    ScopedEnv force("QUENLOR_FORCE_PARALLEL_FINALITY", c.force);
    EXPECT_EQ(choose_finality_solver(c.n, c.edges, c.acyclic, c.workers), c.expected) << c.n << " " << c.edges;
  }
  for (const auto& [n, wanted] : std::vector<std::pair<std::size_t, bool>>{
           {8191, false}, {8192, true}, {65535, true}, {65536, false}}) {
    EXPECT_EQ(precomputed_finality_wanted(n, 4, Settings::read()), wanted) << n;
  }
  EXPECT_FALSE(precomputed_finality_wanted(10000, 1, Settings::read()));
  NWA ring = states(10000);
  for (std::uint32_t s = 0; s < 10000; ++s) ring.add_transition(s, 3, (s + 1) % 10000, Weight::all());
  EXPECT_FALSE(prepare_acyclic_finality_plan(ring).has_value());
}

// Each list keeps the order its edges were given in, and edges added later
// follow a list's own; states without edges have empty lists.
TEST(Finality, PredListsKeepOrderPerTarget) {
  const Weight a = W(0, 0, 5), b = W(1, 0, 5), c = W(2, 0, 5), d = W(0, 2, 9);
  auto listed = [](const PredLists& preds) {
    std::vector<std::vector<std::pair<std::uint32_t, Weight>>> out(preds.size());
    for (std::size_t t = 0; t < preds.size(); ++t) {
      for (const OwnedPredEdge& e : preds[t]) out[t].emplace_back(e.source, e.weight);
    }
    return out;
  };
  using Lists = std::vector<std::vector<std::pair<std::uint32_t, Weight>>>;
  PredLists preds(4, {2, 0, 2, 2}, {{a, 7}, {b, 1}, {c, 3}, {a, 0}});
  EXPECT_EQ(listed(preds), (Lists{{{1, b}}, {}, {{7, a}, {3, c}, {0, a}}, {}}));
  EXPECT_EQ(preds.edges().size(), 4u);
  preds = std::move(preds).with({3, 2, 0}, {{d, 5}, {b, 6}, {c, 2}});
  EXPECT_EQ(listed(preds), (Lists{{{1, b}, {2, c}}, {}, {{7, a}, {3, c}, {0, a}, {6, b}}, {{5, d}}}));
  EXPECT_TRUE(PredLists().empty());
  EXPECT_TRUE(PredLists(0, {}, {}).empty());
}

// Every solver, and the plan, reach the worklist's finals.
TEST(Finality, SolversAgree) {
  std::mt19937 rng(9);
  const std::vector<FinalitySolver> solvers = {FinalitySolver::kDedupWaves, FinalitySolver::kChunkedWaves,
                                               FinalitySolver::kDirect, FinalitySolver::kPending};
  for (int round = 0; round < 30; ++round) {
    const std::uint32_t n = 2 + rng() % 40;
    // Plain symbols and a POP class sit between the PUSHes and the default:
    // they carry no finality.
    const std::vector<std::int32_t> labels = {P(1), P(7), 3, 9, 0x7FFFFFFD, kDefaultLabel};
    NWA nwa = random_dag(rng, n, 5, [&](NWA& nwa, std::uint32_t s, std::uint32_t t, const Weight& w) {
      if (rng() % 3 == 0) return nwa.add_epsilon(s, t, w);
      nwa.add_transition(s, labels[rng() % labels.size()], t, w);
    });
    for (std::uint32_t s = 0; s + 1 < n; ++s) {
      if (rng() % 3 == 0) nwa.set_final_weight(s, W(rng() % 3, rng() % 20, 20));
    }
    nwa.set_final_weight(n - 1, Weight::all());
    const PredLists preds = finality_pred_lists(nwa);
    // By source, then epsilons before the labels in ascending order.
    std::vector<std::vector<std::pair<std::uint32_t, Weight>>> carried(n), listed(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      const auto& state = nwa.states()[s];
      for (const auto& e : state.epsilons) carried[e.target].emplace_back(s, e.weight);
      for (const auto& [label, edges] : state.transitions) {
        if (label >= 0 && label != kDefaultLabel) continue;
        for (const auto& e : edges) carried[e.target].emplace_back(s, e.weight);
      }
      for (const OwnedPredEdge& e : preds[s]) listed[s].emplace_back(e.source, e.weight);
    }
    ASSERT_EQ(listed, carried);
    const auto order = finality_order(preds, n);
    ASSERT_TRUE(order.has_value());
    Finals reference = collect_initial_final_weights(nwa);
    solve_finality(FinalitySolver::kWorklist, preds, *order, reference);
    auto weights = [](const Finals& f) {
      std::vector<std::optional<Weight>> out;
      for (const auto& g : f) out.push_back(g ? std::optional<Weight>(g->weight) : std::nullopt);
      return out;
    };
    tbb::task_arena(4).execute([&] {
      for (FinalitySolver solver : solvers) {
        Finals finals = collect_initial_final_weights(nwa);
        solve_finality(solver, preds, *order, finals);
        EXPECT_EQ(weights(finals), weights(reference)) << static_cast<int>(solver);
      }
    });
    NWA planned = nwa;
    apply_acyclic_finality_plan(planned, *prepare_acyclic_finality_plan(nwa));
    NWA fixed = nwa;
    apply_finality_fixpoint(fixed);
    EXPECT_EQ(finals_of(planned), weights(reference));
    EXPECT_EQ(finals_of(fixed), weights(reference));
  }
}

TEST(Finality, ProfileLines) {
  // 0 -e1-> 1 -e1-> 2 (final); 3 has no edge and no final.
  const Weight e1 = W(0, 0, 9);
  NWA nwa = states(4);
  nwa.add_epsilon(0, 1, e1);
  nwa.add_transition(1, kDefaultLabel, 2, e1);
  nwa.set_final_weight(2, W(0, 3, 20));
  {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    NWA copy = nwa;
    const std::string err = test_support::stderr_of([&] { apply_finality_fixpoint(copy); });
    EXPECT_TRUE(test_support::contains_all(err, {
        "[quenlor/profile][finality_layers] layers=3 max_width=2 singleton_layers=2 first_widths=[2, 1, 1]",
        "[quenlor/profile][finality_fixpoint] states=4 edges=2 unique_edge_weights=1",
        "acyclic=true"}));
  }
  {
    ScopedEnv direct("QUENLOR_FORCE_DIRECT_ACYCLIC_FINALITY", "1");
    ScopedEnv pairs("QUENLOR_PROFILE_FINALITY_PAIR_REUSE", "1");
    NWA copy = nwa;
    EXPECT_NE(test_support::stderr_of([&] { apply_finality_fixpoint(copy); })
                  .find("[quenlor/profile][finality_pair_reuse] propagated_edges=2 guarded_edges=1 full_shortcuts=0 "
                        "intersection_edges=1 unique_intersection_pairs=1 pair_reuse=0"),
              std::string::npos);
  }
  {
    ScopedEnv detail("QUENLOR_PROFILE_FINALITY_WAVES_DETAIL", "1");
    const PredLists preds = finality_pred_lists(nwa);
    Finals finals = collect_initial_final_weights(nwa);
    const std::string err = test_support::stderr_of(
        [&] { solve_finality(FinalitySolver::kDedupWaves, preds, *finality_order(preds, 4), finals); });
    // Wave 0 holds states 2 and 3; 3 is not live.
    EXPECT_TRUE(test_support::contains_all(err, {
        "finality_dedup_wave] wave=0 live_states=1 edge_uses=1 total_jobs=1 new_jobs=1 "
        "propagated_edges=1",
        "finality_dedup_summary] live_state_visits=3 edge_uses=2"}));
  }
}

TEST(Resolve, DriverLeavesNoPushAndCarriesFinality) {
  const Weight w1 = W(0, 0, 9), w2 = W(0, 3, 9), f = W(0, 5, 30);
  NWA nwa = states(5);
  nwa.add_transition(0, P(2), 1, w1);  // 0 -PUSH 2-> 1 -2-> 2 (final): cancels
  nwa.add_transition(1, 2, 2, w2);
  nwa.add_transition(3, P(4), 4, w2);  // 3 reaches a final only through a PUSH
  nwa.set_final_weight(2, f);
  nwa.set_final_weight(4, f);
  resolve_negative_codes_in_nwa(nwa, false);
  for (const auto& s : nwa.states()) {
    for (const auto& [label, edges] : s.transitions) {
      EXPECT_GE(label, 0);
      EXPECT_FALSE(edges.empty());
    }
  }
  EXPECT_EQ(nwa.states()[0].final_weight, w1.intersection(w2).intersection(f));
  EXPECT_EQ(nwa.states()[3].final_weight, w2.intersection(f));
}

// A random NWA of pushes, pops, default and epsilon edges over short hops
// (so nested push/pop chains are common), finals mostly late (so paths to
// them are long), one or two starts.
NWA random_push_pop_nwa(std::mt19937& rng) {
  const std::uint32_t n = 2 + rng() % 11;
  NWA nwa = states(n);
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (int k = 1 + rng() % 3; k > 0; --k) {
      const std::uint32_t t = std::min(n - 1, s + 1 + static_cast<std::uint32_t>(rng() % 2));
      const Weight w = rng() % 3 == 0 ? Weight::all() : W(rng() % 3, rng() % 10, 10 + rng() % 10);
      add_random_edge(nwa, rng, 6, 2, s, t, w);
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % (s + 3 >= n ? 2 : 12) == 0) {
      nwa.set_final_weight(s, rng() % 4 ? W(rng() % 3, rng() % 20, 20) : Weight::all());
    }
  }
  if (rng() % 2) nwa.set_start_states({0, 1});
  return nwa;
}

// Random NWAs: the resolved NWA read plainly answers what the original
// answers with a stack for its pushes, on stacks deeper than any path (so a
// default edge always finds a symbol).
TEST(Resolve, ResolvedNwaKeepsTheMeaning) {
  std::mt19937 rng(17);
  for (int round = 0; round < 600; ++round) {
    const NWA nwa = random_push_pop_nwa(rng);
    const std::size_t n = nwa.states().size();
    NWA resolved = nwa;
    resolve_negative_codes_in_nwa(resolved, rng() % 2);
    for (int k = 0; k < 8; ++k) {
      std::vector<std::uint32_t> stack(n + 1);
      for (auto& v : stack) v = rng() % 2;
      ASSERT_EQ(testing::run_nwa(resolved, stack, false), testing::run_nwa(nwa, stack, true)) << "round " << round;
    }
  }
}

// A 9,000-state DAG of pushes, pops, default and epsilon edges, one state
// in about three final.
NWA driver_dag(std::mt19937& rng) {
  NWA nwa = random_dag(rng, 9000, 4, [&](NWA& nwa, std::uint32_t s, std::uint32_t t, const Weight& w) {
    add_random_edge(nwa, rng, 5, 3, s, t, w);
  });
  for (std::uint32_t s = 0; s < 9000; s += 1 + rng() % 5) nwa.set_final_weight(s, W(rng() % 3, 0, rng() % 30));
  return nwa;
}

// The states a resolved NWA's starts reach (it has no PUSH left), and the
// dump of those alone.
std::pair<std::vector<char>, testing::NwaDump> reached_dump(const NWA& nwa) {
  std::vector<char> seen = testing::reached_states(nwa);
  testing::NwaDump all = testing::dump(nwa), out;
  for (std::size_t s = 0; s < all.size(); ++s) {
    if (seen[s]) out.push_back(std::move(all[s]));
  }
  return {std::move(seen), std::move(out)};
}

// Resolving from the starts leaves every state they reach as the whole
// resolution leaves it, on small random NWAs (also with cycles and a start
// in the middle, so that the cancellations are solved for part of the
// sources only) and on a 9,000-state DAG whose start reaches part of it, on
// one and four workers (finality then takes other solvers over the part
// than over the whole); with the road disabled
// the whole NWA is resolved.
TEST(Resolve, FromStartsKeepsWhatTheStartsReach) {
  std::mt19937 rng(23);
  auto check = [](const NWA& nwa, int threads) {
    NWA whole = nwa, live = nwa;
    tbb::task_arena(threads).execute([&] {
      resolve_negative_codes_in_nwa(whole, false);
      resolve_negative_codes_from_starts(live, false);
    });
    EXPECT_EQ(reached_dump(live), reached_dump(whole));
    NWA disabled = nwa;
    ScopedEnv off("QUENLOR_DISABLE_LIVE_RESOLUTION", "");
    resolve_negative_codes_from_starts(disabled, false);
    EXPECT_EQ(testing::dump(disabled), testing::dump(whole));
  };
  for (int round = 0; round < 300; ++round) check(random_push_pop_nwa(rng), 1 + 3 * (round % 2));
  NWA dag = driver_dag(rng);
  dag.set_start_states({4000});
  for (int threads : {1, 4}) check(dag, threads);
  // Past 65,536 states the solve keeps its tables in pages written on first
  // use: a start well inside, short edges and jumps over whole pages leave
  // some pages unwritten and others written in part.
  {
    const std::uint32_t n = 70000;
    NWA large = states(n);
    for (std::uint32_t s = 0; s + 8 < n; ++s) {
      large.add_epsilon(s, s + 1 + rng() % 8, W(rng() % 3, 0, 20));  // the reader goes on
      for (int k = rng() % 3; k > 0; --k) {
        const std::uint32_t t = s % 97 == 0 && s + 1000 < n ? s + 300 + rng() % 700 : s + 1 + rng() % 8;
        const Weight w = rng() % 4 == 0 ? Weight::all() : W(rng() % 3, rng() % 10, 10 + rng() % 10);
        add_random_edge(large, rng, 5, 3, s, t, w);
      }
      if (rng() % 7 == 0) large.set_final_weight(s, W(rng() % 3, 0, rng() % 30));
    }
    large.set_start_states({20000});
    check(large, 1);
  }
  std::mt19937 shape(29);
  for (int round = 0; round < 300; ++round) {
    NWA nwa = random_push_pop_nwa(rng);
    const auto n = static_cast<std::uint32_t>(nwa.states().size());
    for (int k = static_cast<int>(shape() % 4); k > 0; --k) {
      const std::uint32_t s = shape() % n, t = shape() % (s + 1);
      const Weight w = shape() % 2 ? Weight::all() : W(shape() % 3, shape() % 10, 10 + shape() % 10);
      const std::uint32_t kind = shape() % 4, symbol = shape() % 2;
      if (kind == 0) {
        nwa.add_epsilon(s, t, w);
      } else {
        nwa.add_transition(s, kind == 1 ? P(symbol) : kind == 2 ? static_cast<std::int32_t>(symbol) : kDefaultLabel, t, w);
      }
    }
    nwa.set_start_states({shape() % n});
    check(nwa, 1 + 3 * (round % 2));
  }
}

// The live states the demand-driven solve hands back are those a plain walk
// of the NWA with its derived edges added finds, on random NWAs with back
// edges (so that derived edges appear from sources already walked) and a
// start anywhere.
TEST(Resolve, LiveStatesOfTheSolveAreThoseOfTheResolvedNwa) {
  std::mt19937 rng(31);
  const Settings settings = Settings::read();
  auto walk = [](const NWA& nwa, std::vector<char>& seen, auto follows) {
    std::vector<std::uint32_t> stack;
    for (std::uint32_t s = 0; s < seen.size(); ++s) {
      if (seen[s]) stack.push_back(s);
    }
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      auto visit = [&](std::uint32_t t) {
        if (!seen[t]) seen[t] = 1, stack.push_back(t);
      };
      for (const auto& e : nwa.states()[u].epsilons) visit(e.target);
      for (const auto& [label, edges] : nwa.states()[u].transitions) {
        if (!follows(label)) continue;
        for (const auto& e : edges) visit(e.target);
      }
    }
  };
  for (int round = 0; round < 400; ++round) {
    NWA nwa = random_push_pop_nwa(rng);
    const auto n = static_cast<std::uint32_t>(nwa.states().size());
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      const std::uint32_t s = rng() % n, t = rng() % (s + 1);
      const Weight w = rng() % 2 ? Weight::all() : W(rng() % 3, 0, 10);
      add_random_edge(nwa, rng, 6, 2, s, t, w);
    }
    if (round % 2) nwa.set_start_states({static_cast<std::uint32_t>(rng() % n)});
    LiveStates live{{1}, {7}};
    NWA resolved = nwa;
    for (DerivedEpsilon& e : compute_cancellations_from_starts(nwa, nullptr, settings, &live)) {
      resolved.add_epsilon(e.source, e.target, std::move(e.weight));
    }
    std::vector<char> reached(n, 0);
    for (std::uint32_t s : nwa.start_states()) reached[s] = 1;
    walk(resolved, reached, [](std::int32_t label) { return label >= 0; });
    std::vector<char> carried = reached;
    walk(resolved, carried, [](std::int32_t label) { return label < 0 || label == kDefaultLabel; });
    std::vector<std::uint32_t> carriers;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (carried[s]) carriers.push_back(s);
    }
    ASSERT_EQ(live.reached, reached) << "round " << round;
    ASSERT_EQ(live.carriers, carriers) << "round " << round;
  }
}

// Mid-sized NWAs on four workers take the precomputed finality plan (and,
// when asked, the reverse-topological cancellation in the fork-join pair);
// every road, and the fused clean-up, resolve to the same NWA. Each case
// sets every switch of these roads, so the run's environment decides none.
TEST(Resolve, DriverRoadsAgree) {
  std::mt19937 rng(13);
  const NWA nwa = driver_dag(rng);
  auto resolved = [&](std::map<std::string, const char*> env, int threads, bool expect_plan) {
    for (const char* name : {"QUENLOR_DISABLE_PRECOMPUTED_FINALITY",
                             "QUENLOR_EXPERIMENT_PARALLEL_REVERSE_TOPO_CANCELLATION",
                             "QUENLOR_EXPERIMENT_FUSED_NEGATIVE_DEFAULT_CLEANUP"}) {
      env.try_emplace(name, nullptr);
    }
    test_support::ScopedEnvs scoped;
    for (const auto& [k, v] : env) scoped.set(k, v);
    NWA copy = nwa;
    tbb::task_arena(threads).execute([&] {
      EXPECT_EQ(resolve_negative_codes_in_nwa(copy, false).has_value(), expect_plan) << threads;
    });
    return testing::dump(copy);
  };
  const testing::NwaDump reference = resolved({}, 1, false);
  EXPECT_EQ(resolved({}, 4, true), reference);
  EXPECT_EQ(resolved({{"QUENLOR_DISABLE_PRECOMPUTED_FINALITY", ""}}, 4, false), reference);
  EXPECT_EQ(resolved({{"QUENLOR_EXPERIMENT_PARALLEL_REVERSE_TOPO_CANCELLATION", "1"}}, 4, true), reference);
  EXPECT_EQ(resolved({{"QUENLOR_EXPERIMENT_FUSED_NEGATIVE_DEFAULT_CLEANUP", "1"}}, 4, true), reference);
  EXPECT_EQ(resolved({{"QUENLOR_EXPERIMENT_FUSED_NEGATIVE_DEFAULT_CLEANUP", "1"}}, 1, false), reference);
}

// The default row is found from the end, past a row for 0x7FFFFFFF too.
TEST(Resolve, DefaultRowOfAState) {
  const Weight w = W(0, 0, 5);
  const std::vector<std::vector<std::int32_t>> cases = {
      {}, {P(1), 0, 7}, {kDefaultLabel}, {P(2), 3, kDefaultLabel}, {0x7FFFFFFF}, {4, kDefaultLabel, 0x7FFFFFFF}};
  for (const auto& labels : cases) {
    NWA nwa = states(2);
    for (std::int32_t label : labels) nwa.add_transition(0, label, 1, w);
    const auto& state = nwa.states()[0];
    const auto it = state.transitions.find(kDefaultLabel);
    EXPECT_EQ(default_row(state), it == state.transitions.end() ? nullptr : &it->second) << labels.size();
  }
}

TEST(Resolve, DefaultChainPruning) {
  const Weight f = W(0, 0, 30), e = W(0, 1, 2);
  NWA nwa = states(5);
  for (std::uint32_t s = 0; s < 3; ++s) nwa.set_final_weight(s, f);
  nwa.add_transition(0, kDefaultLabel, 1, e);
  nwa.add_transition(1, kDefaultLabel, 2, e);
  nwa.add_transition(0, 7, 3, Weight::empty());  // a POP entry: state 0 is no terminal shape
  nwa.states_mut()[2].transitions[kDefaultLabel];  // an empty default list
  nwa.states_mut()[2].transitions[5];              // an empty POP list
  nwa.add_transition(3, kDefaultLabel, 2, e);      // no final weight of its own: kept
  nwa.set_final_weight(4, W(0, 1, 1));
  nwa.add_transition(4, kDefaultLabel, 2, e);  // not inside its final: kept
  remove_redundant_default_transitions(nwa);
  EXPECT_FALSE(nwa.states()[1].transitions.contains(kDefaultLabel));
  EXPECT_TRUE(nwa.states()[2].transitions.empty());
  EXPECT_TRUE(nwa.states()[3].transitions.contains(kDefaultLabel));
  EXPECT_TRUE(nwa.states()[4].transitions.contains(kDefaultLabel));
  // State 0 has a POP edge, so it is no terminal state; its default edge into terminal 1 goes.
  EXPECT_FALSE(nwa.states()[0].transitions.contains(kDefaultLabel));
  EXPECT_TRUE(nwa.states()[0].transitions.contains(7));
}

TEST(PopClasses, Table) {
  EXPECT_TRUE(PopLabelClasses::create(0x7FFFFFFD).has_value());
  EXPECT_EQ(PopLabelClasses::create(0x7FFFFFFE).error(), "POP alphabet collides with reserved labels");

  auto table = *PopLabelClasses::create(10);
  using Excl = std::vector<std::uint32_t>;
  auto intern = [&](std::uint32_t lo, std::uint32_t hi, Excl ex) { return table.intern_scoped_complement(lo, hi, ex); };
  EXPECT_EQ(*intern(2, 5, {3}), 0x7FFFFFFD);
  EXPECT_EQ(*intern(2, 5, {3}), 0x7FFFFFFD);
  EXPECT_EQ(*intern(2, 5, {3, 3}), 0x7FFFFFFD);
  EXPECT_EQ(*intern(2, 5, {4, 3}), 0x7FFFFFFC);
  EXPECT_EQ(*intern(2, 5, {3, 4}), 0x7FFFFFFC);
  EXPECT_EQ(table.class_count(), 2u);
  EXPECT_FALSE(intern(2, 5, {2, 3, 4})->has_value());
  EXPECT_FALSE(intern(4, 4, {})->has_value());
  EXPECT_EQ(intern(4, 4, {4}).error(), "POP complement excludes an out-of-domain symbol");
  EXPECT_EQ(intern(0, 11, {}).error(), "POP class domain outside parser alphabet");
  EXPECT_EQ(intern(5, 4, {}).error(), "POP class domain outside parser alphabet");
  EXPECT_EQ(*intern(0, 10, {}), 0x7FFFFFFB);
  EXPECT_TRUE(table.contains(0, 2));
  EXPECT_FALSE(table.contains(0, 3));
  EXPECT_FALSE(table.contains(0, 5));

  auto crowded = *PopLabelClasses::create(0x7FFFFFFD);
  EXPECT_EQ(*crowded.intern_scoped_complement(0, 3, {}), 0x7FFFFFFD);
  EXPECT_EQ(crowded.intern_scoped_complement(0, 4, {}).error(), "POP classes collide with the concrete alphabet");
  EXPECT_EQ(crowded.class_count(), 1u);
  EXPECT_EQ(*crowded.intern_scoped_complement(0, 3, {}), 0x7FFFFFFD);
}

TEST(PopClasses, ValidateTrimAndCancel) {
  auto table = *PopLabelClasses::create(10);
  const std::int32_t cls = **table.intern_scoped_complement(2, 8, std::vector<std::uint32_t>{4});
  struct Case {
    std::int32_t label;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{kDefaultLabel, "classed stack program contains an unknown label"},
                                         {cls - 1, "classed stack program contains an unknown label"},
                                         {P(10), "classed stack program contains an unknown label"},
                                         {P(9), nullptr},
                                         {cls, nullptr}}) {
    NWA nwa = states(2);
    nwa.add_transition(0, c.label, 1, Weight::all());
    auto ok = table.validate(nwa);
    if (c.error) {
      EXPECT_EQ(ok.error(), c.error);
      NWA before = nwa;
      EXPECT_EQ(resolve_negative_codes_in_nwa_with_pop_classes(nwa, table), std::optional<std::string>(c.error));
      EXPECT_EQ(nwa.states()[0].transitions.size(), before.states()[0].transitions.size());
    } else {
      EXPECT_TRUE(ok.has_value());
    }
  }
  // A PUSH of 3 meets the class (3 is in it); a PUSH of 4 does not (excluded).
  NWA classed = states(6);
  classed.add_transition(0, P(3), 1, W(0, 0, 5));
  classed.add_transition(1, cls, 2, W(0, 2, 9));
  classed.add_transition(3, P(4), 4, W(0, 0, 5));
  classed.add_transition(4, cls, 5, W(0, 2, 9));
  EXPECT_EQ(triples(compute_cancellations_sources_with_pop_classes(classed, 0, 6, nullptr, &table)),
            (Triples{{0, 2, W(0, 2, 5)}}));
  EXPECT_TRUE(serial_of(classed).empty());

  EXPECT_EQ(table.trim_positive(classed).error(), "POP expansion requires a negative-free program");
  NWA positive = states(5);
  positive.add_transition(0, cls, 1, W(0, 0, 5));
  positive.add_transition(0, 3, 2, W(0, 0, 5));        // 2 reaches no final
  positive.add_transition(0, 4, 3, Weight::empty());   // an empty edge goes
  positive.add_epsilon(1, 4, W(0, 0, 1));
  positive.set_final_weight(4, W(0, 0, 1));
  positive.set_final_weight(3, W(0, 0, 1));
  NWA trimmed = *table.trim_positive(positive);
  ASSERT_EQ(trimmed.states().size(), 3u);
  EXPECT_EQ(trimmed.start_states(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(trimmed.states()[0].transitions.size(), 1u);
  EXPECT_EQ(trimmed.states()[1].epsilons[0].target, 2u);
}

}  // namespace
}  // namespace quenlor::parser_dwa::resolve_negatives
