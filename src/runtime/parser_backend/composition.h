// Composed template parsers: the programs of linked components placed in one
// label space as scoped programs, with control programs that pass from one
// component to another. Symbols seen by the parser's queries: ids below the
// terminal count are the outer terminals, terminal_count + i is view i (from
// `control_start` on, the control programs).
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/glr/parser/provider.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/expected.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::runtime::parser_backend {

class TemplateParser;

struct TemplateComposition {
  std::vector<std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> programs;  // per view
  std::uint32_t control_start = 0;
  std::vector<ScopedProgram> views;
  std::vector<ScopedProgram> outer_views;  // per outer terminal
  std::optional<ScopedProgram> completion_view;
  std::vector<std::shared_ptr<const parser_dwa::templates::TemplateDomain>> domains;  // per view
  // Per parser state: the control views whose domain does not reject it on
  // top, increasing.
  std::vector<absl::InlinedVector<std::uint32_t, 4>> controls_by_top;

  // Errors: "invalid composition control offset", "composition control
  // certificates exceed resource budget", "scoped program lies outside
  // parser coordinate".
  static Expected<TemplateComposition, Error> from_views(std::uint32_t state_count, std::uint32_t control_start,
                                                         std::vector<ScopedProgram> outer_views,
                                                         std::vector<ScopedProgram> views,
                                                         std::optional<ScopedProgram> completion_view);
  // Every program prepared over the whole label space; no completion view.
  // Errors: "composition control offset exceeds its program inventory",
  // "composition control certificates exceed the resource budget", "missing
  // composition program", the preparation's, then from_views'.
  static Expected<TemplateComposition, Error> compile(
      std::uint32_t state_count, std::uint32_t control_start,
      std::span<const std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> outer_programs,
      std::vector<std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> view_programs);

  // View `view` at the graph; false past the last view.
  bool admits(const glr::ParserGss& gss, std::uint32_t view) const;
};

// One commit program per terminal of an LR table (absent where a terminal
// has no template). Errors: the characterization's, "composition relation
// {} is not a finite POP/READ/PUSH program".
Expected<std::vector<std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>>, Error>
compile_table_relations(const glr::GLRTable& table);

// The step relation of a composed parser as a parser action provider with
// a relation (quenlor/glr/parser/provider.h): outer terminals and views
// advance by their programs, control symbols are offered per top, and the
// generic control closure and admission queries run over it. Borrows the
// parser and its composition.
struct TemplateCompositionProvider {
  using Symbol = std::uint32_t;
  static constexpr bool kHasRelation = true;
  static constexpr std::uint32_t kCompletion = 0xFFFFFFFF;

  const TemplateParser& parser;
  const TemplateComposition& composition;

  glr::ParserGss advance_relation(const glr::ParserGss& gss, std::uint32_t symbol) const;
  // Appends the control views the top's domain admits, as symbols.
  void control_symbols(std::uint32_t top, glr::ControlSymbols<std::uint32_t>& out) const;
  // Whether some stack of the closed graph admits the symbol (the completion:
  // accepts at the end of input).
  std::optional<bool> closed_admission(const glr::ParserGss& gss, std::uint32_t symbol) const;
};

}  // namespace quenlor::runtime::parser_backend
