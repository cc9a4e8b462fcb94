// Environment switches and limits of the L1 build.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. "Once" entries are read at first use and kept for the
// process; the others are read at each call, which a compile makes once per
// compile or once per partition. The rules the rooms share, and the
// entries several rooms read, are in quenlor/terminal_dwa/settings.h.
#pragma once

#include "quenlor/terminal_dwa/settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

// ---- L1 builds.

// QUENLOR_PROFILE_L1_IMPLEMENTATIONS, presence; off.
bool l1_implementations_profile_enabled();

// QUENLOR_L1_EXPERIMENT_PARTITIONS, QUENLOR_L1_IMPLEMENTATION, as set (any
// bytes, untrimmed); none.
std::optional<std::string> l1_experiment_partitions();
std::optional<std::string> l1_implementation();

// QUENLOR_L1_CHECK_AGAINST (any bytes, ASCII-trimmed, any case); none.
std::optional<std::string> l1_check_against();

// QUENLOR_L1_SCALAR_MAX_WORK, number; 2^31.
std::uint64_t l1_scalar_max_work();

// QUENLOR_L1_SCALAR_MAX_CELLS, number; 2^27.
std::uint64_t l1_scalar_max_cells();

// QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS, number; 2^27.
std::uint64_t l1_production_max_profile_runs();

// QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES, read at each build: on unless the
// trimmed value is "0" or "false" (any case; empty and "no" are on). Off
// sends generic-NFA tokenizers to the set walks over the given classes.
bool l1_generic_nfa_exact_profiles_enabled();

// QUENLOR_L1_TOKEN_BOUNDED_MAX_TRIE_VISITS, number, read at each build;
// 1050000: the trie visits of the budgeted token-bounded view.
std::uint64_t l1_token_bounded_max_trie_visits();

// QUENLOR_L1_EXACT_PROFILE_REUSE, read once per process: on unless the
// trimmed value is "0" or "false" (any case; empty is on). Off makes the
// L1 assembly walk its class representatives anew.
bool l1_exact_profile_reuse_enabled();

// QUENLOR_EAGER_SUBSET_PACKED_TRIES (valid Unicode, Unicode-trimmed, any
// case), read at each call: off when unset, "0" or "false"; else on.
bool eager_subset_packed_tries();

// QUENLOR_COMPACT_L1_TERMINAL_DWA, read once: on when unset; off for "",
// "0" or "false" (ASCII-trimmed, any case); else on.
bool compact_l1_terminal_dwa_enabled();

// QUENLOR_L1_MAX_LENGTH_MIN_STATES, number; 128: fewer seeds skip the map.
std::uint64_t l1_max_length_min_states();

// QUENLOR_L1_MAX_LENGTH_LARGE_STATE_SKIP_THRESHOLD, number; 16384: this
// many seeds or more skip the map.
std::uint64_t l1_max_length_large_state_skip_threshold();

// QUENLOR_L1_PROFILE_BUILDER (valid UTF-8, compared exactly), read once per
// build: the production builder's first-target profiles. "flat" takes the
// batched walk over a bucket's tokens wherever runs step the flat table;
// unset or "auto" takes it where it suits the bucket, else the packed pass
// over the bucket's suffix trie; anything else takes the packed pass except
// for the buckets of UTF-8 lead bytes that prefer the batched walk.
enum class L1ProfileBuilder : std::uint8_t { Flat, Auto, Packed };
L1ProfileBuilder l1_profile_builder();

// QUENLOR_DISABLE_L1_SHARED_BATCHED_LANES, presence, read once per build:
// the batched walk gives every first target its own lane, also targets that
// loop on every suffix byte of the bucket and targets with equal rows over
// its second bytes.
bool l1_shared_batched_lanes_disabled();

// QUENLOR_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS, presence, read once per
// build: the production builder merges no first targets or trie states by
// the words left below them.
bool l1_remaining_horizon_quotients_disabled();

// QUENLOR_DISABLE_L1_SUFFIX_CHAIN_SKIP, presence, read once per build: the
// production builder's packed profiles step and merge states at every node
// of a bucket's suffix trie, not only where a chain of tokenless
// single-child nodes ends.
bool l1_suffix_chain_skip_disabled();

// QUENLOR_DISABLE_L1_ENTRY_STATE_FLAT_STEPS, presence, read once per build:
// the production builder walks every run of a tokenizer with epsilon moves
// as state sets, even when only entry states (states no byte enters) have
// such moves.
bool l1_entry_state_flat_steps_disabled();

