// Dense binary products: the intersection and the exclusion of exactly two
// single-group component DFAs over a flat grid of (left, right) pair cells
// instead of the tuple lookup of the breadth-first product.
//
// Pair (l, r) of an intersection has cell l * R + r (R = right states);
// product states are numbered densely in discovery order from the start pair
// (0, 0), and within a state in ascending class order. Both operands step on
// the shared byte classes of their class rows; a pair whose left or right
// step is missing or dead is never created. Product rows are compressed
// sparse rows: row_offsets (states + 1), classes and targets.
//
// Discovery may defer the transition rows (only row lengths are counted) and
// the per-state metadata (the DFA keeps state 0 only). Deferred rows are
// recomputed from the pair list of a recorded trace once it is attached
// (DeferredDfa::attach_dense_runtime_trace); deferred metadata from the final
// flags. A product is finished exactly once, into a plain DFA or into a DFA
// without transitions plus one compressed segment holding its class rows.
//
// Both roads refuse grids above 40,000,000 cells (160 MB of u32 cells): the
// caller falls back to the breadth-first product.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/base/u8set.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

inline constexpr std::uint64_t kDenseBinaryProductMaxCells = 40'000'000;

// What the late recomputation of deferred rows needs.
struct DeferredDenseBinaryTransitionRows {
  // Product state -> (left, right); filled from an attached trace.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // Cell -> product state, u32::MAX for a pair never discovered; filled from
  // an attached trace.
  std::vector<std::uint32_t> pair_to_state;
  std::vector<ClassRow> left_rows;
  std::vector<ClassRow> right_rows;
  std::optional<std::uint32_t> left_dead;
  std::optional<std::uint32_t> right_dead;
};

struct DeferredDenseBinaryIntersectionProduct {
  // One group (group 0). One state per product state (finals accepting
  // group 0, empty futures), or only state 0 with empty metadata when the
  // metadata is deferred.
  DFA dfa;
  std::vector<std::uint8_t> finals;  // per product state: both sides accept
  std::vector<std::uint32_t> row_offsets;
  std::vector<std::uint8_t> classes;  // empty while rows are deferred
  std::vector<std::uint32_t> targets;
  std::vector<std::vector<std::uint8_t>> class_bytes;
  std::optional<DeferredDenseBinaryTransitionRows> pending_rows;
  // Present exactly when profile timing is on.
  std::optional<std::chrono::steady_clock::time_point> total_start;
  std::uint64_t left_states = 0;
  std::uint64_t right_states = 0;
  std::uint64_t pair_cells = 0;
  std::uint64_t class_count = 0;
  std::uint64_t yield_interval = 0;  // 0 = never yield
  // How finish() expands class rows to bytes, as the discovery read them
  // (QUENLOR_PARALLEL_DEFERRED_BYTE_EXPANSION and
  // QUENLOR_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD).
  bool parallel_byte_expansion = false;
  std::uint64_t byte_expansion_threshold = 16;
  double discovery_ms = 0;

  // Recomputes deferred rows from `pending_rows` (taken out whatever the
  // outcome). True on success or when nothing was pending; false when the
  // pair list is missing or any row disagrees with the recorded offsets, or
  // once `stop` (read every 4,096 rows) is set.
  bool materialize_pending_class_transitions(const std::atomic<bool>* stop = nullptr);
  // A plain single-group DFA with byte transitions. Rows that cannot be
  // materialized raise InternalInvariantViolation.
  DFA finish() &&;
  // A single-group DFA without transitions and the segment (state_offset 0)
  // that holds them by class. Same failure as finish.
  std::pair<DFA, CompressedTransitionSegment> finish_compressed() &&;
  // The same, or nothing once `stop` is set (read between the stages and
  // while rows are recomputed); the product is consumed either way.
  std::optional<std::pair<DFA, CompressedTransitionSegment>> finish_compressed_unless_stopped(
      const std::atomic<bool>* stop) &&;
};

// Discovers the reachable pairs of two DFA-backed components: nothing when
// the shape does not apply (operand or row kinds, cells outside 1 to
// 40,000,000, more than u32::MAX states or entries). The trace is present
// exactly when record_trace was set; it carries the pair list and the grid
// (BinaryPairs tuples, DenseBinary lookup). With `max_states`, a discovery
// past that many pairs stops with the general road's CompilationResourceLimit
// (QUENLOR_LEXER_PRODUCT_MAX_STATES) as soon as the pair count passes it;
// the pair lookup over all cells is allocated before, and rows filled during
// discovery (nothing deferred) exist up to that many pairs. With `stop`,
// the discovery reads the flag every 4,096 pairs and gives nothing once it
// is set: a caller that passes one tells that outcome from a shape that does
// not apply by reading the flag again (it is never cleared). With `floor`,
// a discovery that can no longer decline (every cell's row fits the entry
// bound) calls its `refuse` once it holds `limit` pairs: each pair is a
// state of the finished product.
std::optional<std::pair<DeferredDenseBinaryIntersectionProduct, std::optional<ProductBuildTrace>>>
try_discover_dense_binary_intersection_product(std::span<const ProductComponent> components,
                                               std::span<const std::vector<std::uint8_t>> class_bytes,
                                               std::span<const ProductComponentClassTransitions> class_transitions,
                                               bool record_trace, bool defer_transitions, bool defer_metadata,
                                               bool profile_timing, const Settings& settings,
                                               std::optional<std::uint64_t> max_states = std::nullopt,
                                               const std::atomic<bool>* stop = nullptr,
                                               const ProductStateFloor* floor = nullptr);

// The DFA states of a product from its final flags: the DFA unchanged when it
// already has one state per flag, else a fresh one with the same groups.
DFA materialize_metadata_parts(DFA dfa, std::span<const std::uint8_t> finals, std::uint64_t yield_interval);

// Left minus right for two single-group, epsilon-free DFAs, eagerly, with
// group 0's byte set `u8set`; nothing when the shape does not apply (no
// states, another group count, epsilon edges, cells outside 1 to 40,000,000
// with the extra "right failed" column). A product whose left start is dead
// is one non-accepting state.
std::optional<DFA> build_dense_binary_exclusion_dfa(const DFA& left, const DFA& right, base::U8Set u8set,
                                                     const AutomatonSettings& settings);

}  // namespace quenlor::lexer
