// The finite mask DFA of a bounded-code oracle: a class-labelled automaton
// over the counts 0..mask_max that the mask engines walk with table lookups.
//
// Counts below `min` stay exact; counts within the window of `max` keep their
// distance to it; the counts in between collapse onto `min`. As long as a
// vocabulary token crosses fewer word boundaries than the window allows, the
// finite automaton and the real terminal accept the same continuations. The
// coordinates are numbered in a fixed dense layout, explored from the start
// and from the word-boundary seeds of each mask count, then minimized with
// unreachable states kept (the seeds are entry points that state 0 cannot
// reach).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

// The most layout positions a finite mask DFA may number.
inline constexpr std::uint64_t kFiniteMaskMaxDenseStates = 8'388'608;

// Dense numbering of every coordinate with counts 0..mask_max.
struct FiniteMaskLayout {
  std::uint64_t pattern_states = 0, body_states = 0, prefix_len = 0, suffix_len = 0, mask_max = 0;
  std::uint64_t prefix_block = 0, count_stride = 0, body_block = 0, suffix_block = 0, dense_state_count = 0;

  // None on a 64-bit overflow or mask_max = 2^64-1.
  static std::optional<FiniteMaskLayout> create(std::uint64_t pattern_states, std::uint64_t body_states,
                                                std::uint64_t prefix_len, std::uint64_t suffix_len,
                                                std::uint64_t mask_max);
  static std::optional<FiniteMaskLayout> of_oracle(const BoundedCodeIntersectionOracle& oracle,
                                                   std::uint64_t mask_max);
  // None outside the layout or at 2^32 and above.
  std::optional<std::uint32_t> coordinate_local_state(const BoundedCodeOracleCoordinate& c) const;
  // The coordinate numbered `local`; none past the layout.
  std::optional<BoundedCodeOracleCoordinate> coordinate_at(std::uint64_t local) const;
};

// The layout's dense state count for min <= mask_max <= max.
std::optional<std::uint64_t> finite_mask_dense_state_count(const BoundedCodeIntersectionOracle& oracle,
                                                           std::uint64_t mask_max);

struct FiniteMaskBodyTransition {
  std::uint32_t pattern_target;
  std::uint32_t body_target;  // 0 when the class finishes a word; 0xFFFFFFFF: the body cannot move
  std::uint8_t class_index;
  bool completes_word;
  bool enters_suffix;
  bool operator==(const FiniteMaskBodyTransition&) const = default;
};
std::vector<FiniteMaskBodyTransition> finite_mask_body_row(const BoundedCodeIntersectionOracle& oracle,
                                                           std::uint32_t pattern_state, std::uint32_t body_state,
                                                           const std::vector<std::vector<std::uint8_t>>& classes,
                                                           const FiniteMaskClassTransitions& tables);

struct FiniteMaskDfa {
  // One group (all bytes); states accept with {0}; transitions live in the
  // segment, labelled by class.
  DFA dfa;
  CompressedTransitionSegment segment;
  // Per layout position: its minimized state, 0xFFFFFFFF when never reached.
  std::vector<std::uint32_t> local_to_mask;
  std::uint32_t root = 0;
  std::uint64_t seed_count = 0;
};

// None for mask_max outside min..max, a layout past kFiniteMaskMaxDenseStates,
// an unreadable prefix or any count that does not fit.
std::optional<FiniteMaskDfa> finite_mask_dfa(const BoundedCodeIntersectionOracle& oracle, std::uint64_t mask_max);

// A finite mask component as a stored map is checked against it: a state's
// step by a byte (none without a transition, or leaving the component) and
// its acceptance (none when the state's finalizers are not the component's).
struct FiniteMaskComponentView {
  std::function<std::optional<std::uint32_t>(std::uint32_t state, std::uint8_t byte)> step;
  std::function<std::optional<bool>(std::uint32_t state)> accepting;
};

// Whether `local_to_mask` is a map finite_mask_dfa(oracle, mask_max) numbers
// onto `component`: the start and every word-boundary seed mapped, and each
// mapped position accepting as its component state does and stepping on
// every byte to the component state of its successor's position (which must
// be mapped), or to none where the position has no successor. The mapped
// positions then contain every position the build enumerates, so every
// coordinate a runtime reaches has a state, and the map is a homomorphism
// onto the component, so its states answer as the layout's would. One pass
// over the mapped positions: no enumeration queue, DFA or minimization. None
// when it holds, else what broke; `root` receives the start's state.
std::optional<std::string> check_finite_mask_projection_map(const BoundedCodeIntersectionOracle& oracle,
                                                            std::uint64_t mask_max,
                                                            std::span<const std::uint32_t> local_to_mask,
                                                            const FiniteMaskComponentView& component,
                                                            std::uint32_t& root);

// A small future window from the one-word relation: the most words any
// pattern state needs before it can finish with the suffix, plus 2, capped
// at P + 1. Cached in the oracle.
std::optional<std::uint64_t> compact_finite_mask_future_repeat_headroom(BoundedCodeIntersectionOracle& oracle);

}  // namespace quenlor::lexer
