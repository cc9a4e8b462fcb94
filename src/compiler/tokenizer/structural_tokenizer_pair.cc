// The structural tokenizer pair: one terminal compiles as a terminal
// expression pair, several as a partitioned expression pair whose full side
// stays unjoined. Both expression lists are factored once; the plan's
// repeat-horizon cache serves the proofs.
#include "compiler/tokenizer/structural_tokenizer_pair.h"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "compiler/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/deferred_dfa.h"
#include "quenlor/lexer/compile/plan/factoring.h"
#include "quenlor/lexer/compile/pair/partitioned_expression_pair.h"
#include "quenlor/lexer/tokenizer/start_reentry.h"

namespace quenlor::compiler {
namespace {

std::vector<lexer::Expr> factored(const std::vector<lexer::Expr>& exprs) {
  std::vector<lexer::Expr> out;
  out.reserve(exprs.size());
  for (const lexer::Expr& e : exprs) out.push_back(lexer::factor_regex_expr(e));
  return out;
}

// The tokenizer of a DFA with its start isolated; none when that drained a
// terminal matching the empty input, or copied start states (an automaton
// that loops back to its start): the pair's map covers the states before
// isolation only.
std::optional<lexer::Tokenizer> isolated_tokenizer(lexer::DFA dfa, std::uint32_t terminals,
                                                   std::shared_ptr<const std::vector<lexer::Expr>> exprs) {
  lexer::Tokenizer tokenizer = lexer::Regex{std::move(dfa)}.into_tokenizer(terminals, std::move(exprs));
  const std::uint64_t before = tokenizer.num_states();
  if (!tokenizer.isolate_start_state_and_drain_nullable_terminals().empty()) return std::nullopt;
  if (tokenizer.num_states() != before) return std::nullopt;
  return tokenizer;
}

// Whether a byte or a later epsilon edge leads back into the start's closure:
// then isolating the joined tokenizer's start copies those states, and the
// map announced for the unjoined full side falls short. Forms whose
// transitions are not at hand yet count as looping (the pair declines).
bool start_reentered(const lexer::DeferredDfa& full) {
  return std::visit(
      [](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, lexer::DeferredDfa::Finished>) {
          return lexer::start_closure_reentered(node.dfa);
        } else if constexpr (std::is_same_v<T, lexer::DeferredDfa::WithCompressedSegment>) {
          return lexer::start_closure_reentered(node.dfa, &node.segment);
        } else {
          const lexer::DeferredDenseBinaryIntersectionProduct& product = node.product;
          if (product.pending_rows.has_value() || product.row_offsets.empty()) return true;
          // Epsilon-free: the start's closure is the start itself.
          for (std::uint32_t t : product.targets) {
            if (t == 0) return true;
          }
          return false;
        }
      },
      full.node());
}

std::optional<StructuralTokenizerPair> build_pair(const grammar::GrammarDef& grammar,
                                                  const SyntheticTokenizerPlan& plan, const vocab::Vocab& vocab,
                                                  std::uint8_t adaptive, bool quotient, bool adaptive_setting) {
  std::vector<lexer::Expr> full = factored(plan.full_expressions);
  std::vector<lexer::Expr> synthesized = factored(plan.synthesized_expressions);
  const PairProofVocabulary words = pair_proof_vocabulary(vocab);
  const lexer::TerminalExpressionPairInputs inputs = pair_proof_inputs(vocab, words, plan.repeat_horizon_cache.get());
  const auto terminals = static_cast<std::uint32_t>(full.size());

  // The preflight proved the kept terminals' pairs from these expressions
  // and inputs under the quotient proof: those are taken, not rebuilt.
  const auto proved = [&](std::uint32_t t) -> std::optional<lexer::PreparedTerminalExpressionPair> {
    if (!quotient || !plan.preflight_pairs) return std::nullopt;
    return plan.preflight_pairs->take(t);
  };

  if (full.size() == 1) {
    std::optional<lexer::CompiledTerminalExpressionPair> pair;
    if (std::optional<lexer::PreparedTerminalExpressionPair> prepared = proved(0)) {
      pair = lexer::CompiledTerminalExpressionPair{std::move(prepared->synthesized_expr),
                                                   std::move(prepared->synthesized_dfa),
                                                   std::move(prepared->full).finish(), std::move(prepared->state_map)};
    } else {
      pair = lexer::compile_terminal_expression_pair_with_structural_map_and_proof(full[0], synthesized[0], inputs,
                                                                                   quotient);
    }
    if (!pair) return std::nullopt;
    auto full_exprs = std::make_shared<const std::vector<lexer::Expr>>(std::move(full));
    std::optional<lexer::Tokenizer> full_tokenizer = isolated_tokenizer(std::move(pair->full_dfa), 1, full_exprs);
    if (!full_tokenizer) return std::nullopt;
    auto synthesized_exprs =
        std::make_shared<const std::vector<lexer::Expr>>(std::vector<lexer::Expr>{std::move(pair->synthesized_expr)});
    std::optional<lexer::Tokenizer> synthesized_tokenizer =
        isolated_tokenizer(std::move(pair->synthesized_dfa), 1, std::move(synthesized_exprs));
    if (!synthesized_tokenizer) return std::nullopt;
    return StructuralTokenizerPair{std::move(*synthesized_tokenizer),
                                   DeferredRuntimeTokenizer(std::move(*full_tokenizer)), {std::move(pair->state_map)}};
  }

  std::vector<std::string> names;
  names.reserve(full.size());
  for (std::uint32_t t = 0; t < terminals; ++t) names.push_back(grammar.terminal_display_name(t));
  // Only the plan's changed terminals may take their synthesized form.
  std::vector<std::optional<std::uint32_t>> entries(full.size());
  std::vector<std::optional<lexer::PreparedTerminalExpressionPair>> prepared_pairs(full.size());
  for (std::uint32_t t : plan.changed_terminals) {
    QUENLOR_INVARIANT(t < entries.size(), "synthetic plan terminal out of range");
    entries[t] = t;
    prepared_pairs[t] = proved(t);
  }
  lexer::PartitionedExpressionPairTerminals request;
  request.full = full;
  request.synthesized = synthesized;
  request.labels = std::span<const std::string>(names);
  request.partition_ids = plan.partition_ids;
  request.synthesis_entries = entries;
  request.residual_classes = &plan.residual_classes;
  request.adaptive = adaptive == 2 ? adaptive_setting : adaptive == 1;
  request.prepared = prepared_pairs;
  std::optional<lexer::PreparedPartitionedExpressionPair> prepared =
      lexer::prepare_partitioned_expression_pair_with_proof(request, inputs, quotient);
  if (!prepared) return std::nullopt;
  for (const lexer::LexerComponentPair& component : prepared->pairs) {
    if (start_reentered(component.full)) return std::nullopt;
  }

  const std::uint64_t full_states = prepared->full_num_states();
  auto synthesized_exprs = std::make_shared<const std::vector<lexer::Expr>>(std::move(prepared->synthesized_exprs));
  std::optional<lexer::Tokenizer> synthesized_tokenizer =
      isolated_tokenizer(std::move(prepared->synthesized), terminals, std::move(synthesized_exprs));
  if (!synthesized_tokenizer) return std::nullopt;
  DeferredRuntimeTokenizer::Deferred deferred{
      lexer::DeferredPartitionedRegex{std::move(prepared->pairs), prepared->num_terminals},
      std::make_shared<const std::vector<lexer::Expr>>(std::move(full)), terminals, full_states};
  return StructuralTokenizerPair{std::move(*synthesized_tokenizer), DeferredRuntimeTokenizer(std::move(deferred)),
                                 {std::move(prepared->state_map)}};
}

}  // namespace

