// The vocabulary-token equivalence driver: splits tokens into classes of
// byte strings that give equal observations from every analysed state of a
// tokenizer view.
//
// It obtains the analysis DFA (through the caller's cache when given),
// orders the states by transition diversity, cuts them into batches and
// refines the token partition batch by batch by 64-bit signatures, a token
// leaving as soon as it is alone in its class. Signatures come per token
// below 256 active tokens and by trie walks over the lexical order above;
// parallel parts run on the current oneTBB arena and keep their input
// order, so the partition depends on neither thread count nor scheduling.
// Equal signatures count as equal behaviour; the pair verification and the
// row certificate (diagnostics) recompute observations directly.
//
// Before the full analysis a singleton probe may answer for a few tokens
// from many states, and the view or the DFA may be cut down to what the
// tokens reach (compaction.h); each either declines or keeps the
// partition. With first-transition factoring (factoring.h) only one
// representative per preliminary class is refined.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"
#include "quenlor/terminal_dwa/vocab_equivalence/signature.h"

namespace quenlor::terminal_dwa::vocab_equiv {

// Ascending token-index lists, ordered lexicographically; every token in
// exactly one list (no tokens: one empty list).
using TokenClasses = std::set<std::vector<std::uint32_t>>;

// Everything borrowed for the call. The cache and the shared base are the
// caller's and may gain a slot or be filled.
struct VocabEquivalenceInput {
  const TokenizerView* view = nullptr;
  std::span<const std::string> tokens;
  std::span<const std::uint64_t> analysed_states;  // view states, repeats allowed
  const DisallowedFollows* disallowed = nullptr;   // none: no follow restriction
  std::optional<std::array<std::uint8_t, 256>> class_hint;
  std::optional<std::vector<bool>> group_filter;
  const SharedVocabDfaBaseCell* shared_base = nullptr;
  SharedVocabAnalysisDfaCache* cache = nullptr;
  std::uint8_t factoring_mode = 0;  // 0 off, 1 automatic, other forced
  bool preliminary_only = false;
  // Called once a first-transition plan exists, with the plan's
  // representative token indices: positions into the analysed states, one
  // per class of states those tokens tell apart. The refinement then runs
  // over the states at those positions only.
  std::function<std::vector<std::uint32_t>(std::span<const std::uint32_t>)> factor_state_refinement;
  // The largest plan work ratio accepted in place of the automatic one;
  // QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO, when set, wins.
  std::optional<double> factor_max_work_ratio;
};

// (classes, milliseconds spent obtaining the analysis DFA). An analysed
// state outside the view is an invariant stop.
std::pair<TokenClasses, double> find_vocab_equivalence_classes_with_group_filter_profiled_impl(
    const VocabEquivalenceInput& input);

// The strict reference's check: an invariant stop naming both partitions
// when the factored one is not the reference.
void check_factored_partition(const TokenClasses& factored, const TokenClasses& reference);

std::uint64_t default_vocab_batch_size(std::uint64_t states, std::uint64_t groups, std::uint64_t tokens);
// The step of the per-token road: a sub-batch keeps its last-position rows
// near 256 KiB; the whole batch when `ungrouped`.
std::uint64_t vocab_state_group_size(std::uint64_t batch_length, std::uint64_t groups, bool ungrouped);
// Byte-lexicographic order (a string before its extensions, equal strings
// by index); the identity when the tokens already are in order.
std::vector<std::uint32_t> token_indices_in_lexical_order(std::span<const std::string> tokens);
std::vector<std::uint32_t> active_indices_in_lexical_order(std::span<const std::uint32_t> lexical,
                                                           std::span<const std::uint8_t> active);

// The diagnostics; each prints its line on stderr and returns it.
std::string log_vocab_pair_verification(const Dfa& dfa, std::span<const std::string> tokens, std::uint64_t left,
                                        std::uint64_t right, std::span<const std::uint64_t> ordered_states,
                                        std::span<const std::uint64_t> reporting_states, std::uint64_t batch_size,
                                        bool ungrouped);
std::string run_vocab_row_cert_diag(const Dfa& dfa, std::span<const std::string> tokens,
                                    std::span<const std::uint64_t> ordered_states, std::uint64_t batch_size,
                                    const std::vector<std::vector<std::uint32_t>>& classes, bool ungrouped);

}  // namespace quenlor::terminal_dwa::vocab_equiv
