// Boundary action and admission programs of scoped programs. The action
// NFA is charged to the shared budget; its determinization runs on a copy
// that replaces the budget only when it succeeds.
#include "compiler/template_automata/boundary_programs.h"

#include <string>
#include <utility>

#include "quenlor/finite_automata/minimize_acyclic.h"
#include "quenlor/invariant/invariant.h"
#include "compiler/template_automata/action_nfa.h"
#include "compiler/template_automata/bounded_determinize.h"

namespace quenlor::compiler::template_automata {
namespace {

using runtime::parser_backend::ScopedProgram;
using weight::Weight;
using weighted_automata::NWA;
using weighted_automata::NWAState;

NWA from_dfa(const finite_automata::DFA& dfa) {
  std::vector<NWAState> states(dfa.states.size());
  for (std::size_t s = 0; s < dfa.states.size(); ++s) {
    if (dfa.states[s].is_accepting) states[s].final_weight = Weight::all();
    for (const auto& [label, target] : dfa.states[s].transitions) {
      states[s].transitions[label].push_back({target, Weight::all()});
    }
  }
  return NWA(std::move(states), {dfa.start_state});
}

NWA from_nfa(const finite_automata::NFA& nfa) {
  std::vector<NWAState> states(nfa.states.size());
  for (std::size_t s = 0; s < nfa.states.size(); ++s) {
    const finite_automata::NFAState& in = nfa.states[s];
    if (in.is_accepting) states[s].final_weight = Weight::all();
    for (const auto& [label, targets] : in.transitions) {
      for (const finite_automata::StateId t : targets) states[s].transitions[label].push_back({t, Weight::all()});
    }
    for (const finite_automata::StateId t : in.epsilons) states[s].epsilons.push_back({t, Weight::all()});
  }
  return NWA(std::move(states), nfa.start_states);
}

// The scope test both operations share.
std::optional<Error> check_scope(const ScopedProgram& program, std::uint32_t stack_symbols) {
  if (std::optional<Error> outside = program.validate_coordinate(stack_symbols)) return outside;
  QUENLOR_INVARIANT(program.source != nullptr && program.domain != nullptr,
                    "scoped program without its template or admission domain");
  return std::nullopt;
}

}  // namespace

Expected<ScopedBoundaryPrograms, Error> prepare_scoped_boundary_programs(std::span<const ScopedProgram> programs,
                                                                         std::uint32_t stack_symbols,
                                                                         const std::set<std::uint32_t>& selected) {
  Expected<parser_dwa::PopLabelClasses, std::string> classes = parser_dwa::PopLabelClasses::create(stack_symbols);
  if (!classes) return Unexpected(Error::compilation(classes.error()));
  ScopedBoundaryPrograms out{{}, std::move(*classes)};
  ExpansionBudget budget;
  for (const std::uint32_t i : selected) {
    if (i >= programs.size()) return Unexpected(Error::compilation("missing scoped relation " + std::to_string(i)));
    const ScopedProgram& program = programs[i];
    if (std::optional<Error> outside = check_scope(program, stack_symbols)) return Unexpected(std::move(*outside));
    Expected<finite_automata::NFA, Error> nfa =
        action_nfa(*program.source, stack_symbols, budget, &out.pop_classes, &program);
    if (!nfa) return Unexpected(std::move(nfa.error()));
    ExpansionBudget trial = budget;
    Expected<finite_automata::DFA, Error> dfa = bounded_determinize(*nfa, trial);
    if (!dfa) {
      out.programs.emplace(i, from_nfa(*nfa));
      continue;
    }
    budget = trial;
    // Action automata of templates are acyclic; a cyclic one is kept as
    // determinized, since the acyclic minimizer would not keep its language.
    out.programs.emplace(i, from_dfa(dfa->compute_is_acyclic() ? finite_automata::minimize_acyclic(*dfa) : *dfa));
  }
  return out;
}

Expected<std::map<std::uint32_t, NWA>, Error> prepare_scoped_boundary_admissions(
    std::span<const ScopedProgram> programs, const std::set<std::uint32_t>& selected,
    parser_dwa::PopLabelClasses& pop_classes) {
  std::map<std::uint32_t, NWA> out;
  for (const std::uint32_t i : selected) {
    if (i >= programs.size()) {
      return Unexpected(Error::compilation("missing scoped admission relation " + std::to_string(i)));
    }
    const ScopedProgram& program = programs[i];
    if (std::optional<Error> outside = check_scope(program, pop_classes.alphabet())) {
      return Unexpected(std::move(*outside));
    }
    Expected<NWA, std::string> admission =
        program.domain->scoped_prefix_program(program.offset, program.symbols, program.guard_owner, pop_classes);
    if (!admission) return Unexpected(Error::compilation(admission.error()));
    out.emplace(i, std::move(*admission));
  }
  return out;
}

}  // namespace quenlor::compiler::template_automata
