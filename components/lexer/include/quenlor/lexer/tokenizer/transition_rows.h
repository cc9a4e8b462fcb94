// Bulk reads of a tokenizer state's byte transitions.
//
// `Tokenizer::transitions_from` yields a state's transitions byte by byte;
// for a state of a compressed segment each byte is a class lookup and a
// search of the state's class row, 256 of them per state. The walks over
// whole tokenizers (reachability proofs, the flat rows of the mask walk) need
// either the distinct targets or the full row, both of which the class row
// gives directly: a class entry with member bytes is those bytes, all to one
// target. A plain DFA state is read from its row span, without a call per
// byte; every other state through the iterator, so both reads answer
// exactly as `transitions_from` does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// Where a state's transitions can be read in bulk: its compressed
// segment's class row, or its DFA row; neither (`direct` false) sends the
// reader to the iterator. Only a tokenizer without virtual runtimes and
// packed rows (`plain`) qualifies: then nothing else answers for a state
// that its segment or the DFA holds.
struct DirectRow {
  bool direct = false;
  const CompressedTransitionSegment* segment = nullptr;
  std::span<const CharTransition> row;
};

inline DirectRow direct_row(const Tokenizer& tokenizer, bool plain, std::uint32_t state) {
  if (!plain || state >= tokenizer.dfa().num_states() || tokenizer.packed_compressed_segment_for_state(state)) {
    return {};
  }
  if (const CompressedTransitionSegment* segment = tokenizer.compressed_segment_for_state(state)) {
    return {true, segment, {}};
  }
  return {true, nullptr, tokenizer.dfa().transitions(state)};
}

// The `plain` argument of the readers below, for the tokenizer.
inline bool direct_rows_apply(const Tokenizer& tokenizer) {
  return !tokenizer.has_virtual_runtime() && !tokenizer.has_packed_runtime_transitions();
}

// Calls visit(target) for the state's transitions (a target may come more
// than once: once per class entry or byte) and returns the state's byte
// transition count (`transitions_from(state).remaining()`).
template <typename Visit>
std::uint64_t visit_transition_targets(const Tokenizer& tokenizer, bool plain, std::uint32_t state, Visit&& visit) {
  const DirectRow read = direct_row(tokenizer, plain, state);
  if (read.segment != nullptr) {
    const CompressedTransitionSegment& segment = *read.segment;
    const auto [begin, end] = segment.row_range(state - segment.state_offset);
    std::uint64_t count = 0;
    for (std::uint32_t p = begin; p < end; ++p) {
      const std::uint8_t cls = segment.entries.classes[p];
      QUENLOR_INVARIANT(cls < segment.class_members->size(), "index out of bounds: compressed segment class");
      const std::size_t members = (*segment.class_members)[cls].size();
      if (members == 0) continue;
      count += members;
      visit(segment.state_offset + segment.entries.targets[p]);
    }
    return count;
  }
  if (read.direct) {
    std::uint32_t last = ~std::uint32_t{0};
    for (const CharTransition& t : read.row) {
      if (t.target != last) visit(t.target);
      last = t.target;
    }
    return read.row.size();
  }
  TokenizerTransitionsIter it = tokenizer.transitions_from(state);
  const std::uint64_t count = it.remaining();
  while (std::optional<CharTransition> t = it.next()) visit(t->target);
  return count;
}

// Calls put(byte, target) for every byte transition of the state, as
// `transitions_from` yields them (a compressed state class by class).
template <typename Put>
void visit_byte_transitions(const Tokenizer& tokenizer, bool plain, std::uint32_t state, Put&& put) {
  const DirectRow read = direct_row(tokenizer, plain, state);
  if (read.segment != nullptr) {
    read.segment->transitions_satisfy(state, [&](std::uint8_t byte, std::uint32_t target) {
      put(byte, target);
      return true;
    });
    return;
  }
  if (read.direct) {
    for (const CharTransition& t : read.row) put(t.byte, t.target);
    return;
  }
  TokenizerTransitionsIter it = tokenizer.transitions_from(state);
  while (std::optional<CharTransition> t = it.next()) put(t->byte, t->target);
}

}  // namespace quenlor::lexer
