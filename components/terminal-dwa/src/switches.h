// Environment switches and limits of the terminal-DWA component: the
// vocabulary partition, its schedule and pools, the per-partition branch
// choices and the L1 and L2P builds.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. "Once" entries are read at first use and kept for the
// process; the others are read at each call, which a compile makes once per
// compile or once per partition.
//
// Rules of this component that several entries share:
//   phase switch: unset gives the entry's default; a value (valid UTF-8,
//     Unicode-trimmed, any case) of "0" or "false" is off, anything else on.
//   branch switch: unset is no choice; set (valid UTF-8, Unicode-trimmed,
//     any case), "", "0" or "false" is off, anything else on.
//
// Entries declared in public headers, defined with the others in
// switches.cc:
//   structural_boundary_lexical_partition_enabled (char_type.h), once.
//   global_max_length_env_override and
//     global_max_length_stable_signature_cell_limit (global_max_length.h),
//     once.
//   compile_profile_enabled (schedule.h): QUENLOR_PROFILE_COMPILE or
//     QUENLOR_PROFILE_COMPILE_SUMMARY, presence; the same entry answers
//     classify_profile_enabled (classify_bytesets.h).
//   macro_parallelism_disabled and p0_dedicated_max_tokenizer_states
//     (schedule.h).
//   classify_finite_follower_empty_enabled (terminal_paths.h).
//   read_exact_l2p_boundary_filter_mode and L2pRouteSettings::from_env
//     (l2p_routing.h), the latter once.
//   proven_disjoint_immediate_merge_max_tokenizer_states (family_merge.h).
//   vocab_partition_exact_l2p_min_tokens (branch_tokenizers.h):
//     QUENLOR_VOCAB_PARTITION_EXACT_L2P_MIN_TOKENS.
//   read_native_switches and policy_supported (native_boundary/policy.h):
//     QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE and
//     QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA (trimmed, "0" or "false" in
//     any case off, anything else or unset on);
//     QUENLOR_VALIDATE_BOUNDARY_NATIVE_ROAD, QUENLOR_PROFILE_BOUNDARY_NATIVE_TERMINAL,
//     QUENLOR_DETERMINIZE_PARALLEL_DIRECT_WAVES and
//     QUENLOR_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES (presence);
//     QUENLOR_BOUNDARY_NATIVE_BULK_ALGEBRA, _MIN_SCRATCH, _SINGLE_CLASS and
//     _EARLY_LEAVES (the default-on rule). Read once per L2P build.
//   The partition settings of partition_settings.h: the long-token overflow
//     thresholds (long_token_overflow_threshold, asked for
//     QUENLOR_P{0,1,2,4}_LONG_TOKEN_OVERFLOW_THRESHOLD), the p2 overflow
//     bounds, the L2P cost settings, the scheme, the generic refinement, the
//     L2P reference limits and its profile.
#pragma once

#include "quenlor/terminal_dwa/branch_active_state_map.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

// ---- Synthetic terminal expressions.

// QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES, presence; off. Set: the bounded
// plan admits candidates without a pathological repeat.
bool synthetic_vocab_only_candidates();
// QUENLOR_PROFILE_SYNTHETIC_PLAN, presence; off. The synthetic_candidate
// lines.
bool profile_synthetic_plan();

// ---- Vocabulary partition.

// QUENLOR_VOCAB_PARTITION_REGEXES as set (valid UTF-8, untrimmed); none. The
// custom partition rules; vocab_partition_set() reads it once per process
// (again after a refused set).
std::optional<std::string> vocab_partition_regexes();
// QUENLOR_PARTITION_SCHEME as set (valid UTF-8, untrimmed); none. Judged by
// partition_scheme_from_env(), printed as given by the partition profile.
std::optional<std::string> partition_scheme_text();
// The state-equivalence pass lists of the L2P and the global builds:
// QUENLOR_L2P_STATE_EQUIV_PASSES or QUENLOR_GLOBAL_STATE_EQUIV_PASSES when
// set, else QUENLOR_STATE_EQUIV_PASSES, as set (valid UTF-8, Unicode white
// space trimmed, case kept), split at every comma (empty items kept), each
// item trimmed of Unicode white space; no item for an empty text; none when
// neither is set. Read at each resolution (state_equivalence/pipeline.h),
// which judges the items' spellings.
std::optional<std::vector<std::string>> l2p_state_equivalence_pass_list();
std::optional<std::vector<std::string>> global_state_equivalence_pass_list();
// QUENLOR_DISABLE_SMALL_GLOBAL_EQUIV_FAST_PATH, presence; off. Set: a small
// tokenizer's global state map is computed rather than taken as identity.
bool small_global_equiv_fast_path_disabled();
// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_TOKENIZER_TIMING, presence;
// off. The shared byte sets' build time.
bool tokenizer_timing_profile_enabled();
// QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES, number; 2^20. Once. Tokenizer
// states a flat transition table may hold.
std::uint64_t flat_transition_table_max_states();
// QUENLOR_ANALYSIS_VIEW_MAX_STATES, number; 2^20 (the flat-table limit's
// size). Read at each build. Configurations a token-bounded or
// relevant-powerset view may hold when its caller gives no budget; above
// it the build reports its work instead of a view.
std::uint64_t analysis_view_max_states();
// QUENLOR_DISABLE_TRIE_FRONTIER_EXPANSION, presence; off. Read at each
// build: the token-bounded topology walks per configuration.
bool disable_trie_frontier_expansion();
// QUENLOR_PROFILE_COMPILE, presence; off. Read at each build: the
// "[token_bounded_topology]" line.
bool profile_compile_present();

