#include "quenlor/weighted_automata/token_nwa.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "weighted_reference.h"

namespace quenlor::weighted_automata {
namespace {

using test_support::ScopedEnv;
using weight::SharedTokenSet;
using weight::TokenSet;

using testing::uniform;

NWA with_states(std::size_t n, std::vector<std::uint32_t> starts = {0}) {
  NWA nwa;
  for (std::size_t i = 0; i < n; ++i) nwa.add_state();
  nwa.set_start_states(std::move(starts));
  return nwa;
}

std::string nwa_error_of(const Expected<NWA, std::string>& r) { return r.has_value() ? "no error" : r.error(); }

NWA ok(Expected<NWA, std::string> r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.has_value() ? std::move(*r) : NWA();
}

// The profile switches are unset unless a test sets them.
struct QuietProfiles {
  ScopedEnv a{"QUENLOR_PROFILE_COMPILE", nullptr}, b{"QUENLOR_PROFILE_COMPILE_SUMMARY", nullptr},
      c{"QUENLOR_PROFILE_TOKEN_NWA_MINIMIZE", nullptr}, d{"QUENLOR_PROFILE_TOKEN_NWA_QUOTIENT_PARTS", nullptr},
      e{"QUENLOR_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED", nullptr};
};

TEST(TokenNwa, DeterminismTest) {
  const Weight w = uniform(0, 1, 0, 9), overlapping = uniform(1, 2, 5, 5), apart = uniform(2, 3, 0, 9);
  struct Case {
    const char* name;
    bool same_target;
    Weight second;
    bool epsilon;
    bool expected;
  };
  for (const Case& c : {Case{"same target, overlapping", true, overlapping, false, false},
                        Case{"other target, overlapping", false, overlapping, false, false},
                        Case{"same target, disjoint", true, apart, false, true},
                        Case{"epsilon edge", false, apart, true, false}}) {
    NWA nwa = with_states(3);
    nwa.add_transition(0, 1, 1, w);
    nwa.add_transition(0, 1, c.same_target ? 1 : 2, c.second);
    if (c.epsilon) nwa.add_epsilon(1, 2, w);
    EXPECT_EQ(is_token_deterministic_epsilon_free(nwa), c.expected) << c.name;
  }
  EXPECT_TRUE(is_token_deterministic_epsilon_free(NWA()));
}

TEST(TokenNwa, Errors) {
  const QuietProfiles quiet;
  const Weight w = uniform(0, 0, 0, 0);
  NWA eps_out = with_states(1), label_out = with_states(1), eps_cycle = with_states(2), label_cycle = with_states(2),
      with_eps = with_states(2);
  eps_out.add_epsilon(0, 5, w);
  label_out.add_transition(0, 1, 5, w);
  eps_cycle.add_epsilon(0, 1, w);
  eps_cycle.add_epsilon(1, 0, w);
  label_cycle.add_transition(0, 1, 1, w);
  label_cycle.add_transition(1, 1, 0, w);
  with_eps.add_epsilon(0, 1, w);
  EXPECT_EQ(nwa_error_of(eliminate_acyclic_epsilons(eps_out)), "epsilon target out of range");
  EXPECT_EQ(nwa_error_of(eliminate_acyclic_epsilons(label_out)), "transition target out of range");
  EXPECT_EQ(nwa_error_of(eliminate_acyclic_epsilons(eps_cycle)), "epsilon elimination requires an acyclic NWA");
  const std::string minimize = "token-deterministic NWA minimization requires an acyclic epsilon-free automaton";
  const std::string quotient = "source-domain token NWA quotient requires an acyclic epsilon-free automaton";
  for (const NWA* nwa : {&label_out, &label_cycle, &with_eps}) {
    EXPECT_EQ(nwa_error_of(minimize_token_deterministic_nwa_owned(*nwa)), minimize);
    EXPECT_EQ(nwa_error_of(quotient_disjoint_source_nwa_owned(*nwa, std::vector<std::optional<std::uint64_t>>(
                                                                     nwa->states().size()))),
              quotient);
  }
  EXPECT_EQ(nwa_error_of(quotient_disjoint_source_nwa_owned(with_states(2), {std::nullopt})),
            "token-deterministic NWA source metadata length mismatch");
  EXPECT_EQ(ok(minimize_token_deterministic_nwa_owned(NWA())).states().size(), 0u);
  EXPECT_EQ(ok(quotient_disjoint_source_nwa_owned(NWA(), {})).states().size(), 0u);
}

TEST(TokenNwa, EpsilonEliminationCases) {
  const Weight e1 = uniform(0, 3, 0, 9), e2 = uniform(1, 5, 5, 20), f = uniform(0, 9, 7, 7);
  // An epsilon chain into a final state.
  NWA chain = with_states(3);
  chain.add_epsilon(0, 1, e1);
  chain.add_epsilon(1, 2, e2);
  chain.set_final_weight(2, f);
  const NWA out = ok(eliminate_acyclic_epsilons(chain));
  EXPECT_EQ(out.states()[0].final_weight, e1.intersection(e2).intersection(f));
  EXPECT_TRUE(out.states()[0].epsilons.empty());
  // An empty epsilon weight contributes nothing: no final weight, no edges.
  NWA dead = with_states(3);
  dead.add_epsilon(0, 1, Weight::empty());
  dead.add_transition(1, 4, 2, e1);
  dead.set_final_weight(1, f);
  const NWA none = ok(eliminate_acyclic_epsilons(dead));
  EXPECT_FALSE(none.states()[0].final_weight.has_value());
  EXPECT_TRUE(none.states()[0].transitions.empty());
}

TEST(TokenNwa, EpsilonEliminationKeepsEveryWeight) {
  std::mt19937 rng(21205);
  testing::WeightPool weights(rng);
  for (int round = 0; round < 1500; ++round) {
    const NWA nwa = testing::random_acyclic_nwa(rng, weights, 25);
    const NWA out = ok(eliminate_acyclic_epsilons(nwa));
    for (const NWAState& s : out.states()) ASSERT_TRUE(s.epsilons.empty());
    ASSERT_TRUE(testing::same_weights(nwa, out)) << round;
  }
}

// Token-deterministic NWAs: each label's targets split one weight among them
// by TSID and by token halves, so their weights are pairwise disjoint. Few
// distinct weights make mergeable states common.
NWA random_token_nwa(std::mt19937& rng, std::uint32_t max_states) {
  const std::uint32_t n = 1 + rng() % max_states;
  NWA nwa = with_states(n, {});
  static const SharedTokenSet kLow = weight::shared_rangeset(TokenSet::from_ranges({{0, 19}}));
  static const SharedTokenSet kHigh = weight::shared_rangeset(TokenSet::from_ranges({{20, 39}}));
  static const SharedTokenSet kSome = weight::shared_rangeset(TokenSet::from_ranges({{5, 25}}));
  const SharedTokenSet sets[] = {kLow, kHigh, kSome};
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 3 == 0) {
      nwa.set_final_weight(s, rng() % 4 == 0 ? Weight::all() : uniform(0, rng() % 4, 0, 10 + rng() % 30));
    }
    if (s + 1 == n) continue;
    for (std::int32_t label = 0; label < 2; ++label) {
      const std::uint32_t k = rng() % 3;
      if (k == 0) continue;
      std::vector<std::uint32_t> targets;
      for (std::uint32_t i = 0; i < k; ++i) targets.push_back(s + 1 + rng() % std::min<std::uint32_t>(n - s - 1, 4));
      if (k == 1 && rng() % 4 == 0) {
        nwa.add_transition(s, label, targets[0], Weight::all());
        continue;
      }
      // Per target, the (TSID, set) pairs it receives.
      std::vector<std::vector<std::pair<std::uint32_t, SharedTokenSet>>> parts(k);
      for (std::uint32_t tsid = 0; tsid < 4; ++tsid) {
        if (rng() % 4 == 0) continue;
        if (rng() % 3 == 0 && k > 1) {
          parts[0].emplace_back(tsid, kLow);
          parts[1].emplace_back(tsid, kHigh);
        } else {
          parts[rng() % k].emplace_back(tsid, sets[rng() % 3]);
        }
      }
      for (std::uint32_t i = 0; i < k; ++i) {
        Weight w = Weight::from_per_tsid_shared(parts[i]);
        if (!w.is_empty()) nwa.add_transition(s, label, targets[i], w);
      }
    }
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t k = 1 + rng() % 2; k > 0; --k) starts.push_back(rng() % std::min<std::uint32_t>(n, 3));
  nwa.set_start_states(std::move(starts));
  return nwa;
}

