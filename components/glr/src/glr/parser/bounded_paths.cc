// The bounded concrete-path advance: a graph of a few short stacks is
// advanced stack by stack on plain vectors (a bounded chain of reductions,
// then one final action) and rebuilt from the resulting stacks.
//
// Every bound (64 values per stack, 32 stacks, 16 reductions per stack, 32
// result stacks, 16 stacks per accumulator) and every action shape the walk
// does not handle makes the call decline; the caller's general road then
// gives the same stacks. A stack that meets no action, no goto or an accept
// simply dies. A reduction that would pop the whole stack declines rather
// than guess the empty-stack rule of the graph.
#include <algorithm>

#include "glr/parser/engine.h"

namespace quenlor::glr {
namespace {

constexpr std::size_t kMaxValues = 64;
constexpr std::size_t kMaxStacks = 32;
constexpr std::size_t kMaxReductions = 16;
constexpr std::size_t kMaxPairs = 8;

using WorkStack = absl::InlinedVector<std::uint32_t, kMaxValues>;

struct PathRun {
  absl::InlinedVector<std::pair<WorkStack, DisallowAlternatives>, kMaxStacks> results;
  bool failed = false;
  bool found = false;

  void record(WorkStack stack, const DisallowAlternatives& acc) {
    for (auto& [values, kept] : results) {
      if (values == stack) {
        kept = kept.merge(acc);
        return;
      }
    }
    if (results.size() == kMaxStacks) {
      failed = true;
      return;
    }
    results.emplace_back(std::move(stack), acc);
  }
};

// Runs the reductions the stack's top takes on `terminal`; returns the first
// other action, or null when the stack dies or the run fails.
const Action* reduce_chain(const GLRTable& table, WorkStack& stack, std::uint32_t terminal, PathRun& run,
                           WorkBudget& budget) {
  for (std::size_t reductions = 0;; ++reductions) {
    if (stack.empty()) return nullptr;
    const Action* action = action_of(table, stack.back(), terminal);
    if (action == nullptr || action->kind() != Action::kReduce) return action;
    const auto& reduce = *action->as<action::Reduce>();
    if (reductions == kMaxReductions || reduce.pop_len >= stack.size()) {
      run.failed = true;
      return nullptr;
    }
    budget.spend();
    stack.resize(stack.size() - reduce.pop_len);
    const std::uint32_t exposed = stack.back();
    const GotoTarget* go = exposed < table.goto_.size() ? table.goto_[exposed].get(reduce.lhs_nt) : nullptr;
    if (go == nullptr) return nullptr;
    if (go->replace) {
      stack.back() = go->target;
    } else if (stack.size() == kMaxValues) {
      run.failed = true;
      return nullptr;
    } else {
      stack.push_back(go->target);
    }
  }
}

bool guarded_entry_applies(const GuardedStackShift& entry, const WorkStack& stack) {
  return guarded_entry_holds(entry, [&](std::uint32_t depth) -> std::optional<std::uint32_t> {
    if (depth >= stack.size()) return std::nullopt;
    return stack[stack.size() - 1 - depth];
  });
}

bool effect_fits(const WorkStack& stack, std::uint32_t pop, std::size_t pushes) {
  return pop <= stack.size() && stack.size() - pop + pushes <= kMaxValues;
}

void apply_effect(WorkStack& stack, std::uint32_t pop, std::span<const std::uint32_t> pushes) {
  stack.resize(stack.size() - pop);
  stack.insert(stack.end(), pushes.begin(), pushes.end());
}

// The one guarded entry that applies; null when none does (the stack dies)
// or, with `run.failed` set, when two do.
const GuardedStackShift* single_guarded_entry(std::span<const GuardedStackShift> entries, const WorkStack& stack,
                                              PathRun& run) {
  const GuardedStackShift* chosen = nullptr;
  for (const GuardedStackShift& entry : entries) {
    if (!guarded_entry_applies(entry, stack)) continue;
    if (chosen != nullptr) {
      run.failed = true;
      return nullptr;
    }
    chosen = &entry;
  }
  return chosen;
}

// Advances one stack (values top first) by `terminal` and records the
// result. `disjoint` selects the final actions of the per-top form: a single
// replace target, and a skip that keeps the stack.
void advance_one_stack(const GLRTable& table, std::span<const std::uint32_t> top_first,
                       const DisallowAlternatives& acc, std::uint32_t terminal, bool disjoint, PathRun& run,
                       WorkBudget& budget) {
  if (run.failed) return;
  if (top_first.size() > kMaxValues) {
    run.failed = true;
    return;
  }
  WorkStack stack(top_first.rbegin(), top_first.rend());
  const Action* action = reduce_chain(table, stack, terminal, run, budget);
  if (action == nullptr) return;
  switch (action->kind()) {
    case Action::kShift: {
      const auto& shift = *action->as<action::Shift>();
      if (shift.replace) {
        stack.back() = shift.target;
      } else if (stack.size() == kMaxValues) {
        run.failed = true;
        return;
      } else {
        stack.push_back(shift.target);
      }
      break;
    }
    case Action::kStackShifts: {
      const auto& shifts = action->as<action::StackShifts>()->shifts;
      if (shifts.size() != 1 || !effect_fits(stack, shifts.front().pop, shifts.front().pushes.size())) {
        run.failed = true;
        return;
      }
      apply_effect(stack, shifts.front().pop, shifts.front().pushes);
      break;
    }
    case Action::kGuardedStackShifts: {
      const GuardedStackShift* entry =
          single_guarded_entry(action->as<action::GuardedStackShifts>()->shifts, stack, run);
      if (entry == nullptr) return;
      if (!effect_fits(stack, entry->pop, entry->pushes.size())) {
        run.failed = true;
        return;
      }
      apply_effect(stack, entry->pop, entry->pushes);
      break;
    }
    case Action::kAccept:
      return;
    case Action::kReplaceShifts: {
      const auto& targets = action->as<action::ReplaceShifts>()->list();
      if (!disjoint || targets.size() != 1) {
        run.failed = true;
        return;
      }
      stack.back() = targets.front();
      break;
    }
    case Action::kSkip:
      if (!disjoint) {
        run.failed = true;
        return;
      }
      break;
    default:
      run.failed = true;
      return;
  }
  run.record(std::move(stack), acc);
}

// The results as a graph: one small build per accumulator; none when a group
// holds more stacks than the build takes.
std::optional<ParserGss> rebuild(PathRun& run) {
  struct Group {
    DisallowAlternatives acc;
    absl::InlinedVector<std::span<const std::uint32_t>, kMaxStacks> stacks;
  };
  absl::InlinedVector<Group, 4> groups;
  for (const auto& [values, acc] : run.results) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.acc == acc; });
    if (it == groups.end()) it = &groups.emplace_back(Group{acc, {}});
    it->stacks.emplace_back(values.data(), values.size());
  }
  ParserGss result;
  for (Group& group : groups) {
    auto built = ParserGss::from_small_stack_slices_shared_prefix(group.stacks, std::move(group.acc));
    if (!built) return std::nullopt;
    merge_into(result, *std::move(built));
  }
  return result;
}

