// The terminal-DWA component's environment switches and limits; see
// switches.h.
#include "switches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/branch_tokenizers.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/family_merge.h"
#include "quenlor/terminal_dwa/global_max_length.h"
#include "quenlor/terminal_dwa/l2p_interchange.h"
#include "quenlor/terminal_dwa/l2p_routing.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/single_terminal.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "native_boundary/policy.h"

namespace quenlor::terminal_dwa {
namespace {

// Set, "", "0" or "false" is off and anything else on; unset is nothing.
std::optional<bool> branch_switch(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  if (!value) return std::nullopt;
  return !(value->empty() || *value == "0" || *value == "false");
}

std::optional<std::string> branch_filter(const char* name) {
  return env::value(name, env::Form{true, env::Trim::None, false});
}

}  // namespace

// ---- Vocabulary partition.

bool structural_boundary_lexical_partition_enabled() {
  static const bool on = [] {
    const std::optional<std::string> v = env::value("QUENLOR_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION", env::kUnicode);
    return !v || v->empty() || *v == "1" || *v == "true";
  }();
  return on;
}

std::optional<std::string> vocab_partition_regexes() { return env::value(kVocabPartitionRegexesVar, env::kExact); }

std::optional<std::string> partition_scheme_text() { return env::value("QUENLOR_PARTITION_SCHEME", env::kExact); }

namespace {

std::optional<std::vector<std::string>> pass_list(const char* variable) {
  const std::optional<std::string> text = env::value(variable, env::Form{true, env::Trim::Unicode, false});
  if (!text) return std::nullopt;
  std::vector<std::string> items;
  if (text->empty()) return items;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    items.emplace_back(env::trim(rest.substr(0, comma), env::Trim::Unicode));
    if (comma == std::string_view::npos) return items;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::vector<std::string>> pass_list_or_common(const char* variable) {
  if (std::optional<std::vector<std::string>> items = pass_list(variable)) return items;
  return pass_list("QUENLOR_STATE_EQUIV_PASSES");
}

}  // namespace

std::optional<std::vector<std::string>> l2p_state_equivalence_pass_list() {
  return pass_list_or_common("QUENLOR_L2P_STATE_EQUIV_PASSES");
}

std::optional<std::vector<std::string>> global_state_equivalence_pass_list() {
  return pass_list_or_common("QUENLOR_GLOBAL_STATE_EQUIV_PASSES");
}

bool synthetic_vocab_only_candidates() { return env::present("QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES"); }

bool profile_synthetic_plan() { return env::present("QUENLOR_PROFILE_SYNTHETIC_PLAN"); }

namespace {
bool partition_local_switch(const char* name) {
  return !env::one_of(name, env::kUnicode, {"", "0", "false"});
}
}  // namespace

bool partition_local_synthesis_enabled() { return partition_local_switch("QUENLOR_PARTITION_LOCAL_SYNTHESIS"); }
bool fast_partition_local_synthesis_enabled() {
  return partition_local_switch("QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS");
}
bool prebuild_partition_local_synthesis_enabled() {
  return partition_local_switch("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS");
}
bool partition_local_synthesis_allow_half_horizon() {
  return partition_local_switch("QUENLOR_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON");
}
std::uint64_t partition_local_synthesis_min_horizon(std::uint64_t fallback) {
  return env::number("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_HORIZON", fallback, env::kUnicode);
}
std::uint64_t partition_local_synthesis_min_vocab() {
  return env::number("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", 2000, env::kUnicode);
}
std::optional<std::string> partition_local_synthesis_filter() {
  return env::value("QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER", env::kExact);
}
std::optional<std::string> prebuild_partition_local_synthesis_filter() {
  return env::value("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER", env::kExact);
}
bool label_list_selects(std::string_view list, std::string_view label) {
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const std::size_t comma = std::min(list.find(',', begin), list.size());
    const std::string_view item = env::trim(list.substr(begin, comma - begin), env::Trim::Unicode);
    if (!item.empty() && item == label) return true;
    begin = comma + 1;
  }
  return false;
}

bool profile_l2p_detail() { return env::present("QUENLOR_PROFILE_L2P_DETAIL"); }

bool raw_restricted_signature_refine() { return env::present("QUENLOR_RAW_RESTRICTED_SIGNATURE_REFINE"); }

std::uint64_t nfa_state_map_max_configurations() {
  return env::number("QUENLOR_NFA_STATE_MAP_MAX_CONFIGURATIONS", std::uint64_t{4194304});
}
bool restricted_observation_signature_rounds() {
  return env::present("QUENLOR_RESTRICTED_OBSERVATION_SIGNATURE_ROUNDS");
}

RefineMode refine_mode() {
  static const RefineMode mode = [] {
    const std::optional<std::string> text = env::value("QUENLOR_MAX_LENGTH_REFINE_MODE", env::kUtf8);
    if (text == "sorted") return RefineMode::Sorted;
    if (text == "interned") return RefineMode::Interned;
    return RefineMode::Auto;
  }();
  return mode;
}

bool max_length_singleton_pruning() {
  const std::optional<std::string> text = env::value("QUENLOR_MAX_LENGTH_SINGLETON_PRUNING", env::kUnicode);
  return !text || (*text != "0" && *text != "false");
}

bool incremental_kbounded_refine_disabled() { return env::present("QUENLOR_DISABLE_INCREMENTAL_KBOUNDED_REFINE"); }

std::optional<bool> global_max_length_env_override() {
  static const std::optional<bool> cached = []() -> std::optional<bool> {
    const std::optional<std::string> text = env::value("QUENLOR_USE_GLOBAL_MAX_LENGTH", env::kUtf8);
    if (!text) return std::nullopt;
    return !(text->empty() || *text == "0" || *text == "false");
  }();
  return cached;
}

std::uint64_t global_max_length_stable_signature_cell_limit() {
  static const std::uint64_t cached =
      env::number("QUENLOR_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT", 2000000, env::kRaw);
  return cached;
}

bool small_global_equiv_fast_path_disabled() { return env::present("QUENLOR_DISABLE_SMALL_GLOBAL_EQUIV_FAST_PATH"); }

bool tokenizer_timing_profile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_TOKENIZER_TIMING");
}

std::uint64_t flat_transition_table_max_states() {
  static const std::uint64_t value = env::number("QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES", std::uint64_t{1} << 20);
  return value;
}

std::uint64_t analysis_view_max_states() {
  return env::number("QUENLOR_ANALYSIS_VIEW_MAX_STATES", std::uint64_t{1} << 20);
}

bool disable_trie_frontier_expansion() { return env::present("QUENLOR_DISABLE_TRIE_FRONTIER_EXPANSION"); }

bool profile_compile_present() { return env::present("QUENLOR_PROFILE_COMPILE"); }

