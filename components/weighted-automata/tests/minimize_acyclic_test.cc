#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "automata/switches.h"
#include "automata/weighted_u32/minimize_acyclic_detail.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"
#include "weighted_reference.h"

namespace quenlor::weighted_automata {
namespace {

using weight::SharedTokenSet;
using weight::TokenSet;
using weight::U32Range;

using weight::testing::set_of;
using testing::uniform;

using test_support::ScopedEnv;

// ---- brute-force model -------------------------------------------------------
// Per explicit (TSID, token) pair a weighted DWA is a plain DFA; two automata
// agree when every pair's DFAs accept the same words. Token sets are built
// from multiples of 4, so one token per block of 4 stands for all of them;
// the pair (9, 100) lies only in full weights.

constexpr std::uint32_t kTsids = 8;
using Pair = std::pair<std::uint32_t, std::uint32_t>;

// TSIDs 0..3 and the four highest ids, so that walks meet the top end.
std::uint32_t tsid(std::uint32_t i) { return i < 4 ? i : 0xFFFFFFF8u + i; }

std::vector<Pair> universe() {
  std::vector<Pair> out;
  for (std::uint32_t t = 0; t < kTsids; ++t) {
    for (std::uint32_t k = 0; k < 64; k += 4) out.emplace_back(tsid(t), k);
  }
  out.emplace_back(9, 100);
  return out;
}

bool holds(const Weight& w, Pair p) {
  if (w.is_full()) return true;
  const SharedTokenSet* s = w.token_set_for_tsid_ref(p.first);
  return s && (*s)->contains(p.second);
}

// live[s]: the state accepts some word for the pair.
std::vector<char> live_states(const DWA& d, Pair p) {
  const std::size_t n = d.states.size();
  std::vector<char> live(n, 0);
  // Targets are above sources in the generator, but use a fixpoint to stay
  // independent of numbering.
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::size_t s = n; s-- > 0;) {
      if (live[s]) continue;
      bool l = d.states[s].final_weight && holds(*d.states[s].final_weight, p);
      for (const auto& [label, arc] : d.states[s].transitions.view()) {
        l = l || (arc.target < n && live[arc.target] && holds(arc.weight, p));
      }
      if (l) {
        live[s] = 1;
        changed = true;
      }
    }
  }
  return live;
}

// Whether a and b accept the same words for every pair of the universe.
::testing::AssertionResult same_language(const DWA& a, const DWA& b) {
  for (Pair p : universe()) {
    const auto la = live_states(a, p), lb = live_states(b, p);
    constexpr std::uint32_t kDead = 0xFFFFFFFFu;
    auto is_live = [](const std::vector<char>& l, std::uint32_t s) { return s < l.size() && l[s]; };
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack = {{a.start_state, b.start_state}};
    while (!stack.empty()) {
      auto [x, y] = stack.back();
      stack.pop_back();
      if (!is_live(la, x)) x = kDead;
      if (!is_live(lb, y)) y = kDead;
      if (!seen.emplace(x, y).second) continue;
      if ((x == kDead) != (y == kDead)) {
        return ::testing::AssertionFailure() << "pair (" << p.first << "," << p.second << ") language differs";
      }
      if (x == kDead) continue;
      const bool fa = a.states[x].final_weight && holds(*a.states[x].final_weight, p);
      const bool fb = b.states[y].final_weight && holds(*b.states[y].final_weight, p);
      if (fa != fb) return ::testing::AssertionFailure() << "pair (" << p.first << "," << p.second << ") final differs";
      std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>> next;
      for (const auto& [label, arc] : a.states[x].transitions.view()) {
        next[label].first = holds(arc.weight, p) ? arc.target : kDead;
        next[label].second = kDead;
      }
      for (const auto& [label, arc] : b.states[y].transitions.view()) {
        auto [it, fresh] = next.try_emplace(label, kDead, kDead);
        it->second.second = holds(arc.weight, p) ? arc.target : kDead;
      }
      for (const auto& [label, xy] : next) stack.push_back(xy);
    }
  }
  return ::testing::AssertionSuccess();
}

// Random acyclic DWAs: edges go to higher state ids (or beyond the state
// count), weights come from a shared pool with the full and empty weights,
// and the fan shape makes wide height buckets.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {
    std::vector<SharedTokenSet> sets;
    for (int i = 0; i < 8; ++i) {
      std::vector<U32Range> r;
      for (int k = 0, m = 1 + rng_() % 3; k < m; ++k) {
        const std::uint32_t s = 4 * (rng_() % 16);
        r.push_back({s, std::min<std::uint32_t>(63, s + 4 * (1 + rng_() % 4) - 1)});
      }
      sets.push_back(weight::shared_rangeset(TokenSet::from_ranges(r)));
    }
    sets.push_back(set_of({{0, 63}}));
    for (int i = 0; i < 14; ++i) {
      std::vector<std::pair<std::uint32_t, SharedTokenSet>> pairs;
      const std::uint32_t density = 1 + rng_() % 8;
      for (std::uint32_t t = 0; t < kTsids; ++t) {
        if (rng_() % 8 < density) pairs.emplace_back(tsid(t), sets[rng_() % sets.size()]);
      }
      pool_.push_back(Weight::from_per_tsid_shared(pairs));
    }
    pool_.push_back(Weight::all());
    pool_.push_back(Weight::all());
    pool_.push_back(Weight::empty());
  }
  // Without full weights more buckets suit the pointwise colourings.
  Weight weight() {
    const Weight& w = pool_[rng_() % pool_.size()];
    return allow_full_ || !w.is_full() ? w : pool_[0];
  }
  std::mt19937& rng() { return rng_; }

  DWA next(std::uint32_t max_states) {
    allow_full_ = rng_() % 2;
    return rng_() % 3 == 0 ? fan(max_states) : general(max_states);
  }
  DWA general(std::uint32_t max_states) {
    DWA d;
    const std::uint32_t n = 1 + rng_() % max_states;
    const std::int32_t labels = 2 + rng_() % 3;
    d.states.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      if (rng_() % 3 == 0) d.set_final_weight(s, weight());
      for (std::int32_t l = 0; l < labels; ++l) {
        if (rng_() % 3 == 0) continue;
        if (s + 1 < n) {
          const std::uint32_t span = std::min<std::uint32_t>(n - s - 1, rng_() % 2 ? 4 : n);
          d.add_transition(s, l, s + 1 + rng_() % span, weight());
        } else if (rng_() % 8 == 0) {
          d.add_transition(s, l, n + rng_() % 3, weight());
        }
      }
    }
    d.start_state = rng_() % 6 == 0 ? rng_() % n : 0;
    return d;
  }
  // A root fanning out to a wide layer, then a narrower layer of sinks.
  DWA fan(std::uint32_t max_states) {
    DWA d;
    const std::uint32_t width = 1 + rng_() % std::max<std::uint32_t>(1, max_states * 2 / 3);
    const std::uint32_t sinks = 1 + rng_() % 6;
    const std::uint32_t n = 1 + width + sinks;
    d.states.resize(n);
    for (std::uint32_t i = 0; i < width; ++i) d.add_transition(0, static_cast<std::int32_t>(i), 1 + i, weight());
    for (std::uint32_t i = 0; i < width; ++i) {
      const std::uint32_t s = 1 + i;
      if (rng_() % 4 == 0) d.set_final_weight(s, weight());
      for (std::int32_t l = 0; l < 3; ++l) {
        if (rng_() % 3) d.add_transition(s, l, 1 + width + rng_() % sinks, weight());
      }
    }
    for (std::uint32_t k = 0; k < sinks; ++k) d.set_final_weight(1 + width + k, weight());
    return d;
  }

 private:
  std::mt19937 rng_;
  std::vector<Weight> pool_;
  bool allow_full_ = true;
};