// Walks every stack through `advance`; none when there are too many stacks
// or the run failed.
template <typename Advance>
bool run_paths(const ParserGss& stacks, PathRun& run, Advance&& advance) {
  const bool complete = stacks.for_each_stack_top_first_bounded(
      kMaxStacks, [&](std::span<const std::uint32_t> top_first, const DisallowAlternatives& acc) {
        advance(top_first, acc);
      });
  return complete && !run.failed;
}

std::optional<std::uint32_t> pair_terminal(std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs,
                                           std::uint32_t state) {
  for (const auto& [s, t] : pairs) {
    if (s == state) return t;
  }
  return std::nullopt;
}

// How a top's action admits the path road: handled as it is, handled and
// needing the road (a reduction or guarded shifts), or not handled.
enum class TopShape : std::uint8_t { Handled, NeedsPaths, Declines };

TopShape top_shape(const Action& action, bool disjoint) {
  switch (action.kind()) {
    case Action::kShift:
      return TopShape::Handled;
    case Action::kSkip:
      return disjoint ? TopShape::Handled : TopShape::Declines;
    case Action::kStackShifts:
      return action.as<action::StackShifts>()->shifts.size() == 1 ? TopShape::Handled : TopShape::Declines;
    case Action::kReplaceShifts:
      return action.as<action::ReplaceShifts>()->list().size() == 1 ? TopShape::Handled : TopShape::Declines;
    case Action::kGuardedStackShifts:
    case Action::kReduce:
      return TopShape::NeedsPaths;
    default:
      return TopShape::Declines;
  }
}

