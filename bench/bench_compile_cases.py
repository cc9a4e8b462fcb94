"""AUTO compile time and peak RSS of two wide grammars over the 131k-token Tekken vocabulary.

Compile only, no decoding. Each case runs in a fresh subprocess, and its peak
RSS is the process's own (VmHWM); the vocabulary is read as bench_real_vocab.py
reads it, and the peak after loading it is printed beside the compile's.

- schema200: a JSON Schema object with 200 properties of mixed scalar types
  (string, integer, number, boolean, a small enum), none required.
- keywords1000: a Lark grammar `start: kw (" " kw)*` over 1,000 distinct
  keywords of mixed length.

    .venv/bin/python bench/bench_compile_cases.py
    .venv/bin/python bench/bench_compile_cases.py --case schema200 --optimization AUTO FAST_BUILD
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time
from child_python import PYTHON  # noqa: E402

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


def schema200():
    rng = random.Random(200)
    kinds = [{"type": "string"}, {"type": "integer"}, {"type": "number"}, {"type": "boolean"},
             {"enum": ["red", "green", "blue"]}]
    props = {f"field_{i:03d}": rng.choice(kinds) for i in range(200)}
    return "schema", json.dumps({"type": "object", "properties": props, "additionalProperties": False})


def keywords1000():
    rng = random.Random(1000)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = set()
    while len(words) < 1000:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(3, 12))))
    alternatives = " | ".join(f'"{w}"' for w in sorted(words))
    return "lark", f'start: kw (" " kw)*\nkw: {alternatives}\n'


CASES = {"schema200": schema200, "keywords1000": keywords1000}


def worker(name, optimization):
    sys.path.insert(0, BENCH_DIR)
    from bench_real_vocab import END_TOKEN, load_tekken
    from proc_memory import peak_mib
    from quenlor import Grammar, Optimization, Vocab

    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    del table
    peak_vocab = peak_mib()
    kind, source = CASES[name]()
    grammar = Grammar.from_json_schema(source) if kind == "schema" else Grammar.from_lark(source)
    started = time.perf_counter()
    constraint = grammar.compile(vocab, end_tokens=[END_TOKEN], optimization=getattr(Optimization, optimization))
    compile_ms = 1e3 * (time.perf_counter() - started)
    print(json.dumps(dict(case=name, optimization=optimization, compile_ms=compile_ms, peak_vocab_mib=peak_vocab,
                          peak_compiled_mib=peak_mib(), mask_words=constraint.mask_len())))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--case", choices=[*CASES, "all"], default="all")
    parser.add_argument("--optimization", nargs="+", default=["AUTO"])
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    names = list(CASES) if args.case == "all" else [args.case]
    print(f"{'case':<14}{'optimization':<14}{'compile ms':>12}{'peak vocab MiB':>16}{'peak compiled MiB':>19}")
    for name in names:
        for optimization in args.optimization:
            out = subprocess.run([*PYTHON, __file__, "--worker", name, optimization], capture_output=True,
                                 text=True)
            if out.returncode != 0:
                print(f"{name:<14}{optimization:<14} failed: {out.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{name:<14}{optimization:<14}{r['compile_ms']:>12.1f}{r['peak_vocab_mib']:>16.1f}"
                  f"{r['peak_compiled_mib']:>19.1f}")


if __name__ == "__main__":
    main()
