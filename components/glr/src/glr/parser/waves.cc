// Wave shapes: frontiers of several top states in which every reduction pops
// one symbol (its goto source is the state just below the top) and every
// shift touches the top one or two levels. Such a frontier's whole remaining
// advance is a few batch operations on the shared graph instead of one
// isolated branch per top state. Each shape gives exactly the stacks the
// general waves would give from the same frontier, or declines; a branch
// that stops before consuming the terminal declines the shape.
//
// A plain `Shift` is read with its stored replace flag, as the general waves
// and the flat advance read it.
#include "glr/parser/engine.h"

namespace quenlor::glr {
namespace {

constexpr std::size_t kMaxTopEffects = 16;

struct ActingTop {
  std::uint32_t state = 0;
  const Action* action = nullptr;
};
using ActingTops = absl::InlinedVector<ActingTop, 8>;

// The top states with an action; none for fewer than two top states.
std::optional<ActingTops> acting_tops(const GLRTable& table, const ParserGss& frontier, std::uint32_t terminal) {
  const auto tops = children_keys(*frontier.top());
  if (tops.size() < 2) return std::nullopt;
  ActingTops acting;
  for (std::uint32_t state : tops) {
    if (const Action* action = action_of(table, state, terminal)) acting.push_back(ActingTop{state, action});
  }
  return acting;
}

const GotoTarget* goto_of(const GLRTable& table, std::uint32_t state, std::uint32_t lhs_nt) {
  return state < table.goto_.size() ? table.goto_[state].get(lhs_nt) : nullptr;
}

// The stacks one level below the tops when every stack stands on one shared
// node there.
std::optional<ParserGss> common_base(const ParserGss& frontier) {
  const auto& root = *frontier.top();
  if (root.is_interface()) {
    const auto& face = root.interface();
    if (face.lower->is_segment()) {
      return ParserGss(new_interface<DisallowAlternatives>(segment_rest_arc(*face.lower), face.acc));
    }
    const GeneralNode& node = face.lower->general();
    if (node.is_end || node.children.empty()) return std::nullopt;
    LowerPtr shared;
    for (const auto& [value, group] : node.children) {
      if (group.size() != 1) return std::nullopt;
      LowerPtr child = lower_group_child(group);
      if (shared && shared.get() != child.get()) return std::nullopt;
      shared = std::move(child);
    }
    return ParserGss(new_interface<DisallowAlternatives>(std::move(shared), face.acc));
  }
  const auto& branch = root.branch();
  if (branch.end_acc || branch.children.empty()) return std::nullopt;
  const UpperNode<DisallowAlternatives>* shared = nullptr;
  UpperPtr<DisallowAlternatives> kept;
  for (const auto& [value, group] : branch.children) {
    if (group.size() != 1) return std::nullopt;
    for (const auto& [depth, child] : group) {
      if (shared != nullptr && shared != child.get()) return std::nullopt;
      shared = child.get();
      kept = child;
    }
  }
  return ParserGss(std::move(kept));
}

ParserGss push_on(const ParserGss& base, std::initializer_list<std::uint32_t> states) {
  return push_states(base, std::span<const std::uint32_t>(states.begin(), states.size()));
}

// One acting top reducing one symbol over a single state below it, carried
// to the shift.
std::optional<ParserGss> single_active_pop1_reduce_wave(const GLRTable& table, const ParserGss& frontier,
                                                        const ActingTops& acting, std::uint32_t terminal) {
  if (acting.size() != 1) return std::nullopt;
  const auto lhs_nt = pop1_reduction(*acting.front().action);
  if (!lhs_nt) return std::nullopt;
  ParserGss below = frontier.pop_top_value(acting.front().state);
  if (below.is_empty()) return std::nullopt;
  if (auto flat = below.try_virtual_stack()) {
    const auto exposed = vstack_top(*flat);
    const GotoTarget* go = exposed ? goto_of(table, *exposed, *lhs_nt) : nullptr;
    if (go == nullptr) return std::nullopt;
    if (go->replace) {
      if (!flat->replace_top(go->target)) return std::nullopt;
    } else {
      flat->push(go->target);
    }
    AdvancedBranch out = advance_deterministically_from_vstack_raw(table, std::move(*flat), terminal);
    if (!out.completed) return std::nullopt;
    return std::move(out).into_gss();
  }
  const auto exposed = below.single_exclusive_top_value();
  const GotoTarget* go = exposed ? goto_of(table, *exposed, *lhs_nt) : nullptr;
  if (go == nullptr) return std::nullopt;
  AdvancedBranch out = advance_reduce_branch(table, std::move(below), go->target, go->replace, terminal);
  if (!out.completed) return std::nullopt;
  return std::move(out).into_gss();
}

// Every acting top reduces one symbol over one flat base: gotos that at once
// replace themselves are single values pushed on the base in one batch; the
// other gotos are carried to the shift on copies of the base.
std::optional<ParserGss> pop1_common_base_reduce_wave(const GLRTable& table, const ParserGss& frontier,
                                                      const ActingTops& acting, std::uint32_t terminal) {
  if (acting.empty()) return std::nullopt;
  const auto base = common_base(frontier);
  if (!base) return std::nullopt;
  const auto flat = base->try_virtual_stack();
  if (!flat) return std::nullopt;
  const auto base_top = vstack_top(*flat);
  if (!base_top) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 8> singles;
  ParserGss result;
  for (const ActingTop& top : acting) {
    const auto lhs_nt = pop1_reduction(*top.action);
    if (!lhs_nt) return std::nullopt;
    const GotoTarget* go = goto_of(table, *base_top, *lhs_nt);
    if (go == nullptr) continue;
    if (!go->replace) {
      if (const Action* next = action_of(table, go->target, terminal)) {
        if (auto target = replacing_target(table, go->target, terminal, *next)) {
          singles.push_back(*target);
          continue;
        }
      }
    }
    ParserVStack branch = *flat;
    if (go->replace) {
      if (!branch.replace_top(go->target)) return std::nullopt;
    } else {
      branch.push(go->target);
    }
    AdvancedBranch out = advance_deterministically_from_vstack_raw(table, std::move(branch), terminal);
    if (!out.completed) return std::nullopt;
    if (auto* stack = std::get_if<ParserVStack>(&out.stacks)) {
      if (auto extension = stack->single_top_extension_of(*flat)) {
        singles.push_back(*extension);
        continue;
      }
    }
    merge_into(result, std::move(out).into_gss());
  }
  ParserGss all;
  if (!singles.empty()) {
    auto pushed = ParserVStack(*flat).into_gss_after_popping_and_pushing_single_branches(0, singles);
    if (!pushed) return std::nullopt;
    all = *std::move(pushed);
  }
  merge_into(all, std::move(result));
  if (all.is_empty()) return std::nullopt;
  return all;
}

// One pass of the mixed wave, its acting tops sorted into shift batch
// entries, general stack shifts and one-symbol reductions.
struct MixedPass {
  absl::InlinedVector<PureShift, 16> shifts;
  absl::InlinedVector<std::pair<std::uint32_t, std::span<const StackShift>>, 16> stack_shifts;
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 16> reduces;  // (top, nonterminal)

