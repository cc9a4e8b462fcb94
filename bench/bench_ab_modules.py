"""Two builds of the module side by side: warm time to first mask on the real JSON Schemas, interleaved.

A speed change to the compile is a few per cent of a compile that a shared
machine's load moves by more than that from one minute to the next, so one
run per build compares loads, not builds. Here each build has one warm
process (vocabulary prepared by a small compile), and every schema goes to
both in turn, the order alternating per schema and per round; each schema's
figure is its median over the rounds, and the builds are compared by the
median of the per-schema ratios (wall and CPU time of the process, from the
schema text to the first filled mask), which the load moves alike for both.

A build is a folder holding a `quenlor` package (the Python files and the
`_quenlor*.so`, copied from a build). Its process runs without site (`-S`:
an editable install's finder would load the checkout's module over
PYTHONPATH) and gets site-packages back through PYTHONPATH.

Each schema's first mask and its saved artifact (`--stored`) or error text
must be the same under both builds; a schema where they differ is listed,
since a speed change leaves masks and stored bytes as they were.

    mkdir -p /tmp/ab_old/quenlor && cp python/quenlor/*.py build/dev/python/_quenlor*.so /tmp/ab_old/quenlor/
    (change, build, copy likewise to /tmp/ab_new)
    taskset -c 0-1 .venv/bin/python bench/bench_ab_modules.py /tmp/ab_old /tmp/ab_new --sample 100 --rounds 4 --stored
"""

import argparse
import hashlib
import json
import os
import site
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

ROADS = ("AUTO", "FAST_BUILD", "FAST_RUNTIME", "BALANCED", "POLICY")


def child(args):
    import numpy as np

    from bench_real_schemas import WARM_UP, compile_road, entries
    from bench_real_vocab import END_TOKEN, load_tekken
    from proc_memory import peak_mib
    from quenlor import Vocab

    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    rows = entries(args)
    words = np.zeros((max(table) + 32) // 32, dtype=np.int32)
    compile_road(args.road, WARM_UP, vocab)
    print("ready", flush=True)
    for line in sys.stdin:
        text = rows[int(line)]["schema"]
        t0, c0 = time.perf_counter(), time.process_time()
        try:
            constraint = compile_road(args.road, text, vocab)
            constraint.start().fill_mask(words)
            wall, cpu = time.perf_counter() - t0, time.process_time() - c0
            digest = hashlib.blake2b(words.tobytes())
            if args.stored:
                digest.update(constraint.save(external_vocab=True))
            outcome = digest.hexdigest()[:16]
        except Exception as e:  # noqa: BLE001 - the message is the outcome
            wall, cpu = time.perf_counter() - t0, time.process_time() - c0
            outcome = f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"
        peak = peak_mib()
        # Released here, outside the next schema's timed window, which would
        # otherwise carry this constraint's teardown (tens of ms for a large one).
        constraint = None
        print(json.dumps({"ms": 1e3 * wall, "cpu_ms": 1e3 * cpu, "outcome": outcome, "peak_mib": peak}), flush=True)


def start(folder, args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(folder)] + site.getsitepackages()))
    command = [sys.executable, "-S", os.path.abspath(__file__), folder, folder, "--child", "--road", args.road,
               "--corpus", args.corpus, "--seed", str(args.seed)]
    for flag in ("sample", "limit"):
        if getattr(args, flag):
            command += [f"--{flag}", str(getattr(args, flag))]
    if args.stored:
        command.append("--stored")
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    if proc.stdout.readline().strip() != "ready":
        sys.exit(f"the process of {folder} did not start")
    return proc


def ask(proc, index):
    proc.stdin.write(f"{index}\n")
    proc.stdin.flush()
    return json.loads(proc.stdout.readline())


def main():
    from bench_json_schema_corpus import percentile
    from bench_real_schemas import CORPUS, entries

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("a", help="folder holding the first build's quenlor package")
    parser.add_argument("b", help="folder holding the second build's quenlor package")
    parser.add_argument("--road", choices=ROADS, default="AUTO")
    parser.add_argument("--corpus", default=CORPUS)
    parser.add_argument("--sample", type=int, help="keep this many schemas, drawn with --seed")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit", type=int, help="keep the first N schemas (after --sample)")
    parser.add_argument("--rounds", type=int, default=3, help="compiles of each schema per build")
    parser.add_argument("--stored", action="store_true", help="compare the saved artifacts' bytes too")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)

    count = len(entries(args))
    procs = {"A": start(args.a, args), "B": start(args.b, args)}
    runs = {name: [[] for _ in range(count)] for name in procs}
    for r in range(args.rounds):
        for i in range(count):
            order = "AB" if (r + i) % 2 == 0 else "BA"
            for name in order:
                runs[name][i].append(ask(procs[name], i))
    for proc in procs.values():
        proc.stdin.close()
        proc.wait()

    rows = entries(args)
    differ = [i for i in range(count)
              if {x["outcome"] for x in runs["A"][i]} != {x["outcome"] for x in runs["B"][i]}]
    print(f"{count} schemas x {args.rounds} rounds on {args.road}; first mask"
          f"{' and stored bytes' if args.stored else ''} differ on {len(differ)}")
    for i in differ:
        print(f"  differs: {rows[i]['name']}: {runs['A'][i][0]['outcome']} vs {runs['B'][i][0]['outcome']}")
    median = {name: [statistics.median(x["ms"] for x in per) for per in runs[name]] for name in runs}
    for name, folder in (("A", args.a), ("B", args.b)):
        ms = median[name]
        peak = max(x["peak_mib"] for per in runs[name] for x in per)
        print(f"  {name} {folder}: time to first mask ms p50/p90/p99/max "
              f"{percentile(ms, 0.5):.1f} / {percentile(ms, 0.9):.1f} / {percentile(ms, 0.99):.1f} / {max(ms):.1f}; "
              f"process peak RSS {peak:.0f} MiB")
    for key in ("ms", "cpu_ms"):
        ratios = [statistics.median(x[key] for x in runs["B"][i]) / max(statistics.median(x[key] for x in runs["A"][i]), 1e-3)
                  for i in range(count)]
        print(f"  B/A per-schema median ratio, {'wall' if key == 'ms' else 'CPU'}: {statistics.median(ratios):.3f}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
