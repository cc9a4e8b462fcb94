// Reading a parser definition from JSON text, straight into the records of
// definition.h: no document tree is built, so memory follows the states and
// transitions read. Records are objects (unknown keys skipped, every field
// required, none twice) or arrays of their fields in order; integers are
// u32; labels are `{"Symbol": n}`, `"Default"` or `{"Default": null}`;
// nothing but whitespace may follow the value. Skipped values nest at most
// kMaxJsonNesting levels and are walked without recursion.
//
// Messages name what was expected ("struct StackTemplate", "struct
// StackState with 2 elements", "variant identifier", "a sequence", "u32")
// and end with the line and column of the failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quenlor/invariant/expected.h"
#include "template_parser/definition.h"

namespace quenlor::template_parser {

// The nesting bound of the project's JSON readers.
inline constexpr std::size_t kMaxJsonNesting = 128;

Expected<ParserDefinition, std::string> read_parser_definition(std::string_view text);

}  // namespace quenlor::template_parser
