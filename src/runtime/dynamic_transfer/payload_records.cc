#include "runtime/dynamic_transfer/payload_records.h"

#include <algorithm>

#include "quenlor/glr/table/compact.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/invariant/env.h"
#include "quenlor/lexer/tokenizer/compact_artifact.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/tokenizer/tokenizer_codec.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"
#include "runtime/artifact/record_io.h"
#include "runtime/load/section_readers.h"

namespace quenlor::runtime::dynamic_transfer {
// Named, not anonymous: unity batches share one translation unit.
namespace payload_record_fields {

namespace record_io = artifact::record_io;
using base::RecordReader;

// A list whose count reserves at most kMaxListReserveBytes before the first
// element: a forged count runs into the end of input instead of memory.
template <typename T, typename ReadOne>
std::vector<T> read_list(RecordReader& in, ReadOne&& read_one) {
  const std::uint64_t count = record_io::read_u64(in);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxListReserveBytes / sizeof(T))));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(read_one(in));
  return out;
}

std::vector<std::uint8_t> read_byte_string(RecordReader& in) {
  const std::uint64_t len = record_io::read_u64(in);
  const std::span<const std::uint8_t> bytes = record_io::take(in.bytes(len));
  return {bytes.begin(), bytes.end()};
}

std::string read_string(RecordReader& in) {
  const std::vector<std::uint8_t> bytes = read_byte_string(in);
  std::string text(bytes.begin(), bytes.end());
  if (!env::is_valid_utf8(text)) throw record_io::RecordReadError{"invalid value: string is not valid UTF-8"};
  return text;
}

std::vector<std::uint32_t> read_u32_list(RecordReader& in) {
  return read_list<std::uint32_t>(in, [](RecordReader& r) { return record_io::read_u32(r); });
}

// Ids in stored order; a repeated id keeps the bytes read last.
std::shared_ptr<const vocab::VocabEntries> read_token_bytes(RecordReader& in) {
  auto pairs = read_list<std::pair<vocab::TokenId, std::string>>(in, [](RecordReader& r) {
    const std::uint32_t id = record_io::read_u32(r);
    const std::vector<std::uint8_t> bytes = read_byte_string(r);
    return std::pair<vocab::TokenId, std::string>(id, std::string(bytes.begin(), bytes.end()));
  });
  return std::make_shared<const vocab::VocabEntries>(std::move(pairs));
}

// Which fields a single-alternative record stores, by its column.
struct SingleForm {
  bool plain_tokenizer = false;
  bool vocab_eos_token = false;
  bool direct_regular_automaton = false;
  bool ignore_expr = false;
  bool terminal_exprs = false;
  bool special_token_terminals = true;
};

constexpr SingleForm kV1{.plain_tokenizer = true, .vocab_eos_token = true, .special_token_terminals = false};
constexpr SingleForm kV2Legacy{.plain_tokenizer = true, .vocab_eos_token = true};
constexpr SingleForm kV9{.plain_tokenizer = true};
constexpr SingleForm kV10{.plain_tokenizer = true, .direct_regular_automaton = true};
constexpr SingleForm kV11{.direct_regular_automaton = true};
constexpr SingleForm kV12{.direct_regular_automaton = true, .ignore_expr = true};
constexpr SingleForm kCurrent{.direct_regular_automaton = true, .ignore_expr = true, .terminal_exprs = true};

lexer::Tokenizer read_tokenizer(RecordReader& in, bool plain) {
  if (!plain) return record_io::take(lexer::compact_artifact_serde::deserialize(in));
  // The plain form is the field form with both per-thread switches off.
  lexer::CompactArtifactSerdeGuard compact(false);
  lexer::ExternalArtifactSerdeGuard external(false);
  return record_io::take(lexer::deserialize_tokenizer_field(in));
}

struct Decoder {
  std::uint64_t max_decompressed;

