#include "runtime/parser_backend/start_nullable.h"

#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/parser_backend/link_program.h"
#include "runtime/parser_backend/prepare.h"

namespace quenlor::runtime::parser_backend {

bool admits_start_stack(const TemplateDomain* completion) {
  using parser_dwa::templates::ProbeOutcome;
  const std::uint32_t start_stack[] = {0};
  return completion != nullptr && completion->probe_top_first(start_stack).kind == ProbeOutcome::kAdmitted;
}

CommitTemplateDfas nullable_completion_program(const CommitTemplateDfas& completion) {
  auto actions = action_nfa(completion);
  if (!actions) fail_internal_invariant("validated finite completion relation");
  const std::vector<NFA> alternatives{std::move(*actions), nullable_return(0)};
  auto program = compile_link_program(alternatives);
  if (!program) fail_internal_invariant("nullable completion must remain finite");
  return std::move(*program);
}

void preserve_start_nullable(TemplateParser& parser) {
  if (admits_start_stack(parser.completion.get())) return;
  if (!parser.completion_template) fail_internal_invariant("validated finite completion relation");
  CommitTemplateDfas program = nullable_completion_program(*parser.completion_template);
  auto domain = TemplateDomain::compile(program);
  if (!domain) fail_internal_invariant("validated nullable completion domain");
  parser.completion_template = std::make_shared<const CommitTemplateDfas>(std::move(program));
  parser.completion = std::make_shared<const TemplateDomain>(std::move(*domain));
  auto [possible, unconditional] = top_certificate_rows(parser.state_count, parser.domains, *parser.completion);
  parser.possible = std::move(possible);
  parser.unconditional = std::move(unconditional);
}

}  // namespace quenlor::runtime::parser_backend