// ---- Partition-local tokenizers (partition_local_tokenizers.h), read at
// each use. The partition-local switch rule: on when unset or not UTF-8;
// set, Unicode-trimmed, any case, off only for "", "0" or "false" ("no" and
// "off" leave it on).

// QUENLOR_PARTITION_LOCAL_SYNTHESIS; on. Direct builds and prebuilds.
bool partition_local_synthesis_enabled();
// QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS; on. The further-synthesis rebuild
// is tried before the structural pair.
bool fast_partition_local_synthesis_enabled();
// QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS; on. The per-partition prebuild.
bool prebuild_partition_local_synthesis_enabled();
// QUENLOR_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON; on. A horizon of half
// the limit qualifies, and a 5 % reduction (off: 25 %).
bool partition_local_synthesis_allow_half_horizon();
// QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_HORIZON, number (Unicode-trimmed, 0
// allowed); `fallback` (8 in the direct build, 16 in the prebuild).
std::uint64_t partition_local_synthesis_min_horizon(std::uint64_t fallback);
// QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB, number as above; 2000.
std::uint64_t partition_local_synthesis_min_vocab();
// Label lists as set (valid UTF-8, untrimmed); none when unset:
// QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER and
// QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER.
std::optional<std::string> partition_local_synthesis_filter();
std::optional<std::string> prebuild_partition_local_synthesis_filter();
// Whether a label list selects `label`: items split at commas and trimmed,
// empty ones ignored, compared exactly.
bool label_list_selects(std::string_view list, std::string_view label);

// ---- Tokenizer-state equivalence. Also here: refine_mode()
// (QUENLOR_MAX_LENGTH_REFINE_MODE, trimmed, any case: "sorted", "interned",
// else automatic; once) and max_length_singleton_pruning()
// (QUENLOR_MAX_LENGTH_SINGLETON_PRUNING, Unicode-trimmed, any case: off only
// for "0" or "false"; at each call) and incremental_kbounded_refine_disabled()
// (QUENLOR_DISABLE_INCREMENTAL_KBOUNDED_REFINE, presence; at each call),
// declared in state_equivalence/kbounded.h.

// QUENLOR_PROFILE_L2P_DETAIL, presence; off. The raw restricted-observation
// labels line.
bool profile_l2p_detail();
// QUENLOR_RAW_RESTRICTED_SIGNATURE_REFINE, presence; off. The raw
// restricted-observation pass refines by signature rounds, not Hopcroft.
bool raw_restricted_signature_refine();
// QUENLOR_RESTRICTED_OBSERVATION_SIGNATURE_ROUNDS, presence, each call: the
// view variant refines by signature rounds (the reference) instead of
// Hopcroft; both give one partition, numbered alike.
bool restricted_observation_signature_rounds();
// QUENLOR_NFA_STATE_MAP_MAX_CONFIGURATIONS, number; 4,194,304. Read at each
// call: configurations the NFA state map may intern before it keeps the
// map it was given.
std::uint64_t nfa_state_map_max_configurations();

// ---- Schedule and pools, read when a pool is built.

// QUENLOR_COMPILE_THREADS as set (valid UTF-8, untrimmed); none.
std::optional<std::string> compile_threads_text();
// The value rule of QUENLOR_COMPILE_THREADS and QUENLOR_P0_DEDICATED_THREADS:
// a whole number above 0 once Unicode blanks are trimmed; anything else,
// like no value, gives none.
std::optional<std::size_t> positive_thread_count(std::optional<std::string_view> text);
// QUENLOR_TI_PARALLEL_THREADS, number (valid UTF-8, Unicode-trimmed); none.
std::optional<std::uint64_t> ti_parallel_threads();
// QUENLOR_TI_PARALLEL_KEEPALIVE (valid UTF-8, Unicode-trimmed): on unless
// unset, empty or "0".
bool ti_parallel_keepalive();
// QUENLOR_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES, number (0 allowed), each use;
// 4096. Tokenizers from this many states build their output index on the
// certification pool.
std::uint64_t ti_parallel_output_index_min_states();
// QUENLOR_DISABLE_CLASSIFY_TI_OUTPUT_INDEX, presence; off. Classification
// leaves the per-state output lists out.
bool classify_ti_output_index_disabled();
// A TI budget variable, number (valid UTF-8, Unicode-trimmed), each call:
// `fallback` when unset, unparsable or 0.
std::uint64_t ti_env_limit(const char* name, std::uint64_t fallback);
// QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS by `ti_env_limit`; default
// min(max(8 S, 16,384), 262,144) for S tokenizer states.
std::uint64_t ti_nfa_powerset_max_configurations(std::uint64_t states);
// QUENLOR_TI_NFA_POWERSET_MAX_EDGES by `ti_env_limit`; with P = S x B
// selected bytes, default 1,048,576 below P = 131,072, else
// min(8 P, 8,388,608).
std::uint64_t ti_nfa_powerset_max_edges(std::uint64_t states, std::uint64_t selected_bytes);
// QUENLOR_P0_DEDICATED_THREADS as set (valid UTF-8, untrimmed); none. Once.
const std::optional<std::string>& p0_dedicated_threads_text();
// compile_profile_enabled() or QUENLOR_PROFILE_COMPOSE, presence; off.
bool profile_compose_present();

// ---- Branch choices of one partition.

