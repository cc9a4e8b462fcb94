// Tests of canonical construction: lower nodes (segments, shared equal
// children, merges of runs), upper nodes (promotion, merges of branches and
// interfaces) and graphs built from plain stacks, each as a table of shapes.
#include <gtest/gtest.h>

#include <random>

#include "gss_test_util.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using namespace testing;

std::vector<std::uint32_t> run_of(const LowerPtr& node) {
  auto v = node->segment().values.values();
  return {v.begin(), v.end()};
}

TEST(GssLower, SegmentsAndRests) {
  LowerPtr end = new_end_lower();
  LowerPtr one = seg({4}, end);
  EXPECT_EQ(segment_rest_arc(*one), end) << "a one-value segment's rest is its below";
  EXPECT_EQ(one->segment().rest.load(), nullptr);

  LowerPtr b = new_lower(lower_map({{1, end}, {2, end}}), false);
  LowerPtr abc = seg({10, 11, 12}, b);
  EXPECT_EQ(abc->depth, b->depth + 3);
  LowerPtr rest = segment_rest_arc(*abc);
  EXPECT_EQ(rest, segment_rest_arc(*abc)) << "the rest is cached";
  EXPECT_EQ(run_of(rest), (std::vector<std::uint32_t>{10, 11}));
  LowerChildren children = lower_children(*abc);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children.front().first, 12u);
  EXPECT_EQ(children.front().second.front().first, b->depth + 2);
  auto [parts, is_end, depth] = lower_into_parts(abc);
  EXPECT_NE(parts.front().second.front().second, rest) << "into_parts builds its own rest";
  EXPECT_TRUE(lower_equal(*parts.front().second.front().second, *rest));
  EXPECT_FALSE(is_end);
  EXPECT_EQ(depth, abc->depth);

  LowerPtr joined = seg({13}, abc);
  EXPECT_EQ(run_of(joined), (std::vector<std::uint32_t>{10, 11, 12, 13})) << "a segment never sits on a segment";
  EXPECT_EQ(joined->segment().below, b);

  for (auto call : {+[](const LowerNode& n) { (void)segment_top_value(n); },
                    +[](const LowerNode& n) { (void)segment_rest_arc(n); },
                    +[](const LowerNode& n) { (void)segment_next(n); }}) {
    EXPECT_THROW(call(*b), InternalInvariantViolation);
  }
}

