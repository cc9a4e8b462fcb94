"""Composed constraints against their flat grammars over the real 131k-token
vocabulary of bench_real_vocab.py: the JSON bench grammar compiled on its own
(AUTO) as the child of a two-line QLOR parent, composed on the exact path,
next to the flat grammar (the child inlined) compiled with FAST_BUILD.

Prints compose and compile times, then mask and commit times (mean, p50,
p99) of both along the same random token walks, and whether every mask was
equal. Figures only; nothing is asserted.

    .venv/bin/python bench/bench_composition.py [--steps 200] [--docs 3]
"""

import argparse
import os
import pathlib
import random
import statistics
import sys
import time

os.environ["QUENLOR_DYNAMIC_TEMPLATE_DFA"] = "1"  # a native template parent

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from bench_real_vocab import load_tekken  # noqa: E402

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab  # noqa: E402

PARENT = 'qlor 1; start s; extern grammar g;\nnt s = "<" g ">";'


def figures(samples):
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]  # noqa: E731
    return f"mean {statistics.mean(samples):.1f} p50 {pick(0.5):.1f} p99 {pick(0.99):.1f} us"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--docs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=116)
    args = parser.parse_args()
    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    source = (pathlib.Path(__file__).parent / "grammars" / "json.lark").read_text()

    start = time.perf_counter()
    child = Grammar.from_lark(source).compile(vocab)
    child_ms = (time.perf_counter() - start) * 1e3
    start = time.perf_counter()
    composed = DynamicConstraint.from_qlor_grammar(PARENT, vocab, subgrammars={"g": child})
    compose_ms = (time.perf_counter() - start) * 1e3
    start = time.perf_counter()
    flat = Grammar.from_qlor(PARENT).bind("g", Grammar.from_lark(source)).compile(
        vocab, optimization=Optimization.FAST_BUILD)
    flat_ms = (time.perf_counter() - start) * 1e3
    print(f"child AUTO compile {child_ms:.0f} ms; compose {compose_ms:.0f} ms; flat FAST_BUILD {flat_ms:.0f} ms")

    rng = random.Random(args.seed)
    timings = {"composed": ([], []), "flat": ([], [])}
    equal = True
    steps = 0
    for _ in range(args.docs):
        states = {"composed": composed.start(), "flat": flat.start()}
        for _ in range(args.steps):
            masks = {}
            for name, state in states.items():
                t = time.perf_counter()
                masks[name] = state.mask()
                timings[name][0].append((time.perf_counter() - t) * 1e6)
            allowed = masks["flat"].nonzero()[0].tolist()
            equal = equal and allowed == masks["composed"].nonzero()[0].tolist()
            if not allowed:
                break
            token = rng.choice(allowed)
            for name, state in states.items():
                t = time.perf_counter()
                state.commit_token(token)
                timings[name][1].append((time.perf_counter() - t) * 1e6)
            steps += 1
    for name, (mask, commit) in timings.items():
        print(f"{name}: mask {figures(mask)}; commit {figures(commit)}")
    print(f"{steps} steps, masks equal: {equal}")


if __name__ == "__main__":
    main()