// QUENLOR_STRUCTURAL_BRANCH_TOKENIZER, branch switch; no choice (each
// branch's structural default).
std::optional<bool> structural_branch_tokenizer_switch();
// QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER and
// QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP, branch switches; no choice
// (off).
std::optional<bool> materialize_branch_active_tokenizer_switch();
std::optional<bool> inactive_component_branch_state_map_switch();
// The branch filters QUENLOR_STRUCTURAL_BRANCH_TOKENIZER_FILTER,
// QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER_FILTER and
// QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP_FILTER as set (valid UTF-8,
// untrimmed, case kept); none selects every branch. Read only when the
// branch's switch is on.
std::optional<std::string> structural_branch_tokenizer_filter();
std::optional<std::string> materialize_branch_active_tokenizer_filter();
std::optional<std::string> inactive_component_branch_state_map_filter();
// QUENLOR_VOCAB_PARTITION_EXACT_L2P (valid UTF-8, Unicode-trimmed, any
// case); none. "", "0", "off", "false" and "1", "on", "true" are judged
// here; any other value is a label list, read as set by
// vocab_partition_exact_l2p_labels().
std::optional<std::string> vocab_partition_exact_l2p();
// QUENLOR_VOCAB_PARTITION_EXACT_L2P as set (valid UTF-8, untrimmed); "" when
// unset.
std::string vocab_partition_exact_l2p_labels();
// QUENLOR_VOCAB_PARTITION_EXACT_L2P_MIN_TOKENS by its rule, with `fallback`
// in place of 16.
std::uint64_t vocab_partition_exact_l2p_min_tokens(std::uint64_t fallback);
// QUENLOR_DISABLE_INACTIVE_COMPONENT_STATE_MAP, presence; off.
bool inactive_component_state_map_disabled();
// QUENLOR_PROFILE_INACTIVE_COMPONENTS, presence; off.
bool inactive_components_profile_enabled();
// QUENLOR_SPLIT_L2P_VOCAB (valid UTF-8, Unicode-trimmed, any case), once: on
// when unset or "", "1" or "true"; off otherwise.
bool split_l2p_vocab_enabled();
// QUENLOR_USE_PREBUILT_L1_TOKEN_TRIE and QUENLOR_DERIVE_L1_SUBSET_ORDER,
// phase switch; on. Read by the partition build; neither road they choose
// is built yet, so the answer changes nothing.
bool prebuilt_l1_token_trie_enabled();
bool derive_l1_subset_order_enabled();
// QUENLOR_COMBINE_L1_SINGLE (valid UTF-8, Unicode-trimmed, any case): none
// when unset (the partition decides); off for "0" or "false", on otherwise.
std::optional<bool> combine_l1_single();
// QUENLOR_FORCE_ALL_L2P, on only for exactly "1" (valid UTF-8, untrimmed).
bool all_l2p_forced();
// QUENLOR_DUMP_L2P_MASKS, presence; off.
bool dump_l2p_masks();
// QUENLOR_DUMP_L2P_BOUNDARY_VOCAB, presence; off.
bool dump_l2p_boundary_vocab();
// QUENLOR_DEBUG_SCOPED_BOUNDARY, presence; off: the scoped boundary build's
// SCOPED_INPUT and SCOPED_FAMILY lines.
bool debug_scoped_boundary();
// QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY, presence; off: the identity
// road also runs its ordinary build and stops when the direct one differs.
bool validate_boundary_direct_identity();
// QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT, presence; off: a
// certificate's root support is checked against the computed support.
bool validate_boundary_certified_root_support();
// QUENLOR_SKIP_L2P_MINIMIZE, presence; off: the direct identity road
// declines.
bool skip_l2p_minimize();
// QUENLOR_PROFILE_COMPILE_TOP, presence; off. The partition's timing summary.
bool profile_compile_top();
// QUENLOR_DEFINITION_SKELETON_REPORT (valid UTF-8, Unicode-trimmed, any
// case), each call: off when unset, "", "0" or "false", on otherwise ("off"
// included). The definition reports of every partition.
bool definition_skeleton_report_enabled();
// QUENLOR_DEFINITION_SKELETON_REPORT_FILTER as set (valid UTF-8, untrimmed),
// each call; none. Comma-separated partition labels, each piece trimmed and
// compared exactly.
std::optional<std::string> definition_skeleton_report_filter();
// QUENLOR_DEFINITION_PHYSICAL_REPORT (valid UTF-8, Unicode-trimmed, any
// case), each call, consulted only inside the definition reports: on for
// "", "1" or "true", off otherwise ("yes" included) and when unset.
bool definition_physical_report_enabled();
// QUENLOR_DEFINITION_PHYSICAL_REPORT_FILTER as set (valid UTF-8, untrimmed),
// each call; none. Comma-separated pieces, each trimmed and matched as a
// substring of "label.scope".
std::optional<std::string> definition_physical_report_filter();

// ---- Terminal paths and L2P routing.

// QUENLOR_TERMINAL_PATH_STRICT_REFERENCE, presence; off.
bool terminal_path_strict_reference();
// QUENLOR_DUMP_TERMINAL_PATH_WITNESSES as set (valid UTF-8, untrimmed);
// none. "1" dumps every partition's witnesses, a label that partition's.
std::optional<std::string> terminal_path_witness_dump();
// QUENLOR_EXACT_L2P_BOUNDARY_STRICT_REFERENCE, presence; off.
bool exact_l2p_boundary_strict_reference();
// QUENLOR_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE, presence; off. Read at
// each call: the fused terminal-path reference is checked against the
// bounded-view one.
bool terminal_path_fused_nfa_strict_reference();
// QUENLOR_USE_PREBUILT_L2P_ROUTE_TRIE, read at each call: trimmed, "0" or
// "false" (ASCII case ignored) is off, anything else or unset on. Off
// treats the vocabulary's prebuilt trie as absent.
bool use_prebuilt_l2p_route_trie();

