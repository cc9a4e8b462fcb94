#include "quenlor/artifact_bytes/backing.h"

#include <gtest/gtest.h>

#include "quenlor/artifact_bytes/table.h"

namespace quenlor::artifact_bytes {
namespace {

TEST(ArtifactWindow, ReadsUnalignedLittleEndianAndRefusesWhatLeavesTheBacking) {
  // Byte 0 is padding so every u16 below starts at an odd offset.
  BackingRef backing = ArtifactBacking::from_vector({0xFF, 0x34, 0x12, 0x78, 0x56, 0x01});
  Window<std::uint16_t> w{backing, 1, 3};  // the third element would need byte 6
  EXPECT_EQ(w.get(0), 0x1234);
  EXPECT_EQ(w.get(1), 0x5678);
  EXPECT_EQ(w.get(2), std::nullopt);
  EXPECT_EQ(w.get(3), std::nullopt);
  EXPECT_FALSE(w.inside());
  EXPECT_EQ(w.raw_bytes(), std::nullopt);
  EXPECT_TRUE((Window<std::uint16_t>{backing, 1, 2}.inside()));
  // start + len * width overflows.
  EXPECT_FALSE((Window<std::uint32_t>{backing, UINT64_MAX - 1, 1}.inside()));
  EXPECT_FALSE((Window<std::uint32_t>{backing, 0, UINT64_MAX / 2}.inside()));
  EXPECT_EQ((Window<std::uint32_t>{backing, UINT64_MAX - 1, 1}.get(0)), std::nullopt);
}

TEST(ArtifactTable, BorrowsBytesAndLoadsWiderElements) {
  BackingRef backing = ArtifactBacking::from_vector({9, 1, 0, 0, 0, 2, 0, 0, 0});
  std::weak_ptr<const ArtifactBacking> weak = backing;
  std::optional<Table<std::uint8_t>> bytes = Table<std::uint8_t>::from_window({backing, 1, 4});
  std::optional<Table<std::uint32_t>> words = Table<std::uint32_t>::from_window({backing, 1, 2});
  ASSERT_TRUE(bytes && words);
  EXPECT_TRUE(bytes->is_borrowed());
  EXPECT_EQ(bytes->data(), backing->data() + 1);
  EXPECT_EQ(std::vector<std::uint32_t>(words->begin(), words->end()), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(Table<std::uint32_t>::from_window({backing, 6, 1}).has_value());
  backing.reset();
  // The borrowed table alone keeps the bytes alive.
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ((*bytes)[0], 1);
  bytes.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace quenlor::artifact_bytes
