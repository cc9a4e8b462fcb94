// Row tuples of direct-regular tables: appending entries, merging two rows
// key by key, the DAG road and the wide-frontier descriptors.
#include <algorithm>
#include <iterator>

#include "glr/table/build/direct_regular.h"
#include "quenlor/base/topological_peel.h"

namespace quenlor::glr::build {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, Action>>;

// The targets of a shift-like action (a replacing Shift or ReplaceShifts),
// or nothing.
std::optional<std::vector<std::uint32_t>> shift_like_targets(const Action& a) {
  if (const auto* s = a.as<action::Shift>()) {
    if (!s->replace) return std::nullopt;
    return std::vector<std::uint32_t>{s->target};
  }
  if (const auto* r = a.as<action::ReplaceShifts>()) return r->list();
  return std::nullopt;
}

DirectRegularRow make_row(Entries entries, base::BitSet presence, WidestTerminal widest) {
  return DirectRegularRow{ActionRow::from_sorted_entries(std::move(entries)), std::move(presence), widest};
}

std::vector<std::pair<std::uint32_t, const Action*>> entries_of(const ActionRow& row) {
  std::vector<std::pair<std::uint32_t, const Action*>> out;
  out.reserve(row.entry_count());
  for (auto it = row.begin(); it != row.end(); ++it) out.push_back(*it);
  return out;
}

}  // namespace

std::size_t SharedTargetsHash::operator()(const std::vector<std::uint32_t>& v) const {
  std::uint64_t h = mix(0, v.size());
  for (std::uint32_t x : v) h = mix(h, x);
  return static_cast<std::size_t>(h);
}

SharedTargets intern_target_list(TargetListSet& set, const std::vector<std::uint32_t>& scratch) {
  auto it = set.find(scratch);
  if (it != set.end()) return *it;
  SharedTargets list = std::make_shared<const std::vector<std::uint32_t>>(scratch);
  set.insert(list);
  return list;
}

std::optional<Action> DirectRegularActionInterner::action_from_sorted_scratch() {
  if (scratch.empty()) return std::nullopt;
  if (scratch.size() == 1) return Action::shift(scratch[0], true);
  return Action(action::ReplaceShifts{intern_target_list(lists, scratch)});
}

void push_direct_regular_row_entry(Entries& entries, base::BitSet& presence, WidestTerminal& widest,
                                   std::uint32_t num_terminals, std::uint32_t key, Action action) {
  if (key == kEndOfInput) {
    presence.set(num_terminals);
  } else {
    presence.set(key);
    std::size_t width = 0;
    if (const auto* r = action.as<action::ReplaceShifts>()) {
      width = r->list().size();
    } else if (const auto* s = action.as<action::Shift>(); s != nullptr && s->replace) {
      width = 1;
    }
    if (width >= 1 && (!widest || widest->second < width)) widest = std::make_pair(key, width);
  }
  entries.emplace_back(key, std::move(action));
}

std::optional<DirectRegularRow> merge_direct_regular_rows(const DirectRegularRow& a, const DirectRegularRow& b,
                                                          std::uint32_t num_terminals,
                                                          DirectRegularActionInterner& interner) {
  const auto left = entries_of(a.row);
  const auto right = entries_of(b.row);
  Entries entries;
  entries.reserve(left.size() + right.size());
  base::BitSet presence(static_cast<std::uint64_t>(num_terminals) + 1);
  WidestTerminal widest;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() || j < right.size()) {
    if (j == right.size() || (i < left.size() && left[i].first < right[j].first)) {
      push_direct_regular_row_entry(entries, presence, widest, num_terminals, left[i].first, *left[i].second);
      ++i;
      continue;
    }
    if (i == left.size() || right[j].first < left[i].first) {
      push_direct_regular_row_entry(entries, presence, widest, num_terminals, right[j].first, *right[j].second);
      ++j;
      continue;
    }
    const std::uint32_t key = left[i].first;
    const Action& x = *left[i].second;
    const Action& y = *right[j].second;
    ++i;
    ++j;
    if (x == y) {
      push_direct_regular_row_entry(entries, presence, widest, num_terminals, key, x);
      continue;
    }
    const auto xs = shift_like_targets(x);
    const auto ys = shift_like_targets(y);
    if (!xs || !ys) return std::nullopt;
    interner.scratch.clear();
    std::set_union(xs->begin(), xs->end(), ys->begin(), ys->end(), std::back_inserter(interner.scratch));
    if (std::optional<Action> merged = interner.action_from_sorted_scratch()) {
      push_direct_regular_row_entry(entries, presence, widest, num_terminals, key, std::move(*merged));
    }
  }
  return make_row(std::move(entries), std::move(presence), widest);
}

