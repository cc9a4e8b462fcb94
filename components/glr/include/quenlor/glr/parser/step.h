// The GLR parser step: every live stack of a parser configuration advanced
// by one terminal, and the acceptance and admission questions asked of a
// configuration.
//
// A configuration is a `ParserGss`, the graph of its live stacks, each
// carrying its `DisallowAlternatives` accumulator. Advancing performs every
// reduction the terminal triggers on every stack and then consumes the
// terminal; a terminal that no stack can take yields the empty graph, never
// an error. The end of input is the terminal `kEndOfInput`. Tables with
// control terminals (terminals a stack may take implicitly, any number of
// times) are closed over them before and after each step.
//
// Ownership: the table is borrowed and only read; graphs are immutable and
// shared, so a result shares every unchanged node with its input and the
// input is never changed. The `_owned` entries take over the caller's handle
// so that nodes held by that handle alone can be reused. Every function may
// run on any thread at once with others over the same table and graphs.
//
// Limits: a broken table could make a step reduce forever. Each reduction
// loop and each wave loop of one advance counts its steps against
// QUENLOR_GLR_MAX_ADVANCE_STEPS and each admission simulation its queue
// items against QUENLOR_GLR_MAX_ADMISSION_STEPS; both raise
// CompilationResourceLimit when spent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/leveled_gss.h"
#include "quenlor/glr/gss/terminals_disallowed.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/base/bitset.h"

