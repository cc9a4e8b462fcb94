// The tokenizer views against their sources: the induced view steps as the
// source does on the states it keeps, the active quotient exists only when
// exact and then reads every word as the source does, and the deterministic
// view reproduces its description.
#include <gtest/gtest.h>

#include <random>

#include "automata_support.h"
#include "quenlor/lexer/tokenizer/tokenizer_views.h"

namespace quenlor::lexer {
namespace tokenizer_views_test {

using testing::members;

Tokenizer random_tokenizer(std::mt19937& rng, std::uint32_t seed) {
  testing::RandomExpr random(seed);
  return testing::assemble(random.terminals(1 + rng() % 3, 2));
}

std::vector<std::uint32_t> sorted(StateList list) {
  std::vector<std::uint32_t> out(list.begin(), list.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InducedObservationView, StepsAsTheSourceOnKeptStates) {
  std::mt19937 rng(17);
  for (std::uint32_t round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const Tokenizer source = random_tokenizer(rng, round);
    const std::uint32_t n = source.num_states();
    std::vector<bool> observed(n);
    for (std::uint32_t s = 0; s < n; ++s) observed[s] = rng() % 3 == 0;
    const std::optional<InducedObservationView> got = induced_observation_view(source, observed);
    ASSERT_TRUE(got);
    const Tokenizer& view = got->view;
    ASSERT_EQ(view.num_states(), got->from_view.size());
    EXPECT_EQ(got->from_view[0], 0u);
    EXPECT_TRUE(std::is_sorted(got->from_view.begin(), got->from_view.end()));
    for (std::uint32_t v = 0; v < view.num_states(); ++v) {
      const std::uint32_t s = got->from_view[v];
      EXPECT_EQ(got->to_view[s], v);
      EXPECT_EQ(view.state_finalizers(v), source.state_finalizers(s));
      EXPECT_EQ(view.state_futures(v), source.state_futures(s));
      // Kept states are closed under epsilon, so closures map one to one.
      std::vector<std::uint32_t> closure;
      for (std::uint32_t c : source.singleton_epsilon_closure(s)) {
        ASSERT_NE(got->to_view[c], 0xFFFFFFFFu) << "closure member left out";
        closure.push_back(c);
      }
      for (int b : {'a', 'b', 'c', 'd'}) {
        const std::uint32_t one[1] = {s};
        std::vector<std::uint32_t> expect;
        for (std::uint32_t t : source.step_all(one, static_cast<std::uint8_t>(b))) {
          if (got->to_view[t] != 0xFFFFFFFFu) expect.push_back(t);
        }
        const std::uint32_t vone[1] = {v};
        std::vector<std::uint32_t> actual;
        for (std::uint32_t t : view.step_all(vone, static_cast<std::uint8_t>(b))) actual.push_back(got->from_view[t]);
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expect) << "state " << s << " byte " << char(b);
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      if (observed[s]) EXPECT_NE(got->to_view[s], 0xFFFFFFFFu);
    }
  }
}

TEST(InducedObservationView, Refusals) {
  const Tokenizer t = testing::regexes({"ab", "c+"});
  const std::optional<InducedObservationView> none = induced_observation_view(t, std::vector<bool>(t.num_states()));
  ASSERT_TRUE(none) << "no flag still keeps state 0 and its closure";
  std::vector<std::uint32_t> closure = t.singleton_epsilon_closure(0);
  std::sort(closure.begin(), closure.end());
  EXPECT_EQ(none->from_view, closure);
  EXPECT_FALSE(induced_observation_view(t, std::vector<bool>(t.num_states() + 1)));
  DFA big(kInducedViewMaxStates + 1);
  big.ensure_group_capacity(1);
  const Tokenizer huge = Tokenizer::from_parts(std::move(big), 1, nullptr);
  EXPECT_FALSE(induced_observation_view(huge, std::vector<bool>(huge.num_states())));
  Tokenizer residual = t;
  std::vector<std::pair<Expr, std::uint32_t>> components;
  components.emplace_back(testing::lit("ab"), 0);
  ASSERT_TRUE(residual.install_virtual_residual_components(components));
  EXPECT_FALSE(induced_observation_view(residual, std::vector<bool>(residual.num_states(), true)));
}

// The three bounds at their limits: the state count, the closure members
// of the marked states and the edges (transitions plus epsilon edges).
TEST(InducedObservationView, LimitsAtTheirBounds) {
  auto view_of = [](DFA dfa) {
    dfa.ensure_group_capacity(1);
    const Tokenizer t = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
    return induced_observation_view(t, std::vector<bool>(t.num_states(), true)).has_value();
  };
  EXPECT_TRUE(view_of(DFA(kInducedViewMaxStates)));
  // An epsilon chain of k states has closures of k, k - 1, ..., 1 members;
  // every other state adds one: 7,994,001 + 5,999 = 8,000,000.
  for (std::uint32_t extra : {5999u, 6000u}) {
    const std::uint32_t chain = 3998;
    DFA dfa(chain + extra);
    for (std::uint32_t s = 0; s + 1 < chain; ++s) dfa.add_epsilon_transition(s, s + 1);
    EXPECT_EQ(view_of(std::move(dfa)), extra == 5999u) << "members " << std::uint64_t{chain} * (chain + 1) / 2 + extra;
  }
  // 31,250 states of 256 transitions: 8,000,000 edges; one epsilon edge more
  // is past the bound.
  for (bool epsilon : {false, true}) {
    constexpr std::uint32_t n = 31250;
    DFA dfa(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      std::vector<CharTransition> row(256);
      for (std::uint32_t b = 0; b < 256; ++b) row[b] = {static_cast<std::uint8_t>(b), (s + b) % n};
      dfa.set_transitions_from_sorted_entries(s, std::move(row));
    }
    if (epsilon) dfa.add_epsilon_transition(1, 2);
    EXPECT_EQ(view_of(std::move(dfa)), !epsilon) << (epsilon ? "8,000,001 edges" : "8,000,000 edges");
  }
}

// Whether the quotient reads every word over the active bytes from class
// c as the source reads it from state s (active terminals only).
bool reads_alike(const Tokenizer& source, const Tokenizer& quotient, const std::vector<std::uint32_t>& class_of,
                 const std::vector<bool>& active) {
  auto restrict_set = [&](const base::BitSet& set) {
    std::set<std::uint32_t> out;
    for (std::uint64_t t : set.iter_ones()) {
      if (active[t]) out.insert(static_cast<std::uint32_t>(t));
    }
    return out;
  };
  for (std::uint32_t s = 0; s < source.num_states(); ++s) {
    for (const std::string& word : testing::all_strings("ab", 3)) {
      std::set<std::uint32_t> a, b;
      for (std::uint32_t t : source.execute_from_state_end_only(word, s)) {
        for (std::uint32_t u : restrict_set(source.state_finalizers(t))) a.insert(u);
      }
      for (std::uint32_t t : quotient.execute_from_state_end_only(word, class_of[s])) {
        for (std::uint32_t u : restrict_set(quotient.state_finalizers(t))) b.insert(u);
      }
      if (a != b) return false;
    }
  }
  return true;
}

TEST(ActiveQuotient, OnlyWhenExact) {
  std::mt19937 rng(5);
  std::array<bool, 256> ab{};
  ab['a'] = ab['b'] = true;
  int merged = 0;
  for (std::uint32_t round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const Tokenizer source = random_tokenizer(rng, 1000 + round);
    const std::uint32_t n = source.num_states();
    std::vector<bool> active(source.num_terminals());
    for (std::size_t t = 0; t < active.size(); ++t) active[t] = rng() % 2 == 0;
    std::vector<std::uint32_t> identity(n);
    for (std::uint32_t s = 0; s < n; ++s) identity[s] = s;
    const std::optional<Tokenizer> same = materialize_active_quotient(source, identity, identity, active, ab);
    ASSERT_TRUE(same);
    EXPECT_TRUE(reads_alike(source, *same, identity, active));
    // Merge two random non-root states into one class.
    if (n < 3) continue;
    const std::uint32_t x = 1 + rng() % (n - 1), y = 1 + rng() % (n - 1);
    std::vector<std::uint32_t> class_of(n), reps;
    for (std::uint32_t s = 0, next = 0; s < n; ++s) {
      if (s == std::max(x, y) && x != y) continue;
      class_of[s] = next++;
      reps.push_back(s);
    }
    if (x != y) class_of[std::max(x, y)] = class_of[std::min(x, y)];
    const std::optional<Tokenizer> q = materialize_active_quotient(source, class_of, reps, active, ab);
    if (q) {
      ++merged;
      EXPECT_TRUE(reads_alike(source, *q, class_of, active));
    }
  }
  EXPECT_GT(merged, 0) << "some random merge should be exact";
  const Tokenizer t = testing::regexes({"ab"});
  const std::vector<bool> one{true};
  std::vector<std::uint32_t> swapped(t.num_states(), 0);
  swapped[0] = 1;
  EXPECT_FALSE(materialize_active_quotient(t, swapped, {1, 0}, one, ab)) << "state 0 must be class 0";
  std::vector<std::uint32_t> unmapped(t.num_states(), 0);
  unmapped.back() = 0xFFFFFFFFu;
  EXPECT_FALSE(materialize_active_quotient(t, unmapped, {0}, one, ab));
  EXPECT_FALSE(materialize_active_quotient(t, std::vector<std::uint32_t>(t.num_states(), 0), {0}, {}, ab))
      << "one active flag per terminal";
}

TEST(DeterministicView, ReproducesItsDescription) {
  const Tokenizer t = testing::regexes({"a", "b", "c"});
  // Four states: 3 -a-> 0, 3 -b-> 1, 0 -c-> 2; 0 finishes terminal 0.
  const std::vector<std::vector<std::size_t>> finals{{0}, {}, {2}, {}};
  const std::vector<std::vector<std::size_t>> futures{{0, 2}, {}, {2}, {0, 2}};
  const std::vector<std::uint32_t> offsets{0, 1, 1, 1, 3};
  const std::vector<CharTransition> entries{{'c', 2}, {'a', 0}, {'b', 1}};
  const std::vector<bool> active{true, false, true};
  const auto got = materialize_deterministic_view(t, 3, finals, futures, offsets, entries, active);
  ASSERT_TRUE(got);
  const auto& [view, renumber] = *got;
  EXPECT_EQ(renumber, (std::vector<std::uint32_t>{1, 2, 3, 0}));
  EXPECT_EQ(view.num_states(), 4u);
  EXPECT_EQ(view.step(0, 'a'), 1u);
  EXPECT_EQ(view.step(0, 'b'), 2u);
  EXPECT_EQ(view.step(1, 'c'), 3u);
  EXPECT_EQ(view.step(2, 'a'), std::nullopt);
  EXPECT_EQ(members(view.state_finalizers(1)), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(members(view.state_futures(0)), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(view.num_terminals(), 3u);

  std::vector<std::vector<std::size_t>> inactive = finals;
  inactive[1] = {1};
  EXPECT_FALSE(materialize_deterministic_view(t, 3, inactive, futures, offsets, entries, active));
  EXPECT_FALSE(materialize_deterministic_view(t, 4, finals, futures, offsets, entries, active));
  const std::vector<std::uint32_t> unordered{0, 1, 1, 1, 4};
  EXPECT_FALSE(materialize_deterministic_view(t, 3, finals, futures, unordered, entries, active));
  const std::vector<CharTransition> unsorted{{'c', 2}, {'b', 1}, {'a', 0}};
  EXPECT_FALSE(materialize_deterministic_view(t, 3, finals, futures, offsets, unsorted, active));
}

}  // namespace tokenizer_views_test
}  // namespace quenlor::lexer
