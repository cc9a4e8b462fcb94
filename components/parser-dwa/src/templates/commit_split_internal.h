// Shared by the two commit splits and the mismatch searches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quenlor/finite_automata/dfa.h"

namespace quenlor::parser_dwa::templates {

// The state u when `label` pops x into `target` and `target` is a
// non-accepting state whose one edge pushes x back, leading to u: the pair
// is a read of x.
std::optional<finite_automata::StateId> read_landing(const finite_automata::DFA& dfa, finite_automata::Label label,
                                                     finite_automata::StateId target);

// Breadth-first search for a shortest word on which `left` and `right`
// disagree about acceptance. `right` steps with override semantics; `left`
// too unless `left_union`, when a symbol follows its own edge and the
// default. At each node the alphabet is the explicit labels involved
// (without the default) and the smallest unused non-negative label, which
// stands for every other symbol; `no_fresh` is the message when none is left.
std::optional<std::vector<finite_automata::Label>> first_disagreement(const finite_automata::DFA& left,
                                                                      const finite_automata::DFA& right,
                                                                      bool left_union, const char* no_fresh);

}  // namespace quenlor::parser_dwa::templates
