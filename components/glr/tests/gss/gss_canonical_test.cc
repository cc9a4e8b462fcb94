// Tests of canonical construction: lower nodes (segments, one node per
// content, one child per value, unions and differences of runs), upper nodes
// (promotion, merges of branches and interfaces) and graphs built from plain
// stacks, each as a table of shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "gss/lower_unique_table.h"
#include "gss/run_hash.h"
#include "gss_test_util.h"
#include "quenlor/glr/gss/admission_facts.h"
#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/glr/gss/distinct_accumulators.h"
#include "quenlor/glr/gss/lower_set_caches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

std::vector<std::uint32_t> run_of(const LowerPtr& node) {
  return node->segment().values.to_vector();
}

TEST(GssLower, SegmentsAndRests) {
  using namespace testing;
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
  EXPECT_EQ(parts.front().second.front().second, rest) << "the rest built again is the same node";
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
  using namespace testing;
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
      {"two children under one value merge", new_lower(lower_map({{7, general}, {7, end}}), false), true, 2},
      {"empty with end", new_lower(LowerChildren(), true), false, 0},
      {"empty without end", new_lower(LowerChildren(), false), false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node->is_segment(), c.segment) << c.name;
    EXPECT_EQ(c.node->depth, c.depth) << c.name;
  }
  EXPECT_EQ(run_of(cases[1].node), (std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_TRUE(cases[3].node->segment().below->general().is_end) << "{1, 2} and the end stack, under 7";
  EXPECT_TRUE(lower_holds_no_stack(*cases[5].node));
  EXPECT_EQ(cases[4].node, end) << "one end node";
}

TEST(GssLower, EqualContentIsOneNode) {
  using namespace testing;
  // Built apart, in any order of construction: the same node.
  EXPECT_EQ(seg({3}, new_end_lower()), seg({3}, new_end_lower()));
  EXPECT_EQ(seg({1, 2, 3}, new_end_lower()), seg({3}, seg({1, 2}, new_end_lower())));
  LowerPtr a = new_lower(lower_map({{8, seg({3}, new_end_lower())}, {1, seg({4}, new_end_lower())}}), true);
  LowerPtr b = new_lower(lower_map({{1, seg({4}, new_end_lower())}, {8, seg({3}, new_end_lower())}}), true);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, new_lower(lower_map({{1, seg({4}, new_end_lower())}, {8, seg({3}, new_end_lower())}}), false));
  // A union equal to an operand is that operand.
  EXPECT_EQ(merge_lower(a, seg({3, 8}, new_end_lower())), a);

  // A run reached by joining, by its rest and by popping into it is the node
  // built from its values directly: the run hash follows every route.
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint32_t> values(2 + rng() % 12);
    for (auto& v : values) v = rng() % 4;
    const std::size_t cut = 1 + rng() % (values.size() - 1);
    LowerPtr whole = seg(values, new_end_lower());
    LowerPtr joined = seg(std::vector<std::uint32_t>(values.begin() + cut, values.end()),
                          seg(std::vector<std::uint32_t>(values.begin(), values.begin() + cut), new_end_lower()));
    ASSERT_EQ(whole, joined) << round;
    EXPECT_EQ(whole->segment().run_hash, run_hash::of(whole->segment().values.to_vector()));
    LowerPtr rest = segment_rest_arc(*whole);
    ASSERT_EQ(rest, seg(std::vector<std::uint32_t>(values.begin(), values.end() - 1), new_end_lower())) << round;
    const Gss popped = Gss::from_single_stack(values, TerminalsDisallowed()).popn(static_cast<std::int64_t>(cut));
    ASSERT_EQ(popped, Gss::from_single_stack(std::vector<std::uint32_t>(values.begin(), values.end() - cut),
                                             TerminalsDisallowed()))
        << round;
  }

  // Released nodes leave the table: a graph built and dropped leaves the
  // count where it was.
  clear_lower_set_caches();
  const std::size_t before = interned_lower_count();
  {
    Gss g = Gss::from_single_stack({90, 91, 92}, TerminalsDisallowed());
    g = g.merge(Gss::from_single_stack({93, 91, 92}, TerminalsDisallowed())).push(94);
    EXPECT_GT(interned_lower_count(), before);
  }
  clear_lower_set_caches();
  EXPECT_EQ(interned_lower_count(), before);
}

TEST(GssLower, ThreadsShareNodesAndReleaseThem) {
  using namespace testing;
  // Threads build, merge and drop the same stack sets at once: every union
  // holds the expected stacks, and once the threads (and their caches) are
  // gone the table holds what it held before.
  clear_lower_set_caches();
  const std::size_t before = interned_lower_count();
  const TerminalsDisallowed none;
  Model expected;
  for (std::uint32_t i = 0; i < 6; ++i) add(expected, {70, 71 + i % 3, 72 + i}, none);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        Gss g;
        for (std::uint32_t k = 0; k < 6; ++k) {
          const std::uint32_t i = (k + static_cast<std::uint32_t>(t + round)) % 6;
          g = g.merge(Gss::from_single_stack({70, 71 + i % 3, 72 + i}, none));
        }
        if (model_of(g) != expected) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(interned_lower_count(), before);
}

TEST(GssLower, OwnedSetCachesReleaseWhatTheyKeepWithTheirOwner) {
  using namespace testing;
  // A parser-like run of unions and differences inside an owner's scope:
  // once the graphs are dropped only the owner's entries keep nodes alive,
  // and they go with it. A scope nested in it, and a scope on another thread
  // that finds the owner's caches held, keep nothing past their calls.
  clear_lower_set_caches();
  const std::size_t before = interned_lower_count();
  auto owner = std::make_unique<LowerSetCaches>();
  {
    LowerSetCacheScope scope(*owner);
    LowerPtr left = seg({1}, new_end_lower());
    LowerPtr right = seg({2}, new_end_lower());
    LowerPtr both;
    for (std::uint32_t step = 0; step < 400; ++step) {  // past the first growths of the slot array
      left = new_segment(DynStackVec::unit(5 + step % 3), left);
      right = new_segment(DynStackVec::unit(5 + step % 3), right);
      both = merge_lower(left, right);
      ASSERT_EQ(lower_difference(both, right), left) << step;
    }
    LowerSetCaches inner;
    {
      LowerSetCacheScope nested(inner);
      (void)merge_lower(seg({9}, left), seg({9}, right));
    }
    EXPECT_EQ(inner.entries(), 0u) << "a nested call fills the outer owner's caches";
    std::thread other([&] {
      LowerSetCacheScope held(*owner);
      EXPECT_EQ(merge_lower(seg({8}, left), seg({8}, right))->depth, both->depth + 1);
    });
    other.join();
  }
  EXPECT_GT(owner->entries(), 0u);
  EXPECT_GT(interned_lower_count(), before) << "the owner's entries keep their nodes";
  owner.reset();
  EXPECT_EQ(interned_lower_count(), before);
}

