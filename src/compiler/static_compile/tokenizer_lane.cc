#include "compiler/static_compile/tokenizer_lane.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "compiler/dynamic_compile.h"
#include "compiler/static_compile/pm_mode.h"
#include "compiler/switches.h"
#include "compiler/terminal_exprs.h"
#include "compiler/tokenizer_build.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/bounded_code_oracle.h"
#include "quenlor/lexer/virtual_descriptors.h"
#include "quenlor/terminal_dwa/global_max_length.h"

namespace quenlor::compiler {

namespace {

// Above this estimate a bounded-code terminal is served by a residual
// runtime rather than unrolled.
constexpr unsigned __int128 kVirtualResidualSynthesisVolume = 255'999'999;

// Whether the terminals need the virtual-residual runtime tokenizer: every
// terminal with a bounded repeat of 4096 or more has the bounded-code shape;
// or, without such a repeat, some bounded-code terminal's synthesized
// tokenizer would be too large to build.
bool needs_virtual_residual_tokenizer(const grammar::GrammarDef& grammar) {
  std::vector<lexer::Expr> exprs;
  exprs.reserve(grammar.terminals.size());
  for (const grammar::Terminal& terminal : grammar.terminals) exprs.push_back(terminal_expr(terminal));
  bool any_large = false;
  for (const lexer::Expr& expr : exprs) {
    if (!lexer::expression_contains_large_bounded_repeat(expr)) continue;
    any_large = true;
    if (!lexer::expression_may_support_bounded_code_liveness_oracle(expr)) return false;
  }
  if (any_large) return true;
  for (const lexer::Expr& expr : exprs) {
    if (lexer::expression_may_support_bounded_code_liveness_oracle(expr) &&
        estimated_synthesis_state_volume(expr) > kVirtualResidualSynthesisVolume) {
      return true;
    }
  }
  return false;
}

bool profile_compile_summary_present() { return env::present("QUENLOR_PROFILE_COMPILE_SUMMARY"); }

PossibleMatchesDagResult finish_possible_matches(possible_matches::ConstraintPossibleMatchesComputation computation,
                                                 double start_ms, CompileClock::time_point compile_start) {
  PossibleMatchesDagResult out;
  out.end_ms = ms_since(compile_start);
  out.start_ms = start_ms;
  if (env::falsy_off("QUENLOR_EARLY_TOKEN_CACHE_PREBUILD", env::kUtf8, true)) {
    out.early_compacted_id_map = compacted_possible_matches_id_map(computation);
  }
  out.computation = std::move(computation);
  return out;
}

}  // namespace

TokenizerLaneOutput run_static_tokenizer_lane(const grammar::GrammarDef& grammar, bool single_terminal,
                                              std::uint8_t adaptive_mode, CompileClock::time_point graph_start) {
  const CompileClock::time_point lane_start = CompileClock::now();
  if (needs_virtual_residual_tokenizer(grammar)) {
    fail_internal_invariant("the static compile does not support virtual-residual runtime tokenizers yet");
  }
  lexer::Tokenizer tokenizer = build_ordinary_compile_tokenizer(grammar, adaptive_mode);
  const double construct_ms = ms_since(lane_start);
  const CompileClock::time_point isolate_start = CompileClock::now();
  // The compile tokenizer is also the runtime tokenizer: its start state is
  // isolated here, once, before anything reads its states.
  tokenizer.isolate_start_state_and_drain_nullable_terminals();
  const double isolate_ms = ms_since(isolate_start);
  if (profile_tokenizer_timing()) {
    std::fprintf(stderr,
                 "[quenlor/profile][tokenizer] construction_vs_isolation construct_ms=%.3f isolate_ms=%.3f "
                 "total_ms=%.3f\n",
                 construct_ms, isolate_ms, ms_since(lane_start));
  }

  TokenizerLaneOutput out;
  out.possible_matches = env::falsy_off("QUENLOR_EAGER_POSSIBLE_MATCHES", env::kUtf8, true) && !single_terminal
                             ? PossibleMatchesForm::kEager
                             : PossibleMatchesForm::kPlain;
  out.lane.states = tokenizer.num_states();
  out.lane.transitions = tokenizer.transition_count();
  // Built mutable: the finalization, as its last owner, compacts it in place.
  out.lane.tokenizer = std::make_shared<lexer::Tokenizer>(std::move(tokenizer));
  out.lane.lane_ms = ms_since(lane_start);
  out.lane.ready_ms = ms_since(graph_start);
  return out;
}

FlatGlobalDagLane run_flat_and_global_job(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                          const vocab::Vocab& vocab, CompileClock::time_point compile_start,
                                          const SpawnEagerPossibleMatches& spawn_eager) {
  FlatGlobalDagLane out;
  out.start_ms = ms_since(compile_start);
  const bool profile = profile_compile_summary_present();
  const CompileClock::time_point flat_start = CompileClock::now();
  if (profile) {
    std::fprintf(stderr, "[quenlor/profile][compile_dag_flat_start] tokenizer_states=%u\n", tokenizer->num_states());
  }
  out.flat = terminal_dwa::build_flat_transition_table(*tokenizer);
  out.flat_ms = ms_since(flat_start);
  if (profile) std::fprintf(stderr, "[quenlor/profile][compile_dag_flat_end] ms=%.3f\n", out.flat_ms);
  if (spawn_eager) spawn_eager(out.flat);

  if (profile) std::fprintf(stderr, "[quenlor/profile][compile_dag_global_max_start]\n");
  const CompileClock::time_point global_start = CompileClock::now();
  out.global_max_length = terminal_dwa::build_global_max_length_state_map_with_initial(*tokenizer, vocab, std::nullopt);
  out.global_ms = ms_since(global_start);
  if (profile) std::fprintf(stderr, "[quenlor/profile][compile_dag_global_max_end] ms=%.3f\n", out.global_ms);
  out.end_ms = ms_since(compile_start);
  return out;
}

PossibleMatchesDagResult run_plain_possible_matches_job(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                        CompileClock::time_point compile_start) {
  const double start_ms = ms_since(compile_start);
  return finish_possible_matches(
      possible_matches::compute_constraint_possible_matches_for_vocab_impl(tokenizer, vocab, true, std::nullopt),
      start_ms, compile_start);
}

PossibleMatchesDagResult run_eager_possible_matches_job(const lexer::Tokenizer& tokenizer,
                                                        terminal_dwa::SharedFlatTable flat,
                                                        const vocab::Vocab& vocab,
                                                        CompileClock::time_point compile_start) {
  const double start_ms = ms_since(compile_start);
  // Bytes with equal columns over every state step alike: the walk groups
  // them.
  const terminal_dwa::FlatTransitionCache cache = terminal_dwa::derive_flat_transition_cache(tokenizer, std::move(flat));
  const possible_matches::ByteClasses classes =
      std::vector<std::uint8_t>(cache.byte_classes.begin(), cache.byte_classes.end());
  return finish_possible_matches(
      possible_matches::compute_constraint_possible_matches_for_vocab_impl(tokenizer, vocab, false, classes),
      start_ms, compile_start);
}

}  // namespace quenlor::compiler
