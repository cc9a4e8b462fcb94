// Residual mask projections: the count mapping, the stencil switch, every
// token's outcome from projected states against the runtime's own steps,
// language keys and re-targeting, the estimate, and the prepared byte
// component.
#include "quenlor/lexer/residual_mask_projection.h"

#include <random>

#include <gtest/gtest.h>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile.h"

namespace quenlor::lexer {
namespace {

using namespace testing;  // NOLINT: the test helpers

Expr terminal(std::uint64_t min, std::uint64_t max, Expr pattern) {
  return Expr::intersect(Expr::seq({lit("a"), Expr::repeat(Expr::choice({lit("x"), lit("yx")}), min, max), lit("z")}),
                         std::move(pattern));
}
Expr parity() { return star(Expr::seq({cls("axyz"), cls("axyz")})); }

std::shared_ptr<const VirtualResidualRuntime> runtime_of(const Expr& expr) {
  const std::uint32_t root = 0;
  auto owners = VirtualRuntimeStateOwners::create(1, std::span<const std::uint32_t>(&root, 1));
  ResidualRuntimeOptions options;
  options.preserve_oracle_coordinate = true;
  return VirtualResidualRuntime::create(expr, 0, 0, 1, 1, root, std::make_shared<VirtualStateAllocator>(1, 1'000'000),
                                        owners, std::move(options));
}

TEST(ResidualMaskProjection, CountMapping) {
  // full_max 1000, min 2, g 3, so M 6.
  VirtualResidualMaskProjection p{nullptr, 0, 1, 2, 1, 1, 2, 1000, 6, 3, nullptr};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> table = {
      {0, 0}, {1, 1}, {2, 2}, {500, 2}, {996, 2}, {997, 3}, {998, 4}, {999, 5}, {1000, 6}};
  for (const auto& [real, mask] : table) EXPECT_EQ(p.mask_count(real), mask) << real;
  const FiniteMaskLayout layout = *FiniteMaskLayout::create(1, 2, 1, 1, 6);
  EXPECT_EQ(p.local_state_for_coordinate({0, Env{Env::Body{997, 1}}}),
            layout.coordinate_local_state({0, Env{Env::Body{3, 1}}}));
  EXPECT_FALSE(p.local_state_for_coordinate({0, Env{Env::Body{1001, 0}}}));
  EXPECT_FALSE(p.local_state_for_coordinate({1, Env{Env::Body{3, 0}}}));  // pattern state out of range
  EXPECT_EQ(p.local_state_for_coordinate({0, Env{Env::Prefix{0}}}), 0u);
}

TEST(ResidualMaskProjection, StencilSwitchAndRefusals) {
  // A length bound gives many pattern states but a compact headroom of 2.
  const auto rt = runtime_of(terminal(0, 1000, Expr::repeat(cls("axyz"), 0, 30)));
  ASSERT_TRUE(rt);
  const std::uint64_t p = finite_mask_projection_language_key(*rt)->pattern->num_states();
  struct Case {
    const char* value;
    std::uint64_t g;
  };
  for (const Case& c : {Case{nullptr, 4 + 2}, Case{" yes ", 4 + p + 1}, Case{"YES", 4 + 2}, Case{"1", 4 + p + 1},
                        Case{"no", 4 + 2}}) {
    test_support::ScopedEnv env("QUENLOR_DISABLE_COMPACT_FINITE_FUTURE_WITNESS", c.value);
    std::optional<BuiltMaskProjection> built = build_finite_mask_projection_for_crossed_boundaries(rt, 4, 0);
    ASSERT_TRUE(built) << (c.value ? c.value : "unset");
    EXPECT_EQ(built->projection.crossed_boundaries, c.g) << (c.value ? c.value : "unset");
    EXPECT_EQ(built->projection.mask_max, std::min<std::uint64_t>(c.g + 1, 1000));
    EXPECT_LE(built->projection.local_to_mask_state->size(), *finite_mask_projection_dense_state_count(*rt, 4));
  }
  // Without an oracle nothing is built, keyed or estimated.
  const std::uint32_t root = 0;
  auto owners = VirtualRuntimeStateOwners::create(1, std::span<const std::uint32_t>(&root, 1));
  std::shared_ptr<const VirtualResidualRuntime> plain = VirtualResidualRuntime::create(
      Expr::repeat(cls("ab"), 0, 5000), 0, 0, 1, 1, root, std::make_shared<VirtualStateAllocator>(1, 100), owners);
  EXPECT_FALSE(build_finite_mask_projection(plain, 8, 0));
  EXPECT_FALSE(finite_mask_projection_language_key(*plain));
  EXPECT_FALSE(finite_mask_projection_dense_state_count(*plain, 8));
  // min above the widest window: nothing is built.
  EXPECT_FALSE(build_finite_mask_projection_for_crossed_boundaries(runtime_of(terminal(200, 300, parity())), 4, 0));
}

// Per finite state: whether an accepting state is reachable (itself included).
std::vector<bool> finite_live(const BuiltMaskProjection& b) {
  const std::uint32_t n = b.segment.state_count;
  std::vector<bool> live(n);
  for (std::uint32_t s = 0; s < n; ++s) live[s] = !b.dfa.states()[s].finalizers.is_empty();
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (live[s]) continue;
      for (const CharTransition& t : b.segment.expanded_entries(s)) {
        if (live[t.target]) {
          live[s] = changed = true;
          break;
        }
      }
    }
  }
  return live;
}

