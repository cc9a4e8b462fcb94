"""JSON Schema allOf, anyOf and oneOf: the acceptance table in compatibility
mode 1 (and 0 where the row holds there too), the exact error texts, and
masks against the brute-force reference over a small vocabulary."""

import pytest

from schema_rows import assert_masks_match_commit, run_rows

PREFIX = "Grammar parse error: "


def obj(**keywords):
    return dict({"type": "object"}, **keywords)


CLOSED = {"additionalProperties": False}
A = obj(properties={"a": {"type": "string"}}, required=["a"], **CLOSED)
B = obj(properties={"b": {"type": "integer"}}, required=["b"], **CLOSED)
OBJ_DEF = {"$defs": {"O": obj(properties={"o": {}})}}


def one_of_tag(tag):
    return obj(properties={"kind": {"const": tag}, "r": {"type": "number"}}, required=["kind"])


# (schema, accepted, refused)
TABLE = [
    (obj(properties={"x": {"allOf": [{"type": "string"}, {"type": "integer"}]}}), ["{}"], ['{"x": 1}', '{"x": "a"}']),
    ({"allOf": [obj(properties={"a": {"type": "integer"}}), {"required": ["a"]}]}, ['{"a": 1}'], ["{}"]),
    ({"allOf": [{"type": "string", "minLength": 2}, {"maxLength": 5}]}, ['"ab"'], ['"a"', '"abcdef"']),
    ({"allOf": [{"enum": ["a", "b"]}, {"pattern": "^a$"}]}, ['"a"'], ['"b"']),
    ({"allOf": [{"enum": ["a", "b"]}, {"pattern": "^c$"}]}, [], ['"a"']),
    ({"allOf": [{"type": "string", "pattern": "^[a-c]+$"}, {"type": "string", "pattern": "^[b-d]+$"}]},
     ['"bc"'], ['"a"', '"d"']),
    ({"allOf": [{"type": "array", "items": {"type": "integer"}}, {"minItems": 2}, {"maxItems": 3}]},
     ["[1, 2]"], ["[1]", "[1, 2, 3, 4]", '["a", "b"]']),
    (obj(properties={"x1": {"type": "string"}}, patternProperties={"^x": {"maxLength": 2}}),
     ['{"x1": "ab"}'], ['{"x1": "abc"}']),
    ({"anyOf": [A, B]}, ['{"a": "x"}', '{"b": 1}'], ["{}", '{"a": "x", "b": 1}']),
    (obj(properties={"a": {}, "b": {}}, anyOf=[{"required": ["a"]}, {"required": ["b"]}]),
     ['{"a": 1}', '{"b": 1}', '{"a": 1, "b": 2}'], ["{}"]),
    (obj(anyOf=[{"properties": {"p": {}}, "not": {"required": ["q"]}},
                {"properties": {"q": {}}, "not": {"required": ["p"]}}]),
     ["{}", '{"p": 1}', '{"q": 1}'], ['{"p": 1, "q": 2}']),
    ({"anyOf": [{"type": "string"}, {"type": "integer"}]}, ['"a"', "1"], ["1.5"]),
    ({"oneOf": [one_of_tag("c"), one_of_tag("s")]}, ['{"kind": "c", "r": 1}'], ['{"kind": "x", "r": 1}']),
    ({"anyOf": [{"type": "string"}, {"type": "integer"}], "oneOf": [{"type": "integer"}, {"type": "boolean"}]},
     ["1"], ['"a"', "true"]),
    # Beyond the table: a oneOf of a reference beside disjoint primitives.
    (dict(OBJ_DEF, oneOf=[{"$ref": "#/$defs/O"}, {"type": "string"}, {"type": "number"}]),
     ['{"o": 1}', '"s"', "1.5"], ["null", "true"]),
    # A recursive reference beside null: the object variants meet the anyOf
    # again inside their own expansion.
    ({"$defs": {"node": obj(properties={"v": {"type": "integer"},
                                        "next": {"anyOf": [{"$ref": "#/$defs/node"}, {"type": "null"}]}},
                            required=["v", "next"], **CLOSED)}, "$ref": "#/$defs/node"},
     ['{"v": 1, "next": {"v": 2, "next": null}}'], ['{"v": 1}', '{"v": 1, "next": {"v": 2}}']),
    # The allOf over an object choice distributes its base into each variant.
    ({"allOf": [obj(properties={"id": {"type": "integer"}}, required=["id"]), {"anyOf": [A, B]}]},
     [], ['{"a": "x"}', '{"id": 1}']),
    ({"allOf": [obj(properties={"id": {"type": "integer"}}, required=["id"]),
                {"anyOf": [obj(properties={"a": {"type": "string"}}, required=["a"]),
                           obj(properties={"b": {"type": "integer"}}, required=["b"])]}]},
     ['{"id": 1, "a": "x"}', '{"id": 1, "b": 2}'], ['{"a": "x"}', '{"id": 1}', '{"id": 1, "a": 2}']),
]


