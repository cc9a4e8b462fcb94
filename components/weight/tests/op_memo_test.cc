#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/op_memo.h"
#include "test_support.h"
#include "weight_access.h"

namespace quenlor::weight {
namespace {

using testing::set_of;
constexpr auto kUnion = WeightOpKind::kUnion;
constexpr auto kDifference = WeightOpKind::kDifference;

Weight single(std::uint32_t tsid, std::uint32_t token) {
  return Weight::from_token_set_for_tsid(tsid, TokenSet::from_values({token}));
}

TEST(OpMemo, KeysLifetimesAndPurge) {
  WeightOpMemo memo;
  const Weight a = single(1, 1), b = single(2, 2), r = single(3, 3);

  memo.store(kUnion, a, b, r);
  ASSERT_TRUE(memo.lookup(kUnion, b, a)) << "union keys are order-free";
  EXPECT_EQ(memo.lookup(kUnion, b, a)->ptr_key(), r.ptr_key());
  memo.store(kDifference, a, b, r);
  EXPECT_TRUE(memo.lookup(kDifference, a, b));
  EXPECT_FALSE(memo.lookup(kDifference, b, a)) << "difference keys keep call order";

  // A dead operand: none, and the entry goes.
  Weight dying = single(4, 4);
  memo.store(kUnion, dying, b, r);
  const std::size_t with_dying = memo.weight_op_count();
  const Weight dying_twin = finalize_weight_map_artifact_local(TsidMap(*dying.shared_map()));
  dying = Weight();
  EXPECT_FALSE(memo.lookup(kUnion, dying_twin, b)) << "other identity, no entry";
  EXPECT_EQ(memo.weight_op_count(), with_dying);

  // A dead result with live operands: none, but the entry stays until a purge.
  WeightOpMemo fresh;
  const Weight c = single(5, 5);
  fresh.store(kUnion, a, c, single(6, 6));  // result dropped at once
  EXPECT_FALSE(fresh.lookup(kUnion, a, c));
  EXPECT_EQ(fresh.weight_op_count(), 1u);
  std::vector<Weight> results;
  for (std::uint32_t i = 0; i < 1023; ++i) {  // stores 2..1024: no purge
    results.push_back(single(100 + i, 1000 + i));
    if (i % 2 == 0) {
      fresh.store(kUnion, a, results.back(), results.back());
    } else {
      fresh.store_token_set(kUnion, a.range_entries()[0].set, results.back().range_entries()[0].set,
                            results.back().range_entries()[0].set);
    }
  }
  EXPECT_EQ(fresh.stores_since_purge(), 1024u);
  EXPECT_EQ(fresh.weight_op_count() + fresh.token_set_op_count(), 1024u);
  fresh.store_token_set(kUnion, b.range_entries()[0].set, c.range_entries()[0].set, r.range_entries()[0].set);
  EXPECT_EQ(fresh.stores_since_purge(), 1u);
  EXPECT_EQ(fresh.weight_op_count() + fresh.token_set_op_count(), 1024u) << "the dead result was purged";
}

// Dead operands whose result never dies (the empty weight and the empty set
// are immortal) are purged with dead results, and a memo never holds more
// than its capacity.
TEST(OpMemo, EntriesThatCanNeverHitArePurgedAndCapacityBounds) {
  const Weight b = single(2, 2);
  const SharedTokenSet b_set = b.range_entries()[0].set;
  WeightOpMemo memo;
  for (std::uint32_t i = 0; i < 1024; ++i) {  // operands die at once
    const Weight a = single(100 + i, 1000 + i);
    if (i % 2 == 0) {
      memo.store(kDifference, a, b, Weight::empty());
    } else {
      memo.store_token_set(WeightOpKind::kIntersection, a.range_entries()[0].set, b_set, empty_rangeset());
    }
  }
  EXPECT_EQ(memo.weight_op_count() + memo.token_set_op_count(), 1024u);
  const Weight live = single(3, 3);
  memo.store(kDifference, live, b, Weight::empty());  // the 1025th store purges first
  EXPECT_EQ(memo.weight_op_count() + memo.token_set_op_count(), 1u);
  EXPECT_TRUE(memo.lookup(kDifference, live, b));

  WeightOpMemo small(8);
  std::vector<Weight> keep;
  for (std::uint32_t i = 0; i < 20; ++i) {
    keep.push_back(single(200 + i, 2000 + i));
    small.store(kUnion, keep.back(), b, b);
    EXPECT_LE(small.weight_op_count(), 8u) << i;
  }
  EXPECT_EQ(small.weight_op_count(), 20u % 8u) << "the store finding 8 entries empties the memo first";
  EXPECT_TRUE(small.lookup(kUnion, keep.back(), b));

  PublicWeightIntersectionMemo intersections;
  for (std::uint32_t i = 0; i < 1024; ++i) intersections.store(single(300 + i, 3000 + i), b, Weight::empty());
  EXPECT_EQ(intersections.size(), 1024u);
  intersections.store(live, b, Weight::empty());
  EXPECT_EQ(intersections.size(), 1u) << "dead operands are purged every 1024 stores";
}

// Weights are never recycled at a remembered address through the public
// constructors, so this test forges two handles of one address with
// different lifetimes (an aliasing pointer) to reach the dead-operand paths.
TEST(OpMemo, DeadOperandAtARememberedAddressMisses) {
  static const TsidMap storage = *single(7, 7).shared_map();
  auto handle_at_storage = [](std::shared_ptr<int> owner) {
    return WeightAccess::wrap(std::shared_ptr<const TsidMap>(std::move(owner), &storage));
  };
  const Weight b = single(2, 2), r = single(3, 3);
  WeightOpMemo memo;
  PublicWeightIntersectionMemo intersections;
  {
    const Weight first = handle_at_storage(std::make_shared<int>(1));
    memo.store(kUnion, first, b, r);
    intersections.store(first, b, r);
    EXPECT_TRUE(memo.lookup(kUnion, b, first));
  }
  const Weight second = handle_at_storage(std::make_shared<int>(2));
  ASSERT_EQ(memo.weight_op_count(), 1u);
  EXPECT_FALSE(memo.lookup(kUnion, second, b));
  EXPECT_EQ(memo.weight_op_count(), 0u) << "the entry of a dead operand is removed";
  EXPECT_FALSE(intersections.lookup(second, b));
  EXPECT_EQ(intersections.size(), 0u);

  // The public memo also refuses a live operand that is another object.
  const Weight third = handle_at_storage(std::make_shared<int>(3));
  intersections.store(third, b, r);
  EXPECT_FALSE(intersections.lookup(second, b));
}

TEST(OpMemo, PublicIntersectionMemoChecksOperandsAndClearsAtCapacity) {
  PublicWeightIntersectionMemo memo;
  const Weight a = single(1, 1), b = single(2, 2), r = single(3, 3);
  memo.store(a, b, r);
  EXPECT_EQ(memo.lookup(b, a)->ptr_key(), r.ptr_key());
  {
    Weight dead_result = single(9, 9);
    memo.store(a, b, dead_result);
  }
  EXPECT_FALSE(memo.lookup(a, b));
  EXPECT_EQ(memo.size(), 0u) << "a failed upgrade removes the entry";

  // Live operands: only the capacity empties the table.
  std::vector<Weight> keep;
  for (std::size_t i = 0; memo.size() < PublicWeightIntersectionMemo::kCapacity; ++i) {
    TsidMap map;
    map.insert(0, 0, a.range_entries()[0].set);
    keep.push_back(finalize_weight_map_artifact_local(std::move(map)));
    memo.store(keep.back(), b, r);
  }
  EXPECT_EQ(memo.size(), PublicWeightIntersectionMemo::kCapacity);
  memo.store(a, b, r);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(memo.lookup(a, b));
}

TEST(OpMemo, ThreadMemosBorrowAndGenerations) {
  const Weight a = single(1, 1), b = single(2, 2), r = single(3, 3);
  store_memoized_weight_op(kUnion, a, b, r);
  store_public_weight_intersection(a, b, r);
  store_memoized_token_set_op(WeightOpKind::kIntersection, a.range_entries()[0].set, b.range_entries()[0].set,
                              empty_rangeset());
  EXPECT_EQ(lookup_memoized_weight_op(kUnion, b, a)->ptr_key(), r.ptr_key());
  EXPECT_EQ(lookup_memoized_token_set_op(WeightOpKind::kIntersection, b.range_entries()[0].set,
                                         a.range_entries()[0].set),
            empty_rangeset());
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 1u);
  EXPECT_EQ(weight_cache_stats().current_thread_token_set_ops, 1u);
  EXPECT_EQ(weight_cache_stats().current_thread_public_intersections, 1u);

