"""Mask and commit cost deep into two long forced chains of the static fuzz.

The cases are the fuzz's own (python/tests/test_static_fuzz.py): FORCED_CHAIN
(seed 127, case 707: after "xxx" only "x" is allowed, an ambiguous grammar
whose readings cut one ID lexeme at every width) and the first
FOUND_WITHOUT_FORCED case (seed 9802, case 429: a run of "b" that a
5,786-repeat terminal can start after any number of the recursion's "b"s).
Each road commits the forced token again and again; at each `--at` position
the mean commit and mask time of the 100 steps up to it are printed, and
then, with `--forced`, the time of one `forced()` from the start state. A
case stops at `--budget` seconds of commits, so a cost that grows shows as
the last position reached.

    .venv/bin/python bench/bench_long_chains.py
    .venv/bin/python bench/bench_long_chains.py --case chain --at 1000,10000,50000 --roads AUTO FAST_BUILD
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python", "tests"))

from test_static_fuzz import FORCED_CHAIN, FOUND_WITHOUT_FORCED  # noqa: E402

from quenlor import Grammar, Optimization, Vocab  # noqa: E402

WINDOW = 100
CASES = {
    "chain": ("lark", *FORCED_CHAIN, 2),
    "repeat": (*FOUND_WITHOUT_FORCED[0], 1),
}


def run(name, road, positions, budget, forced):
    kind, source, items, end_tokens, token = CASES[name]
    vocab = Vocab.from_id_to_bytes(items)
    constraint = getattr(Grammar, "from_" + kind)(source).compile(vocab, end_tokens=end_tokens,
                                                                 optimization=getattr(Optimization, road))
    state = constraint.start()
    commits, masks = [], []
    deadline = time.perf_counter() + budget
    wanted = set(positions)
    for step in range(1, max(positions) + 1):
        if time.perf_counter() > deadline:
            print(f"{name} {road}: budget of {budget:.0f} s spent after {step - 1} tokens", flush=True)
            break
        t0 = time.perf_counter_ns()
        state.commit_token(token)
        commits.append(time.perf_counter_ns() - t0)
        if step > max(positions) - WINDOW or any(w - WINDOW < step <= w for w in wanted):
            t0 = time.perf_counter_ns()
            state.mask(64)
            masks.append((step, time.perf_counter_ns() - t0))
        if step in wanted:
            window = [ns for s, ns in masks if s > step - WINDOW]
            print(f"{name} {road}: tokens {step - WINDOW + 1}..{step}: commit mean "
                  f"{sum(commits[-WINDOW:]) / WINDOW / 1e3:.1f} us, mask mean {sum(window) / len(window) / 1e3:.1f} us",
                  flush=True)
    if forced:
        t0 = time.perf_counter()
        chain = constraint.start().forced()
        print(f"{name} {road}: forced() from the start: {len(chain)} tokens in {time.perf_counter() - t0:.3f} s",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--case", choices=[*CASES, "all"], default="all")
    parser.add_argument("--roads", nargs="+", default=["FAST_BUILD", "AUTO"],
                        choices=["FAST_BUILD", "BALANCED", "AUTO", "FAST_RUNTIME"])
    parser.add_argument("--at", type=lambda text: [int(w) for w in text.split(",")], default=[1000, 10000, 50000],
                        help="token positions (each at least 100)")
    parser.add_argument("--budget", type=float, default=120.0, help="seconds of commits per case and road")
    parser.add_argument("--forced", action="store_true", help="time one forced() from the start state")
    args = parser.parse_args()
    for name in CASES if args.case == "all" else [args.case]:
        for road in args.roads:
            run(name, road, sorted(args.at), args.budget, args.forced)


if __name__ == "__main__":
    main()