namespace {

std::optional<std::uint64_t> long_token_overflow_threshold(const char* name, std::optional<std::uint64_t> fallback) {
  const std::optional<std::string> text = env::value(name, env::kExact);
  if (!text) return fallback;
  const std::optional<std::uint64_t> value = env::parse_number(*text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

CharTypePartitionConfig long_token_overflow_thresholds(const CharTypePartitionConfig& defaults) {
  return {long_token_overflow_threshold("QUENLOR_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", defaults.p0),
          long_token_overflow_threshold("QUENLOR_P1_LONG_TOKEN_OVERFLOW_THRESHOLD", defaults.p1),
          long_token_overflow_threshold("QUENLOR_P2_LONG_TOKEN_OVERFLOW_THRESHOLD", defaults.p2),
          long_token_overflow_threshold("QUENLOR_P4_LONG_TOKEN_OVERFLOW_THRESHOLD", defaults.p4)};
}

bool automatic_p2_overflow_threshold(std::uint32_t states) {
  auto bound = [](const char* name, std::uint64_t fallback) {
    const std::optional<std::uint64_t> value = env::number(name, env::kUnicode);
    return value && *value <= 0xFFFFFFFFu ? *value : fallback;
  };
  const std::uint64_t min = bound("QUENLOR_P2_OVERFLOW_MIN_TOKENIZER_STATES", 5000);
  const std::uint64_t max = bound("QUENLOR_P2_OVERFLOW_MAX_TOKENIZER_STATES", 8192);
  return min <= states && states <= max;
}

std::uint64_t l2p_partition_count_from_env() {
  const std::optional<std::uint64_t> value = env::number("QUENLOR_L2P_COST_PARTITIONS", env::kExact);
  return value && *value != 0 ? *value : 10;
}

L2pCostFn l2p_partition_cost_fn_from_env() {
  const std::optional<std::string> text = env::value("QUENLOR_L2P_COST_FN", env::kExact);
  if (!text || *text == "size") return L2pCostFn::Size;
  if (*text == "size_log") return L2pCostFn::SizeLog;
  if (*text == "log_log") return L2pCostFn::LogLog;
  if (*text == "union_size") return L2pCostFn::UnionSize;
  fail_internal_invariant("Invalid QUENLOR_L2P_COST_FN=" + *text +
                          "; expected one of: size, size_log, log_log, union_size");
}

L2pCostObjective l2p_partition_objective_from_env() {
  const std::optional<std::string> text = env::value("QUENLOR_L2P_COST_OBJECTIVE", env::kExact);
  if (!text || *text == "max") return L2pCostObjective::Max;
  if (*text == "sum") return L2pCostObjective::Sum;
  fail_internal_invariant("Invalid QUENLOR_L2P_COST_OBJECTIVE=" + *text + "; expected one of: max, sum");
}

PartitionScheme partition_scheme_from_env() {
  const std::optional<std::string> text = partition_scheme_text();
  if (!text || *text == "char_type") return PartitionScheme::CharType;
  if (*text == "l2p_cost") return PartitionScheme::L2pCost;
  if (*text == "auto_l2p_cost") return PartitionScheme::AutoL2pCost;
  fail_internal_invariant("Invalid QUENLOR_PARTITION_SCHEME=" + *text +
                          "; expected one of: char_type, l2p_cost, auto_l2p_cost");
}

bool vocab_partition_generic_refine() {
  const std::optional<std::string> value = env::value("QUENLOR_VOCAB_PARTITION_GENERIC_REFINE", env::kUnicode);
  return value && *value != "0" && *value != "false";
}

// A token of L bytes over k overlapping one-byte terminals has about k^L
// readings: a Kubernetes manifest reads a 3-byte token 4,320 ways, so the
// bound sits well above that and still stops the exponential shapes (2
// such terminals from 17 bytes on, 17 from 4) before their words are spelt.
std::uint64_t l2p_reference_max_readings_per_token() {
  return env::number("QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN", std::uint64_t{1} << 16);
}

std::uint64_t l2p_reference_max_labels_per_token() {
  return env::number("QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN", std::uint64_t{1} << 24);
}

std::uint64_t l2p_reference_max_pairs() { return env::number("QUENLOR_L2P_REFERENCE_MAX_PAIRS", std::uint64_t{1} << 28); }

bool profile_l2p_timing() { return env::present("QUENLOR_PROFILE_L2P_TIMING"); }

// ---- Schedule and pools.

bool compile_profile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

bool classify_profile_enabled() { return compile_profile_enabled(); }

bool macro_parallelism_disabled() { return env::falsy_off("QUENLOR_DISABLE_MACRO_PARALLELISM", env::kUnicode); }

std::uint32_t p0_dedicated_max_tokenizer_states() {
  const std::optional<std::uint64_t> value = env::number("QUENLOR_P0_DEDICATED_MAX_TOKENIZER_STATES", env::kUnicode);
  if (!value || *value > UINT32_MAX) return 384;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::string> compile_threads_text() { return env::value("QUENLOR_COMPILE_THREADS", env::kExact); }

std::optional<std::size_t> positive_thread_count(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto parsed = env::parse_number(*text, env::Trim::Unicode);
  if (!parsed || *parsed == 0) return std::nullopt;
  return static_cast<std::size_t>(*parsed);
}

std::optional<std::uint64_t> ti_parallel_threads() { return env::number("QUENLOR_TI_PARALLEL_THREADS", env::kUnicode); }

bool ti_parallel_keepalive() {
  const std::optional<std::string> value = env::value("QUENLOR_TI_PARALLEL_KEEPALIVE", env::kUnicode);
  return value && !value->empty() && *value != "0";
}

std::uint64_t ti_parallel_output_index_min_states() {
  return env::number("QUENLOR_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES", 4096, env::kUnicode);
}

bool classify_ti_output_index_disabled() { return env::present("QUENLOR_DISABLE_CLASSIFY_TI_OUTPUT_INDEX"); }

std::uint64_t ti_env_limit(const char* name, std::uint64_t fallback) {
  const std::uint64_t value = env::number(name, fallback, env::kUnicode);
  return value == 0 ? fallback : value;
}

std::uint64_t ti_nfa_powerset_max_configurations(std::uint64_t states) {
  const std::uint64_t scaled = states > UINT64_MAX / 8 ? UINT64_MAX : 8 * states;
  return ti_env_limit("QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS",
                      std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, 16384), 262144));
}

std::uint64_t ti_nfa_powerset_max_edges(std::uint64_t states, std::uint64_t selected_bytes) {
  // B is at most 256, so S x B x 8 stays far below 64 bits for u32 S.
  const std::uint64_t product = states * selected_bytes;
  const std::uint64_t fallback = product < 131072 ? 1048576 : std::min<std::uint64_t>(8 * product, 8388608);
  return ti_env_limit("QUENLOR_TI_NFA_POWERSET_MAX_EDGES", fallback);
}

const std::optional<std::string>& p0_dedicated_threads_text() {
  static const std::optional<std::string> text = env::value("QUENLOR_P0_DEDICATED_THREADS", env::kExact);
  return text;
}

bool profile_compose_present() { return compile_profile_enabled() || env::present("QUENLOR_PROFILE_COMPOSE"); }

std::uint32_t proven_disjoint_immediate_merge_max_tokenizer_states() {
  constexpr std::uint32_t kDefault = 512;
  const std::optional<std::uint64_t> value =
      env::number("QUENLOR_PROVEN_DISJOINT_IMMEDIATE_MERGE_MAX_TOKENIZER_STATES", env::kBytes);
  if (!value || *value > 0xFFFFFFFFull) return kDefault;
  return static_cast<std::uint32_t>(*value);
}

// ---- Branch choices of one partition.

namespace {

// The phase switch rule: on when unset (or not UTF-8); set, off exactly for
// a trimmed "0" or a case-insensitive "false" (the empty value is on).
bool default_on_switch(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  return !value || !(*value == "0" || *value == "false");
}

}  // namespace

std::optional<bool> structural_branch_tokenizer_switch() {
  return branch_switch("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER");
}

std::optional<bool> materialize_branch_active_tokenizer_switch() {
  return branch_switch("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER");
}

std::optional<bool> inactive_component_branch_state_map_switch() {
  return branch_switch("QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP");
}

std::optional<std::string> structural_branch_tokenizer_filter() {
  return branch_filter("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER_FILTER");
}

std::optional<std::string> materialize_branch_active_tokenizer_filter() {
  return branch_filter("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER_FILTER");
}

std::optional<std::string> inactive_component_branch_state_map_filter() {
  return branch_filter("QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP_FILTER");
}

std::optional<std::string> vocab_partition_exact_l2p() {
  return env::value("QUENLOR_VOCAB_PARTITION_EXACT_L2P", env::kUnicode);
}

std::string vocab_partition_exact_l2p_labels() {
  return env::value("QUENLOR_VOCAB_PARTITION_EXACT_L2P", env::kExact).value_or("");
}

std::uint64_t vocab_partition_exact_l2p_min_tokens(std::uint64_t fallback) {
  return env::number("QUENLOR_VOCAB_PARTITION_EXACT_L2P_MIN_TOKENS", fallback, env::kUnicode);
}

std::uint64_t vocab_partition_exact_l2p_min_tokens() { return vocab_partition_exact_l2p_min_tokens(16); }

bool inactive_component_state_map_disabled() { return env::present("QUENLOR_DISABLE_INACTIVE_COMPONENT_STATE_MAP"); }

bool inactive_components_profile_enabled() { return env::present("QUENLOR_PROFILE_INACTIVE_COMPONENTS"); }

bool split_l2p_vocab_enabled() {
  static const bool enabled = [] {
    const std::optional<std::string> value = env::value("QUENLOR_SPLIT_L2P_VOCAB", env::kUnicode);
    return !value || value->empty() || *value == "1" || *value == "true";
  }();
  return enabled;
}

bool prebuilt_l1_token_trie_enabled() { return default_on_switch("QUENLOR_USE_PREBUILT_L1_TOKEN_TRIE"); }

bool derive_l1_subset_order_enabled() { return default_on_switch("QUENLOR_DERIVE_L1_SUBSET_ORDER"); }

std::optional<bool> combine_l1_single() {
  const std::optional<std::string> value = env::value("QUENLOR_COMBINE_L1_SINGLE", env::kUnicode);
  if (!value) return std::nullopt;
  return !(*value == "0" || *value == "false");
}

bool all_l2p_forced() { return env::value("QUENLOR_FORCE_ALL_L2P", env::kExact) == std::optional<std::string>("1"); }

bool dump_l2p_masks() { return env::present("QUENLOR_DUMP_L2P_MASKS"); }

bool dump_l2p_boundary_vocab() { return env::present("QUENLOR_DUMP_L2P_BOUNDARY_VOCAB"); }

bool debug_scoped_boundary() { return env::present("QUENLOR_DEBUG_SCOPED_BOUNDARY"); }

bool validate_boundary_direct_identity() { return env::present("QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY"); }

bool validate_boundary_certified_root_support() {
  return env::present("QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT");
}

bool skip_l2p_minimize() { return env::present("QUENLOR_SKIP_L2P_MINIMIZE"); }

bool profile_compile_top() { return env::present("QUENLOR_PROFILE_COMPILE_TOP"); }

bool definition_skeleton_report_enabled() {
  const std::optional<std::string> value = env::value("QUENLOR_DEFINITION_SKELETON_REPORT", env::kUnicode);
  return value && !(value->empty() || *value == "0" || *value == "false");
}

std::optional<std::string> definition_skeleton_report_filter() {
  return env::value("QUENLOR_DEFINITION_SKELETON_REPORT_FILTER", env::kExact);
}

bool definition_physical_report_enabled() {
  const std::optional<std::string> value = env::value("QUENLOR_DEFINITION_PHYSICAL_REPORT", env::kUnicode);
  return value && (value->empty() || *value == "1" || *value == "true");
}

std::optional<std::string> definition_physical_report_filter() {
  return env::value("QUENLOR_DEFINITION_PHYSICAL_REPORT_FILTER", env::kExact);
}

namespace {

// The default-on rule: unset is on; a set value (bytes that are not UTF-8
// kept, so such a value is on) is Unicode-trimmed, ASCII-lowered and off
// for "", "0", "no", "off" and "false".
bool default_on(const char* name) { return env::falsy_off(name, env::Form{false, env::Trim::Unicode, true}, true); }

}  // namespace

bool boundary_certified_root_support() { return default_on("QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT"); }

bool boundary_borrowed_native_seed() { return default_on("QUENLOR_BOUNDARY_BORROWED_NATIVE_SEED"); }

bool boundary_pack_initial_tsids() { return default_on("QUENLOR_BOUNDARY_PACK_INITIAL_TSIDS"); }

bool boundary_direct_identity_entry() {
  return default_on("QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY") && default_on("QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE") &&
         default_on("QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA");
}

// ---- Terminal paths and L2P routing.

bool classify_finite_follower_empty_enabled() {
  const std::optional<std::string> value = env::value("QUENLOR_CLASSIFY_FINITE_FOLLOWER_EMPTY", env::kUtf8);
  return value && *value != "0" && *value != "false";
}

bool terminal_path_strict_reference() { return env::present("QUENLOR_TERMINAL_PATH_STRICT_REFERENCE"); }

std::optional<std::string> terminal_path_witness_dump() {
  return env::value("QUENLOR_DUMP_TERMINAL_PATH_WITNESSES", env::kExact);
}

bool exact_l2p_boundary_strict_reference() { return env::present("QUENLOR_EXACT_L2P_BOUNDARY_STRICT_REFERENCE"); }

bool terminal_path_fused_nfa_strict_reference() {
  return env::present("QUENLOR_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE");
}

// ---- The exact two-plus test.

namespace {
bool set_on_switch(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  return value && *value != "0" && *value != "false";
}
}  // namespace

CandidateDfaSwitches read_candidate_dfa_switches() {
  CandidateDfaSwitches s;
  s.pair_index = default_on_switch("QUENLOR_CLASSIFY_PAIR_INDEX");
  s.force_subset_tokenizer = set_on_switch("QUENLOR_CLASSIFY_FORCE_SUBSET_TOKENIZER");
  s.subset_min_split_work = env::number("QUENLOR_CLASSIFY_SUBSET_MIN_SPLIT_WORK", s.subset_min_split_work, env::kRaw);
  s.witness_probe_limit = env::number("QUENLOR_CLASSIFY_WITNESS_PROBE_LIMIT", s.witness_probe_limit, env::kRaw);
  s.record_witnesses = env::present("QUENLOR_DUMP_TERMINAL_PATH_WITNESSES");
  s.early_empty_suffix = default_on_switch("QUENLOR_CLASSIFY_EARLY_EMPTY_SUFFIX");
  s.disable_sparse_empty_suffix_probe = env::present("QUENLOR_DISABLE_SPARSE_EMPTY_SUFFIX_PROBE");
  s.indexed_entry_bytes = default_on_switch("QUENLOR_CLASSIFY_INDEXED_ENTRY_BYTES");
  s.direct_sparse_suffix = default_on_switch("QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX");
  s.parallel_suffix = default_on_switch("QUENLOR_PARALLEL_CLASSIFY_SUFFIX");
  s.per_token_certificate = env::present("QUENLOR_CLASSIFY_PER_TOKEN_BOUNDARY_CERTIFICATE");
  s.single_boundary_certificate = env::present("QUENLOR_CLASSIFY_SINGLE_BOUNDARY_CERTIFICATE");
  s.disable_small_mask_lut = env::present("QUENLOR_CLASSIFY_DISABLE_SMALL_MASK_LUT");
  s.parallel_combine = env::present("QUENLOR_CLASSIFY_PARALLEL_COMBINE");
  s.dense_word_continuations = env::present("QUENLOR_CLASSIFY_DENSE_WORD_CONTINUATIONS");
  s.sparse_combine = default_on_switch("QUENLOR_CLASSIFY_SPARSE_COMBINE");
  s.max_suffix_mask_bytes = env::number("QUENLOR_CLASSIFY_MAX_SUFFIX_MASK_BYTES", s.max_suffix_mask_bytes, env::kRaw);
  return s;
}

bool terminal_path_heuristic_two_plus() { return env::present("QUENLOR_TERMINAL_PATH_HEURISTIC_TWO_PLUS"); }

std::optional<std::string> global_token_position_tail_start_text() {
  return env::get("QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START");
}

bool use_prebuilt_l2p_route_trie() {
  const std::optional<std::string> value = env::value("QUENLOR_USE_PREBUILT_L2P_ROUTE_TRIE", env::kBytes);
  return !value || (*value != "0" && *value != "false");
}

bool exact_l2p_boundary_filter_profile_enabled() { return env::present("QUENLOR_PROFILE_EXACT_L2P_BOUNDARY_FILTER"); }

ExactL2pBoundaryFilterMode read_exact_l2p_boundary_filter_mode() {
  const std::optional<std::string> value = env::value("QUENLOR_EXACT_L2P_BOUNDARY_FILTER", env::kUtf8);
  if (!value || value->empty() || *value == "auto") return ExactL2pBoundaryFilterMode::Auto;
  if (*value == "1" || *value == "true" || *value == "on" || *value == "yes") return ExactL2pBoundaryFilterMode::On;
  if (*value == "0" || *value == "false" || *value == "off" || *value == "no") return ExactL2pBoundaryFilterMode::Off;
  fail_internal_invariant("invalid QUENLOR_EXACT_L2P_BOUNDARY_FILTER value `" + *value +
                          "`; expected auto, 1/true/on, or 0/false/off");
}

L2pRouteSettings L2pRouteSettings::from_env() {
  // A refused mode leaves the cell empty; the next call reads again.
  static const ExactL2pBoundaryFilterMode mode = read_exact_l2p_boundary_filter_mode();
  static const std::uint64_t min_candidates =
      env::number("QUENLOR_EXACT_L2P_BOUNDARY_FILTER_MIN_CANDIDATES", 5000, env::kUtf8);
  static const std::uint64_t work_limit = env::number("QUENLOR_EXACT_L2P_BOUNDARY_FILTER_WORK_LIMIT", 5000000, env::kUtf8);
  return L2pRouteSettings{mode, min_candidates, work_limit};
}

std::uint64_t l2p_boundary_classes_max_nodes() {
  return env::number("QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES", std::uint64_t{1} << 24);
}

std::uint64_t l2p_boundary_classes_max_cells() {
  return env::number("QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS", std::uint64_t{1} << 28);
}

// ---- L1 builds.

bool l1_implementations_profile_enabled() { return env::present("QUENLOR_PROFILE_L1_IMPLEMENTATIONS"); }

std::optional<std::string> l1_experiment_partitions() { return env::get("QUENLOR_L1_EXPERIMENT_PARTITIONS"); }

std::optional<std::string> l1_implementation() { return env::get("QUENLOR_L1_IMPLEMENTATION"); }

std::optional<std::string> l1_check_against() { return env::value("QUENLOR_L1_CHECK_AGAINST", env::kBytes); }

std::uint64_t l1_scalar_max_work() { return env::number("QUENLOR_L1_SCALAR_MAX_WORK", std::uint64_t{1} << 31); }

std::uint64_t l1_scalar_max_cells() { return env::number("QUENLOR_L1_SCALAR_MAX_CELLS", std::uint64_t{1} << 27); }

std::uint64_t l1_production_max_profile_runs() {
  return env::number("QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS", std::uint64_t{1} << 27);
}

bool l1_generic_nfa_exact_profiles_enabled() { return default_on_switch("QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES"); }

std::uint64_t l1_token_bounded_max_trie_visits() {
  return env::number("QUENLOR_L1_TOKEN_BOUNDED_MAX_TRIE_VISITS", 1050000);
}

bool l1_exact_profile_reuse_enabled() {
  static const bool on = default_on_switch("QUENLOR_L1_EXACT_PROFILE_REUSE");
  return on;
}

bool eager_subset_packed_tries() {
  const std::optional<std::string> value = env::value("QUENLOR_EAGER_SUBSET_PACKED_TRIES", env::kUnicode);
  return value && *value != "0" && *value != "false";
}

bool compact_l1_terminal_dwa_enabled() {
  static const bool on = [] {
    const std::optional<std::string> value = env::value("QUENLOR_COMPACT_L1_TERMINAL_DWA", env::kBytes);
    return !value || (!value->empty() && *value != "0" && *value != "false");
  }();
  return on;
}

std::vector<std::string> parse_partition_label_list(std::string_view text) {
  std::vector<std::string> labels;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = env::trim(text.substr(0, comma), env::Trim::Ascii);
    if (!item.empty()) labels.emplace_back(item);
    if (comma == std::string_view::npos) return labels;
    text.remove_prefix(comma + 1);
  }
}

const std::vector<std::string>& skip_max_length_for_partition() {
  static const std::vector<std::string> labels =
      parse_partition_label_list(env::get("QUENLOR_SKIP_MAX_LENGTH_PARTITIONS").value_or(""));
  return labels;
}

const std::vector<std::string>& skip_l1_max_length_for_partition() {
  static const std::vector<std::string> labels =
      parse_partition_label_list(env::get("QUENLOR_SKIP_L1_MAX_LENGTH_PARTITIONS").value_or(""));
  return labels;
}

std::uint64_t l1_max_length_min_states() {
  static const std::uint64_t value = env::number("QUENLOR_L1_MAX_LENGTH_MIN_STATES", 128);
  return value;
}

std::uint64_t l1_max_length_large_state_skip_threshold() {
  static const std::uint64_t value = env::number("QUENLOR_L1_MAX_LENGTH_LARGE_STATE_SKIP_THRESHOLD", 16384);
  return value;
}

L1ProfileBuilder l1_profile_builder() {
  const std::optional<std::string> value = env::value("QUENLOR_L1_PROFILE_BUILDER", env::kExact);
  if (!value || *value == "auto") return L1ProfileBuilder::Auto;
  return *value == "flat" ? L1ProfileBuilder::Flat : L1ProfileBuilder::Packed;
}

bool l1_shared_batched_lanes_disabled() { return env::present("QUENLOR_DISABLE_L1_SHARED_BATCHED_LANES"); }

bool l1_remaining_horizon_quotients_disabled() {
  return env::present("QUENLOR_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS");
}

bool l1_suffix_chain_skip_disabled() { return env::present("QUENLOR_DISABLE_L1_SUFFIX_CHAIN_SKIP"); }

bool l1_entry_state_flat_steps_disabled() { return env::present("QUENLOR_DISABLE_L1_ENTRY_STATE_FLAT_STEPS"); }

bool parallel_l1_suffix_tries_disabled() { return env::present("QUENLOR_DISABLE_PARALLEL_L1_SUFFIX_TRIES"); }

bool l1_remaining_horizon_quotients_enabled(std::uint64_t states, std::uint64_t tokens) {
  if (states < 4000 || states > 100000 || tokens < 50000) return false;
  return !l1_remaining_horizon_quotients_disabled();
}

// ---- Native event pipeline and boundary terminal algebra.

namespace native_boundary {

bool policy_supported() {
  static constexpr std::string_view kExact[] = {
      "QUENLOR_POINTWISE_TSID_RANGES", "QUENLOR_DISABLE_MONOTONE_POINTWISE",
      "QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", "QUENLOR_WEIGHT_UNION_COALESCE_TOKEN_RANGES",
      "QUENLOR_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES"};
  for (const std::string& name : env::names()) {
    if (name.starts_with("QUENLOR_WEIGHTED_MINIMIZE_")) return false;
    for (std::string_view exact : kExact) {
      if (name == exact) return false;
    }
  }
  return true;
}

NativeSwitches read_native_switches() {
  const auto off_only_for_zero = [](const char* name) { return !env::one_of(name, env::kBytes, {"0", "false"}); };
  NativeSwitches s;
  s.event_pipeline = off_only_for_zero("QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE");
  s.terminal_algebra = off_only_for_zero("QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA");
  s.validate_road = env::present("QUENLOR_VALIDATE_BOUNDARY_NATIVE_ROAD");
  s.policy_supported = policy_supported();
  s.bulk_algebra = default_on("QUENLOR_BOUNDARY_NATIVE_BULK_ALGEBRA");
  s.min_scratch = default_on("QUENLOR_BOUNDARY_NATIVE_MIN_SCRATCH");
  s.single_class = default_on("QUENLOR_BOUNDARY_NATIVE_SINGLE_CLASS");
  s.early_leaves = default_on("QUENLOR_BOUNDARY_NATIVE_EARLY_LEAVES");
  s.profile_min = env::present("QUENLOR_PROFILE_BOUNDARY_NATIVE_TERMINAL");
  s.direct_waves_forced = env::present("QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES");
  s.direct_waves_disabled = env::present("QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES");
  return s;
}

}  // namespace native_boundary

// ---- Vocabulary-token equivalence.

namespace {

bool vocab_flag_enabled(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUtf8);
  return value && !value->empty() && *value != "0" && *value != "false";
}

std::optional<std::uint64_t> nonzero_number(const char* name) {
  const std::optional<std::uint64_t> n = env::number(name, env::kUtf8);
  if (n && *n == 0) return std::nullopt;
  return n;
}

}  // namespace