// 0 dies, 1 accepts, 2 keeps a future without accepting.
int runtime_outcome(const VirtualResidualRuntime& rt, std::uint32_t s, std::string_view token) {
  for (char c : token) {
    std::optional<std::uint32_t> next = rt.step(s, static_cast<std::uint8_t>(c));
    if (!next) return 0;
    s = *next;
  }
  if (rt.accepting_now(s) == 1) return 1;
  return rt.exact_has_future(s).value() == 1 ? 2 : 0;
}
int finite_outcome(const BuiltMaskProjection& b, const std::vector<bool>& live, std::uint32_t s,
                   std::string_view token) {
  for (char c : token) {
    std::optional<std::uint32_t> next = b.segment.local_transition(s, static_cast<std::uint8_t>(c));
    if (!next) return 0;
    s = *next;
  }
  if (!b.dfa.states()[s].finalizers.is_empty()) return 1;
  // A future needs one more byte: some successor is live.
  for (const CharTransition& t : b.segment.expanded_entries(s)) {
    if (live[t.target]) return 2;
  }
  return 0;
}

TEST(ResidualMaskProjection, ProjectedStatesGiveEveryTokenItsOutcome) {
  const std::vector<std::string> vocab = all_strings("axyz", 5);
  for (const Expr& pattern : {parity(), star(cls("axyz")),
                              Expr::exclude(star(cls("axyz")), Expr::seq({star(cls("axyz")), lit("yy"), star(cls("axyz"))}))}) {
    for (auto [min, max] : {std::pair<std::uint64_t, std::uint64_t>{0, 120}, {3, 200}, {2, 9}}) {
      const auto rt = runtime_of(terminal(min, max, pattern));
      ASSERT_TRUE(rt);
      std::optional<BuiltMaskProjection> built = build_finite_mask_projection(rt, 5, 0);
      ASSERT_TRUE(built);
      const std::vector<bool> live = finite_live(*built);
      // Runtime states from the start and deep into the repeat, near max.
      std::mt19937 rng(static_cast<unsigned>(max));
      std::vector<std::uint32_t> states{0};
      for (int walk = 0; walk < 6; ++walk) {
        std::uint32_t s = *rt->step(0, 'a');
        for (std::uint64_t i = 0; i < max + 3; ++i) {
          states.push_back(s);
          std::optional<std::uint32_t> next = rt->step(s, "xyxx"[rng() % 4]);
          if (!next || rt->exact_has_future(*next).value() != 1) break;
          s = *next;
        }
      }
      std::size_t checked = 0;
      for (std::uint32_t s : states) {
        std::optional<BoundedCodeOracleCoordinate> c = rt->oracle_coordinate(s);
        ASSERT_TRUE(c);
        std::optional<std::uint32_t> local = built->projection.local_state_for_coordinate(*c);
        ASSERT_TRUE(local) << c->envelope.debug_string();
        const std::uint32_t fs = (*built->projection.local_to_mask_state)[*local];
        ASSERT_NE(fs, 0xFFFFFFFFu) << c->envelope.debug_string();
        for (const std::string& token : vocab) {
          ASSERT_EQ(finite_outcome(*built, live, fs, token), runtime_outcome(*rt, s, token))
              << "max " << max << " at " << c->envelope.debug_string() << " token " << token;
          ++checked;
        }
      }
      EXPECT_GT(checked, vocab.size() * 20);
    }
  }
}

