// Reading and installing the token-mask cache section: every reader
// message on a crafted section, the leading pad, in-place prefix rows and
// the cases that copy them, the parallel row decode, and installs that
// leave a static constraint with the caches (and masks) of its compile.
#include "runtime/load/token_mask_cache_section.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <oneapi/tbb/task_arena.h>

#include <cstring>
#include <map>
#include <string>

#include "quenlor/constraint.h"
#include "quenlor/grammar.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/state.h"
#include "runtime/save/tests/token_mask_cache_fixture.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime::load {
namespace token_mask_cache_reader_test {

using artifact_bytes::ArtifactBacking;
using artifact_bytes::BackingRef;
using save::Bytes;
using save::tmc_fixture::synthetic;

void put32(Bytes& b, std::uint32_t v) { artifact_bytes::store_le(b, v); }
void put_at32(Bytes& b, std::size_t at, std::uint32_t v) { artifact_bytes::store_le_at(b.data() + at, v); }

void put_pairs(Bytes& b, const std::vector<SparseMaskRow>& groups) {
  for (const SparseMaskRow& g : groups) {
    for (const SparseMaskEntry& e : g) {
      artifact_bytes::store_le(b, e.word);
      artifact_bytes::store_le(b, e.bits);
    }
  }
}

void put_offsets(Bytes& b, const std::vector<std::uint32_t>& offsets) {
  for (std::uint32_t o : offsets) put32(b, o);
}

std::vector<std::uint32_t> running_offsets(const std::vector<SparseMaskRow>& groups) {
  std::vector<std::uint32_t> out{0};
  for (const SparseMaskRow& g : groups) out.push_back(out.back() + static_cast<std::uint32_t>(g.size()));
  return out;
}

// A fast section laid out by hand; `offsets` replace the running counts.
Bytes fast_section(const char* magic, const Bytes& tail, std::uint32_t width, const std::vector<SparseMaskRow>& groups,
                   std::optional<std::vector<std::uint32_t>> offsets = std::nullopt) {
  const auto g = static_cast<std::uint32_t>(groups.size());
  const std::vector<std::uint32_t> offs = offsets.value_or(running_offsets(groups));
  Bytes b(magic, magic + 4);
  put32(b, static_cast<std::uint32_t>(tail.size()));
  put32(b, width);
  put32(b, g);
  put32(b, offs.back());
  put32(b, g + 1);
  b.insert(b.end(), tail.begin(), tail.end());
  put_offsets(b, offs);
  put_pairs(b, groups);
  if (magic[3] == '6' || magic[3] == '7') b.resize((b.size() + 3) / 4 * 4, 0);
  for (std::uint32_t w = 0; w < (g + 1) * width; ++w) put32(b, 0x01010101u * w);
  return b;
}

Bytes tws1_section(const std::vector<SparseMaskRow>& groups,
                   std::optional<std::vector<std::uint32_t>> offsets = std::nullopt) {
  const std::vector<std::uint32_t> offs = offsets.value_or(running_offsets(groups));
  Bytes b{'T', 'W', 'S', '1'};
  put32(b, static_cast<std::uint32_t>(groups.size()));
  put32(b, offs.back());
  put_offsets(b, offs);
  put_pairs(b, groups);
  return b;
}

Bytes tmc3_section(const save::TokenMaskCacheTail& tail, std::uint32_t width, std::uint32_t rows) {
  Bytes record;
  save::write_token_mask_cache_tail(tail, record);
  Bytes b{'T', 'M', 'C', '3'};
  put32(b, static_cast<std::uint32_t>(record.size()));
  put32(b, width);
  put32(b, rows);
  b.insert(b.end(), record.begin(), record.end());
  for (std::uint32_t w = 0; w < rows * width; ++w) put32(b, w);
  return b;
}

Bytes irregular_tail() {
  Bytes out;
  save::write_token_mask_cache_irregular({}, out);
  return out;
}

Bytes v5_tail(std::vector<std::array<std::uint32_t, 3>> entries) {
  save::TokenMaskCacheIrregularV5 t;
  t.seeds.masks = {std::make_shared<const static_mask::Words>(2, 7)};
  t.seeds.entries = std::move(entries);
  Bytes out;
  save::write_token_mask_cache_irregular_v5(t, out);
  return out;
}

const std::vector<SparseMaskRow> kGroups = {{{0, 1}, {3, 2}}, {{1, 4}}};

std::string decode_error(const Bytes& section, const BackingRef& backing = nullptr, std::uint64_t base = 0) {
  auto r = decode_token_mask_cache_impl(section, backing, base);
  return r ? std::string("ok") : r.error();
}

Bytes with(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}
Bytes header_only(const char* magic, std::uint32_t groups, std::uint32_t width, std::uint32_t rows) {
  Bytes b(magic, magic + 4);
  for (std::uint32_t v : {0u, width, groups, 0u, rows}) put32(b, v);
  return b;
}

TEST(TokenMaskCacheReader, MessagesOfCraftedSections) {
  const Bytes tmc6 = fast_section("TMC6", irregular_tail(), 4, kGroups);
  // Pairs end at 24 + 56 + 12 + 18 = 110: two pad bytes before the rows.
  ASSERT_EQ(irregular_tail().size(), 56u);
  const Bytes tail = irregular_tail();
  const Bytes short_tail = fast_section("TMC6", Bytes(tail.begin(), tail.end() - 8), 4, kGroups);
  Bytes huge_count = tmc6;
  artifact_bytes::store_le_at(huge_count.data() + 24 + 8, std::uint64_t{1} << 60);  // seed entries
  save::TokenMaskCacheTail legacy;
  legacy.word_group_sparse_masks = kGroups;
  Bytes tmc3 = tmc3_section(legacy, 4, 3);
  Bytes tmc3_cut = tmc3;
  put_at32(tmc3_cut, 4, static_cast<std::uint32_t>(tmc3.size()));
  const std::vector<SparseMaskRow> out_of_range = {{{4, 1}}};
  struct Case {
    const char* name;
    Bytes section;
    std::string message;
  };
  const Case cases[] = {
      {"three bytes", {'T', 'M', 'C'}, "invalid token-mask cache header"},
      {"unknown magic", Bytes{'T', 'M', 'C', '8', 0, 0, 0, 0}, "invalid token-mask cache header"},
      {"short TMC3", Bytes(tmc3.begin(), tmc3.begin() + 12), "invalid token-mask cache header"},
      {"pad not zero", [&] {
         Bytes b{1, 0};
         b.insert(b.end(), tmc6.begin(), tmc6.end());
         return b;
       }(), "invalid token-mask cache header"},
      {"short TWS1", Bytes{'T', 'W', 'S', '1', 0, 0, 0, 0}, "invalid sparse word-group cache header"},
      {"TWS1 one byte long", [] {
         Bytes b = tws1_section(kGroups);
         b.push_back(0);
         return b;
       }(), "invalid sparse word-group cache length"},
      {"TWS1 offsets 0 5 3 7", tws1_section({{}, {}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}},
                                            std::vector<std::uint32_t>{0, 5, 3, 7}),
       "invalid sparse word-group cache offsets"},
      {"TMC3 tail past the end", tmc3_cut, "truncated token-mask cache tail"},
      {"TMC3 one byte long", [&] {
         Bytes b = tmc3;
         b.push_back(0);
         return b;
       }(), "trailing bytes in token-mask cache"},
      {"short fast header", Bytes(tmc6.begin(), tmc6.begin() + 23), "invalid fast token-mask cache header"},
      {"R = G + 2", header_only("TMC6", 2, 4, 4), "fast token-mask prefix row count mismatch"},
      {"2^64 prefix words", header_only("TMC6", 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF),
       "fast token-mask prefix bytes overflow"},
      {"2^62 - 1 prefix words", header_only("TMC7", 2147483648u, 2147483647u, 2147483649u),
       "fast token-mask cache length overflow"},
      {"fast one word long", [&] {
         Bytes b = tmc6;
         b.insert(b.end(), 4, 0);
         return b;
       }(), "invalid fast token-mask cache length"},
      {"padding byte set", with(tmc6, 111, 1), "invalid fast token-mask prefix padding"},
      {"record cut", short_tail, "unexpected end of input"},
      {"2^60 seed entries", huge_count, "unexpected end of input"},
      {"offsets 0 5 3 7",
       fast_section("TMC6", irregular_tail(), 4, {{}, {}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}},
                    std::vector<std::uint32_t>{0, 5, 3, 7}),
       "invalid fast token-mask sparse offsets"},
      {"word index = width", fast_section("TMC4", irregular_tail(), 4, out_of_range),
       "fast token-mask sparse word out of range"},
      {"seed mask id 1 of 1", fast_section("TMC7", v5_tail({{0, 0, 1}}), 4, kGroups),
       "token-mask seed mask id is out of range"},
      {"seed key twice", fast_section("TMC5", v5_tail({{2, 3, 0}, {2, 3, 0}}), 4, kGroups),
       "duplicate token-mask seed key"},
  };
  for (const Case& k : cases) EXPECT_EQ(decode_error(k.section), k.message) << k.name;

  // What the checks let through.
  EXPECT_EQ(decode_error(tws1_section(out_of_range)), "ok");  // word indices are the fast forms' check
  EXPECT_EQ(decode_error(fast_section("TMC6", irregular_tail(), 4, {{}, {{0, 1}}, {}})), "ok");  // empty groups
  EXPECT_EQ(decode_error(fast_section("TMC7", v5_tail({{0, 0, 0}, {1, 0, 0}}), 4, kGroups)), "ok");
  EXPECT_EQ(decode_error(tmc3), "ok");
  Bytes padded{0, 0};
  padded.insert(padded.end(), tmc6.begin(), tmc6.end());
  EXPECT_EQ(decode_error(padded), "ok");

  // The backed prefix offset, and the leaf's backing check.
  const BackingRef backing = ArtifactBacking::from_vector(tmc6);
  EXPECT_EQ(decode_error(tmc6, backing, ~std::uint64_t{0} - 50), "fast token-mask backed prefix offset overflow");
  EXPECT_THROW((void)decode_token_mask_cache_impl(padded, backing, ~std::uint64_t{0}), InternalInvariantViolation);
  auto leaf = decode_token_mask_cache_section(tmc6, backing);
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error(), "token-mask cache section does not belong to artifact backing");
  auto none = decode_token_mask_cache_section({}, backing);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(TokenMaskCacheReader, CopiedRowsAndTheirMessages) {
  const Bytes words(4 * 12, 1);
  struct Case {
    const char* name;
    std::uint64_t pos, rows, width;
    std::string message;  // "ok": read
  };
  const Case cases[] = {
      {"rows", 0, 3, 4, "ok"},
      {"no rows", 0, 0, 4, "ok"},
      {"row past the end", 4, 3, 4, "truncated token-mask prefix row"},
      {"row offset overflow", ~std::uint64_t{0} - 3, 1, 4, "token-mask prefix row offset overflow"},
      {"row of 2^62 words", 0, 1, std::uint64_t{1} << 62, "token-mask prefix row byte length overflow"},
      {"flat past the end", 0, 2, 65536, "truncated token-mask prefix"},
      {"flat offset overflow", ~std::uint64_t{0} - 3, 2, 65536, "token-mask prefix offset overflow"},
      {"2^32 empty rows", 0, std::uint64_t{1} << 32, 0, "ok"},
  };
  for (const Case& k : cases) {
    std::uint64_t pos = k.pos;
    auto rows = decode_cache_u32_rows(words, pos, k.rows, k.width);
    EXPECT_EQ(rows ? std::string("ok") : rows.error(), k.message) << k.name;
    if (rows) {
      EXPECT_EQ(rows->rows(), k.rows) << k.name;
      EXPECT_EQ(pos, k.pos + 4 * k.rows * k.width) << k.name;
    }
  }
  // 131,072 words or more: one allocation.
  const Bytes big(4 * 131072, 2);
  std::uint64_t pos = 0;
  auto flat = decode_cache_u32_rows(big, pos, 2, 65536);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->storage(), DenseBufMaskRows::Storage::Flat);
  EXPECT_EQ(flat->row(1)[65535], 0x02020202u);
  pos = 0;
  auto per_row = decode_cache_u32_rows(big, pos, 2, 65535);
  ASSERT_TRUE(per_row);
  EXPECT_EQ(per_row->storage(), DenseBufMaskRows::Storage::Rows);
}

