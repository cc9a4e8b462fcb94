// Which terminal may directly follow which, from the analysed grammar (or
// its direct-regular automaton), and the terminal colouring of a parse
// table. Terminal ids at or above the grammar's terminal count (the end of
// input among them) never appear in a result; out-of-range ids anywhere in
// the input are skipped, never reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/base/bitset.h"
#include "quenlor/terminal_dwa/types.h"

namespace quenlor::terminal_dwa {

// Per terminal an ascending list of terminal ids, without repeats.
using FollowSets = std::vector<std::vector<std::uint32_t>>;
// Per terminal the terminals that may not follow it; ordered by terminal.
using DisallowedFollows = std::map<std::uint32_t, base::BitSet>;

// The terminals that may come right after the terminal at `position` of
// `rhs` in a rule of `lhs`: the FIRST sets up to the first non-nullable
// symbol, and FOLLOW(lhs) when everything after it is nullable.
std::set<std::uint32_t> occurrence_follow_set(const glr::AnalyzedGrammar& grammar, std::uint32_t lhs,
                                              std::span<const grammar::Symbol> rhs, std::size_t position);

// Terminals that may follow t somewhere.
FollowSets compute_ever_allowed_follows(const glr::AnalyzedGrammar& grammar);
// The same, handed over terminal by terminal in id order as a set over the
// terminals that is valid only during the call: for callers that keep the
// complement, which stays small where the lists would not.
void visit_ever_allowed_follows(const glr::AnalyzedGrammar& grammar,
                                const std::function<void(std::uint32_t, const base::BitSet&)>& visit);
// Terminals that may follow t wherever t occurs; empty for a terminal that
// never occurs.
FollowSets compute_always_allowed_follows(const glr::AnalyzedGrammar& grammar);
// Both, read off the direct-regular automaton; nothing without one.
std::optional<std::pair<FollowSets, FollowSets>> direct_regular_follow_sets(const glr::AnalyzedGrammar& grammar);
// (ever-allowed, always-allowed).
std::pair<FollowSets, FollowSets> compute_allowed_follow_sets(const glr::AnalyzedGrammar& grammar);

// The relation with `ignore` transparent: its own entry gone, never
// disallowed after another terminal, and entries left empty dropped.
DisallowedFollows ignore_transparent_disallowed_follows(const DisallowedFollows& disallowed,
                                                        std::optional<std::uint32_t> ignore);

// Greedy colouring of the terminals over the table's action rows: two
// terminals acting in one row never share a colour. Terminals with the most
// rows are coloured first; a terminal in no row gets colour 0.
TerminalColoring compute_terminal_coloring(const glr::GLRTable& table);

}  // namespace quenlor::terminal_dwa
