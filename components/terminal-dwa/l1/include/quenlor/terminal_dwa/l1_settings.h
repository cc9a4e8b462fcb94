// Environment switches and limits of the L1 build, the room's settings
// table (read() is src/switches.cc).
//
// One value, filled by read(), the only place the room reads the
// environment: at the top of each function other rooms enter by (the L1
// entry, the vocabulary-only road, the finite projection and identity order
// of a vocabulary), so a test or a caller may change a variable between two
// builds. Code below an entry takes the value. Each field names its
// variable, its value rule (quenlor/invariant/env.h) and its default. The
// rules the rooms share, and the entries several rooms read, are in
// quenlor/terminal_dwa/settings.h.
#pragma once

#include "quenlor/terminal_dwa/l1_settings_fwd.h"
#include "quenlor/terminal_dwa/settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

// QUENLOR_L1_PROFILE_BUILDER (valid UTF-8, compared exactly): the
// production builder's first-target profiles. "flat" takes the batched walk
// over a bucket's tokens wherever runs step the flat table; unset or "auto"
// takes it where it suits the bucket, else the packed pass over the
// bucket's suffix trie; anything else takes the packed pass except for the
// buckets of UTF-8 lead bytes that prefer the batched walk.
enum class L1ProfileBuilder : std::uint8_t { Flat, Auto, Packed };

struct L1Settings {
  // ---- L1 builds.

  // QUENLOR_PROFILE_L1_IMPLEMENTATIONS, presence; off.
  bool implementations_profile = false;
  // QUENLOR_L1_EXPERIMENT_PARTITIONS, QUENLOR_L1_IMPLEMENTATION, as set (any
  // bytes, untrimmed); none.
  std::optional<std::string> experiment_partitions;
  std::optional<std::string> implementation;
  // QUENLOR_L1_CHECK_AGAINST (any bytes, ASCII-trimmed, any case); none.
  std::optional<std::string> check_against;
  // QUENLOR_L1_SCALAR_MAX_WORK, number; 2^31.
  std::uint64_t scalar_max_work = std::uint64_t{1} << 31;
  // QUENLOR_L1_SCALAR_MAX_CELLS, number; 2^27.
  std::uint64_t scalar_max_cells = std::uint64_t{1} << 27;
  // QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS, number; 2^27.
  std::uint64_t production_max_profile_runs = std::uint64_t{1} << 27;
  // QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES: on unless the trimmed value
  // (Unicode, any case) is "0" or "false" (empty and "no" are on). Off sends
  // generic-NFA tokenizers to the set walks over the given classes.
  bool generic_nfa_exact_profiles = true;
  // QUENLOR_L1_TOKEN_BOUNDED_MAX_TRIE_VISITS, number; 1050000: the trie
  // visits of the budgeted token-bounded view.
  std::uint64_t token_bounded_max_trie_visits = 1050000;
  // QUENLOR_L1_EXACT_PROFILE_REUSE: on unless the trimmed value (Unicode,
  // any case) is "0" or "false" (empty is on). Off makes the L1 assembly
  // walk its class representatives anew.
  bool exact_profile_reuse = true;
  // QUENLOR_EAGER_SUBSET_PACKED_TRIES (valid Unicode, Unicode-trimmed, any
  // case): off when unset, "0" or "false"; else on.
  bool eager_subset_packed_tries = false;
  // QUENLOR_COMPACT_L1_TERMINAL_DWA: on when unset; off for "", "0" or
  // "false" (ASCII-trimmed, any case); else on.
  bool compact_terminal_dwa = true;
  // QUENLOR_L1_MAX_LENGTH_MIN_STATES, number; 128: fewer seeds skip the map.
  std::uint64_t max_length_min_states = 128;
  // QUENLOR_L1_MAX_LENGTH_LARGE_STATE_SKIP_THRESHOLD, number; 16384: this
  // many seeds or more skip the map.
  std::uint64_t max_length_large_state_skip_threshold = 16384;
  // QUENLOR_SKIP_MAX_LENGTH_PARTITIONS and
  // QUENLOR_SKIP_L1_MAX_LENGTH_PARTITIONS, the lists of
  // skip_max_length_for_partition() and skip_l1_max_length_for_partition();
  // none: partitions listed skip the map.
  std::vector<std::string> skip_max_length_partitions;
  std::vector<std::string> skip_l1_max_length_partitions;
  // QUENLOR_L1_PROFILE_BUILDER, by the rule above.
  L1ProfileBuilder profile_builder = L1ProfileBuilder::Auto;
  // QUENLOR_DISABLE_L1_SHARED_BATCHED_LANES, presence: the batched walk
  // gives every first target its own lane, also targets that loop on every
  // suffix byte of the bucket and targets with equal rows over its second
  // bytes.
  bool shared_batched_lanes_disabled = false;
  // QUENLOR_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS, presence: the
  // production builder merges no first targets or trie states by the words
  // left below them.
  bool remaining_horizon_quotients_disabled = false;
  // QUENLOR_DISABLE_L1_SUFFIX_CHAIN_SKIP, presence: the production
  // builder's packed profiles step and merge states at every node of a
  // bucket's suffix trie, not only where a chain of tokenless single-child
  // nodes ends.
  bool suffix_chain_skip_disabled = false;
  // QUENLOR_DISABLE_L1_ENTRY_STATE_FLAT_STEPS, presence: the production
  // builder walks every run of a tokenizer with epsilon moves as state sets,
  // even when only entry states (states no byte enters) have such moves.
  bool entry_state_flat_steps_disabled = false;
  // QUENLOR_DISABLE_PARALLEL_L1_SUFFIX_TRIES, presence: the production
  // builder builds the suffix tries it reads one by one, as the rows first
  // reach them, not all at once on the pool.
  bool parallel_suffix_tries_disabled = false;