// A TMC6 section placed `lead` bytes into a backing buffer, which starts
// on a 16-byte boundary; the section slice and the backing.
std::pair<ByteView, BackingRef> placed(const Bytes& section, std::size_t lead, std::size_t pad = 0) {
  Bytes buffer(lead, 0xEE);
  buffer.insert(buffer.end(), pad, 0);
  buffer.insert(buffer.end(), section.begin(), section.end());
  BackingRef backing = ArtifactBacking::from_vector(std::move(buffer));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(backing->data()) % 16, 0u);
  return {backing->bytes().subspan(lead), backing};
}

DenseBufMaskRows::Storage prefix_storage_of(ByteView section, const BackingRef& backing,
                                            const SerializationSettings& settings = {}) {
  auto decoded = decode_token_mask_cache_section(section, backing, settings);
  EXPECT_TRUE(decoded) << decoded.error();
  if (!decoded || !decoded->has_value()) return DenseBufMaskRows::Storage::Rows;
  const auto& fast = std::get<TokenMaskCacheArtifact::Fast>((*decoded)->value);
  EXPECT_EQ(fast.word_group_sparse_masks, kGroups);
  for (std::uint32_t w = 0; w < 12; ++w) EXPECT_EQ(fast.prefix_rows.row(w / 4)[w % 4], 0x01010101u * w);
  return fast.prefix_rows.storage();
}

