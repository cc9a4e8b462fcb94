// The compile pipeline's environment switches and the compile profile
// summary line; see switches.h.
#include "compiler/switches.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>

#include "quenlor/error.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/field_table.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/compile_context/pools.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/l2p.h"
#include "compiler/static_compile/adaptive_runtime_tokenizer.h"
#include "compiler/static_compile/terminal_dwa_dump.h"
#include "compiler/vocab_partition/vocab_partition_services.h"

namespace quenlor::compiler {

bool profile_compile_summary() { return env::falsy_off("QUENLOR_PROFILE_COMPILE_SUMMARY", env::kUnicode); }

bool profile_compile_top() { return env::falsy_off("QUENLOR_PROFILE_COMPILE_TOP", env::kUnicode); }

namespace {

// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence.
bool profile_compile_present() { return compile_context::compile_profile_enabled(); }

}  // namespace

std::optional<std::string> experiment_dump_terminal_dwa_path() {
  return env::value("QUENLOR_EXPERIMENT_DUMP_TERMINAL_DWA", env::kExact);
}

bool profile_vocab_prepare() { return env::present("QUENLOR_PROFILE_VOCAB_PREPARE"); }

bool profile_dynamic_top() { return env::present("QUENLOR_PROFILE_DYNAMIC_TOP"); }

bool token_coord_singleton_fast_disabled() { return env::present("QUENLOR_DISABLE_TOKEN_COORD_SINGLETON_FAST"); }

bool token_coord_dense_child_buckets_disabled() {
  return env::present("QUENLOR_DISABLE_TOKEN_COORD_DENSE_CHILD_BUCKETS");
}

bool profile_direct_residual_master_provers() { return env::present("QUENLOR_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS"); }

TransformSettings TransformSettings::read() {
  TransformSettings s;
  s.profile = profile_compile_present();
  s.inline_candidate_scc_disabled = env::present("QUENLOR_DISABLE_INLINE_CANDIDATE_SCC");
  s.inline_candidate_scc_validated = env::present("QUENLOR_VALIDATE_INLINE_CANDIDATE_SCC");
  s.inline_protected_nonterminals = env::falsy_off("QUENLOR_INLINE_PROTECTED_NONTERMINALS", env::kUnicode, true);
  s.max_runtime_reduction_len = env::number("QUENLOR_MAX_RUNTIME_REDUCTION_LEN", 5, env::kExact);
  s.bound_max_rules = env::number("QUENLOR_GRAMMAR_BOUND_MAX_RULES", std::uint64_t{1} << 20);
  s.skip_identical_nt_merge =
      env::truthy("QUENLOR_SKIP_IDENTICAL_NT_MERGE", env::Form{true, env::Trim::Unicode, false});
  s.glr = glr::Settings::read();
  return s;
}

VocabPartitionSettings VocabPartitionSettings::read() {
  VocabPartitionSettings s;
  s.profile = profile_compile_summary();
  if (const std::optional<std::string> value = env::value("QUENLOR_VOCAB_PARTITION_DEDICATED", env::kUnicode)) {
    s.dedicated_forced = !(value->empty() || *value == "0" || *value == "false");
  }
  s.singleton_literal_disabled = env::present("QUENLOR_DISABLE_SINGLETON_LITERAL_VOCAB_PARTITION");
  s.tokenizer = TokenizerSettings::read();
  return s;
}

bool ti_parallel_whole_compile() {
  const std::optional<std::string> value =
      env::value("QUENLOR_TI_PARALLEL_WHOLE_COMPILE", env::Form{false, env::Trim::Ascii, false});
  return value && !value->empty() && *value != "0";
}

TokenizerSettings TokenizerSettings::read() {
  TokenizerSettings s;
  // The plan's strict switch first: a compile meets the plan before the
  // tokenizer build.
  s.synthetic_bounded_terminals = env::strict_switch("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS", true, env::kUnicode);
  s.profile_timing = env::present("QUENLOR_PROFILE_TOKENIZER_TIMING");
  s.profile_detail = env::present("QUENLOR_PROFILE_TOKENIZER_DETAIL");
  s.profile_trace = s.profile_detail || env::present("QUENLOR_PROFILE_TOKENIZER_TRACE");
  s.profile_l1_implementations = env::present("QUENLOR_PROFILE_L1_IMPLEMENTATIONS");
  s.singletons = env::strict_switch("QUENLOR_LEXER_SINGLETONS", false, env::kUnicode);
  s.adaptive = env::present("QUENLOR_LEXER_ADAPTIVE") ? env::falsy_off("QUENLOR_LEXER_ADAPTIVE", env::kUnicode)
                                                      : env::present("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH");
  s.configuration_requested = env::present("QUENLOR_LEXER_SINGLETONS") || env::present("QUENLOR_LEXER_ADAPTIVE") ||
                              env::present("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH");
  s.product_trace_when_unset_on = env::falsy_off("QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", env::kUnicode, true);
  s.product_trace_when_unset_off = env::falsy_off("QUENLOR_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", env::kUnicode);
  s.l1_direct_terminal_residuals = env::falsy_off("QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS", env::kUnicode);
  s.literal_group_min_size = env::number("QUENLOR_DYNAMIC_LITERAL_GROUP_MIN_SIZE", 64, env::kUnicode);
  s.shared_factoring_disabled = env::present("QUENLOR_DISABLE_SHARED_FACTORING");
  s.profile_compile_summary = compiler::profile_compile_summary();
  s.profile_synthetic_plan = env::present("QUENLOR_PROFILE_SYNTHETIC_PLAN");
  s.direct_token_quotient_compile = env::falsy_off("QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE", env::kUnicode, true);
  s.allow_large_synthetic = env::present("QUENLOR_ALLOW_LARGE_SYNTHETIC");
  s.aggressive_partition_horizon = env::present("QUENLOR_AGGRESSIVE_PARTITION_HORIZON");
  s.synthetic_vocab_only_candidates = env::present("QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES");
  s.profile_virtual_selection = env::present("QUENLOR_PROFILE_DYNAMIC_VIRTUAL_SELECTION");
  s.static_tokenizer_max_states = terminal_dwa::static_tokenizer_max_states();
  s.bounded_code_max_pattern_states =
      std::min(env::number("QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES", lexer::kBoundedCodeMaxPatternStates, env::kUnicode),
               lexer::kBoundedCodeMaxPatternStates);
  s.lexer = lexer::Settings::read();
  return s;
}

namespace {

bool experiment_master_provers() {
  return env::falsy_off("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS", env::kUnicode);
}

bool automatic_master_provers() {
  return env::falsy_off("QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS", env::kUnicode, true);
}

std::optional<std::vector<std::uint32_t>> mask_quotient_states() {
  const std::optional<std::string> value = env::value("QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT_STATES", env::kExact);
  if (!value) return std::nullopt;
  std::vector<std::uint32_t> states;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::optional<std::uint64_t> n = env::parse_number(rest.substr(0, comma), env::Trim::Unicode);
    if (n && *n <= 0xFFFFFFFFu) states.push_back(static_cast<std::uint32_t>(*n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return states;
}

bool virtual_residual_mask_projection_enabled() {
  constexpr env::Form kTrimmedExact{true, env::Trim::Unicode, false};
  for (const char* name : {"QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS",
                           "QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION"}) {
    if (env::one_of(name, kTrimmedExact, {"0", "no", "off", "false"})) return false;
  }
  return true;
}

}  // namespace

bool master_provers_for_artifact() { return automatic_master_provers() || experiment_master_provers(); }

DynamicCompileSettings DynamicCompileSettings::read() {
  DynamicCompileSettings s;
  s.tokenizer = TokenizerSettings::read();
  s.nonliteral_singletons = env::strict_switch("QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS", true, env::kUnicode);
  const std::optional<std::uint64_t> source = env::number("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", env::kUnicode);
  if (source && *source <= std::numeric_limits<std::uint32_t>::max() && *source != 0) {
    s.lexer_max_source_states = *source;
  }
  const std::uint64_t states = env::number("QUENLOR_DYNAMIC_LEXER_MAX_STATES", 8192, env::kUnicode);
  s.lexer_max_states = states == 0 ? 8192 : states;
  s.master_provers_forced = experiment_master_provers();
  s.master_provers_automatic = automatic_master_provers();
  s.master_prover_min_candidates =
      env::number("QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES", 32, env::kUnicode);
  s.profile_master_provers = env::present("QUENLOR_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS");
  s.force_cfg_runtime = env::present("QUENLOR_DYNAMIC_FORCE_CFG_RUNTIME");
  s.early_overlap_disabled = env::truthy("QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP", env::kUtf8);
  s.profile_mask_quotient = env::present("QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT");
  s.profile_mask_quotient_states = mask_quotient_states();
  s.mask_token_quotient = env::present("QUENLOR_DYNAMIC_MASK_TOKEN_QUOTIENT");
  s.virtual_residual_mask_projection = virtual_residual_mask_projection_enabled();
  s.virtual_residual_mask_projection_max_dense_states =
      env::number("QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES", 2097152, env::kUnicode);
  return s;
}

bool profile_compile_summary_set() { return env::present("QUENLOR_PROFILE_COMPILE_SUMMARY"); }


std::uint64_t disallowed_follows_max_bits() {
  static const std::uint64_t limit = env::number(kDisallowedFollowsMaxBitsVar, kDisallowedFollowsMaxBitsDefault);
  return limit;
}

namespace {

// Any bytes, untrimmed, ASCII case ignored.
constexpr env::Form kLoweredRaw{false, env::Trim::None, true};
// Valid UTF-8, untrimmed, ASCII case ignored.
constexpr env::Form kLoweredUtf8{true, env::Trim::None, true};

// On when unset, empty, "1" or "true" (trimmed, any case); off otherwise.
bool powerset_switch(const char* name) {
  const std::optional<std::string> v = env::value(name, env::kUnicode);
  return !v || v->empty() || *v == "1" || *v == "true";
}

// The zero-false-off rule, with nothing when the variable is unset.
std::optional<bool> zero_false_off_if_set(const char* name, env::Form form) {
  if (!env::value(name, form)) return std::nullopt;
  return env::zero_false_off(name, form, true);
}

// An untrimmed number (valid UTF-8) up to `max`; `fallback` otherwise.
std::uint64_t bounded_setting(const char* name, std::uint64_t fallback, std::uint64_t max) {
  const std::optional<std::uint64_t> v = env::number(name, env::kExact);
  return v && *v <= max ? *v : fallback;
}

}  // namespace

PossibleMatchesSettings PossibleMatchesSettings::read() {
  PossibleMatchesSettings s;
  s.use_legacy_pmv = env::one_of("QUENLOR_PM_USE_LEGACY_PMV", kLoweredRaw, {"1", "true"});
  s.validate_group_pmv = env::one_of("QUENLOR_VALIDATE_GROUP_PMV", kLoweredRaw, {"1", "true"});
  s.profile_pmv_detail = env::present("QUENLOR_PROFILE_PMV_DETAIL");
  s.profile_compile = profile_compile_present();
  s.powerset_batched_demand = powerset_switch("QUENLOR_PM_POWERSET_BATCHED_DEMAND");
  s.powerset_future_demand_prune = powerset_switch("QUENLOR_PM_POWERSET_FUTURE_DEMAND_PRUNE");
  s.powerset_batched_max_states = env::number("QUENLOR_PM_POWERSET_BATCHED_MAX_STATES", 512, env::kExact);
  s.powerset_batched_strict_reference = env::present("QUENLOR_PM_POWERSET_BATCHED_STRICT_REFERENCE");
  s.nfa_powerset_collect = zero_false_off_if_set("QUENLOR_PM_NFA_POWERSET_COLLECT", env::kUnicode);
  s.sparse_root_collect = !env::one_of("QUENLOR_PM_SPARSE_ROOT_COLLECT", kLoweredUtf8, {"0", "false"});
  s.height_classes_disabled = env::present("QUENLOR_DISABLE_PM_HEIGHT_CLASSES");
  s.batched_demand_collect = zero_false_off_if_set("QUENLOR_PM_BATCHED_DEMAND_COLLECT", kLoweredUtf8);
  s.vocab_equiv = env::zero_false_off("QUENLOR_PM_VOCAB_EQUIV", env::kUnicode, false);
  s.vocab_equiv_naive = env::one_of("QUENLOR_PM_VOCAB_EQUIV_NAIVE", kLoweredUtf8, {"1", "true"});
  s.sparse_root_max_states = env::number("QUENLOR_PM_SPARSE_ROOT_MAX_STATES", 128, env::kExact);
  s.sparse_root_max_terminals = env::number("QUENLOR_PM_SPARSE_ROOT_MAX_TERMINALS", 16, env::kExact);
  s.nfa_powerset_max_configurations = env::number("QUENLOR_PM_NFA_POWERSET_MAX_CONFIGURATIONS", 65536, env::kBytes);
  s.root_parallel_depth = static_cast<std::uint8_t>(bounded_setting("QUENLOR_PM_ROOT_PARALLEL_DEPTH", 2, 255));
  s.parallel_min_active_states =
      bounded_setting("QUENLOR_PM_PARALLEL_MIN_ACTIVE_STATES", 512, std::numeric_limits<std::uint64_t>::max());
  s.collector_sparse_rows_disabled = env::present("QUENLOR_DISABLE_PM_COLLECTOR_SPARSE_ROWS");
  s.mask_trie_walk_disabled = env::present("QUENLOR_DISABLE_PM_MASK_TRIE_WALK");
  return s;
}

namespace static_compile {

bool runtime_full_adaptive_enabled() { return env::falsy_off("QUENLOR_RUNTIME_FULL_ADAPTIVE", env::kUnicode); }

// Its own default: the tokenizer lane's adaptive build reads the same
// variable with a larger one.
std::uint64_t adaptive_runtime_max_states() {
  const std::uint64_t v = env::number("QUENLOR_ADAPTIVE_LEXER_MAX_STATES", 0, env::kUtf8);
  return v == 0 ? 8192 : v;
}

std::uint64_t adaptive_runtime_transition_growth_percent() {
  const std::uint64_t v = env::number("QUENLOR_ADAPTIVE_LEXER_MAX_TRANSITION_GROWTH_PERCENT", 0, env::kUtf8);
  return v == 0 ? 600 : v;
}

}  // namespace static_compile

StaticCompileSettings StaticCompileSettings::read() {
  StaticCompileSettings s;
  s.coloring = env::falsy_off("QUENLOR_TERMINAL_COLORING", env::kUnicode);
  s.compact_possible_matches_before_reconcile =
      env::falsy_off("QUENLOR_COMPACT_POSSIBLE_MATCHES_BEFORE_RECONCILE", env::kUnicode, true);
  s.reuse_compile_flat_transitions = env::falsy_off("QUENLOR_REUSE_COMPILE_FLAT_TRANSITIONS", env::kUnicode, true);
  s.profile_dwa_serialization = env::present("QUENLOR_PROFILE_DWA_SERIALIZATION");
  s.early_token_cache_prebuild = env::falsy_off("QUENLOR_EARLY_TOKEN_CACHE_PREBUILD", env::kUtf8, true);
  s.eager_possible_matches = env::falsy_off("QUENLOR_EAGER_POSSIBLE_MATCHES", env::kUtf8, true);
  s.parser_final_coordinate_merge = env::falsy_off("QUENLOR_PARSER_FINAL_COORDINATE_MERGE", env::kUtf8, true);
  const std::optional<std::uint64_t> merge_states =
      env::number("QUENLOR_PARSER_FINAL_COORDINATE_MERGE_MAX_TOKENIZER_STATES", env::kUtf8);
  if (merge_states && *merge_states <= std::numeric_limits<std::uint32_t>::max()) {
    s.final_coordinate_merge_max_tokenizer_states = *merge_states;
  }
  s.stop_after_glr_table = env::present("QUENLOR_STOP_AFTER_GLR_TABLE");
  s.verify_terminal_run_certificates = env::present("QUENLOR_VERIFY_TERMINAL_RUN_CERTIFICATES");
  s.certified_terminal_run_collapse_disabled = env::present("QUENLOR_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE");
  s.profile_certified_terminal_runs =
      env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_DEBUG_CERTIFIED_TERMINAL_RUNS");
  s.dwa_pm_mode = env::value("QUENLOR_DWA_PM_MODE", env::kUnicode);
  if (!s.dwa_pm_mode) s.dwa_pm_mode = env::value("QUENLOR_PARSER_DWA_PM_COMPACTION", env::kUnicode);
  s.deferred_runtime_start_delay_ms = env::number("QUENLOR_DEFERRED_RUNTIME_START_DELAY_MS", env::kRaw);
  s.profile_summary = profile_compile_summary();
  s.profile_summary_set = profile_compile_summary_set();
  s.profile_top = profile_compile_top();
  s.composition_grammar_summary_disabled = env::present("QUENLOR_DISABLE_COMPOSITION_GRAMMAR_SUMMARY");
  s.macro_parallelism_disabled = compile_context::macro_parallelism_disabled();
  s.artifact = artifact::Settings::read();
  return s;
}

ParserDwaSettings ParserDwaSettings::read() {
  return {parser_dwa::Settings::read(), parser_dwa::templates::Settings::read(), dwa_merge::Settings::read()};
}

Settings Settings::read() {
  Settings s;
  s.static_compile = StaticCompileSettings::read();
  s.possible_matches = PossibleMatchesSettings::read();
  s.boundary = BoundarySettings::read();
  s.transforms = TransformSettings::read();
  s.tokenizer = TokenizerSettings::read();
  s.parser_dwa = ParserDwaSettings::read();
  return s;
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

std::string format_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                           const CompilePhaseProfile& p) {
  std::string line = "[quenlor/profile][compile] source=" + std::string(source.value_or("grammar"));
  if (import_ms) line += format_text(" import_ms=%.3f", *import_ms);
  using P = CompilePhaseProfile;
  using Fields = fields::FieldList<&P::prepare_ms, &P::tokenizer_build_ms, &P::tokenizer_final_states,
      &P::tokenizer_final_transitions, &P::synthetic_candidate_terminals, &P::synthetic_certified,
      &P::synthetic_token_quotient_certified, &P::synthetic_observation_states, &P::synthetic_compile_states,
      &P::synthetic_compile_transitions, &P::synthetic_certification_ms, &P::analyze_grammar_ms, &P::glr_table_ms,
      &P::terminal_coloring_ms, &P::disallowed_follows_ms, &P::analysis_wall_ms, &P::classify_ms, &P::id_map_ms,
      &P::terminal_dwa_ms, &P::split_terminal_dwa_total_ms, &P::global_merge_ms, &P::templates_ms, &P::compact_ms,
      &P::possible_matches_vocab_equiv_ms, &P::possible_matches_collect_ms, &P::possible_matches_materialize_ms,
      &P::shared_id_reconcile_ms, &P::possible_matches_pipeline_ms,
      &P::terminal_dwa_interned_ranges_before_pm_reconcile, &P::possible_matches_interned_ranges_before_pm_reconcile,
      &P::terminal_pm_joint_interned_ranges_before_reconcile, &P::terminal_pm_joint_interned_ranges,
      &P::internal_token_bytes_ms, &P::terminal_run_collapse_ms, &P::parser_dwa_ms, &P::parser_dwa_interned_ranges,
      &P::possible_matches_interned_ranges, &P::parser_pm_joint_interned_ranges, &P::tokenizer_raw_states,
      &P::l1_family_tsids, &P::l1_family_internal_tokens, &P::l2p_family_tsids, &P::l2p_family_internal_tokens,
      &P::constraint_tsids, &P::constraint_internal_tokens, &P::finalize_ms, &P::compile_ms, &P::total_ms>;
  Fields::append_profile(line, p);
  return line;
}

void emit_compile_profile_summary(std::optional<std::string_view> source, std::optional<double> import_ms,
                                  const CompilePhaseProfile& profile) {
  if (!profile_compile_summary() && !profile_compile_top()) return;
  diag::line("%s", format_compile_profile_summary(source, import_ms, profile).c_str());
}

namespace {

// The default-on rule: bytes kept as set (an invalid byte never forms one of
// the off words), Unicode white space trimmed, ASCII letters lowered.
constexpr env::Form kDefaultOnForm{false, env::Trim::Unicode, true};

bool enabled(const char* name) { return env::falsy_off(name, kDefaultOnForm, true); }

// A default-on road and its check, present to validate.
CheckedRoad checked_road(const char* road, const char* check) { return {enabled(road), env::present(check)}; }

// A bounded number: unset or not UTF-8 gives the default unchecked; a set
// value must be an unsigned decimal (one optional "+") within the bounds,
// else nothing.
std::optional<std::uint64_t> bounded_usize(const char* name, std::uint64_t default_value, std::uint64_t min,
                                           std::uint64_t max) {
  const std::optional<std::string> text = env::value(name, env::kUnicode);
  if (!text) return default_value;
  const std::optional<std::uint64_t> number = env::parse_number(*text);
  if (!number || *number < min || *number > max) return std::nullopt;
  return number;
}

// Its own rule: trimmed but case kept, so "FALSE" and "no" leave it on.
bool referenced_observations_enabled() {
  const std::optional<std::string> text =
      env::value("QUENLOR_BOUNDARY_MIN_REFERENCED_OBSERVATIONS", env::Form{true, env::Trim::Unicode, false});
  if (!text) return true;
  return !(*text == "false" || *text == "off" || *text == "0");
}

}  // namespace

boundary_bit_minimize::MinimizeSwitches boundary_bit_minimize::MinimizeSwitches::read() {
  MinimizeSwitches s;
  s.mask_index = enabled("QUENLOR_BOUNDARY_MIN_MASK_INDEX");
  s.borrowed_rows = enabled("QUENLOR_BOUNDARY_MIN_BORROWED_ROWS");
  s.sparse_overlap = env::present("QUENLOR_BOUNDARY_MIN_SPARSE_OVERLAP");
  s.dedup_support = enabled("QUENLOR_BOUNDARY_MIN_DEDUP_SUPPORT");
  s.point_decode = enabled("QUENLOR_BOUNDARY_MIN_POINT_DECODE");
  s.parallel_weight_export = enabled("QUENLOR_BOUNDARY_PARALLEL_WEIGHT_EXPORT");
  s.contained_merges = enabled("QUENLOR_BOUNDARY_MIN_CONTAINED_MERGES");
  s.row_reuse = enabled("QUENLOR_BOUNDARY_MIN_ROW_REUSE");
  s.profile_compose = env::present("QUENLOR_PROFILE_COMPOSE");
  s.validate_referenced_observations = env::present("QUENLOR_VALIDATE_MIN_REFERENCED_OBSERVATIONS");
  s.referenced_observations = referenced_observations_enabled();
  return s;
}

boundary_transfer::template_program::ClassedSwitches boundary_transfer::template_program::ClassedSwitches::read() {
  ClassedSwitches s;
  s.profile = env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  s.finite_atom_minimize = enabled("QUENLOR_BOUNDARY_FINITE_ATOM_MINIMIZE");
  s.minimize = boundary_bit_minimize::MinimizeSwitches::read();
  return s;
}

BoundarySettings BoundarySettings::read() {
  BoundarySettings s;
  s.batched_token_support =
      checked_road("QUENLOR_BOUNDARY_BATCHED_TOKEN_SUPPORT", "QUENLOR_VALIDATE_BOUNDARY_BATCHED_TOKEN_SUPPORT");
  s.summarize_after_min = enabled("QUENLOR_BOUNDARY_SUMMARIZE_AFTER_MIN");
  s.profile_boundary = env::present("QUENLOR_PROFILE_COMPOSE") || env::present("QUENLOR_PROFILE_COMPILE");
  s.factored_query_view =
      checked_road("QUENLOR_BOUNDARY_FACTORED_QUERY_VIEW", "QUENLOR_VALIDATE_BOUNDARY_FACTORED_QUERY_VIEW");
  s.root_support_bound = enabled("QUENLOR_BOUNDARY_ROOT_SUPPORT_BOUND");
  s.follow_row_quotient = enabled("QUENLOR_BOUNDARY_FOLLOW_ROW_QUOTIENT");
  s.reuse_native_minimum =
      checked_road("QUENLOR_BOUNDARY_REUSE_NATIVE_MINIMUM", "QUENLOR_VALIDATE_BOUNDARY_NATIVE_MINIMUM");
  s.validate_certified_root_support = env::present("QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT");
  s.borrowed_query = checked_road("QUENLOR_BOUNDARY_BORROWED_QUERY", "QUENLOR_VALIDATE_BOUNDARY_BORROWED_QUERY");
  s.profile_compose = env::present("QUENLOR_PROFILE_COMPOSE");
  s.profile_compile_summary_present = env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  s.profile_no_read_support = env::present("QUENLOR_PROFILE_BOUNDARY_NO_READ_SUPPORT");
  s.uniform_first_proof =
      checked_road("QUENLOR_BOUNDARY_UNIFORM_FIRST_PROOF", "QUENLOR_VALIDATE_BOUNDARY_UNIFORM_FIRST_PROOF");
  s.scoped_follow_delta =
      checked_road("QUENLOR_BOUNDARY_SCOPED_FOLLOW_DELTA", "QUENLOR_VALIDATE_BOUNDARY_SCOPED_FOLLOW_DELTA");
  s.scoped_adjacency = enabled("QUENLOR_BOUNDARY_SCOPED_ADJACENCY");
  s.scoped_adjacency_early = enabled("QUENLOR_BOUNDARY_SCOPED_ADJACENCY_EARLY");

  s.query_tile_size = bounded_usize("QUENLOR_BOUNDARY_QUERY_TILE_SIZE", 32, 1, 4096);
  s.query_terminal_support = enabled("QUENLOR_BOUNDARY_QUERY_TERMINAL_SUPPORT");
  s.query_view = checked_road("QUENLOR_BOUNDARY_QUERY_VIEW", "QUENLOR_VALIDATE_BOUNDARY_QUERY_VIEW");
  s.identity_refinement = enabled("QUENLOR_BOUNDARY_IDENTITY_REFINEMENT");
  s.first_completion_refinement = enabled("QUENLOR_BOUNDARY_FIRST_COMPLETION_REFINEMENT");
  s.identity_tiles = env::present("QUENLOR_BOUNDARY_IDENTITY_TILES");
  s.finite_context_lexer = env::present("QUENLOR_BOUNDARY_FINITE_CONTEXT_LEXER");
  s.finite_context_full = env::present("QUENLOR_BOUNDARY_FINITE_CONTEXT_FULL");
  s.validate_query_tiles = env::present("QUENLOR_VALIDATE_BOUNDARY_QUERY_TILES");
  s.direct_flat_arc = checked_road("QUENLOR_BOUNDARY_DIRECT_FLAT_ARC", "QUENLOR_VALIDATE_BOUNDARY_DIRECT_FLAT_ARC");
  s.token_liveness = checked_road("QUENLOR_BOUNDARY_TOKEN_LIVENESS", "QUENLOR_VALIDATE_BOUNDARY_TOKEN_LIVENESS");
  s.token_follows = enabled("QUENLOR_BOUNDARY_TOKEN_FOLLOWS");
  s.shared_compile_context = enabled("QUENLOR_BOUNDARY_SHARED_COMPILE_CONTEXT");
  s.cut_support = checked_road("QUENLOR_BOUNDARY_CUT_SUPPORT", "QUENLOR_VALIDATE_BOUNDARY_CUT_SUPPORT");
  s.prepared_cut = checked_road("QUENLOR_BOUNDARY_PREPARED_CUT", "QUENLOR_VALIDATE_BOUNDARY_PREPARED_CUT");
  s.precomputed_prefix_seeds =
      checked_road("QUENLOR_BOUNDARY_PRECOMPUTED_PREFIX_SEEDS", "QUENLOR_VALIDATE_BOUNDARY_PRECOMPUTED_PREFIX_SEEDS");
  s.precomputed_completion = enabled("QUENLOR_BOUNDARY_PRECOMPUTED_COMPLETION");
  s.reuse_token_inventory =
      checked_road("QUENLOR_BOUNDARY_REUSE_TOKEN_INVENTORY", "QUENLOR_VALIDATE_BOUNDARY_TOKEN_INVENTORY");
  s.disable_prefix_seeds = env::present("QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS");
  s.dump_boundary_inputs = env::get("QUENLOR_DUMP_BOUNDARY_INPUTS");

  s.validate_r1_frontier = env::present("QUENLOR_VALIDATE_BOUNDARY_R1_FRONTIER");
  s.r2_max_nonterminals = env::number("QUENLOR_BOUNDARY_R2_MAX_NONTERMINALS", 4096, env::kUnicode);
  s.exact_trigger_max_lexical_states = env::number("QUENLOR_EXACT_TRIGGER_MAX_LEXICAL_STATES", 4'000'000, env::kUnicode);
  s.r1_trie_map_disabled = env::present("QUENLOR_DISABLE_BOUNDARY_R1_TRIE_MAP");
  s.r1_mask_trie_walk_disabled = env::present("QUENLOR_DISABLE_BOUNDARY_R1_MASK_TRIE_WALK");
  s.root_prefix_index = {env::falsy_off("QUENLOR_BOUNDARY_ROOT_PREFIX_INDEX", env::kBytes, true),
                         env::present("QUENLOR_VALIDATE_BOUNDARY_ROOT_PREFIX_INDEX")};

  s.classed = boundary_transfer::template_program::ClassedSwitches::read();
  return s;
}

}  // namespace quenlor::compiler
