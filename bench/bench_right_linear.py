"""Right-linear compression: compile time and parse-table states of a Lark
grammar of right-linear rules, with compression on and off.

The grammar has `--rules` (40 by default) mutually recursive rules
`r_i: "a" r_{i+1} | "b" r_{3i+1} | "c" | "d" "a" r_i`; on, it compiles
through one direct-regular automaton, off (QUENLOR_DISABLE_RIGHT_LINEAR_
COMPRESSION=1) through the LR item sets. Each setting runs in a fresh
interpreter: one compile under QUENLOR_PROFILE_COMPILE for the table line,
then `--repeats` timed FAST_BUILD compiles (median and minimum reported).

    .venv/bin/python bench/bench_right_linear.py
    .venv/bin/python bench/bench_right_linear.py --rules 200 --repeats 5
"""

import argparse
import os
import re
import subprocess
import sys

CHILD = r"""
import statistics, sys, time
from quenlor import Grammar, Optimization, Vocab
source, repeats = sys.argv[1], int(sys.argv[2])
vocab = Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b"abcd")})
times = []
for _ in range(repeats):
    t0 = time.perf_counter()
    Grammar.from_lark(source).compile(vocab, end_tokens=[9], optimization=Optimization.FAST_BUILD)
    times.append((time.perf_counter() - t0) * 1000)
print(f"{statistics.median(times):.3f} {min(times):.3f}")
"""


def grammar(count):
    names = ["start"] + [f"r{i}" for i in range(1, count)]
    lines = []
    for i, name in enumerate(names):
        step, jump = names[(i + 1) % count], names[(3 * i + 1) % count]
        lines.append(f'{name}: "a" {step} | "b" {jump} | "c" | "d" "a" {name}')
    return "\n".join(lines) + "\n"


def run(source, repeats, compressed, profile):
    env = {k: v for k, v in os.environ.items() if k not in ("QUENLOR_PROFILE_COMPILE",)}
    env["QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION"] = "0" if compressed else "1"
    if profile:
        env["QUENLOR_PROFILE_COMPILE"] = "1"
    out = subprocess.run([sys.executable, "-c", CHILD, source, str(repeats)], env=env, capture_output=True,
                         text=True, check=True)
    return out.stdout.split(), out.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rules", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    source = grammar(args.rules)
    print(f"rules={args.rules} repeats={args.repeats}")
    print(f"{'compression':<12} {'construction':<24} {'table_states':>12} {'median_ms':>10} {'min_ms':>8}")
    for compressed in (True, False):
        _, stderr = run(source, 1, compressed, profile=True)
        table = re.search(r"\[glr_table\] construction=(\S+).*?post_merge_states=(\d+)", stderr)
        construction, states = table.groups() if table else ("?", "?")
        (median, best), _ = run(source, args.repeats, compressed, profile=False)
        label = "on" if compressed else "off"
        print(f"{label:<12} {construction:<24} {states:>12} {median:>10} {best:>8}")


if __name__ == "__main__":
    main()
