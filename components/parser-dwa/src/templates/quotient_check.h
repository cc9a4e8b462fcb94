// The fan-out checks of a template set built from characterizations, run
// under the validation switches.
#pragma once

#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace quenlor::parser_dwa::templates {

// Every member's DFA (and skeleton) must equal its representative's; stops
// with InternalInvariantViolation on the first difference.
void validate_template_quotient(const CharacterizationGroups& groups, const Templates& templates,
                                bool with_skeletons, const Settings& settings);

}  // namespace quenlor::parser_dwa::templates