TEST(GssLower, CopiedSetCachesAnswerAsTheirSourceAndGoWithTheirOwner) {
  using namespace testing;
  // A copy holds its source's pairs: the same unions and differences are
  // answered from it as from the source, in the same steps. None is made
  // while a call holds the source. Source and copy then fill their own
  // slots, and each keeps nodes alive only until it goes.
  clear_lower_set_caches();
  const std::size_t before = interned_lower_count();
  auto source = std::make_unique<LowerSetCaches>();
  std::vector<std::pair<LowerPtr, LowerPtr>> pairs;
  std::vector<LowerPtr> unions;
  {
    LowerSetCacheScope scope(*source);
    LowerPtr left = seg({1}, new_end_lower());
    LowerPtr right = seg({2}, new_end_lower());
    for (std::uint32_t step = 0; step < 300; ++step) {
      left = new_segment(DynStackVec::unit(5 + step % 3), left);
      right = new_segment(DynStackVec::unit(5 + step % 3), right);
      pairs.emplace_back(left, right);
      unions.push_back(merge_lower(left, right));
      (void)lower_difference(unions.back(), right);
    }
    owner_admission_facts()->at(1, 8, pairs.back().first).admitted.set(1);
    EXPECT_EQ(source->copy_for_clone().admission_fact_entries(), 0u) << "held by a call";
    EXPECT_EQ(source->copy_for_clone().entries(), 0u) << "held by a call";
  }
  auto copy = std::make_unique<LowerSetCaches>(source->copy_for_clone());
  const std::size_t held = source->entries();
  ASSERT_GT(held, 0u);
  EXPECT_EQ(copy->entries(), held);
  EXPECT_EQ(copy->admission_fact_entries(), 1u);
  // The steps the same calls take under `caches`, checked against the
  // source's results: the copy's slots are the source's, so it answers as
  // the source would.
  const auto steps_under = [&](LowerSetCaches& caches) {
    LowerSetCacheScope scope(caches);
    const std::uint64_t start = gss_operation_steps_total();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(merge_lower(pairs[i].first, pairs[i].second), unions[i]) << i;
      EXPECT_EQ(lower_difference(unions[i], pairs[i].second), pairs[i].first) << i;
    }
    return gss_operation_steps_total() - start;
  };
  std::uint64_t cold = 0;
  {
    LowerSetCaches fresh;
    cold = steps_under(fresh);
  }
  const std::uint64_t copied = steps_under(*copy);
  EXPECT_LT(copied, cold);
  EXPECT_EQ(steps_under(*source), copied);
  const std::size_t source_entries = source->entries();
  {
    LowerSetCacheScope scope(*copy);
    (void)merge_lower(seg({9}, pairs.back().first), seg({9}, pairs.back().second));
  }
  EXPECT_EQ(source->entries(), source_entries) << "the copy's stores are its own";
  pairs.clear();
  unions.clear();
  source.reset();
  EXPECT_GT(interned_lower_count(), before) << "the copy keeps its nodes";
  copy.reset();
  EXPECT_EQ(interned_lower_count(), before);
}

TEST(GssLower, SetCacheStepsDoNotDependOnWhereNodesLive) {
  using namespace testing;
  // The same unions and differences, asked twice over in a fresh owner,
  // with the nodes built after other allocations that move them: the pairs
  // found in the cache, and so the steps counted, are the same each time.
  // Slots picked by address would make them differ with the allocator.
  const auto steps_with_padding = [](std::uint32_t padding) {
    std::vector<std::unique_ptr<char[]>> moved;
    std::vector<LowerPtr> kept;
    for (std::uint32_t i = 0; i < padding; ++i) {
      moved.push_back(std::make_unique<char[]>(24 + 8 * (i % 5)));
      kept.push_back(seg({1000 + i}, new_end_lower()));
    }
    LowerSetCaches owner;
    LowerSetCacheScope scope(owner);
    std::vector<std::pair<LowerPtr, LowerPtr>> levels;
    levels.emplace_back(new_lower(lower_map({{1, new_end_lower()}, {3, new_end_lower()}}), false),
                        seg({2}, new_end_lower()));
    const std::uint64_t start = gss_operation_steps_total();
    for (std::uint32_t level = 1; level < 700; ++level) {
      const auto& [left, right] = levels.back();
      levels.emplace_back(new_segment(DynStackVec::unit(5 + level % 3), left),
                          new_segment(DynStackVec::unit(5 + level % 3), right));
    }
    for (int round = 0; round < 2; ++round) {
      for (const auto& [left, right] : levels) {
        (void)lower_difference(merge_lower(seg({9}, left), right), right);
      }
    }
    return gss_operation_steps_total() - start;
  };
  const std::uint64_t steps = steps_with_padding(0);
  for (std::uint32_t padding : {1u, 7u, 100u, 1000u}) EXPECT_EQ(steps_with_padding(padding), steps) << padding;
}

