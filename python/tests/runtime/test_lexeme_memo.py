"""The dense walk's within-lexeme memo: masks along walks with the memo, without it
(QUENLOR_DISABLE_DYNAMIC_LEXEME_MEMO) and with a bound too small to keep an entry
are the same, and the brute-force reference's, with the result cache off so that
masks coming back to a tokenizer state reach the memo, every walk counted slow."""

import gzip
import json
import pathlib
import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

OFF = {"QUENLOR_DISABLE_DYNAMIC_LEXEME_MEMO": ""}
TINY = {"QUENLOR_DYNAMIC_LEXEME_MEMO_MAX_WORDS": "1"}
# Odd pieces: tokens that end a lexeme and start the next ('",', '":"', '1,'),
# quotes and escapes inside words, a duplicate byte string, the two halves of
# a two-byte character and long runs that stay inside one string body.
PIECES = [b"{", b"}", b"[", b"]", b'"', b":", b",", b" ", b"a", b"b", b"ab", b"ba", b"abab", b"ab" * 6,
          b'a"', b'",', b'":', b'":"', b'"}', b'"]', b'{"', b' "', b"\\", b'\\"', b"1", b"12", b"1,", b"-",
          b".", b"e", b"x", b"xa", b"ab", b"\xc3", b"\xa9", b"\xc3\xa9", b"true", b"null", b"_", b"a_b", b"a-b"]
END = len(PIECES)

SCHEMAS = [
    {"type": "object", "properties": {"ab": {"type": "string"}, "ba": {"type": "string", "pattern": "^[ab_-]+$"},
                                      "x": {"type": "integer"}}, "required": ["ab"]},
    {"type": "array", "items": {"type": "string", "maxLength": 7}},
    {"type": "object", "additionalProperties": {"anyOf": [{"type": "string", "pattern": "^a[ab]*$"},
                                                           {"type": "array", "items": {"type": "number"}}]}},
    {"type": "object", "properties": {"a": {"enum": ["ab", "abab", "b\u00e9"]},
                                      "b": {"type": "object", "properties": {"ab": {"type": "boolean"}}}}},
]
LARK = r"""
start: item ("," item)*
item: WORD | STRING ":" STRING | NUMBER | "[" start "]"
WORD: /[ab_]+/
STRING: /"([^"\\]|\\.)*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?/
%ignore " "
"""
CORPUS = pathlib.Path("/work/shared/corpus/json_schemas.jsonl.gz")


def mask_set(state, words):
    state.fill_mask(words)
    return set(np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist())


def walk(monkeypatch, vocab, grammar, seed, steps=30, brute=True, script=None, end=END):
    """Masks of three constraints of `grammar` along one walk: memo on, off, and bounded to nothing;
    the tokens of `script` in turn when given, else random ones."""
    monkeypatch.setenv("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE", "")
    # Every walk of a small vocabulary is fast: count them all as slow.
    monkeypatch.setenv("QUENLOR_EXPERIMENT_DYNAMIC_LEXEME_MEMO_MIN_WALK_US", "0")
    states = []
    for env in ({}, OFF, TINY):
        # A state keeps the switches it started with.
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        compiled = grammar().compile(vocab, end_tokens=[end], optimization=Optimization.FAST_BUILD)
        states.append(compiled.start())
        for name in env:
            monkeypatch.delenv(name)
    words = np.zeros(compiled.mask_len(), np.int32)
    rng = random.Random(seed)
    for step in range(len(script) if script else steps):
        masks = [mask_set(state, words) for state in states]
        assert masks[0] == masks[1] == masks[2]
        if brute:
            assert masks[0] == tokens_allowed_by_commit(states[0], range(end), [end])
        if script:
            for state in states:
                state.commit_token(script[step])
            continue
        # Prefer pieces that open or stay in a string, so masks come back to
        # the same string bodies under other stacks.
        choices = sorted(masks[0] - {END})
        if not choices:
            return
        inside = [t for t in choices if PIECES[t] in (b'"', b' "', b'{"', b"a", b"ab", b"\xc3\xa9")]
        token = rng.choice(inside if inside and rng.random() < 0.6 else choices)
        for state in states:
            state.commit_token(token)


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(dict(enumerate(PIECES)))


@pytest.mark.parametrize("index", range(len(SCHEMAS)))
def test_schema_walks_match_without_the_memo(monkeypatch, vocab, index):
    text = json.dumps(SCHEMAS[index])
    for seed in range(4):
        walk(monkeypatch, vocab, lambda: Grammar.from_json_schema(text), seed)


def test_lark_walks_with_several_lexemes_match_without_the_memo(monkeypatch, vocab):
    for seed in range(6):
        walk(monkeypatch, vocab, lambda: Grammar.from_lark(LARK), seed)


def test_lexer_state_shared_by_two_terminals_under_different_admissions(monkeypatch):
    # After "a" the lexer may still end in A or B; "x" leaves only B. The
    # same lexer states come back first where only A is admitted, then
    # where only B is, so an entry kept for one must not answer the other.
    pieces = [b"a", b"x", b"xx", b"b", b"c", b",", b"|", b"ax", b"aa"]
    grammar = 'start: (A ",")* "|" (B ",")*\nA: /a+b/\nB: /ax+c/\n'
    script = [pieces.index(p) for p in [b"a", b"b", b","] * 4 + [b"|"] + [b"a", b"x", b"c", b","] * 4]
    walk(monkeypatch, Vocab.from_id_to_bytes(dict(enumerate(pieces))), lambda: Grammar.from_lark(grammar), 0,
         script=script, end=len(pieces))


@pytest.mark.skipif(not CORPUS.exists(), reason="no schema corpus")
def test_corpus_schema_walks_match_without_the_memo(monkeypatch, vocab):
    rows = [json.loads(line) for line in gzip.open(CORPUS, "rt")]
    rng = random.Random(27)
    walked = 0
    for row in rng.sample(rows, 40):
        text = row["schema"] if isinstance(row["schema"], str) else json.dumps(row["schema"])
        try:
            Grammar.from_json_schema(text).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
        except ValueError:  # a shape the front end refuses
            continue
        walk(monkeypatch, vocab, lambda: Grammar.from_json_schema(text), walked, steps=25, brute=False)
        walked += 1
    assert walked >= 20
