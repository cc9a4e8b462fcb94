// Forward-domain restriction of DWA weights. The forward domain of a state
// is the set of (tokenizer state, token) pairs that can reach it from the
// start state, a pair passing an edge only when the edge's weight holds it.
// Every final and edge weight is intersected with its state's domain and
// edges or final weights left empty are removed; accepting paths keep
// exactly the pairs they accepted, so the DWA's language is unchanged. The
// expansion of a representative DWA runs this last, so that member copies
// carry only what can arrive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa::terminal_interchange {

// Intersections by the unordered pair of weight identities; entries hold
// their operands so identities stay unique while the memo lives.
using ForwardDomainMemo =
    std::map<std::pair<std::uintptr_t, std::uintptr_t>, std::tuple<weight::Weight, weight::Weight, weight::Weight>>;

// a ∩ b, short-cut for empty, full and identical operands.
weight::Weight forward_domain_intersection(ForwardDomainMemo& memo, const weight::Weight& a, const weight::Weight& b);

// States in an order where every edge goes forward, or none when the DWA has
// a cycle.
std::optional<std::vector<std::uint32_t>> forward_domain_topological_order(const weighted_automata::DWA& dwa);

// Does nothing on a DWA without states or with its start state outside it.
void restrict_weights_to_forward_domains_in_place(weighted_automata::DWA& dwa);

}  // namespace quenlor::terminal_dwa::terminal_interchange
