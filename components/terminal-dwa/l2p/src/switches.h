// Environment switches and limits of the L2P build and its combined
// equivalence analysis.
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

// ---- Combined equivalence analysis.

// QUENLOR_VOCAB_PARTITION_L2P_PRECLASS, each call: unset or not valid UTF-8
// off; trimmed "0" or "false" (any case) off; anything else, "" included,
// on. The first-transition prepartition road of the analysis entry.
bool vocab_partition_l2p_preclass();

// QUENLOR_PROFILE_L2P_TIMING or QUENLOR_PROFILE_COMPILE, presence: the
// prepartition road's profile line.
bool prepartition_profile_enabled();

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

// ---- L2P cost cut and the speculative p2 worker, read at each call.

// QUENLOR_L2P_COST_MAX_PARTITIONS, number; 65,536. More buckets than this is
// a resource-limit error.
std::uint64_t l2p_cost_max_partitions();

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

}  // namespace quenlor::terminal_dwa