TEST(GssLower, OwnedUnionCacheGrowsPastItsSizeOnlyWhileItThrashes) {
  using namespace testing;
  // Two stacks 20,000 levels deep, united level by level and then with a
  // value pushed on one side: each pair is new and never asked again, so the owner's cache keeps its usual size (and
  // the nodes more slots would hold). Asking the same pairs round after
  // round, more of them than it has slots, makes it grow to hold them all.
  constexpr std::size_t kUsualSlots = std::size_t{1} << 14;
  constexpr std::uint32_t kLevels = 20000;
  clear_lower_set_caches();
  LowerSetCaches owner;
  std::optional<LowerSetCacheScope> scope(std::in_place, owner);
  std::vector<std::pair<LowerPtr, LowerPtr>> levels;
  levels.emplace_back(seg({1}, new_end_lower()), seg({2}, new_end_lower()));
  for (std::uint32_t level = 1; level < kLevels; ++level) {
    const auto& [left, right] = levels.back();
    levels.emplace_back(new_segment(DynStackVec::unit(5 + level % 3), left),
                        new_segment(DynStackVec::unit(5 + level % 3), right));
    (void)merge_lower(levels.back().first, levels.back().second);
  }
  for (std::uint32_t top = 9; top < 12; ++top) {  // more new pairs than slots
    for (const auto& [left, right] : levels) (void)merge_lower(seg({top}, left), right);
  }
  EXPECT_LE(owner.entries(), kUsualSlots) << "pairs that never come back";
  // At its usual size a deep cache already watches its evictions (four
  // bytes for each slot it could grow to); a clone's copy answers as it
  // does, in the same steps, without that watch.
  scope.reset();
  {
    LowerSetCaches copy = owner.copy_for_clone();
    EXPECT_EQ(copy.entries(), owner.entries());
    EXPECT_LT(copy.array_bytes() + kUsualSlots, owner.array_bytes()) << "the eviction watch stays with the source";
    const auto asked_under = [&](LowerSetCaches& caches) {
      LowerSetCacheScope under(caches);
      const std::uint64_t start = gss_operation_steps_total();
      std::vector<LowerPtr> results;
      for (std::size_t i = levels.size() - 64; i < levels.size(); ++i) {
        results.push_back(merge_lower(seg({11}, levels[i].first), levels[i].second));
      }
      return std::pair(gss_operation_steps_total() - start, std::move(results));
    };
    EXPECT_EQ(asked_under(copy), asked_under(owner));
  }
  scope.emplace(owner);
  LowerPtr top;
  for (int round = 0; round < 16; ++round) {
    for (const auto& [left, right] : levels) top = merge_lower(left, right);
  }
  EXPECT_EQ(top->depth, kLevels);
  EXPECT_GT(owner.entries(), kUsualSlots) << "pairs asked again after their slots were taken";
  // Facts are shared, not copied: a clone takes them past the usual size.
  owner_admission_facts()->at(1, 8, top).admitted.set(1);
  scope.reset();
  const LowerSetCaches copy = owner.copy_for_clone();
  EXPECT_EQ(copy.entries(), 0u) << "grown past the usual size, a copy costs more than it saves";
  EXPECT_EQ(copy.admission_fact_entries(), 1u);
}

TEST(GssLower, OwnedUnionCacheThatThrashesOnShallowStacksGrowsWithinItsBound) {
  using namespace testing;
  // Stacks too shallow for a size by depth (2,000 levels: 8,192 slots),
  // whose pairs come back round after round, more of them than the usual
  // size holds: twelve pairs of stacks, each united level by level. The
  // owner's cache grows to hold them, and no further than its bound for
  // such stacks (262,144 slots); the same rounds over a
  // single pair, whose pairs fit, leave it at the usual size.
  constexpr std::size_t kUsualSlots = std::size_t{1} << 14;
  constexpr std::size_t kThrashSlots = std::size_t{1} << 18;
  constexpr std::uint32_t kLevels = 2000;
  for (const std::uint32_t pairs : {1u, 12u}) {
    clear_lower_set_caches();
    LowerSetCaches owner;
    LowerSetCacheScope scope(owner);
    std::vector<std::pair<LowerPtr, LowerPtr>> levels;
    for (std::uint32_t p = 0; p < pairs; ++p) {
      levels.emplace_back(seg({100 + 2 * p}, new_end_lower()), seg({101 + 2 * p}, new_end_lower()));
      for (std::uint32_t level = 1; level < kLevels; ++level) {
        const auto [left, right] = levels.back();
        levels.emplace_back(new_segment(DynStackVec::unit(5 + level % 3), left),
                            new_segment(DynStackVec::unit(5 + level % 3), right));
      }
    }
    for (int round = 0; round < 16; ++round) {
      for (const auto& [left, right] : levels) (void)merge_lower(left, right);
    }
    if (pairs == 1) {
      EXPECT_LE(owner.entries(), kUsualSlots) << "pairs that fit";
      continue;
    }
    EXPECT_GT(owner.entries(), kUsualSlots) << "pairs asked again after their slots were taken";
    EXPECT_LE(owner.entries(), 2 * kThrashSlots);
    EXPECT_LE(owner.array_bytes(), 2 * kThrashSlots * (3 * sizeof(LowerPtr) + 2 * sizeof(std::uint32_t)));
  }
}

TEST(GssLower, AdmissionFactsStayWithinTheirSizeForAnyTerminalCount) {
  using namespace testing;
  // Facts over many terminals keep fewer nodes, so their sets stay within
  // the cache's bits; a store past the bound starts afresh. Facts of two
  // tables stay side by side.
  for (const std::size_t domain : {std::size_t{65}, std::size_t{1} << 20}) {
    AdmissionFacts facts;
    const std::size_t bound = AdmissionFacts::max_entries(domain);
    std::size_t most = 0;
    LowerPtr below = new_end_lower();
    for (std::uint32_t i = 0; i < 5000; ++i) {
      below = new_segment(DynStackVec::unit(i % 7), below);
      facts.at(1, domain, below).refused.set(i % domain);
      most = std::max(most, facts.entries());
    }
    EXPECT_EQ(most, bound) << domain;
    EXPECT_LE(2 * domain * bound, std::max(AdmissionFacts::kMaxBits, 2 * domain * AdmissionFacts::kMinEntries));
    EXPECT_NE(facts.find(1, domain, below), nullptr) << "the last store is kept";
    EXPECT_EQ(facts.find(2, domain, below), nullptr) << "another table's facts are not these";
  }
  // Two tables asking in turn keep each other's facts.
  AdmissionFacts facts;
  LowerPtr node = seg({3}, new_end_lower());
  facts.at(1, 8, node).admitted.set(2);
  facts.at(2, 9, node).refused.set(2);
  ASSERT_NE(facts.find(1, 8, node), nullptr);
  EXPECT_TRUE(facts.find(1, 8, node)->admitted.contains(2));
  EXPECT_FALSE(facts.find(2, 9, node)->admitted.contains(2));
  EXPECT_EQ(facts.find(1, 9, node), nullptr);
}

