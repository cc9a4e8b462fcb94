// Terminal interchangeability's discovery context and interchangeability
// DFA against brute force: outputs and root signatures read straight off the
// topology, canonical identity and support partitions against naive trace
// equivalence, swap verdicts against a naive bisimulation of the DFA with
// its swapped copy, and every returned map against the definition of an
// interchange map, state by state and byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/terminal_interchange/discovery_context.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "quenlor/terminal_dwa/terminal_interchange/small_cone_search.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "ti_fixtures.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"

namespace quenlor::terminal_dwa {
namespace terminal_interchange_dfa_test {

using terminal_interchange::CertScratch;
using terminal_interchange::OutputBits;
using terminal_interchange::TerminalSupport;
using terminal_interchange::TiRoundTransportWitnesses;
using test_support::ScopedEnv;
namespace cone = terminal_interchange::raw_small_cone_interchange_map;

using namespace ti_fixtures;

// =====================================================================

TEST(TiDiscoveryContext, OutputsAndRootSignaturesOverEveryTopologyKind) {
  const std::vector<std::vector<Expr>> grammars = {
      {Expr::seq({Expr::u8seq("a"), Expr::repeat(chars("xy"), 1, std::nullopt)}),
       Expr::seq({Expr::u8seq("b"), Expr::repeat(chars("xy"), 1, std::nullopt)})},
      {Expr::u8seq("if"), Expr::u8seq("in"), Expr::u8seq("int"), Expr::repeat(chars("fint"), 1, std::nullopt)},
  };
  for (const auto& exprs : grammars) {
    for (bool epsilon : {false, true}) {
      const Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, epsilon);
      const std::uint32_t N = tokenizer.num_states();
      // Every state its own class, numbered from the last state down, so the
      // start's class is not 0.
      Array reversed(N);
      for (std::uint32_t s = 0; s < N; ++s) reversed[s] = N - 1 - s;
      const artifact::ManyToOneIdMap singletons =
          artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(reversed, N);
      for (bool quotient : {false, true}) {
        const std::string label = std::to_string(exprs.size()) + " terminals, epsilon " + std::to_string(epsilon) +
                                  ", quotient " + std::to_string(quotient);
        const std::array<bool, 256> selected = selected_of("abfintxy");
        const TiDiscoveryContext context =
            quotient ? expect_built(TiDiscoveryContext::try_new_with_global_state_quotient_and_output_cache(
                           tokenizer, selected, singletons, nullptr))
                     : expect_built(TiDiscoveryContext::try_new_with_output_cache(tokenizer, selected, nullptr));
        const RestrictedTopology& topology = *context.topology();
        const TiRawDiscoveryData& raw = *context.raw();
        const std::uint32_t D = topology.dead_state;
        ASSERT_EQ(raw.output_of_state->size(), D + 1) << label;
        EXPECT_EQ(raw.output_of_state->back(), 0u) << label;
        if (quotient && !epsilon) EXPECT_EQ(topology.start_state, N - 1) << label << ": the class of state 0";
        EXPECT_EQ((*raw.outputs)[0], OutputPair{}) << label;
        EXPECT_EQ(raw.matched_states_by_terminal->size(), tokenizer.num_terminals()) << label;
        // Every state's output id names its rows; a raw state's rows are the
        // tokenizer's (configurations: the union over members).
        for (std::uint32_t x = 0; x < D; ++x) {
          const OutputPair& pair = (*raw.outputs)[(*raw.output_of_state)[x]];
          EXPECT_TRUE(std::ranges::equal(pair.first.values(), (*raw.matched_rows)[x])) << label;
          EXPECT_TRUE(std::ranges::equal(pair.second.values(), (*raw.future_rows)[x])) << label;
          if (!epsilon) {
            const std::uint32_t r = quotient ? (*topology.raw_representatives)[x] : x;
            const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_iter(r);
            EXPECT_TRUE(std::ranges::equal(pair.first.values(), matched)) << label;
            EXPECT_EQ(pair.second.values().size(), tokenizer.possible_future_terminals_iter(r).size()) << label;
          }
        }
        // Root-observed: entered from a state reachable from the start.
        std::vector<std::uint8_t> reached(D, 0), observed(D, 0);
        std::vector<std::uint32_t> stack{topology.start_state};
        reached[topology.start_state] = 1;
        while (!stack.empty()) {
          const std::uint32_t s = stack.back();
          stack.pop_back();
          for (std::uint8_t b : topology.bytes) {
            const auto t = static_cast<std::uint32_t>(topology.destination_for_byte(s, b));
            if (t == D) continue;
            observed[t] = 1;
            if (!reached[t]) stack.push_back(t), reached[t] = 1;
          }
        }
        EXPECT_EQ(context.root_observed_states(), std::count(observed.begin(), observed.end(), 1)) << label;
        for (std::uint32_t t = 0; t < tokenizer.num_terminals(); ++t) {
          Array m, f;
          for (std::uint32_t s = 0; s < D; ++s) {
            if (!observed[s]) continue;
            if (std::ranges::count((*raw.matched_rows)[s], t)) m.push_back(s);
            if (std::ranges::count((*raw.future_rows)[s], t)) f.push_back(s);
          }
          EXPECT_EQ(context.root_signatures()[t].matched, m) << label << " terminal " << t;
          EXPECT_EQ(context.root_signatures()[t].future, f) << label << " terminal " << t;
        }
      }
    }
  }
}

TEST(TiDiscoveryContext, PowersetBudgetRefusesOnlyNfaTopologies) {
  const std::vector<Expr> exprs = {Expr::u8seq("ab"), Expr::repeat(chars("ab"), 1, std::nullopt)};
  const Tokenizer dfa = testing::naive_test_tokenizer(exprs, false);
  const Tokenizer nfa = testing::naive_test_tokenizer(exprs, true);
  ASSERT_TRUE(nfa.has_epsilon_transitions());
  ScopedEnv budget("QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS", "1");
  ScopedEnv profile("QUENLOR_PROFILE_L2P_TIMING", "1");
  ::testing::internal::CaptureStderr();
  const auto refused = TiDiscoveryContext::try_new_with_output_cache(nfa, selected_of("ab"), nullptr);
  const auto built = TiDiscoveryContext::try_new_with_output_cache(dfa, selected_of("ab"), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<RelevantPowersetWork>(refused));
  EXPECT_GT(std::get<RelevantPowersetWork>(refused).configurations, 1u);
  EXPECT_TRUE(std::holds_alternative<TiDiscoveryContext>(built));
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][terminal_interchangeability] ti_context_build_aborted configurations=",
      "max_configurations=1 ",
      "[quenlor/profile][terminal_interchangeability] ti_context_build discovery_states="}));
  // Budget defaults and overrides.
  struct Case {
    std::uint64_t states, bytes, configurations, edges;
  };
  ScopedEnv unset("QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS", nullptr);
  for (const Case& c : std::vector<Case>{{100, 40, 16384, 1048576}, {5000, 200, 40000, 8000000},
                                         {40000, 1, 262144, 1048576}}) {
    const auto budgets = terminal_interchange::TiPowersetBudgets::of(InterchangeSettings::read(), c.states, c.bytes);
    EXPECT_EQ(budgets.max_configurations, c.configurations) << c.states;
    EXPECT_EQ(budgets.max_edges, c.edges) << c.states;
  }
  for (const auto& [value, expected] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"0", 16384}, {"", 16384}, {"abc", 16384}, {" +500 ", 500}}) {
    ScopedEnv set("QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS", value);
    EXPECT_EQ(terminal_interchange::TiPowersetBudgets::of(InterchangeSettings::read(), 100, 40).max_configurations, expected) << value;
  }
}

