// The environment switches and limits of the L2P build and its combined
// equivalence analysis; see quenlor/terminal_dwa/l2p_settings.h.
#include "quenlor/terminal_dwa/l2p_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/l2p_interchange.h"
#include "quenlor/terminal_dwa/l2p_routing.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/single_terminal.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "quenlor/terminal_dwa/native_boundary/policy.h"

namespace quenlor::terminal_dwa {

namespace {

bool set_on_switch(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  return value && *value != "0" && *value != "false";
}

// The driver's off-only-for-zero rule.
bool l2p_env_enabled(const char* name) {
  const std::optional<std::string> v = env::value(name, env::kUnicode);
  return v && !v->empty() && *v != "0" && *v != "false";
}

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

bool one_or_label(const std::optional<std::string>& v, std::string_view label) {
  return v && (*v == "1" || *v == label);
}

constexpr env::Form kSelectorForm{true, env::Trim::Unicode, false};

CandidateDfaSwitches read_candidate_dfa_switches() {
  CandidateDfaSwitches s;
  s.pair_index = env::zero_false_off("QUENLOR_CLASSIFY_PAIR_INDEX", env::kUnicode, true);
  s.force_subset_tokenizer = set_on_switch("QUENLOR_CLASSIFY_FORCE_SUBSET_TOKENIZER");
  s.subset_min_split_work = env::number("QUENLOR_CLASSIFY_SUBSET_MIN_SPLIT_WORK", s.subset_min_split_work, env::kRaw);
  s.witness_probe_limit = env::number("QUENLOR_CLASSIFY_WITNESS_PROBE_LIMIT", s.witness_probe_limit, env::kRaw);
  s.record_witnesses = env::present("QUENLOR_DUMP_TERMINAL_PATH_WITNESSES");
  s.early_empty_suffix = env::zero_false_off("QUENLOR_CLASSIFY_EARLY_EMPTY_SUFFIX", env::kUnicode, true);
  s.disable_sparse_empty_suffix_probe = env::present("QUENLOR_DISABLE_SPARSE_EMPTY_SUFFIX_PROBE");
  s.indexed_entry_bytes = env::zero_false_off("QUENLOR_CLASSIFY_INDEXED_ENTRY_BYTES", env::kUnicode, true);
  s.direct_sparse_suffix = env::zero_false_off("QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", env::kUnicode, true);
  s.parallel_suffix = env::zero_false_off("QUENLOR_PARALLEL_CLASSIFY_SUFFIX", env::kUnicode, true);
  s.per_token_certificate = env::present("QUENLOR_CLASSIFY_PER_TOKEN_BOUNDARY_CERTIFICATE");
  s.single_boundary_certificate = env::present("QUENLOR_CLASSIFY_SINGLE_BOUNDARY_CERTIFICATE");
  s.disable_small_mask_lut = env::present("QUENLOR_CLASSIFY_DISABLE_SMALL_MASK_LUT");
  s.parallel_combine = env::present("QUENLOR_CLASSIFY_PARALLEL_COMBINE");
  s.dense_word_continuations = env::present("QUENLOR_CLASSIFY_DENSE_WORD_CONTINUATIONS");
  s.sparse_combine = env::zero_false_off("QUENLOR_CLASSIFY_SPARSE_COMBINE", env::kUnicode, true);
  s.max_suffix_mask_bytes = env::number("QUENLOR_CLASSIFY_MAX_SUFFIX_MASK_BYTES", s.max_suffix_mask_bytes, env::kRaw);
  return s;
}

}  // namespace

std::uint64_t static_tokenizer_max_states() { return env::number("QUENLOR_L2P_MAX_TOKENIZER_STATES", 131072); }

L2pSettings L2pSettings::read() { return read(lexer::Settings::read()); }

L2pSettings L2pSettings::read(lexer::Settings lexer) {
  L2pSettings s;
  s.terminal_path_strict_reference = env::present("QUENLOR_TERMINAL_PATH_STRICT_REFERENCE");
  s.terminal_path_witness_dump = env::value("QUENLOR_DUMP_TERMINAL_PATH_WITNESSES", env::kExact);
  s.exact_l2p_boundary_strict_reference = env::present("QUENLOR_EXACT_L2P_BOUNDARY_STRICT_REFERENCE");
  s.terminal_path_fused_nfa_strict_reference = env::present("QUENLOR_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE");
  {
    const std::optional<std::string> v = env::value("QUENLOR_USE_PREBUILT_L2P_ROUTE_TRIE", env::kBytes);
    s.use_prebuilt_l2p_route_trie = !v || (*v != "0" && *v != "false");
  }
  s.candidate_dfa = read_candidate_dfa_switches();
  s.terminal_path_heuristic_two_plus = env::present("QUENLOR_TERMINAL_PATH_HEURISTIC_TWO_PLUS");
  {
    const std::optional<std::string> v = env::value("QUENLOR_CLASSIFY_FINITE_FOLLOWER_EMPTY", env::kUtf8);
    s.classify_finite_follower_empty = v && *v != "0" && *v != "false";
  }

  s.global_token_position_tail_start_text = env::get("QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START");
  s.exact_l2p_boundary_filter_profile = env::present("QUENLOR_PROFILE_EXACT_L2P_BOUNDARY_FILTER");
  s.boundary_classes_max_nodes = env::number("QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES", s.boundary_classes_max_nodes);
  s.boundary_classes_max_cells = env::number("QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS", s.boundary_classes_max_cells);

  s.vocab_partition_l2p_preclass = set_on_switch("QUENLOR_VOCAB_PARTITION_L2P_PRECLASS");
  s.prepartition_profile = env::present("QUENLOR_PROFILE_L2P_TIMING") || env::present("QUENLOR_PROFILE_COMPILE");
  s.reference_identity_maps = env::present("QUENLOR_L2P_REFERENCE_IDENTITY_MAPS");
  s.reference_analysis_min_states =
      env::number("QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES", s.reference_analysis_min_states);
  s.reference_lone_classes_min_bytes =
      env::number("QUENLOR_L2P_REFERENCE_LONE_CLASSES_MIN_BYTES", s.reference_lone_classes_min_bytes);
  s.reference_max_readings_per_token =
      env::number("QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN", s.reference_max_readings_per_token);
  s.reference_max_labels_per_token =
      env::number("QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN", s.reference_max_labels_per_token);
  s.reference_max_pairs = env::number("QUENLOR_L2P_REFERENCE_MAX_PAIRS", s.reference_max_pairs);
  s.reference_max_words = env::number("QUENLOR_L2P_REFERENCE_MAX_WORDS", s.reference_max_words);
  s.force_all_l2p = l2p_env_enabled("QUENLOR_FORCE_ALL_L2P");
  s.global_token_position_disabled = l2p_env_enabled("QUENLOR_DISABLE_L2P_GLOBAL_TOKEN_POSITION");

  s.nfa_view_set = env::present("QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW");
  if (s.nfa_view_set) s.nfa_view_text = env::value("QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW", env::kUtf8);
  if (const std::uint64_t v = env::number("QUENLOR_L2P_NFA_RELEVANT_POWERSET_MAX_STATES", 0); v != 0) {
    s.nfa_relevant_powerset_max_states = v;
  }
  s.nfa_min_bounded_pairs_set = env::number("QUENLOR_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", env::kBytes);
  s.p0_nfa_min_bounded_pairs = env::number("QUENLOR_P0_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", 0);
  s.skip_state_equiv_pipeline_partitions =
      env::value("QUENLOR_SKIP_L2P_STATE_EQUIV_PIPELINE_PARTITIONS", env::kExact);
  s.use_prebuilt_l2p_token_trie = env::zero_false_off("QUENLOR_USE_PREBUILT_L2P_TOKEN_TRIE", env::kUnicode, true);
  s.p0_vocab_first = env::zero_false_off("QUENLOR_P0_VOCAB_FIRST", env::kUnicode, true);
  s.common_atom_preclass = env::zero_false_off("QUENLOR_ENABLE_L2P_COMMON_ATOM_PRECLASS", env::kUnicode, true);
  s.common_atom_preclass_strict_reference_text =
      env::value("QUENLOR_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE", env::kExact);
  s.local_shared_equiv_base_disabled = env::present("QUENLOR_DISABLE_L2P_LOCAL_SHARED_EQUIV_BASE");
  s.nfa_road_profile = env::present("QUENLOR_PROFILE_L2P_TIMING") || env::present("QUENLOR_PROFILE_COMPILE") ||
                       env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  s.profile_first_byte_vocab_factor = env::present("QUENLOR_PROFILE_L2P_FIRST_BYTE_VOCAB_FACTOR");
  s.first_byte_vocab_factor_set = env::present("QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR");
  s.first_byte_vocab_factor_text = env::value("QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", kSelectorForm);
  s.first_byte_vocab_factor_strict_reference_text =
      env::value("QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE", kSelectorForm);
  s.staged_vocab_state_refinement_text = env::value("QUENLOR_STAGED_VOCAB_STATE_REFINEMENT", kSelectorForm);
  s.staged_vocab_state_refinement_strict_reference_text =
      env::value("QUENLOR_STAGED_VOCAB_STATE_REFINEMENT_STRICT_REFERENCE", kSelectorForm);
  s.staged_vocab_plan_min_states =
      env::number("QUENLOR_STAGED_VOCAB_PLAN_MIN_STATES", s.staged_vocab_plan_min_states, env::kUnicode);
  s.first_byte_vocab_factor_min_bucket_tokens = std::max<std::uint64_t>(
      2, env::number("QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS", 2, env::kUnicode));

  s.terminal_interchangeability = env::falsy_off("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY", env::kBytesUnicode, true);
  s.terminal_interchangeability_strict_reference_switch =
      l2p_env_enabled("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE");
  s.ti_max_expanded_states = env::number("QUENLOR_TI_MAX_EXPANDED_STATES", s.ti_max_expanded_states, env::kUnicode);

  s.cost_max_partitions = env::number("QUENLOR_L2P_COST_MAX_PARTITIONS", s.cost_max_partitions, env::kExact);
  s.prepare_common_atom_suffix_index_disabled = env::present("QUENLOR_DISABLE_PREPARE_COMMON_ATOM_SUFFIX_INDEX");
  s.prepare_common_atom_suffix_index_forced = env::present("QUENLOR_PREPARE_COMMON_ATOM_SUFFIX_INDEX");
  s.classify_prepared_suffix_trie_disabled = env::present("QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE");
  s.classify_prepared_prefix_trie = env::present("QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE");
  s.interchange = InterchangeSettings::read();
  s.native = native_boundary::read_native_switches();
  s.core = CoreSettings::read();
  s.lexer = std::move(lexer);
  return s;
}

ExactL2pBoundaryFilterMode read_exact_l2p_boundary_filter_mode() {
  const std::optional<std::string> value = env::value("QUENLOR_EXACT_L2P_BOUNDARY_FILTER", env::kUtf8);
  if (!value || value->empty() || *value == "auto") return ExactL2pBoundaryFilterMode::Auto;
  if (*value == "1" || *value == "true" || *value == "on" || *value == "yes") return ExactL2pBoundaryFilterMode::On;
  if (*value == "0" || *value == "false" || *value == "off" || *value == "no") return ExactL2pBoundaryFilterMode::Off;
  fail_internal_invariant("invalid QUENLOR_EXACT_L2P_BOUNDARY_FILTER value `" + *value +
                          "`; expected auto, 1/true/on, or 0/false/off");
}

L2pRouteSettings L2pRouteSettings::from_env() {
  return L2pRouteSettings{read_exact_l2p_boundary_filter_mode(),
                          env::number("QUENLOR_EXACT_L2P_BOUNDARY_FILTER_MIN_CANDIDATES", 5000, env::kUtf8),
                          env::number("QUENLOR_EXACT_L2P_BOUNDARY_FILTER_WORK_LIMIT", 5000000, env::kUtf8)};
}

namespace native_boundary {

// ---- Native event pipeline and boundary terminal algebra.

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
  s.bulk_algebra = env::falsy_off("QUENLOR_BOUNDARY_NATIVE_BULK_ALGEBRA", env::kBytesUnicode, true);
  s.min_scratch = env::falsy_off("QUENLOR_BOUNDARY_NATIVE_MIN_SCRATCH", env::kBytesUnicode, true);
  s.single_class = env::falsy_off("QUENLOR_BOUNDARY_NATIVE_SINGLE_CLASS", env::kBytesUnicode, true);
  s.early_leaves = env::falsy_off("QUENLOR_BOUNDARY_NATIVE_EARLY_LEAVES", env::kBytesUnicode, true);
  s.profile_min = env::present("QUENLOR_PROFILE_BOUNDARY_NATIVE_TERMINAL");
  s.direct_waves_forced = env::present("QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES");
  s.direct_waves_disabled = env::present("QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES");
  return s;
}

}  // namespace native_boundary

