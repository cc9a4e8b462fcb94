// Dense per-transition masks of an owned parser DWA, for the indexed-DAG
// mask road: each transition's and each state's final weight as dense
// internal-token words per TSID, with the window of words that hold bits,
// so that the road's single-TSID transfers intersect words instead of
// reading token ranges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/static_mask/dense_mask_acc.h"

namespace quenlor::runtime::static_mask {

struct StaticMaskTables;

// The internal tokens of one weight under one TSID.
struct IndexedDagDenseMask {
  enum class Kind : std::uint8_t { Empty, Full, Dense };
  Kind kind = Kind::Empty;
  SharedWords words;       // Dense only
  std::uint32_t start = 0; // first word with a bit
  std::uint32_t end = 0;   // one past the last word with a bit

  static IndexedDagDenseMask full() { return {Kind::Full, nullptr, 0, 0}; }
  static IndexedDagDenseMask empty() { return {}; }
  // Dense over `words`, or Empty when no word holds a bit.
  static IndexedDagDenseMask of_words(SharedWords words);
};

// A weight's masks by TSID: every TSID Full, or the weight's TSID runs,
// ascending and disjoint, each with one mask (a TSID outside them is Empty).
// Runs are kept as the weight stores them, so a weight over many TSIDs costs
// one entry per run, not per TSID.
struct IndexedDagDenseTransitionMasks {
  struct Run {
    std::uint32_t first = 0;
    std::uint32_t last = 0;  // inclusive
    IndexedDagDenseMask mask;
  };
  bool full = false;
  std::vector<Run> runs;

  IndexedDagDenseMask for_tsid(std::uint32_t tsid) const;
};
using SharedTransitionMasks = std::shared_ptr<const IndexedDagDenseTransitionMasks>;

struct IndexedDagDenseTransition {
  std::uint32_t target = 0;
  SharedTransitionMasks masks;
};

// One state's transitions, ascending by label.
struct IndexedDagDenseTransitionRow {
  std::vector<std::pair<std::int32_t, IndexedDagDenseTransition>> entries;
  const IndexedDagDenseTransition* find(std::int32_t label) const;
};

// One row and one final-mask entry per parser-DWA state.
struct IndexedDagDenseTables {
  std::vector<IndexedDagDenseTransitionRow> transitions;
  std::vector<SharedTransitionMasks> finals;  // null: the state has no final weight
};

// The tables of the tables' owned parser DWA; none with a packed DWA or no
// DWA. Each distinct weight is converted once; the rows are built in
// parallel over the states. `transitions`, when given, receives the number
// of transitions visited.
std::shared_ptr<const IndexedDagDenseTables> compute_indexed_dag_dense_tables(const StaticMaskTables& tables,
                                                                              std::size_t* transitions = nullptr);

// The number of internal TSIDs the tables know (for the profile line).
std::size_t internal_tsid_count(const StaticMaskTables& tables);

}  // namespace quenlor::runtime::static_mask
