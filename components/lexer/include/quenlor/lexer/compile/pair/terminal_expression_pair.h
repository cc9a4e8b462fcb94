// Terminal expression pairs: one terminal language compiled twice, from its
// full expression and from a synthesized one expected to need fewer states,
// with a proven map from every full state to the synthesized state that
// stands for it.
//
// Both expressions are planned as group expressions with relations; the
// plans must have the same shape. One component: both DFAs are compiled
// whole and mapped directly (joint homomorphism walk, else the depth-bounded
// Moore map). Several: both sides become traced products, every component
// pair gets its own proven map, full product states are translated through
// them, the synthesized product is augmented by the tuples the translation
// missed and the assembled map is certified as a raw homomorphism. A failed
// component pair may be replaced once by its full component (identity
// fallback). Unless the vocabulary-token quotient is allowed, the result's
// map is a raw homomorphism: per state, metadata, epsilon edges and every
// byte transition agree under it.
//
// Ownership: results are plain values moved to the caller. Every refusal is
// an absent result (and, while QUENLOR_PROFILE_TOKENIZER_TIMING is set, a
// profile line); broken invariants unwind as InternalInvariantViolation and
// exhausted budgets as CompilationResourceLimit.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/compile/product/deferred_dfa.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/pair/repeat_state_maps.h"
#include "quenlor/lexer/settings_fwd.h"
#include "quenlor/lexer/compile/pair/structural_state_maps.h"

namespace quenlor::vocab {
class Vocab;
}

namespace quenlor::lexer {

// What the proofs may read of the vocabulary.
struct TerminalExpressionPairInputs {
  // Handed to the installed vocabulary exact-state certifier; null skips
  // that road.
  const vocab::Vocab* vocab = nullptr;
  // The vocabulary's tokens and its repeat-horizon cache, for the repeat
  // maps; absent falls back to the byte horizon.
  std::optional<RepeatHorizonVocabulary> horizon_vocabulary;
  std::uint64_t depth = 0;                       // the longest token's bytes
  std::span<const std::uint8_t> relevant_bytes;  // the bytes the vocabulary uses
  // The component maps' switches; absent reads them once per preparation.
  std::optional<ComponentStateMapSettings> map_settings;
  // Whether the full side's dense product stops at the product state limit
  // as its general road does (CompilationResourceLimit): for a caller that
  // only weighs the pair and must not build what it weighs it to avoid.
  bool bound_full_product = false;
  // Shared by the sibling proofs of a caller whose decision one refusal
  // settles (one failed proof declines the whole pair). A proof that
  // refuses sets it at once, before it frees what it built; a proof that
  // sees it set, between stages or inside its full side's dense product,
  // stops and returns nothing, which that caller treats as it would the
  // proof's own outcome.
  std::atomic<bool>* stop = nullptr;

  // Tells the siblings that this proof refuses; nothing without a flag.
  void declare_refusal() const {
    if (stop != nullptr) stop->store(true, std::memory_order_relaxed);
  }
};

struct PreparedTerminalExpressionPair {
  Expr synthesized_expr;  // as compiled: lifted, or rebuilt by the fallback
  // Finished on the one-component road; on the product road the runtime
  // form, which may keep the transitions in a compressed segment.
  DeferredDfa full;
  DFA synthesized_dfa;
  std::vector<std::uint32_t> state_map;  // one synthesized state per full state
};

struct CompiledTerminalExpressionPair {
  Expr synthesized_expr;
  DFA synthesized_dfa;
  DFA full_dfa;  // every transition in byte form
  std::vector<std::uint32_t> state_map;  // one valid synthesized state per full state
};

// Whether every full state and its image `map[i]` read every word of at
// most `depth` of `bytes` through the same (finalizers, futures) sets and
// die together: the check the vocabulary-token quotient proof rests on.
// False without checking when states times bytes times rounds exceed
// 400,000,000, and false as soon as `stop` (read every 16,384 states of a
// round) is set. `full_segment`, when given, holds the byte transitions of
// the full states it covers (the full DFA's own are not read there): the
// answer is the one for the DFA with the segment materialized into it.
bool state_map_exact_within_depth(const DFA& full, const DFA& synthesized, std::span<const std::uint32_t> map,
                                  std::uint64_t depth, std::span<const std::uint8_t> bytes,
                                  const CompressedTransitionSegment* full_segment = nullptr,
                                  const std::atomic<bool>* stop = nullptr);

// The preparation. `allow_identity_fallback` permits the one repetition
// with failed components taken from the full side; the repetition passes
// false. `allow_vocabulary_token_quotient` accepts maps that are exact only
// over the vocabulary's tokens.
std::optional<PreparedTerminalExpressionPair> prepare_terminal_expression_pair_with_structural_map_inner(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs,
    bool allow_identity_fallback, bool allow_vocabulary_token_quotient);
std::optional<PreparedTerminalExpressionPair> prepare_terminal_expression_pair_with_structural_map_inner(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs,
    bool allow_identity_fallback, bool allow_vocabulary_token_quotient, const Settings& settings);

// The prepared pair with its full side finished into byte form.
std::optional<CompiledTerminalExpressionPair> compile_terminal_expression_pair_with_structural_map_and_proof(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs,
    bool allow_vocabulary_token_quotient);
std::optional<CompiledTerminalExpressionPair> compile_terminal_expression_pair_with_structural_map_and_proof(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs,
    bool allow_vocabulary_token_quotient, const Settings& settings);
// Raw homomorphisms only.
std::optional<CompiledTerminalExpressionPair> compile_terminal_expression_pair_with_structural_map(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs);
// Maps exact over the vocabulary's tokens accepted too.
std::optional<CompiledTerminalExpressionPair> compile_terminal_expression_pair_with_vocabulary_token_quotient(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs);

}  // namespace quenlor::lexer
