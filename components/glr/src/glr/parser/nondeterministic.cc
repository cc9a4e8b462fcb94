// Nondeterministic advance: the general GLR step, in waves.
//
// A wave takes the frontier (the stacks that still have to see the
// terminal), looks up each top state's action once, sends every stack that
// can take the terminal into the successor, and turns every reduction into
// branches (one per exposed state with a goto), each pushed with its goto
// and carried on by the deterministic advance. Branches that stop before
// consuming the terminal, at a split, an acceptance or a branching floor,
// form the next wave's frontier. Frontier and successor are single merged
// graphs, so a top state reached along several routes is isolated once per
// wave and equal stacks share their nodes.
//
// A stack that an earlier wave of the same step already ran, with an
// accumulator covering its own, would only repeat that wave's work: it is
// left out of the next frontier (where frontier and ran stacks each carry one
// accumulator, the common case). Stacks reduced to different heights then
// meet once: a rule like S -> S S reduces stacks of every height, and each
// frontier after the first holds only stacks already run, so the step takes
// a few waves instead of one per height. The loop ends when a wave leaves no
// frontier; reductions that keep producing new stacks without a shift are
// cut off by the advance budget. Where that subtraction keeps taking
// nothing away (a deep ambiguous run, lowered a frame or two per wave),
// batches of waves run without it and are checked disjoint once, in pairs.
//
// Before each wave the frontier is offered to the wave shapes (waves.cc),
// whose batch operations finish the whole advance of a common frontier at
// once; all but the lone stack-shifting top are behind
// QUENLOR_ENABLE_NONDET_WAVE_SPECIALIZATIONS.
#include <exception>
#include <string>

#include "glr/parser/engine.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

template <typename Sink>
struct Wave {
  const GLRTable& table;
  std::uint32_t terminal;
  GssUnion& successor;
  GssUnion& pending;
  Sink& sink;

  // Counts one merge of an applied action (the profiled step only).
  void merged() {
    if constexpr (Sink::kOn) ++sink.profile.n_nondet_merges;
  }

  void shift(const ParserGss& stacks, ShiftTarget target) {
    successor.add((target.replace ? stacks.popn(1) : stacks).push(target.target));
    merged();
  }

  void reduce(const ParserGss& stacks, std::uint32_t lhs_nt, std::uint32_t pop_len) {
    for (ReduceBranch& branch : reduce_branches_from_isolated(table.goto_, stacks, lhs_nt, pop_len)) {
      if constexpr (Sink::kOn) ++sink.profile.n_nondet_reduce_ops;
      AdvancedBranch out = advance_reduce_branch(table, std::move(branch.stacks), branch.target, branch.replace, terminal);
      const bool completed = out.completed;
      (completed ? successor : pending).add(std::move(out).into_gss());
      merged();
    }
  }

  void run(const ParserGss& frontier) {
    for (std::uint32_t state : children_keys(*frontier.top())) {
      const Action* action = state < table.action.size() ? table.action[state].get(terminal) : nullptr;
      if constexpr (Sink::kOn) {
        ++sink.profile.n_nondet_branches;
        if (sink.tracing()) {
          sink.profile.trace->nondet_waves.back().branches.push_back(
              trace_action_summary(table, state, frontier.isolate(state), action));
        }
        if (action != nullptr) ++sink.profile.n_nondet_isolates;
      }
      if (action == nullptr) continue;
      ParserGss isolated = frontier.isolate(state);
      switch (action->kind()) {
        case Action::kShift: {
          const auto& s = *action->as<action::Shift>();
          shift(isolated, ShiftTarget{s.target, s.replace});
          continue;
        }
        case Action::kStackShifts:
          successor.add(apply_stack_shifts(isolated, action->as<action::StackShifts>()->shifts));
          merged();
          continue;
        case Action::kGuardedStackShifts: {
          const auto& shifts = action->as<action::GuardedStackShifts>()->shifts;
          const GuardedShiftCellIndex* index = guarded_shift_cell(table, state, terminal);
          if (auto flat = isolated.try_virtual_stack()) {
            successor.add(apply_guarded_stack_shifts_from_vstack(std::move(*flat), shifts, index));
          } else {
            successor.add(apply_guarded_stack_shifts(isolated, shifts, index));
          }
          merged();
          continue;
        }
        case Action::kReplaceShifts:
          successor.add(apply_replace_shifts(isolated, action->as<action::ReplaceShifts>()->list()));
          merged();
          continue;
        case Action::kReduce: {
          const auto& r = *action->as<action::Reduce>();
          reduce(isolated, r.lhs_nt, r.pop_len);
          continue;
        }
        case Action::kSplit:
        case Action::kAccept:
        case Action::kSkip:
          break;
      }
      ParserGss attempt = isolated;
      [[maybe_unused]] const std::uint64_t attempt_start = Sink::kOn ? monotonic_ns() : 0;
      const bool finished = advance_deterministically(table, attempt, terminal);
      if constexpr (Sink::kOn) sink.profile.nondet_det_ns += monotonic_ns() - attempt_start;
      if (finished) {
        successor.add(std::move(attempt));
        merged();
        continue;
      }
      if (action->kind() == Action::kSkip) {
        // No flat view: the stacks take the terminal unchanged all the same.
        successor.add(std::move(isolated));
        continue;
      }
      const auto* split = action->as<action::Split>();
      if (split == nullptr) continue;  // Accept consumes nothing.
      if (auto target = effective_split_shift(table, state, terminal, *split)) shift(isolated, *target);
      for (const ReducePair& r : split->reduces) reduce(isolated, r.lhs_nt, r.pop_len);
    }
  }
};

