// A terminal's stack template as one automaton over stack actions: a label
// l >= 0 pops symbol l (or names a POP class above the alphabet), a label
// l < 0 pushes symbol l + 2^31. READ steps become a pop and a push of the
// same symbol, POP `Default` steps explicit pops (or one POP-class label),
// and links epsilon moves. A template relocated into a component of a
// composed parser (a scope) has its symbols moved up by the scope's offset,
// may push a closing symbol when it completes, and may run only on a stack
// whose top lies in its range.
//
// Every state, edge and step is charged to an `ExpansionBudget` that the
// bounded determinization shares, so an oversized template fails with the
// budget message instead of growing without bound.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/error.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::compiler::template_automata {

// Counters of one compile's template expansion; they saturate instead of
// wrapping, and each charge compares all four with their limits.
struct ExpansionBudget {
  static constexpr std::uint64_t kMaxStates = 131'072;
  static constexpr std::uint64_t kMaxEdges = 1'048'576;
  static constexpr std::uint64_t kMaxSubsetMembers = 2'097'152;
  static constexpr std::uint64_t kMaxWork = 33'554'432;

  std::uint64_t states = 0;
  std::uint64_t edges = 0;
  std::uint64_t subset_members = 0;
  std::uint64_t work = 0;

  // Adds the amounts; the budget error when a counter is over its limit.
  std::optional<Error> charge(std::uint64_t states, std::uint64_t edges, std::uint64_t work);
  // One DFA state of a subset of `members` NFA states.
  std::optional<Error> charge_subset_state(std::uint64_t members);
  std::optional<Error> check() const;
};

// The push label of symbol s: s with the top bit set.
inline std::int32_t push_label(std::uint32_t symbol) { return static_cast<std::int32_t>(symbol | 0x80000000u); }

// The template's action NFA over `stack_symbol_count` symbols (the scope's
// range instead when given). POP classes are used only together with a
// scope. Errors: the budget message, or the POP class table's text as a
// compilation error.
Expected<finite_automata::NFA, Error> action_nfa(const parser_dwa::templates::CommitTemplateDfas& program,
                                                 std::uint32_t stack_symbol_count, ExpansionBudget& budget,
                                                 parser_dwa::PopLabelClasses* pop_classes = nullptr,
                                                 const runtime::parser_backend::ScopedProgram* scope = nullptr);

}  // namespace quenlor::compiler::template_automata
