// The runtime's environment switches; see switches.h.
#include "runtime/switches.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quenlor/invariant/env.h"

// ---- The mask route's values: each read() reads its variables afresh.
namespace quenlor::runtime {

ScanCacheSettings ScanCacheSettings::read() {
  return {env::number("QUENLOR_DYNAMIC_MASK_MAX_CONFIGS", 1000000),
          env::present("QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS")};
}

}  // namespace quenlor::runtime

namespace quenlor::runtime::dynamic_mask {

MasterSettings MasterSettings::read() {
  MasterSettings s;
  s.call.first_bytes_gate = !env::present("QUENLOR_DISABLE_GENERIC_MASTER_FIRST_BYTES");
  s.call.virtual_radius_first = !env::present("QUENLOR_DISABLE_VIRTUAL_RADIUS_FIRST");
  s.call.diag_gates = env::present("QUENLOR_DIAG_CANDIDATE_GATES");
  s.call.diag_envelope = env::present("QUENLOR_DIAG_SAFE_ENVELOPE_UPPER");
  s.call.bounded_refutation = !env::present("QUENLOR_DISABLE_BOUNDED_CONTAINMENT_REFUTATION");
  s.call.permille = env::number("QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", 1000);
  s.generic_proof = !env::present("QUENLOR_DISABLE_GENERIC_MASTER_PROOF");
  s.safe_envelope_upper = !env::present("QUENLOR_DISABLE_SAFE_ENVELOPE_UPPER");
  s.proof_lines = env::present("QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES");
  s.phase_lines = s.proof_lines;
  s.precollapse = !env::present("QUENLOR_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER");
  s.live_gate = !env::present("QUENLOR_DISABLE_PROOF_SOURCE_LIVE_GATE");
  s.demand_proof = !env::present("QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF");
  s.demand_diag = env::present("QUENLOR_DIAG_DEMAND_TERMINAL_PROOF");
  s.demand_caps = demand_proof_caps();
  s.containment_max_states = env::number("QUENLOR_EAGER_CONTAINMENT_MAX_STATES", 3000, env::kExact);
  s.config_master = !env::present("QUENLOR_DISABLE_CONFIG_MASTER");
  s.finite_exclusion = !env::present("QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER");
  s.profitability_lines = env::present("QUENLOR_PROFILE_MASTER_PROFITABILITY");
  s.config_permille = env::number("QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", 1000, env::kExact);
  s.raw_terminal_radius = !env::present("QUENLOR_DISABLE_RAW_TERMINAL_RADIUS");
  return s;
}

FullWalkKernelOptions FullWalkKernelOptions::read(std::uint64_t generation) {
  FullWalkKernelOptions o;
  o.profiling = DynamicMaskProfileSelector::from_env().selects(generation);
  o.profile_config_transitions = env::present("QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS");
  o.conditioned = {env::present("QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED"),
                   env::present("QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP"),
                   env::present("QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY")};
  FirstMatchSwitches& f = o.first_match;
  f.enabled = !env::present("QUENLOR_DISABLE_FIRST_MATCH_DIRECT");
  f.physical = env::present("QUENLOR_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT");
  f.profile_word_route = env::present("QUENLOR_PROFILE_WORD_ROUTE");
  f.word_work_limit = env::number("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_WORK_LIMIT", 8192, env::kUnicode);
  f.word_route = !env::present("QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE");
  f.word_route_permille = env::number("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE", 500, env::kUnicode);
  o.conditioned_budget =
      parse_scalar_conditioned_budget(env::value("QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET", env::kUnicode));
  o.skip_prefix_probes = env::present("QUENLOR_PROFILE_SKIP_PREFIX_PROBES");
  o.single_byte_root_walk = !env::present("QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK");
  o.master = MasterSettings::read();
  return o;
}

FullWalkParserCacheOptions FullWalkParserCacheOptions::read() {
  return {!env::falsy_off("QUENLOR_DISABLE_COMPACT_BOUNDARY_ROWS", env::kUnicode),
          !env::falsy_off("QUENLOR_DISABLE_ROW_LIVENESS", env::kUnicode),
          !env::truthy("QUENLOR_DISABLE_FULL_WALK_ACCELERATION", env::kUnicode)};
}

DenseHotSettings DenseHotSettings::read() {
  DenseHotSettings s;
  s.lane = !env::present("QUENLOR_DISABLE_DENSE_HOT_LANE");
  s.negative_first = env::present("QUENLOR_EXPERIMENT_DENSE_HOT_NEGATIVE");
  s.narrow_prune = !env::present("QUENLOR_DISABLE_PARSER_NARROW_HOT");
  s.single_byte_root_walk = !env::present("QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK");
  s.min_root_ops = env::number("QUENLOR_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", 4096);
  s.root_range = env::present("QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE");
  s.assert_root_range = env::present("QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE");
  s.assert_generation = env::number("QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION", env::kRaw);
  s.selection_generation = env::number("QUENLOR_PROFILE_DENSE_HOT_SELECTION_GENERATION", env::kRaw);
  return s;
}

DenseWalkSettings DenseWalkSettings::read() {
  DenseWalkSettings s;
  s.guarded_pairs = !env::present("QUENLOR_DISABLE_GUARDED_BOUND_CONTINUATION");
  s.witness = !env::falsy_off("QUENLOR_DISABLE_LIVE_BRANCH_WITNESS", env::kUnicode);
  s.singleton_proof = !env::present("QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD");
  s.effective_singleton_proof = !env::present("QUENLOR_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD");
  s.force_positive = env::present("QUENLOR_EXPERIMENT_FORCE_POSITIVE_REBUILD");
  s.hot_scope = !env::present("QUENLOR_DISABLE_DENSE_HOT_LANE");
  s.flat16_phases = env::present("QUENLOR_PROFILE_DYNAMIC_FLAT16_PHASES");
  s.subset16_cache_max_bytes = env::number("QUENLOR_DENSE_SUBSET16_CACHE_MAX_BYTES", std::uint64_t{256} << 20);
  s.lexeme_memo = !env::present("QUENLOR_DISABLE_DYNAMIC_LEXEME_MEMO");
  s.lexeme_memo_max_words = env::number("QUENLOR_DYNAMIC_LEXEME_MEMO_MAX_WORDS", std::uint64_t{1} << 20);
  s.lexeme_memo_min_walk_us = env::number("QUENLOR_EXPERIMENT_DYNAMIC_LEXEME_MEMO_MIN_WALK_US", 20);
  s.parser_cache = FullWalkParserCacheOptions::read();
  s.lazy_union.pair_memo =
      s.parser_cache.acceleration && !env::truthy("QUENLOR_DISABLE_LAZY_UNION_PAIR_MEMO", env::kUnicode);
  s.lazy_union.invalid_state_profile = env::present("QUENLOR_PROFILE_INVALID_LAZY_UNION_STATE");
  s.hot = DenseHotSettings::read();
  return s;
}

DynamicMaskSettings DynamicMaskSettings::read_lookup(std::uint64_t generation) {
  DynamicMaskSettings s;
  s.profiling = DynamicMaskProfileSelector::from_env().selects(generation);
  s.prewalk_profile = env::present("QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES");
  s.result_cache = !env::present("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE");
  s.cache_key_only = env::present("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY");
  s.cache_lookup_only = env::present("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY");
  s.cache_min_store_us = env::number("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US", 20, env::kExact);
  s.terminal_observation_cache = !env::present("QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
  s.state_cache_profile_generation = env::number("QUENLOR_PROFILE_DYNAMIC_STATE_CACHE_GENERATION", env::kExact);
  return s;
}

void DynamicMaskSettings::read_walk(std::uint64_t generation) {
  DynamicMaskSettings& s = *this;
  s.profile_all = env::present("QUENLOR_PROFILE_DYNAMIC_MASK");
  s.parser_lexer_projection = !env::present("QUENLOR_DISABLE_PARSER_LEXER_PROJECTION");
  s.root_admission_memo = !env::present("QUENLOR_DISABLE_ROOT_ADMISSION_MEMO");
  s.assert_root_admission_memo = env::present("QUENLOR_ASSERT_ROOT_ADMISSION_MEMO");
  s.bounded_high_raw_memo = env::falsy_off("QUENLOR_BOUNDED_HIGH_RAW_MEMO", env::kBytes, true);
  s.possible_match_tokens = !env::present("QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS");
  s.mask_state_guards = !env::present("QUENLOR_DISABLE_MASK_STATE_GUARD_WALK");
  s.kept_root_masks = !env::present("QUENLOR_DISABLE_KEPT_ROOT_MASKS");
  s.united_count_roots = !env::present("QUENLOR_DISABLE_UNITED_COUNT_ROOTS");
  s.united_count_classes = !env::present("QUENLOR_DISABLE_UNITED_COUNT_CLASSES");
  s.horizon_united_roots = !env::present("QUENLOR_DISABLE_HORIZON_UNITED_ROOTS");
  s.defer_finalizer = env::present("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER");
  s.diag_guarded_root_generation = env::number("QUENLOR_DIAG_GUARDED_ROOT_GENERATION", env::kExact);
  s.disable_scalar_dispatch = env::present("QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK");
  s.kernel_profile_generation = env::number("QUENLOR_PROFILE_DYNAMIC_KERNEL_GENERATION", env::kExact);
  s.hot_scalar_cache = env::falsy_off("QUENLOR_EXPERIMENT_HOT_SCALAR_CACHE", env::kUnicode, true);
  s.profile_hot_scalar_cache = env::present("QUENLOR_PROFILE_HOT_SCALAR_CACHE");
  s.persist_hot_scalar_cache = env::falsy_off("QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST", env::kBytes);
  s.scan = ScanCacheSettings::read();
  s.walk = FullWalkKernelOptions::read(generation);
  s.dense = DenseWalkSettings::read();
  s.acceleration = s.dense.parser_cache.acceleration;
  s.walk_read = true;
}

diag::Sink DynamicMaskSettings::lines() const noexcept {
  const MasterSettings& m = walk.master;
  const DenseHotSettings& hot = dense.hot;
  return diag::Sink::when(profiling || prewalk_profile || profile_all || diag_guarded_root_generation ||
                          kernel_profile_generation || profile_hot_scalar_cache || walk.lines().on() ||
                          m.lines().on() || m.call.diag_gates || m.call.diag_envelope || m.proof_lines ||
                          dense.flat16_phases || hot.assert_root_range || hot.selection_generation);
}

RecursiveFillSwitches RecursiveFillSwitches::read(std::uint64_t generation) {
  RecursiveFillSwitches s;
  s.profile_phases = env::present("QUENLOR_PROFILE_RECURSIVE_PHASES");
  s.cache_parser_gss = env::falsy_off("QUENLOR_PROFILE_PARSER_ACC_CACHE", env::kUtf8, true);
  s.defer_finalizer = env::present("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER");
  s.result_cache = !env::present("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE");
  s.terminal_observation_cache = !env::present("QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
  const std::optional<std::uint64_t> threshold = env::number("QUENLOR_PROFILE_PARSER_INTERN_THRESHOLD", env::kBytes);
  s.intern_threshold =
      threshold.has_value() && *threshold <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(*threshold) : 32u;
  s.walk = FullWalkKernelOptions::read(generation);
  s.walk.adaptive_output = !env::present("QUENLOR_DISABLE_RECURSIVE_ADAPTIVE_OUTPUT");
  return s;
}

namespace recursive_provider {

namespace {

// Whether `generation` is listed in QUENLOR_PROFILE_CLOSED_SUPPORT.
bool closed_support_listed(std::uint64_t generation) {
  const std::optional<std::string> text = env::value("QUENLOR_PROFILE_CLOSED_SUPPORT", env::kExact);
  if (!text.has_value()) return false;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (env::parse_number(rest.substr(0, comma)) == generation) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

ProviderSwitches ProviderSwitches::read(std::uint64_t generation) {
  ProviderSwitches s;
  s.initial_root_projection = env::falsy_off("QUENLOR_PROVIDER_INITIAL_ROOT_PROJECTION", env::kUtf8, true);
  s.direct_root_projection = env::falsy_off("QUENLOR_PROVIDER_DIRECT_ROOT_PROJECTION", env::kUtf8, true);
  s.partial_root_projection = env::falsy_off("QUENLOR_PROVIDER_PARTIAL_ROOT_PROJECTION", env::kUtf8, true);
  s.profile_root_projection = env::present("QUENLOR_PROFILE_INITIAL_ROOT_PROJECTION");
  s.closed_admission_support = env::falsy_off("QUENLOR_CLOSED_ADMISSION_SUPPORT", env::kUtf8, true);
  s.epsilon_only_resets = env::falsy_off("QUENLOR_EPSILON_ONLY_RESETS", env::kUtf8, true);
  s.project_scoped_resets = env::present("QUENLOR_PROFILE_SCOPED_RESET_PROJECTION");
  s.closed_support_profile = closed_support_listed(generation);
  s.parser_lexer_projection = !env::present("QUENLOR_DISABLE_PARSER_LEXER_PROJECTION");
  s.bounded_high_raw_memo = env::falsy_off("QUENLOR_BOUNDED_HIGH_RAW_MEMO", env::kBytes, true);
  s.scan = ScanCacheSettings::read();
  return s;
}

}  // namespace recursive_provider

PreparedVocabSettings PreparedVocabSettings::read() {
  PreparedVocabSettings s;
  s.dead_head_preflight = env::falsy_off("QUENLOR_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT", env::kUnicode, true);
  s.defer_only = env::falsy_off("QUENLOR_PREPARED_VOCAB_DEFER_ONLY", env::kUnicode, false);
  if (const std::optional<std::uint64_t> n = env::number("QUENLOR_PREPARED_VOCAB_VIEW_CAPACITY", env::kBytes)) {
    s.view_capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 256));
  }
  if (const std::optional<std::uint64_t> n =
          env::number("QUENLOR_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES", env::kBytes)) {
    s.preflight_prefix_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 2));
  }
  s.packed = env::falsy_off("QUENLOR_BOUNDARY_PACKED_VOCAB", env::kUnicode, true);
  const std::optional<std::string> borrow = env::get("QUENLOR_PREPARED_VOCAB_BORROW_BYTES");
  s.borrow_bytes = borrow.has_value() && (*borrow == "1" || *borrow == "true");
  return s;
}

}  // namespace quenlor::runtime::dynamic_mask

