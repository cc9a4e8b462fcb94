"""Mask and commit cost deep into two long forced chains of the static fuzz.

The cases are the fuzz's own (python/tests/compile/test_static_fuzz.py): FORCED_CHAIN
(seed 127, case 707: after "xxx" only "x" is allowed, an ambiguous grammar
whose readings cut one ID lexeme at every width) and the first
FOUND_WITHOUT_FORCED case (seed 9802, case 429: a run of "b" that a
5,786-repeat terminal can start after any number of the recursion's "b"s;
wide_repeat is it with `[ab]{1,8200}`, past the 16,384 body bytes x bound
that reading every count's transitions once stayed within).
Each road commits the forced token again and again; at each `--at` position
the mean commit and mask time of the 100 steps up to it are printed with
the process's current and peak RSS, at the end a hash of every mask taken
(the same `--at` gives the same hash for the same masks), and then, with
`--forced [ROUNDS]`, the time of `forced()` from the start state against
committing the tokens it returns (medians over the rounds after the first
call, which also reads the constraint's per-vocabulary tables). A case stops at `--budget` seconds of
commits, so a cost that grows shows as the last position reached. `--counted N` shortens the repeat case's counted terminal to N
(its forced chain is that long). The tekken case is `"a"~4094 "b"` over the
real vocabulary of bench_real_vocab.py: 4,094 forced bytes that its longest
tokens cover (`--run N` for another length). The literal case is a JSON
Schema `const` of `--run` times " hello": one string lexeme, every byte of
it forced, the token " hello" committed again and again (not in `--case all`). `--forced-at ROUNDS` times
`forced()` at each `--at` position too, per token it returns against
committing them. `--mask-every` takes a mask after every commit, as a server
does (only the masks in the windows enter the hash, so it prints the same
hash), and times the masks and commits of every window with it.

    .venv/bin/python bench/bench_long_chains.py
    .venv/bin/python bench/bench_long_chains.py --case chain --at 1000,10000,50000 --roads AUTO FAST_BUILD
    .venv/bin/python bench/bench_long_chains.py --case repeat --counted 300 --at 300 --forced
    .venv/bin/python bench/bench_long_chains.py --case tekken --at 1000 --forced
    .venv/bin/python bench/bench_long_chains.py --case tekken --at 100 --run 1000 --forced 9 --roads AUTO BALANCED
"""

import argparse
import functools
import json
import os
import statistics
import sys
import time

import numpy as np

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python", "tests")
sys.path[:0] = [os.path.join(TESTS, "compile"), TESTS]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from proc_memory import peak_mib, rss_mib  # noqa: E402
from test_static_fuzz import FORCED_CHAIN, FOUND_WITHOUT_FORCED  # noqa: E402

from quenlor import Grammar, Optimization, Vocab  # noqa: E402

WINDOW = 100
FNV_OFFSET, FNV_PRIME, U64 = 0xCBF29CE484222325, 0x100000001B3, (1 << 64) - 1
CASES = {
    "chain": ("lark", *FORCED_CHAIN, 2),
    "repeat": (*FOUND_WITHOUT_FORCED[0], 1),
    # The repeat case with a counter whose body bytes x bound pass the
    # budget its count states were once classed within.
    "wide_repeat": (FOUND_WITHOUT_FORCED[0][0], FOUND_WITHOUT_FORCED[0][1].replace("[ab]{1,5786}", "[ab]{1,8200}"),
                    *FOUND_WITHOUT_FORCED[0][2:], 1),
    "tekken": ("lark", 'start: "a"~4094 "b"', None, [2], None),
    "literal": None,  # set from --run in main()
}
LITERAL_WORD = b" hello"


def literal_case(run):
    """A JSON Schema whose only instance is one long string lexeme: `run`
    times LITERAL_WORD (after its opening quote), over the real vocabulary."""
    schema = {"const": LITERAL_WORD.decode() * run}
    return ("json_schema", json.dumps(schema), None, [2], None)


@functools.lru_cache(maxsize=1)
def tekken_items():
    from bench_real_vocab import load_tekken

    items, _ = load_tekken()
    return items


def time_forced(state, rounds):
    """Median seconds of `forced()` on `state` over the rounds after the
    first, the first call's, and the median seconds of committing its
    tokens on a clone; with the tokens."""
    firsts, calls, replays = [], [], []
    for _ in range(rounds):
        start = state.clone()
        t0 = time.perf_counter()
        chain = start.forced()
        (calls if firsts else firsts).append(time.perf_counter() - t0)
        replay = state.clone()
        t0 = time.perf_counter()
        for t in chain:
            replay.commit_token(t)
        replays.append(time.perf_counter() - t0)
    return statistics.median(calls or firsts), firsts[0], statistics.median(replays), chain


