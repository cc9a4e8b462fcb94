// Environment switches and limits of the L2P build and its combined
// equivalence analysis.
//
// One value, filled by read(), the only place the room reads the
// environment: where a partition build starts (the partitions room keeps it
// in its build's settings and passes it to the classification, the routing
// and the L2P build), or at the top of each function other rooms (or the
// room's tests) enter by without one (a terminal-path classification, the
// vocabulary's preparation and its prepared tries, an L2P reference or
// multi-terminal build, an analysis, the cost cut), so a test or a caller
// may change a variable between two builds. Code below an entry takes the
// value. Each
// field names its variable, its value rule (quenlor/invariant/env.h) and its
// default. Rules that judge a partition's label keep the variable's text and
// judge it at use, so a bad value stops where it stopped before. The rules
// the rooms share, and the entries several rooms read, are in
// quenlor/terminal_dwa/settings.h.
#pragma once

#include "quenlor/lexer/settings.h"
#include "quenlor/terminal_dwa/native_boundary/policy.h"
#include "quenlor/terminal_dwa/settings.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

// The exact two-plus test's switches (the prepared tries' are the
// vocabulary preparation's fields below).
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
  // Numbers are read untrimmed: blanks, signs other than one leading "+",
  // and values beyond 64 bits give the default.
  std::uint64_t max_suffix_mask_bytes = std::uint64_t{1} << 30;
};

enum class NfaAnalysisViewPolicy : std::uint8_t { Adaptive = 0, Bounded = 1, Powerset = 2 };

// "adaptive", "bounded", "powerset".
const char* nfa_analysis_view_policy_name(NfaAnalysisViewPolicy policy);

// A partition selector's rule on its variable's text (valid UTF-8,
// Unicode-trimmed, untrimmed inside): unset selects nothing; empty, "1" or
// "true" every partition; "0" or "false" none (any case); else a comma list
// of labels, each trimmed and compared byte for byte.
bool partition_selector_selects(const std::optional<std::string>& text, std::string_view label);

struct L2pSettings {
  // ---- Terminal paths and L2P routing.

  // QUENLOR_TERMINAL_PATH_STRICT_REFERENCE, presence; off.
  bool terminal_path_strict_reference = false;
  // QUENLOR_DUMP_TERMINAL_PATH_WITNESSES as set (valid UTF-8, untrimmed);
  // none. "1" dumps every partition's witnesses, a label that partition's.
  std::optional<std::string> terminal_path_witness_dump;
  // QUENLOR_EXACT_L2P_BOUNDARY_STRICT_REFERENCE, presence; off.
  bool exact_l2p_boundary_strict_reference = false;
  // QUENLOR_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE, presence; off. The
  // fused terminal-path reference is checked against the bounded-view one.
  bool terminal_path_fused_nfa_strict_reference = false;
  // QUENLOR_USE_PREBUILT_L2P_ROUTE_TRIE: trimmed, "0" or "false" (ASCII case
  // ignored) is off, anything else or unset on. Off treats the vocabulary's
  // prebuilt trie as absent.
  bool use_prebuilt_l2p_route_trie = true;
  // The exact two-plus test.
  CandidateDfaSwitches candidate_dfa;
  // QUENLOR_TERMINAL_PATH_HEURISTIC_TWO_PLUS, presence; off. The byte-pair
  // candidates stand for the two-plus set in place of the exact test.
  bool terminal_path_heuristic_two_plus = false;
  // QUENLOR_CLASSIFY_FINITE_FOLLOWER_EMPTY: on when set to a value that is
  // neither "0" nor "false" after trimming (case ignored). The finite-follower
  // certificate may then settle the two-plus set.
  bool classify_finite_follower_empty = false;
  // QUENLOR_L2P_MAX_TOKENIZER_STATES, number; 131,072. The static road's
  // tables and analyses, and the vocabulary partition's, read every
  // tokenizer state, several with every token: a tokenizer above this many
  // states is refused once built, as soon as its size is known, or, in a
  // partition compile, as soon as one lexer partition's automaton alone
  // passes it (the real schemas' largest has under 20,000 on the static road
  // and about 111,000 in a partition compile; a 330,000-state one took 30 s
  // and 4.5 GB). The compile reads it once, through
  // static_tokenizer_max_states() (terminal_paths.h), into its tokenizer
  // settings, so this table holds no copy.