TEST(TokenMaskCacheReader, PrefixRowsViewedInPlaceOrCopied) {
  using Storage = DenseBufMaskRows::Storage;
  const Bytes tmc6 = fast_section("TMC6", irregular_tail(), 4, kGroups);
  {
    auto [section, backing] = placed(tmc6, 8);
    EXPECT_EQ(prefix_storage_of(section, backing), Storage::Backed);
    auto decoded = decode_token_mask_cache_section(section, backing);
    const auto& rows = std::get<TokenMaskCacheArtifact::Fast>((*decoded)->value).prefix_rows;
    const std::uint8_t* first = backing->data() + 8 + tmc6.size() - 48;
    EXPECT_EQ(rows.backed()->data(), first);
  }
  // Two pad bytes before a magic at a 4-byte address.
  {
    auto [section, backing] = placed(tmc6, 2, 2);
    EXPECT_EQ(prefix_storage_of(section, backing), Storage::Backed);
  }
  // A magic at an address of 2 mod 4: the rows are copied, the decode holds.
  {
    auto [section, backing] = placed(tmc6, 2);
    EXPECT_EQ(prefix_storage_of(section, backing), Storage::Rows);
  }
  // No backing, the older unpadded form, or the switch: copies.
  EXPECT_EQ(prefix_storage_of(tmc6, nullptr), Storage::Rows);
  {
    auto [section, backing] = placed(fast_section("TMC4", irregular_tail(), 4, kGroups), 8);
    EXPECT_EQ(prefix_storage_of(section, backing), Storage::Rows);
  }
  {
    SerializationSettings materialize;
    materialize.materialize_tmc_prefix = true;
    auto [section, backing] = placed(tmc6, 8);
    EXPECT_EQ(prefix_storage_of(section, backing, materialize), Storage::Rows);
  }
}

