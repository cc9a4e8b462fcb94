// Template embeddings of child parsers.
#include "runtime/parser_backend/embedding.h"

#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/parser_backend/link_program.h"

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

std::shared_ptr<const TemplateEmbedding> with_start_nullable(const TemplateEmbedding& embedding, bool nullable) {
  auto out = std::make_shared<TemplateEmbedding>(embedding);
  if (nullable && !embedding.nullable) {
    auto actions = action_nfa(*embedding.finish);
    if (!actions) fail_internal_invariant("validated finite finish relation");
    const std::vector<NFA> alternatives{std::move(*actions), nullable_return(0)};
    auto program = compile_link_program(alternatives);
    if (!program) fail_internal_invariant("nullable return must remain finite");
    out->finish = std::make_shared<const CommitTemplateDfas>(std::move(*program));
    auto view = ScopedProgram::prepare(out->finish, embedding.finish_view.symbols);
    if (!view) fail_internal_invariant("nullable FINISH must remain within its component");
    out->finish_view = std::move(*view);
  }
  out->nullable = nullable;
  return out;
}

}  // namespace quenlor::runtime::parser_backend
