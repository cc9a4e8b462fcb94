// The synthetic tokenizer plan: whether a grammar's tokenizer should also be
// built from vocabulary-bounded terminal expressions, and for which
// terminals.
//
// A terminal with a long bounded repeat needs a huge automaton although no
// token crosses more than a few repetitions. The plan scans the terminals
// for such shapes, synthesizes capped expressions for the vocabulary
// (terminal_dwa/synthetic_plan.h), keeps a changed terminal only when its
// synthesized tokenizer saves enough states (the preflight), and isolates
// every kept terminal in a residual class and lexer partition of its own.
// No plan is an ordinary outcome: callers then build the ordinary tokenizer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/repeat/repeat_horizon.h"
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"
#include "quenlor/vocab/vocab.h"
#include "compiler/switches.h"

namespace quenlor::compiler {

// The pairs the preflight proved for the terminals it kept. The structural
// pair compiles each of them again from the same factored expressions, the
// same vocabulary inputs and the same proof, so it takes them from here
// instead. Each is taken at most once; what is left goes with the plan.
class PreflightPairs {
 public:
  void put(std::uint32_t terminal, lexer::PreparedTerminalExpressionPair pair);
  std::optional<lexer::PreparedTerminalExpressionPair> take(std::uint32_t terminal);
  // For a caller that builds no pair: what is left is released now.
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, lexer::PreparedTerminalExpressionPair> pairs_;
};

struct SyntheticTokenizerPlan {
  // Per terminal id: its expression as written (not factored).
  std::vector<lexer::Expr> full_expressions;
  // Per terminal id: the synthesized expression of a kept changed terminal,
  // else a copy of the full expression.
  std::vector<lexer::Expr> synthesized_expressions;
  // The kept changed terminals, in synthesis order; never empty.
  std::vector<std::uint32_t> changed_terminals;
  // Per terminal id; every changed terminal has a partition of its own.
  std::vector<std::uint32_t> partition_ids;
  // The grammar's classes plus one fresh class per changed terminal.
  lexer::ResidualIsolationClasses residual_classes;
  // Filled by synthesis and preflight; the structural pair reuses it.
  std::shared_ptr<lexer::VocabularyRepeatHorizonCache> repeat_horizon_cache;
  std::uint64_t candidate_terminals = 0;  // changed_terminals.size()
  // The preflight's proved pairs of the kept terminals (vocabulary-token
  // quotient proof), for the structural pair; may be empty.
  std::shared_ptr<PreflightPairs> preflight_pairs;
};

// State counts of the full and the synthesized tokenizer of one terminal,
// when a structural proof ties them.
struct PreflightPairStates {
  std::uint64_t full_states = 0;
  std::uint64_t synthesized_states = 0;
  // The proved pair itself, when the compile keeps it for later use.
  std::shared_ptr<lexer::PreparedTerminalExpressionPair> prepared;
};
// Factors and compiles one terminal's full and synthesized expressions as a
// pair; none when no proof holds.
using PreflightPairCompile =
    std::function<std::optional<PreflightPairStates>(const lexer::Expr& full, const lexer::Expr& synthesized)>;

// The pair compile of the plan: the vocabulary-token quotient proof over the
// vocabulary's inputs and the plan's cache; `profile` prints the
// synthetic_preflight_pair line of a pair too large to build.
PreflightPairCompile vocabulary_token_quotient_pair_compile(
    const vocab::Vocab& vocab, std::shared_ptr<lexer::VocabularyRepeatHorizonCache> cache, bool profile);

// Fewer synthesized states, at most three quarters of the full count, and
// at least 1024 saved.
bool preflight_saving_is_enough(std::uint64_t full_states, std::uint64_t synthesized_states);

// Whether to keep changed terminal `terminal`: at once, without compiling,
// when the estimated volume of its full expression exceeds 4,000,000;
// otherwise when its pair exists and saves enough. A dropped terminal gets
// a copy of its full expression back in `synthesized`. Prints the
// synthetic_preflight line with `profile` for every compiled terminal. A
// kept terminal's proved pair, when the compile returned it, goes to `kept`
// (when given).
bool plan_synthetic_tokenizer_enabled(std::uint32_t terminal, const std::vector<lexer::Expr>& full,
                                      std::vector<lexer::Expr>& synthesized, const PreflightPairCompile& pair,
                                      bool profile, PreflightPairs* kept = nullptr);

// The plan of a prepared grammar over the vocabulary, under the tokenizer
// settings the compile read where it started (so an invalid
// QUENLOR_SYNTHETIC_BOUNDED_TERMINALS stops every compile, even one without
// candidates):
//   synthetic_bounded_terminals off returns no plan after the shape scan.
//   aggressive_partition_horizon: no shape scan, 64-byte horizon
//     synthesis, no preflight.
//   synthetic_vocab_only_candidates: no shape scan.
//   profile_synthetic_plan: the synthetic_plan_detail, synthetic_candidate
//     and synthetic_preflight lines.
// `make_pair_compile` makes the preflight's pair compile from the
// vocabulary and the plan's cache; empty, the plan's own is used.
using PreflightPairCompileFactory = std::function<PreflightPairCompile(
    const vocab::Vocab& vocab, std::shared_ptr<lexer::VocabularyRepeatHorizonCache> cache)>;
std::optional<SyntheticTokenizerPlan> plan_synthetic_tokenizer(
    const grammar::GrammarDef& grammar, const vocab::Vocab& vocab, const TokenizerSettings& settings,
    const PreflightPairCompileFactory& make_pair_compile = {});

// The plan with its preflight still to run: the shape scan, the switch and
// the synthesis are done, and each changed terminal (a candidate) is
// compiled and kept or reverted only when `decide` asks for it, so that a
// caller that can use no pair of some terminals pays their preflight only
// where its answer matters. Borrows the grammar and the vocabulary.
class SyntheticTokenizerPlanDraft {
 public:
  SyntheticTokenizerPlanDraft(const grammar::GrammarDef& grammar, SyntheticTokenizerPlan plan,
                              std::vector<std::uint32_t> candidates, PreflightPairCompile pair, bool aggressive,
                              bool profile, double full_ms, double synthesize_ms,
                              std::chrono::steady_clock::time_point start);

