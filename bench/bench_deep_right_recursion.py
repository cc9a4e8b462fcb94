"""Masks and forced() deep in a right recursion.

`start: r "a"` / `r: "c" r | ""` over {c, acc} (and an end token): after N
commits of "c" the stack holds one frame per "c", and every mask or forced()
advances "a" through all of them. Prints per road and depth the mean mask
with a mask taken after every commit (and the last of them), forced() from
the deepest state, and the process's peak RSS. With --clones, from the
deepest state also a clone's first mask and a clone's commit and mask (the
mean of a few clones), and a clone's commit and mask once it asked.

    taskset -c 2 .venv/bin/python bench/bench_deep_right_recursion.py --depth 1000 10000 50000
    taskset -c 2 .venv/bin/python bench/bench_deep_right_recursion.py --clones --depth 1000 10000 20000 50000
"""

import argparse
import resource
import time

from quenlor import Grammar, Optimization, Vocab

ITEMS = {0: b"c", 1: b"acc"}
GRAMMAR = 'start: r "a"\nr: "c" r | ""'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--depth", type=int, nargs="+", default=[1000, 10000, 50000])
    parser.add_argument("--optimization", nargs="+", default=["FAST_BUILD", "AUTO"])
    parser.add_argument("--grammar", default=GRAMMAR)
    parser.add_argument("--clones", action="store_true")
    args = parser.parse_args()
    for road in args.optimization:
        constraint = Grammar.from_lark(args.grammar).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[len(ITEMS)],
                                                             optimization=getattr(Optimization, road))
        for depth in args.depth:
            state = constraint.start()
            total = 0.0
            last = 0.0
            for _ in range(depth):
                state.commit_token(0)
                start = time.perf_counter()
                state.mask()
                last = time.perf_counter() - start
                total += last
            # Before forced(), whose run of commits fills the state's caches.
            clones = clone_figures(state) if args.clones else None
            start = time.perf_counter()
            forced = state.forced()
            forced_s = time.perf_counter() - start
            rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            print(f"{road:<10} depth {depth:>6}: mask mean {total / depth * 1e3:8.4f} ms, last {last * 1e3:8.4f} ms, "
                  f"forced() {forced_s * 1e3:9.2f} ms ({len(forced)} tokens), peak RSS {rss:7.1f} MB", flush=True)
            if clones:
                print(f"{road:<10} depth {depth:>6}: {clones}", flush=True)


def clone_figures(state, rounds=5):
    """A clone's first mask and a clone's commit and mask, in ms (means of
    `rounds` clones of `state`), and the same commit and mask on a clone
    that asked once (which then has learned what it needs)."""
    first = commit_mask = 0.0
    for _ in range(rounds):
        clone = state.clone()
        start = time.perf_counter()
        clone.mask()
        first += time.perf_counter() - start
        start = time.perf_counter()
        clone = state.clone()
        clone.commit_token(0)
        clone.mask()
        commit_mask += time.perf_counter() - start
    warm = state.clone()
    warm.mask()
    start = time.perf_counter()
    warm.commit_token(0)
    warm.mask()
    warm_s = time.perf_counter() - start
    return (f"clone().mask() {first / rounds * 1e3:8.3f} ms, clone()+commit+mask {commit_mask / rounds * 1e3:8.3f} ms, "
            f"a warm clone's commit+mask {warm_s * 1e3:8.3f} ms")


if __name__ == "__main__":
    main()
