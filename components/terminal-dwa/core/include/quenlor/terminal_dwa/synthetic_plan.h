// Synthetic (horizon-bounded) terminal expressions.
//
// No vocabulary token runs through more than a few repetitions of a long
// bounded repeat, so a terminal like a string of at most 10000 characters
// can be compiled, for the analyses of token bytes, from an expression whose
// repeats are capped just above what the longest token (or the vocabulary
// itself) can observe. This module decides which terminal expressions are
// worth that, computes the capped expressions, and supplies the closed-form
// state-volume estimates those decisions rest on: no automaton is compiled
// to decide, except the exclusion plans of the structural shape test.
//
// Estimates are saturating 128-bit counts. Caches key shared nodes by the
// address of the node, so a cache must not outlive the expressions it was
// filled from; results never depend on those addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/repeat/repeat_horizon.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

using u128 = unsigned __int128;

// Decimal text of a 128-bit count.
std::string u128_decimal(u128 value);

// The shortest match in bytes: U8Seq its length, U8Class 1, Dfa its
// shortest accepted length (0 when it accepts nothing), Intersect the larger
// side, Exclude the left side, Seq the sum, Choice the smallest item (0 when
// empty), Repeat body times min; saturating at the u64 maximum.
std::uint64_t minimum_consumed_bytes(const lexer::Expr& expr);

// Saturating estimate of the states an expression's automaton needs:
// U8Seq n+1, U8Class 2, Dfa its states (at least 1), Intersect and Exclude
// the product, Seq and Choice 1 + the sum, Repeat body * (max + 1, or 2
// unbounded) + 1, Epsilon 1; a shared node is computed once per address.
// The walk keeps an explicit stack.
using SharedVolumeCache = absl::flat_hash_map<const lexer::Expr*, u128>;
u128 estimated_expression_state_volume_inner(const lexer::Expr& expr, SharedVolumeCache& cache);
// The same with a fresh cache.
u128 estimated_synthesis_state_volume(const lexer::Expr& expr);

// A repeat's horizon cap, min + ceil(horizon / t) + 2 (saturating), for a
// body whose shortest match is t > 0 bytes.
std::uint64_t horizon_cap(std::uint64_t min, std::uint64_t horizon, std::uint64_t t);

// Whether capping a repeat from (input body, old max) to (new body, new max)
// saves enough: totals volume(body) * (max + 1); the new total at least a
// quarter and at least 64 below the old one. A saturated new total is never
// material.
bool estimated_repeat_reduction_is_material(const lexer::Expr& input_body, const lexer::Expr& new_body,
                                            std::uint64_t old_max, std::uint64_t new_max);

struct RepeatAnalysis {
  std::uint64_t min_consumed_bytes = 0;
  u128 reducible_product = 0;  // product of the reducible repeats' max bounds; 0 without any
  std::uint64_t largest_reducible_max = 0;
  std::uint64_t reducible_repeats = 0;  // repeats whose horizon cap is below their max
};
using RepeatAnalysisCache = absl::flat_hash_map<const lexer::Expr*, RepeatAnalysis>;
RepeatAnalysis reducible_repeat_analysis_inner(const lexer::Expr& expr, std::uint64_t horizon,
                                               RepeatAnalysisCache& cache);

// The volume estimate beside an optimistic one that prices every bounded
// repeat with a non-empty body as capped at min + 2 where that would be a
// material reduction (`reduced` then set).
struct OptimisticEstimate {
  u128 full_volume = 0;
  u128 optimistic_volume = 0;
  std::uint64_t min_consumed_bytes = 0;
  bool reduced = false;
};
using OptimisticEstimateCache = absl::flat_hash_map<const lexer::Expr*, OptimisticEstimate>;
OptimisticEstimate optimistic_synthesis_estimate_inner(const lexer::Expr& expr, OptimisticEstimateCache& cache);

// Whether an expression without a pathological repeat is still worth a
// vocabulary-only synthesis: a volume of at least 16,000,000 that the
// optimistic estimate at least halves and cuts by 8,000,000, and a
// structural shape of more than one component.
bool vocabulary_only_probe_is_worthwhile(const lexer::Expr& expr, u128 volume);

// The pathological-shape scan: an expression is a candidate when its
// reducible repeats bound more than 255 repetitions or multiply past 4096,
// or when a vocabulary-only probe is worthwhile for it.
class BoundedTerminalCandidateScanner {
 public:
  explicit BoundedTerminalCandidateScanner(std::uint64_t horizon) : horizon_(horizon) {}
  bool is_candidate(const lexer::Expr& expr);

 private:
  RepeatAnalysisCache cache_;
  std::uint64_t horizon_;
};

// One resulting expression per input, in input order, and the ascending
// indices of the ones that changed.
struct SynthesizedTerminalExpressions {
  std::vector<lexer::Expr> expressions;
  std::vector<std::uint32_t> changed;
};

// Caps every bounded repeat whose body matches at least one byte at its
// horizon cap where that is a material reduction.
std::pair<lexer::Expr, bool> synthesize_expression(const lexer::Expr& expr, std::uint64_t horizon);

// The horizon synthesis, and, where the horizon cap is far above what one
// token of the vocabulary can cross of a small body, a tighter vocabulary
// cap (min + the body's repeat horizon + 1); `used_vocab` says one was taken.
struct VocabularySynthesis {
  lexer::Expr expr;
  bool changed = false;
  bool used_vocab = false;
};
VocabularySynthesis synthesize_expression_for_vocab(const lexer::Expr& expr, std::uint64_t horizon,
                                                    lexer::RepeatHorizonTokens tokens,
                                                    lexer::VocabularyRepeatHorizonCache& cache);

// Every expression synthesized for the horizon and optimized, changed or not.
SynthesizedTerminalExpressions synthesize_terminal_expressions_for_horizon(std::span<const lexer::Expr> exprs,
                                                                           std::uint64_t horizon);

// The bounded plan over the vocabulary's longest token: candidates picked in
// order, their vocabulary synthesis computed in parallel on the current
// pool, and an outcome selected only when it cuts the estimate by at least a
// quarter and 4096. Unselected terminals keep copies of their inputs.
// QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES (presence) admits candidates
// without a pathological repeat; QUENLOR_PROFILE_SYNTHETIC_PLAN (presence)
// prints one synthetic_candidate line per candidate, in candidate order.
SynthesizedTerminalExpressions synthesize_bounded_terminal_expressions(std::span<const lexer::Expr> exprs,
                                                                       const vocab::Vocab& vocab,
                                                                       lexer::VocabularyRepeatHorizonCache& cache);

// Expressions nested deeper than this are left as written: the rewrites
// follow the tree on the C++ stack.
inline constexpr std::size_t kMaxSynthesisDepth = 2048;
bool expression_depth_at_most(const lexer::Expr& expr, std::size_t limit);

}  // namespace quenlor::terminal_dwa
