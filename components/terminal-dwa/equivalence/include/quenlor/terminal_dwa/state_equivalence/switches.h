// Environment switches and limits of tokenizer-state and vocabulary-token
// equivalence.
//
// Two values, each filled by its read(), the only places the room reads the
// environment, so a test or a caller may change a variable between two
// calls; code below an entry takes the value. Each field names its
// variable, its value rule (quenlor/invariant/env.h) and its default.
//   StateEquivalenceSettings: the pass pipelines, the bounded and
//     restricted-observation passes, the NFA state map, the token-based
//     classes and the vocabulary certification; read at the top of each
//     entry other rooms call (a pipeline's resolution, a pass, a token-based
//     classification, a certification).
//   VocabEquivalenceSettings (vocab_equivalence/): read where a
//     classification (the driver) or a common-atom preclass search starts.
//
// Rules of vocabulary-token equivalence:
//   enabled switch: on when set (valid UTF-8, ASCII-trimmed, any case) to
//     anything but "", "0" or "false"; off when unset.
//   override switch: unset is no value; set (valid UTF-8, ASCII-trimmed,
//     any case), "", "0", "no", "off" or "false" is off, anything else on.
//   number: unsigned decimal with an optional leading "+" (valid UTF-8,
//     ASCII-trimmed); unset, empty, a lone sign, another character or an
//     overflow is no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

enum class RefineMode : std::uint8_t { Sorted, Interned, Auto };

struct StateEquivalenceSettings {
  // The pass lists of the L2P and the global builds:
  // QUENLOR_L2P_STATE_EQUIV_PASSES or QUENLOR_GLOBAL_STATE_EQUIV_PASSES when
  // set, else QUENLOR_STATE_EQUIV_PASSES, as set (valid UTF-8, Unicode white
  // space trimmed, case kept), split at every comma (empty items kept), each
  // item trimmed of Unicode white space; no item for an empty text; none
  // when neither is set. The resolution (state_equivalence/pipeline.h)
  // judges the items' spellings.
  std::optional<std::vector<std::string>> l2p_pass_list;
  std::optional<std::vector<std::string>> global_pass_list;

  // QUENLOR_MAX_LENGTH_REFINE_MODE (valid UTF-8, ASCII-trimmed, any case):
  // "sorted", "interned", else automatic.
  RefineMode refine_mode = RefineMode::Auto;
  // QUENLOR_MAX_LENGTH_SINGLETON_PRUNING (Unicode-trimmed, any case): off
  // only for "0" or "false". Large views skip singleton blocks.
  bool max_length_singleton_pruning = true;
  // QUENLOR_DISABLE_INCREMENTAL_KBOUNDED_REFINE, presence; off. The bounded
  // classes run every iteration over the whole view instead of turning
  // incremental after the first 16.
  bool incremental_kbounded_refine_disabled = false;

  // QUENLOR_PROFILE_L2P_DETAIL, presence; off. The raw restricted-
  // observation labels line.
  bool profile_l2p_detail = false;
  // QUENLOR_PROFILE_L2P_TIMING, presence; off (the core's reader). The raw
  // restricted observation's timing line.
  bool profile_l2p_timing = false;
  // QUENLOR_RAW_RESTRICTED_SIGNATURE_REFINE, presence; off. The raw
  // restricted-observation pass refines by signature rounds, not Hopcroft.
  bool raw_restricted_signature_refine = false;
  // QUENLOR_RESTRICTED_OBSERVATION_SIGNATURE_ROUNDS, presence; off. The view
  // variant refines by signature rounds (the reference) instead of
  // Hopcroft; both give one partition, numbered alike.
  bool restricted_observation_signature_rounds = false;
  // QUENLOR_DISABLE_NFA_WORKLIST_BY_CONFIGURATION, presence; off. The NFA
  // worklist refines one node per candidate configuration (candidates of
  // one configuration and class never part) instead of every candidate.
  bool nfa_worklist_per_candidate = false;
  // QUENLOR_NFA_STATE_MAP_MAX_CONFIGURATIONS, number; 4,194,304.
  // Configurations the NFA state map may intern before it keeps the map it
  // was given.
  std::uint64_t nfa_state_map_max_configurations = 4194304;

  // ---- Token-based state equivalence (equivalence_analysis/).
  // QUENLOR_DISABLE_ORDERED_TOKEN_DEDUP, presence; off. Token deduplication
  // by byte class takes the road by position (128-bit fingerprints, then a
  // renumbering) even when the lexical order lists every token.
  bool ordered_token_dedup_disabled = false;
  // STATE_EQUIV_DISCOVERY_SAMPLE_SIZE (trimmed number): nothing when unset
  // or not valid Unicode, 0 when unparsable.
  std::optional<std::uint64_t> discovery_sample_size;
  // STATE_EQUIV_EARLY_STOP: on for exactly "1" or "true" (any ASCII case).
  bool early_stop = false;
  // QUENLOR_SYNTH_VOCAB_CERT_BATCH_SIZE (trimmed number); 1,000 when unset,
  // unparsable or 0.
  std::uint64_t synth_vocab_cert_batch_size = 1000;
  // QUENLOR_PROFILE_TOKENIZER_TIMING, presence; off. The vocabulary
  // certification's accepted and rejected lines.
  bool vocab_certification_profile = false;
  // QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES, number; 4 GiB. The suffix
  // node hashes one call keeps (reset states x follow contexts x token
  // bytes x 16).
  std::uint64_t max_suffix_hash_bytes = std::uint64_t{4} << 30;

  static StateEquivalenceSettings read();
};

