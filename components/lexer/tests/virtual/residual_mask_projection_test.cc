// Residual mask projections: the count mapping, the stencil switch, every
// token's outcome from projected states against the runtime's own steps,
// language keys and re-targeting, the estimate, and the prepared byte
// component.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"

#include <optional>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/virtual/residual_runtime.h"

namespace quenlor::lexer {
namespace {

TEST(ResidualMaskProjection, CountMapping) {
  using namespace testing;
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
  using namespace testing;
  // A length bound gives many pattern states but a compact headroom of 2.
  const auto rt = standalone_residual_runtime(xy_code(0, 1000, Expr::repeat(cls("axyz"), 0, 30)));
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
    // The build gate counts the layout a build for that horizon numbers: the
    // compact window's, far below the wide count the length bound inflates.
    std::optional<BuiltMaskProjection> by_horizon = build_finite_mask_projection(rt, 4, 0);
    ASSERT_TRUE(by_horizon);
    const std::uint64_t build_count = *finite_mask_projection_build_state_count(*rt, 4);
    EXPECT_EQ(by_horizon->projection.local_to_mask_state->size(), build_count);
    if (c.g == 4 + 2) {
      EXPECT_LT(build_count, *finite_mask_projection_dense_state_count(*rt, 4));
    } else {
      EXPECT_EQ(build_count, *finite_mask_projection_dense_state_count(*rt, 4));
    }
  }
  // Without an oracle nothing is built, keyed or estimated.
  const std::uint32_t root = 0;
  auto owners = VirtualRuntimeStateOwners::create(1, std::span<const std::uint32_t>(&root, 1));
  std::shared_ptr<const VirtualResidualRuntime> plain = VirtualResidualRuntime::create(
      Expr::repeat(cls("ab"), 0, 5000), 0, 0, 1, 1, root, std::make_shared<VirtualStateAllocator>(1, 100), owners);
  EXPECT_FALSE(build_finite_mask_projection(plain, 8, 0));
  EXPECT_FALSE(finite_mask_projection_language_key(*plain));
  EXPECT_FALSE(finite_mask_projection_dense_state_count(*plain, 8));
  EXPECT_FALSE(finite_mask_projection_build_state_count(*plain, 8));
  // min above the widest window: nothing is built.
  EXPECT_FALSE(build_finite_mask_projection_for_crossed_boundaries(standalone_residual_runtime(xy_code(200, 300, parity())), 4, 0));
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
  using namespace testing;
  const std::vector<std::string> vocab = all_strings("axyz", 5);
  for (const Expr& pattern : {parity(), star(cls("axyz")),
                              Expr::exclude(star(cls("axyz")), Expr::seq({star(cls("axyz")), lit("yy"), star(cls("axyz"))}))}) {
    for (auto [min, max] : {std::pair<std::uint64_t, std::uint64_t>{0, 120}, {3, 200}, {2, 9}}) {
      const auto rt = standalone_residual_runtime(xy_code(min, max, pattern));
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
  using namespace testing;
  const Expr expr = xy_code(1, 40, parity());
  const auto a = standalone_residual_runtime(expr);
  const auto b = standalone_residual_runtime(expr);  // equal DFAs, other objects
  ASSERT_NE(finite_mask_projection_language_key(*a)->pattern, finite_mask_projection_language_key(*b)->pattern);
  EXPECT_EQ(*finite_mask_projection_language_key(*a), *finite_mask_projection_language_key(*b));
  std::optional<BuiltMaskProjection> built = build_finite_mask_projection(a, 4, 0);
  ASSERT_TRUE(built);
  std::optional<VirtualResidualMaskProjection> moved = built->projection.clone_for_equivalent_runtime(b);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->runtime, b);
  EXPECT_EQ(moved->local_to_mask_state, built->projection.local_to_mask_state);  // shared, not copied
  EXPECT_FALSE(built->projection.clone_for_equivalent_runtime(standalone_residual_runtime(xy_code(1, 41, parity()))));
  // The descriptor: 80 bytes of header and 4 per map entry.
  EXPECT_EQ(built->projection.observation_descriptor().size(), 80 + 4 * built->projection.local_to_mask_state->size());
}

TEST(ResidualMaskProjection, PreparedComponentMatchesTheTerminal) {
  using namespace testing;
  const Expr expr = xy_code(2, 500, parity());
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

// One start state over `terminals` terminals, a physical literal "q" for
// terminal 0, and residual runtimes for the given (expression, terminal).
Tokenizer residual_tokenizer(std::uint32_t terminals, std::vector<std::pair<Expr, std::uint32_t>> components) {
  DFA dfa(2);
  dfa.ensure_group_capacity(terminals);
  dfa.add_state();
  dfa.add_transition(1, 'q', 2);
  dfa.add_epsilon_transition(0, 1);
  base::BitSet zero(terminals);
  zero.set(0);
  dfa.overwrite_state_metadata(2, zero, base::BitSet(terminals));
  dfa.recompute_possible_futures();
  Tokenizer tok = Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
  if (!components.empty()) EXPECT_TRUE(tok.install_virtual_residual_components(std::move(components)));
  return tok;
}

// The physical part's components read their rows in place beside the
// runtimes; a runtime's root is no physical component.
TEST(ResidualMaskTokenizer, PhysicalComponentsBesideRuntimes) {
  using namespace testing;
  const Expr expr = xy_code(1, 40, parity());
  const Tokenizer tok = residual_tokenizer(3, {{expr, 1}, {expr, 2}});
  ASSERT_TRUE(tok.has_virtual_runtime());
  const std::uint64_t all = UINT64_MAX;
  // (root, most states, most transitions, component)
  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::optional<std::vector<std::uint32_t>>>>
      cases = {
          {1, all, all, std::vector<std::uint32_t>{1, 2}},
          {1, 2, 1, std::vector<std::uint32_t>{1, 2}},
          {1, 1, all, std::nullopt},
          {1, all, 0, std::nullopt},
          {2, all, 0, std::vector<std::uint32_t>{2}},
          {0, all, all, std::nullopt},
          {tok.virtual_residuals()[0]->root_state(), all, all, std::nullopt},
      };
  for (const auto& [root, states, transitions, component] : cases) {
    EXPECT_EQ(tok.scalar_physical_component_states_bounded(root, states, transitions), component)
        << root << " " << states << " " << transitions;
  }
}

TEST(ResidualMaskTokenizer, RefusalsAndProfileLines) {
  using namespace testing;
  // No residual runtime.
  EXPECT_FALSE(virtual_residuals_mask_tokenizer(residual_tokenizer(1, {}), 4));
  const Expr expr = xy_code(1, 40, parity());
  Tokenizer tok = residual_tokenizer(3, {{expr, 1}, {expr, 2}});
  ASSERT_EQ(tok.virtual_residuals().size(), 2u);
  {
    test_support::ScopedEnv env("QUENLOR_PROFILE_DYNAMIC_VIRTUAL_RESIDUAL_PROJECTION", nullptr);
    EXPECT_EQ(test_support::stderr_of([&] { EXPECT_TRUE(virtual_residuals_mask_tokenizer(tok, 4)); }), "");
  }
  test_support::ScopedEnv env("QUENLOR_PROFILE_DYNAMIC_VIRTUAL_RESIDUAL_PROJECTION", "");
  std::optional<std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>> out;
  const std::string lines = test_support::stderr_of([&] { out = virtual_residuals_mask_tokenizer(tok, 4); });
  ASSERT_TRUE(out);
  const std::string estimate = std::to_string(*finite_mask_projection_dense_state_count(*tok.virtual_residuals()[0], 4));
  EXPECT_TRUE(test_support::contains_all(lines, {
      "[quenlor/profile][virtual_residual_projection_estimate] source_states=5 horizon=4 residuals=2 "
      "dense_state_estimates=[Some(" + estimate + "), Some(" + estimate + ")]\n"}));
  // Two runtimes of one language: one component line, two appended copies.
  EXPECT_TRUE(test_support::contains_all(lines, {
      "[virtual_residual_projection_component] group=0 terminals=[1, 2] states="}));
  EXPECT_EQ(lines.find("group=1"), std::string::npos);
  EXPECT_TRUE(test_support::contains_all(lines, {"futures_ms=0.000 total_ms="}));
  const auto& [mask, projections] = *out;
  ASSERT_EQ(projections.size(), 2u);
  const std::uint32_t size = projections[1].state_offset - projections[0].state_offset;
  EXPECT_EQ(projections[0].state_offset, 5u);  // after the physical states and the two roots
  EXPECT_EQ(mask.num_states(), 5u + 2 * size);
  EXPECT_EQ(projections[0].runtime, tok.virtual_residuals()[0]);
  EXPECT_EQ(projections[1].runtime, tok.virtual_residuals()[1]);
  EXPECT_EQ(projections[0].local_to_mask_state, projections[1].local_to_mask_state);
  EXPECT_FALSE(mask.has_virtual_runtime());
  // The roots left state 0; each copy is entered once and accepts its own terminal.
  const std::vector<std::uint32_t>& starts = mask.dfa().states()[0].epsilon_targets;
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], 1u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_GE(starts[1 + i], projections[i].state_offset);
    EXPECT_LT(starts[1 + i], projections[i].state_offset + size);
    std::optional<std::uint32_t> s = starts[1 + i];
    for (char c : std::string_view("axxz")) s = s ? mask.step(*s, static_cast<std::uint8_t>(c)) : std::nullopt;
    ASSERT_TRUE(s);
    EXPECT_EQ(members(mask.state_finalizers(*s)), std::vector<std::uint32_t>{1 + i});
  }
  EXPECT_EQ(mask.dfa().group_id_to_u8set()[1], tok.dfa().group_id_to_u8set()[1]);
  EXPECT_EQ(mask.cached_scalar_deterministic_dispatch(), true);
  EXPECT_EQ(mask.step(1, 'q'), 2u);

