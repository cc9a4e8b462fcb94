// Installing a decoded parser seed on a loaded constraint: the programs in
// place, the terminal coordinate checked against the lexer's names and the
// program inventory, the parser rebuilt (composed or flat), the embedding
// and the link grammar checked and attached, and the LR table dropped.
//
// Built with the constraint record it writes into; the wire codec itself
// knows nothing of constraints.
#include <utility>

#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/prepare.h"
#include "runtime/parser_backend/wire/compact.h"

namespace quenlor::runtime::parser_backend::wire {

namespace {

// Every label of the finish program, the PUSH offset removed, names a
// symbol of the parser's alphabet.
Expected<void, std::string> finish_within_alphabet(const CommitTemplateDfas& finish, std::uint32_t state_count) {
  for (const finite_automata::DFA* dfa : {&finish.pop, &finish.read, &finish.push}) {
    for (const finite_automata::DFAState& state : dfa->states) {
      for (const auto& [label, target] : state.transitions) {
        if (label == parser_dwa::templates::kAnyStateLabel) continue;
        const std::uint32_t symbol = static_cast<std::uint32_t>(label) & 0x7FFFFFFFu;
        if (symbol >= state_count) {
          return Unexpected("template stack symbol " + std::to_string(symbol) + " outside alphabet " +
                            std::to_string(state_count));
        }
      }
    }
  }
  return {};
}

}  // namespace

Expected<void, std::string> ParserSeed::install(Constraint& constraint) && {
  if (templates) {
    if (!constraint.template_dfas_by_terminal.empty()) {
      return Unexpected(std::string("compact template artifact has duplicate core parser programs"));
    }
    constraint.template_dfas_by_terminal = std::move(*templates);
  }
  if (!constraint.terminal_display_names.empty() && constraint.terminal_display_names.size() != terminal_count) {
    return Unexpected(std::string("template parser terminal coordinate disagrees with lexical metadata"));
  }
  if (constraint.template_dfas_by_terminal.size() != terminal_count) {
    return Unexpected(std::string("template parser terminal count does not match its relation inventory"));
  }

  std::shared_ptr<TemplateParser> parser;
  std::vector<FastProgram> fast;
  if (composition) {
    Programs outer;
    outer.reserve(composition->outer_views.size());
    for (const ScopedProgram& view : composition->outer_views) outer.push_back(view.source);
    constraint.template_dfas_by_terminal = std::move(outer);
    auto composed = TemplateComposition::from_views(state_count, composition->control_start,
                                                    std::move(composition->outer_views),
                                                    std::move(composition->views),
                                                    std::move(composition->completion_view));
    if (!composed) return Unexpected(composed.error().display());
    auto built = TemplateParser::from_composition(state_count, terminal_count, std::move(*composed));
    if (!built) return Unexpected(built.error().display());
    parser = std::make_shared<TemplateParser>(std::move(*built));
  } else {
    auto compiled = compile_parser_with_fast_forms(state_count, terminal_count, std::move(skip_terminals),
                                                   constraint.template_dfas_by_terminal, std::move(completion));
    if (!compiled) return Unexpected(compiled.error().display());
    parser = std::make_shared<TemplateParser>(std::move(compiled->parser));
    fast = std::move(compiled->fast);
  }

  if (embedding) {
    if (auto inside = finish_within_alphabet(*embedding->finish, state_count); !inside) {
      return Unexpected(std::move(inside.error()));
    }
    if (auto domain = TemplateDomain::compile(*embedding->finish); !domain) {
      return Unexpected(std::move(domain.error()));
    }
    parser->embedding = std::make_shared<const TemplateEmbedding>(std::move(*embedding));
  }

  if (link_grammar) {
    if (auto manifest = link_grammar->validate_manifest(); !manifest) return Unexpected(std::move(manifest.error()));
    if (link_grammar->flat) {
      if (auto flat = link_grammar->flat->validate(); !flat) return Unexpected(std::move(flat.error()));
    }
    if (link_grammar->terminal_count != terminal_count) {
      return Unexpected(std::string("template grammar terminal coordinate disagrees with parser"));
    }
  }

  constraint.template_parser = std::move(parser);
  constraint.template_link_grammar = std::move(link_grammar);
  constraint.table.table.reset();
  constraint.table.deferred_rules.reset();
  constraint.fast_template_dfas_by_terminal = std::move(fast);
  return {};
}

}  // namespace quenlor::runtime::parser_backend::wire
