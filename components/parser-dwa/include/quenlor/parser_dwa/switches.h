// Environment switches and limits of the parser-DWA component: the template
// modules, the parser NWA and DWA builds, the resolution of negative
// weights, and the finite template-program stages, as four values, one per
// stage.
//
// Each value's read() is the only place the component reads the
// environment: an entry of the stage (a characterization, a template or
// bundle build, a parser NWA or DWA build, a resolution, a normalization)
// reads it once where it starts and passes it down as `const Settings&`;
// nothing is kept for the process. Each field names its variable, its value
// rule (quenlor/invariant/env.h) and its default.
//
// The template rule: unset (or not valid UTF-8) is off; set, the value
// Unicode-trimmed and ASCII-lowered is off for "", "0", "no", "off",
// "false" and on for anything else. The default-on rule: unset is on, and
// a set value by the same words. Both rules live in switches.cc, which
// alone names variables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/finite_automata/switches.h"

namespace quenlor::parser_dwa::templates {

// Upper bounds of the template stage, with their variables (the messages of
// the limits name them).
inline constexpr char kCharacterizationMaxConfigsVariable[] = "QUENLOR_CHARACTERIZATION_MAX_CONFIGS";
inline constexpr std::uint64_t kDefaultCharacterizationMaxConfigs = 1'000'000;
inline constexpr char kCharacterizationMaxWordsVariable[] = "QUENLOR_CHARACTERIZATION_MAX_WORDS";
inline constexpr std::uint64_t kDefaultCharacterizationMaxWords = 4'000'000;
inline constexpr char kSpecializeMaxEntriesVariable[] = "QUENLOR_TEMPLATE_SPECIALIZE_MAX_ENTRIES";
inline constexpr std::uint64_t kDefaultSpecializeMaxEntries = 40'000'000;
inline constexpr char kSpecializeMaxParserEntriesVariable[] = "QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES";
inline constexpr std::uint64_t kDefaultSpecializeMaxParserEntries = 48'000'000;
inline constexpr char kParserTemplateMaxTransitionsVariable[] = "QUENLOR_PARSER_TEMPLATE_MAX_TRANSITIONS";
inline constexpr std::uint64_t kDefaultParserTemplateMaxTransitions = 1'000'000;

// The template stage: characterizations, template DFAs and bundles.
struct Settings {
  // QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS on and
  // QUENLOR_DISABLE_COMMIT_TEMPLATE_DFAS not on (the disabling switch is
  // read first).
  bool commit_template_dfas_enabled = false;
  // QUENLOR_VALIDATE_COMPILER_TEMPLATES on.
  bool compiler_template_validation_enabled = false;
  // QUENLOR_VALIDATE_COMPILER_TEMPLATES or QUENLOR_VALIDATE_TEMPLATE_QUOTIENT
  // on.
  bool template_validation_enabled = false;

  // QUENLOR_CHARACTERIZATION_MAX_CONFIGS, number: the stack configurations
  // of one symbolic run of a terminal characterization; above it the run
  // raises CompilationResourceLimit.
  std::uint64_t characterization_max_configs = kDefaultCharacterizationMaxConfigs;
  // QUENLOR_CHARACTERIZATION_MAX_WORDS, number: the stack entries one
  // terminal's characterization holds over all its runs and records; above
  // it CompilationResourceLimit. The bench grammars need under 200,000;
  // long nullable sequences need millions within a second or two, so the
  // bound stays close enough to stop them early.
  std::uint64_t characterization_max_words = kDefaultCharacterizationMaxWords;
  // QUENLOR_TEMPLATE_SPECIALIZE_MAX_ENTRIES, number: the transitions plus
  // subset members one template DEFAULT specialization may store; above it
  // CompilationResourceLimit.
  std::uint64_t specialize_max_entries = kDefaultSpecializeMaxEntries;
  // QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES, number: what the DEFAULT
  // specializations of one parser store together (SpecializeBudget); above
  // it CompilationResourceLimit. Completed parsers in the suites reach 39.0
  // million, their largest specialization 34.2 million of it.
  std::uint64_t specialize_max_parser_entries = kDefaultSpecializeMaxParserEntries;
  // QUENLOR_PARSER_TEMPLATE_MAX_TRANSITIONS, number: the transitions of one
  // template DFA's determinization. Its alphabet is the table's states, so
  // the state bound alone lets a template of an ambiguous grammar grow to
  // tens of millions of transitions, each then copied into every parser-NWA
  // fragment.
  std::uint64_t parser_template_max_transitions = kDefaultParserTemplateMaxTransitions;

