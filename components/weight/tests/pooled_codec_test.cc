// The weight pool codec and its in-place runtime view.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/weight/pooled_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "oneapi/tbb/task_arena.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/runtime_pool.h"
#include "test_support.h"

namespace quenlor::weight {
namespace pooled_codec_test {

using testing::set_of;
using testing::weight_of;

std::vector<std::uint8_t> hex(std::string_view text) { return testing::hex_bytes(text, "WPL"); }

constexpr std::string_view kExample = "WPL3 | 01 | 05 02 0A 00 09 02 | 03 | 01 01 | 02 00 00 | 05 00 01 03 02 00";
constexpr std::string_view kExampleV1 = "WPL1 | 01 | 02 0A 00 09 02 | 03 | 01 | 00 00 | 00 01 03 02 00";
constexpr std::string_view kExampleV2 =
    "WPL2 | 01 | 05 02 0A 00 09 02 | 02 | 01 00 | 03 01 03 02 | 03 | 01 01 | 02 00 00 | 03 00 01 00";

Weight example_weight() { return weight_of({{3, 5, set_of({{10, 10}, {20, 22}})}}); }

void expect_example_table(const std::vector<Weight>& got) {
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].is_full());
  EXPECT_TRUE(got[1].is_empty());
  EXPECT_EQ(got[2], example_weight());
  // Artifact-local: not the interned object.
  EXPECT_NE(got[2].ptr_key(), example_weight().ptr_key());
}