// Raw states of one class behave alike: over explicit closed state sets,
// Moore refinement of the outputs projected onto `mask` (a missing step is
// the empty set, whose output is empty).
Array naive_raw_classes(const Tokenizer& tk, std::string_view bytes, const Flags& mask) {
  std::map<lexer::StateList, std::uint32_t> ids;
  std::vector<lexer::StateList> sets;
  const auto intern = [&](lexer::StateList set) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    const auto [it, fresh] = ids.try_emplace(set, static_cast<std::uint32_t>(sets.size()));
    if (fresh) sets.push_back(set);
    return it->second;
  };
  const std::uint32_t N = tk.num_states();
  Array raw(N);
  for (std::uint32_t r = 0; r < N; ++r) raw[r] = intern(tk.execute_from_state_end_only(std::string_view(), r));
  std::vector<Array> next;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    Array row;
    for (char b : bytes) {
      const lexer::StateList set = sets[i];
      row.push_back(intern(tk.step_all(set, static_cast<std::uint8_t>(b))));
    }
    next.push_back(std::move(row));
  }
  std::vector<std::vector<std::uint32_t>> outputs;
  for (const lexer::StateList& set : sets) outputs.push_back(raw_set_output(tk, set, mask));
  Array block(sets.size());
  std::map<std::vector<std::uint32_t>, std::uint32_t> first;
  for (std::size_t i = 0; i < sets.size(); ++i) block[i] = first.try_emplace(outputs[i], first.size()).first->second;
  for (std::size_t round = 0; round <= sets.size(); ++round) {
    std::map<std::vector<std::uint32_t>, std::uint32_t> keys;
    Array refined(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
      std::vector<std::uint32_t> key{block[i]};
      for (std::uint32_t to : next[i]) key.push_back(block[to]);
      refined[i] = keys.try_emplace(key, keys.size()).first->second;
    }
    block = std::move(refined);
  }
  Array out(N);
  for (std::uint32_t r = 0; r < N; ++r) out[r] = block[raw[r]];
  return out;
}

// The exact map over the context's own powerset: sound against the naive
// classes of the raw states, and, with the seed's classes being the
// configurations' projected outputs, as fine as the pipeline's exact NFA
// map. Nothing without epsilon moves, over a quotient, or for a mask of
// another terminal count.
TEST(TiDiscoveryContext, ReusableNfaObservationStateMapOverTheContextsPowerset) {
  const std::string bytes = "abc; ";
  const vocab::Vocab vocab = testing::vocab_of_tokens({"a", "b", "c", ";", " "});
  const std::shared_ptr<const MaxLengthStatistic> statistic = max_length::cached_statistic(vocab);
  std::size_t merged = 0;
  for (std::uint32_t seed = 0; seed < 120; ++seed) {
    const testing::RandomTerminalGrammar g = testing::random_terminal_grammar(seed, seed % 4 == 0);
    const Tokenizer tk = testing::naive_test_tokenizer(g.exprs, true);
    ASSERT_TRUE(tk.has_epsilon_transitions());
    const TiDiscoveryContext context = context_of(tk, bytes);
    ASSERT_TRUE(context.topology()->raw_configurations);
    std::mt19937 rng(seed);
    Flags mask(tk.num_terminals(), 1);
    for (std::uint8_t& f : mask) f = rng() % 3 != 0;
    // Configuration classes by their outputs under the mask.
    const RestrictedTopology& topology = *context.topology();
    std::map<std::pair<Array, Array>, std::uint32_t> classes;
    Array output_class;
    for (std::size_t c = 0; c < topology.configuration_matched_rows->size(); ++c) {
      std::pair<Array, Array> key;
      for (std::uint32_t t : (*topology.configuration_matched_rows)[c]) {
        if (mask[t]) key.first.push_back(t);
      }
      for (std::uint32_t t : (*topology.configuration_future_rows)[c]) {
        if (mask[t]) key.second.push_back(t);
      }
      output_class.push_back(classes.try_emplace(key, classes.size()).first->second);
    }
    const auto shared_mask = std::make_shared<const Flags>(mask);
    const std::optional<terminal_interchange::ReusableNfaObservationStateMap> reused =
        context.reusable_nfa_observation_state_map_from_seed(tk, nullptr, {shared_mask, output_class});
    ASSERT_TRUE(reused.has_value()) << seed;
    EXPECT_EQ(reused->terminal_mask, shared_mask);
    EXPECT_EQ(reused->selected_bytes, selected_of(bytes));
    const Array& got = reused->state_map.original_to_internal;
    const Array naive = naive_raw_classes(tk, bytes, mask);
    ASSERT_EQ(got.size(), naive.size());
    for (std::uint32_t p = 0; p < got.size(); ++p) {
      for (std::uint32_t q = p + 1; q < got.size(); ++q) {
        if (got[p] == got[q]) {
          EXPECT_EQ(naive[p], naive[q]) << "seed " << seed << ": raw states " << p << " and " << q;
          ++merged;
        }
      }
    }
    const artifact::ManyToOneIdMap pipeline = nfa::compute_state_map(tk, *statistic, mask, nullptr, false, 0);
    EXPECT_TRUE(terminal_interchange::same_equality_partition_u32(got, pipeline.original_to_internal)) << seed;
    // A mask of another terminal count names nothing here.
    EXPECT_FALSE(context
                     .reusable_nfa_observation_state_map_from_seed(
                         tk, nullptr, {std::make_shared<const Flags>(mask.size() + 1, 1), output_class})
                     .has_value());
  }
  EXPECT_GT(merged, 0u);
  // Without epsilon moves, and over a quotient's classes, nothing.
  const Tokenizer dfa = testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("b")}, false);
  const TiDiscoveryContext plain = context_of(dfa, bytes);
  EXPECT_FALSE(plain.reusable_nfa_observation_state_map_from_seed(
                        dfa, nullptr, {std::make_shared<const Flags>(2, 1), Array(dfa.num_states(), 0)})
                   .has_value());
  const Tokenizer nfa_tk = testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("b")}, true);
  const std::uint32_t N = nfa_tk.num_states();
  Array forward(N);
  for (std::uint32_t s = 0; s < N; ++s) forward[s] = s;
  const TiDiscoveryContext over_classes =
      expect_built(TiDiscoveryContext::try_new_with_global_state_quotient_and_output_cache(
          nfa_tk, selected_of(bytes), artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, N),
          nullptr));
  EXPECT_FALSE(over_classes
                   .reusable_nfa_observation_state_map_from_seed(
                       nfa_tk, nullptr,
                       {std::make_shared<const Flags>(2, 1), Array(over_classes.topology()->dead_state, 0)})
                   .has_value());
}