// ---- The exact two-plus test, read at each call of the test (the
// prepared tries' switches are classify_vocab.h's).

struct CandidateDfaSwitches {
  // Default-on (phase switch rule, default on) unless noted.
  bool pair_index = true;               // QUENLOR_CLASSIFY_PAIR_INDEX
  bool force_subset_tokenizer = false;  // QUENLOR_CLASSIFY_FORCE_SUBSET_TOKENIZER, phase rule, off when unset
  std::uint64_t subset_min_split_work = 100000;  // QUENLOR_CLASSIFY_SUBSET_MIN_SPLIT_WORK, number
  std::uint64_t witness_probe_limit = 1024;      // QUENLOR_CLASSIFY_WITNESS_PROBE_LIMIT, number; 0 disables
  bool record_witnesses = false;        // QUENLOR_DUMP_TERMINAL_PATH_WITNESSES, presence
  bool early_empty_suffix = true;       // QUENLOR_CLASSIFY_EARLY_EMPTY_SUFFIX
  bool disable_sparse_empty_suffix_probe = false;  // QUENLOR_DISABLE_SPARSE_EMPTY_SUFFIX_PROBE, presence
  bool indexed_entry_bytes = true;      // QUENLOR_CLASSIFY_INDEXED_ENTRY_BYTES
  bool direct_sparse_suffix = true;     // QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX
  bool parallel_suffix = true;          // QUENLOR_PARALLEL_CLASSIFY_SUFFIX
  bool per_token_certificate = false;   // QUENLOR_CLASSIFY_PER_TOKEN_BOUNDARY_CERTIFICATE, presence
  bool single_boundary_certificate = false;  // QUENLOR_CLASSIFY_SINGLE_BOUNDARY_CERTIFICATE, presence
  bool disable_small_mask_lut = false;  // QUENLOR_CLASSIFY_DISABLE_SMALL_MASK_LUT, presence
  bool parallel_combine = false;        // QUENLOR_CLASSIFY_PARALLEL_COMBINE, presence
  bool dense_word_continuations = false;  // QUENLOR_CLASSIFY_DENSE_WORD_CONTINUATIONS, presence
  bool sparse_combine = true;           // QUENLOR_CLASSIFY_SPARSE_COMBINE
  // QUENLOR_CLASSIFY_MAX_SUFFIX_MASK_BYTES, number; 1 GiB. Dense suffix
  // storage above it makes the test decline (a profile line, no error).
  std::uint64_t max_suffix_mask_bytes = std::uint64_t{1} << 30;
};
// Numbers are read untrimmed: blanks, signs other than one leading "+",
// and values beyond 64 bits give the default.
CandidateDfaSwitches read_candidate_dfa_switches();
// QUENLOR_TERMINAL_PATH_HEURISTIC_TWO_PLUS, presence; off. Read at each
// classification: the byte-pair candidates stand for the two-plus set in
// place of the exact test.
bool terminal_path_heuristic_two_plus();

// ---- Global token-position quotient.

// QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START as set (any bytes, untrimmed);
// none. Read at each call; configured_tail_start_position
// (global_token_position.h) judges it and stops on a bad value.
std::optional<std::string> global_token_position_tail_start_text();
// QUENLOR_PROFILE_EXACT_L2P_BOUNDARY_FILTER, presence; off.
bool exact_l2p_boundary_filter_profile_enabled();
// QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES, number; 2^24.
std::uint64_t l2p_boundary_classes_max_nodes();
// QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS, number; 2^28.
std::uint64_t l2p_boundary_classes_max_cells();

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
// The production builder's state quotients, read once unless noted.
// QUENLOR_SKIP_MAX_LENGTH_PARTITIONS and QUENLOR_SKIP_L1_MAX_LENGTH_PARTITIONS
// (any bytes): comma-separated labels, each ASCII-trimmed, empty items
// dropped; partitions listed skip the max-length map.
const std::vector<std::string>& skip_max_length_for_partition();
const std::vector<std::string>& skip_l1_max_length_for_partition();
// The list rule of the two above, on a value as set.
std::vector<std::string> parse_partition_label_list(std::string_view text);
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
// digits only; 50,000).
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

// ---- Vocabulary-token equivalence (vocab_equivalence/). Rules of its own:
//   enabled switch: on when set (valid UTF-8, ASCII-trimmed, any case) to
//     anything but "", "0" or "false"; off when unset.
//   override switch: unset is no value; set (valid UTF-8, ASCII-trimmed,
//     any case), "", "0", "no", "off" or "false" is off, anything else on.
//   number: unsigned decimal with an optional leading "+" (valid UTF-8,
//     ASCII-trimmed); unset, empty, a lone sign, another character or an
//     overflow is no value.

