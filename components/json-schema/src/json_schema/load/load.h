// Loading a parsed schema document into the schema model.
//
// The import first scans the whole document for the features loading needs
// (`scan_document_features_inner`), then, after the optional oneOf rewrite and
// the preflight, calls `load_document_with_features` with those features. The
// loader collects the "$defs"/"definitions" entries and the "$id" aliases,
// loads the local "$ref" targets, then the root. Every node is loaded at a
// location built from its parent's, never by resolving the document; the
// first error ends the load and nothing partial is returned.
//
// The loader recurses once per nested JSON level it follows and refuses
// documents nested deeper than MAX_SCHEMA_NESTING with "schema nesting
// exceeds {} levels" at the deepest location; the scans use explicit stacks.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json_schema/load/ast.h"
#include "json_schema/load/error.h"
#include "json_schema/load/json.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

struct Settings;  // json_schema/entry/switches.h

// Deeper documents are refused by the loader; the JSON reader's own bound
// keeps every document it reads below this one.
inline constexpr std::size_t MAX_SCHEMA_NESTING = 256;

struct DocumentFeatures {
  std::set<std::string> ref_texts;  // every string "$ref" member value, byte-wise order
  bool has_one_of = false;          // some object has a member "oneOf"
  bool has_definitions = false;     // some object has "$defs" or "definitions"
  bool has_local_ids = false;       // some "$id"/"id" qualifies as a local alias
  friend bool operator==(const DocumentFeatures&, const DocumentFeatures&) = default;
};

// Scans every JSON value under `value` (schemas and data alike) and raises
// the flags of `features`; `is_root` marks the document itself.
void scan_document_features_inner(const JsonValue& value, bool is_root, DocumentFeatures& features);

// Loads the whole document. Loads arrays of schemas and "$defs" maps of 16 or
// more members in parallel on the current oneTBB arena (the caller places the
// import on the compile pool); results and the reported error are those of
// the sequential road: the first failing member in document order. The
// form without settings reads them.
Expected<SchemaDocument, SchemaImportError> load_document_with_features(const JsonValue& document,
                                                                         const DocumentFeatures& features);
Expected<SchemaDocument, SchemaImportError> load_document_with_features(const JsonValue& document,
                                                                         const DocumentFeatures& features,
                                                                         const Settings& settings);

// Loads one node at `location`; `depth` counts the JSON levels above it.
Expected<Schema, SchemaImportError> load_schema_at(const JsonValue& value, std::string_view location,
                                                   std::size_t depth = 0);

// RFC 6901 escaping of one segment: "~" to "~0", then "/" to "~1".
std::string escape_pointer_segment(std::string_view segment);

// The "$defs"/"definitions" entries reachable from `value` through object
// members, depth-first (each entry followed by what it contains), appended
// to `out`.
Expected<void, SchemaImportError> collect_definitions(const JsonValue& value, std::string_view location,
                                                      std::vector<SchemaDefinition>& out,
                                                      std::size_t depth = 0);

// The nodes whose "$id" (else "id") is a local fragment ("#foo", or at the
// root an identifier ending in "#"), each under its identifier text,
// appended to `out`.
Expected<void, SchemaImportError> collect_local_id_aliases(const JsonValue& value, std::string_view location,
                                                           std::vector<SchemaDefinition>& out,
                                                           std::size_t depth = 0);

// Resolves a local JSON pointer ("#/a/b~1c/0") against `document`; null when
// nothing is there.
const JsonValue* resolve_local_pointer(const JsonValue& document, std::string_view ref);

}  // namespace quenlor::json_schema
