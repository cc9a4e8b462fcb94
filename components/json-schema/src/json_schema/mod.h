// Entry points of the JSON Schema front end and the rewrites they run on the
// parsed document before loading.
#pragma once

#include "json_schema/json.h"

namespace quenlor::json_schema {

// A copy of `value`, read as a schema, in which every array-valued "oneOf"
// becomes an "anyOf" with the same (rewritten) branches: added as the last
// member, or, beside an existing "anyOf", as a one-branch-list "anyOf" inside
// "allOf". Data members ("enum", "const", "default", "examples") are copied
// untouched. Never fails; the input is left as it is.
JsonValue coerce_one_of_to_any_of_schema_node(const JsonValue& value);

}  // namespace quenlor::json_schema
