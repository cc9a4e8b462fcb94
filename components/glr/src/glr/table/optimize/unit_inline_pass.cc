// Unit-reduction inlining: rewrites reduction chains into their net stack
// effect and unit reductions of shift/reduce cells into their destination's
// action, iterating to a fixed point under the budget, and rolls everything
// back when a limit trips so the table comes back exactly as it went in.
//
// The stack phase searches states in parallel; its results are merged in
// candidate order and every decision is taken on the calling thread, so the
// outcome does not depend on scheduling.
#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>

#include <tbb/parallel_for.h>

#include "glr/table/optimize/unit_inline.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::optimize {
namespace {

using Clock = std::chrono::steady_clock;

bool is_candidate_action(const Action& a) {
  if (a.as<action::Reduce>()) return true;
  const auto* split = a.as<action::Split>();
  return split && !split->reduces.empty() && !split->accept;
}

bool is_unit_phase(const Action& a) {
  const auto* split = a.as<action::Split>();
  return split && split->shift && !split->reduces.empty() && !split->accept;
}

std::optional<ShiftTarget> shift_part(const Action* a) {
  if (a == nullptr) return std::nullopt;
  if (const auto* s = a->as<action::Shift>()) return ShiftTarget{s->target, s->replace};
  if (const auto* s = a->as<action::Split>()) return s->shift;
  return std::nullopt;
}

bool pushes_stack_shifts(const Action* a) {
  return a != nullptr && (a->as<action::StackShifts>() || a->as<action::GuardedStackShifts>() ||
                          a->as<action::ReplaceShifts>());
}

std::size_t action_class(const Action& a) {
  if (const auto* r = a.as<action::Reduce>()) return std::min<std::uint32_t>(r->pop_len, 2);
  if (a.as<action::Split>()) return 3;
  fail_internal_invariant("internal error: entered unreachable code: only stack-inlining candidates are classified");
}

struct ScanResult {
  std::uint32_t state = 0;
  std::vector<std::pair<std::uint32_t, StackInlineAttempt>> attempts;
  std::vector<ReadRecord> reads;
  std::optional<UnitInlineBudget> budget;
};

struct Update {
  std::uint32_t state = 0, terminal = 0;
  std::optional<Action> action;  // none: remove the cell
};

// Per-iteration tallies for the profile line.
struct IterationCounts {
  std::array<std::uint64_t, 4> kinds{}, resolved_kinds{};
  std::array<std::uint64_t, 7> outcomes{};
  std::uint64_t n_candidates = 0, unit_candidates = 0, stack_resolved = 0, stack_updates = 0, unit_updates = 0;
  std::uint64_t direct_unit = 0, direct_unit_resolved = 0;
};

struct IterationTimes {
  std::uint64_t iteration = 0, cells_before = 0, visits_before = 0;
  double refresh_ms = 0, predecessors_ms = 0, stack_phase_ms = 0, unit_phase_ms = 0, scan_ms = 0;
};

// The working state of the fixed-point loop; one iterate() call is one
// iteration, and returns false where the loop ends.
struct UnitInlineRun {
  GLRTable& table;
  const base::BitSet& excepted;
  UnitInlineUndo& undo;
  UnitInlineBudget& budget;
  bool profile;
  bool core_merged;
  bool completed_gate;
  StackInlineSettings settings;
  bool keep_layers;
  std::uint64_t state_cap;
  std::uint32_t n;
  SubsetRegistry registry;
  std::set<std::uint32_t> changed_states;
  std::optional<std::vector<StateList>> predecessors;
  std::optional<std::vector<Cell>> worklist;
  // The predecessors the last apply rebuilt when they changed, and the work
  // that rebuild charged: the next iteration would rebuild the same lists
  // from the same table, so it takes these and charges the same work, which
  // leaves whether the pass commits or rolls back as it was.
  std::optional<std::vector<StateList>> rebuilt;
  std::uint64_t rebuilt_work = 0;
  UnitInlineDependencies deps;