// Every label word along a path of `d` (all others are empty in both).
void path_words(const DWA& d, std::vector<std::vector<std::int32_t>>& out) {
  std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>> stack = {{d.start_state, {}}};
  while (!stack.empty()) {
    auto [q, w] = std::move(stack.back());
    stack.pop_back();
    out.push_back(w);
    if (q >= d.states.size()) continue;
    for (const auto& [label, arc] : d.states[q].transitions.view()) {
      auto next = w;
      next.push_back(label);
      stack.emplace_back(arc.target, std::move(next));
    }
  }
}

// Word by word against the input's own evaluation.
::testing::AssertionResult same_word_weights(const DWA& a, const DWA& b) {
  std::vector<std::vector<std::int32_t>> words;
  path_words(a, words);
  path_words(b, words);
  for (const auto& w : words) {
    if (!(a.eval_word(w) == b.eval_word(w))) return ::testing::AssertionFailure() << "word of length " << w.size();
  }
  return ::testing::AssertionSuccess();
}

using Entry = DWA (*)(DWA);
DWA entry_class_order(DWA d) { return minimize_owned_with_pointwise_class_order(std::move(d), 1); }
DWA entry_borrowed(DWA d) { return minimize(d); }

// Runs every entry on `rounds` automata and checks each result.
void check_random(std::uint32_t seed, int rounds, std::uint32_t max_states) {
  Generator gen(seed);
  const std::pair<const char*, Entry> entries[] = {{"minimize", entry_borrowed},
                                                   {"minimize_owned", minimize_owned},
                                                   {"path_conditioned", minimize_owned_path_conditioned},
                                                   {"class_order", entry_class_order},
                                                   {"acyclic_owned", minimize_acyclic_owned}};
  for (int round = 0; round < rounds; ++round) {
    const DWA input = gen.next(max_states);
    for (const auto& [name, entry] : entries) {
      const DWA out = entry(input);
      // Reproducible: a second run, with other weights alive in between,
      // numbers and labels everything alike.
      if (round % 16 == 0) {
        const Weight noise = uniform(round, round + 3, 0, round);
        (void)noise;
        ASSERT_EQ(entry(input).states, out.states) << name << " round " << round;
      }
      ASSERT_LE(out.states.size(), input.states.size()) << name << " round " << round;
      ASSERT_GE(out.states.size(), 1u);
      ASSERT_TRUE(same_language(input, out)) << name << " round " << round << " states " << input.states.size();
      if (input.states.size() <= 9) ASSERT_TRUE(same_word_weights(input, out)) << name << " round " << round;
    }
  }
}

TEST(MinimizeAcyclic, KeepsLanguageOfRandomAutomata) {
  using namespace minimize_acyclic;
  check_random(50, 1500, 24);
  check_random(51, 150, 300);
  // Wide fans gave buckets beyond each size rule.
  EXPECT_GT(route_counters().largest_bucket.load(), 95u);
}

// Every switch setting, read per call, on a smaller sample.
TEST(MinimizeAcyclic, KeepsLanguageUnderEverySwitch) {
  using namespace minimize_acyclic;
  // The first setting keeps the small path; every other one leaves it.
  const std::pair<const char*, const char*> settings[] = {
      {"QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", nullptr},
      {"QUENLOR_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", ""},
      {"QUENLOR_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", "1"},
      {"QUENLOR_POINTWISE_TSID_RANGES", "1"},
      {"QUENLOR_POINTWISE_TSID_RANGES", "auto"},
      {"QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", "1"},
      {"QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", "8"},
      {"QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", "256"},
      {"QUENLOR_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", "off"},
      {"QUENLOR_DISABLE_MONOTONE_POINTWISE", ""},
  };
  std::uint32_t seed = 500;
  for (const auto& [name, value] : settings) {
    SCOPED_TRACE(std::string(name) + "=" + (value ? value : "(unset)"));
    const ScopedEnv small("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    const ScopedEnv env(name, value);
    check_random(seed++, 150, 40);
    check_random(seed++, 15, 300);
  }
  const RouteCounters& r = route_counters();
  EXPECT_GT(r.small_direct.load(), 0u);
  EXPECT_GT(r.fast_height0.load(), 0u);
  EXPECT_GT(r.hybrid_pairwise.load(), 0u);
  EXPECT_GT(r.exact_only.load(), 0u);
  EXPECT_GT(r.overlap.load(), 0u);
  EXPECT_GT(r.pointwise.load(), 0u);
  EXPECT_GT(r.pointwise_builders.load(), 0u);
  EXPECT_GT(r.pointwise_ranges.load(), 0u);
  EXPECT_GT(r.pointwise_declined.load(), 0u);
}

// A child run with coalescing on from its start.
TEST(MinimizeAcyclic, KeepsLanguageWithCoalescingInChildProcess) {
  if (std::getenv("QUENLOR_MINIMIZE_TEST_CHILD")) {
    EXPECT_TRUE(minimize_acyclic::Switches::read().coalesce_token_ranges);
    check_random(77, 200, 40);
    return;
  }
  const std::string cmd =
      "QUENLOR_MINIMIZE_TEST_CHILD=1 QUENLOR_WEIGHT_UNION_COALESCE_TOKEN_RANGES=1 " +
      std::filesystem::read_symlink("/proc/self/exe").string() +
      " --gtest_filter=MinimizeAcyclic.KeepsLanguageWithCoalescingInChildProcess > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// ---- minimality on plain DFAs --------------------------------------------------

using Language = std::set<std::vector<std::int32_t>>;
Language words_from(const DWA& d, std::uint32_t s) {
  Language out;
  std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>> stack = {{s, {}}};
  while (!stack.empty()) {
    auto [q, w] = stack.back();
    stack.pop_back();
    if (q >= d.states.size()) continue;
    if (d.states[q].final_weight && !d.states[q].final_weight->is_empty()) out.insert(w);
    for (const auto& [label, arc] : d.states[q].transitions.view()) {
      if (arc.weight.is_empty()) continue;
      auto next = w;
      next.push_back(label);
      stack.emplace_back(arc.target, std::move(next));
    }
  }
  return out;
}

TEST(MinimizeAcyclic, PlainDfasBecomeMinimal) {
  std::mt19937 rng(4711);
  for (int round = 0; round < 400; ++round) {
    DWA d;
    const std::uint32_t n = 1 + rng() % 12;
    d.states.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      if (rng() % 3 == 0) d.set_final_weight(s, Weight::all());
      for (std::int32_t l = 0; l < 3; ++l) {
        if (s + 1 < n && rng() % 2) d.add_transition(s, l, s + 1 + rng() % (n - s - 1), Weight::all());
      }
    }
    // Reachable states' distinct non-empty residual languages.
    std::set<std::uint32_t> reachable;
    std::vector<std::uint32_t> stack = {0};
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      if (!reachable.insert(s).second) continue;
      for (const auto& [label, arc] : d.states[s].transitions.view()) stack.push_back(arc.target);
    }
    std::set<Language> residuals;
    for (std::uint32_t s : reachable) {
      Language l = words_from(d, s);
      if (!l.empty()) residuals.insert(std::move(l));
    }
    const std::size_t expected = std::max<std::size_t>(1, residuals.size());
    for (bool small : {false, true}) {
      const ScopedEnv env("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", small ? nullptr : "");
      EXPECT_EQ(minimize_owned(d).states.size(), expected) << round;
      EXPECT_EQ(minimize_owned_with_pointwise_class_order(d, 1).states.size(), expected) << round;
    }
  }
}

