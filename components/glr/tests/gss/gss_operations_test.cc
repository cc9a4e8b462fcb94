// Tests of the stack operations against the plain list-of-stacks reference:
// push, popn (both roads and the empty-stack rule), isolate, pop_top_value,
// fuse, merge and virtual stacks on random stack sets, then very deep and
// very wide graphs that must not recurse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <tuple>

#include "gss_test_util.h"
#include "quenlor/glr/gss/semantic_key.h"
#include "quenlor/glr/gss/virtual_stack.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

const std::vector<TerminalsDisallowed>& acc_pool() {
  using namespace testing;
  static const std::vector<TerminalsDisallowed> pool = {acc({}), acc({{1, 1}}), acc({{1, 2}}),
                                                        acc({{1, 1}, {2, 2}})};
  return pool;
}

testing::Model random_model(std::mt19937& rng, bool one_acc) {
  using namespace testing;
  Model m;
  const int n = static_cast<int>(rng() % 7);
  const TerminalsDisallowed& shared = acc_pool()[rng() % acc_pool().size()];
  for (int i = 0; i < n; ++i) {
    Values v(rng() % 7);
    for (auto& x : v) x = 1 + rng() % 3;
    add(m, v, one_acc ? shared : acc_pool()[rng() % acc_pool().size()]);
  }
  return m;
}

// The same stacks built stack by stack with merges, in a random order.
testing::Gss merged_gss_of(const testing::Model& m, std::mt19937& rng) {
  using namespace testing;
  std::vector<std::pair<Values, TerminalsDisallowed>> stacks(m.begin(), m.end());
  std::shuffle(stacks.begin(), stacks.end(), rng);
  Gss g;
  for (auto& [v, a] : stacks) g = g.merge(Gss::from_single_stack(v, a));
  return g;
}

TEST(GssOperations, MatchTheListModelOnRandomStackSets) {
  using namespace testing;
  std::mt19937 rng(12345);
  for (int round = 0; round < 1500; ++round) {
    const Model m = random_model(rng, round % 3 == 0);
    for (const Gss& g : {gss_of(m), merged_gss_of(m, rng)}) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      ASSERT_EQ(model_of(g), m);
      EXPECT_EQ(g.is_empty(), m.empty());
      for (std::int64_t n = 0; n <= 8; ++n) ASSERT_EQ(model_of(g.popn(n)), model_popn(m, n)) << "popn " << n;
      for (std::uint32_t v = 1; v <= 3; ++v) {
        EXPECT_EQ(model_of(g.push(v)), model_push(m, v));
        EXPECT_EQ(model_of(g.isolate(v)), model_isolate(m, v));
        EXPECT_EQ(model_of(g.pop_top_value(v)), model_popn(model_isolate(m, v), 1));
      }
      EXPECT_EQ(model_of(g.isolate(std::nullopt)), model_isolate(m, std::nullopt));
      const TerminalsDisallowed* end = g.empty_stack_acc();
      const auto in_model = m.find(Values{});
      ASSERT_EQ(end != nullptr, in_model != m.end());
      if (end != nullptr) EXPECT_EQ(*end, in_model->second);
      EXPECT_EQ(model_of(g.fuse(1)), m);
      EXPECT_EQ(model_of(g.fuse(std::nullopt)), m);
      EXPECT_EQ(model_of(g.fuse(3).popn(2)), model_popn(m, 2));

      const Model other = random_model(rng, false);
      Model both = m;
      for (const auto& [v, a] : other) add(both, v, a);
      EXPECT_EQ(model_of(g.merge(gss_of(other))), both);
      EXPECT_EQ(model_of(gss_of(other).merge(g)), both);
    }
  }
}

