"""JSON Schema strings: compile time, tokenizer states and peak memory of
string schemas with long length bounds and long patterns.

Cases:
  maxlen_64, maxlen_1000, maxlen_4000   {"type": "string", "maxLength": N}
  pattern_10, pattern_100, pattern_600  an anchored pattern of N bytes
                                        (fixed prefix, classes, repeats and
                                        alternations)
  pattern_100_unanchored                the 100-byte pattern without anchors
                                        (the split terminals)

Each case runs in a fresh interpreter (so peak RSS is its own): `--repeats`
timed FAST_BUILD compiles (the dynamic-road import) over a vocabulary of the
256 single bytes, then one mask under QUENLOR_PROFILE_DYNAMIC_MASK for the
tokenizer state count. `--compat` picks the JSON string mode (default 0).

    .venv/bin/python bench/bench_json_schema_strings.py
    .venv/bin/python bench/bench_json_schema_strings.py --repeats 3 --case pattern_600
"""

import argparse
import json
import os
import re
import subprocess
import sys
from child_python import PYTHON  # noqa: E402

# The child reads its own peak (proc_memory): its ru_maxrss would be this process's when that is larger.
CHILD = f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r"""
import statistics, sys, time
from proc_memory import peak_mib
import numpy as np
from quenlor import Grammar, Optimization, Vocab
schema, repeats = sys.argv[1], int(sys.argv[2])
vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
times = []
for _ in range(repeats):
    t0 = time.perf_counter()
    c = Grammar.from_json_schema(schema).compile(vocab, end_tokens=[], optimization=Optimization.FAST_BUILD)
    times.append((time.perf_counter() - t0) * 1000)
state = c.start()
mask = np.zeros((c.mask_len(),), dtype=np.int32)
state.fill_mask(mask)
rss = peak_mib()
print(f"{statistics.median(times):.3f} {min(times):.3f} {rss:.1f}")
"""

# Pattern pieces of the kinds real schemas use; cycled until the body is as
# long as asked, then padded with letters.
PIECES = ["[A-Z]{2}", "-", "\\d{3}", "(?:ab|cd)", "[a-z]+", "_", "[0-9a-f]{4}", "(?:x|yz)?", "\\.", "[A-Za-z]*"]


def pattern(n, anchored=True):
    body = ""
    i = 0
    room = n - 2 if anchored else n
    while len(body) + len(PIECES[i % len(PIECES)]) <= room:
        body += PIECES[i % len(PIECES)]
        i += 1
    body += "q" * (room - len(body))
    return "^" + body + "$" if anchored else body


CASES = {
    "maxlen_64": {"type": "string", "maxLength": 64},
    "maxlen_1000": {"type": "string", "maxLength": 1000},
    "maxlen_4000": {"type": "string", "maxLength": 4000},
    "pattern_10": {"type": "string", "pattern": pattern(10)},
    "pattern_100": {"type": "string", "pattern": pattern(100)},
    "pattern_600": {"type": "string", "pattern": pattern(600)},
    "pattern_100_unanchored": {"type": "string", "pattern": pattern(100, anchored=False)},
}


def run(schema, repeats, compat):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_PROFILE")}
    env["QUENLOR_PROFILE_DYNAMIC_MASK"] = "1"
    env["QUENLOR_LLGUIDANCE_COMPAT"] = compat
    out = subprocess.run([*PYTHON, "-c", CHILD, json.dumps(schema), str(repeats)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else f"exit {out.returncode}"
    states = re.search(r"\[dynamic_mask_config\] tokenizer_states=(\d+)", out.stderr)
    return out.stdout.split() + [states.group(1) if states else "?"], None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--compat", choices=["0", "1"], default="0")
    args = parser.parse_args()
    print(f"{'case':<24} {'median_ms':>10} {'min_ms':>10} {'peak_rss_mib':>12} {'tokenizer_states':>16}")
    for name in args.case or list(CASES):
        row, error = run(CASES[name], args.repeats, args.compat)
        if row is None:
            print(f"{name:<24} failed: {error}")
            continue
        median, low, rss, states = row
        print(f"{name:<24} {median:>10} {low:>10} {rss:>12} {states:>16}")


if __name__ == "__main__":
    main()
