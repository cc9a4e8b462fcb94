#include "runtime/parser_backend/prepared_parser.h"

#include <string>
#include <utility>

#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"
#include "runtime/parser_backend/prepare.h"
#include "runtime/parser_backend/regular.h"

namespace quenlor::runtime::parser_backend {

namespace {

using parser_dwa::templates::NativeCompileError;
using parser_dwa::templates::NativeTableIndex;
using parser_dwa::templates::ProgramCompiler;
using Programs = std::vector<std::shared_ptr<const CommitTemplateDfas>>;

struct Compiled {
  Programs programs;
  CommitTemplateDfas completion;
  std::uint32_t state_count = 0;
};

Expected<Compiled, Error> native_programs(const CompilerParts& parts) {
  const glr::GLRTable& table = *parts.table;
  const std::uint32_t n = table.num_terminals;
  std::span<const std::optional<finite_automata::DFA>> retained;
  if (parts.use_retained && parts.terminal_dfas.size() == n) retained = parts.terminal_dfas;
  std::vector<bool> selected(n, true);
  for (std::uint32_t t = 0; t < retained.size(); ++t) selected[t] = !retained[t].has_value();
  auto index = NativeTableIndex::create(table, std::move(selected));
  if (!index) return Unexpected(Error::compilation(index.error()));
  const ProgramCompiler compiler;
  Compiled out;
  out.programs.resize(n);
  out.state_count = table.num_states;
  std::optional<NativeCompileError> failure;
  auto selection = index->compile_selected(
      [&](const auto& characterization) -> Expected<std::shared_ptr<const CommitTemplateDfas>, std::string> {
        auto program = compiler.compile(characterization);
        if (!program) return Unexpected(std::move(program.error()));
        return std::make_shared<const CommitTemplateDfas>(std::move(*program));
      });
  if (selection) {
    for (const auto& group : selection->groups) {
      for (const std::uint32_t t : group.terminals) out.programs[t] = group.program;
    }
  } else {
    failure = std::move(selection.error());
  }
  for (std::uint32_t t = 0; t < retained.size(); ++t) {
    if (!retained[t]) continue;
    auto program = compiler.compile_raw(*retained[t]);
    if (program) {
      out.programs[t] = std::make_shared<const CommitTemplateDfas>(std::move(*program));
    } else if (!failure || t < failure->terminal) {
      failure = NativeCompileError{std::move(program.error()), t};
    }
  }
  if (failure) return Unexpected(Error::compilation(failure->text()));
  auto completion = index->completion();
  if (!completion) return Unexpected(Error::compilation(completion.error()));
  auto end = compiler.compile(*completion);
  if (!end) return Unexpected(Error::compilation(end.error()));
  out.completion = std::move(*end);
  return out;
}

Expected<Compiled, Error> regular_programs(const CompilerParts& parts) {
  auto regular = sparse_regular_templates(*parts.direct_regular, parts.table->num_terminals);
  if (!regular) return Unexpected(std::move(regular.error()));
  if (parts.preserve_state_coordinate && regular->label_count != parts.table->num_states) {
    return Unexpected(Error::compilation("template conversion would change a composed parser's stack coordinate"));
  }
  return Compiled{std::move(regular->programs), std::move(regular->completion), regular->label_count};
}

}  // namespace

Expected<PreparedTemplateParser, Error> from_compiler_parts(const CompilerParts& parts) {
  const glr::GLRTable& table = *parts.table;
  const bool regular = parts.direct_regular != nullptr && table.num_rules == 0 && table.action.empty();
  auto compiled = regular ? regular_programs(parts) : native_programs(parts);
  if (!compiled) return Unexpected(std::move(compiled.error()));
  auto link = LinkGrammar::from_compiler_table(table, parts.extra_ignored_terminal, parts.root_marks);
  if (!link) return Unexpected(Error::compilation(link.error()));
  auto parser = compile_parser(compiled->state_count, table.num_terminals, table.skip_terminals, compiled->programs,
                               std::move(compiled->completion));
  if (!parser) return Unexpected(std::move(parser.error()));
  PreparedTemplateParser prepared;
  prepared.fast_template_dfas_by_terminal = template_advance::compute_fast_template_dfas(compiled->programs, {});
  prepared.template_dfas_by_terminal = std::move(compiled->programs);
  prepared.parser = std::make_shared<TemplateParser>(std::move(*parser));
  if (*link) prepared.link_grammar = std::move(**link);
  prepared.state_count = table.num_states;
  prepared.terminal_count = table.num_terminals;
  return prepared;
}

}  // namespace quenlor::runtime::parser_backend
