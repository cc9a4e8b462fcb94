// The front door of the parser step: the dispatch that advances a
// configuration by one terminal, and the acceptance and admission entries.
//
// The dispatch tries the cheapest road first. When every stack shares one
// top state, an action that rewrites stacks directly is applied to the whole
// graph at once; a reducing shared top that stays shared through its
// reductions is advanced as one stack, and a one-symbol reduction of that top
// over a branching floor becomes a batch of gotos and a batch of shifts, and
// a reduction fanning out into a few branches that end alike is one of them.
// Then frontiers where every top shifts, or where reducing tops replace at
// once, are rewritten at their top level in one batch; one-symbol
// reductions beside guarded stack shifts are batched per top. A few short
// stacks of which some top reduces are advanced one by one, and a lone top
// whose stack shifts pop one becomes push runs below it.
// Otherwise the deterministic advance runs on a flat view; where it stops,
// the shift batch is tried once more and the general wave advance finishes
// the step from the stacks reduced so far. Every road gives the stacks of the
// reference advance (reference.h), which the switched-on checks compare
// after each step.
#include "glr/parser/engine.h"
#include "quenlor/glr/parser/reference.h"

namespace quenlor::glr {
namespace {

void run_assertions(std::uint8_t flags, const GLRTable& table, const ParserGss& input, std::uint32_t terminal,
                    const ParserGss& result) {
  if (flags & 2) assert_advance_matches_concrete_reference(table, input, terminal, result);
  if (flags & 1) assert_advance_distributes_over_concrete_paths(table, input, terminal, result);
}

// The single-top shortcut; none sends the step on to the general chain.
template <typename Sink>
std::optional<ParserGss> advance_single_top(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal,
                                            Sink& sink) {
  const auto top = stacks.single_exclusive_top_value();
  if (!top || *top >= table.action.size()) return std::nullopt;
  const Action* action = table.action[*top].get(terminal);
  if (action == nullptr) return std::nullopt;
  if constexpr (Sink::kOn) {
    if (sink.tracing()) {
      switch (action->kind()) {
        case Action::kShift:
        case Action::kReplaceShifts:
        case Action::kStackShifts:
        case Action::kGuardedStackShifts:
        case Action::kReduce:
          sink.profile.trace->det_steps.push_back(trace_action_summary(table, *top, stacks, action));
          break;
        default:
          break;
      }
    }
  }
  [[maybe_unused]] const std::uint64_t apply_start = Sink::kOn ? monotonic_ns() : 0;
  const auto applied = [&](ParserGss out) {
    if constexpr (Sink::kOn) sink.profile.stack_shift_apply_ns += monotonic_ns() - apply_start;
    return out;
  };
  switch (action->kind()) {
    case Action::kShift: {
      const auto& shift = *action->as<action::Shift>();
      if constexpr (Sink::kOn) sink.profile.pure_shift = true;
      return applied((shift.replace ? stacks.popn(1) : stacks).push(shift.target));
    }
    case Action::kReplaceShifts:
      return applied(apply_replace_shifts(stacks, action->as<action::ReplaceShifts>()->list()));
    case Action::kStackShifts:
      return applied(apply_stack_shifts(stacks, action->as<action::StackShifts>()->shifts));
    case Action::kGuardedStackShifts:
      return applied(apply_guarded_stack_shifts(stacks, action->as<action::GuardedStackShifts>()->shifts,
                                                guarded_shift_cell(table, *top, terminal)));
    default:
      return std::nullopt;
  }
}

bool shared_top_reduces(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal) {
  const auto top = stacks.single_exclusive_top_value();
  if (!top || *top >= table.action.size()) return false;
  const Action* action = table.action[*top].get(terminal);
  return action != nullptr && action->kind() == Action::kReduce;
}

// One road of the general chain: on the profiled step its time is kept in
// `stack_shift_apply_ns` when it delivers (a declined road costs only its
// own probe), and a shift-only road marks the step a pure shift.
template <typename Sink, typename Road>
std::optional<ParserGss> try_road(Sink& sink, bool shifts_only, Road&& road) {
  if constexpr (!Sink::kOn) {
    return road();
  } else {
    const std::uint64_t start = monotonic_ns();
    std::optional<ParserGss> out = road();
    if (out) {
      sink.profile.stack_shift_apply_ns += monotonic_ns() - start;
      if (shifts_only) sink.profile.pure_shift = true;
    }
    return out;
  }
}

}  // namespace

template <typename Sink>
ParserGss advance_stacks_core_with(const GLRTable& table, ParserGss stacks, std::uint32_t terminal, Sink& sink) {
  if (stacks.is_empty()) return stacks;
  [[maybe_unused]] const std::uint64_t fast_start = Sink::kOn ? monotonic_ns() : 0;
  const auto fast_path_done = [&] {
    if constexpr (Sink::kOn) sink.profile.fast_path_ns += monotonic_ns() - fast_start;
  };
  if (auto done = advance_single_top(table, stacks, terminal, sink)) {
    fast_path_done();
    count_road_hit(AdvanceRoad::SingleTop);
    return *std::move(done);
  }
  if (shared_top_reduces(table, stacks, terminal)) {
    if constexpr (Sink::kOn) {
      if (sink.tracing()) {
        const std::uint32_t top = *stacks.single_exclusive_top_value();
        sink.profile.trace->det_steps.push_back(
            trace_action_summary(table, top, stacks, table.action[top].get(terminal)));
      }
    }
    // A shared top that stays shared through its reductions is one stack
    // for the whole chain; a flat top run is cheaper on the flat advance.
    std::optional<ParserGss> done;
    if (!top_is_flat_run(stacks)) {
      done = try_road(sink, false, [&] { return try_advance_uniform_deterministic_frontier(table, stacks, terminal); });
    }
    // Several values below it: a few short stacks are cheaper walked one by
    // one than as a wave.
    if (!done && !single_predecessor_below_top(stacks, *stacks.single_exclusive_top_value())) {
      done = try_road(sink, false, [&] { return try_advance_bounded_concrete_paths(table, stacks, terminal); });
    }
    if (!done) {
      done = try_road(sink, false, [&] { return try_advance_single_top_pop1_reduce_frontier(table, stacks, terminal); });
    }
    // A few reduce branches that all end in one graph are that graph.
    if (!done) {
      done = try_road(sink, false, [&] { return try_collapse_small_reduce_fanout(table, stacks, terminal); });
    }
    if (done) {
      fast_path_done();
      return *std::move(done);
    }
  }
  fast_path_done();
  if (auto done = try_road(sink, true, [&] { return advance_pure_frontier_shifts(table, stacks, terminal); })) {
    return *std::move(done);
  }
  if (auto done = try_road(sink, false, [&] { return try_advance_mixed_top_replace_wave(table, stacks, terminal); })) {
    return *std::move(done);
  }
  // One flat top run is the deterministic advance's own case (and has one
  // top, which the wave shapes need two of).
  if (!top_is_flat_run(stacks)) {
    if (auto done = try_road(sink, false, [&] {
          return try_advance_pop1_reduce_guarded_stackshift_wave(table, stacks, terminal);
        })) {
      return *std::move(done);
    }
    if (auto done = try_road(sink, false, [&] { return try_advance_bounded_concrete_paths(table, stacks, terminal); })) {
      return *std::move(done);
    }
    if (auto done = try_road(sink, true, [&] {
          return try_advance_single_active_pop1_stackshift_wave(table, stacks, terminal);
        })) {
      return *std::move(done);
    }
  }
  [[maybe_unused]] const std::uint64_t det_start = Sink::kOn ? monotonic_ns() : 0;
  const bool finished = advance_deterministically_with(table, stacks, terminal, sink);
  if constexpr (Sink::kOn) {
    sink.profile.det_ns += monotonic_ns() - det_start;
    sink.profile.deterministic_finished = finished;
  }
  if (finished) {
    count_road_hit(AdvanceRoad::Deterministic);
    return stacks;
  }
  // The forced reductions done so far may have left a frontier of shifts.
  if (auto done = try_road(sink, true, [&] { return advance_pure_frontier_shifts(table, stacks, terminal); })) {
    return *std::move(done);
  }
  count_road_hit(AdvanceRoad::Nondeterministic);
  if constexpr (!Sink::kOn) {
    return advance_nondeterministically_with(table, std::move(stacks), terminal, sink);
  } else {
    sink.profile.nondeterministic_entered = true;
    const std::uint64_t nondet_start = monotonic_ns();
    ParserGss out = advance_nondeterministically_with(table, std::move(stacks), terminal, sink);
    sink.profile.nondet_ns += monotonic_ns() - nondet_start;
    return out;
  }
}
template ParserGss advance_stacks_core_with(const GLRTable&, ParserGss, std::uint32_t, NoAdvanceProfile&);
template ParserGss advance_stacks_core_with(const GLRTable&, ParserGss, std::uint32_t, AdvanceProfileSink&);

ParserGss advance_stacks_core(const GLRTable& table, ParserGss stacks, std::uint32_t terminal) {
  NoAdvanceProfile none;
  return advance_stacks_core_with(table, std::move(stacks), terminal, none);
}

ParserGss advance_stacks(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal) {
  ParserGss result = advance_stacks_with_control_closure(table, stacks, terminal);
  if (table.control_terminals.empty()) run_assertions(advance_assertion_flags(), table, stacks, terminal, result);
  return result;
}

ParserGss advance_stacks_owned(const GLRTable& table, ParserGss stacks, std::uint32_t terminal) {
  if (!table.control_terminals.empty()) return advance_stacks_with_control_closure(table, std::move(stacks), terminal);
  const std::uint8_t flags = advance_assertion_flags();
  if (flags == 0) return advance_stacks_core(table, std::move(stacks), terminal);
  const ParserGss input = stacks;
  ParserGss result = advance_stacks_core(table, std::move(stacks), terminal);
  run_assertions(flags, table, input, terminal, result);
  return result;
}

std::pair<ParserGss, AdvanceProfile> advance_stacks_profiled_core(const GLRTable& table, const ParserGss& stacks,
                                                                  std::uint32_t terminal) {
  AdvanceProfile profile;
  const std::uint64_t start = monotonic_ns();
  ParserGss input = stacks;
  profile.clone_ns = monotonic_ns() - start;
  if (!input.is_empty()) {
    profile.top_states = static_cast<std::uint32_t>(children_keys(*input.top()).size());
    profile.gss_depth = input.max_depth();
    if (auto view = input.try_virtual_stack()) profile.vstack_len = static_cast<std::uint32_t>(view->visible_depth());
  }
  if (advance_trace_enabled()) profile.trace.emplace();
  AdvanceProfileSink sink{profile};
  ParserGss out = advance_stacks_core_with(table, std::move(input), terminal, sink);
  profile.total_ns = monotonic_ns() - start;
  return {std::move(out), std::move(profile)};
}

std::pair<ParserGss, AdvanceProfile> advance_stacks_profiled(const GLRTable& table, const ParserGss& stacks,
                                                             std::uint32_t terminal) {
  if (!table.control_terminals.empty()) {
    auto [out, profile] = advance_stacks_profiled_core(table, control_closure(table, stacks), terminal);
    return {close_control_stacks(table, out), std::move(profile)};
  }
  auto result = advance_stacks_profiled_core(table, stacks, terminal);
  run_assertions(advance_assertion_flags(), table, stacks, terminal, result.first);
  return result;
}

bool stacks_finished(const GLRTable& table, const ParserGss& stacks, EndOfInputMemo* memo) {
  if (stacks.is_empty()) return false;
  if (table.control_terminals.empty()) return stacks_finished_control_closed(table, stacks, memo);
  return stacks_finished_control_closed(table, control_closure(table, stacks), memo);
}

bool stack_may_advance_on(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal) {
  if (table.control_terminals.empty()) return stack_may_advance_on_control_closed(table, stacks, terminal);
  return stack_may_advance_on_control_closed(table, control_closure(table, stacks), terminal);
}

bool stack_may_advance_on_any(const GLRTable& table, const ParserGss& stacks, const base::BitSet& terminals) {
  if (table.control_terminals.empty()) return stack_may_advance_on_any_control_closed(table, stacks, terminals);
  return stack_may_advance_on_any_control_closed(table, control_closure(table, stacks), terminals);
}

}  // namespace quenlor::glr