bool vocab_trie_walk_disabled() {
  static const bool disabled = vocab_flag_enabled("QUENLOR_DISABLE_TRIE_WALK");
  return disabled;
}

bool vocab_ungrouped_batch() {
  static const bool ungrouped = vocab_flag_enabled("QUENLOR_VOCAB_UNGROUPED_BATCH");
  return ungrouped;
}

bool vocab_equiv_row_cert_diag() {
  static const bool on = vocab_flag_enabled("QUENLOR_VOCAB_EQUIV_ROW_CERT_DIAG");
  return on;
}

bool vocab_diversity_state_order_disabled() { return vocab_flag_enabled("QUENLOR_DISABLE_DIVERSITY_STATE_ORDER"); }

bool vocab_first_transition_factor_enabled() {
  return env::falsy_off("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR", env::kUtf8, true);
}

std::optional<std::uint64_t> vocab_batch_size_override() { return nonzero_number("QUENLOR_VOCAB_EQUIV_BATCH_SIZE"); }

std::optional<std::uint64_t> vocab_parallel_state_batch_size() {
  return nonzero_number("QUENLOR_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE");
}

std::uint64_t vocab_sequential_trie_work_max(std::uint64_t pool_threads) {
  return env::number("QUENLOR_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", pool_threads >= 32 ? 40000 : 10000000, env::kUtf8);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> vocab_verify_token_pair_override() {
  const std::optional<std::string> value = env::value("QUENLOR_VOCAB_VERIFY_TOKEN_PAIR", env::kUtf8);
  if (!value) return std::nullopt;
  const std::size_t comma = value->find(',');
  if (comma == std::string::npos || value->find(',', comma + 1) != std::string::npos) return std::nullopt;
  const auto left = env::parse_number(std::string_view(*value).substr(0, comma), env::Trim::Ascii);
  const auto right = env::parse_number(std::string_view(*value).substr(comma + 1), env::Trim::Ascii);
  if (!left || !right) return std::nullopt;
  return std::make_pair(*left, *right);
}

bool vocab_verify_token_pair_from_final_classes() {
  return vocab_flag_enabled("QUENLOR_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES");
}

std::uint64_t vocab_factor_min_bucket_tokens() {
  return std::max<std::uint64_t>(2, env::number("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS", 2, env::kUtf8));
}

std::optional<double> vocab_factor_max_work_ratio_override() {
  const std::optional<std::string> value = env::value("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", env::kUtf8);
  if (!value || value->empty()) return std::nullopt;
  char* end = nullptr;
  const double r = std::strtod(value->c_str(), &end);
  if (end != value->c_str() + value->size() || !std::isfinite(r) || !(r > 0)) return std::nullopt;
  return r;
}

bool vocab_literal_row_quotient_disabled() {
  return vocab_flag_enabled("QUENLOR_DISABLE_VOCAB_FIRST_TRANSITION_LITERAL_ROW_QUOTIENT");
}

std::uint64_t vocab_literal_row_quotient_max_work() {
  return env::number("QUENLOR_VOCAB_LITERAL_ROW_QUOTIENT_MAX_WORK", 8000000, env::kUtf8);
}

std::uint64_t vocab_literal_row_coarsening_rounds() {
  return env::number("QUENLOR_VOCAB_LITERAL_ROW_COARSENING_ROUNDS", 1, env::kUtf8) == 0 ? 0 : 1;
}

std::optional<bool> vocab_factor_parallel_buckets_override() {
  const char* name = "QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS";
  if (!env::value(name, env::kUtf8)) return std::nullopt;
  return env::falsy_off(name, env::kUtf8);
}

std::uint64_t vocab_factor_token_chunk_size() {
  return env::number("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", 1024, env::kUtf8);
}

std::uint64_t vocab_factor_token_chunk_min_work() {
  return env::number("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", 8000000, env::kUtf8);
}

bool vocab_profile_factor_token_split() { return vocab_flag_enabled("QUENLOR_PROFILE_VOCAB_FACTOR_TOKEN_SPLIT"); }

bool vocab_factor_final_single_batch() {
  return vocab_flag_enabled("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH");
}

bool vocab_factor_strict_reference() {
  return vocab_flag_enabled("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE");
}

bool vocab_dense_trie_suffix_dag() {
  static const bool on = env::falsy_off("QUENLOR_VOCAB_DENSE_TRIE_SUFFIX_DAG", env::kUtf8, true);
  return on;
}

std::uint64_t ti_parallel_dfa_min_states() {
  return env::number("QUENLOR_TI_PARALLEL_DFA_MIN_STATES", 4096, env::kUnicode);
}

bool ti_disable_fine_support_quotient_reuse() { return env::present("QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE"); }

bool ti_identity_from_support_quotient() {
  return !env::one_of("QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT", env::kUnicode, {"0", "false"});
}

bool ti_validate_support_identity_map() { return env::present("QUENLOR_TI_VALIDATE_SUPPORT_IDENTITY_MAP"); }

bool ti_sparse_worklist_quotient_verify() { return env::present("QUENLOR_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY"); }

std::uint64_t ti_small_cone_max_assignments() {
  return ti_env_limit("QUENLOR_TI_SMALL_CONE_MAX_ASSIGNMENTS", 1000000);
}

namespace {
// Nothing when unset; on for "", "1" and "true", off for anything else.
std::optional<bool> ti_affirmative(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  if (!value) return std::nullopt;
  return value->empty() || *value == "1" || *value == "true";
}
}  // namespace

std::optional<bool> ti_exact_pair_fallback() { return ti_affirmative("QUENLOR_TI_EXACT_PAIR_FALLBACK"); }

std::uint64_t ti_parallel_min_members() { return env::number("QUENLOR_TI_PARALLEL_MIN_MEMBERS", 256, env::kUnicode); }

std::uint64_t ti_all_pairs_batch_min() { return env::number("QUENLOR_TI_ALL_PAIRS_BATCH_MIN", 16, env::kUnicode); }

std::uint64_t ti_all_pairs_batch_max() { return env::number("QUENLOR_TI_ALL_PAIRS_BATCH_MAX", 96, env::kUnicode); }

std::optional<bool> ti_support_quotient_fallback() { return ti_affirmative("QUENLOR_TI_SUPPORT_QUOTIENT_FALLBACK"); }

std::uint64_t ti_support_quotient_max_states() {
  return env::number("QUENLOR_TI_SUPPORT_QUOTIENT_MAX_STATES", 16384, env::kUnicode);
}

std::uint64_t ti_support_quotient_max_edges() {
  return env::number("QUENLOR_TI_SUPPORT_QUOTIENT_MAX_EDGES", 300000, env::kUnicode);
}

bool vocab_reuse_dense_disallowed_slots() {
  return env::falsy_off("QUENLOR_VOCAB_REUSE_DENSE_DISALLOWED_SLOTS", env::kUtf8, true);
}

bool vocab_reuse_single_target_disallowed() {
  return env::falsy_off("QUENLOR_VOCAB_REUSE_SINGLE_TARGET_DISALLOWED", env::kUtf8, true);
}

// ---- Common-atom preclasses.
bool common_atom_preclass_disabled() { return env::present("QUENLOR_DISABLE_L2P_COMMON_ATOM_PRECLASS"); }
std::uint64_t common_atom_max_tokens_setting() {
  const std::uint64_t value = env::number("QUENLOR_L2P_COMMON_ATOM_MAX_TOKENS", 100000, env::kExact);
  return value < 4096 ? 100000 : value;
}
bool common_atom_parallel_phased_forced() { return env::present("QUENLOR_COMMON_ATOM_PARALLEL_PHASED"); }
bool common_atom_parallel_phased_disabled() { return env::present("QUENLOR_DISABLE_COMMON_ATOM_PARALLEL_PHASED"); }
bool common_atom_cut_filtered_root_disabled() {
  return env::present("QUENLOR_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT");
}
bool common_atom_parallel_group_disabled() { return env::present("QUENLOR_DISABLE_COMMON_ATOM_PARALLEL_GROUP"); }
bool profile_common_atom_detail() { return env::present("QUENLOR_PROFILE_COMMON_ATOM_DETAIL"); }

// ---- Token-based state equivalence.
std::optional<std::uint64_t> state_equiv_discovery_sample_size_setting() {
  const std::optional<std::string> value = env::value("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", env::kUnicode);
  if (!value) return std::nullopt;
  return env::parse_number(*value).value_or(0);
}
bool state_equiv_early_stop() {
  const std::optional<std::string> value = env::value("STATE_EQUIV_EARLY_STOP", env::kExact);
  if (!value) return false;
  std::string lower = *value;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "1" || lower == "true";
}
std::uint64_t synth_vocab_cert_batch_size() {
  const std::uint64_t value = env::number("QUENLOR_SYNTH_VOCAB_CERT_BATCH_SIZE", 1000, env::kUnicode);
  return value == 0 ? 1000 : value;
}
bool vocab_certification_profile_enabled() { return env::present("QUENLOR_PROFILE_TOKENIZER_TIMING"); }
std::uint64_t state_equiv_max_suffix_hash_bytes() {
  return env::number("QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES", std::uint64_t{4} << 30, env::kUtf8);
}

// ---- Combined equivalence analysis.

bool vocab_partition_l2p_preclass() {
  const std::optional<std::string> v = env::value("QUENLOR_VOCAB_PARTITION_L2P_PRECLASS", env::kUnicode);
  return v && *v != "0" && *v != "false";
}
bool prepartition_profile_enabled() {
  return env::present("QUENLOR_PROFILE_L2P_TIMING") || env::present("QUENLOR_PROFILE_COMPILE");
}
bool skip_max_length_for_partition(std::string_view label) {
  static const std::vector<std::string> listed = [] {
    std::vector<std::string> out;
    const std::optional<std::string> v = env::value("QUENLOR_SKIP_MAX_LENGTH_PARTITIONS", env::kExact);
    if (!v) return out;
    std::string_view rest = *v;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = env::trim(rest.substr(0, comma), env::Trim::Unicode);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }();
  return std::find(listed.begin(), listed.end(), label) != listed.end();
}
bool l2p_reference_identity_maps() { return env::present("QUENLOR_L2P_REFERENCE_IDENTITY_MAPS"); }
std::uint64_t l2p_reference_analysis_min_states() {
  return env::number("QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES", 384);
}
namespace {

bool l2p_env_enabled(const char* name) {
  const std::optional<std::string> v = env::value(name, env::kUnicode);
  return v && !v->empty() && *v != "0" && *v != "false";
}

}  // namespace

bool force_all_l2p() { return l2p_env_enabled("QUENLOR_FORCE_ALL_L2P"); }

bool l2p_global_token_position_disabled() { return l2p_env_enabled("QUENLOR_DISABLE_L2P_GLOBAL_TOKEN_POSITION"); }

const char* nfa_analysis_view_policy_name(NfaAnalysisViewPolicy policy) {
  switch (policy) {
    case NfaAnalysisViewPolicy::Bounded: return "bounded";
    case NfaAnalysisViewPolicy::Powerset: return "powerset";
    default: return "adaptive";
  }
}
NfaAnalysisViewPolicy nfa_analysis_view_policy(bool scoped_initial_domain, std::string_view label) {
  using P = NfaAnalysisViewPolicy;
  constexpr const char* kName = "QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW";
  if (!env::present(kName)) {
    return scoped_initial_domain || label.starts_with("boundary_shard") ? P::Bounded : P::Adaptive;
  }
  const std::optional<std::string> v = env::value(kName, env::kUtf8);
  if (!v) return P::Adaptive;
  if (v->empty()) return P::Powerset;
  if (*v == "auto" || *v == "adaptive") return P::Adaptive;
  for (const char* word : {"powerset", "1", "true", "on", "yes"}) {
    if (*v == word) return P::Powerset;
  }
  for (const char* word : {"bounded", "0", "false", "off", "no"}) {
    if (*v == word) return P::Bounded;
  }
  fail_internal_invariant("invalid QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW=" + debug_quote(*v) +
                          "; expected auto/adaptive, powerset/1/true/on, or bounded/0/false/off");
}
std::uint64_t nfa_relevant_powerset_max_states() {
  const std::uint64_t value = env::number("QUENLOR_L2P_NFA_RELEVANT_POWERSET_MAX_STATES", 0);
  return value == 0 ? 40960 : value;
}
std::uint64_t nfa_relevant_powerset_min_bounded_pairs(std::string_view label) {
  if (const std::optional<std::uint64_t> v = env::number("QUENLOR_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", env::kBytes)) {
    return *v;
  }
  return label == "p0" ? env::number("QUENLOR_P0_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", 0) : 500000;
}
namespace {
// Whether a comma-separated list names the label (items trimmed, compared
// byte for byte).
bool list_names_label(std::string_view rest, std::string_view label) {
  while (true) {
    const std::size_t comma = rest.find(',');
    if (env::trim(rest.substr(0, comma), env::Trim::Unicode) == label) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}
}  // namespace
bool skip_l2p_state_equiv_pipeline_for_partition(std::string_view label) {
  const std::optional<std::string> v = env::value("QUENLOR_SKIP_L2P_STATE_EQUIV_PIPELINE_PARTITIONS", env::kExact);
  return v && list_names_label(*v, label);
}
bool use_prebuilt_l2p_token_trie() { return default_on_switch("QUENLOR_USE_PREBUILT_L2P_TOKEN_TRIE"); }
bool p0_vocab_first() { return default_on_switch("QUENLOR_P0_VOCAB_FIRST"); }
bool l2p_common_atom_preclass_enabled() { return default_on_switch("QUENLOR_ENABLE_L2P_COMMON_ATOM_PRECLASS"); }
bool l2p_common_atom_preclass_strict_reference(std::string_view label) {
  const std::optional<std::string> v = env::value("QUENLOR_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE", env::kExact);
  return v && (*v == "1" || *v == label);
}
bool l2p_local_shared_equiv_base_disabled() {
  return env::present("QUENLOR_DISABLE_L2P_LOCAL_SHARED_EQUIV_BASE");
}
bool profile_l2p_first_byte_vocab_factor() { return env::present("QUENLOR_PROFILE_L2P_FIRST_BYTE_VOCAB_FACTOR"); }
bool l2p_partition_selector_enabled(const char* name, std::string_view label) {
  const std::optional<std::string> v = env::value(name, env::Form{true, env::Trim::Unicode, false});
  if (!v) return false;
  std::string lower = *v;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.empty() || lower == "1" || lower == "true") return true;
  if (lower == "0" || lower == "false") return false;
  return list_names_label(*v, label);
}
bool l2p_first_byte_vocab_factor_enabled_for_partition(std::string_view label) {
  if (!env::present("QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR")) {
    return label.size() >= 14 && label.starts_with("boundary_shard");
  }
  return l2p_partition_selector_enabled("QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", label);
}
bool l2p_first_byte_vocab_factor_strict_reference(std::string_view label) {
  return l2p_partition_selector_enabled("QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE", label);
}
namespace {
bool one_or_label(const char* name, std::string_view label) {
  const std::optional<std::string> v = env::value(name, env::Form{true, env::Trim::Unicode, false});
  return v && (*v == "1" || *v == label);
}
}  // namespace
bool staged_vocab_state_refinement(std::string_view label) {
  return one_or_label("QUENLOR_STAGED_VOCAB_STATE_REFINEMENT", label);
}
bool staged_vocab_state_refinement_strict_reference(std::string_view label) {
  return one_or_label("QUENLOR_STAGED_VOCAB_STATE_REFINEMENT_STRICT_REFERENCE", label);
}
std::uint64_t l2p_first_byte_vocab_factor_min_bucket_tokens() {
  return std::max<std::uint64_t>(2, env::number("QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS", 2, env::kUnicode));
}
bool nfa_road_profile_enabled() {
  return env::present("QUENLOR_PROFILE_L2P_TIMING") || env::present("QUENLOR_PROFILE_COMPILE") ||
         env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}
TerminalInterchangeabilityStrictReferenceSuppress::TerminalInterchangeabilityStrictReferenceSuppress() {
  ++TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
}
TerminalInterchangeabilityStrictReferenceSuppress::~TerminalInterchangeabilityStrictReferenceSuppress() {
  --TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
}

// ---- Projected L1 builders.

std::optional<std::string> l1_projected_residual_partitions() {
  return env::value("QUENLOR_L1_PROJECTED_RESIDUAL_PARTITIONS", env::kExact);
}

std::optional<std::string> l1_projected_finite_partitions() {
  return env::value("QUENLOR_L1_PROJECTED_FINITE_PARTITIONS", env::kExact);
}

std::uint32_t p2_finite_max_tokenizer_states() {
  const std::uint64_t value = env::number("QUENLOR_P2_FINITE_MAX_TOKENIZER_STATES", 40, env::kExact);
  return value > 0xFFFFFFFFu ? 40 : static_cast<std::uint32_t>(value);
}

bool p2_finite_projected() {
  const std::optional<std::string> value = env::value("QUENLOR_P2_FINITE_PROJECTED", env::kUtf8);
  return !value || (*value != "0" && *value != "false");
}

std::optional<std::string> l1_projected_kernel() { return env::value("QUENLOR_L1_PROJECTED_KERNEL", env::kUtf8); }

std::uint64_t finite_max_profile_runs(bool p1) {
  return env::number(p1 ? "QUENLOR_P1_FINITE_MAX_PROFILE_RUNS" : "QUENLOR_P2_FINITE_MAX_PROFILE_RUNS", 2048);
}

std::uint64_t finite_max_pair_visits(bool p1) {
  return p1 ? env::number("QUENLOR_P1_FINITE_MAX_PAIR_VISITS", 50000)
            : env::number("QUENLOR_P2_FINITE_MAX_PAIR_VISITS", 150000);
}

std::uint64_t l1_finite_unbounded_max_pair_visits() {
  return env::number("QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS", 4000000000ull);
}

std::uint64_t l1_finite_dense_compact_max_cells() {
  return env::number("QUENLOR_L1_FINITE_DENSE_COMPACT_MAX_CELLS", 2000000);
}

bool l1_finite_dense_compact_disabled() { return env::present("QUENLOR_DISABLE_L1_FINITE_DENSE_COMPACT"); }

bool l1_finite_exact_fingerprint_sweep() {
  const std::optional<std::string> value = env::value("QUENLOR_L1_FINITE_EXACT_FINGERPRINT_SWEEP", env::kUtf8);
  return !value || (*value != "0" && *value != "false");
}

std::optional<bool> l1_finite_parallel_profiles() {
  const std::optional<std::string> value = env::value("QUENLOR_L1_FINITE_PARALLEL_PROFILES", env::kUtf8);
  if (!value) return std::nullopt;
  if (*value == "force") return true;
  if (*value == "0" || *value == "false") return false;
  return std::nullopt;
}

std::uint64_t l1_finite_frozen_max_states() {
  return env::number("QUENLOR_L1_FINITE_FROZEN_MAX_STATES", std::uint64_t{1} << 22);
}

namespace {

// Set: off for "0" and "false" (ASCII-trimmed, any case), else on.
std::optional<bool> set_unless_off(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUtf8);
  if (!value) return std::nullopt;
  return *value != "0" && *value != "false";
}

std::uint64_t digits(const char* name, std::uint64_t fallback) { return env::number(name, fallback, env::kExact); }

}  // namespace

