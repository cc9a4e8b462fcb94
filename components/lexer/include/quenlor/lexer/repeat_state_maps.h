// State maps from the DFA of a terminal with a huge repeat bound onto the DFA
// of the same terminal with a smaller bound (its synthesis), so that the
// compile pipeline can analyse the small DFA for the vocabulary in place of
// the large one.
//
// One token completes at most a bounded number Q of repeat copies (from the
// byte horizon k and the body's shortest match, or from the vocabulary's
// repeat horizon). A full state far from the repeat bound therefore reads
// every token like a synthesized state at a fixed far count, and a state
// within Q copies of the bound like the synthesized state at the same
// distance from the smaller bound. The maps are exact for strings of at most
// k bytes over the given bytes: a full state and its image agree on
// finalizers and futures before and after each such string. They are not
// homomorphisms: the far states of the full DFA all collapse onto one count.
//
// Both builders only read their arguments; every refusal is an absent result
// and, where stated, a profile line under QUENLOR_PROFILE_TOKENIZER_TIMING.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/repeat_horizon.h"

namespace quenlor::lexer {

// The vocabulary's repeat horizon replaces the byte-horizon bound when both
// the tokens and the shared cache are given; the cache memoises per body.
struct RepeatHorizonVocabulary {
  RepeatHorizonTokens tokens;
  VocabularyRepeatHorizonCache* cache = nullptr;  // borrowed, never null
};

// prefix · body{min,max} · suffix, literal prefix and suffix, laid out by the
// literal-suffix builder behind the prefix chain: prefix states 0..P-1, base
// state i of layer j at P + C·j + i, suffix state t at P + C·(max+1) + t.
struct DirectBoundedSuffixStateMap {
  std::vector<std::uint32_t> state_map;       // per full state, its synthesized state
  std::vector<std::uint32_t> base_state_map;  // per full base state, its synthesized base state
  std::uint64_t prefix_states = 0;
  std::uint64_t full_base_states = 0;
  std::uint64_t synthesized_base_states = 0;
  std::uint64_t full_max = 0;
  std::uint64_t synthesized_max = 0;
  std::uint64_t min = 0;
  std::uint64_t horizon = 0;  // the most layers one token crosses
  std::uint64_t full_suffix_start = 0;
  std::uint64_t synthesized_suffix_start = 0;
};

// The layered map between the literal-suffix DFAs of two expressions with the
// same prefix, min and suffix, the full max at least the synthesized one. The
// bodies may differ: their repeat bases are matched by
// exact_kbounded_single_group_state_map over `bytes` to depth `horizon_bytes`.
// Full layer j maps to synthesized layer j below min; from min on, with r
// copies left, to min when more than the horizon are left, else to the layer
// r below the synthesized max. None unless the horizon is below
// (synthesized max - min) and both DFAs have the expected state counts.
std::optional<DirectBoundedSuffixStateMap> direct_bounded_suffix_state_map(
    const Expr& full_expr, const Expr& synthesized_expr, const DFA& full, const DFA& synthesized,
    std::uint64_t horizon_bytes, std::span<const std::uint8_t> bytes,
    const std::optional<RepeatHorizonVocabulary>& vocabulary);

}  // namespace quenlor::lexer