// The stacks of `pending` not already among `ran` with an accumulator that
// covers theirs; `pending` itself where either graph has several
// accumulators.
ParserGss without_stacks_ran(const ParserGss& pending, const ParserGss& ran) {
  if (pending.is_empty() || ran.is_empty() || !pending.top()->is_interface() || !ran.top()->is_interface()) {
    return pending;
  }
  const auto& wanted = pending.top()->interface();
  const auto& done = ran.top()->interface();
  if (!done.acc.subsumes(wanted.acc)) return pending;
  LowerPtr rest = lower_difference(wanted.lower, done.lower);
  if (rest == wanted.lower) return pending;
  if (lower_holds_no_stack(*rest)) return ParserGss();
  return ParserGss(new_interface<DisallowAlternatives>(std::move(rest), wanted.acc));
}

// Whether `g` is one interface under `acc`: the roads that unite waves
// keep every graph they build under the frontier's one accumulator.
bool under_accumulator(const ParserGss& g, const DisallowAlternatives& acc) {
  return !g.is_empty() && g.top()->is_interface() && g.top()->interface().acc == acc;
}
bool empty_or_under(const ParserGss& g, const DisallowAlternatives& acc) {
  return g.is_empty() || under_accumulator(g, acc);
}

// {R E^i : i = 0..n} for R = `under` (lower_chain_ladder), under the
// chain's one accumulator; none where the ladder does not fit.
std::optional<ParserGss> chain_ladder(const ParserGss& under, std::uint32_t frame, std::size_t n,
                                      const DisallowAlternatives& acc) {
  if (!under_accumulator(under, acc)) return std::nullopt;
  LowerPtr levels = lower_chain_ladder(under.top()->interface().lower, frame, n);
  if (!levels) return std::nullopt;
  return ParserGss(new_interface<DisallowAlternatives>(std::move(levels), acc));
}

// Frames a run needs before its waves are united at once.
constexpr std::size_t kChainMinFrames = 8;

