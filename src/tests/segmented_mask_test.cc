// The segmented mask roads: component masks over the parts of the stacks
// that lie in each component, on a composition and on a hand-made overlay
// whose single component is the constraint itself; the stack bound, the
// experimental road with its validation, and the composed dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lark_composition.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/commit/commit.h"
#include "runtime/state/constraint_state.h"
#include "runtime/state/segmented_views.h"

namespace quenlor {
namespace segmented_mask_test {

using runtime::Constraint;
using runtime::ConstraintState;
using test_support::ScopedEnv;

std::vector<std::uint32_t> ids(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint32_t b = 0; b < 32; ++b) {
      if ((words[w] >> b) & 1u) out.push_back(static_cast<std::uint32_t>(w * 32 + b));
    }
  }
  return out;
}

// The fixed case: "(a" crosses into the child, "a)" out of it.
Vocab fixed_vocab() { return Vocab::create({{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "(a"}, {5, "a)"}}); }

std::shared_ptr<const Constraint> fixed_composition(const Vocab& vocab, Optimization child_road) {
  Expected<Constraint, std::string> c = test_support::compose_lark(
      "start: \"(\" X \")\" | \"b\"\nX: @token(999)\n", {{"X", "start: \"a\"+\n"}}, vocab, child_road, false);
  if (!c) throw std::runtime_error(c.error());
  return std::make_shared<const Constraint>(std::move(*c));
}

// The composition with its boundary shards taken away: the segmented road
// then gives the components' own masks alone.
std::shared_ptr<const Constraint> without_boundaries(const Constraint& composed) {
  Constraint copy = composed;
  for (runtime::SegmentedParserComponent& component : copy.composition.static_dynamic_overlay->segmented_parser_components) {
    component.boundary.reset();
  }
  return std::make_shared<const Constraint>(std::move(copy));
}

std::vector<std::uint32_t> segmented_body(const ConstraintState& state) {
  std::vector<std::uint32_t> body(runtime::body_mask_len(state.constraint()), 0xFFFFFFFFu);
  if (!state.try_fill_mask_segmented_single_paths(body)) return {0xFFFFFFFFu};
  return ids(body);
}

TEST(SegmentedMask, ComponentsGiveTheirOwnMasksOverTheirStackParts) {
  const Vocab vocab = fixed_vocab();
  for (Optimization road : {Optimization::Auto, Optimization::FastRuntime}) {
    const auto composed = fixed_composition(vocab, road);
    ASSERT_TRUE(composed->uses_compact_segmented_parser_runtime());
    const auto parts = without_boundaries(*composed);
    // The whole mask, crossing tokens included, and the components' part:
    // the parent alone at the start; inside the child its "a" and, over the
    // stacks where the child has already returned, the parent's ")".
    ConstraintState whole = runtime::start(composed);
    ConstraintState state = runtime::start(parts);
    EXPECT_EQ(ids(whole.mask()), (std::vector<std::uint32_t>{1, 2, 4}));
    EXPECT_EQ(segmented_body(state), (std::vector<std::uint32_t>{1, 2}));
    ASSERT_FALSE(whole.commit_token(4).has_value());
    ASSERT_FALSE(state.commit_token(4).has_value());
    EXPECT_EQ(ids(whole.mask()), (std::vector<std::uint32_t>{0, 3, 5}));
    EXPECT_EQ(segmented_body(state), (std::vector<std::uint32_t>{0, 3}));
    ASSERT_FALSE(state.commit_token(0).has_value());
    EXPECT_EQ(segmented_body(state), (std::vector<std::uint32_t>{0, 3}));
  }
}

