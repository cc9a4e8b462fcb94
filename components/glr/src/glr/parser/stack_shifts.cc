// Stack-shift actions: table cells that rewrite stacks directly, each entry
// standing for a shift followed by a fixed chain of reductions.
//
// A `StackShifts` entry pops `pop` values and pushes `pushes`; a
// `ReplaceShifts` target pops one value and pushes the target. The successor
// is the union over the entries. When the graph's top is a flat run and
// every entry pops the same count within it and pushes something, the
// successor is built in one pass from the flat view: the popped base once,
// each entry's pushes over it; entries of other pops or no pushes are each
// applied to a copy of the flat view while none pops past it into a
// branching node. Otherwise entries are grouped by pop count so
// that each distinct count pops the graph once, and alternative push
// sequences that end alike build their shared top part once above the union
// of their different prefixes. A stack too short for an entry's pop does not
// take it (a pop within the flat run reaches no such stack).
#include <algorithm>
#include <functional>

#include "glr/parser/engine.h"
#include "quenlor/glr/settings.h"

namespace quenlor::glr {
namespace {

bool strictly_increasing(std::span<const std::uint32_t> values) {
  return std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) == values.end();
}

// Pop 1 or `pop`, then one pushed value per entry, on the flat view.
std::optional<ParserGss> flat_single_branches(const ParserVStack& flat, std::size_t pop,
                                              std::span<const std::uint32_t> tops) {
  ParserVStack copy = flat;
  if (strictly_increasing(tops)) return std::move(copy).into_gss_after_popping_and_pushing_unique_single_branches(pop, tops);
  return std::move(copy).into_gss_after_popping_and_pushing_single_branches(pop, tops);
}

std::optional<ParserGss> apply_stack_shifts_flat(const ParserGss& stacks, std::span<const StackShift> shifts) {
  if (shifts.empty()) return std::nullopt;
  const std::uint32_t pop = shifts.front().pop;
  for (const StackShift& shift : shifts) {
    if (shift.pop != pop || shift.pushes.empty()) return std::nullopt;
  }
  auto flat = stacks.try_virtual_stack();
  if (!flat) return std::nullopt;
  if (std::all_of(shifts.begin(), shifts.end(), [](const StackShift& s) { return s.pushes.size() == 1; })) {
    absl::InlinedVector<std::uint32_t, 8> tops;
    for (const StackShift& shift : shifts) tops.push_back(shift.pushes.front());
    if (auto out = flat_single_branches(*flat, pop, tops)) return out;
  }
  absl::InlinedVector<std::span<const std::uint32_t>, 4> sequences;
  for (const StackShift& shift : shifts) sequences.push_back(shift.pushes);
  return std::move(*flat).into_gss_after_popping_and_pushing_branches(pop, sequences);
}

// Entries of any pops and pushes, each applied to a copy of the flat view
// and united; none when some entry pops past the view into a branching node.
std::optional<ParserGss> apply_stack_effects_on_flat_view(const ParserGss& stacks,
                                                          std::span<const StackShift> shifts) {
  auto flat = stacks.try_virtual_stack();
  if (!flat) return std::nullopt;
  const LowerNode* floor = flat->below().get();
  while (floor->is_segment()) floor = floor->segment().below.get();
  if (!floor->general().children.empty()) {
    const std::size_t reach = flat->visible_depth();
    if (std::any_of(shifts.begin(), shifts.end(), [&](const StackShift& s) { return s.pop > reach; })) {
      return std::nullopt;
    }
  }
  ParserGss result;
  for (const StackShift& shift : shifts) {
    ParserVStack copy = *flat;
    if (copy.pop(shift.pop) != 0) continue;  // a stack shorter than the pop
    for (std::uint32_t state : shift.pushes) copy.push(state);
    merge_into(result, std::move(copy).into_gss());
  }
  return result;
}

}  // namespace

ParserGss apply_stack_shifts(ParserGss stacks, std::span<const StackShift> shifts) {
  if (auto flat = apply_stack_shifts_flat(stacks, shifts)) {
    count_road_hit(AdvanceRoad::FlatStackShifts);
    return *std::move(flat);
  }
  if (auto flat = apply_stack_effects_on_flat_view(stacks, shifts)) {
    count_road_hit(AdvanceRoad::FlatStackShifts);
    return *std::move(flat);
  }
  // Switched off, the one-stack road admits no value and so never answers.
  const std::size_t single_depth = step_settings().stack_effect_to_stacks_fallback_disabled ? 0 : 64;
  if (auto single = apply_stack_shifts_to_single_stack(stacks, shifts, single_depth)) {
    count_road_hit(AdvanceRoad::SingleStackStackShifts);
    return *std::move(single);
  }
  PopGroups groups;
  for (const StackShift& shift : shifts) groups.add(shift.pop, shift.pushes);
  ParserGss result;
  for (const PopGroups::Group& group : groups.groups) {
    merge_into(result, apply_push_sequences(pop_exactly(stacks, group.pop), group.sequences));
  }
  return result;
}

