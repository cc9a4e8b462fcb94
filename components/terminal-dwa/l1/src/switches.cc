// The environment switches and limits of the L1 build; see switches.h.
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

bool l1_generic_nfa_exact_profiles_enabled() {
  return env::zero_false_off("QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES", env::kUnicode, true);
}

std::uint64_t l1_token_bounded_max_trie_visits() {
  return env::number("QUENLOR_L1_TOKEN_BOUNDED_MAX_TRIE_VISITS", 1050000);
}

bool l1_exact_profile_reuse_enabled() {
  static const bool on = env::zero_false_off("QUENLOR_L1_EXACT_PROFILE_REUSE", env::kUnicode, true);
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
  return digits("QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MEMBERSHIPS", l1_single_max_states());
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

}  // namespace quenlor::terminal_dwa
