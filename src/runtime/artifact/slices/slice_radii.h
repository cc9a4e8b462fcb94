// Repeat radii of a terminal over a vocabulary slice, for every state of a
// terminal DFA at once, and the row interning of the prepared-prover tables.
//
// A step is entering an accepting slice state; the radius of a terminal
// state is how many complete slice words the terminal is sure to absorb
// before some continuation of the slice kills it, capped by the caller; a
// transparent state is live and never killed by the slice.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/vocab_partition.h"

namespace quenlor::runtime::artifact {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct SliceTransparency {
  std::vector<std::uint8_t> transparent;  // per DFA state, 0 or 1
  std::vector<std::uint32_t> radii;       // per DFA state
  std::uint64_t product_pairs = 0;        // DFA states x slice states, saturating
  std::uint64_t product_edges = 0;
};

// Transparency and radii (capped at `cap`) of every state of `dfa` for
// terminal group `group`; none when the DFA has epsilon transitions.
std::optional<SliceTransparency> terminal_dfa_partition_all_transparency_and_repeat_radii(
    const lexer::DFA& dfa, std::uint32_t group, const lexer::VocabPartitionDfa& slice, std::uint32_t cap);
// The transparency alone (radii empty).
std::optional<SliceTransparency> terminal_dfa_partition_all_transparent_states(const lexer::DFA& dfa,
                                                                               std::uint32_t group,
                                                                               const lexer::VocabPartitionDfa& slice);

// Least total step weight from each slice state to an accepting one;
// kNoDistance where none is reachable.
inline constexpr std::uint32_t kNoDistance = 0xFFFFFFFF;
std::vector<std::uint32_t> slice_completion_distances(const lexer::VocabPartitionDfa& slice);

// Identical rows (sorted, one entry per terminal) share one id; ids count
// from 0 in first-seen order; offsets start at 0 and close every distinct row.
struct InternedRadiusRows {
  std::vector<std::uint32_t> row_ids;
  std::vector<std::uint32_t> offsets;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> entries;
};
struct InternedTerminalRows {
  std::vector<std::uint32_t> row_ids;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> terminals;
};
InternedRadiusRows intern_radius_rows(std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> rows);
InternedTerminalRows intern_terminal_rows(std::vector<std::vector<std::uint32_t>> rows);

}  // namespace quenlor::runtime::artifact
