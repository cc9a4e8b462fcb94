// State numbering: POP state i is NFA state i, READ state j is P + j, PUSH
// state k is P + R + k; the middle states of READ steps, the completion
// state of `append_push` and the guard states are appended in that order.
#include "compiler/template_automata/action_nfa.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quenlor::compiler::template_automata {
namespace {

constexpr std::int32_t kDefault = 0x7FFFFFFE;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? ~std::uint64_t{0} : sum;
}

}  // namespace

std::optional<Error> ExpansionBudget::check() const {
  if (states <= kMaxStates && edges <= kMaxEdges && subset_members <= kMaxSubsetMembers && work <= kMaxWork) {
    return std::nullopt;
  }
  return Error::compilation(
      "static template expansion exceeded its representation/work budget; the parser relation was not truncated "
      "(states=" + std::to_string(states) + ", edges=" + std::to_string(edges) +
      ", subset_members=" + std::to_string(subset_members) + ", work=" + std::to_string(work) + ")");
}

std::optional<Error> ExpansionBudget::charge(std::uint64_t new_states, std::uint64_t new_edges,
                                             std::uint64_t new_work) {
  states = saturating_add(states, new_states);
  edges = saturating_add(edges, new_edges);
  work = saturating_add(work, new_work);
  return check();
}

std::optional<Error> ExpansionBudget::charge_subset_state(std::uint64_t members) {
  states = saturating_add(states, 1);
  subset_members = saturating_add(subset_members, members);
  return check();
}

