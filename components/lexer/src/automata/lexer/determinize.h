// Internals of the subset construction, shared with its tests.
//
// The public entry points are NFA::determinize_impl and NFA::to_minimized_dfa
// (nfa.h). Everything here reads NFA states and returns fresh values; nothing
// is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ds/compressed_state_set.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/nfa.h"

namespace quenlor::lexer {

// Group count of an NFA: one more than its largest finalizer, 0 without any.
std::uint32_t nfa_group_count(std::span<const NFAState> states);

// Per NFA state, the groups accepted by some state reachable from it over
// epsilon edges and transitions (any label, even empty), itself included.
std::vector<base::BitSet> compute_reachable_groups(std::span<const NFAState> states, std::uint32_t groups);

// Finalizers and possible futures of a subset. With one group the two masks
// (over NFA states: accepting, reaching group 0) must be given; a missing one
// raises InternalInvariantViolation.
std::pair<base::BitSet, base::BitSet> compute_subset_metadata(std::span<const NFAState> states, std::span<const StateWord> subset,
                                                  std::uint32_t groups, std::span<const base::BitSet> reachable,
                                                  std::optional<std::span<const std::uint64_t>> final_mask,
                                                  std::optional<std::span<const std::uint64_t>> future_mask);

// The significant part (states with transitions or finalizers) of every NFA
// state's epsilon closure; state s owns pairs offsets[s]..offsets[s+1].
struct ClosedStateTargets {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> word_indexes;
  std::vector<std::uint64_t> words;

  std::size_t pair_count(std::uint32_t s) const { return offsets[s + 1] - offsets[s]; }
};

// Every state with epsilon targets once, after all such states it reaches
// when the epsilon graph is acyclic. `epsilon_offsets`/`epsilon_targets` are
// the flattened epsilon lists.
std::vector<std::uint32_t> dfs_selective_post_order(std::span<const std::uint32_t> epsilon_offsets,
                                                    std::span<const std::uint32_t> epsilon_targets);

// Each state's epsilon closure restricted to `significant`, a bit vector
// over the states in the word layout of the state sets.
ClosedStateTargets compute_closed_state_targets(std::span<const std::uint32_t> epsilon_offsets,
                                                std::span<const std::uint32_t> epsilon_targets,
                                                std::span<const std::uint64_t> significant,
                                                std::uint64_t max_words);

// The direct route for epsilon-free NFAs whose states have disjoint labels:
// the start state first, then the others in ascending id order.
DFA determinize_epsilon_free_deterministic(std::span<const NFAState> states, std::uint32_t start,
                                           std::uint32_t groups, std::span<const base::BitSet> reachable);

// Replaces every class-labelled transition by one transition per byte of the
// class, sorted by byte.
void expand_byte_class_transitions(DFA& dfa, const ByteClassTable& table);

}  // namespace quenlor::lexer
