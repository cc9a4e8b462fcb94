// The small-boundary determinization: a PUSH-free positive automaton
// (`FastBoundaryNwaState` rows, weights of one interner) becomes a
// `FiniteBoundaryDwa` by a weighted subset construction, row by row in
// first-in first-out order, then the compact post-processing shrinks the
// rows (default edges, final-weight subtraction, fallback rows). Every step
// charges the interner's budget; a spent budget answers nothing and leaves
// `exhausted` set, never a partial automaton.
//
// A row lists its concrete labels ascending, then the wildcard, then every
// other label in signed order (so a negative label follows the wildcard).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/possible_outgoing.h"

namespace quenlor::parser_dwa::finite_programs {

// How rows are processed. Batches need a parallel import mode and at least
// `min_frontier` waiting rows.
struct ParallelRowsPolicy {
  enum class ImportMode : std::uint8_t { kImport = 0, kLiveImport = 1, kSequential = 2 };
  std::uint64_t min_frontier = 64;
  std::uint64_t batch_rows = 4096;
  std::uint64_t chunk_rows = 256;
  ImportMode import_mode = ImportMode::kSequential;
};

// The default-edge fixpoint of the compact post-processing: a state whose
// concrete arcs, one per possible label (at least two), share a target gets
// a default arc into it carrying their common weight; what a default arc's
// target accepts at once moves into the state's final weight and leaves its
// arcs; own arcs into the default target drop what the default carries.
void small_boundary_default_edges(std::vector<SmallBoundaryDwaState>& states,
                                  absl::Span<const FastPossibleOutgoingIds> possible, std::uint32_t label_count,
                                  FastBoundaryWeightInterner& interner);
// Every arc drops what its own state already accepts; emptied arcs go.
void subtract_own_final_weights(std::vector<SmallBoundaryDwaState>& states, FastBoundaryWeightInterner& interner);

// The compact post-processing: possible labels, default edges, final-weight
// subtraction, fallback rows. Reads QUENLOR_BOUNDARY_POSSIBLE_SET_CACHE (which builder),
// QUENLOR_VALIDATE_BOUNDARY_GUARD_SET_CACHE,
// QUENLOR_VALIDATE_FAST_BOUNDARY_SPARSE_POSSIBLE and
// QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT (no default edges) at
// each call; replaces `states`. Prints fast_boundary_compact_post under
// compile profiling.
void small_boundary_compact_post(std::vector<SmallBoundaryDwaState>& states, const MemberLists& supports,
                                 absl::Span<const FastBoundaryNwaState> nwa, std::uint32_t label_count,
                                 FastBoundaryWeightInterner& interner);

// The policy from QUENLOR_BOUNDARY_PARALLEL_NATIVE_ROWS,
// QUENLOR_BOUNDARY_PARALLEL_LIVE_IMPORT, the current arena's thread count
// and the automaton's size, then the run.
std::optional<FiniteBoundaryDwa> determinize_preconverted_small_boundary_output(
    absl::Span<const FastBoundaryNwaState> nwa, absl::Span<const std::uint32_t> starts, std::uint32_t label_count,
    FastBoundaryWeightInterner& interner);

std::optional<FiniteBoundaryDwa> determinize_preconverted_small_boundary_output_with_parallel_policy(
    absl::Span<const FastBoundaryNwaState> nwa, absl::Span<const std::uint32_t> starts, std::uint32_t label_count,
    FastBoundaryWeightInterner& interner, const ParallelRowsPolicy& policy);

ParallelRowsPolicy parallel_rows_policy(std::size_t nwa_states, std::uint32_t label_count);

}  // namespace quenlor::parser_dwa::finite_programs
