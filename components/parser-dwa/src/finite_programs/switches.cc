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

}  // namespace quenlor::parser_dwa::finite_programs