std::uint64_t p1_residual_finite_switch_states() { return digits("QUENLOR_P1_RESIDUAL_FINITE_SWITCH_STATES", 3500); }

std::uint64_t p5_residual_finite_switch_states() { return digits("QUENLOR_P5_RESIDUAL_FINITE_SWITCH_STATES", 50000); }

std::uint64_t l1_residual_finite_switch_states() { return digits("QUENLOR_L1_RESIDUAL_FINITE_SWITCH_STATES", 20000); }

bool l1_residual_finite_precheck() {
  const std::optional<std::string> value = env::value("QUENLOR_L1_RESIDUAL_FINITE_PRECHECK", env::kUtf8);
  return !value || *value == "" || *value == "1" || *value == "true";
}

std::uint32_t p2_residual_finite_unbounded_max_tokenizer_states() {
  const std::uint64_t value = digits("QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MAX_TOKENIZER_STATES", 50000);
  return value > 0xFFFFFFFFu ? 50000 : static_cast<std::uint32_t>(value);
}

std::uint64_t p2_residual_finite_unbounded_memberships() {
  return digits("QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MEMBERSHIPS", 50000);
}

bool l1_residual_reuse_prepared_vocab() {
  return set_unless_off("QUENLOR_L1_RESIDUAL_REUSE_PREPARED_VOCAB").value_or(true);
}

