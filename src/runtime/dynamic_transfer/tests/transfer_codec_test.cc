// The small wire forms of the transfer artifact: the boundary-trigger
// record, the compressed terminal-expression list, the prepared
// master-proof tables and the metadata record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "quenlor/error.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/parser_dwa/parser_equivalence.h"
#include "runtime/wire_records/master_proof_artifact.h"
#include "runtime/dynamic_transfer/transfer_metadata.h"
#include "runtime/wire_records/trigger_wire.h"

namespace quenlor::runtime::dynamic_transfer {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes u32_le(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  base::RecordWriter w(out);
  for (std::uint32_t v : values) w.u32(v);
  return out;
}

TEST(TriggerWire, ReadsEachIndexAndNormalisesTheIdList) {
  // Index 1 with ids 7, 3, 7, 1.
  Bytes wire = u32_le({1});
  {
    base::RecordWriter w(wire);
    w.u64(4);
    for (std::uint32_t id : {7u, 3u, 7u, 1u}) w.u32(id);
  }
  base::RecordReader in(wire);
  bool unsupported = false;
  auto read = read_trigger_wire(in, unsupported);
  ASSERT_TRUE(read) << read.error();
  BoundaryTrigger trigger = trigger_from_wire(*read);
  const auto* tokens = std::get_if<BoundaryTriggerTokens>(&trigger);
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(*tokens->ids, (std::vector<std::uint32_t>{1, 3, 7}));
  // Back to the wire keeps the normalised list.
  Bytes again;
  base::RecordWriter w(again);
  write_trigger_wire(trigger_wire_from_trigger(trigger), w);
  EXPECT_EQ(again.size(), trigger_wire_size(trigger_wire_from_trigger(trigger)));
  EXPECT_EQ(again, (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0}));

  struct Case {
    Bytes bytes;
    const char* error;  // nullptr: reads as the empty form
    bool unsupported;
  };
  const Case cases[] = {
      {u32_le({0}), nullptr, false},
      {u32_le({3}), "invalid value: integer `3`, expected variant index 0 <= i < 3", false},
      {Bytes{1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}, "unexpected end of input", false},
  };
  for (const Case& c : cases) {
    base::RecordReader r(c.bytes);
    bool flag = false;
    auto got = read_trigger_wire(r, flag);
    if (c.error == nullptr) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(std::holds_alternative<BoundaryTriggerNone>(trigger_from_wire(*got)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(flag, c.unsupported);
    }
  }
}

TEST(TriggerWire, RoundTripsTheAutomatonForm) {
  // Two stack labels, a default edge and token-set weights over two states.
  weighted_automata::DWA dwa;
  const auto w = [](std::uint32_t tsid, std::uint32_t token) {
    return weight::Weight::from_token_set_for_tsid(tsid, weight::TokenSet::from_values({token}));
  };
  dwa.add_state();
  dwa.add_state();
  dwa.add_transition(0, 3, 1, w(0, 5));
  dwa.add_transition(0, 0x7FFFFFFE, 2, w(1, 2).union_with(w(0, 5)));
  dwa.set_final_weight(1, w(0, 5));
  dwa.set_final_weight(2, w(1, 2));
  const BoundaryTrigger trigger = BoundaryTriggerExact{std::make_shared<const weighted_automata::DWA>(dwa)};
  Bytes wire;
  base::RecordWriter out(wire);
  write_trigger_wire(trigger_wire_from_trigger(trigger), out);
  EXPECT_EQ(wire.size(), trigger_wire_size(trigger_wire_from_trigger(trigger)));
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), u32_le({2}));
  base::RecordReader in(wire);
  bool unsupported = true;
  auto read = read_trigger_wire(in, unsupported);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(unsupported);
  const BoundaryTrigger back = trigger_from_wire(*read);
  const auto* exact = std::get_if<BoundaryTriggerExact>(&back);
  ASSERT_TRUE(exact != nullptr && exact->dwa != nullptr);
  // The masks the trigger gives stacks (top first), the default edge's
  // among them.
  for (const std::vector<std::uint32_t>& stack : std::vector<std::vector<std::uint32_t>>{{}, {3}, {4}, {3, 1}}) {
    std::vector<std::int32_t> word(stack.begin(), stack.end());
    EXPECT_EQ(exact->dwa->eval_word(word), dwa.eval_word(word));
    EXPECT_EQ(parser_dwa::evaluate_prefix_mask(*exact->dwa, stack), parser_dwa::evaluate_prefix_mask(dwa, stack));
  }
  EXPECT_EQ(parser_dwa::evaluate_prefix_mask(*exact->dwa, {4, 0}), w(1, 2));
  // A record cut short fails the read.
  Bytes cut(wire.begin(), wire.end() - 1);
  base::RecordReader short_in(cut);
  EXPECT_FALSE(read_trigger_wire(short_in, unsupported));
}