  // False for an action outside the shape.
  bool add(const GLRTable& table, std::uint32_t terminal, const ActingTop& top) {
    const Action& action = *top.action;
    switch (action.kind()) {
      case Action::kShift: {
        const auto& shift = *action.as<action::Shift>();
        shifts.push_back(PureShift{top.state, shift.target, shift.replace});
        return true;
      }
      case Action::kStackShifts: {
        const auto& list = action.as<action::StackShifts>()->shifts;
        if (list.size() == 1 && list.front().pushes.size() == 1 && list.front().pop <= 1) {
          shifts.push_back(PureShift{top.state, list.front().pushes.front(), list.front().pop == 1});
        } else {
          stack_shifts.emplace_back(top.state, list);
        }
        return true;
      }
      case Action::kReduce: {
        const auto& reduce = *action.as<action::Reduce>();
        if (reduce.pop_len != 1) return false;
        reduces.emplace_back(top.state, reduce.lhs_nt);
        return true;
      }
      case Action::kSplit: {
        const auto& split = *action.as<action::Split>();
        if (split.accept) return false;
        for (const ReducePair& r : split.reduces) {
          if (r.pop_len != 1) return false;
        }
        if (auto shift = effective_split_shift(table, top.state, terminal, split)) {
          shifts.push_back(PureShift{top.state, shift->target, shift->replace});
        }
        for (const ReducePair& r : split.reduces) reduces.emplace_back(top.state, r.lhs_nt);
        return true;
      }
      default:
        return false;
    }
  }
};

void absorb_completed(ParserGss& result, AdvancedBranch out) {
  if (auto* stack = std::get_if<ParserVStack>(&out.stacks)) {
    result = absorb_vstack_same_acc_owned(std::move(result), std::move(*stack));
  } else {
    merge_into(result, std::move(out).into_gss());
  }
}

// Passes of one batch of top shifts plus the one-symbol reductions, each
// carried to the shift; branches that stop form the next pass's frontier. A
// pass that meets a set of top states seen before declines (the general
// waves would go round the same reductions).
std::optional<ParserGss> mixed_top_pop1_shift_reduce_wave(const GLRTable& table, const ParserGss& input,
                                                          const ActingTops&, std::uint32_t terminal) {
  WorkBudget budget(BudgetKind::Advance);
  ParserGss result;
  ParserGss frontier = input;
  std::vector<absl::InlinedVector<std::uint32_t, 8>> seen;
  for (;;) {
    budget.spend();
    auto tops = children_keys(*frontier.top());
    if (tops.size() < 2) return std::nullopt;
    absl::InlinedVector<std::uint32_t, 8> sorted(tops.begin(), tops.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::find(seen.begin(), seen.end(), sorted) != seen.end()) return std::nullopt;
    seen.push_back(std::move(sorted));
    MixedPass pass;
    for (std::uint32_t state : tops) {
      const Action* action = action_of(table, state, terminal);
      if (action != nullptr && !pass.add(table, terminal, ActingTop{state, action})) return std::nullopt;
    }
    if (pass.shifts.empty() && pass.stack_shifts.empty() && pass.reduces.empty()) return std::nullopt;
    if (!pass.stack_shifts.empty() && pass.reduces.empty()) return std::nullopt;
    if (!pass.shifts.empty()) merge_into(result, apply_pure_shift_batch(frontier, pass.shifts));
    const std::optional<ParserGss> base = common_base(frontier);
    for (const auto& [state, list] : pass.stack_shifts) {
      merge_into(result, apply_stack_shifts(base ? base->push(state) : frontier.isolate(state), list));
    }
    ParserGss pending;
    auto branch = [&](ParserGss stacks, const GotoTarget& go) {
      AdvancedBranch out = advance_reduce_branch(table, std::move(stacks), go.target, go.replace, terminal);
      if (out.completed) {
        absorb_completed(result, std::move(out));
      } else {
        merge_into(pending, std::move(out).into_gss());
      }
    };
    const std::optional<std::uint32_t> base_top = base ? base->single_exclusive_top_value() : std::nullopt;
    for (const auto& [state, lhs_nt] : pass.reduces) {
      if (base_top) {
        if (const GotoTarget* go = goto_of(table, *base_top, lhs_nt)) branch(*base, *go);
        continue;
      }
      const ParserGss below = frontier.pop_top_value(state);
      if (below.is_empty()) continue;
      if (auto flat = below.try_virtual_stack()) {
        const auto exposed = vstack_top(*flat);
        if (const GotoTarget* go = exposed ? goto_of(table, *exposed, lhs_nt) : nullptr) branch(below, *go);
        continue;
      }
      const bool alone = below.single_exclusive_top_value().has_value();
      for (std::uint32_t p : children_keys(*below.top())) {
        if (const GotoTarget* go = goto_of(table, p, lhs_nt)) branch(alone ? below : below.isolate(p), *go);
      }
    }
    if (pending.is_empty()) {
      if (result.is_empty()) return std::nullopt;
      return result;
    }
    frontier = std::move(pending);
  }
}

// Shifts and stack shifts of two pushes (x, y) popping one: the stack
// shifts are replacing shifts to x grouped by y, so the tops that end in the
// same y share one new top node.
std::optional<ParserGss> single_alt_pop1_common_suffix_wave(const GLRTable&, const ParserGss& frontier,
                                                            const ActingTops& acting, std::uint32_t) {
  absl::InlinedVector<PureShift, 4> direct;
  struct Group {
    std::uint32_t last = 0;
    absl::InlinedVector<PureShift, 8> entries;
  };
  absl::InlinedVector<Group, 4> groups;
  for (const ActingTop& top : acting) {
    if (top.action->kind() == Action::kShift) {
      const auto& shift = *top.action->as<action::Shift>();
      direct.push_back(PureShift{top.state, shift.target, shift.replace});
      continue;
    }
    if (top.action->kind() != Action::kStackShifts) return std::nullopt;
    const auto& shifts = top.action->as<action::StackShifts>()->shifts;
    if (shifts.size() != 1 || shifts.front().pop != 1 || shifts.front().pushes.size() != 2) return std::nullopt;
    const std::uint32_t last = shifts.front().pushes[1];
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.last == last; });
    if (it == groups.end()) {
      it = &groups.emplace_back();
      it->last = last;
    }
    it->entries.push_back(PureShift{top.state, shifts.front().pushes[0], true});
  }
  if (direct.empty() && groups.empty()) return std::nullopt;
  ParserGss result;
  if (!direct.empty()) merge_into(result, apply_top_pure_shifts(frontier, std::span<const PureShift>(direct)));
  for (const Group& group : groups) {
    merge_into(result, apply_top_pure_shifts(frontier, std::span<const PureShift>(group.entries)).push(group.last));
  }
  if (result.is_empty()) return std::nullopt;
  return result;
}

