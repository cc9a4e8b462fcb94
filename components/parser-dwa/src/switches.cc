// The parser-DWA component's environment switches and limits (see
// switches.h) and the per-item timing report.
#include "quenlor/parser_dwa/switches.h"

#include <absl/strings/str_format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "quenlor/invariant/env.h"
#include "quenlor/parser_dwa/direct_regular_top_accept.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/templates/compile_bundle.h"

namespace quenlor::parser_dwa {
namespace {

// The template rule: off when unset or not valid UTF-8; otherwise the value
// with Unicode white space trimmed and ASCII lowered is off for "", "0",
// "no", "off", "false" and on for anything else ("nope" and "2" are on).
bool env_flag_enabled(const char* name) {
  return env::value(name, env::kUnicode) && env::falsy_off(name, env::kUnicode);
}

// The default-on rule: unset is on; trimmed, lower-cased "", "0", "no",
// "off" and "false" are off.
bool optimized_env_flag(const char* name) {
  if (!env::present(name)) return true;
  return env::falsy_off(name, env::kUnicode, true);
}

}  // namespace
}  // namespace quenlor::parser_dwa

namespace quenlor::parser_dwa::templates {

bool commit_template_dfas_enabled() {
  if (env_flag_enabled("QUENLOR_DISABLE_COMMIT_TEMPLATE_DFAS")) return false;
  return env_flag_enabled("QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS");
}

bool compiler_template_validation_enabled() { return env_flag_enabled("QUENLOR_VALIDATE_COMPILER_TEMPLATES"); }

bool template_validation_enabled() {
  return compiler_template_validation_enabled() || env_flag_enabled("QUENLOR_VALIDATE_TEMPLATE_QUOTIENT");
}

std::uint64_t characterization_max_configs() {
  return env::number(kCharacterizationMaxConfigsVariable, kDefaultCharacterizationMaxConfigs);
}

std::uint64_t characterization_max_words() {
  return env::number(kCharacterizationMaxWordsVariable, kDefaultCharacterizationMaxWords);
}

std::uint64_t specialize_max_entries() { return env::number(kSpecializeMaxEntriesVariable, kDefaultSpecializeMaxEntries); }

std::uint64_t specialize_max_parser_entries() {
  return env::number(kSpecializeMaxParserEntriesVariable, kDefaultSpecializeMaxParserEntries);
}

std::uint64_t parser_template_max_transitions() {
  return env::number(kParserTemplateMaxTransitionsVariable, kDefaultParserTemplateMaxTransitions);
}

std::string macro_item_timings_line(const std::string& label, const std::vector<double>& times_ms) {
  std::vector<double> sorted = times_ms;
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    return std::strong_order(a, b) < 0;
  });
  const std::size_t n = sorted.size();
  double total = 0;
  for (double t : sorted) total += t;
  const double max = sorted.back();
  const double mean = total / static_cast<double>(n);
  const double p50 = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
  const double p90 = sorted[rank == 0 ? 0 : std::min(rank, n) - 1];
  const double ideal = max > 0 ? total / max : 0;
  return absl::StrFormat(
      "[quenlor/profile][macro_fanout] label=%s count=%d total_work_ms=%.3f max_item_ms=%.3f mean_ms=%.3f "
      "p50_ms=%.3f p90_ms=%.3f ideal_parallelism=%.2f",
      label, n, total, max, mean, p50, p90, ideal);
}

