// Direct coordinates: the runtime's coordinate and state round trip, liveness
// against the runtime's own states, the dense-key windows and the sharing of
// mask-result keys checked against every short token's outcome, routing by
// runtime index, and terminal residual coordinates on a hand-made table.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/virtual/residual_direct_coordinates.h"

#include <functional>
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/virtual/finite_mask_dfa.h"
#include "quenlor/lexer/virtual/master_slice_artifact.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"

namespace quenlor::lexer {
namespace {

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
  using namespace testing;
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
  using namespace testing;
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
  using namespace testing;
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

// One start state and residual runtimes for two bounded-code terminals.
Tokenizer two_runtime_tokenizer() {
  using namespace testing;
  DFA dfa(1);
  dfa.ensure_group_capacity(2);
  Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  std::vector<std::pair<Expr, std::uint32_t>> components;
  components.emplace_back(xy_code(1, 30, parity()), 0);
  components.emplace_back(xy_code(2, 40, parity()), 1);
  EXPECT_TRUE(tok.install_virtual_residual_components(std::move(components)));
  return tok;
}

TEST(ResidualDirectCoordinates, TokenizerRoutesByRuntimeIndex) {
  using namespace testing;
  const Tokenizer tok = two_runtime_tokenizer();
  ASSERT_EQ(tok.virtual_residuals().size(), 2u);
  const BoundedCodeOracleCoordinate c{0, Env{Env::Body{2, 0}}};
  for (std::uint32_t index : {0u, 1u}) {
    const auto& rt = tok.virtual_residuals()[index];
    EXPECT_EQ(virtual_residual_direct_coordinate_has_future(tok, {c, index}), rt->direct_coordinate_has_future({c, index}));
    EXPECT_EQ(virtual_residual_direct_coordinate_finite_mask_dense_key(tok, {c, index}, 3),
              rt->direct_coordinate_finite_mask_dense_key({c, index}, 3));
    EXPECT_EQ(virtual_residual_direct_coordinate_mask_result_dense_key(tok, {c, index}, 3)->first, index);
  }
  // Installed runtimes run on direct coordinates: a state and its
  // coordinate route both ways, to the right runtime.
  for (std::uint32_t index : {0u, 1u}) {
    const std::uint32_t state = *tok.step(tok.virtual_residuals()[index]->root_state(), 'a');
    const std::optional<VirtualResidualDirectCoordinate> d = virtual_residual_direct_coordinate(tok, state);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->runtime_index, index);
    EXPECT_EQ(virtual_residual_state_for_direct_coordinate(tok, *d), state);
  }
  EXPECT_FALSE(virtual_residual_direct_coordinate(tok, 0));  // a physical state
  // One past the runtimes.
  EXPECT_FALSE(virtual_residual_state_for_direct_coordinate(tok, {c, 2}));
  EXPECT_EQ(virtual_residual_direct_coordinate_has_future(tok, {c, 2}), 2);
  EXPECT_FALSE(virtual_residual_direct_coordinate_finite_mask_dense_key(tok, {c, 2}, 3));
  EXPECT_FALSE(virtual_residual_direct_coordinate_mask_result_dense_key(tok, {c, 2}, 3));
}

TEST(ResidualDirectCoordinates, TerminalResidualCoordinates) {
  using namespace testing;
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

// ---- Slice proofs.

// A slice automaton over single bytes (256 classes) from a DFA: accepting
// where the DFA accepts, live where acceptance is reachable.
struct Slice {
  std::vector<std::uint8_t> byte_to_class = std::vector<std::uint8_t>(256);
  std::vector<std::uint32_t> transitions;
  std::vector<std::uint8_t> accepting, live;
  std::uint32_t class_count = 256;
  explicit Slice(const Expr& expr) {
    const DFA dfa = Expr(expr).build().dfa;
    const std::size_t n = dfa.num_states();
    for (unsigned b = 0; b < 256; ++b) byte_to_class[b] = static_cast<std::uint8_t>(b);
    transitions.assign(n * 256, 0xFFFFFFFF);
    accepting.resize(n);
    live.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (const CharTransition& t : dfa.transitions(s)) transitions[s * 256 + t.byte] = t.target;
      accepting[s] = live[s] = dfa.states()[s].finalizers.is_empty() ? 0 : 1;
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (std::uint32_t s = 0; s < n; ++s) {
        for (unsigned b = 0; b < 256 && live[s] == 0; ++b) {
          const std::uint32_t t = transitions[s * 256 + b];
          if (t < n && live[t] != 0) live[s] = changed = true;
        }
      }
    }
  }
  SliceAtomAutomaton atom() const { return {0, byte_to_class, class_count, transitions, accepting, live}; }
  std::uint32_t step(std::uint32_t s, char c) const { return transitions[s * 256 + static_cast<std::uint8_t>(c)]; }
};

bool alive(const VirtualResidualRuntime& rt, std::uint32_t q) {
  return rt.accepting_now(q) == 1 || rt.exact_has_future(q).value() == 1;
}

// Every live slice path of up to `depth` bytes over "axyz" keeps the runtime
// alive.
bool brute_transparent(const VirtualResidualRuntime& rt, const Slice& slice, std::uint32_t s, std::uint32_t q,
                       int depth) {
  if (depth == 0) return true;
  for (char c : std::string_view("axyz")) {
    const std::uint32_t t = slice.step(s, c);
    if (t >= slice.live.size() || slice.live[t] == 0) continue;
    const std::optional<std::uint32_t> next = rt.step(q, static_cast<std::uint8_t>(c));
    if (!next || !alive(rt, *next) || !brute_transparent(rt, slice, t, *next, depth - 1)) return false;
  }
  return true;
}

// States of the runtime reached by every string over "axyz" up to `depth`
// bytes that keeps it alive.
std::vector<std::uint32_t> reached_states(const VirtualResidualRuntime& rt, int depth) {
  std::vector<std::uint32_t> out{0}, frontier{0};
  for (int d = 0; d < depth; ++d) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t q : frontier) {
      for (char c : std::string_view("axyz")) {
        std::optional<std::uint32_t> t = rt.step(q, static_cast<std::uint8_t>(c));
        if (t && alive(rt, *t) && std::find(out.begin(), out.end(), *t) == out.end()) {
          out.push_back(*t);
          next.push_back(*t);
        }
      }
    }
    frontier = std::move(next);
  }
  return out;
}

