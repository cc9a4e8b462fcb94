// Parallel row batches of the small-boundary determinization.
//
// A batch takes the front of the work list, prepares its rows in chunks on
// the data-parallel pool and then publishes them on the run's thread in
// chunk, row and pending-edge order, which is the order one-at-a-time
// processing creates states in: state ids never depend on scheduling (only
// weight ids may). Workers only read the run and the interner. A weight a
// worker creates gets a private id (0x80000000 | k) in the worker's overlay;
// a target subset the run does not know yet becomes a recipe that
// publication resolves against the live maps and caches.
#pragma once

#include <cstdint>
#include <string>

#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/small_boundary.h"
#include "quenlor/parser_dwa/finite_programs/subset_steps.h"

namespace quenlor::parser_dwa::finite_programs::finite_parallel_rows {

// Accumulated over the batches of one run.
struct Profile {
  std::uint64_t batches = 0;
  std::uint64_t packets = 0;
  std::uint64_t rows = 0;
  std::uint64_t recipes = 0;
  std::uint64_t base_cache_hits = 0;
  std::uint64_t local_cache_hits = 0;
  std::uint64_t local_values = 0;
  std::uint64_t imported_values = 0;
  std::uint64_t ready_edges = 0;
  std::uint64_t worker_mask = 0;
  double prepare_ms = 0;
  double publish_ms = 0;
  double import_ms = 0;
  std::string debug_text() const;
};

// Private weights per worker, and the work limits of one chunk.
inline constexpr std::size_t kOverlayLimit = 8192;
inline constexpr std::uint64_t kChunkWorkLimit = 4'000'000;
inline constexpr std::uint64_t kChunkRecipeWorkLimit = 250'000;
inline constexpr std::uint64_t kChunkEntryLimit = 65'536;

// Writes the taken rows and appends new states; false when a worker gave up
// or the budget is spent (the run then answers nothing).
bool batch(const ParallelRowsPolicy& policy, absl::Span<const FastBoundaryNwaState> nwa, std::uint32_t label_count,
           FastBoundaryWeightInterner& interner, SubsetRun& run, std::uint64_t& transition_total, Profile& profile);

}  // namespace quenlor::parser_dwa::finite_programs::finite_parallel_rows
