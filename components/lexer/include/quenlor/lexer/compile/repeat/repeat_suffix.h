// Bounded repeats followed by a suffix, body{min,max} s, built as DFAs
// without unrolling the copies into an NFA.
//
// Literal suffix: over a repeat base (non-nullable, prefix-free body), the
// repeat is max+1 layers of base copies and the suffix a chain behind the
// layer starts from `min` on; deterministic as long as the first suffix byte
// cannot continue a fresh body copy. Regex suffix: a breadth-first product
// of the body DFA, the suffix DFA and the completed-copy count, which gives
// up at the first byte that would need two suffix runs at once. Every
// refusal is an absent result; the caller then takes its next road.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

// A sequence made of literals around exactly one bounded repeat.
struct DelimitedLiteralRepeatShape {
  std::vector<std::uint8_t> prefix;  // possibly empty
  std::vector<std::uint8_t> suffix;  // nonempty
  const Expr* body;                  // borrowed; keeps its own Shared wrappers
  std::uint64_t min;
  std::uint64_t max;
};

// Literal items (U8Seq, Epsilon, through Shared) around one bounded repeat,
// with a nonempty literal after it.
std::optional<DelimitedLiteralRepeatShape> delimited_literal_repeat_shape(const Expr& expr);

// prefix, body{min,max}, suffix with literal prefix and suffix made of U8Seq
// items only (one Seq level flattened); the suffix is nonempty.
struct DirectBoundedSuffixShape {
  std::vector<std::uint8_t> prefix;
  std::vector<std::uint8_t> suffix;
  const Expr* body;
  std::uint64_t min;
  std::uint64_t max;
};
std::optional<DirectBoundedSuffixShape> direct_bounded_suffix_shape(const Expr& expr);

// prefix + (max+1)·(base states) + suffix for a direct bounded suffix shape
// over a repeat base; none otherwise or on overflow.
std::optional<std::uint64_t> direct_bounded_suffix_state_count_estimate(const Expr& expr,
                                                                        const AutomatonSettings& settings);
// The largest estimate of the expression and every sub-expression; reads
// the settings once for its caller outside a lexer build.
std::optional<std::uint64_t> max_direct_bounded_suffix_state_count_estimate(const Expr& expr);

// items = [body{min,max}, literal...]: (max+1)·C + S states, state J·C+i being
// base state i after J copies and (max+1)·C+k the state after k+1 suffix
// bytes. Not minimized. The flag (recompute futures) is always false.
//
// The three builders take the states a component may have (0: no such
// limit) and refuse a larger one with CompilationResourceLimit while it is
// built, before the unrolled states take their memory.
std::optional<std::pair<DFA, bool>> build_bounded_repeat_with_suffix_dfa_with_cache(
    std::span<const Expr> items, const RepeatBaseCache* cache, const AutomatonSettings& settings,
    std::uint64_t component_max_states = 0);

// items = [body{min,max} (or a Seq starting with it), suffix items...]. With
// min 0 and at most 256 body states, the zero-min dominance DFA
// (zero_min_repeat_suffix.h), `options` being its trace flag (set: not
// minimized, states in discovery order). Otherwise the minimized product
// DFA, or none when the product is ambiguous or larger than 500000
// (max+1)·(B+1)·(T+1).
std::optional<std::pair<DFA, bool>> build_bounded_repeat_with_regex_suffix_with_options_and_cache(
    std::span<const Expr> items, bool options, const RepeatBaseCache* cache, std::uint64_t component_max_states = 0);
std::optional<std::pair<DFA, bool>> build_bounded_repeat_with_regex_suffix_with_options_and_cache(
    std::span<const Expr> items, bool options, const RepeatBaseCache* cache, std::uint64_t component_max_states,
    const Settings& settings);

// A literal prefix in front of the two builders above, over the items with
// one Seq level flattened: prefix body{min,max} (the layered repeat),
// prefix repeat rest..., prefix (tail)? suffix, and prefix (tail)?, each
// with the prefix as a chain in front (state p is the rest's start). None
// when no form applies or a builder declines. The flag is false.
std::optional<std::pair<DFA, bool>> build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(
    std::span<const Expr> items, bool options, const RepeatBaseCache* cache, std::uint64_t component_max_states = 0);
std::optional<std::pair<DFA, bool>> build_prefixed_bounded_repeat_with_suffix_dfa_with_options_and_cache(
    std::span<const Expr> items, bool options, const RepeatBaseCache* cache, std::uint64_t component_max_states,
    const Settings& settings);

}  // namespace quenlor::lexer
