// Top-of-stack acceptance of a direct-regular grammar without templates.
//
// When the table was built from the grammar's direct-regular automaton,
// parser state 0 is the table's start and parser state r + 1 stands for
// regular state r. A sparse product of the terminal automaton with that
// automaton (only epsilon edges: one per terminal edge, regular move and
// target) tells, after the finality fixpoint, which tokens from each
// terminal start state end on a terminal boundary the parser can take with
// a given state on top. Those final weights, per parser state, are the
// parts whose union is the state's acceptance.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::parser_dwa {

// Upper bound on the product's states (terminal states x (R + 1)), all of
// which are allocated; above it the build raises CompilationResourceLimit.
// Read once per build.
inline constexpr char kDirectRegularProductMaxStatesVariable[] = "QUENLOR_DIRECT_REGULAR_PRODUCT_MAX_STATES";
inline constexpr std::uint64_t kDefaultDirectRegularProductMaxStates = 20'000'000;

// Parser state -> its non-empty list of parts, one per terminal start state
// that accepts something there.
using DirectRegularTopAcceptParts = std::map<std::int32_t, std::vector<weight::Weight>>;

// Nothing when the grammar has no direct-regular automaton, the table is
// not the row-presence table built from it (state count R + 1), or the
// automata disagree (an index out of range, a terminal at or above the
// terminal count, an empty target list): the caller takes the general road.
// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY (presence)
// prints a profile line.
std::optional<DirectRegularTopAcceptParts> try_build_direct_regular_parser_top_accept_parts(
    const weighted_automata::TerminalAutomaton& automaton, const glr::AnalyzedGrammar& analysis,
    const glr::GLRTable& table);

}  // namespace quenlor::parser_dwa
