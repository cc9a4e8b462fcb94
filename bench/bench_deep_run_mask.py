"""One mask after a long nested run, with a long token that closes it.

`s: "b" s "c" | BIG` after N commits of "b": every count of BIG is a root
of its own, and the 104-byte token of 100 "c" walks each root through one
fresh stack set per byte, each as deep as the run. Prints the mask's
milliseconds per road and depth (the slowest of a few rounds).

With --ambiguous-counted, `s: "b" s "c" | "b" s | BIG` (BIG: /b{1,300}/)
on the Tekken vocabulary instead: each count of BIG is a root over the
ambiguous run's stacks. Prints per road and depth the slowest commit of the
run, the mask after it, and the slowest mask and commit while "c"s close it.

    taskset -c 2 .venv/bin/python bench/bench_deep_run_mask.py --depth 1000 3990
    taskset -c 2 .venv/bin/python bench/bench_deep_run_mask.py --ambiguous-counted --depth 1000 4000 10000 \
        --optimization AUTO FAST_RUNTIME
"""

import argparse
import os
import sys
import time

from quenlor import Grammar, Optimization, Vocab

ITEMS = {0: b"b", 1: b"c", 2: b"!", 3: b"b" * 40 + b"c", 4: b"bbbcc!", 5: b"bb", 6: b"b" * 7,
         7: b"bbb" + b"c" * 100 + b"!"}
GRAMMAR = 'start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,4096}/'
AMBIGUOUS_COUNTED = 'start: s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,300}/'


def ms(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1e3


def ambiguous_counted(roads, depths, closing):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_real_vocab import load_tekken

    table, size = load_tekken()
    ids = {piece: i for i, piece in table.items()}
    b, c = ids[b"b"], ids[b"c"]
    vocab = Vocab.from_id_to_bytes(table)
    for road in roads:
        constraint = Grammar.from_lark(AMBIGUOUS_COUNTED).compile(vocab, end_tokens=[size],
                                                                  optimization=getattr(Optimization, road))
        for depth in depths:
            state = constraint.start()
            run_commit = max(ms(lambda: state.commit_token(b)) for _ in range(depth))
            mask = ms(state.mask)
            close_commit = close_mask = 0.0
            for _ in range(closing):
                close_commit = max(close_commit, ms(lambda: state.commit_token(c)))
                close_mask = max(close_mask, ms(state.mask))
            print(f"{road:<12} depth {depth:>5}: run commit {run_commit:8.2f} ms, mask {mask:9.2f} ms, "
                  f"closing commit {close_commit:8.2f} ms, closing mask {close_mask:8.2f} ms", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--depth", type=int, nargs="+", default=[500, 1000, 2000, 3990])
    parser.add_argument("--optimization", nargs="+", default=["FAST_BUILD", "AUTO"])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--ambiguous-counted", action="store_true")
    parser.add_argument("--closing", type=int, default=20, help='"c"s closing the run (--ambiguous-counted)')
    args = parser.parse_args()
    if args.ambiguous_counted:
        ambiguous_counted(args.optimization, args.depth, args.closing)
        return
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