// Shifts and stack shifts only: top stack effects in one rebuild, else the
// common-suffix shape, else each top rebuilt on the common base.
std::optional<ParserGss> pop1_stackshift_shift_wave(const GLRTable& table, const ParserGss& frontier,
                                                    const ActingTops& acting, std::uint32_t terminal) {
  absl::InlinedVector<TopStackEffect, kMaxTopEffects> effects;
  bool qualifies = true;
  bool stack_shifts = false;
  for (const ActingTop& top : acting) {
    if (top.action->kind() == Action::kShift) {
      const auto& shift = *top.action->as<action::Shift>();
      effects.push_back(TopStackEffect{top.state, shift.replace ? 1u : 0u, std::span(&shift.target, 1)});
    } else if (top.action->kind() == Action::kStackShifts) {
      stack_shifts = true;
      for (const StackShift& s : top.action->as<action::StackShifts>()->shifts) {
        if (s.pop > 1 || s.pushes.empty()) qualifies = false;
        effects.push_back(TopStackEffect{top.state, s.pop, s.pushes});
      }
    } else {
      qualifies = false;
    }
    if (!qualifies || effects.size() > kMaxTopEffects) break;
  }
  if (qualifies && stack_shifts && effects.size() <= kMaxTopEffects) {
    if (auto out = try_apply_top_stack_effects(frontier, effects)) {
      count_road_hit(AdvanceRoad::Pop1StackShiftShiftWave);
      return out;
    }
  }
  if (auto out = single_alt_pop1_common_suffix_wave(table, frontier, acting, terminal)) {
    count_road_hit(AdvanceRoad::SingleAltPop1CommonSuffixWave);
    return out;
  }
  const auto base = common_base(frontier);
  if (!base) return std::nullopt;
  ParserGss result;
  bool general = false;
  for (const ActingTop& top : acting) {
    if (top.action->kind() == Action::kShift) {
      const auto& shift = *top.action->as<action::Shift>();
      merge_into(result, shift.replace ? base->push(shift.target) : push_on(*base, {top.state, shift.target}));
      continue;
    }
    if (top.action->kind() != Action::kStackShifts) return std::nullopt;
    const auto& shifts = top.action->as<action::StackShifts>()->shifts;
    if (shifts.size() == 1 && shifts.front().pushes.size() == 1 && shifts.front().pop <= 1) {
      const std::uint32_t x = shifts.front().pushes.front();
      merge_into(result, shifts.front().pop == 1 ? base->push(x) : push_on(*base, {top.state, x}));
      continue;
    }
    merge_into(result, apply_stack_shifts(base->push(top.state), shifts));
    general = true;
  }
  if (!general || result.is_empty()) return std::nullopt;
  count_road_hit(AdvanceRoad::Pop1StackShiftShiftWave);
  return result;
}