  // QUENLOR_DISABLE_MACRO_PARALLELISM, template rule; off. Set: the template
  // builds, characterizations and bundle prebuilds run on the calling
  // thread.
  bool macro_parallelism_disabled = false;
  // QUENLOR_SKIP_TEMPLATE_MINIMIZE, template rule; off.
  bool template_minimize_skipped = false;
  // QUENLOR_DISABLE_CHARACTERIZATION_QUOTIENT, template rule; off.
  bool characterization_quotient_disabled = false;
  // QUENLOR_VALIDATE_CHARACTERIZATION_QUOTIENT, template rule; off.
  bool characterization_quotient_validated = false;
  // QUENLOR_DISABLE_SHIFT_TARGET_SHARING, template rule; off. Set: every
  // terminal whose column differs from another's only in its shift target
  // is characterized and compiled on its own.
  bool shift_target_sharing_disabled = false;
  // QUENLOR_VALIDATE_SPARSE_ACTION_SIGNATURES, template rule; off.
  bool sparse_action_signatures_validated = false;
  // QUENLOR_PROFILE_COMPOSE, presence; off. The characterization's profile
  // lines.
  bool compose_profile_enabled = false;
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence;
  // off.
  bool compile_profile_enabled = false;

  // ---- Template bundles.

  // QUENLOR_MINIMIZE_TEMPLATE_BUNDLES, on only for exactly "1" (any bytes,
  // untrimmed).
  bool minimize_template_bundles = false;
  // QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY,
  // QUENLOR_EXPERIMENT_SMALL_BUNDLE_SUBSET_WEIGHTS,
  // QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA and
  // QUENLOR_EXPERIMENT_SMALL_BUNDLE_UNGROUPED, presence; off. Roads of the
  // small bundles.
  bool small_bundle_fixed_key = false;
  bool small_bundle_subset_weights = false;
  bool small_bundle_fixed_nwa = false;
  bool small_bundle_ungrouped = false;
  // QUENLOR_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE, presence; off. Small
  // bundles, and the largest marked bundle of a prebuild, determinize on the
  // pool.
  bool parallel_bundle_determinize = false;
  // QUENLOR_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX, truthy (valid UTF-8,
  // Unicode-trimmed); off.
  bool template_bundle_subset_union_index_enabled = false;

  // ---- Subset constructions.

  // The finite-automata bounds (QUENLOR_DETERMINIZE_MAX_STATES and
  // _MAX_WORK) of the template and bundle-union determinizations, read with
  // this table so that a compile's many determinizations read them once.
  finite_automata::Settings automata;

  static Settings read();
};

// The two switches the compile's parser lane and the parser backend ask
// before they start the template stage, read at each call.
bool commit_template_dfas_enabled();
bool macro_parallelism_disabled();

// With macro parallelism disabled and one of the compile profile variables
// present, one "[quenlor/profile][macro_fanout] ..." line on stderr
// summarising the item times (count, total, max, mean, p50, p90, ideal
// parallelism); nothing for an empty list.
void report_macro_item_timings(const Settings& settings, const std::string& label,
                               const std::vector<double>& times_ms);
// The line itself, for any list of at least one time.
std::string macro_item_timings_line(const std::string& label, const std::vector<double>& times_ms);

}  // namespace quenlor::parser_dwa::templates

