// The boundary automata of a composition's scoped programs: per selected
// terminal, its stack actions in the composed parser's coordinates (the
// action program) and the stacks that admit it (the admission program).
//
// Both are weighted automata whose weights are all the full weight, so in
// effect unweighted; the boundary analysis composes them with its lexical
// queries. Action programs are the terminal's action NFA (action_nfa.h),
// determinized and minimized when one expansion budget shared by the whole
// selection allows it, and the NFA itself when it does not: a refused
// determinization leaves no charge behind, so later programs still have the
// budget the NFAs left. POP `Default` steps become POP classes of one table
// that the admission programs then extend; the two calls must therefore run
// in that order on the same table.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>

#include "quenlor/error.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/weighted_automata/nwa.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::compiler::template_automata {

struct ScopedBoundaryPrograms {
  std::map<std::uint32_t, weighted_automata::NWA> programs;  // by selected index
  parser_dwa::PopLabelClasses pop_classes;                  // over the composed stack symbols
};

// The action programs of the selected indices of `programs` over
// `stack_symbols` composed symbols. Errors (compilation kind): the POP class
// table's refusal of the alphabet, "missing scoped relation {}",
// "scoped program lies outside parser coordinate", and the expansion
// budget's message when an action NFA exceeds it.
Expected<ScopedBoundaryPrograms, Error> prepare_scoped_boundary_programs(
    std::span<const runtime::parser_backend::ScopedProgram> programs, std::uint32_t stack_symbols,
    const std::set<std::uint32_t>& selected);

// The admission programs of the selected indices, over the alphabet of
// `pop_classes` (the table the action programs returned; new classes are
// added to it). Errors: "missing scoped admission relation {}", the scope
// test's message, the admission domain's refusal.
Expected<std::map<std::uint32_t, weighted_automata::NWA>, Error> prepare_scoped_boundary_admissions(
    std::span<const runtime::parser_backend::ScopedProgram> programs, const std::set<std::uint32_t>& selected,
    parser_dwa::PopLabelClasses& pop_classes);

}  // namespace quenlor::compiler::template_automata
