#include "compiler/tokenizer/synthetic_tokenizer_plan.h"

#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "compiler/tokenizer/lexer_partitions.h"
#include "compiler/tokenizer/structural_tokenizer_pair.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/factoring.h"
#include "quenlor/lexer/compile/pair/partitioned_expression_pair.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"
#include "quenlor/terminal_dwa/core.h"

namespace quenlor::compiler {
namespace {

using Clock = std::chrono::steady_clock;

// Above this estimate the preflight keeps a terminal untested: compiling
// its full automaton is what the plan exists to avoid.
constexpr unsigned __int128 kPreflightMaxCompiledVolume = 4'000'000;

void print_unselected(bool profile, const char* reason, std::size_t terminals, double full_ms, double synthesize_ms,
                      double preflight_ms, Clock::time_point start) {
  if (!profile) return;
  diag::line(
      "[quenlor/profile][synthetic_plan_detail] selected=false %sterminals=%zu changed_terminals=0 "
      "full_expressions_ms=%.3f synthesize_ms=%.3f preflight_ms=%.3f total_ms=%.3f",
      reason, terminals, full_ms, synthesize_ms, preflight_ms, ms_since(start));
}

// Whether some terminal has a shape worth synthesizing; stops at the first.
bool has_pathological_shape(const grammar::GrammarDef& grammar, std::uint64_t horizon) {
  terminal_dwa::BoundedTerminalCandidateScanner scanner(horizon);
  for (const grammar::Terminal& terminal : grammar.terminals) {
    if (const auto* e = terminal.as<grammar::Terminal::Expr>()) {
      if (scanner.is_candidate(e->expr)) return true;
    } else if (const auto* p = terminal.as<grammar::Terminal::Pattern>()) {
      // Without a counted repeat a pattern has no bound to cap.
      if (p->pattern.find('{') == std::string::npos) continue;
      if (scanner.is_candidate(lexer::parse_regex(p->pattern, p->utf8))) return true;
    }
  }
  return false;
}

}  // namespace

PreflightPairCompile vocabulary_token_quotient_pair_compile(const vocab::Vocab& vocab,
                                                            std::shared_ptr<lexer::VocabularyRepeatHorizonCache> cache,
                                                            bool profile) {
  // The token list is built once per plan, on the first terminal compiled.
  struct Shared {
    const vocab::Vocab* vocab;
    std::shared_ptr<lexer::VocabularyRepeatHorizonCache> cache;
    std::optional<PairProofVocabulary> words;
  };
  auto shared = std::make_shared<Shared>(Shared{&vocab, std::move(cache), std::nullopt});
  return [shared, profile](const lexer::Expr& full,
                           const lexer::Expr& synthesized) -> std::optional<PreflightPairStates> {
    if (!shared->words) shared->words = pair_proof_vocabulary(*shared->vocab);
    lexer::TerminalExpressionPairInputs inputs =
        pair_proof_inputs(*shared->vocab, *shared->words, shared->cache.get());
    // A full product past the lexer's state limit is what the plan exists
    // to avoid building: its dense road stops there too, and the terminal
    // reverts below instead of weighing millions of states for seconds.
    inputs.bound_full_product = true;
    // The full side is left unfinished: the structural pair, which may
    // take this pair, finishes it where it needs it.
    try {
      std::optional<lexer::PreparedTerminalExpressionPair> pair =
          lexer::prepare_terminal_expression_pair_with_structural_map_inner(
              lexer::factor_regex_expr(full), lexer::factor_regex_expr(synthesized), inputs, true, true);
      if (!pair) return std::nullopt;
      PreflightPairStates states{lexer::deferred_dfa_state_count(pair->full), pair->synthesized_dfa.num_states(),
                                 nullptr};
      states.prepared = std::make_shared<lexer::PreparedTerminalExpressionPair>(std::move(*pair));
      return states;
    } catch (const CompilationResourceLimit& limit) {
      // A pair too large to build saves nothing: the terminal reverts.
      if (profile) {
        diag::line("[quenlor/profile][synthetic_preflight_pair] selected=false reason=resource_limit message=%s",
                   limit.what());
      }
      return std::nullopt;
    }
  };
}

bool preflight_saving_is_enough(std::uint64_t full_states, std::uint64_t synthesized_states) {
  if (synthesized_states >= full_states) return false;
  const unsigned __int128 full = full_states;
  const unsigned __int128 synthesized = synthesized_states;
  return 3 * full >= 4 * synthesized && full_states - synthesized_states >= 1024;
}

void PreflightPairs::put(std::uint32_t terminal, lexer::PreparedTerminalExpressionPair pair) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pairs_.insert_or_assign(terminal, std::move(pair));
}