TEST(GssLower, SharedAdmissionFactsStayApartAndGoWithTheirLastOwner) {
  using namespace testing;
  // A share hands the copy every fact its source knows. A store on either
  // side, to a node the shared layer knows or to a new one, is never read
  // by the other. A lineage of shares deeper than the layers kept still
  // knows every node, within the entry bound, and the nodes go with the
  // last owner reading them.
  clear_lower_set_caches();
  const std::size_t before = interned_lower_count();
  {
    auto source = std::make_unique<AdmissionFacts>();
    std::vector<LowerPtr> nodes;
    for (std::uint32_t v = 0; v < 3; ++v) nodes.push_back(seg({30 + v}, new_end_lower()));
    source->at(1, 8, nodes[0]).admitted.set(2);
    auto copy = std::make_unique<AdmissionFacts>(source->share());
    ASSERT_NE(copy->find(1, 8, nodes[0]), nullptr);
    EXPECT_TRUE(copy->find(1, 8, nodes[0])->admitted.contains(2));
    EXPECT_EQ(copy->find(2, 8, nodes[0]), nullptr) << "another table's facts are not these";
    copy->at(1, 8, nodes[0]).refused.set(5);
    copy->at(1, 8, nodes[1]).admitted.set(1);
    source->at(1, 8, nodes[0]).admitted.set(3);
    source->at(1, 8, nodes[2]).refused.set(4);
    EXPECT_FALSE(source->find(1, 8, nodes[0])->refused.contains(5)) << "the copy's store moved its source";
    EXPECT_FALSE(copy->find(1, 8, nodes[0])->admitted.contains(3)) << "the source's store moved its copy";
    EXPECT_TRUE(copy->find(1, 8, nodes[0])->admitted.contains(2)) << "a store keeps what the layer knew";
    EXPECT_EQ(source->find(1, 8, nodes[1]), nullptr);
    EXPECT_EQ(copy->find(1, 8, nodes[2]), nullptr);
    // A copy of a copy, one node learned per generation.
    std::vector<std::unique_ptr<AdmissionFacts>> lineage;
    lineage.push_back(std::move(copy));
    for (std::uint32_t g = 0; g < 3 * AdmissionFacts::kMaxLayers; ++g) {
      nodes.push_back(seg({100 + g}, new_end_lower()));
      lineage.back()->at(1, 8, nodes.back()).admitted.set(g % 8);
      lineage.push_back(std::make_unique<AdmissionFacts>(lineage.back()->share()));
    }
    for (std::uint32_t g = 0; g < 3 * AdmissionFacts::kMaxLayers; ++g) {
      const AdmissionFacts::Known* known = lineage.back()->find(1, 8, nodes[3 + g]);
      ASSERT_NE(known, nullptr) << g;
      EXPECT_TRUE(known->admitted.contains(g % 8)) << g;
      if (g > 0) EXPECT_EQ(lineage[g - 1]->find(1, 8, nodes[3 + g]), nullptr) << "an ancestor reads its copy's store";
    }
    EXPECT_TRUE(lineage.back()->find(1, 8, nodes[0])->refused.contains(5));
    // The entry bound counts what the layers hold: a copy adding past it
    // starts afresh.
    AdmissionFacts big;
    LowerPtr below = new_end_lower();
    std::size_t most = 0;
    for (std::uint32_t i = 0; i < 3 * AdmissionFacts::kMaxEntries; ++i) {
      below = new_segment(DynStackVec::unit(i % 7), below);
      if (i % 1000 == 999) big = big.share();
      big.at(1, 8, below).refused.set(i % 8);
      most = std::max(most, big.entries());
    }
    EXPECT_EQ(most, AdmissionFacts::kMaxEntries);
    // Past the bound the layers go first, the owner's own entries stay.
    AdmissionFacts full;
    for (std::uint32_t i = 0; i + 2 < AdmissionFacts::kMaxEntries; ++i) {
      below = new_segment(DynStackVec::unit(i % 7), below);
      full.at(1, 8, below).refused.set(1);
    }
    full = full.share();
    const LowerPtr layered = below;
    const LowerPtr own = seg({40}, new_end_lower());
    full.at(1, 8, own).admitted.set(1);
    full.at(1, 8, seg({41}, new_end_lower())).admitted.set(1);
    ASSERT_NE(full.find(1, 8, layered), nullptr);
    full.at(1, 8, seg({42}, new_end_lower())).admitted.set(1);
    EXPECT_EQ(full.find(1, 8, layered), nullptr);
    EXPECT_NE(full.find(1, 8, own), nullptr);
    EXPECT_EQ(full.entries(), 3u);
    nodes.clear();
    source.reset();
    EXPECT_GT(interned_lower_count(), before) << "the copies keep the nodes they read";
  }
  EXPECT_EQ(interned_lower_count(), before);
}

TEST(GssLower, OwnedSetCachesMovedOrFreedDuringTheirCall) {
  using namespace testing;
  // A state moved during its own call (a start returning it) takes the held
  // caches along; one freed during its call leaves them to the call, which
  // frees them as it closes.
  clear_lower_set_caches();
  const std::size_t before = interned_lower_count();
  const auto unite = [] { (void)merge_lower(seg({1}, new_end_lower()), seg({2}, new_end_lower())); };
  auto owner = std::make_unique<LowerSetCaches>();
  LowerSetCaches moved;
  {
    LowerSetCacheScope scope(*owner);
    unite();
    moved = std::move(*owner);
    unite();
    owner.reset();
  }
  EXPECT_GT(moved.entries(), 0u);
  {
    LowerSetCacheScope again(moved);  // free again once the first call closed
    unite();
    moved = LowerSetCaches();
    EXPECT_GT(interned_lower_count(), before) << "the call still holds them";
  }
  EXPECT_EQ(interned_lower_count(), before);
  EXPECT_EQ(moved.entries(), 0u);
}

TEST(GssLower, MergeCases) {
  using namespace testing;
  LowerPtr end = new_end_lower();
  LowerPtr B = new_lower(lower_map({{1, end}, {2, end}}), false);
  LowerPtr C = new_lower(lower_map({{3, end}, {4, end}}), false);
  LowerPtr s12 = seg({1, 2}, B);
  EXPECT_EQ(merge_lower(s12, s12), s12);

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
  // depth 4: one child under t, the union of both, of depth 4.
  LowerPtr depth2 = seg({1, 1}, end);
  LowerPtr g = new_lower(lower_map({{5, depth2}, {6, end}}), true);
  LowerPtr s = seg({1, 1, 1, 1, 5}, end);
  LowerPtr gm = merge_lower(g, s);
  ASSERT_TRUE(gm->is_general());
  const LowerGroup& under5 = *gm->general().children.find(5);
  ASSERT_EQ(under5.size(), 1u);
  EXPECT_EQ(under5.front().first, 4u);
  EXPECT_EQ(Gss(new_interface<TerminalsDisallowed>(under5.front().second, TerminalsDisallowed())).path_count_at_most(9),
            2u);
  EXPECT_TRUE(gm->general().is_end);

  // Runs of 20000 values with a common top merge without deep recursion.
  std::vector<std::uint32_t> long_a(20000, 3), long_b(20000, 3);
  long_a[0] = 1;
  long_b[0] = 2;
  LowerPtr lm = merge_lower(seg(long_a, new_end_lower()), seg(long_b, new_end_lower()));
  EXPECT_EQ(lm->depth, 20000u);
  EXPECT_EQ(lm->segment().values.size(), 19999u);
}

