"""Resident memory of one process that compiles many distinct JSON Schemas in turn.

A server compiles its users' schemas one after another; what a compile leaves
behind once its constraint is dropped (per-vocabulary derived data, weight
interning, operation memos, pool threads' state, allocator retention) must
stay bounded. This script generates `--count` distinct small JSON Schemas
deterministically (objects with a few typed properties, enums, strings with
maxLength, arrays, nested objects; names and shapes vary with the seed),
compiles them one after another in one child process per (vocabulary,
optimization), fills each constraint's first mask and drops it, and prints
the resident set after compiles 10, 100, 1,000 (and every checkpoint asked
for).

`--corpus PATH` compiles the real schemas of a JSON-lines file instead (one
object a line, the schema text in its "schema" field, gzip read when the
name ends in ".gz"), `--passes` times over in the file's order (2 unless
told), and reads the resident set after compiles 50, 200, 700 and 1,400
unless told; a schema that fails to compile counts as a compile. The slowest
compile and the total compile time are printed beside the curve.

Vocabularies: "bytes" (the 256 single bytes) and "tekken" (Mistral's 131k
Tekken vocabulary, read as bench_real_vocab.py reads it: the data file of the
`mistral-common` package, never imported).

The RSS is read after `gc.collect()` and, where the module has it, once the
background thread has freed every dropped constraint
(`_internal.wait_for_pending_frees`: read sooner, the heap still counts the
last large constraint). Each compile's own peak is read too (the process's
high-water mark, reset before it starts), and the run ends with the
p50/p90/p99/max of those peaks and of the RSS each compile started from
(`peaks` line). Each checkpoint also reports the bytes
the C heap holds in use (glibc's `mallinfo2`, all arenas, mmapped chunks
included), which tells memory still referenced from memory the allocator
keeps for reuse. `--collect` returns free heap pages to the system before
each reading (`malloc_trim(0)`, and mimalloc's forced collect when mimalloc is
the process allocator). `--stats` prints the weight interner and memo counts
(`_internal.compiler_cache_stats`) at each checkpoint.

    .venv/bin/python bench/bench_compile_memory.py
    .venv/bin/python bench/bench_compile_memory.py --vocab bytes --optimization AUTO --count 200 --stats
    .venv/bin/python bench/bench_compile_memory.py --vocab tekken \
        --optimization AUTO FAST_RUNTIME BALANCED FAST_BUILD --corpus ../shared/corpus/json_schemas.jsonl.gz
"""

import argparse
import gzip
import json
import os
import random
import subprocess
import sys
from child_python import PYTHON  # noqa: E402

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

WORDS = ["id", "name", "title", "kind", "size", "count", "tags", "owner", "color", "state", "price", "note",
         "label", "level", "mode", "score", "date", "code", "city", "email", "items", "flag", "rank", "unit"]
ENUM_WORDS = ["red", "green", "blue", "small", "large", "on", "off", "open", "closed", "new", "old", "yes", "no",
              "alpha", "beta", "gamma", "north", "south", "east", "west"]


def value_schema(rng, depth, index):
    """One property's schema: a scalar, an enum, a bounded string, an array or a nested object."""
    kinds = ["integer", "number", "boolean", "string", "max_string", "enum", "array"]
    if depth < 2:
        kinds.append("object")
    kind = rng.choice(kinds)
    if kind in ("integer", "number", "boolean", "string"):
        return {"type": kind}
    if kind == "max_string":
        return {"type": "string", "maxLength": rng.randint(1, 24)}
    if kind == "enum":
        return {"enum": rng.sample(ENUM_WORDS, rng.randint(2, 5)) + [f"v{index}"]}
    if kind == "array":
        item = rng.choice([{"type": "integer"}, {"type": "string", "maxLength": rng.randint(2, 12)},
                           {"enum": rng.sample(ENUM_WORDS, 3)}])
        out = {"type": "array", "items": item}
        if rng.random() < 0.5:
            out["maxItems"] = rng.randint(1, 6)
        return out
    return object_schema(rng, depth + 1, index)