std::optional<lexer::PreparedTerminalExpressionPair> PreflightPairs::take(std::uint32_t terminal) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto it = pairs_.find(terminal);
  if (it == pairs_.end()) return std::nullopt;
  std::optional<lexer::PreparedTerminalExpressionPair> out(std::move(it->second));
  pairs_.erase(it);
  return out;
}

void PreflightPairs::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  pairs_.clear();
}

bool plan_synthetic_tokenizer_enabled(std::uint32_t terminal, const std::vector<lexer::Expr>& full,
                                      std::vector<lexer::Expr>& synthesized, const PreflightPairCompile& pair,
                                      bool profile, PreflightPairs* kept) {
  if (terminal_dwa::estimated_synthesis_state_volume(full[terminal]) > kPreflightMaxCompiledVolume) return true;
  std::optional<PreflightPairStates> states = pair(full[terminal], synthesized[terminal]);
  const bool keep = states && preflight_saving_is_enough(states->full_states, states->synthesized_states);
  if (profile) {
    const std::uint64_t f = states ? states->full_states : 0;
    const std::uint64_t s = states ? states->synthesized_states : 0;
    diag::line(
        "[quenlor/profile][synthetic_preflight] terminal=%u keep=%s full_states=%llu synthesized_states=%llu "
        "absolute_saving=%llu",
        terminal, keep ? "true" : "false", static_cast<unsigned long long>(f), static_cast<unsigned long long>(s),
        static_cast<unsigned long long>(f > s ? f - s : 0));
  }
  if (!keep) synthesized[terminal] = full[terminal];
  if (keep && kept != nullptr && states->prepared) kept->put(terminal, std::move(*states->prepared));
  return keep;
}

std::optional<SyntheticTokenizerPlan> plan_synthetic_tokenizer(
    const grammar::GrammarDef& grammar, const vocab::Vocab& vocab, const TokenizerSettings& settings,
    const PreflightPairCompileFactory& make_pair_compile) {
  std::optional<SyntheticTokenizerPlanDraft> draft =
      draft_synthetic_tokenizer_plan(grammar, vocab, settings, make_pair_compile);
  if (!draft) return std::nullopt;
  return std::move(*draft).finish();
}

std::optional<SyntheticTokenizerPlanDraft> draft_synthetic_tokenizer_plan(
    const grammar::GrammarDef& grammar, const vocab::Vocab& vocab, const TokenizerSettings& settings,
    const PreflightPairCompileFactory& make_pair_compile) {
  const Clock::time_point start = Clock::now();
  const bool enabled = settings.synthetic_bounded_terminals;
  const bool aggressive = settings.aggressive_partition_horizon;
  const bool vocab_only = settings.synthetic_vocab_only_candidates;
  const bool profile = settings.profile_synthetic_plan;
  const std::size_t terminals = grammar.terminals.size();

  if (!aggressive && !vocab_only && !has_pathological_shape(grammar, vocab.max_token_byte_len())) {
    print_unselected(profile, "reason=no_pathological_shape ", terminals, 0, 0, 0, start);
    return std::nullopt;
  }
  if (!enabled) {
    print_unselected(profile, "reason=disabled ", terminals, 0, 0, 0, start);
    return std::nullopt;
  }

  SyntheticTokenizerPlan plan;
  Clock::time_point phase = Clock::now();
  plan.full_expressions.reserve(terminals);
  for (const grammar::Terminal& terminal : grammar.terminals) plan.full_expressions.push_back(terminal_expr(terminal));
  const double full_ms = ms_since(phase);

  plan.repeat_horizon_cache = std::make_shared<lexer::VocabularyRepeatHorizonCache>();
  phase = Clock::now();
  terminal_dwa::SynthesizedTerminalExpressions synthesized =
      aggressive ? terminal_dwa::synthesize_terminal_expressions_for_horizon(plan.full_expressions, 64)
                 : terminal_dwa::synthesize_bounded_terminal_expressions(plan.full_expressions, vocab,
                                                                         *plan.repeat_horizon_cache);
  const double synthesize_ms = ms_since(phase);
  plan.synthesized_expressions = std::move(synthesized.expressions);
  if (synthesized.changed.empty()) {
    print_unselected(profile, "", terminals, full_ms, synthesize_ms, 0, start);
    return std::nullopt;
  }
  PreflightPairCompile pair;
  if (!aggressive) {
    // The plan's own pair compile unless the caller brought one.
    pair = make_pair_compile
               ? make_pair_compile(vocab, plan.repeat_horizon_cache)
               : vocabulary_token_quotient_pair_compile(vocab, plan.repeat_horizon_cache, profile);
  }
  plan.preflight_pairs = std::make_shared<PreflightPairs>();
  return SyntheticTokenizerPlanDraft(grammar, std::move(plan), std::move(synthesized.changed), std::move(pair),
                                     aggressive, profile, full_ms, synthesize_ms, start);
}