// `run` with `v` put `d` places under its top, pushed onto a view of `run`
// (sharing its chunks, as a parser step builds it) or built afresh.
LowerPtr slide_under_top(const LowerPtr& node, std::size_t d, std::uint32_t v, bool shared) {
  const SegmentNode& s = node->segment();
  std::vector<std::uint32_t> values = s.values.to_vector();
  values.insert(values.end() - static_cast<std::ptrdiff_t>(d), v);
  if (!shared) return new_segment(DynStackVec::from_vec(values), s.below);
  DynStackVec run = s.values.take(s.values.size() - d);
  for (std::size_t i = s.values.size() - d; i < values.size(); ++i) run.push(values[i]);
  return new_segment(std::move(run), s.below);
}

TEST(GssLower, UnionOfLongRunsFromTheSmallerPairIsTheWalkedUnion) {
  using namespace testing;
  // Two long runs with a common top whose smaller pair (one value fewer at
  // the top, or under a top of one or two values) was merged before: the
  // union read from that pair is the node the full walk builds, whether the
  // runs share their chunks with the smaller pair's or not.
  const LowerPtr end = new_end_lower();
  const LowerPtr fork = new_lower(lower_map({{1, end}, {2, end}}), false);
  auto run = [](std::size_t n, std::uint32_t bottom, std::vector<std::uint32_t> top) {
    std::vector<std::uint32_t> values(n, 5);
    values[0] = bottom;
    std::copy(top.begin(), top.end(), values.end() - static_cast<std::ptrdiff_t>(top.size()));
    return values;
  };
  struct Case {
    const char* name;
    LowerPtr x, y;
  };
  std::vector<Case> cases;
  for (std::size_t n : {63, 64, 65, 100, 2000}) {
    for (const std::vector<std::uint32_t>& top : {std::vector<std::uint32_t>{}, {7}, {7, 8}, {6, 7, 8}}) {
      cases.push_back({"different bottoms", seg(run(n, 1, top), end), seg(run(n, 2, top), end)});
      cases.push_back({"different depths", seg(run(n, 1, top), fork), seg(run(n + 37, 3, top), end)});
      cases.push_back({"one holds the other", seg(run(n, 5, top), fork), seg(run(n, 5, top), seg({1}, end))});
      cases.push_back({"tops part", seg(run(n, 1, top), end), seg(run(n, 1, {9}), end)});
    }
  }
  for (const Case& c : cases) {
    for (std::size_t d = 0; d <= 3; ++d) {
      if (d + 1 > c.x->segment().values.size()) continue;
      for (const bool shared : {true, false}) {
        const std::string where = std::string(c.name) + ", run " + std::to_string(c.x->segment().values.size()) +
                                  ", slid " + std::to_string(d) + (shared ? ", shared" : ", fresh");
        (void)merge_lower(c.x, c.y);  // the smaller pair, now in the union cache
        const LowerPtr x = slide_under_top(c.x, d, 4, shared);
        const LowerPtr y = slide_under_top(c.y, d, 4, shared);
        const LowerPtr read = merge_lower(x, y);
        clear_lower_set_caches();
        EXPECT_EQ(read, merge_lower(x, y)) << where;
        auto stacks_of = [](const LowerPtr& node) {
          return model_of(Gss(new_interface<TerminalsDisallowed>(node, TerminalsDisallowed())));
        };
        Model both = stacks_of(x);
        for (auto& [v, a] : stacks_of(y)) add(both, v, a);
        EXPECT_EQ(stacks_of(read), both) << where;
        EXPECT_EQ(read->depth, std::max(x->depth, y->depth)) << where;
      }
    }
  }
}

