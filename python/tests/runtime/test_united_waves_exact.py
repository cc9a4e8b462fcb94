"""Ambiguous grammars whose general advances run a wave per level of a deep
run, lexed from Lark source as the dynamic engine and FAST_BUILD lex them
(a counted terminal makes every level of the run branch): with
QUENLOR_ASSERT_NONDET_WAVES_EXACT every general advance is run again as the
plain wave loop, and any road that unites waves must leave the same graph
and charge the same waves, or refuse where the loop refuses. The switch is
read once per process, so each setting runs in a child."""

import json
import textwrap

from child_runs import run_json_child

WALK = textwrap.dedent(
    r"""
    import json, random, sys
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

    PIECES = [b"b", b"c", b"x", b"bx", b"bb", b"cc", b"bc", b"ba"]
    COUNTED = "\nBIG: /b{1,%d}/"
    # name: the grammar's rules over s; each reads a run of "b"s that later
    # closers pair up in many ways.
    CASES = {
        "catalan": ('s: "b" s "c" | "b" s | s s "x" | BIG', 10),
        "catalan_short": ('s: "b" s "c" | "b" s | s s "x" | BIG', 3),
        "unit": ('s: "b" s "c" | "b" s | s s "x" | "b"', 0),
        "three_tops": ('s: "b" s "c" | "b" s | s s "x" | s s s "c" | BIG', 6),
        # s s reduces stacks of every height: later waves meet stacks run
        # before.
        "doubling": ('s: s s | "b" s "c" | "b" s | BIG', 5),
        "closer_pairs": ('s: "b" s "c" "c" | "b" s | s "x" s | BIG', 8),
        # Each level's wave also sends on stacks the run's next level does
        # not hold: a batch ends after its first wave.
        "two_prefixes": ('s: u s | "b" s "c" | s s s "x" | "b" s "x" | s s "c" | BIG\nu: "b" | "b" "a"', 14),
    }
    ROADS = ["FAST_BUILD", "DYN"]
    depth = int(sys.argv[1])

    def constraint(road, source, vocab):
        if road == "DYN":
            return DynamicConstraint.from_lark(source, vocab)
        return Grammar.from_lark(source).compile(vocab, end_tokens=[len(PIECES)], optimization=Optimization.FAST_BUILD)

    def outcome(call):
        try:
            return call()
        except BaseException as error:  # a failed check is a panic
            if isinstance(error, KeyboardInterrupt):
                raise
            return {"error": f"{type(error).__name__}: {error}"}

    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    out = {}
    for name, (rules, count) in CASES.items():
        source = "start: s\n" + rules + (COUNTED % count if count else "")
        for road in ROADS:
            made = constraint(road, source, vocab)
            walk = random.Random(depth + len(name))
            state = made.start()
            trace = []
            for step in range(depth + depth // 2):
                allowed = outcome(lambda: np.flatnonzero(state.mask()).tolist())
                trace.append(allowed)
                body = [t for t in allowed if t < len(PIECES)] if isinstance(allowed, list) else []
                if not body:
                    break
                # A deep run of "b"s first, then mostly closers.
                runs = [t for t in body if not PIECES[t].strip(b"b")]
                closers = [t for t in body if t not in runs] or body
                token = walk.choice(runs if runs and step < depth else closers)
                trace.append([token, outcome(lambda: state.commit_token(token))])
                if isinstance(trace[-1][1], dict):
                    break
            out[f"{name}/{road}"] = trace
    print(json.dumps(out))
    """
)

CHECKED = {"QUENLOR_ASSERT_NONDET_WAVES_EXACT": "1", "QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "1"}


def run(extra, depth):
    return run_json_child(WALK, extra, [str(depth)])


def test_united_waves_match_the_loop_along_deep_walks():
    checked = run(CHECKED, 60)
    text = json.dumps(checked)
    assert "error" not in text, [k for k, v in checked.items() if "error" in json.dumps(v)]
    # The check changes no answer.
    assert run({"QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "1"}, 60) == checked
    # The walks go deep and then close: some masks offer only closers.
    assert all(len(trace) > 60 for trace in checked.values()), {k: len(v) for k, v in checked.items()}


def test_budget_refusals_match_the_loop():
    # Budgets the waves of a deep run exhaust midway: a united road must
    # refuse at the same wave, with the loop's message.
    for budget in ["9", "20", "45"]:
        limited = {**CHECKED, "QUENLOR_GLR_MAX_ADVANCE_STEPS": budget}
        text = json.dumps(run(limited, 40))
        assert "QUENLOR_GLR_MAX_ADVANCE_STEPS" in text, budget
        assert "united waves" not in text, budget
