"""A commit's fold of a counted terminal's per-count graphs keeps, scan after
scan, a sliding window's unions; QUENLOR_DISABLE_FOLD_FRONT_REUSE, read
where a state starts, makes each new front unite all its nodes again
instead of taking the unions the last front kept. Both must give the same
masks, acceptance and forced tokens on runs whose window slides
through many new fronts, and on the closers that tell their readings apart."""

import os

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab

SWITCH = "QUENLOR_DISABLE_FOLD_FRONT_REUSE"
ITEMS = {0: b"!", 1: b"c", 2: b"cc", 3: b"b", 4: b"bc", 5: b"bbbb", 6: b"x", 7: b"bx"}
END = 8
GRAMMARS = [
    'start: s\ns: "b" s "c" | "b" s | s s "x" | BIG\nBIG: /b{1,60}/',
    # Each count is its own reading: how many "c"s close the run tells
    # which counts the fold kept.
    'start: s\ns: "b" s "c" | BIG\nBIG: /b{1,90}/',
]


def started(constraint, reuse):
    saved = os.environ.get(SWITCH)
    try:
        if reuse:
            os.environ.pop(SWITCH, None)
        else:
            os.environ[SWITCH] = "1"
        return constraint.start()
    finally:
        if saved is None:
            os.environ.pop(SWITCH, None)
        else:
            os.environ[SWITCH] = saved


def observe(state):
    return tuple(np.flatnonzero(state.mask()).tolist()), state.is_accepting(), state.is_rejected()


@pytest.mark.parametrize("road", ["AUTO", "FAST_RUNTIME", "FAST_BUILD"])
@pytest.mark.parametrize("source", GRAMMARS, ids=["catalan", "closers"])
def test_runs_and_closers_match_the_fold_anew(source, road):
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[END],
                                                   optimization=getattr(Optimization, road))
    reused, anew = started(constraint, True), started(constraint, False)
    for step in range(250):
        reused.commit_token(3)
        anew.commit_token(3)
        if step % 37 == 0 or step >= 245:
            assert observe(reused) == observe(anew), step
    assert reused.forced() == anew.forced()
    # Closing token by token reads off how many openers each reading left.
    for closer in (1, 6, 2, 4, 7):
        a, b = reused.clone(), anew.clone()
        for _ in range(260):
            allowed = observe(a)
            assert allowed == observe(b), closer
            if closer not in allowed[0]:
                break
            a.commit_token(closer)
            b.commit_token(closer)
        assert observe(a) == observe(b), closer
