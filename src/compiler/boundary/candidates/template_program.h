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
//
// The classed compile joins a lexical query (an acyclic DWA over terminal
// labels whose weights say which tokens lex as which terminal sequences)
// with the terminals' stack programs into one compact program: a logical
// state (lexical state q, slot j) per lexical state and slot, one program
// instance per lexical edge from slot 0 of its source to slot 0 of its
// target, and control programs between slots. With a bound d on the
// control steps between two terminals there are d + 1 slots and the
// program goes through the atom-coded finite normalization; without one
// there are two slots (control steps land in slot 1 and may repeat) and it
// goes through the control-star normalization. The result is a DWA over
// stack labels whose weights are the tokens the stack lets through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "compiler/boundary/walk/bit_minimize.h"
#include "quenlor/parser_dwa/finite_programs/read_support.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::compiler::boundary_transfer::template_program {

// Templates or admission automata by terminal label.
using ProgramMap = std::map<std::uint32_t, weighted_automata::NWA>;

// A boundary's programs with POP class labels renumbered densely above the
// alphabet (class k becomes A + k), shared read-only by every compile of
// that boundary. Key (false, a) names terminal a's template, (true, a) its
// admission automaton; templates come first, each map by ascending label.
struct PreparedClassedPrograms {
  std::vector<weighted_automata::NWA> programs;
  std::map<std::pair<bool, std::uint32_t>, std::size_t> program_index;
};

// None when a class label is out of the table's range (0x7FFFFFFE and
// 0x7FFFFFFF included).
std::optional<PreparedClassedPrograms> prepare_classed_programs(const ProgramMap& templates,
                                                                const ProgramMap* admissions,
                                                                const parser_dwa::PopLabelClasses& classes);

// The compiled boundary DWA and the four durations (ms) the shard
// publication reports: templates (always 0), preparation, normalization,
// and the rest of the total; `terms` is the template count less the control
// ids, floored at 0.
struct CompiledClassedProgram {
  weighted_automata::DWA dwa;
  double templates_ms = 0;
  double prepare_ms = 0;
  double normalize_ms = 0;
  double rest_ms = 0;
  std::uint64_t terms = 0;
};

// Logical states and coefficients a compile may hold before normalizing,
// and the positive-DWA compile's transition budget.
inline constexpr std::uint64_t kMaxLogicalStates = 200'000;
inline constexpr std::size_t kMaxCoefficients = 2048;
inline constexpr std::uint64_t kMaxPositiveTransitions = 8'000'000;
inline constexpr std::uint32_t kMaxControlDepth = 15;

// The switches of classed compiles and their minimizations (ClassedSwitches,
// compiler/switches.h) come from the settings of the request that compiles
// (an exact trigger build, a boundary installation), shared by all its
// compiles.

// Why a compile refused: a budget or limit met by a legitimate program (the
// instance budget, the weight quotient and its codes, the atom decoder, the
// normalizations, the minimization, the default restoration, the positive
// DWA), or a broken contract (everything else).
enum class ClassedRefusal : std::uint8_t { Contract, Budget };

struct ClassedCompileInput {
  const ProgramMap& templates;
  const ProgramMap* admissions = nullptr;  // with them, an accept sink
  const std::vector<std::int32_t>& control_ids;
  const weighted_automata::DWA& lexical;  // acyclic
  const parser_dwa::PopLabelClasses& classes;
  const parser_dwa::finite_programs::FiniteParserReadSupport* read_support = nullptr;
  const PreparedClassedPrograms* prepared = nullptr;  // prepared here when null
  const ClassedSwitches* switches = nullptr;           // the request's; null: an empty environment's
  ClassedRefusal* refusal = nullptr;                   // set on a refusal when given
};

// None refuses (never stops): a depth above 15, an overflow, a missing
// program, a negative lexical label or a target out of range, a cyclic
// query, the budgets above, or a refusal of any stage. Prints the contract,
// refusal and selection lines when the switches' profile is on.
std::optional<CompiledClassedProgram> compile_shared_classed_prepared(const ClassedCompileInput& input,
                                                                      std::optional<std::uint32_t> depth);

// The checked entry: the depth given, else 0 without control ids, else no
// bound. A cyclic query or a contract refusal is an
// InternalInvariantViolation, a budget refusal a CompilationResourceLimit,
// both "shared template constructor refused its checked contract; redundant
// expanded-builder fallback is disabled".
CompiledClassedProgram compile_classed_with_admissions(const ClassedCompileInput& input,
                                                       const std::uint32_t* depth);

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

// The minimized DWA: the final-atom bit minimizer when the switches allow it
// and it does not decline, else the general acyclic minimizer; with the
// profile on, the choice and the bit minimizer's profile on stderr.
weighted_automata::DWA minimize_symbolic_class_boundary(weighted_automata::DWA dwa, const ClassedSwitches& switches);

}  // namespace quenlor::compiler::boundary_transfer::template_program
