// The direct-linear walk: one terminal per step, found on the fast
// transition table, applied to a flat view of the stack where the action
// allows; see commit.h.
#include <utility>

#include "quenlor/glr/gss/virtual_stack.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/profile.h"
#include "runtime/commit/tokenizer_scan.h"
#include "runtime/fast_transitions.h"

namespace quenlor::runtime::commit {
namespace {

using Step = DirectLinearStep;
using FlatView = glr::VirtualStack<glr::DisallowAlternatives>;

bool acts_on(const Constraint& constraint, const std::optional<std::uint32_t>& top,
             const std::optional<ActionableTerminals>& actionable, std::uint32_t terminal) {
  if (constraint.ignore_terminal == terminal) return true;
  if (top.has_value()) {
    const glr::GLRTable& table = lr_table(constraint);
    return *top < table.action.size() && table.action[*top].get(terminal) != nullptr;
  }
  return is_actionable_terminal(actionable, constraint, terminal);
}

}  // namespace

DirectLinearStep choose_direct_linear_step(const Constraint& constraint, const ParserGss& stacks,
                                           std::span<const std::uint8_t> bytes, std::uint32_t from,
                                           std::optional<std::uint32_t> top) {
  std::optional<ActionableTerminals> actionable;
  bool actionable_known = top.has_value();
  std::optional<std::uint32_t> candidate;
  std::size_t width = 0;
  std::uint32_t t = from;
  // A walk of single states is the lexer's own only where no state has
  // epsilon moves (an isolated start state has).
  const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
  if (tokenizer.state_has_epsilon_transitions(t)) return Step{};
  for (std::size_t p = 1; p <= bytes.size(); ++p) {
    const std::int32_t next = transition(constraint.tokenizer_fast_transitions, *constraint.tokenizer, t, bytes[p - 1]);
    if (next < 0) return candidate.has_value() ? Step{Step::Kind::Ended, 0, *candidate, width, false} : Step{};
    if (!actionable_known) {
      actionable = ActionableTerminals::from_gss(constraint, stacks);
      actionable_known = true;
    }
    t = static_cast<std::uint32_t>(next);
    if (tokenizer.state_has_epsilon_transitions(t)) return Step{};
    bool conflict = false;
    bool found_here = false;
    bool ignore_here = false;
    for (const std::uint32_t x : tokenizer.matched_terminals_slice(t)) {
      if (constraint.ignore_terminal == x) {
        ignore_here = true;
        continue;
      }
      if (!acts_on(constraint, top, actionable, x)) continue;
      if (candidate.has_value() && *candidate != x) {
        conflict = true;
        continue;
      }
      candidate = x;
      width = p;
      found_here = true;
    }
    if (ignore_here) {
      if (candidate.has_value() || conflict) return Step{};
      return Step{Step::Kind::Ended, 0, *constraint.ignore_terminal, p, true};
    }
    if (conflict) return Step{};
    if (found_here && p < bytes.size() &&
        transition(constraint.tokenizer_fast_transitions, *constraint.tokenizer, t, bytes[p]) < 0) {
      return Step{Step::Kind::Ended, 0, *candidate, p, false};
    }
  }
  if (!candidate.has_value()) return Step{};
  return Step{Step::Kind::Exhausted, t, *candidate, width, false};
}

namespace {

// The record of an action applied to the flat view: the view before and
// after as graphs (the profiled walk only).
void note_flat_action(CommitProfileSink& sink, const FlatView& before, const FlatView& after, const glr::Action& action,
                      std::uint64_t elapsed, const AdvanceSite& site, std::uint32_t terminal) {
  const std::uint64_t start = glr::monotonic_ns();
  const ParserGss from = FlatView(before).into_gss();
  const ParserGss to = FlatView(after).into_gss();
  note_fast_path_advance(sink, kLinearFastPathAdvanceNs, elapsed, site, terminal, from, to,
                         fast_action_advance_profile(from, action, elapsed));
  sink.profile[kLinearFastPathProfileBookkeepingNs] += glr::monotonic_ns() - start;
}

}  // namespace

template <typename Sink>
LinearFastPathResult commit_bytes_direct_linear_fast_path_with(const Constraint& constraint, ParserGss stacks,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::uint32_t start, Sink& sink) {
  using Kind = LinearFastPathResult::Kind;
  const std::uint64_t path_start = sink_clock<Sink>();
  const glr::GLRTable& table = lr_table(constraint);
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  // While `flat` holds the stack, `stacks` is stale.
  std::optional<FlatView> flat = stacks.try_virtual_stack();
  const auto graph = [&]() -> ParserGss& {
    if (flat.has_value()) {
      timed(sink, [&] {
        stacks = std::move(*flat).into_gss();
        return true;
      }, kLinearFastPathMaterializeNs);
      flat.reset();
    }
    return stacks;
  };
  std::size_t offset = 0;
  std::uint32_t t = start;
  const auto finish = [&](LinearFastPathResult result) {
    add_elapsed(sink, kLinearFastPathTotalNs, path_start);
    return result;
  };
  // A profiled walk never hands a partial walk back: it declines.
  const auto stop = [&] {
    if (Sink::kOn || offset == 0) return finish(LinearFastPathResult{});
    return finish(LinearFastPathResult{Kind::Continue, std::move(graph()), offset});
  };
  const auto rejected = [&] { return finish(LinearFastPathResult{Kind::Rejected, {}, 0}); };
  while (true) {
    const std::optional<std::uint32_t> top =
        flat.has_value() ? flat->value_at_depth(0) : std::optional<std::uint32_t>();
    if (!top.has_value()) graph();
    if constexpr (Sink::kOn) ++sink.profile[kLinearFastPathSteps];
    const Step step = timed(sink, [&] {
      return choose_direct_linear_step(constraint, stacks, bytes.subspan(offset), t, top);
    }, kLinearFastPathMatchScanNs);
    if (step.kind == Step::Kind::Undecided) return stop();
    // Whether the step's end state is ruled out by the rows alone.
    bool end_ruled_out = step.kind == Step::Kind::Ended;
    if (step.kind == Step::Kind::Exhausted) {
      const std::uint32_t e = step.tokenizer_state;
      end_ruled_out = timed(sink, [&] {
        const base::BitSet& futures = constraint.tokenizer->state_futures(e);
        return top.has_value() && e != reset && !constraint.parser_advance_row_intersects(*top, futures) &&
               !futures.contains(step.terminal) && !runtime_future_contains_ignore(constraint, futures);
      }, kLinearFastPathCarriedGateNs, kLinearFastPathEndStateCheckNs);
      if (!end_ruled_out) {
        ParserGss& g = graph();
        if (timed(sink, [&] { return end_state_may_advance(constraint, g, e); }, kLinearFastPathEndStateCheckNs)) {
          return stop();
        }
      }
    }
    if (!step.ignore) {
      if (offset == 0 && !graph().all_accs_satisfy([](const glr::DisallowAlternatives& a) { return a.is_unguarded(); })) {
        return finish(LinearFastPathResult{});
      }
      const AdvanceSite site{t, offset, offset + step.width, bytes};
      bool applied = false;
      const glr::Action* action = nullptr;
      if (flat.has_value() && end_ruled_out && *top < table.action.size()) {
        action = timed(sink, [&] { return table.action[*top].get(step.terminal); }, kLinearFastPathActionLookupNs);
      }
      if (action != nullptr) {
        [[maybe_unused]] std::optional<FlatView> before;
        if constexpr (Sink::kOn) before = *flat;
        [[maybe_unused]] const std::uint64_t apply_start = sink_clock<Sink>();
        if (action->as<glr::action::Skip>() != nullptr) {
          applied = true;
        } else if (const auto* shifts = action->as<glr::action::StackShifts>(); shifts && shifts->shifts.size() == 1) {
          FlatView copy = *flat;
          if (copy.pop(shifts->shifts[0].pop) == 0 && copy.value_at_depth(0).has_value()) {
            for (const std::uint32_t v : shifts->shifts[0].pushes) copy.push(v);
            *flat = std::move(copy);
            applied = true;
          }
        } else if (const auto* shift = action->as<glr::action::Shift>()) {
          if (!shift->replace) {
            flat->push(shift->target);
            applied = true;
          } else {
            applied = flat->replace_top(shift->target);
          }
        }
        if constexpr (Sink::kOn) {
          const std::uint64_t elapsed = glr::monotonic_ns() - apply_start;
          sink.profile[kLinearFastPathApplyActionWallNs] += elapsed;
          if (applied) note_flat_action(sink, *before, *flat, *action, elapsed, site, step.terminal);
        }
      }
      if (!applied) {
        ParserGss& g = graph();
        std::optional<ParserGss> advanced;
        const std::optional<std::uint32_t> k = g.single_exclusive_top_value();
        if (k.has_value() && *k < table.action.size()) {
          if (const glr::Action* cell = table.action[*k].get(step.terminal)) {
            advanced = shortcut_advance(constraint, g, *k, step.terminal, *cell, sink, kLinearFastPathAdvanceNs, site);
            if (advanced.has_value() && advanced->is_empty()) return rejected();
          }
        }
        if (!advanced.has_value()) {
          advanced = engine_advance(constraint, g, step.terminal, sink, kLinearFastPathAdvanceNs, site);
          if (advanced->is_empty()) return finish(LinearFastPathResult{});
        }
        const std::uint32_t end_state[1] = {step.tokenizer_state};
        const std::span<const std::uint32_t> ends =
            step.kind == Step::Kind::Exhausted ? std::span<const std::uint32_t>(end_state) : std::span<const std::uint32_t>();
        ParserGss guarded = timed(sink, [&] {
          return apply_future_terminal_disallow_for_states(constraint, ends, step.terminal, *advanced);
        }, kLinearFastPathFutureDisallowNs, kAdvanceFutureDisallowNs, kAdvanceNs);
        if (guarded.is_empty()) return rejected();
        stacks = std::move(guarded);
      }
    }
    offset += step.width;
    t = reset;
    if (offset == bytes.size()) {
      ParserGss& g = graph();
      ParserGss fused = timed(sink, [&] { return g.fuse(1); }, kLinearFastPathFuseNs, kFuseNs);
      if (fused.is_empty()) return rejected();
      return finish(LinearFastPathResult{Kind::Committed, std::move(fused), offset});
    }
  }
}

template LinearFastPathResult commit_bytes_direct_linear_fast_path_with(const Constraint&, ParserGss,
                                                                        std::span<const std::uint8_t>,
                                                                        std::uint32_t, CommitProfileSink&);

LinearFastPathResult commit_bytes_direct_linear_fast_path(const Constraint& constraint, ParserGss stacks,
                                                          std::span<const std::uint8_t> bytes, std::uint32_t start) {
  NoCommitProfile none;
  return commit_bytes_direct_linear_fast_path_with(constraint, std::move(stacks), bytes, start, none);
}

}  // namespace quenlor::runtime::commit
