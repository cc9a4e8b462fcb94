// Tests of the read-only side of the graph: bounded enumeration, single-path
// queries, traversals, accumulator maps, counts and summaries, partitions by
// accumulator and semantic keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "gss_test_util.h"
#include "quenlor/glr/gss/semantic_key.h"

namespace quenlor::glr {
namespace {

const TerminalsDisallowed kA = testing::acc({{1, 1}});
const TerminalsDisallowed kB = testing::acc({{2, 2}});
using Upper = UpperPtr<TerminalsDisallowed>;

testing::Gss two_interfaces_over_shared_lower() {
  using namespace testing;
  LowerPtr shared = new_lower(lower_map({{5, new_end_lower()}, {6, new_end_lower()}}), false);
  UpperChildren<TerminalsDisallowed> children;
  insert_upper_child(children, 1, new_interface<TerminalsDisallowed>(shared, kA));
  insert_upper_child(children, 2, new_interface<TerminalsDisallowed>(shared, kB));
  return Gss(new_branch<TerminalsDisallowed>(std::move(children), std::nullopt));
}

TEST(GssEnumeration, OrderBoundsAndSharing) {
  using namespace testing;
  std::vector<std::pair<Values, TerminalsDisallowed>> seen;
  auto record = [&](std::span<const std::uint32_t> path, const TerminalsDisallowed& a) {
    seen.emplace_back(Values(path.begin(), path.end()), a);
  };
  Gss g = two_interfaces_over_shared_lower();
  EXPECT_TRUE(g.for_each_stack_top_first_bounded(4, record));
  EXPECT_EQ(seen, (std::vector<std::pair<Values, TerminalsDisallowed>>{
                      {{1, 5}, kA}, {{1, 6}, kA}, {{2, 5}, kB}, {{2, 6}, kB}}));
  seen.clear();
  EXPECT_FALSE(g.for_each_stack_top_first_bounded(3, record));
  EXPECT_EQ(seen.size(), 3u);
  seen.clear();
  EXPECT_FALSE(g.for_each_stack_top_first_bounded(0, record));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(Gss().for_each_stack_top_first_bounded(0, record));

  Gss with_end = Gss::from_stacks(std::vector<Gss::Stack>{{{}, kA}, {{3, 4}, kA}});
  seen.clear();
  with_end.for_each_stack_top_first_bounded(9, record);
  EXPECT_EQ(seen.front().first, Values{}) << "the stack ending at a node comes first";

  Values seventy(70);
  for (std::uint32_t i = 0; i < 70; ++i) seventy[i] = i;
  std::size_t len = 0;
  Gss::from_single_stack(seventy, kA).for_each_stack_len_bounded(1, [&](std::size_t n) { len = n; });
  EXPECT_EQ(len, 70u);

  absl::InlinedVector<std::uint32_t, 16> buffer;
  EXPECT_EQ(Gss::from_single_stack({1, 2, 3}, kA).single_path_top_first_and_acc(buffer), kA);
  EXPECT_EQ(Values(buffer.begin(), buffer.end()), (Values{3, 2, 1}));
  buffer.clear();
  EXPECT_FALSE(g.single_path_top_first_and_acc(buffer));
}

TEST(GssSinglePath, Queries) {
  using namespace testing;
  Gss one = Gss::from_single_stack({5, 7, 9}, kA);
  EXPECT_EQ(one.single_path_acc(), kA);
  EXPECT_EQ(one.single_top_value(), 9u);
  EXPECT_EQ(one.single_exclusive_top_value(), 9u);
  std::vector<std::uint32_t> buffer;
  buffer.reserve(3);
  EXPECT_TRUE(one.copy_single_path_stack_into(buffer));
  EXPECT_EQ(buffer, (Values{5, 7, 9}));
  std::vector<std::uint32_t> small;
  small.reserve(2);
  EXPECT_FALSE(one.copy_single_path_stack_into(small));
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(one.try_single_stack_bounded(3), (Gss::Stack{{5, 7, 9}, kA}));
  EXPECT_FALSE(one.try_single_stack_bounded(2));

  Gss forked = Gss::from_stacks(std::vector<Gss::Stack>{{{1, 4}, kA}, {{2, 4}, kA}});
  EXPECT_FALSE(forked.single_path_terminal_floor());
  EXPECT_FALSE(forked.single_path_acc());
  EXPECT_FALSE(forked.try_single_stack_bounded(10));
  EXPECT_EQ(forked.single_top_value(), 4u);
  EXPECT_FALSE(Gss::from_stacks(std::vector<Gss::Stack>{{{1}, kA}, {{2}, kA}}).single_top_value());

  Gss end_and_four = Gss::from_stacks(std::vector<Gss::Stack>{{{}, kA}, {{4}, kB}});
  EXPECT_EQ(end_and_four.single_top_value(), 4u);
  EXPECT_FALSE(end_and_four.single_exclusive_top_value());
  EXPECT_FALSE(end_and_four.single_path_acc());

  Gss empty_path = Gss::from_single_stack({}, kA);
  EXPECT_TRUE(empty_path.single_path_terminal_floor());
  EXPECT_EQ(empty_path.single_path_acc(), kA);
  EXPECT_FALSE(empty_path.copy_single_path_stack_into(buffer));
  EXPECT_EQ(empty_path.try_single_stack_bounded(0), (Gss::Stack{{}, kA}));
}

TEST(GssTraversals, AccumulatorsAndTopValues) {
  using namespace testing;
  std::vector<TerminalsDisallowed> accs;
  Gss().for_each_acc([&](const TerminalsDisallowed& a) { accs.push_back(a); });
  EXPECT_TRUE(accs.empty());
  EXPECT_TRUE(Gss().all_accs_satisfy([](const TerminalsDisallowed&) { return false; }));

  Gss with_end = Gss::from_stacks(std::vector<Gss::Stack>{{{}, kB}, {{3}, kA}, {{4}, kA}});
  with_end.for_each_acc([&](const TerminalsDisallowed& a) { accs.push_back(a); });
  EXPECT_EQ(accs, (std::vector<TerminalsDisallowed>{kB, kA, kA})) << "end accumulator first";
  std::vector<std::uint32_t> tops;
  with_end.for_each_top_value([&](std::uint32_t v) { tops.push_back(v); });
  EXPECT_EQ(tops, (Values{3, 4}));
  EXPECT_FALSE(with_end.all_accs_satisfy([&](const TerminalsDisallowed& a) { return a == kA; }));

  // One upper node shared by two parents: its accumulator is passed once.
  Upper shared = new_interface<TerminalsDisallowed>(seg({1}, new_end_lower()), kA);
  UpperChildren<TerminalsDisallowed> kids;
  insert_upper_child(kids, 8, shared);
  insert_upper_child(kids, 9, shared);
  insert_upper_child(kids, 7, new_interface<TerminalsDisallowed>(new_end_lower(), kB));
  Gss sharing(new_branch<TerminalsDisallowed>(std::move(kids), std::nullopt));
  int calls = 0;
  sharing.for_each_acc([&](const TerminalsDisallowed&) { ++calls; });
  EXPECT_EQ(calls, 2);

  std::map<std::uint32_t, Model> parts;
  Gss mixed = Gss::from_stacks(std::vector<Gss::Stack>{{{1, 5}, kA}, {{1, 1, 5}, kA}, {{2, 6}, kB}, {{}, kA}});
  mixed.for_each_decomposed([&](std::uint32_t v, Gss rest) { parts[v] = model_of(rest); });
  EXPECT_EQ(parts, (std::map<std::uint32_t, Model>{{5, Model{{{1}, kA}, {{1, 1}, kA}}}, {6, Model{{{2}, kB}}}}));
}

// Upper levels, each a branch with `end` as end accumulator whose two
// children are the level below: every branch node is reached twice.
testing::Gss upper_diamonds(std::size_t levels, const std::vector<TerminalsDisallowed>& ends) {
  using namespace testing;
  Upper node = new_interface<TerminalsDisallowed>(new_end_lower(), kA);
  for (std::size_t k = 0; k < levels; ++k) {
    UpperChildren<TerminalsDisallowed> kids;
    insert_upper_child(kids, 1, node);
    insert_upper_child(kids, 2, node);
    node = new_branch<TerminalsDisallowed>(std::move(kids), ends[k % ends.size()]);
  }
  return Gss(std::move(node));
}

// The mask walk's fold: the distinct accumulators, none past `cap`.
using DistinctAccs = std::optional<std::vector<TerminalsDisallowed>>;
DistinctAccs distinct_accs(const testing::Gss& g, UpperNodeMemo<TerminalsDisallowed, DistinctAccs>& memo,
                           std::size_t cap, int& leaves) {
  return g.fold_accs(
      memo, DistinctAccs(std::in_place),
      [&](const TerminalsDisallowed& a) {
        ++leaves;
        return DistinctAccs(std::in_place, 1, a);
      },
      [&](DistinctAccs& into, const DistinctAccs& part) {
        if (!into) return;
        if (!part) return into.reset();
        for (const TerminalsDisallowed& a : *part) {
          if (std::find(into->begin(), into->end(), a) != into->end()) continue;
          if (into->size() == cap) return into.reset();
          into->push_back(a);
        }
      },
      [](const DistinctAccs& accs) { return !accs; }, "distinct_accs");
}

TEST(GssTraversals, FoldOverBranchesKeepsAnswersAcrossWalks) {
  using namespace testing;
  const TerminalsDisallowed c = acc({{3, 3}});
  struct Case {
    const char* name;
    Gss graph;
  };
  const std::vector<Case> cases = {
      {"empty", Gss()},
      {"end accumulator and two stacks", Gss::from_stacks(std::vector<Gss::Stack>{{{}, kB}, {{3}, kA}, {{4}, kA}})},
      {"interface top", Gss::from_single_stack({1, 2}, kB)},
      {"shared interfaces", two_interfaces_over_shared_lower()},
      {"diamonds", upper_diamonds(12, {kB, c, kB})},
  };
  for (const Case& k : cases) {
    // Distinct accumulators in the order the partition by accumulator meets them.
    std::vector<TerminalsDisallowed> want;
    if (!k.graph.is_empty()) {
      const auto parts = k.graph.partition_by_accumulator_at_most(SIZE_MAX, SIZE_MAX);
      for (const auto& [part, a] : *parts) want.push_back(a);
    }
    for (std::size_t cap : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
      SCOPED_TRACE(std::string(k.name) + ", cap " + std::to_string(cap));
      const DistinctAccs expected = want.size() <= cap ? DistinctAccs(want) : std::nullopt;
      UpperNodeMemo<TerminalsDisallowed, DistinctAccs> memo;
      int leaves = 0;
      EXPECT_EQ(distinct_accs(k.graph, memo, cap, leaves), expected);
      if (k.graph.top()->is_interface()) continue;
      // A stop is the answer of every node above it: the top's is kept too.
      const DistinctAccs* kept = memo.find(k.graph.top(), 0);
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(*kept, expected);
      leaves = 0;
      EXPECT_EQ(distinct_accs(k.graph, memo, cap, leaves), expected);
      EXPECT_EQ(leaves, 0) << "a kept top answers without a walk";
    }
  }
  // Each branch is walked once: its end accumulator and the bottom
  // interface, reached by both children of the lowest branch.
  UpperNodeMemo<TerminalsDisallowed, DistinctAccs> memo;
  int leaves = 0;
  (void)distinct_accs(upper_diamonds(12, {kB, c}), memo, 8, leaves);
  EXPECT_EQ(leaves, 12 + 2);
  // A stop three levels down is kept for each node on the path to it.
  const Gss shallow = upper_diamonds(3, {kB, c});
  UpperNodeMemo<TerminalsDisallowed, DistinctAccs> stopped;
  leaves = 0;
  EXPECT_EQ(distinct_accs(shallow, stopped, 1, leaves), std::nullopt);
  const Upper below = shallow.top()->branch().children.front().second.front().second;
  const DistinctAccs* kept = stopped.find(below, 0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, std::nullopt);
}

TEST(GssAccumulatorMaps, CallsAndPruning) {
  using namespace testing;
  Gss g = Gss::from_stacks(std::vector<Gss::Stack>{{{1}, kA}, {{2}, kA}, {{3}, kB}, {{4, 4}, kA}, {{}, kB}});
  int calls = 0;
  LeveledGSS<UnitAcc> unit = g.apply<UnitAcc>([&](const TerminalsDisallowed&) {
    ++calls;
    return UnitAcc{};
  });
  EXPECT_EQ(calls, 2) << "once per distinct accumulator";
  EXPECT_TRUE(unit.top()->is_interface()) << "one accumulator left: promoted";

  Gss only_a = g.apply_and_prune<TerminalsDisallowed>([](const TerminalsDisallowed& a) -> std::optional<TerminalsDisallowed> {
    if (a == kA) return a;
    return std::nullopt;
  });
  EXPECT_EQ(model_of(only_a), (Model{{{1}, kA}, {{2}, kA}, {{4, 4}, kA}}));
  EXPECT_TRUE(only_a.top()->is_interface());
  EXPECT_TRUE(g.apply_and_prune<TerminalsDisallowed>([](const TerminalsDisallowed&) {
                 return std::optional<TerminalsDisallowed>();
               }).is_empty());

  Gss same = g.apply_and_prune_no_promote([](const TerminalsDisallowed& a) { return std::optional(a); });
  EXPECT_EQ(same.top(), g.top());
  Gss drop_end = g.apply_and_prune_no_promote([](const TerminalsDisallowed& a) -> std::optional<TerminalsDisallowed> {
    if (a == kB) return std::nullopt;
    return a;
  });
  EXPECT_EQ(model_of(drop_end), model_of(only_a));
  EXPECT_TRUE(drop_end.top()->is_branch()) << "no promotion";
  for (const auto& [value, group] : g.top()->branch().children) {
    if (value == 3) continue;
    EXPECT_EQ(drop_end.top()->branch().children.find(value)->front().second, group.front().second)
        << "unchanged children come back as themselves";
  }
}

// A top whose stacks carry one accumulator (an interface, or a branch of the
// empty stack alone, as an unpromoted prune leaves it) is mapped once, into
// the shape the walk over its nodes gives.
TEST(GssAccumulatorMaps, OneAccumulatorTops) {
  using namespace testing;
  using Map = std::optional<TerminalsDisallowed> (*)(const TerminalsDisallowed&);
  const Map keep = [](const TerminalsDisallowed& a) { return std::optional(a); };
  const Map to_a = [](const TerminalsDisallowed&) { return std::optional(kA); };
  const Map none = [](const TerminalsDisallowed&) { return std::optional<TerminalsDisallowed>(); };
  const Gss interface = Gss::from_stacks(std::vector<Gss::Stack>{{{1}, kB}, {{}, kB}});
  const Gss end_branch = Gss::from_stacks(std::vector<Gss::Stack>{{{1}, kA}, {{}, kB}}).apply_and_prune_no_promote(
      [](const TerminalsDisallowed& a) { return a == kA ? std::nullopt : std::optional(a); });
  ASSERT_TRUE(end_branch.top()->is_branch());
  for (const Gss* g : {&interface, &end_branch}) {
    for (const Map f : {keep, to_a, none}) {
      SCOPED_TRACE(::testing::Message() << (g == &interface ? "interface" : "end branch"));
      Model expected;
      for (const auto& [v, a] : model_of(*g)) {
        if (auto b = f(a)) expected.emplace(v, *b);
      }
      const bool same = f == keep;
      const Gss pruned = g->apply_and_prune<TerminalsDisallowed>(f);
      const Gss no_promote = g->apply_and_prune_no_promote(f);
      const Gss keeping = g->apply_and_prune_keeping_unchanged(f);
      for (const Gss* r : {&pruned, &no_promote, &keeping}) {
        EXPECT_EQ(model_of(*r), expected);
        EXPECT_EQ(r->is_empty(), f == none);
      }
      if (f == none) continue;
      EXPECT_TRUE(pruned.top()->is_interface());
      EXPECT_EQ(no_promote.top() == g->top(), same);
      EXPECT_EQ(keeping.top() == g->top(), same);
      if (!same) EXPECT_EQ(no_promote.top()->is_branch(), g->top()->is_branch()) << "no promotion";
      if (!same) EXPECT_TRUE(keeping.top()->is_interface());
    }
  }
  for (const Map f : {keep, none}) {
    EXPECT_TRUE(Gss().apply_and_prune<TerminalsDisallowed>(f).is_empty());
    EXPECT_TRUE(Gss().apply_and_prune_keeping_unchanged(f).is_empty());
  }
}

// Keeping unchanged nodes, a commit's prune still folds rebuilt branches
// whose stacks now share one accumulator, at every level: the stacks of
// depths 1 to 3 under value 5 below end as one interface.
TEST(GssAccumulatorMaps, PruneKeepingUnchangedPromotesWhatItRebuilds) {
  using namespace testing;
  Gss g = Gss::from_stacks(
      std::vector<Gss::Stack>{{{1, 5}, kA}, {{2, 5}, kB}, {{3, 3, 5}, kA}, {{3, 4, 5}, kB}, {{}, kB}});
  EXPECT_EQ(g.apply_and_prune_keeping_unchanged([](const TerminalsDisallowed& a) { return std::optional(a); }).top(),
            g.top());
  Gss same_acc = g.apply_and_prune_keeping_unchanged([](const TerminalsDisallowed&) { return std::optional(kA); });
  EXPECT_EQ(model_of(same_acc), (Model{{{1, 5}, kA}, {{2, 5}, kA}, {{3, 3, 5}, kA}, {{3, 4, 5}, kA}, {{}, kA}}));
  EXPECT_TRUE(same_acc.top()->is_interface());
  Gss no_b = g.apply_and_prune_keeping_unchanged([](const TerminalsDisallowed& a) -> std::optional<TerminalsDisallowed> {
    if (a == kB) return std::nullopt;
    return a;
  });
  EXPECT_EQ(model_of(no_b), (Model{{{1, 5}, kA}, {{3, 3, 5}, kA}}));
  EXPECT_TRUE(no_b.top()->is_interface());
  EXPECT_TRUE(g.apply_and_prune_no_promote([](const TerminalsDisallowed& a) -> std::optional<TerminalsDisallowed> {
                 if (a == kB) return std::nullopt;
                 return a;
               }).top()->is_branch());
}

// A long common top over readings of different accumulators is a chain of
// one-child branches; the prune rebuilds it in one step. Whatever dies below
// it, the result holds the model's stacks, an interface where one
// accumulator is left (over the very lower node of those stacks alone), and
// the same result when a link is shared elsewhere and the chain stops there.
TEST(GssAccumulatorMaps, PruneKeepingUnchangedRebuildsALongChainAtOnce) {
  using namespace testing;
  const TerminalsDisallowed kC = acc({{3, 3}});
  struct Case {
    std::size_t top;   // values of the common top
    bool keep_b;       // whether the B readings survive too
    std::size_t held;  // a link held from outside at this depth (0: none)
  };
  for (const Case& c : std::vector<Case>{{1, false, 0},  {2, false, 0},  {3, true, 0},   {70, false, 0},
                                         {600, false, 0}, {600, true, 0}, {600, false, 2}, {600, true, 300}}) {
    SCOPED_TRACE(::testing::Message() << "top " << c.top << " keep_b " << c.keep_b << " held " << c.held);
    Values top(c.top);
    for (std::size_t i = 0; i < c.top; ++i) top[i] = 10 + static_cast<std::uint32_t>(i % 7);
    auto under = [&](Values below) {
      below.insert(below.end(), top.begin(), top.end());
      return below;
    };
    const std::vector<Gss::Stack> stacks{
        {under({4, 1}), kA}, {under({4, 2}), kB}, {under({5, 2}), kB}, {under({3}), kC}, {under({6, 3}), kC}};
    Gss g = Gss::from_stacks(stacks);
    UpperPtr<TerminalsDisallowed> held;
    if (c.held != 0) {
      held = g.top();
      for (std::size_t i = 0; i < c.held; ++i) held = held->branch().children.front().second.front().second;
    }
    auto prune = [&](const TerminalsDisallowed& a) -> std::optional<TerminalsDisallowed> {
      if (a == kC || (a == kB && !c.keep_b)) return std::nullopt;
      return a;
    };
    Gss pruned = g.apply_and_prune_keeping_unchanged(prune);
    Model expected;
    for (const auto& [values, a] : stacks) {
      if (prune(a)) add(expected, values, a);
    }
    EXPECT_EQ(model_of(pruned), expected);
    if (!c.keep_b) {
      ASSERT_TRUE(pruned.top()->is_interface());
      Gss alone = Gss::from_single_stack(under({4, 1}), kA);
      EXPECT_EQ(pruned.top()->interface().lower, alone.top()->interface().lower);
    } else {
      EXPECT_TRUE(pruned.top()->is_branch());
    }
    EXPECT_EQ(g.apply_and_prune_keeping_unchanged([](const TerminalsDisallowed& a) { return std::optional(a); }).top(),
              g.top());
    EXPECT_TRUE(g.apply_and_prune_keeping_unchanged([](const TerminalsDisallowed&) {
                   return std::optional<TerminalsDisallowed>();
                 }).is_empty());
  }
}

TEST(GssCounts, SummaryCountsAndPartitions) {
  using namespace testing;
  Gss one = Gss::from_single_stack({4, 7, 9}, kA);
  LeveledGSSSummary expected{1, 0, 1, 2, 1, 1, 3, 2, 1, 3};
  EXPECT_EQ(one.summary(), expected) << one.summary().debug_string();
  EXPECT_EQ(one.node_count_at_most(10), 3u);
  EXPECT_EQ(one.path_count_at_most(10), 1u);
  EXPECT_EQ(one.uniform_accumulator(), kA);

  LeveledGSSSummary empty_summary;
  empty_summary.upperbranch_nodes = 1;
  empty_summary.total_unique_nodes = 1;
  EXPECT_EQ(Gss().summary(), empty_summary);
  EXPECT_EQ(Gss().node_count_at_most(5), 0u);
  EXPECT_EQ(Gss().path_count_at_most(5), 0u);
  EXPECT_FALSE(Gss().uniform_accumulator());
  EXPECT_FALSE(Gss().with_uniform_accumulator(kA));
  EXPECT_EQ(one.node_count_at_most(0), 0u);
  EXPECT_EQ(one.path_count_at_most(0), 0u);

  Gss two = Gss::from_stacks(std::vector<Gss::Stack>{{{1}, kA}, {{2}, kB}});
  EXPECT_EQ(two.path_count_at_most(2), 2u);
  EXPECT_EQ(two.path_count_at_most(1), 1u);
  EXPECT_FALSE(two.uniform_accumulator());
  EXPECT_FALSE(two.partition_by_accumulator_at_most(1, 10));
  EXPECT_FALSE(two.partition_by_accumulator_at_most(2, 2));
  auto parts = two.partition_by_accumulator_at_most(2, 3);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  // Discovery order: a last-in-first-out walk meets the last child first.
  EXPECT_EQ((*parts)[0].second, kB);
  EXPECT_EQ(*(*parts)[0].first.to_stacks(5), (std::vector<LeveledGSS<UnitAcc>::Stack>{{{2}, UnitAcc{}}}));
  EXPECT_EQ((*parts)[1].second, kA);
  EXPECT_EQ(*(*parts)[1].first.to_stacks(5), (std::vector<LeveledGSS<UnitAcc>::Stack>{{{1}, UnitAcc{}}}));

  Gss recoloured = *Gss::from_stacks(std::vector<Gss::Stack>{{{1}, kA}, {{2}, kA}}).with_uniform_accumulator(kB);
  EXPECT_EQ(model_of(recoloured), (Model{{{1}, kB}, {{2}, kB}}));

  LowerPtr shared = new_end_lower();
  Gss twin(new_interface<TerminalsDisallowed>(new_lower(lower_map({{1, seg({3}, shared)}, {2, seg({4}, shared)}}), false), kA));
  EXPECT_EQ(twin.summary().lower_general_nodes, 2u) << "the shared end node counts once";
  EXPECT_EQ(twin.node_count_at_most(100), 5u);
}

TEST(GssSemanticKeys, KeysAreStackSets) {
  using namespace testing;
  GssSemanticKeyInterner<TerminalsDisallowed> keys;
  EXPECT_EQ(keys.key(Gss()), 0u);
  EXPECT_EQ(keys.key(Gss::from_single_stack({}, kA)), keys.intern_node(true, {}));
  EXPECT_EQ(keys.intern_node(false, {}), 0u);
  const std::uint32_t end = keys.intern_node(true, {});
  EXPECT_EQ(keys.intern_node(true, {{5, 0}}), end);
  const std::uint32_t k1 = keys.intern_node(false, {{1, end}});
  const std::uint32_t k2 = keys.intern_node(false, {{2, end}});
  EXPECT_EQ(keys.node(keys.intern_node(false, {{2, end}, {1, end}})).children.front().first, 1u);
  for (std::uint32_t k : {k1, k2}) {
    EXPECT_EQ(keys.union_ids(k, 0), k);
    EXPECT_EQ(keys.union_ids(0, k), k);
    EXPECT_EQ(keys.union_ids(k, k), k);
  }
  EXPECT_EQ(keys.union_ids(k1, k2), keys.union_ids(k2, k1));

  // One stack set built as a segment, as General chains, split by depth, with
  // other accumulators: one key. 64 values: single-stack road; 65: the walk.
  for (std::uint32_t n : {3u, 64u, 65u, 300u}) {
    Values v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = i % 7;
    Values w = v;
    w.back() = 99;
    const std::uint32_t single = keys.key(Gss::from_single_stack(v, kA));
    Gss pair_built = Gss::from_stacks(std::vector<Gss::Stack>{{v, kA}, {w, kB}});
    Gss pair_merged = Gss::from_single_stack(w, kA).merge(Gss::from_single_stack(v, kA));
    EXPECT_EQ(keys.key(pair_built), keys.key(pair_merged)) << n;
    EXPECT_NE(keys.key(pair_built), single) << n;
    EXPECT_EQ(keys.key(pair_built), keys.union_ids(single, keys.key(Gss::from_single_stack(w, kB)))) << n;
  }

  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::vector<Gss::Stack> stacks;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
      Values v(rng() % 5);
      for (auto& x : v) x = 1 + rng() % 3;
      stacks.emplace_back(v, rng() % 2 ? kA : kB);
    }
    Gss built = Gss::from_stacks(stacks);
    std::shuffle(stacks.begin(), stacks.end(), rng);
    Gss merged;
    for (auto& [v, a] : stacks) merged = merged.merge(Gss::from_single_stack(v, a));
    EXPECT_EQ(keys.key(built), keys.key(merged)) << round;
    EXPECT_EQ(keys.key(built.fuse(std::nullopt)), keys.key(built)) << round;
  }

  auto tiny = GssSemanticKeyInterner<TerminalsDisallowed>::with_budget(1, 100, 100);
  EXPECT_EQ(tiny.key(Gss::from_single_stack({1}, kA)), 0u);
  EXPECT_TRUE(tiny.is_exhausted());
  EXPECT_EQ(tiny.key(Gss()), 0u);
  tiny.clear();
  EXPECT_FALSE(tiny.is_exhausted());
}

}  // namespace
}  // namespace quenlor::glr