TEST(GssLower, DeterministicPrefix) {
  using namespace testing;
  LowerPtr end = new_end_lower();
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
  using namespace testing;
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
  using namespace testing;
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

// A counted terminal that may end after every count sends one stack per
// count to one tokenizer state: runs that nest by depth, under two tops with
// their own guards, beside an unguarded run. The commit merges them
// shallowest first; the union, accumulators included, must be the one of
// any other order, and a second round over the next, one deeper set must
// agree as well while the first round's nodes are still cached.
TEST(GssUpper, NestedRunsUniteAlikeInEveryOrder) {
  using namespace testing;
  const TerminalsDisallowed two = acc({{1, 3}}), four = acc({{1, 1}}), none;
  for (const std::uint32_t k : {1u, 2u, 7u, 40u, 300u}) {
    for (const std::uint32_t round : {k, k + 1}) {
      std::vector<std::pair<Values, TerminalsDisallowed>> stacks;
      Model reference;
      for (std::uint32_t j = 0; j <= round; ++j) {
        Values ones(j, 1);
        ones.insert(ones.begin(), 0);
        for (const auto& [top, guard] : {std::pair(2u, two), std::pair(4u, four)}) {
          if (top == 4 && j == round) continue;
          Values v = ones;
          v.push_back(top);
          stacks.emplace_back(v, guard);
          add(reference, v, guard);
        }
      }
      Values unguarded(round + 1, 1);
      unguarded.front() = 0;
      stacks.emplace_back(unguarded, none);
      add(reference, unguarded, none);
      auto united = [&](const std::vector<std::size_t>& order) {
        Gss g;
        for (const std::size_t i : order) g = g.merge(Gss::from_single_stack(stacks[i].first, stacks[i].second));
        return model_of(g);
      };
      std::vector<std::size_t> order(stacks.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      EXPECT_EQ(united(order), reference) << k << " shallowest first";
      std::reverse(order.begin(), order.end());
      EXPECT_EQ(united(order), reference) << k << " deepest first";
      std::shuffle(order.begin(), order.end(), std::mt19937(k));
      EXPECT_EQ(united(order), reference) << k << " shuffled";
    }
  }
}

// Unions arriving one by one into a graph its holder alone keeps change
// that graph in place; the result must be, node for node, the one the
// rebuilding union gives, and no other holder of a node may see a change.
// Random stack sets over a few values and guards (shared bottoms, stacks
// ending inside others, equal stacks with two guards), case 429's spine of
// one guard per depth, and arrivals that share nodes with the graph.
TEST(GssUpper, MergeInGivesTheRebuildingUnion) {
  using namespace testing;
  const std::vector<TerminalsDisallowed> guards = {TerminalsDisallowed(), acc({{1, 3}}), acc({{2, 1}}),
                                                   acc({{1, 3}, {4, 2}})};
  auto check = [](const std::vector<Gss>& arrivals, const std::string& what) {
    Gss rebuilt, grown;
    std::vector<std::pair<Gss, Model>> held;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      rebuilt = rebuilt.merge(arrivals[i]);
      grown.merge_in(arrivals[i]);
      ASSERT_TRUE(rebuilt == grown) << what << " after " << i;
      if (i % 3 == 1) held.emplace_back(grown, model_of(grown));
    }
    EXPECT_EQ(model_of(grown), model_of(rebuilt)) << what;
    for (const auto& [graph, model] : held) EXPECT_EQ(model_of(graph), model) << what << ": a held graph changed";
  };
  std::mt19937 rng(429);
  for (int round = 0; round < 300; ++round) {
    std::vector<Gss> arrivals;
    const int n = 2 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::vector<Gss::Stack> stacks;
      const int m = 1 + static_cast<int>(rng() % 3);
      for (int j = 0; j < m; ++j) {
        Values v(rng() % 7);
        for (auto& x : v) x = rng() % 3;
        stacks.emplace_back(v, guards[rng() % guards.size()]);
      }
      arrivals.push_back(Gss::from_stacks(stacks));
      // An arrival that shares nodes with what came before.
      if (rng() % 5 == 0) arrivals.push_back(arrivals[rng() % arrivals.size()].merge(arrivals.back()));
    }
    check(arrivals, "random round " + std::to_string(round));
  }
  for (const std::uint32_t k : {1u, 40u, 300u}) {
    std::vector<Gss> spine;
    for (std::uint32_t j = 0; j <= k; ++j) {
      Values v(j + 2, 1);
      v.front() = 0;
      v.back() = 2;
      spine.push_back(Gss::from_single_stack(v, acc({{1000 + j, 3}})));
    }
    check(spine, "spine of " + std::to_string(k) + " shallowest first");
    std::reverse(spine.begin(), spine.end());
    check(spine, "spine of " + std::to_string(k) + " deepest first");
  }
}

// Unions, walks and maps that keep results across calls, fed commit after
// commit the stacks of a counted run past its bound: one guard on the
// stack where the count restarted, others on the deeper ones, all under one
// top value, so the graph's upper levels branch down to the bottom. Each
// commit's results must be those of the calls without memos, no graph held
// from an earlier commit may change, and the memos must take the levels
// the last commit built (a commit's graph two levels down is the last one's
// one level down).
TEST(GssUpper, MemosAcrossCallsGiveTheResultsWithout) {
  using namespace testing;
  const TerminalsDisallowed restarted, deeper = acc({{1, 3}}), deepest = acc({{2, 1}});
  auto stack = [](std::uint32_t ones) {
    Values v(ones + 2, 1);
    v.front() = 0;
    v.back() = 2;
    return v;
  };
  auto below = [](const Gss& g, std::initializer_list<std::uint32_t> values) {
    UpperPtr<TerminalsDisallowed> node = g.top();
    for (const std::uint32_t v : values) {
      if (!node->is_branch() || node->branch().children.find(v) == nullptr) return UpperPtr<TerminalsDisallowed>();
      node = node->branch().children.find(v)->front().second;
    }
    return node;
  };
  auto no_deepest = [&](const TerminalsDisallowed& a) { return !(a == deepest); };
  auto drop_deeper = [&](const TerminalsDisallowed& a) -> std::optional<TerminalsDisallowed> {
    if (a == deeper) return std::nullopt;
    return a;
  };
  UpperUnionMemo<TerminalsDisallowed> unions;
  UpperNodeMemo<TerminalsDisallowed, bool> walks_all, walks_two;
  UpperNodeMemo<TerminalsDisallowed, UpperPtr<TerminalsDisallowed>> pruned;
  // Keeping only the three levels under each top: deeper nodes are mapped
  // afresh each time, and the last commit's top levels are still taken.
  UpperNodeMemo<TerminalsDisallowed, UpperPtr<TerminalsDisallowed>> near_top(
      UpperNodeMemo<TerminalsDisallowed, UpperPtr<TerminalsDisallowed>>::kEntriesPerScan, 3);
  UpperNodeMemo<TerminalsDisallowed, KeptAccumulators<TerminalsDisallowed, 4>> accs_all, accs_two;
  UpperNodeMemo<TerminalsDisallowed, KeptAccumulators<TerminalsDisallowed, 2>> accs_capped;
  std::size_t capped = 0;
  // Distinct accumulators in the partition's order; none past the cap.
  auto check_accs = [](const Gss& g, auto& memo, std::size_t cap, const std::string& at) {
    const auto parts = g.partition_by_accumulator_at_most(SIZE_MAX, SIZE_MAX);
    std::vector<TerminalsDisallowed> order;
    for (const auto& [part, a] : *parts) order.push_back(a);
    const auto kept = distinct_accumulators(g, memo);
    EXPECT_EQ(kept.has_value(), order.size() <= cap) << at;
    if (kept) EXPECT_EQ(std::vector<TerminalsDisallowed>(kept->begin(), kept->end()), order) << at;
    return order.size() > cap;
  };
  std::vector<std::pair<Gss, Model>> held;
  Gss last, last_near_top;
  for (std::uint32_t t = 6; t < 70; ++t) {
    const Gss first = Gss::from_single_stack(stack(t - 4), restarted);
    const Gss second =
        Gss::from_stacks(std::vector<Gss::Stack>{{stack(t - 3), deeper}, {stack(t - 2), deeper}, {stack(t - 1), deeper}});
    const Gss third = Gss::from_stacks(std::vector<Gss::Stack>{{stack(t - 2), deepest}, {stack(t), deepest}});
    const std::string at = "commit " + std::to_string(t);
    Gss two = first, all = first;
    two.merge_in(second, &unions);
    const Gss two_rebuilt = first.merge(second);
    all.merge_in(second, &unions);
    all.merge_in(third, &unions);
    const Gss all_rebuilt = two_rebuilt.merge(third);
    ASSERT_TRUE(two == two_rebuilt) << at;
    ASSERT_TRUE(all == all_rebuilt) << at;
    EXPECT_EQ(model_of(all), model_of(all_rebuilt)) << at;
    EXPECT_EQ(all.all_accs_satisfy(no_deepest, walks_all), all.all_accs_satisfy(no_deepest)) << at;
    EXPECT_EQ(two.all_accs_satisfy(no_deepest, walks_two), two.all_accs_satisfy(no_deepest)) << at;
    EXPECT_TRUE(all.apply_and_prune_keeping_unchanged(drop_deeper, pruned, 1) ==
                all.apply_and_prune_keeping_unchanged(drop_deeper))
        << at;
    const Gss pruned_near_top = all.apply_and_prune_keeping_unchanged(drop_deeper, near_top, 1);
    EXPECT_TRUE(pruned_near_top == all.apply_and_prune_keeping_unchanged(drop_deeper)) << at;
    EXPECT_FALSE(check_accs(all, accs_all, 4, at));
    EXPECT_FALSE(check_accs(two, accs_two, 4, at));
    capped += check_accs(all, accs_capped, 2, at);
    if (t > 8) {
      const UpperPtr<TerminalsDisallowed> shared = below(last, {2});
      ASSERT_TRUE(shared && shared->is_branch()) << at;
      EXPECT_EQ(below(all, {2, 1}), shared) << at << ": the last commit's levels are not taken";
      const UpperPtr<TerminalsDisallowed> shared_pruned = below(last_near_top, {2});
      ASSERT_TRUE(shared_pruned && shared_pruned->is_branch()) << at;
      EXPECT_EQ(below(pruned_near_top, {2, 1}), shared_pruned) << at << ": the kept top levels are not taken";
    }
    if (t % 5 == 0) held.emplace_back(all, model_of(all));
    last = all;
    last_near_top = pruned_near_top;
    unions.end_scan();
    walks_all.end_scan();
    walks_two.end_scan();
    pruned.end_scan();
    near_top.end_scan();
    accs_all.end_scan();
    accs_two.end_scan();
    accs_capped.end_scan();
  }
  EXPECT_GT(capped, 0u);
  EXPECT_LE(unions.held_levels(), 2 * UpperUnionMemo<TerminalsDisallowed>::kLevelsPerScan);
  for (const auto& [graph, model] : held) EXPECT_EQ(model_of(graph), model) << "a held graph changed";
}

