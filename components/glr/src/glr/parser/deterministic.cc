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
//
// A reduction whose goto comes back to the very state it started from (a
// right recursion unwinding, `r: "c" r`) repeats as long as the value it exposes
// repeats: the top state, its action and the goto are the same each time.
// On a deep flat run of equal values the advance takes all those
// reductions in one pop (a chain); shallow runs never look for one, so the
// walk there is unchanged.
#include "glr/parser/engine.h"
#include "quenlor/glr/settings.h"

namespace quenlor::glr {
namespace {

// Flat values below which no chain is looked for: a chain of fewer frames
// saves less than the look costs.
constexpr std::size_t kChainMinValues = 64;

// The reductions a chain repeats: positions first, first + stride, ...
// below the top of `values` that hold `exposed`, stopping at the first that
// does not or at the bottom of the run, and leaving at least one value.
std::size_t chain_steps(const DynStackVec& values, std::uint32_t exposed, std::size_t first, std::size_t stride) {
  std::size_t steps = 0;
  std::size_t next = first;  // depth of the next exposed value below the piece's top
  values.for_each_piece_top_first([&](std::span<const std::uint32_t> piece) {
    if (next >= piece.size()) {
      next -= piece.size();
      return true;
    }
    if (stride == 1) {
      std::size_t i = piece.size() - next;  // one past the value at depth `next`
      while (i > 0 && piece[i - 1] == exposed) --i;
      steps += piece.size() - next - i;
      next = 0;
      return i == 0;
    }
    for (; next < piece.size(); next += stride) {
      if (piece[piece.size() - 1 - next] != exposed) return false;
      ++steps;
    }
    next -= piece.size();
    return true;
  });
  return std::min(steps, (values.size() - 1) / stride);
}

// Takes, after one reduction that exposed `exposed` and went back to the
// top state it left, every repeat of that reduction the flat values allow:
// each pops the top and `stride` values below it (the exposed value goes
// too when the goto replaces it) and pushes the top again. The flat part
// keeps a value, so the stack ends as the one-by-one walk leaves it.
[[gnu::noinline]] void reduce_along_chain(ParserVStack& view, std::uint32_t exposed, std::size_t first,
                                          std::size_t stride, WorkBudget& budget) {
  const std::size_t steps = chain_steps(view.values(), exposed, first, stride);
  if (steps == 0) return;
  budget.spend(steps);
  const std::uint32_t top = *view.pending_top();
  view.pop(steps * stride + 1);
  view.push(top);
}

// The sink records the exit (code and state) of every return; on the plain
// step each record is a discarded constant.
template <typename Sink>
AdvancedBranch run_flat(const GLRTable& table, ParserVStack start, std::uint32_t terminal, bool resolve_splits,
                        Sink& sink) {
  WorkBudget budget(BudgetKind::Advance);
  // The profile counts every reduction, so it walks them one by one.
  const bool chains = !Sink::kOn && step_settings().flat_chain_facts;
  std::optional<ParserVStack> view(std::move(start));
  const auto exit = [&](DetExit reason, std::uint32_t state = 0) {
    if constexpr (Sink::kOn) {
      sink.profile.det_exit_reason = static_cast<std::uint32_t>(reason);
      sink.profile.det_exit_state = state;
    }
  };
  auto stop = [&] { return AdvancedBranch{std::move(*view), false}; };
  while (true) {
    const auto top = vstack_top(*view);
    if (!top) {
      exit(DetExit::NoTop);
      return stop();
    }
    const Action* action = *top < table.action.size() ? table.action[*top].get(terminal) : nullptr;
    if constexpr (Sink::kOn) {
      ++sink.profile.n_det_action_lookups;
      if (sink.tracing()) {
        sink.profile.trace->det_steps.push_back(trace_action_summary(table, *top, ParserVStack(*view).into_gss(), action));
      }
    }
    if (action == nullptr) {
      exit(DetExit::NoAction, *top);
      return stop();
    }
    switch (action->kind()) {
      case Action::kReduce: {
        budget.spend();
        const auto& reduce = *action->as<action::Reduce>();
        if (reduce.pop_len >= view->visible_depth()) {
          [[maybe_unused]] const std::uint64_t cross_start = Sink::kOn ? monotonic_ns() : 0;
          ParserGss popped = std::move(*view).into_gss_after_popping(reduce.pop_len);
          view.reset();
          absl::InlinedVector<PureShift, 8> entries;
          for (std::uint32_t exposed : children_keys(*popped.top())) {
            if constexpr (Sink::kOn) ++sink.profile.n_det_goto_lookups;
            if (exposed >= table.goto_.size()) continue;
            if (const GotoTarget* go = table.goto_[exposed].get(reduce.lhs_nt)) {
              entries.push_back(PureShift{exposed, go->target, go->replace});
            }
          }
          ParserGss rebuilt = rebuild_floor_cross_from_shifts(std::move(popped), entries);
          if constexpr (Sink::kOn) {
            ++sink.profile.n_floor_crossings;
            ++sink.profile.n_det_popn_ops;
            sink.profile.det_floor_cross_ns += monotonic_ns() - cross_start;
          }
          if (auto flat = rebuilt.try_virtual_stack()) {
            view.emplace(std::move(*flat));
            continue;
          }
          exit(DetExit::FloorCrossNotFlat);
          return AdvancedBranch{std::move(rebuilt), false};
        }
        view->pop(reduce.pop_len);
        const auto exposed = vstack_top(*view);
        const GotoTarget* go = exposed && *exposed < table.goto_.size() ? table.goto_[*exposed].get(reduce.lhs_nt)
                                                                         : nullptr;
        if constexpr (Sink::kOn) {
          ++sink.profile.n_reduces_above_floor;
          ++sink.profile.n_det_goto_lookups;
        }
        if (go == nullptr) {
          exit(DetExit::NoAction);
          return AdvancedBranch{ParserGss(), false};
        }
        if (go->replace) {
          view->replace_top(go->target);
        } else {
          view->push(go->target);
        }
        if (chains) {
          // A stride of 0 (pop one and push, or replace nothing) or below
          // (push after popping nothing) leaves no run to take: the stack
          // stays or grows until the budget refuses.
          const std::uint32_t kept = go->replace ? 0 : 1;
          if (go->target == *top && reduce.pop_len > kept && view->values().size() >= kChainMinValues) [[unlikely]] {
            reduce_along_chain(*view, *exposed, reduce.pop_len - 1, reduce.pop_len - kept, budget);
          }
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
        exit(DetExit::Finished);
        return AdvancedBranch{std::move(*view), true};
      }
      case Action::kStackShifts:
        exit(DetExit::Finished);
        return AdvancedBranch{apply_stack_shifts(std::move(*view).into_gss(), action->as<action::StackShifts>()->shifts),
                              true};
      case Action::kGuardedStackShifts:
        exit(DetExit::Finished);
        return AdvancedBranch{
            apply_guarded_stack_shifts_from_vstack(std::move(*view), action->as<action::GuardedStackShifts>()->shifts,
                                                   guarded_shift_cell(table, *top, terminal)),
            true};
      case Action::kReplaceShifts:
        exit(DetExit::Finished);
        return AdvancedBranch{apply_replace_shifts(std::move(*view).into_gss(), action->as<action::ReplaceShifts>()->list()),
                              true};
      case Action::kSkip:
        exit(DetExit::Finished);
        return AdvancedBranch{std::move(*view), true};
      case Action::kSplit: {
        const auto& split = *action->as<action::Split>();
        if (!resolve_splits || split.accept) {
          exit(DetExit::UnresolvedSplit, *top);
          return stop();
        }
        if (auto resolved = advance_split_from_vstack(table, *view, terminal,
                                                      effective_split_shift(table, *top, terminal, split),
                                                      split.reduces)) {
          exit(DetExit::Finished);
          return AdvancedBranch{std::move(*resolved), true};
        }
        exit(DetExit::UnresolvedSplit, *top);
        return stop();
      }
      case Action::kAccept:
        exit(DetExit::Accept, *top);
        return stop();
    }
  }
}

}  // namespace

ParserGss AdvancedBranch::into_gss() && {
  if (auto* flat = std::get_if<ParserVStack>(&stacks)) return std::move(*flat).into_gss();
  return std::move(std::get<ParserGss>(stacks));
}

template <typename Sink>
bool advance_deterministically_with(const GLRTable& table, ParserGss& stacks, std::uint32_t terminal, Sink& sink) {
  auto view = stacks.try_virtual_stack();
  if (!view) view = single_concrete_path_as_vstack(stacks);
  if (!view) {
    if constexpr (Sink::kOn) sink.profile.det_exit_reason = static_cast<std::uint32_t>(DetExit::NoFlatView);
    return false;
  }
  if constexpr (Sink::kOn) {
    sink.profile.deterministic_entered = true;
    sink.profile.vstack_len = static_cast<std::uint32_t>(view->visible_depth());
  }
  AdvancedBranch out = run_flat(table, std::move(*view), terminal, true, sink);
  const bool finished = out.completed;
  stacks = std::move(out).into_gss();
  return finished;
}
template bool advance_deterministically_with(const GLRTable&, ParserGss&, std::uint32_t, NoAdvanceProfile&);
template bool advance_deterministically_with(const GLRTable&, ParserGss&, std::uint32_t, AdvanceProfileSink&);

AdvancedBranch advance_deterministically_from_vstack_raw(const GLRTable& table, ParserVStack stack,
                                                         std::uint32_t terminal) {
  NoAdvanceProfile none;
  return run_flat(table, std::move(stack), terminal, false, none);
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
  GssUnion into_result(result);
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
    into_result.add(std::move(out).into_gss());
  }
  into_result.finish();
  return result;
}

std::optional<ParserVStack> single_concrete_path_as_vstack(const ParserGss& stacks) {
  auto single = stacks.try_single_stack_bounded(64);
  if (!single) return std::nullopt;
  return ParserGss::from_single_stack(std::move(single->first), std::move(single->second)).try_virtual_stack();
}

}  // namespace quenlor::glr
