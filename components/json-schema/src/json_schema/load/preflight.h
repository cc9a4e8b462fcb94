// Checks on the raw document before it is loaded: the size limit and the
// disjointness of patternProperties names.
#pragma once

#include <cstdint>
#include <string_view>

#include "json_schema/load/error.h"
#include "json_schema/load/json.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

struct Settings;  // json_schema/entry/switches.h

// Counts of one document; every counter saturates at the u64 maximum.
struct SchemaMetrics {
  std::uint64_t nodes = 0;  // every JSON value: the document, each element, each member value
  std::uint64_t objects = 0;
  std::uint64_t arrays = 0;
  std::uint64_t refs = 0;            // members named "$ref", whatever their value
  std::uint64_t definitions = 0;     // members of object-valued "$defs"/"definitions"
  std::uint64_t any_of_branches = 0;  // elements of array-valued "anyOf"
  std::uint64_t one_of_branches = 0;
  std::uint64_t all_of_branches = 0;
  friend bool operator==(const SchemaMetrics&, const SchemaMetrics&) = default;
};

// Adds the counts of `value` to `metrics` (one walk with an explicit stack).
void collect_metrics(const JsonValue& value, SchemaMetrics& metrics);

// Refuses a document of more JSON values than QUENLOR_JSON_SCHEMA_MAX_NODES
// (1000000 by default) unless QUENLOR_JSON_SCHEMA_ALLOW_LARGE is on; both are
// read at each call of the first form; an import passes the ones it read.
// The error is a bare message.
Expected<void, SchemaImportError> check_schema_size(const JsonValue& value);
Expected<void, SchemaImportError> check_schema_size(const JsonValue& value, const Settings& settings);

// The most product states one disjointness decision may create.
inline constexpr std::uint64_t kPatternDisjointnessWorkLimit = 10000;

// Checks every "patternProperties" object of the document, depth-first in
// document order; the first failure is the error.
Expected<void, SchemaImportError> walk_schema_for_pattern_properties(const JsonValue& value,
                                                                     std::uint64_t max_nesting);

// The names of one "patternProperties" value must parse and be pairwise
// disjoint (no key matched by two of them); not an object, or fewer than two
// members, passes.
Expected<void, SchemaImportError> check_pattern_properties_object(const JsonValue& value, std::uint64_t max_nesting);

// Whether some "patternProperties" member holds an object with both
// "additionalProperties" and "type": a schema describing schemas, whose
// "patternProperties" is a property name rather than patterns.
bool contains_kubernetes_schema_props_pattern_overlap(const JsonValue& value);

}  // namespace quenlor::json_schema
