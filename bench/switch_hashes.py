"""Mask hashes of bench_real_vocab.py's decode with each kernel switch set alone.

Every run decodes the same seeded documents over the 131k vocabulary with
the result cache off (QUENLOR_DISABLE_DYNAMIC_MASK_CACHE), so each mask is
walked afresh: once on the default road, once on the configuration road
(QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK), and once per switch below, each
together with the configuration-road switch. A switch that changes no mask
gives the default road's hash; where a hash differs, the line names the
first step whose running hash differs, and decoding after it is not
comparable (the sampler picks from the mask).

    .venv/bin/python bench/switch_hashes.py --grammar json --steps 40 --docs 1
    .venv/bin/python bench/switch_hashes.py --jobs 2 --cpus 4,5

Prints one line per (grammar, run): steps, hash, whether it equals the
default road's, and the seconds the run took. Exits 1 on any difference or
failed run.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from child_python import PYTHON  # noqa: E402

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_real_vocab.py")
CONFIG_ROAD = "QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK"

# (label, extra environment); all but the first add CONFIG_ROAD.
SWITCHES = [
    ("QUENLOR_DISABLE_CONFIG_MASTER", {"QUENLOR_DISABLE_CONFIG_MASTER": "1"}),
    ("QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER", {"QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER": "1"}),
    ("QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF", {"QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF": "1"}),
    ("QUENLOR_DISABLE_RAW_TERMINAL_RADIUS", {"QUENLOR_DISABLE_RAW_TERMINAL_RADIUS": "1"}),
    ("QUENLOR_DISABLE_BOUNDED_CONTAINMENT_REFUTATION", {"QUENLOR_DISABLE_BOUNDED_CONTAINMENT_REFUTATION": "1"}),
    ("QUENLOR_BOUNDED_HIGH_RAW_MEMO=0", {"QUENLOR_BOUNDED_HIGH_RAW_MEMO": "0"}),
    ("QUENLOR_DISABLE_ROOT_ADMISSION_MEMO", {"QUENLOR_DISABLE_ROOT_ADMISSION_MEMO": "1"}),
    ("QUENLOR_DISABLE_MASK_STATE_GUARD_WALK", {"QUENLOR_DISABLE_MASK_STATE_GUARD_WALK": "1"}),
    ("QUENLOR_ASSERT_ROOT_ADMISSION_MEMO", {"QUENLOR_ASSERT_ROOT_ADMISSION_MEMO": "1"}),
    ("QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK", {"QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK": "1"}),
    ("QUENLOR_DISABLE_KEPT_ROOT_MASKS", {"QUENLOR_DISABLE_KEPT_ROOT_MASKS": "1"}),
    ("QUENLOR_DISABLE_UNITED_COUNT_ROOTS", {"QUENLOR_DISABLE_UNITED_COUNT_ROOTS": "1"}),
    ("QUENLOR_DISABLE_UNITED_COUNT_CLASSES", {"QUENLOR_DISABLE_UNITED_COUNT_CLASSES": "1"}),
    ("QUENLOR_DISABLE_HORIZON_UNITED_ROOTS", {"QUENLOR_DISABLE_HORIZON_UNITED_ROOTS": "1"}),
    ("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER", {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER": "1"}),
]


def runs():
    yield "default road", {}
    yield "configuration road", {CONFIG_ROAD: "1"}
    for label, env in SWITCHES:
        yield label, {CONFIG_ROAD: "1", **env}


def run_one(grammar, label, extra, args, cpu):
    # Only the run's own switches: none inherited from the caller's shell.
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    env.update({"QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "1", **extra})
    cmd = [*PYTHON, BENCH, "--worker", grammar, "--steps", str(args.steps), "--docs", str(args.docs),
           "--seed", str(args.seed), "--finish-after", str(args.finish_after), "--budget", "1e9", "--show", "0",
           "--step-hashes"]
    if cpu is not None:
        cmd = ["taskset", "-c", cpu, *cmd]
    started = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - started
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return {"error": f"exited {proc.returncode}: {proc.stderr.strip()[-500:]}", "seconds": seconds}
    result = json.loads(lines[-1])
    result["seconds"] = seconds
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--grammar", choices=["json", "c", "both"], default="both")
    # bench_real_vocab.py's defaults, so the default road's hash is its.
    parser.add_argument("--steps", type=int, default=200, help="max tokens per document")
    parser.add_argument("--docs", type=int, default=3, help="documents per grammar")
    parser.add_argument("--finish-after", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2, help="runs at once")
    parser.add_argument("--cpus", default="", help="comma-separated cores, one per job (taskset)")
    args = parser.parse_args()
    cpus = [c for c in args.cpus.split(",") if c] or [None]
    grammars = ["json", "c"] if args.grammar == "both" else [args.grammar]
    jobs = [(g, label, extra) for g in grammars for label, extra in runs()]

    free = list(cpus) * max(1, args.jobs // len(cpus))

    def work(job):
        cpu = free.pop() if free else None
        try:
            return run_one(*job, args, cpu)
        finally:
            if cpu is not None:
                free.append(cpu)

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(work, jobs))

    failed = False
    default = {}
    for (grammar, label, _), r in zip(jobs, results):
        if label == "default road" and "error" not in r:
            default[grammar] = r
    for (grammar, label, _), r in zip(jobs, results):
        if "error" in r:
            print(f"{grammar:4}  {label:52}  ERROR {r['error']}")
            failed = True
            continue
        base = default.get(grammar)
        if base is None:
            verdict = "no default run"
            failed = True
        elif r["step_hashes"] == base["step_hashes"]:
            verdict = "same"
        else:
            failed = True
            a, b = r["step_hashes"], base["step_hashes"]
            first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            verdict = f"DIFFERS from step {first} (of {len(a)} / {len(b)} masks)"
        print(f"{grammar:4}  {label:52}  steps {r['steps']:4}  hash {r['mask_hash']:016x}  {verdict}  "
              f"{r['seconds']:.0f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
