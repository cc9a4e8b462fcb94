// Template embeddings of child parsers.
#include "runtime/parser_backend/embedding.h"

#include <utility>

namespace quenlor::runtime::parser_backend {

using parser_dwa::templates::CommitTemplateDfas;

Expected<TemplateEmbedding, std::string> TemplateEmbedding::create(bool nullable, std::uint32_t return_pop,
                                                                   std::set<std::uint32_t> entries,
                                                                   std::shared_ptr<const CommitTemplateDfas> finish,
                                                                   std::uint32_t state_count) {
  auto view = ScopedProgram::prepare(finish, state_count);
  if (!view) return Unexpected(view.error().display());
  return TemplateEmbedding{nullable, return_pop, std::move(entries), std::move(finish), std::move(*view)};
}

Expected<TemplateEmbedding, std::string> TemplateEmbedding::from_index(
    const parser_dwa::templates::NativeTableIndex& index, const parser_dwa::templates::ProgramCompiler& compiler,
    bool nullable, std::uint32_t return_pop) {
  const auto finish = index.finish({nullable ? std::optional<std::uint32_t>(0) : std::nullopt, return_pop});
  if (!finish) return Unexpected(finish.error());
  auto program = compiler.compile(finish->characterization);
  if (!program) return Unexpected(program.error());
  std::set<std::uint32_t> entries;
  for (std::uint32_t t = 0; t < index.selected().size(); ++t) {
    if (index.selected()[t]) entries.insert(t);
  }
  return create(nullable, return_pop, std::move(entries), std::make_shared<const CommitTemplateDfas>(std::move(*program)),
                index.table().num_states);
}

}  // namespace quenlor::runtime::parser_backend
