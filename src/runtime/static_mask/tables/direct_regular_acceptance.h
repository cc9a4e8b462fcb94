// Acceptance tables of a direct-regular constraint without a template
// parser: after a token such a parser can stand in a wide frontier of
// automaton states, and reading each state's acceptance weights at mask time
// costs a walk over the frontier. The rebuild therefore keeps, for each wide
// frontier the compact table announces (64 states or more) and for the
// parser states that complete the most terminals (64 or more), the list of
// weights that accept there, and materializes each list into one dense row
// of internal tokens per TSID. The queue walk reads a frontier's row instead
// of the frontier, the single-path road a parser state's row instead of its
// weights; equal lists share one list and one set of rows. Only frontiers
// the compact table announces get entries (no action leads to them).
//
// Every record is immutable once the rebuild installs it and shared by every
// state and thread of its constraint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/glr/parser/step.h"
#include "quenlor/base/bitset.h"
#include "quenlor/weight/weight.h"
#include "runtime/artifact/direct_regular_caches.h"
#include "runtime/static_mask/dense_mask_acc.h"

namespace quenlor::runtime {
struct Constraint;
}

namespace quenlor::runtime::static_mask {

struct StaticMaskTables;

// Per TSID j the internal tokens accepted there: kind 0 none, 1 row j of
// `rows` (words j * words_per_row ...), 2 every token (`full_dense`, the row
// left zero).
struct DenseAcceptanceRows {
  static constexpr std::uint8_t kNone = 0, kRow = 1, kAll = 2;
  std::uint64_t words_per_row = 0;
  SharedWords rows = std::make_shared<const Words>();
  std::shared_ptr<const std::vector<std::uint8_t>> row_kinds = std::make_shared<const std::vector<std::uint8_t>>();
  SharedWords full_dense = std::make_shared<const Words>();

  // ORs what TSID `tsid` accepts of `words` into `dense`, over the shortest
  // length; false when the TSID accepts nothing (kind 0 or past the kinds).
  bool or_accepted_into(std::uint32_t tsid, std::span<const std::uint64_t> words, std::span<std::uint64_t> dense) const;
};

using SharedWeightList = std::shared_ptr<const std::vector<weight::Weight>>;
using SharedAcceptanceRows = std::shared_ptr<const DenseAcceptanceRows>;

struct DirectRegularWideFrontierAcceptance {
  artifact::DirectRegularTargets frontier_states;  // ascending table states
  // One one-value stack per frontier state, with the empty accumulator.
  glr::ParserGss empty_acc_frontier;
  SharedWeightList acceptance_parts;
  SharedAcceptanceRows dense_by_tsid = std::make_shared<const DenseAcceptanceRows>();
  std::shared_ptr<const artifact::DirectRegularAdvanceTable> advance_by_terminal;
  std::size_t state_count = 0;
  // The union of the frontier states' advance rows.
  base::BitSet actionable_terminals;
};

struct DirectRegularParserStateAcceptance {
  std::uint32_t parser_state = 0;
  SharedWeightList acceptance_parts;
  SharedAcceptanceRows dense_by_tsid = std::make_shared<const DenseAcceptanceRows>();
};

// Finds a wide-frontier entry from a graph without scanning the entries: the
// lower node of each entry's own graph, and the narrowest entry's width (a
// graph with fewer top values is no entry). Rebuilt with the entries; a hit
// is checked against the list it is asked about, so a lookup left from other
// entries can only miss.
struct DirectRegularWideFrontierLookup {
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> by_node;
  std::size_t min_width = 0;

  static DirectRegularWideFrontierLookup of(std::span<const DirectRegularWideFrontierAcceptance> entries);
};

// Frontiers and completable-terminal counts from this size get entries.
inline constexpr std::size_t kAcceptanceMinWidth = 64;

struct DirectRegularAcceptanceLists {
  std::vector<DirectRegularWideFrontierAcceptance> wide;
  std::vector<DirectRegularParserStateAcceptance> parser_states;
};

// The entries of `c` over the weights of `t`, rows not yet materialized.
// Both lists are empty with a template parser, a table with rules, or the
// packed weight form (whose weights live in a pool the lists do not read).
DirectRegularAcceptanceLists compute_direct_regular_acceptance(const Constraint& c, const StaticMaskTables& t);

// The rows of one part list: R rows of W64 words over the universe, dense
// words of each set taken from `cache` when it holds the set. A full weight
// makes every TSID kind 2.
SharedAcceptanceRows materialize_acceptance_parts_dense(std::span<const weight::Weight> parts, std::uint64_t w64,
                                                        std::size_t r, const SharedWords& universe,
                                                        const DenseRowMap& cache);

// One result per part list, in order; lists held by one shared slice share
// one result. W64 = 0 gives every list empty rows.
std::vector<SharedAcceptanceRows> materialize_direct_regular_acceptance_rows(
    const std::vector<SharedWeightList>& lists, std::uint64_t w64, std::size_t r, const SharedWords& universe,
    const DenseRowMap& cache);

// The TSID count of the tables' state relation, at least 1.
std::size_t acceptance_row_count(const StaticMaskTables& t);

// What the rebuild's step took: the lists, then the rows of each list.
struct DirectRegularAcceptanceTimes {
  double lists_ms = 0;
  double wide_dense_ms = 0;
  double parser_dense_ms = 0;
};

// The rebuild's step: computes both lists into `t`, with the wide entries'
// lookup, and fills their rows (after the dense weight masks and the seed
// universe are in place). The clock is read only when `times` is given.
void install_direct_regular_acceptance(const Constraint& c, StaticMaskTables& t,
                                       DirectRegularAcceptanceTimes* times = nullptr);

}  // namespace quenlor::runtime::static_mask