// ---- path conditioning with the self-check -------------------------------------

TEST(MinimizeAcyclic, PathConditionedSelfCheckPasses) {
  const ScopedEnv check("QUENLOR_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS", "1");
  const ScopedEnv small("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
  Generator gen(99);
  for (int round = 0; round < 300; ++round) {
    const DWA input = gen.next(30);
    EXPECT_NO_THROW(minimize_owned_path_conditioned(input)) << round;
  }
  // Two sinks with different finals, each reached by a pair the other is
  // not: the blind height-0 merge would give each sink the other's final.
  DWA d;
  d.states.resize(3);
  d.add_transition(0, 1, 1, uniform(0, 0, 0, 3));
  d.add_transition(0, 2, 2, uniform(1, 1, 0, 3));
  d.set_final_weight(1, uniform(0, 1, 0, 3));
  d.set_final_weight(2, uniform(0, 0, 0, 3));
  const DWA out = minimize_owned_path_conditioned(d);
  EXPECT_TRUE(same_language(d, out));
}

// ---- edge cases -----------------------------------------------------------------

// A chain start -> ... of `height` levels over `width` parallel states.
DWA layered(std::uint32_t width, std::uint32_t extra_sinks) {
  DWA d;
  d.states.resize(1 + width + extra_sinks + 1);
  const std::uint32_t sink = 1 + width;
  for (std::uint32_t i = 0; i < width; ++i) {
    d.add_transition(0, static_cast<std::int32_t>(i), 1 + i, uniform(i % 8, i % 8, 0, 63));
    // Distinct behaviour per state so nothing merges early.
    d.add_transition(1 + i, 0, sink, uniform(i % 8, i % 8, i / 8, i / 8));
  }
  d.set_final_weight(sink, Weight::all());
  return d;
}

TEST(MinimizeAcyclic, EdgeCases) {
  using namespace minimize_acyclic;
  RouteCounters& r = route_counters();
  {  // No states and cyclic automata come back unchanged.
    DWA none;
    none.states.clear();
    EXPECT_TRUE(minimize(none).states.empty());
    EXPECT_TRUE(minimize_owned(none).states.empty());
    EXPECT_TRUE(minimize_acyclic_owned(none).states.empty());
    DWA cyclic;
    cyclic.add_state();
    cyclic.add_transition(0, 1, 1, uniform(0, 0, 0, 1));
    cyclic.add_transition(1, 1, 0, uniform(0, 0, 0, 1));
    cyclic.start_state = 1;
    cyclic.shared_transition_rows = true;
    for (const DWA& out : {minimize(cyclic), minimize_owned(cyclic), minimize_owned_path_conditioned(cyclic),
                           minimize_owned_with_pointwise_class_order(cyclic, 1), minimize_acyclic_owned(cyclic)}) {
      EXPECT_EQ(out.states, cyclic.states);
      EXPECT_EQ(out.start_state, 1u);
      EXPECT_TRUE(out.shared_transition_rows);
    }
  }
  {  // The borrowed automaton keeps its acyclicity cached.
    DWA d;
    d.add_state();
    d.add_transition(0, 1, 1, uniform(0, 0, 0, 1));
    ASSERT_FALSE(d.acyclicity_cached());
    minimize(d);
    EXPECT_TRUE(d.acyclicity_cached());
  }
  for (bool small : {false, true}) {  // A bare start: one empty state.
    const ScopedEnv env("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", small ? nullptr : "");
    DWA d;
    d.states.resize(3);
    d.start_state = 2;
    d.set_final_weight(0, Weight::all());
    const DWA out = minimize_owned(d);
    ASSERT_EQ(out.states.size(), 1u);
    EXPECT_EQ(out.start_state, 0u);
    EXPECT_FALSE(out.states[0].final_weight);
    EXPECT_EQ(out.states[0].transitions.len(), 0u);
  }
  {  // 192 states take the small path, 193 the general one.
    for (const auto& [width, small] : {std::pair{20u, true}, std::pair{21u, false}}) {
      DWA d = layered(width, 192 - 2 - width + (small ? 0 : 1));
      ASSERT_EQ(d.states.size(), small ? 192u : 193u);
      const auto before = r.small_direct.load();
      const DWA out = minimize_owned(d);
      EXPECT_EQ(r.small_direct.load() - before, small ? 1u : 0u) << width;
      EXPECT_TRUE(same_language(d, out));
    }
    // A height-1 bucket of 65 leaves the small path, 64 does not.
    for (const auto& [width, small] : {std::pair{64u, true}, std::pair{65u, false}}) {
      const auto before = r.small_direct.load();
      const DWA d = layered(width, 0);
      EXPECT_TRUE(same_language(d, minimize_owned(d)));
      EXPECT_EQ(r.small_direct.load() - before, small ? 1u : 0u) << width;
    }
    // A height-0 bucket of 150 stays on the small path.
    DWA sinks;
    sinks.states.resize(151);
    for (std::uint32_t i = 0; i < 150; ++i) {
      sinks.add_transition(0, static_cast<std::int32_t>(i), 1 + i, uniform(i % 8, i % 8, i / 8, i / 8));
      sinks.set_final_weight(1 + i, uniform(i % 8, i % 8, 0, 63));
    }
    const auto before = r.small_direct.load();
    const DWA out = minimize_owned(sinks);
    EXPECT_EQ(r.small_direct.load() - before, 1u);
    EXPECT_EQ(out.states.size(), 2u);
    EXPECT_TRUE(same_language(sinks, out));
  }
  for (bool small : {false, true}) {  // Sinks reached by disjoint weights merge.
    const ScopedEnv env("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", small ? nullptr : "");
    DWA d;
    d.states.resize(3);
    d.add_transition(0, 1, 1, uniform(0, 0, 0, 9));
    d.add_transition(0, 2, 2, uniform(1, 1, 0, 9));
    d.set_final_weight(1, uniform(0, 0, 0, 4));
    d.set_final_weight(2, uniform(1, 1, 5, 9));
    const DWA out = minimize_owned(d);
    ASSERT_EQ(out.states.size(), 2u);
    EXPECT_EQ(out.start_state, 1u);
    ASSERT_TRUE(out.states[0].final_weight);
    EXPECT_EQ(*out.states[0].final_weight, uniform(0, 0, 0, 4).union_with(uniform(1, 1, 5, 9)));
  }
}

TEST(MinimizeAcyclic, HybridSmallBucketRule) {
  using namespace minimize_acyclic;
  // Candidates are sinks with per-TSID domains; `full` gives one a full one.
  auto run = [](std::size_t count, std::uint32_t tsids_each, bool full) {
    std::vector<DWAState> states(count);
    std::vector<Weight> domains(count);
    std::vector<std::uint32_t> candidates, classes(count, kNoClass);
    for (std::uint32_t i = 0; i < count; ++i) {
      domains[i] = full && i == 0 ? Weight::all() : uniform(0, tsids_each - 1, i, i);
      states[i].final_weight = domains[i];
      candidates.push_back(i);
    }
    ProductiveRows productive(count);
    const auto before = route_counters().hybrid_pairwise.load();
    Switches sw;
    build_and_color_hybrid(BucketInputs{states, candidates, domains, classes, productive}, false, false, sw);
    return route_counters().hybrid_pairwise.load() - before == 1;
  };
  EXPECT_TRUE(run(16, 100, true));
  EXPECT_TRUE(run(17, 8, false));
  EXPECT_TRUE(run(64, 8, false));
  EXPECT_FALSE(run(17, 9, false));
  EXPECT_FALSE(run(17, 1, true));
  EXPECT_FALSE(run(65, 1, false));
}

// Sinks as candidates: their final weights are their domains.
struct SinkBucket {
  std::vector<DWAState> states;
  std::vector<Weight> domains;
  std::vector<std::uint32_t> candidates, classes;
  minimize_acyclic::ProductiveRows productive;
  void add(const Weight& domain, const Weight& final_weight) {
    candidates.push_back(static_cast<std::uint32_t>(states.size()));
    states.emplace_back().final_weight = final_weight;
    domains.push_back(domain);
    classes.push_back(minimize_acyclic::kNoClass);
    productive.emplace_back();
  }
  minimize_acyclic::BucketInputs inputs() const { return minimize_acyclic::BucketInputs{states, candidates, domains, classes, productive}; }
};

TEST(MinimizeAcyclic, OverlapGroupsPromoteToSummaries) {
  using namespace minimize_acyclic;
  // Seventy classes over 300 TSIDs each (broad probes), disjoint in tokens:
  // one group, which takes a summary after 64 members; then a class that
  // disagrees with the first member on its tokens opens a second group.
  SinkBucket b;
  for (std::uint32_t i = 0; i < 70; ++i) b.add(uniform(0, 299, i, i), uniform(0, 299, i, i));
  b.add(uniform(0, 299, 0, 0), uniform(0, 299, 200, 200));
  b.add(uniform(0, 299, 201, 201), uniform(0, 299, 201, 201));
  Switches sw;
  sw.force_overlap_indexed = true;
  const auto before = route_counters().overlap_summaries.load();
  const HybridColoring c = build_and_color_hybrid(b.inputs(), false, false, sw);
  EXPECT_GT(route_counters().overlap_summaries.load(), before);
  std::vector<std::size_t> want(72, 0);
  want[70] = 1;
  EXPECT_EQ(c.colors, want);
  EXPECT_FALSE(c.builders);
}

TEST(MinimizeAcyclic, ExactPartitionTreatsUnclassedTargetsAlike) {
  using namespace minimize_acyclic;
  // Rows differing only in unclassed targets are one exact class, so the
  // hybrid colouring returns at once with every colour 0.
  SinkBucket b;
  for (int i = 0; i < 2; ++i) b.add(uniform(0, 0, 0, 3), uniform(0, 0, 0, 1));
  b.states.resize(7);
  b.classes.resize(7, kNoClass);
  b.states[0].transitions.write().emplace(1, DwaArc{5, uniform(0, 0, 2, 3)});
  b.states[1].transitions.write().emplace(1, DwaArc{6, uniform(0, 0, 2, 3)});
  Switches sw;
  sw.disable_pairwise_small = true;
  const auto before = route_counters().exact_only.load();
  EXPECT_EQ(build_and_color_hybrid(b.inputs(), false, false, sw).colors, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(route_counters().exact_only.load(), before + 1);
}

TEST(MinimizeAcyclic, PairwiseJoinsTheFirstColourWhoseMembersAllPass) {
  using namespace minimize_acyclic;
  // b clashes with a; c clashes with a's colour only through a.
  SinkBucket b;
  b.add(uniform(0, 0, 0, 9), uniform(0, 0, 0, 9));
  b.add(uniform(0, 0, 0, 9), uniform(0, 0, 0, 4));
  b.add(uniform(1, 1, 0, 9), uniform(1, 1, 0, 9));
  b.add(uniform(0, 1, 0, 9), Weight::from_per_tsid_shared({{0, set_of({{0, 4}})}, {1, set_of({{0, 9}})}}));
  EXPECT_EQ(build_and_color_pairwise_greedy(b.inputs()), (std::vector<std::size_t>{0, 1, 0, 1}));
}

TEST(MinimizeAcyclic, WideTsidDomainsLeaveThePointwiseColouring) {
  using namespace minimize_acyclic;
  SinkBucket b;
  b.add(uniform(0, 0xFFFFFFFEu, 0, 3), uniform(0, 0xFFFFFFFEu, 0, 3));
  b.add(uniform(0, 0xFFFFFFFEu, 0, 3), uniform(0, 0xFFFFFFFEu, 0, 1));
  Switches sw;
  sw.disable_pairwise_small = true;
  const auto declined = route_counters().pointwise_declined.load();
  EXPECT_EQ(build_and_color_hybrid(b.inputs(), false, false, sw).colors, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(route_counters().pointwise_declined.load(), declined + 1);
}

// Profiles of 3, 5 and 5 entries with 1, 2 and 2 class edges, pairwise
// incompatible: the class order decides which class opens which group.
TEST(MinimizeAcyclic, PointwiseClassOrder) {
  using namespace minimize_acyclic;
  std::vector<Weight> domains;
  std::vector<ClassProfile> profiles(3);
  const std::uint32_t sizes[] = {3, 5, 5};
  const std::uint32_t label2_target[] = {0, 0, 1};
  for (std::size_t c = 0; c < 3; ++c) {
    domains.push_back(uniform(0, sizes[c] - 1, 0, 0));
    profiles[c].class_edges.emplace_back(1, 0);
    profiles[c].weight_edges.emplace_back(1, domains[c]);
    if (c > 0) {
      profiles[c].class_edges.emplace_back(2, label2_target[c]);
      profiles[c].weight_edges.emplace_back(2, domains[c]);
    }
  }
  const std::size_t class_of[] = {0, 1, 2};
  Switches sw;
  for (bool ordered : {false, true}) {
    const PointwiseInputs in{3, class_of, domains, profiles, ordered, false, false};
    const std::vector<std::size_t> want = ordered ? std::vector<std::size_t>{2, 1, 0} : std::vector<std::size_t>{0, 1, 2};
    EXPECT_EQ(try_build_and_color_pointwise(in, 0, sw)->colors, want) << ordered;
    EXPECT_EQ(try_build_and_color_pointwise_ranges(in, sw)->colors, want) << ordered;
  }
}

// The auto setting keeps runs averaging four TSIDs or more.
TEST(MinimizeAcyclic, TsidRangeAutoSetting) {
  using namespace minimize_acyclic;
  for (const auto& [last_width, falls_back] : {std::pair{4u, false}, std::pair{3u, true}}) {
    std::vector<weight::WeightRangeEntry> runs;
    for (std::uint32_t i = 0; i < 10; ++i) {
      runs.push_back({set_of({{i % 2, i % 2}}), 4 * i, 4 * i + (i == 9 ? last_width : 4) - 1});
    }
    const Weight domain = Weight::from_tsid_runs_shared(runs);
    std::vector<ClassProfile> profiles(1);
    profiles[0].final_weight = domain;
    const std::vector<Weight> domains = {domain};
    const std::size_t class_of[] = {0};
    Switches sw;
    sw.tsid_ranges = sw.tsid_ranges_auto = true;
    const auto before = route_counters().ranges_fallback.load();
    const auto coloring = try_build_and_color_pointwise_ranges(PointwiseInputs{1, class_of, domains, profiles, false, false, false}, sw);
    ASSERT_TRUE(coloring);
    EXPECT_EQ(coloring->colors, std::vector<std::size_t>{0});
    EXPECT_EQ(route_counters().ranges_fallback.load() - before, falls_back ? 1u : 0u) << last_width;
  }
}

// ---- building blocks ------------------------------------------------------------

TEST(MinimizeBlocks, Regions) {
  using namespace minimize_acyclic;
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner regions = PointwiseRegionInterner::with_direct_overlay_slots(4);
  PointwiseRegionBuildCache cache;
  const SharedTokenSet domain = set_of({{0, 9}}), a = set_of({{0, 4}}), b = set_of({{3, 9}}), a8 = set_of({{0, 8}});
  const RegionEdge ab[] = {{1, 7, &a}, {2, 7, &b}};
  auto r = build_token_behavior_region(domain, nullptr, ab, behaviors, regions, cache);
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)->size(), 3u);
  EXPECT_EQ((**r)[0], (TokenBehaviorRange{0, 2, 0}));
  EXPECT_EQ((**r)[1], (TokenBehaviorRange{3, 4, 1}));
  EXPECT_EQ((**r)[2], (TokenBehaviorRange{5, 9, 2}));
  // Nothing admits token 9: none, not cached.
  const RegionEdge only[] = {{1, 7, &a8}};
  EXPECT_FALSE(build_token_behavior_region(domain, nullptr, only, behaviors, regions, cache));
  EXPECT_FALSE(build_token_behavior_region(domain, nullptr, only, behaviors, regions, cache));
  EXPECT_EQ(cache.misses, 3u);
  // Empty domain: none, cached.
  const SharedTokenSet none = weight::empty_rangeset();
  EXPECT_FALSE(build_token_behavior_region(none, nullptr, ab, behaviors, regions, cache));
  EXPECT_FALSE(build_token_behavior_region(none, nullptr, ab, behaviors, regions, cache));
  EXPECT_EQ(cache.hits, 1u);

  // Overlays.
  const auto ov = [](RegionRanges l, RegionRanges rr) { return overlay_compatible_token_behavior_ranges(l, rr); };
  EXPECT_EQ(ov({{0, 4, 1}}, {{3, 9, 1}}), (RegionRanges{{0, 9, 1}}));
  EXPECT_EQ(ov({{5, 9, 2}}, {{0, 9, 2}}), (RegionRanges{{0, 9, 2}}));
  EXPECT_EQ(ov({{0, 1, 1}, {8, 9, 2}}, {{4, 5, 3}}), (RegionRanges{{0, 1, 1}, {4, 5, 3}, {8, 9, 2}}));
  const Region x = regions.intern({{0, 4, 1}}), y = regions.intern({{6, 9, 2}}), z = regions.intern({{20, 21, 3}});
  EXPECT_EQ(regions.intern({{0, 4, 1}}), x);
  const auto h0 = regions.hits, m0 = regions.misses;
  EXPECT_EQ(regions.overlay_compatible(x, x), x);
  EXPECT_EQ(regions.hits, h0);
  const Region xy = regions.overlay_compatible(x, y);
  EXPECT_EQ(regions.overlay_compatible(y, x), xy);
  EXPECT_EQ(regions.misses, m0 + 1);
  EXPECT_EQ(regions.hits, h0 + 1);
  // One slot: alternating pairs replace each other.
  PointwiseRegionInterner one = PointwiseRegionInterner::with_direct_overlay_slots(1);
  const Region p = one.intern({{0, 1, 1}}), q = one.intern({{3, 4, 1}}), s = one.intern({{6, 7, 1}});
  for (int i = 0; i < 4; ++i) one.overlay_compatible(p, i % 2 ? q : s);
  EXPECT_EQ(one.replacements, 3u);
  (void)z;

  // TSID runs.
  std::vector<PointwiseTsidRange> runs;
  push_pointwise_tsid_range(runs, 5, 4, x);
  EXPECT_TRUE(runs.empty());
  push_pointwise_tsid_range(runs, 0, 3, x);
  push_pointwise_tsid_range(runs, 4, 7, x);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].end, 7u);
  push_pointwise_tsid_range(runs, 8, 9, y);
  EXPECT_EQ(runs.size(), 2u);
  std::vector<PointwiseTsidRange> top;
  push_pointwise_tsid_range(top, 0xFFFFFFF0u, 0xFFFFFFFFu, x);
  push_pointwise_tsid_range(top, 0, 0, x);
  EXPECT_EQ(top.size(), 2u);

  // Decoding.
  PointwiseBehaviorInterner dec;
  const std::uint32_t fin = dec.id({true, {{3, 1}}}), mid = dec.id({false, {{3, 1}}}), other = dec.id({false, {{3, 5}, {4, 2}}});
  const DecodedPointwiseRegion d = decode_pointwise_region(RegionRanges{{0, 4, fin}, {6, 9, mid}}, dec.behaviors);
  EXPECT_EQ(*d.final_set, TokenSet::from_ranges({{0, 4}}));
  ASSERT_EQ(d.transitions.size(), 1u);
  EXPECT_EQ(std::get<0>(d.transitions[0]), 3);
  EXPECT_EQ(std::get<1>(d.transitions[0]), 1u);
  EXPECT_EQ(*std::get<2>(d.transitions[0]), TokenSet::from_ranges({{0, 4}, {6, 9}}));
  // The first target of a label stays; the ranges unite.
  const DecodedPointwiseRegion e = decode_pointwise_region(RegionRanges{{0, 1, mid}, {2, 3, other}}, dec.behaviors);
  ASSERT_EQ(e.transitions.size(), 2u);
  EXPECT_EQ(std::get<1>(e.transitions[0]), 1u);
  EXPECT_EQ(*std::get<2>(e.transitions[0]), TokenSet::from_ranges({{0, 3}}));
  EXPECT_FALSE(e.final_set);
}