  // Per-iteration state.
  IterationTimes times;
  IterationCounts counts;
  absl::flat_hash_set<Cell> work;
  std::vector<std::uint32_t> candidates;
  std::vector<ScanResult> results;
  std::vector<Update> updates;

  UnitInlineRun(GLRTable& table, const base::BitSet& excepted, UnitInlineUndo& undo, UnitInlineBudget& budget,
                const Settings& build)
      : table(table), excepted(excepted), undo(undo), budget(budget), profile(build.profile_compile),
        core_merged(table.construction == GlrTableConstruction::ExperimentalCoreMerged),
        completed_gate(core_merged && build.unit_inline_completed_work_abort),
        settings(StackInlineSettings::from(build)),
        keep_layers(!build.unit_inline_kept_predecessor_layers_disabled),
        state_cap(build.unit_inline_state_max_stack_visits),
        n(table.num_states) {
    registry.members.reserve(n);
    for (std::uint32_t s = 0; s < n; ++s) registry.members.push_back({s});
  }

  bool excepted_terminal(std::uint32_t t) const { return t != kEndOfInput && excepted.get(t); }

  void run() {
    if (!budget.charge_iteration()) return;
    while (iterate()) {
    }
  }

  bool iterate() {
    // The candidate scan below reads every state's row.
    if (!budget.charge_work(n)) return false;
    times = IterationTimes{budget.iterations(), budget.cells(), budget.stack_effect_visits()};
    counts = IterationCounts{};
    work.clear();
    candidates.clear();
    results.clear();
    updates.clear();
    if (!prepare_predecessors()) return false;
    const Clock::time_point scan_start = Clock::now();
    collect_candidates();
    if (run_stack_phase()) return false;
    const Clock::time_point unit_start = Clock::now();
    merge_results();
    times.unit_phase_ms = ms_since(unit_start);
    times.scan_ms = ms_since(scan_start);
    if (updates.empty() || budget.aborted()) {
      iteration_line(0.0, budget.aborted() ? "abort" : "stable");
      return false;
    }
    const Clock::time_point apply_start = Clock::now();
    if (!apply_updates()) return false;
    iteration_line(ms_since(apply_start), "continue");
    return budget.charge_iteration();
  }

  bool prepare_predecessors() {
    Clock::time_point t = Clock::now();
    if (!worklist && !changed_states.empty()) {
      refresh_merged_states_depending_on(table, n, registry, changed_states, budget);
      if (budget.aborted()) return false;
      changed_states.clear();
    }
    times.refresh_ms = ms_since(t);
    t = Clock::now();
    if (!worklist && rebuilt) {
      predecessors = std::move(rebuilt);
      rebuilt.reset();
      if (!budget.charge_work(rebuilt_work)) return false;
    } else if (!worklist) {
      predecessors = build_runtime_state_predecessors(table, n, registry.members, &budget, keep_layers);
      if (budget.aborted()) return false;
    } else {
      if (!predecessors) fail_internal_invariant("first unit-inlining pass constructs predecessors");
      work.insert(worklist->begin(), worklist->end());
    }
    times.predecessors_ms = worklist ? 0.0 : ms_since(t);
    return true;
  }

  void collect_candidates() {
    if (worklist) {
      for (const Cell& c : *worklist) candidates.push_back(c.first);
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      std::erase_if(candidates, [&](std::uint32_t s) { return s >= n; });
      return;
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      for (auto it = table.action[s].begin(); it != table.action[s].end(); ++it) {
        const auto [term, a] = *it;
        if (!excepted_terminal(term) && is_candidate_action(*a)) {
          candidates.push_back(s);
          break;
        }
      }
    }
  }

