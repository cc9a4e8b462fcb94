// Unit-reduction inlining and the pieces it rests on: the budget with its
// abort reasons, the undo journal that makes an aborted pass leave the table
// exactly as it came, the cell dependencies that drive worklist passes, the
// run-time predecessors of states, synthetic subset states, the stack-effect
// search and its conversion into stack-shift actions, and the per-cell unit
// rewrite.
//
// Everything here belongs to one pass over one table on the calling thread,
// except the budget, which the parallel stack phase charges from several
// threads (atomic counters, a first-wins reason).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "glr/table/build/builders.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/base/bitset.h"
#include "quenlor/base/heap.h"

namespace quenlor::glr::optimize {

using u128 = unsigned __int128;

// (state, terminal)
using Cell = std::pair<std::uint32_t, std::uint32_t>;

// ---- budget ----

enum class InlineAbort : std::uint8_t {
  None = 0,
  Work = 1,
  Iterations = 2,
  Cells = 3,
  SyntheticStates = 4,
  StackEffectVisits = 5,
};
// The reason's key name ("work", ...); "none" for None.
const char* inline_abort_text(InlineAbort reason);

inline constexpr char kInlineMaxWorkVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_WORK";
inline constexpr char kInlineMaxIterationsVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_ITERATIONS";
inline constexpr char kInlineMaxCellsVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_CELLS";
inline constexpr char kInlineMaxSyntheticStatesVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_SYNTHETIC_STATES";
inline constexpr char kInlineMaxStackVisitsVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS";
inline constexpr char kInlineMaxEffectDepthVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_EFFECT_DEPTH";
// Deepest stack effect one cell may be inlined to (entries popped from the
// origin stack, or pushed above it) when the variable is unset, unparsable
// or 0. Each step deeper multiplies the guarded alternatives a search
// carries (one guard of up to every state per depth), and on legacy tables
// of C-sized grammars a depth of 4 already costs about a second; 3 still
// covers unit chains and the reductions that close a bracketed group.
inline constexpr std::uint32_t kDefaultMaxEffectDepth = 3;

// Work units the pass may spend on its serial side (predecessor list
// entries merged or walked, candidate states scanned, synthetic rows
// refreshed) when the variable is unset, unreadable or 0. A count rather
// than a clock, so that whether the pass commits or rolls back, and with it
// the table and every state number after it, does not depend on the machine
// or its load. The largest real JSON Schemas seen (Kubernetes manifests)
// spend 5.6e7, under 1/19 of it; all of it is about 5 s on a 2020s core.
inline constexpr std::uint64_t kDefaultMaxWork = std::uint64_t{1} << 30;

class UnitInlineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  UnitInlineBudget(std::uint64_t max_work, std::uint64_t max_iterations, std::uint64_t max_cells,
                   std::uint64_t max_synthetic_states, std::uint64_t max_stack_visits);
  // Moving takes the counters' current values; only the owner moves it.
  UnitInlineBudget(UnitInlineBudget&& other) noexcept;
  UnitInlineBudget& operator=(UnitInlineBudget&&) = delete;
  // The five limits of the build's settings.
  static UnitInlineBudget from(const Settings& settings);
  // A copy for one worker: same start and limits (the visit limit possibly
  // lowered), counters 0, no reason.
  UnitInlineBudget worker_copy(std::uint64_t max_stack_visits) const;

  // One stack-effect visit; false when the caller must give up.
  bool tick();
  bool charge_cell();
  bool charge_synthetic_state();
  bool charge_iteration();
  // Spends `units` of serial work; false (and the reason "work") once the
  // total passes max_work. Callers on the calling thread only.
  bool charge_work(std::uint64_t units);
  // Folds a worker copy's synthetic states and visits into this budget;
  // sets "stack_effect_visits" when the shared count goes over its limit.
  void merge_worker(const UnitInlineBudget& copy);

