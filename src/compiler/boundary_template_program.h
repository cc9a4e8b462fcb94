// Classed template programs of a composition boundary: the steps around
// their dense normalization.
//
// A boundary's template programs are normalized and minimized over a dense
// label range: stack symbols 0..A-1, then its POP classes renumbered to
// A..A+C-1. Minimization may merge edges into one default edge
// (0x7FFFFFFE) per state, meaning every label without an explicit edge.
// Before the positive DWA is compiled, each state is written again in the
// POP-class vocabulary: dense class labels back to 0x7FFFFFFD - k, and the
// default as the complement class of the state's explicit symbols plus an
// edge per input class the state lacks (or, when that complement is a class
// the state already names explicitly, as explicit edges for every missing
// label).
//
// The control-star normalization minimizes its boundary DWAs with
// `minimize_symbolic_class_boundary`: the final-atom bit minimizer when it
// is switched on and does not decline, the general acyclic minimizer
// otherwise. Both give every label word the input's weight.
#pragma once

#include <optional>

#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler::boundary_transfer::template_program {

// The default label of dense boundary DWAs.
inline constexpr std::int32_t kDefaultLabel = 0x7FFFFFFE;
// Edges a restoration may write, a default counting as A + C of them.
inline constexpr std::uint64_t kMaxRestoredEdges = 4'000'000;

// Rewrites `dwa` (labels dense over `classes`) in the POP-class vocabulary:
// every row becomes an owned map and the DWA's caches are reset. The result
// is a copy of `classes` extended by the complement classes interned here;
// none when refused (A + C overflows, a label outside [0, A + C) other than
// the default, more than kMaxRestoredEdges edges, a class the table
// refuses), in which case `dwa` may be partly rewritten and is to be
// dropped. A default edge with an empty weight is dropped as absent.
std::optional<parser_dwa::PopLabelClasses> restore_finite_pop_defaults(weighted_automata::DWA& dwa,
                                                                       const parser_dwa::PopLabelClasses& classes);

// The minimized DWA. QUENLOR_BOUNDARY_FINITE_ATOM_MINIMIZE (default-on) and
// QUENLOR_PROFILE_COMPILE_SUMMARY (presence: the choice and the bit
// minimizer's profile on stderr) are read once per call.
weighted_automata::DWA minimize_symbolic_class_boundary(weighted_automata::DWA dwa);

}  // namespace quenlor::compiler::boundary_transfer::template_program