TEST(TiDiscoveryContext, ObservationIdsSeedsAndSmallRecords) {
  const Tokenizer tokenizer = testing::naive_test_tokenizer(
      {Expr::u8seq("if"), Expr::u8seq("in"), Expr::repeat(chars("fin"), 1, std::nullopt)}, false);
  ASSERT_GE(tokenizer.num_states(), 4u);
  TiDiscoveryContext context = context_of(tokenizer, "fin");
  const std::uint32_t D = context.topology()->dead_state;
  EXPECT_FALSE(context.final_raw_observation_ids(4).has_value()) << "no seed yet";
  const Flags active = all_active(tokenizer.num_terminals());
  // A seed over indices [5, 2, 5, 7, ...]: dense by first occurrence.
  Array indices(D + 1, 9);
  indices[0] = 5, indices[1] = 2, indices[2] = 5, indices[3] = 7;
  *context.output_projection_seed.write() =
      OutputProjectionSeed{std::make_shared<const Flags>(active), context.raw()->outputs,
                           std::make_shared<const Array>(indices)};
  const auto ids = context.final_raw_observation_ids(4);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->first, (Array{0, 1, 0, 2}));
  EXPECT_EQ(ids->second, (Array{0, 1, 3}));
  EXPECT_FALSE(context.final_raw_observation_ids(D + 2).has_value()) << "seed shorter than the count";
  {
    // A read guard and a write of the same cell stop.
    const auto reading = context.output_projection_seed.read();
    EXPECT_THROW((void)context.output_projection_seed.write(), InternalInvariantViolation);
  }
  // Re-aiming with another mask projects onto it; the stored ids name the
  // new outputs.
  *context.output_projection_seed.write() = OutputProjectionSeed{
      std::make_shared<const Flags>(active), context.raw()->outputs, context.raw()->output_of_state};
  Flags fewer = active;
  fewer[0] = 0;
  context.refresh_output_projection_seed_if_present(fewer);
  {
    const auto seed = context.output_projection_seed.read();
    EXPECT_EQ(*(*seed)->active, fewer);
    for (std::uint32_t s = 0; s < D; ++s) {
      EXPECT_FALSE((*(*seed)->outputs)[(*(*seed)->state_output_ids)[s]].first.contains(0));
    }
  }
  // Over classes there are no raw observation ids, seed or not.
  const std::uint32_t N = tokenizer.num_states();
  Array forward(N);
  for (std::uint32_t s = 0; s < N; ++s) forward[s] = s;
  TiDiscoveryContext classes = expect_built(TiDiscoveryContext::try_new_with_global_state_quotient_and_output_cache(
      tokenizer, selected_of("fin"), artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, N),
      nullptr));
  *classes.output_projection_seed.write() =
      OutputProjectionSeed{std::make_shared<const Flags>(active), classes.raw()->outputs,
                           classes.raw()->output_of_state};
  EXPECT_FALSE(classes.final_raw_observation_ids(1).has_value());

  const TiRoundTransportWitnesses singleton = TiRoundTransportWitnesses::singleton({1, 0, 1});
  EXPECT_EQ(singleton.round_partition,
            (std::map<std::uint32_t, std::set<std::uint32_t>>{{0, {0}}, {2, {2}}}));
  EXPECT_TRUE(singleton.transports.empty());
  EXPECT_EQ(singleton.active_before_round, (Flags{1, 0, 1}));

  const InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(active, context);
  CertScratch scratch = CertScratch::new_for(dfa);
  EXPECT_EQ(scratch.state_marks.size(), D);
  EXPECT_EQ(scratch.output_marks.size(), dfa.live_outputs().size());
  EXPECT_EQ(scratch.next_state_epoch(), 1u);
  scratch.state_marks.assign(D, 7);
  scratch.state_epoch = ~0u;
  EXPECT_EQ(scratch.next_state_epoch(), 1u);
  EXPECT_EQ(scratch.state_marks, Array(D, 0));
}

TEST(TiPartitions, SameEqualityPartition) {
  struct Case {
    Array a, b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{{{0, 0, 1}, {5, 5, 7}, true},
                                         {{0, 1}, {3, 3}, false},
                                         {{0, 0}, {1, 2}, false},
                                         {{}, {}, true},
                                         {{2, 0, 2, 1}, {0, 1, 0, 2}, true}}) {
    EXPECT_EQ(terminal_interchange::same_equality_partition_u32(c.a, c.b), c.same);
    EXPECT_EQ(terminal_interchange::same_equality_partition_u32(c.b, c.a), c.same);
  }
}

TEST(TiInterchangeabilityDfa, ProjectionLiveOutputsAndSeeds) {
  std::mt19937 rng(1071);
  for (int round = 0; round < 200; ++round) {
    const Fixture f = random_fixture(rng);
    const std::uint32_t D = f.topology->dead_state;
    Flags active(f.terminals);
    for (auto& a : active) a = rng() % 3 != 0;
    const InterchangeabilityDfa dfa = dfa_of(f, active);
    const std::string label = "round " + std::to_string(round);
    ASSERT_EQ(dfa.outputs()[0], OutputPair{}) << label;
    std::vector<std::uint32_t> live;
    for (std::uint32_t s = 0; s <= D; ++s) {
      const OutputPair& raw = (*f.raw->outputs)[(*f.raw->output_of_state)[s]];
      EXPECT_EQ(out_of(dfa, s), InterchangeabilityDfa::project_output_pair(active, raw)) << label;
      for (std::uint32_t t : out_of(dfa, s).first.values()) EXPECT_TRUE(active[t]) << label;
      if (s < D && (*f.topology->has_incoming)[s]) {
        const std::uint32_t o = (*dfa.output_of_state())[s];
        if (std::ranges::find(live, o) == live.end()) live.push_back(o);
      }
    }
    // Distinct projections only; ids follow first occurrence.
    EXPECT_EQ(std::set<OutputPair>(dfa.outputs().begin(), dfa.outputs().end()).size(), dfa.outputs().size());
    EXPECT_EQ(dfa.live_output_ids(), live) << label;
    for (std::uint32_t t = 0; t < f.terminals; ++t) {
      std::vector<std::uint32_t> expected;
      std::array<std::uint32_t, 3> counts{};
      for (std::uint32_t i = 0; i < live.size(); ++i) {
        const bool m = dfa.live_outputs()[i].first.contains(t);
        const bool fu = dfa.live_outputs()[i].second.contains(t);
        if (m || fu) expected.push_back(i), ++counts[m && fu ? 2 : m ? 0 : 1];
      }
      EXPECT_EQ(dfa.terminal_live_outputs()[t], expected) << label;
      EXPECT_EQ(dfa.terminal_output_counts()[t], counts) << label;
    }
    // A projection seed made for a superset is taken; one lacking an active
    // terminal is not.
    const OutputProjectionSeed seed{std::make_shared<const Flags>(all_active(f.terminals)), dfa.shared_outputs(),
                                    dfa.output_of_state()};
    const InterchangeabilityDfa reseeded = dfa_of(f, active, std::nullopt, seed);
    EXPECT_EQ(reseeded.outputs(), dfa.outputs()) << label;
    EXPECT_EQ(*reseeded.output_of_state(), *dfa.output_of_state()) << label;
  }
  // No terminal active: every state has the empty output.
  const Fixture f = random_fixture(rng);
  const InterchangeabilityDfa none = dfa_of(f, Flags(f.terminals, 0));
  EXPECT_EQ(none.outputs().size(), 1u);
  EXPECT_EQ(*none.output_of_state(), Array(f.topology->dead_state + 1, 0));
  EXPECT_LE(none.live_outputs().size(), 1u);
}

TEST(TiInterchangeabilityDfa, PoolRoadGivesTheSequentialRecord) {
  // The pool is decided once per process; under ctest this test has its own.
  ScopedEnv threads("QUENLOR_TI_PARALLEL_THREADS", "3");
  if (ti_certification_pool() == nullptr) GTEST_SKIP() << "the certification pool was declined earlier";
  std::mt19937 rng(1079);
  for (int round = 0; round < 50; ++round) {
    const Fixture f = random_fixture(rng);
    Flags active(f.terminals);
    for (auto& a : active) a = rng() % 2;
    const InterchangeabilityDfa sequential = dfa_of(f, active);
    ScopedEnv everything("QUENLOR_TI_PARALLEL_DFA_MIN_STATES", "0");
    const InterchangeabilityDfa pooled = dfa_of(f, active);
    EXPECT_EQ(pooled.outputs(), sequential.outputs());
    EXPECT_EQ(*pooled.output_of_state(), *sequential.output_of_state());
    EXPECT_EQ(pooled.live_output_ids(), sequential.live_output_ids());
  }
  // A stop inside a pool job reaches the caller: a seed naming an output
  // it does not have.
  ScopedEnv everything("QUENLOR_TI_PARALLEL_DFA_MIN_STATES", "0");
  const Fixture f = fixture_of({{{'x', 0}}}, {{0}}, {{}}, 1, 0, {'x'});
  const OutputProjectionSeed bad{std::make_shared<const Flags>(Flags{1}), f.raw->outputs,
                                 std::make_shared<const Array>(Array{9, 0})};
  EXPECT_THROW((void)dfa_of(f, {1}, std::nullopt, bad), InternalInvariantViolation);
}

