// The token-mask cache writer: which form each cache shape gets at the
// size limits, the shared seed masks of the compact tail, byte-identical
// saves whatever the seed map's bucket order, and the cache-size lines.
#include "runtime/save/token_mask_cache_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quenlor/artifact_bytes/backing.h"
#include "runtime/save/tests/token_mask_cache_fixture.h"

namespace quenlor::runtime::save {
namespace token_mask_cache_writer_test {

using tmc_fixture::Shape;
using tmc_fixture::synthetic;

std::string magic_of(const Bytes& b) { return b.size() < 4 ? std::string() : std::string(b.begin(), b.begin() + 4); }

// 1,023 groups of 512-word rows: exactly 524,288 prefix words. A tail of
// one seed of k words is 72 + 8k bytes, so the fast section is
// 2,101,344 + 8k bytes.
constexpr std::uint64_t kFastFixed = 24 + 72 + 4 * 1024 + 4 * 1024 * 512;
constexpr std::uint64_t kFourMiBSeedWords = (4'194'304 - kFastFixed) / 8;
// 1,024 groups: 16 + 4,096 + 6P bytes of "TWS1"; P = 86,696 fills 512 KiB.
constexpr std::uint64_t kFullSparsePairs = (524'288 - 16 - 4 * 1024) / 6;

TEST(TokenMaskCacheWriter, FormsAtTheSizeLimits) {
  struct Case {
    const char* name;
    Shape shape;
    const char* magic;  // "" for an empty section
    std::uint64_t size;  // 0: not checked
  };
  const Case cases[] = {
      {"ten seeds", {.pairs = 5, .seeds = 10}, "TMC6", 0},
      {"63 seeds", {.pairs = 5, .seeds = 63}, "TMC6", 0},
      {"64 seeds", {.pairs = 5, .seeds = 64}, "TMC7", 0},
      {"prefix words at the cap", {.groups = 1023, .width = 512}, "TMC6", kFastFixed - 72 + 56},
      {"prefix words past the cap", {.groups = 1024, .width = 512}, "TWS1", 16 + 4 * 1024},
      {"fast form of 4 MiB", {.groups = 1023, .width = 512, .seeds = 1, .seed_words = kFourMiBSeedWords}, "TMC6",
       4'194'304},
      {"fast form past 4 MiB", {.groups = 1023, .width = 512, .seeds = 1, .seed_words = kFourMiBSeedWords + 1},
       "TWS1", 16 + 4 * 1023},
      {"word-sparse form of 512 KiB", {.groups = 1024, .width = 512, .pairs = kFullSparsePairs}, "TWS1", 524'288},
      {"word-sparse form past 512 KiB", {.groups = 1024, .width = 512, .pairs = kFullSparsePairs + 1}, "", 0},
      {"G prefix rows", {.pairs = 5, .prefix_rows = 2}, "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes out = encode_token_mask_cache(synthetic(k.shape));
    EXPECT_EQ(magic_of(out), k.magic);
    if (k.size != 0) EXPECT_EQ(out.size(), k.size);
    // Fast forms end on a whole word: the prefix rows start on one.
    if (std::string(k.magic).starts_with("TMC")) EXPECT_EQ(out.size() % 4, 0u);
  }
}

TEST(TokenMaskCacheWriter, CachesOffTheConstraintsDimensionsSaveNothing) {
  Constraint c = synthetic({.pairs = 5});
  c.static_tables.token_mask_caches.all_tokens_buf_mask.push_back(0);
  EXPECT_TRUE(encode_token_mask_cache(c).empty());
  c = synthetic({.pairs = 5});
  c.static_tables.token_mask_caches.word_group_sparse_masks.pop_back();
  EXPECT_TRUE(encode_token_mask_cache(c).empty());
  EXPECT_TRUE(encode_word_sparse_token_mask_cache(c).empty());
  c = synthetic({.pairs = 5});
  c.static_tables.internal_token_buf_masks.clear();
  c.static_tables.token_mask_caches.internal_token_buf_offsets.pop_back();
  EXPECT_TRUE(encode_token_mask_cache(c).empty());
}

TEST(TokenMaskCacheWriter, CompactTailSharesEqualSeedMasks) {
  const Constraint c = synthetic({.pairs = 5, .seeds = 64, .seed_words = 3, .distinct_seed_masks = 2});
  const Bytes out = encode_token_mask_cache(c);
  ASSERT_EQ(magic_of(out), "TMC7");
  std::uint32_t tail_len = 0;
  std::memcpy(&tail_len, out.data() + 4, 4);
  base::RecordReader reader(ByteView(out).subspan(24, tail_len));
  auto tail = read_token_mask_cache_irregular_v5(reader);
  ASSERT_TRUE(tail) << tail.error();
  ASSERT_EQ(tail->seeds.masks.size(), 2u);
  EXPECT_EQ(*tail->seeds.masks[0], Words(3, 1));
  EXPECT_EQ(*tail->seeds.masks[1], Words(3, 2));
  ASSERT_EQ(tail->seeds.entries.size(), 64u);
  for (std::uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(tail->seeds.entries[i], (std::array<std::uint32_t, 3>{i, 3 * i, i % 2}));
  }
  auto map = std::move(*tail).into_irregular();
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->seed_terminal_dense.size(), 64u);
  // Entries naming one mask share it.
  EXPECT_EQ(map->seed_terminal_dense.at({0, 0}).get(), map->seed_terminal_dense.at({2, 6}).get());
}

TEST(TokenMaskCacheWriter, SeedMapOrderDoesNotReachTheBytes) {
  for (std::size_t seeds : {10, 80}) {
    Constraint a = synthetic({.pairs = 5, .seeds = seeds});
    Constraint b = synthetic({.pairs = 5});
    auto tables = std::make_shared<static_mask::StaticMaskTables>(*b.static_tables.static_mask_tables);
    tables->seed_terminal_dense.reserve(4096);
    for (const auto& [key, mask] : a.static_tables.static_mask_tables->seed_terminal_dense) {
      tables->seed_terminal_dense[key] = mask;
    }
    b.static_tables.static_mask_tables = std::move(tables);
    EXPECT_EQ(encode_token_mask_cache(a), encode_token_mask_cache(b));
  }
}

TEST(TokenMaskCacheWriter, CacheSizeLinesCountTheRecords) {
  Constraint c = synthetic({.pairs = 5});
  c.static_tables.token_mask_caches.heavy_token_dense_masks = {std::nullopt, DenseRow(4, 1)};
  c.static_tables.token_mask_caches.heavy_token_indices = {1};
  ::testing::internal::CaptureStderr();
  print_runtime_mask_cache_sizes(c, diag::Sink::when(true));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  // Two groups of 64 tokens with 3 and 2 pairs; three 4-word prefix rows.
  EXPECT_NE(lines.find("[quenlor/profile][runtime_mask_cache_sizes] word_sparse=54 word_prefix=76 "
                       "word_sparse_prefix=8 pair=28 quad=28 super=28 mega=28 giga=28 all=24 heavy=34 flat=8 "
                       "offsets=524 op_costs=8 word_costs=8\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[quenlor/profile][runtime_mask_cache_candidate] ms="), std::string::npos);
  EXPECT_NE(lines.find(" bytes=924\n"), std::string::npos) << lines;
}

}  // namespace token_mask_cache_writer_test
}  // namespace quenlor::runtime::save
