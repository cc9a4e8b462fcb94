// The static road of a parser program. Each terminal's commit template
// becomes a deterministic automaton over stack actions, all under one
// shared expansion budget; those automata are the parser templates that the
// parser-NWA composition joins with the vocabulary's terminal DWA. Without
// an LR table nothing restricts which stack labels a state may read, so the
// resolved NWA is normalized as a plain weighted stack predicate. The
// constraint is then assembled like the dynamic road's, with the parser DWA,
// possible matches and id maps of the static engine installed.
#include "template_parser/static_compile/compile.h"

#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "compiler/possible_matches/possible_matches.h"
#include "compiler/static_compile/finalize.h"
#include "compiler/template_automata/action_nfa.h"
#include "compiler/template_automata/bounded_determinize.h"
#include "quenlor/artifact/compaction.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "runtime/static_mask/packed/packed_non_dwa_weights.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "template_parser/program.h"

namespace quenlor::template_parser::static_compile {

using compiler::template_automata::action_nfa;
using compiler::template_automata::bounded_determinize;
using compiler::template_automata::ExpansionBudget;

Result<std::map<std::uint32_t, finite_automata::DFA>> action_dfas(const ParserProgram& program) {
  const std::uint32_t c = program.stack_symbol_count();
  ExpansionBudget budget;
  std::map<std::uint32_t, finite_automata::DFA> dfas;
  const auto& templates = *program.templates();
  for (std::uint32_t t = 0; t < templates.size(); ++t) {
    if (templates[t] == nullptr) {
      return Unexpected(Error::compilation("missing selected terminal relation " + std::to_string(t)));
    }
    Expected<finite_automata::DFA, Error> dfa = [&]() -> Expected<finite_automata::DFA, Error> {
      Expected<finite_automata::NFA, Error> nfa = action_nfa(*templates[t], c, budget);
      if (!nfa) return Unexpected(std::move(nfa.error()));
      return bounded_determinize(*nfa, budget);
    }();
    if (!dfa) {
      return Unexpected(Error::compilation("terminal " + std::to_string(t) + ": " + dfa.error().display()));
    }
    dfas.emplace(t, std::move(*dfa));
  }
  return dfas;
}

Result<runtime::Constraint> compile(const ParserProgram& program, lexer::Tokenizer tokenizer,
                                    std::optional<std::uint32_t> ignore_terminal, const vocab::Vocab& vocab,
                                    std::vector<runtime::SpecialTokenTerminal> special_token_terminals) {
  const std::uint32_t n = program.terminal_count();
  const std::uint32_t c = program.stack_symbol_count();
  const glr::AnalyzedGrammar context = lexical_context(n);

  Result<std::map<std::uint32_t, finite_automata::DFA>> dfas = action_dfas(program);
  if (!dfas) return Unexpected(std::move(dfas.error()));
  const parser_dwa::templates::Templates templates =
      parser_dwa::templates::Templates::from_terminal_dfas(std::move(*dfas));

  const terminal_dwa::TerminalColoring coloring = terminal_dwa::TerminalColoring::identity(n);
  const terminal_dwa::DisallowedFollows no_disallowed;
  terminal_dwa::FamilyBuildInputs inputs;
  inputs.tokenizer = &tokenizer;
  inputs.vocab = &vocab;
  inputs.coloring = &coloring;
  inputs.ignore = ignore_terminal;
  inputs.grammar = &context;
  inputs.disallowed = &no_disallowed;
  auto [terminal, global_states] = terminal_dwa::build_id_map_and_terminal_dwa(inputs);

  weighted_automata::DWA parser_dwa;
  if (std::optional<weighted_automata::NWA> nwa =
          parser_dwa::build_parser_nwa_from_terminal_dwa_with_precomputed_templates_for_terminal_count_no_table(
              weighted_automata::TerminalAutomaton::dwa(std::move(terminal.dwa)), n, templates, false)) {
    parser_dwa::resolve_negatives::resolve_negative_codes_in_nwa(*nwa, false);
    parser_dwa = parser_dwa::normalize_weighted_stack_predicate_for_symbol_count(c, *nwa);
  }

  compiler::possible_matches::ConstraintPossibleMatchesComputation matches =
      compiler::possible_matches::compute_constraint_possible_matches_for_vocab_impl(
          tokenizer, vocab, false, std::nullopt, compiler::PossibleMatchesSettings::read());
  auto joint = artifact::join_pair(artifact::MappedArtifact<weighted_automata::DWA>{std::move(parser_dwa),
                                                                                      std::move(terminal.id_map)},
                                   std::move(matches.possible_matches));
  (void)artifact::compact_dimensions(joint);
  artifact::InternalIdMap& map = joint.id_map;
  map.materialize_deferred_vocab_singletons();

  runtime::Constraint constraint =
      program.assemble(std::move(tokenizer), context.terminal_names, ignore_terminal,
                       std::move(special_token_terminals), vocab, std::move(matches.dynamic_vocab));
  constraint.runtime_backend = runtime::ConstraintRuntimeBackend::Static;
  constraint.static_tables.possible_matches_complete = matches.has_possible_matches;
  constraint.static_tables.state_to_internal_tsid = map.tokenizer_states.original_to_internal;
  constraint.static_tables.state_internal_tsid_offsets = {0xFFFFFFFFu};
  constraint.static_tables.original_token_to_internal = map.vocab_tokens.original_to_internal;
  constraint.static_tables.internal_token_to_tokens = map.vocab_tokens.internal_to_originals_vecs();

  auto dwa = std::make_shared<weighted_automata::DWA>(
      std::move(joint.artifact.first).share_exact_transition_rows_owned());
  auto tables = std::make_shared<runtime::static_mask::StaticMaskTables>();
  tables->possible_matches = compiler::to_btree(joint.artifact.second);
  tables->possible_match_weights = tables->possible_matches;
  tables->possible_matches_complete = constraint.static_tables.possible_matches_complete;
  tables->internal_tsid_to_states = map.tokenizer_states.internal_to_originals_vecs();
  tables->residual_projections = constraint.dynamic_tables.dynamic_mask_vocab.virtual_residual_projections();
  tables->repeat_projections = constraint.dynamic_tables.dynamic_mask_vocab.virtual_repeat_projections();
  tables->static_exclusion_state.resize(constraint.tokenizer->num_states());
  std::iota(tables->static_exclusion_state.begin(), tables->static_exclusion_state.end(), 0u);
  if (dwa->states.size() >= compiler::kPackedParserDwaMinStates) {
    auto packed = weighted_automata::PackedRuntimeDwa::from_dwa(*dwa);
    if (!packed) fail_internal_invariant("direct packed-runtime DWA construction should succeed");
    tables->packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(std::move(*packed));
  }
  tables->parser_dwa = std::move(dwa);
  constraint.static_tables.static_mask_tables = std::move(tables);

  constraint.rebuild_runtime_caches_impl();
  (void)runtime::static_mask::compact_large_non_dwa_weight_runtime(constraint);
  if (constraint.table.table) fail_internal_invariant("custom static compilation retained an LR table");
  return constraint;
}

}  // namespace quenlor::template_parser::static_compile
