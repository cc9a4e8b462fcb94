// The static residual mask wire: hand-built wires around a small mask
// tokenizer for every reader message, the backing checks, and a written
// wire that reads back and restores the projections it was written from.
#include "runtime/save/static_residual_mask_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/virtual/residual_runtime.h"

namespace quenlor::runtime::save {
namespace static_residual_mask_wire_test {

using Bytes = std::vector<std::uint8_t>;

void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A mask tokenizer wire ("TKF2") of `states` states.
Bytes mask_wire(std::uint32_t states) {
  lexer::DFA dfa(states);
  dfa.ensure_group_capacity(1);
  return lexer::to_fast_bytes(lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr));
}

struct Projection {
  std::uint32_t terminal = 0, offset = 0;
  std::uint64_t dense = 4;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // "SRM3"; the dense map for "SRM2" below
  std::vector<std::uint32_t> dense_map;
  Bytes oracle{'O'}, expr{'E', 'E'};
  std::optional<std::uint64_t> mapped;  // L when not the pair count
};

Bytes wire(const char* magic, const Bytes& tokenizer, const std::vector<Projection>& ps) {
  const bool srm3 = std::strcmp(magic, "SRM3") == 0;
  Bytes out(magic, magic + 4);
  u32(out, static_cast<std::uint32_t>(ps.size()));
  u64(out, tokenizer.size());
  for (const Projection& p : ps) {
    u32(out, p.terminal);
    u32(out, p.offset);
    u64(out, p.dense);
    if (srm3) u64(out, p.mapped.value_or(p.pairs.size()));
    u64(out, p.oracle.size());
    u64(out, p.expr.size());
    u64(out, 7);  // mask_max
    u64(out, 3);  // crossed boundaries
  }
  out.insert(out.end(), tokenizer.begin(), tokenizer.end());
  for (const Projection& p : ps) {
    if (srm3) {
      for (const auto& [local, state] : p.pairs) u32(out, local), u32(out, state);
    } else {
      for (const std::uint32_t v : p.dense_map) u32(out, v);
    }
    out.insert(out.end(), p.oracle.begin(), p.oracle.end());
    out.insert(out.end(), p.expr.begin(), p.expr.end());
  }
  return out;
}

Expected<DecodedStaticVirtualResidualMask, std::string> decode(const Bytes& bytes) {
  auto backing = artifact_bytes::ArtifactBacking::from_vector(bytes);
  return decode_static_virtual_residual_mask_wire(backing->bytes(), backing);
}
std::string error_of(const Bytes& bytes) {
  auto decoded = decode(bytes);
  return decoded ? std::string("ok") : decoded.error();
}

TEST(StaticResidualMaskWire, ReaderMessages) {
  const Bytes tok = mask_wire(8);
  const Projection one{.pairs = {{1, 0}, {3, 7}}};
  const Bytes whole = wire("SRM3", tok, {one});
  Bytes trailing = whole;
  trailing.push_back(0);
  Bytes bad_magic_tok = tok;
  std::memcpy(bad_magic_tok.data(), "XXXX", 4);
  const auto with = [](Projection p, const std::function<void(Projection&)>& edit) {
    edit(p);
    return p;
  };
  const auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  const std::vector<std::pair<const char*, std::pair<Bytes, std::string>>> cases = {
      {"one projection", {wire("SRM3", tok, {one}), "ok"}},
      {"15 bytes", {cut(wire("SRM3", tok, {}), tok.size() + 1), "invalid static residual mask wire header"}},
      {"another magic", {wire("SRM4", tok, {}), "invalid static residual mask wire header"}},
      {"descriptors cut", {Bytes(whole.begin(), whole.begin() + 40), "truncated static residual descriptors"}},
      {"tokenizer cut", {cut(wire("SRM3", tok, {}), 1), "truncated static residual tokenizer"}},
      {"unknown tokenizer magic", {wire("SRM3", bad_magic_tok, {}), "SRM3 requires a supported mask tokenizer wire"}},
      {"SRM2 takes any tokenizer magic", {wire("SRM2", bad_magic_tok, {}), "ok"}},
      {"offsets 0, 5, 5",
       {wire("SRM3", tok, {one, with(one, [](auto& p) { p.offset = 5; }), with(one, [](auto& p) { p.offset = 5; })}),
        "invalid static residual projection component range"}},
      {"last offset at the state count",
       {wire("SRM3", tok, {with(one, [](auto& p) { p.offset = 8; })}), "invalid static residual projection component range"}},
      {"L above N", {wire("SRM3", tok, {with(one, [](auto& p) { p.mapped = 5; })}),
                     "static residual live map length exceeds dense length"}},
      {"N above the bound", {wire("SRM3", tok, {with(one, [](auto& p) { p.dense = 8'388'609; })}),
                             "static residual projection map length 8388609 exceeds 8388608"}},
      {"local index repeated", {wire("SRM3", tok, {with(one, [](auto& p) { p.pairs = {{1, 0}, {1, 1}}; })}),
                                "invalid static residual sparse projection entry"}},
      {"local index N", {wire("SRM3", tok, {with(one, [](auto& p) { p.pairs = {{4, 0}}; })}),
                         "invalid static residual sparse projection entry"}},
      {"state at the width", {wire("SRM3", tok, {with(one, [](auto& p) { p.pairs = {{0, 8}}; })}),
                              "invalid static residual sparse projection entry"}},
      {"unmapped state listed", {wire("SRM3", tok, {with(one, [](auto& p) { p.pairs = {{0, 0xFFFFFFFF}}; })}),
                                 "invalid static residual sparse projection entry"}},
      {"map cut", {cut(wire("SRM3", tok, {with(one, [](auto& p) { p.oracle.clear(), p.expr.clear(); })}), 1),
                   "truncated static residual sparse projection map"}},
      {"oracle cut", {cut(wire("SRM3", tok, {with(one, [](auto& p) { p.expr.clear(); })}), 1),
                      "truncated static residual oracle"}},
      {"expression cut", {cut(wire("SRM3", tok, {one}), 1), "truncated static residual expression"}},
      {"trailing byte", {trailing, "trailing bytes in static residual mask wire"}},
      {"SRM2 map cut", {cut(wire("SRM2", tok, {with(one, [](auto& p) {
                                                 p.dense_map = {0, 1, 2, 3};
                                                 p.oracle.clear(), p.expr.clear();
                                               })}),
                            1),
                        "truncated static residual projection map"}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(c.first), c.second);
  }
}

TEST(StaticResidualMaskWire, DecodedFields) {
  const Bytes tok = mask_wire(8);
  // K = 0: 16 + T bytes, the tokenizer located behind the header.
  const Bytes empty = wire("SRM3", tok, {});
  EXPECT_EQ(empty.size(), 16 + tok.size());
  auto decoded = decode(empty);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->tokenizer_offset, 16u);
  EXPECT_EQ(decoded->tokenizer_len, tok.size());
  EXPECT_TRUE(decoded->projections.empty());

