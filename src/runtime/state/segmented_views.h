// One component's view of a composed (segmented) constraint's state: the
// global tokenizer states, parser states and disallow records translated
// into the component's own numbering, and the OR of a component's mask
// into the composed one.
//
// Coordinates. A composed constraint numbers its components' parser states,
// terminals and tokenizer states one after another (the component's
// offsets). Its parser states lie in the recursive parser layout: component
// k owns [component_offsets[k], next). Its tokenizer is the disjoint union
// of the component tokenizers under a root 0, component k's state s at
// 1 + tokenizer_state_offset + s, and the root stands for every
// component's start (lexing restarts there after each terminal).
// A composition outside the layout (no links) keeps its parser translation
// per component (`global_to_local_parser_state`) and numbers tokenizer
// states from `tokenizer_state_offset` directly, 0 being every start.
// A composition whose states are scoped (`uses_scoped_state_coordinate`)
// holds the layout's scoped tokenizer states and terminals instead, each
// one leaf's: a component gets them in its own coordinate (its scoped ones
// when it is composed itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/gss/disallow_alternatives.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

using LocalTokenizerStates = absl::InlinedVector<std::uint32_t, 8>;

// Component k's local tokenizer states for the global state ts, ascending
// without repeats; empty when ts is not the component's.
LocalTokenizerStates segmented_local_tokenizer_states(const Constraint& composed, std::size_t k, std::uint32_t ts);

// Component k's local parser state for the global parser state v, if it
// owns v. Stops with "validated recursive compact parser metadata" when a
// composition's layout cannot be built.
std::optional<std::uint32_t> segmented_local_parser_state(const Constraint& composed, std::size_t k, std::uint32_t v);

// The records of `acc` in component k's tokenizer states and terminals:
// each pair (ts, p) becomes (lt, local p) for every local state lt of ts
// and every local terminal p stands for (its own range, then its aliases);
// pairs of terminals the component does not have are dropped (no lexeme of
// the component ends as one). None when a pair names a tokenizer state of
// another component: it bounds the next lexeme by a lexeme of that
// component (no terminal may extend it), which the component cannot see.
std::optional<glr::DisallowAlternatives> segmented_local_disallowed(const Constraint& composed, std::size_t k,
                                                                    const glr::DisallowAlternatives& acc);

// ORs `component` into `mask` over the tokens the composed constraint knows:
// whole words below its contiguous token-byte range, bit by bit beyond.
void or_segmented_component_mask(const Constraint& composed, std::span<std::uint32_t> mask,
                                 std::span<const std::uint32_t> component);

// Whether the single-path road prints its profile line for a call of
// `total_ns`: always under QUENLOR_PROFILE_SEGMENTED_MASK, from 100,000 ns
// under QUENLOR_PROFILE_SEGMENTED_MASK_SLOW alone.
bool segmented_profile_line_due(bool profile, bool slow, std::uint64_t total_ns);

}  // namespace quenlor::runtime
