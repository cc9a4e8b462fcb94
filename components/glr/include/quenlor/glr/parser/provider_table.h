// A table-backed provider flattened into one ordinary GLRTable: its states
// are the provider's global states, its terminals the runtime terminals
// 0 .. R-1, then one id per distinct control symbol (R .. R+C-1, in order of
// first appearance over the states), then one fresh id per extra control
// shift. Actions carry global states and nonterminals; a nonterminal gets
// its global id when a materialised reduction first names it (states
// ascending, then terminals, end of input, control symbols). The plain step
// over the result takes the stacks the provider traversal takes, with the
// control symbols as control terminals. Built once per composition install;
// a pure function of its inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/parser/provider.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::glr {

using ScopedNonterminalIds = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>;
// The scoped symbols one runtime terminal stands for.
using RuntimeTerminalSymbols = absl::InlinedVector<ScopedParserSymbol, 4>;

// A component-local action in global ids. Errors: "provider cannot scope
// local state {} in scope {}", the nonterminal overflow. `forwarded`: a
// split's replacing shift keeps the top (the cell is a forwarded shift).
template <typename P>
Expected<Action, std::string> materialize_scoped_local_action(const P& provider, std::uint32_t component,
                                                              const Action& action, ScopedNonterminalIds& ids,
                                                              bool forwarded = false) {
  std::optional<std::string> error;
  auto scope = [&](std::uint32_t local) -> std::uint32_t {
    if (error) return 0;
    const std::optional<std::uint32_t> global = provider.scope_state(component, local);
    if (!global) {
      error = "provider cannot scope local state " + std::to_string(local) + " in scope " + std::to_string(component);
      return 0;
    }
    return *global;
  };
  auto scope_all = [&](std::vector<std::uint32_t> states) {
    for (std::uint32_t& s : states) s = scope(s);
    return states;
  };
  auto nonterminal = [&](std::uint32_t local) -> std::uint32_t {
    if (error) return 0;
    auto id = scoped_provider_nonterminal(ids, component, local);
    if (!id) {
      error = std::move(id).error();
      return 0;
    }
    return *id;
  };
  Action out;
  switch (action.kind()) {
    case Action::kShift: {
      const auto& shift = *action.as<action::Shift>();
      out = Action::shift(scope(shift.target), shift.replace);
      break;
    }
    case Action::kStackShifts: {
      std::vector<StackShift> shifts;
      for (const StackShift& e : action.as<action::StackShifts>()->shifts) shifts.push_back({e.pop, scope_all(e.pushes)});
      out = Action::stack_shifts(std::move(shifts));
      break;
    }
    case Action::kGuardedStackShifts: {
      std::vector<GuardedStackShift> shifts;
      for (const GuardedStackShift& e : action.as<action::GuardedStackShifts>()->shifts) {
        GuardedStackShift g;
        for (const StackShiftGuard& guard : e.guards) g.guards.push_back({guard.pop, scope_all(guard.states)});
        g.pop = e.pop;
        g.pushes = scope_all(e.pushes);
        shifts.push_back(std::move(g));
      }
      out = Action::guarded_stack_shifts(std::move(shifts));
      break;
    }
    case Action::kReduce: {
      const auto& r = *action.as<action::Reduce>();
      out = Action::reduce(nonterminal(r.lhs_nt), r.pop_len);
      break;
    }
    case Action::kSplit: {
      const auto& split = *action.as<action::Split>();
      std::vector<ReducePair> reduces;
      for (const ReducePair& r : split.reduces) reduces.push_back({nonterminal(r.lhs_nt), r.pop_len});
      std::optional<ShiftTarget> shift;
      if (split.shift) shift = ShiftTarget{scope(split.shift->target), split.shift->replace && !forwarded};
      out = Action::split(shift, std::move(reduces), split.accept);
      break;
    }
    case Action::kReplaceShifts:
      out = Action::replace_shifts(scope_all(action.as<action::ReplaceShifts>()->list()));
      break;
    case Action::kAccept:
    case Action::kSkip:
      out = action;
      break;
  }
  if (error) return Unexpected(std::move(*error));
  return out;
}

// `control_shifts` are left to the table builder.
template <typename P>
Expected<Action, std::string> materialize_scoped_provided_action(const P& provider, const ProvidedAction& action,
                                                                 ScopedNonterminalIds& ids) {
  if (const auto* table = std::get_if<provided::Table>(&action.kind)) {
    return materialize_scoped_local_action(provider, table->component, *table->action, ids, table->forwarded);
  }
  if (const auto* entry = std::get_if<provided::Entry>(&action.kind)) {
    return Action::stack_shifts({StackShift{entry->replace ? 1u : 0u, {entry->return_state, entry->child_start}}});
  }
  if (const auto* finish = std::get_if<provided::Finish>(&action.kind)) {
    return Action::stack_shifts({StackShift{finish->pop, {}}});
  }
  return Action::skip();
}