  // Two components of widths 5 and 3; the second maps nothing (L = 0).
  const Projection first{.pairs = {{1, 0}, {3, 4}}, .oracle = {'B', 'C'}, .expr = {'E'}};
  const Projection second{.offset = 5, .dense = 2, .oracle = {}, .expr = {'F'}};
  decoded = decode(wire("SRM3", tok, {first, second}));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->projections.size(), 2u);
  const lexer::VirtualResidualMaskProjectionArtifact& a = decoded->projections[0];
  EXPECT_EQ(a.local_to_mask_state, (std::vector<std::uint32_t>{0xFFFFFFFF, 0, 0xFFFFFFFF, 4}));
  EXPECT_EQ(a.oracle_bytes, (Bytes{'B', 'C'}));
  EXPECT_EQ(a.expr_bytes, (Bytes{'E'}));
  EXPECT_EQ(a.mask_max, 7u);
  EXPECT_EQ(a.crossed_boundaries, 3u);
  EXPECT_EQ(a.checked_component_width, 5u);
  EXPECT_EQ(decoded->projections[1].local_to_mask_state, (std::vector<std::uint32_t>(2, 0xFFFFFFFF)));
  EXPECT_EQ(decoded->projections[1].checked_component_width, 3u);
  // "SRM2" keeps its dense map as stored, any values, no width checked.
  const Projection dense{.dense = 3, .dense_map = {9, 0xFFFFFFFF, 100}};
  decoded = decode(wire("SRM2", tok, {dense}));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->projections[0].local_to_mask_state, (std::vector<std::uint32_t>{9, 0xFFFFFFFF, 100}));
  EXPECT_EQ(decoded->projections[0].checked_component_width, std::nullopt);
}

