// A component whose start symbol derives the empty text must be able to
// finish on the start stack [0] once it is embedded: its completion program
// is widened to also accept popping the start state.
#pragma once

#include "runtime/parser_backend/template_parser.h"

namespace quenlor::runtime::parser_backend {

// Nothing changes when the completion already admits the stack [0];
// otherwise the completion program, its domain and the top rows are
// rebuilt. The parser must not be shared yet. Broken invariants: "validated
// finite completion relation", "nullable completion must remain finite",
// "validated nullable completion domain".
void preserve_start_nullable(TemplateParser& parser);

// Whether `completion` (absent: no) admits the stack [0].
bool admits_start_stack(const TemplateDomain* completion);
// The completion program widened to also accept popping the start state.
CommitTemplateDfas nullable_completion_program(const CommitTemplateDfas& completion);

}  // namespace quenlor::runtime::parser_backend
