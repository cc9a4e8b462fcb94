// Unreachable-state pruning: removes every state that no shift, stack-shift
// push, guard, replace-shift or goto reachable from state 0 refers to, and
// renumbers the rest densely in their old order. Guard states count as
// reachable so that no action ever names a removed state.
#include <limits>

#include "glr/table/optimize/optimize.h"

namespace quenlor::glr::optimize {
namespace {

template <typename Mark>
void push_action_targets(const Action& a, Mark&& mark) {
  switch (a.kind()) {
    case Action::kShift:
      mark(a.as<action::Shift>()->target);
      return;
    case Action::kSplit:
      if (const auto& shift = a.as<action::Split>()->shift) mark(shift->target);
      return;
    case Action::kStackShifts:
      for (const StackShift& s : a.as<action::StackShifts>()->shifts) {
        for (std::uint32_t p : s.pushes) mark(p);
      }
      return;
    case Action::kGuardedStackShifts:
      for (const GuardedStackShift& s : a.as<action::GuardedStackShifts>()->shifts) {
        for (const StackShiftGuard& g : s.guards) {
          for (std::uint32_t x : g.states) mark(x);
        }
        for (std::uint32_t p : s.pushes) mark(p);
      }
      return;
    case Action::kReplaceShifts:
      for (std::uint32_t x : a.as<action::ReplaceShifts>()->list()) mark(x);
      return;
    default:
      return;
  }
}

}  // namespace

std::optional<std::vector<std::uint32_t>> prune_unreachable_states_impl(GLRTable& table, bool want_map) {
  const std::uint32_t n = table.num_states;
  auto result = [&](std::vector<std::uint32_t> map) {
    return want_map ? std::optional<std::vector<std::uint32_t>>(std::move(map)) : std::nullopt;
  };
  if (n == 0) return result({});
  std::vector<char> reached(n, 0);
  std::vector<std::uint32_t> stack{0};
  reached[0] = 1;
  auto mark = [&](std::uint32_t x) {
    if (x < n && !reached[x]) {
      reached[x] = 1;
      stack.push_back(x);
    }
  };
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (auto [t, a] : table.action[s]) push_action_targets(*a, mark);
    for (const auto& [nt, g] : table.goto_[s]) mark(g.target);
  }
  StateMap map(n, std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> kept;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (reached[s]) {
      map[s] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(s);
    }
  }
  if (kept.size() == n) return result(std::move(map));
  std::vector<ActionRow> action;
  std::vector<GotoRow> gotos;
  for (std::uint32_t s : kept) {
    ActionRow::Sparse row;
    for (auto [t, a] : table.action[s]) row.insert(t, remap_action_targets(*a, map));
    action.emplace_back(std::move(row));
    GotoRow goto_row;
    for (const auto& [nt, g] : table.goto_[s]) goto_row.insert(nt, GotoTarget{map.at(g.target), g.replace});
    gotos.push_back(std::move(goto_row));
  }
  if (table.advance.size() == n) {
    std::vector<base::BitSet> advance;
    for (std::uint32_t s : kept) advance.push_back(std::move(table.advance[s]));
    table.advance = std::move(advance);
  }
  ForwardedShifts forwarded;
  for (const auto& [state, terminal] : table.forwarded_shifts) {
    if (map[state] != std::numeric_limits<std::uint32_t>::max()) forwarded.insert({map[state], terminal});
  }
  std::vector<DirectRegularWideFrontierDescriptor> frontiers;
  for (const auto& d : table.direct_regular_wide_frontiers) {
    auto alive = [&](std::uint32_t x) { return x < n && map[x] != std::numeric_limits<std::uint32_t>::max(); };
    if (!alive(d.source_state) || !std::all_of(d.target_states.begin(), d.target_states.end(), alive)) continue;
    DirectRegularWideFrontierDescriptor mapped{map[d.source_state], d.terminal, {}};
    for (std::uint32_t x : d.target_states) mapped.target_states.push_back(map[x]);
    frontiers.push_back(std::move(mapped));
  }
  table.action = std::move(action);
  table.goto_ = std::move(gotos);
  table.forwarded_shifts = std::move(forwarded);
  table.direct_regular_wide_frontiers = std::move(frontiers);
  table.num_states = static_cast<std::uint32_t>(kept.size());
  return result(std::move(map));
}

}  // namespace quenlor::glr::optimize