// The parser's graphs: stacks reached with incomparable records keep each
// record; wherever stacks coincide their records join as alternatives.
TEST(GssOperations, AlternativeRecordsMatchTheListModel) {
  using namespace testing;
  using AltGss = LeveledGSS<DisallowAlternatives>;
  using AltModel = std::map<Values, DisallowAlternatives>;
  const auto join = [](AltModel& m, const Values& v, const DisallowAlternatives& a) {
    auto [it, inserted] = m.emplace(v, a);
    if (!inserted) it->second = it->second.merge(a);
  };
  const auto model_of_alts = [&](const AltGss& g) {
    AltModel m;
    const auto listed = g.to_stacks(100'000);
    for (const auto& [values, a] : *listed) join(m, values, a);
    return m;
  };
  std::mt19937 rng(2323);
  for (int round = 0; round < 800; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<AltGss::Stack> stacks;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      Values v(rng() % 5);
      for (auto& x : v) x = 1 + rng() % 2;
      stacks.emplace_back(v, acc_pool()[rng() % acc_pool().size()]);
    }
    AltModel m;
    for (const auto& [v, a] : stacks) join(m, v, a);
    std::shuffle(stacks.begin(), stacks.end(), rng);
    AltGss merged;
    for (const auto& [v, a] : stacks) merged = merged.merge(AltGss::from_single_stack(v, a));
    for (const AltGss& g : {merged, AltGss::from_stacks(stacks)}) {
      ASSERT_EQ(model_of_alts(g), m);
      for (std::int64_t k = 1; k <= 3; ++k) {
        AltModel popped;
        for (const auto& [v, a] : m) {
          if (v.size() >= static_cast<std::size_t>(k)) join(popped, Values(v.begin(), v.end() - k), a);
          else if (v.size() + 1 == static_cast<std::size_t>(k)) join(popped, {}, a);
        }
        ASSERT_EQ(model_of_alts(g.popn(k)), popped) << "popn " << k;
      }
      AltModel pushed;
      for (const auto& [v, a] : m) {
        Values w = v;
        w.push_back(3);
        join(pushed, w, a);
      }
      ASSERT_EQ(model_of_alts(g.push(3)), pushed);
    }
  }
}

TEST(GssOperations, FuseLeavesOneChildPerValue) {
  using namespace testing;
  const TerminalsDisallowed a = acc({{1, 1}}), b = acc({{2, 2}});
  // Canonical constructors never put two children under one value; a group
  // filled by hand does.
  UpperChildren<TerminalsDisallowed> kids;
  UpperGroup<TerminalsDisallowed> seven;
  seven.insert(2, new_interface<TerminalsDisallowed>(seg({1, 1}, new_end_lower()), a));
  seven.insert(5, new_interface<TerminalsDisallowed>(seg({2, 1, 1, 1, 1}, new_end_lower()), b));
  kids.insert(7, std::move(seven));
  insert_upper_child(kids, 3, new_interface<TerminalsDisallowed>(seg({1}, new_end_lower()), b));
  Gss g(new_branch<TerminalsDisallowed>(std::move(kids), std::nullopt));
  ASSERT_EQ(g.top()->branch().children.find(7)->size(), 2u);
  Gss fused = g.fuse(1);
  ASSERT_NE(fused.top(), g.top());
  const auto& top_children =
      fused.top()->is_branch() ? fused.top()->branch().children : UpperChildren<TerminalsDisallowed>();
  for (const auto& [value, group] : top_children) EXPECT_EQ(group.size(), 1u);
  EXPECT_EQ(top_children.find(7)->front().first, 5u) << "keyed by the merged child's depth";
  EXPECT_EQ(model_of(fused), model_of(g));
  EXPECT_EQ(fused.fuse(1).top(), fused.top()) << "an already fused graph comes back as itself";
  EXPECT_EQ(g.fuse(0).top(), g.top());
  Gss single = Gss::from_single_stack({1, 2, 3}, a);
  EXPECT_EQ(single.fuse(1).top(), single.top());
  EXPECT_EQ(single.fuse(std::nullopt).top(), single.top());
}