TEST(TokenNwa, MinimizationKeepsEveryWeight) {
  const QuietProfiles quiet;
  std::mt19937 rng(2120);
  std::size_t input_states = 0, output_states = 0;
  for (int round = 0; round < 2000; ++round) {
    const NWA nwa = random_token_nwa(rng, 20);
    ASSERT_TRUE(is_token_deterministic_epsilon_free(nwa));
    const NWA small = ok(minimize_token_deterministic_nwa_owned(nwa));
    ASSERT_TRUE(testing::same_weights(nwa, small)) << round;
    ASSERT_LE(small.states().size(), nwa.states().size());
    input_states += nwa.states().size();
    output_states += small.states().size();
    // The output is trimmed: minimizing it again without the push keeps the
    // weights too.
    const ScopedEnv trimmed("QUENLOR_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED", "");
    const NWA again = ok(minimize_token_deterministic_nwa_owned(small));
    ASSERT_TRUE(testing::same_weights(nwa, again)) << round;
    ASSERT_LE(again.states().size(), small.states().size());
    // An input wrongly declared trimmed still yields an automaton.
    (void)ok(minimize_token_deterministic_nwa_owned(nwa));
  }
  // Merges happen.
  EXPECT_LT(output_states * 10, input_states * 9);
}

struct Edge {
  std::uint32_t source;
  std::int32_t label;
  std::uint32_t target;
  Weight weight;
};