std::uint64_t l1_residual_prepared_vocab_min_tokens(std::uint64_t fallback) {
  return digits("QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", fallback);
}

std::optional<bool> l1_direct_terminal_residuals() { return set_unless_off("QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS"); }

std::optional<std::string> l1_direct_terminal_residuals_partitions() {
  return env::value("QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS_PARTITIONS", env::kExact);
}

std::uint64_t l1_single_max_states() { return digits("QUENLOR_L1_SINGLE_MAX_STATES", 2000000); }

bool l1_projected_grouped_minimize() {
  return set_unless_off("QUENLOR_L1_PROJECTED_GROUPED_MINIMIZE").value_or(true);
}

std::optional<bool> l1_projected_grouped_seeded() { return set_unless_off("QUENLOR_L1_PROJECTED_GROUPED_SEEDED"); }
std::optional<bool> l1_projected_dag_minimize() { return set_unless_off("QUENLOR_L1_PROJECTED_DAG_MINIMIZE"); }
std::optional<bool> l1_projected_scc_minimize() { return set_unless_off("QUENLOR_L1_PROJECTED_SCC_MINIMIZE"); }

std::optional<std::string> l1_residual_reverse_source_scan() {
  return env::value("QUENLOR_L1_RESIDUAL_REVERSE_SOURCE_SCAN", env::Form{true, env::Trim::Ascii, false});
}