// Every component mask bit is a token the whole mask allows, on random
// walks; multi-stack entries take the projection.
TEST(SegmentedMask, ComponentMasksLieInsideTheExactMask) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "(a"}, {5, "a)"}, {6, "ab"}, {7, "ba"}});
  Expected<Constraint, std::string> c = test_support::compose_lark(
      "start: (\"(\" X \")\" | \"b\" X | X \"b\")+\nX: @token(999)\n", {{"X", "start: (\"a\" | \"ab\" \"a\")+\n"}},
      vocab, Optimization::Auto, false);
  ASSERT_TRUE(c) << c.error();
  const auto composed = std::make_shared<const Constraint>(std::move(*c));
  const auto parts = without_boundaries(*composed);
  std::mt19937 rng(123);
  int nonempty = 0;
  for (int walk = 0; walk < 30; ++walk) {
    ConstraintState whole = runtime::start(composed);
    ConstraintState state = runtime::start(parts);
    for (int step = 0; step < 8; ++step) {
      const std::vector<std::uint32_t> allowed = ids(whole.mask());
      const std::vector<std::uint32_t> part = segmented_body(state);
      ASSERT_NE(part, (std::vector<std::uint32_t>{0xFFFFFFFFu}));
      for (std::uint32_t t : part) EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), t) != allowed.end()) << t;
      nonempty += !part.empty();
      if (allowed.empty()) break;
      const std::uint32_t t = allowed[rng() % allowed.size()];
      ASSERT_FALSE(whole.commit_token(t).has_value());
      ASSERT_FALSE(state.commit_token(t).has_value());
    }
  }
  EXPECT_GT(nonempty, 100);
}

// Ids without bytes are dropped: holes in a vocabulary from 0, and the ids
// below and past a contiguous vocabulary that starts later (whose words in
// between are copied whole).
TEST(SegmentedMask, ComponentBitsOfUnknownTokensAreNotCopied) {
  std::vector<std::pair<std::uint32_t, std::string>> later = {{32, "a"}, {33, "b"}, {34, "("}, {35, ")"}, {36, "(a"},
                                                              {37, "a)"}};
  for (std::uint32_t id = 38; id <= 64; ++id) later.push_back({id, std::string(id - 36, 'a')});
  struct Case {
    Vocab vocab;
    std::vector<std::uint32_t> component;
    std::vector<std::uint32_t> kept;
  };
  std::vector<std::uint32_t> later_kept = {32, 33, 34, 35, 36, 37};
  for (std::uint32_t id = 38; id <= 64; ++id) later_kept.push_back(id);
  const std::vector<Case> cases = {
      {Vocab::create({{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "(a"}, {5, "a)"}, {33, "ab"}}),
       {0x3Fu | (1u << 10), (1u << 1) | (1u << 3), 0u},
       {0, 1, 2, 3, 4, 5, 33}},
      {Vocab::create(later), {1u << 3, 0xFFFFFFFFu, 0x3u}, later_kept},
  };
  for (const Case& c : cases) {
    const auto composed = fixed_composition(c.vocab, Optimization::Auto);
    std::vector<std::uint32_t> mask(3, 0u);
    runtime::or_segmented_component_mask(*composed, mask, c.component);
    EXPECT_EQ(ids(mask), c.kept);
  }
}

// A plain constraint as the one component of an overlay outside the
// layout: its masks are the constraint's own.
std::shared_ptr<const Constraint> self_overlay(const std::shared_ptr<const Constraint>& plain, bool identity) {
  Constraint copy = *plain;
  runtime::StaticDynamicOverlayMetadata overlay;
  runtime::SegmentedParserComponent component;
  component.constraint = plain;
  const std::uint32_t states = plain->template_parser ? plain->template_parser->state_count
                                                      : runtime::commit::lr_table(*plain).num_states;
  for (std::uint32_t s = 0; s < states; ++s) component.global_to_local_parser_state.push_back(identity ? s : 0xFFFFFFFFu);
  overlay.segmented_parser_components.push_back(std::move(component));
  copy.composition.static_dynamic_overlay = std::move(overlay);
  return std::make_shared<const Constraint>(std::move(copy));
}

std::shared_ptr<const Constraint> plain_constraint(const Vocab& vocab) {
  BuildOptions options;
  options.optimization = Optimization::Auto;
  auto c = compile_shared(Grammar(GrammarSourceKind::Lark, "start: (\"(\" start \")\" | \"a\" | \"b\")+\n"), vocab, options);
  if (!c) throw std::runtime_error(c.error().display());
  return *c;
}