NWA build(std::size_t n, std::vector<std::uint32_t> starts, const std::vector<Edge>& edges,
          const std::vector<std::pair<std::uint32_t, Weight>>& finals) {
  NWA nwa = with_states(n, std::move(starts));
  for (const Edge& e : edges) nwa.add_transition(e.source, e.label, e.target, e.weight);
  for (const auto& [s, w] : finals) nwa.set_final_weight(s, w);
  return nwa;
}

TEST(TokenNwa, MinimizationCases) {
  const QuietProfiles quiet;
  const Weight a = uniform(0, 0, 0, 9), b = uniform(1, 1, 0, 9), ab = uniform(0, 1, 0, 9);
  struct Case {
    const char* name;
    NWA nwa;
    std::size_t states;
  };
  const Case cases[] = {
      // Both start states map to the one class of the three leaves; the
      // out-of-range start vanishes.
      {"leaves with one final weight", build(3, {0, 1, 7}, {}, {{0, a}, {1, a}, {2, a}}), 1},
      // 1 lives on TSID 0 and 3 on TSID 1 after the push: all three differ
      // only outside the overlaps of their domains; the leaves agree on
      // TSID 1.
      {"differences outside the overlap",
       build(6, {0}, {{0, 1, 1, a}, {0, 2, 2, ab}, {0, 3, 3, ab}, {1, 5, 4, a}, {2, 5, 4, ab}, {3, 5, 5, ab}},
             {{4, ab}, {5, b}}),
       3},
      {"difference inside the overlap",
       build(4, {0}, {{0, 1, 1, ab}, {0, 2, 2, ab}, {1, 5, 3, ab}, {2, 6, 3, ab}}, {{3, ab}}), 4},
      // 1 (TSID 0) and 2 (TSID 1) share a group; 3 agrees with 1 on TSID 0
      // but not with 2 on TSID 1 and opens a group of its own.
      {"compatible with the first member only",
       build(5, {0}, {{0, 1, 1, a}, {0, 2, 2, b}, {0, 3, 3, ab}, {1, 5, 4, a}, {2, 6, 4, b}, {3, 5, 4, ab}},
             {{4, ab}}),
       4},
      // A start state is entered with the full weight: merged with the
      // non-start state 3 (equal height, disjoint domain), it would accept
      // [1] with a ∪ b instead of a.
      {"start and non-start state",
       build(5, {0, 2}, {{0, 1, 1, a}, {2, 7, 3, b}, {3, 1, 4, b}}, {{1, a}, {4, b}}), 4},
  };
  for (const Case& c : cases) {
    const NWA out = ok(minimize_token_deterministic_nwa_owned(c.nwa));
    EXPECT_TRUE(testing::same_weights(c.nwa, out)) << c.name;
    EXPECT_EQ(out.states().size(), c.states) << c.name;
  }
  EXPECT_EQ(ok(minimize_token_deterministic_nwa_owned(cases[0].nwa)).start_states(),
            (std::vector<std::uint32_t>{0, 0}));
  const NWA grouped = ok(minimize_token_deterministic_nwa_owned(cases[3].nwa));
  const auto& start_row = grouped.states()[grouped.start_states()[0]].transitions;
  EXPECT_EQ(start_row.at(1)[0].target, start_row.at(2)[0].target);
  EXPECT_NE(start_row.at(1)[0].target, start_row.at(3)[0].target);
  // The quotient keeps that start state apart too.
  const NWA quotient = ok(quotient_disjoint_source_nwa_owned(cases[4].nwa, {1, 1, 2, 2, 2}));
  EXPECT_TRUE(testing::same_weights(cases[4].nwa, quotient));
  EXPECT_EQ(quotient.states().size(), 4u);
}