Expected<finite_automata::NFA, Error> action_nfa(const parser_dwa::templates::CommitTemplateDfas& program,
                                                 std::uint32_t stack_symbol_count, ExpansionBudget& budget,
                                                 parser_dwa::PopLabelClasses* pop_classes,
                                                 const runtime::parser_backend::ScopedProgram* scope) {
  using finite_automata::NFA;
  using finite_automata::NFAState;
  using finite_automata::StateId;
#define QUENLOR_CHARGE(s, e, w)                                                              \
  do {                                                                                       \
    if (std::optional<Error> over = budget.charge((s), (e), (w))) return Unexpected(std::move(*over)); \
  } while (false)

  const std::uint32_t offset = scope != nullptr ? scope->offset : 0;
  const std::uint32_t range = scope != nullptr ? scope->symbols : stack_symbol_count;
  if (scope == nullptr) pop_classes = nullptr;
  const auto moved = [&](std::int32_t symbol) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(symbol) + offset); };

  const std::size_t p = program.pop.states.size();
  const std::size_t r = program.read.states.size();
  const std::size_t u = program.push.states.size();
  QUENLOR_CHARGE(p + r + u, 0, p + r + u);
  NFA nfa(std::vector<NFAState>(p + r + u), {static_cast<StateId>(program.pop.start_state)});
  const auto add = [&](std::size_t from, std::int32_t label, std::size_t to) {
    nfa.states[from].transitions[label].push_back(static_cast<StateId>(to));
  };
  const auto link = [](const std::vector<std::optional<std::uint32_t>>& links, std::size_t i) {
    return i < links.size() ? links[i] : std::nullopt;
  };

  for (std::size_t i = 0; i < p; ++i) {
    const finite_automata::DFAState& state = program.pop.states[i];
    nfa.states[i].is_accepting = state.is_accepting;
    for (const auto& [label, target] : state.transitions) {
      if (label != kDefault) {
        QUENLOR_CHARGE(0, 1, 1);
        add(i, moved(label), target);
        continue;
      }
      std::vector<std::uint32_t> explicit_symbols;
      for (const auto& [other, unused] : state.transitions) {
        if (other != kDefault) explicit_symbols.push_back(static_cast<std::uint32_t>(other));
      }
      if (pop_classes != nullptr) {
        QUENLOR_CHARGE(0, 0, state.transitions.size());
        for (std::uint32_t& symbol : explicit_symbols) symbol += offset;
        Expected<std::optional<std::int32_t>, std::string> interned =
            pop_classes->intern_scoped_complement(offset, offset + range, explicit_symbols);
        if (!interned) return Unexpected(Error::compilation(std::move(interned.error())));
        if (*interned) {
          QUENLOR_CHARGE(0, 1, 0);
          add(i, **interned, target);
        }
        continue;
      }
      for (std::uint32_t j = 0; j < range; ++j) {
        QUENLOR_CHARGE(0, 0, 1);
        if (std::binary_search(explicit_symbols.begin(), explicit_symbols.end(), j)) continue;
        QUENLOR_CHARGE(0, 1, 0);
        add(i, static_cast<std::int32_t>(j + offset), target);
      }
    }
    if (const auto to_read = link(program.pop_to_read, i)) {
      QUENLOR_CHARGE(0, 1, 1);
      nfa.states[i].epsilons.push_back(static_cast<StateId>(p + *to_read));
    }
    if (const auto to_push = link(program.pop_to_push, i)) {
      QUENLOR_CHARGE(0, 1, 1);
      nfa.states[i].epsilons.push_back(static_cast<StateId>(p + r + *to_push));
    }
  }

  for (std::size_t j = 0; j < r; ++j) {
    const finite_automata::DFAState& state = program.read.states[j];
    nfa.states[p + j].is_accepting = state.is_accepting;
    for (const auto& [label, target] : state.transitions) {
      QUENLOR_CHARGE(1, 2, 1);
      const std::size_t middle = nfa.states.size();
      nfa.states.emplace_back();
      add(p + j, moved(label), middle);
      add(middle, push_label(static_cast<std::uint32_t>(moved(label))), p + target);
    }
    if (const auto to_push = link(program.read_to_push, j)) {
      QUENLOR_CHARGE(0, 1, 1);
      nfa.states[p + j].epsilons.push_back(static_cast<StateId>(p + r + *to_push));
    }
  }

  for (std::size_t k = 0; k < u; ++k) {
    const finite_automata::DFAState& state = program.push.states[k];
    nfa.states[p + r + k].is_accepting = state.is_accepting;
    for (const auto& [label, target] : state.transitions) {
      QUENLOR_CHARGE(0, 1, 1);
      add(p + r + k, push_label((static_cast<std::uint32_t>(label) & 0x7FFFFFFFu) + offset), p + r + target);
    }
  }

  if (scope != nullptr && scope->append_push) {
    QUENLOR_CHARGE(1, 0, 1);
    const std::size_t final_state = nfa.states.size();
    nfa.states.emplace_back();
    nfa.states[final_state].is_accepting = true;
    for (std::size_t s = 0; s < final_state; ++s) {
      if (!nfa.states[s].is_accepting) continue;
      QUENLOR_CHARGE(0, 1, 1);
      nfa.states[s].is_accepting = false;
      add(s, push_label(*scope->append_push), final_state);
    }
  }

  if (scope != nullptr && scope->guard_owner && scope->domain != nullptr &&
      scope->domain->start() < scope->domain->states().size() &&
      scope->domain->states()[scope->domain->start()].accepts_prefix) {
    const std::uint64_t symbols = scope->symbols;
    QUENLOR_CHARGE(symbols + 1, 2 * symbols, symbols);
    const std::vector<StateId> former = std::move(nfa.start_states);
    const StateId guard = static_cast<StateId>(nfa.states.size());
    nfa.states.emplace_back();
    nfa.start_states = {guard};
    for (std::uint32_t i = offset; i < offset + scope->symbols; ++i) {
      const std::size_t middle = nfa.states.size();
      nfa.states.emplace_back();
      add(guard, static_cast<std::int32_t>(i), middle);
      for (const StateId q : former) add(middle, push_label(i), q);
    }
  }
#undef QUENLOR_CHARGE
  return nfa;
}

}  // namespace quenlor::compiler::template_automata
