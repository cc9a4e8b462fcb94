// The records the finite template-program stages hand one another, and the
// stack-label encoding they share.
//
// Labels are i32: 0 <= L < alphabet POPs or READs concrete symbol L;
// alphabet <= L < label_count POPs a symbol of POP class L - alphabet; L < 0
// PUSHes symbol L & 0x7FFFFFFF; 0x7FFFFFFE reads any symbol. (The POP-class
// table numbers class i 0x7FFFFFFD - i instead; the two conversions below
// are the only crossing.) Where other components say u32 labels, they read
// the same bit pattern; a finished automaton holds no PUSH label.
//
// Every weight in these records is an id of one FastBoundaryWeightInterner:
// 0 empty (an edge of weight 0 is inert), 1 full.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/weight_interner.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa {
class PopLabelClasses;
}

namespace quenlor::parser_dwa::finite_programs {

inline constexpr std::int32_t kAnyLabel = 0x7FFFFFFE;

inline bool is_push_label(std::int32_t label) { return label < 0; }
inline std::uint32_t pushed_symbol(std::int32_t label) { return static_cast<std::uint32_t>(label) & 0x7FFFFFFFu; }
inline std::int32_t push_label(std::uint32_t symbol) { return static_cast<std::int32_t>(symbol | 0x80000000u); }

// Class labels between this subsystem (alphabet + i) and the POP-class table
// (0x7FFFFFFD - i); every other label passes unchanged.
std::int32_t class_label_to_table(std::int32_t label, const PopLabelClasses& classes);
std::int32_t class_label_from_table(std::int32_t label, const PopLabelClasses& classes);

// One placement of a template: ports entry_begin <= p < entry_end enter it,
// and an accepting template state continues to port `exit`.
struct TemplateInstance {
  std::uint32_t template_index = 0;
  std::uint32_t coefficient = 0;
  std::uint32_t entry_begin = 0;
  std::uint32_t entry_end = 0;
  std::uint32_t exit = 0;
};

// A stack program borrowed for one call. Only the templates' structure is
// read (states, starts, edges, which states accept); their weights are not.
// Every move of an instance carries the instance's coefficient; coefficients
// are weights over the caller's atom quotient (TSID = row, token = atom).
struct FiniteTemplateProgram {
  absl::Span<const weighted_automata::NWA* const> templates;
  absl::Span<const weight::Weight> coefficients;
  // One per port: absent (not accepting) or a coefficient index.
  absl::Span<const std::optional<std::uint32_t>> port_finals;
  absl::Span<const std::uint32_t> starts;
  absl::Span<const TemplateInstance> instances;
};

using WeightedTargets = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 1>;

// One state of the intermediate automaton (its index is its id).
struct FastBoundaryNwaState {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> epsilons;  // (target, weight id)
  std::vector<std::pair<std::int32_t, WeightedTargets>> transitions;
  std::uint32_t final_weight = 0;
  friend bool operator==(const FastBoundaryNwaState&, const FastBoundaryNwaState&) = default;
};

struct SmallBoundaryArc {
  std::int32_t label = 0;
  std::uint32_t target = 0;
  std::uint32_t weight = 0;
  friend bool operator==(const SmallBoundaryArc&, const SmallBoundaryArc&) = default;
};

// One deterministic row: at most one arc per label.
struct SmallBoundaryDwaState {
  std::vector<SmallBoundaryArc> transitions;
  std::uint32_t final_weight = 0;
  friend bool operator==(const SmallBoundaryDwaState&, const SmallBoundaryDwaState&) = default;
};

// The normalized boundary automaton; state 0 starts. `weights` lists every
// id from 0, each `tsid_count` words of which the low `token_count` bits
// are used.
struct FiniteBoundaryDwa {
  std::vector<SmallBoundaryDwaState> states;
  std::vector<std::vector<std::uint64_t>> weights;
  std::uint64_t tsid_count = 0;
  std::uint64_t token_count = 0;

  // One state without arcs and final 0, listing the weights of ids 0 and 1.
  static FiniteBoundaryDwa empty(const FastBoundaryWeightInterner& interner);
};

// The compact form of a FiniteBoundaryDwa that the boundary runtimes read:
// the same rows and ids, each weight padded to 16 words (one per TSID
// column), at most 16 columns of at most 64 tokens.
struct SmallBoundaryDwa {
  std::vector<SmallBoundaryDwaState> states;
  std::vector<std::array<std::uint64_t, 16>> weights;
  std::uint8_t tsid_count = 0;
  std::uint8_t token_count = 0;

  // Nothing outside those bounds, for a PUSH label, a weight id without a
  // row or a row of another length than tsid_count.
  static std::optional<SmallBoundaryDwa> from_finite(const FiniteBoundaryDwa& finite);
  // Each row a DWA state (the same number), each weight a Weight with
  // TSID = column and token = bit; the wildcard stays 0x7FFFFFFE.
  weighted_automata::DWA to_generic_dwa() const;
};

// Kahn's order (first in, first out) over the edges of non-zero weight with
// targets below the state count; nothing on a cycle.
std::optional<std::vector<std::uint32_t>> fast_boundary_topological_order(
    absl::Span<const FastBoundaryNwaState> states);

// An order with every state's position in it.
struct CheckedNativeTopology {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> position;
  // Nothing unless `order` is a permutation of 0 .. size-1.
  static std::optional<CheckedNativeTopology> from_order(std::vector<std::uint32_t> order);
  bool certifies(std::uint32_t from, std::uint32_t to) const { return position[from] < position[to]; }
};

// Weighted entries per target, merged by union, lists kept in first-merge
// order (the lookup index never orders anything). No allocation for zero
// or one entry.
class FastBoundaryDerivedRow {
 public:
  // Weight 0 is never stored; answers whether the row changed.
  bool merge(std::uint32_t target, std::uint32_t weight, FastBoundaryWeightInterner& interner);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  absl::Span<const std::pair<std::uint32_t, std::uint32_t>> entries() const { return entries_; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> into_entries() &&;

 private:
  static constexpr std::size_t kIndexFrom = 8;
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 1> entries_;
  std::unique_ptr<absl::flat_hash_map<std::uint32_t, std::uint32_t>> index_;
};

// The entry lists of rows, weight-0 entries dropped, one list per row.
std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> row_entry_lists(
    std::vector<FastBoundaryDerivedRow> rows);

}  // namespace quenlor::parser_dwa::finite_programs