TEST(GssLower, UnionAndDifferenceAgainstStacks) {
  using namespace testing;
  // Unions and differences of stack sets nested at different heights under
  // one value, checked against the sets of stacks: a union keeps one child
  // per value and reaches each stack along one path.
  LowerPtr end = new_end_lower();
  LowerPtr deep = new_lower(lower_map({{1, end}, {2, new_lower(lower_map({{2, end}, {2, seg({2}, end)}}), false)}}),
                            false);
  ASSERT_EQ(deep->depth, 3u);
  const std::vector<std::pair<const char*, LowerPtr>> others = {
      {"a held stack", seg({1}, end)},
      {"held stacks of two lengths", new_lower(lower_map({{1, end}, {2, seg({2}, end)}}), false)},
      {"a stack ending inside the deeper runs", seg({2}, end)},
      {"a stack the deeper child lacks", new_lower(lower_map({{1, end}, {3, seg({2}, end)}}), false)},
      {"the same set", deep},
      {"nothing", new_empty_lower()},
  };
  auto stacks_of = [](const LowerPtr& node) {
    return lower_holds_no_stack(*node) ? Model() : model_of(Gss(new_interface<TerminalsDisallowed>(node, TerminalsDisallowed())));
  };
  for (const auto& [name, other] : others) {
    const LowerPtr a = new_lower(lower_map({{7, other}, {9, end}}), true);
    const LowerPtr b = new_lower(lower_map({{7, deep}}), true);
    Model both = stacks_of(a);
    for (auto& [v, x] : stacks_of(b)) add(both, v, x);
    for (const auto& [x, y] : {std::pair(a, b), std::pair(b, a)}) {
      const LowerPtr m = merge_lower(x, y);
      EXPECT_EQ(m, merge_lower(y, x)) << name << ": one union, whatever the order";
      EXPECT_EQ(m->general().children.find(7)->size(), 1u) << name;
      EXPECT_EQ(stacks_of(m), both) << name;
      EXPECT_EQ(Gss(new_interface<TerminalsDisallowed>(m, TerminalsDisallowed())).path_count_at_most(100), both.size())
          << name;
      Model rest = stacks_of(x);
      for (const auto& [v, unused] : stacks_of(y)) rest.erase(v);
      EXPECT_EQ(stacks_of(lower_difference(x, y)), rest) << name;
      EXPECT_EQ(lower_difference(m, y), lower_difference(x, y)) << name;
    }
  }
  EXPECT_TRUE(lower_holds_no_stack(*lower_difference(deep, deep)));
  EXPECT_EQ(lower_difference(deep, new_empty_lower()), deep);
  // Runs are compared whole: only the part below a shared top run is walked.
  std::vector<std::uint32_t> long_a(20000, 3), long_b(20000, 3);
  long_a[0] = 1;
  long_b[0] = 2;
  const LowerPtr la = seg(long_a, new_end_lower());
  EXPECT_EQ(lower_difference(la, seg(long_b, new_end_lower())), la);
  EXPECT_TRUE(lower_holds_no_stack(*lower_difference(la, merge_lower(la, seg(long_b, new_end_lower())))));
}