// A frontier of one stack [R, E^m, T], the E's and T in its top segment,
// whose top T splits on the terminal into at most a shift and one
// reduction that takes one E from under T: the loop would run
// a wave per E, each uniting a stack as deep as the run into the successor
// and into `ran` and subtracting one from the other, m times the depth in
// all. The waves of [R, E^j, T] for j = m down to 2 are united at once
// instead, level by level up from R, and the loop goes on from [R, E, T].
// An advance is a function of the stack set and, with one accumulator
// throughout, a set has one graph, so the successor is the same; the budget
// is charged every wave. Where no stack of the chain was run before, each of
// those waves holds the stacks over R's shortest, so the loop would run them
// all. False (nothing changed) for any other frontier.
bool skip_reduction_chain(const GLRTable& table, std::uint32_t terminal, ParserGss& frontier,
                          ParserGss& successor, ParserGss& ran, WorkBudget& budget) {
  if (frontier.is_empty() || !frontier.top()->is_interface()) return false;
  const auto& face = frontier.top()->interface();
  if (!face.lower->is_segment()) return false;
  const DynStackVec& values = face.lower->segment().values;
  if (values.size() < kChainMinFrames + 1) return false;
  const std::uint32_t top = values.top();
  const Action* action = top < table.action.size() ? table.action[top].get(terminal) : nullptr;
  if (action == nullptr || action->kind() != Action::kSplit) return false;
  const auto& split = *action->as<action::Split>();
  if (split.accept || split.reduces.size() != 1) return false;
  const std::uint32_t frame = values.at(values.size() - 2);
  const GotoTarget* go = frame < table.goto_.size() ? table.goto_[frame].get(split.reduces[0].lhs_nt) : nullptr;
  // Popping (E, T) and pushing T, or popping T and putting T in E's place:
  // either takes one E away.
  const std::uint32_t pop_len = split.reduces[0].pop_len;
  if (go == nullptr || go->target != top || pop_len != (go->replace ? 1u : 2u)) return false;
  if (!empty_or_under(successor, face.acc) || !empty_or_under(ran, face.acc)) return false;
  std::size_t m = 0;
  bool at_top = true;
  values.for_each_value_top_first([&](std::uint32_t v) {
    if (at_top) {
      at_top = false;
      return true;
    }
    if (v != frame) return false;
    ++m;
    return true;
  });
  if (m < kChainMinFrames) return false;
  const ParserGss under = frontier.popn(static_cast<std::int64_t>(m) + 1);
  // {R E^i : i = 0..m-2}, one level per frame.
  std::optional<ParserGss> ladder;
  if (step_settings().nondet_chain_ladders) ladder = chain_ladder(under, frame, m - 2, face.acc);
  ParserGss levels = ladder ? *std::move(ladder) : under;
  if (!ladder) {
    for (std::size_t k = 2; k < m; ++k) levels = under.merge(levels.push(frame));
  }
  const ParserGss chain = levels.push(frame).push(frame);
  ParserGss ran_part = chain.push(top);
  // A wave whose stacks were all run earlier in the step ends the loop
  // there, so the budget would be charged for fewer waves: only a chain no
  // stack of which was run yet is taken.
  if (!ran.is_empty() && lower_difference(ran_part.top()->interface().lower, ran.top()->interface().lower) !=
                             ran_part.top()->interface().lower) {
    return false;
  }
  // The loop charged the wave of [R, E^m, T]; these are those down to
  // [R, E^2, T].
  budget.spend(m - 2);
  if (const std::optional<ShiftTarget> shift = effective_split_shift(table, top, terminal, split)) {
    merge_into(successor, (shift->replace ? chain : ran_part).push(shift->target));
  }
  merge_into(ran, std::move(ran_part));
  frontier = without_stacks_ran(under.push(frame).push(top), ran);
  return true;
}

// A top whose wave sends nothing on: the terminal ends its stacks or
// shifts them.
bool sends_nothing_on(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  const Action* action = action_of(table, state, terminal);
  return action == nullptr || action->kind() == Action::kShift;
}

// Whether the node is a segment whose top `n` values are all `frame`.
bool starts_with_frames(const LowerNode& node, std::uint32_t frame, std::size_t n) {
  if (!node.is_segment() || node.segment().values.size() < n) return false;
  std::size_t seen = 0;
  node.segment().values.for_each_value_top_first([&](std::uint32_t v) {
    if (v != frame) return false;
    return ++seen < n;
  });
  return seen >= n;
}

// Unites `parts` from the last to the first, in pairs of equal counts
// (GssUnion). A run's waves send on stacks that sit a frame apart and
// branch beside the run at every level, so a part shares no node with the
// union of those below it at its own depths: folded one by one, every
// union is as deep as the run.
ParserGss unite_bottom_up(std::vector<ParserGss>& parts) {
  ParserGss all;
  GssUnion into(all);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) into.add(std::move(*it));
  into.finish();
  parts.clear();
  return all;
}

// One wave's successor part and what it sends on, apart from the loop's
// successor: the batches unite them later.
struct WaveParts {
  ParserGss shifted;
  ParserGss sent;
};
template <typename Sink>
WaveParts run_wave_apart(const GLRTable& table, std::uint32_t terminal, const ParserGss& frontier, Sink& sink) {
  WaveParts parts;
  GssUnion into_shifted(parts.shifted);
  GssUnion into_sent(parts.sent);
  Wave<Sink>{table, terminal, into_shifted, into_sent, sink}.run(frontier);
  into_shifted.finish();
  into_sent.finish();
  return parts;
}

