// Environment switches and limits of vocabulary-token equivalence
// (vocab_equivalence/).
//
// One value, filled by read(), the only place vocabulary-token equivalence
// reads the environment: where a classification (the driver) or a
// common-atom preclass search starts, so a test or a caller may change a
// variable between two calls. Code below takes the value. Each field names
// its variable, its value rule (quenlor/invariant/env.h) and its default.
//
// Rules of its own:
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
#include <utility>

namespace quenlor::terminal_dwa {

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
  // QUENLOR_PROFILE_COMMON_ATOM_DETAIL: the common_atom_phased line.
  bool profile_common_atom_detail = false;

  static VocabEquivalenceSettings read();
};

}  // namespace quenlor::terminal_dwa
