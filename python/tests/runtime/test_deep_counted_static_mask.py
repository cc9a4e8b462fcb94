"""The static mask walk over deep ambiguous runs beside a counted terminal:
each count of BIG is a root of its own, one accumulator over stacks as deep
as the run, and the run's own stacks alternate between a few accumulators
level by level. The walk keeps such graphs apart in its queue
(QUENLOR_DISABLE_MASK_QUEUE_APART_INTERFACES unites them, as before; read
once per process, so each setting runs in a child). Masks, acceptance and
commit outcomes read the same either way, as FAST_BUILD's and, at small
depths, as the brute-force reference's."""

import json
import textwrap

from child_runs import run_json_child

OFF = {"QUENLOR_DISABLE_MASK_QUEUE_APART_INTERFACES": "1"}

# Walks that build "b" runs past the depth the queue keeps graphs apart at
# (64 levels), then close them at random.
WALK = textwrap.dedent(
    r"""
    import json, random, sys
    from quenlor import Grammar, Optimization, Vocab
    from reference import answer, random_walk

    PIECES = [b"!", b"c", b"cc", b"c" * 16, b"b", b"bc", b"bbbb", b"b" * 40 + b"c", b"x"]
    CASES = {
        "counted": 'start: s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,300}/',
        "counted_short": 'start: s "!" | s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,12}/',
        "two_counts": 'start: s\ns: "b" s "c" | "b" s "!" | "b" s | BIG | X\nBIG: /b{2,90}/\nX: /b{1,70}x/',
        "plain": 'start: "b" start "c" | "b" start | "!"',
        "left": 'start: s "c"*\ns: "b" s | "b" s "cc" | l\nl: l "b" | "!" | BIG\nBIG: /b{1,100}/',
    }
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    END = len(PIECES)
    out = {}
    for name, source in CASES.items():
        for road in sys.argv[1:]:
            made = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=getattr(Optimization, road))
            for depth in [3, 9, 70, 130]:
                state = made.start()
                trace = [answer(lambda: state.commit_token(4)) for _ in range(depth)]
                trace += random_walk(state, random.Random(depth * 31 + len(name)), END, 24,
                                     check=road == "FAST_BUILD" and depth <= 9)
                out[f"{name}/{road}/{depth}"] = trace
    print(json.dumps(out))
    """
)

# One run at depths users reach: the mask after n "b"s, then while "c"s
# close it.
DEEP = textwrap.dedent(
    r"""
    import json, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab

    pieces = [b"!", b"c", b"cc", b"c" * 16, b"b", b"bc", b"bbbb"]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    source = 'start: s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,300}/'
    depths = [int(d) for d in sys.argv[2:]]
    out = {}
    for road in sys.argv[1].split(","):
        made = Grammar.from_lark(source).compile(vocab, end_tokens=[len(pieces)],
                                                 optimization=getattr(Optimization, road))
        for depth in depths:
            state = made.start()
            for _ in range(depth):
                state.commit_token(4)
            trace = [np.flatnonzero(state.mask()).tolist()]
            for token in [3, 1, 2, 1, 3]:
                state.commit_token(token)
                trace.append([np.flatnonzero(state.mask()).tolist(), state.is_accepting()])
            out[f"{road}/{depth}"] = trace
    print(json.dumps(out))
    """
)


def test_walks_read_the_same_apart_and_united():
    roads = ["AUTO", "FAST_RUNTIME", "FAST_BUILD"]
    on = run_json_child(WALK, args=roads)
    assert run_json_child(WALK, OFF, args=["AUTO", "FAST_RUNTIME"]) == {
        k: v for k, v in on.items() if "/FAST_BUILD/" not in k}
    for key, trace in on.items():
        assert all(r[2] for r in trace if isinstance(r, list) and len(r) == 3), key
        name, road, depth = key.split("/")
        if road != "FAST_BUILD":
            assert trace == [r[:2] if isinstance(r, list) else r for r in on[f"{name}/FAST_BUILD/{depth}"]], key
    # The walks go past the run: some close it to acceptance.
    assert any(r[1] is True for trace in on.values() for r in trace if isinstance(r, list) and len(r) >= 2)


def test_deep_counted_run_reads_as_united_and_fast_build():
    on = run_json_child(DEEP, args=["AUTO,FAST_RUNTIME", "1000", "4000", "10000"])
    united = run_json_child(DEEP, OFF, args=["AUTO,FAST_RUNTIME", "1000"])
    dynamic = run_json_child(DEEP, args=["FAST_BUILD", "1000"])
    for road in ["AUTO", "FAST_RUNTIME"]:
        assert on[f"{road}/1000"] == united[f"{road}/1000"] == dynamic["FAST_BUILD/1000"], road
        # Past the counts' bound the run reads alike at every depth.
        assert on[f"{road}/4000"] == on[f"{road}/10000"] == on[f"{road}/1000"], road
    # "b" and "c" pieces stay open; the run accepts once its last "c" falls.
    assert 4 in on["AUTO/10000"][0] and 1 in on["AUTO/10000"][0]