// QUENLOR_DISABLE_TRIE_WALK, enabled switch, once: signatures per token only.
bool vocab_trie_walk_disabled();
// QUENLOR_VOCAB_UNGROUPED_BATCH, enabled switch, once: the per-token step
// is the whole batch.
bool vocab_ungrouped_batch();
// QUENLOR_VOCAB_EQUIV_ROW_CERT_DIAG, enabled switch, once: the row
// certificate line after every driver call.
bool vocab_equiv_row_cert_diag();
// QUENLOR_DISABLE_DIVERSITY_STATE_ORDER, enabled switch, each call.
bool vocab_diversity_state_order_disabled();
// QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR, override switch, each call; on
// when unset. Factoring in the automatic mode.
bool vocab_first_transition_factor_enabled();
// QUENLOR_VOCAB_EQUIV_BATCH_SIZE and
// QUENLOR_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE, numbers, each call; 0 is
// no value.
std::optional<std::uint64_t> vocab_batch_size_override();
std::optional<std::uint64_t> vocab_parallel_state_batch_size();
// QUENLOR_VOCAB_SEQUENTIAL_TRIE_WORK_MAX, number (0 allowed), each use;
// 10,000,000, or 40,000 from 32 pool threads on. The largest active
// tokens x batch states walked as one sequential trie.
std::uint64_t vocab_sequential_trie_work_max(std::uint64_t pool_threads);
// QUENLOR_VOCAB_VERIFY_TOKEN_PAIR, each call: exactly two comma-separated
// numbers (each ASCII-trimmed); none otherwise.
std::optional<std::pair<std::uint64_t, std::uint64_t>> vocab_verify_token_pair_override();
// QUENLOR_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES, enabled switch, each
// call.
bool vocab_verify_token_pair_from_final_classes();
// First-transition factoring, each call.
// QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS, number raised to
// at least 2; 2.
std::uint64_t vocab_factor_min_bucket_tokens();
// QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO, decimal (ASCII-
// trimmed); only a finite value above 0 counts.
std::optional<double> vocab_factor_max_work_ratio_override();
// QUENLOR_DISABLE_VOCAB_FIRST_TRANSITION_LITERAL_ROW_QUOTIENT, enabled switch.
bool vocab_literal_row_quotient_disabled();
// QUENLOR_VOCAB_LITERAL_ROW_QUOTIENT_MAX_WORK, number; 8,000,000.
std::uint64_t vocab_literal_row_quotient_max_work();
// QUENLOR_VOCAB_LITERAL_ROW_COARSENING_ROUNDS, number: 0 gives no
// coarsening round, anything else (unset included) one.
std::uint64_t vocab_literal_row_coarsening_rounds();
// QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS, override switch.
std::optional<bool> vocab_factor_parallel_buckets_override();
// QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE (1024; 0 never
// splits) and QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK
// (8,000,000), numbers.
std::uint64_t vocab_factor_token_chunk_size();
std::uint64_t vocab_factor_token_chunk_min_work();
// QUENLOR_PROFILE_VOCAB_FACTOR_TOKEN_SPLIT, enabled switch.
bool vocab_profile_factor_token_split();
// QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH and
// QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE, enabled switches.
bool vocab_factor_final_single_batch();
bool vocab_factor_strict_reference();
// QUENLOR_VOCAB_DENSE_TRIE_SUFFIX_DAG, override switch, once; on when
// unset. The trie walk's suffix hashing by position sweeps.
bool vocab_dense_trie_suffix_dag();
// QUENLOR_VOCAB_REUSE_DENSE_DISALLOWED_SLOTS and
// QUENLOR_VOCAB_REUSE_SINGLE_TARGET_DISALLOWED, override switches read at
// each trie-walk chunk; on when unset. The dense road refills its
// disallowed sets in place instead of copying them; hashes are the same.
bool vocab_reuse_dense_disallowed_slots();
bool vocab_reuse_single_target_disallowed();

// ---- Common-atom preclasses (vocab_equivalence/common_atom*). Presence
// switches, read at each use.
// QUENLOR_DISABLE_L2P_COMMON_ATOM_PRECLASS: no preclasses at all.
bool common_atom_preclass_disabled();
// QUENLOR_L2P_COMMON_ATOM_MAX_TOKENS, number, untrimmed, each call; 100,000
// when unset, unparsable or below 4,096.
std::uint64_t common_atom_max_tokens_setting();
// QUENLOR_COMMON_ATOM_PARALLEL_PHASED forces the phased classification,
// QUENLOR_DISABLE_COMMON_ATOM_PARALLEL_PHASED forbids it.
bool common_atom_parallel_phased_forced();
bool common_atom_parallel_phased_disabled();
// QUENLOR_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT: root semantics for every
// suffix instead of the cut ones.
bool common_atom_cut_filtered_root_disabled();
// QUENLOR_DISABLE_COMMON_ATOM_PARALLEL_GROUP: sequential grouping.
bool common_atom_parallel_group_disabled();
// QUENLOR_PROFILE_COMMON_ATOM_DETAIL: the common_atom_phased line.
bool profile_common_atom_detail();

// ---- Token-based state equivalence (equivalence_analysis/), each call.
// STATE_EQUIV_DISCOVERY_SAMPLE_SIZE (trimmed number): nothing when unset or
// not valid Unicode, 0 when unparsable.
std::optional<std::uint64_t> state_equiv_discovery_sample_size_setting();
// STATE_EQUIV_EARLY_STOP: on for exactly "1" or "true" (any ASCII case).
bool state_equiv_early_stop();
// QUENLOR_SYNTH_VOCAB_CERT_BATCH_SIZE (trimmed number); 1,000 when unset,
// unparsable or 0.
std::uint64_t synth_vocab_cert_batch_size();
// QUENLOR_PROFILE_TOKENIZER_TIMING, presence, each call: the vocabulary
// certification's accepted and rejected lines.
bool vocab_certification_profile_enabled();
// QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES, number; 4 GiB. The suffix node
// hashes one call keeps (reset states x follow contexts x token bytes x 16).
std::uint64_t state_equiv_max_suffix_hash_bytes();

