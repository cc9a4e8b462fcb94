// Guarded stack shifts: stack shifts that apply only to the stacks whose
// values at given depths lie in given state sets.
//
// The general road works on graph nodes: per entry it pops down to each
// guard's depth in turn, keeps the stacks whose exposed value the guard
// allows, pops the rest of the entry's count and pushes its states; the
// entries' results are united. Guards are read in non-decreasing depth and
// an entry's pop reaches at least its deepest guard; an entry breaking
// either rule never applies here. Guards always look at the stack before
// the entry's own pop.
//
// The same file holds the yes/no form used by the admission simulation and
// the batch rebuild of the deterministic advance after a reduction popped
// through the floor of its flat view.
#include <algorithm>

#include "glr/parser/engine.h"

namespace quenlor::glr {
namespace {

bool guard_allows(const StackShiftGuard& guard, std::uint32_t state) {
  return std::binary_search(guard.states.begin(), guard.states.end(), state);
}

// The stacks of `stacks` whose top the guard allows.
ParserGss keep_guarded_tops(const ParserGss& stacks, const StackShiftGuard& guard) {
  ParserGss kept;
  const auto tops = children_keys(*stacks.top());
  if (guard.states.size() <= tops.size()) {
    for (std::uint32_t state : guard.states) merge_into(kept, stacks.isolate(state));
  } else {
    for (std::uint32_t state : tops) {
      if (guard_allows(guard, state)) merge_into(kept, stacks.isolate(state));
    }
  }
  return kept;
}

// Whether the stack's first General node below the flat view holds no
// further value: the view then shows the whole stack.
bool whole_stack_visible(const ParserVStack& stack) {
  const LowerNode* node = stack.below().get();
  while (node->is_segment()) node = node->segment().below.get();
  return node->general().children.empty();
}

}  // namespace

std::optional<ParserGss> apply_guarded_stack_shifts_fast(const ParserGss&, std::span<const GuardedStackShift>,
                                                         const GuardedShiftCellIndex*) {
  // The flat, predecessor-remap and path-by-path roads are not taken yet.
  return std::nullopt;
}

ParserGss apply_guarded_stack_shifts(ParserGss stacks, std::span<const GuardedStackShift> shifts,
                                     const GuardedShiftCellIndex* index) {
  if (auto fast = apply_guarded_stack_shifts_fast(stacks, shifts, index)) return *std::move(fast);
  ParserGss result;
  for (const GuardedStackShift& entry : shifts) {
    ParserGss current = stacks;
    std::uint32_t depth = 0;
    bool applies = true;
    for (const StackShiftGuard& guard : entry.guards) {
      if (guard.pop < depth) {
        applies = false;
        break;
      }
      current = current.popn(guard.pop - depth);
      if (!current.is_empty()) current = keep_guarded_tops(current, guard);
      if (current.is_empty()) {
        applies = false;
        break;
      }
      depth = guard.pop;
    }
    if (!applies || entry.pop < depth) continue;
    merge_into(result, push_states(pop_exactly(current, entry.pop - depth), entry.pushes));
  }
  return result;
}

ParserGss apply_guarded_stack_shifts_from_vstack(ParserVStack stack, std::span<const GuardedStackShift> shifts,
                                                 const GuardedShiftCellIndex* index) {
  return apply_guarded_stack_shifts(std::move(stack).into_gss(), shifts, index);
}

bool stack_may_apply_guarded_shifts(const ParserGss& stacks, std::span<const GuardedStackShift> shifts) {
  if (auto flat = stacks.try_virtual_stack(); flat && whole_stack_visible(*flat)) {
    for (const GuardedStackShift& entry : shifts) {
      ParserVStack probe = *flat;
      std::uint32_t depth = 0;
      bool holds = true;
      for (const StackShiftGuard& guard : entry.guards) {
        if (guard.pop < depth || probe.pop(guard.pop - depth) != 0) {
          holds = false;
          break;
        }
        const auto top = vstack_top(probe);
        if (!top || !guard_allows(guard, *top)) {
          holds = false;
          break;
        }
        depth = guard.pop;
      }
      if (!holds || entry.pop < depth) continue;
      ParserVStack popped = *flat;
      if (popped.pop(entry.pop) == 0) return true;
    }
    return false;
  }
  return !apply_guarded_stack_shifts(stacks, shifts, nullptr).is_empty();
}

ParserGss rebuild_floor_cross_from_shifts(ParserGss stacks, std::span<const PureShift> entries) {
  if (std::any_of(entries.begin(), entries.end(), [](const PureShift& e) { return e.replace; })) {
    return apply_top_pure_shifts(stacks, entries);
  }
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8> pairs;
  for (const PureShift& e : entries) pairs.emplace_back(e.from, e.to);
  return remap_top_values_owned(std::move(stacks), std::span<const std::pair<std::uint32_t, std::uint32_t>>(pairs));
}

}  // namespace quenlor::glr
