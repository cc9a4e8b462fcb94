"""Right recursions unwound by the flat advance in one pop per run of equal
frames: masks, acceptance, forced() and commit outcomes along walks that
pass the run depth where the chain starts to be looked for (64 values) and
go well beyond it, with the chain on and off (QUENLOR_DISABLE_FLAT_CHAIN_FACTS
is read once per process, so each setting runs in a child), on FAST_BUILD
and the dynamic engine, against the brute-force reference."""

import json
import textwrap

from child_runs import run_json_child

WALK = textwrap.dedent(
    r"""
    import json, random, sys
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
    from reference import tokens_allowed_by_commit

    # name: (grammar, pieces, the pieces before the run, the run's pattern)
    CASES = {
        # One state per frame: each reduction pops one value of the run.
        "right": ('start: r "a"\nr: "c" r | ""\n', [b"c", b"a", b"cc", b"ca", b"ac"], [], [0]),
        # Two values per frame: the chain reads every other value.
        "pairs": ('start: r "a"\nr: "c" "d" r | ""\n', [b"c", b"d", b"cd", b"a", b"dc", b"cda"], [], [2]),
        # Frames of two kinds: each run of one kind ends where the other starts.
        "mixed": ('start: r "a"\nr: "c" r | "d" r | ""\n', [b"c", b"d", b"a", b"cd", b"dd"], [], [0] * 40 + [1]),
        # A conflict below the run: two stacks under one chain.
        "forked": ('start: p r "a" | q r "b"\np: "x"\nq: "x"\nr: "c" r | ""\n',
                   [b"x", b"c", b"a", b"b", b"cc", b"ca"], [0], [1]),
        # Ambiguous and nullable: the stack set is a graph.
        "ambiguous": ('start: r "a"\nr: r "c" r "c"? | ""\n', [b"a", b"c", b"cc", b"ca"], [], [1]),
        # Right recursion nested in brackets: runs of frames between opens.
        "nested": ('start: e\ne: "(" r ")" | "a"\nr: "c" r | e r | ""\n',
                   [b"(", b")", b"c", b"a", b"cc", b"c)", b"))"], [], [0] + [2] * 30),
    }
    # Around the run depth where the chain is first looked for, and past it.
    DEPTHS = [62, 63, 64, 65, 66, 67, 130, 700]
    ROADS = ["FAST_BUILD", "DYN"]

    def constraint(road, source, vocab, end):
        if road == "DYN":
            return DynamicConstraint.from_lark(source, vocab)
        return Grammar.from_lark(source).compile(vocab, end_tokens=[end], optimization=Optimization.FAST_BUILD)

    def outcome(call):
        try:
            return call()
        except Exception as error:  # the advance budget's refusal must read the same
            return ["error", type(error).__name__, str(error)]

    def mask(state):
        return outcome(lambda: np.flatnonzero(state.mask()).tolist())

    out = {}
    for name, (source, pieces, before, pattern) in CASES.items():
        vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
        end = len(pieces)
        for road in ROADS:
            ends = [end] if road != "DYN" else []
            made = constraint(road, source, vocab, end)
            for depth in DEPTHS:
                state = made.start()
                run = before + [pattern[i % len(pattern)] for i in range(depth)]
                trace = [[mask(state), outcome(lambda: state.commit_token(token))] for token in run]
                # A random end from the deep state, checked step by step.
                rng = random.Random(depth)
                for step in range(12):
                    allowed = mask(state)
                    if allowed[:1] == ["error"]:
                        trace.append(allowed)
                        break
                    # The dynamic engine's states have no clone for the reference.
                    agrees = (allowed == sorted(tokens_allowed_by_commit(state, range(len(pieces)), ends))
                              if road != "DYN" else None)
                    trace.append([allowed, agrees, state.is_accepting(), outcome(lambda: state.forced()[:20])])
                    body = [t for t in allowed if t != end]
                    if not body:
                        break
                    token = rng.choice(body)
                    trace.append(outcome(lambda: state.commit_token(token)))
                out[f"{name}/{road}/{depth}"] = trace

    # The probe: {c, acc} refuses the closing "a" at every step, so forced()
    # runs 10,000 steps down the recursion from the threshold.
    vocab = Vocab.from_id_to_bytes({0: b"c", 1: b"acc"})
    for road in ROADS:
        state = constraint(road, 'start: r "a"\nr: "c" r | ""\n', vocab, 2).start()
        trace = []
        for depth in range(3000):
            state.commit_token(0)
            allowed = mask(state)
            if allowed[:1] == ["error"] or depth == 64:
                trace.append([depth, allowed, outcome(lambda: len(state.clone().forced()) if road != "DYN" else
                                                      len(state.forced()))])
            if allowed[:1] == ["error"]:
                break
        trace.append(mask(state))
        out[f"probe/{road}"] = trace
    print(json.dumps(out))
    """
)


