// What both walk kernels' master proofs share: the decision they hand the
// walk over the vocabulary slices they prove (their ids are the slices'
// cache ids, dynamic_mask_vocab.h), and its profitability test over the
// master trie's prepared op counts, and the search over a slice's DFA both
// prove containment with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "quenlor/base/u8set.h"
#include "quenlor/lexer/vocab_partition.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

namespace quenlor::runtime::dynamic_mask {

// Unbounded radius: the whole safe-string slice stays inside a terminal.
inline constexpr std::uint16_t kUnboundedRadius = 0xFFFF;

// A decision (radius R, whitespace W) covers the master trie's root groups
// of class 1..R and, with W, every whitespace group.
struct MasterDecision {
  std::uint16_t radius = 0;
  bool whitespace = false;

  // Whether the master trie's root group of class `c` is covered.
  bool covers(std::uint16_t c) const noexcept {
    return static_cast<std::uint16_t>((c & 0x7FFF) - 1) < radius || (whitespace && (c & 0x8000) != 0);
  }
  bool operator==(const MasterDecision&) const = default;
};

// Index of (radius, whitespace) into the master rows and op counts.
inline std::uint64_t master_index(const artifact::DynamicMaskVocab& vocab, std::uint32_t radius, bool whitespace) {
  return 2 * std::uint64_t{std::min<std::uint32_t>(radius, vocab.llg_master_max_safe_chars())} + (whitespace ? 1 : 0);
}

// residual × 1000 ≤ permille × ordinary, saturating.
inline bool master_profitable(std::optional<std::uint64_t> residual, std::uint64_t ordinary, std::uint64_t permille) {
  if (!residual) return false;
  const auto product = [](std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
  };
  return product(*residual, 1000) <= product(permille, ordinary);
}

namespace master_detail {

// The prepared provers' slot of a slice, by its cache id: none for a slice
// they do not prove against.
inline std::optional<std::uint32_t> prepared_slot(std::uint32_t cache_id) {
  if (cache_id == kSafeSliceCacheId) return artifact::kPreparedSafeSlot;
  if (cache_id == kWhitespaceSliceCacheId) return artifact::kPreparedWhitespaceSlot;
  return std::nullopt;
}

inline bool slice_live(const lexer::VocabPartitionDfa& slice, std::uint32_t state) {
  return state < slice.can_reach_accepting.size() && (slice.can_reach_accepting[state] & 1) != 0;
}

// Breadth-first over (slice state, automaton state) pairs from (0, start),
// bytes ascending; `edge(q, b)` gives the automaton target, or none to
// refute. Undecided once more than `limit` live edges were followed.
template <typename Edge>
std::optional<bool> slice_product_search(const lexer::VocabPartitionDfa& slice, std::uint32_t start,
                                         std::uint64_t limit, Edge&& edge) {
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, start}};
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>> expanded;
  std::uint64_t edges = 0;
  if (slice.class_count == 0) return true;
  while (!queue.empty()) {
    const auto [s, q] = queue.front();
    queue.pop_front();
    if (!expanded.insert({s, q}).second) continue;
    for (int b = 0; b < 256; ++b) {
      const std::size_t at = std::size_t{s} * slice.class_count + slice.byte_to_class[b];
      const std::uint32_t next =
          at < slice.transitions.size() ? slice.transitions[at] : lexer::VocabPartitionDfa::kNoState;
      if (!slice_live(slice, next)) continue;
      if (++edges > limit) return std::nullopt;
      const std::optional<std::uint32_t> target = edge(q, static_cast<std::uint8_t>(b));
      if (!target.has_value()) return false;
      if (!expanded.contains(std::pair{next, *target})) queue.emplace_back(next, *target);
    }
  }
  return true;
}

inline bool bytes_within(const base::U8Set& bytes, const base::U8Set& set) {
  return (bytes.lo() & ~set.lo()) == 0 && (bytes.hi() & ~set.hi()) == 0;
}

inline std::string optional_text(std::optional<bool> v) {
  return v.has_value() ? (*v ? "Some(true)" : "Some(false)") : "None";
}
inline std::string optional_text(std::optional<std::uint64_t> v) {
  return v.has_value() ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace master_detail
}  // namespace quenlor::runtime::dynamic_mask