std::optional<DirectRegularDagRows> direct_regular_dag_rows(const grammar::DirectRegularAutomaton& automaton,
                                                            std::uint32_t num_terminals) {
  const std::size_t n = automaton.states.size();
  for (const grammar::DirectRegularState& s : automaton.states) {
    for (std::uint32_t e : s.epsilons) {
      if (e >= n) return std::nullopt;
    }
  }
  const std::vector<std::uint32_t> order = base::topological_order(n, [&](std::size_t s, auto visit) {
    for (const std::uint32_t e : automaton.states[s].epsilons) visit(e);
  });
  if (order.size() < n) return std::nullopt;  // an epsilon cycle

  DirectRegularActionInterner interner;
  std::vector<std::optional<DirectRegularRow>> rows(n);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t s = *it;
    const grammar::DirectRegularState& state = automaton.states[s];
    Entries entries;
    base::BitSet presence(static_cast<std::uint64_t>(num_terminals) + 1);
    WidestTerminal widest;
    for (const auto& [t, targets] : state.transitions) {
      if (t >= num_terminals) return std::nullopt;
      interner.scratch.clear();
      for (std::uint32_t u : targets) {
        if (u >= n) return std::nullopt;
        interner.scratch.push_back(u + 1);
      }
      std::sort(interner.scratch.begin(), interner.scratch.end());
      interner.scratch.erase(std::unique(interner.scratch.begin(), interner.scratch.end()), interner.scratch.end());
      if (std::optional<Action> a = interner.action_from_sorted_scratch()) {
        push_direct_regular_row_entry(entries, presence, widest, num_terminals, t, std::move(*a));
      }
    }
    if (state.is_accepting) {
      push_direct_regular_row_entry(entries, presence, widest, num_terminals, kEndOfInput, Action::accept());
    }
    const bool own_entries = !entries.empty();
    DirectRegularRow row = make_row(std::move(entries), std::move(presence), widest);
    bool has_entry = own_entries;
    for (std::uint32_t e : state.epsilons) {
      const DirectRegularRow& successor = *rows[e];
      if (!has_entry) {
        row = successor;
      } else {
        std::optional<DirectRegularRow> merged = merge_direct_regular_rows(row, successor, num_terminals, interner);
        if (!merged) return std::nullopt;
        row = std::move(*merged);
      }
      has_entry = row.row.entry_count() != 0;
    }
    rows[s] = std::move(row);
  }

  DirectRegularDagRows out;
  bool first = true;
  for (std::uint32_t s : automaton.start_states) {
    if (s >= n) return std::nullopt;
    if (first) {
      out.start_row = *rows[s];
      first = false;
      continue;
    }
    std::optional<DirectRegularRow> merged =
        merge_direct_regular_rows(out.start_row, *rows[s], num_terminals, interner);
    if (!merged) return std::nullopt;
    out.start_row = std::move(*merged);
  }
  out.state_rows.reserve(n);
  for (std::optional<DirectRegularRow>& r : rows) out.state_rows.push_back(std::move(*r));
  return out;
}

std::optional<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontier_descriptor(std::uint32_t source,
                                                                                          std::uint32_t terminal,
                                                                                          const ActionRow& row) {
  const Action* a = row.get(terminal);
  if (a == nullptr) return std::nullopt;
  std::vector<std::uint32_t> targets;
  if (const auto* s = a->as<action::Shift>()) {
    targets.push_back(s->target);
  } else if (const auto* ss = a->as<action::StackShifts>()) {
    for (const StackShift& shift : ss->shifts) {
      if (shift.pop != 1 || shift.pushes.size() != 1) return std::nullopt;
      targets.push_back(shift.pushes[0]);
    }
  } else if (const auto* r = a->as<action::ReplaceShifts>()) {
    targets = r->list();
  } else {
    return std::nullopt;
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return DirectRegularWideFrontierDescriptor{source, terminal, std::move(targets)};
}

std::vector<DirectRegularWideFrontierDescriptor> select_wide_frontier_descriptors(
    const std::vector<WideFrontierCandidate>& candidates, const std::vector<const ActionRow*>& rows) {
  std::size_t max = 0;
  for (const WideFrontierCandidate& c : candidates) max = std::max(max, c.width);
  std::vector<DirectRegularWideFrontierDescriptor> out;
  if (max < kWideFrontierThreshold) return out;
  for (const WideFrontierCandidate& c : candidates) {
    if (c.width != max || c.state >= rows.size()) continue;
    if (auto d = direct_regular_wide_frontier_descriptor(c.state, c.terminal, *rows[c.state])) {
      out.push_back(std::move(*d));
    }
  }
  return out;
}

}  // namespace quenlor::glr::build