def run(name, road, positions, budget, forced, counted, forced_at, mask_every):
    kind, source, items, end_tokens, token = CASES[name]
    if counted is not None and name == "repeat":
        source = source.replace("5786", str(counted))
    if items is None:
        items = tekken_items()
        word = LITERAL_WORD if name == "literal" else b"a"
        token = next(t for t, b in sorted(items.items()) if b == word)
    vocab = Vocab.from_id_to_bytes(items)
    constraint = getattr(Grammar, "from_" + kind)(source).compile(vocab, end_tokens=end_tokens,
                                                                 optimization=getattr(Optimization, road))
    state = constraint.start()
    if name == "literal":
        state.commit_bytes(b'"')
    commits, masks = [], []
    mask_hash = FNV_OFFSET
    deadline = time.perf_counter() + budget
    wanted = set(positions)
    for step in range(1, max(positions) + 1):
        if time.perf_counter() > deadline:
            print(f"{name} {road}: budget of {budget:.0f} s spent after {step - 1} tokens", flush=True)
            break
        t0 = time.perf_counter_ns()
        try:
            state.commit_token(token)
        except ValueError:
            print(f"{name} {road}: the token is refused after {step - 1} tokens", flush=True)
            break
        commits.append(time.perf_counter_ns() - t0)
        hashed = step > max(positions) - WINDOW or any(w - WINDOW < step <= w for w in wanted)
        if hashed or mask_every:
            t0 = time.perf_counter_ns()
            words = state.mask(None if name in ("tekken", "literal") else 64)
            masks.append((step, time.perf_counter_ns() - t0))
        if hashed:
            for w in np.asarray(words).view(np.uint32).tolist():
                mask_hash = ((mask_hash ^ w) * FNV_PRIME) & U64
        if step in wanted:
            window = [ns for s, ns in masks if s > step - WINDOW]
            print(f"{name} {road}: tokens {step - WINDOW + 1}..{step}: commit mean "
                  f"{sum(commits[-WINDOW:]) / WINDOW / 1e3:.1f} us, mask mean {sum(window) / len(window) / 1e3:.1f} us, "
                  f"RSS {rss_mib():.0f} MiB (peak {peak_mib():.0f})", flush=True)
            if forced_at:
                took, _, replayed, chain = time_forced(state, forced_at)
                per = max(len(chain), 1)
                print(f"{name} {road}: forced() at {step}: {len(chain)} tokens, {took / per * 1e6:.2f} us a token "
                      f"({took * 1e3:.2f} ms); committing them {replayed / per * 1e6:.2f} us a token", flush=True)
    print(f"{name} {road}: mask hash {mask_hash:016x} after {len(commits)} tokens", flush=True)
    if forced:
        # The first call reads the constraint's per-vocabulary tables; the
        # median of `forced` rounds after it is printed.
        took, first, replayed, chain = time_forced(constraint.start(), forced)
        print(f"{name} {road}: forced() from the start: {len(chain)} tokens in {took * 1e3:.2f} ms (first call "
              f"{first * 1e3:.2f} ms); committing them {replayed * 1e3:.2f} ms", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--case", choices=[*CASES, "all"], default="all")
    parser.add_argument("--roads", nargs="+", default=["FAST_BUILD", "AUTO"],
                        choices=["FAST_BUILD", "BALANCED", "AUTO", "FAST_RUNTIME"])
    parser.add_argument("--at", type=lambda text: [int(w) for w in text.split(",")], default=[1000, 10000, 50000],
                        help="token positions (each at least 100)")
    parser.add_argument("--budget", type=float, default=120.0, help="seconds of commits per case and road")
    parser.add_argument("--forced", type=int, nargs="?", const=1, default=0, metavar="ROUNDS",
                        help="time forced() from the start state (the median of ROUNDS calls after the first)")
    parser.add_argument("--forced-at", type=int, default=0, metavar="ROUNDS",
                        help="also time forced() at each --at position against committing its tokens, per token")
    parser.add_argument("--run", type=int, default=4094,
                        help="the tekken case's forced run of \"a\", the literal case's count of \" hello\"")
    parser.add_argument("--counted", type=int, help="the repeat case's counted terminal shortened to this")
    parser.add_argument("--mask-every", action="store_true", help="take a mask after every commit, as a server does")
    args = parser.parse_args()
    CASES["tekken"] = ("lark", f'start: "a"~{args.run} "b"', None, [2], None)
    CASES["literal"] = literal_case(args.run)
    for name in [n for n in CASES if n != "literal"] if args.case == "all" else [args.case]:
        for road in args.roads:
            run(name, road, sorted(args.at), args.budget, args.forced, args.counted, args.forced_at, args.mask_every)


if __name__ == "__main__":
    main()