namespace quenlor::glr {

using ParserGss = LeveledGSS<DisallowAlternatives>;

// ---- Advancing by one terminal.

// Closes over control terminals before and after when the table has any,
// then runs the switched-on reference checks.
ParserGss advance_stacks(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal);
// The same; consumes the caller's handle.
ParserGss advance_stacks_owned(const GLRTable& table, ParserGss stacks, std::uint32_t terminal);
// The dispatch alone, without control terminals or checks; consumes the handle.
ParserGss advance_stacks_core(const GLRTable& table, ParserGss stacks, std::uint32_t terminal);

// ---- Per-top terminals on small graphs (at most 8 tops, 32 stacks of at
// most 64 values, 16 reductions per stack).

// Each stack advances by the terminal paired with its top state (pairs of
// (state, terminal) with distinct states; a top without a pair drops out).
// None: the graph or an action is not of the handled shape, or a bound was
// reached; advancing stack by stack on the general road then gives the
// result.
std::optional<ParserGss> advance_stacks_disjoint_top_terminals_bounded(
    const GLRTable& table, const ParserGss& stacks, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);
// Whether some stack may advance by its top's paired terminal: 0 no, 1 yes,
// 2 undecided (a bound or a reducing split was met).
std::uint8_t stack_may_advance_disjoint_top_terminals_bounded(
    const GLRTable& table, const ParserGss& stacks, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);

// ---- Acceptance and admission (stacks closed first when the table has
// control terminals).

// End-of-input answers remembered between calls for one sequence whose graph
// is one stack in one segment (a deep deterministic parse). A commit changes
// such a stack only near its top, so the answers found for the
// configurations of the bottom part still hold: each call finds how much of
// the remembered stack is unchanged (one compare of the values), drops the
// answers above it and reduces only until it meets a remembered
// configuration. Belongs to one state and one table; a clone starts empty.
struct EndOfInputMemo {
  using Pushed = absl::InlinedVector<std::uint32_t, 4>;
  // The stack the answers were found on.
  DynStackVec stack;
  // By b: (states pushed on the first b values of `stack`, answer).
  absl::btree_map<std::size_t, absl::InlinedVector<std::pair<Pushed, bool>, 1>> by_base;
  std::size_t entries = 0;
};

// Whether some stack accepts at the end of input; false for the empty graph.
// With a memo, answers carry over from earlier calls on the same sequence.
bool stacks_finished(const GLRTable& table, const ParserGss& stacks, EndOfInputMemo* memo = nullptr);
// Whether some stack can take the terminal (`kEndOfInput`: the end of input).
bool stack_may_advance_on(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal);
// Whether some stack can take a member of the set (member `num_terminals`
// standing for the end of input).
bool stack_may_advance_on_any(const GLRTable& table, const ParserGss& stacks, const base::BitSet& terminals);
// Whether one stack held as plain values (bottom first, no disallow records)
// can take a member of the set, and whether it accepts at the end of input:
// the answers of the two graph queries above for the graph of that stack,
// without building it, on a table without control terminals; none where an
// action needs the graph form.
std::optional<bool> flat_stack_admits_any(const GLRTable& table, std::span<const std::uint32_t> stack,
                                          const base::BitSet& terminals);
std::optional<bool> flat_stack_finished(const GLRTable& table, std::span<const std::uint32_t> stack);
// The members of `candidates` some stack can take, as a set of the
// candidates' length; member `num_terminals` stands for the end of input.
base::BitSet stack_admissible_terminals(const GLRTable& table, const ParserGss& stacks,
                                         const base::BitSet& candidates);

// ---- Control terminals.

// Every stack reachable by control terminals; the input itself without any.
// A closure still growing after num_states * |controls| + 2 rounds raises
// InternalInvariantViolation.
ParserGss control_closure(const GLRTable& table, const ParserGss& stacks);
ParserGss close_control_stacks(const GLRTable& table, const ParserGss& stacks);
// Close, advance, close; consumes the handle.
ParserGss advance_stacks_with_control_closure(const GLRTable& table, ParserGss stacks, std::uint32_t terminal);
// For stacks that are already closed: advance, then close the result.
ParserGss advance_control_closed_stacks(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal);
ParserGss advance_control_closed_stacks_owned(const GLRTable& table, ParserGss stacks, std::uint32_t terminal);
bool stacks_finished_control_closed(const GLRTable& table, const ParserGss& stacks, EndOfInputMemo* memo = nullptr);
bool stack_may_advance_on_control_closed(const GLRTable& table, const ParserGss& stacks, std::uint32_t terminal);
bool stack_may_advance_on_any_control_closed(const GLRTable& table, const ParserGss& stacks,
                                             const base::BitSet& terminals);

// ---- Process-wide switches, each read once.

// Bit 0: QUENLOR_ASSERT_ADVANCE_DISTRIBUTIVITY, bit 1:
// QUENLOR_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE.
std::uint8_t advance_assertion_flags();
// QUENLOR_ASSERT_ROW_PRESENCE_EXACT: row-read admission answers are checked
// against the exact simulation.
bool assert_row_presence_exact_enabled();
// QUENLOR_ENABLE_NONDET_WAVE_SPECIALIZATIONS: the general advance tries its
// batched wave shapes before each wave.
bool nondet_wave_specializations_enabled();

// ---- Debug counters (process-wide totals, relaxed atomics).

struct ParserWorkCounters {
  std::uint64_t advance_steps = 0;    // reductions on flat stacks and waves
  std::uint64_t admission_steps = 0;  // admission queue items examined
  std::uint64_t graph_steps = 0;      // steps of graph operations (unions, pops, ...), any caller
  std::uint64_t wave_steps = 0;       // of advance_steps, the general advance's waves alone
};
ParserWorkCounters parser_work_counters();

// The roads of the step, each counted when it delivers the successor (a
// declined road counts nothing). Counts are kept per thread and summed on
// reading, so counting costs no shared write on the step's hot path.
enum class AdvanceRoad : std::uint8_t {
  SingleTop,             // one top state shared by every stack, acted on at once
  SelectiveTopShifts,    // one pure shift rewriting an Interface root in constant work
  PureFrontierShifts,    // every top state shifts: one top-level rebuild
  MixedTopReplaceWave,   // shifting tops and one-symbol reductions that replace at once
  SingleTopPop1ReduceFrontier,  // a shared top reducing one symbol: goto batch, then shift batch
  SmallReduceFanout,     // a shared top whose reduction fans out over 2 to 8 branches ending alike
  FlatStackShifts,       // stack shifts or replace shifts built from a flat top run
  BoundedConcretePaths,  // a few short stacks advanced one by one on plain vectors
  GuardedFlat,           // guarded shifts decided and applied on a flat top run
  GuardedPredecessorRemap,  // guarded shifts replacing the states just below a flat run
  GuardedBoundedPaths,   // guarded shifts applied stack by stack to a small graph
  UniformDeterministicFrontier,  // a shared top kept through a short chain of reductions
  Pop1ReduceGuardedStackShiftWave,  // one-symbol reductions beside guarded stack shifts
  SingleActivePop1StackShiftWave,  // one acting top whose stack shifts all pop one
  // The wave specialisations of the general advance (counted inside it):
  SingleActivePop1ReduceWave,      // one acting top reducing one symbol
  Pop1CommonBaseReduceWave,        // every acting top reduces one symbol over one flat base
  MixedTopPop1ShiftReduceWave,     // passes of shift batches and one-symbol goto branches
  Pop1StackShiftShiftWave,         // shifts and stack shifts touching the top two levels
  Pop1ReducePlusStackShiftWave,    // one reduction of one symbol beside shifts over one base
  SingleAltPop1CommonSuffixWave,   // replacing top shifts grouped by the state pushed last
  // Sub-roads, counted inside the road that delivers the step:
  PredecessorRewrite,    // a one-symbol reduction and a replacing shift rewrite each predecessor
  PredecessorSequenceRewrite,  // each (top, predecessor) pair replaced by a run of states
  SingleStackStackShifts,      // stack shifts on a lone stack that is not a flat run
  GuardedSingleStack,          // guarded shifts on a lone stack past the bounded-path road
  Deterministic,         // the flat single-path advance
  Nondeterministic,      // the general waves
  kCount,
};
const char* advance_road_name(AdvanceRoad road);
std::array<std::uint64_t, static_cast<std::size_t>(AdvanceRoad::kCount)> parser_road_hits();

}  // namespace quenlor::glr