TEST(TiInterchangeabilityDfa, SeedsServeOnlyTheirSubsets) {
  // Two states, terminal 0 on state 0 and terminal 1 on state 1.
  const Fixture f = fixture_of({{{'x', 1}}, {{'x', 0}}}, {{0}, {1}}, {{}, {}}, 2, 0, {'x'});
  const InterchangeabilityDfa full = dfa_of(f, {1, 1});
  // A bogus projection seed shows whether it was read: it names state 0's
  // output for both states.
  const auto seed_for = [&](Flags mask) {
    return OutputProjectionSeed{std::make_shared<const Flags>(std::move(mask)), full.shared_outputs(),
                                std::make_shared<const Array>(Array{1, 1, 0})};
  };
  EXPECT_EQ(out_of(dfa_of(f, {1, 1}, std::nullopt, seed_for({1, 1})), 1), out_of(full, 0));
  EXPECT_EQ(out_of(dfa_of(f, {1, 1}, std::nullopt, seed_for({1, 0})), 1), out_of(full, 1)) << "lacks terminal 1";
  EXPECT_EQ(out_of(dfa_of(f, {1, 1}, std::nullopt, seed_for({1, 1, 1})), 1), out_of(full, 1)) << "other length";
  InterchangeabilityDfa base = dfa_of(f, {1, 1});
  base.ensure_support_quotient();
  const SupportSeed support{std::make_shared<const Flags>(Flags{1, 0}), base.support_quotient()};
  EXPECT_FALSE(dfa_of(f, {1, 1}, support).support_seed().has_value());
  EXPECT_TRUE(dfa_of(f, {1, 0}, support).support_seed().has_value());
  EXPECT_EQ(dfa_of(f, {1, 0}, support).support_quotient(), base.support_quotient()) << "shared, not rebuilt";
  {
    // A seeded record's identity comes from the Moore rounds, whatever the
    // route switch says.
    ScopedEnv route("QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT", "1");
    InterchangeabilityDfa seeded = dfa_of(f, {1, 0}, support);
    (void)seeded.canonical_identity_map();
    EXPECT_TRUE(seeded.canonical_quotient().has_value());
  }
  ScopedEnv no_reuse("QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE", "");
  EXPECT_EQ(dfa_of(f, {1, 0}, support).support_quotient(), nullptr);
}

TEST(TiInterchangeabilityDfa, SwappedIdsGroupCodesAndStatistics) {
  // Outputs {0}, {1}, {2}, {0,1} over three states; swap (0, 2).
  const Fixture f =
      fixture_of({{{'x', 1}}, {{'x', 2}}, {{'x', 0}}, {}}, {{0}, {1}, {2}, {0, 1}}, {{}, {}, {}, {}}, 3, 0, {'x'});
  const InterchangeabilityDfa dfa = dfa_of(f, all_active(3));
  const auto id = [&](std::uint32_t s) { return (*dfa.output_of_state())[s]; };
  auto ids = dfa.swapped_ids(0, 2);
  EXPECT_EQ(ids.id(id(0)), id(2));
  EXPECT_EQ(ids.id(id(1)), id(1)) << "neither terminal";
  const auto L = static_cast<std::uint32_t>(dfa.outputs().size());
  EXPECT_EQ(ids.id(id(3)), L) << "{1,2} is unknown: fresh";
  EXPECT_EQ(ids.id(id(3)), L) << "answered again";
  EXPECT_EQ(ids.fresh_count(), 1u);
  // Swapping 0 and 1 leaves {0,1} and the empty output alone.
  auto other = dfa.swapped_ids(0, 1);
  EXPECT_EQ(other.id(id(3)), id(3));
  EXPECT_TRUE(dfa.output_pair_matches_swap(id(0), id(2), 0, 2));
  EXPECT_FALSE(dfa.output_pair_matches_swap(id(0), id(1), 0, 2));
  EXPECT_FALSE(dfa.swap_preserves_all_frozen_outputs(0, 1));
  // Two terminals present in the same states of each component.
  const Fixture twins = fixture_of({{{'x', 1}}, {}}, {{0, 1}, {}}, {{}, {0, 1}}, 2, 0, {'x'});
  const InterchangeabilityDfa t = dfa_of(twins, all_active(2));
  EXPECT_TRUE(t.swap_preserves_all_frozen_outputs(0, 1));
  EXPECT_TRUE(t.swap_preserves_all_frozen_outputs(1, 0));
  std::vector<std::uint32_t> sources{99};
  dfa.representative_affected_sources(0, sources);
  EXPECT_EQ(sources, (Array{2})) << "predecessors of states 0 and 3 (none)";

  // Group codes: group {0, 1, 2}, representative 0; a non-member 5.
  const Flags group{1, 1, 1};
  struct Case {
    OutputPair pair;
    bool ok;
    std::vector<std::uint64_t> code;
  };
  for (const Case& c : std::vector<Case>{
           {{{0, 5}, {}}, true, {2, 1, 5, 0, 0}},
           {{{0, 1, 2}, {5}}, true, {1, 0, 0, 1, 5}},
           {{{}, {0, 1}}, false, {0, 0}},  // two of three members in the second component
           {{{1}, {}}, false, {}},         // one member, not the representative
       }) {
    std::vector<std::uint64_t> out;
    EXPECT_EQ(dfa.normalized_group_output_code(c.pair, 0, group, 3, out), c.ok);
    EXPECT_EQ(out, c.code);
  }
  EXPECT_TRUE(InterchangeabilityDfa::normalized_group_track_equal(OutputBits{0, 5}, OutputBits{1, 5}, 0, 1, group, 3));
  EXPECT_FALSE(InterchangeabilityDfa::normalized_group_track_equal(OutputBits{0, 5}, OutputBits{0, 5}, 0, 1, group, 3));
  EXPECT_TRUE(InterchangeabilityDfa::normalized_group_track_equal(OutputBits{0, 1}, OutputBits{1, 2}, 2, 0, group, 3));
  EXPECT_FALSE(InterchangeabilityDfa::normalized_group_track_equal(OutputBits{5}, OutputBits{6}, 0, 0, group, 3));

  // Statistics: terminals past the mask are inactive; no inactive terminal
  // leaves the start hash.
  const auto stats = terminal_interchange::generic_output_pair_stats({1, 0}, {{0}, {0, 1, 7}});
  EXPECT_EQ(stats.matched_inactive_hash, 0xbb67ae8584caa73bULL);
  EXPECT_EQ(stats.matched_active, 1u);
  EXPECT_EQ(stats.matched_inactive, 0u);
  EXPECT_EQ(stats.future_active, 1u);
  EXPECT_EQ(stats.future_inactive, 2u);
  EXPECT_NE(stats.future_inactive_hash, 0xbb67ae8584caa73bULL);
  EXPECT_EQ(terminal_interchange::generic_output_pair_stats({1, 0}, {{}, {1, 7}}).future_inactive_hash,
            stats.future_inactive_hash);
}