TEST(GssOperations, PopRuleAtTheBottom) {
  using namespace testing;
  const TerminalsDisallowed a = acc({{1, 1}});
  Gss three = Gss::from_single_stack({1, 2, 3}, a);
  struct Case {
    std::int64_t n;
    bool empty_graph;
  };
  for (Case c : {Case{3, false}, Case{4, false}, Case{5, true}}) {
    Gss popped = three.popn(c.n);
    EXPECT_EQ(popped.is_empty(), c.empty_graph) << c.n;
    if (!c.empty_graph) {
      EXPECT_EQ(*popped.to_stacks(5), (std::vector<Gss::Stack>{{{}, a}})) << c.n;
    }
  }
  EXPECT_EQ(three.popn(0).top(), three.top());
  EXPECT_EQ(three.popn(-2).top(), three.top());
  Gss five = Gss::from_single_stack({1, 2, 3, 4, 5}, a);
  LowerPtr below = five.top()->interface().lower->segment().below;
  Gss popped = five.popn(2);
  EXPECT_EQ(popped.top()->interface().lower->segment().below, below);
  EXPECT_EQ(popped.top()->interface().lower->segment().values.size(), 3u);

  // Two top values over one shared node pop to one Interface over it.
  LowerPtr n = seg({8, 9}, new_end_lower());
  Gss twin(new_interface<TerminalsDisallowed>(new_lower(lower_map({{1, n}, {2, n}}), false), a));
  Gss twin_popped = twin.popn(1);
  ASSERT_TRUE(twin_popped.top()->is_interface());
  EXPECT_EQ(twin_popped.top()->interface().lower, n);
}

// Empty graphs of a thread share one node, which stays sound in a graph
// that outlives the thread and takes unions like any other empty graph.
TEST(GssOperations, EmptyGraphsShareOneNode) {
  using namespace testing;
  EXPECT_EQ(Gss().top(), Gss().top());
  EXPECT_EQ(Gss::from_single_stack({1}, acc({{1, 1}})).pop_top_value(2).top(), Gss().top());
  Gss from_thread;
  std::thread([&] { from_thread = Gss(); }).join();
  EXPECT_NE(from_thread.top(), Gss().top());
  const Gss other = Gss::from_single_stack({3}, acc({{1, 1}}));
  Gss grown = from_thread;
  grown.merge_in(other);
  EXPECT_EQ(model_of(grown), model_of(other));
  EXPECT_TRUE(from_thread.is_empty());
  EXPECT_TRUE(Gss().is_empty());
}

TEST(GssOperations, PushAndIsolateShapes) {
  using namespace testing;
  const TerminalsDisallowed a = acc({{1, 1}});
  EXPECT_TRUE(Gss().push(4).is_empty());
  Gss run = Gss::from_single_stack({1, 2}, a).push(3).push(4);
  EXPECT_EQ(run.top()->interface().lower->segment().values.size(), 4u) << "pushes extend the run";
  Gss only_v = Gss::from_single_stack({1, 2}, a);
  EXPECT_EQ(only_v.isolate(2).top(), only_v.top());
  EXPECT_TRUE(only_v.isolate(std::nullopt).is_empty());
  Gss with_end = Gss::from_stacks(std::vector<Gss::Stack>{{{}, a}, {{4}, a}});
  EXPECT_EQ(model_of(with_end.isolate(4)), (Model{{{4}, a}}));
  Gss just_end = Gss::from_single_stack({}, a);
  EXPECT_EQ(just_end.isolate(std::nullopt).top(), just_end.top());
}