TEST(ResidualSliceProofs, TransparencyAgainstEverySlicePath) {
  using namespace testing;
  // At most six words: every slice path dies within eight bytes.
  const auto rt = standalone_residual_runtime(xy_code(1, 6, parity()));
  const std::vector<Slice> slices = {Slice(lit("x")), Slice(Expr::choice({lit("x"), lit("yx")})), Slice(lit("xz")),
                                     Slice(lit("yy")), Slice(lit("xxx")), Slice(star(lit("x"))),
                                     Slice(Expr::choice({lit("x"), lit("z")}))};
  std::size_t transparent = 0, opaque = 0;
  for (std::uint32_t q : reached_states(*rt, 8)) {
    for (const Slice& slice : slices) {
      // Whether the slice language is finite, as the walk tells.
      const bool finite = &slice != &slices[5];
      const std::uint8_t answer = rt->parser_transparent_byte_dfa(q, slice.atom(), finite, 1 << 20);
      ASSERT_NE(answer, 2) << q << " slice " << (&slice - slices.data());
      ASSERT_EQ(answer == 1, brute_transparent(*rt, slice, 0, q, 8)) << q << " slice " << (&slice - slices.data());
      (answer == 1 ? transparent : opaque) += 1;
    }
  }
  EXPECT_GT(transparent, 20u);
  EXPECT_GT(opaque, 20u);
  const std::uint32_t q = *rt->step(0, 'a');
  const Slice x(lit("x"));
  EXPECT_EQ(rt->parser_transparent_byte_dfa(q, x.atom(), true, 0), 2);  // budget spent on the first step
  Slice no_live_step(lit("x"));
  no_live_step.live = {0, 0};
  EXPECT_EQ(rt->parser_transparent_byte_dfa(q, no_live_step.atom(), true, 0), 1);
  EXPECT_EQ(rt->parser_transparent_byte_dfa(q, Slice(lit("z")).atom(), true, 100), 0);  // the terminal has no step
  EXPECT_EQ(rt->parser_transparent_byte_dfa(1 << 20, x.atom(), true, 100), 2);        // not the runtime's state
}

