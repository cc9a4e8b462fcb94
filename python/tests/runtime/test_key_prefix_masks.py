"""Masks inside property names on FAST_BUILD do not depend on what the
constraint computed before: a state whose every prefix was filled in turn
(so the run-time caches hold the masks of the states around it) gives the
mask of the same prefix reached without any fill on a new constraint."""

import json

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab

WORDS = [b'{"', b'", "', b'": ', b'":', b"na", b"me", b"nick", b"name", b'me"', b"ick", b'\\"', b"\\u00e9", b"\\\\",
         "é".encode(), "éa".encode(), b'"n', b"1, ", b"true", b"}"]
ITEMS = {i: bytes([i]) for i in range(256)} | {256 + i: w for i, w in enumerate(WORDS)}
VOCAB = Vocab.from_id_to_bytes(ITEMS)
IDS = {b: i for i, b in ITEMS.items()}

KNOWN = {"name": {"type": "string"}, "nickname": {"type": "string"}, "age": {"type": "integer"}}
CASES = [
    # Known keys beside other keys, one a prefix of another.
    ({"type": "object", "properties": KNOWN},
     ['{"name": "y", "nickname": "x", "nick": 1, "n\\"a": true}', '{"age": 2, "nickzz": 1, "ag": 3}']),
    # The same keys one object deeper: another stack under the same lexer states.
    ({"type": "object", "properties": {"inner": {"type": "object", "properties": KNOWN}, **KNOWN}},
     ['{"inner": {"name": "a", "nam": 1}, "nickname": "b", "nic": 2}', '{"inner": {"nick": 3}, "name": "c"}']),
    # Keys with an escape and multi-byte characters.
    ({"type": "object", "properties": {'é"x': {"type": "integer"}, "éa": {"type": "integer"}}},
     ['{"éa": 4, "\\u00e9a": 1, "é\\\\": 3, "éb": 2}', '{"\\u00e9a": 1, "é\\"": 2}']),
]


def tokens(text):
    """Greedy longest-match ids of `text`'s UTF-8 bytes."""
    data, out, i = text.encode(), [], 0
    while i < len(data):
        n = max(n for n in range(1, 8) if data[i:i + n] in IDS)
        out.append(IDS[data[i:i + n]])
        i += n
    return out


def compile_(schema):
    return Grammar.from_json_schema(json.dumps(schema)).compile(VOCAB, end_tokens=[0],
                                                                optimization=Optimization.FAST_BUILD)


@pytest.mark.parametrize("schema,documents", CASES)
def test_masks_after_filled_prefixes_equal_masks_of_a_new_constraint(schema, documents):
    constraint = compile_(schema)
    for document in documents:
        ids = tokens(document)
        state = constraint.start()
        filled = []
        for tid in ids:
            state.commit_token(tid)
            words = np.zeros(constraint.mask_len(), np.int32)
            state.fill_mask(words)
            filled.append(words)
        for step, words in enumerate(filled):
            alone = compile_(schema)
            other = alone.start()
            for tid in ids[:step + 1]:
                other.commit_token(tid)
            expected = np.zeros(alone.mask_len(), np.int32)
            other.fill_mask(expected)
            assert np.array_equal(words, expected), (document, step)