// A frontier of one top T that sends stacks on, beside tops that shift or
// end, where T splits into at most a shift and one reduction popping
// (E, T) that E's goto brings back to T, every T stack having E under T:
// [X_0, E, T]. The E-children X_1, X_2, ... of X_0 make a run whose levels
// also branch to other values (side stacks, which the reduction sends to
// other tops), so skip_reduction_chain does not take it. Wave w of the loop
// then runs [X_w, E, T] and the side stacks the wave before sent on,
// unites a stack set as deep as the run into the successor and into `ran`,
// and subtracts `ran` from what it sends on: the depth once per wave. Here
// each wave runs what the wave before sent on, whole, and the waves' parts
// are united once, bottom-up, at the end.
//
// That is the loop's wave as long as no earlier wave and no stack run
// before held a stack of [X_w, E, T]: the batch takes the most levels from
// X_0 down that are pairwise disjoint and share no stack with `ran`
// (checked bottom-up, each level against the union of those below it). A side stack the loop would leave out was run
// before: its shift is in the successor already and it sends nothing on.
// Each wave's output is checked against the predicted next level; after
// the last of those levels, or where the output differs, sends a top that
// acts otherwise, or reaches a level that starts with a run of E's, the
// batch ends after that wave with the loop's own state: the successor and
// `ran` of the waves run and the frontier the loop subtracts. The budget
// is charged before each wave as the loop charges it, so a refusal comes
// at the same wave. False (nothing changed) where the frontier does not
// fit.
template <typename Sink>
bool run_ladder_waves(const GLRTable& table, std::uint32_t terminal, ParserGss& frontier, ParserGss& successor,
                      ParserGss& ran, WorkBudget& budget, Sink& sink) {
  if (frontier.is_empty() || !frontier.top()->is_interface()) return false;
  const auto& face = frontier.top()->interface();
  if (face.lower->is_segment()) return false;  // skip_reduction_chain's shape, or one top
  std::optional<std::uint32_t> sending;
  for (std::uint32_t state : children_keys(*frontier.top())) {
    if (sends_nothing_on(table, state, terminal)) continue;
    if (sending) return false;
    sending = state;
  }
  if (!sending) return false;
  const std::uint32_t top = *sending;
  // T reduces (E, T) alone, or splits into that and at most a shift.
  const Action* action = action_of(table, top, terminal);
  std::optional<ReducePair> reduction;
  if (action->kind() == Action::kReduce) {
    const auto& r = *action->as<action::Reduce>();
    reduction = ReducePair{r.lhs_nt, r.pop_len};
  } else if (action->kind() == Action::kSplit) {
    const auto& split = *action->as<action::Split>();
    if (!split.accept && split.reduces.size() == 1) reduction = split.reduces[0];
  }
  if (!reduction || reduction->pop_len != 2) return false;
  const std::uint32_t lhs = reduction->lhs_nt;
  if (!empty_or_under(successor, face.acc) || !empty_or_under(ran, face.acc)) return false;
  const ParserGss framed = frontier.isolate(top).popn(1);
  const std::optional<std::uint32_t> frame = framed.single_top_value();
  if (!frame) return false;
  const GotoTarget* go = *frame < table.goto_.size() ? table.goto_[*frame].get(lhs) : nullptr;
  if (go == nullptr || go->target != top || go->replace) return false;
  const auto lower_of = [](const ParserGss& g) { return g.top()->interface().lower; };

  // The run's levels X_0, X_1, ... down E-children.
  std::vector<ParserGss> levels;
  levels.push_back(framed.popn(1));
  enum class Level { kAdded, kLast, kMisfit };
  const auto add_level = [&] {
    const ParserGss& x = levels.back();
    if (!under_accumulator(x, face.acc)) return Level::kMisfit;
    bool has_frame = false;
    for (std::uint32_t value : children_keys(*x.top())) has_frame = has_frame || value == *frame;
    if (!has_frame) return Level::kLast;
    levels.push_back(x.isolate(*frame).popn(1));
    return Level::kAdded;
  };
  if (add_level() != Level::kAdded) return false;
  // Most frontiers that fail, fail here: the first two levels meet. Each
  // wave of such an advance asks for the pair one level below the last
  // wave's, so the probe does not walk the run.
  if (lower_difference(lower_of(levels[0]), lower_of(levels[1])) != lower_of(levels[0])) return false;

  std::vector<ParserGss> shifted;  // each wave's successor part
  std::vector<ParserGss> sent;     // what each wave but the last sends on
  ParserGss pending;
  const auto run_wave = [&](const ParserGss& current) {
    WaveParts parts = run_wave_apart(table, terminal, current, sink);
    pending = std::move(parts.sent);
    if (!parts.shifted.is_empty()) shifted.push_back(std::move(parts.shifted));
  };
  // Whether the last wave sent on the run's level `next` under (E, T),
  // beside tops that send nothing on.
  const auto sends_level = [&](std::size_t next) {
    if (pending.is_empty() || !pending.top()->is_interface()) return false;
    bool next_has_top = false;
    for (std::uint32_t state : children_keys(*pending.top())) {
      if (state == top) {
        next_has_top = true;
      } else if (!sends_nothing_on(table, state, terminal)) {
        return false;
      }
    }
    if (!next_has_top) return false;
    if (lower_of(pending.isolate(top)) != lower_of(levels[next].push(*frame).push(top))) return false;
    // Over a level that starts with a run of E's, the loop's frontier may
    // be the reduction chain's segment; over any other, its top segment
    // holds too few E's under T for skip_reduction_chain.
    return !starts_with_frames(*lower_of(levels[next]), *frame, kChainMinFrames - 1);
  };
  // The loop's state after the last wave run: its successor parts; in
  // `ran`, every frontier, which is what the wave before sent on less what
  // was run already; and its pending less `ran` as the next frontier.
  const auto finish = [&] {
    merge_into(successor, unite_bottom_up(shifted));
    merge_into(ran, std::move(frontier));
    merge_into(ran, unite_bottom_up(sent));
    frontier = without_stacks_ran(pending, ran);
    return true;
  };

  // Wave 0 runs the frontier as the loop's own wave would, so it goes
  // first: a frontier whose wave sends on another set than level 1 ends
  // after it without walking the run or checking its levels, which would
  // cost more than the wave (one such frontier per wave of the advance).
  run_wave(frontier);
  if (!sends_level(1)) return finish();
  for (Level added = Level::kAdded; added == Level::kAdded;) {
    added = add_level();
    if (added == Level::kMisfit) return finish();
  }
  // Whether levels 0..k are pairwise disjoint and none holds a stack run
  // before. Each level is checked against the union of those below it,
  // built bottom-up, where each step's pair one level down is the step
  // before it; true for more levels holds for fewer.
  const auto disjoint_to = [&](std::size_t k) {
    LowerPtr below = lower_of(levels[k]);
    for (std::size_t w = k; w-- > 0;) {
      const LowerPtr level = lower_of(levels[w]);
      if (lower_difference(level, below) != level) return false;
      below = merge_lower(level, below);
    }
    if (ran.is_empty()) return true;
    const ParserGss run =
        ParserGss(new_interface<DisallowAlternatives>(std::move(below), face.acc)).push(*frame).push(top);
    return lower_difference(lower_of(run), lower_of(ran)) == lower_of(run);
  };
  // The most levels that hold: the loop runs each of them as it is.
  std::size_t last = levels.size() - 1;
  if (!disjoint_to(last)) {
    std::size_t holds = 0;
    while (holds + 1 < last) {
      const std::size_t mid = holds + (last - holds) / 2;
      if (disjoint_to(mid)) {
        holds = mid;
      } else {
        last = mid;
      }
    }
    last = holds;
  }
  if (last + 1 < kChainMinFrames) return finish();
  levels.resize(last + 1);
  sent.push_back(pending);
  for (std::size_t w = 1;; ++w) {
    budget.spend();
    run_wave(sent.back());
    if (w + 1 >= levels.size() || !sends_level(w + 1)) break;
    sent.push_back(pending);
  }
  return finish();
}

