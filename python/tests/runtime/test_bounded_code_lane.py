"""A pattern intersected with a delimited bounded repeat runs on the residual
road with a bounded-code oracle; its masks must equal committing each token,
deep into the repeat and at its bound."""

import random

import numpy as np
import pytest

from quenlor import Constraint, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit
from test_load import assert_same_walks

TOKENS = [b'"', b"a", b"ab", b"abc", b"@", b"@b", b"c@d", b".", b"x" * 25, b"q" * 40, b'a"', b'"a', b"..",
          b'b"', b"7", b"@@"]
ITEMS = dict(enumerate(TOKENS))
VOCAB = Vocab.from_id_to_bytes(ITEMS)


def source(maximum):
    return f'start s; t X ::= /"[a-z@.]{{0,{maximum}}}"/ & /"[a-z]+@[a-z]+"/; nt s ::= X;'


def compile_fast(maximum):
    return Grammar.from_qlor(source(maximum)).compile(VOCAB, optimization=Optimization.FAST_BUILD)


def allowed(state):
    return set(np.flatnonzero(state.mask()).tolist())


def test_giant_takes_the_residual_road_with_an_oracle(monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    monkeypatch.setenv("QUENLOR_PROFILE_DYNAMIC_RESIDUAL", "1")
    compile_fast(5000)
    err = capfd.readouterr().err
    assert "[quenlor/profile][dynamic_tokenizer] path=hybrid_virtual_residuals " in err
    assert "oracle=true" in err
    assert "[quenlor/profile][bounded_code_oracle] " in err


def test_below_the_giant_bound_the_terminal_is_probed(monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    compile_fast(3000)
    err = capfd.readouterr().err
    assert ("path=hybrid_virtual_residuals " in err) or ("path=bounded_code_probe_rejected fallback=ordinary" in err)


@pytest.mark.parametrize("maximum", [5000, 3000])
def test_masks_match_trial_commits_up_to_the_bound(maximum):
    state = compile_fast(maximum).start()
    rng = random.Random(maximum)
    length = 0
    for step in range(400):
        expected = tokens_allowed_by_commit(state, ITEMS)
        assert allowed(state) == expected, (step, length)
        if not expected:
            break
        # Long filler tokens first, so the walk reaches the bound.
        longest = sorted(expected, key=lambda t: (-len(ITEMS[t]), t))
        choice = rng.choice(longest[:2]) if length < maximum - 60 else rng.choice(sorted(expected))
        state.commit_token(choice)
        length += len(ITEMS[choice])
    assert length > maximum - 100



# Bounds of 2^63 and past it: the oracle reaches a count through its binary
# digits, and the top digit is the 64th power. Below a few thousand bytes
# such a terminal reads as the 5000 bound does, on every road and after a
# save and load.
@pytest.mark.parametrize("road", [Optimization.AUTO, Optimization.FAST_BUILD, Optimization.FAST_RUNTIME,
                                  Optimization.BALANCED])
def test_bounds_with_the_top_bit_set_mask_as_a_smaller_bound(road):
    small = Grammar.from_qlor(source(5000)).compile(VOCAB, optimization=road)
    for maximum in (2**63, 2**63 + 5000, 2**64 - 2):
        big = Grammar.from_qlor(source(maximum)).compile(VOCAB, optimization=road)
        for constraint in (big, Constraint.load(big.save(), VOCAB)):
            assert_same_walks(small, constraint, ITEMS, seed=maximum, walks=3, steps=40)
