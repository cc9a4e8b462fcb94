"""A run of "b"s that both `"b" s` and `s s "x"` read leaves the advance of
"c" or "x" a frontier whose frames branch at every level; its waves are run
one by one but united once at the end, in pairs. Everything a walk can see
(masks, acceptance, forced(), commit outcomes, a clone's own walk) and the
advance budget's refusals must read the same with
QUENLOR_DISABLE_NONDET_LADDER_WAVES, QUENLOR_DISABLE_NONDET_PAIRWISE_UNIONS
or QUENLOR_DISABLE_NONDET_UNSUBTRACTED_WAVES (read once per process, so each
setting runs in a child), with the dynamic mask cache off so that every mask
advances again."""

import json
import textwrap

from child_runs import run_json_child

WALKS = textwrap.dedent(
    r"""
    import json, random, sys
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

    PIECES = [b"b", b"c", b"x", b"bx", b"bc", b"cx", b"bbb", b"xc"]
    END = len(PIECES)
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    GRAMMARS = {
        "catalan": 'start: s\ns: "b" s "c" | "b" s | s s "x" | BIG\nBIG: /b{1,10}/',
        "catalan_b": 'start: s\ns: "b" s "c" | "b" s | s s "x" | "b"',
        # The closers tell which counts of BIG the advance kept.
        "counted_closers": 'start: s "x"\ns: "b" s "c" | "b" s | s s "x" | BIG\nBIG: /b{2,16}/',
        "closer_rules": 'start: s\ns: "b" s "c" | "b" s | s s "x" | s "c" s "x" | BIG\nBIG: /b{1,7}/',
    }

    def random_grammar(rng):
        extra = rng.sample(['s s "x"', 's s "c"', 's "x" s', '"b" s "x"', 's s s "x"', 's t'], rng.randint(1, 3))
        base = rng.choice(['BIG', '"b"', 'BIG | "b"'])
        return ('start: ' + rng.choice(['s', 's "x"', 's t']) + '\ns: "b" s "c" | "b" s | ' + ' | '.join(extra)
                + ' | ' + base + '\nt: "c" | "x" t\nBIG: /b{1,%d}/' % rng.randint(3, 14))

    def read(call):
        try:
            return call()
        except Exception as error:
            return ["raised", type(error).__name__, str(error)]

    def walk(state, rng, steps, run_to):
        seen = []
        run = 0
        for _ in range(steps):
            mask = read(lambda: np.flatnonzero(state.mask()).tolist())
            if mask and mask[0] == "raised":
                seen.append(mask)
                return seen
            choices = [t for t in mask if t != END]
            seen.append([mask, state.is_accepting(), read(lambda: state.forced()[:3])])
            if not choices:
                return seen
            plain = [t for t in choices if set(PIECES[t]) == {ord("b")}]
            # A deep run first, then closers and anything else.
            token = rng.choice(plain if plain and run < run_to and rng.random() < 0.85 else choices)
            if token in plain:
                run += len(PIECES[token])
            seen.append([token, read(lambda: state.commit_token(token))])
        return seen

    grammars = dict(GRAMMARS)
    for seed in range(int(sys.argv[1])):
        grammars["random%d" % seed] = random_grammar(random.Random(seed))
    out = {}
    for name, source in grammars.items():
        for road in ["FAST_BUILD", "DYNAMIC"]:
            made = (DynamicConstraint.from_lark(source, vocab) if road == "DYNAMIC" else
                    Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD))
            for run_to in [30, 64]:
                state = made.start()
                seen = [read(lambda: [state.commit_token(0) for _ in range(run_to // 2)] and None)]
                twin = state.clone() if road == "FAST_BUILD" else None
                seen += walk(state, random.Random(run_to + len(name)), run_to, run_to // 2)
                if twin is not None:
                    seen += ["twin"] + walk(twin, random.Random(run_to), 12, run_to // 2)
                out["%s/%s/%d" % (name, road, run_to)] = seen
    print(json.dumps(out))
    """
)