TEST(TokenMaskCacheReader, ParallelRowDecodeKeepsGroupOrder) {
  std::vector<SparseMaskRow> groups(300);
  for (std::uint16_t g = 0; g < 300; ++g) {
    for (std::uint16_t i = 0; i <= g % 5; ++i) groups[g].push_back({static_cast<std::uint16_t>((g + i) % 8), g + 1u});
  }
  std::vector<SparseMaskRow> bad = groups;
  bad[250].push_back({8, 1});
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto decoded = decode_token_mask_cache_impl(fast_section("TMC6", irregular_tail(), 8, groups), nullptr, 0);
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(std::get<TokenMaskCacheArtifact::Fast>(decoded->value).word_group_sparse_masks, groups);
      EXPECT_EQ(decode_error(fast_section("TMC6", irregular_tail(), 8, bad)),
                "fast token-mask sparse word out of range");
    });
  }
}

TEST(TokenMaskCacheReader, ProfileLinesOfTheCodec) {
  // Two groups with 3 and 2 pairs, three rows of 4 words.
  const Bytes section = save::encode_token_mask_cache(synthetic({.pairs = 5}));
  save::TokenMaskCacheTail legacy;
  const Bytes tmc3 = tmc3_section(legacy, 4, 3);
  SerializationSettings profile;
  profile.profile = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(save::encode_token_mask_cache(synthetic({.pairs = 5}), diag::Sink::when(true)), section);
  EXPECT_TRUE(decode_token_mask_cache_impl(section, nullptr, 0, profile).has_value());
  EXPECT_TRUE(decode_token_mask_cache_impl(tmc3, nullptr, 0, profile).has_value());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const auto has = [&](const std::string& a, const std::string& b) {
    const std::size_t at = lines.find(a);
    return at != std::string::npos && lines.find(b, at) < lines.find('\n', at);
  };
  EXPECT_TRUE(has("[quenlor/profile][token_mask_cache_encode] tail_ms=",
                  " tail_bytes=56 word_sparse_bytes=42 prefix_bytes=48 total_bytes=" + std::to_string(section.size())))
      << lines;
  EXPECT_TRUE(has("[quenlor/profile][constraint_save_section] name=token_mask_cache ms=",
                  " bytes=" + std::to_string(section.size())))
      << lines;
  EXPECT_TRUE(has("[quenlor/profile][token_mask_cache_decode] tail_ms=",
                  " tail_bytes=56 word_sparse_bytes=42 prefix_bytes=48"))
      << lines;
  EXPECT_TRUE(has(" prefix_ms=", " tail_bytes=144 prefix_bytes=48")) << lines;  // "TMC3"
}