TEST(MinimizeBlocks, TopoOrderSummaryAndBuilders) {
  using namespace minimize_acyclic;
  DWA d;
  d.states.resize(4);
  d.add_transition(3, 0, 1, Weight::all());
  d.add_transition(0, 0, 1, Weight::all());
  d.add_transition(1, 0, 9, Weight::all());
  d.add_transition(1, 1, 2, Weight::all());
  EXPECT_EQ(compute_topo_order(d), (std::vector<std::uint32_t>{0, 3, 1, 2}));
  d.add_transition(2, 0, 0, Weight::all());
  EXPECT_FALSE(compute_topo_order(d));
  DWA none;
  none.states.clear();
  EXPECT_EQ(compute_topo_order(none), std::vector<std::uint32_t>{});

  const Weight a = uniform(0, 0, 0, 1), b = uniform(1, 1, 0, 1);
  std::vector<ClassProfile> profiles(2);
  profiles[0].weight_edges = {{4, a}};
  profiles[1].weight_edges = {{4, b}};
  const std::vector<Weight> domains = {a, b};
  const std::size_t members[] = {0, 1};
  const ExactGroupSummary s = build_exact_group_summary(members, domains, profiles);
  EXPECT_FALSE(s.final_weight);
  ASSERT_EQ(s.transitions.size(), 1u);
  EXPECT_EQ(s.transitions[0].second, a.union_with(b));

  // 17 pending finals: one batch over 16; 16: none.
  std::vector<MergedStateBuilder> builders(2);
  for (std::uint32_t i = 0; i < 17; ++i) builders[0].final_weights.push_back(uniform(i, i, 0, 0));
  for (std::uint32_t i = 0; i < 16; ++i) builders[1].final_weights.push_back(Weight::empty());
  builders[0].add_transition(2, 1, a);
  builders[0].add_transition(2, 0, b);
  builders[0].add_transition(1, 1, Weight::empty());
  ReconstructCounters c;
  const std::uint32_t classes[] = {1, 0};
  const DWA out = reconstruct_dwa(0, classes, std::move(builders), Switches::read(), &c);
  EXPECT_EQ(c.final_batches_over_16, 1u);
  EXPECT_EQ(out.start_state, 1u);
  EXPECT_FALSE(out.states[1].final_weight);
  ASSERT_EQ(out.states[0].transitions.len(), 1u);
  EXPECT_EQ(out.states[0].transitions.view().at(2), (DwaArc{1, a.union_with(b)}));

  // A pointwise weight on a label without merged target.
  PointwiseBehaviorInterner behaviors;
  const std::uint32_t go = behaviors.id({false, {{5, 0}}});
  PointwiseMergeGroup g;
  g.sparse_map.emplace(0, std::make_shared<const RegionRanges>(RegionRanges{{0, 3, go}}));
  DecodeCache cache;
  try {
    pointwise_groups_to_builders_cached({&g, 1}, behaviors, cache);
    ADD_FAILURE() << "no invariant failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "pointwise behavior label must have a merged target");
  }
  g.targets.emplace(5, 3);
  const auto built = pointwise_groups_to_builders_cached({&g, 1}, behaviors, cache);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_TRUE(built[0].final_weights.empty());
  EXPECT_EQ(built[0].transitions.at(5).target, 3u);
}

