#include "runtime/dynamic_transfer/tests/payload_writer.h"

#include <stdexcept>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/lexer/tokenizer/compact_artifact.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/tokenizer_codec.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/wire_records/master_proof_artifact.h"
#include "runtime/dynamic_transfer/transfer_artifact.h"
#include "runtime/wire_records/trigger_wire.h"
#include "runtime/save/dynamic_vocab_artifact.h"

namespace quenlor::runtime::dynamic_transfer::test_writer {
namespace {

using base::RecordWriter;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test payload writer: ") + what);
}

void write_byte_string(std::string_view bytes, Bytes& raw) {
  RecordWriter(raw).u64(bytes.size());
  raw.insert(raw.end(), bytes.begin(), bytes.end());
}

void write_optional_u32(const std::optional<std::uint32_t>& v, RecordWriter& out) {
  out.u8(v ? 1 : 0);
  if (v) out.u32(*v);
}

struct Writer {
  const WriterOptions& options;
  std::uint16_t version;
  Bytes& raw;

  void single(const Constraint& c, std::size_t index) {
    RecordWriter out(raw);
    const bool plain_tokenizer = version <= 10;
    c.table.table->write_plain(out);
    out.u64(c.terminal_display_names.size());
    for (const std::string& name : c.terminal_display_names) write_byte_string(name, raw);
    if (plain_tokenizer) {
      lexer::CompactArtifactSerdeGuard compact(false);
      lexer::ExternalArtifactSerdeGuard external(false);
      need(lexer::serialize_tokenizer_field(*c.tokenizer, raw).has_value(), "plain tokenizer");
    } else {
      need(lexer::compact_artifact_serde::serialize(*c.tokenizer, raw).has_value(), "compact tokenizer");
    }
    write_optional_u32(c.ignore_terminal, out);
    if (version <= 2) write_optional_u32(options.vocab_eos_token, out);
    if (version >= 10) grammar::write_optional_direct_regular_record(c.direct_regular_automaton, out);
    if (auto it = options.token_bytes.find(index); it != options.token_bytes.end()) {
      out.u64(it->second.size());
      for (const auto& [id, bytes] : it->second) {
        out.u32(id);
        write_byte_string(bytes, raw);
      }
    } else {
      std::vector<std::pair<std::uint32_t, std::string_view>> pairs;
      for_each_token_bytes(c, [&](std::uint32_t id, std::string_view bytes) { pairs.emplace_back(id, bytes); });
      out.u64(pairs.size());
      for (const auto& [id, bytes] : pairs) {
        out.u32(id);
        write_byte_string(bytes, raw);
      }
    }
    if (version >= 12) {
      out.u8(c.ignore_expr ? 1 : 0);
      if (c.ignore_expr) need(lexer::write_expr_record(*c.ignore_expr, out).has_value(), "ignore expression");
    }
    if (version >= 13) {
      if (options.terminal_exprs_tag) {
        out.u8(*options.terminal_exprs_tag);
      } else if (const auto& exprs = c.tokenizer->exprs()) {
        out.u8(1);
        Expected<Bytes, std::string> packed = encode_terminal_exprs(*exprs);
        need(packed.has_value(), "terminal expressions");
        write_byte_string(std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()), raw);
      } else {
        out.u8(0);
      }
    }
    if (version != 1) {
      out.u64(c.special_token_terminals.size());
      for (const SpecialTokenTerminal& s : c.special_token_terminals) s.write_record(out);
    }
  }

  void alternative(const Constraint& c, std::size_t index) {
    single(c, index);
    if (version <= 13) return;
    RecordWriter out(raw);
    if (version != 15) {
      const auto it = options.late_grammar_slots.find(index);
      const std::vector<LateGrammarSlot>& slots =
          it != options.late_grammar_slots.end() ? it->second : c.composition.late_grammar_slots;
      out.u64(slots.size());
      for (const LateGrammarSlot& slot : slots) slot.write_record(out);
    }
    if (version == 14) return;
    lexer::write_virtual_runtime_metadata(c.tokenizer->virtual_runtime_metadata(), out);
    if (version <= 16) return;
    const auto classes = c.dynamic_tables.dynamic_mask_vocab.terminal_observation_classes_for_artifact();
    out.u64(classes.size());
    for (const auto& [terminal, row] : classes) {
      out.u32(terminal);
      write_u32_list(row, out);
    }
    if (version != 20) return;
    lexer::write_quotient_list_record(c.dynamic_tables.dynamic_mask_vocab.projected_terminal_quotients_for_artifact(), out);
    write_trigger_wire(trigger_wire_from_trigger(c.composition.boundary_trigger), out);
    if (auto it = options.recursive_artifacts.find(index); it != options.recursive_artifacts.end()) {
      out.u8(1);
      write_byte_string(std::string_view(reinterpret_cast<const char*>(it->second.data()), it->second.size()), raw);
    } else {
      out.u8(0);
    }
  }
};

}  // namespace

Bytes write_payload(const DynamicConstraint& dc, std::uint16_t version, const WriterOptions& options) {
  Bytes raw;
  Writer w{options, version, raw};
  if (version == 1 || version == 2 || version == 9) {
    w.single(dc.primary(), 0);
    return raw;
  }
  RecordWriter(raw).u64(dc.size());
  for (std::size_t i = 0; i < dc.size(); ++i) w.alternative(dc.constraint(i), i);
  if (version == 18 || version == 20) {
    RecordWriter out(raw);
    std::optional<save::DynamicMaskVocabArtifactRef> shared;
    if (options.shared_vocab) shared = save::dynamic_vocab_artifact(dc.primary().dynamic_tables.dynamic_mask_vocab, true);
    need(!options.shared_vocab || shared.has_value(), "shared dynamic-mask vocabulary");
    out.u8(shared ? 1 : 0);
    if (shared) shared->write_record(out);
  }
  return raw;
}

Bytes frame(std::uint16_t version, const Bytes& payload) {
  Bytes out(std::begin(kDynamicMagic), std::end(kDynamicMagic));
  artifact_bytes::store_le<std::uint16_t>(out, version);
  artifact_bytes::store_le<std::uint64_t>(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace quenlor::runtime::dynamic_transfer::test_writer
