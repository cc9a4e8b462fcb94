// The profiled parser step: the very successor of `advance_stacks`, with a
// record of which roads of the dispatch produced it, how long each took, what
// the flat (deterministic) advance did and why it stopped, and counters of
// the general waves. With QUENLOR_PROFILE_ADVANCE_TRACE on (read once per
// process) it also lists every table action consulted.
//
// The profiled and the plain step are one engine: the plain instance records
// nothing and costs nothing. Durations are nanoseconds of a monotonic clock.
// Diagnostics only: no result of the step depends on the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/glr/parser/step.h"

namespace quenlor::glr {

struct AdvanceTraceGoto {
  std::uint32_t source_state = 0;
  std::uint32_t target_state = 0;
  bool replace = false;
  friend auto operator<=>(const AdvanceTraceGoto&, const AdvanceTraceGoto&) = default;
};

struct AdvanceTraceReduce {
  std::uint32_t lhs_nt = 0;
  std::optional<std::string> lhs_name;  // the table's display name, when it has one
  std::uint32_t pop_len = 0;
  std::vector<std::uint32_t> goto_sources;        // exposed states, ascending, once each
  std::vector<AdvanceTraceGoto> goto_targets;     // sorted, once each
};

struct AdvanceTraceStep {
  std::uint32_t source_state = 0;
  // "none", "shift", "stack-shifts", "guarded-stack-shifts", "reduce",
  // "split", "split-accept", "accept", "replace-shifts" or "skip".
  const char* action_kind = "none";
  std::optional<std::uint32_t> shift_target;  // "shift", and splits that shift
  std::optional<bool> shift_replace;
  std::vector<AdvanceTraceReduce> reduces;    // "reduce": one; splits: one per reduction
};

struct AdvanceTraceWave {
  std::uint32_t wave_index = 0;
  std::vector<std::uint32_t> frontier_states;
  std::vector<AdvanceTraceStep> branches;
};

struct AdvanceTrace {
  std::vector<AdvanceTraceStep> det_steps;  // the single-top step, then the flat advance's lookups
  std::vector<AdvanceTraceWave> nondet_waves;
};

// Why the flat advance stopped.
enum class DetExit : std::uint32_t {
  NotRun = 0,
  Finished = 1,
  UnresolvedSplit = 2,   // an accepting split, or an alternative that did not finish
  Accept = 3,
  NoAction = 4,          // also a state beyond the rows, or a missing goto
  NoTop = 5,
  NoFlatView = 6,
  FloorCrossNotFlat = 7,  // a reduction through the floor left a branching graph
};

struct AdvanceProfile {
  bool pure_shift = false;               // a shift-only road produced the successor
  bool deterministic_entered = false;    // the flat advance obtained a view
  bool deterministic_finished = false;   // ... and finished the step
  bool nondeterministic_entered = false;
  std::uint32_t vstack_len = 0;          // visible depth of the flat view (the flat advance's own when it ran)
  std::uint32_t n_reduces_above_floor = 0;
  std::uint32_t n_floor_crossings = 0;
  std::uint32_t n_nondet_waves = 0;
  std::uint32_t n_nondet_branches = 0;
  std::uint32_t top_states = 0;
  std::uint32_t gss_depth = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t clone_ns = 0;
  std::uint64_t fast_path_ns = 0;          // the single-top shortcut
  std::uint64_t stack_shift_apply_ns = 0;  // the road that produced the successor
  std::uint64_t det_ns = 0;
  std::uint64_t det_floor_cross_ns = 0;
  std::uint64_t nondet_ns = 0;
  std::uint64_t nondet_det_ns = 0;              // flat attempts inside the waves
  std::uint64_t nondet_det_floor_cross_ns = 0;  // never measured: always 0
  std::uint32_t det_exit_reason = 0;       // a DetExit
  std::uint32_t det_exit_state = 0;        // the top at a split, accept or missing action
  std::uint32_t n_det_action_lookups = 0;
  std::uint32_t n_det_goto_lookups = 0;
  std::uint32_t n_det_popn_ops = 0;
  std::uint32_t n_nondet_reduce_ops = 0;
  std::uint32_t n_nondet_merges = 0;
  std::uint32_t n_nondet_isolates = 0;
  std::optional<AdvanceTrace> trace;       // present exactly when tracing is on
};

// Nanoseconds of the monotonic clock the records use.
std::uint64_t monotonic_ns();

// QUENLOR_PROFILE_ADVANCE_TRACE, read once per process.
bool advance_trace_enabled();

// `advance_stacks` with its record (the record describes the step between
// the control closures, which tables with control terminals add around it).
std::pair<ParserGss, AdvanceProfile> advance_stacks_profiled(const GLRTable& table, const ParserGss& stacks,
                                                             std::uint32_t terminal);
// The dispatch alone: no control terminals, no checks.
std::pair<ParserGss, AdvanceProfile> advance_stacks_profiled_core(const GLRTable& table, const ParserGss& stacks,
                                                                  std::uint32_t terminal);

// One traced action lookup of `source_state` on `stacks` (null: no action).
AdvanceTraceStep trace_action_summary(const GLRTable& table, std::uint32_t source_state, const ParserGss& stacks,
                                      const Action* action);
// The gotos a reduction of `pop_len` values to `lhs_nt` would read on `stacks`.
AdvanceTraceReduce trace_reduce_summary(const GLRTable& table, const ParserGss& stacks, std::uint32_t lhs_nt,
                                        std::uint32_t pop_len);

}  // namespace quenlor::glr