// QUENLOR_DISABLE_PARALLEL_L1_SUFFIX_TRIES, presence, read once per build:
// the production builder builds the suffix tries it reads one by one, as
// the rows first reach them, not all at once on the pool.
bool parallel_l1_suffix_tries_disabled();

// Whether 4000 <= states <= 100000 and tokens >= 50000, and
// QUENLOR_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS (presence, read at each
// call that passes the size test) is unset.
bool l1_remaining_horizon_quotients_enabled(std::uint64_t states, std::uint64_t tokens);

// ---- Projected L1 builders (l1_projected*.cc). Read at each call.

// QUENLOR_L1_PROJECTED_RESIDUAL_PARTITIONS and _FINITE_PARTITIONS, partition
// lists (valid UTF-8, items trimmed, labels compared exactly); none.
std::optional<std::string> l1_projected_residual_partitions();
std::optional<std::string> l1_projected_finite_partitions();

// QUENLOR_P2_FINITE_MAX_TOKENIZER_STATES, u32 number (valid UTF-8,
// untrimmed); 40.
std::uint32_t p2_finite_max_tokenizer_states();

// QUENLOR_P2_FINITE_PROJECTED (valid UTF-8, ASCII-trimmed, any case): unset
// or any value but "0" and "false" keeps the small-p2 rule.
bool p2_finite_projected();

// QUENLOR_L1_PROJECTED_KERNEL (valid UTF-8, ASCII-trimmed, any case), as
// prepared; none.
std::optional<std::string> l1_projected_kernel();

// QUENLOR_P1_FINITE_MAX_PROFILE_RUNS / QUENLOR_P2_FINITE_MAX_PROFILE_RUNS,
// number; 2048. QUENLOR_P1_FINITE_MAX_PAIR_VISITS, number; 50000.
// QUENLOR_P2_FINITE_MAX_PAIR_VISITS, number; 150000. `p1` picks the p1 names.
std::uint64_t finite_max_profile_runs(bool p1);
std::uint64_t finite_max_pair_visits(bool p1);

// QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS, number; 4,000,000,000.
std::uint64_t l1_finite_unbounded_max_pair_visits();

// QUENLOR_L1_FINITE_DENSE_COMPACT_MAX_CELLS, number; 2,000,000.
std::uint64_t l1_finite_dense_compact_max_cells();

// QUENLOR_DISABLE_L1_FINITE_DENSE_COMPACT, presence; off.
bool l1_finite_dense_compact_disabled();

// QUENLOR_L1_FINITE_EXACT_FINGERPRINT_SWEEP (valid UTF-8, ASCII-trimmed,
// any case): off for "0" and "false"; else (unset included) on.
bool l1_finite_exact_fingerprint_sweep();

// QUENLOR_L1_FINITE_PARALLEL_PROFILES (valid UTF-8, ASCII-trimmed, any
// case): "force" forces the parallel profile stage, "0" or "false" turns it
// off; none otherwise.
std::optional<bool> l1_finite_parallel_profiles();

// QUENLOR_L1_FINITE_FROZEN_MAX_STATES, number; 2^22.
std::uint64_t l1_finite_frozen_max_states();

// QUENLOR_L1_DIRECT_VOCAB_MAP (valid UTF-8, Unicode-trimmed, any case): off
// for "0" and "false", else on; none when unset.
std::optional<bool> l1_direct_vocab_map();

// ---- Residual kernel of the projected L1 front (l1_residual.cc,

// l1_minimize.cc). Read at each call.
// The finite-switch thresholds (u64 numbers, digits only):
// QUENLOR_P1_RESIDUAL_FINITE_SWITCH_STATES (3500),
// QUENLOR_P5_RESIDUAL_FINITE_SWITCH_STATES (50000) and
// QUENLOR_L1_RESIDUAL_FINITE_SWITCH_STATES (20000).
std::uint64_t p1_residual_finite_switch_states();
std::uint64_t p5_residual_finite_switch_states();
std::uint64_t l1_residual_finite_switch_states();

// QUENLOR_L1_RESIDUAL_FINITE_PRECHECK (ASCII-trimmed, any case): on when
// unset, not valid UTF-8, "", "1" or "true"; off otherwise.
bool l1_residual_finite_precheck();

// QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MAX_TOKENIZER_STATES (u32, digits
// only; 50,000) and QUENLOR_P2_RESIDUAL_FINITE_UNBOUNDED_MEMBERSHIPS (u64,
// digits only; QUENLOR_L1_SINGLE_MAX_STATES): past that many memberships
// the residual kernel could not finish, so the finite kernel runs
// unbounded at once. Fewer go through the bounded finite kernel and the
// residual kernel, which is far cheaper per membership (a bounded string
// of 1,785 bytes over 131k tokens compiles in 3 s, against 24 s unbounded).
std::uint32_t p2_residual_finite_unbounded_max_tokenizer_states();
std::uint64_t p2_residual_finite_unbounded_memberships();