  // First reason wins; later calls change nothing.
  void set_reason(InlineAbort reason);
  InlineAbort reason() const { return static_cast<InlineAbort>(reason_.load(std::memory_order_acquire)); }
  bool aborted() const { return reason() != InlineAbort::None; }

  std::uint64_t iterations() const { return iterations_.load(std::memory_order_relaxed); }
  std::uint64_t cells() const { return cells_.load(std::memory_order_relaxed); }
  std::uint64_t synthetic_states() const { return synthetic_states_.load(std::memory_order_relaxed); }
  std::uint64_t stack_effect_visits() const { return stack_effect_visits_.load(std::memory_order_relaxed); }

  std::uint64_t work() const { return work_.load(std::memory_order_relaxed); }
  std::uint64_t max_work() const { return max_work_; }
  std::uint64_t max_iterations() const { return max_iterations_; }
  std::uint64_t max_cells() const { return max_cells_; }
  std::uint64_t max_synthetic_states() const { return max_synthetic_states_; }
  std::uint64_t max_stack_visits() const { return max_stack_visits_; }
  // When the pass began, for its profile line only.
  Clock::time_point start() const { return start_; }

 private:
  // Counts one more on `counter`; false, with `reason` set, past `max`.
  bool count_one(std::atomic<std::uint64_t>& counter, std::uint64_t max, InlineAbort reason);

  Clock::time_point start_;
  std::uint64_t max_work_;
  std::uint64_t max_iterations_, max_cells_, max_synthetic_states_, max_stack_visits_;
  std::atomic<std::uint64_t> work_{0}, iterations_{0}, cells_{0}, synthetic_states_{0}, stack_effect_visits_{0};
  std::atomic<std::uint8_t> reason_{0};
};


// ---- undo journal ----

class UnitInlineUndo {
 public:
  explicit UnitInlineUndo(const GLRTable& table);
  // Journals the cell (and its state's advance row) before its first change;
  // later calls for the same cell or state record nothing. Synthetic states
  // are never journaled.
  void record_cell(const GLRTable& table, std::uint32_t state, std::uint32_t terminal);
  // The states of journaled cells, ascending and distinct.
  std::vector<std::uint32_t> changed_original_states() const;
  // Drops the rows of synthetic states and restores every journaled cell
  // and advance row.
  void rollback(GLRTable& table) &&;

  std::uint32_t original_num_states() const { return original_num_states_; }

 private:
  absl::flat_hash_map<Cell, std::optional<Action>> cells_;
  absl::flat_hash_map<std::uint32_t, base::BitSet> advance_rows_;
  std::size_t original_action_rows_, original_goto_rows_, original_advance_rows_;
  std::uint32_t original_num_states_;
};

// ---- dependencies ----

// (dependent cell, read cell)
using ReadRecord = std::pair<Cell, Cell>;

class UnitInlineDependencies {
 public:
  void record_reads(std::vector<ReadRecord> records);
  void add(const Cell& read, const Cell& dependent) { reads_[read].push_back(dependent); }
  // The changed cells and every cell that read one of them, sorted.
  std::vector<Cell> worklist_for_changes(const std::vector<Cell>& changed) const;
  bool empty() const { return reads_.empty(); }

 private:
  absl::flat_hash_map<Cell, std::vector<Cell>> reads_;
};

// ---- run-time predecessors ----

using StateList = absl::InlinedVector<std::uint32_t, 2>;

// For every state, the original states that can lie directly below it at
// run time (ascending, distinct). `members[s]` lists the original states s
// stands for; replacing transitions of original states pass their source's
// predecessors on. `keep_layers` off walks every layer of every sweep again
// (the reference for the kept layers: same lists, same work charged).
std::vector<StateList> build_runtime_state_predecessors(const GLRTable& table, std::uint32_t num_original,
                                                        const std::vector<StateList>& members,
                                                        UnitInlineBudget* budget = nullptr, bool keep_layers = true);