namespace quenlor::runtime {

bool trace_build_remainder_enabled() {
  static const bool value = env::truthy("QUENLOR_TRACE_BUILD_REMAINDER", env::kUnicode);
  return value;
}
const DynamicMaskCacheSwitches& DynamicMaskCacheSwitches::once() {
  static const DynamicMaskCacheSwitches value = [] {
    DynamicMaskCacheSwitches s;
    const std::optional<std::uint64_t> mib = env::number("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB", env::kExact);
    s.budget_mib = mib && *mib >= 1 && *mib <= 64 ? *mib : 32;
    s.dense_only = env::present("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_DENSE_ONLY");
    return s;
  }();
  return value;
}

DynamicMaskProfileSelector DynamicMaskProfileSelector::from_env() {
  return {env::present("QUENLOR_PROFILE_DYNAMIC_MASK"),
          env::number("QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION", env::kExact)};
}


CommitReuseSwitches CommitReuseSwitches::from_env() {
  return {!env::present("QUENLOR_DISABLE_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE"),
          !env::present("QUENLOR_DISABLE_DYNAMIC_MASK_PROJECTION_COMMIT_REUSE"),
          env::present("QUENLOR_VALIDATE_COMMIT_MASK_REUSE"), env::present("QUENLOR_PROFILE_DYNAMIC_MASK_COMMIT_REUSE"),
          env::number("QUENLOR_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE_MAX_STEPS", 2048),
          !env::present("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE"),
          !env::present("QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE")};
}
StateMaskSettings StateMaskSettings::read() {
  StateMaskSettings s;
  s.mask = dynamic_mask::DynamicMaskSettings::read(0);
  s.profile = DynamicMaskProfileSelector::from_env();
  s.commit_reuse = CommitReuseSwitches::from_env();
  return s;
}

std::optional<std::uint32_t> parse_scalar_conditioned_budget(const std::optional<std::string>& prepared) {
  constexpr std::uint32_t kDefault = 4;
  constexpr std::uint32_t kOn = 32;
  if (!prepared.has_value()) return kDefault;
  const std::string& v = *prepared;
  if (v.empty() || v == "0" || v == "false") return std::nullopt;
  if (v == "1" || v == "true") return kOn;
  const std::optional<std::uint64_t> n = env::parse_number(v);
  if (!n.has_value() || *n > 0xFFFFFFFFull) return kOn;
  return static_cast<std::uint32_t>(*n);
}
const StaticHotSwitches& StaticHotSwitches::once() {
  static const StaticHotSwitches value = [] {
    StaticHotSwitches s;
    s.assert_equivalence = env::truthy("QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE", env::kUnicode);
    s.inner_profile = env::truthy("QUENLOR_PROFILE_MASK_INNER", env::kUnicode);
    s.delta_profile = env::truthy("QUENLOR_PROFILE_MASK_DELTA", env::kUnicode);
    s.single_path_stacks_fallback = !env::truthy("QUENLOR_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK", env::kUnicode);
    const std::optional<std::string> mode = env::value("QUENLOR_MASK_QUEUE_MODE", env::kUnicode);
    s.queue_mode = mode ? static_mask::parse_mask_queue_mode(*mode) : static_mask::MaskQueueMode::DepthMerge;
    s.queue_debug = static_mask::MaskQueueDebug::read();
    s.possible_match_tokens = !env::present("QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS");
    s.commit_assertions = static_cast<std::uint8_t>(
        (env::truthy("QUENLOR_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE", env::kUtf8) ? commit::kAssertCommitMask : 0) |
        (env::truthy("QUENLOR_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE", env::kUtf8) ? commit::kAssertCommitFastPath : 0));
    s.mask_union_memo_levels = env::number("QUENLOR_MASK_UNION_MEMO_MAX_LEVELS", s.mask_union_memo_levels);
    s.queue_apart_interfaces = !env::present("QUENLOR_DISABLE_MASK_QUEUE_APART_INTERFACES");
    return s;
  }();
  return value;
}

StaticRequestSwitches StaticRequestSwitches::read(const Rungs& rungs, const StaticHotSwitches& hot) {
  StaticRequestSwitches s;
  if (rungs.segmented && env::present("QUENLOR_EXPERIMENT_SEGMENTED_PARSER_MASK")) {
    s.segmented = true;
    s.validate_segmented = env::present("QUENLOR_VALIDATE_SEGMENTED_PARSER_MASK");
  }
  if (rungs.lookahead_shadow) {
    s.shadow_profile = env::present("QUENLOR_PROFILE_LOOKAHEAD_FACTOR");
    s.shadow = env::present("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR");
    if (s.shadow) {
      s.shadow_depth = std::min<std::uint64_t>(
          env::number("QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR_MAX_DEPTH", 2, env::kExact), 8);
      s.shadow_fast = env::present("QUENLOR_EXPERIMENT_FAST_LOOKAHEAD_FACTOR");
    }
  }
  s.indexed_dag_profile = rungs.indexed_dag && env::present("QUENLOR_PROFILE_INDEXED_DAG_MASK");
  if (rungs.scoped_ignore && env::present("QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY")) {
    s.scoped_ignore = true;
    s.scoped_ignore_fusions = env::present("QUENLOR_EXPERIMENT_SCOPED_IGNORE_FUSIONS");
    s.scoped_ignore_residual = env::present("QUENLOR_EXPERIMENT_SCOPED_IGNORE_RESIDUAL_PM");
  }
  if (hot.inner_profile) s.inner_profile_file = env::value("QUENLOR_PROFILE_MASK_INNER_FILE", env::kExact);
  return s;
}

bool strict_static_trap_dynamic() { return env::present("QUENLOR_STRICT_STATIC_TRAP_DYNAMIC"); }

std::uint64_t gss_max_request_steps() { return env::number("QUENLOR_GSS_MAX_REQUEST_STEPS", 3'500'000ULL); }


namespace {

// Unset or not UTF-8: none; else false for "", "0", "no", "off", "false".
std::optional<bool> language_queue_opinion(const char* name) {
  const std::optional<std::string> v = env::value(name, env::kUnicode);
  if (!v.has_value()) return std::nullopt;
  return !(v->empty() || *v == "0" || *v == "no" || *v == "off" || *v == "false");
}

}  // namespace

bool dynamic_template_dfa_requested() {
  return env::one_of("QUENLOR_DYNAMIC_TEMPLATE_DFA", {false, env::Trim::Ascii, false}, {"1", "on", "yes", "true"});
}


bool compile_profile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}