  // ---- Projected L1 builders (l1_projected*.cc).

  // QUENLOR_L1_PROJECTED_RESIDUAL_PARTITIONS and _FINITE_PARTITIONS,
  // partition lists (valid UTF-8, items trimmed, labels compared exactly);
  // none.
  std::optional<std::string> projected_residual_partitions;
  std::optional<std::string> projected_finite_partitions;
  // QUENLOR_P2_FINITE_MAX_TOKENIZER_STATES, u32 number (valid UTF-8,
  // untrimmed); 40.
  std::uint32_t p2_finite_max_tokenizer_states = 40;
  // QUENLOR_P2_FINITE_PROJECTED (valid UTF-8, ASCII-trimmed, any case):
  // unset or any value but "0" and "false" keeps the small-p2 rule.
  bool p2_finite_projected = true;
  // QUENLOR_L1_PROJECTED_KERNEL (valid UTF-8, ASCII-trimmed, any case), as
  // prepared; none.
  std::optional<std::string> projected_kernel;
  // QUENLOR_P1_FINITE_MAX_PROFILE_RUNS / QUENLOR_P2_FINITE_MAX_PROFILE_RUNS,
  // number; 2048. QUENLOR_P1_FINITE_MAX_PAIR_VISITS, number; 50000.
  // QUENLOR_P2_FINITE_MAX_PAIR_VISITS, number; 150000.
  std::uint64_t p1_finite_max_profile_runs = 2048;
  std::uint64_t p2_finite_max_profile_runs = 2048;
  std::uint64_t p1_finite_max_pair_visits = 50000;
  std::uint64_t p2_finite_max_pair_visits = 150000;
  // QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS, number; 4,000,000,000.
  std::uint64_t finite_unbounded_max_pair_visits = 4000000000ull;
  // QUENLOR_L1_FINITE_DENSE_COMPACT_MAX_CELLS, number; 2,000,000.
  std::uint64_t finite_dense_compact_max_cells = 2000000;
  // QUENLOR_DISABLE_L1_FINITE_DENSE_COMPACT, presence; off.
  bool finite_dense_compact_disabled = false;
  // QUENLOR_L1_FINITE_EXACT_FINGERPRINT_SWEEP (valid UTF-8, ASCII-trimmed,
  // any case): off for "0" and "false"; else (unset included) on.
  bool finite_exact_fingerprint_sweep = true;
  // QUENLOR_L1_FINITE_PARALLEL_PROFILES (valid UTF-8, ASCII-trimmed, any
  // case): "force" forces the parallel profile stage, "0" or "false" turns
  // it off; none otherwise.
  std::optional<bool> finite_parallel_profiles;
  // QUENLOR_L1_FINITE_FROZEN_MAX_STATES, number; 2^22.
  std::uint64_t finite_frozen_max_states = std::uint64_t{1} << 22;
  // QUENLOR_L1_DIRECT_VOCAB_MAP (valid UTF-8, Unicode-trimmed, any case):
  // off for "0" and "false", else on; none when unset.
  std::optional<bool> direct_vocab_map;
  // QUENLOR_DISABLE_L1_GROUP_COUNTED_VOCAB_MAP (presence): a token map read
  // off (token, group) pairs sizes its class lists by counting the pairs,
  // not by summing the groups' sizes.
  bool group_counted_vocab_map_disabled = false;

  // ---- Residual kernel of the projected L1 front (l1_residual.cc,
  // l1_minimize.cc). "Set, off" below: set, off for "0" and "false" (valid
  // UTF-8, ASCII-trimmed, any case), else on; none when unset. "Digits": a
  // number, valid UTF-8, untrimmed.

