// The `format` names a string schema honours, each with a regular expression
// over the string body (the text between the quotation marks).
//
// "date" and "date-time" validate the calendar (month lengths, 29 February in
// leap years), both in the grammar terminals and in the tests of literal
// values in `const`/`enum`: a model must never write a date that the schema's
// own validators reject. The leap rule is read off the year's digits, so the
// language stays regular. Every text is ASCII without quotation marks or
// backslashes, so the decoded value and its JSON body coincide. Names match
// exactly (case-sensitive); any other name is not recognised and changes
// nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::json_schema {

// The exact expression of a recognised format; none for an absent or
// unknown name.
std::optional<std::string_view> recognized_string_format_body_regex(const std::optional<std::string>& format);

}  // namespace quenlor::json_schema
