"""Lexer products: compile time, tokenizer states and peak memory of grammars
whose terminals are intersections, exclusions and long delimited repeats.

Cases:
  length_bound   an identifier pattern intersected with a length bound
  minus_keywords an identifier minus 200 keywords
  delimited_2000 a comma-delimited repeat of up to 2,000 items
  json           the bench JSON grammar (bench/grammars/json.lark)

Each case runs in a fresh interpreter (so peak RSS is its own): `--repeats`
timed FAST_BUILD compiles over a vocabulary of the 256 single bytes, then one
mask under QUENLOR_PROFILE_DYNAMIC_MASK for the tokenizer state count.

    .venv/bin/python bench/bench_lexer_products.py
    .venv/bin/python bench/bench_lexer_products.py --repeats 3 --case json
"""

import argparse
import os
import pathlib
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
kind, source, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
def build():
    g = Grammar.from_lark(source) if kind == "lark" else Grammar.from_qlor(source)
    return g.compile(vocab, end_tokens=[], optimization=Optimization.FAST_BUILD)
times = []
for _ in range(repeats):
    t0 = time.perf_counter()
    c = build()
    times.append((time.perf_counter() - t0) * 1000)
state = c.start()
mask = np.zeros((c.mask_len(),), dtype=np.int32)
state.fill_mask(mask)
# The start mask is ready at finish; the walk (and its profile line) runs from the next state on.
allowed = np.flatnonzero(np.unpackbits(mask.view(np.uint8), bitorder="little"))
if allowed.size:
    state.commit_token(int(allowed[0]))
    state.fill_mask(mask)
rss = peak_mib()
print(f"{statistics.median(times):.3f} {min(times):.3f} {rss:.1f}")
"""

KEYWORDS = [f"kw{chr(97 + i % 26)}{chr(97 + i // 26 % 26)}{i}" for i in range(200)]

CASES = {
    "length_bound": ("qlor", 't ID ::= /[a-z][a-z0-9_]*/ & /.{1,64}/; start s; nt s ::= ID ("," ID)*;'),
    "minus_keywords": ("qlor", "t ID ::= /[a-z][a-z0-9]*/ - (" + " | ".join(f'"{k}"' for k in KEYWORDS)
                       + "); start s; nt s ::= ID (\",\" ID)*;"),
    "delimited_2000": ("qlor", 't LIST ::= /[0-9]+/ ("," /[0-9]+/){0,1999}; start s; nt s ::= "[" LIST "]";'),
    "json": ("lark", (pathlib.Path(__file__).parent / "grammars" / "json.lark").read_text()),
}


# A child run under -S when this one is: with an editable install the site
# finder would otherwise load the checkout's module over PYTHONPATH's copy.


def run(kind, source, repeats):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_PROFILE")}
    env["QUENLOR_PROFILE_DYNAMIC_MASK"] = "1"
    out = subprocess.run(PYTHON + ["-c", CHILD, kind, source, str(repeats)], env=env, capture_output=True,
                         text=True)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else f"exit {out.returncode}"
    states = re.search(r"\[dynamic_mask_config\] tokenizer_states=(\d+)", out.stderr)
    return out.stdout.split() + [states.group(1) if states else "?"], None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    args = parser.parse_args()
    print(f"{'case':<16} {'median_ms':>10} {'min_ms':>10} {'peak_rss_mib':>12} {'tokenizer_states':>16}")
    for name in args.case or list(CASES):
        kind, source = CASES[name]
        row, error = run(kind, source, args.repeats)
        if row is None:
            print(f"{name:<16} failed: {error}")
            continue
        median, low, rss, states = row
        print(f"{name:<16} {median:>10} {low:>10} {rss:>12} {states:>16}")


if __name__ == "__main__":
    main()
