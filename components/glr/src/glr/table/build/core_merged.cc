// The core-merged construction: LR(1) states of equal LR(0) core merge, but
// only as far as their shift and goto structure stays compatible.
//
// Classes start as the core partition and are refined until every member of
// a class shifts and goes to on the same symbols, into the same classes, with
// the same `replace` (and forwarded) flags; since every refinement key holds
// the state's previous class, classes only split. A merged state's reductions
// are the union of its members', so merging may add `Split` conflicts but
// never changes which shifts and gotos exist; the result never has more
// states than the canonical table. The direct road builds each class's rows
// straight from the item sets, one class per task; the table road (behind a
// switch) refines and unions the rows of the canonical table instead.
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "glr/table/build/builders.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::build {
namespace {

using ShiftEntry = std::tuple<std::uint32_t, std::uint32_t, bool, bool>;  // terminal, class, replace, forwarded
using GotoEntry = std::tuple<std::uint32_t, std::uint32_t, bool>;          // nonterminal, class, replace

}  // namespace

// The refinement key of one state; ordered so that keys can be numbered by
// first appearance through an ordered map.
struct ExperimentalCoreCompatibilitySig {
  std::uint32_t class_id;
  std::vector<ShiftEntry> shifts;
  std::vector<GotoEntry> gotos;

  static ExperimentalCoreCompatibilitySig make(std::uint32_t class_id, std::vector<ShiftEntry> shifts,
                                               std::vector<GotoEntry> gotos) {
    std::sort(shifts.begin(), shifts.end());
    std::sort(gotos.begin(), gotos.end());
    return {class_id, std::move(shifts), std::move(gotos)};
  }
  friend auto operator<=>(const ExperimentalCoreCompatibilitySig&, const ExperimentalCoreCompatibilitySig&) = default;
};