// ---- stack-shift predecessor canonicalization ----

// Whether the goto row of `a` is non-empty and every entry of it is in the
// goto row of `b` with the same target and flag.
bool goto_row_is_target_compatible_subset(const std::vector<GotoRow>& gotos, std::uint32_t a, std::uint32_t b);
// Makes stack shifts that differ in one pushed state below the top agree,
// replacing the state with the smaller goto row by the larger one.
void canonicalize_stack_shift_predecessors_by_goto_superset(const GLRTable& table, std::vector<StackShift>& shifts);
// Sorted, deduplicated; one one-push shift popping 0 or 1 becomes a Shift.
std::optional<Action> stack_shift_action(std::vector<StackShift> shifts);
// The table pass over every StackShifts cell outside `excepted`, unless the
// settings turn it off.
void canonicalize_stack_shift_predecessors_except(GLRTable& table, const base::BitSet& excepted,
                                                  const Settings& settings);

// ---- stack-effect analysis ----

// The composition walks copy a frame per step and visit key: its pushes live
// on the private heap.
struct StackEffectFrame {
  std::uint32_t pop = 0;
  base::heap::Vector<std::uint32_t> pushes;
  std::vector<StackShiftGuard> guards;
  friend auto operator<=>(const StackEffectFrame&, const StackEffectFrame&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const StackEffectFrame& f) {
    h = H::combine(std::move(h), f.pop, f.pushes, f.guards.size());
    for (const StackShiftGuard& g : f.guards) h = H::combine(std::move(h), g.pop, g.states);
    return h;
  }
};

struct StackEffectVisitKey {
  std::uint32_t state = 0, terminal = 0;
  std::uint8_t kind = 0;
  StackEffectFrame frame;
  friend bool operator==(const StackEffectVisitKey&, const StackEffectVisitKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const StackEffectVisitKey& k) {
    return H::combine(std::move(h), k.state, k.terminal, k.kind, k.frame);
  }
};

struct StackEffectResult {
  std::vector<GuardedStackShift> effects;
  bool origin_dependent = false;
};

using DepthMemo = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::vector<std::uint32_t>>>;

enum class StackInlineOutcome : std::uint8_t {
  UnsupportedAction = 0,
  Aborted = 1,
  NoEffects = 2,
  TrivialUnitGoto = 3,
  TrivialOriginDependentOnePush = 4,
  Rejected = 5,
  Inlined = 6,
};
struct StackInlineAttempt {
  StackInlineOutcome outcome = StackInlineOutcome::UnsupportedAction;
  std::optional<Action> action;  // with Inlined
};

// Switches of the conversion, taken from the build's settings once per pass.
struct StackInlineSettings {
  bool canonicalize = true;            // predecessor canonicalization of stack shifts
  std::uint64_t max_guarded_effects = 0;  // 0: no limit
  std::uint32_t max_effect_depth = kDefaultMaxEffectDepth;
  static StackInlineSettings from(const Settings& settings);
};

// Pop or apply a target as the frame operations of the stack-effect search.
void frame_pop(StackEffectFrame& frame, std::uint32_t n);
void frame_apply(StackEffectFrame& frame, std::uint32_t target, bool replace);
// A stack shift on the frame: its pops, then its pushes.
void frame_stack_shift(StackEffectFrame& frame, const StackShift& shift);
// False when the guard leaves no state (the frame is impossible).
bool add_guard_to_frame(StackEffectFrame& frame, std::uint32_t depth, std::vector<std::uint32_t> states);
enum class ComposeOutcome : std::uint8_t { Composed, Incompatible, Unsupported };
ComposeOutcome compose_guarded_shift_with_frame(StackEffectFrame& frame, const GuardedStackShift& g);
void normalize_guarded_effects(std::vector<GuardedStackShift>& effects);
const std::vector<std::uint32_t>* states_at_depth(const std::vector<StateList>& predecessors, std::uint32_t origin,
                                                  std::uint32_t depth, DepthMemo& memo, UnitInlineBudget& budget);