namespace quenlor::parser_dwa::resolve_negatives {

// The resolution of negative weights.
struct Settings {
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence;
  // off.
  bool compile_profile_enabled = false;
  // QUENLOR_PUSH_CANCELLATION_MAX_EDGES (kPushCancellationMaxEdgesVariable),
  // number; 50000000.
  std::uint64_t push_cancellation_max_edges = 50'000'000;
  // QUENLOR_PUSH_CANCELLATION_MAX_QUERIES
  // (kPushCancellationMaxQueriesVariable), number; 2^22.
  std::uint64_t push_cancellation_max_queries = std::uint64_t{1} << 22;
  // QUENLOR_PROFILE_CANCELLATION_DETAIL, presence; off.
  bool cancellation_detail_profile = false;
  // QUENLOR_ENABLE_GROUPED_CANCELLATION (valid UTF-8, Unicode-trimmed): on
  // unless unset, "", "0" or "false".
  bool grouped_cancellation_enabled = false;
  // QUENLOR_CANCELLATION_SOLVER (valid UTF-8, Unicode-trimmed, any case);
  // none. "serial" and "grouped" choose that solver.
  std::optional<std::string> cancellation_solver;
  // QUENLOR_EXPERIMENT_PARALLEL_REVERSE_TOPO_CANCELLATION, presence; off.
  bool parallel_reverse_topo_cancellation = false;
  // QUENLOR_EXPERIMENT_FUSED_NEGATIVE_DEFAULT_CLEANUP, presence; off.
  bool fused_negative_default_cleanup = false;
  // QUENLOR_DISABLE_PRECOMPUTED_FINALITY, presence; off.
  bool precomputed_finality_disabled = false;
  // QUENLOR_DISABLE_LIVE_RESOLUTION, presence; off.
  bool live_resolution_disabled = false;
  // QUENLOR_PROFILE_FINALITY_PAIR_REUSE, presence; off.
  bool finality_pair_reuse_profile = false;
  // QUENLOR_PROFILE_FINALITY_WAVES_DETAIL is read by two rules: the dedup
  // waves print their detail on presence, the chunked waves only for
  // exactly "1" (any bytes, untrimmed).
  bool finality_dedup_waves_detail = false;
  bool finality_chunked_waves_detail = false;
  // QUENLOR_DISABLE_DEDUP_PARALLEL_FINALITY, presence; off.
  bool dedup_parallel_finality_disabled = false;
  // QUENLOR_FORCE_PARALLEL_FINALITY, on only for exactly "1" (any bytes,
  // untrimmed).
  bool parallel_finality_forced = false;
  // QUENLOR_DISABLE_DIRECT_ACYCLIC_FINALITY and
  // QUENLOR_FORCE_DIRECT_ACYCLIC_FINALITY, presence; off.
  bool direct_acyclic_finality_disabled = false;
  bool direct_acyclic_finality_forced = false;
  // QUENLOR_DISABLE_MACRO_PARALLELISM, template rule; off. Set: the pending
  // fragments are copied in on the calling thread.
  bool macro_parallelism_disabled = false;

  static Settings read();
};

}  // namespace quenlor::parser_dwa::resolve_negatives

namespace quenlor::parser_dwa {

// The parser NWA and DWA builds.
struct Settings {
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence;
  // off.
  bool compile_profile_enabled = false;
  // QUENLOR_PROFILE_COMPILE_SUMMARY alone, presence; off.
  bool compile_summary_profile_enabled = false;
  // QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT, presence; off. The
  // stack-predicate normalization then skips its default edges.
  bool lazy_direct_default_opt_disabled = false;

  // ---- Limits, number rule.

  // QUENLOR_PARSER_NWA_MAX_STATES (kParserNwaMaxStatesVariable); 50000000.
  std::uint64_t parser_nwa_max_states = 50'000'000;
  // QUENLOR_PARSER_DWA_MAX_STATES (kParserDwaMaxStatesVariable); 20000000.
  std::uint64_t parser_dwa_max_states = 20'000'000;
  // QUENLOR_PARSER_DWA_MAX_TRANSITIONS (kParserDwaMaxTransitionsVariable);
  // 2^23.
  std::uint64_t parser_dwa_max_transitions = std::uint64_t{1} << 23;
  // QUENLOR_DIRECT_REGULAR_PRODUCT_MAX_STATES
  // (kDirectRegularProductMaxStatesVariable); 20000000.
  std::uint64_t direct_regular_product_max_states = 20'000'000;

  // ---- Parser NWA composition.

  // QUENLOR_PROFILE_PARSER_DWA_COMPOSE_DETAIL, on only for exactly "1" (any
  // bytes, untrimmed).
  bool parser_dwa_compose_detail = false;
  // QUENLOR_PROFILE_FUTURE_TEMPLATE_PRUNE, presence; off. With a GLR table,
  // the parser NWA build prints its prune-potential line.
  bool profile_future_template_prune = false;
  // QUENLOR_COMPILE_NONDETERMINISTIC_BUNDLE_MIN_TERMINALS, number (valid
  // UTF-8, Unicode-trimmed); none. Values below 2 count as none.
  std::optional<std::uint64_t> nondeterministic_bundle_min_terminals;
  // QUENLOR_PROFILE_BUNDLE_PREBUILD_DETAIL, presence; off.
  bool bundle_prebuild_detail_profile = false;
  // QUENLOR_EXPERIMENT_PARALLEL_FRAGMENT_ASSEMBLY, presence; off.
  bool parallel_fragment_assembly = false;
  // QUENLOR_DISABLE_IMMEDIATE_ACCEPT_SIGNATURE_CACHE, presence; off.
  bool immediate_accept_signature_cache_disabled = false;

  // ---- Supports determinization.

