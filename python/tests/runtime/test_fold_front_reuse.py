"""A commit's fold of a counted terminal's per-count graphs keeps, scan after
scan, a sliding window's unions; QUENLOR_DISABLE_FOLD_FRONT_REUSE, read
where a state starts, makes each new front unite all its nodes again
instead of taking the unions the last front kept, and
QUENLOR_DISABLE_FOLD_FRONT_SPREAD makes such a front's unions all at once
instead of a few a scan, and QUENLOR_DISABLE_FOLD_NEW_FRONT_SPREAD makes a
front built anew unite all its blocks at once instead of leaving them to
wait; QUENLOR_DISABLE_FOLD_JOIN_NEW_FRONTS makes a front rebuilt from a
front built anew unite that front's nodes anew instead of joining its
unions, and QUENLOR_DISABLE_FOLD_BACK_BY_DEPTH meets a back's nodes one by
one while the back is the shorter side. Each must give the masks,
acceptance and forced
tokens of the default on runs whose window slides through many new
fronts, and on the closers that tell their readings apart."""

import os

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab

SWITCHES = ["QUENLOR_DISABLE_FOLD_FRONT_REUSE", "QUENLOR_DISABLE_FOLD_FRONT_SPREAD",
            "QUENLOR_DISABLE_FOLD_NEW_FRONT_SPREAD", "QUENLOR_DISABLE_FOLD_JOIN_NEW_FRONTS",
            "QUENLOR_DISABLE_FOLD_BACK_BY_DEPTH"]
ITEMS = {0: b"!", 1: b"c", 2: b"cc", 3: b"b", 4: b"bc", 5: b"bbbb", 6: b"x", 7: b"bx"}
END = 8
GRAMMARS = [
    'start: s\ns: "b" s "c" | "b" s | s s "x" | BIG\nBIG: /b{1,60}/',
    # Each count is its own reading: how many "c"s close the run tells
    # which counts the fold kept.
    'start: s\ns: "b" s "c" | BIG\nBIG: /b{1,90}/',
]


def started(constraint, *switches):
    saved = {name: os.environ.pop(name, None) for name in SWITCHES}
    try:
        for switch in switches:
            os.environ[switch] = "1"
        return constraint.start()
    finally:
        for name, value in saved.items():
            os.environ.pop(name, None)
            if value is not None:
                os.environ[name] = value


def observe(state):
    return tuple(np.flatnonzero(state.mask()).tolist()), state.is_accepting(), state.is_rejected()


@pytest.mark.parametrize("switch", SWITCHES, ids=["anew", "at_once", "new_at_once", "join_new_anew",
                                                        "back_by_count"])
@pytest.mark.parametrize("road", ["AUTO", "FAST_RUNTIME", "FAST_BUILD"])
@pytest.mark.parametrize("source", GRAMMARS, ids=["catalan", "closers"])
def test_runs_and_closers_match_the_fold_under_each_switch(source, road, switch):
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[END],
                                                   optimization=getattr(Optimization, road))
    reused, anew = started(constraint), started(constraint, switch)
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


# Against each spread turned off: a rebuilt front's waiting unions; the
# first front's (built anew at the bound) waiting blocks; the second front
# (rebuilt from the first) joining the first's unions; every front's, each
# built anew without the last front's unions. And the back met whole
# against node by node.
SPREADS = [((), ("QUENLOR_DISABLE_FOLD_FRONT_SPREAD",)),
           ((), ("QUENLOR_DISABLE_FOLD_NEW_FRONT_SPREAD",)),
           ((), ("QUENLOR_DISABLE_FOLD_JOIN_NEW_FRONTS",)),
           ((), ("QUENLOR_DISABLE_FOLD_BACK_BY_DEPTH",)),
           (("QUENLOR_DISABLE_FOLD_FRONT_REUSE",),
            ("QUENLOR_DISABLE_FOLD_FRONT_REUSE", "QUENLOR_DISABLE_FOLD_NEW_FRONT_SPREAD"))]


# A window of 300 counts: each front's rest holds several blocks that wait
# for later scans, and the window slides into them before they are all
# made. And openers that may stay open: every count's stacks fold into one
# window, whose second front is rebuilt from the first, built anew at the
# bound. A union made wrong drops or adds counts, which only closing the
# run from a clone taken at that scan reads off.
CLOSED_RUNS = [('start: s\ns: "b" s "c" | BIG\nBIG: /b{1,300}/', 640),
               ('start: s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,60}/', 200)]


@pytest.mark.parametrize("spread_switches, at_once_switches", SPREADS, ids=["rebuilt", "new", "join_new", "back_by_depth",
                                                                                  "every_new"])
@pytest.mark.parametrize("road", ["AUTO", "FAST_RUNTIME"])
@pytest.mark.parametrize("source, steps", CLOSED_RUNS, ids=["closers", "openers"])
def test_a_run_closed_while_a_fronts_unions_wait_matches_them_made_at_once(source, steps, road, spread_switches,
                                                                           at_once_switches):
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[END],
                                                   optimization=getattr(Optimization, road))
    spread, at_once = started(constraint, *spread_switches), started(constraint, *at_once_switches)
    for step in range(steps):
        spread.commit_token(3)
        at_once.commit_token(3)
        if step % 5:
            continue
        # The clones go on from the unions still waiting before they close.
        a, b = spread.clone(), at_once.clone()
        for _ in range(step % 4):
            a.commit_token(3)
            b.commit_token(3)
        for closed in range(step + 7):
            allowed = observe(a)
            assert allowed == observe(b), (step, closed)
            if 1 not in allowed[0]:
                break
            a.commit_token(1)
            b.commit_token(1)
