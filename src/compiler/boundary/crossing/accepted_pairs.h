// Which (tokenizer state, token) pairs an acyclic weighted automaton carries
// from its start state to an accepting state, and the model tokens among
// them. The boundary analyses build small acyclic DWAs and read their
// accepted tokens through these; the batched terminal summary gives the same
// answer faster and falls back here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler::constraint_compose {

// The union over every accepting path of the intersection of its weights
// and the final weight. A cyclic automaton is an invariant failure
// ("accepted-token summary expects acyclic DWA").
weight::Weight accepted_weight_support(const weighted_automata::DWA& dwa);

// The model token ids of the internal tokens in the accepted support;
// internal tokens past the id map add nothing. `profile` (the settings'
// `profile_compose`) prints one profile line.
std::set<std::uint32_t> accepted_original_tokens(const weighted_automata::DWA& dwa, const artifact::InternalIdMap& map,
                                                 bool profile = false);

// The model tokens of internal tokens lo..hi of every entry of `weight`,
// cut at the id map's internal token count.
std::set<std::uint32_t> project_weight_tokens(const weight::Weight& weight, const artifact::InternalIdMap& map);

// The profile line of one accepted-token support, `label` naming the road:
// the automaton's size, the tokens found, and the time from `start` to the
// support and to now.
void print_token_support_profile(const char* label, const weighted_automata::DWA& dwa, std::size_t tokens,
                                 std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point support_end);

// Kahn's order (sources in ascending state order, first in first out); an
// order shorter than the state count means a cycle.
std::vector<std::uint32_t> topological_order(const weighted_automata::DWA& dwa);

}  // namespace quenlor::compiler::constraint_compose
