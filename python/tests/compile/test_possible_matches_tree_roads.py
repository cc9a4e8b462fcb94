"""The possible-matches roads read the 131k Tekken vocabulary's mask trie or,
with QUENLOR_DISABLE_PM_MASK_TRIE_WALK, its prefix tree: every road stores
the same bytes either way (skipped without the vocabulary)."""

import json

import pytest

from quenlor import Grammar, Optimization

# Small and bounded JSON Schemas, and a grammar whose terminals overlap.
SCHEMAS = [
    {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["a"]},
    {"type": "object", "properties": {"email": {"type": "string", "maxLength": 40},
                                      "n": {"type": "array", "items": {"type": "number"}, "maxItems": 3}},
     "required": ["email"], "additionalProperties": False},
]
LARK = 'start: WORD (" " (WORD | NUM | ID))*\nWORD: /[a-z]+/\nNUM: /[0-9]+(\\.[0-9]+)?/\nID: /[a-z][a-z0-9_]*/\n'
ROADS = {
    "chosen": {},
    "sparse root": {"QUENLOR_PM_BATCHED_DEMAND_COLLECT": "0"},
    "collector": {"QUENLOR_PM_BATCHED_DEMAND_COLLECT": "0", "QUENLOR_PM_SPARSE_ROOT_COLLECT": "0",
                  "QUENLOR_PM_NFA_POWERSET_COLLECT": "0"},
}


@pytest.mark.parametrize("road", ROADS)
def test_every_road_stores_the_same_bytes_on_either_tree(tekken, monkeypatch, road):  # noqa: F811
    vocab, end = tekken
    grammars = [lambda s=s: Grammar.from_json_schema(json.dumps(s)) for s in SCHEMAS]
    grammars.append(lambda: Grammar.from_lark(LARK))
    for var, value in ROADS[road].items():
        monkeypatch.setenv(var, value)
    for make in grammars:
        stored = []
        for tree in (False, True):
            if tree:
                monkeypatch.setenv("QUENLOR_DISABLE_PM_MASK_TRIE_WALK", "")
            else:
                monkeypatch.delenv("QUENLOR_DISABLE_PM_MASK_TRIE_WALK", raising=False)
            stored.append(make().compile(vocab, end_tokens=[end], optimization=Optimization.AUTO).save())
        assert stored[0] == stored[1]