StackInlineAttempt try_inline_action_to_stack_shifts_detailed(const GLRTable& table,
                                                              const std::vector<StateList>& predecessors,
                                                              std::uint32_t origin, std::uint32_t terminal,
                                                              const Action& action, DepthMemo& memo,
                                                              std::vector<ReadRecord>& reads, UnitInlineBudget& budget,
                                                              const StackInlineSettings& settings);
bool is_trivial_origin_dependent_one_push(const GLRTable& table, const std::vector<StateList>& predecessors,
                                          std::uint32_t origin, std::uint32_t terminal, const Action& action,
                                          std::vector<ReadRecord>& reads);

// ---- synthetic subset states ----

struct SubsetRegistry {
  std::vector<StateList> members;  // per state id
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> subset_map;
  absl::flat_hash_set<std::vector<std::uint32_t>> failed;
};

std::optional<std::uint32_t> ensure_subset_state(GLRTable& table, const std::vector<std::uint32_t>& member_set,
                                                 SubsetRegistry& registry, UnitInlineBudget& budget);
std::optional<ActionRow> build_merged_action_row(GLRTable& table, const std::vector<std::uint32_t>& member_set,
                                                 SubsetRegistry& registry, UnitInlineBudget& budget);
std::optional<GotoRow> build_merged_goto_row(GLRTable& table, const std::vector<std::uint32_t>& member_set,
                                             SubsetRegistry& registry, UnitInlineBudget& budget);
// False when the action cannot be merged (the caller gives up).
bool merge_action_into_pending(build::PendingAction& pending, const Action& action, GLRTable& table,
                               SubsetRegistry& registry, UnitInlineBudget& budget);
bool merge_shift_into_pending(build::PendingAction& pending, std::uint32_t target, bool replace, GLRTable& table,
                              SubsetRegistry& registry, UnitInlineBudget& budget);
base::BitSet union_advance_rows(const GLRTable& table, const std::vector<std::uint32_t>& member_set);
void refresh_merged_states_depending_on(GLRTable& table, std::uint32_t first_synthetic, SubsetRegistry& registry,
                                        const std::set<std::uint32_t>& changed, UnitInlineBudget& budget);

// ---- per-cell unit inlining ----

std::optional<std::uint32_t> unit_reduce_destination(const GLRTable& table, const std::vector<StateList>& predecessors,
                                                     std::uint32_t state, std::uint32_t lhs_nt);
struct UnitRewrite {
  enum Kind : std::uint8_t { Abort, Unchanged, Empty, Replaced } kind = Unchanged;
  std::optional<Action> action;
};
UnitRewrite try_inline_unit_reductions_for_cell_inner(GLRTable& table, const std::vector<StateList>& predecessors,
                                                      std::uint32_t state, std::uint32_t terminal,
                                                      const Action& action, SubsetRegistry& registry,
                                                      std::set<Cell>& path, const Cell& origin,
                                                      UnitInlineDependencies& deps, UnitInlineBudget& budget);

// ---- the pass ----

struct UnitInlineOutcome {
  std::vector<std::uint32_t> changed_states;  // original states with a rewritten cell; empty when aborted
  std::optional<std::string> reason;          // the abort reason's key name
  std::uint64_t iterations = 0, cells = 0, synthetic_states = 0, stack_effect_visits = 0;
  double elapsed_ms = 0;
  bool aborted = false;
};

// Rewrites the table to a fixed point, or leaves it exactly as it came when a
// limit trips. Cells on `excepted` terminals are never touched.
UnitInlineOutcome collapse_sr_unit_reductions_with_compatible_gotos_except(GLRTable& table,
                                                                          const base::BitSet& excepted,
                                                                          const Settings& settings);

}  // namespace quenlor::glr::optimize
