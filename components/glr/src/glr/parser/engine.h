// The pieces of the parser step shared between its files: the graph
// utilities, the work budget, the appliers of table actions that rewrite
// stacks directly, the deterministic advance on flat stacks, the reduction
// vocabulary of the wave advance, and the exact admission simulation.
//
// Conventions: a graph taken by value is consumed (the caller's handle is
// released); a graph taken by reference is borrowed. A function named
// `try_...` or returning an optional graph may decline with none, which only
// means its shape is not handled there: the caller takes its next road with
// its input untouched. A present empty graph is a definite rejection.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/top_pure_shifts.h"
#include "quenlor/glr/parser/profile.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/parser/step_support.h"

namespace quenlor::glr {

// ---- Profile sinks. The step's roads are templates over a sink: the plain
// step instantiates them with `NoAdvanceProfile`, whose every record is an
// `if constexpr` branch that compiles away; the profiled step with
// `AdvanceProfileSink`. One engine, so the two cannot drift apart.

struct NoAdvanceProfile {
  static constexpr bool kOn = false;
  bool tracing() const { return false; }
};
struct AdvanceProfileSink {
  static constexpr bool kOn = true;
  AdvanceProfile& profile;
  bool tracing() const { return profile.trace.has_value(); }
};

// ---- Graph utilities.

// The root is one accumulator over one run: the graph has a flat view.
bool top_is_flat_run(const ParserGss& stacks);
// The pending top, else the last flat value.
std::optional<std::uint32_t> vstack_top(const ParserVStack& stack);
const GuardedShiftCellIndex* guarded_shift_cell(const GLRTable& table, std::uint32_t state, std::uint32_t terminal);

// ---- Road hit counters (step.h).

void count_road_hit(AdvanceRoad road);

// ---- Stack-shift actions.

ParserGss apply_stack_shifts(ParserGss stacks, std::span<const StackShift> shifts);
ParserGss apply_push_sequences(ParserGss stacks, std::span<const std::span<const std::uint32_t>> sequences);
// Push sequences grouped by their pop count, groups in order of first
// appearance, so that each group pops its base once.
struct PopGroups {
  struct Group {
    std::uint32_t pop = 0;
    absl::InlinedVector<std::span<const std::uint32_t>, 4> sequences;
  };
  absl::InlinedVector<Group, 4> groups;

  void add(std::uint32_t pop, std::span<const std::uint32_t> pushes) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.pop == pop; });
    if (it == groups.end()) {
      it = &groups.emplace_back();
      it->pop = pop;
    }
    it->sequences.push_back(pushes);
  }
};
ParserGss apply_replace_shifts(ParserGss stacks, std::span<const std::uint32_t> targets);

// An effect on the stacks whose top is `top`: pop that top (`pop` 1) or
// nothing (0), then push `pushes` (not empty; the last becomes the top).
struct TopStackEffect {
  std::uint32_t top = 0;
  std::uint32_t pop = 0;
  std::span<const std::uint32_t> pushes;
};
// Every effect applied to the stacks of its top, in one rebuild of the top
// level; stacks whose top no effect names drop out. None for no effect or
// more than 16, a pop above 1, an empty push run, or a root that is one flat
// run (nothing done).
std::optional<ParserGss> try_apply_top_stack_effects(const ParserGss& stacks, std::span<const TopStackEffect> effects);

// ---- Guarded stack shifts.

// Whether the entry applies to a stack whose value at depth k (0 = top) is
// `value_at(k)` (none below the bottom). An entry whose guards are out of
// depth order, or whose pop is below its deepest guard, never applies.
template <typename ValueAt>
bool guarded_entry_holds(const GuardedStackShift& entry, ValueAt&& value_at) {
  std::uint32_t depth = 0;
  for (const StackShiftGuard& guard : entry.guards) {
    if (guard.pop < depth) return false;
    const std::optional<std::uint32_t> value = value_at(guard.pop);
    if (!value || !std::binary_search(guard.states.begin(), guard.states.end(), *value)) return false;
    depth = guard.pop;
  }
  return entry.pop >= depth;
}

// The short roads; none sends the caller to the general road.
std::optional<ParserGss> apply_guarded_stack_shifts_fast(const ParserGss& stacks,
                                                         std::span<const GuardedStackShift> shifts,
                                                         const GuardedShiftCellIndex* index);
ParserGss apply_guarded_stack_shifts(ParserGss stacks, std::span<const GuardedStackShift> shifts,
                                     const GuardedShiftCellIndex* index);
ParserGss apply_guarded_stack_shifts_from_vstack(ParserVStack stack, std::span<const GuardedStackShift> shifts,
                                                 const GuardedShiftCellIndex* index);
