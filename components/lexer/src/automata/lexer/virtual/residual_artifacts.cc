// The compact residual DFA and the residual mask-projection record: their
// conversions and fixed-width little-endian stored forms.
#include "quenlor/lexer/virtual/residual_artifacts.h"

#include <limits>

#include "automata/lexer/virtual/record_vectors.h"

namespace quenlor::lexer {
namespace compact_io {

constexpr std::uint32_t kMaxCompactStates = 65'535;
using record_vectors::read_vector;

// Binds `var` to the value of `expr` or returns its error.
#define QUENLOR_COMPACT_TRY(var, expr) \
  auto var = (expr);                   \
  if (!var) return Unexpected(std::move(var.error()))

}  // namespace compact_io

std::optional<CompactResidualDfaArtifact> CompactResidualDfaArtifact::from_dfa(const DFA& dfa) {
  const std::size_t n = dfa.num_states();
  if (dfa.has_epsilon_transitions() || n > compact_io::kMaxCompactStates) return std::nullopt;
  CompactResidualDfaArtifact out;
  out.state_count = static_cast<std::uint32_t>(n);
  out.transition_offsets.resize(n + 1);
  out.finalizer_words.assign((n + 63) / 64, 0);
  out.future_words.assign((n + 63) / 64, 0);
  for (const base::U8Set& group : dfa.group_id_to_u8set()) out.alphabet.union_with(group);
  std::uint64_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (j > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    out.transition_offsets[i] = static_cast<std::uint32_t>(j);
    const DFAState& state = dfa.states()[i];
    if (!state.finalizers.is_empty()) out.finalizer_words[i / 64] |= std::uint64_t{1} << (i % 64);
    if (!state.possible_future_group_ids.is_empty()) out.future_words[i / 64] |= std::uint64_t{1} << (i % 64);
    for (const CharTransition& t : dfa.transitions(static_cast<std::uint32_t>(i))) {
      if (t.target > 0xFFFF) return std::nullopt;
      out.transition_bytes.push_back(t.byte);
      out.transition_targets.push_back(static_cast<std::uint16_t>(t.target));
      ++j;
    }
  }
  if (j > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  out.transition_offsets[n] = static_cast<std::uint32_t>(j);
  return out;
}

std::optional<DFA> CompactResidualDfaArtifact::into_dfa() && {
  return DFA::new_from_compact_single_group(state_count, transition_offsets, transition_bytes, transition_targets,
                                            finalizer_words, future_words, alphabet);
}

void CompactResidualDfaArtifact::write_record(base::RecordWriter& out) const {
  out.u32(state_count);
  out.u64(transition_offsets.size());
  for (const std::uint32_t v : transition_offsets) out.u32(v);
  out.u64(transition_bytes.size());
  for (const std::uint8_t v : transition_bytes) out.u8(v);
  out.u64(transition_targets.size());
  for (const std::uint16_t v : transition_targets) record_vectors::write_u16(out, v);
  out.u64(finalizer_words.size());
  for (const std::uint64_t v : finalizer_words) out.u64(v);
  out.u64(future_words.size());
  for (const std::uint64_t v : future_words) out.u64(v);
  alphabet.write_record(out);
}

Expected<CompactResidualDfaArtifact, std::string> CompactResidualDfaArtifact::read_record(base::RecordReader& in) {
  CompactResidualDfaArtifact out;
  auto n = in.u32();
  if (!n) return Unexpected(std::move(n.error()));
  out.state_count = *n;
  QUENLOR_COMPACT_TRY(offsets, compact_io::read_vector<std::uint32_t>(in));
  QUENLOR_COMPACT_TRY(bytes, compact_io::read_vector<std::uint8_t>(in));
  QUENLOR_COMPACT_TRY(targets, compact_io::read_vector<std::uint16_t>(in));
  QUENLOR_COMPACT_TRY(finals, compact_io::read_vector<std::uint64_t>(in));
  QUENLOR_COMPACT_TRY(futures, compact_io::read_vector<std::uint64_t>(in));
  QUENLOR_COMPACT_TRY(alphabet, base::U8Set::read_record(in));
  out.transition_offsets = std::move(*offsets);
  out.transition_bytes = std::move(*bytes);
  out.transition_targets = std::move(*targets);
  out.finalizer_words = std::move(*finals);
  out.future_words = std::move(*futures);
  out.alphabet = *alphabet;
  return out;
}

void VirtualResidualMaskProjectionArtifact::write_record(base::RecordWriter& out) const {
  out.u32(terminal);
  out.u32(state_offset);
  out.u64(local_to_mask_state.size());
  for (const std::uint32_t v : local_to_mask_state) out.u32(v);
  out.u64(oracle_bytes.size());
  for (const std::uint8_t v : oracle_bytes) out.u8(v);
}

Expected<VirtualResidualMaskProjectionArtifact, std::string> VirtualResidualMaskProjectionArtifact::read_record(
    base::RecordReader& in) {
  VirtualResidualMaskProjectionArtifact out;
  QUENLOR_COMPACT_TRY(terminal, in.u32());
  QUENLOR_COMPACT_TRY(offset, in.u32());
  QUENLOR_COMPACT_TRY(local, compact_io::read_vector<std::uint32_t>(in));
  auto count = in.count(1);
  if (!count) return Unexpected(std::move(count.error()));
  QUENLOR_COMPACT_TRY(oracle, in.bytes(*count));
  out.terminal = *terminal;
  out.state_offset = *offset;
  out.local_to_mask_state = std::move(*local);
  out.oracle_bytes.assign(oracle->begin(), oracle->end());
  return out;
}

#undef QUENLOR_COMPACT_TRY

}  // namespace quenlor::lexer