  // The finite-switch thresholds (digits):
  // QUENLOR_P1_RESIDUAL_FINITE_SWITCH_STATES (3500),
  // QUENLOR_P5_RESIDUAL_FINITE_SWITCH_STATES (50000) and
  // QUENLOR_L1_RESIDUAL_FINITE_SWITCH_STATES (20000).
  std::uint64_t p1_residual_finite_switch_states = 3500;
  std::uint64_t p5_residual_finite_switch_states = 50000;
  std::uint64_t residual_finite_switch_states = 20000;
  // QUENLOR_L1_RESIDUAL_FINITE_PRECHECK (ASCII-trimmed, any case): on when
  // unset, not valid UTF-8, "", "1" or "true"; off otherwise.
  bool residual_finite_precheck = true;
  // QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MAX_TOKENIZER_STATES (u32, digits;
  // 50,000) and QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MEMBERSHIPS (digits;
  // QUENLOR_L1_SINGLE_MAX_STATES): past that many memberships the residual
  // kernel could not finish, so the finite kernel runs unbounded at once.
  // Fewer go through the bounded finite kernel and the residual kernel,
  // which is far cheaper per membership (a bounded string of 1,785 bytes
  // over 131k tokens compiles in 3 s, against 24 s unbounded).
  std::uint32_t p2_residual_finite_unbounded_max_tokenizer_states = 50000;
  std::uint64_t p2_residual_finite_unbounded_memberships = 2000000;
  // QUENLOR_P2_BOUNDED_FINITE, set, off; off when unset: below those
  // memberships, with every raw state in the exact domain (if any), p2 goes
  // to the residual kernel at once, as the bounded finite kernel hands it
  // over past its budget. Over a real vocabulary that budget was spent first
  // on every corpus schema (a p2 of 20k memberships and more fills its 2,048
  // profile runs), so the attempt only cost its time; both kernels give the
  // same artifact. On: the bounded attempt first.
  bool p2_bounded_finite = false;
  // QUENLOR_L1_RESIDUAL_REUSE_PREPARED_VOCAB, set, off; on when unset.
  bool residual_reuse_prepared_vocab = true;
  // QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS (digits); none: the
  // residual kernel's own fallback.
  std::optional<std::uint64_t> residual_prepared_vocab_min_tokens;
  // QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS, set, off.
  // QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS_PARTITIONS, a partition list
  // (valid UTF-8, untrimmed).
  std::optional<bool> direct_terminal_residuals;
  std::optional<std::string> direct_terminal_residuals_partitions;
  // QUENLOR_L1_SINGLE_MAX_STATES (digits; 2,000,000): the most projected
  // states of one partition.
  std::uint64_t single_max_states = 2000000;
  // QUENLOR_L1_RESIDUAL_FORWARD_WALK_MAX_STEPS (digits; 1,048,576): the
  // residual kernel reads a few short strings forward from each root,
  // instead of expanding and minimising the whole machine, when roots times
  // string steps stay within this; 0 turns that road off.
  // QUENLOR_L1_RESIDUAL_FORWARD_WALK_STEPS_PER_BYTE_CLASS (digits; 8): and
  // when one root's steps stay within this many per input byte class.
  std::uint64_t residual_forward_walk_max_steps = 1048576;
  std::uint64_t residual_forward_walk_steps_per_byte_class = 8;
  // QUENLOR_L1_RESIDUAL_RAW_WALK, set (every partition it can read), off;
  // unset: the residual kernel reads the strings from every raw state
  // instead of expanding when that takes fewer steps.
  // QUENLOR_L1_RESIDUAL_RAW_WALK_MAX_CELLS (digits; 4,194,304): the most
  // (walked state, token class) cells that road keeps.
  std::optional<bool> residual_raw_walk;
  std::uint64_t residual_raw_walk_max_cells = std::uint64_t{1} << 22;
  // QUENLOR_L1_RESIDUAL_RAW_WALK_MERGE_MIN_FILTERS (digits; 8): from this
  // many filters per raw state on, states that no string tells apart are
  // walked once.
  std::uint64_t residual_raw_walk_merge_min_filters = 8;
  // QUENLOR_L1_RESIDUAL_RAW_QUOTIENT, set (every partition it can serve,
  // however few roots it saves), off; unset: from
  // QUENLOR_L1_RESIDUAL_RAW_QUOTIENT_MIN_ROOTS (digits; 16,384) root
  // memberships on, the general road expands over raw states merged where
  // no string tells them apart, when that saves half the roots.
  std::optional<bool> residual_raw_quotient;
  std::uint64_t residual_raw_quotient_min_roots = 16384;
  // QUENLOR_L1_RESIDUAL_FILTER_LANES, set (every machine it can lay), off;
  // unset: where the raw states' signatures hold at least
  // QUENLOR_L1_RESIDUAL_FILTER_LANES_MIN_TERMINALS (digits; 8) terminals
  // per raw state on average, the general road lays its machine filter lane
  // by filter lane from the flat table.
  std::optional<bool> residual_filter_lanes;
  std::uint64_t residual_filter_lanes_min_terminals = 8;
  // QUENLOR_L1_PROJECTED_GROUPED_MINIMIZE, set, off; on when unset.
  bool projected_grouped_minimize = true;
  // QUENLOR_L1_PROJECTED_GROUPED_SEEDED, _DAG_MINIMIZE, _SCC_MINIMIZE, set,
  // off.
  std::optional<bool> projected_grouped_seeded;
  std::optional<bool> projected_dag_minimize;
  std::optional<bool> projected_scc_minimize;
  // QUENLOR_L1_RESIDUAL_REVERSE_SOURCE_SCAN as set (valid UTF-8,
  // ASCII-trimmed, case kept); none when unset.
  std::optional<std::string> residual_reverse_source_scan;
  // QUENLOR_L1_RESIDUAL_DENSE_REVERSE, set, off.
  // QUENLOR_L1_RESIDUAL_REVERSE_TRIE, set, off; on when unset.
  // QUENLOR_L1_RESIDUAL_DENSE_REVERSE_MAX_STATES (digits; 192).
  std::optional<bool> residual_dense_reverse;
  bool residual_reverse_trie = true;
  std::uint64_t residual_dense_reverse_max_states = 192;
  // QUENLOR_DISABLE_L1_ORDERED_TOKEN_PAIRS (presence): the projected
  // kernels' (token, string) pairs are sorted, not read off the identity
  // order. QUENLOR_DISABLE_L1_LAZY_FINITE_TRIE (presence): the vocabulary
  // projection builds its finite trie with the projection, not on first
  // use. QUENLOR_DISABLE_L1_LEVELWISE_REVERSE_TRIE (presence): the reverse
  // vocabulary trie is built from the strings sorted backwards.
  bool ordered_token_pairs_disabled = false;
  bool lazy_finite_trie_disabled = false;
  bool levelwise_reverse_trie_disabled = false;
  // QUENLOR_DISABLE_L1_DENSE_ROOT_ROWS (presence): a projected singleton's
  // step finds its filter in the target's root row by binary search, not in
  // that row spread over every filter, and singletons are interned in a hash
  // map, not a (raw state, filter) table.
  bool dense_root_rows_disabled = false;
  // QUENLOR_L1_REVERSE_TRIE_MIN_TOKENS (number; 10,000): fewest distinct
  // strings for which the vocabulary projection keeps a reverse trie.
  std::uint64_t reverse_vocab_trie_min_tokens = 10000;
  // QUENLOR_L1_SMALL_PREPARED_VOCAB_MAX_TOKENIZER_STATES (u32, digits;
  // 4000). QUENLOR_L1_PREORDERED_VOCAB_MAP, set, off.
  std::uint32_t small_prepared_vocab_max_tokenizer_states = 4000;
  std::optional<bool> preordered_vocab_map;

