// The environment switches and limits of tokenizer-state and vocabulary-token
// equivalence; see quenlor/terminal_dwa/state_equivalence/switches.h.
#include "quenlor/terminal_dwa/state_equivalence/switches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/invariant/env.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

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

StateEquivalenceSettings StateEquivalenceSettings::read() {
  StateEquivalenceSettings s;
  s.l2p_pass_list = pass_list_or_common("QUENLOR_L2P_STATE_EQUIV_PASSES");
  s.global_pass_list = pass_list_or_common("QUENLOR_GLOBAL_STATE_EQUIV_PASSES");
  const std::optional<std::string> mode = env::value("QUENLOR_MAX_LENGTH_REFINE_MODE", env::kUtf8);
  s.refine_mode = mode == "sorted" ? RefineMode::Sorted : mode == "interned" ? RefineMode::Interned : RefineMode::Auto;
  const std::optional<std::string> pruning = env::value("QUENLOR_MAX_LENGTH_SINGLETON_PRUNING", env::kUnicode);
  s.max_length_singleton_pruning = !pruning || (*pruning != "0" && *pruning != "false");
  s.incremental_kbounded_refine_disabled = env::present("QUENLOR_DISABLE_INCREMENTAL_KBOUNDED_REFINE");
  s.profile_l2p_detail = env::present("QUENLOR_PROFILE_L2P_DETAIL");
  s.profile_l2p_timing = terminal_dwa::profile_l2p_timing();
  s.raw_restricted_signature_refine = env::present("QUENLOR_RAW_RESTRICTED_SIGNATURE_REFINE");
  s.restricted_observation_signature_rounds = env::present("QUENLOR_RESTRICTED_OBSERVATION_SIGNATURE_ROUNDS");
  s.ordered_token_dedup_disabled = env::present("QUENLOR_DISABLE_ORDERED_TOKEN_DEDUP");
  s.nfa_worklist_per_candidate = env::present("QUENLOR_DISABLE_NFA_WORKLIST_BY_CONFIGURATION");
  s.nfa_state_map_max_configurations =
      env::number("QUENLOR_NFA_STATE_MAP_MAX_CONFIGURATIONS", std::uint64_t{4194304});
  if (const std::optional<std::string> value = env::value("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", env::kUnicode)) {
    s.discovery_sample_size = env::parse_number(*value).value_or(0);
  }
  if (const std::optional<std::string> value = env::value("STATE_EQUIV_EARLY_STOP", env::kExact)) {
    std::string lower = *value;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    s.early_stop = lower == "1" || lower == "true";
  }
  const std::uint64_t batch = env::number("QUENLOR_SYNTH_VOCAB_CERT_BATCH_SIZE", 1000, env::kUnicode);
  s.synth_vocab_cert_batch_size = batch == 0 ? 1000 : batch;
  s.vocab_certification_profile = env::present("QUENLOR_PROFILE_TOKENIZER_TIMING");
  s.max_suffix_hash_bytes = env::number("QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES", std::uint64_t{4} << 30, env::kUtf8);
  return s;
}

namespace {

bool vocab_flag_enabled(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUtf8);
  return value && !value->empty() && *value != "0" && *value != "false";
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_verify_token_pair() {
  const std::optional<std::string> value = env::value("QUENLOR_VOCAB_VERIFY_TOKEN_PAIR", env::kUtf8);
  if (!value) return std::nullopt;
  const std::size_t comma = value->find(',');
  if (comma == std::string::npos || value->find(',', comma + 1) != std::string::npos) return std::nullopt;
  const auto left = env::parse_number(std::string_view(*value).substr(0, comma), env::Trim::Ascii);
  const auto right = env::parse_number(std::string_view(*value).substr(comma + 1), env::Trim::Ascii);
  if (!left || !right) return std::nullopt;
  return std::make_pair(*left, *right);
}

std::optional<double> read_factor_max_work_ratio() {
  const std::optional<std::string> value =
      env::value("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", env::kUtf8);
  if (!value || value->empty()) return std::nullopt;
  char* end = nullptr;
  const double r = std::strtod(value->c_str(), &end);
  if (end != value->c_str() + value->size() || !std::isfinite(r) || !(r > 0)) return std::nullopt;
  return r;
}

std::optional<bool> override_switch(const char* name) {
  if (!env::value(name, env::kUtf8)) return std::nullopt;
  return env::falsy_off(name, env::kUtf8);
}

bool default_on(const char* name) { return env::falsy_off(name, env::kUtf8, true); }

}  // namespace

