// The parser lane of the static compile: the grammar analysis with the
// terminal follow restrictions, the GLR table, the terminal colouring and
// the parser templates. Each job is a plain function returning its product;
// the driver runs them in the compile scope, spawns the next ones in the
// lane's order (analysis -> table -> colouring and templates) and deposits
// the products into its join states.
//
// Ownership: the analysis and the table are built once and shared
// read-only (`shared_ptr<const ...>`) by every later stage; the disallowed
// and always-allowed follow sets likewise. Templates and the per-terminal
// commit templates are moved on to the parser stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "compiler/static_compile/tokenizer_lane.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/settings.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/parser_dwa/templates/characterization.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/parser_dwa/templates/native_program.h"
#include "quenlor/terminal_dwa/core.h"
#include "runtime/parser_backend/prepared_parser.h"

namespace quenlor::compiler {

// The analysis, before the follow sets: the driver spawns the table job
// from it, then computes the follow sets.
struct AnalyzedGrammarJob {
  std::shared_ptr<const glr::AnalyzedGrammar> analysis;
  double analysis_ms = 0;
};

// Analyses the grammar; each extra special-token id below the terminal
// count joins the special-token terminals (others are ignored). Stops with
// "[quenlor] grammar precondition violations:\n{}" when the grammar fails
// the table-build normal form.
AnalyzedGrammarJob analyze_grammar_job(const grammar::GrammarDef& grammar,
                                       std::span<const std::uint32_t> extra_special_token_terminals);

// What the analysis job deposits into the terminal join state.
struct AnalysisDagLane {
  std::shared_ptr<const glr::AnalyzedGrammar> analysis;
  // Terminal -> the terminals that may never follow it.
  std::shared_ptr<const terminal_dwa::DisallowedFollows> disallowed_follows;
  // Per terminal, the terminals that may follow it wherever it occurs.
  std::shared_ptr<const terminal_dwa::FollowSets> always_allowed_follows;
  double analysis_ms = 0;
  double follow_sets_ms = 0;
  double since_graph_start_ms = 0;
};

// The follow sets of the analysis, as the lane's product; the analysis time
// is carried over from `analyzed`.
AnalysisDagLane compute_analysis_dag_lane(const AnalyzedGrammarJob& analyzed, CompileClock::time_point graph_start);

// The GLR-table job's product.
struct GlrTableJob {
  std::shared_ptr<const glr::GLRTable> table;
  double glr_table_ms = 0;
  double since_compile_start_ms = 0;  // compile start to the end of the build
};

// The static road's tables may be compact direct-regular ones.
inline constexpr bool kStaticTableAllowsCompact = true;

// Builds the table with the chosen construction (the compact direct-regular
// table allowed). With `stop_after_table` (QUENLOR_STOP_AFTER_GLR_TABLE set
// to any value) it stops with "[quenlor] stopped after GLR table build by
// QUENLOR_STOP_AFTER_GLR_TABLE" after the build. `settings` is the compile's
// GLR table.
GlrTableJob build_glr_table_job(const glr::AnalyzedGrammar& analysis, glr::GlrTableConstruction construction,
                                CompileClock::time_point compile_start, bool stop_after_table,
                                const glr::Settings& settings);

// The terminals that get colours of their own: the keys of the analysis's
// residual isolation classes and the synthetic plan's changed terminals,
// ascending without repeats.
std::vector<std::uint32_t> colouring_isolated_terminals(const glr::AnalyzedGrammar& analysis,
                                                        std::span<const std::uint32_t> plan_changed_terminals);

// The colouring job's product.
struct TerminalColoringResult {
  terminal_dwa::TerminalColoring coloring;
  double coloring_ms = 0;
};

// The table's colouring, then one new colour per listed terminal below the
// colouring's length, in ascending order.
TerminalColoringResult run_colouring_job(const glr::GLRTable& table, std::span<const std::uint32_t> isolated);

// What the templates job deposits into the parser join state.
struct TemplatesDagResult {
  std::shared_ptr<const glr::GLRTable> table;
  parser_dwa::templates::Templates templates;  // empty: no template DFAs
  // One entry per terminal id (terminal count long); null where none.
  std::vector<std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> commit_template_dfas;
  // One entry per terminal id (terminal count long); empty on the
  // direct-regular road.
  std::vector<std::optional<parser_dwa::templates::TerminalCharacterization>> characterizations;
  // The DEFAULT specializations of `templates`' DFAs, one entry per terminal
  // id, made here so that a parser past their shared bound refuses before
  // its DWA is built; the template parser's preparation takes them.
  parser_dwa::templates::RetainedSpecializations retained_specializations;
  // End of input embedded as a child, characterized before the terminals:
  // the preparation's index takes it.
  std::shared_ptr<const parser_dwa::templates::FinishAhead> finish_ahead;
  // The template parser prepared from them, which the finalisation takes.
  std::optional<runtime::parser_backend::PreparedTemplateParser> template_parser;
  // Their refusal, or the template parser's, raised when the parser stage
  // starts rather than here, so that the stages before it (classification,
  // terminal DWAs) still name their own limits first.
  std::exception_ptr retained_refusal;
  double glr_table_ms = 0;
  double glr_since_compile_start_ms = 0;
  double templates_ms = 0;
  double templates_started_ms = 0;   // compile start to the job's start
  double templates_finished_ms = 0;  // compile start to the job's end
};

// The parser templates of the table: from the direct-regular table when the
// analysis carries a direct-regular automaton and it yields templates, else
// from the terminal characterizations; commit templates split per terminal
// when commit template DFAs are enabled. Prints the templates profile lines
// under QUENLOR_PROFILE_COMPILE_SUMMARY. Every template build takes `settings`.
TemplatesDagResult run_templates_job(std::shared_ptr<const glr::GLRTable> table, const glr::AnalyzedGrammar& analysis,
                                     const GlrTableJob& table_job, CompileClock::time_point compile_start,
                                     bool profile, const parser_dwa::templates::Settings& settings);

// The template parser, prepared from the table, the templates and their
// specializations before the parser DWA is built, so that its refusal (a
// characterization or the artifact load budget) comes first: it becomes
// `retained_refusal`, else the parser is kept for the finalisation. `terminal_count` and `ignore_terminal` are the
// grammar's; `start_nullable_after` the DagInputs field.
void prepare_template_parser_ahead(TemplatesDagResult& templates, const glr::AnalyzedGrammar& analysis,
                                   std::uint32_t terminal_count, std::optional<std::uint32_t> ignore_terminal,
                                   bool start_nullable_after, const parser_dwa::templates::Settings& settings,
                                   bool macro_parallelism_disabled);

}  // namespace quenlor::compiler
