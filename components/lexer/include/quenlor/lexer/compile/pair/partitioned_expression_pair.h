// Partitioned expression pairs: a whole partitioned lexer compiled twice,
// from the terminals' full expressions and from their synthesized ones, with
// a map from every full state to the synthesized state that stands for it.
//
// Terminals are grouped by partition id. A partition without a changed
// terminal compiles once and serves both sides with the identity map; a
// partition that holds exactly one changed terminal, alone, becomes that
// terminal's expression pair. Any other partition with a changed terminal
// refuses the whole pair. The synthesized sides are joined under one epsilon
// root at once; the full sides stay per component (possibly still deferred
// products) until `finish_full` joins them in the same order, so the
// composed map fits that join.
//
// Ownership: results are plain values moved to the caller. Every refusal is
// an absent result (with a profile line under
// QUENLOR_PROFILE_TOKENIZER_TIMING); broken invariants unwind as
// InternalInvariantViolation and exhausted budgets as
// CompilationResourceLimit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/lexer/compile/product/deferred_dfa.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"

namespace quenlor::lexer {

// The state count of the DFA a deferred value finishes into (a dense
// product's product states).
std::uint64_t deferred_dfa_state_count(const DeferredDfa& dfa);

struct PartitionedExpressionPairTerminals {
  std::span<const Expr> full;         // terminal i is group i
  std::span<const Expr> synthesized;  // same length
  // Profile labels, one per terminal when given.
  std::optional<std::span<const std::string>> labels;
  std::span<const std::uint32_t> partition_ids;
  // A terminal may be synthesized only where its entry is present.
  std::span<const std::optional<std::uint32_t>> synthesis_entries;
  // Protected residual classes, one per terminal when given: an ordinary
  // component holding a protected terminal is kept out of adaptive unions.
  const ResidualIsolationClasses* residual_classes = nullptr;
  bool adaptive = false;  // merge the ordinary components adaptively
  // Optional, one per terminal: a pair already prepared from these same
  // expressions and inputs under the same proof (a caller's earlier size
  // test), moved out and used instead of preparing it again.
  std::span<std::optional<PreparedTerminalExpressionPair>> prepared;
};

struct PreparedPartitionedExpressionPair {
  // State 0 is a fresh root; group i is terminal i.
  DFA synthesized;
  // Sorted by first terminal; a synthesized pair is `protected_`, an
  // ordinary one has the same DFA on both sides and the identity map.
  std::vector<LexerComponentPair> pairs;
  std::uint64_t num_terminals = 0;
  // One synthesized state per state of the DFA `finish_full` builds.
  std::vector<std::uint32_t> state_map;
  // The synthesized list with every synthesized terminal's expression as
  // its pair compiled it.
  std::vector<Expr> synthesized_exprs;

  // 1 + the full sides' state counts: the length of `state_map`.
  std::uint64_t full_num_states() const;

  struct Finished {
    DFA synthesized;
    DFA full;
    std::vector<std::uint32_t> state_map;
  };
  // The full sides joined under an epsilon root in pair order.
  Finished finish_full() &&;
};

// The preparation; `allow_vocabulary_token_quotient` lets a component map
// rest on the vocabulary's tokens.
std::optional<PreparedPartitionedExpressionPair> prepare_partitioned_expression_pair_with_proof(
    const PartitionedExpressionPairTerminals& terminals, const TerminalExpressionPairInputs& inputs,
    bool allow_vocabulary_token_quotient);
// Raw homomorphisms only.
std::optional<PreparedPartitionedExpressionPair> prepare_partitioned_expression_pair_with_structural_map(
    const PartitionedExpressionPairTerminals& terminals, const TerminalExpressionPairInputs& inputs);
// Maps exact over the vocabulary's tokens accepted too.
std::optional<PreparedPartitionedExpressionPair> prepare_partitioned_expression_pair_with_vocabulary_token_quotient(
    const PartitionedExpressionPairTerminals& terminals, const TerminalExpressionPairInputs& inputs);
// Prepared with raw homomorphisms and finished.
std::optional<PreparedPartitionedExpressionPair::Finished> compile_partitioned_expression_pair_with_structural_map(
    const PartitionedExpressionPairTerminals& terminals, const TerminalExpressionPairInputs& inputs);

}  // namespace quenlor::lexer
