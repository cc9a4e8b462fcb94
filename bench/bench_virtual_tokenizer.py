"""Virtual tokenizer runtimes: terminals with repeats of 4096 or more.

Cases (FAST_BUILD, a vocabulary of the 256 single bytes plus runs of "ab",
"a", "b", "1" of lengths 2 to 16):
  unit_repeat      start: /[ab]{0,5000}/                      (counter shell)
  delimited_unit   start: "(" X ")", X: /[ab]{0,5000}/        (unit component)
  repeat_product   start: X Y, X: /(ab){0,5000}/, Y: /x{0,6000}/ (product states)
  residual         start: X, X: /x[0-9]{0,5000}y/             (residual runtime)
  bounded_code     QLOR t X ::= /"[a-z@.]{0,5000}"/ & /"[a-z]+@[a-z]+"/
                   (residual runtime whose liveness comes from the
                   bounded-code oracle)
  bounded_code_no_oracle  the same with QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE=off

Each case runs in a fresh interpreter: compile time (median of `--repeats`),
the first mask, the steady mask (median over the masks taken while 5,000
body bytes are committed one byte at a time), the commit time per byte, and
the growth of the peak RSS over the RSS before those 5,000 bytes (the runtimes' lazily created
states live as long as the constraint).

    .venv/bin/python bench/bench_virtual_tokenizer.py
    .venv/bin/python bench/bench_virtual_tokenizer.py --case residual --repeats 3
"""

import argparse
import os
import subprocess
import sys
from child_python import PYTHON  # noqa: E402

# The child reads its own peak (proc_memory): its ru_maxrss would be this process's when that is larger.
CHILD = f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r"""
import statistics, sys, time
from proc_memory import peak_mib, reset_peak, rss_mib
import numpy as np
from quenlor import Grammar, Optimization, Vocab
source, opening, body, repeats = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4])
count = int(sys.argv[5])
items = {i: bytes([i]) for i in range(256)}
for piece in (b"ab", b"a", b"b", b"1"):
    for n in range(2, 17):
        items[len(items)] = (piece * n)[: max(n, 2)]
vocab = Vocab.from_id_to_bytes(items)
times = []
for _ in range(repeats):
    t0 = time.perf_counter()
    grammar = Grammar.from_qlor(source[5:]) if source.startswith("qlor:") else Grammar.from_lark(source)
    c = grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
    times.append((time.perf_counter() - t0) * 1000)
state = c.start()
state.commit_bytes(opening)
mask = np.zeros((c.mask_len(),), dtype=np.int32)
t0 = time.perf_counter_ns()
state.fill_mask(mask)
first_us = (time.perf_counter_ns() - t0) / 1000
reset_peak()  # the compile's peak would hide a smaller growth
rss0 = rss_mib()
mask_ns, commit_ns = [], []
for i in range(count):
    b = body[i % len(body): i % len(body) + 1]
    t0 = time.perf_counter_ns()
    state.commit_bytes(b)
    commit_ns.append(time.perf_counter_ns() - t0)
    if i % 50 == 0:
        t0 = time.perf_counter_ns()
        state.fill_mask(mask)
        mask_ns.append(time.perf_counter_ns() - t0)
rss1 = peak_mib()
print(f"{statistics.median(times):.3f} {first_us:.1f} {statistics.median(mask_ns) / 1000:.1f} "
      f"{statistics.median(commit_ns) / 1000:.2f} {rss1 - rss0:.2f}")
"""

BOUNDED_CODE = 'qlor:start s; t X ::= /"[a-z@.]{0,5000}"/ & /"[a-z]+@[a-z]+"/; nt s ::= X;'

CASES = {
    "unit_repeat": ("start: /[ab]{0,5000}/", "", "ab"),
    "delimited_unit": ('start: "(" X ")"\nX: /[ab]{0,5000}/', "(", "ab"),
    "repeat_product": ("start: X Y\nX: /(ab){0,5000}/\nY: /x{0,6000}/", "", "ab"),
    "residual": ("start: X\nX: /x[0-9]{0,5000}y/", "x", "1"),
    # The pattern needs its "@" inside the 5000 bytes.
    "bounded_code": (BOUNDED_CODE, '"a@', "ab"),
    "bounded_code_no_oracle": (BOUNDED_CODE, '"a@', "ab"),
}
# Extra environment per case.
CASE_ENV = {"bounded_code_no_oracle": {"QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE": "off"}}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_PROFILE")}
    print(f"{'case':<24} {'compile_ms':>10} {'first_mask_us':>13} {'steady_mask_us':>14} {'commit_us/byte':>14} "
          f"{'rss_growth_mib':>14}")
    for name in args.case or list(CASES):
        source, opening, body = CASES[name]
        count = 5000 - (len(opening) - 1 if source.startswith("qlor:") else 0)
        out = subprocess.run([*PYTHON, "-c", CHILD, source, opening, body, str(args.repeats), str(count)],
                             env={**env, **CASE_ENV.get(name, {})},
                             capture_output=True, text=True)
        if out.returncode != 0:
            lines = out.stderr.strip().splitlines()
            print(f"{name:<24} failed: {lines[-1] if lines else out.returncode}")
            continue
        compile_ms, first, steady, commit, rss = out.stdout.split()
        print(f"{name:<24} {compile_ms:>10} {first:>13} {steady:>14} {commit:>14} {rss:>14}")


if __name__ == "__main__":
    main()
