"""JSON Schema import: error texts, languages, string compatibility modes and
masks against the brute-force reference."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit
from schema_rows import run_rows

PREFIX = "Grammar parse error: "

# Punctuation, separators, digits, escapes, multi-byte and quote-crossing
# pieces; the fixed layout writes ", " and ": " and nothing else.
PIECES = [b"{", b"}", b"[", b"]", b",", b", ", b":", b": ", b'"', b'"a', b'a"', b'":', b'": ', b"a", b"b",
          b"0", b"1", b"2", b"-", b".", b"e", b"+", b"5", b"\\", b"\\n", b'\\"', b"\\u", b"00", b"e9",
          b"true", b"null", b"fal", b"se", b" ", "é".encode(), b"\xc3", b"\xa9", b"[1", b'{"']
END = len(PIECES)


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(dict(enumerate(PIECES)))


def compile_schema(schema, vocab):
    text = schema if isinstance(schema, str) else json.dumps(schema)
    return Grammar.from_json_schema(text).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)


def accepts(constraint, data):
    state = constraint.start()
    try:
        state.commit_bytes(data)
    except ValueError:
        return False
    return state.is_accepting() and not state.is_rejected()


ERRORS = [
    ({"contains": {}, "minContains": 1}, '#: Unimplemented keys: ["contains", "minContains"]'),
    ({"properties": {"p": {"contains": {}, "minContains": 1}}},
     '#/properties/p: Unimplemented keys: ["contains", "minContains"]'),
    ({"$defs": {"x": {"contains": {}}}}, '#/$defs/x: Unimplemented keys: ["contains"]'),
    (3, "#: schema must be a boolean or object"),
    ({"type": "object", "dependencies": {"a": {}}}, "#/dependencies/a: schema dependencies are not supported"),
    ({"$ref": "other.json#/x"}, 'only local JSON pointer $ref values are supported, got "other.json#/x"'),
    ({"$ref": "#/$defs/a%20b", "$defs": {"a b": {}}}, 'unsupported or unresolved local $ref "#/$defs/a%20b"'),
    ({"not": {}}, "#: not is only supported for mutually exclusive object-property anyOf branches"),
    ({"minimum": 1, "minLength": 2}, "#: untyped schemas with constraints for multiple primitive families are "
                                     "unsupported"),
]


@pytest.mark.parametrize("schema,message", ERRORS)
def test_refused_schemas_name_the_place_and_the_reason(vocab, schema, message):
    with pytest.raises(ValueError) as info:
        compile_schema(schema, vocab)
    assert str(info.value) == PREFIX + message


def test_invalid_pattern_filtering_string_literals(vocab):
    with pytest.raises(ValueError) as info:
        compile_schema({"enum": ["a"], "pattern": "("}, vocab)
    frame = PREFIX + '#: invalid string pattern "(": '
    assert str(info.value).startswith(frame) and len(str(info.value)) > len(frame)


def nested_examples(levels):
    """An integer schema whose document nests `levels` deep, mostly in an annotation the loader does not walk."""
    return '{"type": "integer", "examples": ' + "[" * (levels - 1) + "]" * (levels - 1) + "}"


@pytest.mark.parametrize("setting, bound", [(None, 128), ("300", 300), ("1000000", 1024)])
def test_json_nesting_bound_follows_its_variable_up_to_a_ceiling(vocab, setting, bound, monkeypatch):
    if setting is not None:
        monkeypatch.setenv("QUENLOR_JSON_SCHEMA_MAX_JSON_NESTING", setting)
    assert accepts(compile_schema(nested_examples(bound), vocab), b"1")
    with pytest.raises(ValueError) as info:
        compile_schema(nested_examples(bound + 1), vocab)
    assert str(info.value) == (PREFIX + f"invalid JSON: document nested deeper than {bound} levels (raise "
                               f"QUENLOR_JSON_SCHEMA_MAX_JSON_NESTING to allow more) at line 1 column {bound + 32}")


def nested_pattern(levels):
    return "^" + "(" * levels + "a" + ")" * levels + "$"


# Every keyword that reads a pattern, with a text its schema accepts: the
# string keyword, the enum filtering, patternProperties names (checked in
# pairs first) and propertyNames.
PATTERN_USES = {
    "pattern": (lambda p: {"type": "string", "pattern": p}, b'"a"'),
    "enum": (lambda p: {"enum": ["a", "b"], "pattern": p}, b'"a"'),
    "patternProperties": (lambda p: {"type": "object", "patternProperties": {p: {"type": "null"}, "^b$": {}},
                                     "additionalProperties": False}, b'{"a": null}'),
    "propertyNames": (lambda p: {"type": "object", "propertyNames": {"pattern": p}}, b'{"a": 1}'),
}


@pytest.mark.parametrize("use", list(PATTERN_USES))
@pytest.mark.parametrize("setting, bound", [(None, 250), ("300", 300), ("1000000", 1000)])
def test_pattern_nesting_bound_follows_its_variable_up_to_a_ceiling(vocab, use, setting, bound, monkeypatch):
    if setting is not None:
        monkeypatch.setenv("QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING", setting)
    make, text = PATTERN_USES[use]
    for build in (lambda s: compile_schema(s, vocab), lambda s: DynamicConstraint.from_json_schema(json.dumps(s), vocab)):
        assert accepts(build(make(nested_pattern(bound))), text)
        with pytest.raises(ValueError) as info:
            build(make(nested_pattern(bound + 1)))
        # At the ceiling no setting lifts the bound, so the refusal asks for none.
        tail = (", the most QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING allows" if bound == 1000
                else " (raise QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING to allow more)")
        assert str(info.value).startswith(PREFIX) and str(info.value).endswith(
            f"pattern nests groups, classes or repetitions deeper than {bound} levels" + tail), str(info.value)[-300:]


def test_raised_json_nesting_leaves_the_schema_nesting_bound(vocab, monkeypatch):
    # Past the reader's bound, nested schemas meet the loader's own recursion bound.
    monkeypatch.setenv("QUENLOR_JSON_SCHEMA_MAX_JSON_NESTING", "1024")
    schema = '{"type": "array", "items": ' * 300 + "{}" + "}" * 300
    with pytest.raises(ValueError, match="schema nesting exceeds 256 levels"):
        compile_schema(schema, vocab)


def test_invalid_json_and_keyword_named_properties(vocab):
    with pytest.raises(ValueError, match="^" + PREFIX + "invalid JSON: "):
        compile_schema("{", vocab)
    # A property called "contains" is a name, not the keyword.
    c = compile_schema({"type": "object", "properties": {"contains": {"type": "null"}}}, vocab)
    state = c.start()
    state.commit_bytes(b'{"contains": null}')
    assert state.is_accepting()


def test_mixed_one_of_without_coercion(vocab, monkeypatch):
    schema = {"$defs": {"a": {"type": "null"}}, "oneOf": [{"$ref": "#/$defs/a"}, True]}
    monkeypatch.setenv("QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "off")
    with pytest.raises(ValueError) as info:
        compile_schema(schema, vocab)
    assert str(info.value) == PREFIX + "#: oneOf constraints with mixed $ref and inline branches are not supported"


def test_size_limit(vocab, monkeypatch):
    schema = {"$defs": {f"d{i}": {} for i in range(49)}}
    monkeypatch.setenv("QUENLOR_JSON_SCHEMA_MAX_NODES", " 50 ")
    with pytest.raises(ValueError) as info:
        compile_schema(schema, vocab)
    assert str(info.value) == PREFIX + (
        "schema too large: nodes=51 limit=50 objects=51 arrays=0 refs=0 definitions=49 anyOf_branches=0 "
        "oneOf_branches=0 allOf_branches=0. Set QUENLOR_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise "
        "QUENLOR_JSON_SCHEMA_MAX_NODES.")
    monkeypatch.setenv("QUENLOR_JSON_SCHEMA_MAX_NODES", "0")
    with pytest.raises(ValueError) as info:
        compile_schema(schema, vocab)
    assert str(info.value) == PREFIX + 'QUENLOR_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got "0"'
    monkeypatch.setenv("QUENLOR_JSON_SCHEMA_ALLOW_LARGE", "1")
    for limit in (" 50 ", "0"):
        monkeypatch.setenv("QUENLOR_JSON_SCHEMA_MAX_NODES", limit)
        assert compile_schema(schema, vocab).start() is not None


ANY = (['[1, {"a": null}]', '"x"'], ["[1,2]", "[ 1]", '{"a" : 1}'])
LANGUAGES = [
    (True, *ANY),
    ({}, *ANY),
    ({"if": {"type": "string"}, "then": False}, *ANY),
    (False, [], ["null"]),
    ({"type": "number"}, ["-0", "1.5e+10", "0.0"], ["01", "1.", ".5", "+1", "1e"]),
    ({"type": "integer"}, ["-0", "12"], ["1.0"]),
    ({"$defs": {"a": {"$id": "#foo", "type": "null"}}, "$ref": "#foo"}, ["null"], ["1"]),
]
NOTHING = {"type": "array", "minItems": 3, "maxItems": 2}
ARRAYS = [
    (NOTHING, [], ["[1, 2]"]),
    ({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": False},
     ["[]", "[1]", '[1, "a"]'], ['[1, "a", 2]']),
    ({"prefixItems": [{"type": "integer"}, {"type": "integer"}], "items": {"type": "string"},
      "minItems": 4, "maxItems": 6}, ['[1, 2, "a", "b"]'], ['[1, 2, "a"]']),
    ({"items": [{"type": "string"}], "additionalItems": False}, ['["a"]'], ['["a", "b"]']),
    ({"type": "array", "items": {"$ref": "#"}}, ["[[], [[]]]"], ["[1]"]),
]


# const and enum: literals in the fixed layout, numbers matched textually,
# values filtered by the node's other keywords (formats with the calendar).
LITERALS = [
    ({"const": {"b": 1, "a": 2}}, ['{"b": 1, "a": 2}'], ['{"a": 2, "b": 1}', '{"b":1,"a":2}']),
    ({"enum": ["a", 1, None]}, ['"a"', "1", "null"], ['"b"', "1.0"]),
    ({"const": 5, "minimum": 10}, [], ["5"]),
    ({"const": "a", "enum": ["b"]}, [], ['"a"']),
    ({"const": 1.0, "type": "integer"}, ["1.0"], ["1"]),
    ({"const": 1e16}, ["1e+16"], ["1e16"]),
    ({"const": 1e15}, ["1000000000000000.0"], ["1e15"]),
    ({"const": 0.000001}, ["1e-6"], ["1e-06"]),
    ({"const": "\u0001/"}, ['"\\u0001/"'], ['"\x01/"', '"\\u0001\\/"']),
    ({"enum": ["a", "bb", "ccc"], "maxLength": 2}, ['"a"', '"bb"'], ['"ccc"']),
    ({"enum": ["2023-02-29", "2024-02-29"], "format": "date"}, ['"2024-02-29"'], ['"2023-02-29"']),
    ({"enum": ["1.2.3.04", "1.2.3.4"], "format": "ipv4"}, ['"1.2.3.4"'], ['"1.2.3.04"']),
    ({"enum": ["xay", "b"], "pattern": "a"}, ['"xay"'], ['"b"']),
    ({"enum": [f"v{i}" for i in range(64)]}, ['"v0"', '"v63"'], ['"v64"', '"v"']),
]


@pytest.mark.parametrize("schema,good,bad", LANGUAGES + ARRAYS + LITERALS)
def test_languages(vocab, schema, good, bad):
    c = compile_schema(schema, vocab)
    for text in good:
        assert accepts(c, text.encode()), text
    for text in bad:
        assert not accepts(c, text.encode()), text


@pytest.mark.parametrize("schema", [False, NOTHING])
def test_nothing_allowed(vocab, schema):
    c = compile_schema(schema, vocab)
    words = np.zeros(c.mask_len(), np.int32)
    c.start().fill_mask(words)
    assert not words.any()


MASKED = [row for row in LANGUAGES + ARRAYS + LITERALS[:3] + LITERALS[-2:] if row[1]]


@pytest.mark.parametrize("schema,good,_bad", MASKED)
def test_masks_after_every_prefix_match_brute_force(vocab, schema, good, _bad):
    c = compile_schema(schema, vocab)
    words = np.zeros(c.mask_len(), np.int32)
    for text in good:
        state = c.start()
        data = text.encode()
        for cut in range(len(data) + 1):
            probe = state.clone()
            probe.commit_bytes(data[:cut])
            probe.fill_mask(words)
            bits = np.unpackbits(words.view(np.uint8), bitorder="little")
            got = set(np.flatnonzero(bits).tolist())
            assert got == tokens_allowed_by_commit(probe, range(END), [END]), (schema, text, cut)


def test_dynamic_constraint_from_json_schema(vocab):
    c = DynamicConstraint.from_json_schema(json.dumps({"type": "integer"}), vocab)
    state = c.start()
    state.commit_bytes(b"12")
    assert state.is_accepting()


STRINGS = textwrap.dedent(
    """
    import json, sys
    from quenlor import Grammar, Optimization, Vocab
    vocab = Vocab.from_id_to_bytes({0: b'"', 1: b"a"})
    c = Grammar.from_json_schema(json.dumps({"type": "string"})).compile(vocab, optimization=Optimization.FAST_BUILD)
    for text in sys.argv[1:]:
        s = c.start()
        try:
            s.commit_bytes(bytes.fromhex(text))
            ok = s.is_accepting()
        except ValueError:
            ok = False
        print(int(ok))
    """
)
COMPAT_REFUSED = [b'"\\/"', b'"\\u00e9"']
BOTH_ACCEPT = [b'"\\u001f"', b'"\\u007F"', '"é"'.encode()]
BOTH_REFUSE = [b'"\x01"', b'"\x7f"', b'"\xed\xa0\x80"', b'"\xc0\x80"']


@pytest.mark.parametrize("mode", ["1", "0"])
def test_string_escapes_follow_the_compatibility_mode(mode):
    texts = COMPAT_REFUSED + BOTH_ACCEPT + BOTH_REFUSE
    env = dict(os.environ, QUENLOR_LLGUIDANCE_COMPAT=mode)
    run = subprocess.run([sys.executable, "-c", STRINGS, *[t.hex() for t in texts]], env=env, capture_output=True,
                         text=True, check=True)
    got = [line == "1" for line in run.stdout.split()]
    want = [mode == "0"] * len(COMPAT_REFUSED) + [True] * len(BOTH_ACCEPT) + [False] * len(BOTH_REFUSE)
    assert got == want


DEPTH = textwrap.dedent(
    """
    import json
    from quenlor import Grammar, Optimization, Vocab
    defs = {f"d{i}": {"items": {"$ref": f"#/$defs/d{i + 1}"}} for i in range(10)}
    defs["d10"] = {}
    schema = {"$defs": defs, "const": [[[[[[[1]]]]]]], "items": {"$ref": "#/$defs/d0"}}
    vocab = Vocab.from_id_to_bytes({0: b"[", 1: b"]"})
    try:
        Grammar.from_json_schema(json.dumps(schema)).compile(vocab, optimization=Optimization.FAST_BUILD)
        print("ok")
    except ValueError as e:
        print(e)
    """
)


# Seven levels of elements, each tested against a reference and its target:
# fourteen nested schema tests.
@pytest.mark.parametrize("limit,want", [("13", "Compilation error: resource limit exceeded: JSON Schema value test "
                                               "nests deeper than 13 schemas; raise "
                                               "QUENLOR_JSON_SCHEMA_MAX_VALUE_TEST_DEPTH"), ("14", "ok")])
def test_value_tests_walk_schemas_under_a_depth_limit(limit, want):
    env = dict(os.environ, QUENLOR_JSON_SCHEMA_MAX_VALUE_TEST_DEPTH=limit)
    run = subprocess.run([sys.executable, "-c", DEPTH], env=env, capture_output=True, text=True, check=True)
    assert run.stdout.strip() == want


I64_MIN, I64_MAX = -(2**63), 2**63 - 1
NUMBERS = [
    ({"type": "integer", "multipleOf": 7}, ["-14", "0", "-0", "49"], ["07", "50"]),
    ({"type": "integer", "minimum": 0, "maximum": 20, "multipleOf": 5}, ["0", "-0", "5", "10", "15", "20"],
     ["3", "25"]),
    ({"type": "integer", "exclusiveMinimum": 0, "maximum": 2.5}, ["1", "2"], ["0", "3"]),
    ({"type": "integer", "minimum": 0, "maximum": 3, "multipleOf": 0.5}, ["0", "3"], ["4"]),
    ({"type": "integer", "minimum": 5, "maximum": 3}, [], ["5"]),
    ({"type": "number", "multipleOf": 0.5}, ["3", "3.0", "3.5", "-1.5", "-0.5"], ["3.25", "3.50"]),
    ({"type": "number", "multipleOf": 10}, ["-20", "0", "30"], ["25", "-5"]),
    ({"type": "number", "exclusiveMinimum": 3, "maximum": 3.5}, ["3.01", "3.5"], ["3", "3.0", "3.50"]),
    ({"type": "number", "maximum": 4}, ["4.00"], ["4.5"]),
    ({"type": "number", "minimum": 0}, ["0.5"], ["1e5"]),
    ({"type": "integer", "minimum": I64_MIN, "maximum": I64_MAX}, [str(I64_MIN), str(I64_MAX), "-0"],
     [str(I64_MAX + 1)]),
    ({"type": "integer", "minimum": 1e18}, ["1000000000000000000"], ["999999999999999999"]),
    ({"type": "number", "minimum": 1e20}, ["100000000000000000000"], ["99999999999999999999"]),
    ({"minimum": 2, "maximum": 3}, ["2", "2.5"], ["1", "3.5"]),
    # An exclusive bound beside an inclusive one: an instance meets both, so
    # the tighter stands, the exclusive one at a tie.
    ({"type": "number", "minimum": 1.5, "exclusiveMinimum": 0.25}, ["1.5", "2"], ["1", "0.5"]),
    ({"type": "number", "exclusiveMinimum": 1, "minimum": 1}, ["1.5"], ["1", "1.0"]),
    ({"type": "number", "maximum": 0.5, "exclusiveMaximum": 1.5}, ["0.5", "-1"], ["1", "1.0"]),
    ({"type": "integer", "maximum": -2, "exclusiveMaximum": 1.5, "multipleOf": 5}, ["-5", "-10"], ["0", "5"]),
    ({"type": "integer", "minimum": 0, "exclusiveMinimum": 2}, ["5"], ["2", "1", "0"]),
]


@pytest.mark.parametrize("schema,good,bad", NUMBERS)
def test_number_languages(vocab, schema, good, bad):
    test_languages(vocab, schema, good, bad)


@pytest.mark.parametrize("schema,good,bad", [NUMBERS[i] for i in (0, 1, 5, 6)])
def test_number_masks_brute_force(vocab, schema, good, bad):
    test_masks_after_every_prefix_match_brute_force(vocab, schema, good, bad)


# Numbers compare by value: -0, 0.0 and -0.00 are 0, so each is in every
# interval that holds 0 and in none that does not. Bounded numbers are spelt
# without an exponent, so "0e0" and "-0e0" stay out alike.
ZERO_TEXTS = ["0", "-0", "0.0", "-0.0", "-0.00"]
INTEGER_ZEROS = ["0", "-0"]
ZERO_BOUNDS = [
    # (schema, whether 0 is in it, or the zero texts it takes)
    ({"type": "number", "minimum": 0}, True),
    ({"type": "number", "maximum": 0}, True),
    ({"type": "number", "exclusiveMinimum": -1}, True),
    ({"type": "number", "minimum": -0.5, "maximum": 0.5}, True),
    ({"type": "number", "minimum": 0, "maximum": 0}, True),
    ({"type": "number", "minimum": -0.0}, True),
    ({"type": "number", "exclusiveMaximum": 0}, False),
    ({"type": "number", "exclusiveMinimum": 0, "maximum": 3}, False),
    ({"type": "number", "minimum": 0.5}, False),
    # Multiples of 0.5 are spelt with at most one fraction digit.
    ({"type": "number", "multipleOf": 0.5, "minimum": 0}, ["0", "-0", "0.0", "-0.0"]),
    ({"type": "integer", "minimum": 0}, True),
    ({"type": "integer", "maximum": 0}, True),
    ({"type": "integer", "exclusiveMaximum": 1}, True),
    ({"type": "integer", "exclusiveMinimum": -1, "maximum": 5}, True),
    ({"type": "integer", "minimum": 0, "maximum": 0}, True),
    ({"type": "integer", "exclusiveMaximum": 0}, False),
    ({"type": "integer", "multipleOf": 3, "minimum": 0}, True),
    ({"type": "integer", "multipleOf": 3, "minimum": -600, "maximum": 600}, True),  # listed multiples
    ({"type": "integer", "multipleOf": 7, "minimum": -9000, "maximum": 9000}, True),  # remainder automaton
    ({"type": "integer", "multipleOf": 10, "maximum": 0}, True),  # power of ten
    ({"type": "integer", "multipleOf": 3, "minimum": 1}, False),
]


@pytest.mark.parametrize("schema,holds_zero", ZERO_BOUNDS)
def test_every_spelling_of_zero_is_zero_under_bounds(vocab, schema, holds_zero):
    text = json.dumps(schema)
    zeros = INTEGER_ZEROS if schema["type"] == "integer" else ZERO_TEXTS
    if isinstance(holds_zero, list):
        zeros = holds_zero
    spellings = ZERO_TEXTS + ["0e0", "-0e0"]
    masks = []
    for road in (Optimization.FAST_BUILD, Optimization.AUTO):
        c = Grammar.from_json_schema(text).compile(vocab, end_tokens=[END], optimization=road)
        got = [z for z in spellings if accepts(c, z.encode())]
        assert got == (zeros if holds_zero else []), road
        row = []
        for z in ["", "-", "-0", "-0.", "-0.0"]:
            state = c.start()
            try:
                state.commit_bytes(z.encode())
            except ValueError:
                continue
            row.append(state.mask().nonzero()[0].tolist())
        masks.append(row)
    assert masks[0] == masks[1]


NUMBER_ERRORS = [
    ({"type": "number", "multipleOf": 0.3}, "multipleOf=0.3 for non-integer numbers is unsupported in the simple importer"),
    ({"type": "number", "multipleOf": 0.0025},
     "multipleOf=0.0025 for non-integer numbers is unsupported in the simple importer"),
    ({"type": "integer", "multipleOf": 5000}, "integer multipleOf=5000 exceeds the exact remainder-state budget of 4096; "
                                              "supply finite bounds or a supported compact divisor"),
    ({"type": "integer", "multipleOf": 0.5}, "integer multipleOf=0.5 is unsupported"),
    ({"type": "number", "minimum": 5, "maximum": 3}, "Invalid range: left (5) > right (3)"),
]


@pytest.mark.parametrize("schema,message", NUMBER_ERRORS)
def test_number_errors_are_bare_messages(vocab, schema, message):
    test_refused_schemas_name_the_place_and_the_reason(vocab, schema, message)


def test_integer_multiple_of_4096_compiles(vocab):
    c = compile_schema({"type": "integer", "multipleOf": 4096}, vocab)
    assert accepts(c, b"-8192") and not accepts(c, b"4097")


MODE_LANGUAGE = textwrap.dedent(
    """
    import sys
    from quenlor import Grammar, Optimization, Vocab
    vocab = Vocab.from_id_to_bytes({0: b"0"})
    c = Grammar.from_json_schema(sys.argv[1]).compile(vocab, optimization=Optimization.FAST_BUILD)
    for text in sys.argv[2:]:
        s = c.start()
        try:
            s.commit_bytes(text.encode())
            ok = s.is_accepting()
        except ValueError:
            ok = False
        print(int(ok))
    """
)


@pytest.mark.parametrize("mode", ["1", "0"])
def test_bounded_integer_multiples_clamp_at_zero_in_compat_mode(mode):
    schema = json.dumps({"type": "integer", "minimum": -10, "maximum": 10, "multipleOf": 2})
    texts = ["0", "2", "10", "-2", "-10", "3"]
    env = dict(os.environ, QUENLOR_LLGUIDANCE_COMPAT=mode)
    run = subprocess.run([sys.executable, "-c", MODE_LANGUAGE, schema, *texts], env=env, capture_output=True,
                         text=True, check=True)
    got = [line == "1" for line in run.stdout.split()]
    assert got == [True, True, True, mode == "0", mode == "0", False]


def ref_chain(n):
    defs = {f"d{i}": {"$ref": f"#/$defs/d{i + 1}"} for i in range(n)}
    defs[f"d{n}"] = {"type": "null"}
    return {"$defs": defs, "$ref": "#/$defs/d0"}


def array_chain(n):
    defs = {f"d{i}": {"type": "array", "items": {"$ref": f"#/$defs/d{i + 1}"}} for i in range(n)}
    defs[f"d{n}"] = {"type": "null"}
    return {"$defs": defs, "$ref": "#/$defs/d0"}


# (chain, links accepted, bound, first location refused, setting): the
# variable only lowers the bound, since the lowering recurses once per level;
# a larger value or 0 keeps the default.
LOWER_DEPTH = [
    (ref_chain, 500, 1024, "#/$defs/d1023", None),
    (ref_chain, 298, 300, "#/$defs/d299", "300"),
    (ref_chain, 1022, 1024, "#/$defs/d1023", "100000"),
    (ref_chain, 1022, 1024, "#/$defs/d1023", "0"),
    (array_chain, 148, 300, "#/$defs/d149/items", "300"),
]


@pytest.mark.parametrize("chain, links, bound, where, setting", LOWER_DEPTH)
def test_reference_chains_are_bounded_not_a_stack_overflow(chain, links, bound, where, setting, vocab, monkeypatch):
    if setting is not None:
        monkeypatch.setenv("QUENLOR_JSON_SCHEMA_MAX_LOWER_DEPTH", setting)
    assert accepts(compile_schema(chain(links), vocab), b"[" * links * (chain is array_chain) + b"null"
                   + b"]" * links * (chain is array_chain))
    tail = (", the most QUENLOR_JSON_SCHEMA_MAX_LOWER_DEPTH allows" if bound == 1024
            else r" \(raise QUENLOR_JSON_SCHEMA_MAX_LOWER_DEPTH to allow more\)")
    with pytest.raises(ValueError, match=r"^Compilation error: resource limit exceeded: JSON Schema lowering nests "
                                         rf"deeper than {bound} schemas \(through \$ref chains\) at "
                                         + re.escape(where) + tail + "$"):
        compile_schema(chain(30000), vocab)


OVERLAPPING = {"type": "object", "patternProperties": {"a": {}, "b": {}}}
PATTERN_PREFLIGHT = [
    (OVERLAPPING, "patternProperty regexes /a/ and /b/ are not disjoint"),
    ({"type": "object", "patternProperties": {"^a": {}, "^b": {}}}, None),
    ({"type": "object", "patternProperties": {"a": {}}}, None),
    # A document describing schemas: its "patternProperties" is a property.
    (dict(OVERLAPPING, properties={"s": {"type": "object", "properties": {
        "patternProperties": {"type": "object", "additionalProperties": {}}}}}), None),
    ({"patternProperties": {"a": {}, "b": {}, "(": {}}}, 'invalid patternProperties regex "(": '),
]


@pytest.mark.parametrize("schema,message", PATTERN_PREFLIGHT)
def test_overlapping_pattern_properties_are_refused_in_compat_mode(vocab, schema, message):
    if message is None:
        compile_schema(schema, vocab)
        return
    with pytest.raises(ValueError) as info:
        compile_schema(schema, vocab)
    assert str(info.value).startswith(PREFIX + message)
    assert len(str(info.value)) > len(PREFIX + message) or message.endswith("disjoint")


def test_overlapping_pattern_properties_compile_in_full_mode():
    [got] = run_rows([(OVERLAPPING, ['{"ab": 1}'])], {"QUENLOR_LLGUIDANCE_COMPAT": "0"})
    assert got == [True]