TEST(GssVirtualStack, MatchesTheListModel) {
  using namespace testing;
  std::mt19937 rng(99);
  for (int round = 0; round < 1500; ++round) {
    Model m = random_model(rng, true);
    if (m.empty()) continue;
    Gss g = gss_of(m);
    for (int k = 0; k < 3; ++k) {
      g = g.push(7 + k);
      m = model_push(m, 7 + k);
    }
    auto vs = g.try_virtual_stack();
    ASSERT_TRUE(vs);
    bool alive = true;
    for (int step = 0; step < 12 && alive; ++step) {
      const int op = static_cast<int>(rng() % 4);
      if (op == 0) {
        const std::uint32_t v = 1 + rng() % 9;
        vs->push(v);
        m = model_push(m, v);
      } else if (op == 1) {
        const std::size_t n = rng() % 4;
        const std::size_t left = vs->pop(n);
        m = model_popn(m, n - left);
        if (left > 0) {
          Gss back = std::move(*vs).into_gss().popn(static_cast<std::int64_t>(left));
          m = model_popn(m, left);
          ASSERT_EQ(model_of(back), m) << "round " << round;
          auto again = back.try_virtual_stack();
          if (!again) {
            alive = false;
          } else {
            vs.emplace(std::move(*again));
          }
        }
      } else if (op == 2) {
        const std::uint32_t v = 1 + rng() % 9;
        const bool has_top = vs->pending_top() || !vs->values().empty();
        ASSERT_EQ(vs->replace_top(v), has_top);
        if (has_top) m = model_push(model_popn(m, 1), v);
      } else {
        VirtualStack<TerminalsDisallowed> copy = *vs;
        const std::size_t n = rng() % 6;
        ASSERT_EQ(model_of(std::move(copy).into_gss_after_popping(n)), model_popn(m, n)) << "round " << round;
      }
    }
    if (alive) {
      ASSERT_EQ(model_of(std::move(*vs).into_gss()), m) << "round " << round;
    }
  }
}

TEST(GssVirtualStack, BranchForms) {
  using namespace testing;
  const TerminalsDisallowed a = acc({{1, 1}});
  Gss g = Gss::from_single_stack({1, 2, 3, 4}, a);
  auto vs = g.try_virtual_stack();
  ASSERT_TRUE(vs);
  EXPECT_FALSE(Gss::from_stacks(std::vector<Gss::Stack>{{{1}, a}, {{2}, a}}).try_virtual_stack());

  std::vector<std::vector<std::uint32_t>> same_depth = {{5, 6}, {7, 6}};
  auto merged = VirtualStack(*vs).into_gss_after_popping_and_pushing_branches(1, same_depth);
  ASSERT_TRUE(merged);
  EXPECT_EQ(model_of(*merged), (Model{{{1, 2, 3, 5, 6}, a}, {{1, 2, 3, 7, 6}, a}}));
  const LowerNode& top6 = *merged->top()->interface().lower;
  ASSERT_TRUE(top6.is_segment()) << "both chains under 6 at one depth merge";

  std::vector<std::vector<std::uint32_t>> two_depths = {{5, 6}, {6}};
  auto joined = VirtualStack(*vs).into_gss_after_popping_and_pushing_branches(1, two_depths);
  ASSERT_TRUE(joined);
  EXPECT_EQ(model_of(*joined), (Model{{{1, 2, 3, 5, 6}, a}, {{1, 2, 3, 6}, a}}));
  EXPECT_TRUE(joined->top()->interface().lower->is_segment()) << "chains of two depths under 6: one child";

  std::vector<std::vector<std::uint32_t>> with_empty = {{5}, {}};
  EXPECT_FALSE(VirtualStack(*vs).into_gss_after_popping_and_pushing_branches(1, with_empty));
  EXPECT_FALSE(VirtualStack(*vs).into_gss_after_popping_and_pushing_branches(9, same_depth));
  std::vector<std::vector<std::uint32_t>> none;
  EXPECT_EQ(model_of(*VirtualStack(*vs).into_gss_after_popping_and_pushing_branches(2, none)),
            (Model{{{1, 2}, a}}));

  std::vector<std::uint32_t> tops = {7, 7, 9};
  auto singles = VirtualStack(*vs).into_gss_after_popping_and_pushing_single_branches(1, tops);
  EXPECT_EQ(model_of(*singles), (Model{{{1, 2, 3, 7}, a}, {{1, 2, 3, 9}, a}}));
  std::vector<std::uint32_t> unique = {8, 3};
  auto uniq = VirtualStack(*vs).into_gss_after_popping_and_pushing_unique_single_branches(1, unique);
  const auto& kids = uniq->top()->interface().lower->general().children;
  EXPECT_EQ(kids.find(3)->front().second, kids.find(8)->front().second) << "one base under both";

  VirtualStack<TerminalsDisallowed> base = *vs;
  VirtualStack<TerminalsDisallowed> grown = base;
  grown.push(11);
  EXPECT_EQ(grown.single_top_extension_of(base), 11u);
  grown.push(12);
  EXPECT_FALSE(grown.single_top_extension_of(base));
  VirtualStack<TerminalsDisallowed> swapped = base;
  swapped.pop(1);
  swapped.push(5);
  EXPECT_FALSE(swapped.single_top_extension_of(base));
}

