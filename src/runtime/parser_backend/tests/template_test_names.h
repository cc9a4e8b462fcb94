// The names the parser-backend tests read unqualified: the template
// compiler's, its test support's (the tables and stack graphs they build and
// the reference runs they are checked against) and two shapes of programs.
// Test-only; nothing of the library includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "template_test_util.h"
#include "quenlor/parser_dwa/templates/native_index.h"
#include "quenlor/parser_dwa/templates/native_program.h"

namespace quenlor::runtime::parser_backend {

// The template compiler's vocabulary and its test support (stacks, runs,
// reference advances) are read whole; a test's own declarations win.
using namespace parser_dwa::templates;
using namespace parser_dwa::templates::testing;
using glr::ParserGss;

// The programs of one table, and a commit program's state links (POP to
// READ, POP to PUSH, READ to PUSH), one optional target per state.
using Programs = std::vector<std::shared_ptr<const CommitTemplateDfas>>;
using Links = std::vector<std::optional<std::uint32_t>>;

}  // namespace quenlor::runtime::parser_backend
