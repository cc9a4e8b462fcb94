// Read-optimised copies of the parser DWA's rows for the per-token paths:
// small rows scanned inline, large ones hashed, packed rows searched in
// place. Rows the DWA shares between states are built once (`Shared`).
// `get` answers the label asked, never another one: the caller chooses the
// fallback labels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::runtime::static_mask {

struct FastDwaStep {
  std::uint32_t target;
  const weight::Weight* weight;
};

class FastDwaTransitionRow {
 public:
  using Entry = std::pair<std::int32_t, weighted_automata::DwaArc>;
  struct Inline {
    absl::InlinedVector<Entry, 4> entries;
  };
  struct Hash {
    absl::flat_hash_map<std::int32_t, weighted_automata::DwaArc> entries;
  };
  // Borrowed from the DWA, which outlives the rows.
  struct Packed {
    const weighted_automata::PackedDwaTransitionRow* row;
  };
  static constexpr std::size_t kInlineMax = 8;

  // At most 8 entries inline, else hashed.
  static FastDwaTransitionRow from_entries(std::vector<Entry> entries);
  static FastDwaTransitionRow packed(const weighted_automata::PackedDwaTransitionRow& row) {
    return FastDwaTransitionRow(Packed{&row});
  }
  std::optional<FastDwaStep> get(std::int32_t label) const;
  std::size_t form() const { return data_.index(); }  // 0 Inline, 1 Hash, 2 Packed

 private:
  explicit FastDwaTransitionRow(std::variant<Inline, Hash, Packed> data) : data_(std::move(data)) {}
  std::variant<Inline, Hash, Packed> data_;
};

struct FastDwaTransitions {
  // Direct: rows[s] per state; Shared: rows[state_rows[s]].
  std::vector<FastDwaTransitionRow> rows;
  std::vector<std::uint32_t> state_rows;
  bool shared = false;

  // A state beyond the table has no transitions.
  const FastDwaTransitionRow* row(std::uint32_t state) const;
};

// Direct, one row per state, unless the DWA's rows are shared and
// `share_rows` (the rebuild's !QUENLOR_EXPERIMENTAL_DISABLE_SHARED_FAST_DWA_ROWS)
// holds: then one row per distinct shared row, in order of first use.
FastDwaTransitions build_fast_dwa_transitions(const weighted_automata::DWA& dwa, bool share_rows = true);

}  // namespace quenlor::runtime::static_mask
