// Batch rewrites of the top level (pure shifts, value remaps) against the
// list-of-stacks model: random graphs with one accumulator (Interface roots)
// and several (branch roots), a table of shapes that decide the roads, and
// a deep stack.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <span>

#include "gss_test_util.h"
#include "quenlor/glr/gss/predecessor_rewrites.h"
#include "quenlor/glr/gss/top_pure_shifts.h"

namespace quenlor::glr {
namespace {

testing::Model model_shifts(const testing::Model& m, const std::vector<PureShift>& batch) {
  using namespace testing;
  Model out;
  for (const PureShift& e : batch) {
    for (const auto& [v, a] : m) {
      if (v.empty() || v.back() != e.from) continue;
      Values w = v;
      if (e.replace) w.pop_back();
      w.push_back(e.to);
      add(out, w, a);
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(GssTopRewrites, MatchTheListModelOnRandomGraphs) {
  using namespace testing;
  std::mt19937 rng(4321);
  const std::vector<TerminalsDisallowed> pool = {acc({}), acc({{1, 1}}), acc({{1, 2}})};
  std::size_t selective = 0, interface_roots = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const bool one_acc = round % 2 == 0;
    Model m;
    for (int i = rng() % 6; i > 0; --i) {
      Values v(rng() % 6);
      for (auto& x : v) x = 1 + rng() % 4;
      add(m, v, one_acc ? pool[1] : pool[rng() % pool.size()]);
    }
    const Gss g = gss_of(m);
    interface_roots += g.top()->is_interface();
    std::vector<PureShift> batch(rng() % 5);
    for (auto& e : batch) e = PureShift{1 + static_cast<std::uint32_t>(rng() % 5), 1 + static_cast<std::uint32_t>(rng() % 5), rng() % 2 == 0};
    const Model expected = model_shifts(m, batch);
    EXPECT_EQ(model_of(apply_top_pure_shifts(g, std::span<const PureShift>(batch))), expected);
    if (auto one = try_apply_selective_top_pure_shifts(g, std::span<const PureShift>(batch))) {
      ++selective;
      EXPECT_EQ(model_of(*one), expected);
    }
    // Remaps: distinct `from`, pushes only.
    Pairs pairs;
    std::vector<PureShift> pushes;
    for (std::uint32_t from = 1; from <= 5; ++from) {
      if (rng() % 2) continue;
      const std::uint32_t to = 1 + rng() % 3;
      pairs.emplace_back(from, to);
      pushes.push_back(PureShift{from, to, false});
    }
    const Model remapped = model_shifts(m, pushes);
    EXPECT_EQ(model_of(remap_top_values(g, std::span<const std::pair<std::uint32_t, std::uint32_t>>(pairs))), remapped);
    Gss held = g;
    EXPECT_EQ(model_of(remap_top_values_owned(std::move(held), std::span<const std::pair<std::uint32_t, std::uint32_t>>(pairs))),
              remapped);
    EXPECT_EQ(model_of(g), m);  // the input is never changed
    if (HasFailure()) return;
  }
  EXPECT_GT(selective, 30u);
  EXPECT_GT(interface_roots, 500u);
}

// The shapes that decide which road runs: roots over a segment or a General
// node, an empty stack beside the tops, children at two depths, batches
// with one or two entries.
TEST(GssTopRewrites, ShapeTable) {
  using namespace testing;
  struct Case {
    const char* name;
    std::vector<Values> stacks;
    std::vector<PureShift> batch;
    bool selective;  // whether the constant-work form takes it
  };
  const std::vector<Case> cases = {
      {"segment root, last value rewritten", {{1, 2, 3}}, {{3, 4, false}}, false},
      {"segment root, replaced", {{1, 2, 3}}, {{3, 4, true}}, false},
      {"general root, one of two tops", {{1, 2}, {1, 3}}, {{3, 5, false}}, true},
      {"general root, replace over children at two depths", {{7, 2}, {1, 1, 7, 2}, {3}}, {{2, 5, true}}, true},
      {"general root, push over children at two depths", {{7, 2}, {1, 1, 7, 2}, {3}}, {{2, 5, false}}, true},
      {"empty stack beside the named top is dropped", {{}, {1, 2}}, {{2, 6, false}}, true},
      {"two entries onto one target merge", {{1, 2}, {1, 3}, {4, 4, 4}}, {{2, 9, false}, {3, 9, false}}, false},
      {"two replaces onto one target merge", {{1, 2}, {5, 5, 3}}, {{2, 9, true}, {3, 9, true}}, false},
      {"repeated entry counts once", {{1, 2}, {1, 3}}, {{2, 4, true}, {2, 4, true}}, false},
      {"no named top gives the empty graph", {{1, 2}, {1, 3}}, {{8, 4, false}}, false},
      {"empty batch gives the empty graph", {{1, 2}}, {}, false},
      {"replace of a one-value stack", {{2}, {1, 3}}, {{2, 4, true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    for (const Values& v : c.stacks) add(m, v, acc({{1, 1}}));
    const Gss g = gss_of(m);
    ASSERT_TRUE(g.top()->is_interface());
    const Model expected = model_shifts(m, c.batch);
    EXPECT_EQ(model_of(apply_top_pure_shifts(g, std::span<const PureShift>(c.batch))), expected);
    const auto one = try_apply_selective_top_pure_shifts(g, std::span<const PureShift>(c.batch));
    EXPECT_EQ(one.has_value(), c.selective);
    if (one) EXPECT_EQ(model_of(*one), expected);
  }
}

TEST(GssTopRewrites, OnePairOverTheOnlyTopIsAPush) {
  using namespace testing;
  const Gss g = gss_of(Model{{{1, 2}, acc({})}, {{3, 2}, acc({})}});
  const Pairs pairs = {{2, 5}};
  const Gss out = remap_top_values(g, std::span<const std::pair<std::uint32_t, std::uint32_t>>(pairs));
  EXPECT_EQ(out, g.push(5));
  // With an empty stack beside it the empty stack is dropped, not pushed.
  const Gss with_empty = gss_of(Model{{{}, acc({})}, {{1, 2}, acc({})}});
  EXPECT_EQ(model_of(remap_top_values(with_empty, std::span<const std::pair<std::uint32_t, std::uint32_t>>(pairs))),
            (Model{{{1, 2, 5}, acc({})}}));
}

TEST(GssTopRewrites, DeepStacksAreRewrittenAtTheTopOnly) {
  using namespace testing;
  Values deep(10'000);
  for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = 1 + i % 3;
  Values other = deep;
  other.back() = 9;
  Model m;
  add(m, deep, acc({}));
  add(m, other, acc({}));
  const Gss g = gss_of(m);
  const std::vector<PureShift> batch = {{deep.back(), 7, true}, {9, 8, false}};
  EXPECT_EQ(model_of(apply_top_pure_shifts(g, std::span<const PureShift>(batch))), model_shifts(m, batch));
  const std::vector<PureShift> one = {{9, 8, true}};
  ASSERT_TRUE(try_apply_selective_top_pure_shifts(g, std::span<const PureShift>(one)));
}

// Predecessors of one top value replaced in one rewrite: predecessor 1 is
// replaced with 7, 2 with 7 as well (their stacks meet), 3 dropped, 4
// abandons the rewrite.
TEST(GssTopRewrites, PredecessorsBelowATop) {
  using namespace testing;
  auto choose = [](std::uint32_t p) {
    switch (p) {
      case 1: return PredecessorChoice{PredecessorChoice::Replace, 7};
      case 2: return PredecessorChoice{PredecessorChoice::Replace, 7};
      case 4: return PredecessorChoice{PredecessorChoice::Abandon};
      default: return PredecessorChoice{};
    }
  };
  auto model = [&](const Model& m, std::uint32_t top) {
    return model_rewrite_tops(m, 2, [&](const Values& v) -> std::optional<Values> {
      const PredecessorChoice choice = choose(v[v.size() - 2]);
      if (v.back() != top || choice.kind != PredecessorChoice::Replace) return std::nullopt;
      return Values{choice.value};
    });
  };
  const auto a = acc({});
  const auto b = acc({{1, 1}});
  struct Case {
    const char* name;
    Model input;
    bool rewrites;
  };
  const std::vector<Case> cases = {
      {"one flat stack", {{{0, 1, 5}, a}}, true},
      {"predecessors meeting under one value", {{{0, 1, 5}, a}, {{8, 2, 5}, a}, {{9, 3, 5}, a}, {{1, 6}, a}}, true},
      {"a stack of the top alone", {{{5}, a}, {{0, 2, 5}, a}}, true},
      {"no stack with that top", {{{0, 1, 6}, a}}, true},
      {"every predecessor dropped", {{{0, 3, 5}, a}}, true},
      {"an abandoning predecessor", {{{0, 1, 5}, a}, {{0, 4, 5}, a}}, false},
      {"several accumulators", {{{0, 1, 5}, a}, {{0, 2, 5}, b}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gss graph = gss_of(c.input);
    const auto out = try_replace_predecessors_below_top(graph, 5, choose);
    ASSERT_EQ(out.has_value(), c.rewrites);
    if (out) EXPECT_EQ(model_of(*out), model(c.input, 5));
    EXPECT_EQ(model_of(graph), c.input);
  }
}

// Pairs (predecessor, top) rewritten into runs, against the list model; the
// callback also records the look-ahead it was shown.
TEST(GssTopRewrites, PairsReplacedBySequences) {
  using namespace testing;
  std::map<std::pair<std::uint32_t, std::uint32_t>, Values> seen;
  auto choose = [&](std::uint32_t t, std::uint32_t p, std::span<const std::uint32_t> below) {
    seen[{t, p}] = Values(below.begin(), below.end());
    if (p == 4) return SequenceChoice{SequenceChoice::Abandon};
    if (p == 3) return SequenceChoice{SequenceChoice::Replace, {}};
    if (p == 2) return SequenceChoice{};
    if (t == 5) return SequenceChoice{SequenceChoice::Replace, {7}};
    return SequenceChoice{SequenceChoice::Replace, {p + 20, t + 20, 9}};
  };
  auto model = [&](const Model& m) {
    return model_rewrite_tops(m, 2, [&](const Values& v) -> std::optional<Values> {
      const SequenceChoice c = choose(v.back(), v[v.size() - 2], {});
      if (c.kind != SequenceChoice::Replace) return std::nullopt;
      return Values(c.values.begin(), c.values.end());
    });
  };
  const auto a = acc({});
  const auto b = acc({{1, 1}});
  struct Case {
    const char* name;
    Model input;
    bool rewrites;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Values> lookahead;  // checked where given
  };
  const std::vector<Case> cases = {
      {"below the predecessor, a node with two values", {{{10, 1, 5}, a}, {{11, 1, 5}, a}}, true, {{{5, 1}, {}}}},
      {"one value over two depths", {{{10, 12, 1, 6}, a}, {{12, 1, 6}, a}}, true, {{{6, 1}, {12}}}},
      {"a run of five below", {{{8, 9, 10, 11, 12, 1, 5}, a}}, true, {{{5, 1}, {12, 11, 10}}}},
      {"a stack ends below the predecessor", {{{1, 5}, a}, {{0, 1, 5}, a}}, true, {{{5, 1}, {}}}},
      {"runs of three land in one segment", {{{0, 1, 6}, a}, {{0, 1, 8}, a}, {{0, 2, 6}, a}}, true, {}},
      {"runs and single states meet", {{{0, 1, 5}, a}, {{0, 1, 6}, a}, {{0, 7}, a}}, true, {}},
      {"every pair dropped", {{{0, 2, 5}, a}}, true, {}},
      {"a stack of one value", {{{5}, a}, {{0, 1, 5}, a}}, false, {}},
      {"an empty run", {{{0, 3, 5}, a}}, false, {}},
      {"an abandoning pair", {{{0, 1, 5}, a}, {{0, 4, 6}, a}}, false, {}},
      {"several accumulators", {{{0, 1, 5}, a}, {{0, 1, 6}, b}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    const Gss graph = gss_of(c.input);
    const auto out = try_replace_top_predecessors_with_sequences(graph, 3, choose);
    ASSERT_EQ(out.has_value(), c.rewrites);
    for (const auto& [pair, below] : c.lookahead) EXPECT_EQ(seen[pair], below);
    if (out) EXPECT_EQ(model_of(*out), model(c.input));
    EXPECT_EQ(model_of(graph), c.input);
  }
  // A run of three: its first two states form one segment over the node
  // below the predecessor, the third is the new top.
  const Gss one = gss_of({{{0, 1, 6}, a}});
  const auto out = try_replace_top_predecessors_with_sequences(one, 0, choose);
  ASSERT_TRUE(out && out->top()->is_interface());
  const LowerNode& top = *out->top()->interface().lower;
  ASSERT_TRUE(top.is_segment());
  EXPECT_EQ(top.segment().values.size(), 4u);  // 0, 21, 26 joined with 9 above
  // 10,000 values under the pair: only the top is rebuilt.
  Values deep(10'000, 3);
  deep.push_back(1);
  deep.push_back(6);
  const auto far = try_replace_top_predecessors_with_sequences(gss_of({{deep, a}}), 8, choose);
  ASSERT_TRUE(far);
  Values expect(10'000, 3);
  expect.insert(expect.end(), {21, 26, 9});
  EXPECT_EQ(model_of(*far), (Model{{expect, a}}));
}

}  // namespace
}  // namespace quenlor::glr