std::optional<bool> l1_residual_dense_reverse() { return set_unless_off("QUENLOR_L1_RESIDUAL_DENSE_REVERSE"); }

bool l1_residual_reverse_trie() { return set_unless_off("QUENLOR_L1_RESIDUAL_REVERSE_TRIE").value_or(true); }

std::uint64_t l1_residual_dense_reverse_max_states() {
  return digits("QUENLOR_L1_RESIDUAL_DENSE_REVERSE_MAX_STATES", 192);
}

bool l1_ordered_token_pairs_disabled() { return env::present("QUENLOR_DISABLE_L1_ORDERED_TOKEN_PAIRS"); }

bool l1_levelwise_reverse_trie_disabled() { return env::present("QUENLOR_DISABLE_L1_LEVELWISE_REVERSE_TRIE"); }

bool l1_lazy_finite_trie_disabled() { return env::present("QUENLOR_DISABLE_L1_LAZY_FINITE_TRIE"); }

std::uint64_t reverse_vocab_trie_min_tokens() { return env::number("QUENLOR_L1_REVERSE_TRIE_MIN_TOKENS", 10000); }

std::uint32_t l1_small_prepared_vocab_max_tokenizer_states() {
  const std::uint64_t value = digits("QUENLOR_L1_SMALL_PREPARED_VOCAB_MAX_TOKENIZER_STATES", 4000);
  return value > 0xFFFFFFFFu ? 4000 : static_cast<std::uint32_t>(value);
}

