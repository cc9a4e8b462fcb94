// The records of the profiled step: the clock, the trace switch and the
// summaries of one action lookup.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <variant>

#include "glr/parser/engine.h"
#include "quenlor/glr/settings.h"

namespace quenlor::glr {

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

AdvanceTraceReduce trace_reduce_summary(const GLRTable& table, const ParserGss& stacks, std::uint32_t lhs_nt,
                                        std::uint32_t pop_len) {
  AdvanceTraceReduce out;
  out.lhs_nt = lhs_nt;
  out.pop_len = pop_len;
  if (lhs_nt < table.nonterminal_display_names.size()) out.lhs_name = table.nonterminal_display_names[lhs_nt];
  for (const auto& [source, rest] : reduce_sources_from_isolated(stacks, pop_len)) {
    out.goto_sources.push_back(source);
    if (source >= table.goto_.size()) continue;
    if (const GotoTarget* go = table.goto_[source].get(lhs_nt)) {
      out.goto_targets.push_back(AdvanceTraceGoto{source, go->target, go->replace});
    }
  }
  std::sort(out.goto_sources.begin(), out.goto_sources.end());
  out.goto_sources.erase(std::unique(out.goto_sources.begin(), out.goto_sources.end()), out.goto_sources.end());
  std::sort(out.goto_targets.begin(), out.goto_targets.end());
  out.goto_targets.erase(std::unique(out.goto_targets.begin(), out.goto_targets.end()), out.goto_targets.end());
  return out;
}

AdvanceTraceStep trace_action_summary(const GLRTable& table, std::uint32_t source_state, const ParserGss& stacks,
                                      const Action* action) {
  // The trace's name of each kind, by variant index; a split that accepts is
  // "split-accept".
  static constexpr const char* kKindNames[] = {"shift", "stack-shifts", "guarded-stack-shifts", "reduce",
                                               "split", "accept",       "replace-shifts",       "skip"};
  static_assert(std::size(kKindNames) == std::variant_size_v<Action::Value>);
  AdvanceTraceStep step;
  step.source_state = source_state;
  if (action == nullptr) return step;
  step.action_kind = kKindNames[action->kind()];
  if (const auto* shift = action->as<action::Shift>()) {
    step.shift_target = shift->target;
    step.shift_replace = shift->replace;
  } else if (const auto* reduce = action->as<action::Reduce>()) {
    step.reduces.push_back(trace_reduce_summary(table, stacks, reduce->lhs_nt, reduce->pop_len));
  } else if (const auto* split = action->as<action::Split>()) {
    if (split->accept) step.action_kind = "split-accept";
    if (split->shift) {
      step.shift_target = split->shift->target;
      step.shift_replace = split->shift->replace;
    }
    for (const ReducePair& r : split->reduces) {
      step.reduces.push_back(trace_reduce_summary(table, stacks, r.lhs_nt, r.pop_len));
    }
  }
  return step;
}

}  // namespace quenlor::glr