TEST(StaticResidualMaskWire, BackingChecks) {
  const Bytes tok = mask_wire(8);
  const Bytes bytes = wire("SRM3", tok, {});
  // A wire that starts before the backing's first byte.
  auto buffer = std::make_shared<Bytes>(bytes);
  auto later = artifact_bytes::ArtifactBacking::borrowed(std::span<const std::uint8_t>(*buffer).subspan(1), buffer);
  auto refused = decode_static_virtual_residual_mask_wire(*buffer, later);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "static residual section does not belong to artifact backing");
  // A backing that ends inside the tokenizer passes the reader and fails
  // the restore.
  auto shorter = artifact_bytes::ArtifactBacking::borrowed(std::span<const std::uint8_t>(*buffer).first(20), buffer);
  auto decoded = decode_static_virtual_residual_mask_wire(*buffer, shorter);
  ASSERT_TRUE(decoded) << decoded.error();
  artifact::DynamicMaskVocab vocab;
  const lexer::Tokenizer source = lexer::Tokenizer::from_parts(lexer::DFA(1), 1, nullptr);
  EXPECT_EQ(std::move(*decoded).restore_projections(source, vocab),
            std::optional<std::string>("static residual tokenizer is outside artifact backing"));
}

// '"' [abc@]{0,max} '"' & '"' [abc]+ '@' [abc]+ '"'
lexer::Expr email(std::uint64_t max) {
  using lexer::Expr;
  const Expr word = Expr::repeat(Expr::u8class(base::U8Set::from_bytes("abc")), 1, std::nullopt);
  return Expr::intersect(
      Expr::seq({Expr::u8seq("\""), Expr::repeat(Expr::u8class(base::U8Set::from_bytes("abc@")), 0, max),
                 Expr::u8seq("\"")}),
      Expr::seq({Expr::u8seq("\""), word, Expr::u8seq("@"), word, Expr::u8seq("\"")}));
}

TEST(StaticResidualMaskWire, WrittenWireRestoresItsProjections) {
  // Terminal 0 runs on a residual runtime keeping its coordinates; the mask
  // tokenizer appends its finite projection.
  lexer::DFA dfa(1);
  dfa.ensure_group_capacity(1);
  lexer::Tokenizer runtime = lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  const std::vector<lexer::Expr> exprs{email(5000)};
  ASSERT_TRUE(runtime.install_virtual_residual_components_preserving_oracle_coordinates({{exprs[0], 0}}));
  auto mask = lexer::virtual_residuals_mask_tokenizer(runtime, 8);
  ASSERT_TRUE(mask);
  auto written = encode_static_virtual_residual_mask_wire_with_fallback(runtime, &exprs, mask->first, mask->second);
  ASSERT_TRUE(written) << written.error();
  ASSERT_GE(written->size(), 16u);
  EXPECT_EQ(std::string(written->begin(), written->begin() + 4), "SRM3");
  // Inside a larger body, at an odd offset.
  Bytes body(3, 0xAA);
  body.insert(body.end(), written->begin(), written->end());
  auto backing = artifact_bytes::ArtifactBacking::from_vector(body);
  auto decoded = decode_static_virtual_residual_mask_wire(backing->bytes().subspan(3), backing);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->tokenizer_offset, 3 + 16 + 56u);
  ASSERT_EQ(decoded->projections.size(), 1u);
  EXPECT_EQ(decoded->projections[0].oracle_bytes, runtime.virtual_residuals()[0]->serialized_bounded_code_oracle());

  // The runtimes rebuilt from the wire alone, then the projections.
  lexer::Tokenizer loaded = lexer::Tokenizer::from_parts(runtime.dfa(), 1, nullptr);
  ASSERT_EQ(loaded.restore_compiled_static_residual_runtimes(runtime.virtual_runtime_metadata(), decoded->projections),
            std::nullopt);
  artifact::DynamicMaskVocab vocab;
  ASSERT_EQ(std::move(*decoded).restore_projections(loaded, vocab), std::nullopt);
  ASSERT_TRUE(vocab.virtual_residual_projections());
  ASSERT_EQ(vocab.virtual_residual_projections()->size(), 1u);
  EXPECT_EQ((*vocab.virtual_residual_projections())[0].observation_descriptor(), mask->second[0].observation_descriptor());
  EXPECT_EQ(vocab.mask_tokenizer()->num_states(), mask->first.num_states());
}

}  // namespace static_residual_mask_wire_test
}  // namespace quenlor::runtime::save
