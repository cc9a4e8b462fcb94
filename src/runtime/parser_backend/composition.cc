// Composed template parsers: building compositions, their admission per
// view, and the step relation with control closure.
#include "runtime/parser_backend/composition.h"

#include <utility>

#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::runtime::parser_backend {

using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::TopClass;

namespace {

// Estimated certificate bytes: (control views x 4 + 24) per parser state.
bool certificates_fit(std::uint64_t views, std::uint64_t control_start, std::uint64_t state_count) {
  constexpr std::uint64_t kBudget = 0x10000000;
  const std::uint64_t per_state = (views - control_start) * 4 + 24;
  return state_count == 0 || per_state <= kBudget / state_count;
}

bool in_range(const ScopedProgram& view, std::uint32_t label) {
  return label >= view.offset && label - view.offset < view.symbols;
}

}  // namespace

Expected<TemplateComposition, Error> TemplateComposition::from_views(std::uint32_t state_count,
                                                                    std::uint32_t control_start,
                                                                    std::vector<ScopedProgram> outer_views,
                                                                    std::vector<ScopedProgram> views,
                                                                    std::optional<ScopedProgram> completion_view) {
  if (views.size() < control_start) return Unexpected(Error::compilation("invalid composition control offset"));
  if (!certificates_fit(views.size(), control_start, state_count)) {
    return Unexpected(Error::compilation("composition control certificates exceed resource budget"));
  }
  for (const auto* list : {&views, &outer_views}) {
    for (const ScopedProgram& view : *list) {
      if (auto error = view.validate_coordinate(state_count)) return Unexpected(std::move(*error));
    }
  }
  if (completion_view) {
    if (auto error = completion_view->validate_coordinate(state_count)) return Unexpected(std::move(*error));
  }
  TemplateComposition out;
  out.control_start = control_start;
  out.controls_by_top.resize(state_count);
  for (std::uint32_t i = control_start; i < views.size(); ++i) {
    const ScopedProgram& view = views[i];
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{view.offset} + view.symbols, state_count);
    for (std::uint64_t s = view.offset; s < end; ++s) {
      if (view.domain->classify_top(static_cast<std::uint32_t>(s - view.offset)) != TopClass::kRejected) {
        out.controls_by_top[s].push_back(i);
      }
    }
  }
  for (const ScopedProgram& view : views) {
    out.programs.push_back(view.source);
    out.domains.push_back(view.domain);
  }
  out.views = std::move(views);
  out.outer_views = std::move(outer_views);
  out.completion_view = std::move(completion_view);
  return out;
}

Expected<TemplateComposition, Error> TemplateComposition::compile(
    std::uint32_t state_count, std::uint32_t control_start,
    std::span<const std::shared_ptr<const CommitTemplateDfas>> outer_programs,
    std::vector<std::shared_ptr<const CommitTemplateDfas>> view_programs) {
  if (view_programs.size() < control_start) {
    return Unexpected(Error::compilation("composition control offset exceeds its program inventory"));
  }
  if (!certificates_fit(view_programs.size(), control_start, state_count)) {
    return Unexpected(Error::compilation("composition control certificates exceed the resource budget"));
  }
  auto prepare_all = [&](std::span<const std::shared_ptr<const CommitTemplateDfas>> programs)
      -> Expected<std::vector<ScopedProgram>, Error> {
    std::vector<ScopedProgram> out;
    for (const auto& program : programs) {
      if (!program) return Unexpected(Error::compilation("missing composition program"));
      auto scoped = ScopedProgram::prepare(program, state_count);
      if (!scoped) return Unexpected(std::move(scoped).error());
      out.push_back(std::move(*scoped));
    }
    return out;
  };
  auto outer = prepare_all(outer_programs);
  if (!outer) return Unexpected(std::move(outer).error());
  auto views = prepare_all(view_programs);
  if (!views) return Unexpected(std::move(views).error());
  return from_views(state_count, control_start, std::move(*outer), std::move(*views), std::nullopt);
}

bool TemplateComposition::admits(const glr::ParserGss& gss, std::uint32_t view) const {
  if (view >= views.size()) return false;
  const ScopedProgram& program = views[view];
  if (const auto top = gss.single_top_value()) {
    if (!in_range(program, *top)) return false;
    switch (program.domain->classify_top(*top - program.offset)) {
      case TopClass::kRejected:
        return false;
      case TopClass::kAdmitted:
        return true;
      case TopClass::kDeeper:
        break;
    }
  }
  return program.admits(gss);
}

Expected<std::vector<std::shared_ptr<const CommitTemplateDfas>>, Error> compile_table_relations(
    const glr::GLRTable& table) {
  namespace templates = parser_dwa::templates;
  const templates::Settings settings = templates::Settings::read();
  auto characterizations = templates::try_characterize_selected_terminals_for_terminal_count(
      table, table.num_terminals, std::vector<bool>(table.num_terminals, true));
  if (!characterizations) return Unexpected(Error::compilation(characterizations.error()));
  std::vector<std::shared_ptr<const CommitTemplateDfas>> out(table.num_terminals);
  // The relations are kept side by side: their specializations share one bound.
  const templates::SpecializeBudget budget(settings.specialize_max_parser_entries);
  for (const auto& [t, dfa] : templates::Templates::dfas_from_characterizations(*characterizations)) {
    QUENLOR_INVARIANT(t < out.size(), "composition relation outside the terminal domain");
    auto split = templates::try_split_commit_template_dfas(
        templates::specialize_template_dfa_defaults_for_commit_determinized(dfa, settings, &budget), settings);
    if (!split) {
      return Unexpected(Error::compilation("composition relation " + std::to_string(t) +
                                           " is not a finite POP/READ/PUSH program"));
    }
    out[t] = std::make_shared<const CommitTemplateDfas>(std::move(*split));
  }
  return out;
}

glr::ParserGss TemplateCompositionProvider::advance_relation(const glr::ParserGss& gss, std::uint32_t symbol) const {
  if (parser.profile) parser.advances.fetch_add(1);
  if (symbol == kCompletion) return {};
  if (symbol < parser.terminal_count) {
    QUENLOR_INVARIANT(symbol < composition.outer_views.size(), "composed parser lacks outer view " +
                                                                   std::to_string(symbol));
    return composition.outer_views[symbol].advance(gss);
  }
  const std::uint32_t view = symbol - parser.terminal_count;
  return view < composition.views.size() ? composition.views[view].advance(gss) : glr::ParserGss();
}

void TemplateCompositionProvider::control_symbols(std::uint32_t top, glr::ControlSymbols<std::uint32_t>& out) const {
  if (top >= composition.controls_by_top.size()) return;
  for (std::uint32_t i : composition.controls_by_top[top]) out.push_back(parser.terminal_count + i);
}

std::optional<bool> TemplateCompositionProvider::closed_admission(const glr::ParserGss& gss,
                                                                  std::uint32_t symbol) const {
  return parser.admits_control_closed(gss, symbol);
}

}  // namespace quenlor::runtime::parser_backend