// A union of stack sets that checks them pairwise disjoint as it goes,
// uniting in pairs of equal counts (as GssUnion does): consecutive waves'
// frontiers sit a level or two apart in one run, so each pair meets, a
// level down, the pair the pair before it met, and the caches answer it.
// Folded one by one, every union and every check would be as deep as the
// run.
class DisjointUnion {
 public:
  // False once two of the sets added share a stack.
  bool add(LowerPtr set) {
    std::size_t count = 1;
    while (disjoint_ && !runs_.empty() && runs_.back().second == count) {
      set = unite(std::move(runs_.back().first), std::move(set));
      count += runs_.back().second;
      runs_.pop_back();
    }
    runs_.emplace_back(std::move(set), count);
    return disjoint_;
  }
  // The union of every set added, or null where two share a stack.
  LowerPtr finish() {
    LowerPtr all;
    while (disjoint_ && !runs_.empty()) {
      all = all ? unite(std::move(runs_.back().first), std::move(all)) : std::move(runs_.back().first);
      runs_.pop_back();
    }
    return disjoint_ ? all : LowerPtr();
  }

 private:
  LowerPtr unite(LowerPtr earlier, LowerPtr later) {
    if (lower_difference(earlier, later) != earlier) {
      disjoint_ = false;
      return earlier;
    }
    return merge_lower(earlier, later);
  }
  bool disjoint_ = true;
  std::vector<std::pair<LowerPtr, std::size_t>> runs_;
};

