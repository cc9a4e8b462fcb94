// The combined equivalence analysis of one vocabulary partition: which
// tokenizer states and which vocabulary tokens behave alike, as one
// `InternalIdMap` with statistics and timings, so that terminal DWAs are
// built over classes instead of raw ids.
//
// Two states share a class only when every token gives them the same
// trellis node (end state or death, the last match of every group, the rest
// read from the reset state under each follow context); two tokens share a
// class only when their observations agree from every analysed state.
//
// `analyze_equivalences_with_group_filter` either takes the cheap
// first-transition prepartition road (vocabulary classes only; selected by
// QUENLOR_VOCAB_PARTITION_L2P_PRECLASS) or runs the driver;
// `analyze_vocab_equivalences_with_group_filter` always runs the driver with
// the vocabulary-only flag. The driver serves epsilon-free tokenizers by
// the general road: a flat view, the state-equivalence pipeline, its
// quotient when the pipeline's partition is a relevant-byte congruence, then
// vocabulary and exact state classes in an order chosen by size. A tokenizer
// with epsilon moves takes the NFA road: the pipeline over the raw states'
// closures, then the same analyses over a deterministic view of the
// pipeline's representatives (the relevant powerset, or a view bounded to
// what the tokens reach), chosen by QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW
// and its limits. A tokenizer with virtual runtimes, or a view past its
// cap, gets the finest answer (every analysed state and every token alone),
// which every caller may use.
//
// Everything runs on the calling worker (nested parallel loops use its
// pool); nothing outlives a call but the vocabulary's cached lexical order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/equivalence_analysis/shared.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {
struct TokenBoundedAnalysisTrie;
}  // namespace quenlor::terminal_dwa

