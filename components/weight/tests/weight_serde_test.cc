// Weight forms inside records and the per-thread pooled contexts.
#include "quenlor/weight/weight_serde.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "quenlor/weight/pooled_codec.h"
#include "test_support.h"

namespace quenlor::weight {
namespace weight_serde_test {

using Bytes = std::vector<std::uint8_t>;
using testing::set_of;
using testing::weight_of;

Bytes written(const Weight& w) {
  Bytes out;
  base::RecordWriter writer(out);
  auto ok = write_weight(writer, w);
  EXPECT_TRUE(ok) << ok.error();
  return out;
}

Expected<Weight, std::string> read(const Bytes& bytes) {
  base::RecordReader reader(bytes);
  return read_weight(reader);
}

Bytes u32le(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

using test_support::violation_text;

TEST(WeightSerde, InlineForm) {
  const Weight w = weight_of({{3, 5, set_of({{10, 10}, {20, 22}})}});
  const Bytes expected = {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0x05, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0,
                          0x0A, 0, 0, 0, 0x0A, 0, 0, 0, 0x14, 0, 0, 0, 0x16, 0, 0, 0};
  ASSERT_EQ(expected.size(), 41u);
  EXPECT_EQ(written(w), expected);
  auto back = read(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ptr_key(), w.ptr_key()) << "the interned weight";

  const Bytes full = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(written(Weight::all()), full);
  EXPECT_EQ(written(Weight::empty()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A full flag with entries reads as the full weight, entries unchecked.
  Bytes full_with_entry = {1, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto f = read(full_with_entry);
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->is_full());
  // Entries without tokens are dropped.
  auto dropped = weight_from_serde_entries({{{0, 3}, {}}, {{5, 5}, {}}});
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->is_empty());
  auto kept = weight_from_serde_entries({{{0, 3}, {}}, {{3, 5}, {{10, 10}, {20, 22}}}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, w);
  EXPECT_EQ(w.to_serde(), (WeightSerde{false, {{{3, 5}, {{10, 10}, {20, 22}}}}}));
  EXPECT_EQ(Weight::all().to_serde(), (WeightSerde{true, {}}));
}

TEST(WeightSerde, InlineRefusals) {
  const std::pair<std::vector<WeightSerdeEntry>, const char*> bad[] = {
      {{{{0, 0}, {{5, 4}}}}, "inline Weight token ranges must ascend without touching"},
      {{{{0, 0}, {{1, 2}, {3, 4}}}}, "inline Weight token ranges must ascend without touching"},
      {{{{0, 0}, {{5, 6}, {1, 2}}}}, "inline Weight token ranges must ascend without touching"},
      {{{{2, 1}, {{1, 2}}}}, "inline Weight entries must ascend without overlapping"},
      {{{{0, 3}, {{1, 2}}}, {{3, 4}, {{7, 7}}}}, "inline Weight entries must ascend without overlapping"},
      {{{{0, 3}, {{1, 2}}}, {{4, 4}, {{1, 2}}}}, "inline Weight has touching entries with equal token sets"},
  };
  for (const auto& [entries, message] : bad) {
    auto got = weight_from_serde_entries(entries);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error(), message);
  }
  auto flag = read({2, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error(), "invalid value: integer `2`, expected a bool");
  auto short_input = read({0, 1, 0, 0, 0, 0, 0, 0, 0, 3});
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error(), base::RecordReader::UNEXPECTED_END);
  // A forged count reserves little and fails at the end of the input.
  auto forged = read({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), base::RecordReader::UNEXPECTED_END);
}

TEST(WeightSerde, IdentityMapEncoder) {
  const Weight a = weight_of({{0, 0, set_of({{1, 1}})}});
  const Weight b = weight_of({{1, 1, set_of({{2, 2}})}});
  // Equal to a, another object.
  const Weight a_copy = (*unpack_pooled_weights(pack_pooled_weights({a})))[0];
  ASSERT_EQ(a_copy, a);
  ASSERT_NE(a_copy.ptr_key(), a.ptr_key());
  EXPECT_FALSE(pooled_weight_serde_encode_enabled());
  begin_pooled_weight_serde_encode(std::vector<Weight>{a, b});
  EXPECT_TRUE(pooled_weight_serde_encode_enabled());
  EXPECT_EQ(written(a), u32le(0));
  EXPECT_EQ(written(b), u32le(1));
  Bytes out;
  base::RecordWriter writer(out);
  auto missing = write_weight(writer, a_copy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Weight missing from active pooled serialization context");
  end_pooled_weight_serde_encode();
  EXPECT_FALSE(pooled_weight_serde_encode_enabled());

  begin_pooled_weight_serde_encode(std::vector<Weight>{a, b, a});
  EXPECT_EQ(written(a), u32le(2));
  end_pooled_weight_serde_encode();
}

TEST(WeightSerde, ReadyListEncoder) {
  begin_pooled_weight_serde_encode_ids({7, 3});
  EXPECT_EQ(written(Weight::all()), u32le(7));
  EXPECT_EQ(written(Weight::empty()), u32le(3));
  Bytes out;
  base::RecordWriter writer(out);
  auto used_up = write_weight(writer, Weight::all());
  ASSERT_FALSE(used_up);
  EXPECT_EQ(used_up.error(), "Weight missing from active pooled serialization context");
  end_pooled_weight_serde_encode();

  EXPECT_EQ(violation_text([] {
              begin_pooled_weight_serde_encode_ids({7, 3});
              Bytes o;
              base::RecordWriter w(o);
              (void)write_weight(w, Weight::all());
              end_pooled_weight_serde_encode();
            }),
            "packed Weight encode visitation count mismatch");
  EXPECT_FALSE(pooled_weight_serde_encode_enabled()) << "removed before the stop";
}

TEST(WeightSerde, DecodeTableAndDeferredIndices) {
  const Weight a = weight_of({{0, 0, set_of({{1, 1}})}});
  const Weight b = weight_of({{1, 1, set_of({{2, 2}})}});
  begin_pooled_weight_serde_decode({a, b});
  EXPECT_TRUE(pooled_weight_serde_decode_enabled());
  auto second = read(u32le(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ptr_key(), b.ptr_key());
  auto past = read(u32le(2));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "invalid pooled Weight index");
  auto cut = read({1, 0, 0});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), base::RecordReader::UNEXPECTED_END);
  end_pooled_weight_serde_decode();
  EXPECT_FALSE(pooled_weight_serde_decode_enabled());

  begin_pooled_weight_serde_deferred_decode(5);
  for (std::uint32_t i : {4u, 0u, 4u}) {
    auto placeholder = read(u32le(i));
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->is_empty());
  }
  auto beyond = read(u32le(5));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "invalid deferred pooled Weight index");
  end_pooled_weight_serde_decode();
  EXPECT_EQ(take_pooled_weight_serde_deferred_ids(), (std::vector<std::uint32_t>{4, 0, 4}));
  EXPECT_TRUE(take_pooled_weight_serde_deferred_ids().empty());
}

TEST(WeightSerde, ContextsDoNotNestAndStayOnTheirThread) {
  struct Begin {
    void (*begin)();
    void (*end)();
    const char* message;
  };
  const Begin begins[] = {
      {[] { begin_pooled_weight_serde_encode(std::vector<Weight>{}); }, end_pooled_weight_serde_encode,
       "pooled Weight encode context must not nest"},
      {[] { begin_pooled_weight_serde_encode_ids({}); }, end_pooled_weight_serde_encode,
       "pooled Weight encode context must not nest"},
      {[] { begin_pooled_weight_serde_decode({}); }, end_pooled_weight_serde_decode,
       "pooled Weight decode context must not nest"},
      {[] { begin_pooled_weight_serde_deferred_decode(1); }, end_pooled_weight_serde_decode,
       "deferred pooled Weight decode context must not nest"},
  };
  for (const Begin& b : begins) {
    b.begin();
    EXPECT_EQ(violation_text(b.begin), b.message);
    bool other_thread_ok = false;
    std::thread([&] {
      other_thread_ok = !pooled_weight_serde_encode_enabled() && !pooled_weight_serde_decode_enabled() &&
                        violation_text(b.begin).empty();
      b.end();
    }).join();
    EXPECT_TRUE(other_thread_ok) << b.message;
    b.end();
  }
}

}  // namespace weight_serde_test
}  // namespace quenlor::weight
