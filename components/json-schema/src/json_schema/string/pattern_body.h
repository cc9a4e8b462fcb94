// A parsed `pattern` translated from the decoded string to the JSON text of
// the string body, node by node: literals through their character forms,
// classes through the class translation, repetitions, captures,
// concatenations and alternations as they are. Start and end of text must
// have been resolved by the callers (pattern_anchor_resolve.h) and are
// refused here; line anchors vanish; any other assertion is an error.
//
// Two outputs: regex text for lexer terminals (this header), and a grammar
// expression over the shared pattern character terminals (a `Lowerer`
// method, lower.h), which answers none where a class has no expression form.
// A sub-pattern that can match nothing (an empty class) is dropped from its
// alternation, and a regex that can match nothing at all is answered as
// none: no regex text ever stands for the empty language.
//
// Patterns are parsed after `preprocess_ascii_shorthand` (string_value.h),
// which gives \d and \w their ASCII meaning; the other shorthands keep
// their Unicode classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_schema/entry/compat_mode.h"
#include "json_schema/string/string_value.h"
#include "pattern/syntax.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

// The body regex of `hir`; none when it matches no text. `context` is 0 for
// string values, 1 or 2 for key patterns (it only changes classes).
Expected<std::optional<std::string>, std::string> lower_decoded_regex_hir_to_json_body_regex(
    const pattern::Hir& hir, std::uint8_t context, JsonStringCompatMode mode);

}  // namespace quenlor::json_schema
