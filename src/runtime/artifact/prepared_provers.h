// Prepared master provers: per (lexer state, slice) the terminals that every
// token of the slice keeps alive, so a walk kernel can admit the slice's
// tokens for such a terminal without stepping them one by one.
//
// Two slices are proved against: the safe-string slice (slice cache id 0,
// slot 0) and the whitespace slice (cache id 3, slot 1). Rows are interned
// (slice_radii.h): the prover row of state s and slot k is row 2s + k.
// Coverage rows name the terminals whose proof was computed; without them a
// (state, terminal) pair counts as computed when the terminal's quotient
// covers the state. Safe-radius rows hold, per state, (terminal, radius)
// pairs over the safe-string slice, sorted by terminal, radius at least 1.
// Empty tables mean no provers: every question is unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/storage.h"
#include "runtime/switches.h"

namespace quenlor::runtime::artifact {

inline constexpr std::uint32_t kPreparedSafeSlot = 0;
inline constexpr std::uint32_t kPreparedWhitespaceSlot = 1;
// The slice cache ids proved against, by slot.
inline constexpr std::uint32_t kPreparedSafeSliceCacheId = 0;
inline constexpr std::uint32_t kPreparedWhitespaceSliceCacheId = 3;

// The ten lists of the prepared master provers, each a `List<T>`: `Table`
// in a vocabulary, std::vector in the stored form
// (wire_records/master_proof_artifact.h).
template <template <typename> class List>
struct MasterProverLists {
  List<std::uint32_t> prover_row_ids;
  List<std::uint32_t> prover_offsets;
  List<std::uint32_t> prover_terminals;
  List<std::uint32_t> coverage_row_ids;
  List<std::uint32_t> coverage_offsets;
  List<std::uint32_t> coverage_terminals;
  // Sorted: terminals whose safe-slice transparency and radii were both
  // computed; a slot-0 question about one missing from its coverage row is
  // answered no.
  List<std::uint32_t> safe_plus_complete_terminals;
  List<std::uint32_t> safe_radius_row_ids;
  List<std::uint32_t> safe_radius_offsets;
  List<std::pair<std::uint32_t, std::uint16_t>> safe_radius_entries;
};

// Calls `f` once per list, in the order above (the stored order), with that
// list of each of `lists`: one form's lists, or two forms side by side.
template <typename F, typename... Lists>
void for_each_master_prover_list(F&& f, Lists&... lists) {
  f(lists.prover_row_ids...);
  f(lists.prover_offsets...);
  f(lists.prover_terminals...);
  f(lists.coverage_row_ids...);
  f(lists.coverage_offsets...);
  f(lists.coverage_terminals...);
  f(lists.safe_plus_complete_terminals...);
  f(lists.safe_radius_row_ids...);
  f(lists.safe_radius_offsets...);
  f(lists.safe_radius_entries...);
}

struct PreparedMasterProverTables : MasterProverLists<Table> {
  std::size_t byte_size() const;
};

// The batched proofs checked against the per-source exact product: answers
// compared, disagreements among them, and exact answers that were unknown.
struct PreparedProofChecks {
  std::uint64_t verified = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t unknown = 0;
};

// What one all-sources preparation did, for its profile lines.
struct PreparedMasterProverReport {
  bool slices_found = false;    // both slices present; otherwise nothing changed
  std::uint64_t entries = 0;    // prover row entries before interning
  std::uint64_t product_pairs = 0;
  std::uint64_t jobs = 0;       // two per quotient, filtered ones included
  std::uint64_t work_ns = 0;    // summed over jobs, saturating
  std::uint64_t max_pair_ns = 0;
  PreparedProofChecks checks;  // summed over the jobs, while verifying
};

// What one residual-coordinate preparation did: prover row entries before
// interning, and the solvers' product pairs and edges (saturating).
struct ResidualMasterProverCounts {
  std::uint64_t entries = 0;
  std::uint64_t product_pairs = 0;
  std::uint64_t edges = 0;
};

// The preparation's switches: PreparedMasterProverOptions (runtime/switches.h).

}  // namespace quenlor::runtime::artifact