TEST(GssLower, NewLowerShapes) {
  LowerPtr end = new_end_lower();
  LowerPtr general = new_lower(lower_map({{1, end}, {2, end}}), false);
  LowerPtr xy = seg({5, 6}, general);
  struct Case {
    const char* name;
    LowerPtr node;
    bool segment;
    std::uint32_t depth;
  };
  const std::vector<Case> cases = {
      {"one child over General", new_lower(lower_map({{7, general}}), false), true, 2},
      {"one child over segment joins", new_lower(lower_map({{7, xy}}), false), true, 4},
      {"one child with end", new_lower(lower_map({{7, general}}), true), false, 2},
      {"two depths under one value", new_lower(lower_map({{7, general}, {7, end}}), false), false, 2},
      {"empty with end", new_lower(LowerChildren(), true), false, 0},
      {"empty without end", new_lower(LowerChildren(), false), false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node->is_segment(), c.segment) << c.name;
    EXPECT_EQ(c.node->depth, c.depth) << c.name;
  }
  EXPECT_EQ(run_of(cases[1].node), (std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_TRUE(lower_holds_no_stack(*cases[5].node));

  LowerPtr twin_a = seg({3}, new_end_lower());
  LowerPtr twin_b = seg({3}, new_end_lower());
  LowerPtr shared = new_lower(lower_map({{8, twin_b}, {1, twin_a}}), false);
  const auto& ch = shared->general().children;
  EXPECT_EQ(ch.find(1)->front().second, twin_a) << "the child met first (by value) stands for both";
  EXPECT_EQ(ch.find(8)->front().second, twin_a);
}

TEST(GssLower, MergeCases) {
  LowerPtr end = new_end_lower();
  LowerPtr B = new_lower(lower_map({{1, end}, {2, end}}), false);
  LowerPtr C = new_lower(lower_map({{3, end}, {4, end}}), false);
  LowerPtr s12 = seg({1, 2}, B);
  EXPECT_EQ(merge_lower(s12, s12), s12);
  EXPECT_EQ(merge_lower(s12, seg({1, 2}, B)), s12) << "equal runs on one below: the left one";

  LowerPtr m = merge_lower(seg({1, 2}, B), seg({3, 2}, C));
  ASSERT_TRUE(m->is_segment());
  EXPECT_EQ(run_of(m), (std::vector<std::uint32_t>{2}));
  const GeneralNode& under = m->segment().below->general();
  EXPECT_EQ(under.children.find(1)->front().second, B);
  EXPECT_EQ(under.children.find(3)->front().second, C);
  EXPECT_EQ(m->depth, B->depth + 2);

  // Same top, different depths: one child under the top, the rests merged.
  LowerPtr deep = merge_lower(seg({9, 8, 7}, end), seg({8, 7}, end));
  EXPECT_TRUE(deep->is_segment());
  EXPECT_EQ(deep->depth, 3u);

  // A General holding t at depth 2 and a segment with top t over a rest of
  // depth 4: two children under t.
  LowerPtr depth2 = seg({1, 1}, end);
  LowerPtr g = new_lower(lower_map({{5, depth2}, {6, end}}), true);
  LowerPtr s = seg({1, 1, 1, 1, 5}, end);
  LowerPtr gm = merge_lower(g, s);
  ASSERT_TRUE(gm->is_general());
  EXPECT_EQ(gm->general().children.find(5)->size(), 2u);
  EXPECT_TRUE(gm->general().is_end);

  // Runs of 20000 values with a common top merge without deep recursion.
  std::vector<std::uint32_t> long_a(20000, 3), long_b(20000, 3);
  long_a[0] = 1;
  long_b[0] = 2;
  LowerPtr lm = merge_lower(seg(long_a, new_end_lower()), seg(long_b, new_end_lower()));
  EXPECT_EQ(lm->depth, 20000u);
  EXPECT_EQ(lm->segment().values.size(), 19999u);
}

TEST(GssLower, InsertSharedAndDeterministicPrefix) {
  LowerPtr end = new_end_lower();
  LowerPtr x = seg({3}, new_end_lower());
  LowerChildren map = lower_map({{1, x}});
  insert_lower_child_shared(map, 2, 1, seg({3}, new_end_lower()));
  EXPECT_EQ(map.find(2)->front().second, x) << "an equal child elsewhere is reused";
  insert_lower_child_shared(map, 2, 1, seg({3}, new_end_lower()));
  EXPECT_EQ(map.find(2)->front().second, x) << "a merge that adds nothing keeps the node";

  LowerPtr g_end = new_lower(lower_map({{4, end}}), true);
  EXPECT_FALSE(nonempty_deterministic_top_step(g_end));

  LowerPtr B = new_lower(lower_map({{1, end}, {2, end}}), false);
  LowerPtr C = new_lower(lower_map({{3, end}, {4, end}}), false);
  SharedPrefix p = shared_nonempty_deterministic_prefix(seg({5, 6, 7}, B), seg({9, 6, 7}, C));
  EXPECT_EQ(std::vector<std::uint32_t>(p.prefix.begin(), p.prefix.end()), (std::vector<std::uint32_t>{7, 6}));
  EXPECT_EQ(run_of(p.left_rest), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(p.left_rest->segment().below, B);
  EXPECT_EQ(run_of(p.right_rest), (std::vector<std::uint32_t>{9}));
}

using Upper = UpperPtr<TerminalsDisallowed>;

Upper iface(LowerPtr lower, TerminalsDisallowed a) { return new_interface<TerminalsDisallowed>(std::move(lower), a); }

TEST(GssUpper, PromotionTable) {
  const TerminalsDisallowed a = acc({{1, 1}}), b = acc({{2, 2}});
  auto branch = [](std::vector<std::pair<std::uint32_t, Upper>> kids, std::optional<TerminalsDisallowed> e) {
    UpperChildren<TerminalsDisallowed> children;
    for (auto& [v, c] : kids) insert_upper_child(children, v, c);
    return new_branch<TerminalsDisallowed>(std::move(children), e);
  };
  Upper empty = empty_upper<TerminalsDisallowed>();
  EXPECT_EQ(try_promote(empty), empty);
  Upper only_end = try_promote(branch({}, a));
  ASSERT_TRUE(only_end->is_interface());
  EXPECT_TRUE(only_end->interface().lower->general().is_end);

  Upper same = branch({{7, iface(seg({1}, new_end_lower()), a)}, {9, iface(seg({2}, new_end_lower()), a)}}, std::nullopt);
  Upper promoted = try_promote(same);
  ASSERT_TRUE(promoted->is_interface());
  const LowerNode& under = *promoted->interface().lower;
  ASSERT_TRUE(under.is_general());
  EXPECT_FALSE(under.general().is_end);
  EXPECT_EQ(under.general().children.size(), 2u);

  Upper mixed_end = branch({{7, iface(new_end_lower(), a)}}, b);
  EXPECT_EQ(try_promote(mixed_end), mixed_end);
  Upper nested = branch({{7, mixed_end}}, std::nullopt);
  EXPECT_EQ(try_promote(nested), nested);

  EXPECT_EQ(new_branch<TerminalsDisallowed>(UpperChildren<TerminalsDisallowed>(), std::nullopt)->branch().depth, 0u);
  EXPECT_EQ(branch({{1, iface(seg({1, 1, 1}, new_end_lower()), a)}, {2, iface(seg({1, 1, 1, 1, 1}, new_end_lower()), b)}},
                   std::nullopt)
                ->branch()
                .depth,
            6u);

  // With the unit accumulator every branch of Interface children promotes.
  UpperChildren<UnitAcc> unit_children;
  insert_upper_child(unit_children, 3, new_interface<UnitAcc>(new_end_lower(), UnitAcc{}));
  EXPECT_TRUE(try_promote(new_branch<UnitAcc>(std::move(unit_children), UnitAcc{}))->is_interface());
}

TEST(GssUpper, MergeInterfacesTable) {
  const TerminalsDisallowed small = acc({{1, 1}}), large = acc({{1, 1}, {1, 2}}), other = acc({{9, 9}});
  LowerPtr lower = seg({1, 2, 3}, new_end_lower());
  Upper s = iface(lower, small), l = iface(lower, large);
  EXPECT_EQ(merge_upper(s, l), l);
  EXPECT_EQ(merge_upper(l, s), l);
  Upper l2 = iface(lower, large);
  EXPECT_EQ(merge_upper(l, l2), l2) << "mutually subsuming: the right record";

  Upper eq = merge_upper(iface(seg({1}, new_end_lower()), small), iface(seg({2}, new_end_lower()), small));
  ASSERT_TRUE(eq->is_interface());
  EXPECT_EQ(eq->interface().lower->general().children.size(), 2u);

  // Different accumulators over 1 2 3 and 4 2 3: branch levels 3, then 2,
  // above a branch holding both remainders.
  Upper m = merge_upper(iface(seg({1, 2, 3}, new_end_lower()), small), iface(seg({4, 2, 3}, new_end_lower()), other));
  ASSERT_TRUE(m->is_branch());
  EXPECT_EQ(m->branch().children.front().first, 3u);
  const Upper& level2 = m->branch().children.front().second.front().second;
  ASSERT_TRUE(level2->is_branch());
  EXPECT_EQ(level2->branch().children.front().first, 2u);
  const Upper& level1 = level2->branch().children.front().second.front().second;
  ASSERT_TRUE(level1->is_branch());
  EXPECT_EQ(level1->branch().children.size(), 2u);

  // Over 1 2 3 and 2 3: the shorter one becomes the end accumulator.
  Upper m2 = merge_upper(iface(seg({1, 2, 3}, new_end_lower()), small), iface(seg({2, 3}, new_end_lower()), other));
  const Upper& inner = m2->branch().children.front().second.front().second->branch().children.front().second.front().second;
  ASSERT_TRUE(inner->is_branch());
  EXPECT_EQ(inner->branch().depth, 1u);
  ASSERT_TRUE(inner->branch().end_acc);
  EXPECT_EQ(*inner->branch().end_acc, other);

  Gss g = Gss::from_single_stack({1, 2}, small);
  EXPECT_EQ(g.merge(g).top(), g.top());
  EXPECT_EQ(Gss().merge(g).top(), g.top());
  EXPECT_EQ(g.merge(Gss()).top(), g.top());
}

TEST(GssLower, MergeDropsChildrenADeeperSiblingHolds) {
  // Under value 7, a shallow child merged next to a deeper one. Each case:
  // the shallow child, and whether the deeper child {1, 2 2, 2 2 2} holds
  // all its stacks (then the shallow route is dropped; else both stay).
  LowerPtr end = new_end_lower();
  LowerPtr deep = new_lower(lower_map({{1, end}, {2, new_lower(lower_map({{2, end}, {2, seg({2}, end)}}), false)}}),
                            false);
  ASSERT_EQ(deep->depth, 3u);
  struct Case {
    const char* name;
    LowerPtr shallow;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"one held stack", seg({1}, end), true},
      {"held stacks of two lengths", new_lower(lower_map({{1, end}, {2, seg({2}, end)}}), false), true},
      {"a stack ending inside the deeper runs", seg({2}, end), false},
      {"a stack the deeper child lacks", new_lower(lower_map({{1, end}, {3, seg({2}, end)}}), false), false},
  };
  for (const Case& c : cases) {
    for (bool shallow_left : {true, false}) {
      LowerPtr a = new_lower(lower_map({{7, c.shallow}, {9, end}}), true);
      LowerPtr b = new_lower(lower_map({{7, deep}}), true);
      LowerPtr m = shallow_left ? merge_lower(a, b) : merge_lower(b, a);
      ASSERT_TRUE(m->is_general()) << c.name;
      const LowerGroup& group = *m->general().children.find(7);
      EXPECT_EQ(group.size(), c.dropped ? 1u : 2u) << c.name;
      if (c.dropped) EXPECT_EQ(group.front().second, deep) << c.name;
      // Same stacks as the union, each reached along one path when dropped.
      Gss merged(new_interface<TerminalsDisallowed>(m, TerminalsDisallowed()));
      Model expected = model_of(Gss(new_interface<TerminalsDisallowed>(a, TerminalsDisallowed())));
      for (auto& [v, x] : model_of(Gss(new_interface<TerminalsDisallowed>(b, TerminalsDisallowed())))) {
        add(expected, v, x);
      }
      EXPECT_EQ(model_of(merged), expected) << c.name;
      if (c.dropped) EXPECT_EQ(merged.path_count_at_most(100), expected.size()) << c.name;
    }
  }
}

TEST(GssUpper, BranchesKeepDepthsApart) {
  const TerminalsDisallowed a = acc({{1, 1}}), b = acc({{2, 2}});
  Gss x = Gss::from_stacks(std::vector<Gss::Stack>{{{1, 1, 5}, a}, {{7}, b}});
  Gss y = Gss::from_stacks(std::vector<Gss::Stack>{{{1, 1, 1, 1, 5}, a}, {{8}, b}});
  Gss m = x.merge(y);
  ASSERT_TRUE(m.top()->is_branch());
  EXPECT_EQ(m.top()->branch().children.find(5)->size(), 2u);
  EXPECT_EQ(model_of(m).size(), 4u);
}

TEST(GssFromStacks, Shapes) {
  const TerminalsDisallowed a = acc({{1, 1}}), b = acc({{2, 2}});
  EXPECT_TRUE(Gss::from_stacks({}).is_empty());
  EXPECT_TRUE(Gss().to_stacks(10)->empty());

  Gss empty_stack = Gss::from_stacks(std::vector<Gss::Stack>{{{}, a}});
  ASSERT_TRUE(empty_stack.top()->is_interface());
  EXPECT_TRUE(empty_stack.top()->interface().lower->general().is_end);

  Gss twice = Gss::from_stacks(std::vector<Gss::Stack>{{{4, 5}, a}, {{4, 5}, b}});
  EXPECT_EQ(*twice.to_stacks(10), (std::vector<Gss::Stack>{{{4, 5}, a.merge(b)}}));

  Gss fan = Gss::from_stacks(std::vector<Gss::Stack>{{{1, 2}, a}, {{3, 2}, a}});
  ASSERT_TRUE(fan.top()->is_interface());
  const LowerPtr& top2 = fan.top()->interface().lower;
  ASSERT_TRUE(top2->is_segment());
  EXPECT_EQ(run_of(top2), (std::vector<std::uint32_t>{2}));
  const auto& fan_children = top2->segment().below->general().children;
  EXPECT_EQ(fan_children.find(1)->front().second, fan_children.find(3)->front().second) << "one shared end node";

  Gss split = Gss::from_stacks(std::vector<Gss::Stack>{{{1}, a}, {{2}, b}});
  ASSERT_TRUE(split.top()->is_branch());
  EXPECT_FALSE(split.top()->branch().end_acc);
  EXPECT_EQ(split.top()->branch().children.size(), 2u);

  Gss end_and_five = Gss::from_stacks(std::vector<Gss::Stack>{{{5}, a}, {{}, a}});
  ASSERT_TRUE(end_and_five.top()->is_interface());
  EXPECT_TRUE(end_and_five.top()->interface().lower->general().is_end);

  Gss seven = Gss::from_stacks(std::vector<Gss::Stack>{{{7}, a}, {{5, 7}, b}});
  ASSERT_TRUE(seven.top()->is_branch());
  const auto* group7 = seven.top()->branch().children.find(7);
  ASSERT_EQ(group7->size(), 2u);
  EXPECT_EQ(group7->entries()[0].first, 0u);
  EXPECT_EQ(group7->entries()[1].first, 1u);
  EXPECT_EQ(group7->entries()[1].second->interface().acc, b);

  Gss seven_one = Gss::from_stacks(std::vector<Gss::Stack>{{{7}, a}, {{5, 7}, a}});
  ASSERT_TRUE(seven_one.top()->is_interface());
  const LowerPtr& s7 = seven_one.top()->interface().lower;
  EXPECT_EQ(run_of(s7), (std::vector<std::uint32_t>{7}));
  EXPECT_TRUE(s7->segment().below->general().is_end);

  Gss single = Gss::from_single_stack({4, 7, 9}, a);
  EXPECT_EQ(run_of(single.top()->interface().lower), (std::vector<std::uint32_t>{4, 7, 9}));
  EXPECT_EQ(*single.to_stacks(1), (std::vector<Gss::Stack>{{{4, 7, 9}, a}}));
  EXPECT_EQ(single.debug_string(), "LeveledGSS { top_values: [9], max_depth: 3, .. }");
  EXPECT_EQ(Gss::from_single_stack({1, 2, 3}, a).debug_string(), "LeveledGSS { top_values: [3], max_depth: 3, .. }");
}

TEST(GssFromStacks, InputOrderDoesNotMatter) {
  const std::vector<TerminalsDisallowed> accs = {acc({}), acc({{1, 1}}), acc({{1, 2}}), acc({{1, 1}, {2, 2}})};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<Gss::Stack> stacks;
    const int n = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) {
      Values v(rng() % 6);
      for (auto& x : v) x = 1 + rng() % 3;
      stacks.emplace_back(v, accs[rng() % accs.size()]);
    }
    Gss first = Gss::from_stacks(stacks);
    std::shuffle(stacks.begin(), stacks.end(), rng);
    Gss second = Gss::from_stacks(stacks);
    EXPECT_TRUE(first == second) << "round " << round;
    EXPECT_EQ(first.to_stacks(1000), second.to_stacks(1000)) << "round " << round;
  }
}

}  // namespace
}  // namespace quenlor::glr