  // The synthesis' changed terminals, in its order.
  const std::vector<std::uint32_t>& candidates() const { return candidates_; }
  const std::vector<lexer::Expr>& full_expressions() const { return plan_.full_expressions; }
  // The preflight of candidate `terminal`, run once.
  bool decide(std::uint32_t terminal);
  // Decides every candidate not yet decided, then the plan of the kept ones
  // (none when none is kept), with its profile line.
  std::optional<SyntheticTokenizerPlan> finish() &&;

 private:
  const grammar::GrammarDef* grammar_;
  SyntheticTokenizerPlan plan_;
  std::vector<std::uint32_t> candidates_;
  std::map<std::uint32_t, bool> verdicts_;
  PreflightPairCompile pair_;
  bool aggressive_;
  bool profile_;
  double full_ms_;
  double synthesize_ms_;
  double preflight_ms_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Steps before the preflight; none where the plan would be none already
// (the same profile lines are printed).
std::optional<SyntheticTokenizerPlanDraft> draft_synthetic_tokenizer_plan(
    const grammar::GrammarDef& grammar, const vocab::Vocab& vocab, const TokenizerSettings& settings,
    const PreflightPairCompileFactory& make_pair_compile = {});
// The draft keeps the grammar: a temporary one would dangle.
std::optional<SyntheticTokenizerPlanDraft> draft_synthetic_tokenizer_plan(
    const grammar::GrammarDef&& grammar, const vocab::Vocab& vocab, const TokenizerSettings& settings,
    const PreflightPairCompileFactory& make_pair_compile = {}) = delete;

}  // namespace quenlor::compiler