ParserGss apply_push_sequences(ParserGss stacks, std::span<const std::span<const std::uint32_t>> sequences) {
  if (sequences.empty()) return ParserGss();
  if (sequences.size() == 1) return push_states(std::move(stacks), sequences.front());
  // Length of the suffix every sequence shares.
  std::size_t shared = 0;
  const auto first = sequences.front();
  auto all_share = [&](std::size_t k) {
    const std::uint32_t value = first[first.size() - 1 - k];
    return std::all_of(sequences.begin() + 1, sequences.end(),
                       [&](const auto& seq) { return seq.size() > k && seq[seq.size() - 1 - k] == value; });
  };
  while (shared < first.size() && all_share(shared)) ++shared;
  ParserGss result;
  for (const auto& seq : sequences) merge_into(result, push_states(stacks, seq.first(seq.size() - shared)));
  return push_states(std::move(result), first.last(shared));
}

ParserGss apply_replace_shifts(ParserGss stacks, std::span<const std::uint32_t> targets) {
  if (targets.empty()) return ParserGss();
  if (auto flat = stacks.try_virtual_stack()) {
    if (auto out = flat_single_branches(*flat, 1, targets)) {
      count_road_hit(AdvanceRoad::FlatStackShifts);
      return *std::move(out);
    }
  }
  const ParserGss popped = pop_exactly(stacks, 1);
  ParserGss result;
  for (std::uint32_t target : targets) merge_into(result, popped.push(target));
  return result;
}

}  // namespace quenlor::glr

namespace quenlor::glr {

std::optional<ParserGss> try_apply_top_stack_effects(const ParserGss& stacks, std::span<const TopStackEffect> effects) {
  if (effects.empty() || effects.size() > 16) return std::nullopt;
  for (const TopStackEffect& e : effects) {
    if (e.pop > 1 || e.pushes.empty()) return std::nullopt;
  }
  const UpperNode<DisallowAlternatives>& root = *stacks.top();
  if (root.is_interface()) {
    const InterfaceNode<DisallowAlternatives>& face = root.interface();
    if (face.lower->is_segment()) return std::nullopt;
    LowerChildren children;
    for (const TopStackEffect& e : effects) {
      const LowerGroup* group = face.lower->general().children.find(e.top);
      if (group == nullptr) continue;
      // The values between the old child and the new top, as one run.
      absl::InlinedVector<std::uint32_t, 8> run;
      if (e.pop == 0) run.push_back(e.top);
      run.insert(run.end(), e.pushes.begin(), e.pushes.end() - 1);
      for (const auto& [depth, child] : *group) {
        LowerPtr node = run.empty() ? child : new_segment(DynStackVec::from_vec(run), child);
        detail::add_lower_child(children, e.pushes.back(), std::move(node));
      }
    }
    if (children.empty()) return ParserGss();
    return ParserGss(new_interface<DisallowAlternatives>(new_lower(std::move(children), false), face.acc));
  }
  UpperChildren<DisallowAlternatives> children;
  for (const TopStackEffect& e : effects) {
    const UpperGroup<DisallowAlternatives>* group = root.branch().children.find(e.top);
    if (group == nullptr) continue;
    for (const auto& [depth, child] : *group) {
      UpperPtr<DisallowAlternatives> node = child;
      auto wrap = [&](std::uint32_t value) {
        UpperChildren<DisallowAlternatives> level;
        level.insert(value, single_upper_group(std::move(node)));
        node = new_branch<DisallowAlternatives>(std::move(level), std::nullopt);
      };
      if (e.pop == 0) wrap(e.top);
      for (std::size_t i = 0; i + 1 < e.pushes.size(); ++i) wrap(e.pushes[i]);
      insert_upper_child(children, e.pushes.back(), std::move(node));
    }
  }
  if (children.empty()) return ParserGss();
  return ParserGss(try_promote(new_branch<DisallowAlternatives>(std::move(children), std::nullopt)));
}

}  // namespace quenlor::glr