TEST(TiSwitches, NumberAndRouteSettings) {
  for (const auto& [value, expected] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"+5", 5}, {" 0 ", 0}, {"-5", 4096}, {"+", 4096}, {"abc", 4096}, {nullptr, 4096}}) {
    ScopedEnv set("QUENLOR_TI_PARALLEL_DFA_MIN_STATES", value);
    EXPECT_EQ(InterchangeSettings::read().parallel_dfa_min_states, expected) << (value ? value : "unset");
  }
  for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{
           {nullptr, true}, {"FALSE ", false}, {"0", false}, {"no", true}, {"", true}}) {
    ScopedEnv set("QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT", value);
    EXPECT_EQ(InterchangeSettings::read().identity_from_support_quotient, expected) << (value ? value : "unset");
  }
  for (const auto& [value, expected] : std::vector<std::pair<const char*, std::uint64_t>>{
           {nullptr, 1000000}, {"0", 1000000}, {"+12", 12}}) {
    ScopedEnv set("QUENLOR_TI_SMALL_CONE_MAX_ASSIGNMENTS", value);
    EXPECT_EQ(InterchangeSettings::read().small_cone_max_assignments, expected) << (value ? value : "unset");
  }
}

TEST(TiCanonicalIdentity, RoundsNumberingAndSilentDfa) {
  // All outputs empty: one class, stable at round 1.
  const Fixture silent = fixture_of({{{'x', 1}}, {{'x', 0}}, {}}, {{}, {}, {}}, {{}, {}, {}}, 1, 0, {'x'});
  InterchangeabilityDfa s = dfa_of(silent, all_active(1));
  EXPECT_EQ(s.ensure_canonical_identity_stable_round(), 1u);
  EXPECT_EQ(s.rounds()[1].representatives, (Array{0}));
  // A seed of one class: one class after the first round, represented by
  // the seed's representative.
  auto one_class = std::make_shared<terminal_interchange::SupportQuotient>();
  one_class->class_of_state = std::make_shared<const Array>(Array{0, 0, 0, 0});
  one_class->representatives = std::make_shared<const Array>(Array{1});
  ScopedEnv no_reuse("QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE", "1");
  InterchangeabilityDfa seeded =
      dfa_of(silent, all_active(1), SupportSeed{std::make_shared<const Flags>(Flags{1}), one_class});
  ASSERT_TRUE(seeded.support_seed().has_value());
  EXPECT_EQ(seeded.support_identity_stable_partition(), std::make_pair(Array{0, 0, 0, 0}, Array{1}));
  // Without a seed, ids follow the first state of each class and each
  // representative is its smallest state.
  std::mt19937 rng(1072);
  for (int round = 0; round < 200; ++round) {
    const Fixture f = random_fixture(rng);
    InterchangeabilityDfa dfa = dfa_of(f, all_active(f.terminals));
    const std::uint32_t r = dfa.ensure_canonical_identity_stable_round();
    for (const auto& k : dfa.rounds()) {
      std::uint32_t next = 0;
      for (std::uint32_t st = 0; st < k.class_of_state.size(); ++st) {
        if (k.class_of_state[st] == next) {
          EXPECT_EQ(k.representatives[next], st);
          ++next;
        } else {
          EXPECT_LT(k.class_of_state[st], next);
        }
      }
    }
    // Signatures are hashed and compared without being built: each must
    // agree with the built signature (a swap of a terminal with itself
    // builds it), and a state's built signature finds its own class.
    for (std::size_t k = 1; k <= r; ++k) {
      const Array& previous = dfa.rounds()[k - 1].class_of_state;
      std::vector<terminal_interchange::CanonicalSignature> built;
      for (std::uint32_t st = 0; st < previous.size(); ++st) {
        terminal_interchange::SparseSwappedOutputIds same = dfa.swapped_ids(0, 0);
        built.push_back(dfa.canonical_swapped_signature_sparse(st, previous, same));
        EXPECT_EQ(dfa.canonical_identity_signature_hash(st, previous),
                  terminal_interchange::canonical_signature_hash(built.back()));
        EXPECT_EQ(dfa.canonical_round_identity_class_for_signature(dfa.rounds()[k], previous, built.back()),
                  std::optional<std::uint32_t>(dfa.rounds()[k].class_of_state[st]))
            << "round " << round << ", canonical round " << k << ", state " << st;
      }
      for (std::uint32_t p = 0; p < built.size(); ++p) {
        for (std::uint32_t q = 0; q < built.size(); ++q) {
          EXPECT_EQ(dfa.canonical_identity_signatures_equal(p, q, previous), built[p] == built[q]);
        }
      }
    }
    // Round k: equal outputs along every string of length 1 to k. Rounds
    // from 2 on are built incrementally.
    for (std::size_t k = 0; k <= r; ++k) {
      const Array& cls = dfa.rounds()[k].class_of_state;
      for (std::uint32_t p = 0; p < cls.size(); ++p) {
        for (std::uint32_t q = p + 1; q < cls.size(); ++q) {
          EXPECT_EQ(cls[p] == cls[q], naive_equivalent_within(dfa, p, q, k))
              << "round " << round << ", canonical round " << k << ", states " << p << " " << q;
        }
      }
    }
    const Array naive = naive_partition(dfa);
    EXPECT_TRUE(terminal_interchange::same_equality_partition_u32(dfa.rounds()[r].class_of_state, naive))
        << "round " << round;
    // The identity map sends every state to an equivalent representative,
    // on both routes, and the validation agrees.
    ScopedEnv validate("QUENLOR_TI_VALIDATE_SUPPORT_IDENTITY_MAP", "1");
    const auto moore = dfa.canonical_identity_map_via_moore_history().materialized();
    const auto identity = dfa.canonical_identity_map().materialized();
    EXPECT_EQ(*moore, *identity);
    for (std::uint32_t st = 0; st < f.topology->dead_state; ++st) {
      EXPECT_TRUE(naive_equivalent(dfa, st, (*identity)[st]));
    }
  }
}

TEST(TiCanonicalIdentity, IdentityRouteSwitch) {
  std::mt19937 rng(1073);
  const Fixture f = random_fixture(rng);
  {
    ScopedEnv moore("QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT", "FALSE ");
    InterchangeabilityDfa dfa = dfa_of(f, all_active(f.terminals));
    (void)dfa.canonical_identity_map();
    EXPECT_EQ(dfa.support_quotient(), nullptr);
    EXPECT_TRUE(dfa.canonical_quotient().has_value());
  }
  {
    ScopedEnv support("QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT", "no");
    InterchangeabilityDfa dfa = dfa_of(f, all_active(f.terminals));
    (void)dfa.canonical_identity_map();
    EXPECT_NE(dfa.support_quotient(), nullptr);
    EXPECT_FALSE(dfa.canonical_quotient().has_value());
  }
}