TEST(SegmentedMask, SinglePathsOfOneComponentGiveItsMask) {
  const Vocab vocab = fixed_vocab();
  const auto plain = plain_constraint(vocab);
  const auto over = self_overlay(plain, true);
  ASSERT_FALSE(over->uses_compact_segmented_parser_runtime());
  std::mt19937 rng(7);
  for (int walk = 0; walk < 20; ++walk) {
    ConstraintState a = runtime::start(plain);
    ConstraintState b = runtime::start(over);
    for (int step = 0; step < 8; ++step) {
      std::vector<std::uint32_t> want = a.mask();
      want.resize(runtime::body_mask_len(*plain));
      ASSERT_EQ(segmented_body(b), ids(want));
      const std::vector<std::uint32_t> allowed = ids(want);
      if (allowed.empty()) break;
      const std::uint32_t t = allowed[rng() % allowed.size()];
      ASSERT_FALSE(a.commit_token(t).has_value());
      ASSERT_FALSE(b.commit_token(t).has_value());
    }
  }
}

TEST(SegmentedMask, AnEntryOfMoreThan128StacksDeclines) {
  const Vocab vocab = fixed_vocab();
  const auto over = self_overlay(plain_constraint(vocab), true);
  for (std::uint32_t count : {128u, 129u}) {
    std::vector<runtime::ParserGss::Stack> stacks;
    for (std::uint32_t i = 0; i < count; ++i) stacks.push_back({{0, 1000 + i}, {}});
    runtime::ParserStateMap map;
    map.insert(0, runtime::ParserGss::from_stacks(stacks));
    const ConstraintState shadow = ConstraintState::mask_only_shadow(over, std::move(map), 0, false);
    std::vector<std::uint32_t> body(runtime::body_mask_len(*over), 0u);
    // The tops belong to no component: 128 stacks give nothing, 129 decline.
    EXPECT_EQ(shadow.try_fill_mask_segmented_single_paths(body), count == 128) << count;
    if (count == 128) EXPECT_TRUE(ids(body).empty());
  }
}