  // Tries every candidate cell of one state against the table as it stands.
  void scan_state(ScanResult& r) const {
    const GLRTable& view = table;
    const std::vector<StateList>& preds = *predecessors;
    DepthMemo memo;
    for (auto it = view.action[r.state].begin(); it != view.action[r.state].end(); ++it) {
      const auto [term, a] = *it;
      if (excepted_terminal(term) || !is_candidate_action(*a)) continue;
      if (worklist && !work.contains(Cell{r.state, term})) continue;
      StackInlineAttempt attempt;
      if (r.budget->aborted()) {
        attempt.outcome = StackInlineOutcome::Aborted;
      } else if (is_trivial_origin_dependent_one_push(view, preds, r.state, term, *a, r.reads)) {
        attempt.outcome = StackInlineOutcome::TrivialOriginDependentOnePush;
      } else {
        attempt = try_inline_action_to_stack_shifts_detailed(view, preds, r.state, term, *a, memo, r.reads,
                                                             *r.budget, settings);
      }
      r.attempts.emplace_back(term, std::move(attempt));
    }
  }

  // Searches the candidates in parallel; true when the completed-work gate
  // tripped and the loop ends.
  bool run_stack_phase() {
    const Clock::time_point stack_start = Clock::now();
    const std::uint64_t max_visits = budget.max_stack_visits();
    const std::uint64_t per_state = core_merged ? std::min(max_visits, state_cap) : max_visits;
    bool gate_active = false;
    std::atomic<std::uint64_t> completed{0};
    if (completed_gate && max_visits != ~std::uint64_t{0}) {
      const std::uint64_t per = std::min(max_visits, state_cap);
      const u128 need128 = static_cast<u128>(candidates.size()) * (static_cast<u128>(per) + 1);
      const std::uint64_t need = need128 > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(need128);
      const std::uint64_t shared = budget.stack_effect_visits();
      const std::uint64_t remaining = shared > max_visits ? 0 : max_visits - shared;
      if (need > remaining) {
        gate_active = true;
        completed = shared;
      }
    }
    results.resize(candidates.size());
    fork_safe::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
      ScanResult& r = results[i];
      r.state = candidates[i];
      r.budget.emplace(budget.worker_copy(per_state));
      if (gate_active && completed.load() > max_visits) return;
      scan_state(r);
      if (gate_active) {
        const std::uint64_t add = r.budget->stack_effect_visits();
        std::uint64_t cur = completed.load();
        while (true) {
          const std::uint64_t sum = cur + add < cur ? ~std::uint64_t{0} : cur + add;
          if (completed.compare_exchange_weak(cur, std::min(sum, max_visits + 1))) break;
        }
      }
    });
    times.stack_phase_ms = ms_since(stack_start);
    if (!gate_active || completed.load() <= max_visits) return false;
    std::size_t nonempty = 0;
    for (const ScanResult& r : results) {
      budget.merge_worker(*r.budget);
      nonempty += !r.attempts.empty();
    }
    budget.set_reason(InlineAbort::StackEffectVisits);
    if (profile) {
      diag::line("[quenlor/profile][unit_reduction_completed_abort] candidates=%zu nonempty_results=%zu "
                 "stack_phase_ms=%.3f completed_stack_visits=%llu max_stack_visits=%llu",
                 candidates.size(), nonempty, times.stack_phase_ms, static_cast<unsigned long long>(completed.load()),
                 static_cast<unsigned long long>(max_visits));
    }
    return true;
  }

  // Merges the workers' results in candidate order, running the unit phase
  // on the cells the stack phase left.
  void merge_results() {
    for (ScanResult& r : results) {
      budget.merge_worker(*r.budget);
      const InlineAbort own = r.budget->reason();
      if (own != InlineAbort::None && !(core_merged && own == InlineAbort::StackEffectVisits)) budget.set_reason(own);
      deps.record_reads(std::move(r.reads));
      if (budget.aborted()) return;
      for (auto& [term, attempt] : r.attempts) {
        if (!merge_attempt(r.state, term, attempt)) return;
      }
    }
  }

  // False when the budget stops the merge.
  bool merge_attempt(std::uint32_t state, std::uint32_t term, StackInlineAttempt& attempt) {
    const Action* cur = table.action[state].get(term);
    if (cur == nullptr) return true;
    const Action current = *cur;
    ++counts.outcomes[static_cast<std::size_t>(attempt.outcome)];
    ++counts.n_candidates;
    const std::size_t cls = action_class(current);
    ++counts.kinds[cls];
    const bool unit_phase = is_unit_phase(current);
    counts.unit_candidates += unit_phase;
    const bool inlined = attempt.outcome == StackInlineOutcome::Inlined;
    if (profile) {
      if (const auto* red = current.as<action::Reduce>();
          red && red->pop_len == 1 && unit_reduce_destination(table, *predecessors, state, red->lhs_nt)) {
        ++counts.direct_unit;
        counts.direct_unit_resolved += inlined;
      }
    }
    if (inlined) {
      ++counts.stack_resolved;
      ++counts.resolved_kinds[cls];
    }
    if (!budget.charge_cell()) return false;
    std::optional<std::optional<Action>> content;  // outer none: no update
    if (inlined) {
      content = std::move(attempt.action);
    } else if (unit_phase) {
      std::set<Cell> path;
      UnitRewrite rw = try_inline_unit_reductions_for_cell_inner(table, *predecessors, state, term, current, registry,
                                                                 path, Cell{state, term}, deps, budget);
      if (rw.kind == UnitRewrite::Empty) {
        content = std::optional<Action>();
      } else if (rw.kind == UnitRewrite::Replaced) {
        content = std::move(rw.action);
      }
    }
    if (budget.aborted()) return false;
    if (!content) return true;
    if (content->has_value() && **content == current) return true;
    updates.push_back({state, term, std::move(*content)});
    (inlined ? counts.stack_updates : counts.unit_updates) += 1;
    return true;
  }

  // Writes the updates through the undo journal; false when the budget
  // aborts the predecessor check.
  bool apply_updates() {
    const bool complete_advance = table.advance.size() == table.num_states;
    bool shift_changed = false, stack_shift_changed = false;
    std::vector<Cell> changed_cells;
    for (Update& u : updates) {
      undo.record_cell(table, u.state, u.terminal);
      ActionRow& row = table.action[u.state];
      const Action* old = row.get(u.terminal);
      const std::optional<ShiftTarget> old_shift = shift_part(old);
      stack_shift_changed |= pushes_stack_shifts(old) || (u.action && pushes_stack_shifts(&*u.action));
      if (!u.action) {
        shift_changed |= old_shift.has_value();
        row.remove(u.terminal);
        if (complete_advance) {
          if (u.terminal == kEndOfInput) {
            table.advance[u.state].clear(table.num_terminals);
          } else if (u.terminal < table.num_terminals) {
            table.advance[u.state].clear(u.terminal);
          }
        }
      } else {
        shift_changed |= old_shift != shift_part(&*u.action);
        row.insert(u.terminal, std::move(*u.action));
      }
      changed_states.insert(u.state);
      changed_cells.push_back({u.state, u.terminal});
    }
    // A worklist pass keeps the predecessors, so it is only sound while
    // they stand; new stack shifts push states and can add to them.
    if (!shift_changed && table.num_states == n && stack_shift_changed) {
      const std::uint64_t before = budget.work();
      std::vector<StateList> fresh = build_runtime_state_predecessors(table, n, registry.members, &budget, keep_layers);
      if (budget.aborted()) return false;
      shift_changed = fresh != *predecessors;
      if (shift_changed) {
        rebuilt = std::move(fresh);
        rebuilt_work = budget.work() - before;
      }
    }
    if (!shift_changed && table.num_states == n) {
      worklist = deps.worklist_for_changes(changed_cells);
    } else {
      worklist.reset();
      predecessors.reset();
    }
    return true;
  }

  void iteration_line(double apply_ms, const char* terminal) const {
    if (!profile) return;
    const IterationCounts& c = counts;
    diag::line("[quenlor/profile][unit_reduction_inlining_iteration] iteration=%llu refresh_ms=%.3f "
               "predecessors_ms=%.3f stack_phase_ms=%.3f unit_phase_ms=%.3f scan_ms=%.3f apply_ms=%.3f "
               "candidates=%llu unit_candidates=%llu stack_resolved=%llu stack_updates=%llu unit_updates=%llu "
               "kinds=%s resolved_kinds=%s direct_unit_candidates=%llu direct_unit_resolved=%llu outcomes=%s "
               "scanned_cells=%llu stack_effect_visits=%llu pending_updates=%zu terminal=%s",
               static_cast<unsigned long long>(times.iteration), times.refresh_ms, times.predecessors_ms,
               times.stack_phase_ms, times.unit_phase_ms, times.scan_ms, apply_ms,
               static_cast<unsigned long long>(c.n_candidates), static_cast<unsigned long long>(c.unit_candidates),
               static_cast<unsigned long long>(c.stack_resolved), static_cast<unsigned long long>(c.stack_updates),
               static_cast<unsigned long long>(c.unit_updates), debug_number_list(c.kinds).c_str(),
               debug_number_list(c.resolved_kinds).c_str(), static_cast<unsigned long long>(c.direct_unit),
               static_cast<unsigned long long>(c.direct_unit_resolved), debug_number_list(c.outcomes).c_str(),
               static_cast<unsigned long long>(budget.cells() - times.cells_before),
               static_cast<unsigned long long>(budget.stack_effect_visits() - times.visits_before), updates.size(),
               terminal);
  }
};