void report_macro_item_timings(const std::string& label, const std::vector<double>& times_ms) {
  if (!macro_parallelism_disabled()) return;
  if (!compile_profile_enabled() && !compose_profile_enabled()) return;
  if (times_ms.empty()) return;
  const std::string line = macro_item_timings_line(label, times_ms) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool macro_parallelism_disabled() { return env_flag_enabled("QUENLOR_DISABLE_MACRO_PARALLELISM"); }

bool template_minimize_skipped() { return env_flag_enabled("QUENLOR_SKIP_TEMPLATE_MINIMIZE"); }

bool characterization_quotient_disabled() { return env_flag_enabled("QUENLOR_DISABLE_CHARACTERIZATION_QUOTIENT"); }

bool characterization_quotient_validated() { return env_flag_enabled("QUENLOR_VALIDATE_CHARACTERIZATION_QUOTIENT"); }

bool sparse_action_signatures_validated() { return env_flag_enabled("QUENLOR_VALIDATE_SPARSE_ACTION_SIGNATURES"); }

bool compose_profile_enabled() { return env::present("QUENLOR_PROFILE_COMPOSE"); }

bool minimize_template_bundles() { return env::get("QUENLOR_MINIMIZE_TEMPLATE_BUNDLES") == "1"; }

bool small_bundle_fixed_key() { return env::present("QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY"); }

bool small_bundle_subset_weights() { return env::present("QUENLOR_EXPERIMENT_SMALL_BUNDLE_SUBSET_WEIGHTS"); }

bool small_bundle_fixed_nwa() { return env::present("QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA"); }

bool small_bundle_ungrouped() { return env::present("QUENLOR_EXPERIMENT_SMALL_BUNDLE_UNGROUPED"); }

bool parallel_bundle_determinize() { return env::present("QUENLOR_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE"); }

namespace compile_bundle {

bool template_bundle_subset_union_index_enabled() {
  return env::truthy("QUENLOR_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX", env::kUnicode);
}

}  // namespace compile_bundle

}  // namespace quenlor::parser_dwa::templates