  // QUENLOR_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL, truthy (valid UTF-8,
  // ASCII-trimmed); off. The detail record of both determinizations.
  bool determinize_detail_profile_enabled = false;
  // QUENLOR_DISABLE_PARSER_SUPPORT_DIRECT_UNION and
  // QUENLOR_PARSER_SUPPORT_DIRECT_UNION, presence; off. The edge-weight
  // union always plain, or always direct (the disabling switch first); by
  // size otherwise.
  bool parser_support_direct_union_disabled = false;
  bool parser_support_direct_union_forced = false;
  // QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SINGLETONS and
  // QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETONS, presence; off (the
  // disabling switch first). Neither set: from
  // QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETON_MIN_NWA_STATES, number; 4096.
  bool parser_support_normalize_singletons_disabled = false;
  bool parser_support_normalize_singletons_forced = false;
  std::uint64_t parser_support_normalize_singleton_min_nwa_states = 4096;
  // QUENLOR_PARSER_SUPPORT_NORMALIZE_SUBSETS set, and (the second) with
  // QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SUBSETS unset, presence; off.
  bool parser_support_normalize_subsets_forced = false;
  bool parser_support_normalize_subsets_enabled = false;
  // QUENLOR_PARSER_SINGLETON_DENSE_MIN_NWA_STATES, number; 16384, and
  // QUENLOR_DISABLE_PARSER_SINGLETON_DENSE_CACHE, presence.
  std::uint64_t parser_singleton_dense_min_nwa_states = 16384;
  bool parser_singleton_dense_cache_disabled = false;
  // QUENLOR_DISABLE_PARSER_EPSILON_CLOSURE_WEIGHT_CACHE, presence; off.
  bool parser_epsilon_closure_weight_cache_disabled = false;
  // QUENLOR_DISABLE_FLAT_CANONICAL_EPSILON_CLOSURE (valid UTF-8,
  // ASCII-trimmed, any case): the flat closure slots are on when unset or
  // "", "0" or "false"; off otherwise.
  bool flat_canonical_epsilon_closure_enabled = true;
  // QUENLOR_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES, number; 16384,
  // and QUENLOR_DISABLE_PARSER_SUPPORT_COMPONENT_CACHE, presence.
  std::uint64_t parser_support_component_cache_min_nwa_states = 16384;
  bool parser_support_component_cache_disabled = false;
  // QUENLOR_DISABLE_ORDERED_UNION_CACHE_KEY, presence; off.
  bool ordered_union_cache_key_disabled = false;
  // QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES, number; 8192, and
  // QUENLOR_DISABLE_PARSER_SUPPORT_PARALLEL_FRONTIER, presence.
  std::uint64_t parser_support_parallel_min_nwa_states = 8192;
  bool parser_support_parallel_frontier_disabled = false;
  // QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER, number; 16, also below 2.
  std::uint64_t parser_support_parallel_min_frontier = 16;
  // QUENLOR_PARSER_SUPPORT_PARALLEL_WAVE, number; 2048, also for 0.
  std::uint64_t parser_support_parallel_wave = 2048;
  // QUENLOR_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS and
  // QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS, presence; off.
  bool parser_support_defer_edge_unions_disabled = false;
  bool parser_support_defer_edge_unions_forced = false;

  // ---- Fallback determinization.

  // QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES, number; 16384, and
  // QUENLOR_DISABLE_FALLBACK_FIXED_SINGLETON_IDS, presence.
  std::uint64_t fallback_fixed_singleton_min_states = 16384;
  bool fallback_fixed_singleton_ids_disabled = false;
  // QUENLOR_DISABLE_FALLBACK_PARALLEL_SINGLETON_ROWS, presence; off.
  bool fallback_parallel_singleton_rows_disabled = false;
  // QUENLOR_FALLBACK_PARALLEL_MIN_FRONTIER, number; 16, also below 2.
  std::uint64_t fallback_parallel_min_frontier = 16;
  // QUENLOR_FALLBACK_PARALLEL_WAVE, number; 2048, also for 0.
  std::uint64_t fallback_parallel_wave = 2048;

  // ---- Final weights and rewrites.

