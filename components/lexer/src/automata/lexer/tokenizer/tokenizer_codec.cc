// The tokenizer field codec; see tokenizer_codec.h.
//
// The plain form keeps compressed segments as records beside the DFA record
// (their states' DFA rows are written as the DFA holds them); the packed form
// is the packed artifact record, which spells every transition out.
#include "quenlor/lexer/tokenizer/tokenizer_codec.h"

#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/tokenizer/packed_artifact.h"
#include "quenlor/lexer/tokenizer/segment_record.h"

namespace quenlor::lexer {
namespace {

thread_local bool compact_switch = false;
thread_local bool external_switch = false;

}  // namespace

bool set_compact_artifact_serde(bool on) { return std::exchange(compact_switch, on); }
bool set_external_artifact_serde(bool on) { return std::exchange(external_switch, on); }
bool compact_artifact_serde_enabled() { return compact_switch; }
bool external_artifact_serde_enabled() { return external_switch; }

Expected<bool, std::string> serialize_tokenizer_field(const Tokenizer& tokenizer, std::vector<std::uint8_t>& out) {
  if (external_switch) {
    out.push_back(0);
    return true;
  }
  if (compact_switch) return packed_artifact_serde::serialize(tokenizer, out);
  base::RecordWriter w(out);
  Expected<void, std::string> dfa = write_dfa_record(tokenizer.dfa(), w);
  if (!dfa) return Unexpected(std::move(dfa.error()));
  w.u32(tokenizer.num_terminals());
  write_compressed_segment_list(tokenizer.compressed_transition_segments(), w);
  return true;
}

Expected<Tokenizer, std::string> deserialize_tokenizer_field(base::RecordReader& in) {
  if (external_switch) {
    Expected<std::uint8_t, std::string> byte = in.u8();
    if (!byte) return Unexpected(std::move(byte.error()));
    if (*byte != 0) return Unexpected(std::string("invalid external tokenizer placeholder"));
    DFA placeholder(1);
    return Tokenizer::from_parts(std::move(placeholder), 0, nullptr);
  }
  if (compact_switch) return packed_artifact_serde::deserialize(in);
  Expected<DFA, std::string> dfa = read_dfa_record(in);
  if (!dfa) return Unexpected(std::move(dfa.error()));
  Expected<std::uint32_t, std::string> terminals = in.u32();
  if (!terminals) return Unexpected(std::move(terminals.error()));
  auto segments = read_compressed_segment_list(in);
  if (!segments) return Unexpected(std::move(segments.error()));
  if (auto ranges = validate_segment_ranges(*segments, dfa->num_states()); !ranges) {
    return Unexpected(std::move(ranges.error()));
  }
  if (auto rows = validate_segment_rows(*segments); !rows) return Unexpected(std::move(rows.error()));
  return Tokenizer::from_parts_with_compressed_transitions(std::move(*dfa), *terminals, nullptr,
                                                           std::move(*segments));
}

}  // namespace quenlor::lexer
