// Source-shape counts of a JSON Schema document, for a caller's choice of
// how to compile it: one walk of the document as read, with no normalized
// copy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

// By position: values, objects, arrays and other values visited; members of
// "properties" objects and the scalar values in their names; counted objects
// whose "type" names "string", "number", "array"; scalar values of every
// string "pattern"; the largest "maxLength" (capped at 1,000,000,000).
// Under a Draft 3-7 "$schema" an object with a string "$ref" is walked only
// through its annotation siblings and counts for nothing else; an empty
// "properties" beside a non-empty "patternProperties" is not walked. The
// JSON reader's message for malformed text.
using ShapeCounts = std::array<std::uint64_t, 11>;
Expected<ShapeCounts, std::string> auto_shape_counts(std::string_view text);

}  // namespace quenlor::json_schema
