// The `format` names a string schema honours, each with a regular expression
// over the string body (the text between the quotation marks).
//
// Two tables: the exact one validates calendars (month lengths, 29 February
// in leap years) and is what literal values in `const`/`enum` are tested
// against; the lowering one uses simpler date expressions for grammar
// terminals, so a grammar for "date" admits every yyyy-mm-dd with a day 01 to
// 31. Every text is ASCII without quotation marks or backslashes, so the
// decoded value and its JSON body coincide. Names match exactly
// (case-sensitive); any other name is not recognised and changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::json_schema {

// The exact expression of a recognised format; none for an absent or
// unknown name.
std::optional<std::string_view> recognized_string_format_body_regex(const std::optional<std::string>& format);

// The expression grammar terminals are built from: the simpler forms for
// "date" and "date-time", the exact one for the others.
std::optional<std::string_view> recognized_string_format_body_regex_for_lowering(
    const std::optional<std::string>& format);

}  // namespace quenlor::json_schema