// One reduction of one symbol beside shifts and stack shifts, every top over
// one base with a single top state.
std::optional<ParserGss> pop1_reduce_plus_stackshift_wave(const GLRTable& table, const ParserGss& frontier,
                                                          const ActingTops& acting, std::uint32_t terminal) {
  const auto tops = children_keys(*frontier.top());
  if (acting.size() != tops.size()) return std::nullopt;
  std::optional<ParserGss> base = common_base(frontier);
  if (!base) {
    ParserGss popped = frontier.popn(1);
    ParserGss rebuilt;
    for (std::uint32_t state : tops) merge_into(rebuilt, popped.push(state));
    if (!(rebuilt == frontier)) return std::nullopt;
    base = std::move(popped);
  }
  const auto base_top = base->single_exclusive_top_value();
  if (!base_top) return std::nullopt;
  std::optional<std::uint32_t> lhs_nt;
  ParserGss result;
  for (const ActingTop& top : acting) {
    switch (top.action->kind()) {
      case Action::kReduce: {
        const auto& reduce = *top.action->as<action::Reduce>();
        if (reduce.pop_len != 1 || lhs_nt) return std::nullopt;
        lhs_nt = reduce.lhs_nt;
        continue;
      }
      case Action::kShift: {
        const auto& shift = *top.action->as<action::Shift>();
        merge_into(result, shift.replace ? base->push(shift.target) : push_on(*base, {top.state, shift.target}));
        continue;
      }
      case Action::kStackShifts:
        merge_into(result, apply_stack_shifts(base->push(top.state), top.action->as<action::StackShifts>()->shifts));
        continue;
      default:
        return std::nullopt;
    }
  }
  if (!lhs_nt || result.is_empty()) return std::nullopt;
  const GotoTarget* go = goto_of(table, *base_top, *lhs_nt);
  if (go == nullptr) return std::nullopt;
  AdvancedBranch out = advance_reduce_branch(table, *std::move(base), go->target, go->replace, terminal);
  if (!out.completed) return std::nullopt;
  merge_into(result, std::move(out).into_gss());
  return result;
}

