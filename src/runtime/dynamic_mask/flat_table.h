// Flat transition tables of the vocabulary walk, and the cell type every
// walk table answers.
//
// The walk kernels are generic over their transition table: a table maps a
// (lexer state, byte) pair to a cell (no transition, or a target and a flag
// that some terminal ends in the target) and answers the lexer-side queries
// of the walk (finalizer code, matched and future terminals, unions of
// states). The flat tables are borrowed views of rows that the vocabulary
// computed once for an epsilon-free tokenizer: one cell is one load from a
// 256-wide row. They keep no state, so every operation is a pure read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/virtual/residual_direct_coordinates.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/walk_table.h"
#include "runtime/fast_transitions.h"

namespace quenlor::runtime::dynamic_mask {

// No lexer state (a dead cell, a dead branch set).
inline constexpr std::uint32_t kDeadLexerState = 0xFFFFFFFF;

struct FullWalkCell {
  std::uint32_t target = kDeadLexerState;
  bool finalizing = false;
  bool none() const noexcept { return target == kDeadLexerState; }
};

using FullWalkTerminals = absl::InlinedVector<std::uint32_t, 4>;
using FullWalkDirectCoordinates = absl::InlinedVector<lexer::VirtualResidualDirectCoordinate, 4>;

// The flat view over u16 (`Flat16`) or u32 (`Flat32`) cells.
template <typename Cell>
class FullWalkFlat {
 public:
  static constexpr Cell kNone = static_cast<Cell>(~Cell{0});
  static constexpr Cell kFlag = static_cast<Cell>(Cell{1} << (sizeof(Cell) * 8 - 1));

  template <typename Form>
  FullWalkFlat(const Form& form, const lexer::Tokenizer& tokenizer, const artifact::DynamicMaskVocab& vocab)
      : transitions_(form.transitions.span()),
        finalizer_code_(form.finalizer_code.span()),
        single_finalizer_continues_(form.single_finalizer_continues.span()),
        tokenizer_(&tokenizer),
        vocab_(&vocab) {}

  FullWalkCell cell(std::uint32_t state, std::uint8_t byte) const {
    const Cell c = transitions_[(std::size_t{state} << 8) + byte];
    if (c == kNone) return {};
    return {static_cast<std::uint32_t>(c & static_cast<Cell>(~kFlag)), (c & kFlag) != 0};
  }
  Expected<std::uint32_t, std::string> root_state(std::uint32_t raw) const { return raw; }
  std::uint32_t parser_initial_state(std::uint32_t state, const base::BitSet&) const { return state; }
  // The union lexer's state for a set of states. The vocabulary keeps no
  // subset table for its mask tokenizer, so no union can be named.
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t>) const { return std::nullopt; }
  std::uint32_t finalizer_code(std::uint32_t state) const {
    return static_cast<std::uint32_t>(finalizer_code_[state]);
  }
  FullWalkTerminals matched_terminals(std::uint32_t state) const {
    const std::span<const std::uint32_t> matched = tokenizer_->matched_terminals_slice(state);
    return FullWalkTerminals(matched.begin(), matched.end());
  }
  bool single_finalizer_continues(std::uint32_t state) const { return single_finalizer_continues_[state] == 1; }
  bool future_contains(std::uint32_t state, std::uint32_t terminal) const {
    const base::BitSet& futures = tokenizer_->state_futures(state);
    return terminal < futures.len() && futures.contains(terminal);
  }
  bool future_intersects(std::uint32_t state, const base::BitSet& terminals) const {
    return !tokenizer_->state_futures(state).is_disjoint(terminals);
  }
  template <typename Meets>
  bool future_meets(std::uint32_t state, Meets&& meets) const {
    return meets(tokenizer_->state_futures(state));
  }
  std::optional<FullWalkDirectCoordinates> direct_prune_coordinates(std::uint32_t, std::uint32_t) const {
    return std::nullopt;
  }
  bool parser_lexer_projection() const { return false; }
  // Boundary memos are rows over the table states.
  bool boundary_rows() const { return true; }
  std::uint32_t state_count() const { return static_cast<std::uint32_t>(finalizer_code_.size()); }
  // The raw tokenizer state a table state stands for, when it is one.
  std::optional<std::uint32_t> exact_raw_state(std::uint32_t state) const { return state; }
  // Bytes leaving a root whose committed raw state is `raw`, for the
  // single-byte root walk; none when not restricted.
  std::optional<artifact::DynamicMaskByteSet> root_next_bytes(std::uint32_t raw, std::uint32_t state,
                                                              bool /*filtered*/ = false) const {
    if (raw != state || raw >= tokenizer_->num_states()) return std::nullopt;
    artifact::DynamicMaskByteSet bytes;
    lexer::TokenizerTransitionsIter it = tokenizer_->transitions_from(raw);
    while (std::optional<lexer::CharTransition> t = it.next()) bytes.insert(t->byte);
    return bytes;
  }
  // Residual guards are never stepped through a flat table.
  bool steps_residual_guards() const { return false; }
  const lexer::Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  std::span<const Cell> transitions_;
  std::span<const std::int32_t> finalizer_code_;
  std::span<const std::uint8_t> single_finalizer_continues_;
  const lexer::Tokenizer* tokenizer_;
  const artifact::DynamicMaskVocab* vocab_;
};

using FullWalkFlat16 = FullWalkFlat<std::uint16_t>;
using FullWalkFlat32 = FullWalkFlat<std::uint32_t>;

}  // namespace quenlor::runtime::dynamic_mask
