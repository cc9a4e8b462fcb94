// Budget, undo journal and cell dependencies of unit-reduction inlining.
#include <algorithm>
#include <limits>
#include <string>

#include "glr/table/optimize/unit_inline.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::optimize {
const char* inline_abort_text(InlineAbort reason) {
  switch (reason) {
    case InlineAbort::Work:
      return "work";
    case InlineAbort::Iterations:
      return "iterations";
    case InlineAbort::Cells:
      return "cells";
    case InlineAbort::SyntheticStates:
      return "synthetic_states";
    case InlineAbort::StackEffectVisits:
      return "stack_effect_visits";
    case InlineAbort::None:
      break;
  }
  return "none";
}

UnitInlineBudget::UnitInlineBudget(std::uint64_t max_work, std::uint64_t max_iterations, std::uint64_t max_cells,
                                   std::uint64_t max_synthetic_states, std::uint64_t max_stack_visits)
    : start_(Clock::now()),
      max_work_(max_work),
      max_iterations_(max_iterations),
      max_cells_(max_cells),
      max_synthetic_states_(max_synthetic_states),
      max_stack_visits_(max_stack_visits) {}

UnitInlineBudget::UnitInlineBudget(UnitInlineBudget&& other) noexcept
    : start_(other.start_),
      max_work_(other.max_work_),
      max_iterations_(other.max_iterations_),
      max_cells_(other.max_cells_),
      max_synthetic_states_(other.max_synthetic_states_),
      max_stack_visits_(other.max_stack_visits_),
      work_(other.work()),
      iterations_(other.iterations()),
      cells_(other.cells()),
      synthetic_states_(other.synthetic_states()),
      stack_effect_visits_(other.stack_effect_visits()),
      reason_(other.reason_.load()) {}

UnitInlineBudget UnitInlineBudget::worker_copy(std::uint64_t max_stack_visits) const {
  UnitInlineBudget copy(max_work_, max_iterations_, max_cells_, max_synthetic_states_, max_stack_visits);
  copy.start_ = start_;
  return copy;
}

void UnitInlineBudget::set_reason(InlineAbort reason) {
  std::uint8_t expected = 0;
  reason_.compare_exchange_strong(expected, static_cast<std::uint8_t>(reason), std::memory_order_acq_rel);
}

bool UnitInlineBudget::charge_work(std::uint64_t units) {
  const std::uint64_t before = work_.load(std::memory_order_relaxed);
  const std::uint64_t total = before > ~std::uint64_t{0} - units ? ~std::uint64_t{0} : before + units;
  work_.store(total, std::memory_order_relaxed);
  if (total > max_work_) {
    set_reason(InlineAbort::Work);
    return false;
  }
  return !aborted();
}

bool UnitInlineBudget::count_one(std::atomic<std::uint64_t>& counter, std::uint64_t max, InlineAbort reason) {
  if (counter.fetch_add(1, std::memory_order_relaxed) + 1 > max) {
    set_reason(reason);
    return false;
  }
  return true;
}

bool UnitInlineBudget::tick() {
  return count_one(stack_effect_visits_, max_stack_visits_, InlineAbort::StackEffectVisits) && !aborted();
}

bool UnitInlineBudget::charge_cell() { return count_one(cells_, max_cells_, InlineAbort::Cells) && !aborted(); }

bool UnitInlineBudget::charge_synthetic_state() {
  return count_one(synthetic_states_, max_synthetic_states_, InlineAbort::SyntheticStates);
}

bool UnitInlineBudget::charge_iteration() { return count_one(iterations_, max_iterations_, InlineAbort::Iterations); }

void UnitInlineBudget::merge_worker(const UnitInlineBudget& copy) {
  synthetic_states_.fetch_add(copy.synthetic_states(), std::memory_order_relaxed);
  const std::uint64_t visits =
      stack_effect_visits_.fetch_add(copy.stack_effect_visits(), std::memory_order_relaxed) + copy.stack_effect_visits();
  if (visits > max_stack_visits_) set_reason(InlineAbort::StackEffectVisits);
}

// ---- undo journal ----

UnitInlineUndo::UnitInlineUndo(const GLRTable& table)
    : original_action_rows_(table.action.size()),
      original_goto_rows_(table.goto_.size()),
      original_advance_rows_(table.advance.size()),
      original_num_states_(table.num_states) {}

void UnitInlineUndo::record_cell(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (state >= original_num_states_) return;
  if (state >= table.action.size()) fail_internal_invariant("unit-inlining journal: state out of range");
  const Cell cell{state, terminal};
  if (!cells_.contains(cell)) {
    const Action* current = table.action[state].get(terminal);
    cells_.emplace(cell, current ? std::optional<Action>(*current) : std::nullopt);
  }
  if (original_advance_rows_ == original_action_rows_ && !advance_rows_.contains(state)) {
    if (state >= table.advance.size()) fail_internal_invariant("unit-inlining journal: advance row out of range");
    advance_rows_.emplace(state, table.advance[state]);
  }
}

std::vector<std::uint32_t> UnitInlineUndo::changed_original_states() const {
  std::vector<std::uint32_t> states;
  states.reserve(cells_.size());
  for (const auto& [cell, original] : cells_) states.push_back(cell.first);
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  return states;
}

void UnitInlineUndo::rollback(GLRTable& table) && {
  if (table.action.size() > original_action_rows_) table.action.resize(original_action_rows_);
  if (table.goto_.size() > original_goto_rows_) table.goto_.resize(original_goto_rows_);
  if (table.advance.size() > original_advance_rows_) table.advance.resize(original_advance_rows_);
  table.num_states = original_num_states_;
  // Distinct cells: the order of restoring them is invisible.
  for (auto& [cell, original] : cells_) {
    if (cell.first >= table.action.size()) fail_internal_invariant("unit-inlining rollback: state out of range");
    ActionRow& row = table.action[cell.first];
    if (original) {
      row.insert(cell.second, std::move(*original));
    } else {
      row.remove(cell.second);
    }
  }
  for (auto& [state, row] : advance_rows_) {
    if (state >= table.advance.size()) fail_internal_invariant("unit-inlining rollback: advance row out of range");
    table.advance[state] = std::move(row);
  }
  cells_.clear();
  advance_rows_.clear();
}

// ---- dependencies ----

void UnitInlineDependencies::record_reads(std::vector<ReadRecord> records) {
  for (const auto& [dependent, read] : records) {
    if (dependent == read) continue;
    reads_[read].push_back(dependent);
  }
}

std::vector<Cell> UnitInlineDependencies::worklist_for_changes(const std::vector<Cell>& changed) const {
  std::vector<Cell> out;
  for (const Cell& c : changed) {
    out.push_back(c);
    if (reads_.empty()) continue;
    if (auto it = reads_.find(c); it != reads_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quenlor::glr::optimize
