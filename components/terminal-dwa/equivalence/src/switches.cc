// The environment switches and limits of tokenizer-state and vocabulary-token
// equivalence; see switches.h.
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
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/single_terminal.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"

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

std::optional<std::vector<std::string>> l2p_state_equivalence_pass_list() {
  return pass_list_or_common("QUENLOR_L2P_STATE_EQUIV_PASSES");
}

std::optional<std::vector<std::string>> global_state_equivalence_pass_list() {
  return pass_list_or_common("QUENLOR_GLOBAL_STATE_EQUIV_PASSES");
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

namespace {

// ---- Vocabulary-token equivalence.

bool vocab_flag_enabled(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUtf8);
  return value && !value->empty() && *value != "0" && *value != "false";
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

std::optional<std::uint64_t> vocab_batch_size_override() {
  return env::nonzero_number("QUENLOR_VOCAB_EQUIV_BATCH_SIZE", env::kUtf8);
}

std::optional<std::uint64_t> vocab_parallel_state_batch_size() {
  return env::nonzero_number("QUENLOR_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", env::kUtf8);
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

}  // namespace quenlor::terminal_dwa