// ---- The rules on a partition's label.

const char* nfa_analysis_view_policy_name(NfaAnalysisViewPolicy policy) {
  switch (policy) {
    case NfaAnalysisViewPolicy::Bounded: return "bounded";
    case NfaAnalysisViewPolicy::Powerset: return "powerset";
    default: return "adaptive";
  }
}

NfaAnalysisViewPolicy L2pSettings::nfa_analysis_view_policy(bool scoped_initial_domain, std::string_view label) const {
  using P = NfaAnalysisViewPolicy;
  if (!nfa_view_set) return scoped_initial_domain || label.starts_with("boundary_shard") ? P::Bounded : P::Adaptive;
  const std::optional<std::string>& v = nfa_view_text;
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

std::uint64_t L2pSettings::nfa_relevant_powerset_min_bounded_pairs(std::string_view label) const {
  if (nfa_min_bounded_pairs_set) return *nfa_min_bounded_pairs_set;
  return label == "p0" ? p0_nfa_min_bounded_pairs : 500000;
}

bool L2pSettings::skip_state_equiv_pipeline_for_partition(std::string_view label) const {
  return skip_state_equiv_pipeline_partitions && list_names_label(*skip_state_equiv_pipeline_partitions, label);
}

bool L2pSettings::common_atom_preclass_strict_reference(std::string_view label) const {
  return one_or_label(common_atom_preclass_strict_reference_text, label);
}

bool partition_selector_selects(const std::optional<std::string>& text, std::string_view label) {
  if (!text) return false;
  std::string lower = *text;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.empty() || lower == "1" || lower == "true") return true;
  if (lower == "0" || lower == "false") return false;
  return list_names_label(*text, label);
}

bool L2pSettings::first_byte_vocab_factor_for_partition(std::string_view label) const {
  if (!first_byte_vocab_factor_set) return label.size() >= 14 && label.starts_with("boundary_shard");
  return partition_selector_selects(first_byte_vocab_factor_text, label);
}

bool L2pSettings::first_byte_vocab_factor_strict_reference(std::string_view label) const {
  return partition_selector_selects(first_byte_vocab_factor_strict_reference_text, label);
}

bool L2pSettings::staged_vocab_state_refinement(std::string_view label) const {
  return one_or_label(staged_vocab_state_refinement_text, label);
}

bool L2pSettings::staged_vocab_state_refinement_strict_reference(std::string_view label) const {
  return one_or_label(staged_vocab_state_refinement_strict_reference_text, label);
}

TerminalInterchangeabilityStrictReferenceSuppress::TerminalInterchangeabilityStrictReferenceSuppress() {
  ++TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
}

TerminalInterchangeabilityStrictReferenceSuppress::~TerminalInterchangeabilityStrictReferenceSuppress() {
  --TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
}

}  // namespace quenlor::terminal_dwa
