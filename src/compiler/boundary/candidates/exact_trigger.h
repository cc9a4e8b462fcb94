// The automaton of a component's exact boundary trigger: a DWA over the
// component parser's stack labels whose weights are, per parser
// configuration, the pairs (tokenizer state at the token's start, model
// token) that carry the text out of the component strictly inside the
// token.
//
// A token crosses when a proper prefix of its bytes lexes as complete
// terminals T1..Tk (T1 from the token's start state, later ones from the
// lexer's initial state) that the parser takes in turn, after which it
// admits a boundary label: an open grammar slot's terminal or the end label
// (the terminal count). The lexical stage writes these splits as an acyclic
// automaton over terminal labels (its only restricting weights sit on the
// start's epsilon moves, one per (token, state) pair); the parser stage
// composes it with the terminals' stack programs through the classed
// compile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/weighted_automata/dwa.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::compiler::constraint_compose {

// A component parser's scoped programs by label, and its control ids. A flat
// parser: every terminal's commit program (skipped and ignored terminals
// leave the stack alone), then its completion at the end label. A composed
// parser: its terminal views, its completion view at the end label, then its
// other views, whose labels are the control ids. Errors: "missing scoped
// completion view" and the programs' preparation.
struct ComponentPrograms {
  std::vector<runtime::parser_backend::ScopedProgram> programs;
  std::vector<std::int32_t> controls;
};
Expected<ComponentPrograms, Error> component_scoped_programs(const runtime::Constraint& constraint);

// The trigger DWA; none when the classed compile cannot characterize the
// component parser (a budget or shape it declines); errors as Compilation
// errors: the program preparation's, "exact trigger lexical
// determinization: {}", "exact trigger leaf does not resolve", the
// recursive layout's, and the resource limit of
// QUENLOR_EXACT_TRIGGER_MAX_LEXICAL_STATES. A constraint without a template
// parser is an invariant failure. Reads the constraint only.
Expected<std::optional<weighted_automata::DWA>, Error> build_exact_component_boundary_trigger(
    const runtime::Constraint& constraint, std::span<const std::uint32_t> candidates);

}  // namespace quenlor::compiler::constraint_compose
