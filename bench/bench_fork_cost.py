"""What a fork costs a process that has compiled and walked many constraints.

A prefork server forks its workers after loading its constraints; each fork
runs the library's fork handlers, and each page those handlers write after
the fork is copied, in the child and in the parent. Here one process compiles
the real JSON Schemas (AUTO, Tekken), walks each one's first valid instance
(up to 300 tokens, a mask and a commit a token) and keeps the constraints;
at each count given it then forks `--forks` times and prints the p50 and max
of the parent's `os.fork()` time and the child's private memory right after
the fork (the child waits on a pipe while the parent reads its smaps_rollup).
Schemas are reused in turn past the corpus's 700.

    taskset -c 13 .venv/bin/python bench/bench_fork_cost.py --counts 0 229 1000

Under `python -S` with PYTHONPATH=<folder holding a quenlor package>:<site-packages>
it times a module copy instead of the checkout's build.
"""

import argparse
import gzip
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

CORPUS = "/work/shared/corpus/json_schemas.jsonl.gz"


def private_kib(pid):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def fork_once():
    """(ms the parent spent in os.fork, the child's private KiB right after it)."""
    read_end, write_end = os.pipe()
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.read(read_end, 1)
        os._exit(0)
    ms = 1e3 * (time.perf_counter() - t0)
    kib = private_kib(pid)
    os.write(write_end, b"x")
    os.waitpid(pid, 0)
    os.close(read_end)
    os.close(write_end)
    return ms, kib


def walk(constraint, ids, words):
    state = constraint.start()
    state.fill_mask(words)
    for tid in ids[:300]:
        if tid >> 5 >= len(words) or not (int(words[tid >> 5]) >> (tid & 31)) & 1:
            return
        try:
            state.commit_token(tid)
        except ValueError:
            return
        state.fill_mask(words)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--counts", type=int, nargs="+", default=[0, 229, 1000])
    parser.add_argument("--forks", type=int, default=20)
    parser.add_argument("--corpus", default=CORPUS)
    args = parser.parse_args()

    import numpy as np

    from bench_real_schemas import compile_road
    from bench_real_vocab import load_tekken
    from proc_memory import rss_mib
    from quenlor import Vocab

    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    with gzip.open(args.corpus, "rt", encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    kept = []
    for count in sorted(args.counts):
        while len(kept) < count:
            row = rows[len(kept) % len(rows)]
            try:
                constraint = compile_road("AUTO", row["schema"], vocab)
            except Exception:  # noqa: BLE001 - a refused schema still counts as compiled
                kept.append(None)
                continue
            words = np.zeros(constraint.mask_len(), np.int32)
            valid = [t["ids"] for t in row["tests"] if t["valid"]]
            walk(constraint, valid[0] if valid else [], words)
            kept.append(constraint)
        forks = [fork_once() for _ in range(args.forks)]
        ms = [m for m, _ in forks]
        kib = [k for _, k in forks]
        print(f"constraints={count} rss_mib={rss_mib():.0f} fork_ms p50={statistics.median(ms):.2f} "
              f"max={max(ms):.2f} child_private_mib p50={statistics.median(kib) / 1024:.2f} "
              f"max={max(kib) / 1024:.2f}", flush=True)


if __name__ == "__main__":
    main()