TEST(GssLower, ChainLadderIsTheMergedLevelsOrNothing) {
  using namespace testing;
  // {R E^i : i <= n} by one node per level where R's stacks that start with
  // E are, E taken off, stacks of R: the node the merges give, else nothing
  // (the merges must build it). Stack sets of fixed depths under R (every
  // other depth, a base the E-child lacks) fit only by that test, so each
  // shape is asked inside an owner's scope, where the last ladder is kept,
  // in an order that leaves a fitting ladder there before one that does not.
  // The kept ladder's nodes go with the owner.
  constexpr std::uint32_t E = 5;
  const LowerPtr end = new_end_lower();
  clear_lower_set_caches();
  const std::size_t before = interned_lower_count();
  auto owner = std::make_unique<LowerSetCaches>();
  std::optional<LowerSetCacheScope> scope(std::in_place, *owner);
  const auto depths = [&](std::uint32_t base, std::initializer_list<std::size_t> js) {
    LowerPtr out;
    for (std::size_t j : js) {
      const LowerPtr one = j == 0 ? seg({base}, end) : seg(std::vector<std::uint32_t>(j, E), seg({base}, end));
      out = out ? merge_lower(out, one) : one;
    }
    return out;
  };
  struct Case {
    const char* name;
    LowerPtr root;
    bool fits;
  };
  std::vector<Case> cases = {
      {"a counted run's union of depths", depths(1, {0, 1, 2, 3, 4}), true},
      {"every other depth", depths(1, {0, 2, 4}), false},
      {"a lone root", end, true},
      {"no stack starts with E", new_lower(lower_map({{1, end}, {2, seg({3}, end)}}), true), true},
      {"depths over two bases, one cut short", merge_lower(depths(1, {0, 1, 2}), depths(2, {1, 2})), false},
      {"depths over two bases", merge_lower(depths(1, {0, 1, 2}), depths(2, {0, 1})), true},
      {"the E-child one deeper than R", merge_lower(seg({2}, end), seg({E, E}, end)), false},
      {"a run over the union", seg({7, 7}, depths(1, {0, 1, 2})), true},
  };
  for (const Case& c : cases) {
    // Taller first, then lower from the kept ladder, then taller again.
    for (std::size_t n : {4u, 0u, 2u, 7u}) {
      LowerPtr merged = c.root;
      for (std::size_t k = 0; k < n; ++k) merged = merge_lower(c.root, seg({E}, merged));
      const LowerPtr ladder = lower_chain_ladder(c.root, E, n);
      if (c.fits) {
        EXPECT_EQ(ladder, merged) << c.name << " at " << n;
      } else {
        EXPECT_FALSE(ladder) << c.name << " at " << n;
      }
    }
  }
  ASSERT_TRUE(lower_chain_ladder(cases[0].root, E, 40));
  scope.reset();
  cases.clear();
  EXPECT_GT(interned_lower_count(), before) << "the owner keeps its last ladder";
  owner.reset();
  EXPECT_EQ(interned_lower_count(), before);
}

TEST(GssLower, RunsThatAreTheWholeTopOfTheOther) {
  using namespace testing;
  // Unions and differences of segments whose common top run is all of one
  // side's run, the other's, both, or neither: the union takes that side's
  // run as it is, and the stacks must be the sets' whatever side it is.
  LowerPtr end = new_end_lower();
  LowerPtr B = new_lower(lower_map({{1, end}, {2, end}}), false);
  LowerPtr C = new_lower(lower_map({{3, end}, {4, end}}), true);
  std::vector<std::uint32_t> top(40, 6);
  for (std::size_t i = 0; i < top.size(); ++i) top[i] = static_cast<std::uint32_t>(10 + i % 7);
  auto under = [&](std::vector<std::uint32_t> low) {
    low.insert(low.end(), top.begin(), top.end());
    return low;
  };
  const std::vector<std::pair<const char*, std::pair<LowerPtr, LowerPtr>>> cases = {
      {"the right run is the left's whole top", {seg(under({5, 9}), B), seg(top, C)}},
      {"the left run is the right's whole top", {seg(top, C), seg(under({5, 9}), B)}},
      {"equal runs over different rests", {seg(top, B), seg(top, C)}},
      {"runs that part below a common top", {seg(under({5}), B), seg(under({8, 8}), C)}},
      {"a whole top over a rest that holds the other's", {seg(under({1}), end), seg(top, B)}},
  };
  auto stacks_of = [](const LowerPtr& node) {
    return lower_holds_no_stack(*node) ? Model() : model_of(Gss(new_interface<TerminalsDisallowed>(node, TerminalsDisallowed())));
  };
  for (const auto& [name, pair] : cases) {
    const auto& [a, b] = pair;
    Model both = stacks_of(a);
    for (auto& [v, x] : stacks_of(b)) add(both, v, x);
    const LowerPtr m = merge_lower(a, b);
    EXPECT_EQ(stacks_of(m), both) << name;
    EXPECT_EQ(m, merge_lower(b, a)) << name;
    for (const auto& [x, y] : {std::pair(a, b), std::pair(b, a)}) {
      Model rest = stacks_of(x);
      for (const auto& [v, unused] : stacks_of(y)) rest.erase(v);
      EXPECT_EQ(stacks_of(lower_difference(x, y)), rest) << name;
      EXPECT_EQ(lower_difference(m, y), lower_difference(x, y)) << name;
    }
  }
}

TEST(GssUpper, BranchesMergeChildrenOfOneValue) {
  using namespace testing;
  const TerminalsDisallowed a = acc({{1, 1}}), b = acc({{2, 2}});
  Gss x = Gss::from_stacks(std::vector<Gss::Stack>{{{1, 1, 5}, a}, {{7}, b}});
  Gss y = Gss::from_stacks(std::vector<Gss::Stack>{{{1, 1, 1, 1, 5}, a}, {{8}, b}});
  Gss m = x.merge(y);
  ASSERT_TRUE(m.top()->is_branch());
  EXPECT_EQ(m.top()->branch().children.find(5)->size(), 1u);
  EXPECT_EQ(model_of(m).size(), 4u);
  EXPECT_EQ(m.path_count_at_most(100), 4u);
}

TEST(GssFromStacks, Shapes) {
  using namespace testing;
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

  // Under 7, the stack ending there (a) and the one going on to 5 (b): one
  // child, a branch that ends with a and goes on under 5 with b.
  Gss seven = Gss::from_stacks(std::vector<Gss::Stack>{{{7}, a}, {{5, 7}, b}});
  ASSERT_TRUE(seven.top()->is_branch());
  const auto* group7 = seven.top()->branch().children.find(7);
  ASSERT_EQ(group7->size(), 1u);
  const Upper& under7 = group7->front().second;
  ASSERT_TRUE(under7->is_branch());
  EXPECT_EQ(*under7->branch().end_acc, a);
  EXPECT_EQ(under7->branch().children.find(5)->front().second->interface().acc, b);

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
  using namespace testing;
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
