// The on-demand state-id space: owner table lookups and registration, the
// shared allocator's stops (bit 31, the lazy-state cap), concurrent
// allocation, and the stored runtime metadata list.
#include "quenlor/lexer/virtual/virtual_state_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"

namespace quenlor::lexer {
namespace {

using test_support::thrown_message;

TEST(VirtualRuntimeStateOwners, CreateRefusesRootsOutsideOrRepeated) {
  const std::uint32_t outside[] = {3, 10};
  const std::uint32_t twice[] = {3, 3};
  const std::uint32_t fine[] = {8, 9};
  EXPECT_EQ(VirtualRuntimeStateOwners::create(10, outside), nullptr);
  EXPECT_EQ(VirtualRuntimeStateOwners::create(10, twice), nullptr);
  ASSERT_NE(VirtualRuntimeStateOwners::create(10, fine), nullptr);
  EXPECT_NE(VirtualRuntimeStateOwners::create(10, {}), nullptr);
}

TEST(VirtualRuntimeStateOwners, LookupRegistrationAndGaps) {
  const std::uint32_t roots[] = {8, 9};
  auto owners = VirtualRuntimeStateOwners::create(10, roots);
  ASSERT_NE(owners, nullptr);
  EXPECT_EQ(owners->owner_index(8), 0u);
  EXPECT_EQ(owners->owner_index(9), 1u);
  EXPECT_EQ(owners->owner_index(0), std::nullopt);  // physical, not a root
  EXPECT_EQ(owners->owner_index(10), std::nullopt);  // nothing registered yet

  EXPECT_FALSE(owners->register_virtual(9, 1));  // below the first dynamic id
  EXPECT_TRUE(owners->register_virtual(15, 1));  // fills 10..14 with gaps
  for (std::uint32_t s = 10; s < 15; ++s) EXPECT_EQ(owners->owner_index(s), std::nullopt) << s;
  EXPECT_EQ(owners->owner_index(15), 1u);
  EXPECT_EQ(owners->owner_index(16), std::nullopt);

  EXPECT_TRUE(owners->register_virtual(15, 1));   // again, same runtime
  EXPECT_FALSE(owners->register_virtual(15, 0));  // another runtime
  EXPECT_EQ(owners->owner_index(15), 1u);
  EXPECT_TRUE(owners->register_virtual(12, 0));  // a gap can still be taken
  EXPECT_EQ(owners->owner_index(12), 0u);
}

TEST(VirtualStateAllocator, LastIdBelowBit31ThenExhausted) {
  const std::uint32_t roots[] = {0};
  auto owners = VirtualRuntimeStateOwners::create(0x7FFFFFFE, roots);
  VirtualStateAllocator allocator(0x7FFFFFFE, kDefaultVirtualTokenizerMaxStates);
  EXPECT_EQ(allocate_virtual_state(allocator, *owners, 0, kResidualStateIdMessages), 0x7FFFFFFEu);
  EXPECT_EQ(allocate_virtual_state(allocator, *owners, 0, kResidualStateIdMessages), 0x7FFFFFFFu);
  EXPECT_EQ(owners->owner_index(0x7FFFFFFF), 0u);
  for (const VirtualStateIdMessages& m : {kResidualStateIdMessages, kRepeatStateIdMessages}) {
    EXPECT_EQ(thrown_message<InternalInvariantViolation>([&] { allocator.allocate(m); }), m.exhausted);
  }
  EXPECT_EQ(allocator.peek_next(), 0x80000000u);
  EXPECT_EQ(std::string(kResidualStateIdMessages.exhausted),
            "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
}

TEST(VirtualStateAllocator, RegistrationConflictStops) {
  const std::uint32_t roots[] = {0, 1};
  auto owners = VirtualRuntimeStateOwners::create(2, roots);
  VirtualStateAllocator allocator(2, kDefaultVirtualTokenizerMaxStates);
  ASSERT_TRUE(owners->register_virtual(2, 1));
  EXPECT_EQ(thrown_message<InternalInvariantViolation>(
                [&] { allocate_virtual_state(allocator, *owners, 0, kRepeatStateIdMessages); }),
            "virtual repeat state owner index must follow shared allocator");
}

TEST(VirtualStateAllocator, CapRaisesResourceLimitWithoutConsumingIds) {
  VirtualStateAllocator allocator(5, 3);
  for (std::uint32_t want : {5u, 6u, 7u}) EXPECT_EQ(allocator.allocate(kResidualStateIdMessages), want);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { allocator.allocate(kResidualStateIdMessages); }),
              "virtual tokenizer runtimes created 3 states (raise QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES)");
  }
  EXPECT_EQ(allocator.lazy_state_count(), 3u);
}

TEST(VirtualStateAllocator, CapFromEnvironmentPerInstallation) {
  const struct {
    const char* value;
    std::uint64_t cap;
  } cases[] = {{nullptr, 16'777'216}, {"0", 16'777'216}, {" 7 ", 7}, {"junk", 16'777'216}};
  for (const auto& c : cases) {
    test_support::ScopedEnv env("QUENLOR_VIRTUAL_TOKENIZER_MAX_STATES", c.value);
    EXPECT_EQ(VirtualStateAllocator::for_installation(4)->max_lazy_states(), c.cap) << (c.value ? c.value : "unset");
  }
}

TEST(VirtualStateAllocator, ConcurrentAllocationHandsOutEachIdOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  const std::uint32_t roots[] = {0, 1, 2, 3, 4, 5, 6, 7};
  auto owners = VirtualRuntimeStateOwners::create(100, roots);
  VirtualStateAllocator allocator(100, kDefaultVirtualTokenizerMaxStates);
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        got[t].push_back(allocate_virtual_state(allocator, *owners, t, kResidualStateIdMessages));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::uint32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (std::uint32_t id : got[t]) EXPECT_EQ(owners->owner_index(id), static_cast<std::uint32_t>(t));
    all.insert(all.end(), got[t].begin(), got[t].end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kEach);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 100 + i);
}

TEST(VirtualRuntimeMetadata, StoredListRoundTripsAndRefusesBadKinds) {
  const std::vector<VirtualTokenizerRuntimeMetadata> list = {
      {VirtualTokenizerRuntimeKind::ZeroMinUnitRepeat, 0, 1},
      {VirtualTokenizerRuntimeKind::Residual, 3, 0x7FFFFFFF},
  };
  std::vector<std::uint8_t> bytes;
  base::RecordWriter out(bytes);
  write_virtual_runtime_metadata(list, out);
  ASSERT_EQ(bytes.size(), 8u + 12u * list.size());
  base::RecordReader in(bytes);
  auto back = read_virtual_runtime_metadata(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  EXPECT_EQ(in.remaining(), 0u);

  std::vector<std::uint8_t> bad = bytes;
  bad[8] = 3;  // first record's kind
  base::RecordReader bad_in(bad);
  auto refused = read_virtual_runtime_metadata(bad_in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid value: integer `3`, expected variant index 0 <= i < 3");

  std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
  base::RecordReader cut_in(cut);
  auto short_read = read_virtual_runtime_metadata(cut_in);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), base::RecordReader::UNEXPECTED_END);
}

}  // namespace
}  // namespace quenlor::lexer