// Whether a top of the frontier takes the terminal by stack shifts: the
// loop offers such a frontier to the lone stack-shifting top's batch,
// which the waves run here would not.
bool has_stack_shifting_top(const GLRTable& table, const ParserGss& frontier, std::uint32_t terminal) {
  for (std::uint32_t state : children_keys(*frontier.top())) {
    const Action* action = action_of(table, state, terminal);
    if (action != nullptr && action->kind() == Action::kStackShifts) return true;
  }
  return false;
}

// Runs up to `waves` of the loop's waves from `frontier` without
// subtracting `ran` from what each sends on, and keeps them where the
// subtraction would have taken nothing away: where the frontiers run are
// pairwise disjoint and share no stack with `ran`, the loop's frontier at
// each wave is what the wave before sent on, whole, so these are the
// loop's waves. The loop would pay, every wave, a union into the successor,
// a union into `ran` and a difference, each as deep as the stacks, though
// on a deep ambiguous run they add and take away nothing; here the waves'
// parts are united and checked once, in pairs. On success the state is the
// loop's after the last wave run: its successor and `ran`, and what that
// wave sent on less `ran` as the frontier. The waves are cut to what the
// budget has left, and those past the first (which the loop charged) are
// charged once they are kept, so that no refusal comes from here. False
// with nothing changed where the frontier does not fit, the frontiers meet,
// or a wave raises: the loop then runs those waves itself and refuses where
// it refuses.
template <typename Sink>
bool run_unsubtracted_waves(const GLRTable& table, std::uint32_t terminal, ParserGss& frontier,
                            ParserGss& successor, ParserGss& ran, WorkBudget& budget, Sink& sink,
                            std::size_t waves) {
  if (frontier.is_empty() || !frontier.top()->is_interface() || ran.is_empty()) return false;
  const DisallowAlternatives acc = frontier.top()->interface().acc;
  if (!under_accumulator(ran, acc) || !empty_or_under(successor, acc)) return false;
  waves = std::min<std::uint64_t>(waves, budget.left() + 1);
  if (waves < 2) return false;
  std::vector<ParserGss> shifted;  // each wave's successor part
  DisjointUnion run;
  ParserGss current = frontier;
  std::size_t charged = 0;
  try {
    for (std::size_t w = 0; w < waves; ++w) {
      if (w > 0) {
        if (!under_accumulator(current, acc) || has_stack_shifting_top(table, current, terminal)) break;
        ++charged;
      }
      if (!run.add(current.top()->interface().lower)) return false;
      WaveParts parts = run_wave_apart(table, terminal, current, sink);
      if (!parts.shifted.is_empty()) shifted.push_back(std::move(parts.shifted));
      current = std::move(parts.sent);
      if (current.is_empty()) break;
    }
    LowerPtr all = run.finish();
    if (!all) return false;
    const LowerPtr& done = ran.top()->interface().lower;
    if (lower_difference(all, done) != all) return false;
    budget.spend(charged);
    merge_into(successor, unite_bottom_up(shifted));
    ran = ParserGss(new_interface<DisallowAlternatives>(merge_lower(done, all), acc));
    frontier = without_stacks_ran(current, ran);
    return true;
  } catch (const InternalInvariantViolation&) {
    throw;
  } catch (const Abort&) {
    return false;
  }
}

// When the loop tries the unsubtracted batch: after so many waves in a row
// whose subtraction took nothing away, first as many waves as kFirstBatch,
// twice as many after each batch kept, half after each refused, none once
// it falls under kFirstBatch.
struct UnsubtractedBatches {
  static constexpr std::size_t kQuietWaves = 4;
  static constexpr std::size_t kFirstBatch = 16;
  static constexpr std::size_t kMostBatch = 1024;
  std::size_t quiet = 0;
  std::size_t next = kFirstBatch;

  bool due() const { return quiet >= kQuietWaves && next >= kFirstBatch; }
  void kept() {
    quiet = 0;
    next = std::min(2 * next, kMostBatch);
  }
  void refused() {
    quiet = 0;
    next /= 2;
  }
};

// The roads that take several waves at once.
struct UnitedWaves {
  bool chains = false;
  bool ladders = false;
  bool unsubtracted = false;

  // Those the settings leave on; none for the profiled advance, which
  // counts every wave it runs.
  static UnitedWaves from_settings() {
    return {step_settings().nondet_reduction_chains, step_settings().nondet_ladder_waves,
            step_settings().nondet_unsubtracted_waves};
  }
};

