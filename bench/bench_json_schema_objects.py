"""JSON Schema objects: compile time and peak memory of objects with many
declared properties, closed and open.

Cases (N = 10, 100, 1000 properties p0 ... p{N-1}, values cycling through
integer, string, boolean and null; every third one required):
  closed_N   "additionalProperties": false (the fixed-object automaton)
  open_N     additional properties of any value (the automaton with an
             additional pair, its key excluding the N declared names)
  optional_open_N  no required names, "additionalProperties": {"type":
             "string"} (the fused prefix chain from 16 properties on)

Each case runs in a fresh interpreter (so peak RSS is its own): `--repeats`
timed FAST_BUILD compiles over a vocabulary of the 256 single bytes, with
the import alone (`Grammar.from_json_schema`, lazy: the schema is lowered inside
the compile) timed separately. `--compat`
picks the JSON string mode (default 0); a case still running after
`--timeout` seconds is reported as skipped, and each case's address space is
capped at `--memory-gib` so that a blow-up fails alone.

    .venv/bin/python bench/bench_json_schema_objects.py
    .venv/bin/python bench/bench_json_schema_objects.py --repeats 3 --case closed_1000
"""

import argparse
import json
import os
import subprocess
import sys
from child_python import PYTHON  # noqa: E402

# The child reads its own peak (proc_memory): its ru_maxrss would be this process's when that is larger.
CHILD = f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r"""
import resource, statistics, sys, time
from proc_memory import peak_mib
from quenlor import Grammar, Optimization, Vocab
schema, repeats, memory = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# A case that blows up fails here instead of pressing the whole machine.
resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
imports, compiles = [], []
for _ in range(repeats):
    t0 = time.perf_counter()
    g = Grammar.from_json_schema(schema)
    t1 = time.perf_counter()
    c = g.compile(vocab, end_tokens=[], optimization=Optimization.FAST_BUILD)
    t2 = time.perf_counter()
    imports.append((t1 - t0) * 1000)
    compiles.append((t2 - t0) * 1000)
rss = peak_mib()
print(f"{statistics.median(imports):.3f} {statistics.median(compiles):.3f} {min(compiles):.3f} {rss:.1f}")
"""

VALUES = [{"type": "integer"}, {"type": "string"}, {"type": "boolean"}, {"type": "null"}]


def schema(n, kind):
    properties = {f"p{i}": VALUES[i % len(VALUES)] for i in range(n)}
    out = {"type": "object", "properties": properties}
    if kind == "optional_open":
        out["additionalProperties"] = {"type": "string"}
        return out
    out["required"] = [f"p{i}" for i in range(0, n, 3)]
    if kind == "closed":
        out["additionalProperties"] = False
    return out


CASES = {f"{kind}_{n}": schema(n, kind) for kind in ("closed", "open", "optional_open") for n in (10, 100, 1000)}


def run(case, repeats, compat, timeout, memory_gib):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_PROFILE")}
    env["QUENLOR_LLGUIDANCE_COMPAT"] = compat
    try:
        out = subprocess.run([*PYTHON, "-c", CHILD, json.dumps(case), str(repeats), str(int(memory_gib * 2**30))], env=env,
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"skipped after {timeout:g} s"
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1] if out.stderr.strip() else f"exit {out.returncode}"
    return out.stdout.split(), None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--compat", choices=["0", "1"], default="0")
    parser.add_argument("--timeout", type=float, default=300, help="seconds per case before it is skipped")
    parser.add_argument("--memory-gib", type=float, default=6, help="address-space cap of each case")
    args = parser.parse_args()
    print(f"{'case':<20} {'import_ms':>10} {'median_ms':>10} {'min_ms':>10} {'peak_rss_mib':>12}")
    for name in args.case or list(CASES):
        row, error = run(CASES[name], args.repeats, args.compat, args.timeout, args.memory_gib)
        if row is None:
            print(f"{name:<20} failed: {error}")
            continue
        imp, median, low, rss = row
        print(f"{name:<20} {imp:>10} {median:>10} {low:>10} {rss:>12}")


if __name__ == "__main__":
    main()
