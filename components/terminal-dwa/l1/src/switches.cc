// The environment switches and limits of the L1 build; see
// quenlor/terminal_dwa/l1_settings.h.
#include "quenlor/terminal_dwa/l1_settings.h"

#include <string>

#include "quenlor/compile_context/pools.h"
#include "quenlor/invariant/env.h"

namespace quenlor::terminal_dwa {

namespace {

// Set: off for "0" and "false" (ASCII-trimmed, any case), else on.
std::optional<bool> set_unless_off(const char* name) {
  const std::optional<std::string> value = env::value(name, env::kUtf8);
  if (!value) return std::nullopt;
  return *value != "0" && *value != "false";
}

std::uint64_t digits(const char* name, std::uint64_t fallback) { return env::number(name, fallback, env::kExact); }

// A u32 number: `fallback` also for a value beyond 32 bits.
std::uint32_t digits32(const char* name, std::uint32_t fallback) {
  const std::uint64_t value = digits(name, fallback);
  return value > 0xFFFFFFFFu ? fallback : static_cast<std::uint32_t>(value);
}

}  // namespace

L1Settings L1Settings::read() {
  L1Settings s;
  // L1 builds.
  s.compile_profile_enabled = compile_context::compile_profile_enabled();
  s.implementations_profile = env::present("QUENLOR_PROFILE_L1_IMPLEMENTATIONS");
  s.experiment_partitions = env::get("QUENLOR_L1_EXPERIMENT_PARTITIONS");
  s.implementation = env::get("QUENLOR_L1_IMPLEMENTATION");
  s.check_against = env::value("QUENLOR_L1_CHECK_AGAINST", env::kBytes);
  s.scalar_max_work = env::number("QUENLOR_L1_SCALAR_MAX_WORK", s.scalar_max_work);
  s.scalar_max_cells = env::number("QUENLOR_L1_SCALAR_MAX_CELLS", s.scalar_max_cells);
  s.production_max_profile_runs = env::number("QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS", s.production_max_profile_runs);
  s.generic_nfa_exact_profiles = env::zero_false_off("QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES", env::kUnicode, true);
  s.token_bounded_max_trie_visits =
      env::number("QUENLOR_L1_TOKEN_BOUNDED_MAX_TRIE_VISITS", s.token_bounded_max_trie_visits);
  s.exact_profile_reuse = env::zero_false_off("QUENLOR_L1_EXACT_PROFILE_REUSE", env::kUnicode, true);
  {
    const std::optional<std::string> value = env::value("QUENLOR_EAGER_SUBSET_PACKED_TRIES", env::kUnicode);
    s.eager_subset_packed_tries = value && *value != "0" && *value != "false";
  }
  {
    const std::optional<std::string> value = env::value("QUENLOR_COMPACT_L1_TERMINAL_DWA", env::kBytes);
    s.compact_terminal_dwa = !value || (!value->empty() && *value != "0" && *value != "false");
  }
  s.max_length_min_states = env::number("QUENLOR_L1_MAX_LENGTH_MIN_STATES", s.max_length_min_states);
  s.max_length_large_state_skip_threshold =
      env::number("QUENLOR_L1_MAX_LENGTH_LARGE_STATE_SKIP_THRESHOLD", s.max_length_large_state_skip_threshold);
  s.skip_max_length_partitions = skip_max_length_for_partition();
  s.skip_l1_max_length_partitions = skip_l1_max_length_for_partition();
  if (const std::optional<std::string> value = env::value("QUENLOR_L1_PROFILE_BUILDER", env::kExact)) {
    if (*value != "auto") s.profile_builder = *value == "flat" ? L1ProfileBuilder::Flat : L1ProfileBuilder::Packed;
  }
  s.shared_batched_lanes_disabled = env::present("QUENLOR_DISABLE_L1_SHARED_BATCHED_LANES");
  s.remaining_horizon_quotients_disabled = env::present("QUENLOR_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS");
  s.suffix_chain_skip_disabled = env::present("QUENLOR_DISABLE_L1_SUFFIX_CHAIN_SKIP");
  s.entry_state_flat_steps_disabled = env::present("QUENLOR_DISABLE_L1_ENTRY_STATE_FLAT_STEPS");
  s.parallel_suffix_tries_disabled = env::present("QUENLOR_DISABLE_PARALLEL_L1_SUFFIX_TRIES");

  // Projected L1 builders.
  s.projected_residual_partitions = env::value("QUENLOR_L1_PROJECTED_RESIDUAL_PARTITIONS", env::kExact);
  s.projected_finite_partitions = env::value("QUENLOR_L1_PROJECTED_FINITE_PARTITIONS", env::kExact);
  s.p2_finite_max_tokenizer_states = digits32("QUENLOR_P2_FINITE_MAX_TOKENIZER_STATES", 40);
  {
    const std::optional<std::string> value = env::value("QUENLOR_P2_FINITE_PROJECTED", env::kUtf8);
    s.p2_finite_projected = !value || (*value != "0" && *value != "false");
  }
  s.projected_kernel = env::value("QUENLOR_L1_PROJECTED_KERNEL", env::kUtf8);
  s.p1_finite_max_profile_runs = env::number("QUENLOR_P1_FINITE_MAX_PROFILE_RUNS", s.p1_finite_max_profile_runs);
  s.p2_finite_max_profile_runs = env::number("QUENLOR_P2_FINITE_MAX_PROFILE_RUNS", s.p2_finite_max_profile_runs);
  s.p1_finite_max_pair_visits = env::number("QUENLOR_P1_FINITE_MAX_PAIR_VISITS", s.p1_finite_max_pair_visits);
  s.p2_finite_max_pair_visits = env::number("QUENLOR_P2_FINITE_MAX_PAIR_VISITS", s.p2_finite_max_pair_visits);
  s.finite_unbounded_max_pair_visits =
      env::number("QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS", s.finite_unbounded_max_pair_visits);
  s.finite_dense_compact_max_cells =
      env::number("QUENLOR_L1_FINITE_DENSE_COMPACT_MAX_CELLS", s.finite_dense_compact_max_cells);
  s.finite_dense_compact_disabled = env::present("QUENLOR_DISABLE_L1_FINITE_DENSE_COMPACT");
  {
    const std::optional<std::string> value = env::value("QUENLOR_L1_FINITE_EXACT_FINGERPRINT_SWEEP", env::kUtf8);
    s.finite_exact_fingerprint_sweep = !value || (*value != "0" && *value != "false");
  }
  if (const std::optional<std::string> value = env::value("QUENLOR_L1_FINITE_PARALLEL_PROFILES", env::kUtf8)) {
    if (*value == "force") s.finite_parallel_profiles = true;
    if (*value == "0" || *value == "false") s.finite_parallel_profiles = false;
  }
  s.finite_frozen_max_states = env::number("QUENLOR_L1_FINITE_FROZEN_MAX_STATES", s.finite_frozen_max_states);
  if (const std::optional<std::string> value = env::value("QUENLOR_L1_DIRECT_VOCAB_MAP", env::kUnicode)) {
    s.direct_vocab_map = *value != "0" && *value != "false";
  }

  // Residual kernel.
  s.p1_residual_finite_switch_states = digits("QUENLOR_P1_RESIDUAL_FINITE_SWITCH_STATES", 3500);
  s.p5_residual_finite_switch_states = digits("QUENLOR_P5_RESIDUAL_FINITE_SWITCH_STATES", 50000);
  s.residual_finite_switch_states = digits("QUENLOR_L1_RESIDUAL_FINITE_SWITCH_STATES", 20000);
  {
    const std::optional<std::string> value = env::value("QUENLOR_L1_RESIDUAL_FINITE_PRECHECK", env::kUtf8);
    s.residual_finite_precheck = !value || *value == "" || *value == "1" || *value == "true";
  }
  s.p2_residual_finite_unbounded_max_tokenizer_states =
      digits32("QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MAX_TOKENIZER_STATES", 50000);
  s.single_max_states = digits("QUENLOR_L1_SINGLE_MAX_STATES", 2000000);
  s.residual_forward_walk_max_steps = digits("QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS", 1048576);
  s.residual_forward_walk_steps_per_byte_class = digits("QUENLOR_L1_RESIDUAL_FORWARD_WALK_STEPS_PER_BYTE_CLASS", 8);
  s.residual_raw_walk = set_unless_off("QUENLOR_L1_RESIDUAL_RAW_WALK");
  s.residual_raw_walk_max_cells = digits("QUENLOR_L1_RESIDUAL_RAW_WALK_MAX_CELLS", s.residual_raw_walk_max_cells);
  s.residual_raw_walk_merge_min_filters =
      digits("QUENLOR_L1_RESIDUAL_RAW_WALK_MERGE_MIN_FILTERS", s.residual_raw_walk_merge_min_filters);
  s.residual_raw_quotient = set_unless_off("QUENLOR_L1_RESIDUAL_RAW_QUOTIENT");
  s.residual_raw_quotient_min_roots =
      digits("QUENLOR_L1_RESIDUAL_RAW_QUOTIENT_MIN_ROOTS", s.residual_raw_quotient_min_roots);
  s.residual_filter_lanes = set_unless_off("QUENLOR_L1_RESIDUAL_FILTER_LANES");
  s.residual_filter_lanes_min_terminals =
      digits("QUENLOR_L1_RESIDUAL_FILTER_LANES_MIN_TERMINALS", s.residual_filter_lanes_min_terminals);
  s.p2_residual_finite_unbounded_memberships =
      digits("QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MEMBERSHIPS", s.single_max_states);
  s.p2_bounded_finite = set_unless_off("QUENLOR_P2_BOUNDED_FINITE").value_or(false);
  s.residual_reuse_prepared_vocab = set_unless_off("QUENLOR_L1_RESIDUAL_REUSE_PREPARED_VOCAB").value_or(true);
  s.residual_prepared_vocab_min_tokens = env::number("QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", env::kExact);
  s.direct_terminal_residuals = set_unless_off("QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS");
  s.direct_terminal_residuals_partitions = env::value("QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS_PARTITIONS", env::kExact);
  s.projected_grouped_minimize = set_unless_off("QUENLOR_L1_PROJECTED_GROUPED_MINIMIZE").value_or(true);
  s.projected_grouped_seeded = set_unless_off("QUENLOR_L1_PROJECTED_GROUPED_SEEDED");
  s.projected_dag_minimize = set_unless_off("QUENLOR_L1_PROJECTED_DAG_MINIMIZE");
  s.projected_scc_minimize = set_unless_off("QUENLOR_L1_PROJECTED_SCC_MINIMIZE");
  s.residual_reverse_source_scan =
      env::value("QUENLOR_L1_RESIDUAL_REVERSE_SOURCE_SCAN", env::Form{true, env::Trim::Ascii, false});
  s.residual_dense_reverse = set_unless_off("QUENLOR_L1_RESIDUAL_DENSE_REVERSE");
  s.residual_reverse_trie = set_unless_off("QUENLOR_L1_RESIDUAL_REVERSE_TRIE").value_or(true);
  s.residual_dense_reverse_max_states = digits("QUENLOR_L1_RESIDUAL_DENSE_REVERSE_MAX_STATES", 192);
  s.ordered_token_pairs_disabled = env::present("QUENLOR_DISABLE_L1_ORDERED_TOKEN_PAIRS");
  s.lazy_finite_trie_disabled = env::present("QUENLOR_DISABLE_L1_LAZY_FINITE_TRIE");
  s.levelwise_reverse_trie_disabled = env::present("QUENLOR_DISABLE_L1_LEVELWISE_REVERSE_TRIE");
  s.dense_root_rows_disabled = env::present("QUENLOR_DISABLE_L1_DENSE_ROOT_ROWS");
  s.reverse_vocab_trie_min_tokens = env::number("QUENLOR_L1_REVERSE_TRIE_MIN_TOKENS", s.reverse_vocab_trie_min_tokens);
  s.small_prepared_vocab_max_tokenizer_states = digits32("QUENLOR_L1_SMALL_PREPARED_VOCAB_MAX_TOKENIZER_STATES", 4000);
  s.preordered_vocab_map = set_unless_off("QUENLOR_L1_PREORDERED_VOCAB_MAP");
  s.group_counted_vocab_map_disabled = env::present("QUENLOR_DISABLE_L1_GROUP_COUNTED_VOCAB_MAP");

  // Branch-active state map and the group assembly.
  if (env::present("QUENLOR_L1_FAST_PROJECTED_ID_MAP")) {
    s.fast_projected_id_map = !env::one_of("QUENLOR_L1_FAST_PROJECTED_ID_MAP", env::kBytes, {"0", "no", "off",
                                                                                             "false"});
  }
  s.fast_projected_id_map_max_tsids = fast_projected_l1_id_map_max_tsids();
  if (const std::optional<std::string> value = env::value("QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY", env::kUtf8)) {
    s.sequential_group_assembly = *value != "0" && *value != "false";
  }
  s.parallel_state_keys_disabled = env::present("QUENLOR_DISABLE_PARALLEL_L1_STATE_KEYS");
  return s;
}

}  // namespace quenlor::terminal_dwa