std::uint64_t DeferredRuntimeTokenizer::num_states() const {
  if (const auto* deferred = std::get_if<Deferred>(&node_)) return deferred->num_states;
  return std::get<lexer::Tokenizer>(node_).num_states();
}

bool DeferredRuntimeTokenizer::has_deferred_runtime_materialization() const {
  const auto* deferred = std::get_if<Deferred>(&node_);
  return deferred != nullptr && deferred->components.has_deferred_runtime_materialization();
}

lexer::Tokenizer DeferredRuntimeTokenizer::finish() && {
  if (auto* ready = std::get_if<lexer::Tokenizer>(&node_)) return std::move(*ready);
  Deferred& deferred = std::get<Deferred>(node_);
  lexer::Tokenizer tokenizer =
      std::move(deferred.components).finish_runtime_tokenizer(deferred.num_terminals, std::move(deferred.exprs));
  tokenizer.isolate_start_state_and_drain_nullable_terminals();
  return tokenizer;
}

PairProofVocabulary pair_proof_vocabulary(const vocab::Vocab& vocab) {
  PairProofVocabulary words;
  words.tokens = vocab.entry_bytes();
  words.relevant_bytes = vocab.relevant_bytes();
  return words;
}

lexer::TerminalExpressionPairInputs pair_proof_inputs(const vocab::Vocab& vocab, const PairProofVocabulary& words,
                                                      lexer::VocabularyRepeatHorizonCache* cache) {
  lexer::TerminalExpressionPairInputs inputs;
  inputs.vocab = &vocab;
  if (cache != nullptr) inputs.horizon_vocabulary = lexer::RepeatHorizonVocabulary{words.tokens, cache};
  inputs.depth = vocab.max_token_byte_len();
  if (words.relevant_bytes) inputs.relevant_bytes = *words.relevant_bytes;
  return inputs;
}

std::optional<StructuralTokenizerPair> prepare_structural_tokenizer_pair(const grammar::GrammarDef& grammar,
                                                                         const SyntheticTokenizerPlan& plan,
                                                                         const vocab::Vocab& vocab,
                                                                         std::uint8_t adaptive, bool quotient,
                                                                         const TokenizerSettings& settings) {
  if (grammar.requires_global_terminal_observation) return std::nullopt;
  if (plan.full_expressions.empty() || plan.synthesized_expressions.size() != plan.full_expressions.size()) {
    return std::nullopt;
  }
  // The pair is optional: a limit reached on either side leaves the
  // ordinary tokenizer to serve, as a refused proof does.
  try {
    return build_pair(grammar, plan, vocab, adaptive, quotient, settings.adaptive);
  } catch (const CompilationResourceLimit& limit) {
    if (settings.profile_synthetic_plan) {
      diag::line("[quenlor/profile][structural_tokenizer_pair] selected=false reason=resource_limit message=%s",
                 limit.what());
    }
    return std::nullopt;
  }
}

}  // namespace quenlor::compiler