// ---- Terminal interchangeability's certificates, read at each call.

// QUENLOR_TI_PARALLEL_DFA_MIN_STATES, number (0 allowed); 4096. Output
// tables and state lists from this size project on the certification pool.
std::uint64_t ti_parallel_dfa_min_states();
// QUENLOR_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE, presence; off. A DFA
// rebuilds its support quotient instead of taking the seed's.
bool ti_disable_fine_support_quotient_reuse();
// QUENLOR_TI_IDENTITY_FROM_SUPPORT_QUOTIENT (valid UTF-8, Unicode-trimmed,
// any case): off for "0" and "false", on otherwise and when unset. The
// identity map from the support quotient rather than the Moore rounds.
bool ti_identity_from_support_quotient();
// QUENLOR_TI_VALIDATE_SUPPORT_IDENTITY_MAP, presence; off. Both identity
// routes run and must agree.
bool ti_validate_support_identity_map();
// QUENLOR_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY, presence; off. The support
// partition is computed a second time by a plain refinement and compared.
bool ti_sparse_worklist_quotient_verify();
// QUENLOR_TI_SMALL_CONE_MAX_ASSIGNMENTS by `ti_env_limit`; 1,000,000. The
// complete assignments one small-cone search may check before it gives up
// without a map.
std::uint64_t ti_small_cone_max_assignments();

// ---- Combined equivalence analysis.

// QUENLOR_VOCAB_PARTITION_L2P_PRECLASS, each call: unset or not valid UTF-8
// off; trimmed "0" or "false" (any case) off; anything else, "" included,
// on. The first-transition prepartition road of the analysis entry.
bool vocab_partition_l2p_preclass();
// QUENLOR_PROFILE_L2P_TIMING or QUENLOR_PROFILE_COMPILE, presence: the
// prepartition road's profile line.
bool prepartition_profile_enabled();
// QUENLOR_SKIP_MAX_LENGTH_PARTITIONS, once: comma-separated labels, each
// trimmed, empty ones dropped; a label listed byte for byte skips the
// max-length pass.
bool skip_max_length_for_partition(std::string_view label);
// QUENLOR_L2P_REFERENCE_IDENTITY_MAPS, presence, each build: the exact
// multi-terminal stand-in keeps one TSID per raw state and reads every
// token, the road the analysis maps are compared with.
bool l2p_reference_identity_maps();
// QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES, number, each build; 384.
// Below it the stand-in reads every token from every state. Both costs grow
// with the tokens: reading 25–35 ns a token per state, the analysis 3–11 µs
// a token, so they meet at 250–370 states (c's 96 states, 81k tokens: 0.28 s
// of reading, 0.6 s of analysis; a 300-character bounded string's 928
// states: 1.9 s against 0.3 s).
std::uint64_t l2p_reference_analysis_min_states();
// The driver's off-only-for-zero rule: unset off; set, Unicode-trimmed, off
// for "", "0" and "false" (any case), on otherwise. Read at each call.
// QUENLOR_FORCE_ALL_L2P, by that rule: on, partition "p8" is analysed like
// the others.
bool force_all_l2p();

// The default-on rule: unset is on; a set value (bytes that are not UTF-8
// kept, so such a value is on) is Unicode-trimmed, ASCII-lowered and off
// for "", "0", "no", "off" and "false". Read at each call.
// QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT, QUENLOR_BOUNDARY_BORROWED_NATIVE_SEED,
// and QUENLOR_BOUNDARY_PACK_INITIAL_TSIDS by that rule; the direct identity entry is on while
// QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY, QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE
// and QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA all are.
bool boundary_certified_root_support();
bool boundary_borrowed_native_seed();
bool boundary_pack_initial_tsids();
bool boundary_direct_identity_entry();
// QUENLOR_DISABLE_L2P_GLOBAL_TOKEN_POSITION, by that rule, each build: on,
// partitions "p7" and "p8" are analysed without their token-position
// quotient.
bool l2p_global_token_position_disabled();
// ---- The NFA road of the combined equivalence analysis, read at each call.

