// The control-star road of a classed template program: the program is
// materialized as one generic weighted NWA (one copy of its template per
// instance, class labels in the POP-class table's numbering), its PUSH/POP
// pairs cancel through the POP classes, its positive part determinizes into
// a DWA over symbolic class labels that the caller's minimiser shrinks, and
// the parser pipeline's fallback determinization publishes the classes.
//
// Unlike the finite normalization this road reports why it fails: each
// limit and each malformed coordinate has its message, and the messages of
// the stages it calls pass through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "absl/functional/function_ref.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/normalize.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa {
class PopLabelClasses;
}

namespace quenlor::parser_dwa::finite_programs {

// Ports (and materialized states) at most, counted edges at most, and the
// symbolic DWA's size before the class publication.
inline constexpr std::uint64_t kControlStarMaxStates = 200'000;
inline constexpr std::uint64_t kControlStarMaxEdges = 4'000'000;
inline constexpr std::uint64_t kControlStarMaxSymbolicStates = 1'000'000;
inline constexpr std::uint64_t kControlStarMaxSymbolicTransitions = 4'000'000;

using ControlStarResult = std::pair<weighted_automata::DWA, FiniteTemplateProgramProfile>;

struct MaterializedTemplateProgram {
  weighted_automata::NWA nwa;
  std::uint64_t edges = 0;  // counted template and port edges
};

// The program as one NWA: ports first, then each instance's copy of its
// template with the instance's coefficient on every move (its own weights
// are not read), class labels renumbered for the table, ports entering
// its starts with the full weight.
Expected<MaterializedTemplateProgram, std::string> materialize_template_program(const FiniteTemplateProgram& program,
                                                                                const PopLabelClasses& pop_classes);

// `minimize` is applied to the positive DWA when it was determinized as an
// acyclic automaton. Prints pop_class_derivatives under
// QUENLOR_PROFILE_COMPILE_SUMMARY.
Expected<ControlStarResult, std::string> normalize_control_star_template_program_with_pop_classes(
    const FiniteTemplateProgram& program, const PopLabelClasses& pop_classes,
    absl::FunctionRef<weighted_automata::DWA(weighted_automata::DWA)> minimize);

// The parser pipeline's support-carrying determinization with its modes
// left to their automatic choice; the supports are dropped.
weighted_automata::DWA determinize_opaque_stack_symbols(const weighted_automata::NWA& nwa, std::uint32_t alphabet);

}  // namespace quenlor::parser_dwa::finite_programs