# Random right recursions: chains of `r: "x" r | "y"` rules, mutual
# recursion, frames of several symbols and nullable ends, walked deep into
# the recursion and then out of it at random.
RANDOM = textwrap.dedent(
    r"""
    import json, random
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
    from reference import tokens_allowed_by_commit

    LETTERS = "abcdef"  # "y" ends a recursion, "z" the input

    def grammar(rng):
        names = ["r", "s", "t"][: rng.randint(1, 3)]
        rules = []
        for name in names:
            alternatives = []
            for _ in range(rng.randint(1, 3)):
                head = " ".join(f'"{rng.choice(LETTERS)}"' for _ in range(rng.randint(1, 3)))
                tail = rng.choice(names)
                # A frame may also close after the recursion, leaving a value per frame.
                close = f' "{rng.choice(LETTERS)}"' if rng.random() < 0.15 else ""
                alternatives.append(f"{head} {tail}{close}")
            alternatives.append(rng.choice(['""', '"y"']))
            rules.append(f"{name}: " + " | ".join(alternatives))
        return f'start: {names[0]} "z"\n' + "\n".join(rules) + "\n"

    def outcome(call):
        try:
            return call()
        except Exception as error:
            return ["error", type(error).__name__, str(error)]

    out = {}
    for seed in range(16):
        rng = random.Random(seed)
        source = grammar(rng)
        pieces = sorted({*LETTERS, "y", "z", *("".join(rng.choice(LETTERS + "y") for _ in range(2)) for _ in range(5))})
        pieces = [p.encode() for p in pieces]
        vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
        end = len(pieces)
        inner = [i for i, p in enumerate(pieces) if b"z" not in p and b"y" not in p]
        for road in ["FAST_BUILD", "DYN"]:
            made = outcome(lambda: DynamicConstraint.from_lark(source, vocab) if road == "DYN" else
                           Grammar.from_lark(source).compile(vocab, end_tokens=[end],
                                                              optimization=Optimization.FAST_BUILD))
            if isinstance(made, list):
                out[f"{seed}/{road}"] = [source, made]
                continue
            for depth in [63, 64, 65, 66, 130, 400]:
                state = made.start()
                walk = random.Random(depth * 100 + seed)
                trace = [source]
                for step in range(depth + 40):
                    allowed = outcome(lambda: np.flatnonzero(state.mask()).tolist())
                    if isinstance(allowed[0] if allowed else None, str):
                        trace.append(allowed)
                        break
                    record = [allowed, state.is_accepting()]
                    deep = step >= depth - 2
                    if deep:
                        record.append(outcome(lambda: state.forced()[:8]))
                    if deep and road != "DYN" and step % 8 == 0:
                        # Committing every piece on a clone agrees with the mask,
                        # and the clone leaves the state as it was.
                        record.append(allowed == sorted(tokens_allowed_by_commit(state, range(len(pieces)), [end])))
                        record.append(np.flatnonzero(state.mask()).tolist() == allowed)
                    trace.append(record)
                    body = [t for t in allowed if t != end]
                    going = [t for t in body if t in inner] if step < depth else body
                    if not going:
                        break
                    token = walk.choice(going)
                    trace.append([token, outcome(lambda: state.commit_token(token))])
                out[f"{seed}/{road}/{depth}"] = trace
    print(json.dumps(out))
    """
)


def run(extra=None, script=WALK):
    return run_json_child(script, extra)


def test_chain_changes_no_answer():
    on = run()
    assert run({"QUENLOR_DISABLE_FLAT_CHAIN_FACTS": "1"}) == on
    for key, trace in on.items():
        # Each mask of the random ends agrees with committing every piece.
        assert all(e[1] is not False for e in trace if isinstance(e, list) and len(e) == 4), key
        assert "error" not in json.dumps(trace), key
    assert on["probe/FAST_BUILD"] == on["probe/DYN"]
    assert on["probe/DYN"][0] == [64, [0], 10_000]


def test_budget_refusal_reads_the_same():
    # A budget the deep walks exhaust within a chain: the same refusal at the same step.
    budget = {"QUENLOR_GLR_MAX_ADVANCE_STEPS": "90"}
    on = run(budget)
    assert run({**budget, "QUENLOR_DISABLE_FLAT_CHAIN_FACTS": "1"}) == on
    assert "QUENLOR_GLR_MAX_ADVANCE_STEPS" in json.dumps(on["right/FAST_BUILD/130"])


def test_random_right_recursions_agree():
    on = run(script=RANDOM)
    assert run({"QUENLOR_DISABLE_FLAT_CHAIN_FACTS": "1"}, script=RANDOM) == on
    deep = 0
    for key, trace in on.items():
        assert "error" not in json.dumps(trace[1:]), (key, trace[0])
        assert all(e[3:] in ([], [True, True]) for e in trace[1:] if len(e) > 2), (key, trace[0])
        deep += sum(len(e) > 2 for e in trace[1:])
    assert deep > 1000