def object_schema(rng, depth, index):
    names = rng.sample(WORDS, rng.randint(1, 4 if depth else 5))
    # A suffix from the schema's index makes every schema distinct.
    names[0] = f"{names[0]}_{index}"
    properties = {name: value_schema(rng, depth, index) for name in names}
    out = {"type": "object", "properties": properties,
           "required": [n for n in names if rng.random() < 0.6]}
    if rng.random() < 0.7:
        out["additionalProperties"] = False
    return out


def schemas(count, seed=92):
    rng = random.Random(seed)
    return [json.dumps(object_schema(rng, 0, i), sort_keys=True) for i in range(count)]


def corpus_schemas(path, passes):
    """The "schema" texts of a JSON-lines file, `passes` times over in its order."""
    with (gzip.open if path.endswith(".gz") else open)(path, "rt", encoding="utf-8") as f:
        texts = [json.loads(line)["schema"] for line in f if line.strip()]
    return [t if isinstance(t, str) else json.dumps(t) for t in texts] * passes


CHILD = r"""
import ctypes, gc, json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import bench_compile_memory as bench
import proc_memory
from quenlor import Grammar, Optimization, Vocab, _quenlor
vocab_name, optimization, count = sys.argv[2], sys.argv[3], int(sys.argv[4])
checkpoints = set(json.loads(sys.argv[5]))
collect, stats = sys.argv[6] == "1", sys.argv[7] == "1"
corpus, passes = sys.argv[8], int(sys.argv[9])
texts = bench.corpus_schemas(corpus, passes)[:count] if corpus else bench.schemas(count)
if vocab_name == "tekken":
    import bench_real_vocab
    table, _ = bench_real_vocab.load_tekken()
    end_tokens = [bench_real_vocab.END_TOKEN]
else:
    table = {i: bytes([i]) for i in range(256)}
    end_tokens = []
vocab = Vocab.from_id_to_bytes(table)
del table
gc.collect()

libc = ctypes.CDLL(None)

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]

libc.mallinfo2.restype = MallInfo2

def heap_in_use_mib():
    info = libc.mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20

wait_for_frees = getattr(_quenlor._internal, "wait_for_pending_frees", lambda: None)

def rss_mib():
    gc.collect()
    wait_for_frees()
    if collect:
        libc.malloc_trim(0)
        _quenlor._internal.collect_allocator(True)
    return proc_memory.rss_mib()

print(json.dumps({"compiles": 0, "rss_mib": rss_mib(), "heap_mib": heap_in_use_mib()}), flush=True)
failures, slowest_s, total_s = 0, 0.0, 0.0
peaks, starts = [], []
for i, schema in enumerate(texts, 1):
    starts.append(proc_memory.rss_mib())
    reset = proc_memory.reset_peak()
    started = time.perf_counter()
    try:
        c = Grammar.from_json_schema(schema).compile(vocab, end_tokens=end_tokens,
                                                     optimization=getattr(Optimization, optimization))
        c.start().fill_mask(np.zeros(c.mask_len(), np.int32))
        del c
    except Exception as e:
        failures += 1
        if failures <= 3:
            print(json.dumps({"compiles": i, "error": f"{type(e).__name__}: {e}"[:300]}), flush=True)
    elapsed = time.perf_counter() - started
    if reset:
        peaks.append(proc_memory.peak_mib())
    slowest_s, total_s = max(slowest_s, elapsed), total_s + elapsed
    if i in checkpoints:
        row = {"compiles": i, "rss_mib": rss_mib(), "heap_mib": heap_in_use_mib(), "failures": failures,
               "slowest_s": slowest_s, "total_s": total_s}
        if stats:
            row["stats"] = _quenlor._internal.compiler_cache_stats(vocab)
        print(json.dumps(row), flush=True)

def quantiles(values):
    ordered = sorted(values)
    return [ordered[min(len(ordered) - 1, int(q * len(ordered)))] for q in (0.5, 0.9, 0.99)] + [ordered[-1]]

if peaks:
    print(json.dumps({"peaks": quantiles(peaks), "starts": quantiles(starts)}), flush=True)
"""