TEST(PooledWeightCodec, WorkedExampleInEveryFormat) {
  const std::vector<Weight> table = {Weight::all(), Weight::empty(), example_weight()};
  const std::vector<std::uint8_t> bytes = pack_pooled_weights(table);
  EXPECT_EQ(bytes, hex(kExample));
  ASSERT_EQ(bytes.size(), 23u);
  for (std::string_view blob : {kExample, kExampleV1, kExampleV2}) {
    SCOPED_TRACE(blob);
    auto got = unpack_pooled_weights(hex(blob));
    ASSERT_TRUE(got) << got.error();
    expect_example_table(*got);
    EXPECT_EQ(pack_pooled_weights(*got), bytes);
  }
  EXPECT_EQ(hex(kExampleV1).size(), 19u);
  EXPECT_EQ(hex(kExampleV2).size(), 28u);

  EXPECT_EQ(pack_pooled_weights({}), hex("WPL3 00 00"));
  auto empty = unpack_pooled_weights(hex("WPL3 00 00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PooledWeightCodec, PoolsSetsByIdentityAndWeightsByPosition) {
  const SharedTokenSet a = set_of({{1, 4}});
  const Weight w1 = weight_of({{0, 0, a}}), w2 = weight_of({{5, 6, a}});
  // One set body; the weight listed twice is written twice.
  EXPECT_EQ(pack_pooled_weights({w1, w2, w1}),
            hex("WPL3 01 03 01 01 03 | 03 | 05 00 01 00 00 00 | 05 00 01 05 01 00 | 05 00 01 00 00 00"));
  auto got = unpack_pooled_weights(pack_pooled_weights({w1, w2, w1}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], w1);
  EXPECT_EQ((*got)[1], w2);
  // Decoded weights share the one decoded set.
  EXPECT_EQ((*got)[0].range_entries()[0].set.get(), (*got)[1].range_entries()[0].set.get());
}

// 255 bodies decode on the calling thread, 256 on the pool: both agree with
// the table and with a one-thread arena.
TEST(PooledWeightCodec, ParallelDecodeKeepsOrder) {
  for (std::uint32_t n : {255u, 256u, 3000u}) {
    std::vector<Weight> table;
    for (std::uint32_t i = 0; i < n; ++i) {
      table.push_back(i % 7 == 0 ? Weight::all()
                                 : weight_of({{i % 5, i % 5 + 2, set_of({{i, i + 3}})}, {20, 20, set_of({{i % 9, i % 9}})}}));
    }
    const std::vector<std::uint8_t> bytes = pack_pooled_weights(table);
    std::vector<Weight> one, many;
    tbb::task_arena(1).execute([&] { one = *unpack_pooled_weights(bytes); });
    tbb::task_arena(4).execute([&] { many = *unpack_pooled_weights(bytes); });
    EXPECT_EQ(one, table);
    EXPECT_EQ(many, table);
  }
}

struct BadBlob {
  std::string_view bytes;
  std::string_view message;
};

TEST(PooledWeightCodec, EveryReaderMessage) {
  const BadBlob cases[] = {
      {"57 50 4C", "invalid packed Weight-pool header"},
      {"WPL4 00 00", "invalid packed Weight-pool header"},
      {"WPL3", "truncated packed Weight-pool varint"},
      {"WPL3 FF FF FF FF 10", "overflowing packed Weight-pool u32 varint"},
      {"WPL3 01 0C 01 FF FF FF FF FF FF FF FF FF 02 00 00", "overflowing packed Weight-pool u64 varint"},
      {"WPL3 01 05 02", "truncated packed Weight-pool token set"},
      {"WPL3 00 01 05 00", "truncated packed Weight-pool weight"},
      {"WPL2 00 01 05", "truncated packed Weight-pool geometry"},
      {"WPL3 00 02 01 01", "truncated packed Weight-pool varint"},
      {"WPL3 00 00 00", "trailing bytes in packed Weight pool"},
      // A malformed weight body too: the trailing byte is reported first.
      {"WPL3 00 01 02 01 00 00", "trailing bytes in packed Weight pool"},
      {"WPL2 00 00 00 00", "trailing bytes in packed Weight pool"},
      {"WPL1 00 00 00", "trailing bytes in packed Weight pool"},
      // Token-set bodies.
      {"WPL3 01 12 02 00 FF FF FF FF 0F FF FF FF FF FF FF FF FF FF 01 00 00", "overflowing packed token-set range"},
      {"WPL3 01 07 01 80 80 80 80 10 00 00", "overflowing packed token-set start"},
      {"WPL3 01 09 02 00 FF FF FF FF 0F 00 00 00", "overflowing packed token-set start"},
      {"WPL3 01 07 01 FF FF FF FF 0F 01 00", "overflowing packed token-set end"},
      {"WPL3 01 02 00 00 00", "trailing bytes in packed token set"},
      {"WPL3 01 05 02 00 00 00 00 00", "packed token set has touching ranges"},
      {"WPL1 01 02 00 00 00 00 00", "packed token set has touching ranges"},
      // Geometries (format 2).
      {"WPL2 00 01 12 02 00 FF FF FF FF 0F FF FF FF FF FF FF FF FF FF 01 00 00", "overflowing packed weight geometry"},
      {"WPL2 00 01 07 01 80 80 80 80 10 00 00", "overflowing packed weight geometry start"},
      {"WPL2 00 01 07 01 FF FF FF FF 0F 01 00", "overflowing packed weight geometry end"},
      {"WPL2 00 01 02 00 00 00", "trailing bytes in packed weight geometry"},
      // Weight bodies.
      {"WPL3 00 01 00", "truncated packed Weight-pool tag"},
      {"WPL1 00 01", "truncated packed Weight-pool tag"},
      {"WPL3 00 01 01 02", "invalid packed Weight-pool tag"},
      {"WPL1 00 01 02", "invalid packed Weight-pool tag"},
      {"WPL3 00 01 02 01 00", "trailing bytes in packed full weight"},
      {"WPL3 00 01 03 00 00 00", "trailing bytes in packed empty weight"},
      {"WPL3 01 01 00 01 15 00 02 00 FF FF FF FF 0F 00 FF FF FF FF FF FF FF FF FF 01 00 00",
       "overflowing packed weight range"},
      {"WPL3 01 01 00 01 09 00 01 80 80 80 80 10 00 00", "overflowing packed weight start"},
      {"WPL3 01 01 00 01 09 00 01 FF FF FF FF 0F 01 00", "overflowing packed weight end"},
      {"WPL3 01 01 00 01 05 00 01 00 00 01", "invalid packed Weight-pool token-set index"},
      {"WPL3 01 01 00 01 06 00 01 00 00 00 00", "trailing bytes in packed weight"},
      {"WPL3 02 03 01 00 00 03 01 00 00 01 08 00 02 00 00 00 00 00 01",
       "packed weight has touching entries with equal token sets"},
      {"WPL2 00 00 01 02 00 00", "invalid packed Weight-pool geometry index"},
      {"WPL2 01 01 00 01 03 01 00 00 01 04 00 00 00 00", "trailing bytes in packed weight"},
      {"WPL2 00 01 01 00 01 03 00 00 00", "trailing bytes in packed empty weight"},
      {"WPL2 02 03 01 00 00 03 01 00 00 01 05 02 00 00 00 00 01 04 00 00 00 01",
       "packed weight has touching entries with equal token sets"},
  };
  for (const BadBlob& c : cases) {
    auto got = unpack_pooled_weights(hex(c.bytes));
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error(), c.message) << c.bytes;
  }
  // A range ending at 0xFFFFFFFF may close its list.
  auto last = unpack_pooled_weights(hex("WPL3 01 07 01 FF FF FF FF 0F 00 00"));
  ASSERT_TRUE(last) << last.error();
  // The largest u32 varint.
  std::size_t pos = 0;
  auto v = pooled_take_var_u32(hex("FF FF FF FF 0F"), pos);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0xFFFFFFFFu);
  EXPECT_EQ(pos, 5u);
}

