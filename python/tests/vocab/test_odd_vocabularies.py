"""Odd vocabularies on every road: tokens with empty byte strings, several ids
with one byte string, sparse ids, bytes above 0x7f, tokens longer than any
terminal and vocabularies of a few tokens. At every prefix of a few walks each
road's mask must be what committing each token on a clone allows, and
FAST_BUILD's mask (so FAST_BUILD's mask is what its commits allow too)."""

import json
import os
import random
import subprocess
import sys

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

BASE = {i: bytes([i]) for i in range(256)}
ROADS = {"AUTO": None, "FAST_RUNTIME": Optimization.FAST_RUNTIME, "BALANCED": Optimization.BALANCED}

GRAMMARS = {
    "lark": ("lark", 'start: x y\nx: "a" | "b" x\ny: "c"+ | "\u00e9"'),
    "ebnf": ("ebnf", 'root ::= "(" root ")" | "ab" | "abc" "d"?'),
    "json": ("json_schema", json.dumps({"enum": ["ab", "abc"]})),
}

VOCABS = {
    "empty_last": {**BASE, 256: b""},
    "empty_first": {**{i + 1: bytes([i]) for i in range(256)}, 0: b""},
    "empty_many": {**BASE, 300: b"", 1000: b"", 4000: b""},
    "duplicates": {**BASE, 300: b"a", 301: b"ab", 302: b"ab", 303: b"abc", 400: b"abc", 401: b"("},
    "sparse": {**{i * 997 + 5: bytes([i]) for i in range(256)}, 300000: b"ab", 300001: b"(("},
    "high_bytes": {**BASE, 300: "\u00e9".encode(), 301: b"\xc3", 302: b"\xa9c", 303: b"c\xc3", 304: b"\xff\xfe"},
    "long_tokens": {**BASE, 300: b"abababababab", 301: b"((((ab))))", 302: b"cccccccccccc", 303: b'"abc"\x00'},
    "few": {3: b"a", 4: b"", 7: b"b", 8: b"a", 9: b"(", 12: b"c", 20: b"ab", 21: b"ab", 99: b""},
}


def allowed(state):
    return set(np.flatnonzero(state.mask()).tolist())


def compile_on(kind, source, vocab, road, end_tokens):
    options = {"end_tokens": end_tokens}
    if road is not None:
        options["optimization"] = road
    return getattr(Grammar, "from_" + kind)(source).compile(vocab, **options)


def walks(constraint, items, end_tokens, seed, count=2, steps=6):
    rng = random.Random(seed)
    tokens = sorted(items)
    paths = []
    for _ in range(count):
        state, path = constraint.start(), []
        for _ in range(steps):
            choices = sorted(t for t in tokens_allowed_by_commit(state, tokens) if items[t])
            if not choices:
                break
            path.append(rng.choice(choices))
            state.commit_token(path[-1])
        paths.append(path)
    return paths


def check_roads(kind, source, items, roads=ROADS):
    vocab = Vocab.from_id_to_bytes(items)
    end_tokens = [max(items) + 1]
    fast = compile_on(kind, source, vocab, Optimization.FAST_BUILD, end_tokens)
    body = sorted(items)
    paths = walks(fast, items, end_tokens, seed=len(items))
    for name, road in roads.items():
        constraint = compile_on(kind, source, vocab, road, end_tokens)
        for path in paths:
            state, expected = constraint.start(), fast.start()
            for i in range(len(path) + 1):
                mask = allowed(state)
                where = f"{name} after {path[:i]}"
                assert mask == allowed(expected), where
                assert mask == tokens_allowed_by_commit(state, body, end_tokens), where
                if i < len(path):
                    state.commit_token(path[i])
                    expected.commit_token(path[i])


@pytest.mark.parametrize("grammar", GRAMMARS)
@pytest.mark.parametrize("vocab", VOCABS)
def test_every_road_masks_what_commits_allow(grammar, vocab):
    check_roads(*GRAMMARS[grammar], VOCABS[vocab])


@pytest.mark.parametrize("road", [*ROADS, "FAST_BUILD"])
def test_an_empty_token_is_never_offered_nor_committed(road):
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"", 2: b"b"})
    state = compile_on("ebnf", 'root ::= "a"* "b"', vocab, ROADS.get(road, Optimization.FAST_BUILD), [3]).start()
    for token in [0, 0, 2]:
        assert not state.mask()[1]
        with pytest.raises(ValueError, match="no valid parser states remain"):
            state.clone().commit_token(1)
        state.commit_token(token)
    assert allowed(state) == {3}


# Static masks index u16 words of 32 tokens: an id the grammar can reach at
# 2^21 or beyond is refused as a compile limit, never as a broken invariant;
# BALANCED and FAST_BUILD serve it.
# The end token takes the next id, so the largest id stays one below the
# vocabulary's id bound.
HUGE = {**BASE, (1 << 24) - 2: b"ab", (1 << 24) - 3: b"a", (1 << 21): b"abc", (1 << 21) - 1: b"ab"}


@pytest.mark.parametrize("road", ["AUTO", "FAST_RUNTIME"])
def test_ids_past_the_mask_word_index_are_a_compile_limit(road):
    limit = r"^Compilation error: vocabulary token ID \d+ exceeds the static engine's largest token ID 2097151"
    with pytest.raises(ValueError, match=limit):
        compile_on(*GRAMMARS["ebnf"], Vocab.from_id_to_bytes(HUGE), ROADS[road], [])


def test_huge_ids_on_balanced():
    check_roads(*GRAMMARS["ebnf"], HUGE, roads={"BALANCED": Optimization.BALANCED})


# Once more in a child interpreter (the check is read once per process):
# every static mask is compared with the dynamic engine's.
def test_under_the_dynamic_mask_equivalence_check():
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE="1")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_odd_vocabularies.py",
                          "-k", "every_road and lark"], cwd=here, env=env, capture_output=True, text=True)
    assert run.returncode == 0 and " passed" in run.stdout, run.stdout[-3000:] + run.stderr[-2000:]