TEST(TiSupportQuotient, SeededAndUnseededAgreeWithNaiveEquivalence) {
  std::mt19937 rng(1074);
  ScopedEnv verify("QUENLOR_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY", "1");
  for (int round = 0; round < 300; ++round) {
    const Fixture f = random_fixture(rng);
    const std::string label = "round " + std::to_string(round);
    InterchangeabilityDfa full = dfa_of(f, all_active(f.terminals));
    full.ensure_support_quotient();
    const auto& q = *full.support_quotient();
    EXPECT_TRUE(terminal_interchange::same_equality_partition_u32(*q.class_of_state, naive_partition(full))) << label;
    for (std::uint32_t k = 0; k < q.class_count(); ++k) {
      EXPECT_EQ((*q.class_of_state)[(*q.representatives)[k]], k) << label;
    }
    // Fewer terminals, seeded with the finer quotient (reuse off, so the
    // seeded refinement runs): the same partition as unseeded.
    Flags fewer = all_active(f.terminals);
    fewer[rng() % f.terminals] = 0;
    ScopedEnv no_reuse("QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE", "1");
    InterchangeabilityDfa seeded =
        dfa_of(f, fewer, SupportSeed{std::make_shared<const Flags>(all_active(f.terminals)), full.support_quotient()});
    ASSERT_TRUE(seeded.support_seed().has_value());
    seeded.ensure_support_quotient();
    InterchangeabilityDfa unseeded = dfa_of(f, fewer);
    unseeded.ensure_support_quotient();
    EXPECT_TRUE(terminal_interchange::same_equality_partition_u32(*seeded.support_quotient()->class_of_state,
                                                                  *unseeded.support_quotient()->class_of_state))
        << label;
    EXPECT_TRUE(terminal_interchange::same_equality_partition_u32(*unseeded.support_quotient()->class_of_state,
                                                                  naive_partition(unseeded)))
        << label;
    // A seeded record's identity always comes from the Moore rounds, whose
    // classes follow the seed.
    EXPECT_TRUE(terminal_interchange::same_equality_partition_u32(
        seeded.rounds()[seeded.ensure_canonical_identity_stable_round()].class_of_state, naive_partition(seeded)))
        << label;
  }
}

// Verdicts and maps of the paired refinement on one DFA, every pair.
void expect_exact_certificates(InterchangeabilityDfa& dfa, std::uint32_t T, const std::string& label,
                               std::uint64_t& yes, std::uint64_t& no) {
  const std::uint32_t X = dfa.topology()->start_state;
  for (std::uint32_t x = 0; x < T; ++x) {
    for (std::uint32_t y = x + 1; y < T; ++y) {
      const std::string pair = label + ", pair " + std::to_string(x) + "/" + std::to_string(y);
      // The start's two copies alike, and every state's swapped behaviour
      // found on some state (both ways): a map has a target for every state.
      const std::uint32_t D = dfa.dead_state();
      bool naive = naive_equivalent(dfa, X, X, true, x, y);
      for (std::uint32_t s = 0; s < D && naive; ++s) {
        bool as_source = false, as_target = false;
        for (std::uint32_t t = 0; t < D; ++t) {
          as_source = as_source || naive_equivalent(dfa, s, t, true, x, y);
          as_target = as_target || naive_equivalent(dfa, t, s, true, x, y);
        }
        naive = as_source && as_target;
      }
      const auto targets = dfa.canonical_paired_hopcroft_targets(x, y);
      ASSERT_EQ(targets.has_value(), naive) << pair;
      (naive ? yes : no) += 1;
      if (targets) expect_interchange_map(dfa, *targets, x, y, pair);
      const auto map = dfa.canonical_paired_hopcroft_interchange_map(x, y);
      ASSERT_EQ(map.has_value(), naive) << pair << (dfa.topology()->raw_to_state ? " (raw links)" : "");
      if (dfa.topology()->raw_to_state == nullptr) {
        if (map) {
          EXPECT_EQ(*map->materialized(), *targets) << pair;
        }
      } else if (targets) {
        // Stated on raw states; absent when a target has no raw state.
        const auto raw = dfa.topology()->scanner_map_from_state_targets(*targets);
        ASSERT_EQ(map.has_value(), raw.has_value()) << pair;
        if (map) {
          EXPECT_EQ(*map->materialized(), *raw->materialized()) << pair;
        }
      } else {
        EXPECT_FALSE(map.has_value()) << pair;
      }
      if (dfa.swap_preserves_all_frozen_outputs(x, y)) {
        EXPECT_TRUE(naive) << pair << ": frozen outputs";
        if (targets && dfa.topology()->raw_representatives == nullptr) {
          // Both copies refine alike: each state goes to the smallest state
          // of its own class.
          for (std::uint32_t s = 0; s < D; ++s) {
            std::uint32_t smallest = 0;
            while (!naive_equivalent(dfa, s, smallest)) ++smallest;
            EXPECT_EQ((*targets)[s], smallest) << pair << ": state " << s;
          }
        }
        if (dfa.topology()->raw_to_state == nullptr) {
          expect_interchange_map(dfa, *dfa.canonical_identity_map().materialized(), x, y, pair + " identity");
        }
      }
    }
  }
}

TEST(TiPairedRefinement, VerdictIsNaiveBisimulationOnRandomTokenizers) {
  std::mt19937 rng(1075);
  std::uint64_t yes = 0, no = 0, tokenizers = 0;
  while (tokenizers < 1000) {
    const std::uint32_t T = 2 + rng() % 4;
    const std::vector<Expr> exprs = random_terminals(rng, T);
    const bool epsilon = rng() % 2;
    const Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, epsilon);
    if (tokenizer.num_states() > 12) continue;
    ++tokenizers;
    const std::string bytes = rng() % 2 ? "xy" : (rng() % 2 ? "xyz" : "yz");
    TiDiscoveryContext context = context_of(tokenizer, bytes);
    InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(all_active(T), context);
    expect_exact_certificates(dfa, T, "tokenizer " + std::to_string(tokenizers), yes, no);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Both verdicts occur often enough to mean something.
  EXPECT_GT(yes, 50u) << no;
  EXPECT_GT(no, 300u) << yes;
}

