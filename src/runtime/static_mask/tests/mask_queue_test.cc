#include "runtime/static_mask/mask_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quenlor/invariant/env.h"
#include "runtime/static_mask/queue_walk.h"
#include "runtime/static_mask/tests/static_fixture.h"

namespace quenlor::runtime::static_mask {
namespace {

// A graph of one stack of `depth` values whose bottom value is `tag`.
MaskGss stack(std::uint32_t depth, std::uint32_t tag = 0) {
  std::vector<std::uint32_t> values(depth, 1);
  if (depth > 0) values[0] = tag;
  return MaskGss::from_single_stack(std::move(values), *DenseMaskAcc::from_dense(0, {1}));
}

using fixture::kModes;

TEST(MaskQueue, ModeWords) {
  const std::vector<std::pair<std::optional<std::string_view>, MaskQueueMode>> cases = {
      {std::nullopt, MaskQueueMode::DepthMerge}, {"sideways", MaskQueueMode::DepthMerge},
      {"depth merge", MaskQueueMode::DepthMerge}, {"target", MaskQueueMode::Target},
      {"depth", MaskQueueMode::Depth},           {"depth-batch4", MaskQueueMode::DepthBatch4}};
  for (const auto& [value, mode] : cases) EXPECT_EQ(parse_mask_queue_mode(value), mode) << value.value_or("unset");
}

TEST(MaskQueue, EmptyGraphsAreDroppedAndDeepestPopsFirst) {
  for (MaskQueueMode mode : kModes) {
    MaskQueue q(mode);
    q.enqueue(9, MaskGss());
    EXPECT_EQ(q.counters.enqueue_calls, 0u);
    EXPECT_FALSE(q.pop_next());
    q.enqueue(1, stack(2));
    q.enqueue(2, stack(5));
    q.enqueue(3, stack(3));
    std::vector<std::uint32_t> depths;
    while (auto item = q.pop_next()) depths.push_back(item->second.max_depth());
    EXPECT_EQ(depths, (std::vector<std::uint32_t>{5, 3, 2})) << mask_queue_mode_name(mode);
  }
}

TEST(MaskQueue, TargetModeCombinesAndSkipsStaleEntries) {
  {
    MaskQueue q(MaskQueueMode::Target);
    q.enqueue(4, stack(3, 7));
    q.enqueue(4, stack(3, 8));
    const auto item = q.pop_next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->second.to_stacks(10)->size(), 2u);
    EXPECT_FALSE(q.pop_next());
    EXPECT_EQ(q.counters.stale_skips, 1u);
    EXPECT_EQ(q.counters.merge_hits, 1u);
    EXPECT_EQ(q.counters.fuse_calls, 1u);
  }
  {
    MaskQueue q(MaskQueueMode::Target);
    q.enqueue(4, stack(3));
    q.enqueue(4, stack(5));
    const auto item = q.pop_next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->second.max_depth(), 5u);
    EXPECT_FALSE(q.pop_next());
    EXPECT_EQ(q.counters.stale_skips, 1u);
  }
}

TEST(MaskQueue, DepthModesCombineOneDepthAndTarget) {
  struct Case {
    MaskQueueMode mode;
    std::uint64_t pops, merge_hits, inserts;
  };
  for (const Case& c : {Case{MaskQueueMode::Depth, 4, 0, 4}, Case{MaskQueueMode::DepthMerge, 1, 3, 1},
                        Case{MaskQueueMode::DepthBatch4, 1, 3, 3}}) {
    MaskQueue q(c.mode);
    for (std::uint32_t i = 0; i < 4; ++i) q.enqueue(6, stack(4, 10 + i));
    std::size_t stacks = 0;
    std::uint64_t pops = 0;
    while (auto item = q.pop_next()) stacks += item->second.to_stacks(10)->size(), ++pops;
    EXPECT_EQ(stacks, 4u);
    EXPECT_EQ(pops, c.pops) << mask_queue_mode_name(c.mode);
    EXPECT_EQ(q.counters.merge_hits, c.merge_hits) << mask_queue_mode_name(c.mode);
    EXPECT_EQ(q.counters.insert_without_merge_count, c.inserts) << mask_queue_mode_name(c.mode);
  }
}

