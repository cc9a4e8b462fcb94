// What the compiler produced for one grammar, turned into a template parser
// and the per-terminal programs (with their fast forms) a constraint keeps
// beside it in place of the LR table.
//
// Two routes: a grammar kept as a direct-regular automaton with an empty
// table gets item programs; every other table is indexed and each terminal's
// program compiled from the table (or from the template DFA the compiler
// retained for it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/finite_automata/dfa.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/switches.h"
#include "runtime/parser_backend/template_forms.h"
#include "runtime/parser_backend/link_grammar.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::parser_dwa::templates {
struct FinishAhead;
struct RetainedSpecializations;
}  // namespace quenlor::parser_dwa::templates

namespace quenlor::runtime::parser_backend {

struct PreparedTemplateParser {
  std::vector<std::shared_ptr<const CommitTemplateDfas>> template_dfas_by_terminal;
  std::vector<std::shared_ptr<const template_advance::FastCommitTemplateDfas>> fast_template_dfas_by_terminal;
  std::shared_ptr<TemplateParser> parser;
  std::shared_ptr<const LinkGrammar> link_grammar;  // none for a table without an augmented root
  std::uint32_t state_count = 0;                    // of the source table
  std::uint32_t terminal_count = 0;
};

struct CompilerParts {
  const glr::GLRTable* table = nullptr;
  const grammar::DirectRegularAutomaton* direct_regular = nullptr;
  // Per terminal, a template DFA the compiler kept; used only with
  // `use_retained` and one entry per terminal.
  std::span<const std::optional<finite_automata::DFA>> terminal_dfas;
  // Their DEFAULT specializations, when the compiler made them ahead (one
  // entry per terminal DFA); borrowed for the call.
  const parser_dwa::templates::RetainedSpecializations* specialized = nullptr;
  std::optional<std::uint32_t> extra_ignored_terminal;
  bool use_retained = true;  // off for dynamic constraints
  bool preserve_state_coordinate = false;
  TableRootMarks root_marks;
  // The finish characterized ahead from `table` under `templates`, if any.
  std::shared_ptr<const parser_dwa::templates::FinishAhead> finish_ahead;
  // Without one, the native route characterizes the finish before the
  // terminals' programs rather than beside them: a finish past its bound
  // (a deep precedence ladder's) then refuses without walking every
  // terminal, and that refusal is the answer.
  bool finish_first = false;
  // The caller's template table and its QUENLOR_DISABLE_MACRO_PARALLELISM,
  // read once for its compile; without a table the preparation reads both.
  const parser_dwa::templates::Settings* templates = nullptr;
  bool macro_parallelism_disabled = false;
  // For a parser its constraint saves as prepared: once the programs are
  // compiled, states or edges past the artifact load budget stop the
  // preparation with the save's refusal (a compilation resource limit
  // naming QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES or ..._MAX_EDGES, without
  // advice), before their fast forms are built.
  bool refuse_past_load_budget = false;
  // The source's start nullability the constraint sets on the parser after
  // the preparation (set_composition_start_nullable), which that count
  // takes in.
  std::optional<bool> start_nullable_after;
};

// Errors (compilation): the index's text, "terminal {} template compilation
// failed: {}; refusing table fallback" (smallest failing terminal), the
// completion's text, the regular route's errors, "template conversion would
// change a composed parser's stack coordinate", and the link grammar's text.
// With `refuse_past_load_budget` the native route raises the load budget's
// refusal.
// QUENLOR_PROFILE_COMPILE_SUMMARY (presence) prints the native route's
// "[quenlor/profile][native_template_pipeline]" line.
Expected<PreparedTemplateParser, Error> from_compiler_parts(const CompilerParts& parts);

// Up to this size the native preparation runs on the calling thread; a
// hand-off to the compile pool would cost more than the job.
inline constexpr std::uint32_t kInlinePrepareTerminals = 16;
inline constexpr std::uint32_t kInlinePrepareStates = 256;
bool hands_off_to_pool(std::uint32_t terminal_count, std::uint32_t state_count);

}  // namespace quenlor::runtime::parser_backend
