"""The master slice of a vocabulary's compatibility-mode tables is built on
its first read unless QUENLOR_DISABLE_DEFERRED_MASTER_SLICE_TRIE is set:
either way, and whichever road prepares the vocabulary first, AUTO and
FAST_BUILD store the same bytes and fill the same masks (Tekken skipped
without the vocabulary)."""

import json
import pathlib
import sys

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab

BENCH = pathlib.Path(__file__).parent.parent.parent.parent / "bench"
SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["a"]}
LARK = 'start: WORD (" " (WORD | NUM))*\nWORD: /[a-z]+/\nNUM: /[0-9]+/\n'
# "", a NUL and a 0xFF byte, aliases, whitespace runs, quotes and a token of
# 40,000 safe characters; the last is the end token.
ODD = [b"", b"\x00", b"\xff", b"a", b"a", b"ab", b" ", b"  \n", b'"', b'{"', b'":', b"1", b"12", b"}", b",",
       b'"a', b'a"', b"\\", b"b" * 40000, b"x y", b"</s>"]


def walk_masks(constraint):
    """The masks along a walk that commits the lowest allowed token."""
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), np.int32)
    masks = []
    for _ in range(6):
        state.fill_mask(words)
        masks.append(words.tobytes())
        allowed = np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little"))
        if allowed.size == 0:
            break
        state.commit_token(int(allowed[0]))
    return masks


def stored_and_masks(table, end, first_road):
    vocab = Vocab.from_id_to_bytes(table if isinstance(table, dict) else dict(enumerate(table)))
    roads = [first_road] + [r for r in (Optimization.AUTO, Optimization.FAST_BUILD) if r != first_road]
    out = {}
    for road in roads:
        for name, make in (("json", lambda: Grammar.from_json_schema(json.dumps(SCHEMA))),
                           ("lark", lambda: Grammar.from_lark(LARK))):
            c = make().compile(vocab, end_tokens=[end], optimization=road)
            out[(str(road), name)] = (c.save(), walk_masks(c))
    return out


@pytest.mark.parametrize("vocabulary", ["odd", "tekken"])
def test_every_road_stores_the_same_bytes_with_the_master_slice_deferred_or_not(vocabulary, monkeypatch):
    if vocabulary == "odd":
        table, end = ODD, len(ODD) - 1
    else:
        sys.path.insert(0, str(BENCH))
        try:
            from bench_real_vocab import END_TOKEN, load_tekken

            table, _ = load_tekken()
            end = END_TOKEN
        except Exception as e:  # the bench's vocabulary is not installed
            pytest.skip(f"no Tekken vocabulary: {e}")
        finally:
            sys.path.remove(str(BENCH))
    seen = []
    for disabled in (False, True):
        if disabled:
            monkeypatch.setenv("QUENLOR_DISABLE_DEFERRED_MASTER_SLICE_TRIE", "1")
        else:
            monkeypatch.delenv("QUENLOR_DISABLE_DEFERRED_MASTER_SLICE_TRIE", raising=False)
        for first in (Optimization.AUTO, Optimization.FAST_BUILD):
            seen.append(stored_and_masks(table, end, first))
    for other in seen[1:]:
        assert other == seen[0]