TEST(ResidualSliceProofs, ShapeRefusals) {
  using namespace testing;
  const auto rt = standalone_residual_runtime(xy_code(1, 6, parity()));
  const std::uint32_t q = *rt->step(0, 'a');
  const Slice x(lit("x"));
  std::vector<std::uint8_t> classes(256, 0);
  const std::vector<std::uint32_t> one_row(2, 0xFFFFFFFF);
  const std::vector<std::uint8_t> flags = {0};
  const std::vector<std::uint8_t> too_high(256, 2);
  const SliceAtomAutomaton refused[] = {
      {0, classes, 0, {}, flags, flags},                  // no class
      {0, classes, 257, one_row, flags, flags},           // too many classes
      {0, classes, 1, one_row, flags, flags},             // table of the wrong length
      {0, too_high, 2, one_row, flags, flags},            // a class beyond the count
      {1, classes, 2, one_row, flags, flags},             // start beyond the states
  };
  for (const SliceAtomAutomaton& slice : refused) {
    EXPECT_EQ(rt->parser_transparent_byte_dfa(q, slice, true, 100), 2);
    EXPECT_FALSE(rt->parser_transparent_byte_dfa_repeat_radius(q, slice, 4, 100).first);
  }
  // An accepting start, or a repeat bound of 0: no radius.
  const Slice star_x(star(lit("x")));
  EXPECT_FALSE(rt->parser_transparent_byte_dfa_repeat_radius(q, star_x.atom(), 4, 100).first);
  EXPECT_FALSE(rt->parser_transparent_byte_dfa_repeat_radius(q, x.atom(), 0, 100).first);
  // An infinite slice against a finite body language: 0 whatever the budget.
  EXPECT_EQ(rt->parser_transparent_byte_dfa(q, star_x.atom(), false, 0), 0);
}

// The reference radius: paths through the slice, counting entered accepting
// states, each step charged with the fewest further accepting states its
// target needs; the radius is one below the least charge of a path that
// kills the terminal, capped at `max_repeat`.
std::uint32_t brute_radius(const VirtualResidualRuntime& rt, const Slice& slice, std::uint32_t q,
                           std::uint32_t max_repeat) {
  const std::size_t n = slice.accepting.size();
  std::vector<std::uint32_t> d(n, 0xFFFFFFFF);
  for (std::size_t s = 0; s < n; ++s) {
    if (slice.accepting[s]) d[s] = 0;
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t s = 0; s < n; ++s) {
      for (unsigned b = 0; b < 256; ++b) {
        const std::uint32_t t = slice.transitions[s * 256 + b];
        if (t >= n || d[t] == 0xFFFFFFFF) continue;
        const std::uint32_t c = d[t] + slice.accepting[t];
        if (c < d[s]) d[s] = c, changed = true;
      }
    }
  }
  std::uint32_t best = max_repeat + 1;
  std::function<void(std::uint32_t, std::uint32_t, std::uint32_t, int)> walk = [&](std::uint32_t s, std::uint32_t r,
                                                                                 std::uint32_t j, int depth) {
    if (depth == 0) return;
    for (char c : std::string_view("axyz")) {
      const std::uint32_t t = slice.step(s, c);
      if (t >= n || slice.live[t] == 0 || d[t] == 0xFFFFFFFF) continue;
      const std::uint32_t j2 = j + slice.accepting[t];
      const std::uint32_t i = j2 + d[t];
      if (i > max_repeat) continue;
      const std::optional<std::uint32_t> next = rt.step(r, static_cast<std::uint8_t>(c));
      if (!next || !alive(rt, *next)) {
        best = std::min(best, i);
        continue;
      }
      if (j2 < best) walk(t, *next, j2, depth - 1);
    }
  };
  walk(0, q, 0, 16);
  return std::min(max_repeat, best - 1);
}

TEST(ResidualSliceProofs, RepeatRadiusAgainstEverySlicePath) {
  using namespace testing;
  // Slices repeat through their accepting states: one or more words, pairs
  // of words (not one exact word each), words then the suffix.
  const auto plus = [](Expr e) { return Expr::repeat(std::move(e), 1, std::nullopt); };
  const Expr word = Expr::choice({lit("x"), lit("yx")});
  const std::vector<Slice> slices = {Slice(plus(lit("x"))), Slice(plus(word)),         Slice(plus(lit("xx"))),
                                     Slice(plus(lit("yx"))), Slice(Expr::seq({plus(lit("x")), lit("z")})),
                                     Slice(plus(lit("y")))};
  for (const Expr& pattern : {parity(), star(cls("axyz"))}) {
    const auto rt = standalone_residual_runtime(xy_code(2, 7, pattern));
    std::size_t positive = 0;
    for (std::uint32_t q : reached_states(*rt, 9)) {
      for (const Slice& slice : slices) {
        for (std::uint32_t max_repeat : {1u, 3u, 12u}) {
          const auto [found, radius] = rt->parser_transparent_byte_dfa_repeat_radius(q, slice.atom(), max_repeat, 0x4000);
          if (q == 0) continue;  // the root stands for no path of its own
          ASSERT_TRUE(found) << q;
          ASSERT_EQ(radius, brute_radius(*rt, slice, q, max_repeat))
              << "state " << q << " at " << rt->oracle_coordinate(q)->envelope.debug_string() << " max_repeat "
              << max_repeat << " slice " << (&slice - slices.data());
          positive += radius > 0;
        }
      }
    }
    EXPECT_GT(positive, 30u);
  }
}

