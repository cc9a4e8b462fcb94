// Environment switches of the finite template-program stages, read each
// time the operation that uses them starts (never inside a loop).
//   QUENLOR_BOUNDARY_BORROWED_WEIGHT_INTERN (presence): combined weights are
//     computed in a scratch array and copied only for a new id. Off.
//   QUENLOR_EXPERIMENT_SMALL_BOUNDARY_SOURCE_LAST_CACHE (presence): a
//     one-entry cache before the weight conversion cache. Off.
//   QUENLOR_BOUNDARY_PACKED_CANCELLATION_RESULTS (`optimized_env_flag`,
//     default on): the cancellation keeps its answers packed in one pair
//     list; off keeps one list per answer.
// Neither changes a result. The compile profile switches are those of
// templates/switches.h (`compile_profile_enabled`).
#pragma once

namespace quenlor::parser_dwa::finite_programs {

bool borrowed_weight_intern_enabled();
bool source_last_cache_enabled();
bool packed_cancellation_results_enabled();

}  // namespace quenlor::parser_dwa::finite_programs