// ---- Installs.

// Every string of one to three letters of "abcdef", and " ": some 260
// tokens in 9 mask words.
struct Fixture {
  Vocab vocab;
  std::map<std::string, TokenId> ids;
  std::vector<std::string> words;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    std::vector<std::pair<TokenId, std::string>> tokens;
    const std::string letters = "abcdef";
    const auto add = [&](std::string s) {
      out.ids[s] = static_cast<TokenId>(tokens.size());
      tokens.emplace_back(static_cast<TokenId>(tokens.size()), std::move(s));
    };
    add(" ");
    for (char a : letters) {
      add(std::string(1, a));
      for (char b : letters) {
        add(std::string{a, b});
        for (char c : letters) {
          add(std::string{a, b, c});
          if ((a + b + c) % 3 == 0) out.words.push_back(std::string{a, b, c});
        }
      }
    }
    out.vocab = Vocab::create(tokens);
    return out;
  }();
  return f;
}

// About 70 three-letter words and names "f...": more than one word group,
// heavy tokens, sliding rows and seed masks.
Constraint compile_static() {
  std::string words;
  for (std::size_t i = 0; i < fixture().words.size(); ++i) words += (i ? " | \"" : "\"") + fixture().words[i] + "\"";
  const std::string grammar = "start: item (\" \" item)*\nitem: w | N\nw: " + words + "\nN: /f[a-f]*/\n";
  BuildOptions options;
  options.optimization = Optimization::Auto;
  Result<Constraint> compiled = Grammar(GrammarSourceKind::Lark, grammar).compile_with(fixture().vocab, options);
  if (!compiled) throw std::runtime_error(compiled.error().message());
  return std::move(*compiled);
}

std::vector<std::vector<std::uint32_t>> row_contents(const DenseBufMaskRows& rows) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < rows.rows(); ++i) out.push_back(rows.row(i).to_vector());
  return out;
}

std::map<std::pair<std::uint32_t, std::uint32_t>, static_mask::Words> seed_contents(
    const static_mask::StaticMaskTables& t) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, static_mask::Words> out;
  for (const auto& [key, mask] : t.seed_terminal_dense) out[key] = *mask;
  return out;
}

void expect_same_caches(const Constraint& got, const Constraint& want) {
  const TokenMaskCaches& a = got.static_tables.token_mask_caches;
  const TokenMaskCaches& b = want.static_tables.token_mask_caches;
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.internal_token_buf_flat, b.internal_token_buf_flat);
  EXPECT_EQ(a.internal_token_buf_offsets, b.internal_token_buf_offsets);
  EXPECT_EQ(a.word_group_sparse_masks, b.word_group_sparse_masks);
  EXPECT_EQ(a.word_group_sparse_total_entries, b.word_group_sparse_total_entries);
  EXPECT_EQ(a.word_group_sparse_max_entries, b.word_group_sparse_max_entries);
  EXPECT_EQ(a.word_group_sparse_prefix_entries, b.word_group_sparse_prefix_entries);
  EXPECT_EQ(row_contents(a.word_group_prefix_buf_masks), row_contents(b.word_group_prefix_buf_masks));
  for (auto member : {&TokenMaskCaches::pair_word_group_buf_masks, &TokenMaskCaches::quad_word_group_buf_masks,
                      &TokenMaskCaches::super_word_group_buf_masks, &TokenMaskCaches::mega_word_group_buf_masks,
                      &TokenMaskCaches::giga_word_group_buf_masks}) {
    EXPECT_EQ(row_contents(a.*member), row_contents(b.*member));
  }
  EXPECT_EQ(a.quad_group_sparse_masks, b.quad_group_sparse_masks);
  EXPECT_EQ(a.byte_group_sparse_masks, b.byte_group_sparse_masks);
  EXPECT_EQ(a.quad_group_dense_masks, b.quad_group_dense_masks);
  EXPECT_EQ(a.byte_group_dense_masks, b.byte_group_dense_masks);
  EXPECT_EQ(a.heavy_token_dense_masks, b.heavy_token_dense_masks);
  EXPECT_EQ(a.all_tokens_buf_mask, b.all_tokens_buf_mask);
  EXPECT_EQ(a.internal_token_buf_op_costs, b.internal_token_buf_op_costs);
  EXPECT_EQ(a.word_group_buf_op_costs, b.word_group_buf_op_costs);
  EXPECT_EQ(a.total_internal_buf_cost, b.total_internal_buf_cost);
  EXPECT_EQ(a.heavy_total_cost, b.heavy_total_cost);
  EXPECT_EQ(a.light_avg_cost_x256, b.light_avg_cost_x256);
  EXPECT_EQ(a.heavy_token_indices, b.heavy_token_indices);
  ASSERT_NE(got.static_tables.static_mask_tables, nullptr);
  EXPECT_EQ(seed_contents(*got.static_tables.static_mask_tables), seed_contents(*want.static_tables.static_mask_tables));
  EXPECT_EQ(*got.static_tables.static_mask_tables->seed_universe_dense, *want.static_tables.static_mask_tables->seed_universe_dense);
}

