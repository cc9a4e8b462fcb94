"""Right-linear compression: compile time and parse-table states of a Lark
grammar of right-linear rules, with compression on and off.

The grammar has `--rules` (40 by default) mutually recursive rules
`r_i: "a" r_{i+1} | "b" r_{3i+1} | "c" | "d" "a" r_i`; on, it compiles
through one direct-regular automaton, off (QUENLOR_DISABLE_RIGHT_LINEAR_
COMPRESSION=1) through the LR item sets. Each setting runs in a fresh
interpreter: one compile under QUENLOR_PROFILE_COMPILE for the table line,
then `--repeats` timed FAST_BUILD compiles (median and minimum reported).

`--static` adds the static roads (AUTO and FAST_RUNTIME unless
`--optimization` names others) with compression on, once on the compact
table (presence sets only, the default) and once on the row table
(QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE=1): compile time, then
`--steps` seeded random decoding steps per document over a vocabulary of
the four bytes and their pairs, with mask mean / p99 and commit mean in
microseconds, and a hash of every mask in order (FNV-1a 64 over the mask
words) that must agree across both tables.

    .venv/bin/python bench/bench_right_linear.py
    .venv/bin/python bench/bench_right_linear.py --rules 200 --repeats 5
    .venv/bin/python bench/bench_right_linear.py --static --rules 400
"""

import argparse
import os
import re
import subprocess
import sys
from child_python import PYTHON  # noqa: E402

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


STATIC_CHILD = r"""
import random, statistics, sys, time
import numpy as np
from quenlor import Grammar, Optimization, Vocab
source, road, repeats, steps, docs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
items = {i: bytes([b]) for i, b in enumerate(b"abcd")}
items.update({4 + i: bytes([a, b]) for i, (a, b) in enumerate((a, b) for a in b"abcd" for b in b"abcd")})
vocab = Vocab.from_id_to_bytes(items)
end = 40
compile_ms = []
for _ in range(repeats):
    t0 = time.perf_counter()
    c = Grammar.from_lark(source).compile(vocab, end_tokens=[end], optimization=getattr(Optimization, road))
    compile_ms.append((time.perf_counter() - t0) * 1000)
rng = random.Random(1)
mask_us, commit_us = [], []
digest = 0xcbf29ce484222325
buf = np.zeros(end // 32 + 1, dtype=np.int32)
for _ in range(docs):
    s = c.start()
    for _ in range(steps):
        t0 = time.perf_counter_ns()
        s.fill_mask(buf)
        mask_us.append((time.perf_counter_ns() - t0) / 1000)
        for w in buf.view(np.uint32).tolist():
            digest = ((digest ^ w) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        body = [t for t in items if (int(buf.view(np.uint32)[t // 32]) >> (t % 32)) & 1]
        if not body:
            break
        token = rng.choice(body)
        t0 = time.perf_counter_ns()
        s.commit_token(token)
        commit_us.append((time.perf_counter_ns() - t0) / 1000)
mask_us.sort()
p99 = mask_us[min(len(mask_us) - 1, int(len(mask_us) * 0.99))]
print(f"{statistics.median(compile_ms):.3f} {statistics.mean(mask_us):.2f} {p99:.2f} "
      f"{statistics.mean(commit_us):.2f} {digest:016x}")
"""


def run_static(source, road, compact, args):
    env = {k: v for k, v in os.environ.items() if k not in ("QUENLOR_PROFILE_COMPILE",)}
    env["QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION"] = "0"
    env["QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE"] = "0" if compact else "1"
    out = subprocess.run([*PYTHON, "-c", STATIC_CHILD, source, road, str(args.repeats), str(args.steps),
                          str(args.docs)], env=env, capture_output=True, text=True, check=True)
    return out.stdout.split()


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
    out = subprocess.run([*PYTHON, "-c", CHILD, source, str(repeats)], env=env, capture_output=True,
                         text=True, check=True)
    return out.stdout.split(), out.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rules", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--static", action="store_true", help="also the static roads, compact table against rows")
    parser.add_argument("--optimization", nargs="+", default=["AUTO", "FAST_RUNTIME"])
    parser.add_argument("--steps", type=int, default=200, help="decoding steps per document (--static)")
    parser.add_argument("--docs", type=int, default=5, help="documents (--static)")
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
    if not args.static:
        return
    print()
    print(f"{'road':<14} {'table':<8} {'compile_ms':>10} {'mask_mean_us':>12} {'mask_p99_us':>11} "
          f"{'commit_us':>9} {'mask_hash':>16}")
    for road in args.optimization:
        for compact in (True, False):
            compile_ms, mean, p99, commit, digest = run_static(source, road, compact, args)
            table = "compact" if compact else "rows"
            print(f"{road:<14} {table:<8} {compile_ms:>10} {mean:>12} {p99:>11} {commit:>9} {digest:>16}")


if __name__ == "__main__":
    main()
