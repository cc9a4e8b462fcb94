// The completion template of a table: the end of input written as a commit
// template of its own (POP, READ and PUSH phases with their links), for the
// template parser of a composition. Only a bounded, phase-ordered stack
// effect qualifies.
#pragma once

#include <string>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/templates/commit_template.h"

namespace quenlor::parser_dwa::templates {

// Errors, in the order the steps meet them: the completion domain's
// ("standalone completion templates do not support linker-control closure",
// "completion template requires a cyclic reduction relation: {}"),
// "missing completion template", "completion template is cyclic",
// "completion relation violates the POP/READ/PUSH phase discipline", then
// the admission domain's.
Expected<CommitTemplateDfas, std::string> compile_completion_template(const glr::GLRTable& table);

}  // namespace quenlor::parser_dwa::templates
