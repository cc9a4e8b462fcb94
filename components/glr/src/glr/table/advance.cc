// Lookups derived from the action rows, one entry per state: the advance rows
// (which terminals, and the end of input as bit num_terminals, have any
// action), the unconditional advance rows (terminals that advance whatever
// lies below the top), and the guarded-shift index of every
// `GuardedStackShifts` cell.
//
// They go stale whenever action rows change; producers rebuild them (or, after
// only appending states, extend the advance rows). The parser step's hot query
// `advance_row_intersects` is a word-wise AND with no allocation.
#include <algorithm>
#include <map>

#include "glr/table/per_row.h"
#include "quenlor/glr/table/glr_table.h"

namespace quenlor::glr {
namespace {

bool unconditional_kind(const Action& a) {
  switch (a.kind()) {
    case Action::kShift:
    case Action::kReplaceShifts:
    case Action::kSkip:
      return true;
    case Action::kSplit:
      return a.as<action::Split>()->shift.has_value();
    default:
      return false;
  }
}

base::BitSet unconditional_row(const ActionRow& row, std::uint32_t n) {
  if (const ActionRow::Default* d = row.default_form(); d != nullptr && d->num_terminals == n) {
    base::BitSet bits = unconditional_kind(d->default_action) ? base::BitSet::all(n) : base::BitSet(n);
    for (const auto& [t, value] : d->exceptions) {
      if (value && unconditional_kind(*value)) {
        bits.set(t);
      } else {
        bits.clear(t);
      }
    }
    return bits;
  }
  base::BitSet bits(n);
  for (auto [t, a] : row) {
    if (t < n && unconditional_kind(*a)) bits.set(t);
  }
  return bits;
}

IntMap<std::uint32_t, GuardedShiftCellIndex> guarded_index_of(const ActionRow& row) {
  IntMap<std::uint32_t, GuardedShiftCellIndex> index;
  for (auto [t, a] : row) {
    const auto* cell = a->as<action::GuardedStackShifts>();
    if (cell == nullptr) continue;
    GuardedShiftCellIndex entry;
    entry.guard_counts.assign(cell->shifts.size(), 0);
    std::vector<std::uint32_t> depths;
    for (std::uint32_t i = 0; i < cell->shifts.size(); ++i) {
      const GuardedStackShift& shift = cell->shifts[i];
      if (shift.guards.empty()) {
        entry.unguarded_indices.push_back(i);
        continue;
      }
      for (const StackShiftGuard& guard : shift.guards) {
        depths.push_back(guard.pop);
        ++entry.guard_counts[i];
        for (std::uint32_t x : guard.states) entry.by_guard_key[GuardedShiftCellIndex::key(guard.pop, x)].push_back(i);
      }
    }
    std::sort(depths.begin(), depths.end());
    depths.erase(std::unique(depths.begin(), depths.end()), depths.end());
    entry.guard_pops = std::move(depths);
    index.insert(t, std::move(entry));
  }
  return index;
}

}  // namespace

base::BitSet action_presence_row(const ActionRow& row, std::uint32_t n) {
  base::BitSet bits(static_cast<std::uint64_t>(n) + 1);
  for (auto [t, a] : row) {
    if (t == kEndOfInput) {
      bits.set(n);
    } else if (t < n) {
      bits.set(t);
    }
  }
  return bits;
}

std::vector<base::BitSet> action_presence_rows(const std::vector<ActionRow>& rows, std::uint32_t n) {
  std::vector<base::BitSet> out;
  out.reserve(rows.size());
  for (const ActionRow& row : rows) out.push_back(action_presence_row(row, n));
  return out;
}

void GLRTable::rebuild_advance_rows_from_actions() {
  std::vector<base::BitSet> rows(action.size());
  for_each_row(action.size(), [&](std::size_t i) { rows[i] = action_presence_row(action[i], num_terminals); });
  advance = std::move(rows);
}

void GLRTable::extend_advance_rows_from_actions() {
  if (advance.empty()) return;
  while (advance.size() < action.size()) advance.push_back(action_presence_row(action[advance.size()], num_terminals));
}

void GLRTable::rebuild_unconditional_advance_rows() {
  std::vector<base::BitSet> rows(action.size());
  for_each_row(action.size(), [&](std::size_t i) { rows[i] = unconditional_row(action[i], num_terminals); });
  unconditional_advance = std::move(rows);
}

bool GLRTable::has_guarded_stack_shifts() const {
  for (const ActionRow& row : action) {
    for (auto [t, a] : row) {
      if (a->kind() == Action::kGuardedStackShifts) return true;
    }
  }
  return false;
}

void GLRTable::rebuild_guarded_shift_index() {
  std::vector<IntMap<std::uint32_t, GuardedShiftCellIndex>> index(action.size());
  for_each_row(action.size(), [&](std::size_t i) { index[i] = guarded_index_of(action[i]); });
  guarded_shift_index = std::move(index);
}

bool GLRTable::advance_row_intersects(std::uint32_t s, const base::BitSet& q) const {
  if (advance.size() == num_states && s < num_states) return !advance[s].is_disjoint(q);
  if (s < action.size()) {
    for (auto [t, a] : action[s]) {
      if (t == kEndOfInput) {
        if (q.contains(num_terminals)) return true;
      } else if (t < num_terminals && q.contains(t)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace quenlor::glr
