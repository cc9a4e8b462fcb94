// Direct coordinates: the runtime's coordinate and state round trip, liveness
// against the runtime's own states, the dense-key windows and the sharing of
// mask-result keys checked against every short token's outcome, routing by
// runtime index, and terminal residual coordinates on a hand-made table.
#include "quenlor/lexer/residual_direct_coordinates.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/lexer/finite_mask_dfa.h"
#include "quenlor/lexer/residual_coordinates.h"

namespace quenlor::lexer {
namespace {

using namespace testing;  // NOLINT: the test helpers

// Runtime states along random walks of body words from the start to past
// `max`, with a suffix byte tried at every boundary.
std::vector<std::uint32_t> walked_states(const VirtualResidualRuntime& rt, std::uint64_t max, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> states{0};
  for (int walk = 0; walk < 3; ++walk) {
    std::optional<std::uint32_t> s = rt.step(0, 'a');
    for (std::uint64_t words = 0; s && words < max + 2; ++words) {
      states.push_back(*s);
      if (std::optional<std::uint32_t> done = rt.step(*s, 'z')) states.push_back(*done);
      // A random word, or the other one when the pattern refuses it.
      const bool first = rng() % 2;
      std::optional<std::uint32_t> next;
      for (std::string_view word : {first ? "x" : "yx", first ? "yx" : "x"}) {
        next = s;
        for (char c : word) next = next ? rt.step(*next, static_cast<std::uint8_t>(c)) : std::nullopt;
        if (next) break;
      }
      s = next;
    }
  }
  return states;
}

TEST(ResidualDirectCoordinates, StatesAndCoordinatesRoundTrip) {
  const auto rt = standalone_residual_runtime(xy_code(1, 30, parity()), true);
  ASSERT_TRUE(rt && rt->coordinate_runtime());
  for (std::uint32_t s : walked_states(*rt, 30, 3)) {
    std::optional<VirtualResidualDirectCoordinate> d = rt->direct_coordinate_for_state(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->runtime_index, 0u);
    EXPECT_EQ(d->coordinate, rt->oracle_coordinate(s));
    EXPECT_EQ(rt->state_for_direct_coordinate(*d), s);
    // Liveness without a state: the runtime's own verdict (the root aside,
    // which stands for the empty path).
    if (s != 0) EXPECT_EQ(rt->direct_coordinate_has_future(*d), rt->exact_has_future(s).value());
  }
  // A coordinate no step has reached yet gets a fresh state that steps on.
  const VirtualResidualDirectCoordinate deep{{1, Env{Env::Body{20, 0}}}, 0};
  const std::optional<std::uint32_t> fresh = rt->state_for_direct_coordinate(deep);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(rt->direct_coordinate_for_state(*fresh), deep);
  EXPECT_EQ(rt->state_for_direct_coordinate(deep), fresh);
  EXPECT_TRUE(rt->step(*fresh, 'x'));
  // Another runtime's coordinate.
  EXPECT_FALSE(rt->state_for_direct_coordinate({deep.coordinate, 1}));
  EXPECT_EQ(rt->direct_coordinate_has_future({deep.coordinate, 1}), 2);
  EXPECT_FALSE(rt->direct_coordinate_finite_mask_dense_key({deep.coordinate, 1}, 4));
  // Coordinate-preserving states have coordinates but no direct ones.
  const auto preserving = standalone_residual_runtime(xy_code(1, 30, parity()), false);
  const std::uint32_t after_a = *preserving->step(0, 'a');
  EXPECT_TRUE(preserving->oracle_coordinate(after_a));
  EXPECT_FALSE(preserving->direct_coordinate_for_state(after_a));
  EXPECT_FALSE(preserving->state_for_direct_coordinate({*preserving->oracle_coordinate(after_a), 0}));
}

TEST(ResidualDirectCoordinates, FiniteMaskKeysKeepTheCountsNearTheMaximum) {
  // One pattern state, words of one byte at least: h = 1 gives K = 2, the
  // wide window 4 and M = 7.
  const auto rt = standalone_residual_runtime(xy_code(2, 1000, star(cls("axyz"))), true);
  ASSERT_TRUE(rt);
  const FiniteMaskLayout layout =
      *rt->with_oracle_locked([](BoundedCodeIntersectionOracle* o) { return FiniteMaskLayout::of_oracle(*o, 7); });
  ASSERT_EQ(layout.pattern_states, 1u);
  const auto key = [&](std::uint64_t k, std::uint64_t h) {
    return rt->direct_coordinate_finite_mask_dense_key({{0, Env{Env::Body{k, 0}}}, 0}, h);
  };
  const auto at = [&](std::uint64_t mask_count) {
    return std::make_pair(0u, *layout.coordinate_local_state({0, Env{Env::Body{mask_count, 0}}}));
  };
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> table = {
      {0, 0}, {1, 1}, {2, 2}, {500, 2}, {995, 2}, {996, 3}, {997, 4}, {999, 6}, {1000, 7}};
  for (const auto& [real, mask] : table) EXPECT_EQ(key(real, 1), at(mask)) << real;
  EXPECT_FALSE(key(1001, 1));
  EXPECT_FALSE(key(5, 0));  // no horizon, no key
  EXPECT_EQ(rt->direct_coordinate_finite_mask_dense_key({{0, Env{Env::Prefix{0}}}, 0}, 1), std::make_pair(0u, 0u));
  EXPECT_EQ(rt->direct_coordinate_finite_mask_dense_key({{0, Env{Env::Done{}}}, 0}, 1),
            std::make_pair(0u, static_cast<std::uint32_t>(layout.dense_state_count - 1)));
}

TEST(ResidualDirectCoordinates, SharedMaskResultKeysShareEveryTokenOutcome) {
  const std::vector<std::string> vocab = all_strings("axyz", 4);
  // Without "y" every word is "x", and lengths divisible by seven need up to
  // six more words to end (with 296 words at most, the last fitting length
  // is 292 words): a window without that headroom would merge counts that
  // can still end with counts that cannot.
  const Expr c = cls("axz");
  for (const Expr& pattern : {parity(), star(cls("axyz")), star(Expr::seq({c, c, c, c, c, c, c}))}) {
    const auto rt = standalone_residual_runtime(xy_code(3, 296, pattern), true);
    ASSERT_TRUE(rt);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::vector<int>>> seen;
    std::size_t shared = 0;
    for (std::uint32_t s : walked_states(*rt, 296, 5)) {
      if (s == 0) continue;
      const VirtualResidualDirectCoordinate d = *rt->direct_coordinate_for_state(s);
      std::optional<std::pair<std::uint32_t, std::uint32_t>> key = rt->direct_coordinate_mask_result_dense_key(d, 4);
      ASSERT_TRUE(key) << d.coordinate.envelope.debug_string();
      std::vector<int> outcomes;
      for (const std::string& token : vocab) outcomes.push_back(runtime_outcome(*rt, s, token));
      auto [it, fresh] = seen.try_emplace(*key, s, outcomes);
      if (!fresh && it->second.first != s) {
        ++shared;
        ASSERT_EQ(it->second.second, outcomes) << d.coordinate.envelope.debug_string();
      }
    }
    EXPECT_GT(shared, 100u);  // far-apart counts do share keys
  }
}

TEST(ResidualDirectCoordinates, TokenizerRoutesByRuntimeIndex) {
  DFA dfa(1);
  dfa.ensure_group_capacity(2);
  Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  std::vector<std::pair<Expr, std::uint32_t>> components;
  components.emplace_back(xy_code(1, 30, parity()), 0);
  components.emplace_back(xy_code(2, 40, parity()), 1);
  ASSERT_TRUE(tok.install_virtual_residual_components(std::move(components)));
  const BoundedCodeOracleCoordinate c{0, Env{Env::Body{2, 0}}};
  for (std::uint32_t index : {0u, 1u}) {
    const auto& rt = tok.virtual_residuals()[index];
    EXPECT_EQ(virtual_residual_direct_coordinate_has_future(tok, {c, index}), rt->direct_coordinate_has_future({c, index}));
    EXPECT_EQ(virtual_residual_direct_coordinate_finite_mask_dense_key(tok, {c, index}, 3),
              rt->direct_coordinate_finite_mask_dense_key({c, index}, 3));
    EXPECT_EQ(virtual_residual_direct_coordinate_mask_result_dense_key(tok, {c, index}, 3)->first, index);
  }
  // Residual-mode runtimes: no state has a direct coordinate.
  EXPECT_FALSE(virtual_residual_direct_coordinate(tok, *tok.step(1, 'a')));
  EXPECT_FALSE(virtual_residual_state_for_direct_coordinate(tok, {c, 0}));
  // One past the runtimes.
  EXPECT_FALSE(virtual_residual_state_for_direct_coordinate(tok, {c, 2}));
  EXPECT_EQ(virtual_residual_direct_coordinate_has_future(tok, {c, 2}), 2);
  EXPECT_FALSE(virtual_residual_direct_coordinate_finite_mask_dense_key(tok, {c, 2}, 3));
  EXPECT_FALSE(virtual_residual_direct_coordinate_mask_result_dense_key(tok, {c, 2}, 3));
}

TEST(ResidualDirectCoordinates, TerminalResidualCoordinates) {
  // Tokenizer: 0 -a/b-> 1 -c-> 2 (terminal 0), 1 -b-> 3 (terminal 1).
  // Terminal 0's own DFA: 0 -a-> 1 -c-> 2 accepting, 1 -b-> 3 dead. The
  // row of state 1 gives terminal 1 a state its DFA does not reach by "a".
  DFA dfa = make_dfa(4, 2, {{0, 'a', 1}, {0, 'b', 1}, {1, 'c', 2}, {1, 'b', 3}}, {{2, {0}}, {3, {1}}});
  dfa.recompute_possible_futures();
  Tokenizer tok = Tokenizer::from_parts(dfa, 2, nullptr);
  using T = TerminalResidualDirectCoordinate;
  EXPECT_FALSE(terminal_residual_direct_coordinate(tok, 0, 0));  // no table
  EXPECT_EQ(terminal_residual_direct_coordinate_accepting(tok, T{0, 0, 0}), 2);
  DFA own = make_dfa(4, 1, {{0, 'a', 1}, {1, 'c', 2}, {1, 'b', 3}}, {{2, {0}}});
  own.recompute_possible_futures();
  const auto shared = std::make_shared<const DFA>(std::move(own));
  tok.set_terminal_residual_coordinates(TerminalResidualCoordinates::from_rows_and_dfas(
      {{{0, 0}, {1, 0}}, {{0, 1}, {1, 0}}, {{0, 2}}, {{0, 3}, {1, 2}}}, {shared, shared}));

  struct At {
    std::uint32_t state, terminal;
    std::optional<T> expected;
  };
  for (const At& c : {At{0, 0, T{0, 0, 0}}, At{2, 0, T{2, 0, 2}}, At{3, 1, T{3, 1, 2}}, At{3, 0, std::nullopt},
                      At{2, 1, std::nullopt}, At{9, 0, std::nullopt}, At{0, 7, std::nullopt}}) {
    EXPECT_EQ(terminal_residual_direct_coordinate(tok, c.state, c.terminal), c.expected) << c.state << "/" << c.terminal;
  }
  struct Step {
    T from;
    char byte;
    std::optional<T> expected;
  };
  for (const Step& c : {Step{{0, 0, 0}, 'a', T{1, 0, 1}}, Step{{1, 0, 1}, 'c', T{2, 0, 2}},
                        Step{{1, 0, 1}, 'b', std::nullopt},   // into the terminal's dead state
                        Step{{0, 1, 0}, 'a', std::nullopt},   // the row disagrees with the terminal's DFA
                        Step{{0, 0, 0}, 'z', std::nullopt}, Step{{0, 7, 0}, 'a', std::nullopt}}) {
    EXPECT_EQ(terminal_residual_direct_coordinate_step(tok, c.from, static_cast<std::uint8_t>(c.byte)), c.expected)
        << c.from.state << "/" << c.from.terminal << " " << c.byte;
  }
  EXPECT_EQ(terminal_residual_direct_coordinate_accepting(tok, T{2, 0, 2}), 1);
  EXPECT_EQ(terminal_residual_direct_coordinate_accepting(tok, T{1, 0, 1}), 0);
  EXPECT_EQ(terminal_residual_direct_coordinate_has_future(tok, T{1, 0, 1}), 1);
  EXPECT_EQ(terminal_residual_direct_coordinate_has_future(tok, T{2, 0, 2}), 0);
  EXPECT_EQ(terminal_residual_direct_coordinate_has_future(tok, T{0, 7, 0}), 2);
}

}  // namespace
}  // namespace quenlor::lexer