struct VocabEquivalenceSettings {
  // QUENLOR_DISABLE_TRIE_WALK, enabled switch: signatures per token only.
  bool trie_walk_disabled = false;
  // QUENLOR_VOCAB_UNGROUPED_BATCH, enabled switch: the per-token step is the
  // whole batch.
  bool ungrouped_batch = false;
  // QUENLOR_VOCAB_EQUIV_ROW_CERT_DIAG, enabled switch: the row certificate
  // line after every driver call.
  bool row_cert_diag = false;
  // QUENLOR_DISABLE_DIVERSITY_STATE_ORDER, enabled switch.
  bool diversity_state_order_disabled = false;
  // QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR, override switch; on when unset.
  // Factoring in the automatic mode.
  bool first_transition_factor_enabled = true;
  // QUENLOR_VOCAB_EQUIV_BATCH_SIZE and
  // QUENLOR_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE, numbers; 0 is no value.
  std::optional<std::uint64_t> batch_size_override;
  std::optional<std::uint64_t> parallel_state_batch_size;
  // QUENLOR_VOCAB_SEQUENTIAL_TRIE_WORK_MAX, number (0 allowed); nothing set
  // gives 10,000,000, or 40,000 from 32 pool threads on. The largest active
  // tokens x batch states walked as one sequential trie.
  std::optional<std::uint64_t> sequential_trie_work_max_set;
  std::uint64_t sequential_trie_work_max(std::uint64_t pool_threads) const {
    return sequential_trie_work_max_set.value_or(pool_threads >= 32 ? 40000 : 10000000);
  }
  // QUENLOR_VOCAB_VERIFY_TOKEN_PAIR: exactly two comma-separated numbers
  // (each ASCII-trimmed); none otherwise.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> verify_token_pair;
  // QUENLOR_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES, enabled switch.
  bool verify_token_pair_from_final_classes = false;

  // ---- First-transition factoring.
  // QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS, number raised
  // to at least 2; 2.
  std::uint64_t factor_min_bucket_tokens = 2;
  // QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO, decimal (ASCII-
  // trimmed); only a finite value above 0 counts.
  std::optional<double> factor_max_work_ratio;
  // QUENLOR_DISABLE_VOCAB_FIRST_TRANSITION_LITERAL_ROW_QUOTIENT, enabled
  // switch.
  bool literal_row_quotient_disabled = false;
  // QUENLOR_VOCAB_LITERAL_ROW_QUOTIENT_MAX_WORK, number; 8,000,000.
  std::uint64_t literal_row_quotient_max_work = 8000000;
  // QUENLOR_VOCAB_LITERAL_ROW_COARSENING_ROUNDS, number: 0 gives no
  // coarsening round, anything else (unset included) one.
  std::uint64_t literal_row_coarsening_rounds = 1;
  // QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS, override switch.
  std::optional<bool> factor_parallel_buckets;
  // QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE (1024; 0 never
  // splits) and QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK
  // (8,000,000), numbers.
  std::uint64_t factor_token_chunk_size = 1024;
  std::uint64_t factor_token_chunk_min_work = 8000000;
  // QUENLOR_PROFILE_VOCAB_FACTOR_TOKEN_SPLIT, enabled switch.
  bool profile_factor_token_split = false;
  // QUENLOR_VOCAB_BOUNDED_ROW_QUOTIENT, override switch. Unset, the
  // first-transition plan walks one target per block of states that read
  // every short remainder alike where finding the blocks costs at most
  // about a third of the walk; off never, on always. The signatures are
  // the same either way.
  std::optional<bool> bounded_row_quotient;
  // QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH and
  // QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE, enabled switches.
  bool factor_final_single_batch = false;
  bool factor_strict_reference = false;

  // ---- Trie walk.
  // QUENLOR_VOCAB_DENSE_TRIE_SUFFIX_DAG, override switch; on when unset.
  // The trie walk's suffix hashing by position sweeps.
  bool dense_trie_suffix_dag = true;
  // QUENLOR_VOCAB_REUSE_DENSE_DISALLOWED_SLOTS and
  // QUENLOR_VOCAB_REUSE_SINGLE_TARGET_DISALLOWED, override switches; on when
  // unset. The dense road refills its disallowed sets in place instead of
  // copying them; hashes are the same.
  bool reuse_dense_disallowed_slots = true;
  bool reuse_single_target_disallowed = true;

  // ---- Common-atom preclasses (vocab_equivalence/common_atom*), presence
  // switches but the limit.
  // QUENLOR_DISABLE_L2P_COMMON_ATOM_PRECLASS: no preclasses at all.
  bool common_atom_preclass_disabled = false;
  // QUENLOR_L2P_COMMON_ATOM_MAX_TOKENS, number, untrimmed; 100,000 when
  // unset, unparsable or below 4,096.
  std::uint64_t common_atom_max_tokens = 100000;
  // QUENLOR_COMMON_ATOM_PARALLEL_PHASED forces the phased classification,
  // QUENLOR_DISABLE_COMMON_ATOM_PARALLEL_PHASED forbids it.
  bool common_atom_parallel_phased_forced = false;
  bool common_atom_parallel_phased_disabled = false;
  // QUENLOR_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT: root semantics for every
  // suffix instead of the cut ones.
  bool common_atom_cut_filtered_root_disabled = false;
  // QUENLOR_DISABLE_COMMON_ATOM_PARALLEL_GROUP: sequential grouping.
  bool common_atom_parallel_group_disabled = false;
  // QUENLOR_DISABLE_COMMON_ATOM_CLASS_READING: classify token bytes, not
  // their distinct strings of trace-machine byte classes.
  bool common_atom_class_reading_disabled = false;
  // QUENLOR_PROFILE_COMMON_ATOM_DETAIL: the common_atom_phased line.
  bool profile_common_atom_detail = false;

  static VocabEquivalenceSettings read();
};

}  // namespace quenlor::terminal_dwa
