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
#include "quenlor/glr/settings.h"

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

// Whether every entry can be decided and applied on the flat view alone.
bool guarded_shifts_decidable_from_vstack(const ParserVStack& stack, std::span<const GuardedStackShift> shifts) {
  if (whole_stack_visible(stack)) return true;
  const std::size_t visible = stack.visible_depth();
  for (const GuardedStackShift& entry : shifts) {
    bool holds = true;
    for (const StackShiftGuard& guard : entry.guards) {
      if (guard.pop >= visible) return false;
      if (!guard_allows(guard, *stack.value_at_depth(guard.pop))) {
        holds = false;
        break;
      }
    }
    if (holds && entry.pop > visible) return false;
  }
  return true;
}

// The entries that may apply: those whose every guard the index matches at
// the flat view's values, then the unguarded ones, in list order. Without an
// index, every entry.
absl::InlinedVector<std::uint32_t, 8> guarded_candidates(const ParserVStack& stack, std::size_t count,
                                                         const GuardedShiftCellIndex* index) {
  absl::InlinedVector<std::uint32_t, 8> out;
  if (index == nullptr) {
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  absl::InlinedVector<std::pair<std::uint32_t, std::uint16_t>, 8> matched;
  for (std::uint32_t depth : index->guard_pops) {
    const auto value = stack.value_at_depth(depth);
    if (!value) continue;
    const std::vector<std::uint32_t>* hits = index->by_guard_key.find(GuardedShiftCellIndex::key(depth, *value));
    if (hits == nullptr) continue;
    for (std::uint32_t i : *hits) {
      auto it = std::find_if(matched.begin(), matched.end(), [&](const auto& m) { return m.first == i; });
      if (it == matched.end()) it = &matched.emplace_back(i, std::uint16_t{0});
      ++it->second;
    }
  }
  for (const auto& [i, hits] : matched) {
    if (i < index->guard_counts.size() && hits == index->guard_counts[i]) out.push_back(i);
  }
  out.insert(out.end(), index->unguarded_indices.begin(), index->unguarded_indices.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  while (!out.empty() && out.back() >= count) out.pop_back();
  return out;
}

// The entries decided on the flat view: those with pushes grouped by pop
// count (each group built in one pass over the popped base), then the pure
// pops.
ParserGss apply_guarded_stack_shifts_to_vstack(const ParserVStack& stack, std::span<const GuardedStackShift> shifts,
                                               const GuardedShiftCellIndex* index) {
  const std::size_t visible = stack.visible_depth();
  PopGroups groups;
  absl::InlinedVector<std::uint32_t, 4> pure_pops;
  for (std::uint32_t i : guarded_candidates(stack, shifts.size(), index)) {
    const GuardedStackShift& entry = shifts[i];
    if (!guarded_entry_holds(entry, [&](std::uint32_t depth) { return stack.value_at_depth(depth); })) continue;
    if (entry.pop > visible) continue;
    if (entry.pushes.empty()) {
      pure_pops.push_back(entry.pop);
      continue;
    }
    groups.add(entry.pop, entry.pushes);
  }
  ParserGss result;
  for (const PopGroups::Group& group : groups.groups) {
    ParserVStack copy = stack;
    if (auto built = std::move(copy).into_gss_after_popping_and_pushing_branches(group.pop, group.sequences)) {
      merge_into(result, *std::move(built));
    }
  }
  for (std::uint32_t pop : pure_pops) {
    ParserVStack copy = stack;
    if (copy.pop(pop) == 0) merge_into(result, std::move(copy).into_gss());
  }
  return result;
}

// A flat run of d values over a branching node, with entries that look at
// the states just below the run and pop through one of them: each such
// entry replaces the predecessor e below the run by its one pushed state.
std::optional<ParserGss> apply_guarded_stack_shifts_as_predecessor_remap(const ParserGss& stacks,
                                                                         const ParserVStack& flat,
                                                                         std::span<const GuardedStackShift> shifts) {
  const LowerNode* floor = flat.below().get();
  while (floor->is_segment()) floor = floor->segment().below.get();
  if (floor->general().children.empty()) return std::nullopt;
  const std::size_t d = flat.visible_depth();
  if (d == 0 || d >= (std::size_t{1} << 32)) return std::nullopt;
  const ParserGss below = stacks.popn(static_cast<std::int64_t>(d));
  if (below.is_empty() || shifts.empty()) return ParserGss();
  const auto predecessors = children_keys(*below.top());
  auto allowed_by_all = [](std::uint32_t state, const auto& guards) {
    return std::all_of(guards.begin(), guards.end(), [&](const StackShiftGuard* g) { return guard_allows(*g, state); });
  };
  absl::InlinedVector<PureShift, 16> remap;
  for (const GuardedStackShift& entry : shifts) {
    absl::InlinedVector<const StackShiftGuard*, 4> at_run, under;
    for (const StackShiftGuard& guard : entry.guards) {
      if (guard.pop == d) at_run.push_back(&guard);
      if (guard.pop == d + 1) under.push_back(&guard);
    }
    if (at_run.empty()) return std::nullopt;
    absl::InlinedVector<std::uint32_t, 8> matching;
    for (std::uint32_t p : predecessors) {
      if (allowed_by_all(p, at_run)) matching.push_back(p);
    }
    if (matching.empty()) continue;
    const bool in_order = std::is_sorted(entry.guards.begin(), entry.guards.end(),
                                         [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
    if (entry.pop != d + 1 || entry.pushes.size() != 1 || !in_order ||
        at_run.size() + under.size() != entry.guards.size()) {
      return std::nullopt;
    }
    for (std::uint32_t e : matching) {
      // Without a guard under e, a stack that ends at e is popped to its
      // bottom like any other; with one, it fails that guard.
      if (!under.empty()) {
        const ParserGss lower = below.pop_top_value(e);
        const auto tops = children_keys(*lower.top());
        const auto allowed = static_cast<std::size_t>(
            std::count_if(tops.begin(), tops.end(), [&](std::uint32_t z) { return allowed_by_all(z, under); }));
        if (allowed == 0) continue;
        if (allowed != tops.size() || !lower.isolate(std::nullopt).is_empty()) return std::nullopt;
      }
      if (remap.size() == 16) return std::nullopt;
      remap.push_back(PureShift{e, entry.pushes.front(), true});
    }
  }
  if (remap.empty()) return ParserGss();
  return apply_top_pure_shifts(below, std::span<const PureShift>(remap.data(), remap.size()));
}

constexpr std::size_t kPathMaxDepth = 64;
constexpr std::size_t kMaxPaths = 16;

// The result stacks of the bounded-path road (at most 16), equal stacks
// joined.
struct PathResults {
  absl::InlinedVector<std::pair<absl::InlinedVector<std::uint32_t, kPathMaxDepth>, DisallowAlternatives>, kMaxPaths> stacks;
  // False when a new stack would pass `cap`.
  bool add(std::span<const std::uint32_t> top_first, std::uint32_t pop, std::span<const std::uint32_t> pushes,
           const DisallowAlternatives& acc) {
    absl::InlinedVector<std::uint32_t, kPathMaxDepth> values(top_first.rbegin(), top_first.rend() - pop);
    values.insert(values.end(), pushes.begin(), pushes.end());
    for (auto& [kept, kept_acc] : stacks) {
      if (kept == values) {
        kept_acc = kept_acc.merge(acc);
        return true;
      }
    }
    if (stacks.size() == kMaxPaths) return false;
    stacks.emplace_back(std::move(values), acc);
    return true;
  }
};

// Applies every entry to one stack given top first; false when a bound is
// passed.
bool apply_entries_to_path(std::span<const GuardedStackShift> shifts, std::span<const std::uint32_t> top_first,
                           const DisallowAlternatives& acc, PathResults& results) {
  auto value_at = [&](std::uint32_t depth) -> std::optional<std::uint32_t> {
    if (depth >= top_first.size()) return std::nullopt;
    return top_first[depth];
  };
  for (const GuardedStackShift& entry : shifts) {
    if (entry.pop > top_first.size() || !guarded_entry_holds(entry, value_at)) continue;
    if (top_first.size() - entry.pop + entry.pushes.size() > kPathMaxDepth) return false;
    if (!results.add(top_first, entry.pop, entry.pushes, acc)) return false;
  }
  return true;
}

// Every stack of a small graph (at most 16 stacks of at most 64 values, 32
// entries of at most 8 guards) one by one; the results must share one
// accumulator.
std::optional<ParserGss> apply_guarded_effects_to_bounded_paths(const ParserGss& stacks,
                                                                std::span<const GuardedStackShift> shifts) {
  if (stacks.max_depth() > kPathMaxDepth || shifts.size() > 32) return std::nullopt;
  if (std::any_of(shifts.begin(), shifts.end(), [](const GuardedStackShift& e) { return e.guards.size() > 8; })) {
    return std::nullopt;
  }
  if (shifts.empty()) return ParserGss();
  PathResults results;
  bool failed = false;
  const bool complete = stacks.for_each_stack_top_first_bounded(
      kMaxPaths, [&](std::span<const std::uint32_t> top_first, const DisallowAlternatives& acc) {
        if (!failed) failed = !apply_entries_to_path(shifts, top_first, acc, results);
      });
  if (!complete || failed) return std::nullopt;
  if (results.stacks.empty()) return ParserGss();
  const DisallowAlternatives& acc = results.stacks.front().second;
  absl::InlinedVector<std::span<const std::uint32_t>, 16> slices;
  for (const auto& [values, a] : results.stacks) {
    if (!(a == acc)) return std::nullopt;
    slices.emplace_back(values.data(), values.size());
  }
  return ParserGss::from_small_stack_slices_shared_prefix(slices, acc);
}

}  // namespace

std::optional<ParserGss> apply_guarded_stack_shifts_fast(const ParserGss& stacks,
                                                         std::span<const GuardedStackShift> shifts,
                                                         const GuardedShiftCellIndex* index) {
  if (auto flat = stacks.try_virtual_stack()) {
    if (guarded_shifts_decidable_from_vstack(*flat, shifts)) {
      count_road_hit(AdvanceRoad::GuardedFlat);
      return apply_guarded_stack_shifts_to_vstack(*flat, shifts, index);
    }
    if (auto remapped = apply_guarded_stack_shifts_as_predecessor_remap(stacks, *flat, shifts)) {
      count_road_hit(AdvanceRoad::GuardedPredecessorRemap);
      return remapped;
    }
  }
  if (auto bounded = apply_guarded_effects_to_bounded_paths(stacks, shifts)) {
    count_road_hit(AdvanceRoad::GuardedBoundedPaths);
    return bounded;
  }
  if (step_settings().guarded_stack_to_stacks_fallback_disabled) return std::nullopt;
  if (auto single = apply_guarded_stack_shifts_to_single_stack(stacks, shifts, kPathMaxDepth)) {
    count_road_hit(AdvanceRoad::GuardedSingleStack);
    return single;
  }
  return std::nullopt;
}

ParserGss apply_guarded_stack_shifts(ParserGss stacks, std::span<const GuardedStackShift> shifts,
                                     const GuardedShiftCellIndex* index) {
  if (auto fast = apply_guarded_stack_shifts_fast(stacks, shifts, index)) return *std::move(fast);
  ParserGss result;
  for (const GuardedStackShift& entry : shifts) {
    if (std::optional<ParserGss> base = guarded_shift_base(stacks, entry, keep_guarded_tops)) {
      merge_into(result, push_states(std::move(*base), entry.pushes));
    }
  }
  return result;
}

ParserGss apply_guarded_stack_shifts_from_vstack(ParserVStack stack, std::span<const GuardedStackShift> shifts,
                                                 const GuardedShiftCellIndex* index) {
  if (guarded_shifts_decidable_from_vstack(stack, shifts)) {
    count_road_hit(AdvanceRoad::GuardedFlat);
    return apply_guarded_stack_shifts_to_vstack(stack, shifts, index);
  }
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