// The wave loop, charging `budget` one step per wave.
template <typename Sink>
ParserGss run_waves(const GLRTable& table, ParserGss stacks, std::uint32_t terminal, Sink& sink, WorkBudget& budget,
                    UnitedWaves united) {
  ParserGss successor;
  ParserGss ran;
  ParserGss frontier = std::move(stacks);
  const bool specialized = nondet_wave_specializations_enabled();
  // The ladder batch leaves the wave shapes' frontiers to them.
  const bool ladders = united.ladders && !specialized;
  const bool unsubtracted = united.unsubtracted && !specialized;
  UnsubtractedBatches batches;
  while (!frontier.is_empty()) {
    budget.spend();
    if constexpr (Sink::kOn) {
      if (sink.tracing()) {
        const auto tops = children_keys(*frontier.top());
        sink.profile.trace->nondet_waves.push_back(
            AdvanceTraceWave{sink.profile.n_nondet_waves, std::vector<std::uint32_t>(tops.begin(), tops.end()), {}});
      }
      ++sink.profile.n_nondet_waves;
    }
    // A frontier of a batchable shape finishes the advance at once.
    std::optional<ParserGss> rest = try_advance_single_active_pop1_stackshift_wave(table, frontier, terminal);
    if (!rest && specialized) rest = try_advance_specialized_wave(table, frontier, terminal);
    if (rest) {
      if constexpr (Sink::kOn) {
        // A batched wave is recorded as one step per top state.
        for (std::uint32_t state : children_keys(*frontier.top())) {
          ++sink.profile.n_nondet_branches;
          if (sink.tracing()) {
            sink.profile.trace->nondet_waves.back().branches.push_back(
                trace_action_summary(table, state, frontier.isolate(state), action_of(table, state, terminal)));
          }
        }
        ++sink.profile.n_nondet_merges;
      }
      merge_into(successor, *std::move(rest));
      break;
    }
    if (united.chains && skip_reduction_chain(table, terminal, frontier, successor, ran, budget)) continue;
    if (ladders && run_ladder_waves(table, terminal, frontier, successor, ran, budget, sink)) continue;
    if (unsubtracted && batches.due()) {
      if (run_unsubtracted_waves(table, terminal, frontier, successor, ran, budget, sink, batches.next)) {
        batches.kept();
        continue;
      }
      batches.refused();
    }
    ParserGss pending;
    GssUnion into_successor(successor);
    GssUnion into_pending(pending);
    Wave<Sink>{table, terminal, into_successor, into_pending, sink}.run(frontier);
    into_successor.finish();
    into_pending.finish();
    merge_into(ran, std::move(frontier));
    frontier = without_stacks_ran(pending, ran);
    // without_stacks_ran gives `pending` itself where it takes nothing away.
    batches.quiet = !frontier.is_empty() && frontier.top() == pending.top() ? batches.quiet + 1 : 0;
  }
  return successor;
}

// Under one accumulator a stack set has one canonical lower node.
bool same_successor(const ParserGss& a, const ParserGss& b) {
  if (a.is_empty() || b.is_empty()) return a.is_empty() == b.is_empty();
  if (a.top()->is_interface() && b.top()->is_interface()) {
    const auto& x = a.top()->interface();
    const auto& y = b.top()->interface();
    if (x.acc == y.acc && x.lower == y.lower) return true;
  }
  return upper_equal(*a.top(), *b.top());
}

// One run of the waves: its successor, or the refusal it raised, and the
// waves it charged.
struct WaveRun {
  ParserGss out;
  std::exception_ptr error;
  std::string message;
  std::uint64_t steps = 0;
};

WaveRun run_waves_caught(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal,
                         UnitedWaves united) {
  WaveRun run;
  WorkBudget budget(BudgetKind::Advance);
  NoAdvanceProfile none;
  try {
    run.out = run_waves(table, stacks, terminal, none, budget, united);
  } catch (const Abort& e) {
    run.error = std::current_exception();
    run.message = e.message();
  }
  run.steps = budget.used();
  return run;
}

// The advance with every multi-wave road, checked against the plain loop:
// a road that unites waves must leave the same set and charge the waves the
// loop runs, or refuse where it refuses.
ParserGss advance_checked_against_loop(const GLRTable& table, ParserGss stacks, std::uint32_t terminal) {
  WaveRun fast = run_waves_caught(table, stacks, terminal, UnitedWaves::from_settings());
  count_wave_steps(fast.steps);
  const WaveRun loop = run_waves_caught(table, stacks, terminal, UnitedWaves{});
  std::string differs;
  if (fast.message != loop.message) {
    differs = "refusal \"" + fast.message + "\" against \"" + loop.message + "\"";
  } else if (fast.steps != loop.steps) {
    differs = std::to_string(fast.steps) + " waves charged against " + std::to_string(loop.steps);
  } else if (!same_successor(fast.out, loop.out)) {
    differs = "another successor";
  }
  if (!differs.empty()) {
    fail_internal_invariant("the general advance's united waves differ from its wave loop: " + differs);
  }
  if (fast.error) std::rethrow_exception(fast.error);
  return std::move(fast.out);
}

}  // namespace