TEST(MinimizeBlocks, DomainComparisons) {
  using namespace minimize_acyclic;
  const Weight d = uniform(0, 3, 0, 9), a = uniform(0, 3, 0, 20), b = uniform(0, 3, 0, 15), c = uniform(0, 2, 0, 9);
  const Weight full = Weight::all(), empty = Weight::empty();
  struct Case {
    const char* what;
    bool got, want;
  };
  const Case cases[] = {
      {"same weight, empty domain", weights_equal_on_domain(a, a, empty), true},
      {"differ outside the domain", weights_equal_on_domain(a, b, d), true},
      {"differ at TSID 3", weights_equal_on_domain(a, c, d), false},
      {"full domain reads as every pair", weights_equal_on_domain(a, b, full), false},
      {"full weight inside a domain", weights_equal_on_domain(full, a, d), true},
      {"full weight misses part of the domain", weights_equal_on_domain(full, c, d), false},
      {"disjoint domains", weights_equal_on_domain_intersection(a, empty, uniform(0, 0, 0, 3), uniform(1, 1, 0, 3)), true},
      {"token sets do not meet", weights_equal_on_domain_intersection(a, empty, uniform(0, 0, 0, 3), uniform(0, 0, 4, 5)), true},
      {"intersection meets a", weights_equal_on_domain_intersection(a, empty, uniform(0, 0, 0, 3), uniform(0, 0, 3, 5)), false},
      {"full domain in intersection", weights_equal_on_domain_intersection(a, c, full, d), false},
      {"disjoint from empty w", weight_is_disjoint_from_domain_intersection(empty, d, d), true},
      {"disjoint from empty d2", weight_is_disjoint_from_domain_intersection(a, d, empty), true},
      {"full w meets", weight_is_disjoint_from_domain_intersection(full, d, c), false},
      {"two full domains", weight_is_disjoint_from_domain_intersection(a, full, full), false},
      {"w outside the overlap", weight_is_disjoint_from_domain_intersection(uniform(3, 3, 0, 0), d, c), true},
      {"top TSID", weight_is_disjoint_from_domain_intersection(uniform(0xFFFFFFFEu, 0xFFFFFFFEu, 1, 1),
                                                               uniform(0xFFFFFFFEu, 0xFFFFFFFEu, 0, 5), uniform(0, 0xFFFFFFFEu, 1, 1)), false},
      {"three sets meet", token_sets_intersect_three(TokenSet::from_ranges({{1, 3}}), TokenSet::from_ranges({{3, 5}}), TokenSet::from_ranges({{3, 3}})), true},
      {"three sets miss", token_sets_intersect_three(TokenSet::from_ranges({{1, 2}}), TokenSet::from_ranges({{3, 4}}), TokenSet::from_ranges({{1, 4}})), false},
      {"empty third set", token_sets_intersect_three(TokenSet::from_ranges({{1, 2}}), TokenSet::from_ranges({{1, 2}}), TokenSet()), false},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  using List = std::vector<std::pair<std::int32_t, Weight>>;
  EXPECT_TRUE(sorted_weights_compatible_on_domain_intersection(List{}, List{}, d, d));
  EXPECT_FALSE(sorted_weights_compatible_on_domain_intersection(List{{1, a}}, List{}, d, d));
  EXPECT_TRUE(sorted_weights_compatible_on_domain_intersection(List{{1, a}}, List{{1, a}}, d, d));
  EXPECT_FALSE(sorted_weights_compatible_on_domain_intersection(List{{1, uniform(9, 9, 0, 0)}}, List{{1, a}}, d, d));
  // The memo keys both orders alike; a full operand returns the other.
  IntersectionMemo memo;
  memoized_intersection(memo, a, c, nullptr);
  memoized_intersection(memo, c, a, nullptr);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memoized_intersection(memo, full, a, nullptr).ptr_key(), a.ptr_key());
  EXPECT_EQ(memo.size(), 1u);

  // Brute force over pairs on random weights.
  std::mt19937 rng(7);
  auto random_weight = [&] {
    if (rng() % 10 == 0) return Weight::all();
    std::vector<std::pair<std::uint32_t, SharedTokenSet>> pairs;
    for (std::uint32_t t = 0; t < 4; ++t) {
      if (rng() % 2) {
        const std::uint32_t lo = rng() % 8;
        pairs.emplace_back(t, set_of({{lo, lo + rng() % 4}}));
      }
    }
    return Weight::from_per_tsid_shared(pairs);
  };
  for (int i = 0; i < 3000; ++i) {
    const Weight x = random_weight(), y = random_weight(), d1 = random_weight(), d2 = random_weight();
    bool eq = true, eq1 = true, disjoint = true;
    for (std::uint32_t t = 0; t < 4; ++t) {
      for (std::uint32_t k = 0; k < 12; ++k) {
        const Pair p{t, k};
        const bool both = holds(d1, p) && holds(d2, p);
        if (holds(d1, p) && holds(x, p) != holds(y, p)) eq1 = false;
        if (both && holds(x, p) != holds(y, p)) eq = false;
        if (both && holds(x, p)) disjoint = false;
      }
    }
    // Outside the modelled pairs only full weights hold pairs.
    const bool any_full = x.is_full() || y.is_full();
    if (!(d1.is_full() && d2.is_full() && any_full) && !(d1.is_full() && any_full)) {
      ASSERT_EQ(weights_equal_on_domain(x, y, d1), eq1) << x << y << d1;
    }
    if (!(d1.is_full() && d2.is_full())) {
      ASSERT_EQ(weights_equal_on_domain_intersection(x, y, d1, d2), eq) << x << y << d1 << d2;
      if (!x.is_full()) ASSERT_EQ(weight_is_disjoint_from_domain_intersection(x, d1, d2), disjoint) << x << d1 << d2;
    }
  }
}

