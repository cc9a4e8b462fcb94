"""The L1 partitions' token maps sized from the token groups (the default)
and from the (token, group) pairs (QUENLOR_DISABLE_L1_GROUP_COUNTED_VOCAB_MAP)
give the same constraints: real JSON Schemas of the corpus over the 131k
Tekken vocabulary, on AUTO, save the same bytes and fill the same first
mask. The switch is read at each compile, so both roads run in
this process, over one prepared vocabulary (skipped without the vocabulary
or the corpus)."""

import numpy as np
import pytest

from quenlor import Grammar, Optimization
from test_round_trip_roads import corpus_sample, tekken  # noqa: F401 (fixtures)

SWITCH = "QUENLOR_DISABLE_L1_GROUP_COUNTED_VOCAB_MAP"
# A small object first: the warm-up every bench compiles.
WARM_UP = '{"type":"object","properties":{"name":{"type":"string"}}}'


def outcome(schema, vocab, end):
    try:
        c = Grammar.from_json_schema(schema).compile(vocab, end_tokens=[end], optimization=Optimization.AUTO)
    except ValueError as e:
        return ("refused", str(e))
    words = np.zeros(c.mask_len(), np.int32)
    c.start().fill_mask(words)
    return (c.save(), words.tobytes())


def test_group_counted_token_maps_keep_bytes_and_masks(tekken, corpus_sample, monkeypatch):
    vocab, _, end = tekken
    schemas = [WARM_UP] + [row["schema"] for row in corpus_sample]
    compiled = 0
    for i, schema in enumerate(schemas):
        monkeypatch.delenv(SWITCH, raising=False)
        grouped = outcome(schema, vocab, end)
        monkeypatch.setenv(SWITCH, "1")
        counted = outcome(schema, vocab, end)
        assert grouped == counted, f"schema {i}"
        compiled += grouped[0] != "refused"
    assert compiled >= len(schemas) // 2
