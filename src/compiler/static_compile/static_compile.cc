// The static compile's entries: grammar preparation, the compile body on the
// compile pool, and the profile summary. The body times the compile, runs
// the compile graph (static_compile/driver.h) and hands its results to the
// finalization (static_compile/finalize.h).
#include "compiler/static_compile/static_compile.h"

#include <chrono>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compiler/grammar/transforms.h"
#include "compiler/tokenizer/lexer_services.h"
#include "compiler/pool.h"
#include "compiler/static_compile/driver.h"
#include "compiler/static_compile/finalize.h"
#include "compiler/static_compile/pm_mode.h"
#include "compiler/static_compile/tokenizer_lane.h"
#include "compiler/tokenizer/structural_pair_acceptance.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/weight/intern.h"

namespace quenlor::compiler {
namespace {

using Clock = CompileClock;

std::pair<runtime::Constraint, CompilePhaseProfile> run_compile_body(
    const grammar::GrammarDef& grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction construction,
    const SyntheticTokenizerPlan* plan, std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> local_plan,
    std::shared_ptr<const std::vector<lexer::Expr>> residual_exprs, const Settings& settings,
    bool start_nullable_after, GlrTableHandover* table_handover) {
  DagInputs inputs;
  inputs.table_handover = table_handover;
  inputs.start_nullable_after = start_nullable_after;
  inputs.settings = &settings;
  inputs.grammar = &grammar;
  inputs.vocab = &vocab;
  inputs.construction = construction;
  inputs.compile_start = Clock::now();
  inputs.single_terminal = terminal_dwa::grammar_def_uses_global_single_terminal_l1(grammar);
  inputs.graph_start = Clock::now();
  inputs.possible_matches_mode = dwa_possible_matches_mode(settings.static_compile.dwa_pm_mode);
  inputs.coloring = settings.static_compile.coloring;
  inputs.inline_jobs = settings.static_compile.macro_parallelism_disabled;
  inputs.terminal_dwa =
      terminal_dwa::PartitionBuildSettings::from_env(settings.tokenizer.lexer, settings.parser_dwa.merge);
  inputs.plan = plan;
  inputs.local_plan = std::move(local_plan);
  inputs.residual_exprs = std::move(residual_exprs);
  if (plan != nullptr) inputs.synthetic_terminals = plan->changed_terminals;

  CompilePhaseProfile profile;
  DagOutputs outputs = run_compile_dag(inputs);
  // Past its graph the compile is not refused for want of a table; the
  // finalisation takes the table as its only holder.
  if (table_handover != nullptr) table_handover->withdraw();
  runtime::Constraint constraint = finalize_static_compile(std::move(outputs), inputs, profile);
  profile.compile_ms = ms_since(inputs.compile_start);
  profile.prepare_ms = 0;
  profile.total_ms = 0;
  return {std::move(constraint), std::move(profile)};
}

// The compile of a prepared grammar under the entry's settings.
std::pair<runtime::Constraint, CompilePhaseProfile> compile_prepared(grammar::GrammarDef grammar,
                                                                     const vocab::Vocab& vocab,
                                                                     glr::GlrTableConstruction construction,
                                                                     const Settings& settings,
                                                                     bool start_nullable_after = false) {
  // The parser lane refuses a follow relation above its limit; refused
  // here, the answer comes before the other lanes build for seconds.
  check_disallowed_follows_bits(static_cast<std::uint32_t>(grammar.terminals.size()));
  install_lexer_compile_services();
  // Likewise the tokenizer lane's refusal of a giant past its liveness
  // oracle, which would come after the synthetic plan.
  std::shared_ptr<const std::vector<lexer::Expr>> residual_exprs =
      refuse_residual_road_past_oracle_limit(grammar, settings.tokenizer);
  const auto plan_start = Clock::now();
  std::optional<SyntheticTokenizerPlan> plan = memory::naming_allocation_stage(
      "the synthetic tokenizer plan", [&] { return plan_synthetic_tokenizer(grammar, vocab, settings.tokenizer); });
  if (settings.tokenizer.profile_synthetic_plan) {
    diag::line("[quenlor/profile][synthetic_plan] selected=%s terminals=%zu ms=%.3f", plan ? "true" : "false",
               grammar.terminals.size(), ms_since(plan_start));
  }
  std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> local_plan;
  if (plan) local_plan = partition_local_synthesis_plan(*plan, grammar, vocab, settings.tokenizer.adaptive);
  // Claimed on the entry's thread, before any job runs.
  GlrTableHandover* table_handover = GlrTableHandover::claim();
  // Weights interned by any job stay valid for the whole compile.
  weight::WeightInternerCleanupDeferral deferral;
  auto result = run_with_compile_thread_pool([&] {
    return run_compile_body(grammar, vocab, construction, plan ? &*plan : nullptr, std::move(local_plan),
                            std::move(residual_exprs), settings, start_nullable_after, table_handover);
  });
  deferral.finish();
  return result;
}

std::pair<runtime::Constraint, CompilePhaseProfile> compile_owned_profiled(grammar::GrammarDef grammar,
                                                                           const vocab::Vocab& vocab,
                                                                           glr::GlrTableConstruction construction,
                                                                           const Settings& settings) {
  const bool input_nullable = grammar.start_is_nullable();
  const auto total_start = Clock::now();
  const auto prepare_start = Clock::now();
  grammar = transforms::prepare_grammar_transforms_only(std::move(grammar), settings.transforms);
  const double prepare_ms = ms_since(prepare_start);
  auto [constraint, profile] = compile_prepared(std::move(grammar), vocab, construction, settings, input_nullable);
  constraint.set_composition_start_nullable(input_nullable);
  profile.prepare_ms = prepare_ms;
  profile.total_ms = ms_since(total_start);
  return {std::move(constraint), std::move(profile)};
}

}  // namespace

std::pair<runtime::Constraint, CompilePhaseProfile> compile_prepared_with_profile_and_table_construction(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction construction) {
  return compile_prepared(std::move(grammar), vocab, construction, Settings::read());
}

std::pair<runtime::Constraint, CompilePhaseProfile> compile_owned_profiled_with_table_construction(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::GlrTableConstruction construction) {
  return compile_owned_profiled(std::move(grammar), vocab, construction, Settings::read());
}

runtime::Constraint compile_owned_with_table_construction(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                          glr::GlrTableConstruction construction) {
  const Settings settings = Settings::read();
  const bool input_nullable = grammar.start_is_nullable();
  if (settings.static_compile.profile_summary || settings.static_compile.profile_top) {
    auto [constraint, profile] = compile_owned_profiled(std::move(grammar), vocab, construction, settings);
    constraint.set_composition_start_nullable(input_nullable);
    emit_compile_profile_summary(std::nullopt, std::nullopt, profile);
    return std::move(constraint);
  }
  grammar = transforms::prepare_grammar_transforms_only(std::move(grammar), settings.transforms);
  const bool prepared_nullable = grammar.start_is_nullable();
  runtime::Constraint constraint =
      compile_prepared(std::move(grammar), vocab, construction, settings, prepared_nullable || input_nullable).first;
  constraint.set_composition_start_nullable(prepared_nullable);
  constraint.set_composition_start_nullable(input_nullable);
  return constraint;
}

}  // namespace quenlor::compiler