Expected<std::vector<lexer::Expr>, std::string> decode(std::span<const std::uint8_t> bytes) {
  return decode_terminal_exprs(bytes, kMaxDecompressedBytesDefault);
}

TEST(TerminalExprCodec, RoundTripsEmptyListsGarbageAndTrailingBytes) {
  auto empty = encode_terminal_exprs({});
  ASSERT_TRUE(empty);
  // One zstd frame whose content is the zero count.
  EXPECT_EQ(Bytes(empty->begin(), empty->begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
  // Compression is deterministic: the frame of eight zero bytes.
  EXPECT_EQ(*empty, *zstd_compress(Bytes(8, 0)));
  auto decoded = decode(*empty);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->empty());

  const std::vector<lexer::Expr> exprs = {lexer::Expr::u8seq("ab"), lexer::Expr::u8seq("c")};
  auto packed = encode_terminal_exprs(exprs);
  ASSERT_TRUE(packed);
  auto back = decode(*packed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, exprs);

  // A complete list followed by junk inside the frame: the junk is ignored.
  Bytes plain;
  base::RecordWriter w(plain);
  ASSERT_TRUE(lexer::write_exprs_record(exprs, w));
  plain.insert(plain.end(), {9, 9, 9});
  auto with_tail = zstd_compress(plain);
  ASSERT_TRUE(with_tail);
  auto tail_back = decode(*with_tail);
  ASSERT_TRUE(tail_back) << tail_back.error();
  EXPECT_EQ(*tail_back, exprs);

  // Not a frame; a frame cut short; a frame whose content is too short.
  auto garbage = decode(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "Unknown frame descriptor");
  auto cut = decode(std::span<const std::uint8_t>(*packed).first(packed->size() - 2));
  EXPECT_FALSE(cut);
  auto short_content = zstd_compress(Bytes{1, 2, 3});
  ASSERT_TRUE(short_content);
  auto short_back = decode(*short_content);
  ASSERT_FALSE(short_back);
  EXPECT_EQ(short_back.error(), "unexpected end of input");
}

TEST(TerminalExprCodec, InflationIsCappedAsAResourceLimit) {
  // 64 KiB of zeros compress to a few bytes; the cap stops the inflation.
  // Exactly the inflated size passes.
  auto bomb = zstd_compress(Bytes(1 << 16, 0));
  ASSERT_TRUE(bomb);
  const auto decode_capped = [&](std::uint64_t cap) {
    return catch_internal_invariant([&]() -> Result<std::size_t> {
      auto exprs = decode_terminal_exprs(*bomb, cap);
      if (!exprs) return Unexpected(Error::serialization(exprs.error()));
      return exprs->size();
    });
  };
  EXPECT_TRUE(decode_capped(1 << 16));
  for (const std::uint64_t cap : {std::uint64_t{1024}, std::uint64_t{(1 << 16) - 1}}) {
    auto capped = decode_capped(cap);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().display(), "Compilation error: resource limit exceeded: terminal expressions inflate "
                                        "beyond QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES=" + std::to_string(cap) + " bytes");
  }
}