  // QUENLOR_DISABLE_PARSER_FINAL_DIRECT_UNION and
  // QUENLOR_PARSER_FINAL_DIRECT_UNION, presence; off. The group union always
  // plain, or always direct (the disabling switch first); by size otherwise.
  bool parser_final_direct_union_disabled = false;
  bool parser_final_direct_union_forced = false;
  // QUENLOR_DISABLE_PARSER_FINAL_PARALLEL_SIGNATURES, presence; off.
  bool parser_final_parallel_signatures_disabled = false;
  // QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES, number (valid UTF-8);
  // unset or unparsable: 4 per pool thread, within [128, 192].
  std::optional<std::uint64_t> parser_final_parallel_min_signatures_set;
  std::uint64_t parser_final_parallel_min_signatures(std::size_t threads) const {
    if (parser_final_parallel_min_signatures_set) return *parser_final_parallel_min_signatures_set;
    return std::clamp<std::uint64_t>(4 * static_cast<std::uint64_t>(threads), 128, 192);
  }
  // QUENLOR_PARSER_FINAL_PARALLEL_MIN_COMPONENTS, number (valid UTF-8); 512.
  std::uint64_t parser_final_parallel_min_components = 512;
  // QUENLOR_VALIDATE_INTERNED_FINAL_GROUPS, presence; off.
  bool interned_final_groups_validated = false;
  // QUENLOR_POSSIBLE_OUTGOING_PARALLEL_MIN_NWA_STATES, number (valid UTF-8,
  // Unicode-trimmed); 4096, and QUENLOR_DISABLE_PARALLEL_POSSIBLE_OUTGOING,
  // presence.
  std::uint64_t possible_outgoing_parallel_min_nwa_states = 4096;
  bool parallel_possible_outgoing_disabled = false;
  // QUENLOR_PROFILE_FINAL_SUBTRACTION_DETAIL, presence; off.
  bool final_subtraction_detail_profile = false;
  // QUENLOR_DISABLE_FINAL_SUBTRACTION_GLOBAL_CACHE, presence; off.
  bool final_subtraction_global_cache_disabled = false;
  // QUENLOR_FINAL_SUBTRACTION_GLOBAL_CACHE_MIN_STATES, number (valid
  // UTF-8); 16384: below it the final subtraction keeps no global cache.
  std::uint64_t final_subtraction_global_cache_min_states = 16384;
  // QUENLOR_SKIP_PARSER_DWA_MINIMIZE (valid UTF-8, Unicode-trimmed): the
  // minimization runs only for "", "0" or "false"; skipped when unset or
  // set otherwise.
  bool should_skip_parser_dwa_minimization = true;

  // ---- Build-driver checks, presence; off.

  // QUENLOR_VALIDATE_PARSER_SUPPORT_NORMALIZE_SINGLETONS and
  // QUENLOR_VALIDATE_PARSER_SUPPORT_NORMALIZE_SUBSETS: each checks its
  // normalization against the plain construction when the normalization is
  // forced on.
  bool parser_support_normalize_singletons_validated = false;
  bool parser_support_normalize_subsets_validated = false;
  // QUENLOR_VALIDATE_PARSER_SUPPORT_DEFER_EDGE_UNIONS.
  bool parser_support_defer_edge_unions_validated = false;
  // QUENLOR_VALIDATE_PARALLEL_FINAL_SUBTRACTION.
  bool parallel_final_subtraction_validated = false;
  // QUENLOR_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION.
  bool fallback_singleton_normalization_validated = false;

  // The build's resolution of negative weights, read with the rest.
  resolve_negatives::Settings resolve;

  static Settings read();
};

}  // namespace quenlor::parser_dwa

// ---- Finite template-program stages.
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
// The compile profile switches are those above (`compile_profile_enabled`).
namespace quenlor::parser_dwa::finite_programs {

struct Settings {
  // The parser-DWA profile switches (see parser_dwa::Settings).
  bool compile_profile_enabled = false;
  bool compile_summary_profile_enabled = false;
  bool lazy_direct_default_opt_disabled = false;

  bool borrowed_weight_intern_enabled = false;
  bool source_last_cache_enabled = false;
  bool packed_cancellation_results_enabled = true;

  bool possible_set_cache_enabled = true;
  bool guard_set_cache_validation_enabled = false;
  bool sparse_possible_validation_enabled = false;
  bool packed_fallback_singletons_enabled = true;
  bool parallel_native_rows_enabled = true;
  bool parallel_live_import_enabled = true;

  // The route check of the normalization: true when every switch keeps it.
  bool finite_normalization_route_enabled = true;
  bool reuse_program_topology_enabled = false;
  bool virtual_read_context_enabled = true;
  bool cancellation_read_filter_enabled = true;
  std::optional<std::string> positive_weight_support_mode;
  bool requotient_positive_weights_enabled = false;

  static Settings read();
};

}  // namespace quenlor::parser_dwa::finite_programs
