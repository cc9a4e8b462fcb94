"""JSON Schema objects: the acceptance table in each compatibility mode, the
exact error texts, the table cell limit on a prefix chain, a fault check on
additional keys, and masks against the brute-force reference over a
vocabulary of key fragments."""

import pytest

from quenlor import Vocab
from schema_rows import assert_masks_match_commit, compile_schema, run_rows

PREFIX = "Grammar parse error: "


def obj(**keywords):
    return dict({"type": "object"}, **keywords)


def props(*names, schema=None):
    return {name: dict(schema or {}) for name in names}


CLOSED = {"additionalProperties": False}
VARIANT_A = obj(properties={"a": {"type": "string"}}, required=["a"], **CLOSED)
VARIANT_B = obj(properties={"b": {"type": "integer"}}, required=["b"], **CLOSED)
VARIANT_MAP = obj(patternProperties={"^k": {"anyOf": [VARIANT_A, VARIANT_B]}}, **CLOSED)

# (schema, accepted, refused); a string in place of the accepted texts is the
# start of the expected compile error.
TABLE = [
    (obj(properties=props("a", "b", "c"), required=["b"], **CLOSED),
     ['{"b": 1}', '{"a": 1, "b": 2}', '{"b": 2, "c": 3}'], ['{"c": 3, "b": 2}', "{}", '{"b": 1, "d": 2}']),
    (obj(properties={"a": {"type": "string"}}, additionalProperties={"type": "integer"}),
     ['{"a": "x", "b": 1}', '{"b": 1}'], ['{"a": 1}', '{"b": 1, "a": "x"}', '{"b": "x"}']),
    (obj(patternProperties={"^x": {"type": "integer"}}, **CLOSED),
     ["{}", '{"x1": 1, "x2": 2}'], ['{"y": 1}', '{"x1": "a"}']),
    (obj(propertyNames={"pattern": "^[a-z]+$"}), ['{"ab": 1}'], ['{"Ab": 1}']),
    (obj(properties=props("a", "b"), dependentRequired={"a": ["b"]}, **CLOSED),
     ['{"b": 2}', '{"a": 1, "b": 2}'], ['{"a": 1}']),
    (obj(properties=props("a", "b", "c"), required=["a"], maxProperties=2, **CLOSED),
     ['{"a": 1, "c": 3}'], ['{"a": 1, "b": 2, "c": 3}']),
    (obj(properties=props("a", "b"), minProperties=1, **CLOSED), ['{"a": 1}'], ["{}"]),
    (obj(required=["x"], **CLOSED), [], ['{"x": 1}']),
    (obj(properties={"a": {"type": ["string", "null"]}}), ['{"a": null}', '{"a": "s"}'], ['{"a": 1}']),
    (obj(properties=props('q"', "n\n"), **CLOSED), ['{"q\\"": 1}', '{"n\\n": 2}'], ['{"q\\u0022": 1}']),
    (obj(properties=props(*[f"p{i}" for i in range(20)], schema={"type": "integer"}),
         additionalProperties={"type": "string"}),
     ['{"p3": 1, "p7": 2, "z": "s"}'], ['{"z": "s", "p3": 1}', '{"p7": 1, "p3": 2}']),
    (obj(properties={"a": {"maxLength": 5000, "pattern": "^[a-z]*$"}}),
     ['{"a": "%s"}' % ("abcz" * 1250), '{"a": ""}'], ['{"a": "%s"}' % ("z" * 5001), '{"a": "%sA"}' % ("a" * 10)]),
    # Additional keys are JSON strings: an incomplete \u escape is no key.
    (obj(properties={"a": obj(patternProperties={"": {"type": "null"}}),
                     "b": obj(patternProperties={"^x": {}}, additionalProperties={"type": "string"})}),
     ['{"b": {"k": "s"}}', '{"b": {"x1": 1}}'], ['{"b": {"\\u12$": "s"}}']),
    # Keys limited by propertyNames still take the names other objects list.
    (obj(properties={"p": obj(properties={"ab": {"type": "integer"}}), "q": obj(propertyNames={"pattern": "^[a-z]+$"})}),
     ['{"q": {"ab": 1}}', '{"q": {"cd": 1, "ab": 2}}', '{"p": {"ab": 1, "zz": 2}}'], ['{"q": {"AB": 1}}']),
    # Beyond the table: the roads of larger objects and pattern keys.
    (obj(properties=props("a", "b"), patternProperties={"^x": {"type": "integer"}}),
     ['{"a": 1, "x1": 2, "z": "s"}', '{"x1": 2}'], ['{"x1": 2, "a": 1}', '{"a": 1, "x1": "s"}']),
    (obj(properties=props(*[f"k{i}" for i in range(20)]), required=["k0", "k1"],
         patternProperties={"^x": {"type": "integer"}}),
     ['{"k0": 1, "k1": 2, "k5": 3, "x": 4, "y": 5}'], ['{"k0": 1, "k1": 2, "x": 4, "k5": 3}', '{"k0": 1}']),
    (obj(properties=props(*[f"k{i}" for i in range(64)], schema={"type": "null"}),
         patternProperties={"^x": {"type": "integer"}}, **CLOSED),
     ['{"k3": null, "k63": null, "x1": 1}', "{}"], ['{"x1": 1, "k3": null}', '{"y": 1}']),
    (obj(patternProperties={"^x": {}}, minProperties=2, maxProperties=3, **CLOSED),
     ['{"x1": 1, "x2": 2}'], ['{"x1": 1}', '{"x1": 1, "x2": 2, "x3": 3, "x4": 4}']),
    # A pattern map of object variants: one union automaton per value.
    (VARIANT_MAP, ["{}", '{"k1": {"a": "x"}, "k2": {"b": 1}}'],
     ['{"k1": {}}', '{"k1": {"a": "x", "b": 1}}', '{"z": {"a": "x"}}']),
    (dict(VARIANT_MAP, maxProperties=1), ['{"k1": {"b": 1}}'], ['{"k1": {"b": 1}, "k2": {"b": 2}}']),
    # The count bound below is not kept beyond asking for one member.
    (dict(VARIANT_MAP, minProperties=5), ['{"k1": {"a": "x"}}'], ["{}"]),
]