TEST(MinimizeBlocks, SwitchParsing) {
  using namespace minimize_acyclic;
  using V = std::optional<std::string>;
  EXPECT_TRUE(parse_coalescing(V("no")));
  EXPECT_TRUE(parse_coalescing(V("off")));
  EXPECT_TRUE(parse_coalescing(V("2")));
  EXPECT_FALSE(parse_coalescing(V("0")));
  EXPECT_FALSE(parse_coalescing(V("FALSE")));
  EXPECT_FALSE(parse_coalescing(V("")));
  EXPECT_FALSE(parse_coalescing(std::nullopt));
  EXPECT_EQ(hybrid_overlay_slots(V("100"), 7), 128u);
  EXPECT_EQ(hybrid_overlay_slots(V("+1"), 7), 1u);
  EXPECT_EQ(hybrid_overlay_slots(V("0"), 7), 0u);
  EXPECT_EQ(hybrid_overlay_slots(V("-5"), 7), 7u);
  EXPECT_EQ(hybrid_overlay_slots(std::nullopt, 7), 7u);
  EXPECT_EQ(interner_overlay_slots(V("8")), 8u);
  EXPECT_EQ(interner_overlay_slots(V("5")), 8u);
  EXPECT_EQ(interner_overlay_slots(V("+4")), 4u);
  EXPECT_EQ(interner_overlay_slots(V("0")), 0u);
  EXPECT_EQ(interner_overlay_slots(V("-3")), 0u);
  EXPECT_EQ(interner_overlay_slots(V("")), 0u);
  EXPECT_EQ(interner_overlay_slots(std::nullopt), 0u);
  EXPECT_TRUE(parse_force_overlap(V("")));
  EXPECT_TRUE(parse_force_overlap(V("1")));
  EXPECT_TRUE(parse_force_overlap(V("TRUE")));
  EXPECT_FALSE(parse_force_overlap(V("yes")));
  EXPECT_FALSE(parse_force_overlap(std::nullopt));
  EXPECT_FALSE(parse_direct_reconstruct(V("off")));
  EXPECT_FALSE(parse_direct_reconstruct(V("FALSE")));
  EXPECT_TRUE(parse_direct_reconstruct(V("yes")));
  EXPECT_TRUE(parse_direct_reconstruct(V("")));
  // The readers trim before the rules.
  {
    const ScopedEnv env("QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", " 8 ");
    EXPECT_EQ(interner_overlay_slots(Switches::read().overlay_slots), 8u);
  }
  {
    const ScopedEnv env("QUENLOR_WEIGHT_UNION_COALESCE_TOKEN_RANGES", " FALSE ");
    const ScopedEnv force("QUENLOR_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", " TRUE ");
    EXPECT_TRUE(Switches::read().force_overlap_indexed);
  }
  {
    const ScopedEnv env("QUENLOR_PROFILE_COMPILE", "");
    EXPECT_TRUE(Switches::read().profile);
  }
}

