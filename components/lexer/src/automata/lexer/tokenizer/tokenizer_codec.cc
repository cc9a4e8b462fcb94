// The tokenizer field codec; see tokenizer_codec.h. The packed record form
// and compressed segment records are not part of this build: those forms
// answer an error instead of guessing at bytes.
#include "quenlor/lexer/tokenizer_codec.h"

#include "quenlor/lexer/dfa_wire.h"

namespace quenlor::lexer {
namespace {

thread_local bool compact_switch = false;
thread_local bool external_switch = false;

constexpr const char* kPackedFormMissing = "packed tokenizer field form is not readable by this build";
constexpr const char* kSegmentsMissing = "compressed transition segment records are not readable by this build";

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
  if (compact_switch) return Unexpected(std::string(kPackedFormMissing));
  if (!tokenizer.compressed_transition_segments().empty()) return Unexpected(std::string(kSegmentsMissing));
  RecordWriter w(out);
  Expected<void, std::string> dfa = write_dfa_record(tokenizer.dfa(), w);
  if (!dfa) return Unexpected(std::move(dfa.error()));
  w.u32(tokenizer.num_terminals());
  w.u64(0);
  return true;
}

Expected<Tokenizer, std::string> deserialize_tokenizer_field(RecordReader& in) {
  if (external_switch) {
    Expected<std::uint8_t, std::string> byte = in.u8();
    if (!byte) return Unexpected(std::move(byte.error()));
    if (*byte != 0) return Unexpected(std::string("invalid external tokenizer placeholder"));
    DFA placeholder(1);
    return Tokenizer::from_parts(std::move(placeholder), 0, nullptr);
  }
  if (compact_switch) return Unexpected(std::string(kPackedFormMissing));
  Expected<DFA, std::string> dfa = read_dfa_record(in);
  if (!dfa) return Unexpected(std::move(dfa.error()));
  Expected<std::uint32_t, std::string> terminals = in.u32();
  if (!terminals) return Unexpected(std::move(terminals.error()));
  Expected<std::uint64_t, std::string> segments = in.u64();
  if (!segments) return Unexpected(std::move(segments.error()));
  if (*segments != 0) return Unexpected(std::string(kSegmentsMissing));
  return Tokenizer::from_parts(std::move(*dfa), *terminals, nullptr);
}

}  // namespace quenlor::lexer
