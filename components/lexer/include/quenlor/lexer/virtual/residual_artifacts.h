// Stored forms of a residual runtime's small automata and of its finite
// mask projection.
//
// A bounded-code oracle works on two small DFAs (pattern and body). Where
// they are stored they take a compact single-group form: per-state accepting
// and live bits instead of per-terminal sets, 16-bit targets, all
// transitions in one array with per-state offsets. The projection record
// says where a residual runtime's finite projection starts in the mask-time
// tokenizer and how its local states map there, with the runtime's oracle
// bytes. Readers check the encoding only; `into_dfa` and the projection
// restores check the invariants. Both records are plain values (copies are
// deep).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/base/record.h"
#include "quenlor/base/u8set.h"

namespace quenlor::lexer {

struct CompactResidualDfaArtifact {
  std::uint32_t state_count = 0;                  // 1..65535; state 0 starts
  std::vector<std::uint32_t> transition_offsets;  // state_count + 1 entries
  std::vector<std::uint8_t> transition_bytes;     // strictly increasing per state
  std::vector<std::uint16_t> transition_targets;  // below state_count
  std::vector<std::uint64_t> finalizer_words;     // bit i: state i accepts
  std::vector<std::uint64_t> future_words;        // bit i: state i can still accept
  base::U8Set alphabet;                                 // the bytes of every group

  // None for a DFA with an epsilon edge, 65536 states or more, or a target
  // above 65535. Groups merge into one.
  static std::optional<CompactResidualDfaArtifact> from_dfa(const DFA& dfa);
  // The one-group DFA; none for any inconsistency of the fields.
  std::optional<DFA> into_dfa() &&;

  // 4 bytes, the five vectors (u64 count, then the elements), the alphabet
  // as 32 bytes: a fixed part of 76 bytes.
  void write_record(base::RecordWriter& out) const;
  static Expected<CompactResidualDfaArtifact, std::string> read_record(base::RecordReader& in);
  bool operator==(const CompactResidualDfaArtifact&) const = default;
};

struct VirtualResidualMaskProjectionArtifact {
  std::uint32_t terminal = 0;
  std::uint32_t state_offset = 0;                // first mask-tokenizer state of the projection
  std::vector<std::uint32_t> local_to_mask_state;
  std::vector<std::uint8_t> oracle_bytes;        // "BCO2" and the oracle record
  // Filled by the loaders from the wire around the record, never written by
  // it: the compiled window (the mask maximum and the count window g), a
  // component width the map was already checked against, and the terminal's
  // expression record.
  std::uint64_t mask_max = 0;
  std::uint64_t crossed_boundaries = 0;
  std::optional<std::uint32_t> checked_component_width;
  std::vector<std::uint8_t> expr_bytes;

  // terminal, state_offset, then the two vectors (u64 count, elements): 24
  // bytes when both are empty.
  void write_record(base::RecordWriter& out) const;
  static Expected<VirtualResidualMaskProjectionArtifact, std::string> read_record(base::RecordReader& in);
  bool operator==(const VirtualResidualMaskProjectionArtifact&) const = default;
};

}  // namespace quenlor::lexer