  // ---- Branch-active state map and the group assembly.

  // QUENLOR_L1_FAST_PROJECTED_ID_MAP: unset automatic (none); "0", "no",
  // "off" or "false" (ASCII-trimmed, any case) force the production L1
  // builder's fast id map off, anything else (the empty value too) forces
  // it on.
  std::optional<bool> fast_projected_id_map;
  // QUENLOR_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS, by
  // fast_projected_l1_id_map_max_tsids(); 16384: the most tokenizer-state
  // classes the fast id map takes.
  std::uint64_t fast_projected_id_map_max_tsids = 16'384;
  // QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY: unset (or not valid UTF-8)
  // automatic; "0" or "false" (ASCII-trimmed, any case) force the L1 DWA's
  // group assembly parallel, anything else sequential.
  std::optional<bool> sequential_group_assembly;
  // QUENLOR_DISABLE_PARALLEL_L1_STATE_KEYS, presence.
  bool parallel_state_keys_disabled = false;

  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence, as
  // the core's value holds it (quenlor/terminal_dwa/settings.h).
  bool compile_profile_enabled = false;

  // Whether 4000 <= states <= 100000 and tokens >= 50000, and the horizon
  // quotients are not disabled.
  bool remaining_horizon_quotients(std::uint64_t states, std::uint64_t tokens) const {
    return states >= 4000 && states <= 100000 && tokens >= 50000 && !remaining_horizon_quotients_disabled;
  }

  static L1Settings read();
};

}  // namespace quenlor::terminal_dwa