std::optional<bool> l1_preordered_vocab_map() { return set_unless_off("QUENLOR_L1_PREORDERED_VOCAB_MAP"); }

std::optional<bool> l1_direct_vocab_map() {
  const std::optional<std::string> value = env::value("QUENLOR_L1_DIRECT_VOCAB_MAP", env::kUnicode);
  if (!value) return std::nullopt;
  return *value != "0" && *value != "false";
}

// ---- Terminal interchangeability in the multi-terminal build.

bool l2p_terminal_interchangeability_enabled() {
  return default_on("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY");
}

bool l2p_terminal_interchangeability_strict_reference_switch() {
  return l2p_env_enabled("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE");
}

std::uint64_t ti_max_expanded_states() {
  return env::number("QUENLOR_TI_MAX_EXPANDED_STATES", 10'000'000, env::kUnicode);
}

// ---- Terminal interchangeability's batch stages.

bool ti_petal_batch() { return ti_affirmative("QUENLOR_TI_PETAL_BATCH").value_or(true); }

bool ti_disable_raw_small_batch() { return env::present("QUENLOR_DISABLE_TI_RAW_SMALL_BATCH"); }

std::uint64_t ti_raw_small_cone_max_states() {
  return env::number("QUENLOR_TI_RAW_SMALL_CONE_MAX_STATES", 8, env::kUnicode);
}

