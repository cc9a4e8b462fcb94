// The structural tokenizer pair of a synthetic tokenizer plan: the full
// tokenizer (the terminals as written) and the synthesized one (the plan's
// vocabulary-bounded expressions), with a certified map from every full
// state to the synthesized state that behaves the same on every vocabulary
// token.
//
// No pair is an ordinary outcome, on which callers build the ordinary
// tokenizer: a grammar that needs global terminal observation, a proof that
// does not hold, a tokenizer with terminals matching the empty input, or a
// resource limit reached while building either side. With several terminals
// the full side comes back unbuilt; its state count is known in advance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/equivalence.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

// The full runtime tokenizer: built, or its components still to be joined.
class DeferredRuntimeTokenizer {
 public:
  struct Deferred {
    lexer::DeferredPartitionedRegex components;
    std::shared_ptr<const std::vector<lexer::Expr>> exprs;
    std::uint32_t num_terminals = 0;
    std::uint64_t num_states = 0;  // of the finished tokenizer
  };

  explicit DeferredRuntimeTokenizer(lexer::Tokenizer ready) : node_(std::move(ready)) {}
  explicit DeferredRuntimeTokenizer(Deferred deferred) : node_(std::move(deferred)) {}

  bool is_deferred() const { return std::holds_alternative<Deferred>(node_); }
  // The finished tokenizer's state count, without finishing it.
  std::uint64_t num_states() const;
  // Whether finishing still has component automata to materialize.
  bool has_deferred_runtime_materialization() const;
  // The components joined into the runtime tokenizer, its start isolated.
  lexer::Tokenizer finish() &&;

 private:
  std::variant<lexer::Tokenizer, Deferred> node_;
};

struct StructuralTokenizerPair {
  lexer::Tokenizer synthesized;
  DeferredRuntimeTokenizer full;
  terminal_dwa::CertifiedFullToSynthesizedStateMap state_map;
};

// The vocabulary inputs of a pair proof: the longest token, the bytes in
// use, and every token's bytes with the plan's repeat-horizon cache. The
// token list is borrowed: keep `tokens` alive while the inputs are used.
struct PairProofVocabulary {
  std::vector<std::string_view> tokens;  // views into the vocabulary, which outlives them
  std::shared_ptr<const std::vector<std::uint8_t>> relevant_bytes;
};
PairProofVocabulary pair_proof_vocabulary(const vocab::Vocab& vocab);
lexer::TerminalExpressionPairInputs pair_proof_inputs(const vocab::Vocab& vocab, const PairProofVocabulary& words,
                                                      lexer::VocabularyRepeatHorizonCache* cache);

// `adaptive`: 0 off, 1 on, 2 as the settings' adaptive switch says.
// `quotient`: the vocabulary-token quotient proof, else raw homomorphisms.
std::optional<StructuralTokenizerPair> prepare_structural_tokenizer_pair(const grammar::GrammarDef& grammar,
                                                                         const SyntheticTokenizerPlan& plan,
                                                                         const vocab::Vocab& vocab,
                                                                         std::uint8_t adaptive, bool quotient,
                                                                         const TokenizerSettings& settings);

}  // namespace quenlor::compiler