template <typename Wave>
std::optional<ParserGss> counted(AdvanceRoad road, Wave&& wave) {
  std::optional<ParserGss> out = wave();
  if (out) count_road_hit(road);
  return out;
}

using WaveOfActingTops = std::optional<ParserGss> (*)(const GLRTable&, const ParserGss&, const ActingTops&,
                                                      std::uint32_t);

// The wave run alone: it reads its acting tops itself and is counted when it
// answers.
std::optional<ParserGss> run_alone(WaveOfActingTops wave, AdvanceRoad road, const GLRTable& table,
                                   const ParserGss& frontier, std::uint32_t terminal) {
  const auto acting = acting_tops(table, frontier, terminal);
  if (!acting) return std::nullopt;
  return counted(road, [&] { return wave(table, frontier, *acting, terminal); });
}

}  // namespace

std::optional<ParserGss> try_advance_single_active_pop1_stackshift_wave(const GLRTable& table,
                                                                        const ParserGss& frontier,
                                                                        std::uint32_t terminal) {
  // Tried before every general wave: any other acting top ends the scan.
  const auto tops = children_keys(*frontier.top());
  if (tops.size() < 2) return std::nullopt;
  std::optional<ActingTop> lone;
  for (std::uint32_t state : tops) {
    const Action* action = action_of(table, state, terminal);
    if (action == nullptr) continue;
    if (lone || action->kind() != Action::kStackShifts) return std::nullopt;
    lone = ActingTop{state, action};
  }
  if (!lone) return std::nullopt;
  const ActingTop& top = *lone;
  const auto& shifts = top.action->as<action::StackShifts>()->shifts;
  if (!std::all_of(shifts.begin(), shifts.end(), [](const StackShift& s) { return s.pop == 1; })) {
    return std::nullopt;
  }
  count_road_hit(AdvanceRoad::SingleActivePop1StackShiftWave);
  ParserGss below = frontier.pop_top_value(top.state);
  if (below.is_empty()) return below;
  absl::InlinedVector<std::span<const std::uint32_t>, 4> sequences;
  for (const StackShift& s : shifts) sequences.emplace_back(s.pushes);
  return apply_push_sequences(std::move(below), sequences);
}

