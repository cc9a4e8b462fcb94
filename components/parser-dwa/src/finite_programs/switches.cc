// The switch table of the finite template-program stages (finite_programs/switches.h).
#include "quenlor/parser_dwa/finite_programs/switches.h"

#include "quenlor/invariant/env.h"
#include "quenlor/parser_dwa/parser_dwa.h"

namespace quenlor::parser_dwa::finite_programs {

bool borrowed_weight_intern_enabled() { return env::present("QUENLOR_BOUNDARY_BORROWED_WEIGHT_INTERN"); }

bool source_last_cache_enabled() { return env::present("QUENLOR_EXPERIMENT_SMALL_BOUNDARY_SOURCE_LAST_CACHE"); }

bool packed_cancellation_results_enabled() {
  return optimized_env_flag("QUENLOR_BOUNDARY_PACKED_CANCELLATION_RESULTS");
}

bool possible_set_cache_enabled() { return optimized_env_flag("QUENLOR_BOUNDARY_POSSIBLE_SET_CACHE"); }

bool guard_set_cache_validation_enabled() { return env::present("QUENLOR_VALIDATE_BOUNDARY_GUARD_SET_CACHE"); }

bool sparse_possible_validation_enabled() { return env::present("QUENLOR_VALIDATE_FAST_BOUNDARY_SPARSE_POSSIBLE"); }

bool packed_fallback_singletons_enabled() {
  return optimized_env_flag("QUENLOR_BOUNDARY_PACKED_FALLBACK_SINGLETONS");
}

bool parallel_native_rows_enabled() { return optimized_env_flag("QUENLOR_BOUNDARY_PARALLEL_NATIVE_ROWS"); }

bool parallel_live_import_enabled() { return optimized_env_flag("QUENLOR_BOUNDARY_PARALLEL_LIVE_IMPORT"); }

bool finite_normalization_route_enabled() {
  return optimized_env_flag("QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH") &&
         optimized_env_flag("QUENLOR_BOUNDARY_MEMO_CANCELLATIONS") &&
         !env::present("QUENLOR_BOUNDARY_EARLY_WEIGHTED_TOP") && !env::present("QUENLOR_BOUNDARY_EARLY_TOP_SUPPORT") &&
         !env::present("QUENLOR_BOUNDARY_EARLY_TOP_TRIM") &&
         !env::present("QUENLOR_VALIDATE_BOUNDARY_MEMO_CANCELLATIONS");
}

bool reuse_program_topology_enabled() {
  return env::present("QUENLOR_BOUNDARY_REUSE_PROGRAM_TOPOLOGY") && !env::present("QUENLOR_BOUNDARY_EARLY_TOP_TRIM");
}

bool virtual_read_context_enabled() { return optimized_env_flag("QUENLOR_BOUNDARY_VIRTUAL_READ_CONTEXT"); }

bool cancellation_read_filter_enabled() { return optimized_env_flag("QUENLOR_BOUNDARY_CANCELLATION_READ_FILTER"); }

std::optional<std::string> positive_weight_support_mode() {
  return env::value("QUENLOR_BOUNDARY_POSITIVE_WEIGHT_SUPPORT", env::kExact);
}

bool requotient_positive_weights_enabled() { return env::present("QUENLOR_BOUNDARY_REQUOTIENT_POSITIVE_WEIGHTS"); }

}  // namespace quenlor::parser_dwa::finite_programs