TEST(SegmentedMask, SlowProfileLineFromTheThreshold) {
  EXPECT_FALSE(runtime::segmented_profile_line_due(false, true, 99'999));
  EXPECT_TRUE(runtime::segmented_profile_line_due(false, true, 100'000));
  EXPECT_TRUE(runtime::segmented_profile_line_due(true, false, 1));
  EXPECT_FALSE(runtime::segmented_profile_line_due(false, false, 1'000'000));
}

TEST(SegmentedMask, ExperimentalRoadIsCheckedAgainstTheFlattenedOne) {
  const Vocab vocab = fixed_vocab();
  const auto plain = plain_constraint(vocab);
  ScopedEnv experiment("QUENLOR_EXPERIMENT_SEGMENTED_PARSER_MASK", "1");
  ScopedEnv validate("QUENLOR_VALIDATE_SEGMENTED_PARSER_MASK", "1");
  {
    ConstraintState state = runtime::start(self_overlay(plain, true));
    EXPECT_EQ(ids(state.mask()), ids(runtime::start(plain).mask()));
    ASSERT_FALSE(state.commit_token(2).has_value());
    EXPECT_EQ(ids(state.mask()), (std::vector<std::uint32_t>{0, 1, 2, 4, 5}));
  }
  // A component that sees none of the parser states: only the root's empty
  // stack reaches it, and the check stops with both differences.
  ConstraintState blind = runtime::start(self_overlay(plain, false));
  try {
    (void)blind.mask();
    FAIL() << "no stop";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("segmented component parser mask differs from flattened reference; reference_only=[0, 1, 2, 4] segmented_only=[]"),
              std::string::npos)
        << what;
  }
}

struct Shape {
  const char* parent;
  std::vector<std::pair<std::string, std::string>> children;
  // The least share of steps, in percent, the installed composition's
  // segmented road serves: a child lexeme that ends under a record bounding
  // the next lexeme makes the parent's entries decline.
  int served_percent = 90;
};

// The fixed case, a nullable pair of children, a repeated slot and a child
// lexeme that a crossing token could extend.
const std::vector<Shape>& composed_shapes() {
  static const std::vector<Shape> shapes = {
      {"start: \"(\" X \")\" | \"b\"\nX: @token(999)\n", {{"X", "start: \"a\"+\n"}}},
      {"start: \",\" H G | \"x\" G\nG: @token(900)\nH: @token(901)\n",
       {{"G", "start: \"x\" | \"ab\" \"a\" | \n"}, {"H", "start: A | \nA: /a+/\n"}}},
      {"start: (\"(\" X \")\" | \"b\" X | X \"b\")+\nX: @token(999)\n", {{"X", "start: (\"a\" | \"ab\" \"a\")+\n"}}},
      // After "(a", "ab)" reads A "ab" ")" only if a lexeme may follow A with
      // the byte that extends it, which the boundary's seed must forbid.
      {"start: \"(\" X \")\"\nX: @token(999)\n", {{"X", "start: A | A \"ab\"\nA: /a+/\n"}}, 50},
  };
  return shapes;
}

Vocab shapes_vocab() {
  const std::vector<std::string> toks = {",", "x", "a", "ab", "aa", ",a", "xa", "ax", "(", ")", "b", "ba", "a)", "(a", "ab)"};
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  for (std::uint32_t i = 0; i < toks.size(); ++i) entries.push_back({i, toks[i]});
  return Vocab::create(entries);
}

// Over random walks the dispatcher's masks equal the exact path's, and so
// does the segmented road wherever it serves; the number of steps it served
// and the number of steps.
std::pair<int, int> walk_against_the_exact_path(const std::shared_ptr<const Constraint>& composed) {
  std::mt19937 rng(5);
  int served = 0, steps = 0;
  for (int walk = 0; walk < 30; ++walk) {
    ConstraintState state = runtime::start(composed);
    for (int step = 0; step < 6; ++step) {
      SCOPED_TRACE("walk " + std::to_string(walk) + " step " + std::to_string(step));
      const std::vector<std::uint32_t> mask = state.mask();
      std::vector<std::uint32_t> exact(mask.size());
      state.fill_mask_dynamic(exact);
      EXPECT_EQ(ids(mask), ids(exact));
      std::vector<std::uint32_t> body(runtime::body_mask_len(*composed));
      ++steps;
      if (state.try_fill_mask_segmented_single_paths(body)) {
        ++served;
        EXPECT_EQ(ids(body), ids(std::span(exact).first(body.size())));
      }
      const std::vector<std::uint32_t> allowed = ids(exact);
      if (::testing::Test::HasFailure()) return {served, steps};
      if (allowed.empty()) break;
      EXPECT_FALSE(state.commit_token(allowed[rng() % allowed.size()]).has_value());
    }
  }
  return {served, steps};
}

// The composed dispatcher on linked compositions (direct shards): every
// mask equals the exact path's, over random walks, and the segmented road
// serves on some steps. The nullable shape ends lexemes of one component
// under records that bound the next lexeme of another ("," H G after ",a":
// "ab" would extend H's A), which the road must decline rather than drop.
TEST(SegmentedMask, LinkedCompositionsGiveTheExactMasks) {
  const Vocab vocab = shapes_vocab();
  for (const Shape& shape : composed_shapes()) {
    SCOPED_TRACE(shape.parent);
    Expected<Constraint, std::string> c =
        test_support::compose_lark(shape.parent, shape.children, vocab, Optimization::Auto, false);
    ASSERT_TRUE(c) << c.error();
    const auto [served, steps] = walk_against_the_exact_path(std::make_shared<const Constraint>(std::move(*c)));
    EXPECT_GT(served, 10);
  }
}

// Installed compositions (static shards, scoped states) on both child
// roads: the segmented road, with the shards seeded from the composed
// tables, serves at every step but where a record bounds another
// component's lexeme, and gives the exact path's masks.
TEST(SegmentedMask, InstalledCompositionsGiveTheExactMasks) {
  const Vocab vocab = shapes_vocab();
  for (const Optimization road : {Optimization::Auto, Optimization::FastRuntime}) {
    for (const Shape& shape : composed_shapes()) {
      SCOPED_TRACE(shape.parent);
      Expected<Constraint, std::string> c = test_support::compose_lark(shape.parent, shape.children, vocab, road);
      ASSERT_TRUE(c) << c.error();
      const auto composed = std::make_shared<const Constraint>(std::move(*c));
      ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*composed));
      const auto [served, steps] = walk_against_the_exact_path(composed);
      EXPECT_GE(served * 100, steps * shape.served_percent) << served << " of " << steps;
    }
  }
}

// Compositions composed again, installed: the fixed case as the child of an
// outer parent and as a parent whose second slot is filled later; and a
// composition without crossings of its own (its boundaries absent, its
// states in the union coordinate) under a parent whose tokens cross into it
// (the parent scoped).
TEST(SegmentedMask, InstalledCompositionsComposedAgainGiveTheExactMasks) {
  const Vocab vocab = shapes_vocab();
  for (const Optimization road : {Optimization::Auto, Optimization::FastRuntime}) {
    const auto compose = [&](const char* parent, const char* child) {
      Expected<Constraint, std::string> joined = test_support::compose_lark(parent, {{"X", child}}, vocab, road);
      EXPECT_TRUE(joined) << joined.error();
      return std::make_shared<const Constraint>(std::move(*joined));
    };
    const auto crossing = compose("start: \"(\" X \")\" | \"b\" | \",\" Y\nX: @token(999)\nY: @token(998)\n",
                                  "start: \"a\"+\n");
    const auto closed = compose("start: \")\" X\nX: @token(999)\n", "start: \"b\"+\n");
    ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*crossing));
    ASSERT_FALSE(runtime::uses_scoped_state_coordinate(*closed));
    const auto outer = test_support::compile_lark("start: \"x\" K | K \"a\"\nK: @token(997)\n", vocab, road);
    const auto after = test_support::compile_lark("start: K \"a\"\nK: @token(997)\n", vocab, road);
    const auto y = test_support::compile_lark("start: \"ab\" | \"x\"\n", vocab, road);
    ASSERT_TRUE(outer && after && y);
    const std::vector<std::pair<const char*, Expected<Constraint, std::string>>> cases = {
        {"child", test_support::join_compiled(*outer, {{"K", crossing}}, vocab, true)},
        {"parent", test_support::join_compiled(*crossing, {{"Y", y}}, vocab, true)},
        {"closed child", test_support::join_compiled(*after, {{"K", closed}}, vocab, true)},
    };
    for (const auto& [label, joined] : cases) {
      SCOPED_TRACE(label);
      ASSERT_TRUE(joined) << joined.error();
      const auto composed = std::make_shared<const Constraint>(*joined);
      ASSERT_TRUE(runtime::uses_scoped_state_coordinate(*composed));
      const auto [served, steps] = walk_against_the_exact_path(composed);
      EXPECT_GE(served * 10, steps * 9) << served << " of " << steps;
    }
  }
}

// The composed dispatcher on the fixed case.
TEST(SegmentedMask, LinkedCompositionThroughTheDispatcher) {
  const Vocab vocab = fixed_vocab();
  const auto composed = fixed_composition(vocab, Optimization::Auto);
  ConstraintState state = runtime::start(composed);
  EXPECT_EQ(ids(state.mask()), (std::vector<std::uint32_t>{1, 2, 4}));
  ASSERT_FALSE(state.commit_token(4).has_value());
  EXPECT_EQ(ids(state.mask()), (std::vector<std::uint32_t>{0, 3, 5}));
  ASSERT_FALSE(state.commit_token(5).has_value());
  EXPECT_TRUE(ids(state.mask()).empty());
  EXPECT_TRUE(state.is_accepting());
}

}  // namespace segmented_mask_test
}  // namespace quenlor
