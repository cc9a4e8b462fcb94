// Replacing a constraint's LR table by a native template parser.
#include <utility>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

namespace {

constexpr const char* kControlClosure =
    "template-only parser composition/control closure is not implemented; no LR fallback is permitted";

}  // namespace

Result<parser_backend::PreparedTemplateParser> Constraint::prepare_template_parser_impl(
    bool with_terminal_dfas, bool preserve_state_coordinate, std::optional<bool> saved_with_start_nullable,
    bool finish_first) const {
  // A segmented composition's parser is the composed one linking installs;
  // it is never prepared from a table.
  if (uses_compact_segmented_parser_runtime() || parser_has_controls()) {
    return Unexpected(Error::compilation(kControlClosure));
  }
  parser_backend::CompilerParts parts;
  parts.preserve_state_coordinate = preserve_state_coordinate;
  parts.table = &retained_table();
  parts.direct_regular = direct_regular_automaton ? &*direct_regular_automaton : nullptr;
  if (with_terminal_dfas && composition.composition_parser_templates_by_terminal) {
    parts.terminal_dfas = *composition.composition_parser_templates_by_terminal;
  }
  parts.extra_ignored_terminal = ignore_terminal;
  parts.use_retained = runtime_backend == ConstraintRuntimeBackend::Static;
  parts.root_marks.root_nullable = parts.table->embedded_start_nullable();
  parts.refuse_past_load_budget = saved_with_start_nullable.has_value();
  parts.start_nullable_after = saved_with_start_nullable;
  parts.finish_first = finish_first;
  return parser_backend::from_compiler_parts(parts);
}

Result<std::optional<parser_backend::PreparedTemplateParser>> Constraint::prepare_template_parser(
    std::optional<bool> saved_with_start_nullable) const {
  using Prepared = std::optional<parser_backend::PreparedTemplateParser>;
  if (template_parser) return Prepared{};
  if (uses_compact_segmented_parser_runtime()) {
    return Unexpected(Error::compilation("prepared standalone template parser is not valid for segmented composition"));
  }
  auto prepared = prepare_template_parser_impl(false, false, saved_with_start_nullable, true);
  if (!prepared) return Unexpected(std::move(prepared.error()));
  return Prepared{std::move(*prepared)};
}

std::optional<Error> Constraint::install_prepared_template_parser(parser_backend::PreparedTemplateParser prepared) {
  if (template_parser || !table.table || table.table->num_states != prepared.state_count ||
      table.table->num_terminals != prepared.terminal_count ||
      table.table->skip_terminals != prepared.parser->skip_terminals) {
    return Error::compilation("prepared template parser no longer matches its source constraint");
  }
  template_dfas_by_terminal = std::move(prepared.template_dfas_by_terminal);
  fast_template_dfas_by_terminal = std::move(prepared.fast_template_dfas_by_terminal);
  template_link_grammar = std::move(prepared.link_grammar);
  // The deferred rule bytes of a loaded table go with it.
  saved.serialized_artifact_cache.reset();
  table.deferred_rules.reset();
  template_parser = std::move(prepared.parser);
  table.table.reset();
  // The parser decides the static rungs.
  finish_mask_plan();
  return std::nullopt;
}

namespace {

std::optional<Error> install_prepared_from(Constraint& c, Result<parser_backend::PreparedTemplateParser> prepared) {
  if (!prepared) return std::move(prepared.error());
  return c.install_prepared_template_parser(std::move(*prepared));
}

}  // namespace

std::optional<Error> Constraint::install_template_parser_in_coordinate(bool preserve_state_coordinate) {
  if (template_parser) return std::nullopt;
  return install_prepared_from(*this, prepare_template_parser_impl(false, preserve_state_coordinate));
}

std::optional<Error> Constraint::install_template_parser_from_compile() {
  if (template_parser) return std::nullopt;
  return install_prepared_from(*this, prepare_template_parser_impl(true, false));
}

}  // namespace quenlor::runtime