def run(vocab, optimization, args):
    checkpoints = sorted({c for c in args.checkpoints if c <= args.count} | {args.count})
    cmd = [*PYTHON, "-c", CHILD, BENCH_DIR, vocab, optimization, str(args.count), json.dumps(checkpoints),
           "1" if args.collect else "0", "1" if args.stats else "0", args.corpus or "", str(args.passes)]
    rows = []
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True) as child:
        for line in child.stdout:
            row = json.loads(line)
            rows.append(row)
            if args.verbose:
                print(f"  {vocab} {optimization}: {row}", flush=True)
    if child.returncode:
        print(f"{vocab} {optimization}: child exited with {child.returncode}", flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vocab", nargs="+", default=["bytes", "tekken"], choices=["bytes", "tekken"])
    parser.add_argument("--optimization", nargs="+", default=["FAST_BUILD", "AUTO"])
    parser.add_argument("--count", type=int, help="compiles (default 1,000, or every pass over the corpus)")
    parser.add_argument("--checkpoints", type=int, nargs="+",
                        help="compile counts to read the RSS at (default 10 100 1000, or 50 200 700 1400)")
    parser.add_argument("--corpus", help="a JSON-lines file of real schemas (.gz read as gzip)")
    parser.add_argument("--passes", type=int, default=2, help="times over the corpus")
    parser.add_argument("--collect", action="store_true", help="force the allocator's collect before each reading")
    parser.add_argument("--stats", action="store_true", help="print the weight-cache counts at each checkpoint")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if args.corpus:
        args.count = args.count or len(corpus_schemas(args.corpus, args.passes))
        args.checkpoints = args.checkpoints or [50, 200, 700, 1400]
    else:
        args.count = args.count or 1000
        args.checkpoints = args.checkpoints or [10, 100, 1000]
    first = args.checkpoints[0]

    print(f"{'vocab':8} {'optimization':12} " + " ".join(f"{'@' + str(c):>9}" for c in [0] + args.checkpoints)
          + f"  growth {first}->last  failures  slowest_s  total_s")
    for vocab in args.vocab:
        for optimization in args.optimization:
            rows = run(vocab, optimization, args)
            by_count = {r["compiles"]: r for r in rows if "rss_mib" in r}
            peaks = next((r for r in rows if "peaks" in r), None)
            for r in rows:
                if "error" in r or (args.stats and "stats" in r and not args.verbose):
                    print(f"  {r}")
            def cells_of(field):
                cells = [by_count.get(c, {}).get(field) for c in [0] + args.checkpoints]
                return " ".join(f"{c:9.1f}" if c is not None else f"{'-':>9}" for c in cells)
            text = cells_of("rss_mib")
            last = max(by_count) if by_count else None
            growth = (by_count[last]["rss_mib"] - by_count[first]["rss_mib"]) if last and first in by_count else None
            tail = by_count[last] if last else {}
            print(f"{vocab:8} {optimization:12} {text}  {growth if growth is None else f'{growth:+.1f}':>15}"
                  f"  {tail.get('failures')}  {tail.get('slowest_s', 0):9.2f}  {tail.get('total_s', 0):7.1f}",
                  flush=True)
            print(f"{'':8} {'heap in use':12} {cells_of('heap_mib')}", flush=True)
            if peaks:
                cells = lambda values: " / ".join(f"{v:.0f}" for v in values)
                print(f"{'':8} {'peaks':12} compile peak MiB p50/p90/p99/max {cells(peaks['peaks'])};"
                      f" RSS at its start {cells(peaks['starts'])}", flush=True)


if __name__ == "__main__":
    main()