// The path road for tops of at most `max_tops` states, each stack taking
// the terminal `terminal_of` its top (none: the stack drops out).
template <typename TerminalOf>
std::optional<ParserGss> advance_bounded_paths(const GLRTable& table, const ParserGss& stacks, std::size_t max_tops,
                                               bool disjoint, TerminalOf&& terminal_of) {
  const auto tops = children_keys(*stacks.top());
  if (tops.empty() || tops.size() > max_tops || stacks.max_depth() > kMaxValues) return std::nullopt;
  bool marked = false;
  for (std::uint32_t state : tops) {
    const std::optional<std::uint32_t> terminal = terminal_of(state);
    const Action* action = terminal ? action_of(table, state, *terminal) : nullptr;
    if (action == nullptr) continue;
    const TopShape shape = top_shape(*action, disjoint);
    if (shape == TopShape::Declines) return std::nullopt;
    marked = marked || shape == TopShape::NeedsPaths;
  }
  if (!marked) return std::nullopt;
  PathRun run;
  WorkBudget budget(BudgetKind::Advance);
  if (!run_paths(stacks, run, [&](std::span<const std::uint32_t> top_first, const DisallowAlternatives& acc) {
        if (top_first.empty()) return;
        if (const std::optional<std::uint32_t> terminal = terminal_of(top_first.front())) {
          advance_one_stack(table, top_first, acc, *terminal, disjoint, run, budget);
        }
      })) {
    return std::nullopt;
  }
  return rebuild(run);
}

}  // namespace

std::optional<ParserGss> try_advance_bounded_concrete_paths(const GLRTable& table, const ParserGss& stacks,
                                                            std::uint32_t terminal) {
  auto result = advance_bounded_paths(table, stacks, 4, false, [&](std::uint32_t) { return std::optional(terminal); });
  if (result) count_road_hit(AdvanceRoad::BoundedConcretePaths);
  return result;
}

std::optional<ParserGss> advance_stacks_disjoint_top_terminals_bounded(
    const GLRTable& table, const ParserGss& stacks, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  if (pairs.size() < 2 || pairs.size() > kMaxPairs) return std::nullopt;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (std::size_t j = i + 1; j < pairs.size(); ++j) {
      if (pairs[i].first == pairs[j].first) return std::nullopt;
    }
  }
  return advance_bounded_paths(table, stacks, kMaxPairs, true,
                               [&](std::uint32_t state) { return pair_terminal(pairs, state); });
}

std::uint8_t stack_may_advance_disjoint_top_terminals_bounded(
    const GLRTable& table, const ParserGss& stacks, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  constexpr std::uint8_t kNo = 0, kYes = 1, kUndecided = 2;
  if (pairs.empty() || pairs.size() > kMaxPairs || stacks.max_depth() > kMaxValues) return kUndecided;
  PathRun run;
  WorkBudget budget(BudgetKind::Advance);
  auto judge = [&](std::span<const std::uint32_t> top_first) {
    if (run.found || run.failed) return;
    if (top_first.size() > kMaxValues) {
      run.failed = true;
      return;
    }
    if (top_first.empty()) return;
    const auto terminal = pair_terminal(pairs, top_first.front());
    if (!terminal) return;
    WorkStack stack(top_first.rbegin(), top_first.rend());
    const Action* action = reduce_chain(table, stack, *terminal, run, budget);
    if (action == nullptr) return;
    auto effect_survives = [&](std::uint32_t pop, std::size_t pushes) {
      return pop <= stack.size() && !(pop == stack.size() && pushes == 0);
    };
    switch (action->kind()) {
      case Action::kShift:
      case Action::kReplaceShifts:
      case Action::kSkip:
        run.found = true;
        break;
      case Action::kStackShifts:
        for (const StackShift& shift : action->as<action::StackShifts>()->shifts) {
          if (effect_survives(shift.pop, shift.pushes.size())) run.found = true;
        }
        break;
      case Action::kGuardedStackShifts:
        for (const GuardedStackShift& entry : action->as<action::GuardedStackShifts>()->shifts) {
          if (guarded_entry_applies(entry, stack) && effect_survives(entry.pop, entry.pushes.size())) {
            run.found = true;
          }
        }
        break;
      case Action::kAccept:
        run.found = *terminal == kEndOfInput;
        break;
      case Action::kSplit: {
        const auto& split = *action->as<action::Split>();
        if (split.shift || (*terminal == kEndOfInput && split.accept)) {
          run.found = true;
        } else if (!split.reduces.empty()) {
          run.failed = true;
        }
        break;
      }
      default:
        break;
    }
  };
  const bool complete = stacks.for_each_stack_top_first_bounded(
      kMaxStacks, [&](std::span<const std::uint32_t> top_first, const DisallowAlternatives&) { judge(top_first); });
  if (run.found) return kYes;
  if (!complete || run.failed) return kUndecided;
  return kNo;
}

}  // namespace quenlor::glr