// Errors: "scoped provider terminal coordinate overflow", "ordinary
// provider symbol {} unexpectedly carries extra control stack shifts",
// "ordinary terminal {} has distinct provider actions in state {}", "root
// completion unexpectedly contains return alternatives", "scoped provider
// control-terminal coordinate overflow", and the action errors above.
template <typename P>
Expected<GLRTable, std::string> materialize_scoped_provider_table(const P& provider,
                                                                  std::span<const RuntimeTerminalSymbols> terminals,
                                                                  const std::optional<ScopedParserSymbol>& end_symbol) {
  if (terminals.size() > 0xFFFFFFFFull) return Unexpected(std::string("scoped provider terminal coordinate overflow"));
  const std::uint32_t states = provider.total_states();
  const auto runtime = static_cast<std::uint32_t>(terminals.size());
  std::vector<std::vector<ActionRow::Sparse::Entry>> rows(states);
  ScopedNonterminalIds ids;
  std::set<std::uint32_t> skips;
  for (std::uint32_t k = 0; k < states; ++k) {
    for (std::uint32_t r = 0; r < runtime; ++r) {
      std::optional<Action> merged;
      for (const ScopedParserSymbol& symbol : terminals[r]) {
        const std::optional<ProvidedAction> answer = provider.action(k, symbol);
        if (!answer) continue;
        if (!answer->control_shifts.empty()) {
          return Unexpected("ordinary provider symbol " + scoped_symbol_debug_string(symbol) +
                            " unexpectedly carries extra control stack shifts");
        }
        auto action = materialize_scoped_provided_action(provider, *answer, ids);
        if (!action) return Unexpected(std::move(action).error());
        if (!merged) {
          merged = std::move(*action);
        } else if (!(*merged == *action)) {
          return Unexpected("ordinary terminal " + std::to_string(r) + " has distinct provider actions in state " +
                            std::to_string(k));
        }
      }
      if (!merged) continue;
      if (merged->kind() == Action::kSkip) skips.insert(r);
      rows[k].emplace_back(r, std::move(*merged));
    }
    if (!end_symbol) continue;
    if (const std::optional<ProvidedAction> answer = provider.action(k, *end_symbol)) {
      if (!answer->control_shifts.empty()) {
        return Unexpected(std::string("root completion unexpectedly contains return alternatives"));
      }
      auto action = materialize_scoped_provided_action(provider, *answer, ids);
      if (!action) return Unexpected(std::move(action).error());
      rows[k].emplace_back(kEndOfInput, std::move(*action));
    }
  }
  std::vector<ScopedParserSymbol> controls;
  ControlSymbols<ScopedParserSymbol> offered;
  for (std::uint32_t k = 0; k < states; ++k) {
    offered.clear();
    provider.control_symbols(k, offered);
    for (const ScopedParserSymbol& symbol : offered) {
      if (std::find(controls.begin(), controls.end(), symbol) == controls.end()) controls.push_back(symbol);
    }
  }
  const std::uint64_t first_fresh = std::uint64_t{runtime} + controls.size();
  if (controls.size() > 0xFFFFFFFFull || first_fresh > 0xFFFFFFFFull) {
    return Unexpected(std::string("scoped provider control-terminal coordinate overflow"));
  }
  std::set<std::uint32_t> control_terminals;
  for (std::uint32_t i = 0; i < controls.size(); ++i) control_terminals.insert(runtime + i);
  auto counter = static_cast<std::uint32_t>(first_fresh);
  for (std::uint32_t j = 0; j < states && !controls.empty(); ++j) {
    for (std::uint32_t i = 0; i < controls.size(); ++i) {
      const std::optional<ProvidedAction> answer = provider.action(j, controls[i]);
      if (!answer) continue;
      auto action = materialize_scoped_provided_action(provider, *answer, ids);
      if (!action) return Unexpected(std::move(action).error());
      rows[j].emplace_back(runtime + i, std::move(*action));
      for (const StackShift& shift : answer->control_shifts) {
        if (counter == 0xFFFFFFFFu) return Unexpected(std::string("scoped provider control-terminal coordinate overflow"));
        control_terminals.insert(counter);
        rows[j].emplace_back(counter, Action::stack_shifts({shift}));
        ++counter;
      }
    }
  }
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> by_id;
  for (const auto& [scope, id] : ids) by_id.emplace_back(id, scope);
  std::sort(by_id.begin(), by_id.end());
  GLRTable table;
  for (std::uint32_t s = 0; s < states; ++s) {
    std::vector<GotoRow::Entry> gotos;
    for (const auto& [id, scope] : by_id) {
      if (const std::optional<GotoTarget> go = provider.goto_target(scope.first, s, scope.second)) {
        gotos.emplace_back(id, *go);
      }
    }
    table.goto_.push_back(GotoRow::from_iter(gotos));
    table.action.push_back(ActionRow::from_pairs(rows[s]));
  }
  table.num_states = states;
  table.num_terminals = counter;
  table.control_terminals = std::move(control_terminals);
  table.skip_terminals = std::move(skips);
  table.admission_policy = AdmissionPolicy::RowPresenceExact;
  table.construction = GlrTableConstruction::LegacyRowBisim;
  table.rebuild_advance_rows_from_actions();
  table.rebuild_unconditional_advance_rows();
  table.rebuild_guarded_shift_index();
  return table;
}

}  // namespace quenlor::glr
