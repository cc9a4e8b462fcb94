// In-place rewrites of a lone stack against the list-of-stacks model: which
// shapes they refuse (refusing changes nothing), that a second handle keeps
// the old stacks, and a deep stack.
#include <gtest/gtest.h>

#include <optional>

#include "gss_test_util.h"
#include "quenlor/glr/gss/in_place.h"

namespace quenlor::glr {
namespace {

testing::Model model_effect(const testing::Model& m, std::size_t pop, const testing::Values& pushes) {
  return testing::model_rewrite_tops(m, pop, [&](const testing::Values&) { return std::optional(pushes); });
}

TEST(GssInPlace, StackEffectShapes) {
  using namespace testing;
  struct Case {
    const char* name;
    Model input;
    std::size_t pop;
    Values pushes;
    bool applies;
  };
  const auto a = acc({});
  const std::vector<Case> cases = {
      {"pop one, push two", {{{1, 2, 3}, a}}, 1, {4, 5}, true},
      {"pop the whole run, push one", {{{1, 2, 3}, a}}, 3, {9}, true},
      {"pop the whole run, push nothing", {{{1, 2, 3}, a}}, 3, {}, false},
      {"pop past the run", {{{1, 2, 3}, a}}, 4, {9}, false},
      {"push only", {{{1}, a}}, 0, {7, 8}, true},
      // The top run [5, 6] over a branching node: every stack takes it.
      {"a run over two stacks", {{{1, 5, 6}, a}, {{2, 5, 6}, a}}, 1, {7}, true},
      {"a run over two stacks, popped through", {{{1, 5, 6}, a}, {{2, 5, 6}, a}}, 3, {7}, false},
      {"two tops", {{{1, 5}, a}, {{1, 6}, a}}, 0, {7}, false},
      {"two accumulators", {{{1, 5}, a}, {{1, 5}, acc({{1, 1}})}, {{2, 5}, acc({{1, 1}})}}, 0, {7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gss graph = gss_of(c.input);
    ASSERT_EQ(try_apply_single_segment_stack_effect_in_place(graph, c.pop, c.pushes), c.applies);
    EXPECT_EQ(model_of(graph), c.applies ? model_effect(c.input, c.pop, c.pushes) : c.input);
  }
}

TEST(GssInPlace, ReplacementShapes) {
  using namespace testing;
  const auto a = acc({});
  const auto b = acc({{3, 4}});
  struct Case {
    const char* name;
    Model input;
    Values values;
    bool replaces;
  };
  const std::vector<Case> cases = {
      {"one stack", {{{1, 2, 3}, a}}, {7, 8}, true},
      {"one stack, no values", {{{1, 2, 3}, a}}, {}, false},
      {"a run over two stacks", {{{1, 5, 6}, a}, {{2, 5, 6}, a}}, {7}, false},
      {"a stack ending below the run", {{{5, 6}, a}, {{1, 5, 6}, a}}, {7}, false},
      {"two tops", {{{1, 5}, a}, {{1, 6}, a}}, {7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gss graph = gss_of(c.input);
    EXPECT_EQ(can_replace_single_path_state_in_place(graph, c.values), c.replaces);
    ASSERT_EQ(try_replace_single_path_state_in_place(graph, c.values, b), c.replaces);
    EXPECT_EQ(model_of(graph), c.replaces ? (Model{{c.values, b}}) : c.input);
    if (c.replaces) EXPECT_EQ(graph.max_depth(), c.values.size());
  }
}

TEST(GssInPlace, ASecondHandleKeepsTheOldStacks) {
  using namespace testing;
  const Model input{{{1, 2, 3}, acc({})}};
  Gss graph = gss_of(input);
  {
    const Gss other = graph;
    const Values values{9};
    EXPECT_FALSE(can_replace_single_path_state_in_place(graph, values));
    EXPECT_FALSE(try_replace_single_path_state_in_place(graph, values, acc({})));
    EXPECT_FALSE(try_apply_single_segment_stack_effect_in_place(graph, 1, values));
    EXPECT_EQ(model_of(graph), input);
    EXPECT_EQ(model_of(other), input);
  }
  // The other handle gone, the same graph is rewritten; a copy taken before
  // the rewrite would have kept the old root.
  const auto* root = graph.top().get();
  const Values pushes{4};
  ASSERT_TRUE(try_apply_single_segment_stack_effect_in_place(graph, 0, pushes));
  EXPECT_EQ(model_of(graph), (Model{{{1, 2, 3, 4}, acc({})}}));
  EXPECT_EQ(graph.top().get(), root);
}

// A replacement rewrites the graph's own segment and run when nothing else
// reaches them, and the result is still the one live node of its content:
// equal to a graph built afresh, pointer for pointer. A node or run that
// another holder reaches is never written.
TEST(GssInPlace, ReplacementRewritesItsOwnSegment) {
  using namespace testing;
  const auto a = acc({});
  const auto lower_of = [](const Gss& g) { return g.top()->interface().lower.get(); };
  Gss graph = gss_of({{{1, 2, 3}, a}});
  // Lengths that stay in the first chunk, cross into a second and come back;
  // the first outgrows the small run the graph was built with, so the
  // rewrite builds a roomy one.
  const std::vector<std::size_t> lengths = {32, 2, 3, 1, 32, 20, 33, 64, 40, 7, 7};
  const LowerNode* segment = nullptr;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    Values values(lengths[i]);
    for (std::size_t j = 0; j < values.size(); ++j) values[j] = static_cast<std::uint32_t>(i * 100 + j);
    SCOPED_TRACE(values.size());
    clear_lower_set_caches();  // their remembered nodes would share the run
    ASSERT_TRUE(try_replace_single_path_state_in_place(graph, values, a));
    EXPECT_EQ(model_of(graph), (Model{{values, a}}));
    EXPECT_EQ(graph.max_depth(), values.size());
    EXPECT_EQ(lower_of(graph), lower_of(Gss::from_single_stack(values, a)));
    // Same chunk count as the last run: the node itself was rewritten.
    if (i > 0 && (lengths[i] > 32) == (lengths[i - 1] > 32) && lengths[i] <= 32) EXPECT_EQ(lower_of(graph), segment);
    segment = lower_of(graph);
  }
  // A live node of the new content wins; the other graph keeps its stacks
  // when this one moves on.
  const Values nine{9, 9};
  const Gss other = Gss::from_single_stack(nine, a);
  ASSERT_TRUE(try_replace_single_path_state_in_place(graph, nine, a));
  EXPECT_EQ(lower_of(graph), lower_of(other));
  const Values one{1};
  ASSERT_TRUE(try_replace_single_path_state_in_place(graph, one, a));
  EXPECT_EQ(model_of(other), (Model{{nine, a}}));
  // A rest held elsewhere shares the run: it keeps its values.
  const Values three{1, 2, 3};
  ASSERT_TRUE(try_replace_single_path_state_in_place(graph, three, a));
  const LowerPtr rest = segment_rest_arc(*graph.top()->interface().lower);
  ASSERT_TRUE(try_replace_single_path_state_in_place(graph, Values{4, 5, 6}, a));
  EXPECT_EQ(rest->segment().values.to_vector(), (Values{1, 2}));
  EXPECT_EQ(model_of(graph), (Model{{Values{4, 5, 6}, a}}));
}

// Pool graphs of one content each own their segment: each first rewrite
// happens in that node, and then the graph equals one built afresh. A graph
// whose segment another holds takes a live node of the new content as it is.
TEST(GssInPlace, RewritableStacksOwnTheirSegments) {
  using namespace testing;
  const auto a = acc({});
  const auto lower_of = [](const Gss& g) { return g.top()->interface().lower.get(); };
  const Values bottom{0};
  std::vector<Gss> spares;
  for (int i = 0; i < 3; ++i) spares.push_back(new_rewritable_single_stack(std::span<const std::uint32_t>(bottom), a));
  EXPECT_EQ(model_of(spares[0]), (Model{{bottom, a}}));
  EXPECT_NE(lower_of(spares[0]), lower_of(spares[1]));
  EXPECT_NE(lower_of(spares[1]), lower_of(spares[2]));
  for (std::size_t i = 0; i < spares.size(); ++i) {
    const Values values{7, static_cast<std::uint32_t>(10 + i)};
    const LowerNode* before = lower_of(spares[i]);
    ASSERT_TRUE(try_replace_single_path_state_in_place(spares[i], values, a));
    EXPECT_EQ(lower_of(spares[i]), before);
    EXPECT_EQ(lower_of(spares[i]), lower_of(Gss::from_single_stack(values, a)));
  }
  const Gss holder = gss_of({{{1, 2}, a}});
  Gss sharing(new_interface<TerminalsDisallowed>(holder.top()->interface().lower, a));
  const Gss live = Gss::from_single_stack(Values{7, 10}, a);
  ASSERT_TRUE(try_replace_single_path_state_in_place(sharing, Values{7, 10}, a));
  EXPECT_EQ(lower_of(sharing), lower_of(live));
  EXPECT_EQ(model_of(holder), (Model{{Values{1, 2}, a}}));
}

TEST(GssInPlace, DeepStack) {
  using namespace testing;
  Values deep(10'000, 3);
  Gss graph = gss_of({{deep, acc({})}});
  const Values pushes{5, 6};
  ASSERT_TRUE(try_apply_single_segment_stack_effect_in_place(graph, 2, pushes));
  deep.resize(deep.size() - 2);
  deep.insert(deep.end(), pushes.begin(), pushes.end());
  EXPECT_EQ(model_of(graph), (Model{{deep, acc({})}}));
  const Values values{1, 2};
  ASSERT_TRUE(try_replace_single_path_state_in_place(graph, values, acc({})));
  EXPECT_EQ(model_of(graph), (Model{{values, acc({})}}));
}

}  // namespace
}  // namespace quenlor::glr