  // Nested borrows raise; the borrow is released on unwinding.
  EXPECT_THROW(with_weight_op_memo([&](WeightOpMemo&) { return lookup_memoized_weight_op(kUnion, a, b); }),
               InternalInvariantViolation);
  EXPECT_THROW(with_public_weight_intersection_memo(
                   [&](PublicWeightIntersectionMemo&) { return lookup_public_weight_intersection(a, b); }),
               InternalInvariantViolation);
  EXPECT_TRUE(lookup_memoized_weight_op(kUnion, a, b));

  // A generation raise empties each thread's memos at its own next access.
  std::uint64_t other_before = 0, other_untouched = 0, other_after = 0;
  std::atomic<int> phase{0};
  std::thread other([&] {
    store_memoized_weight_op(kUnion, a, r, b);
    other_before = weight_cache_stats().current_thread_weight_ops;
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    other_untouched = weight_cache_stats().current_thread_weight_ops;
    (void)lookup_memoized_weight_op(kUnion, a, r);
    other_after = weight_cache_stats().current_thread_weight_ops;
  });
  while (phase != 1) std::this_thread::yield();
  const std::uint64_t generation = weight_cache_stats().weight_op_generation;
  raise_weight_op_memo_generation();
  EXPECT_EQ(weight_cache_stats().weight_op_generation, generation + 1);
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 1u) << "not yet accessed";
  EXPECT_FALSE(lookup_memoized_weight_op(kUnion, a, b));
  EXPECT_FALSE(lookup_public_weight_intersection(a, b));
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 0u);
  EXPECT_EQ(weight_cache_stats().current_thread_token_set_ops, 0u);
  EXPECT_EQ(weight_cache_stats().current_thread_public_intersections, 0u);
  phase = 2;
  other.join();
  EXPECT_EQ(other_before, 1u);
  EXPECT_EQ(other_untouched, 1u);
  EXPECT_EQ(other_after, 0u);
}