std::optional<ParserGss> try_advance_single_active_pop1_reduce_wave(const GLRTable& table, const ParserGss& frontier,
                                                                    std::uint32_t terminal) {
  return run_alone(single_active_pop1_reduce_wave, AdvanceRoad::SingleActivePop1ReduceWave, table, frontier,
                   terminal);
}

std::optional<ParserGss> try_advance_pop1_common_base_reduce_wave(const GLRTable& table, const ParserGss& frontier,
                                                                  std::uint32_t terminal) {
  return run_alone(pop1_common_base_reduce_wave, AdvanceRoad::Pop1CommonBaseReduceWave, table, frontier, terminal);
}

std::optional<ParserGss> try_advance_mixed_top_pop1_shift_reduce_wave(const GLRTable& table,
                                                                      const ParserGss& frontier,
                                                                      std::uint32_t terminal) {
  return run_alone(mixed_top_pop1_shift_reduce_wave, AdvanceRoad::MixedTopPop1ShiftReduceWave, table, frontier,
                   terminal);
}

std::optional<ParserGss> try_advance_pop1_stackshift_shift_wave(const GLRTable& table, const ParserGss& frontier,
                                                                std::uint32_t terminal) {
  const auto acting = acting_tops(table, frontier, terminal);
  if (!acting) return std::nullopt;
  return pop1_stackshift_shift_wave(table, frontier, *acting, terminal);
}

std::optional<ParserGss> try_advance_pop1_reduce_plus_stackshift_wave(const GLRTable& table,
                                                                      const ParserGss& frontier,
                                                                      std::uint32_t terminal) {
  return run_alone(pop1_reduce_plus_stackshift_wave, AdvanceRoad::Pop1ReducePlusStackShiftWave, table, frontier,
                   terminal);
}

std::optional<ParserGss> try_advance_single_alt_pop1_common_suffix_stackshift_wave(const GLRTable& table,
                                                                                   const ParserGss& frontier,
                                                                                   std::uint32_t terminal) {
  return run_alone(single_alt_pop1_common_suffix_wave, AdvanceRoad::SingleAltPop1CommonSuffixWave, table, frontier,
                   terminal);
}

std::optional<ParserGss> try_advance_specialized_wave(const GLRTable& table, const ParserGss& frontier,
                                                      std::uint32_t terminal) {
  const auto acting = acting_tops(table, frontier, terminal);
  if (!acting) return std::nullopt;
  constexpr std::pair<WaveOfActingTops, AdvanceRoad> kCounted[] = {
      {single_active_pop1_reduce_wave, AdvanceRoad::SingleActivePop1ReduceWave},
      {pop1_common_base_reduce_wave, AdvanceRoad::Pop1CommonBaseReduceWave},
      {mixed_top_pop1_shift_reduce_wave, AdvanceRoad::MixedTopPop1ShiftReduceWave},
  };
  for (const auto& [wave, road] : kCounted) {
    if (auto out = counted(road, [&] { return wave(table, frontier, *acting, terminal); })) return out;
  }
  // Counts its stages itself. Its second stage is the common-suffix wave,
  // which would only decline again if tried on its own at the end.
  if (auto out = pop1_stackshift_shift_wave(table, frontier, *acting, terminal)) return out;
  return counted(AdvanceRoad::Pop1ReducePlusStackShiftWave,
                 [&] { return pop1_reduce_plus_stackshift_wave(table, frontier, *acting, terminal); });
}

}  // namespace quenlor::glr
