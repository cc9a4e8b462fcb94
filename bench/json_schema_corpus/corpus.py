"""The JSON Schema benchmark corpus: schemas written for this project, by hand
and by small generators, each with valid instances and, where useful, invalid
ones.

An entry is a dict: `name` (unique), `schema`, `valid` and `invalid` (lists of
instances). An instance is a Python value written with `instance_text`: the
fixed layout (", " and ": " separators, members in the order given, which
follows the schema's declared order, raw UTF-8); a `Raw` instance is used as
its text unchanged. Nothing here is fetched or copied from elsewhere; the
generators are seeded only by their loop indices, so the corpus is the same on
every run.
"""

import json


class Raw(str):
    """An instance given as its exact text."""


def instance_text(value):
    if isinstance(value, Raw):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def E(name, schema, valid, invalid=()):
    return {"name": name, "schema": schema, "valid": list(valid), "invalid": list(invalid)}


# ---------------------------------------------------------------- by hand ----

HAND = [
    # Scalars and types.
    E("any", {}, [1, "x", None, [1, {"a": True}], {"k": [1.5, "é"]}]),
    E("true_schema", True, [{"a": 1}, []]),
    E("null", {"type": "null"}, [None], [0, "null"]),
    E("boolean", {"type": "boolean"}, [True, False], [None, 1]),
    E("integer", {"type": "integer"}, [0, -7, 123456789], [1.5, "1"]),
    E("number", {"type": "number"}, [0, -2.5, 3.25, 10], ["3"]),
    E("string", {"type": "string"}, ["", "héllo", "tab\tnew\nline", "quote\" back\\"], [1]),
    E("type_list", {"type": ["string", "null"]}, ["a", None], [1]),
    E("type_list_number", {"type": ["integer", "boolean"]}, [3, True], ["x", 1.5]),
    E("description_title_ignored", {"type": "string", "title": "T", "description": "d", "examples": ["x"],
                                    "default": "y", "$comment": "c", "deprecated": False, "readOnly": True},
      ["z"], [2]),
    E("if_then_else_ignored", {"type": "integer", "if": {"minimum": 3}, "then": {"maximum": 5},
                               "else": {"maximum": 1}}, [4, 0]),
    E("unknown_keyword_ignored", {"type": "boolean", "x-vendor": {"nested": [1, 2]}, "nullable": True}, [True],
      [None]),
    # const and enum.
    E("const_string", {"const": "fixed"}, ["fixed"], ["fixe", "fixed!"]),
    E("const_object", {"const": {"a": 1, "b": [True, None]}}, [{"a": 1, "b": [True, None]}],
      [{"a": 2, "b": [True, None]}, {"a": 1}]),
    E("const_escapes", {"const": "line\n\"q\" \\ é \u0001"}, ["line\n\"q\" \\ é \u0001"], ["line"]),
    E("enum_mixed", {"enum": ["red", 1, None, True, [1, 2], {"x": "y"}]}, ["red", 1, None, True, [1, 2], {"x": "y"}],
      ["blue", 2, False]),
    E("enum_strings_typed", {"type": "string", "enum": ["a", "b", 3]}, ["a", "b"], [3, "c"]),
    E("enum_non_ascii", {"enum": ["日本", "naïve", "😀"]}, ["日本", "naïve", "😀"], ["日"]),
    E("const_number_typed", {"type": "number", "const": 2.5}, [2.5], [2.4]),
    # Strings.
    E("string_lengths", {"type": "string", "minLength": 2, "maxLength": 5}, ["ab", "abcde", "éé"],
      ["a", "abcdef"]),
    E("string_min_only", {"type": "string", "minLength": 3}, ["abc", "abcdefghij"], ["ab"]),
    E("string_max_zero", {"type": "string", "maxLength": 0}, [""], ["a"]),
    E("string_max_200", {"type": "string", "maxLength": 200}, ["x" * 200, ""], ["x" * 201]),
    E("pattern_anchored", {"type": "string", "pattern": "^[A-Z]{3}-\\d{4}$"}, ["ABC-1234"], ["AB-1234", "abc-1234"]),
    E("pattern_unanchored", {"type": "string", "pattern": "cat"}, ["cat", "a cat!", "concatenate"], ["dog"]),
    E("pattern_alternation", {"type": "string", "pattern": "^(red|green|blue)$"}, ["red", "blue"], ["r", "redd"]),
    E("pattern_with_lengths", {"type": "string", "pattern": "^[a-z]+$", "minLength": 2, "maxLength": 4},
      ["ab", "abcd"], ["a", "abcde", "AB"]),
    E("pattern_escape_dot", {"type": "string", "pattern": "^\\d+\\.\\d{2}$"}, ["3.14", "100.00"], ["3,14", "3.1"]),
    E("pattern_unicode_class", {"type": "string", "pattern": "^\\p{L}+$"}, ["héllo", "日本"], ["a1"]),
    E("pattern_case_insensitive", {"type": "string", "pattern": "(?i)^abc$"}, ["ABC", "aBc"], ["abd"]),
    E("pattern_word_boundary", {"type": "string", "pattern": "\\bid\\b"}, ["my id here", "id"], ["idea"]),
    E("pattern_quote_and_backslash", {"type": "string", "pattern": "^a\"b\\\\c$"}, ["a\"b\\c"], ["abc"]),
    E("pattern_optional_groups", {"type": "string", "pattern": "^v\\d+(\\.\\d+){0,2}(-[a-z]+)?$"},
      ["v1", "v1.2.3", "v2-beta"], ["v1.2.3.4", "1.0"]),
    E("pattern_non_ascii_literal", {"type": "string", "pattern": "^ü+ß$"}, ["üüß"], ["uß"]),
    # Formats.
    E("format_date_time", {"type": "string", "format": "date-time"}, ["2024-02-29T13:45:00Z",
                                                                      "1999-12-31T23:59:59.5+01:00"],
      ["2024-13-01T00:00:00Z", "2024-01-01"]),
    E("format_date", {"type": "string", "format": "date"}, ["2024-01-31"], ["2024-1-31", "2024-01-32"]),
    E("format_uuid", {"type": "string", "format": "uuid"}, ["123e4567-e89b-12d3-a456-426614174000"],
      ["123e4567e89b12d3a456426614174000"]),
    E("format_ipv4", {"type": "string", "format": "ipv4"}, ["192.168.0.1", "0.0.0.0"], ["256.1.1.1", "1.2.3"]),
    E("format_ipv6", {"type": "string", "format": "ipv6"}, ["::1", "fe80::1", "2001:db8:0:0:0:0:2:1"], ["1::2::3"]),
    E("format_email", {"type": "string", "format": "email"}, ["a.b@example.com", "x+y@[10.0.0.1]"],
      ["no-at-sign", "a@"]),
    E("format_hostname", {"type": "string", "format": "hostname"}, ["example.com", "a-b.c"], ["-a.com", "a..b"]),
    E("format_uri", {"type": "string", "format": "uri"}, ["https://example.com/a?b=c#d", "urn:isbn:123"],
      ["not a uri", "/relative"]),
    E("format_unknown_time", {"type": "string", "format": "time"}, ["12:00:00", "anything"]),
    E("format_unknown_custom", {"type": "string", "format": "x-colour"}, ["#fff"]),
    E("format_unknown_duration", {"type": "string", "format": "duration", "maxLength": 8}, ["P1D"], ["P1DT2H30M5S"]),
    E("format_with_pattern", {"type": "string", "format": "date", "pattern": "^2024"}, ["2024-05-06"]),
    # Numbers.
    E("int_range", {"type": "integer", "minimum": -5, "maximum": 17}, [-5, 0, 17], [-6, 18]),
    E("int_exclusive", {"type": "integer", "exclusiveMinimum": 0, "exclusiveMaximum": 100}, [1, 99], [0, 100]),
    E("int_multiple", {"type": "integer", "multipleOf": 3}, [0, 9, -12], [4]),
    E("int_multiple_range", {"type": "integer", "multipleOf": 5, "minimum": 10, "maximum": 30}, [10, 25, 30],
      [5, 35, 12]),
    E("int_large_bounds", {"type": "integer", "minimum": -9007199254740991, "maximum": 9007199254740991},
      [9007199254740991, -1], [9007199254740992]),
    E("number_range", {"type": "number", "minimum": 0.5, "maximum": 2.25}, [0.5, 1, 2.25, 1.75], [0.25, 2.5]),
    E("number_exclusive", {"type": "number", "exclusiveMinimum": 0, "maximum": 1}, [0.001, 1], [0, 1.01]),
    E("number_multiple_decimal", {"type": "number", "multipleOf": 0.5}, [1.5, 2, -0.5], [1.25]),
    E("number_negative_only", {"type": "number", "maximum": -1}, [-1, -3.5], [0, -0.5]),
    E("integer_minimum_only", {"type": "integer", "minimum": 100}, [100, 123456], [99, -100]),
    # Arrays.
    E("array_of_ints", {"type": "array", "items": {"type": "integer"}}, [[], [1, 2, 3]], [[1, "a"], {}]),
    E("array_bounds", {"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 3},
      [["a"], ["a", "b", "c"]], [[], ["a", "b", "c", "d"]]),
    E("array_prefix_items", {"type": "array", "prefixItems": [{"type": "string"}, {"type": "integer"}],
                             "items": False}, [["a", 1], ["a"], []], [["a", 1, 2], [1, "a"]]),
    E("array_prefix_then_items", {"type": "array", "prefixItems": [{"const": "head"}], "items": {"type": "number"}},
      [["head", 1, 2.5]], [["tail", 1]]),
    E("array_legacy_items_tuple", {"type": "array", "items": [{"type": "boolean"}, {"type": "null"}],
                                   "additionalItems": False}, [[True, None], [False]], [[True, None, 1]]),
    E("array_legacy_additional_items", {"type": "array", "items": [{"type": "integer"}],
                                        "additionalItems": {"type": "string"}}, [[1, "a", "b"]], [[1, 2]]),
    E("array_nested", {"type": "array", "items": {"type": "array", "items": {"type": "integer"}, "maxItems": 2}},
      [[[1, 2], [], [3]]], [[[1, 2, 3]]]),
    E("array_exact_length", {"type": "array", "items": {"enum": ["x", "y"]}, "minItems": 2, "maxItems": 2},
      [["x", "y"]], [["x"], ["x", "y", "x"]]),
    E("array_untyped_items", {"items": {"type": "integer"}}, [[1], 5, "s"], [["s"]]),
    # Objects.
    E("object_basic", {"type": "object", "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
                       "required": ["name"]},
      [{"name": "Ann", "age": 3}, {"name": "Bo"}], [{"age": 3}, {"name": 1}]),
    E("object_closed", {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "boolean"}},
                        "additionalProperties": False},
      [{}, {"a": 1}, {"a": 1, "b": True}], [{"c": 1}]),
    E("object_additional_schema", {"type": "object", "properties": {"id": {"type": "integer"}},
                                   "additionalProperties": {"type": "string"}},
      [{"id": 1, "x": "y"}, {"z": "w"}], [{"id": 1, "x": 2}]),
    E("object_pattern_properties", {"type": "object", "patternProperties": {"^s_": {"type": "string"},
                                                                            "^n_": {"type": "number"}},
                                    "additionalProperties": False},
      [{"s_a": "x", "n_b": 2}, {}], [{"s_a": 1}, {"other": 1}]),
    E("object_property_names", {"type": "object", "propertyNames": {"pattern": "^[a-z]+$"},
                                "additionalProperties": {"type": "integer"}}, [{"abc": 1}], [{"Abc": 1}]),
    E("object_property_names_max", {"type": "object", "propertyNames": {"maxLength": 3}}, [{"abc": 1}],
      [{"abcd": 1}]),
    E("object_min_max_properties", {"type": "object", "additionalProperties": {"type": "integer"},
                                    "minProperties": 1, "maxProperties": 2},
      [{"a": 1}, {"a": 1, "b": 2}], [{}, {"a": 1, "b": 2, "c": 3}]),
    E("object_dependent_required", {"type": "object", "properties": {"card": {"type": "string"},
                                                                     "cvv": {"type": "string"}},
                                    "dependentRequired": {"card": ["cvv"]}, "additionalProperties": False},
      [{"card": "1", "cvv": "2"}, {"cvv": "2"}, {}], [{"card": "1"}]),
    E("object_dependencies_array", {"type": "object", "properties": {"a": {"type": "integer"},
                                                                     "b": {"type": "integer"}},
                                    "dependencies": {"a": ["b"]}, "additionalProperties": False},
      [{"a": 1, "b": 2}, {"b": 2}], [{"a": 1}]),
    E("object_nested", {"type": "object", "properties": {
        "user": {"type": "object", "properties": {"id": {"type": "integer"}, "tags": {
            "type": "array", "items": {"type": "string"}}}, "required": ["id"], "additionalProperties": False}},
        "required": ["user"], "additionalProperties": False},
      [{"user": {"id": 1, "tags": ["a", "b"]}}], [{"user": {"tags": []}}]),
    E("object_escaped_keys", {"type": "object", "properties": {"quo\"te": {"type": "integer"},
                                                               "back\\slash": {"type": "integer"},
                                                               "ünï": {"type": "boolean"}},
                              "additionalProperties": False},
      [{"quo\"te": 1, "back\\slash": 2, "ünï": True}], [{"quote": 1}]),
    E("object_required_all", {"type": "object", "properties": {"x": {"type": "number"}, "y": {"type": "number"}},
                              "required": ["x", "y"], "additionalProperties": False},
      [{"x": 1, "y": 2.5}], [{"x": 1}, {"y": 1}]),
    E("object_empty_closed", {"type": "object", "additionalProperties": False}, [{}], [{"a": 1}]),
    E("object_required_without_properties", {"type": "object", "required": ["a"]}, [{"a": 1}, {"a": "x", "b": 2}],
      [{}]),
    E("object_additional_false_with_patterns", {"type": "object", "properties": {"id": {"type": "string"}},
                                                "patternProperties": {"^x-": {}}, "additionalProperties": False},
      [{"id": "1", "x-a": [1]}], [{"y": 1}]),
    E("object_boolean_property_schemas", {"type": "object", "properties": {"ok": True, "never": False}},
      [{"ok": 1}], [{"never": 1}]),
    # Combinators.
    E("any_of_scalars", {"anyOf": [{"type": "string"}, {"type": "integer", "minimum": 0}]}, ["x", 5], [-1, None]),
    E("one_of_objects", {"oneOf": [
        {"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "integer"}},
         "required": ["kind"], "additionalProperties": False},
        {"type": "object", "properties": {"kind": {"const": "b"}, "y": {"type": "string"}},
         "required": ["kind"], "additionalProperties": False}]},
      [{"kind": "a", "x": 1}, {"kind": "b", "y": "s"}], [{"kind": "c"}, {"kind": "a", "y": "s"}]),
    E("all_of_merge", {"allOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
                                 {"properties": {"b": {"type": "string"}}}]},
      [{"a": 1, "b": "x"}, {"a": 1}], [{"b": "x"}]),
    E("all_of_numbers", {"allOf": [{"type": "integer", "minimum": 0}, {"maximum": 10}]}, [0, 10], [11, -1]),
    E("all_of_strings", {"allOf": [{"type": "string", "minLength": 2}, {"maxLength": 3}]}, ["ab", "abc"],
      ["a", "abcd"]),
    E("not_object_branches", {"type": "object", "anyOf": [{"required": ["a"]}, {"required": ["b"]}],
                              "not": {"required": ["a", "b"]}}, [{"a": 1}, {"b": 2}]),
    E("any_of_nullable_ref", {"$defs": {"p": {"type": "object", "properties": {"v": {"type": "integer"}}}},
                              "anyOf": [{"$ref": "#/$defs/p"}, {"type": "null"}]}, [None, {"v": 1}], [1]),
    E("one_of_scalars", {"oneOf": [{"type": "boolean"}, {"type": "string", "maxLength": 2}]}, [True, "ab"],
      ["abc"]),
    E("any_of_arrays", {"anyOf": [{"type": "array", "items": {"type": "integer"}},
                                  {"type": "array", "items": {"type": "string"}}]}, [[1, 2], ["a"], []], [[1, "a"]]),
    E("all_of_ref_and_sibling", {"$defs": {"s": {"type": "string"}}, "allOf": [{"$ref": "#/$defs/s"}],
                                 "maxLength": 2}, ["ab"], ["abc"]),
    # References, definitions, identifiers, recursion.
    E("ref_defs", {"$defs": {"pos": {"type": "integer", "minimum": 1}}, "type": "array",
                   "items": {"$ref": "#/$defs/pos"}}, [[1, 2]], [[0]]),
    E("ref_definitions", {"definitions": {"name": {"type": "string", "minLength": 1}},
                          "type": "object", "properties": {"n": {"$ref": "#/definitions/name"}},
                          "additionalProperties": False}, [{"n": "a"}], [{"n": ""}]),
    E("ref_with_siblings", {"$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s", "minLength": 2}, ["ab"],
      ["a"]),
    E("ref_pointer_escapes", {"$defs": {"a/b": {"type": "integer"}, "c~d": {"type": "boolean"}},
                              "type": "array", "prefixItems": [{"$ref": "#/$defs/a~1b"}, {"$ref": "#/$defs/c~0d"}],
                              "items": False}, [[1, True]], [[True, 1]]),
    E("ref_to_property", {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"$ref": "#/properties/a"}},
                          "additionalProperties": False}, [{"a": 1, "b": 2}], [{"b": "x"}]),
    E("ref_root_recursion", {"type": "object", "properties": {"value": {"type": "integer"},
                                                              "next": {"anyOf": [{"$ref": "#"}, {"type": "null"}]}},
                             "required": ["value"], "additionalProperties": False},
      [{"value": 1, "next": {"value": 2, "next": None}}, {"value": 3}], [{"next": None}]),
    E("recursive_tree", {"$defs": {"node": {"type": "object", "properties": {
        "label": {"type": "string"}, "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}},
        "required": ["label"], "additionalProperties": False}}, "$ref": "#/$defs/node"},
      [{"label": "r", "children": [{"label": "a"}, {"label": "b", "children": []}]}], [{"children": []}]),
    E("recursive_json_value", {"$defs": {"v": {"anyOf": [{"type": "string"}, {"type": "number"},
                                                         {"type": "array", "items": {"$ref": "#/$defs/v"}}]}},
                               "$ref": "#/$defs/v"}, [[1, ["a", [2.5]]], "x"], [[None]]),
    E("id_alias", {"$defs": {"money": {"$id": "money", "type": "number", "minimum": 0}},
                   "type": "array", "items": {"$ref": "money"}}, [[1, 2.5]], [[-1]]),
    E("id_alias_hash", {"$defs": {"code": {"$id": "#code", "type": "string", "pattern": "^[A-Z]{2}$"}},
                        "type": "object", "properties": {"c": {"$ref": "#code"}}, "additionalProperties": False},
      [{"c": "FR"}], [{"c": "fra"}]),
    E("legacy_id", {"definitions": {"flag": {"id": "#flag", "type": "boolean"}}, "items": {"$ref": "#flag"},
                    "type": "array"}, [[True]], [[1]]),
    E("ref_chain", {"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/c"}, "c": {"type": "integer"}},
                    "$ref": "#/$defs/a"}, [3], ["3"]),
    E("defs_unused_large", {"$defs": {f"u{i}": {"type": "string", "maxLength": i + 1} for i in range(30)},
                            "type": "boolean"}, [True]),
    # Refused keywords (compile errors, kept on purpose).
    E("refused_contains", {"type": "array", "contains": {"type": "integer"}}, [[1]]),
    E("refused_unevaluated", {"type": "object", "unevaluatedProperties": False}, [{}]),
    E("refused_dependent_schemas", {"type": "object", "dependentSchemas": {"a": {"required": ["b"]}}}, [{}]),
    E("refused_max_contains", {"type": "array", "contains": {}, "maxContains": 2, "minContains": 1}, [[1]]),
    E("refused_unevaluated_items", {"type": "array", "unevaluatedItems": False}, [[]]),
    E("schema_dependencies", {"type": "object", "dependencies": {"a": {"required": ["b"]}}}, [{}]),
    # Realistic documents.
    E("tool_call", {"type": "object", "properties": {
        "name": {"enum": ["search", "lookup", "calculate"]},
        "arguments": {"type": "object", "properties": {"query": {"type": "string", "maxLength": 100},
                                                       "limit": {"type": "integer", "minimum": 1, "maximum": 50}},
                      "required": ["query"], "additionalProperties": False}},
        "required": ["name", "arguments"], "additionalProperties": False},
      [{"name": "search", "arguments": {"query": "weather in Paris", "limit": 5}}],
      [{"name": "delete", "arguments": {"query": "x"}}, {"name": "search", "arguments": {"limit": 5}}]),
    E("address", {"type": "object", "properties": {
        "street": {"type": "string"}, "city": {"type": "string"}, "zip": {"type": "string", "pattern": "^\\d{5}$"},
        "country": {"type": "string", "enum": ["FR", "DE", "US"]}},
        "required": ["street", "city", "country"], "additionalProperties": False},
      [{"street": "1 rue de la Paix", "city": "Paris", "zip": "75002", "country": "FR"}],
      [{"street": "x", "city": "y", "zip": "1234", "country": "FR"}]),
    E("event", {"type": "object", "properties": {
        "id": {"type": "string", "format": "uuid"}, "at": {"type": "string", "format": "date-time"},
        "level": {"enum": ["debug", "info", "warn", "error"]}, "message": {"type": "string"},
        "context": {"type": "object", "additionalProperties": {"type": ["string", "number", "boolean"]}}},
        "required": ["id", "at", "level", "message"], "additionalProperties": False},
      [{"id": "6f1c2b3a-0d4e-4f5a-8b9c-0a1b2c3d4e5f", "at": "2025-03-01T08:00:00Z", "level": "info",
        "message": "started", "context": {"pid": 42, "ok": True}}],
      [{"id": "x", "at": "2025-03-01T08:00:00Z", "level": "info", "message": "m"}]),
    E("product_catalog", {"type": "object", "properties": {
        "products": {"type": "array", "items": {"$ref": "#/$defs/product"}, "maxItems": 10}},
        "$defs": {"product": {"type": "object", "properties": {
            "sku": {"type": "string", "pattern": "^[A-Z0-9]{6}$"}, "price": {"type": "number", "minimum": 0},
            "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 5}},
            "required": ["sku", "price"], "additionalProperties": False}}, "additionalProperties": False},
      [{"products": [{"sku": "AB12CD", "price": 9.99, "tags": ["new"]}, {"sku": "XYZ789", "price": 0}]}],
      [{"products": [{"sku": "ab12cd", "price": 1}]}]),
    E("config_file", {"type": "object", "properties": {
        "version": {"const": 2}, "debug": {"type": "boolean"},
        "servers": {"type": "array", "minItems": 1, "items": {"type": "object", "properties": {
            "host": {"type": "string", "format": "hostname"}, "port": {"type": "integer", "minimum": 1,
                                                                        "maximum": 65535}},
            "required": ["host", "port"], "additionalProperties": False}}},
        "required": ["version", "servers"], "additionalProperties": False},
      [{"version": 2, "debug": False, "servers": [{"host": "db.local", "port": 5432}]}],
      [{"version": 2, "servers": []}, {"version": 2, "servers": [{"host": "a", "port": 70000}]}]),
    E("multilingual", {"type": "object", "properties": {"fr": {"type": "string"}, "ja": {"type": "string"},
                                                        "emoji": {"type": "string", "maxLength": 2}},
                       "additionalProperties": False},
      [{"fr": "déjà vu", "ja": "こんにちは", "emoji": "👍"}], [{"emoji": "👍👍👍"}]),
    E("kubernetes_like", {"type": "object", "properties": {
        "apiVersion": {"type": "string"}, "kind": {"type": "string"},
        "metadata": {"type": "object", "properties": {"name": {"type": "string"},
                                                      "labels": {"type": "object",
                                                                 "additionalProperties": {"type": "string"}}}},
        "spec": {"type": "object", "properties": {"patternProperties": {"type": "object",
                                                                        "additionalProperties": {}}}}}},
      [{"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "x", "labels": {"app": "y"}}}]),
    E("overlapping_pattern_properties", {"type": "object", "patternProperties": {"a": {"type": "integer"},
                                                                                 "b": {"type": "integer"}}},
      [{"ab": 1}]),
    E("disjoint_pattern_properties", {"type": "object", "patternProperties": {"^a": {"type": "integer"},
                                                                              "^b": {"type": "string"}},
                                      "additionalProperties": False}, [{"a1": 1, "b1": "x"}], [{"a1": "x"}]),
    E("layout_raw", {"type": "array", "items": {"type": "integer"}}, [Raw("[1, 2]")], [Raw("[1,2]"), Raw("[ 1]")]),
    E("object_raw_order", {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                           "additionalProperties": False}, [Raw('{"a": 1, "b": 2}')], [Raw('{"b": 2, "a": 1}')]),
]


# ------------------------------------------------------------- generators ----

def gen_strings():
    out = []
    for lo, hi in [(0, 1), (1, 8), (3, 3), (5, 40), (10, 64), (0, 100), (2, 300)]:
        s = {"type": "string", "minLength": lo, "maxLength": hi}
        valid = ["a" * lo, "é" * hi, ("ab" * hi)[:max(lo, hi // 2)]]
        invalid = ["b" * (hi + 1)] + (["c" * (lo - 1)] if lo > 0 else [])
        out.append(E(f"gen_string_len_{lo}_{hi}", s, valid, invalid))
    pieces = [("[A-Z]{2}", "QX", "q1"), ("\\d{3}", "042", "04"), ("(?:ab|cd)", "cd", "ac"), ("[a-z]+", "xyz", ""),
              ("_", "_", "-"), ("[0-9a-f]{4}", "beef", "BEEF"), ("(?:x|yz)?", "yz", "y"), ("\\.", ".", "x"),
              ("[A-Za-z]*", "Az", "1")]
    for n in range(1, 10):
        parts = [pieces[(n + k) % len(pieces)] for k in range(n)]
        pattern = "^" + "".join(p for p, _, _ in parts) + "$"
        good = "".join(g for _, g, _ in parts)
        out.append(E(f"gen_pattern_{n}", {"type": "string", "pattern": pattern}, [good], [good + "!"]))
    formats = ["date-time", "date", "uuid", "ipv4", "ipv6", "email", "hostname", "uri"]
    samples = {"date-time": "2020-01-02T03:04:05Z", "date": "2020-01-02", "uuid": "00000000-0000-0000-0000-000000000000",
               "ipv4": "10.0.0.255", "ipv6": "::", "email": "me@a.io", "hostname": "a.io", "uri": "http://a.io"}
    for f in formats:
        out.append(E(f"gen_format_object_{f}", {"type": "object", "properties": {"v": {"type": "string", "format": f}},
                                                "required": ["v"], "additionalProperties": False},
                     [{"v": samples[f]}], [{"v": "?"}]))
        out.append(E(f"gen_format_array_{f}", {"type": "array", "items": {"type": "string", "format": f},
                                               "maxItems": 2}, [[samples[f], samples[f]], []], [[samples[f]] * 3]))
    for f in ["time", "regex", "uri-reference", "json-pointer", "idn-email", "iri"]:
        out.append(E(f"gen_format_unknown_{f}", {"type": "string", "format": f}, ["whatever text"]))
    return out


def gen_numbers():
    out = []
    for lo, hi in [(0, 9), (0, 10), (1, 99), (-100, 100), (7, 7), (-1000, -10), (0, 1000000), (123, 4567)]:
        s = {"type": "integer", "minimum": lo, "maximum": hi}
        out.append(E(f"gen_int_{lo}_{hi}", s, sorted({lo, hi, (lo + hi) // 2}), [lo - 1, hi + 1]))
    for m in [2, 7, 10, 25, 100]:
        out.append(E(f"gen_int_multiple_{m}", {"type": "integer", "multipleOf": m, "minimum": 0},
                     [0, m, 5 * m], [m + 1, -m]))
    for lo, hi in [(0, 1), (-1.5, 1.5), (0.1, 0.9), (10, 20.5), (-273.15, 1000)]:
        s = {"type": "number", "minimum": lo, "maximum": hi}
        out.append(E(f"gen_number_{lo}_{hi}", s, [lo, hi, round((lo + hi) / 2, 3)], [hi + 1, lo - 1]))
    for lo in [0, -5, 3]:
        out.append(E(f"gen_number_excl_{lo}", {"type": "number", "exclusiveMinimum": lo}, [lo + 1, lo + 0.5],
                     [lo, lo - 1]))
        out.append(E(f"gen_int_excl_max_{lo}", {"type": "integer", "exclusiveMaximum": lo}, [lo - 1, lo - 100],
                     [lo, lo + 1]))
    return out


def gen_arrays():
    out = []
    item_kinds = [("int", {"type": "integer"}, 1, "x"), ("str", {"type": "string"}, "s", 1),
                  ("bool", {"type": "boolean"}, True, None), ("num", {"type": "number"}, 2.5, "2.5"),
                  ("null", {"type": "null"}, None, 0), ("obj", {"type": "object"}, {"k": 1}, [1])]
    for name, item, good, bad in item_kinds:
        for lo, hi in [(0, 3), (2, 5), (1, 12)]:
            s = {"type": "array", "items": item, "minItems": lo, "maxItems": hi}
            out.append(E(f"gen_array_{name}_{lo}_{hi}", s, [[good] * lo, [good] * hi],
                         [[good] * (hi + 1), [good] * lo + [bad]]))
    for n in range(1, 5):
        prefix = [item_kinds[k][1] for k in range(n)]
        goods = [item_kinds[k][2] for k in range(n)]
        out.append(E(f"gen_tuple_{n}", {"type": "array", "prefixItems": prefix, "items": False, "minItems": n},
                     [goods], [goods[:-1], goods + [goods[0]]]))
    return out


def gen_objects():
    out = []
    types = [("integer", 1, "x"), ("string", "v", 2), ("boolean", False, "no"), ("number", 0.5, None),
             ("null", None, 1)]
    for n in range(1, 9):
        props = {f"p{k}": {"type": types[k % 5][0]} for k in range(n)}
        required = [f"p{k}" for k in range(0, n, 2)]
        full = {f"p{k}": types[k % 5][1] for k in range(n)}
        minimal = {f"p{k}": types[k % 5][1] for k in range(0, n, 2)}
        bad_type = dict(full, p0=types[0][2])
        missing = {k: v for k, v in full.items() if k != "p0"}
        for closed in (True, False):
            s = {"type": "object", "properties": props, "required": required}
            if closed:
                s["additionalProperties"] = False
            invalid = [bad_type, missing] + ([dict(full, extra=1)] if closed else [])
            out.append(E(f"gen_object_{n}_{'closed' if closed else 'open'}", s, [full, minimal], invalid))
    for depth in range(1, 6):
        schema = {"type": "integer"}
        value = 1
        for d in range(depth):
            schema = {"type": "object", "properties": {f"l{d}": schema}, "required": [f"l{d}"],
                      "additionalProperties": False}
            value = {f"l{d}": value}
        out.append(E(f"gen_nested_object_{depth}", schema, [value], [{}]))
    for n in range(2, 7):
        patterns = {f"^{chr(97 + k)}_": {"type": types[k % 5][0]} for k in range(n)}
        good = {f"{chr(97 + k)}_x": types[k % 5][1] for k in range(n)}
        out.append(E(f"gen_pattern_properties_{n}", {"type": "object", "patternProperties": patterns,
                                                     "additionalProperties": False}, [good, {}], [{"zz": 1}]))
    for n in range(1, 6):
        s = {"type": "object", "additionalProperties": {"type": "integer"}, "maxProperties": n}
        out.append(E(f"gen_max_properties_{n}", s, [{f"k{k}": k for k in range(n)}],
                     [{f"k{k}": k for k in range(n + 1)}]))
    return out


def gen_enums():
    out = []
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa", "lambda", "mu",
             "nu", "xi", "omicron", "pi", "rho", "sigma", "tau", "upsilon", "phi", "chi", "psi", "omega"]
    for n in [2, 5, 12, 24]:
        out.append(E(f"gen_enum_words_{n}", {"enum": words[:n]}, [words[0], words[n - 1]], ["omega!", "Alpha"]))
    for n in [3, 10, 50]:
        out.append(E(f"gen_enum_ints_{n}", {"type": "integer", "enum": list(range(0, 3 * n, 3))}, [0, 3 * (n - 1)],
                     [1, 3 * n]))
    prefixes = ["a", "ab", "abc", "abcd", "b", "ba"]
    out.append(E("gen_enum_prefixes", {"enum": prefixes}, prefixes, ["abcde", "bab"]))
    for k, c in enumerate(["x", 0, True, None, [1], {"a": "b"}, "é\n"]):
        out.append(E(f"gen_const_{k}", {"const": c}, [c], ["other"]))
    return out


def gen_combinators():
    out = []
    branches = [{"type": "string", "maxLength": 3}, {"type": "integer", "minimum": 0}, {"type": "boolean"},
                {"type": "null"}, {"type": "array", "items": {"type": "integer"}}]
    goods = ["abc", 5, True, None, [1]]
    for n in range(2, 6):
        for key in ("anyOf", "oneOf"):
            out.append(E(f"gen_{key}_{n}", {key: branches[:n]}, goods[:n], [{"z": 1}]))
    for n in range(2, 5):
        variants = []
        for k in range(n):
            variants.append({"type": "object", "properties": {"type": {"const": f"v{k}"},
                                                              f"f{k}": {"type": "integer"}},
                             "required": ["type"], "additionalProperties": False})
        out.append(E(f"gen_tagged_union_{n}", {"anyOf": variants}, [{"type": f"v{k}", f"f{k}": k} for k in range(n)],
                     [{"type": "v0", "f1": 1}, {"type": f"v{n}"}]))
    for n in range(2, 5):
        parts = [{"type": "object", "properties": {f"q{k}": {"type": "integer"}}, "required": [f"q{k}"]}
                 for k in range(n)]
        value = {f"q{k}": k for k in range(n)}
        out.append(E(f"gen_all_of_objects_{n}", {"allOf": parts}, [value], [{"q0": 0}]))
    return out


def gen_refs():
    out = []
    for depth in range(1, 6):
        defs = {f"d{k}": {"type": "array", "items": {"$ref": f"#/$defs/d{k + 1}"}} for k in range(depth)}
        defs[f"d{depth}"] = {"type": "integer"}
        value = 1
        for _ in range(depth):
            value = [value]
        out.append(E(f"gen_ref_chain_{depth}", {"$defs": defs, "$ref": "#/$defs/d0"}, [value], ["x"]))
    for key in ("$defs", "definitions"):
        for n in (1, 4):
            defs = {f"t{k}": {"type": "string", "pattern": f"^{chr(65 + k)}+$"} for k in range(n)}
            props = {f"f{k}": {"$ref": f"#/{key}/t{k}"} for k in range(n)}
            out.append(E(f"gen_ref_props_{key.strip('$')}_{n}",
                         {key: defs, "type": "object", "properties": props, "additionalProperties": False},
                         [{f"f{k}": chr(65 + k) * 2 for k in range(n)}], [{"f0": "z"}]))
    out.append(E("gen_linked_list", {"$defs": {"node": {"type": "object", "properties": {
        "v": {"type": "integer"}, "next": {"anyOf": [{"$ref": "#/$defs/node"}, {"type": "null"}]}},
        "required": ["v", "next"], "additionalProperties": False}}, "$ref": "#/$defs/node"},
        [{"v": 1, "next": {"v": 2, "next": None}}], [{"v": 1}]))
    return out


def gen_large():
    """The sizes users write: hundreds of properties, deep nesting, long enums, wide unions."""
    out = []
    kinds = [({"type": "string"}, "s"), ({"type": "integer"}, 3), ({"type": "boolean"}, True),
             ({"type": "number", "minimum": 0}, 1.5), ({"enum": ["on", "off", "auto"]}, "auto"),
             ({"type": "array", "items": {"type": "string"}, "maxItems": 4}, ["a"]),
             ({"type": "string", "format": "date"}, "2024-01-02"), ({"type": ["string", "null"]}, None)]
    for n in (100, 300):
        props = {f"field_{k:03d}": kinds[k % len(kinds)][0] for k in range(n)}
        full = {f"field_{k:03d}": kinds[k % len(kinds)][1] for k in range(n)}
        required = [f"field_{k:03d}" for k in range(0, n, 3)]
        minimal = {key: full[key] for key in required}
        out.append(E(f"gen_large_properties_{n}", {"type": "object", "properties": props, "required": required,
                                                   "additionalProperties": False},
                     [full, minimal], [dict(full, field_000=1), {}]))
    for depth in (20, 60):
        schema, value = {"type": "string", "maxLength": 8}, "leaf"
        for d in range(depth):
            schema = {"type": "object", "properties": {"id": {"type": "integer"}, f"n{d}": schema},
                      "required": [f"n{d}"], "additionalProperties": False}
            value = {"id": d, f"n{d}": value}
        out.append(E(f"gen_large_nesting_{depth}", schema, [value], [{"id": 1}]))
    for n in (200, 1000):
        words = [f"item-{k:04d}-{'abcdefgh'[k % 8] * (1 + k % 5)}" for k in range(n)]
        out.append(E(f"gen_large_enum_{n}", {"type": "string", "enum": words}, [words[0], words[-1]],
                     ["item-", words[0] + "x"]))
    for n in (20, 60):
        variants = [{"type": "object", "properties": {"kind": {"const": f"kind_{k}"},
                                                      f"a{k}": kinds[k % len(kinds)][0],
                                                      "shared": {"type": "integer", "maximum": 100 + k}},
                     "required": ["kind", f"a{k}"], "additionalProperties": False} for k in range(n)]
        valid = [{"kind": f"kind_{k}", f"a{k}": kinds[k % len(kinds)][1]} for k in (0, n - 1)]
        out.append(E(f"gen_large_any_of_{n}", {"anyOf": variants}, valid, [{"kind": f"kind_{n}", "a0": "s"}]))
    out.append(E("gen_large_array_of_records", {"type": "array", "maxItems": 50, "items": {
        "type": "object", "properties": {f"c{k:02d}": kinds[k % len(kinds)][0] for k in range(40)},
        "required": ["c00", "c01"], "additionalProperties": False}},
        [[{"c00": "x", "c01": 1}] * 3, []], [[{"c00": "x"}]]))
    return out


def entries():
    corpus = HAND + gen_strings() + gen_numbers() + gen_arrays() + gen_objects() + gen_enums() + gen_combinators() \
        + gen_refs() + gen_large()
    names = [e["name"] for e in corpus]
    assert len(names) == len(set(names)), "corpus names must be unique"
    return corpus


# The keywords the loader reads, and the ones it refuses, for the coverage
# table.
READ_KEYWORDS = ["type", "const", "enum", "anyOf", "oneOf", "allOf", "not", "$ref", "properties", "required",
                 "dependencies", "dependentRequired", "patternProperties", "propertyNames", "additionalProperties",
                 "minProperties", "maxProperties", "items", "prefixItems", "additionalItems", "minItems",
                 "maxItems", "minLength", "maxLength", "pattern", "format", "minimum", "maximum",
                 "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "$defs", "definitions", "$id", "id"]
REFUSED_KEYWORDS = ["contains", "minContains", "maxContains", "dependentSchemas", "unevaluatedItems",
                    "unevaluatedProperties"]
RECOGNISED_FORMATS = ["date-time", "date", "uuid", "ipv4", "ipv6", "email", "hostname", "uri"]

# Members holding a schema, a list of schemas or a map of schemas: where the
# keyword scan descends. Values of "const", "enum" and annotations are data.
_SCHEMA = ["not", "propertyNames", "additionalProperties", "additionalItems", "items", "if", "then", "else"]
_SCHEMA_LIST = ["anyOf", "oneOf", "allOf", "prefixItems", "items"]
_SCHEMA_MAP = ["properties", "patternProperties", "$defs", "definitions", "dependencies", "dependentSchemas"]


def keywords_used(schema):
    """Keyword -> count over the schema nodes of one document (explicit stack)."""
    counts = {}
    pending = [schema]
    while pending:
        node = pending.pop()
        if not isinstance(node, dict):
            continue
        for key, value in node.items():
            counts[key] = counts.get(key, 0) + 1
            if key == "format" and isinstance(value, str):
                counts["format:" + value] = counts.get("format:" + value, 0) + 1
            if key in _SCHEMA and isinstance(value, dict):
                pending.append(value)
            if key in _SCHEMA_LIST and isinstance(value, list):
                pending.extend(value)
            if key in _SCHEMA_MAP and isinstance(value, dict):
                pending.extend(value.values())
    return counts
