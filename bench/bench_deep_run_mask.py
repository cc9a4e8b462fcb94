"""One mask after a long nested run, with a long token that closes it.

`s: "b" s "c" | BIG` after N commits of "b": every count of BIG is a root
of its own, and the 104-byte token of 100 "c" walks each root through one
fresh stack set per byte, each as deep as the run. Prints the mask's
milliseconds per road and depth (the slowest of a few rounds).

    taskset -c 2 .venv/bin/python bench/bench_deep_run_mask.py --depth 1000 3990
"""

import argparse
import time

from quenlor import Grammar, Optimization, Vocab

ITEMS = {0: b"b", 1: b"c", 2: b"!", 3: b"b" * 40 + b"c", 4: b"bbbcc!", 5: b"bb", 6: b"b" * 7,
         7: b"bbb" + b"c" * 100 + b"!"}
GRAMMAR = 'start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,4096}/'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--depth", type=int, nargs="+", default=[500, 1000, 2000, 3990])
    parser.add_argument("--optimization", nargs="+", default=["FAST_BUILD", "AUTO"])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    for road in args.optimization:
        constraint = Grammar.from_lark(GRAMMAR).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[len(ITEMS)],
                                                        optimization=getattr(Optimization, road))
        for depth in args.depth:
            state = constraint.start()
            for _ in range(depth):
                state.commit_token(0)
            slowest = 0.0
            for _ in range(args.rounds):
                probe = state.clone()
                start = time.perf_counter()
                probe.mask()
                slowest = max(slowest, time.perf_counter() - start)
            print(f"{road:<10} depth {depth:>5}: mask {slowest * 1e3:9.2f} ms", flush=True)


if __name__ == "__main__":
    main()