TEST(GssVirtualStack, PushPopEdges) {
  using namespace testing;
  const TerminalsDisallowed a = acc({{1, 1}});
  LowerPtr general = new_lower(lower_map({{1, new_end_lower()}, {2, new_end_lower()}}), false);
  Gss over_general(new_interface<TerminalsDisallowed>(seg({3, 4}, general), a));
  VirtualStack<TerminalsDisallowed> vs = *over_general.try_virtual_stack();
  vs.push(9);
  EXPECT_EQ(vs.pop(1), 0u);
  EXPECT_EQ(vs.values().size(), 2u) << "a pending push popped again writes nothing";
  EXPECT_EQ(vs.pop(5), 3u);
  EXPECT_TRUE(vs.values().empty());
  EXPECT_FALSE(vs.replace_top(4));

  VirtualStack<TerminalsDisallowed> two = *over_general.try_virtual_stack();
  ASSERT_TRUE(two.replace_top(8));
  EXPECT_EQ(two.values().size(), 1u);
  EXPECT_EQ(two.pending_top(), 8u);

  // A clone pushing twice leaves the original's run alone.
  VirtualStack<TerminalsDisallowed> original = *over_general.try_virtual_stack();
  VirtualStack<TerminalsDisallowed> clone = original;
  clone.push(5);
  clone.push(6);
  EXPECT_EQ(original.values().to_vector(), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(model_of(std::move(clone).into_gss()), (Model{{{1, 3, 4, 5, 6}, a}, {{2, 3, 4, 5, 6}, a}}));
}

// A chain of `levels` General nodes, each leading to the next under two
// values (2^levels stacks).
LowerPtr diamond_chain(int levels, std::uint32_t bottom) {
  using namespace testing;
  LowerPtr node = seg({bottom}, new_end_lower());
  for (int i = 0; i < levels; ++i) node = new_lower(lower_map({{1, node}, {2, node}}), false);
  return node;
}

// Absorbing a pushed graph unites the stacks on every road; the in-place
// road rewrites only a root this handle holds alone.
TEST(GssOperations, AbsorbPushMatchesTheModelAndSparesOtherHandles) {
  using namespace testing;
  std::mt19937 rng(4242);
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const Model ms = random_model(rng, true);
    const Model mo = random_model(rng, round % 2 == 0);
    const std::uint32_t v = 1 + rng() % 3;
    Model expected = ms;
    for (const auto& [values, a] : model_push(mo, v)) add(expected, values, a);
    const Gss second = gss_of(ms);  // a second handle: must keep the old stacks
    const Gss other = gss_of(mo);
    EXPECT_EQ(model_of(Gss::absorb_push_same_acc(second, v, other)), expected);
    EXPECT_EQ(model_of(Gss::absorb_push_same_acc(gss_of(ms), v, other)), expected);
    EXPECT_EQ(model_of(second), ms);
    // The flat form: the other graph's stacks arrive as a stack with `v` just pushed.
    if (auto flat = other.try_virtual_stack()) {
      flat->push(v);
      EXPECT_EQ(model_of(absorb_vstack_same_acc_owned(second, *flat)), expected);
      EXPECT_EQ(model_of(second), ms);
    }
  }
}