// A valid artifact for two lexer states (four prover rows, two safe-radius
// rows).
PreparedMasterProofArtifact valid_proofs() {
  PreparedMasterProofArtifact p;
  p.prover_row_ids = {0, 1, 0, 0};
  p.prover_offsets = {0, 0, 1};
  p.prover_terminals = {4};
  p.coverage_row_ids = {1, 1, 1, 1};
  p.coverage_offsets = {0, 1, 3};
  p.coverage_terminals = {2, 2, 4};
  p.safe_plus_complete_terminals = {1, 4};
  p.safe_radius_row_ids = {0, 1};
  p.safe_radius_offsets = {0, 0, 2};
  p.safe_radius_entries = {{1, 3}, {4, 300}};
  return p;
}

TEST(MasterProofArtifact, WireRoundTripsAndEmptyIsEightyZeroBytes) {
  Bytes empty;
  base::RecordWriter w(empty);
  PreparedMasterProofArtifact().write_record(w);
  EXPECT_EQ(empty, Bytes(80, 0));
  artifact::DynamicMaskVocab vocab;
  EXPECT_EQ(restore_prepared_master_proof_artifact(vocab, PreparedMasterProofArtifact(), 0), std::nullopt);

  const PreparedMasterProofArtifact p = valid_proofs();
  Bytes wire;
  base::RecordWriter pw(wire);
  p.write_record(pw);
  EXPECT_EQ(wire.size(), p.record_size());
  base::RecordReader in(wire);
  auto back = PreparedMasterProofArtifact::read_record(in);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(restore_prepared_master_proof_artifact(vocab, *back, 2), std::nullopt);
  const PreparedMasterProofArtifact exported = prepared_master_proof_artifact(vocab);
  EXPECT_EQ(exported.prover_terminals, p.prover_terminals);
  EXPECT_EQ(exported.safe_radius_entries, p.safe_radius_entries);
  EXPECT_EQ(exported.coverage_offsets, p.coverage_offsets);

  base::RecordReader cut(std::span<const std::uint8_t>(wire).first(wire.size() - 1));
  auto short_read = PreparedMasterProofArtifact::read_record(cut);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), "unexpected end of input");
}

TEST(MasterProofArtifact, RestoreRefusesEachBrokenRule) {
  using Edit = void (*)(PreparedMasterProofArtifact&);
  struct Case {
    Edit edit;
    std::uint64_t states;
    const char* message;
  };
  const Case cases[] = {
      {[](PreparedMasterProofArtifact&) {}, std::uint64_t{1} << 63, "prepared master proof row count overflow"},
      {[](PreparedMasterProofArtifact&) {}, 3, "prepared master positive rows has invalid interned row framing"},
      {[](PreparedMasterProofArtifact& p) { p.prover_row_ids.clear(); }, 2,
       "prepared master positive rows has table data without row ids"},
      {[](PreparedMasterProofArtifact& p) { p.prover_offsets = {1, 1, 1}; }, 2,
       "prepared master positive rows has invalid interned row framing"},
      {[](PreparedMasterProofArtifact& p) { p.prover_offsets = {0, 1, 0}; }, 2,
       "prepared master positive rows has invalid interned row framing"},
      {[](PreparedMasterProofArtifact& p) { p.prover_row_ids[3] = 2; }, 2,
       "prepared master positive rows has an out-of-range row id"},
      {[](PreparedMasterProofArtifact& p) { p.coverage_terminals = {2, 4, 4}; }, 2,
       "prepared master coverage rows unique row 1 is not sorted and unique"},
      {[](PreparedMasterProofArtifact& p) {
         p.prover_row_ids.clear();
         p.prover_offsets.clear();
         p.prover_terminals.clear();
       },
       2, "prepared master coverage exists without positive row framing"},
      {[](PreparedMasterProofArtifact& p) { p.coverage_row_ids[1] = 0; }, 2,
       "prepared master positive row 1 is not a subset of coverage"},
      {[](PreparedMasterProofArtifact& p) { p.safe_plus_complete_terminals = {4, 4}; }, 2,
       "prepared safe+ complete terminal list is not sorted and unique"},
      {[](PreparedMasterProofArtifact& p) { p.safe_radius_row_ids.clear(); }, 2,
       "prepared safe-radius table exists without row ids"},
      {[](PreparedMasterProofArtifact& p) { p.safe_radius_offsets = {0, 0, 1}; }, 2,
       "prepared safe-radius rows have invalid interned framing"},
      {[](PreparedMasterProofArtifact& p) { p.safe_radius_row_ids = {0, 2}; }, 2,
       "prepared safe-radius rows have an out-of-range row id"},
      {[](PreparedMasterProofArtifact& p) { p.safe_radius_entries = {{4, 1}, {4, 2}}; }, 2,
       "prepared safe-radius unique row 1 is not sorted and unique"},
  };
  for (const Case& c : cases) {
    PreparedMasterProofArtifact p = valid_proofs();
    c.edit(p);
    artifact::DynamicMaskVocab vocab;
    EXPECT_EQ(restore_prepared_master_proof_artifact(vocab, p, c.states), std::optional<std::string>(c.message));
    EXPECT_TRUE(prepared_master_proof_artifact(vocab).empty()) << "a failed restore installs nothing";
  }
}