std::uint64_t ti_direct_batch_min_terminals() {
  return env::number("QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS", 64, env::kUnicode);
}

std::uint64_t ti_parallel_petal_min_terminals() {
  return env::number("QUENLOR_TI_PARALLEL_PETAL_MIN_TERMINALS", 64, env::kUnicode);
}

bool dump_ti_cone_components() { return env::present("QUENLOR_DUMP_TI_CONE_COMPONENTS"); }

// ---- L2P cost cut and the speculative p2 worker.

std::uint64_t l2p_cost_max_partitions() {
  return env::number("QUENLOR_L2P_COST_MAX_PARTITIONS", 65536, env::kExact);
}

std::uint64_t l2p_auto_min_grammar_terminals() {
  return env::number("QUENLOR_L2P_AUTO_MIN_GRAMMAR_TERMINALS", 12, env::kExact);
}

// An untrimmed number where 0 also means the default.
static std::uint64_t nonzero_number(const char* name, std::uint64_t fallback) {
  const std::uint64_t value = env::number(name, fallback, env::kExact);
  return value == 0 ? fallback : value;
}

std::uint64_t l2p_auto_second_largest_limit() {
  return nonzero_number("QUENLOR_L2P_AUTO_SECOND_LARGEST_LIMIT", 12000);
}

std::uint64_t l2p_auto_max_estimated_l2p_terminals() {
  return nonzero_number("QUENLOR_L2P_AUTO_MAX_ESTIMATED_L2P_TERMINALS", 7);
}

std::uint64_t l2p_auto_min_estimated_l2p_terminals() {
  return env::number("QUENLOR_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS", 6, env::kExact);
}

bool debug_scoped_force_full_vocab() { return env::present("QUENLOR_DEBUG_SCOPED_FORCE_FULL_VOCAB"); }

bool speculative_p2_l2p() { return env::present("QUENLOR_SPECULATIVE_P2_L2P"); }

bool speculative_p2_strict_reference() { return env::present("QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE"); }

std::optional<std::uint64_t> speculative_p2_pool_threads() {
  const std::optional<std::uint64_t> value = env::number("QUENLOR_SPECULATIVE_P2_POOL_THREADS", env::kExact);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

bool prepare_common_atom_suffix_index_disabled() {
  return env::present("QUENLOR_DISABLE_PREPARE_COMMON_ATOM_SUFFIX_INDEX");
}
bool prepare_common_atom_suffix_index_forced() { return env::present("QUENLOR_PREPARE_COMMON_ATOM_SUFFIX_INDEX"); }
bool classify_prepared_suffix_trie_disabled() { return env::present("QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE"); }
bool classify_prepared_prefix_trie_enabled() { return env::present("QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE"); }
bool profile_regular_partition_build() { return env::present("QUENLOR_PROFILE_REGULAR_PARTITION_BUILD"); }

// ---- Branch-active state map and the projected fast path's limit.

// The narrow default-on rule of the partition-local switches.
bool branch_active_state_map_enabled() { return partition_local_switch("QUENLOR_BRANCH_ACTIVE_STATE_MAP"); }

std::optional<std::string> branch_active_state_map_filter() {
  return branch_filter("QUENLOR_BRANCH_ACTIVE_STATE_MAP_FILTER");
}

BranchActiveStateMapMode branch_active_state_map_mode() {
  const std::optional<std::string> v = env::value("QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE", env::kExact);
  if (!v || *v == "stable") return BranchActiveStateMapMode::Stable;
  if (*v == "structural") return BranchActiveStateMapMode::Structural;
  if (*v == "kbounded") return BranchActiveStateMapMode::KBounded;
  fail_internal_invariant("invalid QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE=" + debug_quote(*v) +
                          "; expected structural, stable, or kbounded");
}

std::uint64_t fast_projected_l1_id_map_max_tsids() {
  static const std::uint64_t limit = env::number("QUENLOR_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS", 16'384);
  return limit;
}

std::optional<bool> fast_projected_l1_id_map_override() {
  static const std::optional<bool> forced = []() -> std::optional<bool> {
    constexpr const char* kName = "QUENLOR_L1_FAST_PROJECTED_ID_MAP";
    if (!env::present(kName)) return std::nullopt;
    return !env::one_of(kName, env::kBytes, {"0", "no", "off", "false"});
  }();
  return forced;
}

std::optional<bool> l1_sequential_group_assembly_override() {
  static const std::optional<bool> forced = []() -> std::optional<bool> {
    const std::optional<std::string> value = env::value("QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY", env::kUtf8);
    if (!value) return std::nullopt;
    return *value != "0" && *value != "false";
  }();
  return forced;
}

bool parallel_l1_state_keys_disabled() { return env::present("QUENLOR_DISABLE_PARALLEL_L1_STATE_KEYS"); }

// ---- Scoped partition builds.

bool boundary_prefix_seeds_disabled() {
  return env::present("QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS") ||
         env::present("QUENLOR_DISABLE_BOUNDARY_PARTITION_PREFIX_SEEDS");
}

}  // namespace quenlor::terminal_dwa
