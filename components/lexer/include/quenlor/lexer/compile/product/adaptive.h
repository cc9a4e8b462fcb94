// Adaptive determinization of a partitioned lexer: the components of a
// partitioned compile, which a tokenizer would otherwise enter through a
// nondeterministic epsilon root, are replaced by one union-product component
// when that union stays within limits measured against the components' own
// size.
//
// Ownership: components come in and go out as owned values; the union
// product only reads its inputs and returns a fresh DFA.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

// One DFA running all components at once: states are tuples of component
// states (dead ones left out), component i's local group g is union group
// offsets[i] + g with offsets the prefix sums of the group counts. With a
// depth bound only the first `max_depth` bytes are determinized: the tuples
// reached at the bound accept nothing themselves and enter, by epsilon
// edges, copies of the component DFAs appended behind the product; the
// copies count against `max_states` and `max_transitions` up front. None
// when the union would exceed the state or byte-transition budget.
std::optional<DFA> try_product_union_components(std::span<const LexerComponent> components, std::uint64_t max_states,
                                                std::uint64_t max_transitions, std::optional<std::uint64_t> max_depth);
std::optional<DFA> try_product_union_components(std::span<const LexerComponent> components, std::uint64_t max_states,
                                                std::uint64_t max_transitions, std::optional<std::uint64_t> max_depth,
                                                const Settings& settings);

// QUENLOR_ADAPTIVE_LEXER_MAX_STATES (0 or unparsable: 32768).
std::uint64_t adaptive_lexer_state_limit();
// QUENLOR_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES (unparsable: 256).
std::uint64_t adaptive_lexer_bounded_overhead_states();

// The components unchanged, or one union component whose terminals are all
// inputs' terminals in input order. Protected components never join a union;
// when there are any, they come back beside the (possibly merged)
// unprotected ones, sorted by first terminal id. The growth percentages and
// the depth come from QUENLOR_ADAPTIVE_LEXER_MAX_GROWTH_PERCENT,
// QUENLOR_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT and
// QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH; a depth that is neither a number nor
// "unbounded"/"full" raises InternalInvariantViolation "invalid
// QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH=\"{value}\"; expected a byte depth or
// full".
std::vector<LexerComponent> adaptively_determinize_components(std::vector<LexerComponent> components,
                                                              std::uint64_t max_states);
std::vector<LexerComponent> adaptively_determinize_components(std::vector<LexerComponent> components,
                                                              std::uint64_t max_states, const Settings& settings);
std::vector<LexerComponent> adaptively_determinize_components_with_limits(
    std::vector<LexerComponent> components, std::uint64_t max_states, std::uint64_t max_growth_percent,
    std::uint64_t max_transition_growth_percent, std::optional<std::uint64_t> max_depth);
std::vector<LexerComponent> adaptively_determinize_components_with_limits(
    std::vector<LexerComponent> components, std::uint64_t max_states, std::uint64_t max_growth_percent,
    std::uint64_t max_transition_growth_percent, std::optional<std::uint64_t> max_depth, const Settings& settings);

}  // namespace quenlor::lexer