// QUENLOR_L1_RESIDUAL_REUSE_PREPARED_VOCAB: off for "0" and "false"
// (ASCII-trimmed, any case), else on.
bool l1_residual_reuse_prepared_vocab();

// QUENLOR_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS (u64, digits only), else
// `fallback`.
std::uint64_t l1_residual_prepared_vocab_min_tokens(std::uint64_t fallback);

// QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS by the residual kernel's rule: set,
// off for "0" and "false" (ASCII-trimmed, any case), else on; none when
// unset. QUENLOR_L1_DIRECT_TERMINAL_RESIDUALS_PARTITIONS, a partition list.
std::optional<bool> l1_direct_terminal_residuals();
std::optional<std::string> l1_direct_terminal_residuals_partitions();

// QUENLOR_L1_SINGLE_MAX_STATES (u64, digits only; 2,000,000): the most
// projected states of one partition.
std::uint64_t l1_single_max_states();

// QUENLOR_L1_PROJECTED_GROUPED_MINIMIZE: off for "0" and "false", else on.
bool l1_projected_grouped_minimize();

// QUENLOR_L1_PROJECTED_GROUPED_SEEDED, _DAG_MINIMIZE, _SCC_MINIMIZE: set,
// off for "0" and "false", else on; none when unset.
std::optional<bool> l1_projected_grouped_seeded();
std::optional<bool> l1_projected_dag_minimize();
std::optional<bool> l1_projected_scc_minimize();

// QUENLOR_L1_RESIDUAL_REVERSE_SOURCE_SCAN as set (valid UTF-8,
// ASCII-trimmed, case kept); none when unset.
std::optional<std::string> l1_residual_reverse_source_scan();

// QUENLOR_L1_RESIDUAL_DENSE_REVERSE: set, off for "0" and "false", else on;
// none when unset. QUENLOR_L1_RESIDUAL_REVERSE_TRIE: off for "0" and
// "false", else on. QUENLOR_L1_RESIDUAL_DENSE_REVERSE_MAX_STATES (u64,
// digits only; 192).
std::optional<bool> l1_residual_dense_reverse();
bool l1_residual_reverse_trie();
std::uint64_t l1_residual_dense_reverse_max_states();

// QUENLOR_DISABLE_L1_ORDERED_TOKEN_PAIRS (presence): the projected kernels'
// (token, string) pairs are sorted, not read off the identity order.
// QUENLOR_DISABLE_L1_LAZY_FINITE_TRIE (presence): the vocabulary projection
// builds its finite trie with the projection, not on first use.
// QUENLOR_DISABLE_L1_LEVELWISE_REVERSE_TRIE (presence): the reverse
// vocabulary trie is built from the strings sorted backwards.
bool l1_ordered_token_pairs_disabled();
bool l1_levelwise_reverse_trie_disabled();
bool l1_lazy_finite_trie_disabled();

// QUENLOR_L1_REVERSE_TRIE_MIN_TOKENS (number; 10,000): fewest distinct
// strings for which the vocabulary projection keeps a reverse trie.
std::uint64_t reverse_vocab_trie_min_tokens();

// QUENLOR_L1_SMALL_PREPARED_VOCAB_MAX_TOKENIZER_STATES (u32, digits only;
// 4000). QUENLOR_L1_PREORDERED_VOCAB_MAP: set, off for "0" and "false",
// else on; none when unset.
std::uint32_t l1_small_prepared_vocab_max_tokenizer_states();
std::optional<bool> l1_preordered_vocab_map();

// ---- Branch-active state map and the projected fast path's limit.

// QUENLOR_L1_FAST_PROJECTED_ID_MAP, read once: unset automatic (none);
// "0", "no", "off" or "false" (ASCII-trimmed, any case) force the
// production L1 builder's fast id map off, anything else (the empty value
// too) forces it on.
std::optional<bool> fast_projected_l1_id_map_override();

// QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY, read once: unset (or not valid
// UTF-8) automatic; "0" or "false" (ASCII-trimmed, any case) force the L1
// DWA's group assembly parallel, anything else sequential.
std::optional<bool> l1_sequential_group_assembly_override();

// QUENLOR_DISABLE_PARALLEL_L1_STATE_KEYS, presence, read at each call.
bool parallel_l1_state_keys_disabled();

}  // namespace quenlor::terminal_dwa