  DynamicConstraintPayloadV2 single(RecordReader& in, const SingleForm& form,
                                    std::optional<std::uint32_t>* vocab_eos_token = nullptr) const {
    DynamicConstraintPayloadV2 p;
    p.table = record_io::take(glr::GLRTable::read_plain(in));
    if (std::optional<std::string> bad = glr::artifact_serde::check_plain_table(p.table)) {
      throw record_io::RecordReadError{std::move(*bad)};
    }
    p.terminal_display_names = read_list<std::string>(in, read_string);
    p.tokenizer = read_tokenizer(in, form.plain_tokenizer);
    p.ignore_terminal = record_io::read_optional_u32(in);
    if (form.vocab_eos_token) {
      std::optional<std::uint32_t> eos = record_io::read_optional_u32(in);
      if (vocab_eos_token != nullptr) *vocab_eos_token = eos;
    }
    if (form.direct_regular_automaton) {
      p.direct_regular_automaton = record_io::take(grammar::read_optional_direct_regular_record(in));
    }
    p.token_bytes = read_token_bytes(in);
    if (form.ignore_expr) p.ignore_expr = record_io::take(lexer::read_optional_expr_record(in));
    if (form.terminal_exprs && record_io::read_option_tag(in)) {
      p.terminal_exprs = record_io::take(decode_terminal_exprs(read_byte_string(in), max_decompressed));
    }
    if (form.special_token_terminals) {
      p.special_token_terminals = read_list<SpecialTokenTerminal>(
          in, [](RecordReader& r) { return record_io::take(SpecialTokenTerminal::read_record(r)); });
    }
    return p;
  }

  // The element of a list payload of `version` (10 to 18, 20).
  DynamicPayloadAlternative alternative(RecordReader& in, std::uint16_t version) const {
    DynamicPayloadAlternative a;
    switch (version) {
      case 10: a.payload = single(in, kV10); return a;
      case 11: a.payload = single(in, kV11); return a;
      case 12: a.payload = single(in, kV12); return a;
      default: a.payload = single(in, kCurrent); break;
    }
    if (version == 13) return a;
    if (version != 15) {
      a.late_grammar_slots =
          read_list<LateGrammarSlot>(in, [](RecordReader& r) { return record_io::take(LateGrammarSlot::read_record(r)); });
    }
    if (version == 14) return a;
    a.virtual_runtime_metadata = record_io::take(lexer::read_virtual_runtime_metadata(in));
    if (version <= 16) return a;
    a.terminal_observation_classes = read_list<std::pair<std::uint32_t, std::vector<std::uint32_t>>>(
        in, [](RecordReader& r) {
          const std::uint32_t terminal = record_io::read_u32(r);
          return std::pair(terminal, read_u32_list(r));
        });
    if (version != 20) return a;
    a.projected_terminal_quotients = record_io::take(lexer::read_quotient_list_record(in));
    bool unsupported = false;
    a.boundary_trigger = record_io::take(read_trigger_wire(in, unsupported));
    if (record_io::read_option_tag(in)) a.recursive_artifact = read_byte_string(in);
    return a;
  }
};

}  // namespace payload_record_fields

Expected<DynamicPayload, std::string> read_dynamic_payload(std::span<const std::uint8_t> bytes,
                                                           std::uint16_t version, std::uint64_t max_decompressed) {
  using namespace payload_record_fields;
  RecordReader in(bytes);
  const Decoder decode{max_decompressed};
  try {
    DynamicPayload out;
    out.version = version;
    switch (version) {
      case 1:
      case 2:
      case 9: {
        const SingleForm& form = version == 1 ? kV1 : version == 2 ? kV2Legacy : kV9;
        DynamicPayloadAlternative a;
        a.payload = decode.single(in, form, &out.vocab_eos_token);
        out.alternatives.push_back(std::move(a));
        return out;
      }
      default:
        break;
    }
    // Version 18 stores V5 elements and version 20 V7 elements.
    out.alternatives = read_list<DynamicPayloadAlternative>(
        in, [&](RecordReader& r) { return decode.alternative(r, version); });
    if (version == 18 || version == 20) {
      if (record_io::read_option_tag(in)) out.dynamic_mask_vocab = record_io::take(load::read_stored_vocab_index(in));
    }
    return out;
  } catch (record_io::RecordReadError& e) {
    return Unexpected(std::move(e.message));
  }
}

}  // namespace quenlor::runtime::dynamic_transfer
