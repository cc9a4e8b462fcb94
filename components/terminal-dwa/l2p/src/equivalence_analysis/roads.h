// What the roads of the combined equivalence analysis share: token and
// byte statistics, the prepared follow relation, byte classes of a view,
// the finest answer and the small class helpers. Private to the driver.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/equivalence_analysis/combined.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"

namespace quenlor::terminal_dwa::equivalence_analysis::roads {

inline const char* flag_word(bool b) { return b ? "true" : "false"; }

struct TokenStats {
  std::uint64_t max_len = 0, gt4 = 0, gt8 = 0, gt16 = 0, gt32 = 0, gt64 = 0;
};

template <typename Tokens>
TokenStats token_stats(const Tokens& tokens) {
  TokenStats s;
  for (const auto& w : tokens) {
    const std::uint64_t n = w.size();
    s.max_len = std::max(s.max_len, n);
    s.gt4 += n > 4;
    s.gt8 += n > 8;
    s.gt16 += n > 16;
    s.gt32 += n > 32;
    s.gt64 += n > 64;
  }
  return s;
}

inline void fill_token_stats(CombinedEquivalenceAnalysis& out, const TokenStats& s) {
  out.max_token_len = s.max_len;
  out.token_len_gt_4 = s.gt4;
  out.token_len_gt_8 = s.gt8;
  out.token_len_gt_16 = s.gt16;
  out.token_len_gt_32 = s.gt32;
  out.token_len_gt_64 = s.gt64;
}

// The counters over every token, the longest over the representatives.
inline void fill_token_stats(CombinedEquivalenceAnalysis& out, std::span<const std::string_view> tokens,
                             std::span<const std::string> representatives) {
  TokenStats all = token_stats(tokens);
  all.max_len = token_stats(representatives).max_len;
  fill_token_stats(out, all);
}

struct TokenBytesSummary {
  BytePresence present{};
  std::uint64_t present_count = 0, total_len = 0, longest = 0;
};

template <typename Tokens>
TokenBytesSummary summarize_bytes(const Tokens& tokens) {
  TokenBytesSummary s;
  for (const auto& w : tokens) {
    s.total_len += w.size();
    s.longest = std::max<std::uint64_t>(s.longest, w.size());
    for (char c : w) s.present[static_cast<std::uint8_t>(c)] = true;
  }
  s.present_count = static_cast<std::uint64_t>(std::count(s.present.begin(), s.present.end(), true));
  return s;
}

// Whether the max-length pass is worth running: the partition is not
// skipped, the analysis covers the tokenizer (or more than 8,192 states),
// and the tokens repeat bytes more than their longest one could spell.
bool max_length_wanted(std::string_view label, std::size_t analysis_states, std::size_t tokenizer_states,
                       const TokenBytesSummary& bytes);

// The disallowed-follow map the analyses read: ignore-transparent unless
// the caller already made it so.
struct PreparedFollows {
  DisallowedFollows owned;
  const DisallowedFollows* map = nullptr;
};
PreparedFollows prepare_follows(const AnalysisRequest& r);

// The flat view over every raw state, filtered by the request's terminal
// mask; the cache's table when it has the full size.
TokenizerView flat_view_of(const AnalysisRequest& r);
// Classes of the view's 256 columns by their hashes.
ByteClasses column_hash_byte_classes(const TokenizerView& view);
// The terminal mask as the vocabulary analysis filters groups; empty without one.
std::vector<bool> group_filter_of(std::optional<TerminalMask> mask);
// Every analysed state and every token alone.
CombinedEquivalenceAnalysis finest_answer(const AnalysisRequest& r);
// The driver's vocabulary-analysis input over `view` and `tokens`, with
// automatic first-transition factoring; states, filter and base unset.
vocab_equiv::VocabEquivalenceInput driver_vocab_input(const TokenizerView& view, std::span<const std::string> tokens,
                                                      const DisallowedFollows* follows, const ByteClasses& byte_classes,
                                                      vocab_equiv::SharedVocabAnalysisDfaCache& cache);
// The input's classes over `over`, empty classes dropped; the analysis and
// its DFA time are added to `out`.
ClassSet timed_vocab_classes(const vocab_equiv::VocabEquivalenceInput& input, std::span<const std::uint64_t> over,
                             CombinedEquivalenceAnalysis& out);
// The byte string of each class's first member, in class order.
std::vector<std::string> first_member_tokens(const ClassSet& classes, std::span<const std::string> tokens);
std::vector<std::uint64_t> distinct_sorted(std::vector<std::uint64_t> values);
// The view state of a seeded raw state through a view's raw-state map; an
// unseeded or out-of-range state stops with the powerset or bounded view's
// message.
std::uint32_t view_state_of(std::span<const std::uint32_t> raw_to_view, std::uint64_t raw, std::size_t view_states,
                            bool powerset);

// Classes carried by view states, lifted through the view's exact classes:
// class c (view state `view_of_class[c]`) joins the first class whose view
// state is the representative `exact` gives c's (per entry of `states`).
template <typename ViewState>
std::vector<std::uint32_t> exact_classes_through_view(std::span<const std::uint64_t> states,
                                                      std::span<const std::uint64_t> exact,
                                                      std::span<const ViewState> view_of_class) {
  std::map<std::uint64_t, std::uint64_t> exact_of_view;  // analysis state -> its representative
  for (std::size_t i = 0; i < states.size(); ++i) exact_of_view.emplace(states[i], exact[i]);
  std::map<std::uint64_t, std::uint32_t> first_class_of_view;
  for (std::size_t c = 0; c < view_of_class.size(); ++c) {
    first_class_of_view.emplace(view_of_class[c], static_cast<std::uint32_t>(c));
  }
  std::vector<std::uint32_t> exact_class(view_of_class.size());
  for (std::size_t c = 0; c < view_of_class.size(); ++c) {
    const auto e = exact_of_view.find(view_of_class[c]);
    QUENLOR_INVARIANT(e != exact_of_view.end(), "no entry found for key");
    const auto f = first_class_of_view.find(e->second);
    QUENLOR_INVARIANT(f != first_class_of_view.end(), "no entry found for key");
    exact_class[c] = f->second;
  }
  return exact_class;
}

// The NFA road: tokenizers with epsilon moves.
CombinedEquivalenceAnalysis nfa_road(const AnalysisRequest& r, bool vocab_only, const PreparedFollows& follows,
                                     double follows_ms, const L2pSettings& settings);

}  // namespace quenlor::terminal_dwa::equivalence_analysis::roads