namespace quenlor::parser_dwa {

bool compile_profile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

bool profile_future_template_prune() { return env::present("QUENLOR_PROFILE_FUTURE_TEMPLATE_PRUNE"); }

bool lazy_direct_default_opt_disabled() { return env::present("QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT"); }

std::uint64_t parser_nwa_max_states() { return env::number(kParserNwaMaxStatesVariable, kDefaultParserNwaMaxStates); }

std::uint64_t parser_dwa_max_states() { return env::number(kParserDwaMaxStatesVariable, kDefaultParserDwaMaxStates); }

std::uint64_t parser_dwa_max_transitions() {
  return env::number(kParserDwaMaxTransitionsVariable, kDefaultParserDwaMaxTransitions);
}

std::uint64_t direct_regular_product_max_states() {
  return env::number(kDirectRegularProductMaxStatesVariable, kDefaultDirectRegularProductMaxStates);
}

bool parser_dwa_compose_detail() { return env::get("QUENLOR_PROFILE_PARSER_DWA_COMPOSE_DETAIL") == "1"; }

std::optional<std::uint64_t> nondeterministic_bundle_min_terminals() {
  std::optional<std::uint64_t> value = env::number("QUENLOR_COMPILE_NONDETERMINISTIC_BUNDLE_MIN_TERMINALS", env::kUnicode);
  if (value && *value < 2) value.reset();
  return value;
}

bool bundle_prebuild_detail_profile() { return env::present("QUENLOR_PROFILE_BUNDLE_PREBUILD_DETAIL"); }

bool parallel_fragment_assembly() { return env::present("QUENLOR_EXPERIMENT_PARALLEL_FRAGMENT_ASSEMBLY"); }

bool immediate_accept_signature_cache_disabled() {
  return env::present("QUENLOR_DISABLE_IMMEDIATE_ACCEPT_SIGNATURE_CACHE");
}

bool determinize_detail_profile_enabled() {
  return env::truthy("QUENLOR_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", env::kUtf8);
}

bool parser_support_direct_union_disabled() { return env::present("QUENLOR_DISABLE_PARSER_SUPPORT_DIRECT_UNION"); }

bool parser_support_direct_union_forced() { return env::present("QUENLOR_PARSER_SUPPORT_DIRECT_UNION"); }

bool parser_support_normalize_singletons_disabled() {
  return env::present("QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SINGLETONS");
}

bool parser_support_normalize_singletons_forced() { return env::present("QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETONS"); }

std::uint64_t parser_support_normalize_singleton_min_nwa_states() {
  return env::number("QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETON_MIN_NWA_STATES", 4096);
}

bool parser_support_normalize_subsets_forced() { return env::present("QUENLOR_PARSER_SUPPORT_NORMALIZE_SUBSETS"); }

bool parser_support_normalize_subsets_enabled() {
  return parser_support_normalize_subsets_forced() && !env::present("QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SUBSETS");
}

std::uint64_t parser_singleton_dense_min_nwa_states() {
  return env::number("QUENLOR_PARSER_SINGLETON_DENSE_MIN_NWA_STATES", 16384);
}

bool parser_singleton_dense_cache_disabled() { return env::present("QUENLOR_DISABLE_PARSER_SINGLETON_DENSE_CACHE"); }

bool parser_epsilon_closure_weight_cache_disabled() {
  return env::present("QUENLOR_DISABLE_PARSER_EPSILON_CLOSURE_WEIGHT_CACHE");
}

bool flat_canonical_epsilon_closure_enabled() {
  const auto v = env::value("QUENLOR_DISABLE_FLAT_CANONICAL_EPSILON_CLOSURE", env::kUtf8);
  return !v || v->empty() || *v == "0" || *v == "false";
}

std::uint64_t parser_support_component_cache_min_nwa_states() {
  return env::number("QUENLOR_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", 16384);
}

bool parser_support_component_cache_disabled() {
  return env::present("QUENLOR_DISABLE_PARSER_SUPPORT_COMPONENT_CACHE");
}

bool ordered_union_cache_key_disabled() { return env::present("QUENLOR_DISABLE_ORDERED_UNION_CACHE_KEY"); }

std::uint64_t parser_support_parallel_min_nwa_states() {
  return env::number("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", 8192);
}

bool parser_support_parallel_frontier_disabled() {
  return env::present("QUENLOR_DISABLE_PARSER_SUPPORT_PARALLEL_FRONTIER");
}

std::uint64_t parser_support_parallel_min_frontier() {
  const std::uint64_t v = env::number("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", 16);
  return v < 2 ? 16 : v;
}

std::uint64_t parser_support_parallel_wave() {
  const std::uint64_t v = env::number("QUENLOR_PARSER_SUPPORT_PARALLEL_WAVE", 2048);
  return v == 0 ? 2048 : v;
}

bool parser_support_defer_edge_unions_disabled() {
  return env::present("QUENLOR_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS");
}

bool parser_support_defer_edge_unions_forced() { return env::present("QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS"); }

std::uint64_t parser_final_parallel_min_signatures(std::size_t threads) {
  if (auto v = env::number("QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", env::kUtf8)) return *v;
  return std::clamp<std::uint64_t>(4 * static_cast<std::uint64_t>(threads), 128, 192);
}

std::uint64_t parser_final_parallel_min_components() {
  return env::number("QUENLOR_PARSER_FINAL_PARALLEL_MIN_COMPONENTS", 512, env::kUtf8);
}

std::uint64_t fallback_fixed_singleton_min_states() {
  return env::number("QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES", 16384);
}

bool fallback_fixed_singleton_ids_disabled() { return env::present("QUENLOR_DISABLE_FALLBACK_FIXED_SINGLETON_IDS"); }

bool fallback_parallel_singleton_rows_disabled() {
  return env::present("QUENLOR_DISABLE_FALLBACK_PARALLEL_SINGLETON_ROWS");
}

std::uint64_t fallback_parallel_min_frontier() {
  const std::uint64_t v = env::number("QUENLOR_FALLBACK_PARALLEL_MIN_FRONTIER", 16);
  return v < 2 ? 16 : v;
}

std::uint64_t fallback_parallel_wave() {
  const std::uint64_t v = env::number("QUENLOR_FALLBACK_PARALLEL_WAVE", 2048);
  return v == 0 ? 2048 : v;
}

bool parser_final_direct_union_disabled() { return env::present("QUENLOR_DISABLE_PARSER_FINAL_DIRECT_UNION"); }

bool parser_final_direct_union_forced() { return env::present("QUENLOR_PARSER_FINAL_DIRECT_UNION"); }

bool parser_final_parallel_signatures_disabled() {
  return env::present("QUENLOR_DISABLE_PARSER_FINAL_PARALLEL_SIGNATURES");
}

bool interned_final_groups_validated() { return env::present("QUENLOR_VALIDATE_INTERNED_FINAL_GROUPS"); }

std::uint64_t possible_outgoing_parallel_min_nwa_states() {
  return env::number("QUENLOR_POSSIBLE_OUTGOING_PARALLEL_MIN_NWA_STATES", 4096, env::kUnicode);
}

bool parallel_possible_outgoing_disabled() { return env::present("QUENLOR_DISABLE_PARALLEL_POSSIBLE_OUTGOING"); }

bool final_subtraction_detail_profile() { return env::present("QUENLOR_PROFILE_FINAL_SUBTRACTION_DETAIL"); }

bool final_subtraction_global_cache_disabled() {
  return env::present("QUENLOR_DISABLE_FINAL_SUBTRACTION_GLOBAL_CACHE");
}

std::uint64_t final_subtraction_global_cache_min_states() {
  return env::number("QUENLOR_FINAL_SUBTRACTION_GLOBAL_CACHE_MIN_STATES", 16384, env::kUtf8);
}

bool should_skip_parser_dwa_minimization() {
  const std::optional<std::string> v = env::value("QUENLOR_SKIP_PARSER_DWA_MINIMIZE", env::kUnicode);
  if (!v) return true;
  return !(v->empty() || *v == "0" || *v == "false");
}

bool parser_support_normalize_singletons_validated() {
  return env::present("QUENLOR_VALIDATE_PARSER_SUPPORT_NORMALIZE_SINGLETONS");
}

bool parser_support_normalize_subsets_validated() {
  return env::present("QUENLOR_VALIDATE_PARSER_SUPPORT_NORMALIZE_SUBSETS");
}

bool parser_support_defer_edge_unions_validated() {
  return env::present("QUENLOR_VALIDATE_PARSER_SUPPORT_DEFER_EDGE_UNIONS");
}

bool parallel_final_subtraction_validated() { return env::present("QUENLOR_VALIDATE_PARALLEL_FINAL_SUBTRACTION"); }

bool fallback_singleton_normalization_validated() {
  return env::present("QUENLOR_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION");
}

}  // namespace quenlor::parser_dwa

