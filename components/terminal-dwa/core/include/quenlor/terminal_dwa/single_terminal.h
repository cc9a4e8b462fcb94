// Whether every sentence of a language holds at most one terminal
// occurrence: such a language takes one global single-terminal build over
// the whole vocabulary instead of the partitioned one. Ids out of range give
// false, which only sends the caller down the general road.
#pragma once

#include <cstdint>
#include <span>

#include "quenlor/grammar/grammar_def.h"

namespace quenlor::terminal_dwa {

// Over the rules, with `start` as the start nonterminal.
bool cfg_language_uses_at_most_one_terminal(std::span<const grammar::Rule> rules, std::uint32_t num_nonterminals,
                                            std::uint32_t start);
// Over the automaton's paths from its start states to an accepting state.
bool direct_regular_language_uses_at_most_one_terminal(const grammar::DirectRegularAutomaton& automaton);
// One ordinary terminal, no ignore terminal, and a language of at most one
// terminal occurrence (by the automaton when the grammar carries one).
bool grammar_def_uses_global_single_terminal_l1(const grammar::GrammarDef& grammar);

}  // namespace quenlor::terminal_dwa
