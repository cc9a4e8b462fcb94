// Whole-automaton facts about single-group DFAs built state by state: which
// states still have a possible future, the longest accepted continuation
// left from each state, and liveness; and a map from one DFA's states onto
// states of another that behave alike up to a fixed depth. Group 0 is the
// only group looked at, except by the map, which compares whole sets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

// Future flags from a class graph in sparse-row form: state s has a future
// exactly when one of targets[offsets[s]..offsets[s+1]) is live (accepting
// or with a future). One flag per accepting flag. Out-of-range offsets or
// targets raise InternalInvariantViolation. `yield_interval` is accepted for
// the callers inside pool jobs; the walk is linear and does not pause.
std::vector<bool> compute_single_group_futures_from_class_graph_csr(std::span<const bool> accepting,
                                                                    std::span<const std::uint32_t> offsets,
                                                                    std::span<const std::uint32_t> targets,
                                                                    std::uint64_t yield_interval);

// As above for the DFA states first..first+rows-1 (offsets and targets in
// DFA state ids), written as width-1 possible-future sets.
void set_single_group_futures_from_class_graph_csr(DFA& dfa, std::uint32_t first,
                                                   std::span<const std::uint32_t> offsets,
                                                   std::span<const std::uint32_t> targets,
                                                   std::uint64_t yield_interval);

// Per state, the length of the longest accepted continuation (live states
// only). None when a cycle runs through live states or a length would not
// fit below 0xFFFFFFFF.
std::optional<std::vector<std::optional<std::uint32_t>>> single_group_dfa_max_remaining(const DFA& dfa);

// Finalizer bit 0 or possible-future bit 0.
bool single_group_dfa_state_is_live(const DFA& dfa, std::uint32_t state);

// For every state of `full`, a state of `synthesized` that agrees with it on
// (finalizers, futures) and, over the listed bytes, on the same pair after
// every string of at most `depth` bytes (a missing transition agreeing only
// with a missing one). Moore refinement over both DFAs at once, where the
// synthesized side defines the classes: a full state whose signature no
// synthesized state has makes the answer absent, as do different group
// counts. Each full state maps to the highest-numbered synthesized state of
// its class. Bytes are compared through one representative per class of
// bytes that every state of both DFAs treats alike. The full side of each
// pass runs on the data-parallel pool; the answer does not depend on it.
std::optional<std::vector<std::uint32_t>> exact_kbounded_single_group_state_map(const DFA& full,
                                                                                const DFA& synthesized,
                                                                                std::uint64_t depth,
                                                                                std::span<const std::uint8_t> bytes);

}  // namespace quenlor::lexer