TEST(ResidualSliceProofs, RadiusInstallsTheBoundaryTableOnce) {
  using namespace testing;
  // The runtime reads the profile switch where it is built.
  test_support::ScopedEnv env("QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES", "");
  const auto rt = standalone_residual_runtime(xy_code(2, 40, parity()));
  const std::uint32_t boundary = *rt->step(*rt->step(*rt->step(0, 'a'), 'x'), 'x');
  ASSERT_EQ(rt->oracle_coordinate(boundary)->envelope, (Env{Env::Body{2, 0}}));
  const Slice word(Expr::repeat(Expr::choice({lit("x"), lit("yx")}), 1, std::nullopt));
  const auto query = [&] {
    ::testing::internal::CaptureStderr();
    const auto result = rt->parser_transparent_byte_dfa_repeat_radius(boundary, word.atom(), 100, 0x4000);
    EXPECT_TRUE(result.first);
    // Up to 40 words from 2, the last one where an odd length can still end.
    EXPECT_EQ(result.second, 37u);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string first = query();
  EXPECT_TRUE(test_support::contains_all(first, {
      "[virtual_radius_future_table] state=" + std::to_string(boundary) +
      " terminal=0 pattern_states=2 max=40 built=true",
      "envelope=Body { completed: 2, body_state: 0 } atom_body=true max_repeat=100"}));
  EXPECT_EQ(query().find("[virtual_radius_future_table]"), std::string::npos);
}

TEST(ResidualSliceProofs, PreparingTheSliceCaches) {
  using namespace testing;
  const Slice word(Expr::choice({lit("x"), lit("yx")}));
  const Slice pair(lit("xx"));  // two words: not one exact word
  using Sizes = std::tuple<bool, std::size_t, std::size_t>;
  {
    // Refused slices and a cap of 0 leave the runtime untouched.
    const auto rt = standalone_residual_runtime(xy_code(2, 40, parity()));
    Slice accepting_start(star(lit("x")));
    Slice mismatched(lit("x"));
    mismatched.live.push_back(1);
    Slice bad_class(lit("x"));
    bad_class.byte_to_class[7] = 255;
    bad_class.class_count = 255;
    using Case = std::pair<const Slice*, std::uint32_t>;
    for (const auto& [slice, cap] : {Case{&accepting_start, 8}, Case{&mismatched, 8}, Case{&bad_class, 8},
                                     Case{&word, 0}}) {
      rt->prepare_master_slice_artifacts(slice->atom(), cap);
      EXPECT_EQ(rt->slice_cache_sizes(), (Sizes{false, 0, 0}));
    }
  }
  test_support::ScopedEnv env("QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES", "");
  const auto prepare = [](const VirtualResidualRuntime& rt, const Slice& slice) {
    ::testing::internal::CaptureStderr();
    rt.prepare_master_slice_artifacts(slice.atom(), 8);
    return ::testing::internal::GetCapturedStderr();
  };
  const auto rt = standalone_residual_runtime(xy_code(2, 40, parity()));
  // A false answer is cached and stops before any radius query.
  EXPECT_NE(prepare(*rt, pair).find("[quenlor/profile][virtual_radius_future_table_prep] terminal=0 pattern_states=2 "
                                    "max=40 built=true rows=41 words=41 raw_word_bytes=328 set_bits="),
            std::string::npos);
  EXPECT_EQ(rt->slice_cache_sizes(), (Sizes{true, 1, 0}));
  EXPECT_EQ(prepare(*rt, pair), "");  // the table is there already
  EXPECT_EQ(rt->slice_cache_sizes(), (Sizes{true, 1, 0}));
  // An exact word fills the images from the first boundary and the next.
  prepare(*rt, word);
  const auto [table, exact, images] = rt->slice_cache_sizes();
  EXPECT_EQ(exact, 2u);
  EXPECT_GE(images, 2u);
  // Past 4096 words no table is built, and every preparation says so.
  const auto big = standalone_residual_runtime(xy_code(2, 5000, parity()));
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(prepare(*big, word).find("max=5000 built=false rows=0 words=0 raw_word_bytes=0 set_bits=0 ms="),
              std::string::npos);
  }
  EXPECT_FALSE(std::get<0>(big->slice_cache_sizes()));
  // The tokenizer prepares each of its runtimes.
  const Tokenizer tok = two_runtime_tokenizer();
  ASSERT_EQ(tok.virtual_residuals().size(), 2u);
  prepare_virtual_residual_master_slice_artifacts(tok, word.atom(), 8);
  for (const auto& runtime : tok.virtual_residuals()) EXPECT_TRUE(std::get<0>(runtime->slice_cache_sizes()));
}