TEST(TiPairedRefinement, VerdictIsNaiveBisimulationOnRandomTopologies) {
  std::mt19937 rng(1076);
  std::uint64_t yes = 0, no = 0;
  for (int round = 0; round < 1000; ++round) {
    const Fixture f = random_fixture(rng);
    InterchangeabilityDfa dfa = dfa_of(f, all_active(f.terminals));
    expect_exact_certificates(dfa, f.terminals, "topology " + std::to_string(round), yes, no);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(yes, 100u) << no;
  EXPECT_GT(no, 100u) << yes;
}

TEST(TiPairedRefinement, TwoPrefixedTerminalsExchangeTheirInteriors) {
  // A = "a"[xy]+, B = "b"[xy]+ over {x, y}: a and b are not selected, so
  // the two interiors are separate islands with equal shapes.
  const std::vector<Expr> exprs = {Expr::seq({Expr::u8seq("a"), Expr::repeat(chars("xy"), 1, std::nullopt)}),
                                   Expr::seq({Expr::u8seq("b"), Expr::repeat(chars("xy"), 1, std::nullopt)})};
  const Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, false);
  TiDiscoveryContext context = context_of(tokenizer, "xy");
  EXPECT_EQ(context.root_signatures()[0], context.root_signatures()[1]);
  InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(all_active(2), context);
  const auto targets = dfa.canonical_paired_hopcroft_targets(0, 1);
  ASSERT_TRUE(targets.has_value());
  expect_interchange_map(dfa, *targets, 0, 1, "A/B");
  // States seeing A go to states seeing B.
  const std::uint32_t D = context.topology()->dead_state;
  bool moved = false;
  for (std::uint32_t s = 0; s < D; ++s) {
    if (out_of(dfa, s).second.contains(0)) {
      EXPECT_TRUE(out_of(dfa, (*targets)[s]).second.contains(1)) << s;
      moved = true;
    }
  }
  EXPECT_TRUE(moved);

  // The same pair by the small-cone search: the A interior against the B
  // interior, every other state fixed.
  Array left, right, fixed;
  for (std::uint32_t s = 0; s < D; ++s) {
    const OutputPair& o = out_of(dfa, s);
    const bool a = o.first.contains(0) || o.second.contains(0);
    const bool b = o.first.contains(1) || o.second.contains(1);
    (a && !b) ? left.push_back(s) : (b && !a) ? right.push_back(s) : fixed.push_back(s);
  }
  ASSERT_EQ(left.size(), right.size());
  const auto left_index = cone::index_of(left), right_index = cone::index_of(right);
  const std::unordered_set<std::uint32_t> fixed_set(fixed.begin(), fixed.end());
  std::unordered_map<std::uint64_t, bool> cache;
  std::optional<std::vector<std::uint64_t>> result;
  cone::SearchContext ctx{left.size(), &left, &left_index, &right, &right_index, &fixed, &fixed_set, &dfa, &cache,
                          0, 1, &result, 1000000, 0};
  std::vector<std::uint64_t> order(left.size());
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::vector<std::vector<std::uint64_t>> candidates(left.size(), order);
  std::vector<std::uint64_t> assignment(left.size(), cone::kUnassigned);
  std::vector<std::uint8_t> used(right.size(), 0);
  ASSERT_TRUE(cone::search(0, order, candidates, assignment, used, ctx));
  ASSERT_TRUE(result.has_value());
  std::vector<std::uint64_t> inverse(right.size());
  for (std::uint64_t i = 0; i < result->size(); ++i) inverse[(*result)[i]] = i;
  Array sigma(D);
  for (std::uint32_t s = 0; s < D; ++s) sigma[s] = cone::assignment_state_map(s, ctx, *result, inverse);
  expect_interchange_map(dfa, sigma, 0, 1, "small cone");
  // A budget of no assignment gives up without a map and leaves the
  // vectors as given.
  std::optional<std::vector<std::uint64_t>> none;
  cone::SearchContext starved = ctx;
  starved.result = &none;
  starved.max_assignments = 1;
  starved.checked_assignments = 1;
  std::vector<std::uint64_t> fresh(left.size(), cone::kUnassigned);
  std::vector<std::uint8_t> unused(right.size(), 0);
  EXPECT_FALSE(cone::search(0, order, candidates, fresh, unused, starved));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(fresh, std::vector<std::uint64_t>(left.size(), cone::kUnassigned));
  EXPECT_EQ(unused, std::vector<std::uint8_t>(right.size(), 0));
}

TEST(TiSmallConeSearch, EnumerationEdgeCases) {
  // 0 (start) -x-> 1, 1 -x-> 3; 2 -x-> 4, 3 and 4 silent and alike; state 1
  // sees terminal 0, state 2 terminal 1 (their outputs are their own).
  const Fixture f = fixture_of({{}, {{'x', 3}}, {{'x', 4}}, {{'x', 3}}, {{'x', 4}}}, {{}, {0}, {1}, {}, {}},
                               {{}, {}, {}, {}, {}}, 2, 0, {'x'});
  const InterchangeabilityDfa dfa = dfa_of(f, all_active(2));
  const Array left{1}, right{2}, fixed{};
  const auto li = cone::index_of(left), ri = cone::index_of(right);
  const std::unordered_set<std::uint32_t> fs;
  std::unordered_map<std::uint64_t, bool> cache;
  std::optional<std::vector<std::uint64_t>> result = std::vector<std::uint64_t>{7, 7};
  auto run = [&](const Array& l, const Array& r, const std::vector<std::vector<std::uint64_t>>& candidates,
                 std::uint32_t a, std::uint32_t b) {
    const auto lx = cone::index_of(l), rx = cone::index_of(r);
    cone::SearchContext ctx{r.size(), &l, &lx, &r, &rx, &fixed, &fs, &dfa, &cache, a, b, &result, 1000000, 0};
    std::vector<std::uint64_t> order(l.size());
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::uint64_t> assignment(l.size(), cone::kUnassigned);
    std::vector<std::uint8_t> used(r.size(), 0);
    const bool found = cone::search(0, order, candidates, assignment, used, ctx);
    return std::make_pair(found, ctx.checked_assignments);
  };
  // One state each, one candidate: one assignment checked; 3 and 4 differ
  // but are equivalent, proved and cached.
  EXPECT_EQ(run(left, right, {{0}}, 0, 1), std::make_pair(true, std::uint64_t{1}));
  EXPECT_EQ(result, (std::vector<std::uint64_t>{0})) << "a success replaces the stored list";
  EXPECT_EQ(cache.at((3ull << 32) | 4), true);
  // Two left positions whose only candidate is the same right position:
  // no complete assignment.
  EXPECT_EQ(run({1, 3}, {2, 4}, {{0}, {0}}, 0, 1), std::make_pair(false, std::uint64_t{0}));
  // Moving the start state is refused.
  EXPECT_FALSE(run({0}, {3}, {{0}}, 0, 1).first);
  // A failed exploration caches only its starting pair as false: 1 and 2
  // outside the cones, seen from 3 and 4 swapped in.
  const Fixture g = fixture_of({{}, {{'x', 3}}, {{'x', 4}}, {{'x', 1}}, {{'x', 2}}}, {{}, {0}, {1}, {}, {}},
                               {{}, {}, {}, {}, {}}, 2, 0, {'x'});
  const InterchangeabilityDfa gd = dfa_of(g, all_active(2));
  const Array l{3}, r{4};
  const auto lx = cone::index_of(l), rx = cone::index_of(r);
  std::unordered_map<std::uint64_t, bool> gcache;
  cone::SearchContext ctx{1, &l, &lx, &r, &rx, &fixed, &fs, &gd, &gcache, 0, 0, &result, 1000000, 0};
  std::vector<std::uint64_t> assignment{cone::kUnassigned};
  std::vector<std::uint8_t> used{0};
  EXPECT_FALSE(cone::search(0, {0}, {{0}}, assignment, used, ctx));
  EXPECT_EQ(gcache, (std::unordered_map<std::uint64_t, bool>{{(1ull << 32) | 2, false}}));
}

// A start state, an island M of k states and its mirror M' (terminals 0
// and 1 exchanged in every output), each leading into its own copy of a
// two-state tail whose outputs the swap leaves alone; `perturb` changes
// one output of M'.
Fixture mirrored_fixture(std::mt19937& rng, std::uint32_t k, bool perturb) {
  const std::uint32_t T = 3;
  const std::uint32_t tail_a = 1 + 2 * k, tail_b = tail_a + 2;
  const std::uint32_t D = tail_b + 2;
  std::vector<std::vector<TopologyTransition>> rows(D);
  U32Lists matched(D), future(D);
  const std::vector<std::uint8_t> bytes{'x', 'y'};
  auto swap01 = [](std::vector<std::uint32_t> v) {
    for (std::uint32_t& t : v) t = t == 0 ? 1 : t == 1 ? 0 : t;
    std::sort(v.begin(), v.end());
    return v;
  };
  for (std::uint32_t i = 0; i < k; ++i) {
    const std::uint32_t m = 1 + i, mirror = 1 + k + i;
    for (std::uint8_t b : bytes) {
      const std::uint32_t pick = rng() % (k + 2);
      if (pick == k + 1) continue;
      const std::uint32_t to = pick < k ? 1 + pick : tail_a;
      rows[m].push_back({b, to});
      rows[mirror].push_back({b, pick < k ? 1 + k + pick : tail_b});
    }
    matched[m] = random_subset(rng, T, 30);
    future[m] = random_subset(rng, T, 40);
    matched[mirror] = swap01(matched[m]);
    future[mirror] = swap01(future[m]);
  }
  for (std::uint32_t tail : {tail_a, tail_b}) {
    rows[tail] = {{'x', tail + 1}};
    rows[tail + 1] = {{'y', tail}};
    matched[tail + 1] = {2};
  }
  if (perturb) future[1 + k + rng() % k].push_back(2);
  for (auto& row : future) {
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
  }
  return fixture_of(rows, matched, future, T, 0, bytes);
}