TEST(GssOperations, AbsorbPushInPlaceKeepsTheRootNode) {
  using namespace testing;
  const auto a = acc({{1, 1}});
  Gss g = Gss::from_single_stack({1, 2}, a);
  const UpperNode<TerminalsDisallowed>* root = g.top().get();
  g = Gss::absorb_push_same_acc(std::move(g), 7, Gss::from_single_stack({3}, a));
  EXPECT_EQ(g.top().get(), root);
  EXPECT_EQ(model_of(g), (Model{{{1, 2}, a}, {{3, 7}, a}}));
  // Another accumulator, or a second handle, builds a new root.
  const Gss kept = g;
  Gss h = Gss::absorb_push_same_acc(g, 8, Gss::from_single_stack({}, a));
  EXPECT_NE(h.top().get(), root);
  EXPECT_EQ(model_of(kept), (Model{{{1, 2}, a}, {{3, 7}, a}}));
  h = Gss::absorb_push_same_acc(std::move(h), 9, Gss::from_single_stack({}, acc({})));
  EXPECT_EQ(model_of(h), (Model{{{1, 2}, a}, {{3, 7}, a}, {{8}, a}, {{9}, acc({})}}));
  // Absorbing the empty graph, or a flat stack with no value, changes nothing.
  EXPECT_EQ(Gss::absorb_push_same_acc(kept, 4, Gss()).top(), kept.top());
  auto empty_flat = Gss::from_single_stack({5}, a).try_virtual_stack();
  empty_flat->pop(1);
  EXPECT_EQ(absorb_vstack_same_acc_owned(kept, *empty_flat).top(), kept.top());
}

TEST(GssOperations, SmallStackSlicesSharingABottomRun) {
  using namespace testing;
  const auto a = acc({{2, 2}});
  using Slices = std::vector<Values>;
  EXPECT_FALSE(Gss::from_small_stack_slices_shared_prefix(Slices{}, a));
  EXPECT_FALSE(Gss::from_small_stack_slices_shared_prefix(Slices(17, Values{1}), a));
  const Slices cases[] = {{{1, 2, 3}, {1, 2, 4}}, {{1, 2}, {1, 2}}, {{}, {5}}, {{1, 2}, {1}, {3, 1, 2}},
                          Slices(16, Values{9, 9})};
  for (const Slices& slices : cases) {
    auto g = Gss::from_small_stack_slices_shared_prefix(slices, a);
    ASSERT_TRUE(g);
    Model expected;
    for (const Values& s : slices) add(expected, s, a);
    EXPECT_EQ(model_of(*g), expected);
  }
  // [1, 2, 3] and [1, 2, 4]: tops 3 and 4 over the one segment 1, 2.
  auto g = Gss::from_small_stack_slices_shared_prefix(Slices{{1, 2, 3}, {1, 2, 4}}, a);
  const LowerNode& lower = *g->top()->interface().lower;
  ASSERT_TRUE(lower.is_general());
  EXPECT_EQ(lower_group_child(*lower.general().children.find(3)),
            lower_group_child(*lower.general().children.find(4)));
}

TEST(GssSinglePath, ReserveUnsharesTheRootOnly) {
  using namespace testing;
  const auto a = acc({});
  Gss g = Gss::from_single_stack({1, 2, 3}, a);
  const Gss other = g;
  EXPECT_TRUE(g.reserve_single_segment_capacity(8));
  EXPECT_NE(g.top(), other.top());
  EXPECT_EQ(g.top()->interface().lower, other.top()->interface().lower);
  const auto* root = g.top().get();
  EXPECT_TRUE(g.reserve_single_segment_capacity(8));
  EXPECT_EQ(g.top().get(), root);
  Gss forked = Gss::from_stacks(std::vector<Gss::Stack>{{{1, 2}, a}, {{1, 3}, a}});
  EXPECT_FALSE(forked.reserve_single_segment_capacity(8));
  EXPECT_FALSE(Gss().reserve_single_segment_capacity(8));
}

