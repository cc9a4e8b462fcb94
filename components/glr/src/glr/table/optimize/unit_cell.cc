// Synthetic subset states (one state standing for several whose rows it
// unites) and the per-cell rewrite that replaces unit reductions of a
// shift/reduce cell by their destination's action.
#include <algorithm>
#include <set>

#include "glr/table/optimize/unit_inline.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::optimize {
namespace {

const StateList& members_of(const SubsetRegistry& registry, std::uint32_t state) {
  if (state >= registry.members.size()) fail_internal_invariant("synthetic subset states: state out of range");
  return registry.members[state];
}

std::vector<std::uint32_t> member_union(const SubsetRegistry& registry, std::uint32_t a, std::uint32_t b) {
  std::vector<std::uint32_t> out(members_of(registry, a).begin(), members_of(registry, a).end());
  out.insert(out.end(), members_of(registry, b).begin(), members_of(registry, b).end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

base::BitSet union_advance_rows(const GLRTable& table, const std::vector<std::uint32_t>& member_set) {
  base::BitSet out(table.num_terminals + 1);
  for (std::uint32_t m : member_set) {
    if (m >= table.advance.size()) fail_internal_invariant("synthetic subset states: advance row out of range");
    out.union_with(table.advance[m]);
  }
  return out;
}

bool merge_shift_into_pending(build::PendingAction& pending, std::uint32_t target, bool replace, GLRTable& table,
                              SubsetRegistry& registry, UnitInlineBudget& budget) {
  if (!pending.shift) {
    pending.shift = ShiftTarget{target, replace};
    return true;
  }
  if (pending.shift->replace != replace) return false;
  if (pending.shift->target == target) return true;
  const std::optional<std::uint32_t> merged =
      ensure_subset_state(table, member_union(registry, pending.shift->target, target), registry, budget);
  if (!merged) return false;
  pending.shift = ShiftTarget{*merged, replace};
  return true;
}

bool merge_action_into_pending(build::PendingAction& pending, const Action& action, GLRTable& table,
                               SubsetRegistry& registry, UnitInlineBudget& budget) {
  switch (action.kind()) {
    case Action::kShift: {
      const auto& s = *action.as<action::Shift>();
      return merge_shift_into_pending(pending, s.target, s.replace, table, registry, budget);
    }
    case Action::kReduce: {
      const auto& r = *action.as<action::Reduce>();
      pending.reduces.push_back({r.lhs_nt, r.pop_len});
      return true;
    }
    case Action::kSplit: {
      const auto& s = *action.as<action::Split>();
      if (s.shift && !merge_shift_into_pending(pending, s.shift->target, s.shift->replace, table, registry, budget)) {
        return false;
      }
      pending.reduces.insert(pending.reduces.end(), s.reduces.begin(), s.reduces.end());
      pending.accept |= s.accept;
      return true;
    }
    case Action::kAccept:
      pending.accept = true;
      return true;
    default:
      return false;
  }
}

std::optional<ActionRow> build_merged_action_row(GLRTable& table, const std::vector<std::uint32_t>& member_set,
                                                 SubsetRegistry& registry, UnitInlineBudget& budget) {
  std::set<std::uint32_t> terminals;
  for (std::uint32_t m : member_set) {
    if (m >= table.action.size()) fail_internal_invariant("synthetic subset states: state out of range");
    for (auto [t, a] : table.action[m]) terminals.insert(t);
  }
  std::vector<ActionRow::Sparse::Entry> entries;
  for (std::uint32_t t : terminals) {
    if (!budget.charge_cell()) return std::nullopt;
    build::PendingAction pending;
    for (std::uint32_t m : member_set) {
      // Copy first: a merge may append rows and move the table's storage.
      const Action* a = table.action[m].get(t);
      if (a == nullptr) continue;
      const Action copy = *a;
      if (!merge_action_into_pending(pending, copy, table, registry, budget)) return std::nullopt;
    }
    if (std::optional<Action> finished = std::move(pending).maybe_finish()) entries.emplace_back(t, std::move(*finished));
  }
  return ActionRow::from_sorted_entries(std::move(entries));
}

std::optional<GotoRow> build_merged_goto_row(GLRTable& table, const std::vector<std::uint32_t>& member_set,
                                             SubsetRegistry& registry, UnitInlineBudget& budget) {
  std::set<std::uint32_t> nonterminals;
  for (std::uint32_t m : member_set) {
    if (m >= table.goto_.size()) fail_internal_invariant("synthetic subset states: state out of range");
    for (const auto& [nt, target] : table.goto_[m]) nonterminals.insert(nt);
  }
  std::vector<GotoRow::Entry> entries;
  for (std::uint32_t nt : nonterminals) {
    if (!budget.charge_cell()) return std::nullopt;
    std::optional<bool> replace;
    std::vector<std::uint32_t> targets;
    for (std::uint32_t m : member_set) {
      const GotoTarget* g = table.goto_[m].get(nt);
      if (g == nullptr) continue;
      if (replace && *replace != g->replace) return std::nullopt;
      replace = g->replace;
      const StateList& ms = members_of(registry, g->target);
      targets.insert(targets.end(), ms.begin(), ms.end());
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    const std::optional<std::uint32_t> target = ensure_subset_state(table, targets, registry, budget);
    if (!target) return std::nullopt;
    entries.emplace_back(nt, GotoTarget{*target, *replace});
  }
  return GotoRow::from_sorted_entries(std::move(entries));
}

std::optional<std::uint32_t> ensure_subset_state(GLRTable& table, const std::vector<std::uint32_t>& member_set,
                                                 SubsetRegistry& registry, UnitInlineBudget& budget) {
  if (member_set.size() == 1) return member_set[0];
  if (auto it = registry.subset_map.find(member_set); it != registry.subset_map.end()) return it->second;
  if (registry.failed.contains(member_set)) return std::nullopt;
  if (!budget.charge_synthetic_state() || !budget.charge_work(member_set.size())) return std::nullopt;

  // Snapshot of everything the construction may append, so a failure (here
  // or in a nested construction) withdraws every state it created.
  const std::uint32_t n = table.num_states;
  const bool complete_advance = table.advance.size() == table.num_states;
  const std::size_t members_before = registry.members.size();
  base::BitSet advance = complete_advance ? union_advance_rows(table, member_set) : base::BitSet(0);
  table.num_states = n + 1;
  table.action.emplace_back();
  table.goto_.emplace_back();
  if (complete_advance) table.advance.push_back(std::move(advance));
  registry.members.emplace_back(member_set.begin(), member_set.end());
  registry.subset_map.emplace(member_set, n);

  std::optional<ActionRow> action = build_merged_action_row(table, member_set, registry, budget);
  std::optional<GotoRow> gotos;
  if (action) gotos = build_merged_goto_row(table, member_set, registry, budget);
  if (action && gotos) {
    table.action[n] = std::move(*action);
    table.goto_[n] = std::move(*gotos);
    return n;
  }
  // Withdraw this state and every state nested constructions appended.
  for (std::size_t s = members_before; s < registry.members.size(); ++s) {
    const std::vector<std::uint32_t> key(registry.members[s].begin(), registry.members[s].end());
    registry.subset_map.erase(key);
  }
  registry.members.resize(members_before);
  registry.failed.insert(member_set);
  table.action.resize(n);
  table.goto_.resize(n);
  if (complete_advance) table.advance.resize(n);
  table.num_states = n;
  return std::nullopt;
}

void refresh_merged_states_depending_on(GLRTable& table, std::uint32_t first_synthetic, SubsetRegistry& registry,
                                        const std::set<std::uint32_t>& changed, UnitInlineBudget& budget) {
  for (std::uint32_t i = first_synthetic; i < table.num_states; ++i) {
    const StateList& ms = members_of(registry, i);
    if (!budget.charge_work(1 + ms.size())) return;
    if (changed.empty()) continue;
    if (std::none_of(ms.begin(), ms.end(), [&](std::uint32_t m) { return changed.contains(m); })) continue;
    const std::vector<std::uint32_t> member_set(ms.begin(), ms.end());
    std::optional<ActionRow> action = build_merged_action_row(table, member_set, registry, budget);
    if (!action) continue;
    std::optional<GotoRow> gotos = build_merged_goto_row(table, member_set, registry, budget);
    if (!gotos) continue;
    table.action[i] = std::move(*action);
    table.goto_[i] = std::move(*gotos);
    if (table.advance.size() == table.num_states) table.advance[i] = union_advance_rows(table, member_set);
  }
}

// ---- per-cell unit inlining ----

std::optional<std::uint32_t> unit_reduce_destination(const GLRTable& table, const std::vector<StateList>& predecessors,
                                                     std::uint32_t state, std::uint32_t lhs_nt) {
  if (state >= predecessors.size() || state >= table.goto_.size()) {
    fail_internal_invariant("unit reduce destination: state out of range");
  }
  std::optional<std::uint32_t> destination;
  for (std::uint32_t p : predecessors[state]) {
    if (p >= table.goto_.size()) fail_internal_invariant("unit reduce destination: state out of range");
    const GotoTarget* g = table.goto_[p].get(lhs_nt);
    if (g == nullptr) continue;
    if (g->replace) return std::nullopt;
    if (!destination) {
      if (g->target >= table.goto_.size() || !(table.goto_[g->target] == table.goto_[state])) return std::nullopt;
      destination = g->target;
    } else if (g->target != *destination) {
      return std::nullopt;
    }
  }
  return destination;
}

UnitRewrite try_inline_unit_reductions_for_cell_inner(GLRTable& table, const std::vector<StateList>& predecessors,
                                                      std::uint32_t state, std::uint32_t terminal,
                                                      const Action& action, SubsetRegistry& registry,
                                                      std::set<Cell>& path, const Cell& origin,
                                                      UnitInlineDependencies& deps, UnitInlineBudget& budget) {
  if (!budget.tick()) return {UnitRewrite::Abort, std::nullopt};
  const Cell here{state, terminal};
  if (!path.insert(here).second) return {UnitRewrite::Unchanged, std::nullopt};
  struct Leave {
    std::set<Cell>& path;
    Cell cell;
    ~Leave() { path.erase(cell); }
  } leave{path, here};

  build::PendingAction pending;
  std::vector<ReducePair> pairs;
  switch (action.kind()) {
    case Action::kSplit: {
      const auto& s = *action.as<action::Split>();
      pending.shift = s.shift;
      pending.accept = s.accept;
      pairs = s.reduces;
      break;
    }
    case Action::kReduce: {
      const auto& r = *action.as<action::Reduce>();
      pairs.push_back({r.lhs_nt, r.pop_len});
      break;
    }
    case Action::kShift: {
      const auto& s = *action.as<action::Shift>();
      pending.shift = ShiftTarget{s.target, s.replace};
      break;
    }
    case Action::kAccept:
      pending.accept = true;
      break;
    default:
      return {UnitRewrite::Unchanged, std::nullopt};
  }
  bool changed = false;
  for (const ReducePair& pair : pairs) {
    if (pair.pop_len == 1) {
      if (const std::optional<std::uint32_t> d = unit_reduce_destination(table, predecessors, state, pair.lhs_nt)) {
        const Cell read{*d, terminal};
        if (read != origin) deps.add(read, origin);
        if (const Action* b = table.action[*d].get(terminal)) {
          const Action copy = *b;
          UnitRewrite r = try_inline_unit_reductions_for_cell_inner(table, predecessors, *d, terminal, copy, registry,
                                                                    path, origin, deps, budget);
          if (r.kind == UnitRewrite::Abort) return r;
          changed = true;
          if (r.kind == UnitRewrite::Empty) continue;
          const Action& merged = r.kind == UnitRewrite::Replaced ? *r.action : copy;
          if (!merge_action_into_pending(pending, merged, table, registry, budget)) {
            return {UnitRewrite::Abort, std::nullopt};
          }
          continue;
        }
      }
    }
    pending.reduces.push_back(pair);
  }
  if (!changed) return {UnitRewrite::Unchanged, std::nullopt};
  std::optional<Action> finished = std::move(pending).maybe_finish();
  if (!finished) return {UnitRewrite::Empty, std::nullopt};
  return {UnitRewrite::Replaced, std::move(finished)};
}

}  // namespace quenlor::glr::optimize
