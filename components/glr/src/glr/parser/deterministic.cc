// Deterministic advance: one stack, or one path above a branching floor,
// advanced by one terminal on a flat view (`VirtualStack`).
//
// While the top state has exactly one action on the terminal, a `Reduce` is
// forced and performed at once by popping and pushing plain values; the step
// ends with the first action that consumes the terminal, and graph nodes are
// built once, when the view turns back into a graph. A reduction that pops
// through the floor applies its gotos to every exposed state in one batch
// and goes on flat when the result is a single path again. Anything this
// road does not resolve (an acceptance, an unresolvable split, no action, a
// reduction whose result branches) stops it and hands back the stacks
// reduced so far; those reductions stay valid because each was the only
// action of its stack.
#include "glr/parser/engine.h"

namespace quenlor::glr {
namespace {

AdvancedBranch run_flat(const GLRTable& table, ParserVStack start, std::uint32_t terminal, bool resolve_splits) {
  WorkBudget budget(BudgetKind::Advance);
  std::optional<ParserVStack> view(std::move(start));
  auto stop = [&] { return AdvancedBranch{std::move(*view), false}; };
  while (true) {
    const auto top = vstack_top(*view);
    if (!top || *top >= table.action.size()) return stop();
    const Action* action = table.action[*top].get(terminal);
    if (action == nullptr) return stop();
    switch (action->kind()) {
      case Action::kReduce: {
        budget.spend();
        const auto& reduce = *action->as<action::Reduce>();
        if (reduce.pop_len >= view->visible_depth()) {
          ParserGss popped = std::move(*view).into_gss_after_popping(reduce.pop_len);
          view.reset();
          absl::InlinedVector<PureShift, 8> entries;
          for (std::uint32_t exposed : children_keys(*popped.top())) {
            if (exposed >= table.goto_.size()) continue;
            if (const GotoTarget* go = table.goto_[exposed].get(reduce.lhs_nt)) {
              entries.push_back(PureShift{exposed, go->target, go->replace});
            }
          }
          ParserGss rebuilt = rebuild_floor_cross_from_shifts(std::move(popped), entries);
          if (auto flat = rebuilt.try_virtual_stack()) {
            view.emplace(std::move(*flat));
            continue;
          }
          return AdvancedBranch{std::move(rebuilt), false};
        }
        view->pop(reduce.pop_len);
        const auto exposed = vstack_top(*view);
        const GotoTarget* go = exposed && *exposed < table.goto_.size() ? table.goto_[*exposed].get(reduce.lhs_nt)
                                                                         : nullptr;
        if (go == nullptr) return AdvancedBranch{ParserGss(), false};
        if (go->replace) {
          view->replace_top(go->target);
        } else {
          view->push(go->target);
        }
        continue;
      }
      case Action::kShift: {
        const auto& shift = *action->as<action::Shift>();
        if (shift.replace) {
          view->replace_top(shift.target);
        } else {
          view->push(shift.target);
        }
        return AdvancedBranch{std::move(*view), true};
      }
      case Action::kStackShifts:
        return AdvancedBranch{apply_stack_shifts(std::move(*view).into_gss(), action->as<action::StackShifts>()->shifts),
                              true};
      case Action::kGuardedStackShifts:
        return AdvancedBranch{
            apply_guarded_stack_shifts_from_vstack(std::move(*view), action->as<action::GuardedStackShifts>()->shifts,
                                                   guarded_shift_cell(table, *top, terminal)),
            true};
      case Action::kReplaceShifts:
        return AdvancedBranch{apply_replace_shifts(std::move(*view).into_gss(), action->as<action::ReplaceShifts>()->list()),
                              true};
      case Action::kSkip:
        return AdvancedBranch{std::move(*view), true};
      case Action::kSplit: {
        const auto& split = *action->as<action::Split>();
        if (!resolve_splits || split.accept) return stop();
        if (auto resolved = advance_split_from_vstack(table, *view, terminal,
                                                      effective_split_shift(table, *top, terminal, split),
                                                      split.reduces)) {
          return AdvancedBranch{std::move(*resolved), true};
        }
        return stop();
      }
      case Action::kAccept:
        return stop();
    }
  }
}

}  // namespace

ParserGss AdvancedBranch::into_gss() && {
  if (auto* flat = std::get_if<ParserVStack>(&stacks)) return std::move(*flat).into_gss();
  return std::move(std::get<ParserGss>(stacks));
}

bool advance_deterministically(const GLRTable& table, ParserGss& stacks, std::uint32_t terminal) {
  auto view = stacks.try_virtual_stack();
  if (!view) view = single_concrete_path_as_vstack(stacks);
  if (!view) return false;
  AdvancedBranch out = run_flat(table, std::move(*view), terminal, true);
  const bool finished = out.completed;
  stacks = std::move(out).into_gss();
  return finished;
}

AdvancedBranch advance_deterministically_from_vstack_raw(const GLRTable& table, ParserVStack stack,
                                                         std::uint32_t terminal) {
  return run_flat(table, std::move(stack), terminal, false);
}

std::optional<ParserGss> advance_split_from_vstack(const GLRTable& table, const ParserVStack& stack,
                                                   std::uint32_t terminal, std::optional<ShiftTarget> shift,
                                                   std::span<const ReducePair> reduces) {
  ParserGss result;
  if (shift) {
    ParserVStack shifted = stack;
    if (shift->replace) {
      shifted.replace_top(shift->target);
    } else {
      shifted.push(shift->target);
    }
    result = std::move(shifted).into_gss();
  }
  for (const ReducePair& reduce : reduces) {
    ParserVStack branch = stack;
    if (branch.pop(reduce.pop_len) != 0) return std::nullopt;
    const auto exposed = vstack_top(branch);
    if (!exposed || *exposed >= table.goto_.size()) return std::nullopt;
    const GotoTarget* go = table.goto_[*exposed].get(reduce.lhs_nt);
    if (go == nullptr) return std::nullopt;
    if (go->replace) {
      branch.replace_top(go->target);
    } else {
      branch.push(go->target);
    }
    AdvancedBranch out = advance_deterministically_from_vstack_raw(table, std::move(branch), terminal);
    if (!out.completed) return std::nullopt;
    merge_into(result, std::move(out).into_gss());
  }
  return result;
}

std::optional<ParserVStack> single_concrete_path_as_vstack(const ParserGss& stacks) {
  auto single = stacks.try_single_stack_bounded(64);
  if (!single) return std::nullopt;
  return ParserGss::from_single_stack(std::move(single->first), std::move(single->second)).try_virtual_stack();
}

}  // namespace quenlor::glr
