// Compressed transition segments: the byte transitions of a contiguous range
// of tokenizer states stored by byte class.
//
// Products of terminal automata have many states whose transitions agree on
// large byte classes, so a segment keeps one byte-to-class table, the member
// bytes of each class and, per state, a short row of (class, local target)
// entries with strictly increasing classes. Targets are local: the target
// state minus `state_offset`; every target lies inside the segment.
//
// Ownership: the arrays are read-only tables that either own their elements
// (shared by every copy of the segment) or view bytes kept alive by someone
// else, so a loader can borrow them. A segment never changes once built and
// may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/artifact_bytes/table.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/base/u8set.h"

namespace quenlor::lexer {

class DFA;

// A read-only array: its own elements (shared by copies) or a view of
// elements kept alive by an artifact backing or another holder.
template <typename T>
using SharedTable = artifact_bytes::Table<T>;

struct CompressedTransitionEntries {
  SharedTable<std::uint8_t> classes;
  SharedTable<std::uint32_t> targets;

  // Unequal lengths raise InternalInvariantViolation.
  static CompressedTransitionEntries from_parts(std::vector<std::uint8_t> classes, std::vector<std::uint32_t> targets);
};

struct CompressedTransitionSegment {
  std::uint32_t state_offset = 0;
  std::uint32_t state_count = 0;
  SharedTable<std::uint8_t> byte_to_class;  // normally 256 entries
  // Member bytes of each class, ascending.
  std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> class_members;
  SharedTable<std::uint32_t> row_offsets;  // state_count + 1 entries
  CompressedTransitionEntries entries;
  // Byte transitions of all states of the segment, counted byte by byte.
  std::uint64_t expanded_transition_count = 0;

  bool covers(std::uint32_t state) const {
    return state >= state_offset && state - state_offset < state_count;
  }
  // The entry range of a local state. A state beyond the rows raises
  // InternalInvariantViolation.
  std::pair<std::uint32_t, std::uint32_t> row_range(std::uint32_t local) const;
  // The local target on the byte, or none. A byte beyond byte_to_class or a
  // local state beyond the rows raises InternalInvariantViolation.
  std::optional<std::uint32_t> local_transition(std::uint32_t local, std::uint8_t byte) const;
  // Byte transitions of tokenizer state `state` (which the segment covers).
  std::uint64_t transition_count(std::uint32_t state) const;
  // (byte, tokenizer-state target) of the state, increasing by byte.
  std::vector<CharTransition> expanded_entries(std::uint32_t state) const;
  // Overwrites the 256 entries with tokenizer-state targets or 0xFFFFFFFF.
  void fill_transition_row(std::uint32_t state, std::span<std::uint32_t, 256> row) const;
  // The member bytes of every class whose target is the state itself.
  base::U8Set self_loop_bytes(std::uint32_t state) const;
  // Replaces the transitions of every covered state of the DFA by its
  // expanded entries.
  void materialize_into_dfa(DFA& dfa) const;
  // Whether `predicate(byte, tokenizer-state target)` holds for every byte
  // transition of the state, class by class in member order; stops at the
  // first failure. Nothing is expanded.
  template <typename Predicate>
  bool transitions_satisfy(std::uint32_t state, Predicate&& predicate) const {
    const auto [begin, end] = row_range(state - state_offset);
    for (std::uint32_t p = begin; p < end; ++p) {
      const std::uint8_t cls = entries.classes[p];
      QUENLOR_INVARIANT(cls < class_members->size(), "index out of bounds: compressed segment class");
      const std::uint32_t target = state_offset + entries.targets[p];
      for (std::uint8_t byte : (*class_members)[cls]) {
        if (!predicate(byte, target)) return false;
      }
    }
    return true;
  }
};

}  // namespace quenlor::lexer