void outcome_line(const UnitInlineOutcome& outcome, const UnitInlineBudget& budget, double journal_ms,
                  double inner_ms) {
  diag::line("[quenlor/profile][unit_reduction_inlining] outcome=%s reason=%s iterations=%llu cells=%llu "
             "synthetic_states=%llu stack_effect_visits=%llu work=%llu journal_ms=%.3f inner_ms=%.3f elapsed_ms=%.3f "
             "max_work=%llu max_iterations=%llu max_cells=%llu max_synthetic_states=%llu max_stack_effect_visits=%llu",
             outcome.aborted ? "aborted" : "committed", outcome.reason ? outcome.reason->c_str() : "none",
             static_cast<unsigned long long>(outcome.iterations), static_cast<unsigned long long>(outcome.cells),
             static_cast<unsigned long long>(outcome.synthetic_states),
             static_cast<unsigned long long>(outcome.stack_effect_visits),
             static_cast<unsigned long long>(budget.work()), journal_ms, inner_ms, outcome.elapsed_ms,
             static_cast<unsigned long long>(budget.max_work()), static_cast<unsigned long long>(budget.max_iterations()),
             static_cast<unsigned long long>(budget.max_cells()),
             static_cast<unsigned long long>(budget.max_synthetic_states()),
             static_cast<unsigned long long>(budget.max_stack_visits()));
}

}  // namespace

