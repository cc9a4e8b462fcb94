// Tokenizer-state maps and what every state-equivalence pass shares.
//
// A tokenizer-state map is a `ManyToOneIdMap` over raw tokenizer states
// 0..n-1: one class per group of states no later stage tells apart, each
// looked at through its representative raw state. Every pass takes the
// current map and returns a finer-or-equal one over the same raw states.
//
// The passes judge states in groups (candidates): members of one class of
// the map they start from always stay together, and each candidate is
// looked at through its first member. `candidate_partition` forms them,
// `build_state_map` turns one label per candidate into a map.
//
// `MaxLengthStatistic` is per vocabulary (bytes its tokens use, longest
// token), immutable, kept in the vocabulary's derived-data cache and shared
// by reference with every holder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

using artifact::ManyToOneIdMap;
using BytePresence = std::array<bool, 256>;
// No state: an unmapped original, a missing transition.
inline constexpr std::uint32_t kNoState = 0xFFFFFFFFu;

struct MaxLengthStatistic {
  BytePresence byte_present{};   // the byte occurs in some token
  std::size_t max_token_len = 0;  // bytes of the longest token; 0 when none has any
  bool operator==(const MaxLengthStatistic&) const = default;
};

namespace max_length {
// The vocabulary's statistic, computed on first use and cached with it (the
// first value stored stays; a racing thread uses the equal one it computed).
std::shared_ptr<const MaxLengthStatistic> cached_statistic(const vocab::Vocab& vocab);
}  // namespace max_length

// State i in class i, represented by i.
ManyToOneIdMap identity_state_map(std::uint32_t n);

// Lifts an answer computed on representative states: `states[i]` was given
// representative `representatives[i]`; classes are numbered by first
// appearance of a representative. Without `initial` unlisted states stay
// unmapped; with it every raw state whose initial representative got a
// class joins that class.
ManyToOneIdMap build_state_map_from_subset_representatives(std::span<const std::size_t> states,
                                                           std::span<const std::size_t> representatives,
                                                           std::uint32_t n, const ManyToOneIdMap* initial);

// One byte per class holding a byte `mask` marks (all bytes without a mask):
// its smallest such byte, in ascending class id; without classes every
// marked byte ascending.
std::vector<std::uint8_t> active_byte_representatives(const BytePresence* mask, const ByteClasses* classes);

struct CandidatePartition {
  std::vector<std::vector<std::uint32_t>> blocks;  // each in member order
  std::vector<std::uint32_t> representatives;      // first member of each block
  std::vector<std::uint64_t> block_of;             // per raw state
};

// Blocks from the classes of `initial` (members below n not yet placed, in
// class order), then every remaining raw state alone, ascending.
CandidatePartition candidate_partition(std::uint32_t n, const ManyToOneIdMap* initial);

// Equal lengths and label a[i] == a[j] exactly when b[i] == b[j].
bool same_partition(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// Blocks with equal labels form one class, classes numbered by first
// appearance along the blocks, each represented by its first block's
// representative.
ManyToOneIdMap build_state_map(const std::vector<std::vector<std::uint32_t>>& blocks,
                               std::span<const std::uint32_t> representatives, std::span<const std::uint32_t> labels,
                               std::uint32_t n);

}  // namespace quenlor::terminal_dwa
