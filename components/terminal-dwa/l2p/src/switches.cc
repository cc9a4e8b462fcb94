// The environment switches and limits of the L2P build and its combined
// equivalence analysis; see switches.h.
#include "switches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/char_type.h"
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

bool terminal_path_strict_reference() { return env::present("QUENLOR_TERMINAL_PATH_STRICT_REFERENCE"); }

std::optional<std::string> terminal_path_witness_dump() {
  return env::value("QUENLOR_DUMP_TERMINAL_PATH_WITNESSES", env::kExact);
}

bool exact_l2p_boundary_strict_reference() { return env::present("QUENLOR_EXACT_L2P_BOUNDARY_STRICT_REFERENCE"); }

bool terminal_path_fused_nfa_strict_reference() {
  return env::present("QUENLOR_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE");
}

namespace {

// ---- The exact two-plus test.

bool set_on_switch(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUnicode);
  return value && *value != "0" && *value != "false";
}

}  // namespace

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

// ---- Combined equivalence analysis.

bool vocab_partition_l2p_preclass() {
  const std::optional<std::string> v = env::value("QUENLOR_VOCAB_PARTITION_L2P_PRECLASS", env::kUnicode);
  return v && *v != "0" && *v != "false";
}

bool prepartition_profile_enabled() {
  return env::present("QUENLOR_PROFILE_L2P_TIMING") || env::present("QUENLOR_PROFILE_COMPILE");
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

bool use_prebuilt_l2p_token_trie() {
  return env::zero_false_off("QUENLOR_USE_PREBUILT_L2P_TOKEN_TRIE", env::kUnicode, true);
}

bool p0_vocab_first() { return env::zero_false_off("QUENLOR_P0_VOCAB_FIRST", env::kUnicode, true); }

bool l2p_common_atom_preclass_enabled() {
  return env::zero_false_off("QUENLOR_ENABLE_L2P_COMMON_ATOM_PRECLASS", env::kUnicode, true);
}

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

// ---- Terminal interchangeability in the multi-terminal build.

bool l2p_terminal_interchangeability_enabled() {
  return env::falsy_off("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY", env::kBytesUnicode, true);
}

bool l2p_terminal_interchangeability_strict_reference_switch() {
  return l2p_env_enabled("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE");
}

std::uint64_t ti_max_expanded_states() {
  return env::number("QUENLOR_TI_MAX_EXPANDED_STATES", 10'000'000, env::kUnicode);
}

// ---- L2P cost cut and the speculative p2 worker.

std::uint64_t l2p_cost_max_partitions() {
  return env::number("QUENLOR_L2P_COST_MAX_PARTITIONS", 65536, env::kExact);
}

bool prepare_common_atom_suffix_index_disabled() {
  return env::present("QUENLOR_DISABLE_PREPARE_COMMON_ATOM_SUFFIX_INDEX");
}

bool prepare_common_atom_suffix_index_forced() { return env::present("QUENLOR_PREPARE_COMMON_ATOM_SUFFIX_INDEX"); }

bool classify_prepared_suffix_trie_disabled() { return env::present("QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE"); }

bool classify_prepared_prefix_trie_enabled() { return env::present("QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE"); }

}  // namespace quenlor::terminal_dwa
