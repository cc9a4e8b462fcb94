"""Deep runs of "b" each of which a "c" may or may not close: the general
advance unites the waves of such a run's reductions at once. Masks,
acceptance, forced() and commit outcomes along walks that pass the run
depth where the chain is first taken (8 frames) and go far beyond it read
the same with the chain on and off (QUENLOR_DISABLE_NONDET_REDUCTION_CHAINS
is read once per process, so each setting runs in a child), and with the
chain's levels built by merges (QUENLOR_DISABLE_NONDET_CHAIN_LADDERS), on
FAST_BUILD and the dynamic engine, against the brute-force reference at
small depths and AUTO at large ones."""

import json
import textwrap

from child_runs import run_json_child

WALK = textwrap.dedent(
    r"""
    import json, random
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
    from reference import tokens_allowed_by_commit

    PIECES = [b"b", b"c", b"!", b"cc", b"bc", b"c!", b"bbb", b"ccc!", b"cb"]
    # name: grammar; each reads "b"^n then closes some of them.
    CASES = {
        # The split's reduction takes "b" start off the stack.
        "plain": 'start: "b" start "c" | "b" start | "!"',
        # A counted terminal beside it: one root per count of BIG.
        "counted": 'start: s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,12}/',
        # Even counts only: under the run, stacks of every other depth, which
        # the ladder leaves to the merges.
        "even_counts": 'start: s\ns: "b" s "c" | "b" s | BIG\nBIG: /(bb){1,6}/',
        # The run sits over a different frame, which the chain must stop at.
        "prefixed": 'start: "!" t | t\nt: "b" t "c" | "b" t | "!"',
        # Two closers: the split reduces on either.
        "two_closers": 'start: "b" start "c" | "b" start "!" | "b" start | "!"',
        # Stacks of fixed depths under the run, over a prefix: odd counts, a
        # count bound about the run's depth, closers that come in twos.
        "prefixed_odd_counts": 'start: "!" s | s\ns: "b" s "c" | "b" s | BIG\nBIG: /b(bb){0,4}/',
        "counted_to_depth": 'start: s "!"\ns: "b" s "c" | "b" s "c" "c" | "b" s | BIG\nBIG: /b{5,9}/',
        "two_closers_counted": 'start: s\ns: "b" s "c" | "b" s "!" "!" | "b" s | BIG\nBIG: /(bbb){1,3}/',
    }
    DEPTHS = [6, 7, 8, 9, 10, 11, 40]
    ROADS = ["FAST_BUILD", "DYN", "AUTO"]

    def constraint(road, source, vocab, end):
        if road == "DYN":
            return DynamicConstraint.from_lark(source, vocab)
        return Grammar.from_lark(source).compile(vocab, end_tokens=[end], optimization=getattr(Optimization, road))

    def outcome(call):
        try:
            return call()
        except Exception as error:  # a refusal must read the same
            return ["error", type(error).__name__, str(error)]

    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    end = len(PIECES)
    out = {}
    for name, source in CASES.items():
        for road in ROADS:
            made = constraint(road, source, vocab, end)
            for depth in DEPTHS:
                walk = random.Random(depth)
                state = made.start()
                if name.startswith("prefixed") and depth % 2:
                    state.commit_token(2)
                for _ in range(depth):
                    state.commit_token(0)
                trace = []
                for step in range(depth + 6):
                    allowed = outcome(lambda: np.flatnonzero(state.mask()).tolist())
                    # The dynamic engine takes no end token: acceptance stands for it.
                    body = [t for t in allowed if t != end] if isinstance(allowed, list) else allowed
                    record = [body, state.is_accepting(), outcome(lambda: state.forced()[:4])]
                    if road == "FAST_BUILD" and depth <= 11:
                        record.append(allowed == sorted(tokens_allowed_by_commit(state, range(len(PIECES)), [end])))
                    trace.append(record)
                    if not isinstance(body, list) or not body:
                        break
                    token = walk.choice(body)
                    trace.append([token, outcome(lambda: state.commit_token(token))])
                out[f"{name}/{road}/{depth}"] = trace
    print(json.dumps(out))
    """
)