NO_CACHE = {"QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "1"}
OFF = {**NO_CACHE, "QUENLOR_DISABLE_NONDET_LADDER_WAVES": "1"}
# The batch's parts united one by one instead of in pairs.
FOLDED = {**NO_CACHE, "QUENLOR_DISABLE_NONDET_PAIRWISE_UNIONS": "1"}
# Every wave subtracts what earlier waves ran, one at a time.
SUBTRACTED = {**NO_CACHE, "QUENLOR_DISABLE_NONDET_UNSUBTRACTED_WAVES": "1"}


def test_ladder_waves_change_no_answer():
    on = run_json_child(WALKS, NO_CACHE, ["8"])
    for other in [OFF, FOLDED, SUBTRACTED]:
        assert run_json_child(WALKS, other, ["8"]) == on, other
    steps = [s for seen in on.values() for s in seen if isinstance(s, list) and len(s) == 3]
    assert any(s[1] for s in steps) and any(not s[1] for s in steps)
    assert "raised" not in json.dumps(on)


def test_budget_refusals_come_at_the_same_step():
    # Budgets that refuse some of the walks' masks or commits partway.
    for budget in ["9", "20", "45"]:
        limit = {"QUENLOR_GLR_MAX_ADVANCE_STEPS": budget}
        refused = run_json_child(WALKS, {**NO_CACHE, **limit}, ["3"])
        for other in [OFF, SUBTRACTED]:
            assert run_json_child(WALKS, {**other, **limit}, ["3"]) == refused, (budget, other)
        assert "QUENLOR_GLR_MAX_ADVANCE_STEPS" in json.dumps(refused), budget


DEEP = textwrap.dedent(
    r"""
    import json
    import numpy as np
    from quenlor import DynamicConstraint, Vocab

    vocab = Vocab.from_id_to_bytes({0: b"b", 1: b"c", 2: b"x"})
    made = DynamicConstraint.from_lark('start: s\ns: "b" s "c" | "b" s | s s "x" | BIG\nBIG: /b{1,300}/', vocab)
    state = made.start()
    for _ in range(700):
        state.commit_token(0)
    print(json.dumps(np.flatnonzero(state.mask()).tolist()))
    """
)


def test_a_deep_runs_batch_leaves_the_loops_successor():
    # After 700 "b"s the "c" advance batches hundreds of waves, whose parts
    # the masks of this grammar do not tell apart: the check runs every
    # advance again as the plain loop and panics on another successor.
    exact = {**NO_CACHE, "QUENLOR_ASSERT_NONDET_WAVES_EXACT": "1"}
    assert run_json_child(DEEP, exact) == [0, 1, 2]


# The "x" advance after a deep run: one tokenizer root's waves each lower the
# frontier by a frame or two and send on only stacks no wave ran before,
# hundreds of them, which the unsubtracted batches take. `budget` refuses it
# partway (None: the default budget).
DEEP_X = textwrap.dedent(
    r"""
    import json, sys
    import numpy as np
    from quenlor import DynamicConstraint, Vocab

    vocab = Vocab.from_id_to_bytes({0: b"b", 1: b"x", 2: b"c"})
    made = DynamicConstraint.from_lark('start: s\ns: "b" s "c" | "b" s | s s "x" | BIG\nBIG: /b{1,%s}/' % sys.argv[1],
                                      vocab)
    state = made.start()
    seen = [0]  # the "b"s committed, then what the closers read
    try:
        for _ in range(int(sys.argv[2])):
            state.commit_token(0)
            seen[0] += 1
        for token in [1, 0, 1, 2]:
            seen.append(np.flatnonzero(state.mask()).tolist())
            state.commit_token(token)
            seen.append(state.is_accepting())
    except Exception as error:
        seen.append([type(error).__name__, str(error)])
    print(json.dumps(seen))
    """
)


def test_deep_x_advances_leave_the_loops_successor_and_refusals():
    # The check runs every advance again as the plain loop and panics on
    # another successor or another count of waves charged.
    exact = {**NO_CACHE, "QUENLOR_ASSERT_NONDET_WAVES_EXACT": "1"}
    for big, run in [("300", "500"), ("7", "200")]:
        on = run_json_child(DEEP_X, exact, [big, run])
        assert run_json_child(DEEP_X, SUBTRACTED, [big, run]) == on, (big, run)
        assert on[:2] == [int(run), [0, 1, 2]], (big, run)
    # Budgets that refuse one of the "b" commits, whose advances are batched
    # too, partway through its waves: the same commit refuses.
    for budget in ["60", "150"]:
        limit = {"QUENLOR_GLR_MAX_ADVANCE_STEPS": budget}
        refused = run_json_child(DEEP_X, {**exact, **limit}, ["300", "500"])
        assert run_json_child(DEEP_X, {**SUBTRACTED, **limit}, ["300", "500"]) == refused, budget
        assert 0 < refused[0] < 500 and "QUENLOR_GLR_MAX_ADVANCE_STEPS" in json.dumps(refused), budget


# A few "b"s of `s s s "x"` give an advance whose later waves send on stacks
# run before the unsubtracted batch began, though never two of the batch's
# own frontiers meet: a batch that kept them would run those stacks again
# and charge waves the loop's subtraction saves.
CUBIC = textwrap.dedent(
    r"""
    import json, sys
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

    vocab = Vocab.from_id_to_bytes({0: b"b", 1: b"c", 2: b"x"})
    source = 'start: s\ns: "b" s "c" | "b" s | s s s "x" | BIG | "b"\nBIG: /b{1,8}/'
    out = {}
    for road in ["FAST_BUILD", "DYNAMIC"]:
        made = (DynamicConstraint.from_lark(source, vocab) if road == "DYNAMIC" else
                Grammar.from_lark(source).compile(vocab, end_tokens=[3], optimization=Optimization.FAST_BUILD))
        state = made.start()
        for _ in range(12):
            state.commit_token(0)
        seen = [np.flatnonzero(state.mask()).tolist()]
        for token in [2, 2, 1]:
            state.commit_token(token)
            seen += [np.flatnonzero(state.mask()).tolist(), state.is_accepting()]
        out[road] = seen
    print(json.dumps(out))
    """
)


def test_batches_meeting_stacks_run_before_them_leave_the_loops_waves():
    exact = {**NO_CACHE, "QUENLOR_ASSERT_NONDET_WAVES_EXACT": "1"}
    on = run_json_child(CUBIC, exact)
    assert run_json_child(CUBIC, SUBTRACTED) == on
    assert on["FAST_BUILD"][0] == [0, 1, 2, 3] and on["DYNAMIC"][0] == [0, 1, 2]
