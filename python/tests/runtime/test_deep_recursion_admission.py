"""Recursive grammars whose admission question reduces through every frame
of the stack: the remembered admission facts and the deep lower-set caches
change no answer, and a forced run down such a stack ends.

Each walk takes random allowed tokens (fixed seeds) and records the mask,
acceptance and forced() at every step, on FAST_BUILD and the dynamic engine.
The same walks run again in a child process with QUENLOR_DISABLE_ADMISSION_FACTS
(read once per process), and on AUTO, whose static road shares no admission
code with the dynamic engine."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

WALK = textwrap.dedent(
    r"""
    import json, random, sys
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

    CASES = {
        # The probe's right recursion: "acc" starts with the closing byte
        # and is refused, so forced() falls back to the mask at every byte.
        "right": ('start: r "a"\nr: "c" r | ""\n', [b"c", b"acc", b"a", b"cc"], None),
        # Ambiguous and nullable: the stack set is a graph of every split.
        "ambiguous": ('start: r "a"\nr: r "c" r "c"? | ""\n', [b"a", b"b", b"c", b"<e>"], 3),
        "balanced": ('start: l\nl: "(" l ")" l | ""\n', [b"(", b")", b"((", b"))", b"()", b"<e>"], 5),
        # Operator ambiguity: reductions fork at every operator, and one
        # terminal is admitted along some branches while others refuse it.
        "operators": ('start: e\ne: e "+" e | e "*" e | "(" e ")" | "1" | e "!"\n',
                      [b"1", b"+", b"*", b"(", b")", b"1+", b"(1", b"!", b"1)", b"<e>"], 9),
        "separated": ('start: x\nx: "a" "," x | "a"\n', [b"a", b",", b"a,", b",a", b"<e>"], 4),
    }
    ROADS = sys.argv[1].split(",")
    STEPS = int(sys.argv[2])

    def constraint(road, source, pieces, end):
        vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
        if road == "DYN":
            return DynamicConstraint.from_lark(source, vocab)
        ends = {"end_tokens": [end]} if end is not None else {}
        return Grammar.from_lark(source).compile(vocab, optimization=getattr(Optimization, road), **ends)

    out = {}
    for name, (source, pieces, end) in CASES.items():
        for road in ROADS:
            for seed in range(3):
                # The dynamic engine has no end tokens: an end id is a body token there.
                stop = end if road != "DYN" else None
                state = constraint(road, source, pieces, end).start()
                rng = random.Random(seed)
                trace = []
                for _ in range(STEPS):
                    allowed = np.flatnonzero(state.mask()).tolist()
                    trace.append([allowed, state.is_accepting(), state.forced()[:50]])
                    body = [t for t in allowed if t != stop]
                    if not body:
                        break
                    state.commit_token(rng.choice(body))
                out[f"{name}/{road}/{seed}"] = trace
    print(json.dumps(out))
    """
)


# Small random recursive grammars (nullable, ambiguous, left and right
# recursive): the shapes where one terminal is admitted along one branch of
# a reduction and refused along another, which the remembered refusals must
# keep apart.
RANDOM_WALK = textwrap.dedent(
    r"""
    import json, random
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab

    def grammar(rng):
        n = rng.randint(1, 5)
        rules = []
        for _ in range(n):
            alts = []
            for _ in range(rng.randint(1, 3)):
                seq = []
                for _ in range(rng.randint(0, 4)):
                    r = rng.random()
                    if r < 0.45:
                        seq.append('"%s"' % rng.choice("abc"))
                    elif r < 0.55:
                        seq.append('"%s"?' % rng.choice("abc"))
                    else:
                        seq.append("r%d" % rng.randrange(n))
                alts.append(" ".join(seq) or '""')
            rules.append(" | ".join(alts))
        return "start: r0\n" + "".join("r%d: %s\n" % (i, b) for i, b in enumerate(rules))

    vocab = Vocab.from_id_to_bytes(dict(enumerate([b"a", b"b", b"c", b"ab", b"ba", b"abc", b"cc", b"bab", b"<e>"])))
    out = {}
    for seed in range(300):
        rng = random.Random(seed)
        state = Grammar.from_lark(grammar(rng)).compile(vocab, end_tokens=[8],
                                                         optimization=Optimization.FAST_BUILD).start()
        trace = []
        for _ in range(40):
            allowed = np.flatnonzero(state.mask()).tolist()
            trace.append([allowed, state.is_accepting()])
            body = [t for t in allowed if t != 8]
            if not body:
                break
            state.commit_token(rng.choice(body))
        out[seed] = trace
    print(json.dumps(out))
    """
)


def run(script, args, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    env.update(extra or {})
    done = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def walk(roads, steps, extra=None):
    return run(WALK, [",".join(roads), str(steps)], extra)


def test_facts_change_no_answer_on_random_recursions():
    on = run(RANDOM_WALK, [])
    assert run(RANDOM_WALK, [], {"QUENLOR_DISABLE_ADMISSION_FACTS": "1"}) == on
    assert sum(len(trace) for trace in on.values()) > 3_000


def test_facts_change_no_answer_and_roads_agree():
    on = walk(["FAST_BUILD", "DYN", "AUTO"], 120)
    off = walk(["FAST_BUILD", "DYN"], 120, {"QUENLOR_DISABLE_ADMISSION_FACTS": "1"})
    for key, trace in off.items():
        assert on[key] == trace, key
    for key, trace in on.items():
        name, road, seed = key.split("/")
        if road == "FAST_BUILD":
            assert trace == on[f"{name}/AUTO/{seed}"], key
    # The walks go deep: some trace reaches 100 steps.
    assert max(len(t) for t in on.values()) > 100


RIGHT = 'start: r "a"\nr: "c" r | ""\n'


def test_forced_run_down_a_right_recursion_ends():
    # 10,000 forced bytes of "c", each checked against "acc" through the mask:
    # every step's admission reduces through the whole stack below it.
    vocab = Vocab.from_id_to_bytes({0: b"c", 1: b"acc"})
    for make in (lambda: Grammar.from_lark(RIGHT).compile(vocab, optimization=Optimization.FAST_BUILD),
                 lambda: DynamicConstraint.from_lark(RIGHT, vocab)):
        assert make().start().forced() == [0] * 10_000


def test_masks_deep_in_an_ambiguous_recursion():
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"<e>"})
    source = 'start: r "a"\nr: r "c" r "c"? | ""\n'
    state = Grammar.from_lark(source).compile(vocab, end_tokens=[3], optimization=Optimization.FAST_BUILD).start()
    for step in range(10_000):
        state.commit_token(2)
        if step % 2_500 == 0 or step == 9_999:
            assert np.flatnonzero(state.mask()).tolist() == [0, 2]
            assert not state.is_accepting()
    state.commit_token(0)
    assert np.flatnonzero(state.mask()).tolist() == [3]