// The compiled constraint as a load assembles it before the install: no
// caches, no seed table, its per-token entries viewed in `entries`.
Constraint cleared_copy(const Constraint& compiled, BackingRef& entries) {
  Constraint c = compiled;
  const TokenMaskCaches& k = compiled.static_tables.token_mask_caches;
  Bytes flat(8 * k.internal_token_buf_flat.size());
  if (!flat.empty()) std::memcpy(flat.data(), k.internal_token_buf_flat.data(), flat.size());
  entries = ArtifactBacking::from_vector(std::move(flat));
  c.static_tables.internal_token_buf_masks.clear();
  c.static_tables.internal_token_buf_offsets = k.internal_token_buf_offsets;
  c.static_tables.backed_internal_token_buf_flat =
      artifact_bytes::Window<PackedInternalTokenBufMask>{entries, 0, k.internal_token_buf_flat.size()};
  c.static_tables.token_mask_caches = {};
  auto tables = std::make_shared<static_mask::StaticMaskTables>(*compiled.static_tables.static_mask_tables);
  tables->seed_terminal_dense.clear();
  tables->seed_universe_dense = std::make_shared<const static_mask::Words>();
  c.static_tables.static_mask_tables = std::move(tables);
  return c;
}

// Masks of both constraints along texts of the language, committed in
// pieces of one to three bytes.
void expect_same_masks(const Constraint& got, const Constraint& want) {
  auto a = std::make_shared<const Constraint>(got);
  auto b = std::make_shared<const Constraint>(want);
  const std::size_t len = mask_len(*b);
  const std::vector<std::string>& words = fixture().words;
  for (std::size_t seed = 0; seed < 4; ++seed) {
    std::string text;
    for (std::size_t i = 0; i < 5; ++i) text += words[(seed * 17 + i * 29) % words.size()] + " fab ";
    StateHandle sa = quenlor::start(a);
    StateHandle sb = quenlor::start(b);
    for (std::size_t at = 0; at < text.size();) {
      std::vector<std::uint32_t> ma(len), mb(len);
      ASSERT_FALSE(fill_mask(*sa, ma));
      ASSERT_FALSE(fill_mask(*sb, mb));
      ASSERT_EQ(ma, mb) << text << " at " << at;
      std::size_t step = 1 + (at + seed) % 3;
      step = std::min(step, text.size() - at);
      if (text.substr(at, step).find(' ') != std::string::npos) step = text[at] == ' ' ? 1 : text.find(' ', at) - at;
      const TokenId id = fixture().ids.at(text.substr(at, step));
      ASSERT_FALSE(sa->commit_token(id));
      ASSERT_FALSE(sb->commit_token(id));
      at += step;
    }
  }
}