TEST(GssOperations, DeepGraphsDoNotRecurse) {
  using namespace testing;
  const TerminalsDisallowed a = acc({{1, 1}}), b = acc({{2, 2}});
  const std::uint32_t kDepth = 30000;
  Values deep(kDepth);
  for (std::uint32_t i = 0; i < kDepth; ++i) deep[i] = 1 + i % 5;
  Values deep_other = deep;
  deep_other[0] = 9;

  Gss single = Gss::from_single_stack(deep, a);
  Gss built = Gss::from_stacks(std::vector<Gss::Stack>{{deep, a}, {deep_other, b}});
  Gss merged = single.merge(Gss::from_single_stack(deep_other, b));
  for (const Gss& g : {built, merged}) {
    EXPECT_EQ(g.max_depth(), kDepth);
    EXPECT_EQ(g.path_count_at_most(10), 2u);
    EXPECT_EQ(model_of(g), (Model{{deep, a}, {deep_other, b}}));
    Gss popped = g.popn(kDepth - 1);
    EXPECT_EQ(model_of(popped), (Model{{{deep[0]}, a}, {{9}, b}}));
    EXPECT_EQ(model_of(g.fuse(std::nullopt)), model_of(g));
    EXPECT_EQ(model_of(g.push(4).popn(2)),
              (Model{{Values(deep.begin(), deep.end() - 1), a}, {Values(deep_other.begin(), deep_other.end() - 1), b}}));
    EXPECT_EQ(g.apply<UnitAcc>([](const TerminalsDisallowed&) { return UnitAcc{}; }).path_count_at_most(5), 2u);
    GssSemanticKeyInterner<TerminalsDisallowed> keys;
    EXPECT_EQ(keys.key(g), keys.key(Gss::from_stacks(std::vector<Gss::Stack>{{deep_other, a}, {deep, a}})));
  }
  EXPECT_TRUE(built == merged || !(built == merged));  // equality itself must not recurse

  // 20000 branching levels: 2^20000 stacks, walked through shared nodes.
  Gss wide(new_interface<TerminalsDisallowed>(diamond_chain(20000, 7), a));
  Gss wide2(new_interface<TerminalsDisallowed>(diamond_chain(20000, 8), b));
  Gss both = wide.merge(wide2);
  EXPECT_EQ(both.path_count_at_most(1000000), 1000000u);
  EXPECT_EQ(both.node_count_at_most(1u << 30), both.summary().total_unique_nodes);
  Gss low = both.popn(19999);
  EXPECT_EQ(model_of(low), (Model{{{7, 1}, a}, {{7, 2}, a}, {{8, 1}, b}, {{8, 2}, b}}));
  GssSemanticKeyInterner<TerminalsDisallowed> keys;
  EXPECT_NE(keys.key(wide), keys.key(wide2));
  EXPECT_EQ(keys.key(wide), keys.key(Gss(new_interface<TerminalsDisallowed>(diamond_chain(20000, 7), b))));
}

}  // namespace
}  // namespace quenlor::glr