DemandProofCaps demand_proof_caps() {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  DemandProofCaps caps;
  caps.states = env::number("QUENLOR_EXPERIMENT_DEMAND_PROOF_STATE_CAP", 2048, env::kExact);
  caps.edges = env::number("QUENLOR_EXPERIMENT_DEMAND_PROOF_EDGE_CAP", caps.states > kMax / 128 ? kMax : caps.states * 128,
                           env::kExact);
  caps.uncapped = env::present("QUENLOR_DISABLE_DEMAND_PROOF_CAP");
  caps.diag = env::present("QUENLOR_DIAG_DEMAND_PROOF_CAP");
  caps.lacking = !env::present("QUENLOR_DISABLE_DEMAND_PROOF_OF_LACKING_TERMINALS");
  caps.lacking_states = env::number("QUENLOR_DEMAND_PROOF_LACKING_MAX_STATES", 16384, env::kExact);
  caps.lacking_total_states = env::number("QUENLOR_DEMAND_PROOF_LACKING_MAX_TOTAL_STATES", 262144, env::kExact);
  return caps;
}
const RawRadiusSwitches& RawRadiusSwitches::once() {
  static const RawRadiusSwitches value{.batch_rows = !env::present("QUENLOR_DISABLE_RAW_RADIUS_BATCH_ROWS"),
                                       .batch_rows_checked = env::present("QUENLOR_ASSERT_RAW_RADIUS_BATCH_ROWS"),
                                       .profile = env::present("QUENLOR_PROFILE_RAW_TERMINAL_RADIUS")};
  return value;
}