# One deep run: the mask and commits at a depth a user reaches.
DEEP = textwrap.dedent(
    r"""
    import json, sys
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

    pieces = [b"b", b"c", b"!", b"cc", b"c" * 16, b"b" * 4]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    out = {}
    for name, source in [("plain", 'start: "b" start "c" | "b" start | "!"'),
                         ("counted", 'start: s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,300}/')]:
        for road in sys.argv[1:]:
            if road == "DYN":
                made = DynamicConstraint.from_lark(source, vocab)
            else:
                made = Grammar.from_lark(source).compile(vocab, end_tokens=[len(pieces)],
                                                         optimization=getattr(Optimization, road))
            state = made.start()
            # 10,000 "b"s; 1,000 beside the counted terminal, whose
            # acceptance test still walks its counts' stacks level by level.
            for _ in range(2500 if name == "plain" else 250):
                state.commit_token(5)
            # Without the end token, which the dynamic engine does not take.
            allowed = lambda: [t for t in np.flatnonzero(state.mask()).tolist() if t < len(pieces)]
            trace = [allowed()]
            if name == "plain":
                state.commit_token(2)
            for token in [1, 4, 3] * 3:
                trace.append(allowed())
                state.commit_token(token)
                trace.append(state.is_accepting())
            out[f"{name}/{road}"] = trace
    print(json.dumps(out))
    """
)

# Random grammars around the ambiguous run: nullable, left- and
# right-recursive rules beside it, several runs that reach each other, and
# runs that start over a shorter one of the same frames (whose stacks an
# earlier wave of the same step already ran). Walks build "b" runs of depths
# on both sides of the 8 frames the chain needs, then go on at random.
RANDOM = textwrap.dedent(
    r"""
    import json, random, sys
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
    from reference import tokens_allowed_by_commit

    PIECES = [b"b", b"c", b"d", b"!", b"x", b"bb", b"bbbb", b"cc", b"c!", b"bc", b"dc", b"b" * 9]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    END = len(PIECES)
    BASES = ['"!"', '', 'n', 'l', 'r', 'u', 'u "x"', 'r "d"', '"b" "b" "b" "b" "b" u', '"b" "b" "b" r']

    def grammar(rng):
        count = rng.randint(1, 3)
        rules = []
        for i in range(count):
            close = rng.choice(['"c"', '"d"', '"c" "c"'])
            alts = [f'"b" a{i} {close}', f'"b" a{i}'] + (['"b" a{i} "d"'.format(i=i)] if rng.random() < 0.4 else [])
            for _ in range(rng.randint(1, 3)):
                alts.append(rng.choice(BASES + ([f'a{(i + 1) % count} "x"'] if count > 1 else [])))
            rules.append(f"a{i}: " + " | ".join(alts))
        rules += ['n: | "x"', 'l: l "b" | "!"', 'r: "b" r | "x"', 'u: "b" u | "b" u "c" | "x" | "x" "x"']
        first = f"a{rng.randrange(count)}"
        every = " | ".join(f"a{i}" for i in range(count))
        rules.insert(0, "start: " + rng.choice([first, f"{first} n", f"n {first}", every, f'{first} "!"',
                                                f'"x" {first} | {first}']))
        return "\n".join(rules)

    def outcome(call):
        try:
            return call()
        except Exception as error:  # a refusal must read the same
            return ("error", type(error).__name__, str(error))

    out = {}
    for seed in range(int(sys.argv[1])):
        rng = random.Random(seed)
        source = grammar(rng)
        depth = rng.choice([5, 7, 8, 9, 10, 12, 20, 45])
        for road in ["FAST_BUILD", "DYN"]:
            if road == "DYN":
                made = DynamicConstraint.from_lark(source, vocab)
            else:
                made = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
            walk = random.Random(seed * 7 + 1)
            state = made.start()
            trace = [source]
            built = 0
            for step in range(depth + 25):
                allowed = outcome(lambda: np.flatnonzero(state.mask()).tolist())
                if isinstance(allowed, tuple):
                    trace.append(allowed)
                    break
                body = [t for t in allowed if t != END]
                record = [body, state.is_accepting(), built]
                if road == "FAST_BUILD" and step % 3 == 0 and built < 30:
                    record.append(allowed == sorted(tokens_allowed_by_commit(state, range(len(PIECES)), [END])))
                trace.append(record)
                if not body:
                    break
                runs = [t for t in body if not PIECES[t].strip(b"b")]
                if built < depth and runs and walk.random() < 0.85:
                    token = walk.choice(runs)
                    built += len(PIECES[token])
                else:
                    token = walk.choice(body)
                trace.append([token, outcome(lambda: state.commit_token(token))])
            out[f"{seed}/{road}"] = trace
    print(json.dumps(out))
    """
)


