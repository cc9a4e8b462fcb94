"""A template parser's set admission matches each class of identical terminal
domains once: many keywords in one grammar position share a domain, two closers
whose admission depends on the stack below do not. The masks, acceptance and commit
outcomes along random walks are the same with the classes off, the same as
FAST_BUILD's, and the mask is what committing each token allows."""

import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

WORDS = ["ab", "aba", "abx", "ax", "axa", "b", "ba", "bab", "bx", "x", "xa", "xab", "xx", "xxb"]
GRAMMARS = {
    # Every keyword in one position, beside an identifier.
    "one-position": "root ::= (" + " | ".join(f"K{i}" for i in range(len(WORDS))) + " | ID)+\n"
                    + "".join(f'K{i} ::= "{w}"\n' for i, w in enumerate(WORDS)) + "ID ::= [abx] [abx]*\n",
    # Which bracket closes a word depends on the stack below the word's
    # reduction: the closers' domains differ, the words' are one class.
    "brackets": "start: x+\nx: \"(\" x \")\" | \"[\" x \"]\" | " + " | ".join(f'"{w}"' for w in WORDS) + "\n",
}
PIECES = [w.encode() for w in WORDS] + [b"abab", b"axab", b"xxa", b"ab)", b"x]", b")(", b"](", b"(ab", b"[x",
                                        b"ba)[", b"xab]"]


def observe(state):
    return np.flatnonzero(state.mask()).tolist(), state.is_accepting()


@pytest.mark.parametrize("name", sorted(GRAMMARS))
def test_domain_classes_change_no_answer(name, monkeypatch):
    items = {i: bytes([i]) for i in range(256)} | {256 + i: p for i, p in enumerate(PIECES)}
    vocab = Vocab.from_id_to_bytes(items)
    end = [len(items)]
    source = GRAMMARS[name]
    make = Grammar.from_lark if name == "brackets" else Grammar.from_ebnf
    fast = make(source).compile(vocab, end_tokens=end, optimization=Optimization.FAST_BUILD)
    classed = make(source).compile(vocab, end_tokens=end, optimization=Optimization.BALANCED)
    monkeypatch.setenv("QUENLOR_DISABLE_TEMPLATE_DOMAIN_CLASSES", "1")
    plain = make(source).compile(vocab, end_tokens=end, optimization=Optimization.BALANCED)
    probe = sorted(set(range(256, len(items))) | {ord(c) for c in "abx()[] "})
    rng = random.Random(5)
    steps = 0
    for _ in range(6):
        states = [c.start() for c in (fast, classed, plain)]
        for _ in range(8):
            seen = [observe(s) for s in states]
            assert seen[1] == seen[0] and seen[2] == seen[0]
            allowed = set(seen[0][0]) & set(probe)
            assert allowed == tokens_allowed_by_commit(states[1], probe)
            choices = sorted(allowed - set(end))
            if not choices:
                break
            token = rng.choice(choices)
            for s in states:
                s.commit_token(token)
            steps += 1
    assert steps > 20