@pytest.mark.parametrize("mode", ["1", "0"])
def test_acceptance_table(mode):
    texts = [([] if isinstance(good, str) else good) + bad for _, good, bad in TABLE]
    got = run_rows([(schema, t) for (schema, _, _), t in zip(TABLE, texts)], {"QUENLOR_LLGUIDANCE_COMPAT": mode})
    for (schema, good, bad), answer in zip(TABLE, got):
        if isinstance(good, str):
            assert isinstance(answer, str) and answer.startswith(good), (schema, answer)
            continue
        assert answer == [True] * len(good) + [False] * len(bad), (schema, answer)


# Twenty optional properties beside additional ones take the fused prefix
# chain, whose LALR table counts its action cells against the limit.
CHAIN = obj(properties=props(*[f"p{i}" for i in range(20)], schema={"type": "integer"}),
            additionalProperties={"type": "string"})


def test_prefix_chain_table_cell_limit():
    texts = ['{"p3": 1, "p17": 2, "x": "a"}', '{"p17": 2, "p3": 1}']
    [limited] = run_rows([(CHAIN, texts)], {"QUENLOR_LALR_TABLE_MAX_CELLS": "100"})
    assert limited.startswith("Compilation error: resource limit exceeded: LALR table exceeds 100 action cells at "
                              "LR(0) state "), limited
    assert limited.endswith(" (QUENLOR_LALR_TABLE_MAX_CELLS)"), limited
    assert run_rows([(CHAIN, texts)], {}) == [[True, False]]