// The switch rules seen through the lines of the callers that read them.
TEST(MinimizeAcyclic, SwitchRulesAtTheirCallers) {
  const ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  auto lines_of = [](std::initializer_list<std::pair<const char*, const char*>> vars) {
    test_support::ScopedEnvs env;
    for (const auto& [name, value] : vars) env.set(name, value);
    ::testing::internal::CaptureStderr();
    minimize_owned(layered(100, 0));
    return ::testing::internal::GetCapturedStderr();
  };
  const char* kSlots = "QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS";
  // The hybrid colouring's rule (100 candidates: the default is 256).
  for (const auto& [value, slots] : {std::pair<const char*, const char*>{"100", "128"}, {"+1", "1"}, {"0", "0"},
                                     {"-5", "256"}, {nullptr, "256"}}) {
    const std::string err = lines_of({{kSlots, value}});
    const std::size_t line = err.find("[weighted_dwa_minimize_pointwise] candidates=100 ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(err.find(std::string("direct_overlay_slots=") + slots + " ", line), std::string::npos)
        << (value ? value : "unset");
  }
  // The region interner's rule, through the TSID-range colouring.
  for (const auto& [value, slots] : {std::pair<const char*, const char*>{" 8 ", "8"}, {"5", "8"}, {"+4", "4"}, {"0", "0"},
                                     {"-3", "0"}, {"", "0"}, {nullptr, "0"}}) {
    const std::string err = lines_of({{kSlots, value}, {"QUENLOR_POINTWISE_TSID_RANGES", "1"}});
    const std::size_t line = err.find("[weighted_dwa_minimize_pointwise_ranges] candidates=100 ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(err.find(std::string("direct_overlay_slots=") + slots + " ", line), std::string::npos)
        << (value ? value : "unset");
  }
  // Forcing the overlap route.
  for (const auto& [value, forced] : {std::pair<const char*, bool>{"", true}, {"1", true}, {"TRUE", true}, {"yes", false}}) {
    const std::string err = lines_of({{"QUENLOR_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", value}});
    EXPECT_EQ(err.find("strategy=overlap_indexed") != std::string::npos, forced) << value;
  }
}

// Every line of a tag carries its keys in order.
TEST(MinimizeAcyclic, ProfileLinesCarryTagsAndKeys) {
  const std::map<std::string, std::string> keys = {
      {"weighted_dwa_minimize_small_direct", "input_states input_transitions output_states output_transitions total_ms"},
      {"weighted_dwa_minimize_height", "height candidates colors fast_height0 color_ms merge_ms total_ms"},
      {"weighted_dwa_minimize",
       "input_states input_transitions push_ms productive_transitions_ms heights_ms reachable_from_start_ms "
       "group_by_height_ms color_ms_total merge_ms_total reconstruct_ms max_height active_states max_bucket_size "
       "output_states output_transitions total_ms"},
      {"weighted_dwa_minimize_push",
       "states topo_ms target_full target_empty target_partial intersection_ms intersection_cache_entries "
       "intersection_indexes indexed_intersection_uses reachable_parts union_ms union_sizes max_union_size "
       "union_key_occurrences union_unique_keys union_key_repeats pushed_transitions apply_ms"},
      {"weighted_dwa_minimize_reconstruct",
       "output_states final_pending_weights max_final_pending_weights final_batches_over_16 final_union_ms "
       "transition_batches transition_pending_weights max_transition_pending_weights transition_batches_over_16 "
       "transition_union_ms insert_ms"},
      {"weighted_dwa_minimize_hybrid",
       "candidates classes groups partition_refine_ms class_union_ms class_profiles_ms greedy_merge_ms map_ms total_ms"},
      {"weighted_dwa_minimize_hybrid_shape",
       "candidates classes coverage_cells max_coverage_cells coverage_over_256 total_profile_weight_ranges "
       "total_profile_weight_cells"},
      {"weighted_dwa_minimize_overlap_choice", "candidates classes estimated_pointwise_work strategy"},
      {"weighted_dwa_minimize_pointwise_preamble",
       "candidates classes partition_refine_ms class_union_ms class_profiles_ms"},
      {"weighted_dwa_minimize_hybrid_detail",
       "candidates classes groups group_attempts target_checks target_rejects target_check_ms disjoint_checks "
       "disjoint_true disjoint_check_ms final_weight_checks final_weight_rejects final_weight_check_ms "
       "transition_weight_checks transition_weight_rejects transition_weight_check_ms group_update_ms "
       "memberwise_indexed_probes memberwise_broad_probes memberwise_member_scans memberwise_overlap_checks "
       "summary_checks summary_promotions summary_work_promotions summary_snapshot_rebuilds "
       "summary_pending_member_scans classes_with_final_weight min_targets max_targets avg_targets min_weights "
       "max_weights avg_weights min_group_size max_group_size"},
      {"weighted_dwa_minimize_pointwise",
       "candidates classes groups behaviors interned_regions regions region_build_cache_entries "
       "region_build_cache_hits region_build_cache_misses direct_overlay_slots direct_overlay_hits "
       "direct_overlay_misses direct_overlay_replacements profile_build_ms merge_ms total_ms group_attempts "
       "target_rejects behavior_rejects"},
      {"weighted_dwa_minimize_pointwise_materialize",
       "groups region_occurrences unique_decodes output_final_weights output_transition_weights materialize_ms"},
      {"weighted_dwa_minimize_pointwise_ranges",
       "candidates classes groups behaviors interned_regions profile_ranges profile_tsid_cells group_tsid_ranges "
       "regions region_build_cache_entries region_build_cache_hits region_build_cache_misses direct_overlay_slots "
       "direct_overlay_hits direct_overlay_misses direct_overlay_replacements profile_build_ms merge_ms total_ms "
       "group_attempts target_rejects behavior_rejects"},
      {"weighted_dwa_minimize_pointwise_ranges_fallback",
       "candidates classes profile_ranges profile_tsid_cells profile_build_ms"},
  };
  const ScopedEnv env("QUENLOR_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  minimize_owned(layered(100, 0));
  minimize_owned(layered(10, 0));
  {
    const ScopedEnv ranges("QUENLOR_POINTWISE_TSID_RANGES", "1");
    minimize_owned(layered(100, 0));
  }
  {
    const ScopedEnv ranges("QUENLOR_POINTWISE_TSID_RANGES", "auto");
    minimize_owned(layered(100, 0));
  }
  {
    const ScopedEnv force("QUENLOR_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", "");
    minimize_owned(layered(100, 0));
  }
  {
    const ScopedEnv general("QUENLOR_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
    DWA two_sinks;
    two_sinks.states.resize(3);
    two_sinks.add_transition(0, 1, 1, uniform(0, 0, 0, 3));
    two_sinks.add_transition(0, 2, 2, uniform(1, 1, 0, 3));
    two_sinks.set_final_weight(1, Weight::all());
    two_sinks.set_final_weight(2, Weight::all());
    minimize_owned(two_sinks);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::set<std::string> seen;
  std::size_t pos = 0;
  while ((pos = err.find("[quenlor/profile][", pos)) != std::string::npos) {
    const std::size_t tag_end = err.find(']', pos + 18), line_end = err.find('\n', pos);
    const std::string tag = err.substr(pos + 18, tag_end - pos - 18);
    std::string got;
    for (std::size_t k = tag_end + 2; k < line_end;) {
      const std::size_t eq = err.find('=', k), next = std::min(err.find(' ', k), line_end);
      got += (got.empty() ? "" : " ") + err.substr(k, eq - k);
      k = next + 1;
    }
    auto it = keys.find(tag);
    if (it == keys.end()) {
      ADD_FAILURE() << "unknown tag " << tag;
    } else {
      EXPECT_EQ(got, it->second) << tag;
    }
    seen.insert(tag);
    pos = line_end;
  }
  for (const auto& [tag, list] : keys) EXPECT_TRUE(seen.count(tag)) << tag;
  EXPECT_TRUE(test_support::contains_all(err, {
      "direct_overlay_slots=256",
      "fast_height0=true"}));
}

}  // namespace
}  // namespace quenlor::weighted_automata
