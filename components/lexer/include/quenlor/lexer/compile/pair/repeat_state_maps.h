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
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/repeat/lazy_zero_min_repeat.h"
#include "quenlor/lexer/compile/repeat/repeat_horizon.h"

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

// Both maps print their rejection lines while `profile` is set (absent:
// QUENLOR_PROFILE_TOKENIZER_TIMING, read at the call).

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
    const std::optional<RepeatHorizonVocabulary>& vocabulary, const Settings& settings,
    std::optional<bool> profile = std::nullopt);

// P · X{0,n} · S traced as composite states (lazy_zero_min_repeat.h).
struct ZeroMinRepeatSuffixStateMap {
  std::vector<std::uint32_t> state_map;  // per full state, its synthesized state
  std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> full_trace;
  std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> synthesized_trace;
  std::shared_ptr<const std::vector<std::uint32_t>> body_map;    // per full body state
  std::shared_ptr<const std::vector<std::uint32_t>> suffix_map;  // per full suffix state
  std::uint32_t crossed_boundaries = 0;  // Q: body copies one token completes at most
  std::uint32_t far_minimum = 0;         // the count far full states map to
  std::uint32_t full_max = 0;
  std::uint32_t synthesized_max = 0;
};

// Present counts t of a full composite become t - minimum + mapped_minimum.
struct RepeatCountShift {
  std::uint32_t minimum;  // the full composite's least present count
  std::uint32_t mapped_minimum;
};

// The synthesized composite standing for `full_state`: every present count
// shifted (the least per mapped body state), suffix states through
// `suffix_map`, closed under the synthesized maximum. Without a shift every
// count must be absent; a count below the minimum or shifted above
// `synthesized_max` gives none. The automaton state id (synthesized prefix
// included) when the synthesized trace holds that composite; none otherwise.
// A body or suffix state outside its map raises InternalInvariantViolation.
std::optional<std::uint32_t> zero_min_repeat_suffix_candidate(const ZeroMinRepeatSuffixState& full_state,
                                                              std::optional<RepeatCountShift> shift,
                                                              std::span<const std::uint32_t> body_map,
                                                              std::span<const std::uint32_t> suffix_map,
                                                              const ZeroMinRepeatSuffixComponentTrace& synthesized,
                                                              std::uint32_t synthesized_max);

// The dominance map between the traced DFAs of two expressions P · X{0,n} · S
// with equal prefix lengths and full n at least the synthesized one; the
// bodies and suffixes may differ by a homomorphism. Traces held by product
// operands are used when given, else built from the expressions; each must
// lay out exactly the DFA it stands for. A full composite whose least count
// is more than Q below the full max maps its least count to the far minimum
// synthesized max - (Q + V) (V the widest count span of one full composite);
// one within Q keeps its distance to the bound. Every image must have the
// full state's finalizers and futures.
std::optional<ZeroMinRepeatSuffixStateMap> zero_min_repeat_suffix_state_map(
    const Expr& full_expr, const Expr& synthesized_expr, const DFA& full, const DFA& synthesized,
    std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> full_trace,
    std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> synthesized_trace, std::uint64_t horizon_bytes,
    const std::optional<RepeatHorizonVocabulary>& vocabulary, const Settings& settings,
    std::optional<bool> profile = std::nullopt);

}  // namespace quenlor::lexer