// Deep graphs of one accumulator stay apart unless they share their stacks
// or their accumulator; a full list unites each arrival with its last graph,
// and shallow graphs unite as before. Every stack comes out with the union
// of the accumulators it arrived with.
TEST(MaskQueue, DeepInterfacesHeldApartGiveTheirUnion) {
  using Arrival = std::pair<std::uint32_t, std::uint64_t>;  // (bottom value, accumulator bits)
  struct Case {
    const char* name;
    std::uint32_t depth;
    bool apart;
    std::vector<Arrival> arrivals;
    std::size_t pops;
  };
  std::vector<Arrival> many;
  for (std::uint32_t i = 0; i < MaskQueue::kMaxApart + 40; ++i) many.emplace_back(100 + i, i + 1);
  const std::uint32_t deep = MaskQueue::kApartDepth;
  const std::vector<Case> cases = {
      {"apart", deep, true, {{2, 1}, {3, 2}, {4, 4}}, 3},
      {"same stacks", deep, true, {{2, 1}, {3, 2}, {2, 4}}, 2},
      {"same accumulator", deep, true, {{2, 1}, {3, 2}, {4, 1}}, 2},
      {"full list", deep, true, many, MaskQueue::kMaxApart},
      {"shallow", deep - 1, true, {{2, 1}, {3, 2}, {4, 4}}, 1},
      {"switched off", deep, false, {{2, 1}, {3, 2}, {4, 4}}, 1},
  };
  for (const Case& c : cases) {
    MaskQueue q(MaskQueueMode::DepthMerge);
    q.keep_apart(c.apart);
    std::map<std::uint32_t, std::uint64_t> expected, got;
    for (const auto& [bottom, bits] : c.arrivals) {
      std::vector<std::uint32_t> values(c.depth, 1);
      values[0] = bottom;
      q.enqueue(5, MaskGss::from_single_stack(std::move(values), *DenseMaskAcc::from_dense(0, {bits})));
      expected[bottom] |= bits;
    }
    std::size_t pops = 0;
    while (auto item = q.pop_next()) {
      ++pops;
      ASSERT_EQ(item->first, 5u);
      const auto stacks = item->second.to_stacks(1000);
      ASSERT_TRUE(stacks) << c.name;
      for (const auto& [values, acc] : *stacks) {
        ASSERT_EQ(values.size(), c.depth) << c.name;
        for (const DenseMaskAcc::Entry& e : acc.entries()) got[values[0]] |= (*e.words)[0];
      }
    }
    EXPECT_EQ(pops, c.pops) << c.name;
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(MaskQueue, DebugLine) {
  MaskQueueCounters c;
  c.enqueue_calls = 4, c.merge_hits = 3, c.popped_items = 1, c.parser_dwa_transitions_enqueued = 9;
  EXPECT_EQ(mask_queue_debug_line(MaskQueueMode::DepthBatch4, c),
            "[quenlor/debug][mask_queue] mode=DepthBatch4 enqueue_calls=4 merge_hits=3 fuse_calls=0 "
            "fuse_changed_depth=0 stale_skips=0 popped_items=1 seed_decompose_callbacks=0 "
            "loop_decompose_callbacks=0 parser_dwa_transitions_enqueued=9");
}

// Under the debug-line test entry only: one walk writes one line to the file.
TEST(MaskQueueDebugLine, WalkAppendsToTheFile) {
  const std::optional<std::string> file = env::get("QUENLOR_DEBUG_MASK_QUEUE_FILE");
  if (!file) GTEST_SKIP() << "only under the debug-line test entry";
  std::remove(file->c_str());
  StaticMaskTables t;
  t.parser_dwa = std::make_shared<weighted_automata::DWA>();
  t.state_to_internal_tsid = {0};
  t.internal_token_dense_words = 1;
  t.seed_universe_dense = std::make_shared<const Words>(Words{1});
  ParserStateMap states;
  states.insert(0, ParserGss::from_single_stack({4}, glr::DisallowAlternatives()));
  (void)walk_static_queue(t, states, MaskQueueMode::Target, {}, false, nullptr, nullptr, MaskQueueDebug::read());
  std::ifstream in(*file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.rfind("[quenlor/debug][mask_queue] mode=Target enqueue_calls=0 ", 0), 0u) << line;
  EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
