// The lookahead-factored shadow on compiled LR-table constraints given a
// composition overlay: along random walks the masks with the shadow (plain
// and fast factoring, every depth) equal those without it and the masks by
// trial, and the shadow is really built where the stacks reduce ahead.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/runtime/states/lr_table_fixture.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {
namespace {

using test_support::ScopedEnv;
using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;
using Masks = std::vector<std::vector<std::uint32_t>>;

const Tokens& tokens() {
  static const Tokens t = {{0, "q"},  {1, "p"},   {2, "x"},  {3, "r"},  {4, "s"},  {5, "qp"},  {6, "px"},
                           {7, "qr"}, {8, "i"},   {9, "="},  {10, "."}, {11, "!"}, {12, "1"},  {13, "2"},
                           {14, ";"}, {15, "i=1;"}, {16, "i!"}, {17, ".i"}, {18, "y"}, {19, "xy"}};
  return t;
}

// Grammars whose prepared form keeps reductions that some lookaheads share
// while others shift (left recursion keeps the nonterminals from being
// inlined).
const char* const kGrammars[] = {
    "start: a \"x\" | b\na: a \"p\" | \"q\"\nb: \"q\" \"r\" | b \"s\"",
    "start: item+\nitem: k \"=\" v \";\" | \"i\" \"!\"\nk: k \".\" \"i\" | \"i\"\nv: \"1\" | \"2\"",
    "start: a \"x\" \"y\" | a \"p\" \"y\" | \"q\" \"r\"\na: a \"s\" | \"q\"",
};

// That constraint with an empty composition overlay (marking every parser
// state as not parent-only when `marked`).
std::shared_ptr<const Constraint> with_overlay(const std::string& source, bool marked) {
  std::optional<Constraint> built = test_fixtures::lr_table_constraint(source, vocab::Vocab::create(tokens()));
  if (!built) return nullptr;
  Constraint c = std::move(*built);
  EXPECT_EQ(c.runtime_backend, ConstraintRuntimeBackend::Static) << source;
  StaticDynamicOverlayMetadata overlay;
  if (marked) overlay.non_parent_only_parser_states.assign(c.retained_table().num_states, true);
  c.composition.static_dynamic_overlay = std::move(overlay);
  return std::make_shared<const Constraint>(std::move(c));
}

struct Walks {
  Masks masks;
  std::size_t shadows = 0;  // states whose shadow exists
};

// Masks along seeded random walks (the token choice reads the reference
// masks, so every configuration takes the same walks); the reference walk
// checks its masks by trial.
Walks walk(const std::shared_ptr<const Constraint>& c, const Masks* reference) {
  Walks out;
  std::mt19937 rng(7);
  std::size_t at = 0;
  for (int w = 0; w < 6; ++w) {
    ConstraintState state = start(c);
    for (int step = 0; step < 8; ++step) {
      if (state.lookahead_factored_mask_shadow()) ++out.shadows;
      std::vector<std::uint32_t> mask = state.mask();
      if (!reference) {
        // The reference walk's masks are the masks by trial.
        std::vector<std::uint32_t> trial(mask.size(), 0u);
        reference_fill_mask(state, trial);
        EXPECT_EQ(trial, mask) << "walk " << w << " step " << step;
      }
      const std::vector<std::uint32_t>& chosen_from = reference ? (*reference)[at] : mask;
      ++at;
      out.masks.push_back(mask);
      std::vector<std::uint32_t> allowed;
      for (const auto& [id, bytes] : tokens()) {
        if ((chosen_from[id / 32] >> (id % 32)) & 1u) allowed.push_back(id);
      }
      if (allowed.empty()) break;
      if (state.commit_token(allowed[rng() % allowed.size()])) break;
    }
  }
  return out;
}

TEST(LookaheadShadow, MasksEqualWithoutTheShadow) {
  for (const char* source : kGrammars) {
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(std::string(source) + (marked ? " marked" : ""));
      const std::shared_ptr<const Constraint> c = with_overlay(source, marked);
      ASSERT_TRUE(c);
      ScopedEnv off("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR", nullptr);
      const Walks reference = walk(c, nullptr);
      EXPECT_EQ(reference.shadows, 0u);
      ScopedEnv on("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR", "");
      std::size_t built = 0;
      for (const bool fast : {false, true}) {
        ScopedEnv fast_env("QUENLOR_EXPERIMENT_FAST_LOOKAHEAD_FACTOR", fast ? "1" : nullptr);
        for (int depth = 0; depth <= 8; ++depth) {
          ScopedEnv depth_env("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR_MAX_DEPTH", std::to_string(depth).c_str());
          const Walks got = walk(c, &reference.masks);
          ASSERT_EQ(got.masks, reference.masks) << "fast " << fast << " depth " << depth;
          if (depth == 0) EXPECT_EQ(got.shadows, 0u) << "depth 0 never factors";
          built += got.shadows;
        }
      }
      EXPECT_GT(built, 0u) << "no walk state was factored";
    }
  }
}