NO_CHAINS = {"QUENLOR_DISABLE_NONDET_REDUCTION_CHAINS": "1"}
NO_LADDERS = {"QUENLOR_DISABLE_NONDET_CHAIN_LADDERS": "1"}


def run(extra=None, script=WALK, args=()):
    return run_json_child(script, extra, args)


def test_chain_changes_no_answer():
    on = run()
    assert run(NO_CHAINS) == on
    assert run(NO_LADDERS) == on
    for key, trace in on.items():
        assert "error" not in json.dumps(trace), key
        assert all(r[3] for r in trace if isinstance(r, list) and len(r) == 4), key
        name, road, depth = key.split("/")
        if road != "AUTO":
            # The reference's verdict aside, every road reads as AUTO.
            assert [r[:3] for r in trace] == on[f"{name}/AUTO/{depth}"], key
    # The walks close runs: some reach acceptance.
    assert any(r[1] for trace in on.values() for r in trace if isinstance(r, list) and len(r) >= 3)


def test_budget_refusal_reads_the_same():
    # A budget a deep run's waves exhaust: the same refusal at the same step.
    budget = {"QUENLOR_GLR_MAX_ADVANCE_STEPS": "30"}
    on = run(budget)
    assert run({**budget, **NO_CHAINS}) == on
    assert run({**budget, **NO_LADDERS}) == on
    assert "QUENLOR_GLR_MAX_ADVANCE_STEPS" in json.dumps(on["plain/FAST_BUILD/40"])


def test_deep_run_answers_as_auto():
    roads = ["AUTO", "FAST_BUILD", "DYN"]
    on = run(script=DEEP, args=roads)
    for name in ["plain", "counted"]:
        assert on[f"{name}/FAST_BUILD"] == on[f"{name}/AUTO"] == on[f"{name}/DYN"], name
    # The counts' roots and the closing commits share one ladder each.
    merged = run(NO_LADDERS, script=DEEP, args=["FAST_BUILD", "DYN"])
    assert merged == {key: trace for key, trace in on.items() if not key.endswith("/AUTO")}
    # Each "c" closes one "b" and leaves the text accepted.
    assert on["plain/AUTO"][-1] is True and 1 in on["plain/AUTO"][-2]


def test_random_grammars_agree():
    seeds = ["300"]
    on = run(script=RANDOM, args=seeds)
    assert run(NO_CHAINS, script=RANDOM, args=seeds) == on
    assert run(NO_LADDERS, script=RANDOM, args=seeds) == on
    # Budgets that refuse some walks midway: the same refusal at the same step.
    for budget in ["25", "40"]:
        limited = {"QUENLOR_GLR_MAX_ADVANCE_STEPS": budget}
        refused = run(limited, script=RANDOM, args=seeds)
        assert run({**limited, **NO_CHAINS}, script=RANDOM, args=seeds) == refused
        assert run({**limited, **NO_LADDERS}, script=RANDOM, args=seeds) == refused
        assert "QUENLOR_GLR_MAX_ADVANCE_STEPS" in json.dumps(refused)
    deep = 0
    for key, trace in on.items():
        assert "error" not in json.dumps(trace[1:]), (key, trace[0])
        records = [r for r in trace[1:] if len(r) >= 3]
        assert all(r[3] for r in records if len(r) == 4), (key, trace[0])
        deep += sum(r[2] >= 9 for r in records)
    # Most walks pass the chain's 8 frames.
    assert deep > 2000
