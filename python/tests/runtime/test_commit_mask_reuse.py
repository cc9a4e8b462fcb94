"""Masks carried over commits on FAST_BUILD constraints: at every prefix of
random walks a state that carries masks over (each carried mask computed
again and compared, QUENLOR_VALIDATE_COMMIT_MASK_REUSE) gives the masks of a
twin that carries only identical stacks (both carry-over proofs switched
off). A state reads these switches where it starts, so each twin starts
under its own."""

import json
import os
import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
import test_languages as languages
import test_static_fuzz as fuzz
import test_static_virtual_residual as residual

FAST = Optimization.FAST_BUILD
VALIDATE = "QUENLOR_VALIDATE_COMMIT_MASK_REUSE"
REUSE_OFF = ("QUENLOR_DISABLE_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE",
             "QUENLOR_DISABLE_DYNAMIC_MASK_PROJECTION_COMMIT_REUSE")
PROFILE = "QUENLOR_PROFILE_DYNAMIC_MASK_COMMIT_REUSE"
GRAMMARS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "grammars")

# Every byte, and words that run on inside strings, names and comments.
WORDS = [b"true", b"null", b'{"', b'":', b'"a', b'bc"', b", ", b"[1", b"]}", b"  ", b"the", b" the", b"word", b"int",
         b" x", b" =", b"/*", b"*/", b" comment", b"f(", b");", b"\n", b"=", b";", b"abc", b"name_", b"12", b"\\\""]
ITEMS = {i: bytes([i]) for i in range(256)} | {256 + i: w for i, w in enumerate(WORDS)}
VOCAB = Vocab.from_id_to_bytes(ITEMS)


def commit(state, token):
    try:
        state.commit_token(token)
        return None
    except ValueError as e:
        return str(e)


def started(constraint, env, monkeypatch):
    with monkeypatch.context() as m:
        for name, value in env.items():
            m.setenv(name, value)
        return constraint.start()


def lockstep(constraint, token_lengths, rng, monkeypatch, steps=80, size=None):
    """Both twins along one random walk that prefers long tokens and runs
    on, so that strings, names and repeats grow; returns the steps taken."""
    reused = started(constraint, {VALIDATE: "1"}, monkeypatch)
    plain = started(constraint, dict.fromkeys(REUSE_OFF, "1"), monkeypatch)
    for step in range(steps):
        mask = reused.mask(size)
        assert np.array_equal(mask, plain.mask(size)), f"step {step}"
        allowed = np.flatnonzero(mask).tolist()
        if not allowed:
            return step
        longest = sorted(allowed, key=lambda t: (-token_lengths.get(t, 0), t))
        token = rng.choice(longest[:3]) if rng.random() < 0.6 else rng.choice(allowed)
        errors = (commit(reused, token), commit(plain, token))
        assert errors[0] == errors[1], f"step {step}"
        if errors[0]:
            return step
    return steps


def lengths(items):
    return {i: len(t) for i, t in items.items()}


@pytest.mark.parametrize("name", ["json", "c_like", "config_lines"])
def test_bench_grammars(name, monkeypatch, capfd):
    with open(os.path.join(GRAMMARS, name + ".lark")) as f:
        constraint = Grammar.from_lark(f.read()).compile(VOCAB, optimization=FAST)
    rng = random.Random(name)
    monkeypatch.setenv(PROFILE, "1")
    for _ in range(4):
        lockstep(constraint, lengths(ITEMS), rng, monkeypatch)
    # The walks reached commits the parser-relative proof judged.
    assert "[parser_relative_commit_reuse]" in capfd.readouterr().err


def test_language_table(monkeypatch):
    rng = random.Random(5)
    items = dict(languages.ITEMS)
    for _, make, source, *_ in languages.LANGUAGES:
        constraint = languages.build(make, source)
        lockstep(constraint, lengths(items), rng, monkeypatch, steps=30)


def test_static_fuzz_grammars(monkeypatch):
    rng = random.Random(31)
    checked = 0
    while checked < 25:
        kind, source, _ = fuzz.random_grammar(rng)
        items = fuzz.random_vocab(rng)
        try:
            constraint = getattr(Grammar, "from_" + kind)(source).compile(Vocab.from_id_to_bytes(items),
                                                                          optimization=FAST)
        except ValueError:
            continue
        lockstep(constraint, lengths(items), rng, monkeypatch, steps=40, size=64)
        checked += 1


REPEAT_ROWS = [
    ("unit-10000", lambda: Grammar.from_lark("start: /[a-z]{1,10000}/")),
    ("digits-5000", lambda: Grammar.from_lark("start: /x[0-9]{0,5000}y/")),
    ("email-5000", lambda: Grammar.from_json_schema(
        json.dumps({"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000}))),
    ("paren-5000", lambda: Grammar.from_lark('start: "(" X ")"\nX: /[a-z]{0,5000}/')),
    ("long-repeats", lambda: Grammar.from_lark(open(os.path.join(GRAMMARS, "long_repeats.lark")).read())),
]


@pytest.mark.parametrize("row", REPEAT_ROWS, ids=[r[0] for r in REPEAT_ROWS])
def test_long_repeats(row, monkeypatch):
    _, make = row
    items = dict(enumerate(residual.REPEAT_TOKENS))
    constraint = make().compile(residual.REPEAT_VOCAB, optimization=FAST)
    rng = random.Random(row[0])
    lockstep(constraint, lengths(items), rng, monkeypatch, steps=300)