TEST(ResidualSliceProofs, MasterSliceArtifactsRoundTripAndRefuseBrokenRecords) {
  using namespace testing;
  using Artifact = VirtualResidualMasterSliceArtifact;
  const Slice word(Expr::choice({lit("x"), lit("yx")}));
  const auto rt = standalone_residual_runtime(xy_code(2, 40, parity()));
  EXPECT_FALSE(rt->master_slice_artifact());  // no table yet
  rt->prepare_master_slice_artifacts(word.atom(), 8);
  const std::optional<Artifact> produced = rt->master_slice_artifact();
  ASSERT_TRUE(produced);
  EXPECT_EQ(produced->rows, 41u);
  EXPECT_EQ(produced->words.size(), 41u * ((produced->pattern_states + 63) / 64));
  EXPECT_FALSE(produced->pattern_targets.empty());
  // The record reads back equal; its size pass agrees with the writer.
  std::vector<std::uint8_t> bytes;
  base::RecordWriter w(bytes);
  produced->write_record(w);
  EXPECT_EQ(bytes.size(), produced->record_size());
  base::RecordReader in(bytes);
  auto back = Artifact::read_record(in);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *produced);
  // A fresh runtime of the same terminal gets the caches back whole.
  const auto fresh = standalone_residual_runtime(xy_code(2, 40, parity()));
  EXPECT_EQ(fresh->restore_master_slice_artifact(*produced), std::nullopt);
  EXPECT_EQ(fresh->slice_cache_sizes(), rt->slice_cache_sizes());
  EXPECT_EQ(fresh->master_slice_artifact(), produced);
  // A broken record is refused and the caches stay as they were.
  using Edit = void (*)(Artifact&);
  const std::string e = "virtual residual master-slice artifact ";
  const std::pair<Edit, std::string> cases[] = {
      {[](Artifact& a) { a.terminal += 1; }, e + "runtime mismatch"},
      {[](Artifact& a) { a.rows += 1; }, e + "shape mismatch"},
      {[](Artifact& a) { a.pattern_states += 1; }, e + "shape mismatch"},
      {[](Artifact& a) { a.words.pop_back(); }, e + "word count mismatch"},
      {[](Artifact& a) { a.words[0] = ~std::uint64_t{0}; }, e + "has invalid dense row"},
      {[](Artifact& a) { a.pattern_targets.push_back({7, a.pattern_states, std::nullopt}); },
       e + "pattern state is out of range"},
      {[](Artifact& a) { a.pattern_targets.push_back({7, 0, std::vector<std::uint64_t>{~std::uint64_t{0}}}); },
       e + "has invalid target row"},
  };
  for (const auto& [edit, message] : cases) {
    Artifact edited = *produced;
    edit(edited);
    EXPECT_EQ(fresh->restore_master_slice_artifact(std::move(edited)), std::optional<std::string>(message));
    EXPECT_EQ(fresh->master_slice_artifact(), produced) << message;
  }
  // The tokenizer routes each record by terminal and root; one that no
  // runtime owns is refused.
  const Tokenizer tok = two_runtime_tokenizer();
  Artifact stray = *produced;
  stray.terminal = 99;
  EXPECT_EQ(restore_virtual_residual_master_slice_artifacts(tok, {stray}),
            std::optional<std::string>(e + "references unknown runtime"));
  EXPECT_TRUE(virtual_residual_master_slice_artifacts(tok).empty());
  prepare_virtual_residual_master_slice_artifacts(tok, word.atom(), 8);
  const std::vector<Artifact> records = virtual_residual_master_slice_artifacts(tok);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(restore_virtual_residual_master_slice_artifacts(tok, records), std::nullopt);
  EXPECT_EQ(virtual_residual_master_slice_artifacts(tok), records);
}

}  // namespace
}  // namespace quenlor::lexer