SyntheticTokenizerPlanDraft::SyntheticTokenizerPlanDraft(const grammar::GrammarDef& grammar,
                                                         SyntheticTokenizerPlan plan,
                                                         std::vector<std::uint32_t> candidates,
                                                         PreflightPairCompile pair, bool aggressive, bool profile,
                                                         double full_ms, double synthesize_ms, Clock::time_point start)
    : grammar_(&grammar),
      plan_(std::move(plan)),
      candidates_(std::move(candidates)),
      pair_(std::move(pair)),
      aggressive_(aggressive),
      profile_(profile),
      full_ms_(full_ms),
      synthesize_ms_(synthesize_ms),
      start_(start) {}

bool SyntheticTokenizerPlanDraft::decide(std::uint32_t terminal) {
  if (auto it = verdicts_.find(terminal); it != verdicts_.end()) return it->second;
  // The aggressive horizon keeps every changed terminal untested.
  bool keep = true;
  if (!aggressive_) {
    const Clock::time_point phase = Clock::now();
    keep = plan_synthetic_tokenizer_enabled(terminal, plan_.full_expressions, plan_.synthesized_expressions, pair_,
                                            profile_, plan_.preflight_pairs.get());
    preflight_ms_ += ms_since(phase);
  }
  verdicts_.emplace(terminal, keep);
  return keep;
}

std::optional<SyntheticTokenizerPlan> SyntheticTokenizerPlanDraft::finish() && {
  const grammar::GrammarDef& grammar = *grammar_;
  const std::size_t terminals = grammar.terminals.size();
  std::vector<std::uint32_t> kept;
  for (std::uint32_t terminal : candidates_) {
    if (decide(terminal)) kept.push_back(terminal);
  }
  SyntheticTokenizerPlan plan = std::move(plan_);
  if (kept.empty()) {
    print_unselected(profile_, "", terminals, full_ms_, synthesize_ms_, preflight_ms_, start_);
    return std::nullopt;
  }
  plan.changed_terminals = std::move(kept);

  plan.residual_classes = lexer_residual_isolation_classes(grammar);
  std::uint64_t next = 0;
  for (const std::optional<std::uint32_t>& c : plan.residual_classes) {
    if (c) next = std::max<std::uint64_t>(next, std::uint64_t{*c} + 1);
  }
  for (std::uint32_t terminal : plan.changed_terminals) {
    if (next > std::numeric_limits<std::uint32_t>::max()) fail_internal_invariant("residual isolation class id overflow");
    plan.residual_classes[terminal] = static_cast<std::uint32_t>(next++);
  }
  plan.partition_ids = lexer_partition_ids_with_residual_classes(grammar, false, plan.residual_classes);
  plan.candidate_terminals = plan.changed_terminals.size();

  if (profile_) {
    diag::line(
        "[quenlor/profile][synthetic_plan_detail] selected=true terminals=%zu changed_terminals=%zu "
        "changed_terminal_labels=[%s] full_expressions_ms=%.3f synthesize_ms=%.3f preflight_ms=%.3f total_ms=%.3f",
        terminals, plan.changed_terminals.size(), joined_terminal_id_labels(grammar, plan.changed_terminals).c_str(),
        full_ms_, synthesize_ms_, preflight_ms_, ms_since(start_));
  }
  return plan;
}

}  // namespace quenlor::compiler