TEST(TokenMaskCacheInstall, FastRoundTripGivesTheCompiledCachesAndMasks) {
  const Constraint compiled = compile_static();
  // Several word groups, heavy tokens and sliding rows: every cache kind.
  const TokenMaskCaches& k = compiled.static_tables.token_mask_caches;
  ASSERT_GT(k.word_group_sparse_masks.size(), 1u);
  ASSERT_FALSE(k.heavy_token_indices.empty());
  ASSERT_GT(k.pair_word_group_buf_masks.rows(), 0u);
  ASSERT_FALSE(compiled.static_tables.static_mask_tables->seed_terminal_dense.empty());
  const Bytes section = save::encode_token_mask_cache(compiled);
  ASSERT_EQ(std::string(section.begin(), section.begin() + 4), "TMC6");
  auto [slice, backing] = placed(section, 8);
  auto decoded = decode_token_mask_cache_section(slice, backing);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_TRUE(decoded->has_value());

  BackingRef entries;
  Constraint c = cleared_copy(compiled, entries);
  ASSERT_EQ(install_token_mask_cache(c, std::move(**decoded)), std::nullopt);
  expect_same_caches(c, compiled);
  ASSERT_EQ(c.static_tables.token_mask_caches.word_group_prefix_buf_masks.storage(), DenseBufMaskRows::Storage::Backed);

  // The rebuild keeps the installed caches: the prefix rows are still the
  // artifact's.
  c.rebuild_runtime_caches_impl();
  EXPECT_EQ(c.static_tables.token_mask_caches.word_group_prefix_buf_masks.storage(), DenseBufMaskRows::Storage::Backed);
  expect_same_caches(c, compiled);
  expect_same_masks(c, compiled);
  // And the constraint saves the same section again.
  EXPECT_EQ(save::encode_token_mask_cache(c), section);

  // With 64 seed entries the compact tail travels; its seeds come back.
  Constraint seeded = compiled;
  auto tables = std::make_shared<static_mask::StaticMaskTables>(*compiled.static_tables.static_mask_tables);
  const static_mask::SharedWords mask = tables->seed_terminal_dense.begin()->second;
  for (std::uint32_t i = 0; tables->seed_terminal_dense.size() < 64; ++i) {
    tables->seed_terminal_dense.try_emplace({1000 + i, 0}, mask);
  }
  seeded.static_tables.static_mask_tables = std::move(tables);
  const Bytes compact = save::encode_token_mask_cache(seeded);
  ASSERT_EQ(std::string(compact.begin(), compact.begin() + 4), "TMC7");
  auto decoded_compact = decode_token_mask_cache_impl(compact, nullptr, 0);
  ASSERT_TRUE(decoded_compact) << decoded_compact.error();
  Constraint d = cleared_copy(compiled, entries);
  ASSERT_EQ(install_token_mask_cache(d, std::move(*decoded_compact)), std::nullopt);
  expect_same_caches(d, seeded);
}

save::TokenMaskCacheTail full_tail_of(const Constraint& c) {
  const TokenMaskCaches& k = c.static_tables.token_mask_caches;
  save::TokenMaskCacheTail t;
  t.seed_terminal_dense = c.static_tables.static_mask_tables->seed_terminal_dense;
  t.seed_universe_dense = *c.static_tables.static_mask_tables->seed_universe_dense;
  t.word_group_sparse_masks = k.word_group_sparse_masks;
  t.word_group_sparse_prefix_entries = k.word_group_sparse_prefix_entries;
  t.group_masks = {k.quad_group_sparse_masks, k.quad_group_dense_masks, k.byte_group_sparse_masks,
                   k.byte_group_dense_masks};
  t.word_group_sparse_total_entries = k.word_group_sparse_total_entries;
  t.word_group_sparse_max_entries = k.word_group_sparse_max_entries;
  t.all_tokens_buf_mask = k.all_tokens_buf_mask;
  t.total_internal_buf_cost = k.total_internal_buf_cost;
  t.heavy_token_indices = k.heavy_token_indices;
  t.heavy_total_cost = k.heavy_total_cost;
  t.light_avg_cost_x256 = k.light_avg_cost_x256;
  t.internal_token_buf_op_costs = k.internal_token_buf_op_costs;
  t.word_group_buf_op_costs = k.word_group_buf_op_costs;
  return t;
}

TokenMaskCacheArtifact full_artifact(const Constraint& compiled, const save::TokenMaskCacheTail& tail) {
  const DenseBufMaskRows& prefix = compiled.static_tables.token_mask_caches.word_group_prefix_buf_masks;
  Bytes section = tmc3_section(tail, static_cast<std::uint32_t>(prefix.row_len()), 0);
  put_at32(section, 12, static_cast<std::uint32_t>(prefix.rows()));
  for (std::size_t r = 0; r < prefix.rows(); ++r) {
    for (std::uint32_t w : prefix.row(r)) put32(section, w);
  }
  auto decoded = decode_token_mask_cache_impl(section, nullptr, 0);
  if (!decoded) throw std::runtime_error(decoded.error());
  return std::move(*decoded);
}

