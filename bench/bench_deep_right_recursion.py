"""Masks and forced() deep in a right recursion.

`start: r "a"` / `r: "c" r | ""` over {c, acc} (and an end token): after N
commits of "c" the stack holds one frame per "c", and every mask or forced()
advances "a" through all of them. Prints per road and depth the mean mask
with a mask taken after every commit (and the last of them), forced() from
the deepest state, and the process's peak RSS.

    taskset -c 2 .venv/bin/python bench/bench_deep_right_recursion.py --depth 1000 10000 50000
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
            start = time.perf_counter()
            forced = state.forced()
            forced_s = time.perf_counter() - start
            rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            print(f"{road:<10} depth {depth:>6}: mask mean {total / depth * 1e3:8.4f} ms, last {last * 1e3:8.4f} ms, "
                  f"forced() {forced_s * 1e3:9.2f} ms ({len(forced)} tokens), peak RSS {rss:7.1f} MB", flush=True)


if __name__ == "__main__":
    main()