namespace quenlor::parser_dwa::resolve_negatives {

std::uint64_t push_cancellation_max_queries() {
  return env::number(kPushCancellationMaxQueriesVariable, kDefaultPushCancellationMaxQueries);
}

std::uint64_t push_cancellation_max_edges() {
  return env::number(kPushCancellationMaxEdgesVariable, kDefaultPushCancellationMaxEdges);
}

bool cancellation_detail_profile() { return env::present("QUENLOR_PROFILE_CANCELLATION_DETAIL"); }

bool grouped_cancellation_enabled() {
  const std::optional<std::string> v = env::value("QUENLOR_ENABLE_GROUPED_CANCELLATION", env::kUnicode);
  return v && *v != "" && *v != "0" && *v != "false";
}

std::optional<std::string> cancellation_solver() { return env::value("QUENLOR_CANCELLATION_SOLVER", env::kUnicode); }

bool parallel_reverse_topo_cancellation() {
  return env::present("QUENLOR_EXPERIMENT_PARALLEL_REVERSE_TOPO_CANCELLATION");
}

bool fused_negative_default_cleanup() { return env::present("QUENLOR_EXPERIMENT_FUSED_NEGATIVE_DEFAULT_CLEANUP"); }

bool precomputed_finality_disabled() { return env::present("QUENLOR_DISABLE_PRECOMPUTED_FINALITY"); }

bool finality_pair_reuse_profile() { return env::present("QUENLOR_PROFILE_FINALITY_PAIR_REUSE"); }

bool finality_dedup_waves_detail() { return env::present("QUENLOR_PROFILE_FINALITY_WAVES_DETAIL"); }

bool finality_chunked_waves_detail() { return env::get("QUENLOR_PROFILE_FINALITY_WAVES_DETAIL") == "1"; }

bool dedup_parallel_finality_disabled() { return env::present("QUENLOR_DISABLE_DEDUP_PARALLEL_FINALITY"); }

bool parallel_finality_forced() { return env::get("QUENLOR_FORCE_PARALLEL_FINALITY") == "1"; }

bool direct_acyclic_finality_disabled() { return env::present("QUENLOR_DISABLE_DIRECT_ACYCLIC_FINALITY"); }

bool direct_acyclic_finality_forced() { return env::present("QUENLOR_FORCE_DIRECT_ACYCLIC_FINALITY"); }

}  // namespace quenlor::parser_dwa::resolve_negatives

namespace quenlor::parser_dwa {

bool compile_summary_profile_enabled() { return env::present("QUENLOR_PROFILE_COMPILE_SUMMARY"); }

}  // namespace quenlor::parser_dwa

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
