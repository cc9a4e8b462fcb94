"""Lark grammars whose parser rules are right-linear compile through one
automaton (the whole grammar, or one start alternative); masks, acceptance
and forced tokens must equal those of the uncompressed grammar and of
committing each token on a clone."""

import os
import random
import subprocess
import sys

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

FAST = Optimization.FAST_BUILD
DISABLE = "QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION"
END = 40


def chain_rules(prefix, count, first):
    """`count` mutually recursive right-linear rules (never inlined as macros)."""
    names = [first] + [f"{prefix}{i}" for i in range(1, count)]
    rules = []
    for i, name in enumerate(names):
        step, jump = names[(i + 1) % count], names[(3 * i + 1) % count]
        rules.append(f'{name}: "a" {step} | "b" {jump} | "c" | "d" "a" {name}')
    return "\n".join(rules) + "\n"


FULL = chain_rules("r", 40, "start")
# The second start alternative reaches 32 nonterminals; `nest` is not
# right-linear, so only that alternative compresses.
PARTIAL = 'start: nest | "x" c0\nnest: "(" nest ")" | "n"\n' + chain_rules("c", 32, "c0")

ITEMS = {i: t for i, t in enumerate([b"a", b"b", b"c", b"d", b"ab", b"ca", b"bc", b"abc", b"da", b"cc",
                                     b"(", b")", b"n", b"x", b"xa", b"(n", b"))"])}
VOCAB = Vocab.from_id_to_bytes(ITEMS)


def compile_lark(source, monkeypatch, compressed):
    with monkeypatch.context() as m:
        if compressed:
            m.delenv(DISABLE, raising=False)
        else:
            m.setenv(DISABLE, "1")
        return Grammar.from_lark(source).compile(VOCAB, end_tokens=[END], optimization=FAST)


def allowed(state):
    return set(np.flatnonzero(state.mask()).tolist())


@pytest.mark.parametrize("source", [FULL, PARTIAL], ids=["full", "partial"])
def test_compressed_grammar_behaves_like_the_uncompressed_one(source, monkeypatch):
    compressed = compile_lark(source, monkeypatch, True)
    plain = compile_lark(source, monkeypatch, False)
    rng = random.Random(29)
    for _ in range(12):
        a, b = compressed.start(), plain.start()
        for _ in range(rng.randint(1, 14)):
            expected = tokens_allowed_by_commit(a, list(ITEMS), [END])
            assert allowed(a) == expected
            assert allowed(b) == expected
            assert a.is_accepting() == b.is_accepting()
            assert a.forced() == b.forced()
            body = sorted(expected - {END})
            if not body:
                break
            token = rng.choice(body)
            a.commit_token(token)
            b.commit_token(token)
        assert a.is_accepting() == b.is_accepting()


PROFILE_CHILD = """
import sys
from quenlor import Grammar, Optimization, Vocab
vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"d", 4: b"(", 5: b")", 6: b"n", 7: b"x"})
Grammar.from_lark(sys.argv[1]).compile(vocab, end_tokens=[9], optimization=Optimization.FAST_BUILD)
"""


def profile_compile(source, **extra):
    env = {k: v for k, v in os.environ.items() if k != DISABLE}
    env.update({"QUENLOR_PROFILE_COMPILE": "1", **extra})
    run = subprocess.run([sys.executable, "-c", PROFILE_CHILD, source], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stderr


def test_profile_shows_the_direct_regular_table():
    err = profile_compile(FULL)
    assert "[quenlor/profile][right_linear_compression] selected=true input_rules=40 parser_rules=40" in err
    assert "construction=DirectRegular" in err
    disabled = profile_compile(FULL, **{DISABLE: "true"})
    assert "right_linear_compression" not in disabled
    assert "construction=DirectRegular" not in disabled


def test_profile_shows_partial_compression():
    err = profile_compile(PARTIAL)
    assert "[quenlor/profile][right_linear_partial_compression] selected=true compressed_rules=32" in err
