// Frontier shortcuts: wave shapes common enough to finish in one graph
// operation, tried by the dispatch before the general waves. Each gives
// exactly the stacks the general waves would, or declines.
//
// The general road reads a plain `Shift` with its stored replace flag (the
// forwarded-shift rule applies to the shift of a split only), so these
// shortcuts read it the same way; a replacing shift whose (state, terminal)
// is forwarded is left to the general road where the reading would matter.
#include <algorithm>

#include "glr/parser/engine.h"
#include "quenlor/glr/gss/predecessor_rewrites.h"

namespace quenlor::glr {
namespace {

constexpr std::size_t kMixedWaveMaxEntries = 16;
constexpr std::size_t kGotoBatchMaxEntries = 16;

}  // namespace

const Action* action_of(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  return state < table.action.size() ? table.action[state].get(terminal) : nullptr;
}

// The action read as one pure shift the way the general wave applies it.
std::optional<ShiftTarget> wave_pure_shift(const Action& action) {
  switch (action.kind()) {
    case Action::kShift: {
      const auto& shift = *action.as<action::Shift>();
      return ShiftTarget{shift.target, shift.replace};
    }
    case Action::kReplaceShifts: {
      const auto& targets = action.as<action::ReplaceShifts>()->list();
      if (targets.size() == 1) return ShiftTarget{targets.front(), true};
      return std::nullopt;
    }
    case Action::kStackShifts: {
      const auto& shifts = action.as<action::StackShifts>()->shifts;
      if (shifts.size() == 1 && shifts.front().pushes.size() == 1 && shifts.front().pop <= 1) {
        return ShiftTarget{shifts.front().pushes.front(), shifts.front().pop == 1};
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The target x when the action of `state` replaces the top by x alone.
std::optional<std::uint32_t> replacing_target(const GLRTable& table, std::uint32_t state, std::uint32_t terminal,
                                              const Action& action) {
  if (action.kind() == Action::kShift) {
    const auto& shift = *action.as<action::Shift>();
    if (!shift.replace || table.forwarded_shifts.contains({state, terminal})) return std::nullopt;
    return shift.target;
  }
  const auto pure = wave_pure_shift(action);
  if (!pure || !pure->replace) return std::nullopt;
  return pure->target;
}

// The nonterminal of a reduction of one symbol: a `Reduce` popping one, or
// a split with no shift, no acceptance and that one reduction.
std::optional<std::uint32_t> pop1_reduction(const Action& action) {
  if (action.kind() == Action::kReduce) {
    const auto& reduce = *action.as<action::Reduce>();
    if (reduce.pop_len == 1) return reduce.lhs_nt;
    return std::nullopt;
  }
  if (action.kind() == Action::kSplit) {
    const auto& split = *action.as<action::Split>();
    if (!split.shift && !split.accept && split.reduces.size() == 1 && split.reduces.front().pop_len == 1) {
      return split.reduces.front().lhs_nt;
    }
  }
  return std::nullopt;
}

ParserGss apply_pure_shift_batch(const ParserGss& stacks, std::span<const PureShift> batch) {
  if (auto selective = try_apply_selective_top_pure_shifts(stacks, batch)) return *std::move(selective);
  return apply_top_pure_shifts(stacks, batch);
}

namespace {

// A reduction of one symbol `lhs_nt` over `predecessor`, then the terminal:
// kept as one state when the goto replaces the predecessor by a state that
// replaces itself in turn; dropped without a goto or an action after it.
PredecessorChoice replacing_goto_choice(const GLRTable& table, std::uint32_t lhs_nt, std::uint32_t terminal,
                                        std::uint32_t predecessor) {
  const GotoTarget* go = predecessor < table.goto_.size() ? table.goto_[predecessor].get(lhs_nt) : nullptr;
  if (go == nullptr) return PredecessorChoice{};
  if (!go->replace) return PredecessorChoice{PredecessorChoice::Abandon};
  const Action* next = action_of(table, go->target, terminal);
  if (next == nullptr) return PredecessorChoice{};
  const auto shift = effective_pure_frontier_shift(table, go->target, terminal, *next);
  if (!shift || !shift->replace) return PredecessorChoice{PredecessorChoice::Abandon};
  return PredecessorChoice{PredecessorChoice::Replace, shift->target};
}

// The run that replaces the pair (predecessor, top) of every stack [.., p,
// t]: the state a reducing top leaves (as above), or the pushes of the
// guarded entries of t that hold there, all popping the pair and pushing
// one run. `below` holds the values under p, top first, as far as they are
// known; a guard reading past them abandons.
SequenceChoice pair_rewrite_choice(const GLRTable& table, std::uint32_t terminal, std::uint32_t top,
                                   std::uint32_t predecessor, std::span<const std::uint32_t> below) {
  const Action* action = action_of(table, top, terminal);
  if (action == nullptr) return SequenceChoice{SequenceChoice::Abandon};
  if (const auto lhs_nt = pop1_reduction(*action)) {
    const PredecessorChoice one = replacing_goto_choice(table, *lhs_nt, terminal, predecessor);
    if (one.kind == PredecessorChoice::Drop) return SequenceChoice{};
    if (one.kind == PredecessorChoice::Abandon) return SequenceChoice{SequenceChoice::Abandon};
    return SequenceChoice{SequenceChoice::Replace, {one.value}};
  }
  if (action->kind() != Action::kGuardedStackShifts) return SequenceChoice{SequenceChoice::Abandon};
  SequenceChoice out;
  bool unknown = false;
  auto value_at = [&](std::uint32_t depth) -> std::optional<std::uint32_t> {
    if (depth == 0) return top;
    if (depth == 1) return predecessor;
    if (depth - 2 < below.size()) return below[depth - 2];
    unknown = true;
    return std::nullopt;
  };
  for (const GuardedStackShift& entry : action->as<action::GuardedStackShifts>()->shifts) {
    if (!guarded_entry_holds(entry, value_at)) {
      if (unknown) return SequenceChoice{SequenceChoice::Abandon};
      continue;
    }
    const std::span<const std::uint32_t> pushes(entry.pushes);
    if (entry.pop != 2 || pushes.empty()) return SequenceChoice{SequenceChoice::Abandon};
    if (out.kind == SequenceChoice::Drop) {
      out = SequenceChoice{SequenceChoice::Replace, {pushes.begin(), pushes.end()}};
    } else if (!std::equal(pushes.begin(), pushes.end(), out.values.begin(), out.values.end())) {
      return SequenceChoice{SequenceChoice::Abandon};
    }
  }
  return out;
}

}  // namespace

std::optional<ParserGss> advance_pop1_reduce_predecessor_frontier(const GLRTable& table, const ParserGss& stacks,
                                                                  std::uint32_t top, std::uint32_t lhs_nt,
                                                                  std::uint32_t terminal) {
  auto choose = [&](std::uint32_t predecessor) { return replacing_goto_choice(table, lhs_nt, terminal, predecessor); };
  if (auto rewritten = try_replace_predecessors_below_top(stacks, top, choose)) {
    count_road_hit(AdvanceRoad::PredecessorRewrite);
    return rewritten;
  }
  const ParserGss below = stacks.pop_top_value(top);
  if (below.is_empty()) return ParserGss();
  absl::InlinedVector<PureShift, kGotoBatchMaxEntries> gotos;
  for (std::uint32_t predecessor : children_keys(*below.top())) {
    if (predecessor >= table.goto_.size()) continue;
    const GotoTarget* go = table.goto_[predecessor].get(lhs_nt);
    if (go == nullptr) continue;
    if (gotos.size() == kGotoBatchMaxEntries) return std::nullopt;
    gotos.push_back(PureShift{predecessor, go->target, go->replace});
  }
  if (gotos.empty()) return ParserGss();
  const ParserGss reduced = apply_pure_shift_batch(below, gotos);
  if (reduced.is_empty()) return ParserGss();
  absl::InlinedVector<PureShift, 16> shifts;
  for (std::uint32_t state : children_keys(*reduced.top())) {
    const Action* action = action_of(table, state, terminal);
    if (action == nullptr) continue;
    const auto shift = wave_pure_shift(*action);
    if (!shift) return std::nullopt;
    shifts.push_back(PureShift{state, shift->target, shift->replace});
  }
  if (shifts.empty()) return ParserGss();
  return apply_pure_shift_batch(reduced, shifts);
}

std::optional<ParserGss> try_advance_single_top_pop1_reduce_frontier(const GLRTable& table, const ParserGss& stacks,
                                                                     std::uint32_t terminal) {
  const auto top = stacks.single_exclusive_top_value();
  if (!top) return std::nullopt;
  // A reduction inside a flat run is the flat advance's, cheaper there.
  if (auto flat = stacks.try_virtual_stack(); flat && flat->visible_depth() > 1) return std::nullopt;
  const Action* action = action_of(table, *top, terminal);
  if (action == nullptr) return std::nullopt;
  const auto lhs_nt = pop1_reduction(*action);
  if (!lhs_nt) return std::nullopt;
  auto out = advance_pop1_reduce_predecessor_frontier(table, stacks, *top, *lhs_nt, terminal);
  if (out) count_road_hit(AdvanceRoad::SingleTopPop1ReduceFrontier);
  return out;
}

std::optional<std::uint32_t> single_predecessor_below_top(const ParserGss& stacks, std::uint32_t state) {
  if (stacks.top()->is_interface()) {
    const LowerPtr child = detail::lower_child_under(*stacks.top()->interface().lower, state);
    if (!child) return std::nullopt;
    if (child->is_segment()) return segment_top_value(*child);
    const GeneralNode& below = child->general();
    if (below.is_end || below.children.size() != 1) return std::nullopt;
    return below.children.front().first;
  }
  return stacks.isolate(state).popn(1).single_exclusive_top_value();
}

std::optional<ParserGss> advance_pure_frontier_shifts(const GLRTable& table, const ParserGss& stacks,
                                                      std::uint32_t terminal) {
  const auto tops = children_keys(*stacks.top());
  if (tops.size() < 2) return std::nullopt;
  absl::InlinedVector<PureShift, 8> batch;
  for (std::uint32_t state : tops) {
    const Action* action = action_of(table, state, terminal);
    if (action == nullptr) continue;
    const auto shift = wave_pure_shift(*action);
    if (!shift) return std::nullopt;
    batch.push_back(PureShift{state, shift->target, shift->replace});
  }
  if (batch.empty()) return std::nullopt;
  if (auto selective = try_apply_selective_top_pure_shifts(stacks, std::span<const PureShift>(batch))) {
    count_road_hit(AdvanceRoad::SelectiveTopShifts);
    return selective;
  }
  count_road_hit(AdvanceRoad::PureFrontierShifts);
  return apply_top_pure_shifts(stacks, std::span<const PureShift>(batch));
}

std::optional<ParserGss> try_advance_mixed_top_replace_wave(const GLRTable& table, const ParserGss& stacks,
                                                            std::uint32_t terminal) {
  const auto tops = children_keys(*stacks.top());
  if (tops.size() < 2) return std::nullopt;
  absl::InlinedVector<PureShift, kMixedWaveMaxEntries> batch;
  bool reduced = false;
  for (std::uint32_t state : tops) {
    const Action* action = action_of(table, state, terminal);
    if (action == nullptr) continue;
    if (const auto shift = wave_pure_shift(*action)) {
      if (batch.size() == kMixedWaveMaxEntries) return std::nullopt;
      batch.push_back(PureShift{state, shift->target, shift->replace});
      continue;
    }
    if (action->kind() != Action::kReduce) return std::nullopt;
    const auto& reduce = *action->as<action::Reduce>();
    if (reduce.pop_len != 1) return std::nullopt;
    const auto below = single_predecessor_below_top(stacks, state);
    if (!below) return std::nullopt;
    reduced = true;
    const GotoTarget* go = *below < table.goto_.size() ? table.goto_[*below].get(reduce.lhs_nt) : nullptr;
    if (go == nullptr) continue;  // no goto: these stacks die
    if (go->replace) return std::nullopt;
    const Action* next = action_of(table, go->target, terminal);
    if (next == nullptr) continue;
    const auto target = replacing_target(table, go->target, terminal, *next);
    if (!target) return std::nullopt;
    // Pushing the goto over the predecessor and replacing it at once is
    // replacing the reduced top.
    if (batch.size() == kMixedWaveMaxEntries) return std::nullopt;
    batch.push_back(PureShift{state, *target, true});
  }
  if (!reduced) return std::nullopt;
  count_road_hit(AdvanceRoad::MixedTopReplaceWave);
  if (batch.empty()) return ParserGss();
  return apply_top_pure_shifts(stacks, std::span<const PureShift>(batch));
}

namespace {

constexpr int kUniformFrontierMaxActions = 16;

// The actions the chain below carries on with.
bool continues_uniform_chain(const Action& action) {
  switch (action.kind()) {
    case Action::kShift:
    case Action::kReduce:
      return true;
    case Action::kStackShifts:
      return action.as<action::StackShifts>()->shifts.size() == 1;
    case Action::kReplaceShifts:
      return action.as<action::ReplaceShifts>()->list().size() == 1;
    default:
      return false;
  }
}

std::optional<ParserGss> uniform_frontier_steps(const GLRTable& table, ParserGss current, std::uint32_t terminal) {
  WorkBudget budget(BudgetKind::Advance);
  for (int examined = 0; examined < kUniformFrontierMaxActions; ++examined) {
    budget.spend();
    const auto top = current.single_exclusive_top_value();
    if (!top) return std::nullopt;
    const Action* action = action_of(table, *top, terminal);
    if (action == nullptr) return ParserGss();
    switch (action->kind()) {
      case Action::kShift: {
        const auto& shift = *action->as<action::Shift>();
        return (shift.replace ? current.popn(1) : current).push(shift.target);
      }
      case Action::kStackShifts: {
        const auto& shifts = action->as<action::StackShifts>()->shifts;
        if (shifts.size() != 1) return std::nullopt;
        return apply_stack_shifts(std::move(current), shifts);
      }
      case Action::kReplaceShifts: {
        const auto& targets = action->as<action::ReplaceShifts>()->list();
        if (targets.size() != 1) return std::nullopt;
        return apply_replace_shifts(std::move(current), targets);
      }
      case Action::kReduce: {
        const auto& reduce = *action->as<action::Reduce>();
        ParserGss popped = current.popn(reduce.pop_len);
        if (popped.is_empty()) return ParserGss();
        const auto exposed = popped.single_exclusive_top_value();
        if (!exposed) return std::nullopt;
        const GotoTarget* go = *exposed < table.goto_.size() ? table.goto_[*exposed].get(reduce.lhs_nt) : nullptr;
        if (go == nullptr) return ParserGss();
        current = (go->replace ? popped.popn(1) : popped).push(go->target);
        continue;
      }
      default:
        return std::nullopt;
    }
  }
  // A longer chain of reductions is left to the other roads.
  return std::nullopt;
}

}  // namespace

std::optional<ParserGss> try_advance_uniform_deterministic_frontier(const GLRTable& table, const ParserGss& stacks,
                                                                    std::uint32_t terminal) {
  const auto top = stacks.single_exclusive_top_value();
  if (!top) return std::nullopt;
  const Action* action = action_of(table, *top, terminal);
  if (action == nullptr || action->kind() != Action::kReduce) return std::nullopt;
  // A first goto target whose action ends the chain declines before any
  // stack is popped (the common case of a split after the first reduction).
  const auto& reduce = *action->as<action::Reduce>();
  if (reduce.pop_len == 1) {
    if (const auto below = single_predecessor_below_top(stacks, *top)) {
      const GotoTarget* go = *below < table.goto_.size() ? table.goto_[*below].get(reduce.lhs_nt) : nullptr;
      const Action* next = go != nullptr ? action_of(table, go->target, terminal) : nullptr;
      if (next != nullptr && !continues_uniform_chain(*next)) return std::nullopt;
    }
  }
  auto out = uniform_frontier_steps(table, stacks, terminal);
  if (out) count_road_hit(AdvanceRoad::UniformDeterministicFrontier);
  return out;
}

std::optional<ParserGss> try_advance_pop1_reduce_guarded_stackshift_wave(const GLRTable& table,
                                                                         const ParserGss& stacks,
                                                                         std::uint32_t terminal) {
  const auto tops = children_keys(*stacks.top());
  if (tops.size() < 2) return std::nullopt;
  // Survey first: the per-top work below is only worth doing when both kinds
  // occur and nothing else does.
  bool any_reduce = false;
  bool any_guarded = false;
  std::uint32_t max_guard_pop = 0;
  for (std::uint32_t state : tops) {
    const Action* action = action_of(table, state, terminal);
    if (action == nullptr) continue;
    if (pop1_reduction(*action)) {
      any_reduce = true;
    } else if (action->kind() == Action::kGuardedStackShifts) {
      any_guarded = true;
      for (const GuardedStackShift& entry : action->as<action::GuardedStackShifts>()->shifts) {
        for (const StackShiftGuard& guard : entry.guards) max_guard_pop = std::max(max_guard_pop, guard.pop);
      }
    } else {
      return std::nullopt;
    }
  }
  if (!any_reduce || !any_guarded) return std::nullopt;
  // Each (predecessor, top) pair rewritten at once, when the guards look no
  // deeper than the values known below the predecessor can tell.
  if (max_guard_pop <= 9) {
    auto choose = [&](std::uint32_t top, std::uint32_t predecessor, std::span<const std::uint32_t> below) {
      return pair_rewrite_choice(table, terminal, top, predecessor, below);
    };
    if (auto rewritten = try_replace_top_predecessors_with_sequences(stacks, max_guard_pop > 0 ? max_guard_pop - 1 : 0,
                                                                     choose)) {
      count_road_hit(AdvanceRoad::PredecessorSequenceRewrite);
      count_road_hit(AdvanceRoad::Pop1ReduceGuardedStackShiftWave);
      return rewritten;
    }
  }
  ParserGss result;
  GssUnion into_result(result);
  bool reduced = false;
  bool guarded = false;
  for (std::uint32_t state : tops) {
    const Action* action = action_of(table, state, terminal);
    if (action == nullptr) continue;
    if (const auto lhs_nt = pop1_reduction(*action)) {
      auto out = advance_pop1_reduce_predecessor_frontier(table, stacks, state, *lhs_nt, terminal);
      if (!out) return std::nullopt;
      into_result.add(*std::move(out));
      reduced = true;
      continue;
    }
    if (action->kind() != Action::kGuardedStackShifts) return std::nullopt;
    guarded = true;
    // The stacks of this top alone, rebuilt over what lies below it.
    const ParserGss below = stacks.pop_top_value(state);
    if (below.is_empty()) continue;
    auto out = apply_guarded_stack_shifts_fast(below.push(state), action->as<action::GuardedStackShifts>()->shifts,
                                               guarded_shift_cell(table, state, terminal));
    if (!out) return std::nullopt;
    into_result.add(*std::move(out));
  }
  into_result.finish();
  if (!reduced || !guarded || result.is_empty()) return std::nullopt;
  count_road_hit(AdvanceRoad::Pop1ReduceGuardedStackShiftWave);
  return result;
}

namespace {

constexpr std::size_t kFanoutMinBranches = 2;
constexpr std::size_t kFanoutMaxBranches = 8;

}  // namespace

std::optional<ParserGss> try_collapse_small_reduce_fanout(const GLRTable& table, const ParserGss& stacks,
                                                          std::uint32_t terminal) {
  // One flat run has a single branch; the flat advance takes it.
  if (stacks.is_empty() || top_is_flat_run(stacks)) return std::nullopt;
  const auto top = stacks.single_exclusive_top_value();
  if (!top) return std::nullopt;
  const Action* action = action_of(table, *top, terminal);
  if (action == nullptr || action->kind() != Action::kReduce) return std::nullopt;
  const auto& reduce = *action->as<action::Reduce>();
  ReduceBranches branches = reduce_branches_from_isolated(table.goto_, stacks, reduce.lhs_nt, reduce.pop_len);
  if (branches.size() < kFanoutMinBranches || branches.size() > kFanoutMaxBranches) return std::nullopt;
  // The general wave unites the branches' successors; when every branch
  // reaches the shift with one and the same graph, that graph is the union.
  WorkBudget budget(BudgetKind::Advance);
  std::optional<ParserGss> first;
  for (ReduceBranch& branch : branches) {
    budget.spend();
    AdvancedBranch out = advance_reduce_branch(table, std::move(branch.stacks), branch.target, branch.replace, terminal);
    if (!out.completed) return std::nullopt;
    ParserGss result = std::move(out).into_gss();
    if (result.is_empty()) return std::nullopt;
    if (!first) {
      first = std::move(result);
    } else if (!(result == *first)) {
      return std::nullopt;
    }
  }
  count_road_hit(AdvanceRoad::SmallReduceFanout);
  return first;
}

}  // namespace quenlor::glr
