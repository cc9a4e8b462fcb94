"""AutoConstraint: the road it picks from a schema's shape, and the constraint it compiles there."""

import json

import numpy as np
import pytest

from quenlor import AutoConstraint, Constraint, Grammar, Optimization, Vocab

PIECES = [b"{", b"}", b'"', b"a", b"b", b":", b",", b"1", b"2", b"true", b"false", b"null", b"[", b"]", b" "]
END = len(PIECES)


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(dict(enumerate(PIECES)))


def wide_object(properties):
    """An object schema of `properties` string properties: 3 + 2 * properties JSON values."""
    return {"type": "object", "properties": {f"p{i}": {"type": "string"} for i in range(properties)}}


def long_patterns(properties):
    """An object of `properties` strings with a 42-character pattern each: few values, long patterns."""
    return {"type": "object",
            "properties": {f"p{i}": {"type": "string", "pattern": "^[a-z]{2,8}-[0-9]{1,4}(\\.[a-z0-9]{1,16})*$"}
                           for i in range(properties)}}


# (schema, road): small and middling schemas of every kind stay on AUTO,
# however long their patterns, strings or enumerations; from 1,000 JSON values
# on, FAST_BUILD.
CHOICES = [
    (True, Optimization.AUTO),
    ({}, Optimization.AUTO),
    ({"type": "string", "maxLength": 100000}, Optimization.AUTO),
    ({"type": "array", "items": {"enum": list(range(900))}}, Optimization.AUTO),
    (long_patterns(300), Optimization.AUTO),  # 903 values, 12,600 pattern characters
    (wide_object(498), Optimization.AUTO),  # 999 values
    (wide_object(499), Optimization.FAST_BUILD),  # 1,001 values
    ({"enum": [f"v{i}" for i in range(5000)]}, Optimization.FAST_BUILD),
    ({"$defs": {f"d{i}": {"type": "integer"} for i in range(500)}, "$ref": "#/$defs/d0"}, Optimization.FAST_BUILD),
    ({"type": "array", "items": {"anyOf": [wide_object(100) for _ in range(5)]}}, Optimization.FAST_BUILD),
]


@pytest.mark.parametrize("schema, road", CHOICES)
def test_choice_follows_the_shape(schema, road):
    assert AutoConstraint.choose(schema) == road
    assert AutoConstraint.choose(json.dumps(schema)) == road


@pytest.mark.parametrize("schema", [
    {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
    {"enum": [f"v{i}" for i in range(1000)]},
])
def test_constraint_masks_match_the_chosen_road(schema, vocab):
    auto = AutoConstraint.from_json_schema(schema, vocab, end_tokens=[END])
    assert isinstance(auto, Constraint)
    direct = Grammar.from_json_schema(json.dumps(schema)).compile(
        vocab, end_tokens=[END], optimization=AutoConstraint.choose(schema))
    words, expected = np.zeros(auto.mask_len(), np.int32), np.zeros(direct.mask_len(), np.int32)
    a, d = auto.start(), direct.start()
    for token in [0, 2, 3, 2, 5, 14, 7, 1] if "properties" in schema else [2]:
        a.fill_mask(words)
        d.fill_mask(expected)
        assert np.array_equal(words, expected)
        a.commit_token(token)
        d.commit_token(token)
    a.fill_mask(words)
    d.fill_mask(expected)
    assert np.array_equal(words, expected)


def test_end_tokens_and_errors(vocab):
    constraint = AutoConstraint.from_json_schema('{"type": "boolean"}', vocab)
    state = constraint.start()
    state.commit_token(9)
    assert state.is_accepting()
    assert not (constraint.start().mask(END + 1))[END]
    with pytest.raises(ValueError):
        AutoConstraint.choose("{")
    with pytest.raises(ValueError, match="Grammar parse error"):
        AutoConstraint.from_json_schema({"not": {}}, vocab)
