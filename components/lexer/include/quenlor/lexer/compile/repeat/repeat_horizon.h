// Repeat horizon: the most copies of a repeat body that the bytes of one
// vocabulary token can complete, wherever in a run of copies it starts.
//
// A translation automaton over the body DFA tracks, per body state, the
// fewest copies completed on a path reaching it (relative to the smallest);
// each byte's step records how many copies every surviving path completed.
// The horizon is the largest sum of those counts over any substring of any
// token. Results are memoised per body language (the canonical reachable
// part of the DFA) in a cache shared by the users of one vocabulary.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

struct RepeatBodyLanguageState {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> transitions;  // byte order, canonical targets
  bool accepting = false;
  bool operator==(const RepeatBodyLanguageState&) const = default;
};

// The reachable part of a DFA, states in breadth-first order from state 0
// and numbered by first discovery: isomorphic DFAs give equal keys.
struct RepeatBodyLanguageKey {
  std::vector<RepeatBodyLanguageState> states;
  static RepeatBodyLanguageKey from_dfa(const DFA& dfa);
  bool operator==(const RepeatBodyLanguageKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const RepeatBodyLanguageKey& key) {
    h = H::combine(std::move(h), key.states.size());
    for (const RepeatBodyLanguageState& s : key.states) {
      h = H::combine(std::move(h), s.accepting, s.transitions.size());
      for (const auto& [byte, target] : s.transitions) h = H::combine(std::move(h), byte, target);
    }
    return h;
  }
};

// The vocabulary as the horizon sees it: token byte strings in token-id
// order, viewing bytes their owner keeps alive for the call.
using RepeatHorizonTokens = std::span<const std::string_view>;

// One entry per translation state: 256 (target or -1, delta) pairs.
struct RepeatTranslationEntry {
  std::int32_t target = -1;
  std::uint16_t delta = 0;
};
using RepeatTranslationTables = std::vector<std::vector<RepeatTranslationEntry>>;

// The largest total delta over the substrings of `token`; scratch vectors
// are resized as needed.
std::uint64_t max_repeat_translation_over_token(const RepeatTranslationTables& tables, std::string_view token,
                                                std::vector<std::int32_t>& best, std::vector<std::int32_t>& next);

class VocabularyRepeatHorizonCache {
 public:
  // None for an empty DFA, more than one group, an accepting start, or a
  // translation automaton over its limits (8192 states, 1,000,000
  // transitions, a delta of 65536). Absent results are cached too.
  // `profile` prints each horizon computed (QUENLOR_PROFILE_TOKENIZER_TIMING);
  // the form without it reads that switch.
  std::optional<std::uint64_t> horizon_for_dfa(const DFA& body, RepeatHorizonTokens tokens);
  std::optional<std::uint64_t> horizon_for_dfa(const DFA& body, RepeatHorizonTokens tokens, bool profile);
  // None without compiling when the expression holds a group operation.
  std::optional<std::uint64_t> horizon_for_expr(const Expr& body, RepeatHorizonTokens tokens);
  std::optional<std::uint64_t> horizon_for_expr(const Expr& body, RepeatHorizonTokens tokens,
                                                const AutomatonSettings& settings);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  absl::flat_hash_map<RepeatBodyLanguageKey, std::optional<std::uint64_t>> entries_;
};

}  // namespace quenlor::lexer