const VocabArtifactSwitches& VocabArtifactSwitches::once() {
  static const VocabArtifactSwitches value{
      .ordered_vocab_cache = !env::one_of("QUENLOR_PM_ORDERED_VOCAB_CACHE", env::kUtf8, {"0", "false"}),
      .ordered_vocab_cache_capacity = env::number("QUENLOR_PM_ORDERED_VOCAB_CACHE_CAPACITY", 4, env::kRaw),
      .direct_flat_mask_trie = direct_flat_mask_trie_rule(env::value("QUENLOR_DIRECT_FLAT_MASK_TRIE", env::kExact)),
      .direct_vocab_mask_trie = !env::present("QUENLOR_DISABLE_DIRECT_VOCAB_MASK_TRIE"),
      .bucketed_vocab_sort = !env::present("QUENLOR_DISABLE_BUCKETED_VOCAB_SORT")};
  return value;
}

SliceLeftoverSwitches SliceLeftoverSwitches::from_env() {
  SliceLeftoverSwitches s;
  s.word_slice = env::present("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE");
  s.word_max_bytes = env::number("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES", env::kUnicode);
  s.admitted_words_max_bytes = env::number("QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES", std::uint64_t{1} << 30);
  s.deferred_master_trie = !env::present("QUENLOR_DISABLE_DEFERRED_MASTER_SLICE_TRIE");
  return s;
}

