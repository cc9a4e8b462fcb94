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
#include "quenlor/lexer/bitset.h"

namespace quenlor::glr::optimize {

using u128 = unsigned __int128;

// (state, terminal)
using Cell = std::pair<std::uint32_t, std::uint32_t>;

// ---- budget ----

enum class InlineAbort : std::uint8_t {
  None = 0,
  ElapsedMs = 1,
  Iterations = 2,
  Cells = 3,
  SyntheticStates = 4,
  StackEffectVisits = 5,
};
// The reason's key name ("elapsed_ms", ...); "none" for None.
const char* inline_abort_text(InlineAbort reason);

inline constexpr char kInlineMaxMsVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_MS";
inline constexpr char kInlineMaxIterationsVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_ITERATIONS";
inline constexpr char kInlineMaxCellsVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_CELLS";
inline constexpr char kInlineMaxSyntheticStatesVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_SYNTHETIC_STATES";
inline constexpr char kInlineMaxStackVisitsVar[] = "QUENLOR_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS";

// Parses the time limit's text: an optional "+", then decimal digits fitting
// 128 bits, nothing else. Nothing on any other text.
std::optional<u128> parse_u128_decimal(std::string_view text);

class UnitInlineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  UnitInlineBudget(u128 max_ms, std::uint64_t max_iterations, std::uint64_t max_cells,
                   std::uint64_t max_synthetic_states, std::uint64_t max_stack_visits);
  // Moving takes the counters' current values; only the owner moves it.
  UnitInlineBudget(UnitInlineBudget&& other) noexcept;
  UnitInlineBudget& operator=(UnitInlineBudget&&) = delete;
  // Reads the five limits (read once per pass).
  static UnitInlineBudget from_env();
  // A copy for one worker: same start and limits (the visit limit possibly
  // lowered), counters 0, no reason.
  UnitInlineBudget worker_copy(std::uint64_t max_stack_visits) const;

  // One stack-effect visit; false when the caller must give up.
  bool tick();
  bool charge_cell();
  bool charge_synthetic_state();
  bool charge_iteration();
  // False (and the reason "elapsed_ms") once more than max_ms have passed.
  bool check_deadline();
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

  u128 max_ms() const { return max_ms_; }
  std::uint64_t max_iterations() const { return max_iterations_; }
  std::uint64_t max_cells() const { return max_cells_; }
  std::uint64_t max_synthetic_states() const { return max_synthetic_states_; }
  std::uint64_t max_stack_visits() const { return max_stack_visits_; }
  Clock::time_point start() const { return start_; }
  // Whole milliseconds since the start, truncated.
  u128 elapsed_ms() const;

 private:
  Clock::time_point start_;
  u128 max_ms_;
  std::uint64_t max_iterations_, max_cells_, max_synthetic_states_, max_stack_visits_;
  std::atomic<std::uint64_t> iterations_{0}, cells_{0}, synthetic_states_{0}, stack_effect_visits_{0};
  std::atomic<std::uint8_t> reason_{0};
};

// Decimal text of a 128-bit number.
std::string u128_to_string(u128 value);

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
  absl::flat_hash_map<std::uint32_t, lexer::BitSet> advance_rows_;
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

}  // namespace quenlor::glr::optimize