UnitInlineOutcome collapse_sr_unit_reductions_with_compatible_gotos_except(GLRTable& table,
                                                                          const base::BitSet& excepted,
                                                                          const Settings& settings) {
  const bool profile = settings.profile_compile;
  const Clock::time_point journal_start = Clock::now();
  UnitInlineUndo undo(table);
  const Clock::time_point inner_start = Clock::now();
  const double journal_ms = std::chrono::duration<double, std::milli>(inner_start - journal_start).count();
  UnitInlineBudget budget = UnitInlineBudget::from(settings);
  {
    UnitInlineRun run(table, excepted, undo, budget, settings);
    run.run();
  }

  UnitInlineOutcome outcome;
  outcome.aborted = budget.aborted();
  const double inner_ms = ms_since(inner_start);
  if (outcome.aborted) {
    std::move(undo).rollback(table);
    outcome.reason = inline_abort_text(budget.reason());
  } else {
    outcome.changed_states = undo.changed_original_states();
  }
  outcome.iterations = budget.iterations();
  outcome.cells = budget.cells();
  outcome.synthetic_states = budget.synthetic_states();
  outcome.stack_effect_visits = budget.stack_effect_visits();
  outcome.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - budget.start()).count();
  if (profile) outcome_line(outcome, budget, journal_ms, inner_ms);
  return outcome;
}

}  // namespace quenlor::glr::optimize