namespace quenlor::terminal_dwa::equivalence_analysis {

// The arguments of both entries, in their order; everything is borrowed for
// the call. Both entries take this one type, so a caller holds either as
// one function reference.
struct AnalysisRequest {
  std::string_view partition_label;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  const DisallowedFollows* disallowed_follows = nullptr;  // null: no restriction
  std::optional<std::uint32_t> ignored_terminal;
  bool skip_disallowed_normalization = false;  // true: the map is already ignore-transparent
  double prior_disallowed_ms = 0;
  const std::vector<base::BitSet>* dense_disallowed_follows = nullptr;
  std::optional<TerminalMask> terminal_mask;
  // The caller's once-cell for the shared base of the full flat view.
  vocab_equiv::SharedVocabDfaBaseCell* shared_base_cache = nullptr;
  const FlatTransitionCache* flat_transition_cache = nullptr;  // only its table is read
  const artifact::ManyToOneIdMap* state_map = nullptr;  // may leave states unmapped
  const artifact::ManyToOneIdMap* initial_domain_map = nullptr;
  // Raw states by their byte position in a token ("p7", "p8"): analysed
  // on one state per class when given.
  const artifact::GlobalScannerStateQuotient* token_position_quotient = nullptr;
  std::uint64_t* scratch = nullptr;
  const TokenBoundedAnalysisTrie* prebuilt_trie = nullptr;
};

// Built once per call; the byte-string views borrow the vocabulary.
struct PreparedEquivalenceInputs {
  std::vector<std::uint32_t> token_ids;          // ascending
  std::vector<std::string_view> token_bytes;     // per token position
  std::vector<std::uint64_t> analysis_states;    // the state map's representatives, or every state
  std::shared_ptr<const VocabLexicalEntryOrder> lexical_entry_order;
  std::uint32_t max_token_id = 0;
};

struct CombinedEquivalenceResult {
  ClassSet vocab_classes;                      // over token positions
  std::set<std::set<std::uint64_t>> state_classes;
};

struct CombinedEquivalenceAnalysis {
  artifact::InternalIdMap id_map;  // no deferred singletons on any road here
  std::uint64_t initial_states_considered = 0;
  std::uint64_t max_token_len = 0;
  std::uint64_t token_len_gt_4 = 0, token_len_gt_8 = 0, token_len_gt_16 = 0, token_len_gt_32 = 0,
                token_len_gt_64 = 0;
  // Milliseconds; a phase that does not run stays 0.
  double raw_analysis_base_init_ms = 0, analysis_view_build_ms = 0, active_mask_filter_ms = 0,
         effective_follows_normalize_ms = 0, prepare_inputs_ms = 0, byte_class_setup_ms = 0,
         vocab_analysis_dfa_build_ms = 0, token_dedup_ms = 0, restricted_observation_state_equiv_ms = 0,
         max_length_state_equiv_ms = 0, vocab_equiv_ms = 0, exact_state_equiv_ms = 0, id_map_finalize_ms = 0;
  std::uint64_t restricted_observation_reps = 0, max_length_reps = 0, exact_reps = 0;
  bool max_length_skipped = false;
  bool exact_rep_confirmation_used = false;
};

using AnalysisEntry = CombinedEquivalenceAnalysis (*)(const AnalysisRequest&);

CombinedEquivalenceAnalysis analyze_equivalences_with_group_filter(const AnalysisRequest& request);
CombinedEquivalenceAnalysis analyze_vocab_equivalences_with_group_filter(const AnalysisRequest& request);
// The same under the room's settings, read by the caller's entry.
CombinedEquivalenceAnalysis analyze_equivalences_with_group_filter(const AnalysisRequest& request,
                                                                   const L2pSettings& settings);
CombinedEquivalenceAnalysis analyze_vocab_equivalences_with_group_filter(const AnalysisRequest& request,
                                                                         const L2pSettings& settings);
// The driver; `vocab_only` returns the vocabulary classes over the
// pipeline's state map without an exact state step.
CombinedEquivalenceAnalysis analyze_equivalences_impl(const AnalysisRequest& request, bool vocab_only);

// The driver's first road when a token-position quotient is given: the
// analysis on the quotient's representatives, their state classes lifted
// onto every raw state. Nothing, and no trace, without a terminal mask,
// for a quotient over another state count or without representatives, for
// an empty or empty-token vocabulary, or a representative outside the
// tokenizer; the driver then takes its other roads. `follows` is the
// prepared relation; the request's dense rows are used when given.
std::optional<CombinedEquivalenceAnalysis> try_analyze_equivalences_with_token_position_partition(
    const AnalysisRequest& request, const DisallowedFollows& follows, double follows_ms);

PreparedEquivalenceInputs prepare_equivalence_inputs(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                     const artifact::ManyToOneIdMap* state_map);

// The raw-quotient road's size rules: eligible when the max-length rule
// holds (the partition is not in QUENLOR_SKIP_MAX_LENGTH_PARTITIONS, the
// analysis covers the tokenizer or more than 8,192 states, and the tokens'
// total length exceeds longest x distinct bytes), for fewer than 17 tokens
// under 65 bytes in all, or for "p7"/"p8" with fewer than 49 tokens under
// 257 bytes. Large (the confirming state step): 2,000 states and 200 tokens.
bool raw_quotient_eligible(std::string_view label, std::size_t analysis_states, std::size_t tokenizer_states,
                           std::size_t tokens, std::uint64_t total_len, std::uint64_t longest,
                           std::uint64_t present_bytes);
bool raw_quotient_problem_is_large(std::size_t states, std::size_t tokens);

// Classes of quotient classes lifted onto raw states: quotient class c joins
// the class of its exact representative (a quotient class), internal ids in
// order of the smallest raw state, each class represented by
// `representatives[e]` of its exact representative e, or else its first raw
// state. Raw states outside the quotient stay unmapped.
artifact::ManyToOneIdMap compose_raw_quotient_state_map_impl(const artifact::ManyToOneIdMap& quotient,
                                                             std::span<const std::uint32_t> exact_representatives,
                                                             const std::vector<std::uint32_t>* representatives);

// Class k holds the k-th set's states, its smallest member representing it;
// with `lift` the sets are over lift's representatives and every raw state
// joins the class of its lift representative. Others stay unmapped.
artifact::ManyToOneIdMap state_map_from_classes(const std::set<std::set<std::uint64_t>>& classes,
                                                std::uint32_t num_states, const artifact::ManyToOneIdMap* lift);

}  // namespace quenlor::terminal_dwa::equivalence_analysis