  // ---- Global token-position quotient.

  // QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START as set (any bytes, untrimmed);
  // none. configured_tail_start_position (global_token_position.h) judges
  // it and stops on a bad value.
  std::optional<std::string> global_token_position_tail_start_text;
  // QUENLOR_PROFILE_EXACT_L2P_BOUNDARY_FILTER, presence; off.
  bool exact_l2p_boundary_filter_profile = false;
  // QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES, number; 2^24.
  std::uint64_t boundary_classes_max_nodes = std::uint64_t{1} << 24;
  // QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS, number; 2^28.
  std::uint64_t boundary_classes_max_cells = std::uint64_t{1} << 28;

  // ---- Combined equivalence analysis.

  // QUENLOR_VOCAB_PARTITION_L2P_PRECLASS: unset or not valid UTF-8 off;
  // trimmed "0" or "false" (any case) off; anything else, "" included, on.
  // The first-transition prepartition road of the analysis entry.
  bool vocab_partition_l2p_preclass = false;
  // QUENLOR_PROFILE_L2P_TIMING or QUENLOR_PROFILE_COMPILE, presence: the
  // prepartition road's profile line.
  bool prepartition_profile = false;
  // QUENLOR_L2P_REFERENCE_IDENTITY_MAPS, presence: the exact multi-terminal
  // stand-in keeps one TSID per raw state and reads every token, the road
  // the analysis maps are compared with.
  bool reference_identity_maps = false;
  // QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES, number; 384. Below it the
  // stand-in reads every token from every state. Both costs grow with the
  // tokens: reading 25–35 ns a token per state, the analysis 3–11 µs a
  // token, so they meet at 250–370 states (c's 96 states, 81k tokens: 0.28 s
  // of reading, 0.6 s of analysis; a 300-character bounded string's 928
  // states: 1.9 s against 0.3 s).
  std::uint64_t reference_analysis_min_states = 384;
  // QUENLOR_L2P_REFERENCE_LONE_CLASSES_MIN_BYTES, number; 4096. The stand-in
  // classes the lone states its tokens' first bytes reach only when the
  // tokens walk at least this many bytes per tokenizer state from them (0:
  // always); the outcomes are the same either way.
  std::uint64_t reference_lone_classes_min_bytes = 4096;
  // The token reader's bounds. A token of L bytes over k overlapping one-byte
  // terminals has about k^L readings: a Kubernetes manifest reads a 3-byte
  // token 4,320 ways, so the first bound sits well above that and still stops
  // the exponential shapes (2 such terminals from 17 bytes on, 17 from 4)
  // before their words are spelt.
  // QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN, number; 2^16.
  std::uint64_t reference_max_readings_per_token = std::uint64_t{1} << 16;
  // QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN, number; 2^24.
  std::uint64_t reference_max_labels_per_token = std::uint64_t{1} << 24;
  // QUENLOR_L2P_REFERENCE_MAX_PAIRS, number; 2^28.
  std::uint64_t reference_max_pairs = std::uint64_t{1} << 28;
  // QUENLOR_L2P_REFERENCE_MAX_WORDS, number; 2^19. The distinct words the
  // tokens read (the label trie's), counted as each list is read: keyword
  // alternations whose tokens run keywords together read a few tokens as
  // millions of words, several GiB once in the trie, while the largest
  // reference of real schemas holds about 6,000. Reading up to 2^20 of
  // them already took a 1,333-keyword grammar past a 4 GiB address space.
  std::uint64_t reference_max_words = std::uint64_t{1} << 19;
  // The driver's off-only-for-zero rule: unset off; set, Unicode-trimmed,
  // off for "", "0" and "false" (any case), on otherwise.
  // QUENLOR_FORCE_ALL_L2P, by that rule: on, partition "p8" is analysed like
  // the others.
  bool force_all_l2p = false;
  // QUENLOR_DISABLE_L2P_GLOBAL_TOKEN_POSITION, by that rule: on, partitions
  // "p7" and "p8" are analysed without their token-position quotient.
  bool global_token_position_disabled = false;