// Whether some entry applies to some stack.
bool stack_may_apply_guarded_shifts(const ParserGss& stacks, std::span<const GuardedStackShift> shifts);
// Applies the gotos collected where a reduction popped through the floor of
// a flat view: (exposed state, target, replace) per entry.
ParserGss rebuild_floor_cross_from_shifts(ParserGss stacks, std::span<const PureShift> entries);

// ---- One stack on a plain copy (single_path_effects.cc).

// When the graph is one stack of at most `max_depth` values, every entry
// applied to it (guarded entries where they hold, as the general road reads
// their guards); none otherwise.
std::optional<ParserGss> apply_stack_shifts_to_single_stack(const ParserGss& stacks, std::span<const StackShift> shifts,
                                                            std::size_t max_depth);
std::optional<ParserGss> apply_guarded_stack_shifts_to_single_stack(const ParserGss& stacks,
                                                                    std::span<const GuardedStackShift> shifts,
                                                                    std::size_t max_depth);

// ---- Deterministic advance.

// One stack (flat) or a graph, and whether the terminal was consumed.
struct AdvancedBranch {
  std::variant<ParserVStack, ParserGss> stacks;
  bool completed = false;
  ParserGss into_gss() &&;
};

// True: `stacks` holds the successor. False: it holds the stacks after the
// forced reductions done so far (maybe unchanged, maybe empty).
template <typename Sink>
bool advance_deterministically_with(const GLRTable& table, ParserGss& stacks, std::uint32_t terminal, Sink& sink);
inline bool advance_deterministically(const GLRTable& table, ParserGss& stacks, std::uint32_t terminal) {
  NoAdvanceProfile none;
  return advance_deterministically_with(table, stacks, terminal, none);
}
// The loop on a flat stack; never resolves a `Split`.
AdvancedBranch advance_deterministically_from_vstack_raw(const GLRTable& table, ParserVStack stack,
                                                         std::uint32_t terminal);
// The union of a split's shift (already read through the forwarded-shift
// rule) and of its reductions, each carried to the shift on the flat view;
// none when some reduction cannot be finished there.
std::optional<ParserGss> advance_split_from_vstack(const GLRTable& table, const ParserVStack& stack,
                                                   std::uint32_t terminal, std::optional<ShiftTarget> shift,
                                                   std::span<const ReducePair> reduces);
// A flat view of a graph that holds one stack of at most 64 values.
std::optional<ParserVStack> single_concrete_path_as_vstack(const ParserGss& stacks);

// ---- Nondeterministic advance.

struct ReduceBranch {
  ParserGss stacks;
  std::uint32_t target = 0;
  bool replace = false;
};
using ReduceBranches = absl::InlinedVector<ReduceBranch, 4>;

// Consumes the stacks; the empty graph when no stack takes the terminal.
template <typename Sink>
ParserGss advance_nondeterministically_with(const GLRTable& table, ParserGss stacks, std::uint32_t terminal,
                                            Sink& sink);
inline ParserGss advance_nondeterministically(const GLRTable& table, ParserGss stacks, std::uint32_t terminal) {
  NoAdvanceProfile none;
  return advance_nondeterministically_with(table, std::move(stacks), terminal, none);
}
// The dispatch of `advance_stacks_core`.
template <typename Sink>
ParserGss advance_stacks_core_with(const GLRTable& table, ParserGss stacks, std::uint32_t terminal, Sink& sink);
// The reduce sources that have a goto on `lhs_nt`, with that goto.
ReduceBranches reduce_branches_from_isolated(const std::vector<GotoRow>& gotos, const ParserGss& stacks,
                                             std::uint32_t lhs_nt, std::uint32_t pop_len);
AdvancedBranch advance_reduce_branch(const GLRTable& table, ParserGss stacks, std::uint32_t target, bool replace,
                                     std::uint32_t terminal);
// The action of `state` read as one pure shift (target, replace), if it is one.
std::optional<ShiftTarget> effective_pure_frontier_shift(const GLRTable& table, std::uint32_t state,
                                                         std::uint32_t terminal, const Action& action);

// ---- Reading actions the way the general waves apply them.

// The action of `state` on the terminal; null for none or a state without a
// row.
const Action* action_of(const GLRTable& table, std::uint32_t state, std::uint32_t terminal);
// The action as one pure shift, a plain `Shift` with its stored flag.
std::optional<ShiftTarget> wave_pure_shift(const Action& action);
// The target x when the action of `state` replaces the top by x alone (a
// replacing shift listed as forwarded is not one).
std::optional<std::uint32_t> replacing_target(const GLRTable& table, std::uint32_t state, std::uint32_t terminal,
                                              const Action& action);