SliceLeftoverSwitches SliceLeftoverSwitches::for_vocabulary_from_env() {
  SliceLeftoverSwitches s = from_env();
  s.word_slice = !env::present("QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE");
  s.word_default_max_bytes = 16;
  return s;
}

bool direct_flat_mask_trie_rule(const std::optional<std::string>& value) {
  return !value || *value == "1" || *value == "true";
}

namespace {
constexpr env::Form kTrimmedCaseKept{true, env::Trim::Unicode, false};

// The rule of the residual projection switches: off only for "0", "no",
// "off" or "false" (Unicode-trimmed, case kept).
bool residual_projection_switch(const char* name) {
  return !env::one_of(name, kTrimmedCaseKept, {"0", "no", "off", "false"});
}
}  // namespace

DynamicRebuildSettings DynamicRebuildSettings::read() {
  DynamicRebuildSettings s;
  s.profile = compile_profile_enabled();
  s.profile_all = env::present("QUENLOR_PROFILE_DYNAMIC_MASK");
  s.eager_mask_execution = !env::one_of("QUENLOR_DYNAMIC_EAGER_MASK_EXECUTION", {true, env::Trim::Unicode, false},
                                        {"0", "no", "off", "false"});
  s.eager_containment = !env::present("QUENLOR_DISABLE_EAGER_CONTAINMENT_QUOTIENTS");
  s.eager_containment_forced = env::present("QUENLOR_EXPERIMENT_EAGER_CONTAINMENT_QUOTIENTS");
  s.eager_containment_max_states = env::number("QUENLOR_EAGER_CONTAINMENT_MAX_STATES", 3000, env::kExact);
  s.prepared_master_provers = env::present("QUENLOR_EXPERIMENT_PREPARED_MASTER_PROVERS");
  s.residual_mask_projection = residual_projection_switch("QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION");
  s.residual_mask_projection_max_dense_states =
      env::number("QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES", 2097152, env::kUnicode);
  s.repeat_mask_projection = residual_projection_switch("QUENLOR_DYNAMIC_VIRTUAL_REPEAT_MASK_PROJECTION");
  s.transfer_residual_projections = residual_projection_switch("QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS");
  s.terminal_observation_cache = !env::present("QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
  s.terminal_observation_classes =
      env::value("QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES", env::Form{true, env::Trim::Unicode, false});
  s.terminal_observation_profile =
      env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
  s.start_priming = !env::present("QUENLOR_DISABLE_DYNAMIC_START_PRIMING");
  return s;
}
ProfiledCommitSettings ProfiledCommitSettings::read() {
  return {.allow_fast_paths = env::truthy("QUENLOR_PROFILE_ALLOW_FAST_PATHS", env::kUtf8)};
}



artifact::PreparedMasterProverOptions artifact::PreparedMasterProverOptions::from_env() {
  return {.safe_radii = env::present("QUENLOR_EXPERIMENT_PREPARED_SAFE_RADII"),
          .verify = env::present("QUENLOR_VERIFY_PREPARED_MASTER_PROVERS"),
          .profile = env::present("QUENLOR_PROFILE_PREPARED_MASTER_PROVERS"),
          .verify_residual = env::present("QUENLOR_VERIFY_DIRECT_RESIDUAL_MASTER_PROVERS")};
}



TokenMaskCacheSettings TokenMaskCacheSettings::read() {
  TokenMaskCacheSettings s;
  s.grouped = !env::one_of("QUENLOR_GROUPED_INTERNAL_TOKEN_MASKS", env::kUtf8, {"0", "false"});
  s.skip_small_groups = !env::one_of("QUENLOR_SKIP_SMALL_GROUP_MASK_CACHES", env::kUtf8, {"0", "false"});
  s.skip_packed_dense_groups = env::present("QUENLOR_SKIP_LOAD_DENSE_GROUP_CACHES");
  s.skip_packed_sliding = env::present("QUENLOR_SKIP_LOAD_SLIDING_DENSE_CACHES");
  return s;
}

namespace static_mask {

MaskQueueMode parse_mask_queue_mode(std::optional<std::string_view> value) {
  if (!value) return MaskQueueMode::DepthMerge;
  if (*value == "target") return MaskQueueMode::Target;
  if (*value == "depth") return MaskQueueMode::Depth;
  if (*value == "depth-batch4") return MaskQueueMode::DepthBatch4;
  return MaskQueueMode::DepthMerge;
}

bool parse_direct_sparse_weight_buf_cache(std::optional<std::string_view> value) {
  if (!value) return true;
  return !(value->empty() || *value == "0" || *value == "false");
}

MaskQueueDebug MaskQueueDebug::read() {
  MaskQueueDebug d;
  d.on = env::truthy("QUENLOR_DEBUG_MASK_QUEUE", env::kUnicode);
  if (d.on) d.file = env::value("QUENLOR_DEBUG_MASK_QUEUE_FILE", env::kExact);
  return d;
}

StaticRebuildSettings StaticRebuildSettings::read() {
  StaticRebuildSettings s;
  s.packed_profile = env::present("QUENLOR_PROFILE_COMPILE");
  s.profile = s.packed_profile || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  const std::optional<std::string> sparse = env::value("QUENLOR_DIRECT_SPARSE_WEIGHT_BUF_CACHE", env::kUnicode);
  s.direct_sparse_weight_buf_cache = sparse ? parse_direct_sparse_weight_buf_cache(*sparse) : true;
  s.indexed_dag = env::truthy("QUENLOR_ENABLE_INDEXED_DAG_MASK");
  s.skip_token_mask_rebuild = env::present("QUENLOR_SKIP_TOKEN_MASK_REBUILD_FOR_PROFILE");
  s.shared_fast_dwa_rows = !env::present("QUENLOR_EXPERIMENTAL_DISABLE_SHARED_FAST_DWA_ROWS");
  s.scoped_ignore_exact_overlay = env::present("QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY");
  s.scoped_ignore_max_fusion_pairs = env::number("QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS", 8'000'000, env::kExact);
  s.token_masks = TokenMaskCacheSettings::read();
  return s;
}

}  // namespace static_mask


bool SegmentedMaskSwitches::read_candidates() { return !env::present("QUENLOR_DISABLE_BOUNDARY_VOCAB"); }

SegmentedMaskSwitches SegmentedMaskSwitches::read(bool candidates) {
  return {.profile = env::present("QUENLOR_PROFILE_SEGMENTED_MASK"),
          .slow_profile = env::present("QUENLOR_PROFILE_SEGMENTED_MASK_SLOW"),
          .component_debug = env::present("QUENLOR_DEBUG_SEGMENTED_COMPONENT_MASK"),
          .boundary_debug = env::present("QUENLOR_DEBUG_SEGMENTED_BOUNDARY_MASK"),
          .boundary_profile = env::present("QUENLOR_PROFILE_STATIC_BOUNDARY"),
          .candidates = candidates,
          .frontier_selection = !env::present("QUENLOR_DISABLE_BOUNDARY_FRONTIER_SELECTION"),
          .pruned_fixed_vocabulary = env::falsy_off("QUENLOR_BOUNDARY_PRUNED_FIXED_VOCABULARY", env::kUnicode, true),
          .candidate_trie_profile = env::present("QUENLOR_PROFILE_DYNAMIC_BOUNDARY_CANDIDATE_TRIE"),
          .queue_mode = StaticHotSwitches::once().queue_mode};
}

ForcedSettings ForcedSettings::read() { return {.byte_probes = !env::present("QUENLOR_DISABLE_FORCED_BYTE_PROBES")}; }

}  // namespace quenlor::runtime