enum class NfaAnalysisViewPolicy : std::uint8_t { Adaptive = 0, Bounded = 1, Powerset = 2 };
// "adaptive", "bounded", "powerset".
const char* nfa_analysis_view_policy_name(NfaAnalysisViewPolicy policy);
// QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW: unset gives bounded for a scoped
// initial domain or a "boundary_shard" label, else adaptive; not valid UTF-8
// adaptive; set, ASCII-trimmed and lowered: "" powerset; "auto"/"adaptive";
// "powerset", "1", "true", "on", "yes"; "bounded", "0", "false", "off",
// "no"; anything else an invariant stop naming the value.
NfaAnalysisViewPolicy nfa_analysis_view_policy(bool scoped_initial_domain, std::string_view label);
// QUENLOR_L2P_NFA_RELEVANT_POWERSET_MAX_STATES, number; 40,960 (also for 0
// or a value that does not parse).
std::uint64_t nfa_relevant_powerset_max_states();
// QUENLOR_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS, number, 0 allowed;
// 500,000, or for "p0" QUENLOR_P0_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS
// (number; 0).
std::uint64_t nfa_relevant_powerset_min_bounded_pairs(std::string_view label);
// QUENLOR_SKIP_L2P_STATE_EQUIV_PIPELINE_PARTITIONS: comma-separated labels,
// each Unicode-trimmed; a label listed byte for byte skips the pipeline.
bool skip_l2p_state_equiv_pipeline_for_partition(std::string_view label);
// QUENLOR_USE_PREBUILT_L2P_TOKEN_TRIE, the phase switch rule; on.
bool use_prebuilt_l2p_token_trie();
// QUENLOR_P0_VOCAB_FIRST, the phase switch rule; on. Read for "p0" only.
bool p0_vocab_first();
// QUENLOR_ENABLE_L2P_COMMON_ATOM_PRECLASS, the phase switch rule; on.
bool l2p_common_atom_preclass_enabled();
// QUENLOR_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE: exactly "1" or exactly
// the label (untrimmed) recomputes the plain classes and stops on a
// difference.
bool l2p_common_atom_preclass_strict_reference(std::string_view label);
// QUENLOR_DISABLE_L2P_LOCAL_SHARED_EQUIV_BASE, presence: no local shared
// base.
bool l2p_local_shared_equiv_base_disabled();
// QUENLOR_PROFILE_L2P_TIMING, QUENLOR_PROFILE_COMPILE or
// QUENLOR_PROFILE_COMPILE_SUMMARY, presence: the NFA road's view lines.
bool nfa_road_profile_enabled();
// QUENLOR_PROFILE_L2P_FIRST_BYTE_VOCAB_FACTOR, presence: the NFA road's
// report of what first-byte factoring would save.
bool profile_l2p_first_byte_vocab_factor();
// A partition selector: unset selects nothing; empty, "1" or "true" every
// partition; "0" or "false" none (trimmed, any case); else a comma list of
// labels, each trimmed and compared byte for byte.
bool l2p_partition_selector_enabled(const char* name, std::string_view label);
// QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR as a selector; unset, labels of
// at least 14 bytes beginning with "boundary_shard".
bool l2p_first_byte_vocab_factor_enabled_for_partition(std::string_view label);
// QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE, a selector: the
// plain analysis again, stopping on a difference.
bool l2p_first_byte_vocab_factor_strict_reference(std::string_view label);
// QUENLOR_STAGED_VOCAB_STATE_REFINEMENT, trimmed, "1" or the label: the
// vocabulary analysis narrows its states through the exact state classes
// of its plan's representatives.
bool staged_vocab_state_refinement(std::string_view label);
// QUENLOR_STAGED_VOCAB_STATE_REFINEMENT_STRICT_REFERENCE, the same rule:
// the plain classes again, stopping on a difference.
bool staged_vocab_state_refinement_strict_reference(std::string_view label);
// QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS, number: 2 when
// unset or unparsable, at least 2.
std::uint64_t l2p_first_byte_vocab_factor_min_bucket_tokens();

// Raises the strict-reference suppress depth of l2p_interchange.h while it
// lives: a strict-reference baseline builds under it.
struct TerminalInterchangeabilityStrictReferenceSuppress {
  TerminalInterchangeabilityStrictReferenceSuppress();
  ~TerminalInterchangeabilityStrictReferenceSuppress();
  TerminalInterchangeabilityStrictReferenceSuppress(const TerminalInterchangeabilityStrictReferenceSuppress&) = delete;
  TerminalInterchangeabilityStrictReferenceSuppress& operator=(const TerminalInterchangeabilityStrictReferenceSuppress&) = delete;
};

// ---- Terminal interchangeability's discovery rounds, read at each call.

// QUENLOR_TI_EXACT_PAIR_FALLBACK (valid UTF-8, Unicode-trimmed, any case):
// nothing when unset; set, on for "", "1" and "true", off otherwise.
std::optional<bool> ti_exact_pair_fallback();
// QUENLOR_TI_PARALLEL_MIN_MEMBERS, number; 256. Members of one
// representative certified in parallel from this many on.
std::uint64_t ti_parallel_min_members();
// QUENLOR_TI_ALL_PAIRS_BATCH_MIN and _MAX, numbers; 16 and 96. The
// leftover sizes that switch a group to the all-pairs batch.
std::uint64_t ti_all_pairs_batch_min();
std::uint64_t ti_all_pairs_batch_max();
// QUENLOR_TI_SUPPORT_QUOTIENT_FALLBACK, as the exact pair fallback: unset
// lets the two limits decide; on always passes the gate, off always skips.
std::optional<bool> ti_support_quotient_fallback();
// QUENLOR_TI_SUPPORT_QUOTIENT_MAX_STATES and _MAX_EDGES, numbers; 16384 and
// 300000. The largest topology (states with the dead one, edges) the
// round certifies on.
std::uint64_t ti_support_quotient_max_states();
std::uint64_t ti_support_quotient_max_edges();

// ---- Terminal interchangeability in the multi-terminal build, each call.

// QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY, the default-on rule; on. The
// multi-terminal build of a partition folds interchangeable terminals.
bool l2p_terminal_interchangeability_enabled();
// QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE (valid UTF-8,
// Unicode-trimmed, any case): off when unset, "", "0" or "false", on
// otherwise. Each partition that folds terminals is also built without
// them and the two compared.
bool l2p_terminal_interchangeability_strict_reference_switch();
// QUENLOR_TI_MAX_EXPANDED_STATES, number; 10,000,000. A partition whose
// expanded DWA would have more states is built without interchangeability.
std::uint64_t ti_max_expanded_states();

