// Small plain tokenizers derived from a large one, for analyses that want to
// walk a tokenizer cheaply. Each result is a fresh Tokenizer over one plain
// DFA (no packed or compressed tables, no virtual runtimes, empty caches)
// with the source's terminal count; the source is only read.
//
// - The induced observation view keeps the states a caller observes (and
//   state 0, and their epsilon closures), with every terminal.
// - The active quotient merges states by a caller's partition once it is
//   verified exact for the active terminals and bytes.
// - The deterministic view assembles a tokenizer from an explicit
//   description of rows and terminal lists.
// Every builder answers nothing on a violated precondition or limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

struct InducedObservationView {
  Tokenizer view;
  // Per source state its view state, 0xFFFFFFFF outside the view.
  std::vector<std::uint32_t> to_view;
  // Per view state its source state, ascending; view state 0 is state 0.
  std::vector<std::uint32_t> from_view;
};

// Bounds of the induced view: source states, closure members of the marked
// states, and edges (transitions plus epsilon edges) of the view.
inline constexpr std::uint32_t kInducedViewMaxStates = 200000;
inline constexpr std::uint64_t kInducedViewMaxClosureMembers = 8000000;
inline constexpr std::uint64_t kInducedViewMaxEdges = 8000000;

// `observed` holds one flag per physical state. Nothing for a tokenizer with
// residual runtimes, a view state owned by a virtual runtime, or past the
// bounds.
std::optional<InducedObservationView> induced_observation_view(const Tokenizer& tokenizer,
                                                               const std::vector<bool>& observed);

// One state per class (class i is state i), taken from the representatives
// after every member was checked to agree with its representative on the
// active terminals (finalizers and futures), on the class reached by every
// active byte and on the classes of its epsilon targets. Nothing on any
// difference or malformed partition (class_of of state 0 must be 0).
std::optional<Tokenizer> materialize_active_quotient(const Tokenizer& tokenizer,
                                                     const std::vector<std::uint32_t>& class_of,
                                                     const std::vector<std::uint32_t>& representatives,
                                                     const std::vector<bool>& active_terminals,
                                                     const std::array<bool, 256>& active_bytes);

// n description states: state d has the byte-sorted row
// entries[row_offsets[d] .. row_offsets[d + 1]] and the listed terminals,
// which must all be active. The start becomes view state 0, the others
// follow in increasing order; the second result maps each description state
// to its view state.
std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>> materialize_deterministic_view(
    const Tokenizer& tokenizer, std::size_t start, const std::vector<std::vector<std::size_t>>& finalizers,
    const std::vector<std::vector<std::size_t>>& futures, const std::vector<std::uint32_t>& row_offsets,
    const std::vector<CharTransition>& entries, const std::vector<bool>& active_terminals);

}  // namespace quenlor::lexer