namespace quenlor::runtime::template_advance {

const TemplateLiteralSwitches& TemplateLiteralSwitches::once() {
  static const TemplateLiteralSwitches value = [] {
    TemplateLiteralSwitches s;
    s.validate = env::present("QUENLOR_DIAG_TEMPLATE_LITERAL");
    const std::uint64_t n =
        env::number("QUENLOR_DIAG_TEMPLATE_LITERAL_MAX_STACK_VALUES", kLiteralDefaultMaxStackValues, env::kUnicode);
    s.max_stack_values = n == 0 ? kLiteralDefaultMaxStackValues : n;
    return s;
  }();
  return value;
}

TemplateLiteralFiles TemplateLiteralFiles::read() {
  return {.trace = env::value("QUENLOR_DIAG_TEMPLATE_TRACE", env::kExact),
          .report = env::value("QUENLOR_DIAG_TEMPLATE_LITERAL_PATH", env::kExact)
                        .value_or("template-literal-difference.json")};
}

}  // namespace quenlor::runtime::template_advance

// ---- Values read once where a save, a load, a state or a commit starts.

namespace quenlor::runtime {

SerializationSettings SerializationSettings::read() {
  SerializationSettings s;
  s.profile = env::present("QUENLOR_PROFILE_SERIALIZATION");
  s.profile_cache_artifact = env::present("QUENLOR_PROFILE_CACHE_ARTIFACT");
  s.skip_runtime_rebuild = env::present("QUENLOR_SKIP_RUNTIME_REBUILD_FOR_PROFILE");
  s.profile_dynamic_load = env::present("QUENLOR_PROFILE_DYNAMIC_LOAD");
  s.profile_completion_load = env::present("QUENLOR_PROFILE_COMPOSE");
  s.composed_load_max_depth = env::number("QUENLOR_COMPOSED_LOAD_MAX_DEPTH", 32);
  s.materialize_tmc_prefix = env::present("QUENLOR_MATERIALIZE_TMC_PREFIX");
  s.residual_oracle_sidecar = env::one_of("QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR", kTrimmedCaseKept,
                                          {"1", "on", "yes", "true"});
  s.virtual_residual_projections = residual_projection_switch("QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS");
  s.max_decompressed_bytes =
      env::number(dynamic_transfer::kMaxDecompressedBytesVar, dynamic_transfer::kMaxDecompressedBytesDefault);
  return s;
}

commit::CommitSettings commit::CommitSettings::read() {
  CommitSettings s;
  s.path_debug = env::present("QUENLOR_DEBUG_COMMIT_PATH");
  s.eager_invariant_reductions = env::present("QUENLOR_EXPERIMENT_EAGER_INVARIANT_REDUCTIONS");
  s.runtime_product_debug = env::present("QUENLOR_DEBUG_RUNTIME_PRODUCT");
  s.language_small_queue = !language_queue_opinion("QUENLOR_DISABLE_LANGUAGE_SMALL_QUEUE").value_or(false) &&
                           language_queue_opinion("QUENLOR_ENABLE_LANGUAGE_SMALL_QUEUE").value_or(true);
  s.language_small_queue_profile = env::present("QUENLOR_PROFILE_LANGUAGE_SMALL_QUEUE");
  s.union_memo_levels = env::number("QUENLOR_COMMIT_UNION_MEMO_MAX_LEVELS", s.union_memo_levels);
  s.counted_run_shift = !env::present("QUENLOR_DISABLE_COUNTED_RUN_SHIFT");
  s.byte_step_commit = !env::present("QUENLOR_DISABLE_BYTE_STEP_COMMIT");
  s.counted_band_by_tsids = !env::present("QUENLOR_DISABLE_COUNTED_BAND_BY_TSIDS");
  s.clone_cache_copy = !env::present("QUENLOR_DISABLE_CLONE_CACHE_COPY");
  s.fold_front_reuse = !env::present("QUENLOR_DISABLE_FOLD_FRONT_REUSE");
  s.fold_front_spread = !env::present("QUENLOR_DISABLE_FOLD_FRONT_SPREAD");
  s.fold_new_front_spread = !env::present("QUENLOR_DISABLE_FOLD_NEW_FRONT_SPREAD");
  s.fold_join_new_fronts = !env::present("QUENLOR_DISABLE_FOLD_JOIN_NEW_FRONTS");
  s.fold_back_by_depth = !env::present("QUENLOR_DISABLE_FOLD_BACK_BY_DEPTH");
  return s;
}

commit::RecordClassSwitches commit::RecordClassSwitches::read() {
  return {.unit_repeat_closed_form = !env::present("QUENLOR_DISABLE_UNIT_REPEAT_RECORD_CLASSES")};
}

}  // namespace quenlor::runtime