TEST(TokenNwa, QuotientGroupsBySource) {
  const QuietProfiles quiet;
  NWA nwa = with_states(4, {0});
  for (std::uint32_t t = 1; t <= 3; ++t) {
    nwa.add_transition(0, static_cast<std::int32_t>(t), t, uniform(t, t, 0, 5));
    nwa.set_final_weight(t, uniform(t, t, 0, 9));
  }
  const NWA out = ok(quotient_disjoint_source_nwa_owned(nwa, {std::nullopt, 10, 10, 11}));
  ASSERT_EQ(out.states().size(), 3u);
  // Leaves: {first, third} then {second}; the start comes last.
  EXPECT_EQ(out.start_states(), (std::vector<std::uint32_t>{2}));
  const auto& row = out.states()[2].transitions;
  EXPECT_EQ(row.at(1)[0].target, 0u);
  EXPECT_EQ(row.at(2)[0].target, 1u);
  EXPECT_EQ(row.at(3)[0].target, 0u);
  EXPECT_TRUE(testing::same_weights(nwa, out));
}

// Sources own one TSID each, so their weights are pairwise disjoint.
TEST(TokenNwa, QuotientKeepsWeightsOfDisjointSources) {
  const QuietProfiles quiet;
  std::mt19937 rng(5);
  for (int round = 0; round < 800; ++round) {
    NWA whole;
    std::vector<std::uint32_t> starts;
    std::vector<std::optional<std::uint64_t>> sources;
    const std::uint32_t k = 1 + rng() % 4;
    for (std::uint32_t source = 0; source < k; ++source) {
      NWA part = with_states(1 + rng() % 8, {0});
      const std::uint32_t n = static_cast<std::uint32_t>(part.states().size());
      auto w = [&] { return uniform(source, source, rng() % 10, 10 + rng() % 10); };
      for (std::uint32_t s = 0; s < n; ++s) {
        if (rng() % 3 == 0) part.set_final_weight(s, w());
        for (std::uint32_t e = s + 1 < n ? rng() % 3 : 0; e > 0; --e) {
          part.add_transition(s, static_cast<std::int32_t>(rng() % 3), s + 1 + rng() % (n - s - 1), w());
        }
      }
      starts = whole.union_in_place(part, starts);
      for (std::uint32_t s = 0; s < n; ++s) sources.push_back(rng() % 8 == 0 ? std::nullopt : std::optional(source));
    }
    whole.set_start_states(starts);
    const NWA out = ok(quotient_disjoint_source_nwa_owned(whole, sources));
    ASSERT_TRUE(testing::same_weights(whole, out)) << round;
    ASSERT_LE(out.states().size(), whole.states().size());
  }
}

