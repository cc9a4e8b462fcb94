"""A terminal intersecting two large operands compiles, on the dynamic road,
into a product whose transitions stay by class in the runtime tokenizer; its
masks must still equal committing each token."""

import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

# 1000 x at least 1000 pair cells; the optional tails keep both operands
# materialized automata, so the product takes the dense road.
SOURCE = 'start s; t BIG ::= /[a-c]{0,999}c?/ & /(a|bc){0,999}[ab]?/; nt s ::= BIG ";";'
TOKENS = [b"a", b"b", b"c", b";", b"ab", b"bc", b"ca", b"cc", b"abc", b"bca", b"bcbc", b"a;", b"c;", b"x"]
END = len(TOKENS)
VOCAB = Vocab.from_id_to_bytes(dict(enumerate(TOKENS)))


def mask_set(state):
    words = np.zeros((END + 32) // 32, np.int32)
    state.fill_mask(words)
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    return set(np.flatnonzero(bits[: END + 1]).tolist())


@pytest.fixture(scope="module")
def compiled():
    return Grammar.from_qlor(SOURCE).compile(VOCAB, end_tokens=[END], optimization=Optimization.FAST_BUILD)


def test_product_stays_in_a_segment(monkeypatch, capfd):
    # A configured lexer (singletons, adaptive) takes the plain partitioned road.
    for name in ("QUENLOR_LEXER_SINGLETONS", "QUENLOR_LEXER_ADAPTIVE", "QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QUENLOR_PROFILE_TOKENIZER_TIMING", "1")
    Grammar.from_qlor(SOURCE).compile(VOCAB, end_tokens=[END], optimization=Optimization.FAST_BUILD)
    err = capfd.readouterr().err
    line = next(l for l in err.splitlines() if "dense_binary_intersection" in l)
    assert "pair_cells=" in line and " compressed=true " in line, line
    cells = int(line.split("pair_cells=")[1].split()[0])
    assert cells >= 1_000_000


@pytest.mark.parametrize("seed", range(4))
def test_masks_equal_trial_commits(compiled, seed):
    rng = random.Random(seed)
    state = compiled.start()
    for step in range(40):
        expected = tokens_allowed_by_commit(state, range(END), [END])
        assert mask_set(state) == expected, step
        body = sorted(expected - {END})
        if not body or (step > 30 and 3 in body):
            break
        state.commit_token(rng.choice(body))
    # Long words reach deep into the product: a mask after 600 bytes.
    state = compiled.start()
    state.commit_bytes(b"bc" * 300)
    assert mask_set(state) == tokens_allowed_by_commit(state, range(END), [END])