TEST(TransferMetadata, RoundTripsAndReportsUnsupportedFields) {
  TransferMetadata m;
  m.terminal_display_names = {"A", "\xC3\xA9"};
  m.ignore_terminal = 1;
  m.special_token_terminals = {{2, 9}};
  m.ignore_expr = lexer::Expr::u8seq(" ");
  m.boundary_trigger = TriggerWireExact{{5, 6}};
  m.prepared_master_proofs = valid_proofs();
  Bytes wire;
  m.write_record(wire);
  EXPECT_EQ(wire.size(), m.record_size());
  wire.insert(wire.end(), {7, 7});  // bytes after the record are ignored
  auto back = read_transfer_metadata(wire);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->terminal_display_names, m.terminal_display_names);
  EXPECT_EQ(back->ignore_terminal, m.ignore_terminal);
  EXPECT_EQ(back->special_token_terminals, m.special_token_terminals);
  EXPECT_EQ(back->ignore_expr, m.ignore_expr);
  EXPECT_EQ(std::get<TriggerWireExact>(back->boundary_trigger).ids, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(back->prepared_master_proofs.safe_radius_entries, m.prepared_master_proofs.safe_radius_entries);

  // Field 6 (the mask-tokenizer tag) follows fields 1 to 5.
  const std::size_t field6 = 8 + (8 + 1) + (8 + 2) + (1 + 4) + 1 + (8 + 8) + 1 + lexer::expr_record_size(*m.ignore_expr);
  Bytes unsupported = wire;
  unsupported[field6] = 1;
  auto refused = read_transfer_metadata(unsupported);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().unsupported);
  EXPECT_EQ(refused.error().text, "mask tokenizer quotient cannot be loaded by this build");
  unsupported[field6] = 2;
  refused = read_transfer_metadata(unsupported);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().unsupported);
  EXPECT_EQ(refused.error().text, "invalid value: integer `2`, expected option");

  // Every cut inside the record is a broken record, never a crash.
  for (std::size_t len = 0; len < m.record_size(); ++len) {
    auto cut = read_transfer_metadata(std::span<const std::uint8_t>(wire).first(len));
    ASSERT_FALSE(cut) << len;
    EXPECT_FALSE(cut.error().unsupported);
  }
  // A display name that is not UTF-8.
  Bytes bad_text = wire;
  bad_text[8 + 8 + 1 + 8] = 0xFF;
  refused = read_transfer_metadata(bad_text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "invalid value: string is not valid UTF-8");
}

}  // namespace
}  // namespace quenlor::runtime::dynamic_transfer