namespace {

template <typename Key>
std::vector<std::uint32_t> number_by_first_appearance(const std::vector<Key>& keys) {
  std::map<Key, std::uint32_t> ids;
  std::vector<std::uint32_t> out(keys.size());
  for (std::size_t s = 0; s < keys.size(); ++s) {
    out[s] = ids.try_emplace(keys[s], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  return out;
}

// Refines `classes` to the fixed point; `sig_of(state, classes)` builds a
// state's key under the current class vector.
template <typename SigOf>
std::vector<std::uint32_t> refine(std::vector<std::uint32_t> classes, SigOf&& sig_of) {
  while (true) {
    std::vector<ExperimentalCoreCompatibilitySig> keys;
    keys.reserve(classes.size());
    for (std::uint32_t s = 0; s < classes.size(); ++s) keys.push_back(sig_of(s, classes));
    std::vector<std::uint32_t> next = number_by_first_appearance(keys);
    if (next == classes) return classes;
    classes = std::move(next);
  }
}

std::vector<std::uint32_t> core_classes_of(const Lr1ItemSets& item_sets) {
  std::vector<std::vector<Item>> keys;
  keys.reserve(item_sets.sets.size());
  for (const Lr1ItemSet& set : item_sets.sets) keys.push_back(lr1_core_key(set));
  return number_by_first_appearance(keys);
}

GLRTable assemble_rows(const AnalyzedGrammar& g, std::vector<ActionRow> action, std::vector<GotoRow> gotos,
                  ForwardedShifts forwarded) {
  GLRTable table;
  table.num_states = static_cast<std::uint32_t>(action.size());
  table.action = std::move(action);
  table.goto_ = std::move(gotos);
  set_table_header(table, g, GlrTableConstruction::ExperimentalCoreMerged, AdmissionPolicy::ExactSimulation,
                   std::move(forwarded));
  return table;
}

ActionRow finish_cells(std::map<std::uint32_t, PendingAction>& cells, bool drop_empty) {
  std::vector<ActionRow::Sparse::Entry> entries;
  for (auto& [t, cell] : cells) {
    if (drop_empty) {
      if (std::optional<Action> a = std::move(cell).maybe_finish()) entries.emplace_back(t, std::move(*a));
    } else {
      entries.emplace_back(t, std::move(cell).finish());
    }
  }
  return ActionRow::from_sorted_entries(std::move(entries));
}

// One class's pending cells, by terminal: a row of a wide grammar holds a
// reduction on most terminals, too many cells for a node each. Terminals
// past the grammar's (none expected) go to an ordered overflow. One task
// keeps the cells from class to class; `finish` takes and clears a class's.
class DenseCells {
 public:
  explicit DenseCells(std::uint32_t num_terminals)
      : num_terminals_(num_terminals), cells_(std::size_t{num_terminals} + 1), used_(cells_.size(), 0) {}

  PendingAction& operator[](std::uint32_t t) {
    const std::size_t slot = t == kEndOfInput ? num_terminals_ : t;
    if (t != kEndOfInput && t >= num_terminals_) return overflow_[t];
    if (!used_[slot]) {
      used_[slot] = 1;
      touched_.push_back(static_cast<std::uint32_t>(slot));
    }
    return cells_[slot];
  }

  // The cells as a row in ascending terminal order (end of input last), as
  // `finish_cells` makes it from an ordered map.
  ActionRow finish() {
    std::sort(touched_.begin(), touched_.end());
    std::vector<ActionRow::Sparse::Entry> entries;
    entries.reserve(touched_.size() + overflow_.size());
    const bool eof = !touched_.empty() && touched_.back() == num_terminals_;
    const std::size_t below = eof ? touched_.size() - 1 : touched_.size();
    for (std::size_t i = 0; i < below; ++i) entries.emplace_back(touched_[i], take(touched_[i]));
    for (auto& [t, cell] : overflow_) entries.emplace_back(t, std::move(cell).finish());
    if (eof) entries.emplace_back(kEndOfInput, take(num_terminals_));
    touched_.clear();
    overflow_.clear();
    return ActionRow::from_sorted_entries(std::move(entries));
  }

 private:
  // The cell's action, as `PendingAction::finish` makes it; the cell is
  // left empty with its reductions' storage, so that a wide row's cells
  // allocate once per task rather than once per class.
  Action take(std::uint32_t slot) {
    used_[slot] = 0;
    PendingAction& cell = cells_[slot];
    cell.canonicalize_reduces();
    std::optional<Action> action = cell_action(cell.shift, cell.reduces, cell.accept);
    QUENLOR_INVARIANT(action.has_value(), "PendingAction::finish called on an empty action");
    std::vector<ReducePair> storage = std::move(cell.reduces);
    storage.clear();
    cell = PendingAction{};
    cell.reduces = std::move(storage);
    return std::move(*action);
  }

  std::uint32_t num_terminals_;
  std::vector<PendingAction> cells_;
  std::vector<std::uint8_t> used_;
  std::vector<std::uint32_t> touched_;
  std::map<std::uint32_t, PendingAction> overflow_;
};

std::optional<GLRTable> direct_road(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets) {
  if (item_sets.transitions.size() != item_sets.sets.size()) return std::nullopt;
  const auto& transitions = item_sets.transitions;
  const std::vector<std::uint32_t> classes =
      refine(core_classes_of(item_sets), [&](std::uint32_t s, const std::vector<std::uint32_t>& cls) {
        std::vector<ShiftEntry> shifts;
        std::vector<GotoEntry> gotos;
        for (const auto& [symbol, tr] : transitions[s]) {
          if (symbol.is_terminal()) {
            shifts.emplace_back(symbol.id, cls.at(tr.target), tr.replace, tr.forwarded);
          } else {
            gotos.emplace_back(symbol.id, cls.at(tr.target), tr.replace);
          }
        }
        return ExperimentalCoreCompatibilitySig::make(cls[s], std::move(shifts), std::move(gotos));
      });
  const std::uint32_t count = classes.empty() ? 0 : *std::max_element(classes.begin(), classes.end()) + 1;
  std::vector<std::vector<std::uint32_t>> members(count);
  for (std::uint32_t s = 0; s < classes.size(); ++s) members[classes[s]].push_back(s);

  std::vector<ActionRow> action(count);
  std::vector<GotoRow> gotos(count);
  std::vector<std::vector<std::uint32_t>> forwarded_terminals(count);
  // Cells a class is about to fill, at most: its shifts and its completed
  // items' look-aheads.
  auto cells_bound = [&](std::size_t c) {
    std::uint64_t n = transitions[members[c][0]].size();
    for (std::uint32_t member : members[c]) {
      for (const auto& [core, look] : item_sets.sets[member]) {
        if (core.dot == g.rules[core.rule].rhs.size()) n += look.count_ones();
      }
    }
    return n;
  };
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
    // Made at the task's first class that fills a sixteenth of the terminals
    // or more, so that building the array never costs more than sixteen times
    // the cells it then holds; clearing it touches only the cells used.
    std::optional<DenseCells> dense;
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      std::vector<GotoRow::Entry> goto_entries;
      auto fill = [&](auto& cells) {
        for (const auto& [symbol, tr] : transitions[members[c][0]]) {
          const std::uint32_t target = classes.at(tr.target);
          if (symbol.is_nonterminal()) {
            goto_entries.emplace_back(symbol.id, GotoTarget{target, tr.replace});
            continue;
          }
          PendingAction& cell = cells[symbol.id];
          if (!cell.shift) cell.shift = ShiftTarget{target, tr.replace};
          if (tr.forwarded) forwarded_terminals[c].push_back(symbol.id);
        }
        for (std::uint32_t member : members[c]) add_completed_lr1_items(g, item_sets.sets[member], cells);
      };
      if (dense || 16 * cells_bound(c) >= std::uint64_t{g.num_terminals} + 1) {
        if (!dense) dense.emplace(g.num_terminals);
        fill(*dense);
        action[c] = dense->finish();
      } else {
        std::map<std::uint32_t, PendingAction> cells;
        fill(cells);
        action[c] = finish_cells(cells, false);
      }
      gotos[c] = GotoRow::from_sorted_entries(std::move(goto_entries));
    }
  });
  ForwardedShifts forwarded;
  for (std::uint32_t c = 0; c < count; ++c) {
    for (std::uint32_t t : forwarded_terminals[c]) forwarded.insert({c, t});
  }
  return assemble_rows(g, std::move(action), std::move(gotos), std::move(forwarded));
}

