// Further synthesized tokenizers: an already built (base) tokenizer rebuilt
// with some protected terminals' components replaced by their synthesized
// counterparts, with a map from every base state to the new tokenizer's
// state that stands for it.
//
// The base tokenizer is cut into its dispatch components. A component
// without a changed terminal is reused as it is; a changed terminal must own
// a single-terminal component of its own, whose leading states are its
// pair's full DFA: the component becomes the pair's synthesized DFA, grown
// by copies of the component's remaining states. Every refusal is an absent
// result; under QUENLOR_PROFILE_TOKENIZER_TIMING or QUENLOR_PROFILE_COMPILE
// (presence, read at each call) a partition_local_component_reuse line names
// its stage.
//
// Precompiled pairs let a caller run the expensive pair compiles ahead, in
// parallel; a rebuild takes each pair it uses out of the shared holder, so
// one precompiled pair serves one rebuild.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

class PrecompiledFurtherSynthesisPairs {
 public:
  PrecompiledFurtherSynthesisPairs(std::map<std::uint64_t, CompiledTerminalExpressionPair> pairs, double elapsed_ms)
      : pairs_(std::move(pairs)), elapsed_ms_(elapsed_ms) {}

  // The pair of `terminal`, removed; none when absent or already taken.
  std::optional<CompiledTerminalExpressionPair> take(std::uint64_t terminal);
  std::size_t size() const;
  double elapsed_ms() const { return elapsed_ms_; }  // the precompilation's wall time

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, CompiledTerminalExpressionPair> pairs_;  // guarded by mutex_
  double elapsed_ms_ = 0;
};

// The rebuilt tokenizer and, per base state, its state there (base state 0
// maps to 0). Only a terminal listed in `protected_terminals` may change.
std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>> compile_further_synthesized_tokenizer_with_structural_map(
    const Tokenizer& base, std::span<const Expr> full, std::span<const Expr> synthesized,
    std::span<const std::uint32_t> protected_terminals, const TerminalExpressionPairInputs& inputs,
    PrecompiledFurtherSynthesisPairs* precompiled);

// The map of a component whose first `map.size()` states are a pair's full
// DFA: those take the pair's map; every further state is appended to
// `synthesized` as a copy with its targets mapped. None (with `synthesized`
// part-grown) when a further state has epsilon edges or a target outside
// the component.
std::optional<std::vector<std::uint32_t>> augment_component_from_verified_prefix(const DFA& component, DFA& synthesized,
                                                                                 std::span<const std::uint32_t> map);

// The pairs of every changed terminal, compiled in parallel on the pool
// under the token quotient; none when the lists differ in length, nothing
// changed, a changed terminal is not protected, or some pair has no proof.
std::shared_ptr<PrecompiledFurtherSynthesisPairs> precompile_further_synthesis_pairs(
    std::span<const Expr> full, std::span<const Expr> synthesized, std::span<const std::uint32_t> protected_terminals,
    const TerminalExpressionPairInputs& inputs);

}  // namespace quenlor::lexer