  // ---- The NFA road of the combined equivalence analysis.

  // QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW: whether set, and its text (valid
  // UTF-8, ASCII-trimmed and lowered), judged by nfa_analysis_view_policy.
  bool nfa_view_set = false;
  std::optional<std::string> nfa_view_text;
  // QUENLOR_L2P_NFA_RELEVANT_POWERSET_MAX_STATES, number; 40,960 (also for 0
  // or a value that does not parse).
  std::uint64_t nfa_relevant_powerset_max_states = 40960;
  // QUENLOR_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS, number (untrimmed),
  // 0 allowed; else 500,000, or for "p0"
  // QUENLOR_P0_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS (number; 0).
  std::optional<std::uint64_t> nfa_min_bounded_pairs_set;
  std::uint64_t p0_nfa_min_bounded_pairs = 0;
  // QUENLOR_SKIP_L2P_STATE_EQUIV_PIPELINE_PARTITIONS as set: comma-separated
  // labels, each Unicode-trimmed; a label listed byte for byte skips the
  // pipeline.
  std::optional<std::string> skip_state_equiv_pipeline_partitions;
  // QUENLOR_USE_PREBUILT_L2P_TOKEN_TRIE, the phase switch rule; on.
  bool use_prebuilt_l2p_token_trie = true;
  // QUENLOR_P0_VOCAB_FIRST, the phase switch rule; on. Asked for "p0" only.
  bool p0_vocab_first = true;
  // QUENLOR_ENABLE_L2P_COMMON_ATOM_PRECLASS, the phase switch rule; on.
  bool common_atom_preclass = true;
  // QUENLOR_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE as set: exactly "1" or
  // exactly the label (untrimmed) recomputes the plain classes and stops on
  // a difference.
  std::optional<std::string> common_atom_preclass_strict_reference_text;
  // QUENLOR_DISABLE_L2P_LOCAL_SHARED_EQUIV_BASE, presence: no local shared
  // base.
  bool local_shared_equiv_base_disabled = false;
  // QUENLOR_PROFILE_L2P_TIMING, QUENLOR_PROFILE_COMPILE or
  // QUENLOR_PROFILE_COMPILE_SUMMARY, presence: the NFA road's view lines.
  bool nfa_road_profile = false;
  // QUENLOR_PROFILE_L2P_FIRST_BYTE_VOCAB_FACTOR, presence: the NFA road's
  // report of what first-byte factoring would save.
  bool profile_first_byte_vocab_factor = false;
  // QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR, whether set and its text as
  // a selector; unset, labels of at least 14 bytes beginning with
  // "boundary_shard".
  bool first_byte_vocab_factor_set = false;
  std::optional<std::string> first_byte_vocab_factor_text;
  // QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE, a selector: the
  // plain analysis again, stopping on a difference.
  std::optional<std::string> first_byte_vocab_factor_strict_reference_text;
  // QUENLOR_STAGED_VOCAB_STATE_REFINEMENT (valid UTF-8, Unicode-trimmed),
  // "1" or the label: the vocabulary analysis narrows its states through the
  // exact state classes of its plan's representatives.
  std::optional<std::string> staged_vocab_state_refinement_text;
  // QUENLOR_STAGED_VOCAB_STATE_REFINEMENT_STRICT_REFERENCE, the same rule:
  // the plain classes again, stopping on a difference.
  std::optional<std::string> staged_vocab_state_refinement_strict_reference_text;
  // QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS, number: 2 when
  // unset or unparsable, at least 2.
  std::uint64_t first_byte_vocab_factor_min_bucket_tokens = 2;

  // ---- Terminal interchangeability in the multi-terminal build.

  // QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY, the default-on rule; on. The
  // multi-terminal build of a partition folds interchangeable terminals.
  bool terminal_interchangeability = true;
  // QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE (valid UTF-8,
  // Unicode-trimmed, any case): off when unset, "", "0" or "false", on
  // otherwise. Each partition that folds terminals is also built without
  // them and the two compared.
  bool terminal_interchangeability_strict_reference_switch = false;
  // QUENLOR_TI_MAX_EXPANDED_STATES, number; 10,000,000. A partition whose
  // expanded DWA would have more states is built without interchangeability.
  std::uint64_t ti_max_expanded_states = 10'000'000;

  // ---- L2P cost cut and the vocabulary's preparation.

  // QUENLOR_L2P_COST_MAX_PARTITIONS, number; 65,536. More buckets than this
  // is a resource-limit error.
  std::uint64_t cost_max_partitions = 65536;
  // Classification vocabulary preparation, all presence; off.
  // QUENLOR_DISABLE_PREPARE_COMMON_ATOM_SUFFIX_INDEX skips the common-atom
  // suffix index and wins over QUENLOR_PREPARE_COMMON_ATOM_SUFFIX_INDEX,
  // which prepares it for a vocabulary of any size.
  bool prepare_common_atom_suffix_index_disabled = false;
  bool prepare_common_atom_suffix_index_forced = false;
  // QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE: no split tries are built,
  // and the exact classification reads no suffix trie.
  bool classify_prepared_suffix_trie_disabled = false;
  // QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE: the exact classification also
  // reads the prefix trie.
  bool classify_prepared_prefix_trie = false;

  // ---- The rules on a partition's label.

  // Unset gives bounded for a scoped initial domain or a "boundary_shard"
  // label, else adaptive; not valid UTF-8 adaptive; set: "" powerset;
  // "auto"/"adaptive"; "powerset", "1", "true", "on", "yes"; "bounded", "0",
  // "false", "off", "no"; anything else an invariant stop naming the value.
  NfaAnalysisViewPolicy nfa_analysis_view_policy(bool scoped_initial_domain, std::string_view label) const;
  std::uint64_t nfa_relevant_powerset_min_bounded_pairs(std::string_view label) const;
  bool skip_state_equiv_pipeline_for_partition(std::string_view label) const;
  bool common_atom_preclass_strict_reference(std::string_view label) const;
  bool first_byte_vocab_factor_for_partition(std::string_view label) const;
  bool first_byte_vocab_factor_strict_reference(std::string_view label) const;
  bool staged_vocab_state_refinement(std::string_view label) const;
  bool staged_vocab_state_refinement_strict_reference(std::string_view label) const;

  // ---- The rooms the L2P build enters, read with this value.

  // The interchange room's value, for the discovery context the build opens.
  InterchangeSettings interchange;
  // The native boundary road's switches (read_native_switches), for the
  // reference build.
  native_boundary::NativeSwitches native;
  // The core's value, for the flat tables of the subset tokenizers the
  // terminal-path classification compiles.
  CoreSettings core;
  // The lexer's value, for the subset tokenizers the terminal-path
  // classification compiles (one per partition).
  lexer::Settings lexer;

  static L2pSettings read();
  // The same, around a lexer value the caller has read already.
  static L2pSettings read(lexer::Settings lexer);
};

// Raises the strict-reference suppress depth of l2p_interchange.h while it
// lives: a strict-reference baseline builds under it.
struct TerminalInterchangeabilityStrictReferenceSuppress {
  TerminalInterchangeabilityStrictReferenceSuppress();
  ~TerminalInterchangeabilityStrictReferenceSuppress();
  TerminalInterchangeabilityStrictReferenceSuppress(const TerminalInterchangeabilityStrictReferenceSuppress&) = delete;
  TerminalInterchangeabilityStrictReferenceSuppress& operator=(const TerminalInterchangeabilityStrictReferenceSuppress&) = delete;
};

}  // namespace quenlor::terminal_dwa
