// Dense follow sets and byte classes of a tokenizer's flat transition table,
// the shared inputs of the equivalence analyses and the terminal-DWA family
// build.
//
// A byte-class map sends each of the 256 bytes to a dense class id; two
// bytes share a class exactly when their transition columns are equal over
// the states compared. Columns are hashed first (h = h * kColumnHashBase +
// target over the states in ascending order, wrapping, no transition as
// 0xFFFFFFFF), and only bytes of equal hash are compared entry by entry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/base/u8set.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"

namespace quenlor::terminal_dwa {

struct CoreSettings;  // quenlor/terminal_dwa/settings.h

// Exactly `group_count` sets of capacity `group_count`: entry g holds the
// members below `group_count` of the relation's set under key g; keys and
// members at or above `group_count` drop out.
std::vector<base::BitSet> normalize_disallowed_follows(std::size_t group_count, const DisallowedFollows& disallowed);

inline constexpr std::uint64_t kColumnHashBase = 0x517cc1b727220a95ull;

using ByteClasses = std::array<std::uint8_t, 256>;

// Classes of the bytes of `order`, which stands sorted so that equal hashes
// are neighbours: a byte joins the nearest earlier byte of its hash run whose
// column is equal (`same_column`), else opens the next class from `first`.
// Bytes outside `order` stay in class 0.
template <typename Order, typename SameColumn>
ByteClasses number_equal_columns(const Order& order, const std::array<std::uint64_t, 256>& hashes,
                                 SameColumn same_column, std::uint32_t first) {
  ByteClasses classes{};
  std::uint32_t next = first;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(order[i]);
    bool joined = false;
    for (std::size_t j = i; j-- > 0 && hashes[order[j]] == hashes[b];) {
      const auto o = static_cast<std::uint8_t>(order[j]);
      if (same_column(b, o)) {
        classes[b] = classes[o];
        joined = true;
        break;
      }
    }
    if (joined) continue;
    // Only numbering from 1, past a reserved class 0, can run out.
    if (next > 255) fail_internal_invariant("relevant byte classes must fit in the reserved u8 domain");
    classes[b] = static_cast<std::uint8_t>(next++);
  }
  return classes;
}

// Classes by ascending hash (the first byte of a hash run keeps the smaller
// id); `hashes` must agree on equal columns over states 0..m-1 of `flat`.
ByteClasses byte_classes_from_column_hashes(std::span<const std::uint32_t> flat, std::size_t m,
                                            const std::array<std::uint64_t, 256>& hashes);

// Columns over the states active under `mask` (a terminal matched or still
// possible passes it), targets outside them read as no transition; classes
// numbered by their smallest byte, so byte 0 is in class 0.
ByteClasses compute_active_physical_byte_classes_from_flat_trans(const lexer::Tokenizer& tokenizer,
                                                                  const base::BitSet& mask,
                                                                  std::span<const std::uint32_t> flat);

using SharedFlatTable = std::shared_ptr<const std::vector<std::uint32_t>>;

// Row-major states x 256 byte transitions of the tokenizer's physical
// states, 0xFFFFFFFF for none. A kibibyte per state: more states than
// QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES (number, read once; 2^20) raise
// CompilationResourceLimit.
SharedFlatTable build_flat_transition_table(const lexer::Tokenizer& tokenizer);
// The same under the limit of `settings`.
SharedFlatTable build_flat_transition_table(const lexer::Tokenizer& tokenizer, const CoreSettings& settings);

struct FlatTransitionCache {
  SharedFlatTable flat_trans;  // states * 256, shared with the caller
  std::shared_ptr<const std::vector<base::U8Set>> self_loop_bytes;  // per state
  ByteClasses byte_classes{};
};

// Column hashes from the tokenizer's defined transitions (cost in their
// number), checked exactly against `flat`, which must be this tokenizer's
// table; a table of the wrong size is an InternalInvariantViolation.
FlatTransitionCache derive_flat_transition_cache(const lexer::Tokenizer& tokenizer, SharedFlatTable flat);

// The compile's once-cell, shared with the family build.
using FlatTransitionCacheCell = fork_safe::OnceValue<FlatTransitionCache>;

}  // namespace quenlor::terminal_dwa