template <typename Sink>
ParserGss advance_nondeterministically_with(const GLRTable& table, ParserGss stacks, std::uint32_t terminal,
                                            Sink& sink) {
  if constexpr (!Sink::kOn) {
    if (step_settings().assert_nondet_waves_exact) {
      return advance_checked_against_loop(table, std::move(stacks), terminal);
    }
  }
  WorkBudget budget(BudgetKind::Advance);
  // The waves' own charge, apart from the budgets of the reductions run
  // inside them: what a road that takes several waves at once must charge
  // as the loop does.
  struct CountWaves {
    const WorkBudget& budget;
    ~CountWaves() { count_wave_steps(budget.used()); }
  } count_waves{budget};
  return run_waves(table, std::move(stacks), terminal, sink, budget,
                   Sink::kOn ? UnitedWaves{} : UnitedWaves::from_settings());
}
template ParserGss advance_nondeterministically_with(const GLRTable&, ParserGss, std::uint32_t, NoAdvanceProfile&);
template ParserGss advance_nondeterministically_with(const GLRTable&, ParserGss, std::uint32_t, AdvanceProfileSink&);

ReduceSources reduce_sources_from_isolated(const ParserGss& stacks, std::uint32_t pop_len) {
  ReduceSources sources;
  const ParserGss popped = stacks.popn(pop_len);
  if (popped.is_empty()) return sources;
  if (auto single = popped.single_top_value()) {
    sources.emplace_back(*single, popped.isolate(*single));
    return sources;
  }
  for (std::uint32_t state : children_keys(*popped.top())) sources.emplace_back(state, popped.isolate(state));
  return sources;
}

ReduceBranches reduce_branches_from_isolated(const std::vector<GotoRow>& gotos, const ParserGss& stacks,
                                             std::uint32_t lhs_nt, std::uint32_t pop_len) {
  ReduceBranches branches;
  if (auto flat = stacks.try_virtual_stack(); flat && flat->pop(pop_len) == 0) {
    const auto exposed = vstack_top(*flat);
    const GotoTarget* go = exposed && *exposed < gotos.size() ? gotos[*exposed].get(lhs_nt) : nullptr;
    if (go != nullptr) {
      branches.push_back(ReduceBranch{std::move(*flat).into_gss(), go->target, go->replace});
      return branches;
    }
  }
  for (auto& [state, source] : reduce_sources_from_isolated(stacks, pop_len)) {
    if (state >= gotos.size()) continue;
    if (const GotoTarget* go = gotos[state].get(lhs_nt)) {
      branches.push_back(ReduceBranch{std::move(source), go->target, go->replace});
    }
  }
  return branches;
}

AdvancedBranch advance_reduce_branch(const GLRTable& table, ParserGss stacks, std::uint32_t target, bool replace,
                                     std::uint32_t terminal) {
  if (auto flat = stacks.try_virtual_stack()) {
    if (replace) {
      flat->replace_top(target);
    } else {
      flat->push(target);
    }
    return advance_deterministically_from_vstack_raw(table, std::move(*flat), terminal);
  }
  ParserGss pushed = (replace ? stacks.popn(1) : stacks).push(target);
  const bool completed = advance_deterministically(table, pushed, terminal);
  return AdvancedBranch{std::move(pushed), completed};
}

std::optional<ShiftTarget> effective_pure_frontier_shift(const GLRTable& table, std::uint32_t state,
                                                         std::uint32_t terminal, const Action& action) {
  std::optional<ShiftTarget> shift = wave_pure_shift(action);
  // The frontier reads a plain shift's replace flag masked by forwarding:
  // a forwarded shift keeps the top.
  if (shift && action.kind() == Action::kShift && table.forwarded_shifts.contains({state, terminal})) {
    shift->replace = false;
  }
  return shift;
}

std::optional<ShiftTarget> effective_split_shift(const GLRTable& table, std::uint32_t state, std::uint32_t terminal,
                                                 const action::Split& split) {
  if (!split.shift) return std::nullopt;
  return effective_pure_frontier_shift(table, state, terminal, Action::shift(split.shift->target, split.shift->replace));
}

}  // namespace quenlor::glr