// ---- Terminal interchangeability's batch stages, read at each call.

// QUENLOR_TI_PETAL_BATCH (valid UTF-8, Unicode-trimmed, any case): on when
// unset, "", "1" or "true", off otherwise ("on" and "yes" included). Off
// skips the raw small-cone, direct petal and generic-cone petal batches.
bool ti_petal_batch();
// QUENLOR_DISABLE_TI_RAW_SMALL_BATCH, presence; off. Skips the raw
// small-cone batch.
bool ti_disable_raw_small_batch();
// QUENLOR_TI_RAW_SMALL_CONE_MAX_STATES, number; 8. The largest raw cone the
// small-cone batch searches (the search is exponential in it).
std::uint64_t ti_raw_small_cone_max_states();
// QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS, number; 64. The smallest group
// the direct petal batch certifies in one step.
std::uint64_t ti_direct_batch_min_terminals();
// QUENLOR_TI_PARALLEL_PETAL_MIN_TERMINALS, number; 64. Groups from this
// size compute their members' cones on the certification pool.
std::uint64_t ti_parallel_petal_min_terminals();
// QUENLOR_DUMP_TI_CONE_COMPONENTS, presence; off. The rounds' dump lines on
// their candidate groups and the cones of their classes.
bool dump_ti_cone_components();

// ---- L2P cost cut and the speculative p2 worker, read at each call.

// QUENLOR_L2P_COST_MAX_PARTITIONS, number; 65,536. More buckets than this is
// a resource-limit error.
std::uint64_t l2p_cost_max_partitions();
// The automatic choice's limits, untrimmed numbers:
// QUENLOR_L2P_AUTO_MIN_GRAMMAR_TERMINALS 12 (0 kept),
// QUENLOR_L2P_AUTO_SECOND_LARGEST_LIMIT 12000 (0 is the default),
// QUENLOR_L2P_AUTO_MAX_ESTIMATED_L2P_TERMINALS 7 (0 is the default),
// QUENLOR_L2P_AUTO_MIN_ESTIMATED_L2P_TERMINALS 6 (0 kept).
std::uint64_t l2p_auto_min_grammar_terminals();
std::uint64_t l2p_auto_second_largest_limit();
std::uint64_t l2p_auto_max_estimated_l2p_terminals();
std::uint64_t l2p_auto_min_estimated_l2p_terminals();
// QUENLOR_DEBUG_SCOPED_FORCE_FULL_VOCAB, presence; off. A scoped cut is the
// whole vocabulary.
bool debug_scoped_force_full_vocab();
// QUENLOR_SPECULATIVE_P2_L2P, presence; off. Partition "p2" takes the
// speculative road.
bool speculative_p2_l2p();
// QUENLOR_SPECULATIVE_P2_STRICT_REFERENCE, presence; off. Each speculative
// call also builds the plain result and compares the two.
bool speculative_p2_strict_reference();
// QUENLOR_SPECULATIVE_P2_POOL_THREADS: valid UTF-8, untrimmed, an unsigned
// decimal with an optional "+"; nothing when unset, unparsable or 0.
std::optional<std::uint64_t> speculative_p2_pool_threads();

// Classification vocabulary preparation, all presence; off.
// QUENLOR_DISABLE_PREPARE_COMMON_ATOM_SUFFIX_INDEX skips the common-atom
// suffix index and wins over QUENLOR_PREPARE_COMMON_ATOM_SUFFIX_INDEX,
// which prepares it for a vocabulary of any size.
bool prepare_common_atom_suffix_index_disabled();
bool prepare_common_atom_suffix_index_forced();
// QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE: no split tries are built,
// and the exact classification reads no suffix trie.
bool classify_prepared_suffix_trie_disabled();
// QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE: the exact classification also
// reads the prefix trie.
bool classify_prepared_prefix_trie_enabled();
// QUENLOR_PROFILE_REGULAR_PARTITION_BUILD, presence; off. The build lines
// of the built-in partition's Unicode atoms, rules and rule tokenizer.
bool profile_regular_partition_build();

// ---- Branch-active state map and the projected fast path's limit.

// QUENLOR_BRANCH_ACTIVE_STATE_MAP, at each call: on unless set to "", "0"
// or "false" (valid UTF-8, Unicode-trimmed, any case); "no" and "off" keep
// it on.
bool branch_active_state_map_enabled();
// QUENLOR_BRANCH_ACTIVE_STATE_MAP_FILTER, at each call: the untrimmed value
// (valid UTF-8) or nothing.
std::optional<std::string> branch_active_state_map_filter();
// QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE, at each call: exactly
// "structural", "stable" or "kbounded"; unset (or not UTF-8) "stable". Any
// other value stops with "invalid QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE=
// {quoted}; expected structural, stable, or kbounded".
BranchActiveStateMapMode branch_active_state_map_mode();
// QUENLOR_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS, number, once; 16384. The
// most tokenizer-state classes the projected single-terminal fast path
// takes.
std::uint64_t fast_projected_l1_id_map_max_tsids();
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

// ---- Scoped partition builds.

// QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS or
// QUENLOR_DISABLE_BOUNDARY_PARTITION_PREFIX_SEEDS, presence, at each build:
// a crossing-only scope's partitions keep the scope's whole domain.
bool boundary_prefix_seeds_disabled();

}  // namespace quenlor::terminal_dwa