TEST(TokenNwa, ProfileLines) {
  const QuietProfiles quiet;
  const Weight w = uniform(0, 0, 0, 9);
  NWA nwa = with_states(2);
  nwa.add_transition(0, 1, 1, w);
  nwa.set_final_weight(1, w);
  {
    const ScopedEnv on("QUENLOR_PROFILE_TOKEN_NWA_MINIMIZE", "");
    const ScopedEnv trimmed("QUENLOR_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED", "");
    ::testing::internal::CaptureStderr();
    (void)ok(minimize_token_deterministic_nwa_owned(nwa));
    (void)ok(quotient_disjoint_source_nwa_owned(nwa, {1, 2}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[quenlor/profile][token_deterministic_nwa_minimize] input_states=2 input_transitions=1 "
                        "push_skipped=true push_ms=",
                        0),
              0u)
        << err;
    for (const char* key :
         {" push_branch_intersections=0 ", " push_noop_hits=", " push_subset_checks=", " push_subset_hits=",
          " push_subset_ms=", " push_intersection_cache_hits=", " push_intersection_cache_misses=",
          " push_reachable_parts=", " push_unique_reachable_parts=", " push_union_ms=", " color_ms=",
          " output_states=2 output_transitions=1 total_ms=",
          "\n[quenlor/profile][token_deterministic_nwa_source_quotient] input_states=2 input_transitions=1 groups=2 "
          "merged_states=2 branch_parts=1 grouping_ms=",
          " reconstruction_ms=", " output_states=2 output_transitions=1 total_ms="}) {
      EXPECT_NE(err.find(key), std::string::npos) << key;
    }
  }
  // A quotient part of eight weights is an overflow, one of seven counts as
  // seven: eight (then seven) leaves of distinct sources merge, and the
  // start's edges to them form one part.
  for (std::uint32_t leaves : {8u, 7u}) {
    NWA fan = with_states(1 + leaves);
    std::vector<std::optional<std::uint64_t>> sources{std::nullopt};
    for (std::uint32_t t = 1; t <= leaves; ++t) {
      fan.add_transition(0, 1, t, uniform(t, t, 0, 0));
      fan.set_final_weight(t, uniform(t, t, 0, 0));
      sources.push_back(t);
    }
    const ScopedEnv parts("QUENLOR_PROFILE_TOKEN_NWA_QUOTIENT_PARTS", "");
    ::testing::internal::CaptureStderr();
    const NWA out = ok(quotient_disjoint_source_nwa_owned(fan, sources));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.states().size(), 2u);
    EXPECT_EQ(err, leaves == 8 ? "[quenlor/profile][token_nwa_source_quotient_parts] one=0 two=0 three=0 four=0 "
                                 "five=0 six=0 seven=0 overflow=1\n"
                               : "[quenlor/profile][token_nwa_source_quotient_parts] one=0 two=0 three=0 four=0 "
                                 "five=0 six=0 seven=1 overflow=0\n");
  }
}

}  // namespace
}  // namespace quenlor::weighted_automata
