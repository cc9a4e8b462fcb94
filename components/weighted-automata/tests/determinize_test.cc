#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/weighted_automata/determinize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "oneapi/tbb/global_control.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/base/record.h"
#include "quenlor/weighted_automata/dwa_serde.h"
#include "weighted_reference.h"

namespace quenlor::weighted_automata {
namespace {

using test_support::ScopedEnv;
using testing::PairSet;

using testing::uniform;

// oneTBB gives an arena no more workers than its global limit allows, and
// says so on stderr, which the profile tests read: the limit covers the
// arena for its life, on any number of cores.
DWA in_arena(int threads, const NWA& nwa, Expected<DWA, Error> (*f)(const NWA&) = determinize) {
  const tbb::global_control allow(
      tbb::global_control::max_allowed_parallelism,
      std::max<std::size_t>(threads, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
  tbb::task_arena arena(threads);
  auto r = arena.execute([&] { return f(nwa); });
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.has_value() ? std::move(*r) : DWA();
}

bool identical(const DWA& a, const DWA& b) { return a.start_state == b.start_state && a.states == b.states; }

std::string error_of(const Expected<DWA, Error>& r) { return r.has_value() ? "no error" : r.error().message(); }

using Vars = std::vector<std::pair<const char*, const char*>>;

// Every environment the construction is checked under. Unlisted variables are
// unset.
struct SwitchSet {
  const char* name;
  std::vector<std::pair<const char*, const char*>> vars;
};
const char* const kAllSwitches[] = {
    "QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS",          "QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS",
    "QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", "QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES",
    "QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES",  "QUENLOR_DETERMINIZE_WAVE_MAX",
    "QUENLOR_DETERMINIZE_PARALLEL_DIRECT_LABELS",         "QUENLOR_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS",
    "QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE",     "QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES"};

class Switched {
 public:
  explicit Switched(const Vars& vars) {
    for (const char* name : kAllSwitches) {
      const char* value = nullptr;
      for (const auto& [n, v] : vars) {
        if (std::string(n) == name) value = v;
      }
      envs_.set(name, value);
    }
  }

 private:
  test_support::ScopedEnvs envs_;
};

const SwitchSet kSwitchSets[] = {
    {"Default", {}},
    {"Normalize", {{"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}},
    {"DisableNormalizeWins",
     {{"QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", ""}, {"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}},
    {"NormalizeFromZeroStates", {{"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", "0"}}},
    {"Waves", {{"QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES", ""}}},
    {"NormalizedWaves",
     {{"QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES", ""}, {"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}},
    {"WavesOfOne", {{"QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES", ""}, {"QUENLOR_DETERMINIZE_WAVE_MAX", "1"}}},
    {"ParallelLabels", {{"QUENLOR_DETERMINIZE_PARALLEL_DIRECT_LABELS", ""}}},
    {"CrossChecks",
     {{"QUENLOR_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS", ""},
      {"QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", ""},
      {"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}},
    {"GroupedCrossCheckWithWaves",
     {{"QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", ""}, {"QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES", ""}}},
};

class DeterminizeAgainstReference : public ::testing::TestWithParam<SwitchSet> {};

// Every word of the NWA (and of the DWA) gets from the DWA exactly the NWA's
// weight, in arenas of one and of four threads; a repeated run in one arena
// gives the identical automaton.
TEST_P(DeterminizeAgainstReference, EveryWordKeepsItsWeight) {
  const Switched env(GetParam().vars);
  std::mt19937 rng(21201);
  testing::WeightPool weights(rng);
  std::size_t accepted_words = 0, longest = 0;
  for (int round = 0; round < 2000; ++round) {
    const NWA nwa = testing::random_acyclic_nwa(rng, weights, 40);
    const std::map<Word, PairSet> reference = testing::nwa_reference(nwa);
    for (const auto& [w, p] : reference) {
      accepted_words += !p.empty();
      longest = std::max(longest, w.size());
    }
    for (int threads : {1, 4}) {
      const DWA dwa = in_arena(threads, nwa);
      for (const auto& [w, expected] : reference) {
        ASSERT_EQ(testing::model(dwa.eval_word(w)), expected) << "round " << round << " threads " << threads;
      }
      for (const Word& w : testing::dwa_words(dwa)) {
        if (!reference.contains(w)) ASSERT_TRUE(dwa.eval_word(w).is_empty()) << "round " << round;
      }
      if (round % 16 == 0) ASSERT_TRUE(identical(dwa, in_arena(threads, nwa))) << "round " << round;
    }
  }
  // The inputs are not trivial: many accepted words, some long.
  EXPECT_GT(accepted_words, 50000u);
  EXPECT_GE(longest, 12u);
}

INSTANTIATE_TEST_SUITE_P(Switches, DeterminizeAgainstReference, ::testing::ValuesIn(kSwitchSets),
                         [](const auto& info) { return std::string(info.param.name); });

// The labels the single-thread fast path resolved, from the profile line.
std::uint64_t fast_path_labels(int threads, const NWA& nwa) {
  const ScopedEnv profile("QUENLOR_PROFILE_DETERMINIZE", "1");
  const std::string err = test_support::stderr_of([&] { in_arena(threads, nwa); });
  const std::string key = " direct_singleton_fast_path_labels=";
  const std::size_t at = err.find(key);
  EXPECT_NE(at, std::string::npos) << err;
  return at == std::string::npos ? 0 : std::stoull(err.substr(at + key.size()));
}

// From 128 NWA states waves are on by default in an arena of two threads or
// more: a fan of labelled chains sharing prefixes, with epsilon entries. The
// waves number states exactly as one thread does (saved artifacts must not
// follow the thread count), with and without normalization.
TEST(Determinize, DefaultWavesOnLargerNwas) {
  std::mt19937 rng(128);
  testing::WeightPool weights(rng);
  int fast_path_only_in_one_thread = 0;
  for (int round = 0; round < 20; ++round) {
    NWA nwa;
    nwa.add_state();
    while (nwa.states().size() < 200) {
      std::uint32_t prev = 0;
      for (int i = 0; i < 6; ++i) {
        const std::uint32_t next = nwa.add_state();
        if (i == 0 && rng() % 4 == 0) {
          nwa.add_epsilon(prev, next, weights.pick());
        } else {
          nwa.add_transition(prev, static_cast<std::int32_t>(rng() % 3), next, weights.pick());
        }
        if (rng() % 3 == 0) nwa.set_final_weight(next, weights.pick());
        // Side leaves under other labels: one-member subsets then have
        // several direct labels, which the single-thread fast path finds in
        // weight-group order and waves in label order.
        for (std::int32_t label = 3; label < 6; ++label) {
          if (rng() % 2) continue;
          const std::uint32_t leaf = nwa.add_state();
          nwa.add_transition(next, label, leaf, weights.pick());
          nwa.set_final_weight(leaf, weights.pick());
        }
        prev = next;
      }
    }
    nwa.set_start_states({0});
    for (const Vars& vars : {Vars{}, Vars{{"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}}) {
      const Switched env(vars);
      const DWA waved = in_arena(4, nwa);
      ASSERT_TRUE(testing::same_weights(nwa, waved)) << round;
      for (int threads : {1, 2, 8}) ASSERT_TRUE(identical(waved, in_arena(threads, nwa))) << round << " " << threads;
    }
    // Not vacuous: one thread took the fast path that waves leave out.
    fast_path_only_in_one_thread += fast_path_labels(1, nwa) > 0 && fast_path_labels(4, nwa) == 0;
  }
  EXPECT_EQ(fast_path_only_in_one_thread, 20);
}

// The ordinary construction (one intersection per edge) agrees as well.
TEST(Determinize, UngroupedConstructionAgrees) {
  const Switched env{Vars{}};
  std::mt19937 rng(77);
  testing::WeightPool weights(rng);
  for (int round = 0; round < 400; ++round) {
    const NWA nwa = testing::random_acyclic_nwa(rng, weights, 30);
    for (bool normalize : {false, true}) {
      auto r = determinize_with_options(nwa, {false, false, normalize});
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(testing::same_weights(nwa, *r)) << round;
    }
  }
}

TEST(Determinize, EdgeCases) {
  const Switched env{Vars{}};
  const Weight w = uniform(0, 1, 0, 9), v = uniform(0, 1, 5, 20), disjoint = uniform(3, 3, 0, 0);
  {
    NWA nwa;
    nwa.add_state();
    nwa.add_state();
    nwa.add_transition(0, 1, 1, w);
    nwa.set_final_weight(0, w);
    const DWA d = in_arena(1, NWA(nwa.states(), {}));
    EXPECT_EQ(d.states.size(), 1u);
    EXPECT_EQ(d.num_transitions(), 0u);
    EXPECT_FALSE(d.states[0].final_weight.has_value());
  }
  {
    // Start state final without edges; repeating it changes nothing.
    NWA nwa;
    nwa.add_state();
    nwa.add_state();
    nwa.add_transition(0, 4, 1, w);
    nwa.add_epsilon(0, 1, v);
    nwa.set_final_weight(1, w);
    nwa.set_start_states({1});
    const DWA single = in_arena(1, nwa);
    ASSERT_EQ(single.states.size(), 1u);
    EXPECT_EQ(single.states[0].final_weight, w);
    nwa.set_start_states({0});
    const DWA once = in_arena(1, nwa);
    nwa.set_start_states({0, 0, 0});
    EXPECT_TRUE(identical(once, in_arena(1, nwa)));
  }
  for (bool epsilon_cycle : {true, false}) {
    NWA nwa;
    nwa.add_state();
    nwa.add_state();
    nwa.add_epsilon(0, 1, w);
    if (epsilon_cycle) {
      nwa.add_epsilon(1, 0, w);
    } else {
      nwa.add_transition(1, 3, 0, w);
    }
    nwa.set_start_states({0});
    EXPECT_EQ(error_of(determinize(nwa)), "weighted determinization currently supports only acyclic NWAs");
  }
  for (bool bad_start : {true, false}) {
    // Ids naming no state are a broken invariant, not an out-of-range read.
    NWA nwa;
    nwa.add_state();
    if (!bad_start) nwa.add_transition(0, 1, 9, w);
    nwa.set_start_states({bad_start ? 4u : 0u});
    EXPECT_THROW((void)determinize(nwa), InternalInvariantViolation);
    EXPECT_THROW((void)determinize_depth2(nwa), InternalInvariantViolation);
  }
  {
    // A label whose intersections are all empty has no transition; a subset
    // whose final intersections are all empty has no final weight.
    NWA nwa;
    for (int i = 0; i < 3; ++i) nwa.add_state();
    nwa.add_transition(0, 1, 1, w);
    nwa.add_transition(1, 2, 2, disjoint);
    nwa.set_final_weight(1, disjoint);
    nwa.set_start_states({0});
    const DWA d = in_arena(1, nwa);
    ASSERT_EQ(d.states.size(), 2u);
    EXPECT_EQ(d.states[1].transitions.len(), 0u);
    EXPECT_FALSE(d.states[1].final_weight.has_value());
  }
}

// Two one-contribution labels into one epsilon-free target: with
// normalization they share one DWA state and keep their own transition
// weights; without it the two path weights keep them apart.
TEST(Determinize, NormalizedSingletonsShareTheirTarget) {
  const Weight w = uniform(0, 1, 0, 9), v = uniform(0, 1, 5, 20);
  NWA nwa;
  for (int i = 0; i < 3; ++i) nwa.add_state();
  nwa.add_transition(0, 1, 2, w);
  nwa.add_transition(0, 2, 2, v);
  nwa.add_transition(2, 7, 1, Weight::all());
  nwa.set_final_weight(1, Weight::all());
  nwa.set_start_states({0});
  const char* const kMin = "QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES";
  struct Case {
    Vars vars;
    bool normalized;
  };
  const Case cases[] = {
      {{{"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}, true},
      {{}, false},
      // The NWA has three states.
      {{{kMin, "3"}}, true},
      {{{kMin, " +0 "}}, true},
      {{{kMin, "4"}}, false},
      {{{kMin, "-1"}}, false},
      {{{kMin, ""}}, false},
      {{{kMin, "0"}, {"QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", "0"}}, false},
  };
  for (const Case& c : cases) {
    const Switched env(c.vars);
    const std::string name = c.vars.empty() ? "unset" : std::string(c.vars[0].first) + "=" + c.vars[0].second;
    const DWA d = in_arena(1, nwa);
    EXPECT_EQ(d.states.size(), c.normalized ? 3u : 5u) << name;
    const DwaRowMap& row = d.states[0].transitions.view();
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row.at(1).weight, w);
    EXPECT_EQ(row.at(2).weight, v);
    EXPECT_EQ(row.at(1).target == row.at(2).target, c.normalized) << name;
    EXPECT_TRUE(testing::same_weights(nwa, d));
  }
}

// No wave switch changes the automaton, with normalization on (where a
// one-member destination prepared on the arena could keep its path weight,
// giving another size) or off: waves of any size, waves forced or disabled
// (the disabling switch wins), labels prepared on the arena, one thread.
TEST(Determinize, WaveSwitchesKeepTheAutomaton) {
  std::mt19937 rng(4);
  testing::WeightPool weights(rng);
  const char* const kWaves = "QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES";
  const char* const kMax = "QUENLOR_DETERMINIZE_WAVE_MAX";
  const std::pair<int, Vars> kRoads[] = {
      {4, {{kWaves, ""}}},
      {4, {{kWaves, ""}, {kMax, "1"}}},
      {4, {{kWaves, ""}, {kMax, "0"}}},
      {4, {{kWaves, ""}, {kMax, "7"}}},
      {4, {{kWaves, ""}, {"QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES", ""}}},
      {4, {{"QUENLOR_DETERMINIZE_PARALLEL_DIRECT_LABELS", ""}}},
      {1, {{kWaves, ""}}},
  };
  for (const bool normalize : {true, false}) {
    auto run = [&](const NWA& nwa, Vars vars, int threads) {
      if (normalize) vars.emplace_back("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", "");
      const Switched env(vars);
      return in_arena(threads, nwa);
    };
    for (int round = 0; round < 300; ++round) {
      const NWA nwa = testing::random_acyclic_nwa(rng, weights, 40);
      const DWA plain = run(nwa, {}, 4);
      for (std::size_t road = 0; road < std::size(kRoads); ++road) {
        ASSERT_TRUE(identical(run(nwa, kRoads[road].second, kRoads[road].first), plain))
            << "normalize " << normalize << " round " << round << " road " << road;
      }
    }
  }
}

// An acyclic unrolling of (a|b)* a (a|b){n} over words of length `len`: the
// DWA must remember the last n + 1 letters.
NWA exponential_family(std::uint32_t n, std::uint32_t len) {
  NWA nwa;
  const Weight w = Weight::all();
  auto before = [&](std::uint32_t i) { return i * (n + 2); };
  auto after = [&](std::uint32_t i, std::uint32_t k) { return i * (n + 2) + 1 + k; };
  for (std::uint32_t i = 0; i < (len + 1) * (n + 2); ++i) nwa.add_state();
  for (std::uint32_t i = 0; i < len; ++i) {
    nwa.add_transition(before(i), 0, before(i + 1), w);
    nwa.add_transition(before(i), 1, before(i + 1), w);
    nwa.add_transition(before(i), 0, after(i + 1, 0), w);
    for (std::uint32_t k = 0; k < n; ++k) {
      nwa.add_transition(after(i, k), 0, after(i + 1, k + 1), w);
      nwa.add_transition(after(i, k), 1, after(i + 1, k + 1), w);
    }
  }
  for (std::uint32_t i = 0; i <= len; ++i) nwa.set_final_weight(after(i, n), w);
  nwa.set_start_states({before(0)});
  return nwa;
}

TEST(Determinize, StateBudget) {
  const NWA nwa = exponential_family(5, 14);
  {
    const Switched env{Vars{}};
    EXPECT_GT(in_arena(1, nwa).states.size(), 200u);
  }
  for (int threads : {1, 4}) {
    const Switched env(Vars{{"QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES", "200"}});
    tbb::task_arena arena(threads);
    try {
      (void)arena.execute([&] { return determinize(nwa); });
      ADD_FAILURE() << "no limit raised";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(),
                "weighted determinization would exceed 200 DWA states (raise "
                "QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES to allow more)");
    }
  }
}

// NWAs whose labelled edges go from layer 0 to 1 and from 1 to 2 only, with
// epsilon edges inside each layer: every path has at most two labels.
NWA random_two_label_nwa(std::mt19937& rng, testing::WeightPool& weights) {
  NWA nwa;
  const std::uint32_t per_layer = 1 + rng() % 5;
  for (std::uint32_t i = 0; i < 3 * per_layer; ++i) nwa.add_state();
  static constexpr std::int32_t kLabels[] = {-3, -1, 0, 2, 5};
  for (std::uint32_t layer = 0; layer < 3; ++layer) {
    for (std::uint32_t k = 0; k < per_layer; ++k) {
      const std::uint32_t s = layer * per_layer + k;
      if (rng() % 3 == 0) nwa.set_final_weight(s, weights.pick());
      if (k + 1 < per_layer && rng() % 4 == 0) nwa.add_epsilon(s, s + 1 + rng() % (per_layer - k - 1), weights.pick());
      if (layer == 2) continue;
      for (std::uint32_t e = rng() % 4; e > 0; --e) {
        nwa.add_transition(s, kLabels[rng() % 5], (layer + 1) * per_layer + rng() % per_layer, weights.pick());
      }
    }
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t k = rng() % 3; k > 0; --k) starts.push_back(rng() % per_layer);
  nwa.set_start_states(std::move(starts));
  return nwa;
}

TEST(DeterminizeDepth2, AgreesWithDeterminize) {
  const Switched env{Vars{}};
  std::mt19937 rng(21202);
  testing::WeightPool weights(rng);
  for (int round = 0; round < 1500; ++round) {
    const NWA nwa = random_two_label_nwa(rng, weights);
    auto trie = determinize_depth2(nwa);
    ASSERT_TRUE(trie.has_value()) << trie.error();
    ASSERT_TRUE(testing::same_weights(nwa, *trie)) << round;
    const DWA general = in_arena(1, nwa);
    auto diff = find_difference(*trie, general);
    ASSERT_TRUE(diff.has_value() && !diff->has_value()) << round;
    std::set<std::int32_t> first_labels;
    for (const auto& [l, arc] : trie->states[0].transitions.view()) first_labels.insert(l);
    ASSERT_LE(trie->states.size(), 2 + first_labels.size());
  }
}

TEST(DeterminizeDepth2, Shapes) {
  const Weight w = uniform(0, 2, 0, 9), v = uniform(1, 1, 3, 4), disjoint = uniform(7, 7, 0, 0);
  // Only one-label words: one state per first label, no sink; negative
  // labels first.
  {
    NWA nwa;
    for (int i = 0; i < 3; ++i) nwa.add_state();
    nwa.add_transition(0, 4, 1, w);
    nwa.add_transition(0, -6, 2, w);
    nwa.set_final_weight(1, v);
    nwa.set_final_weight(2, w);
    nwa.set_start_states({0});
    auto d = determinize_depth2(nwa);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->states.size(), 3u);
    EXPECT_EQ(d->states[0].transitions.view().at(-6).target, 1u);
    EXPECT_EQ(d->states[0].transitions.view().at(4).target, 2u);
    EXPECT_EQ(d->states[0].transitions.view().at(4).weight, v);
    EXPECT_EQ(d->states[2].final_weight, v);
  }
  // Three labels: ignored when the path weight is empty, refused otherwise.
  for (bool empty_path : {true, false}) {
    NWA nwa;
    for (int i = 0; i < 4; ++i) nwa.add_state();
    nwa.add_transition(0, 1, 1, w);
    nwa.add_transition(1, 1, 2, w);
    nwa.add_transition(2, 1, 3, empty_path ? disjoint : v);
    nwa.set_final_weight(3, Weight::all());
    nwa.set_final_weight(2, w);
    nwa.set_start_states({0});
    auto d = determinize_depth2(nwa);
    if (empty_path) {
      ASSERT_TRUE(d.has_value());
      EXPECT_TRUE(testing::same_weights(nwa, *d));
    } else {
      EXPECT_EQ(error_of(d), "depth-2 determinization received an accepted path deeper than two labels");
    }
  }
  {
    NWA nwa;
    nwa.add_state();
    nwa.add_epsilon(0, 0, w);
    nwa.set_start_states({0});
    EXPECT_EQ(error_of(determinize_depth2(nwa)), "depth-2 weighted determinization supports only acyclic NWAs");
  }
}

TEST(DeterminizeDepth2, ProfileLineOnlyForExactlyOne) {
  NWA nwa;
  nwa.add_state();
  nwa.add_state();
  nwa.add_transition(0, 1, 1, Weight::all());
  nwa.set_final_weight(1, Weight::all());
  nwa.set_start_states({0});
  for (const char* value : {"1", " 1", "true", "1 "}) {
    const ScopedEnv env("QUENLOR_PROFILE_DETERMINIZE", value);
    const std::string err = test_support::stderr_of([&] { ASSERT_TRUE(determinize_depth2(nwa).has_value()); });
    if (std::string(value) == "1") {
      EXPECT_EQ(err.rfind("[quenlor/profile][determinize_depth2] nwa_states=2 dp_word_contributions=", 0), 0u) << err;
      for (const char* key : {" max_state_words=", " accepted_words=1 ", " intersection_cache_entries=", " dp_ms=",
                              " start_merge_ms=", " build_ms=", " total_ms="}) {
        EXPECT_NE(err.find(key), std::string::npos) << key;
      }
    } else {
      EXPECT_EQ(err, "") << value;
    }
  }
}

// The profile lines of one construction, each as its tag and key → value.
struct DeterminizeProfileLine {
  std::string tag;
  std::map<std::string, std::string> values;
  std::uint64_t operator[](const std::string& key) const { return std::stoull(values.at(key)); }
};

std::vector<DeterminizeProfileLine> determinize_profile_lines(const std::string& err) {
  std::vector<DeterminizeProfileLine> out;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    const std::string line = err.substr(at, end - at);
    at = end + 1;
    const std::string prefix = "[quenlor/profile][";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::size_t close = line.find(']', prefix.size());
    DeterminizeProfileLine p{line.substr(prefix.size(), close - prefix.size()), {}};
    std::istringstream fields(line.substr(close + 1));
    for (std::string field; fields >> field;) {
      const std::size_t eq = field.find('=');
      p.values[field.substr(0, eq)] = field.substr(eq + 1);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Runs `determinize` with the profile switch at `value` and stderr captured.
std::pair<DWA, std::string> determinize_profiled(const NWA& nwa, const char* value, int threads = 1) {
  const ScopedEnv env("QUENLOR_PROFILE_DETERMINIZE", value);
  ::testing::internal::CaptureStderr();
  DWA dwa = in_arena(threads, nwa);
  return {std::move(dwa), ::testing::internal::GetCapturedStderr()};
}

// The plain record bytes of a DWA, the form the dumps and records store.
std::vector<std::uint8_t> determinize_record_bytes(const DWA& dwa) {
  std::vector<std::uint8_t> out;
  base::RecordWriter writer(out);
  write_dwa_record(writer, dwa);
  return out;
}

const char* const kDeterminizeMainLines[] = {"determinize_scoped_weight_cache", "determinize_final_groups",
                                  "determinize_final_shape", "determinize"};

// The four lines in order, their counts tied to the automata built, and the
// automaton the same as without profiling, on random NWAs under the switch
// sets of the reference test, in arenas of one and four threads.
TEST(DeterminizeProfile, LinesDescribeTheConstruction) {
  std::mt19937 rng(21203);
  testing::WeightPool weights(rng);
  for (const SwitchSet& set : kSwitchSets) {
    const Switched env(set.vars);
    const bool checks = std::string(set.name).find("CrossCheck") != std::string::npos;
    for (int round = 0; round < 60; ++round) {
      const NWA nwa = testing::random_acyclic_nwa(rng, weights, round % 2 ? 40 : 160);
      for (int threads : {1, 4}) {
        auto [dwa, err] = determinize_profiled(nwa, "1", threads);
        const DWA unprofiled = determinize_profiled(nwa, nullptr, threads).first;
        ASSERT_TRUE(identical(dwa, unprofiled)) << set.name << " round " << round;
        ASSERT_EQ(determinize_record_bytes(dwa), determinize_record_bytes(unprofiled)) << set.name << " round " << round;
        // No start state: the construction returns at once, silently; only
        // passed cross-checks speak.
        if (nwa.start_states().empty()) {
          for (const DeterminizeProfileLine& line : determinize_profile_lines(err)) {
            ASSERT_TRUE(checks && line.tag.ends_with("_equivalence")) << err;
          }
          continue;
        }
        const std::vector<DeterminizeProfileLine> lines = determinize_profile_lines(err);
        ASSERT_GE(lines.size(), 4u) << err;
        for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ(lines[i].tag, kDeterminizeMainLines[i]) << err;
        // Passed cross-checks add their lines after the main ones.
        std::size_t extra = lines.size() - 4;
        if (!checks) ASSERT_EQ(extra, 0u) << err;
        const DeterminizeProfileLine &groups = lines[1], &shape = lines[2], &main = lines[3];
        EXPECT_EQ(main["nwa_states"], nwa.states().size());
        EXPECT_EQ(main["dwa_states"], dwa.states.size());
        EXPECT_EQ(main["subset_map_entries"], dwa.states.size());
        EXPECT_EQ(main["final_subsets"], dwa.states.size());
        EXPECT_EQ(main.values.at("weight_grouped_transitions"), "true");
        std::size_t dim = 0;
        for (const DWAState& s : dwa.states) {
          if (s.final_weight) dim = std::max(dim, s.final_weight->range_entries().size());
        }
        EXPECT_EQ(main["max_weight_dim"], dim);
        EXPECT_EQ(groups["saved_intersections"], groups["entries"] - groups["groups"]);
        EXPECT_EQ(shape["pairs"], groups["entries"]);
        EXPECT_EQ(main["final_entries"], groups["entries"]);
        EXPECT_LE(main["final_nonempty_contributions"], main["final_entries"]);
        // Every direct singleton goes through the cache once.
        EXPECT_EQ(main["direct_single_target_labels"],
                  main["direct_singleton_cache_hits"] + main["direct_singleton_cache_misses"]);
        EXPECT_LE(main["multi_contribution_single_target_no_epsilon_labels"],
                  main["multi_contribution_all_no_epsilon_labels"]);
        EXPECT_LE(main["single_contribution_labels"] + main["multi_contribution_all_no_epsilon_labels"],
                  main["labels"]);
      }
    }
  }
}

TEST(DeterminizeProfile, SwitchValuesAndShapes) {
  const Switched env{Vars{}};
  const Weight w = uniform(0, 1, 0, 9);
  NWA nwa;
  for (int i = 0; i < 3; ++i) nwa.add_state();
  nwa.add_transition(0, 1, 1, w);
  nwa.add_transition(0, 2, 2, w);
  nwa.add_transition(1, 3, 2, w);
  nwa.set_start_states({0});
  // Only exactly "1" prints; no final weight anywhere gives zero lines 2 and 3.
  for (const char* value : {"true", " 1", "1 ", "01"}) EXPECT_EQ(determinize_profiled(nwa, value).second, "") << value;
  const std::vector<DeterminizeProfileLine> lines = determinize_profile_lines(determinize_profiled(nwa, "1").second);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t line : {1, 2}) {
    EXPECT_EQ(lines[line].values.size(), line == 1 ? 6u : 8u);
    for (const auto& [key, value] : lines[line].values) EXPECT_EQ(value, "0") << key;
  }
  EXPECT_EQ(lines[3]["dwa_states"], 3u);
  EXPECT_EQ(lines[3]["labels"], 3u);
  // One member per subset, waves off: every label goes the fast path.
  EXPECT_EQ(lines[3]["direct_singleton_fast_path_labels"], 3u);
  // No start states: the construction returns at once, silently.
  EXPECT_EQ(determinize_profiled(NWA(nwa.states(), {}), "1").second, "");
  // Two members sharing one final weight: one group saves one intersection.
  NWA shared;
  for (int i = 0; i < 3; ++i) shared.add_state();
  shared.add_epsilon(0, 1, w);
  shared.add_epsilon(0, 2, w);
  shared.set_final_weight(1, w);
  shared.set_final_weight(2, w);
  shared.set_start_states({0});
  const std::vector<DeterminizeProfileLine> reused = determinize_profile_lines(determinize_profiled(shared, "1").second);
  ASSERT_EQ(reused.size(), 4u);
  EXPECT_EQ(reused[1]["entries"], 2u);
  EXPECT_EQ(reused[1]["groups"], 1u);
  EXPECT_EQ(reused[1]["saved_intersections"], 1u);
  EXPECT_EQ(reused[1]["subsets_with_reused_group"], 1u);
  EXPECT_EQ(reused[1]["max_entries_per_group"], 2u);
  EXPECT_EQ(reused[2]["unique_state_weights"], 1u);
}

// Both cross-checks on and passing: the main lines, then the normalized-
// singleton line, then the grouped-weight line; the references print none.
TEST(DeterminizeProfile, CrossCheckLinesFollowTheMainLines) {
  const Switched env{Vars{{"QUENLOR_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS", ""},
                          {"QUENLOR_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", ""},
                          {"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}};
  std::mt19937 rng(4);
  testing::WeightPool weights(rng);
  NWA nwa;
  do nwa = testing::random_acyclic_nwa(rng, weights, 30);
  while (nwa.start_states().empty());
  const std::vector<DeterminizeProfileLine> lines = determinize_profile_lines(determinize_profiled(nwa, "1").second);
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i].tag, kDeterminizeMainLines[i]);
  EXPECT_EQ(lines[4].tag, "determinize_normalized_singleton_equivalence");
  EXPECT_EQ(lines[5].tag, "determinize_grouped_weight_equivalence");
  for (std::size_t i : {4, 5}) EXPECT_EQ(lines[i].values.at("result"), "equivalent");
}

}  // namespace
}  // namespace quenlor::weighted_automata
