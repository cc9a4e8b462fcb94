// Template advance validation: a diagnostic that checks every template
// advance against an independent, literal run of the commit template.
//
// The literal run follows the single-stack meaning of template_advance.h on
// the explicit stacks of the input graph, configuration by configuration,
// and the stacks it outputs must be the very stacks of the fast road's
// result. On a difference a JSON report is written and the advance stops
// with InternalInvariantViolation "template GSS output differs from
// independent literal interpretation for terminal {}"; the commit that ran
// it then fails and leaves its state as it found it.
//
// Settings of this diagnostic (the runtime's table, runtime/switches.h):
//   QUENLOR_DIAG_TEMPLATE_LITERAL, presence, read once per process; off.
//   QUENLOR_DIAG_TEMPLATE_LITERAL_MAX_STACK_VALUES, number (0 or not a
//     number: the default), read once per process; 65,536: an advance whose
//     input stacks, or whose literal output stacks, hold more values in all
//     is not checked.
//   QUENLOR_DIAG_TEMPLATE_LITERAL_PATH, valid UTF-8 as set, read at each
//     report; "template-literal-difference.json" (working directory) when
//     unset or not valid UTF-8.
//   QUENLOR_DIAG_TEMPLATE_TRACE, valid UTF-8 as set, read at each checked
//     advance of terminal 1 (the only traced terminal); off when unset or
//     not valid UTF-8. One JSON line is appended per advance.
// A trace or report file that cannot be written is named on stderr; the
// check itself goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/parser_backend/template_forms.h"
#include "runtime/switches.h"

namespace quenlor::runtime::template_advance {

// Input graphs of more stacks are not checked.
inline constexpr std::size_t kLiteralMaxInputStacks = 4096;
// A literal run of more configurations is abandoned unchecked.
inline constexpr std::uint64_t kLiteralMaxSteps = 1'000'000;
// The result graph is compared through at most this many stacks.
inline constexpr std::size_t kLiteralMaxCompareStacks = 65'536;

// The check of one advance (whatever the switch says); returns when `result`
// holds exactly the literal run's stacks or when a bound skips the check.
void validate_template_output(const CommitTemplateDfas& program, const ParserGss& input, const ParserGss& result,
                              std::uint32_t terminal);

}  // namespace quenlor::runtime::template_advance