// The nonterminal of a reduction of one symbol: a `Reduce` popping one, or a
// split with no shift, no acceptance and that one reduction.
std::optional<std::uint32_t> pop1_reduction(const Action& action);
ParserGss apply_pure_shift_batch(const ParserGss& stacks, std::span<const PureShift> batch);

// ---- Frontier shortcuts of the dispatch (none: not this shape, nothing
// done; a present empty graph: no stack takes the terminal). Each shortcut
// and wave shape below is one of these, so the dispatch and the tests can
// hold them in tables.
using FrontierShortcut = std::optional<ParserGss>(const GLRTable& table, const ParserGss& stacks,
                                                  std::uint32_t terminal);

// Every top state with an action shifts once (a shift with its stored
// replace flag, one replace target, or one stack shift popping at most one
// and pushing one): one batch rewrite of the top level. Needs two top states.
FrontierShortcut advance_pure_frontier_shifts;
// Some tops shift, others reduce one symbol over a single predecessor into a
// state that at once replaces its own top: each such reduction is the
// replacing shift of its top. At most 16 entries; needs a reducing top.
FrontierShortcut try_advance_mixed_top_replace_wave;
// Every stack is [.., p, top] with `top` reducing one symbol `lhs_nt`: the
// gotos of the predecessors (at most 16) as one batch, then the terminal's
// pure shifts of the goto targets as another.
std::optional<ParserGss> advance_pop1_reduce_predecessor_frontier(const GLRTable& table, const ParserGss& stacks,
                                                                  std::uint32_t top, std::uint32_t lhs_nt,
                                                                  std::uint32_t terminal);
// The same for a shared top whose action reduces one symbol; declines on a
// flat run deeper than the top (the flat advance's case).
FrontierShortcut try_advance_single_top_pop1_reduce_frontier;
// The one value directly below top `state`, when every stack with that top
// has the same value there (none when one of them is just `state`).
std::optional<std::uint32_t> single_predecessor_below_top(const ParserGss& stacks, std::uint32_t state);

// Several tops, each reducing one symbol (as above) or holding guarded
// stack shifts, both kinds present.
FrontierShortcut try_advance_pop1_reduce_guarded_stackshift_wave;
// A shared top (not one flat run) whose plain reduction gives 2 to 8
// branches that each reach the shift with the same graph: that graph.
FrontierShortcut try_collapse_small_reduce_fanout;
// A shared top kept through a chain of at most 15 reductions, each exposing
// one shared state, up to a single shift.
FrontierShortcut try_advance_uniform_deterministic_frontier;

// ---- Wave shapes of several top states (waves.cc). The first is always
// tried; the others only under nondet_wave_specializations_enabled().

// One acting top whose stack shifts all pop one: push runs on the stacks
// below it.
FrontierShortcut try_advance_single_active_pop1_stackshift_wave;
// The gated shapes, each also callable alone (tests read their edges).
FrontierShortcut try_advance_single_active_pop1_reduce_wave;
FrontierShortcut try_advance_pop1_common_base_reduce_wave;
FrontierShortcut try_advance_mixed_top_pop1_shift_reduce_wave;
FrontierShortcut try_advance_pop1_stackshift_shift_wave;
FrontierShortcut try_advance_pop1_reduce_plus_stackshift_wave;
FrontierShortcut try_advance_single_alt_pop1_common_suffix_stackshift_wave;
// The gated shapes in their order of trial; the first that answers gives
// the whole rest of the frontier's advance.
FrontierShortcut try_advance_specialized_wave;

// A few short stacks (1 to 4 tops, depth at most 64) of which some top
// reduces or has guarded shifts: each stack runs on a plain vector.
FrontierShortcut try_advance_bounded_concrete_paths;

// A split's shift with the forwarded-shift rule applied: a replacing shift
// listed in the table's forwarded shifts is pushed instead.
std::optional<ShiftTarget> effective_split_shift(const GLRTable& table, std::uint32_t state, std::uint32_t terminal,
                                                 const action::Split& split);

// ---- Exact admission simulation.

base::BitSet exact_admission_admissible_terminals(const GLRTable& table, const ParserGss& stacks,
                                                   const base::BitSet& candidates);
bool exact_admission_may_advance_on_any(const GLRTable& table, const ParserGss& stacks,
                                        const base::BitSet& terminals);
// With `finishing`, only accepting actions on the end of input count. A
// graph that is one stack in one segment is simulated on its flat values,
// through the memo when one is given for the end-of-input question.
bool exact_admission_may_advance_on_mode(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal,
                                         bool finishing, EndOfInputMemo* memo = nullptr);
// The same question always simulated on graphs (the reference of the flat
// road).
bool exact_admission_may_advance_on_graph_mode(const GLRTable& table, const ParserGss& stacks,
                                               std::uint32_t terminal, bool finishing);

}  // namespace quenlor::glr
