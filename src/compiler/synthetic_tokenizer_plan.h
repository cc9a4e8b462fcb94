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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/partitioned.h"
#include "quenlor/lexer/repeat_horizon.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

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
};

// State counts of the full and the synthesized tokenizer of one terminal,
// when a structural proof ties them.
struct PreflightPairStates {
  std::uint64_t full_states = 0;
  std::uint64_t synthesized_states = 0;
};
// Factors and compiles one terminal's full and synthesized expressions as a
// pair; none when no proof holds.
using PreflightPairCompile =
    std::function<std::optional<PreflightPairStates>(const lexer::Expr& full, const lexer::Expr& synthesized)>;

// The pair compile of the plan: the vocabulary-token quotient proof over the
// vocabulary's inputs and the plan's cache.
PreflightPairCompile vocabulary_token_quotient_pair_compile(
    const vocab::Vocab& vocab, std::shared_ptr<lexer::VocabularyRepeatHorizonCache> cache);

// Fewer synthesized states, at most three quarters of the full count, and
// at least 1024 saved.
bool preflight_saving_is_enough(std::uint64_t full_states, std::uint64_t synthesized_states);

// Whether to keep changed terminal `terminal`: at once, without compiling,
// when the estimated volume of its full expression exceeds 4,000,000;
// otherwise when its pair exists and saves enough. A dropped terminal gets
// a copy of its full expression back in `synthesized`. Prints the
// synthetic_preflight line under QUENLOR_PROFILE_SYNTHETIC_PLAN (presence)
// for every compiled terminal.
bool plan_synthetic_tokenizer_enabled(std::uint32_t terminal, const std::vector<lexer::Expr>& full,
                                      std::vector<lexer::Expr>& synthesized, const PreflightPairCompile& pair);

// The plan of a prepared grammar over the vocabulary. Switches, read at
// each call:
//   QUENLOR_SYNTHETIC_BOUNDED_TERMINALS, strict; on. Read first, so an
//     invalid value stops every compile, even one without candidates; off
//     returns no plan after the shape scan.
//   QUENLOR_AGGRESSIVE_PARTITION_HORIZON, presence: no shape scan, 64-byte
//     horizon synthesis, no preflight.
//   QUENLOR_SYNTHETIC_VOCAB_ONLY_CANDIDATES, presence: no shape scan.
//   QUENLOR_PROFILE_SYNTHETIC_PLAN, presence: the synthetic_plan_detail,
//     synthetic_candidate and synthetic_preflight lines.
std::optional<SyntheticTokenizerPlan> plan_synthetic_tokenizer(const grammar::GrammarDef& grammar,
                                                               const vocab::Vocab& vocab);
// The same with the preflight's pair compile made by `make_pair_compile`
// from the vocabulary and the plan's cache.
using PreflightPairCompileFactory = std::function<PreflightPairCompile(
    const vocab::Vocab& vocab, std::shared_ptr<lexer::VocabularyRepeatHorizonCache> cache)>;
std::optional<SyntheticTokenizerPlan> plan_synthetic_tokenizer_with_pair_compile(
    const grammar::GrammarDef& grammar, const vocab::Vocab& vocab, const PreflightPairCompileFactory& make_pair_compile);

}  // namespace quenlor::compiler