TEST(PooledWeightCodec, ProfileLineOnSuccessOnly) {
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_SERIALIZATION", "");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(unpack_pooled_weights(hex(kExample)));
  ASSERT_FALSE(unpack_pooled_weights(hex("WPL3 00 00 00")));
  ASSERT_TRUE(unpack_pooled_weights(hex(kExampleV1)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[quenlor/profile][pooled_weight_load] format=WPL3 bytes=23 token_sets=1 token_ranges=2 weights=3 "
                     "weight_entries=1 token_sets_ms="),
            0u)
      << err;
  EXPECT_TRUE(test_support::contains_all(err, {"\n[quenlor/profile][pooled_weight_load] bytes=19 token_sets=1"}));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

// ---------------------------------------------------------------- runtime pool

std::vector<std::pair<std::uint32_t, std::uint32_t>> walk(const PackedRuntimePoolTokenSetRef& set) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  set.for_each_range([&](std::uint32_t s, std::uint32_t e) { out.emplace_back(s, e); });
  return out;
}

TEST(PackedRuntimeWeightPool, AnswersTheWorkedExampleInPlace) {
  auto pool = PackedRuntimeWeightPool::from_packed_bytes(hex(kExample));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(std::vector<PackedRuntimeTokenSpan>(pool->token_spans().begin(), pool->token_spans().end()),
            (std::vector<PackedRuntimeTokenSpan>{{6, 5}}));
  EXPECT_EQ(std::vector<PackedRuntimeWeightSpan>(pool->weight_spans().begin(), pool->weight_spans().end()),
            (std::vector<PackedRuntimeWeightSpan>{{13, 1, 0, true}, {15, 2, 0, false}, {18, 5, 1, false}}));
  const PackedRuntimePoolWeightRef w = pool->weight(2);
  for (std::uint32_t tsid : {3u, 4u, 5u}) {
    auto set = w.token_set_for_tsid(tsid);
    ASSERT_TRUE(set) << tsid;
    EXPECT_EQ(set->index(), 0u);
  }
  EXPECT_FALSE(w.token_set_for_tsid(2));
  EXPECT_FALSE(w.token_set_for_tsid(6));
  const auto entries = w.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start, 3u);
  EXPECT_EQ(entries[0].end, 5u);
  EXPECT_EQ(walk(entries[0].tokens), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 10}, {20, 22}}));
  for (std::uint32_t i : {0u, 1u}) {
    EXPECT_TRUE(pool->weight(i).entries().empty());
    EXPECT_FALSE(pool->weight(i).token_set_for_tsid(0xFFFFFFFFu));
  }
  EXPECT_THROW(pool->weight(3).entries(), InternalInvariantViolation);

  for (std::string_view old : {kExampleV1, kExampleV2}) {
    auto refused = PackedRuntimeWeightPool::from_packed_bytes(hex(old));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "packed runtime Weight pool requires WPL3");
  }
  // The count alone, with the weight bodies cut off.
  std::vector<std::uint8_t> cut = hex(kExample);
  cut.resize(13);
  auto count = PackedRuntimeWeightPool::peek_weight_count(cut);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 3u);
}