namespace quenlor::glr {
namespace {

// Run by ctest with QUENLOR_GSS_MAX_OPERATION_STEPS=1000 (see gss.cmake).
TEST(GssLimits, OperationStepBudget) {
  if (std::getenv("QUENLOR_GSS_MAX_OPERATION_STEPS") == nullptr) GTEST_SKIP() << "budget not lowered";
  const TerminalsDisallowed a = testing::acc({{1, 1}}), b = testing::acc({{2, 2}});
  LeveledGSS<TerminalsDisallowed> g;
  for (std::uint32_t i = 0; i < 2000; ++i) g = g.merge(LeveledGSS<TerminalsDisallowed>::from_single_stack({i, 5}, i % 2 ? a : b));
  try {
    (void)g.popn(2);
    FAIL() << "expected the step budget to run out";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_STREQ(e.what(),
                 "graph-structured stack operation popn exceeded QUENLOR_GSS_MAX_OPERATION_STEPS=1000");
  }
  // The accumulator folds count their steps too: 2,000 branch levels, each
  // reached twice.
  UpperPtr<TerminalsDisallowed> node = new_interface<TerminalsDisallowed>(new_end_lower(), a);
  for (std::uint32_t k = 0; k < 2000; ++k) {
    UpperChildren<TerminalsDisallowed> kids;
    insert_upper_child(kids, 1, node);
    insert_upper_child(kids, 2, node);
    node = new_branch<TerminalsDisallowed>(std::move(kids), k % 2 ? a : b);
  }
  UpperNodeMemo<TerminalsDisallowed, bool> memo;
  try {
    (void)LeveledGSS<TerminalsDisallowed>(node).all_accs_satisfy([](const TerminalsDisallowed&) { return true; }, memo);
    FAIL() << "expected the step budget to run out";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_STREQ(e.what(),
                 "graph-structured stack operation all_accs_satisfy exceeded QUENLOR_GSS_MAX_OPERATION_STEPS=1000");
  }
}

// The operations of one request share its budget, read by its first
// operation; a scope inside it joins it, and work outside any request counts
// only against each operation's own.
std::uint64_t request_limit = 0;
int limit_reads = 0;
std::uint64_t read_request_limit() {
  ++limit_reads;
  return request_limit;
}

TEST(GssLimits, RequestStepBudget) {
  const TerminalsDisallowed a = testing::acc({{1, 1}}), b = testing::acc({{2, 2}});
  LeveledGSS<TerminalsDisallowed> g;
  for (std::uint32_t i = 0; i < 50; ++i) g = g.merge(LeveledGSS<TerminalsDisallowed>::from_single_stack({i, 5}, i % 2 ? a : b));
  auto steps_of_popn = [&] {
    const std::uint64_t before = gss_operation_steps_total();
    (void)g.popn(2);
    return gss_operation_steps_total() - before;
  };
  const std::uint64_t one = steps_of_popn();
  ASSERT_GT(one, 10u);
  ASSERT_EQ(steps_of_popn(), one);
  request_limit = 2 * one + one / 2;
  const std::string text = "graph-structured stack operations of one request exceeded "
                           "QUENLOR_GSS_MAX_REQUEST_STEPS=" + std::to_string(request_limit);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(steps_of_popn(), one) << "outside a request";
  {
    const RequestStepScope idle(read_request_limit);
  }
  EXPECT_EQ(limit_reads, 0) << "a request without operations reads no limit";
  for (const bool nested : {false, true}) {
    const RequestStepScope request(read_request_limit);
    EXPECT_EQ(steps_of_popn(), one);
    EXPECT_EQ(steps_of_popn(), one);
    try {
      if (nested) {
        const RequestStepScope inner(read_request_limit);
        (void)g.popn(2);
      } else {
        (void)g.popn(2);
      }
      FAIL() << "expected the request's budget to run out";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(std::string(e.what()), text);
      EXPECT_EQ(e.variables(), std::vector<std::string>{"QUENLOR_GSS_MAX_REQUEST_STEPS"});
    }
  }
  EXPECT_EQ(limit_reads, 2);
  // A new request starts with the whole budget, read again.
  request_limit = 4 * one;
  {
    const RequestStepScope request(read_request_limit);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(steps_of_popn(), one);
    EXPECT_EQ(limit_reads, 3);
  }
  // A commit of several bytes at once gets the budget of as many one-byte
  // commits; no units count as one, and the product saturates.
  request_limit = one + one / 2;
  const std::string per_unit = "graph-structured stack operations of one request exceeded "
                               "QUENLOR_GSS_MAX_REQUEST_STEPS=" + std::to_string(request_limit);
  for (const auto& [units, popns, said] : std::vector<std::tuple<std::uint64_t, int, std::string>>{
           {3, 4, per_unit + " per byte of a 3-byte commit"}, {0, 1, per_unit}, {1, 1, per_unit}}) {
    const RequestStepScope request(read_request_limit, units);
    for (int i = 0; i < popns; ++i) EXPECT_EQ(steps_of_popn(), one) << units;
    try {
      (void)g.popn(2);
      ADD_FAILURE() << "expected the budget of " << units << " units to run out";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(std::string(e.what()), said);
    }
  }
  request_limit = std::uint64_t{1} << 62;
  const RequestStepScope request(read_request_limit, 8);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(steps_of_popn(), one) << "a saturated budget";
}

}  // namespace
}  // namespace quenlor::glr