std::optional<GLRTable> table_road(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets, const Settings& settings) {
  GLRTable canonical = build_lr1_table(g, item_sets, settings);
  const std::vector<std::uint32_t> classes =
      refine(core_classes_of(item_sets), [&](std::uint32_t s, const std::vector<std::uint32_t>& cls) {
        std::vector<ShiftEntry> shifts;
        for (auto [t, a] : canonical.action[s]) {
          std::optional<ShiftTarget> shift;
          if (const auto* sh = a->as<action::Shift>()) shift = ShiftTarget{sh->target, sh->replace};
          if (const auto* sp = a->as<action::Split>()) shift = sp->shift;
          if (shift) shifts.emplace_back(t, cls.at(shift->target), shift->replace, canonical.forwarded_shifts.contains({s, t}));
        }
        std::vector<GotoEntry> gotos;
        for (const auto& [n, target] : canonical.goto_[s]) gotos.emplace_back(n, cls.at(target.target), target.replace);
        return ExperimentalCoreCompatibilitySig::make(cls[s], std::move(shifts), std::move(gotos));
      });
  const std::uint32_t count = classes.empty() ? 0 : *std::max_element(classes.begin(), classes.end()) + 1;
  std::vector<std::map<std::uint32_t, PendingAction>> cells(count);
  std::vector<GotoMap> goto_maps(count);
  ForwardedShifts forwarded;
  for (std::uint32_t s = 0; s < canonical.num_states; ++s) {
    const std::uint32_t c = classes[s];
    for (auto [t, a] : canonical.action[s]) {
      PendingAction& cell = cells[c][t];
      std::optional<ShiftTarget> shift;
      switch (a->kind()) {
        case Action::kShift:
          shift = ShiftTarget{a->as<action::Shift>()->target, a->as<action::Shift>()->replace};
          break;
        case Action::kSplit: {
          const auto& sp = *a->as<action::Split>();
          shift = sp.shift;
          cell.reduces.insert(cell.reduces.end(), sp.reduces.begin(), sp.reduces.end());
          cell.accept |= sp.accept;
          break;
        }
        case Action::kReduce:
          cell.reduces.push_back({a->as<action::Reduce>()->lhs_nt, a->as<action::Reduce>()->pop_len});
          break;
        case Action::kAccept:
          cell.accept = true;
          break;
        default:
          return std::nullopt;
      }
      if (shift) {
        if (!cell.shift) cell.shift = ShiftTarget{classes.at(shift->target), shift->replace};
        if (canonical.forwarded_shifts.contains({s, t})) forwarded.insert({c, t});
      }
    }
    for (const auto& [n, target] : canonical.goto_[s]) goto_maps[c].insert(n, GotoTarget{classes.at(target.target), target.replace});
  }
  std::vector<ActionRow> action(count);
  std::vector<GotoRow> gotos(count);
  for (std::uint32_t c = 0; c < count; ++c) {
    action[c] = finish_cells(cells[c], true);
    gotos[c] = GotoRow::from_hash_map(std::move(goto_maps[c]));
  }
  GLRTable table = assemble_rows(g, std::move(action), std::move(gotos), std::move(forwarded));
  for (const auto& d : canonical.direct_regular_wide_frontiers) {
    table.direct_regular_wide_frontiers.push_back(renumbered_wide_frontier(d, classes));
  }
  return table;
}

}  // namespace

std::optional<GLRTable> build_experimental_core_merged_table(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets,
                                                             const Settings& settings) {
  std::optional<GLRTable> table =
      settings.direct_core_table_disabled ? table_road(g, item_sets, settings) : direct_road(g, item_sets);
  if (table) table->rebuild_advance_rows_from_actions();
  return table;
}

}  // namespace quenlor::glr::build