VocabEquivalenceSettings VocabEquivalenceSettings::read() {
  VocabEquivalenceSettings s;
  s.trie_walk_disabled = vocab_flag_enabled("QUENLOR_DISABLE_TRIE_WALK");
  s.ungrouped_batch = vocab_flag_enabled("QUENLOR_VOCAB_UNGROUPED_BATCH");
  s.row_cert_diag = vocab_flag_enabled("QUENLOR_VOCAB_EQUIV_ROW_CERT_DIAG");
  s.diversity_state_order_disabled = vocab_flag_enabled("QUENLOR_DISABLE_DIVERSITY_STATE_ORDER");
  s.first_transition_factor_enabled = default_on("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR");
  s.batch_size_override = env::nonzero_number("QUENLOR_VOCAB_EQUIV_BATCH_SIZE", env::kUtf8);
  s.parallel_state_batch_size = env::nonzero_number("QUENLOR_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", env::kUtf8);
  s.sequential_trie_work_max_set = env::number("QUENLOR_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", env::kUtf8);
  s.verify_token_pair = read_verify_token_pair();
  s.verify_token_pair_from_final_classes = vocab_flag_enabled("QUENLOR_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES");
  s.factor_min_bucket_tokens =
      std::max<std::uint64_t>(2, env::number("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS", 2, env::kUtf8));
  s.factor_max_work_ratio = read_factor_max_work_ratio();
  s.literal_row_quotient_disabled = vocab_flag_enabled("QUENLOR_DISABLE_VOCAB_FIRST_TRANSITION_LITERAL_ROW_QUOTIENT");
  s.literal_row_quotient_max_work = env::number("QUENLOR_VOCAB_LITERAL_ROW_QUOTIENT_MAX_WORK", 8000000, env::kUtf8);
  s.literal_row_coarsening_rounds =
      env::number("QUENLOR_VOCAB_LITERAL_ROW_COARSENING_ROUNDS", 1, env::kUtf8) == 0 ? 0 : 1;
  s.factor_parallel_buckets = override_switch("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS");
  s.bounded_row_quotient = override_switch("QUENLOR_VOCAB_BOUNDED_ROW_QUOTIENT");
  s.factor_token_chunk_size = env::number("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", 1024, env::kUtf8);
  s.factor_token_chunk_min_work =
      env::number("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", 8000000, env::kUtf8);
  s.profile_factor_token_split = vocab_flag_enabled("QUENLOR_PROFILE_VOCAB_FACTOR_TOKEN_SPLIT");
  s.factor_final_single_batch = vocab_flag_enabled("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH");
  s.factor_strict_reference = vocab_flag_enabled("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE");
  s.dense_trie_suffix_dag = default_on("QUENLOR_VOCAB_DENSE_TRIE_SUFFIX_DAG");
  s.reuse_dense_disallowed_slots = default_on("QUENLOR_VOCAB_REUSE_DENSE_DISALLOWED_SLOTS");
  s.reuse_single_target_disallowed = default_on("QUENLOR_VOCAB_REUSE_SINGLE_TARGET_DISALLOWED");
  s.common_atom_preclass_disabled = env::present("QUENLOR_DISABLE_L2P_COMMON_ATOM_PRECLASS");
  const std::uint64_t max_tokens = env::number("QUENLOR_L2P_COMMON_ATOM_MAX_TOKENS", 100000, env::kExact);
  s.common_atom_max_tokens = max_tokens < 4096 ? 100000 : max_tokens;
  s.common_atom_parallel_phased_forced = env::present("QUENLOR_COMMON_ATOM_PARALLEL_PHASED");
  s.common_atom_parallel_phased_disabled = env::present("QUENLOR_DISABLE_COMMON_ATOM_PARALLEL_PHASED");
  s.common_atom_cut_filtered_root_disabled = env::present("QUENLOR_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT");
  s.common_atom_parallel_group_disabled = env::present("QUENLOR_DISABLE_COMMON_ATOM_PARALLEL_GROUP");
  s.common_atom_class_reading_disabled = env::present("QUENLOR_DISABLE_COMMON_ATOM_CLASS_READING");
  s.profile_common_atom_detail = env::present("QUENLOR_PROFILE_COMMON_ATOM_DETAIL");
  return s;
}

}  // namespace quenlor::terminal_dwa
