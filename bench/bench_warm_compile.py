"""Warm AUTO compile time of the bench grammars over the 131k-token Tekken vocabulary.

A server keeps its vocabulary and compiles grammar after grammar; what counts
there is the compile after the first, once the per-vocabulary data is
prepared. Per thread count (`QUENLOR_COMPILE_THREADS`, one fresh subprocess
each, since the pool size is read once per process), this compiles every
bench/grammars/*.lark grammar once to warm up, then `--repeat` times more,
and prints the first compile and the p50 / min of the warm ones per grammar.
The vocabulary is read as bench_real_vocab.py reads it.

`--save-dir DIR` writes each grammar's saved artifact (the last warm compile,
vocabulary embedded) to DIR/<grammar>.qlc, so that two builds can be compared
byte for byte.

    OPENBLAS_NUM_THREADS=1 taskset -c 6,7 .venv/bin/python bench/bench_warm_compile.py
    .venv/bin/python bench/bench_warm_compile.py --threads 1 4 --grammar json --repeat 10
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_real_vocab as brv  # noqa: E402
from child_python import PYTHON  # noqa: E402


def child(args):
    from quenlor import Grammar, Optimization, Vocab

    table, _ = brv.load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    optimization = getattr(Optimization, args.optimization)
    rows = []
    sources = list(brv.lark_grammars(args.grammar))
    first = {}
    for stem, source in sources:
        started = time.perf_counter()
        Grammar.from_lark(source).compile(vocab, end_tokens=[brv.END_TOKEN], optimization=optimization)
        first[stem] = 1e3 * (time.perf_counter() - started)
    for stem, source in sources:
        grammar = Grammar.from_lark(source)
        times = []
        for _ in range(args.repeat):
            started = time.perf_counter()
            constraint = grammar.compile(vocab, end_tokens=[brv.END_TOKEN], optimization=optimization)
            times.append(1e3 * (time.perf_counter() - started))
        if args.save_dir:
            with open(os.path.join(args.save_dir, stem + ".qlc"), "wb") as f:
                f.write(constraint.save())
        rows.append(dict(grammar=stem, first_ms=first[stem], p50_ms=statistics.median(times), min_ms=min(times)))
    print(json.dumps(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--grammar", nargs="*", help="grammar stems (default: every bench/grammars/*.lark)")
    parser.add_argument("--threads", nargs="*", type=int, default=[1, 2, 4],
                        help="QUENLOR_COMPILE_THREADS values, one subprocess each (default 1 2 4)")
    parser.add_argument("--repeat", type=int, default=7, help="warm compiles per grammar (default 7)")
    parser.add_argument("--optimization", default="AUTO")
    parser.add_argument("--save-dir", help="write each grammar's artifact here (the last thread count's)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    if args.save_dir:
        os.makedirs(args.save_dir, exist_ok=True)
    print(f"{'grammar':<14}{'threads':>8}{'first ms':>10}{'warm p50':>10}{'warm min':>10}")
    for threads in args.threads:
        command = PYTHON + [a for a in sys.argv if a != "--child"] + ["--child"]
        env = dict(os.environ, QUENLOR_COMPILE_THREADS=str(threads))
        out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
        for row in json.loads(out.strip().splitlines()[-1]):
            print(f"{row['grammar']:<14}{threads:>8}{row['first_ms']:>10.1f}{row['p50_ms']:>10.1f}"
                  f"{row['min_ms']:>10.1f}", flush=True)


if __name__ == "__main__":
    main()