TEST(TokenMaskCacheInstall, FullFormInstallsAndChecksItsStatistics) {
  const Constraint compiled = compile_static();
  BackingRef entries;
  {
    Constraint c = cleared_copy(compiled, entries);
    ASSERT_EQ(install_token_mask_cache(c, full_artifact(compiled, full_tail_of(compiled))), std::nullopt);
    expect_same_caches(c, compiled);
  }
  save::TokenMaskCacheTail heavy = full_tail_of(compiled);
  heavy.heavy_token_indices.push_back(1u << 20);
  save::TokenMaskCacheTail narrow = full_tail_of(compiled);
  narrow.word_group_sparse_masks.pop_back();
  narrow.all_tokens_buf_mask.push_back(0);
  const std::pair<save::TokenMaskCacheTail, const char*> cases[] = {
      {heavy, "token-mask cache heavy-token index mismatch"},
      {narrow, "token-mask cache section does not match constraint dimensions"}};
  for (const auto& [tail, message] : cases) {
    Constraint c = cleared_copy(compiled, entries);
    EXPECT_EQ(install_token_mask_cache(c, full_artifact(compiled, tail)), std::optional<std::string>(message));
  }
}

TEST(TokenMaskCacheInstall, GuardedShiftIndexAndFastDimensions) {
  // A template-backed constraint takes no LR guarded-shift cache.
  const Constraint compiled = compile_static();
  ASSERT_NE(compiled.template_parser, nullptr);
  glr::GuardedShiftCellIndex cell;
  cell.guard_pops = {1};
  cell.by_guard_key.insert(glr::GuardedShiftCellIndex::key(1, 5), {0, 2});
  cell.guard_counts = {1, 0, 1};
  cell.unguarded_indices = {1};
  save::GuardedShiftIndex index(2);
  index[1].insert(7, cell);
  TokenMaskCacheArtifact::Fast fast;
  fast.tail.guarded_shift_index = index;
  BackingRef entries;
  {
    Constraint c = cleared_copy(compiled, entries);
    EXPECT_EQ(install_token_mask_cache(c, {fast}),
              std::optional<std::string>("table-free artifact contains an LR guarded-shift cache"));
  }

  // An LR-backed one takes it through the section's bytes, cell by cell.
  const Constraint source = [&] {
    Constraint c = synthetic({.pairs = 5, .seeds = 3});
    c.table.table->guarded_shift_index = index;
    return c;
  }();
  auto decoded = decode_token_mask_cache_impl(save::encode_token_mask_cache(source), nullptr, 0);
  ASSERT_TRUE(decoded) << decoded.error();
  Constraint target = synthetic({.pairs = 5});
  ASSERT_EQ(install_token_mask_cache(target, std::move(*decoded)), std::nullopt);
  const auto& got = target.table.table->guarded_shift_index;
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[1].find(7), nullptr);
  const glr::GuardedShiftCellIndex& back = *got[1].find(7);
  EXPECT_EQ(back.guard_pops, cell.guard_pops);
  EXPECT_EQ(back.by_guard_key, cell.by_guard_key);
  EXPECT_EQ(back.guard_counts, cell.guard_counts);
  EXPECT_EQ(back.unguarded_indices, cell.unguarded_indices);
  EXPECT_EQ(seed_contents(*target.static_tables.static_mask_tables), seed_contents(*source.static_tables.static_mask_tables));

  // Without its table the record is broken, not the section.
  Constraint tableless = synthetic({.pairs = 5});
  tableless.table.table.reset();
  TokenMaskCacheArtifact::Fast empty;
  EXPECT_THROW((void)install_token_mask_cache(tableless, {empty}), InternalInvariantViolation);

  // A fast cache of another token count.
  Constraint other = synthetic({.groups = 3, .pairs = 5});
  auto wrong = decode_token_mask_cache_impl(save::encode_token_mask_cache(synthetic({.pairs = 5})), nullptr, 0);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(install_token_mask_cache(other, std::move(*wrong)),
            std::optional<std::string>("fast token-mask cache section does not match constraint dimensions"));
}

TEST(TokenMaskCacheInstall, WordSparseFormLeavesTheRestToTheRebuild) {
  const Constraint compiled = compile_static();
  const Bytes section = save::encode_word_sparse_token_mask_cache(compiled);
  ASSERT_EQ(std::string(section.begin(), section.begin() + 4), "TWS1");
  auto decoded = decode_token_mask_cache_impl(section, nullptr, 0);
  ASSERT_TRUE(decoded) << decoded.error();
  BackingRef entries;
  Constraint c = cleared_copy(compiled, entries);
  ASSERT_EQ(install_token_mask_cache(c, std::move(*decoded)), std::nullopt);
  EXPECT_EQ(c.static_tables.token_mask_caches.word_group_sparse_masks, compiled.static_tables.token_mask_caches.word_group_sparse_masks);
  c.rebuild_runtime_caches_impl();
  expect_same_caches(c, compiled);
  expect_same_masks(c, compiled);
}

}  // namespace token_mask_cache_reader_test
}  // namespace quenlor::runtime::load