TEST(TiSmallConeSearch, MirroredIslandsAgainstTheExactCertificate) {
  std::mt19937 rng(1080);
  std::uint64_t found = 0;
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t k = 1 + rng() % 4;
    const bool perturb = rng() % 3 == 0;
    const Fixture f = mirrored_fixture(rng, k, perturb);
    InterchangeabilityDfa dfa = dfa_of(f, all_active(3));
    const std::string label = "round " + std::to_string(round);
    Array left, right;
    for (std::uint32_t i = 0; i < k; ++i) left.push_back(1 + i), right.push_back(1 + k + i);
    const Array fixed{0};
    const auto li = cone::index_of(left), ri = cone::index_of(right);
    const std::unordered_set<std::uint32_t> fs(fixed.begin(), fixed.end());
    std::unordered_map<std::uint64_t, bool> cache;
    std::optional<std::vector<std::uint64_t>> result;
    cone::SearchContext ctx{k, &left, &li, &right, &ri, &fixed, &fs, &dfa, &cache, 0, 1, &result, 1000000, 0};
    std::vector<std::uint64_t> order(k);
    for (std::uint64_t i = 0; i < k; ++i) order[i] = i;
    std::vector<std::uint64_t> assignment(k, cone::kUnassigned);
    std::vector<std::uint8_t> used(k, 0);
    const bool ok = cone::search(0, order, std::vector<std::vector<std::uint64_t>>(k, order), assignment, used, ctx);
    if (!perturb) EXPECT_TRUE(ok) << label << ": the mirror itself is an assignment";
    if (!ok) {
      EXPECT_EQ(assignment, std::vector<std::uint64_t>(k, cone::kUnassigned)) << label;
      EXPECT_EQ(used, std::vector<std::uint8_t>(k, 0)) << label;
      continue;
    }
    ++found;
    std::vector<std::uint64_t> inverse(k);
    for (std::uint64_t i = 0; i < k; ++i) inverse[(*result)[i]] = i;
    Array sigma(f.topology->dead_state);
    for (std::uint32_t st = 0; st < sigma.size(); ++st) {
      sigma[st] = cone::assignment_state_map(st, ctx, *result, inverse);
    }
    expect_interchange_map(dfa, sigma, 0, 1, label);
    EXPECT_TRUE(dfa.canonical_paired_hopcroft_targets(0, 1).has_value()) << label;
    // The two tails are outside the cones, told equivalent and cached.
    const std::uint32_t tail_a = 1 + 2 * k;
    if (cache.contains((static_cast<std::uint64_t>(tail_a) << 32) | (tail_a + 2))) {
      EXPECT_TRUE(cache.at((static_cast<std::uint64_t>(tail_a) << 32) | (tail_a + 2))) << label;
    }
  }
  EXPECT_GT(found, 150u);
}

TEST(TiTerminalSupports, SupportsAndConesAgainstNaiveReadings) {
  std::mt19937 rng(1077);
  for (int round = 0; round < 300; ++round) {
    const Fixture f = random_fixture(rng);
    const std::string label = "round " + std::to_string(round);
    InterchangeabilityDfa dfa = dfa_of(f, all_active(f.terminals));
    dfa.ensure_support_quotient();
    dfa.prebuild_certification_state();
    const auto& q = *dfa.support_quotient();
    const Array& cls = *q.class_of_state;
    const RestrictedTopology& topology = *f.topology;
    const std::uint32_t D = topology.dead_state;
    for (std::uint32_t t = 0; t < f.terminals; ++t) {
      // Sides per class: a class member has a transition into a state with
      // t in the first (1) or second (2) component.
      std::map<std::uint32_t, std::uint8_t> sides;
      for (std::uint32_t s = 0; s < D; ++s) {
        for (const TopologyTransition& tr : topology.row(s)) {
          if (std::ranges::count((*f.raw->matched_rows)[tr.destination], t)) sides[cls[s]] |= 1;
          if (std::ranges::count((*f.raw->future_rows)[tr.destination], t)) sides[cls[s]] |= 2;
        }
      }
      const TerminalSupport expected(sides.begin(), sides.end());
      // The same read off the class representatives alone: the quotient is
      // transition-stable, so a representative sees what its members see.
      std::map<std::uint32_t, std::uint8_t> by_representative;
      for (std::uint32_t k = 0; k < q.class_count(); ++k) {
        const std::uint32_t rep = (*q.representatives)[k];
        if (rep == D) continue;
        for (const TopologyTransition& tr : topology.row(rep)) {
          if (std::ranges::count((*f.raw->matched_rows)[tr.destination], t)) by_representative[k] |= 1;
          if (std::ranges::count((*f.raw->future_rows)[tr.destination], t)) by_representative[k] |= 2;
        }
      }
      EXPECT_EQ(by_representative, sides) << label << " terminal " << t;
      dfa.ensure_terminal_quotient_output_support(t);
      EXPECT_EQ(*(*dfa.terminal_quotient_output_supports())[t], expected) << label << " terminal " << t;
      EXPECT_EQ(dfa.terminal_support_parallel(t), expected) << label << " terminal " << t;
      // The cone: classes with a state reaching, in one or more steps, a
      // state whose output holds t.
      terminal_interchange::TerminalCone naive;
      for (std::uint32_t k = 0; k < q.class_count(); ++k) {
        bool reaches = false;
        for (std::uint32_t s = 0; s < D && !reaches; ++s) {
          if (cls[s] != k) continue;
          std::vector<std::uint8_t> seen(D, 0);
          std::vector<std::uint32_t> stack{s};
          while (!stack.empty() && !reaches) {
            const std::uint32_t u = stack.back();
            stack.pop_back();
            for (const TopologyTransition& tr : topology.row(u)) {
              const std::uint32_t v = tr.destination;
              if (std::ranges::count((*f.raw->matched_rows)[v], t) || std::ranges::count((*f.raw->future_rows)[v], t)) {
                reaches = true;
              }
              if (!seen[v]) seen[v] = 1, stack.push_back(v);
            }
          }
        }
        if (reaches) naive.push_back(k);
      }
      EXPECT_EQ(dfa.support_quotient_terminal_cone(q, t), naive) << label << " terminal " << t;
    }
    const std::vector<std::uint32_t> all = [&] {
      Array a(f.terminals);
      for (std::uint32_t t = 0; t < f.terminals; ++t) a[t] = t;
      return a;
    }();
    EXPECT_TRUE(dfa.terminals_missing_quotient_output_support(all).empty());
  }
  // The parallel cells are sized by the round driver first and need the
  // quotient built.
  std::mt19937 again(1078);
  const Fixture f = random_fixture(again);
  InterchangeabilityDfa unsized = dfa_of(f, all_active(f.terminals));
  try {
    (void)unsized.terminal_support_parallel(0);
    FAIL();
  } catch (const InternalInvariantViolation& stop) {
    EXPECT_EQ(stop.message(), "parallel terminal supports sized before certification loop");
  }
  unsized.prebuild_certification_state();
  try {
    (void)unsized.terminal_support_parallel(0);
    FAIL();
  } catch (const InternalInvariantViolation& stop) {
    EXPECT_EQ(stop.message(), "support quotient pre-built");
  }
  EXPECT_EQ(unsized.terminals_missing_quotient_output_support(std::vector<std::uint32_t>{1, 0}), (Array{1, 0}));
}

}  // namespace terminal_interchange_dfa_test
}  // namespace quenlor::terminal_dwa