// Weights are allocated and dropped in a loop while memo entries naming the
// dropped ones are alive: a fresh weight must never find a dead one's result.
TEST(OpMemo, RecycledAllocationsNeverInheritAnotherWeightsResult) {
  const Weight partner = single(0, 0);
  std::vector<Weight> results;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const Weight fresh = Weight::from_uniform(i + 1, i + 1, TokenSet::from_values({i}));
    ASSERT_FALSE(lookup_memoized_weight_op(kUnion, fresh, partner)) << i;
    ASSERT_FALSE(lookup_public_weight_intersection(fresh, partner)) << i;
    ASSERT_EQ(fresh.structural_hash_cached(), fresh.structural_hash()) << i;
    const SharedTokenSet set = fresh.range_entries()[0].set;
    ASSERT_FALSE(lookup_memoized_token_set_op(kUnion, set, partner.range_entries()[0].set)) << i;
    if (i % 64 == 0) results.push_back(single(1000000 + i, i));  // a live result now and then
    store_memoized_weight_op(kUnion, fresh, partner, results.back());
    store_public_weight_intersection(fresh, partner, results.back());
    store_memoized_token_set_op(kUnion, set, partner.range_entries()[0].set, results.back().range_entries()[0].set);
  }
}

}  // namespace
}  // namespace quenlor::weight
