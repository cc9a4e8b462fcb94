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

bool compile_profile_present() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

// A number that falls back to `fallback` below `least`.
std::uint64_t number_at_least(const char* name, std::uint64_t fallback, std::uint64_t least) {
  const std::uint64_t v = env::number(name, fallback);
  return v < least ? fallback : v;
}

}  // namespace
}  // namespace quenlor::parser_dwa

namespace quenlor::parser_dwa::templates {

Settings Settings::read() {
  Settings s;
  s.commit_template_dfas_enabled = !env_flag_enabled("QUENLOR_DISABLE_COMMIT_TEMPLATE_DFAS") &&
                                   env_flag_enabled("QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS");
  s.compiler_template_validation_enabled = env_flag_enabled("QUENLOR_VALIDATE_COMPILER_TEMPLATES");
  s.template_validation_enabled =
      s.compiler_template_validation_enabled || env_flag_enabled("QUENLOR_VALIDATE_TEMPLATE_QUOTIENT");
  s.characterization_max_configs =
      env::number(kCharacterizationMaxConfigsVariable, kDefaultCharacterizationMaxConfigs);
  s.characterization_max_words = env::number(kCharacterizationMaxWordsVariable, kDefaultCharacterizationMaxWords);
  s.specialize_max_entries = env::number(kSpecializeMaxEntriesVariable, kDefaultSpecializeMaxEntries);
  s.specialize_max_parser_entries =
      env::number(kSpecializeMaxParserEntriesVariable, kDefaultSpecializeMaxParserEntries);
  s.parser_template_max_transitions =
      env::number(kParserTemplateMaxTransitionsVariable, kDefaultParserTemplateMaxTransitions);
  s.macro_parallelism_disabled = env_flag_enabled("QUENLOR_DISABLE_MACRO_PARALLELISM");
  s.template_minimize_skipped = env_flag_enabled("QUENLOR_SKIP_TEMPLATE_MINIMIZE");
  s.characterization_quotient_disabled = env_flag_enabled("QUENLOR_DISABLE_CHARACTERIZATION_QUOTIENT");
  s.characterization_quotient_validated = env_flag_enabled("QUENLOR_VALIDATE_CHARACTERIZATION_QUOTIENT");
  s.shift_target_sharing_disabled = env_flag_enabled("QUENLOR_DISABLE_SHIFT_TARGET_SHARING");
  s.sparse_action_signatures_validated = env_flag_enabled("QUENLOR_VALIDATE_SPARSE_ACTION_SIGNATURES");
  s.compose_profile_enabled = env::present("QUENLOR_PROFILE_COMPOSE");
  s.compile_profile_enabled = compile_profile_present();
  s.minimize_template_bundles = env::get("QUENLOR_MINIMIZE_TEMPLATE_BUNDLES") == "1";
  s.small_bundle_fixed_key = env::present("QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY");
  s.small_bundle_subset_weights = env::present("QUENLOR_EXPERIMENT_SMALL_BUNDLE_SUBSET_WEIGHTS");
  s.small_bundle_fixed_nwa = env::present("QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA");
  s.small_bundle_ungrouped = env::present("QUENLOR_EXPERIMENT_SMALL_BUNDLE_UNGROUPED");
  s.parallel_bundle_determinize = env::present("QUENLOR_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE");
  s.template_bundle_subset_union_index_enabled =
      env::truthy("QUENLOR_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX", env::kUnicode);
  s.automata = finite_automata::Settings::read();
  return s;
}

bool commit_template_dfas_enabled() { return Settings::read().commit_template_dfas_enabled; }

bool macro_parallelism_disabled() { return Settings::read().macro_parallelism_disabled; }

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

void report_macro_item_timings(const Settings& settings, const std::string& label,
                               const std::vector<double>& times_ms) {
  if (!settings.macro_parallelism_disabled) return;
  if (!settings.compile_profile_enabled && !settings.compose_profile_enabled) return;
  if (times_ms.empty()) return;
  const std::string line = macro_item_timings_line(label, times_ms) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quenlor::parser_dwa::templates

namespace quenlor::parser_dwa {

Settings Settings::read() {
  Settings s;
  s.compile_profile_enabled = compile_profile_present();
  s.compile_summary_profile_enabled = env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  s.lazy_direct_default_opt_disabled = env::present("QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT");

  s.parser_nwa_max_states = env::number(kParserNwaMaxStatesVariable, kDefaultParserNwaMaxStates);
  s.parser_dwa_max_states = env::number(kParserDwaMaxStatesVariable, kDefaultParserDwaMaxStates);
  s.parser_dwa_max_transitions = env::number(kParserDwaMaxTransitionsVariable, kDefaultParserDwaMaxTransitions);
  s.direct_regular_product_max_states =
      env::number(kDirectRegularProductMaxStatesVariable, kDefaultDirectRegularProductMaxStates);

  s.parser_dwa_compose_detail = env::get("QUENLOR_PROFILE_PARSER_DWA_COMPOSE_DETAIL") == "1";
  s.profile_future_template_prune = env::present("QUENLOR_PROFILE_FUTURE_TEMPLATE_PRUNE");
  s.nondeterministic_bundle_min_terminals =
      env::number("QUENLOR_COMPILE_NONDETERMINISTIC_BUNDLE_MIN_TERMINALS", env::kUnicode);
  if (s.nondeterministic_bundle_min_terminals && *s.nondeterministic_bundle_min_terminals < 2) {
    s.nondeterministic_bundle_min_terminals.reset();
  }
  s.bundle_prebuild_detail_profile = env::present("QUENLOR_PROFILE_BUNDLE_PREBUILD_DETAIL");
  s.parallel_fragment_assembly = env::present("QUENLOR_EXPERIMENT_PARALLEL_FRAGMENT_ASSEMBLY");
  s.immediate_accept_signature_cache_disabled = env::present("QUENLOR_DISABLE_IMMEDIATE_ACCEPT_SIGNATURE_CACHE");

  s.determinize_detail_profile_enabled = env::truthy("QUENLOR_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", env::kUtf8);
  s.parser_support_direct_union_disabled = env::present("QUENLOR_DISABLE_PARSER_SUPPORT_DIRECT_UNION");
  s.parser_support_direct_union_forced = env::present("QUENLOR_PARSER_SUPPORT_DIRECT_UNION");
  s.parser_support_normalize_singletons_disabled =
      env::present("QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SINGLETONS");
  s.parser_support_normalize_singletons_forced = env::present("QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETONS");
  s.parser_support_normalize_singleton_min_nwa_states =
      env::number("QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETON_MIN_NWA_STATES", 4096);
  s.parser_support_normalize_subsets_forced = env::present("QUENLOR_PARSER_SUPPORT_NORMALIZE_SUBSETS");
  s.parser_support_normalize_subsets_enabled =
      s.parser_support_normalize_subsets_forced && !env::present("QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SUBSETS");
  s.parser_singleton_dense_min_nwa_states = env::number("QUENLOR_PARSER_SINGLETON_DENSE_MIN_NWA_STATES", 16384);
  s.parser_singleton_dense_cache_disabled = env::present("QUENLOR_DISABLE_PARSER_SINGLETON_DENSE_CACHE");
  s.parser_epsilon_closure_weight_cache_disabled =
      env::present("QUENLOR_DISABLE_PARSER_EPSILON_CLOSURE_WEIGHT_CACHE");
  const auto flat = env::value("QUENLOR_DISABLE_FLAT_CANONICAL_EPSILON_CLOSURE", env::kUtf8);
  s.flat_canonical_epsilon_closure_enabled = !flat || flat->empty() || *flat == "0" || *flat == "false";
  s.parser_support_component_cache_min_nwa_states =
      env::number("QUENLOR_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", 16384);
  s.parser_support_component_cache_disabled = env::present("QUENLOR_DISABLE_PARSER_SUPPORT_COMPONENT_CACHE");
  s.ordered_union_cache_key_disabled = env::present("QUENLOR_DISABLE_ORDERED_UNION_CACHE_KEY");
  s.parser_support_parallel_min_nwa_states = env::number("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", 8192);
  s.parser_support_parallel_frontier_disabled = env::present("QUENLOR_DISABLE_PARSER_SUPPORT_PARALLEL_FRONTIER");
  s.parser_support_parallel_min_frontier = number_at_least("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", 16, 2);
  s.parser_support_parallel_wave = number_at_least("QUENLOR_PARSER_SUPPORT_PARALLEL_WAVE", 2048, 1);
  s.parser_support_defer_edge_unions_disabled = env::present("QUENLOR_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS");
  s.parser_support_defer_edge_unions_forced = env::present("QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS");

  s.fallback_fixed_singleton_min_states = env::number("QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES", 16384);
  s.fallback_fixed_singleton_ids_disabled = env::present("QUENLOR_DISABLE_FALLBACK_FIXED_SINGLETON_IDS");
  s.fallback_parallel_singleton_rows_disabled = env::present("QUENLOR_DISABLE_FALLBACK_PARALLEL_SINGLETON_ROWS");
  s.fallback_parallel_min_frontier = number_at_least("QUENLOR_FALLBACK_PARALLEL_MIN_FRONTIER", 16, 2);
  s.fallback_parallel_wave = number_at_least("QUENLOR_FALLBACK_PARALLEL_WAVE", 2048, 1);

  s.parser_final_direct_union_disabled = env::present("QUENLOR_DISABLE_PARSER_FINAL_DIRECT_UNION");
  s.parser_final_direct_union_forced = env::present("QUENLOR_PARSER_FINAL_DIRECT_UNION");
  s.parser_final_parallel_signatures_disabled = env::present("QUENLOR_DISABLE_PARSER_FINAL_PARALLEL_SIGNATURES");
  s.parser_final_parallel_min_signatures_set =
      env::number("QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", env::kUtf8);
  s.parser_final_parallel_min_components =
      env::number("QUENLOR_PARSER_FINAL_PARALLEL_MIN_COMPONENTS", 512, env::kUtf8);
  s.interned_final_groups_validated = env::present("QUENLOR_VALIDATE_INTERNED_FINAL_GROUPS");
  s.possible_outgoing_parallel_min_nwa_states =
      env::number("QUENLOR_POSSIBLE_OUTGOING_PARALLEL_MIN_NWA_STATES", 4096, env::kUnicode);
  s.parallel_possible_outgoing_disabled = env::present("QUENLOR_DISABLE_PARALLEL_POSSIBLE_OUTGOING");
  s.final_subtraction_detail_profile = env::present("QUENLOR_PROFILE_FINAL_SUBTRACTION_DETAIL");
  s.final_subtraction_global_cache_disabled = env::present("QUENLOR_DISABLE_FINAL_SUBTRACTION_GLOBAL_CACHE");
  s.final_subtraction_global_cache_min_states =
      env::number("QUENLOR_FINAL_SUBTRACTION_GLOBAL_CACHE_MIN_STATES", 16384, env::kUtf8);
  const std::optional<std::string> skip = env::value("QUENLOR_SKIP_PARSER_DWA_MINIMIZE", env::kUnicode);
  s.should_skip_parser_dwa_minimization = !skip || !(skip->empty() || *skip == "0" || *skip == "false");

  s.parser_support_normalize_singletons_validated =
      env::present("QUENLOR_VALIDATE_PARSER_SUPPORT_NORMALIZE_SINGLETONS");
  s.parser_support_normalize_subsets_validated = env::present("QUENLOR_VALIDATE_PARSER_SUPPORT_NORMALIZE_SUBSETS");
  s.parser_support_defer_edge_unions_validated = env::present("QUENLOR_VALIDATE_PARSER_SUPPORT_DEFER_EDGE_UNIONS");
  s.parallel_final_subtraction_validated = env::present("QUENLOR_VALIDATE_PARALLEL_FINAL_SUBTRACTION");
  s.fallback_singleton_normalization_validated = env::present("QUENLOR_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION");
  s.resolve = resolve_negatives::Settings::read();
  return s;
}

}  // namespace quenlor::parser_dwa

namespace quenlor::parser_dwa::resolve_negatives {

Settings Settings::read() {
  Settings s;
  s.compile_profile_enabled = compile_profile_present();
  s.push_cancellation_max_edges = env::number(kPushCancellationMaxEdgesVariable, kDefaultPushCancellationMaxEdges);
  s.push_cancellation_max_queries =
      env::number(kPushCancellationMaxQueriesVariable, kDefaultPushCancellationMaxQueries);
  s.cancellation_detail_profile = env::present("QUENLOR_PROFILE_CANCELLATION_DETAIL");
  const std::optional<std::string> grouped = env::value("QUENLOR_ENABLE_GROUPED_CANCELLATION", env::kUnicode);
  s.grouped_cancellation_enabled = grouped && *grouped != "" && *grouped != "0" && *grouped != "false";
  s.cancellation_solver = env::value("QUENLOR_CANCELLATION_SOLVER", env::kUnicode);
  s.parallel_reverse_topo_cancellation = env::present("QUENLOR_EXPERIMENT_PARALLEL_REVERSE_TOPO_CANCELLATION");
  s.fused_negative_default_cleanup = env::present("QUENLOR_EXPERIMENT_FUSED_NEGATIVE_DEFAULT_CLEANUP");
  s.precomputed_finality_disabled = env::present("QUENLOR_DISABLE_PRECOMPUTED_FINALITY");
  s.live_resolution_disabled = env::present("QUENLOR_DISABLE_LIVE_RESOLUTION");
  s.finality_pair_reuse_profile = env::present("QUENLOR_PROFILE_FINALITY_PAIR_REUSE");
  s.finality_dedup_waves_detail = env::present("QUENLOR_PROFILE_FINALITY_WAVES_DETAIL");
  s.finality_chunked_waves_detail = env::get("QUENLOR_PROFILE_FINALITY_WAVES_DETAIL") == "1";
  s.dedup_parallel_finality_disabled = env::present("QUENLOR_DISABLE_DEDUP_PARALLEL_FINALITY");
  s.parallel_finality_forced = env::get("QUENLOR_FORCE_PARALLEL_FINALITY") == "1";
  s.direct_acyclic_finality_disabled = env::present("QUENLOR_DISABLE_DIRECT_ACYCLIC_FINALITY");
  s.direct_acyclic_finality_forced = env::present("QUENLOR_FORCE_DIRECT_ACYCLIC_FINALITY");
  s.macro_parallelism_disabled = env_flag_enabled("QUENLOR_DISABLE_MACRO_PARALLELISM");
  return s;
}

}  // namespace quenlor::parser_dwa::resolve_negatives

namespace quenlor::parser_dwa::finite_programs {

Settings Settings::read() {
  Settings s;
  s.compile_profile_enabled = compile_profile_present();
  s.compile_summary_profile_enabled = env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  s.lazy_direct_default_opt_disabled = env::present("QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT");
  s.borrowed_weight_intern_enabled = env::present("QUENLOR_BOUNDARY_BORROWED_WEIGHT_INTERN");
  s.source_last_cache_enabled = env::present("QUENLOR_EXPERIMENT_SMALL_BOUNDARY_SOURCE_LAST_CACHE");
  s.packed_cancellation_results_enabled = optimized_env_flag("QUENLOR_BOUNDARY_PACKED_CANCELLATION_RESULTS");
  s.possible_set_cache_enabled = optimized_env_flag("QUENLOR_BOUNDARY_POSSIBLE_SET_CACHE");
  s.guard_set_cache_validation_enabled = env::present("QUENLOR_VALIDATE_BOUNDARY_GUARD_SET_CACHE");
  s.sparse_possible_validation_enabled = env::present("QUENLOR_VALIDATE_FAST_BOUNDARY_SPARSE_POSSIBLE");
  s.packed_fallback_singletons_enabled = optimized_env_flag("QUENLOR_BOUNDARY_PACKED_FALLBACK_SINGLETONS");
  s.parallel_native_rows_enabled = optimized_env_flag("QUENLOR_BOUNDARY_PARALLEL_NATIVE_ROWS");
  s.parallel_live_import_enabled = optimized_env_flag("QUENLOR_BOUNDARY_PARALLEL_LIVE_IMPORT");
  s.finite_normalization_route_enabled =
      optimized_env_flag("QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH") &&
      optimized_env_flag("QUENLOR_BOUNDARY_MEMO_CANCELLATIONS") &&
      !env::present("QUENLOR_BOUNDARY_EARLY_WEIGHTED_TOP") && !env::present("QUENLOR_BOUNDARY_EARLY_TOP_SUPPORT") &&
      !env::present("QUENLOR_BOUNDARY_EARLY_TOP_TRIM") && !env::present("QUENLOR_VALIDATE_BOUNDARY_MEMO_CANCELLATIONS");
  s.reuse_program_topology_enabled =
      env::present("QUENLOR_BOUNDARY_REUSE_PROGRAM_TOPOLOGY") && !env::present("QUENLOR_BOUNDARY_EARLY_TOP_TRIM");
  s.virtual_read_context_enabled = optimized_env_flag("QUENLOR_BOUNDARY_VIRTUAL_READ_CONTEXT");
  s.cancellation_read_filter_enabled = optimized_env_flag("QUENLOR_BOUNDARY_CANCELLATION_READ_FILTER");
  s.positive_weight_support_mode = env::value("QUENLOR_BOUNDARY_POSITIVE_WEIGHT_SUPPORT", env::kExact);
  s.requotient_positive_weights_enabled = env::present("QUENLOR_BOUNDARY_REQUOTIENT_POSITIVE_WEIGHTS");
  return s;
}

}  // namespace quenlor::parser_dwa::finite_programs