@pytest.mark.parametrize("schema,text", [
    (obj(propertyNames={"minLength": 1}),
     "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"),
    (obj(properties=props("a"), propertyNames={"pattern": "^x"}),
     'propertyNames pattern "^x" does not allow fixed property "a"'),
    (obj(properties=props("a", "b"), dependentRequired={"a": ["b"]}),
     "property dependencies are only supported for fixed-property objects"),
    (obj(properties=props(*[f"p{i}" for i in range(13)]), dependentRequired={"p0": ["p1"]}, **CLOSED),
     "property dependencies support at most 12 fixed properties"),
    (obj(patternProperties={"(": {}}), '#: invalid string pattern "(": '),
    (obj(properties=props("a"), patternProperties={"(": {}}), '#: invalid patternProperties regex "(": '),
])
def test_error_texts(schema, text):
    vocab = Vocab.from_id_to_bytes({0: b'"', 1: b"a"})
    with pytest.raises(ValueError) as info:
        compile_schema(schema, vocab)
    assert str(info.value).startswith(PREFIX + text), str(info.value)


# Key fragments, whole and cut, beside value pieces.
PIECES = [b"{", b"}", b'{"a', b'": ', b'", "b', b'"', b"a", b"b", b"c", b"x", b"1", b"2", b", ", b",", b" ",
          b": ", b":", b'{"', b'"a"', b'"b": ', b'"c": ', b'{"b": ', b"null", b"nu", b"ll", b"\\", b"\\n", b"[",
          b"]", b'["', b'"]', b'{"x1": ', b"x1", b'", "']
END = len(PIECES)

MASKED = [
    (obj(properties=props("a", "b", "c"), required=["b"], **CLOSED), ['{"a": 1, "b": 2}', '{"b": 2, "c": 1}']),
    (obj(properties={"a": {"type": "string"}}, additionalProperties={"type": "integer"}),
     ['{"a": "x", "b": 1}', '{"c": 12}']),
    (obj(properties={"a": {"type": ["string", "null"]}, "b": {"type": "array"}}, **CLOSED),
     ['{"a": null, "b": ["a"]}', '{"a": "b", "b": []}']),
    (obj(patternProperties={"^x": {"type": "integer"}}, **CLOSED), ['{"x1": 1, "x": 2}']),
    (obj(properties=props("a", "b"), dependentRequired={"a": ["b"]}, **CLOSED), ['{"a": 1, "b": 2}']),
    (obj(properties={"a": obj(properties=props("b"))}), ['{"a": {"b": {"a": null}}}']),
    (obj(patternProperties={"^x": {"anyOf": [VARIANT_A, VARIANT_B]}}, **CLOSED),
     ['{"x1": {"a": "b"}}', '{"x1": {"b": 12}, "x": {"a": "a"}}']),
    (obj(patternProperties={"^x": {"anyOf": [obj(properties=props("a"), required=["a"]), obj(properties=props("b"))]}},
         **CLOSED), ['{"x1": {"b": 1, "c": null}}', '{"x1": {"a": 1}}']),
    # A variant of optional members only beside one requiring a string: the
    # first follows the second's keys and takes over where its values fail.
    (obj(patternProperties={"^x": {"anyOf": [obj(properties={"c": {"type": "integer"}}),
                                             obj(properties={"name": {"type": "string"}}, required=["name"])]}},
         **CLOSED), ['{"x1": {"name": 5}}', '{"x1": {}, "x2": {"name": "a", "c": "b"}}',
                     '{"x1": {"c": 1, "name": "a"}}', '{"x1": {"name": "a", "z": [1]}}']),
    (dict(VARIANT_MAP, maxProperties=2), ['{"k1": {"b": 1}, "k2": {"a": "x"}}']),
    (dict(VARIANT_MAP, minProperties=2), ['{"k1": {"a": "a"}, "k2": {"b": 12}, "k3": {"a": "b"}}']),
    # Open variants told apart by a string tag first: one choice of tagged members.
    (obj(patternProperties={"^x": {"anyOf": [
        obj(properties={"kind": {"enum": [tag]}, "payload": {"type": value}}, required=["kind", "payload"])
        for tag, value in (("a", "integer"), ("b", "string"))]}}, **CLOSED),
     ['{"x1": {"kind": "a", "payload": 1, "c": null}}', '{"x1": {"kind": "b", "payload": "a"}, "x2": {"kind": "a", '
      '"payload": 2}}']),
]


@pytest.mark.parametrize("schema,good", MASKED)
def test_masks_match_brute_force(schema, good):
    assert_masks_match_commit(schema, PIECES, END, good)
