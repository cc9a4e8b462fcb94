"""Compiles straight to bytes against compile-then-save, over the 131k Tekken
vocabulary (see bench_real_vocab.py for where it comes from).

Per grammar of bench/grammars (json, c_like, config_lines by default), in a
fresh process: `_internal.compile_lark_serialized_profiled` (wall time, and
its own compile and serialize figures) against `DynamicConstraint.from_lark`
followed by `save` (each timed); between the two, `DynamicConstraint.load`
of the serialized bytes. The first round runs against a vocabulary no
compile has used (cold): the serialized compile never builds the vocabulary's
mask trie, so in that round the load pays for it, and the runnable compile
after it finds it built. The median of the further rounds is warm. Both
byte counts are printed (a finished compile caches its artifact at its end,
so its `save` is a copy).

    .venv/bin/python bench/bench_serialized_compile.py
    .venv/bin/python bench/bench_serialized_compile.py --grammar json --repeat 5
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from child_python import PYTHON  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

GRAMMARS = {"json": "json.lark", "c": "c_like.lark", "lines": "config_lines.lark"}


def ms(start):
    return (time.perf_counter_ns() - start) / 1e6


def one_round(source, vocab, internal, DynamicConstraint):
    start = time.perf_counter_ns()
    data, compile_ns, serialize_ns = internal.compile_lark_serialized_profiled(source, vocab)
    serialized_ms = ms(start)
    start = time.perf_counter_ns()
    DynamicConstraint.load(data, vocab)
    load_ms = ms(start)
    start = time.perf_counter_ns()
    dc = DynamicConstraint.from_lark(source, vocab)
    compile_ms = ms(start)
    start = time.perf_counter_ns()
    saved = dc.save()
    save_ms = ms(start)
    return {"serialized_ms": serialized_ms, "serialized_compile_ms": compile_ns / 1e6,
            "serialized_serialize_ms": serialize_ns / 1e6, "from_lark_ms": compile_ms, "save_ms": save_ms,
            "from_lark_plus_save_ms": compile_ms + save_ms, "load_serialized_ms": load_ms,
            "serialized_bytes": len(data), "saved_bytes": len(saved)}


def worker(name, repeat):
    from bench_real_vocab import load_tekken
    from quenlor import DynamicConstraint, Vocab, _quenlor

    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "grammars", GRAMMARS[name])) as f:
        source = f.read()
    rounds = [one_round(source, vocab, _quenlor._internal, DynamicConstraint) for _ in range(repeat + 1)]
    warm = {key: statistics.median(r[key] for r in rounds[1:]) for key in rounds[0]} if repeat else {}
    print(json.dumps({"grammar": name, "cold": rounds[0], "warm": warm}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grammar", nargs="*", choices=list(GRAMMARS), default=list(GRAMMARS))
    parser.add_argument("--repeat", type=int, default=3, help="warm rounds after the cold one")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.repeat)
        return
    keys = ["serialized_ms", "serialized_compile_ms", "serialized_serialize_ms", "from_lark_ms", "save_ms",
            "from_lark_plus_save_ms", "load_serialized_ms"]
    print(f"{'grammar':8} {'round':5} " + " ".join(f"{k:>24}" for k in keys) + f" {'bytes (ser/save)':>20}")
    for name in args.grammar:
        out = subprocess.run([*PYTHON, __file__, "--worker", name, "--repeat", str(args.repeat)],
                             capture_output=True, text=True, check=True)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        for label in ("cold", "warm"):
            row = result[label]
            if not row:
                continue
            sizes = f"{row['serialized_bytes']:.0f}/{row['saved_bytes']:.0f}"
            print(f"{name:8} {label:5} " + " ".join(f"{row[k]:24.1f}" for k in keys) + f" {sizes:>20}")


if __name__ == "__main__":
    main()
