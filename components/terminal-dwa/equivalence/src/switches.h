// Environment switches and limits of tokenizer-state and vocabulary-token
// equivalence.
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

// ---- Vocabulary partition.

// The state-equivalence pass lists of the L2P and the global builds:
// QUENLOR_L2P_STATE_EQUIV_PASSES or QUENLOR_GLOBAL_STATE_EQUIV_PASSES when
// set, else QUENLOR_STATE_EQUIV_PASSES, as set (valid UTF-8, Unicode white
// space trimmed, case kept), split at every comma (empty items kept), each
// item trimmed of Unicode white space; no item for an empty text; none when
// neither is set. Read at each resolution (state_equivalence/pipeline.h),
// which judges the items' spellings.
std::optional<std::vector<std::string>> l2p_state_equivalence_pass_list();
std::optional<std::vector<std::string>> global_state_equivalence_pass_list();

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

}  // namespace quenlor::terminal_dwa
