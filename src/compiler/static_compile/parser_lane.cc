// The parser lane's jobs. Each returns its product; the driver deposits it
// and launches the stages that wait for it.
#include "compiler/static_compile/parser_lane.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "compiler/static_compile/pm_mode.h"
#include "compiler/switches.h"
#include "quenlor/error.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/glr/table/compose.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/native_index.h"

namespace quenlor::compiler {
namespace {

namespace templates = parser_dwa::templates;

// Template DFAs of commit use: defaults specialised, then split into the
// POP/READ/PUSH phases. A template that does not split keeps no commit
// template (counted as skipped). The splits are kept side by side, so the
// specializations share one parser's bound, as on the native route: each
// alone would bound only itself while the kept splits added up.
struct CommitSplits {
  std::vector<std::shared_ptr<const templates::CommitTemplateDfas>> by_terminal;
  std::uint64_t built = 0, skipped = 0;
  double specialize_ms = 0, split_ms = 0;
};

CommitSplits split_commit_templates(const templates::Templates& built, std::uint32_t terminal_count,
                                    const templates::Settings& settings) {
  CommitSplits out;
  out.by_terminal.resize(terminal_count);
  const templates::SpecializeBudget budget(settings.specialize_max_parser_entries);
  for (const auto& [terminal, dfa] : built.dfas) {
    if (terminal >= terminal_count) continue;
    const auto specialize_start = CompileClock::now();
    const finite_automata::DFA specialised =
        templates::specialize_template_dfa_defaults_for_commit_determinized(dfa, settings, &budget);
    out.specialize_ms += ms_since(specialize_start);
    const auto split_start = CompileClock::now();
    auto split = templates::try_split_commit_template_dfas(specialised, settings);
    out.split_ms += ms_since(split_start);
    if (split) {
      out.by_terminal[terminal] = std::make_shared<const templates::CommitTemplateDfas>(std::move(*split));
      ++out.built;
    } else {
      ++out.skipped;
    }
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> dfa_totals(const templates::Templates& built) {
  std::uint64_t states = 0, transitions = 0;
  for (const auto& [terminal, dfa] : built.dfas) {
    states += dfa.states.size();
    for (const auto& state : dfa.states) transitions += state.transitions.size();
  }
  return {states, transitions};
}

double average(std::uint64_t total, std::uint64_t count) {
  return count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count);
}

}  // namespace

AnalyzedGrammarJob analyze_grammar_job(const grammar::GrammarDef& grammar,
                                       std::span<const std::uint32_t> extra_special_token_terminals) {
  const auto start = CompileClock::now();
  glr::AnalyzedGrammar analysis = glr::AnalyzedGrammar::from_grammar_def(grammar);
  for (std::uint32_t id : extra_special_token_terminals) {
    if (id < analysis.num_terminals) analysis.except_terminals.set(id);
  }
  AnalyzedGrammarJob out;
  out.analysis_ms = ms_since(start);
  if (auto violations = analysis.check_table_build_normal_form()) {
    fail_internal_invariant("[quenlor] grammar precondition violations:\n" + *violations);
  }
  out.analysis = std::make_shared<const glr::AnalyzedGrammar>(std::move(analysis));
  return out;
}

AnalysisDagLane compute_analysis_dag_lane(const AnalyzedGrammarJob& analyzed, CompileClock::time_point graph_start) {
  const auto start = CompileClock::now();
  auto [ever, always] = terminal_dwa::compute_allowed_follow_sets(*analyzed.analysis);
  AnalysisDagLane lane;
  lane.analysis = analyzed.analysis;
  lane.disallowed_follows = std::make_shared<const terminal_dwa::DisallowedFollows>(
      compute_disallowed_follows_from_ever(analyzed.analysis->num_terminals, ever));
  lane.always_allowed_follows = std::make_shared<const terminal_dwa::FollowSets>(std::move(always));
  lane.analysis_ms = analyzed.analysis_ms;
  lane.follow_sets_ms = ms_since(start);
  lane.since_graph_start_ms = ms_since(graph_start);
  return lane;
}

GlrTableJob build_glr_table_job(const glr::AnalyzedGrammar& analysis, glr::GlrTableConstruction construction,
                                CompileClock::time_point compile_start, bool stop_after_table,
                                const glr::Settings& settings) {
  const auto start = CompileClock::now();
  GlrTableJob out;
  out.table = std::make_shared<const glr::GLRTable>(
      glr::build_table_with_direct_regular_policy(analysis, construction, kStaticTableAllowsCompact, settings));
  out.glr_table_ms = ms_since(start);
  out.since_compile_start_ms = ms_since(compile_start);
  // A diagnostic stop for measuring the table alone.
  if (stop_after_table) {
    fail_internal_invariant("[quenlor] stopped after GLR table build by QUENLOR_STOP_AFTER_GLR_TABLE");
  }
  return out;
}

std::vector<std::uint32_t> colouring_isolated_terminals(const glr::AnalyzedGrammar& analysis,
                                                        std::span<const std::uint32_t> plan_changed_terminals) {
  std::vector<std::uint32_t> out;
  for (const auto& [terminal, cls] : analysis.residual_isolation_classes) out.push_back(terminal);
  out.insert(out.end(), plan_changed_terminals.begin(), plan_changed_terminals.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TerminalColoringResult run_colouring_job(const glr::GLRTable& table, std::span<const std::uint32_t> isolated) {
  const auto start = CompileClock::now();
  TerminalColoringResult out;
  out.coloring = terminal_dwa::compute_terminal_coloring(table);
  for (std::uint32_t terminal : isolated) {
    if (terminal >= out.coloring.colors.size()) continue;
    out.coloring.colors[terminal] = static_cast<std::uint32_t>(out.coloring.num_colors++);
  }
  out.coloring_ms = ms_since(start);
  return out;
}

TemplatesDagResult run_templates_job(std::shared_ptr<const glr::GLRTable> table, const glr::AnalyzedGrammar& analysis,
                                     const GlrTableJob& table_job, CompileClock::time_point compile_start,
                                     bool profile, const templates::Settings& settings) {
  TemplatesDagResult out;
  out.table = std::move(table);
  out.glr_table_ms = table_job.glr_table_ms;
  out.glr_since_compile_start_ms = table_job.since_compile_start_ms;
  out.templates_started_ms = ms_since(compile_start);
  const auto start = CompileClock::now();
  const std::uint32_t terminal_count = analysis.num_terminals;
  const bool summary = profile;
  const bool commit_enabled = settings.commit_template_dfas_enabled;
  out.commit_template_dfas.resize(terminal_count);

  auto finish = [&] {
    out.templates_ms = ms_since(start);
    out.templates_finished_ms = ms_since(compile_start);
  };

  if (analysis.direct_regular_automaton.has_value()) {
    if (!commit_enabled) {
      finish();
      if (summary) {
        std::fprintf(stderr,
                     "[quenlor/profile][templates_direct_regular] terminals=%u skipped=true "
                     "reason=no_commit_template_dfas total_ms=%.3f\n",
                     terminal_count, out.templates_ms);
      }
      return out;
    }
    // A compact table keeps no rows: its shifts live in the automaton, so
    // there is nothing to template, and every family must take its direct
    // acceptance path. Empty templates say so to the parser families (one
    // empty template per terminal would hide a family without that path).
    if (out.table->action.empty() && out.table->num_rules == 0) {
      finish();
      if (summary) {
        std::fprintf(stderr,
                     "[quenlor/profile][templates_direct_regular] terminals=0 dfa_states=0 dfa_transitions=0 "
                     "commit_template_dfas_enabled=true commit_template_dfas_built=0 total_ms=%.3f\n",
                     out.templates_ms);
      }
      return out;
    }
    if (auto direct = templates::Templates::from_direct_regular_table(*out.table, terminal_count)) {
      out.templates = std::move(*direct);
      CommitSplits splits = split_commit_templates(out.templates, terminal_count, settings);
      out.commit_template_dfas = std::move(splits.by_terminal);
      finish();
      if (summary) {
        const auto [states, transitions] = dfa_totals(out.templates);
        std::fprintf(stderr,
                     "[quenlor/profile][templates_direct_regular] terminals=%zu dfa_states=%llu "
                     "dfa_transitions=%llu commit_template_dfas_enabled=true commit_template_dfas_built=%llu "
                     "total_ms=%.3f\n",
                     out.templates.dfas.size(), static_cast<unsigned long long>(states),
                     static_cast<unsigned long long>(transitions), static_cast<unsigned long long>(splits.built),
                     out.templates_ms);
      }
      return out;
    }
  }

  // The finish the template parser embeds walks every level of a deep
  // precedence ladder at once: past its bound, the refusal (raised as the
  // parser's own, when the parser stage starts) spares the terminals' walks.
  if (auto return_pop = glr::compose::subgrammar_child_return_pop(*out.table, out.table->rules)) {
    const templates::FinishTransfer transfer{std::nullopt, *return_pop};
    try {
      out.finish_ahead = std::make_shared<const templates::FinishAhead>(
          templates::FinishAhead{transfer, templates::characterize_finish_transfer(*out.table, transfer, settings)});
    } catch (...) {
      out.retained_refusal = std::current_exception();
      finish();
      return out;
    }
  }
  auto [characterizations, cprof] = templates::characterize_terminals_profiled(*out.table, terminal_count, settings);
  auto [built, tprof] = templates::Templates::from_characterizations_profiled(characterizations, settings);
  out.templates = std::move(built);
  out.characterizations.resize(terminal_count);
  for (auto& [terminal, characterization] : characterizations) {
    if (terminal < terminal_count) out.characterizations[terminal] = std::move(characterization);
  }
  CommitSplits splits;
  if (commit_enabled) {
    splits = split_commit_templates(out.templates, terminal_count, settings);
    out.commit_template_dfas = std::move(splits.by_terminal);
  }
  // The template parser compiles these DFAs on the native road (the table
  // keeps its rows) when there is one slot per table terminal.
  if (terminal_count == out.table->num_terminals && !out.templates.dfas.empty()) {
    std::vector<const finite_automata::DFA*> retained(terminal_count, nullptr);
    for (const auto& [terminal, dfa] : out.templates.dfas) {
      if (terminal < terminal_count) retained[terminal] = &dfa;
    }
    try {
      out.retained_specializations =
          templates::specialize_retained_templates(retained, settings, settings.macro_parallelism_disabled);
    } catch (...) {
      out.retained_refusal = std::current_exception();
    }
  }
  finish();
  if (summary) {
    const std::uint64_t n = tprof.compiled_characterizations;
    std::fprintf(
        stderr,
        "[quenlor/profile][templates] terminals=%u action_signature_classes=%llu action_quotient_hits=%llu "
        "max_action_signature_multiplicity=%llu characterization_signature_ms=%.3f characterization_ms=%.3f "
        "characterization_fanout_ms=%.3f characterization_validation_ms=%.3f characterization_total_ms=%.3f "
        "characterization_quotient_disabled=%s unique_characterizations=%llu compiled_characterizations=%llu "
        "template_quotient_hits=%llu max_characterization_multiplicity=%llu build_nfa_ms=%.3f determinize_ms=%.3f "
        "minimize_ms=%.3f template_fanout_ms=%.3f template_validation_ms=%.3f template_total_ms=%.3f "
        "template_wall_ms=%.3f template_minimize_skipped=%s avg_nfa_states=%.2f avg_nfa_transitions=%.2f "
        "avg_premin_dfa_states=%.2f avg_premin_dfa_transitions=%.2f avg_dfa_states=%.2f avg_dfa_transitions=%.2f "
        "max_dfa_states=%llu max_dfa_transitions=%llu commit_template_dfas_enabled=%s "
        "commit_template_dfas_built=%llu commit_template_dfas_skipped=%llu commit_template_specialize_ms=%.3f "
        "commit_template_split_ms=%.3f\n",
        terminal_count, static_cast<unsigned long long>(cprof.action_signature_classes),
        static_cast<unsigned long long>(cprof.action_quotient_hits),
        static_cast<unsigned long long>(cprof.max_action_signature_multiplicity), cprof.characterization_signature_ms,
        cprof.characterization_ms, cprof.characterization_fanout_ms, cprof.characterization_validation_ms,
        cprof.characterization_total_ms, cprof.characterization_quotient_disabled ? "true" : "false",
        static_cast<unsigned long long>(tprof.unique_characterizations), static_cast<unsigned long long>(n),
        static_cast<unsigned long long>(tprof.template_quotient_hits),
        static_cast<unsigned long long>(tprof.max_characterization_multiplicity), tprof.build_nfa_ms,
        tprof.determinize_ms, tprof.minimize_ms, tprof.template_fanout_ms, tprof.template_validation_ms,
        tprof.template_total_ms, tprof.template_wall_ms, tprof.template_minimize_skipped ? "true" : "false",
        average(tprof.weighted_nfa_states, n), average(tprof.weighted_nfa_transitions, n),
        average(tprof.weighted_premin_dfa_states, n), average(tprof.weighted_premin_dfa_transitions, n),
        average(tprof.weighted_dfa_states, n), average(tprof.weighted_dfa_transitions, n),
        static_cast<unsigned long long>(tprof.max_dfa_states),
        static_cast<unsigned long long>(tprof.max_dfa_transitions),
        commit_enabled ? "true" : "false", static_cast<unsigned long long>(splits.built),
        static_cast<unsigned long long>(splits.skipped), splits.specialize_ms, splits.split_ms);
  }
  return out;
}

namespace {

// The template parser's inputs as a static compile prepares it, from the
// table's templates (`terminal_dfas`, one slot per terminal) and their
// retained specializations: kept to the table's state numbers (the parser
// DWA's labels) and held to the artifact load budget.
runtime::parser_backend::CompilerParts static_template_parser_parts(
    const glr::GLRTable& table, const glr::AnalyzedGrammar& analysis,
    std::span<const std::optional<finite_automata::DFA>> terminal_dfas,
    const parser_dwa::templates::RetainedSpecializations& specialized, std::optional<std::uint32_t> ignore_terminal,
    bool start_nullable_after, const parser_dwa::templates::Settings& settings, bool macro_parallelism_disabled,
    std::shared_ptr<const parser_dwa::templates::FinishAhead> finish_ahead) {
  runtime::parser_backend::CompilerParts parts;
  parts.table = &table;
  parts.direct_regular = analysis.direct_regular_automaton ? &*analysis.direct_regular_automaton : nullptr;
  parts.terminal_dfas = terminal_dfas;
  parts.specialized = &specialized;
  parts.extra_ignored_terminal = ignore_terminal;
  parts.use_retained = true;
  parts.preserve_state_coordinate = true;
  parts.templates = &settings;
  parts.macro_parallelism_disabled = macro_parallelism_disabled;
  parts.refuse_past_load_budget = true;
  parts.start_nullable_after = start_nullable_after;
  parts.finish_ahead = std::move(finish_ahead);
  return parts;
}

}  // namespace

void prepare_template_parser_ahead(TemplatesDagResult& templates, const glr::AnalyzedGrammar& analysis,
                                   std::uint32_t terminal_count, std::optional<std::uint32_t> ignore_terminal,
                                   bool start_nullable_after, const templates::Settings& settings,
                                   bool macro_parallelism_disabled) {
  if (templates.retained_refusal) return;
  // The parser stage reads the templates after this: lent, not copied.
  std::map<std::uint32_t, finite_automata::DFA>& kept = templates.templates.dfas;
  std::vector<std::optional<finite_automata::DFA>> dfas(terminal_count);
  for (auto& [terminal, dfa] : kept) {
    if (terminal < terminal_count) dfas[terminal] = std::move(dfa);
  }
  const auto give_back = [&] {
    for (auto& [terminal, dfa] : kept) {
      if (terminal < terminal_count) dfa = std::move(*dfas[terminal]);
    }
  };
  try {
    auto prepared = runtime::parser_backend::from_compiler_parts(
        static_template_parser_parts(*templates.table, analysis, dfas, templates.retained_specializations,
                                     ignore_terminal, start_nullable_after, settings, macro_parallelism_disabled,
                                     templates.finish_ahead));
    // Its refusal is the compile's answer, kept whole for the caller.
    if (!prepared) raise_error(std::move(prepared.error()));
    templates.template_parser = std::move(*prepared);
  } catch (...) {
    templates.retained_refusal = std::current_exception();
  }
  give_back();
  templates.retained_specializations = {};
  templates.finish_ahead.reset();
}

}  // namespace quenlor::compiler