TEST(LookaheadShadow, ShadowShapeAndRefusals) {
  const std::shared_ptr<const Constraint> c = with_overlay(kGrammars[0], false);
  ASSERT_TRUE(c);
  ScopedEnv on("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR", "");
  ScopedEnv depth("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR_MAX_DEPTH", "+2");
  ConstraintState state = start(c);
  ASSERT_FALSE(state.commit_token(0));  // "q": reduce a -> "q" on x or p, shift r
  const std::unique_ptr<ConstraintState> shadow = state.lookahead_factored_mask_shadow();
  ASSERT_TRUE(shadow);
  // Each source entry once, its reduced entry right after it.
  const auto& source = state.parser_states().entries();
  const auto& shadowed = shadow->parser_states().entries();
  ASSERT_GT(shadowed.size(), source.size());
  std::size_t i = 0;
  for (const auto& [key, graph] : source) {
    ASSERT_LT(i, shadowed.size());
    EXPECT_EQ(shadowed[i].first, key);
    EXPECT_TRUE(shadowed[i].second == graph);
    ++i;
    while (i < shadowed.size() && shadowed[i].first == key) ++i;
  }
  EXPECT_EQ(i, shadowed.size());
  EXPECT_EQ(shadow->generation(), state.generation());

  // A template parser, no overlay, or the switch unset: no shadow.
  Constraint templated = *c;
  templated.template_parser = std::make_shared<TemplateParser>();
  templated.runtime_backend = ConstraintRuntimeBackend::Dynamic;  // started without a static prefill
  Constraint bare = *c;
  bare.composition.static_dynamic_overlay.reset();
  for (const Constraint* other : {&templated, &bare}) {
    ConstraintState copy = state.clone();
    ParserStateMap map = copy.parser_states();
    // The stacks are the same; only the constraint differs.
    ConstraintState on_other = start(std::make_shared<const Constraint>(*other));
    on_other.parser_states_mut() = map;
    EXPECT_FALSE(on_other.lookahead_factored_mask_shadow());
  }
  ScopedEnv off("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR", nullptr);
  EXPECT_FALSE(state.lookahead_factored_mask_shadow());
}


// A hand table in which the reduction taken ahead lets the stacks admit
// terminals they did not reduce on: state 1 on [0, 1] reduces nonterminal 0
// on terminal 0 and shifts terminal 1; the goto from state 0 leads to state
// 2, which shifts terminals 0, 2 and 3. The reduced entry must disallow 2
// and 3 at its tokenizer state, in both forms.
TEST(LookaheadShadow, ReducedEntryDisallowsWhatItAdmitsWithoutReducing) {
  std::vector<std::vector<glr::ActionRow::Sparse::Entry>> rows(4);
  rows[1] = {{0, glr::Action::reduce(0, 1)}, {1, glr::Action::shift(3, false)}};
  rows[2] = {{0, glr::Action::shift(3, false)}, {2, glr::Action::shift(3, false)}, {3, glr::Action::shift(3, false)}};
  Constraint c;
  c.table.table = test_fixtures::hand_lr_table(8, rows);
  c.composition.static_dynamic_overlay.emplace();
  c.runtime_backend = ConstraintRuntimeBackend::Dynamic;  // started without a static prefill
  ConstraintState state = start(std::make_shared<const Constraint>(std::move(c)));
  constexpr std::uint32_t kKey = 5;
  ParserStateMap map;
  map.push_back_unordered(kKey, ParserGss::from_single_stack({0, 1}, glr::DisallowAlternatives()));
  state.parser_states_mut() = map;
  ScopedEnv on("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR", "");
  ScopedEnv depth("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR_MAX_DEPTH", "1");
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "plain");
    ScopedEnv fast_env("QUENLOR_EXPERIMENT_FAST_LOOKAHEAD_FACTOR", fast ? "" : nullptr);
    const std::unique_ptr<ConstraintState> shadow = state.lookahead_factored_mask_shadow();
    ASSERT_TRUE(shadow);
    const auto& entries = shadow->parser_states().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].first, kKey);
    EXPECT_EQ(entries[1].second.single_top_value(), std::optional<std::uint32_t>(2));
    std::vector<glr::StateTerminal> pairs;
    entries[1].second.for_each_acc([&](const glr::DisallowAlternatives& acc) {
      for (const glr::TerminalsDisallowed& record : acc.records()) {
        for (const glr::StateTerminal& p : record.pairs()) pairs.push_back(p);
      }
    });
    EXPECT_EQ(pairs, (std::vector<glr::StateTerminal>{{kKey, 2}, {kKey, 3}}));
  }
}

}  // namespace
}  // namespace quenlor::runtime