@pytest.mark.parametrize("mode", ["1", "0"])
def test_acceptance_table(mode):
    got = run_rows([(schema, good + bad) for schema, good, bad in TABLE], {"QUENLOR_LLGUIDANCE_COMPAT": mode})
    for (schema, good, bad), answer in zip(TABLE, got):
        assert answer == [True] * len(good) + [False] * len(bad), (schema, answer)


REF_INT = {"$defs": {"I": {"type": "integer"}}, "oneOf": [{"$ref": "#/$defs/I"}, {"type": "number"}]}
ERRORS = [
    (obj(additionalProperties={"anyOf": [{"$ref": "#"}, {"type": "null"}]}), {},
     "#/additionalProperties: recursive additionalProperties anyOf schemas are unsupported"),
    (REF_INT, {"QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF": "off"},
     "#/oneOf/0: oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches"),
    (dict(OBJ_DEF, oneOf=[{"$ref": "#/$defs/O"}, {"type": "number"}, {"type": "integer"}]),
     {"QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF": "off"},
     "#/oneOf/2: oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint"),
]


@pytest.mark.parametrize("schema,env,text", ERRORS)
def test_error_texts(schema, env, text):
    [answer] = run_rows([(schema, [])], env)
    assert answer == PREFIX + text


LOOP_DEF = {"$defs": {"L": {"anyOf": [{"$ref": "#/$defs/L"}, {"type": "null"}]}}}
NO_COERCION = [
    # A reference to an object beside string and number branches.
    (dict(OBJ_DEF, oneOf=[{"$ref": "#/$defs/O"}, {"type": "string"}, {"type": "number"}]),
     ['{"o": 1}', '"s"', "1.5"], ["true"]),
    # Tagged objects over one shared base: one union keyed by the tag.
    ({"oneOf": [{"allOf": [obj(properties={"id": {"type": "integer"}}),
                           obj(properties={"t": {"const": tag}, "v": {"type": kind}}, required=["t"])]}
                for tag, kind in (("a", "string"), ("b", "integer"))]},
     ['{"id": 1, "t": "a", "v": "x"}', '{"t": "b", "v": 2}'], ['{"t": "c"}', '{"t": "a", "v": 2}']),
]


@pytest.mark.parametrize("schema,good,bad", NO_COERCION)
def test_one_of_without_coercion(schema, good, bad):
    [answer] = run_rows([(schema, good + bad)], {"QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF": "off"})
    assert answer == [True] * len(good) + [False] * len(bad)


def test_self_referencing_target_is_not_provably_disjoint():
    # The cycle through the target's own anyOf answers "may hold strings".
    schema = dict(LOOP_DEF, oneOf=[{"$ref": "#/$defs/L"}, {"type": "string"}])
    [answer] = run_rows([(schema, [])], {"QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF": "off"})
    assert answer == PREFIX + ("#/oneOf/0: oneOf primitive/ref support requires $ref targets to be disjoint from "
                               "primitive inline branches")


PIECES = [b"{", b"}", b'{"', b'"', b"a", b"b", b"c", b"d", b"p", b"q", b"x", b"1", b"2", b", ", b": ", b'": ',
          b'"a', b'"b', b"[", b"]", b"1, ", b"true", b"null", b".5", b"x1", b'", "', b"kind", b"r", b"id"]
END = len(PIECES)


@pytest.mark.parametrize("row", range(len(TABLE)))
def test_masks_match_brute_force(row):
    schema, good, _ = TABLE[row]
    assert_masks_match_commit(schema, PIECES, END, good or [""])


def test_copies_of_reference_targets_are_bounded():
    # Each level refers twice to the next: the copies would double per level,
    # but equal branches merge into one object.
    defs = {f"D{i}": {"allOf": [{"$ref": f"#/$defs/D{i + 1}"}, {"$ref": f"#/$defs/D{i + 1}"}]} for i in range(30)}
    defs["D30"] = obj(properties={"a": {"type": "integer"}}, required=["a"])
    schema = {"$defs": defs, "$ref": "#/$defs/D0"}
    assert run_rows([(schema, ['{"a": 1}', "{}"])], {}) == [[True, False]]
    [limited] = run_rows([(schema, [])], {"QUENLOR_JSON_SCHEMA_MAX_INLINED_REF_NODES": "5"})
    assert limited.startswith("Compilation error: resource limit exceeded: JSON Schema combinators copy more than 5 "
                              "schema nodes out of reference targets (QUENLOR_JSON_SCHEMA_MAX_INLINED_REF_NODES) "
                              "at "), limited