  // A root that is no epsilon target of state 0: nothing, but the estimate
  // line is printed first.
  Tokenizer detached = tok;
  std::erase(detached.dfa_mut().states_mut()[0].epsilon_targets, tok.virtual_residuals()[1]->root_state());
  const std::string failed = test_support::stderr_of([&] { EXPECT_FALSE(virtual_residuals_mask_tokenizer(detached, 4)); });
  EXPECT_TRUE(test_support::contains_all(failed, {"[virtual_residual_projection_estimate]"}));
  EXPECT_EQ(failed.find("[virtual_residual_projection_phases]"), std::string::npos);
}

// 0 dies, 1 accepts the terminal, 2 keeps a future without accepting.
int tokenizer_outcome(const Tokenizer& tok, std::uint32_t s, std::string_view token, std::uint32_t terminal) {
  for (char c : token) {
    std::optional<std::uint32_t> next = tok.step(s, static_cast<std::uint8_t>(c));
    if (!next) return 0;
    s = *next;
  }
  if (tok.state_finalizers(s).contains(terminal)) return 1;
  return tok.state_futures(s).contains(terminal) ? 2 : 0;
}

TEST(ResidualMaskTokenizer, ProjectedStatesAnswerEveryTokenLikeTheFullTokenizer) {
  using namespace testing;
  const std::vector<std::string> vocab = all_strings("axyz", 5);
  const Expr long_words = xy_code(3, 200, star(cls("axyz")));
  const Expr short_words = xy_code(0, 9, parity());
  for (bool with_vocab : {false, true}) {
    Tokenizer tok = residual_tokenizer(3, {{long_words, 2}, {short_words, 1}});
    const std::vector<std::string_view> views(vocab.begin(), vocab.end());
    auto out = virtual_residuals_mask_tokenizer_with_vocab(
        tok, 5, with_vocab ? std::optional<RepeatHorizonTokens>(views) : std::nullopt);
    ASSERT_TRUE(out);
    const auto& [mask, projections] = *out;
    std::size_t checked = 0;
    for (std::size_t r = 0; r < 2; ++r) {
      const auto& rt = tok.virtual_residuals()[r];
      const VirtualResidualMaskProjection& p = projections[r];
      const std::uint32_t terminal_id = rt->terminal();
      // Runtime states from the start and up to past the maximum.
      std::mt19937 rng(static_cast<unsigned>(r + 11));
      std::vector<std::uint32_t> states;
      for (int walk = 0; walk < 4; ++walk) {
        std::optional<std::uint32_t> s = tok.step(rt->root_state(), 'a');
        for (int i = 0; s && i < 260; ++i) {
          states.push_back(*s);
          s = tok.step(*s, "xyxx"[rng() % 4]);
          if (s && rt->exact_has_future(*s).value() != 1) s.reset();
        }
      }
      for (std::uint32_t s : states) {
        std::optional<BoundedCodeOracleCoordinate> c = rt->oracle_coordinate(s);
        ASSERT_TRUE(c);
        std::optional<std::uint32_t> local = p.local_state_for_coordinate(*c);
        ASSERT_TRUE(local) << c->envelope.debug_string();
        const std::uint32_t m = (*p.local_to_mask_state)[*local];
        ASSERT_NE(m, 0xFFFFFFFFu);
        ASSERT_EQ(residual_mask_projection_state(projections, s), p.state_offset + m);
        for (const std::string& token : vocab) {
          ASSERT_EQ(tokenizer_outcome(mask, p.state_offset + m, token, terminal_id),
                    tokenizer_outcome(tok, s, token, terminal_id))
              << with_vocab << " at " << c->envelope.debug_string() << " token " << token;
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, vocab.size() * 100);
    // A physical state is its own; a runtime state no projection maps is a
    // broken invariant naming the state.
    EXPECT_EQ(residual_mask_projection_state(projections, 0), 0u);
    std::vector<VirtualResidualMaskProjection> unmapped = projections;
    for (VirtualResidualMaskProjection& p : unmapped) {
      p.local_to_mask_state =
          std::make_shared<const std::vector<std::uint32_t>>(p.local_to_mask_state->size(), 0xFFFFFFFFu);
    }
    const std::uint32_t inside = *tok.step(tok.virtual_residuals()[0]->root_state(), 'a');
    try {
      residual_mask_projection_state(unmapped, inside);
      ADD_FAILURE() << "an unmapped runtime state was projected";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()),
                "exact residual tokenizer state " + std::to_string(inside) + " has no owning finite-mask projection");
    }
  }
}

}  // namespace
}  // namespace quenlor::lexer
