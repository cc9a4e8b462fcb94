"""A unit repeat's count states are classed for the disallow records in
closed form, whatever the bound; QUENLOR_DISABLE_UNIT_REPEAT_RECORD_CLASSES
(read as each constraint is compiled or loaded) classes them by
reading their transitions, which gives up past a budget and keeps every
count apart. Both give the same masks, acceptance, commit results and forced
tokens as each other and as the brute-force reference, on counters around
that budget: bounds near both ends, a body byte class beside other
terminals, and a multi-byte UTF-8 body (not a unit repeat: the same road
either way). Each child's road shows in its stacks: past that budget the
reading road keeps one stack level per cut of the favoured run."""

import textwrap

import pytest

from child_runs import run_json_child

OFF = {"QUENLOR_DISABLE_UNIT_REPEAT_RECORD_CLASSES": "1"}

WALK = textwrap.dedent(
    r"""
    import json, random, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab, _internal
    from reference import answer, tokens_allowed_by_commit

    ITEMS = {0: b"a", 1: b"b", 2: b"x", 3: b"c", 4: b"ab", 5: b"bb", 6: b"bx", 7: b"b" * 9, 8: "\u03b1".encode(),
             9: "\u03b1\u03b2".encode(), 10: b"bc"}
    END = 11
    LARGE = 'start: "b" start KW | "b" ID "b" | BIG "b"\nID: /(?:[ab]){1,}/\nKW: "ab"\nBIG: /COUNTER/'
    NESTED = 'start: "b" start "c" | BIG "x"\nBIG: /COUNTER/'
    source = (LARGE if sys.argv[1] == "large" else NESTED).replace("COUNTER", sys.argv[2])
    favoured = 8 if "\u03b1" in sys.argv[2] else 1
    out = {}
    for road in ("AUTO", "FAST_BUILD"):
        made = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[END],
                                                 optimization=getattr(Optimization, road))
        rng = random.Random(len(source))
        state = made.start()
        trace = [answer(lambda: state.commit_token(favoured)) for _ in range(int(sys.argv[3]))]
        upper = _internal.parser_upper_node_count(state)
        brute = True
        back = state.clone()
        for step in range(int(sys.argv[4])):
            allowed = answer(lambda: np.flatnonzero(state.mask(64)).tolist())
            trace.append([allowed, state.is_accepting(), state.is_rejected()])
            if step % 23 == 4:
                brute = brute and set(allowed) == tokens_allowed_by_commit(state, sorted(ITEMS), [END])
            if step % 31 == 9:
                trace.append(answer(state.forced))
            if step % 37 == 20:
                state = state.clone()
            if step % 41 == 0:
                back = state.clone()
            body = [t for t in allowed if t != END]
            if not body:
                # A dead end: on from the last clone kept, which moves on.
                state, back = back, back.clone()
                continue
            if step % 19 == 13:
                token = rng.choice(sorted(ITEMS))
            elif favoured in body and rng.random() < 0.8:
                token = favoured
            else:
                token = rng.choice(body)
            trace.append([token, answer(lambda: state.commit_token(token))])
        out[road] = {"trace": trace, "brute": brute, "upper": upper}
    print(json.dumps(out))
    """
)

# (grammar, counter, favoured tokens first, steps then, whether reading every
# transition keeps the counts apart): body bytes x max just under and over
# the reading road's budget, bounds {1,K}, {0,K}, {K,K} and a min past the
# favoured run, a wide byte class, and UTF-8.
CASES = [
    ("large", "[ab]{1,8193}", 150, 100, False),
    ("large", "[ab]{1,8200}", 150, 100, True),
    ("large", "[abx]{1,5461}", 120, 100, False),
    ("large", "[abx]{1,5470}", 120, 100, True),
    ("large", "[a-z]{1,4095}", 120, 80, False),
    ("large", "[a-z]{1,4096}", 120, 80, True),
    ("nested", "[a-z]{1,20000}", 150, 100, True),
    ("nested", "[ab]{3,8200}", 150, 100, True),
    ("nested", "[ab]{4096,4096}", 150, 100, False),
    ("nested", "[ab]{0,8200}", 150, 100, True),
    ("nested", "[\u03b1\u03b2]{1,5000}", 150, 100, False),
]


@pytest.mark.parametrize("grammar,counter,straight,steps,apart", CASES, ids=[c[1] for c in CASES])
def test_walks_read_the_same_with_counts_classed_either_way(grammar, counter, straight, steps, apart):
    args = [grammar, counter, str(straight), str(steps)]
    closed = run_json_child(WALK, args=args)
    read = run_json_child(WALK, OFF, args=args)
    # The stacks of the favoured run's cuts share one level on the closed
    # form; reading every transition past its budget keeps a level per cut.
    for road in ("AUTO", "FAST_BUILD"):
        assert closed[road].pop("upper") <= 1
        assert (read[road].pop("upper") > 1) == apart
    assert closed == read
    assert closed["AUTO"]["trace"] == closed["FAST_BUILD"]["trace"]
    assert closed["AUTO"]["brute"] and closed["FAST_BUILD"]["brute"]


TOGGLED = textwrap.dedent(
    r"""
    import json, os
    from quenlor import Constraint, Grammar, Optimization, Vocab, _internal

    ITEMS = {0: b"a", 1: b"b", 2: b"x", 3: b"ab"}
    SOURCE = 'start: "b" start KW | "b" ID "b" | BIG "b"\nID: /(?:[ab]){1,}/\nKW: "ab"\nBIG: /[ab]{1,8200}/'
    vocab = Vocab.from_id_to_bytes(ITEMS)

    def upper(made):
        state = made.start()
        for _ in range(150):
            state.commit_token(1)
        return _internal.parser_upper_node_count(state)

    def switched(on, make):
        if on:
            os.environ["QUENLOR_DISABLE_UNIT_REPEAT_RECORD_CLASSES"] = "1"
        else:
            os.environ.pop("QUENLOR_DISABLE_UNIT_REPEAT_RECORD_CLASSES", None)
        return make()

    out = {}
    for road in ("AUTO", "FAST_BUILD"):
        compile = lambda: Grammar.from_lark(SOURCE).compile(vocab, optimization=getattr(Optimization, road))
        closed = switched(False, compile)
        read = switched(True, compile)
        saved = closed.save()
        # Each constraint keeps the road it was made with, whatever the
        # switch says when its states commit; a load reads the switch anew.
        out[road] = [upper(closed), upper(read), upper(switched(True, lambda: Constraint.load(saved))),
                     upper(switched(False, compile))]
    print(json.dumps(out))
    """
)


def test_the_switch_is_read_per_compile_and_load():
    roads = run_json_child(TOGGLED)
    for road, (closed, read, loaded_read, closed_again) in roads.items():
        assert closed <= 1 and closed_again <= 1, road
        assert read > 1 and loaded_read > 1, road
