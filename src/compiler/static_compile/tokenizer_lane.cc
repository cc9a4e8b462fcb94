#include "compiler/static_compile/tokenizer_lane.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/dynamic_compile/dynamic_virtual_tokenizer.h"
#include "compiler/pool.h"
#include "compiler/static_compile/pm_mode.h"
#include "compiler/tokenizer/structural_pair_acceptance.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"
#include "quenlor/terminal_dwa/partitions.h"

#include <oneapi/tbb/task_arena.h>

namespace quenlor::compiler {

namespace {

// Above this estimate a bounded-code terminal is served by a residual
// runtime rather than unrolled.
constexpr unsigned __int128 kVirtualResidualSynthesisVolume = 255'999'999;

// The compile tokenizer of a virtual road (finite, for the vocabulary-level
// analyses) beside the virtual tokenizer the constraint runs, with the
// projections of one runtime family: residuals, or a repeat family.
struct VirtualRoad {
  lexer::Tokenizer mask;
  lexer::Tokenizer runtime;
  std::vector<lexer::VirtualResidualMaskProjection> residuals;
  std::optional<lexer::VirtualRepeatMaskProjections> repeats;
};

// The shape test that admits a terminal to the road: the bounded-code
// residual runtime's cheap test is the liveness oracle's pre-test.
bool may_run_as_bounded_code_residual(const lexer::Expr& expr) {
  return lexer::expression_may_support_bounded_code_liveness_oracle(expr);
}

}  // namespace

StaticVirtualRoad static_virtual_road(const grammar::GrammarDef& grammar, bool planned) {
  bool any_large = false;
  for (const grammar::Terminal& terminal : grammar.terminals) {
    // A literal never holds a counted repeat, nor a pattern without "{":
    // neither is parsed for this question.
    if (terminal.as<grammar::Terminal::Literal>() != nullptr) continue;
    if (const auto* pattern = terminal.as<grammar::Terminal::Pattern>()) {
      if (pattern->pattern.find('{') == std::string::npos) continue;
    }
    const lexer::Expr expr = terminal_expr(terminal);
    if (!lexer::expression_contains_large_bounded_repeat(expr)) continue;
    any_large = true;
    if (!may_run_as_bounded_code_residual(expr)) return StaticVirtualRoad::kRepeat;
  }
  if (any_large) return StaticVirtualRoad::kResidual;
  // A plan's structural pair bounds such terminals by the vocabulary.
  if (planned) return StaticVirtualRoad::kNone;
  for (const grammar::Terminal& terminal : grammar.terminals) {
    const lexer::Expr expr = terminal_expr(terminal);
    if (may_run_as_bounded_code_residual(expr) &&
        estimated_synthesis_state_volume(expr) > kVirtualResidualSynthesisVolume) {
      return StaticVirtualRoad::kResidual;
    }
  }
  return StaticVirtualRoad::kNone;
}

std::shared_ptr<const std::vector<lexer::Expr>> refuse_residual_road_past_oracle_limit(
    const grammar::GrammarDef& grammar, const TokenizerSettings& settings) {
  // Planned or not, a giant sends the lane to the residual road.
  if (static_virtual_road(grammar, true) != StaticVirtualRoad::kResidual) return nullptr;
  auto exprs = std::make_shared<const std::vector<lexer::Expr>>(prepare_factored_terminal_expressions(grammar, settings));
  refuse_coordinate_giants_past_oracle_limit(grammar, *exprs, settings);
  return exprs;
}

namespace {

// None when either builder yields nothing: the lane then builds the ordinary
// tokenizer. A builder's error (a terminal that cannot stay on its residual
// runtime) stops the compile with its message.
// `prefactored`: the grammar's factored terminal expressions, when made.
std::optional<VirtualRoad> build_virtual_residual_road(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                                                       const TokenizerSettings& settings,
                                                       const std::vector<lexer::Expr>* prefactored) {
  std::vector<lexer::Expr> own;
  if (prefactored == nullptr) own = prepare_factored_terminal_expressions(grammar, settings);
  const std::vector<lexer::Expr>& exprs = prefactored != nullptr ? *prefactored : own;
  Result<std::optional<lexer::Tokenizer>> built =
      build_dynamic_virtual_tokenizer_from_exprs(grammar, exprs, true, settings);
  if (!built) fail_internal_invariant(built.error().message());
  if (!*built) return std::nullopt;
  // The vocabulary bounds how many body words one token can cross.
  const std::vector<std::string_view> tokens = vocab.entry_bytes();
  auto mask = lexer::virtual_residuals_mask_tokenizer_with_vocab(**built, vocab.max_token_byte_len(),
                                                                 lexer::RepeatHorizonTokens(tokens));
  if (!mask) return std::nullopt;
  return VirtualRoad{std::move(mask->first), std::move(**built), std::move(mask->second), std::nullopt};
}

// The dynamic engine's virtual tokenizer, kept when its runtimes are one
// repeat family whose mask-time tokenizer builds. None otherwise: residual
// runtimes without a bounded-code oracle have no finite projection, two
// families have no single one, and a giant no runtime takes (the builder's
// refusal) unrolls like any other terminal.
std::optional<VirtualRoad> build_virtual_repeat_road(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                                                     const TokenizerSettings& settings) {
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(grammar, settings);
  Result<std::optional<lexer::Tokenizer>> built =
      build_dynamic_virtual_tokenizer_from_exprs(grammar, exprs, false, settings);
  if (!built || !*built) return std::nullopt;
  auto mask = lexer::virtual_repeat_mask_tokenizer(**built, vocab.max_token_byte_len());
  if (!mask) return std::nullopt;
  return VirtualRoad{std::move(mask->first), std::move(**built), {}, std::move(mask->second)};
}

PossibleMatchesDagResult finish_possible_matches(possible_matches::ConstraintPossibleMatchesComputation computation,
                                                 double start_ms, CompileClock::time_point compile_start,
                                                 const StaticCompileSettings& settings) {
  PossibleMatchesDagResult out;
  out.end_ms = ms_since(compile_start);
  out.start_ms = start_ms;
  if (settings.early_token_cache_prebuild) {
    out.early_compacted_id_map =
        compacted_possible_matches_id_map(computation, settings.compact_possible_matches_before_reconcile,
                                          settings.artifact);
  }
  out.computation = std::move(computation);
  return out;
}

}  // namespace

namespace {

// The static tokenizer job's product: the compile tokenizer and, on the
// synthesized road, the full tokenizer with the map of its states.
struct StaticTokenizerResult {
  lexer::Tokenizer compile;
  std::optional<DeferredRuntimeTokenizer> runtime;
  std::optional<terminal_dwa::CertifiedFullToSynthesizedStateMap> state_map;
  bool synthesized = false;
};

StaticTokenizerResult static_tokenizer_job(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                                           const SyntheticTokenizerPlan* plan, std::uint8_t adaptive_mode,
                                           bool single_terminal, const TokenizerSettings& settings) {
  StaticTokenizerResult out;
  if (plan != nullptr) {
    std::optional<StructuralTokenizerPair> pair =
        prepare_structural_tokenizer_pair(grammar, *plan, vocab, adaptive_mode, true, settings);
    if (pair && structural_pair_accepted(pair->full.num_states(), pair->synthesized.num_states(),
                                         settings.allow_large_synthetic)) {
      out.compile = std::move(pair->synthesized);
      out.runtime.emplace(std::move(pair->full));
      out.state_map = std::move(pair->state_map);
      out.synthesized = true;
      return out;
    }
  }
  // The driver refuses this tokenizer past the terminal build's limit unless
  // one single-terminal DWA serves: a partition's product alone past it is
  // refused while it is walked.
  const lexer::ProductStateFloor floor = static_tokenizer_floor(settings);
  out.compile = build_ordinary_compile_tokenizer(grammar, adaptive_mode, settings,
                                                 single_terminal || adaptive_mode != 2 ? nullptr : &floor);
  return out;
}

}  // namespace

TokenizerLaneOutput run_static_tokenizer_lane(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                                              bool single_terminal, std::uint8_t adaptive_mode,
                                              CompileClock::time_point graph_start,
                                              const StaticCompileSettings& settings,
                                              const TokenizerSettings& tokenizer) {
  StaticTokenizerLaneInputs in;
  in.grammar = &grammar;
  in.vocab = &vocab;
  in.single_terminal = single_terminal;
  in.adaptive_mode = adaptive_mode;
  in.graph_start = graph_start;
  in.settings = settings;
  in.tokenizer = tokenizer;
  return run_static_tokenizer_lane(in);
}

TokenizerLaneOutput run_static_tokenizer_lane(const StaticTokenizerLaneInputs& in) {
  const grammar::GrammarDef& grammar = *in.grammar;
  const vocab::Vocab& vocab = *in.vocab;
  const CompileClock::time_point lane_start = CompileClock::now();
  const bool timing = in.tokenizer.profile_timing;
  TokenizerLaneOutput out;
  std::optional<VirtualRoad> road;
  switch (static_virtual_road(grammar, in.plan != nullptr)) {
    case StaticVirtualRoad::kResidual:
      road = build_virtual_residual_road(grammar, vocab, in.tokenizer, in.residual_exprs.get());
      break;
    case StaticVirtualRoad::kRepeat:
      road = build_virtual_repeat_road(grammar, vocab, in.tokenizer);
      break;
    case StaticVirtualRoad::kNone:
      break;
  }
  lexer::Tokenizer tokenizer;
  double construct_ms = 0;
  double isolate_ms = 0;
  if (road) {
    // No structural pair follows: the preflight's proved pairs go now.
    if (in.plan != nullptr && in.plan->preflight_pairs) in.plan->preflight_pairs->clear();
    if (timing) {
      const std::string what = !road->repeats                ? "static_virtual_residual selected=true"
                               : road->repeats->unit.has_value() ? "static_virtual_runtime family=unit"
                                                                 : "static_virtual_runtime family=product";
      std::fprintf(stderr,
                   "[quenlor/profile][tokenizer] %s runtime_physical_states=%u compile_states=%u "
                   "compile_transitions=%llu\n",
                   what.c_str(), road->runtime.num_states(), road->mask.num_states(),
                   static_cast<unsigned long long>(road->mask.transition_count()));
    }
    // Both tokenizers come with their start state isolated: isolating again
    // would move the states the projections name.
    tokenizer = std::move(road->mask);
    out.runtime.tokenizer = std::make_shared<lexer::Tokenizer>(std::move(road->runtime));
    out.runtime.virtual_residual_projections = std::move(road->residuals);
    out.runtime.virtual_repeat_projections = std::move(road->repeats);
    construct_ms = ms_since(lane_start);
  } else {
    const auto job = [&] {
      return static_tokenizer_job(grammar, vocab, in.plan, in.adaptive_mode, in.single_terminal, in.tokenizer);
    };
    StaticTokenizerResult result;
    std::shared_ptr<terminal_dwa::PreparedPartitionLocalTokenizers> prepared;
    if (in.local_plan && terminal_dwa::prebuild_partition_local_synthesis_enabled()) {
      // The prebuild needs only the vocabulary and the plan.
      const bool parallel = !in.settings.macro_parallelism_disabled;
      auto joined = macro_join_decided(parallel, "global_tokenizer_and_partition_locals", job, [&] {
        return terminal_dwa::prepare_partition_local_tokenizers(vocab, *in.local_plan);
      });
      result = std::move(joined.first);
      prepared = std::move(joined.second);
    } else {
      result = job();
    }
    tokenizer = std::move(result.compile);
    const bool synthesized = result.synthesized;
    bool token_quotient = synthesized;
    if (synthesized && !in.tokenizer.direct_token_quotient_compile) {
      // The analyses read the full tokenizer, each state observed as the
      // class of the synthesized state it behaves like.
      token_quotient = false;
      std::optional<DeferredRuntimeTokenizer> full = std::exchange(result.runtime, std::nullopt);
      std::uint32_t classes = 0;
      if (full && result.state_map) {
        out.lane.quotient = certified_state_quotient(*result.state_map, tokenizer.num_states());
        classes = out.lane.quotient->num_classes();
        tokenizer = std::move(*full).finish();
      }
      result.state_map.reset();
      if (timing) {
        std::fprintf(stderr,
                     "[quenlor/profile][tokenizer] token_quotient_compile_coordinate=full full_states=%u "
                     "quotient_states=%u\n",
                     tokenizer.num_states(), classes);
      }
    }
    const bool pending = result.runtime.has_value();
    construct_ms = ms_since(lane_start);
    if (!pending) {
      const CompileClock::time_point isolate_start = CompileClock::now();
      // The compile tokenizer is also the runtime tokenizer: its start state
      // is isolated here, once, before anything reads its states.
      tokenizer.isolate_start_state_and_drain_nullable_terminals();
      isolate_ms = ms_since(isolate_start);
    }
    if (synthesized && timing) {
      std::fprintf(stderr,
                   "[quenlor/profile][tokenizer] token_quotient_compile_coordinate=%s compile_states=%u "
                   "runtime_deferred=%s\n",
                   token_quotient ? "synthesized" : "full", tokenizer.num_states(), pending ? "true" : "false");
    }
    if (pending) {
      // A large pool has work for every thread at first; the finish waits
      // until the analyses are under way, unless nothing is left to build.
      const bool wait = result.runtime->has_deferred_runtime_materialization() &&
                        fork_safe::max_concurrency() > 8;
      out.pending.emplace(PendingRuntimeTokenizer{std::move(*result.runtime), std::move(*result.state_map),
                                                  wait ? std::uint64_t{100} : std::uint64_t{0},
                                                  in.settings.deferred_runtime_start_delay_ms, timing});
      // Local tokenizers are relative to the synthesized tokenizer the
      // families are built on.
      out.lane.local_plan = in.local_plan;
      out.lane.prepared_local = std::move(prepared);
    }
    out.lane.certified = synthesized && (token_quotient || out.lane.quotient.has_value());
    out.lane.token_quotient = token_quotient;
  }
  if (timing) {
    std::fprintf(stderr,
                 "[quenlor/profile][tokenizer] construction_vs_isolation construct_ms=%.3f isolate_ms=%.3f "
                 "total_ms=%.3f\n",
                 construct_ms, isolate_ms, ms_since(lane_start));
  }

  if (in.plan != nullptr) out.lane.changed_terminals = in.plan->changed_terminals.size();
  out.possible_matches = in.settings.eager_possible_matches && !in.single_terminal
                             ? PossibleMatchesForm::kEager
                             : PossibleMatchesForm::kPlain;
  out.lane.states = tokenizer.num_states();
  out.lane.transitions = tokenizer.transition_count();
  out.lane.observation_states =
      out.lane.quotient ? out.lane.quotient->num_classes() : out.lane.states;
  // Built mutable: the finalization, as its last owner, compacts it in place.
  out.lane.tokenizer = std::make_shared<lexer::Tokenizer>(std::move(tokenizer));
  out.lane.lane_ms = ms_since(lane_start);
  out.lane.ready_ms = ms_since(in.graph_start);
  return out;
}

RuntimeTokenizerDagResult run_deferred_runtime_finish_job(PendingRuntimeTokenizer pending) {
  const std::uint64_t delay = pending.start_delay_ms.value_or(pending.default_delay_ms);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  const CompileClock::time_point start = CompileClock::now();
  auto tokenizer = std::make_shared<lexer::Tokenizer>(std::move(pending.tokenizer).finish());
  RuntimeTokenizerDagResult out;
  out.finish_ms = ms_since(start);
  if (pending.profile_timing) {
    std::fprintf(stderr,
                 "[quenlor/profile][tokenizer] deferred_runtime_finish states=%u transitions=%llu "
                 "start_delay_ms=%llu elapsed_ms=%.3f\n",
                 tokenizer->num_states(), static_cast<unsigned long long>(tokenizer->transition_count()),
                 static_cast<unsigned long long>(delay), out.finish_ms);
  }
  out.tokenizer = std::move(tokenizer);
  out.state_map = std::move(pending.state_map);
  return out;
}

FlatGlobalDagLane run_flat_and_global_job(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                          const vocab::Vocab& vocab, CompileClock::time_point compile_start,
                                          bool profile,
                                          const SpawnEagerPossibleMatches& spawn_eager,
                                          const terminal_dwa::PartitionBuildSettings& settings,
                                          const std::optional<artifact::ManyToOneIdMap>& quotient) {
  FlatGlobalDagLane out;
  out.start_ms = ms_since(compile_start);
  const CompileClock::time_point flat_start = CompileClock::now();
  if (profile) {
    std::fprintf(stderr, "[quenlor/profile][compile_dag_flat_start] tokenizer_states=%u\n", tokenizer->num_states());
  }
  out.flat = terminal_dwa::build_flat_transition_table(*tokenizer, settings.l2p.core);
  out.flat_ms = ms_since(flat_start);
  if (profile) std::fprintf(stderr, "[quenlor/profile][compile_dag_flat_end] ms=%.3f\n", out.flat_ms);
  out.flat_cache = std::make_shared<const terminal_dwa::FlatTransitionCacheCell>();
  if (spawn_eager) spawn_eager(out.flat, out.flat_cache);

  if (profile) std::fprintf(stderr, "[quenlor/profile][compile_dag_global_max_start]\n");
  const CompileClock::time_point global_start = CompileClock::now();
  out.global_max_length = terminal_dwa::build_global_max_length_state_map_with_initial(*tokenizer, vocab, quotient, settings.room);
  out.global_ms = ms_since(global_start);
  if (profile) std::fprintf(stderr, "[quenlor/profile][compile_dag_global_max_end] ms=%.3f\n", out.global_ms);
  out.end_ms = ms_since(compile_start);
  return out;
}

PossibleMatchesDagResult run_plain_possible_matches_job(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                        CompileClock::time_point compile_start, bool deferred,
                                                        const Settings& settings) {
  const double start_ms = ms_since(compile_start);
  return finish_possible_matches(
      possible_matches::compute_constraint_possible_matches_for_vocab_impl(tokenizer, vocab, deferred, std::nullopt,
                                                                           settings.possible_matches),
      start_ms, compile_start, settings.static_compile);
}

PossibleMatchesDagResult run_eager_possible_matches_job(const lexer::Tokenizer& tokenizer,
                                                        terminal_dwa::SharedFlatTable flat,
                                                        const vocab::Vocab& vocab,
                                                        CompileClock::time_point compile_start,
                                                        const Settings& settings,
                                                        const terminal_dwa::FlatTransitionCacheCell* flat_cache) {
  const double start_ms = ms_since(compile_start);
  // Bytes with equal columns over every state step alike: the walk groups
  // them.
  const terminal_dwa::FlatTransitionCacheCell own;
  const terminal_dwa::FlatTransitionCache& cache = (flat_cache != nullptr ? *flat_cache : own).get_or_init([&] {
    return terminal_dwa::derive_flat_transition_cache(tokenizer, std::move(flat));
  });
  const possible_matches::ByteClasses classes =
      std::vector<std::uint8_t>(cache.byte_classes.begin(), cache.byte_classes.end());
  return finish_possible_matches(
      possible_matches::compute_constraint_possible_matches_for_vocab_impl(tokenizer, vocab, false, classes,
                                                                           settings.possible_matches),
      start_ms, compile_start, settings.static_compile);
}

}  // namespace quenlor::compiler