TEST(ResidualMaskProjection, LanguageKeysAndRetargeting) {
  const Expr expr = terminal(1, 40, parity());
  const auto a = runtime_of(expr);
  const auto b = runtime_of(expr);  // equal DFAs, other objects
  ASSERT_NE(finite_mask_projection_language_key(*a)->pattern, finite_mask_projection_language_key(*b)->pattern);
  EXPECT_EQ(*finite_mask_projection_language_key(*a), *finite_mask_projection_language_key(*b));
  std::optional<BuiltMaskProjection> built = build_finite_mask_projection(a, 4, 0);
  ASSERT_TRUE(built);
  std::optional<VirtualResidualMaskProjection> moved = built->projection.clone_for_equivalent_runtime(b);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->runtime, b);
  EXPECT_EQ(moved->local_to_mask_state, built->projection.local_to_mask_state);  // shared, not copied
  EXPECT_FALSE(built->projection.clone_for_equivalent_runtime(runtime_of(terminal(1, 41, parity()))));
  // The descriptor: 80 bytes of header and 4 per map entry.
  EXPECT_EQ(built->projection.observation_descriptor().size(), 80 + 4 * built->projection.local_to_mask_state->size());
}

TEST(ResidualMaskProjection, PreparedComponentMatchesTheTerminal) {
  const Expr expr = terminal(2, 500, parity());
  std::optional<PreparedBoundedCodeMaskComponent> prepared = PreparedBoundedCodeMaskComponent::prepare(expr);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(PreparedBoundedCodeMaskComponent::prepare(Expr::repeat(cls("ab"), 0, 5000)));
  std::optional<std::pair<DFA, std::uint32_t>> component = std::move(*prepared).finish_for_vocab_conservative(6);
  ASSERT_TRUE(component);
  const auto& [dfa, root] = *component;
  // Bytes, not classes: the short sentences of the terminal (the compiled
  // DFA as reference) match directly.
  const DFA reference = Expr(expr).build().dfa;
  std::size_t matches = 0;
  for (const std::string& w : all_strings("axyz", 9)) {
    std::optional<std::uint32_t> s = root;
    for (char c : w) s = s ? dfa.step(*s, static_cast<std::uint8_t>(c)) : std::nullopt;
    const bool accepted = s && !dfa.states()[*s].finalizers.is_empty();
    const std::vector<std::uint32_t> groups = testing::dfa_groups(reference, w);
    ASSERT_EQ(accepted, !groups.empty()) << "'" << w << "'";
    matches += accepted;
  }
  EXPECT_GT(matches, 10u);
  EXPECT_EQ(crossed_boundaries_for_horizon(6, 0), 7u);  // width 1: K = h + 1
  EXPECT_EQ(crossed_boundaries_for_horizon(6, 4), 3u);
}

}  // namespace
}  // namespace quenlor::lexer
