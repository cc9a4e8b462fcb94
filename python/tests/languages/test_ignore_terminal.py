"""An ignored terminal is lexed by longest match like any other: a mask never
admits a token that splits it early so that its tail starts another
terminal, on every mask road."""

import itertools
import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

PIECES = ["".join(p).encode() for n in (1, 2, 3) for p in itertools.product("abc", repeat=n)]
END = len(PIECES)
ROADS = {
    "default": {},
    "configuration": {"QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK": "1"},
    "no_mask_tokenizer": {"QUENLOR_DYNAMIC_EAGER_MASK_EXECUTION": "0"},
}
IGNORED = ["/[bc]+/", "/c+/", "/(bc)+/", "/[ab]c*/"]
OTHERS = ['/[c][a]/', '"a"', '/b[ab]/', '/ca+/', '"cb"']


def random_lark(rng):
    names = [f"T{i}" for i in range(len(OTHERS))]
    body = " ".join(rng.choice(names) for _ in range(rng.randint(1, 3)))
    lines = [f"start: ({body})+", f"W: {rng.choice(IGNORED)}", "%ignore W"]
    lines += [f"{n}: {t}" for n, t in zip(names, OTHERS)]
    return "\n".join(lines) + "\n"


def mask_set(state, words):
    state.fill_mask(words)
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    return set(np.flatnonzero(bits).tolist())


@pytest.mark.parametrize("road", sorted(ROADS))
def test_masks_equal_commit_with_a_greedy_ignored_terminal(monkeypatch, road):
    for name, value in ROADS[road].items():
        monkeypatch.setenv(name, value)
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    rng = random.Random(41)
    cases = ["start: TB\nTA: /[bc]+/\nTB: /[c][a]/\n%ignore TA\n"] + [random_lark(rng) for _ in range(20)]
    for source in cases:
        constraint = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
        state = constraint.start()
        words = np.zeros(constraint.mask_len(), np.int32)
        for _ in range(5):
            got = mask_set(state, words)
            assert got == tokens_allowed_by_commit(state, range(END), [END]), source
            choices = sorted(got - {END})
            if not choices:
                break
            state.commit_token(rng.choice(choices))
