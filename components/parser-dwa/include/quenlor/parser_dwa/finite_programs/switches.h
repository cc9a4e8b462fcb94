// Environment switches of the finite template-program stages, read each
// time the operation that uses them starts (never inside a loop).
//   QUENLOR_BOUNDARY_BORROWED_WEIGHT_INTERN (presence): combined weights are
//     computed in a scratch array and copied only for a new id. Off.
//   QUENLOR_EXPERIMENT_SMALL_BOUNDARY_SOURCE_LAST_CACHE (presence): a
//     one-entry cache before the weight conversion cache. Off.
//   QUENLOR_BOUNDARY_PACKED_CANCELLATION_RESULTS (`optimized_env_flag`,
//     default on): the cancellation keeps its answers packed in one pair
//     list; off keeps one list per answer.
// None of these changes a result. The determinization and the driver:
//   QUENLOR_BOUNDARY_POSSIBLE_SET_CACHE (`optimized_env_flag`, on): the
//     cached possible-outgoing builder; off takes the reference one.
//   QUENLOR_VALIDATE_BOUNDARY_GUARD_SET_CACHE (presence): checks the cached
//     builder's sets against the raw guard sets.
//   QUENLOR_VALIDATE_FAST_BOUNDARY_SPARSE_POSSIBLE (presence): checks the
//     possible-outgoing sets against the exact builder and prints the
//     validate line.
//   QUENLOR_BOUNDARY_PACKED_FALLBACK_SINGLETONS (`optimized_env_flag`, on):
//     packed subset storage of the fallback rows; off: plain storage.
//   QUENLOR_BOUNDARY_PARALLEL_NATIVE_ROWS, QUENLOR_BOUNDARY_PARALLEL_LIVE_IMPORT
//     (`optimized_env_flag`, on): parallel row batches for large automata,
//     importing only the private weights still referred to.
//   QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH, QUENLOR_BOUNDARY_MEMO_CANCELLATIONS
//     (`optimized_env_flag`, on): off, the normalization declines.
//   QUENLOR_BOUNDARY_EARLY_WEIGHTED_TOP, QUENLOR_BOUNDARY_EARLY_TOP_SUPPORT,
//     QUENLOR_BOUNDARY_EARLY_TOP_TRIM, QUENLOR_VALIDATE_BOUNDARY_MEMO_CANCELLATIONS
//     (presence): roads this system does not have; the normalization
//     declines.
//   QUENLOR_BOUNDARY_REUSE_PROGRAM_TOPOLOGY (presence, and EARLY_TOP_TRIM
//     unset): the resolution's order is reused, checked.
//   QUENLOR_BOUNDARY_VIRTUAL_READ_CONTEXT, QUENLOR_BOUNDARY_CANCELLATION_READ_FILTER
//     (`optimized_env_flag`, on): the read support as the resolution's read
//     context; the cancellation's read filter.
//   QUENLOR_BOUNDARY_POSITIVE_WEIGHT_SUPPORT (valid UTF-8, exact): unset
//     skips the weight support; "forward" or "backward" one pass; any other
//     value both.
//   QUENLOR_BOUNDARY_REQUOTIENT_POSITIVE_WEIGHTS (presence): requotient.
// The compile profile switches are those of templates/switches.h
// (`compile_profile_enabled`).
#pragma once

#include <optional>
#include <string>

namespace quenlor::parser_dwa::finite_programs {

bool borrowed_weight_intern_enabled();
bool source_last_cache_enabled();
bool packed_cancellation_results_enabled();

bool possible_set_cache_enabled();
bool guard_set_cache_validation_enabled();
bool sparse_possible_validation_enabled();
bool packed_fallback_singletons_enabled();
bool parallel_native_rows_enabled();
bool parallel_live_import_enabled();

// The route check of the normalization: true when every switch keeps it.
bool finite_normalization_route_enabled();
bool reuse_program_topology_enabled();
bool virtual_read_context_enabled();
bool cancellation_read_filter_enabled();
std::optional<std::string> positive_weight_support_mode();
bool requotient_positive_weights_enabled();

}  // namespace quenlor::parser_dwa::finite_programs