TEST(PackedRuntimeWeightPool, BodiesAreReadLenientlyAfterConstruction) {
  // Weight 0: one entry then a trailing byte; weight 1: a second entry
  // naming set 1 of 1.
  auto pool = PackedRuntimeWeightPool::from_packed_bytes(
      hex("WPL3 01 03 01 04 00 | 02 | 06 00 01 02 01 00 07 | 09 00 02 00 00 00 03 00 01 00"));
  ASSERT_TRUE(pool) << pool.error();
  auto lenient = pool->weight(0).entries();
  ASSERT_EQ(lenient.size(), 1u);
  EXPECT_EQ(walk(lenient[0].tokens), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 4}}));
  EXPECT_FALSE(unpack_pooled_weights(hex("WPL3 01 03 01 04 00 01 06 00 01 02 01 00 07")));
  EXPECT_EQ(pool->weight(1).entries().size(), 1u);
  EXPECT_TRUE(pool->weight(1).token_set_for_tsid(0));
  EXPECT_FALSE(pool->weight(1).token_set_for_tsid(4));
}

TEST(PackedRuntimeWeightPool, EveryConstructionMessage) {
  const BadBlob cases[] = {
      {"57 50 4C", "packed runtime Weight pool requires WPL3"},
      {"WPL2 00 00 00", "packed runtime Weight pool requires WPL3"},
      {"WPL3 01 05 00", "truncated packed Weight-pool token set"},
      {"WPL3 00 01 05 00", "truncated packed Weight-pool weight"},
      {"WPL3 00 01 00", "truncated packed Weight-pool tag"},
      {"WPL3 00 01 02 01 00", "trailing bytes in packed full weight"},
      {"WPL3 00 01 01 07", "invalid packed Weight-pool tag"},
      {"WPL3 00 00 00", "trailing bytes in packed Weight pool"},
      {"WPL3 00 01 01 00", "truncated packed Weight-pool varint"},
      {"WPL3 FF FF FF FF 10", "overflowing packed Weight-pool u32 varint"},
  };
  for (const BadBlob& c : cases) {
    auto got = PackedRuntimeWeightPool::from_packed_bytes(hex(c.bytes));
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error(), c.message) << c.bytes;
  }
  auto peek = PackedRuntimeWeightPool::peek_weight_count(hex("WPL3 01 05 00"));
  ASSERT_FALSE(peek);
  EXPECT_EQ(peek.error(), "truncated packed Weight-pool token set");
  // A count of 2^32 - 1 in a few bytes reserves nothing beyond the input.
  auto forged = PackedRuntimeWeightPool::from_packed_bytes(hex("WPL3 FF FF FF FF 0F 00"));
  ASSERT_FALSE(forged);
  auto forged_weights = unpack_pooled_weights(hex("WPL3 00 FF FF FF FF 0F 00"));
  ASSERT_FALSE(forged_weights);
  EXPECT_EQ(forged_weights.error(), "truncated packed Weight-pool varint");
}

}  // namespace pooled_codec_test
}  // namespace quenlor::weight
