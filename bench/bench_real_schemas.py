"""Time to first mask on 700 real JSON Schemas over the 131k-token Tekken vocabulary.

The corpus is `/work/shared/corpus/json_schemas.jsonl.gz` (or `--corpus`): one
schema a line with its test instances already tokenized as Tekken ids. Per
road (AUTO, FAST_BUILD, BALANCED, and POLICY, which is
`quenlor.AutoConstraint.from_json_schema`) and per mode:

- warm: one process per road; the vocabulary is built and prepared by one
  small compile first (a server's case), then every schema is compiled and its
  instances run. Time to first mask is wall time from the schema text to the
  first filled mask (`Grammar.from_json_schema`, the compile, `start`,
  `fill_mask`). Peak RSS is the process's high-water mark reset before each
  schema (`/proc/self/clear_refs`), so each figure is that compile's own peak
  over what the process already held (vocabulary included). Every instance is
  then run token by token: a token outside the mask or refused by
  `commit_token` rejects it, and it is accepted when the end token is in the
  last mask. A schema passes when every valid instance is accepted and every
  invalid one rejected. Time between masks is `commit_token` plus the next
  `fill_mask`, per token, over every instance. Release is what the thread
  that drops the constraint's last reference (its states gone) pays: the
  drop and a `gc.collect()`, less a bare collection's time.
- fresh: every schema in a process of its own, which builds the `Vocab`
  and compiles a small schema on FAST_BUILD (its time reported as "prime":
  the vocabulary's common preparation), then the schema on the road, timed
  as above, so that a static road's own per-vocabulary preparation counts in
  its time to first mask; peak RSS is the process's whole high-water mark.
  `--jobs` (at most 4) processes at once.

Each road's warm run is a process of its own as well, so no road sees
another's caches; when the kernel kills it (out of memory), the schema it was
compiling is recorded with the exit status and a new process goes on from the
next one.

`--profile N` then compiles, warm on AUTO with QUENLOR_PROFILE_COMPILE_SUMMARY and
QUENLOR_PROFILE_SYNTHETIC_PLAN set, the N
slowest schemas of the warm AUTO run (of this run, or of the `--json` file named by
`--profile-from`) and the bench grammars of bench_real_vocab.py, and prints each compile's wall
time by stage with each stage's largest timer (bench/compile_profile.py says how the lines are read).

No figure is checked against a threshold.

    .venv/bin/python bench/bench_real_schemas.py --limit 50
    taskset -c 2-14 .venv/bin/python bench/bench_real_schemas.py --roads AUTO FAST_BUILD --json /tmp/warm.json
    taskset -c 2-14 .venv/bin/python bench/bench_real_schemas.py --mode fresh --sample 150 --jobs 4
    taskset -c 2-14 .venv/bin/python bench/bench_real_schemas.py --roads AUTO --json /tmp/warm.json --profile 30
    .venv/bin/python bench/bench_real_schemas.py --profile 30 --profile-from /tmp/warm.json

`--sample N` keeps N schemas drawn with `--seed` (corpus order kept);
`--limit N` keeps the first N after that.
"""

import argparse
import gc
import gzip
import json
import os
import pickle
import random
import subprocess
import sys
import tempfile
import time

import numpy as np
from child_python import PYTHON  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import compile_profile  # noqa: E402
from bench_json_schema_corpus import failure_group, percentile  # noqa: E402
from bench_real_vocab import END_TOKEN, GRAMMARS, load_tekken  # noqa: E402
from proc_memory import peak_mib, reset_peak, rss_mib  # noqa: E402

import quenlor  # noqa: E402
from quenlor import Grammar, Optimization, Vocab  # noqa: E402

CORPUS = "/work/shared/corpus/json_schemas.jsonl.gz"
ROADS = ("AUTO", "FAST_BUILD", "BALANCED", "POLICY")
WARM_UP = '{"type": "object", "properties": {"a": {"type": "string"}}}'


def entries(args):
    with gzip.open(args.corpus, "rt", encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    if args.sample and args.sample < len(rows):
        keep = set(random.Random(args.seed).sample(range(len(rows)), args.sample))
        rows = [row for i, row in enumerate(rows) if i in keep]
    return rows[:args.limit] if args.limit else rows


def compile_road(road, text, vocab):
    if road == "POLICY":
        return quenlor.AutoConstraint.from_json_schema(text, vocab, end_tokens=[END_TOKEN])
    return Grammar.from_json_schema(text).compile(vocab, end_tokens=[END_TOKEN],
                                                  optimization=getattr(Optimization, road))


def first_mask(road, text, vocab):
    """(constraint, words, ms from the text to the first mask); raises what the compile raises."""
    t0 = time.perf_counter()
    constraint = compile_road(road, text, vocab)
    words = np.zeros(constraint.mask_len(), np.int32)
    constraint.start().fill_mask(words)
    return constraint, words, 1e3 * (time.perf_counter() - t0)


def run_instance(constraint, words, ids, steps_ns):
    """Whether the ids are taken one by one and the end token then allowed."""
    state = constraint.start()
    state.fill_mask(words)
    for tid in ids:
        if tid >> 5 >= len(words) or not (int(words[tid >> 5]) >> (tid & 31)) & 1:
            return False
        t0 = time.perf_counter_ns()
        try:
            state.commit_token(tid)
        except ValueError:
            return False
        state.fill_mask(words)
        steps_ns.append(time.perf_counter_ns() - t0)
    return bool((int(words[END_TOKEN >> 5]) >> (END_TOKEN & 31)) & 1)


def release_ms(held):
    """What dropping the last reference to the constraint in the list `held` costs the dropping thread: the
    drop and a collection, less a bare collection's time (which walks this process's own objects, the
    corpus's id lists among them)."""
    t0 = time.perf_counter()
    gc.collect()
    t1 = time.perf_counter()
    held.clear()
    t2 = time.perf_counter()
    gc.collect()
    t3 = time.perf_counter()
    return 1e3 * ((t2 - t1) + max(0.0, (t3 - t2) - (t1 - t0)))


def warm_road(road, rows, vocab, emit):
    """emit(result) for each row in turn, in this process."""
    compile_road(road, WARM_UP, vocab)
    can_reset = reset_peak()
    for row in rows:
        base = rss_mib()
        reset_peak()
        out = {"name": row["name"]}
        try:
            constraint, words, out["ttfm_ms"] = first_mask(road, row["schema"], vocab)
        except Exception as e:  # the engine's message as is
            out["error"] = str(e)
            emit(out)
            continue
        if can_reset:
            out["peak_mib"] = max(0.0, peak_mib() - base)
        steps, verdicts = [], []
        for test in row["tests"]:
            verdicts.append(run_instance(constraint, words, test["ids"], steps) == test["valid"])
        out["passed"] = all(verdicts)
        out["steps_ns"] = steps
        held = [constraint]
        del constraint
        out["release_ms"] = release_ms(held)
        emit(out)


def fresh_one(road, row, table):
    out = {"name": row["name"]}
    try:
        vocab = Vocab.from_id_to_bytes(table)
        t0 = time.perf_counter()
        compile_road("FAST_BUILD", WARM_UP, vocab)
        out["prime_ms"] = 1e3 * (time.perf_counter() - t0)
        base = rss_mib()
        _, _, out["ttfm_ms"] = first_mask(road, row["schema"], vocab)
        out["peak_mib"] = peak_mib()
        out["peak_over_start_mib"] = max(0.0, out["peak_mib"] - base)
    except Exception as e:  # the engine's message as is
        out["error"] = str(e)
    return out


def profile_one(name, make_grammar, vocab):
    """The stage walls of one warm AUTO compile of make_grammar(), to the first mask."""
    def run():
        t0 = time.perf_counter()
        grammar = make_grammar()
        t1 = time.perf_counter()
        constraint = grammar.compile(vocab, end_tokens=[END_TOKEN], optimization=Optimization.AUTO)
        t2 = time.perf_counter()
        constraint.start().fill_mask(np.zeros(constraint.mask_len(), np.int32))
        return 1e3 * (t1 - t0), 1e3 * (t2 - t1), 1e3 * (time.perf_counter() - t0)

    try:
        (front_ms, compile_ms, ttfm_ms), lines = compile_profile.capture(run)
    except Exception as e:  # the engine's message as is
        return {"name": name, "error": str(e)}
    out = compile_profile.stages(lines, front_ms, compile_ms, ttfm_ms)
    out.update(name=name, ttfm_ms=ttfm_ms)
    return out


def profile_worker(args, table):
    """--profile's child: the bench grammars, then the schemas named in --names, warm on AUTO."""
    with open(args.names) as f:
        names = set(json.load(f))
    vocab = Vocab.from_id_to_bytes(table)
    compile_road("AUTO", WARM_UP, vocab)
    results = [profile_one(f"grammar {stem}", lambda g=g: Grammar.from_lark(g["source"]), vocab)
               for stem, g in GRAMMARS.items()]
    for row in entries(args):
        if row["name"] in names:
            results.append(profile_one(row["name"], lambda r=row: Grammar.from_json_schema(r["schema"]), vocab))
    with open(args.out, "w") as f:
        json.dump(results, f)


def run_profile(args, warm_auto, tmp):
    """Profile the args.profile slowest schemas of a warm AUTO run and the bench grammars."""
    ok = sorted((s for s in warm_auto if "error" not in s), key=lambda s: -s["ttfm_ms"])[:args.profile]
    names = os.path.join(tmp, "profile-names.json")
    with open(names, "w") as f:
        json.dump([s["name"] for s in ok], f)
    out = os.path.join(tmp, "profile.json")
    command = [*PYTHON, os.path.abspath(__file__), "--worker", "profile",
               "--corpus", args.corpus, "--seed", str(args.seed), "--table", os.path.join(tmp, "table.pickle"),
               "--out", out, "--names", names]
    for flag in ("sample", "limit"):
        if getattr(args, flag):
            command += [f"--{flag}", str(getattr(args, flag))]
    env = dict(os.environ, QUENLOR_PROFILE_COMPILE_SUMMARY="1", QUENLOR_PROFILE_SYNTHETIC_PLAN="1")
    proc = subprocess.run(command, env=env, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0 or not os.path.exists(out):
        print(f"== profile: worker exit {proc.returncode}: {proc.stderr.strip()[-300:]}")
        return []
    with open(out) as f:
        results = json.load(f)
    print(f"== profile: warm AUTO, profile lines on; the bench grammars and the "
          f"{len(ok)} slowest schemas (wall ms per stage; 'other' is the time to first mask outside the stages)")
    for r in results:
        if "error" in r:
            print(f"  {r['name']}: {r['error'][:200]}")
    done = [r for r in results if "error" not in r]
    compile_profile.report(done, out=lambda line: print("  " + line))
    print("  largest timer per stage of each compile:")
    for r in done:
        print(f"    {r['name'][:43]:<44} " + "; ".join(f"{s}: {r['top'][s]}" for s in compile_profile.STAGES
                                                       if s in r["top"] and r["walls"][s] >= 0.1 * r["ttfm_ms"]))
    return results


def worker(args):
    """One road over the schemas named by --index, in this process; JSON to --out."""
    with open(args.table, "rb") as f:
        table = pickle.load(f)
    if args.worker == "profile":
        profile_worker(args, table)
        return
    rows = entries(args)
    if args.worker == "warm":
        # One line per schema as it finishes, so a worker the kernel kills
        # (out of memory) keeps what it measured.
        with open(args.out, "a") as f:
            def emit(result):
                f.write(json.dumps(result) + "\n")
                f.flush()
            warm_road(args.roads[0], rows[args.index:], Vocab.from_id_to_bytes(table), emit)
        return
    result = fresh_one(args.roads[0], rows[args.index], table)
    with open(args.out, "w") as f:
        json.dump(result, f)


def spawn(args, mode, road, tmp, index=None):
    out = os.path.join(tmp, f"{mode}-{road}-{index}.json")
    command = [*PYTHON, os.path.abspath(__file__), "--worker", mode, "--roads", road,
               "--corpus", args.corpus, "--seed", str(args.seed), "--table", os.path.join(tmp, "table.pickle"),
               "--out", out]
    for flag in ("sample", "limit"):
        if getattr(args, flag):
            command += [f"--{flag}", str(getattr(args, flag))]
    if index is not None:
        command += ["--index", str(index)]
    return out, subprocess.Popen(command, stderr=subprocess.PIPE, text=True)


def collect(out, proc, name):
    _, err = proc.communicate()
    if proc.returncode != 0 or not os.path.exists(out):
        return {"name": name, "error": f"worker exit {proc.returncode}: {err.strip()[-300:]}"}
    with open(out) as f:
        return json.load(f)


def warm_road_in_workers(args, road, rows, tmp):
    """The warm run in a worker; a worker that dies is recorded against the schema it was on and a new
    one goes on from the next."""
    results = []
    while len(results) < len(rows):
        out, proc = spawn(args, "warm", road, tmp, len(results))
        _, err = proc.communicate()
        done = []
        if os.path.exists(out):
            with open(out) as f:
                done = [json.loads(line) for line in f if line.endswith("\n")]
            os.remove(out)
        results += done
        if proc.returncode != 0 and len(results) < len(rows):
            results.append({"name": rows[len(results)]["name"],
                            "error": f"worker exit {proc.returncode}: {err.strip()[-300:]}"})
    return results


def fresh_road(args, road, rows, tmp, jobs):
    """One process per schema, `jobs` at a time; results in corpus order."""
    results, running, pending = {}, [], list(range(len(rows)))
    while pending or running:
        while pending and len(running) < jobs:
            i = pending.pop(0)
            running.append((i, *spawn(args, "fresh", road, tmp, i)))
        i, out, proc = running.pop(0)
        results[i] = collect(out, proc, rows[i]["name"])
    return [results[i] for i in range(len(rows))]


def dist(values, scale=1.0, spec=".1f"):
    if not values:
        return "-"
    q = [percentile(values, p) * scale for p in (0.5, 0.9, 0.99)] + [max(values) * scale]
    return " / ".join(format(v, spec) for v in q)


def report(mode, road, per_schema):
    ok = [s for s in per_schema if "error" not in s]
    print(f"== {mode} {road}: {len(ok)}/{len(per_schema)} compiled", end="")
    if mode == "warm":
        print(f", {sum(s['passed'] for s in ok)} pass", end="")
    print()
    ttfm = [s["ttfm_ms"] for s in ok]
    print(f"  time to first mask ms p50/p90/p99/max: {dist(ttfm)}"
          + (f"  (slowest {max(ok, key=lambda s: s['ttfm_ms'])['name']})" if ok else ""))
    primes = [s["prime_ms"] for s in ok if "prime_ms" in s]
    if primes:
        print(f"  prime (FAST_BUILD warm-up in the fresh process) ms p50/p90/p99/max: {dist(primes)}")
    peaks = [s["peak_mib"] for s in ok if "peak_mib" in s]
    label = "peak RSS over the warm process" if mode == "warm" else "peak RSS"
    print(f"  {label} MiB p50/p90/p99/max: {dist(peaks, spec='.0f')}")
    if mode == "warm":
        steps = [ns for s in ok for ns in s["steps_ns"]]
        if steps:
            print(f"  time between masks us over {len(steps)} tokens p50/p99/p99.9/max: "
                  f"{percentile(steps, 0.5) / 1e3:.1f} / {percentile(steps, 0.99) / 1e3:.1f} / "
                  f"{percentile(steps, 0.999) / 1e3:.1f} / {max(steps) / 1e3:.1f}")
        releases = [s for s in ok if "release_ms" in s]
        if releases:
            slowest = max(releases, key=lambda s: s["release_ms"])["name"]
            print(f"  release (last reference dropped, then gc.collect) ms p50/p90/p99/max: "
                  f"{dist([s['release_ms'] for s in releases], spec='.2f')}  (slowest {slowest})")
        failed = [s["name"] for s in ok if not s["passed"]]
        if failed:
            print(f"  not passing: {', '.join(failed[:20])}" + (" ..." if len(failed) > 20 else ""))
    groups = {}
    for s in per_schema:
        if "error" in s:
            groups.setdefault(failure_group(s["error"]), []).append(s["name"])
    for message, names in sorted(groups.items(), key=lambda kv: -len(kv[1]))[:8]:
        print(f"  {len(names):>3} x {message[:160]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", default=CORPUS)
    parser.add_argument("--roads", nargs="+", choices=ROADS, default=list(ROADS))
    parser.add_argument("--mode", choices=["warm", "fresh", "both"], default="warm")
    parser.add_argument("--sample", type=int, help="keep this many schemas, drawn with --seed")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit", type=int, help="keep the first N schemas (after --sample)")
    parser.add_argument("--jobs", type=int, default=4, help="fresh children at once (at most 4)")
    parser.add_argument("--json", help="write every per-schema figure here")
    parser.add_argument("--profile", type=int, metavar="N",
                        help="profile by stage the N slowest schemas of the warm AUTO run and the bench grammars")
    parser.add_argument("--profile-from", metavar="JSON", help="take the warm AUTO run from this --json file")
    parser.add_argument("--worker", choices=["warm", "fresh", "profile"], help=argparse.SUPPRESS)
    parser.add_argument("--names", help=argparse.SUPPRESS)
    parser.add_argument("--table", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    parser.add_argument("--index", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return
    jobs = max(1, min(4, args.jobs))
    rows = entries(args)
    roads = [r for r in args.roads if r != "POLICY" or hasattr(quenlor, "AutoConstraint")]
    print(f"{len(rows)} schemas, {sum(len(r['tests']) for r in rows)} instances; "
          f"{'profile of ' + args.profile_from if args.profile_from else 'roads ' + ' '.join(roads)}; "
          f"QUENLOR_COMPILE_THREADS={os.environ.get('QUENLOR_COMPILE_THREADS', 'default')}")
    raw = {}
    if args.profile_from:
        with open(args.profile_from) as f:
            raw = json.load(f)
        if "warm AUTO" not in raw:
            parser.error(f"{args.profile_from} holds no warm AUTO run")
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "table.pickle"), "wb") as f:
            pickle.dump(load_tekken()[0], f)
        for mode in ([] if args.profile_from else ["warm", "fresh"] if args.mode == "both" else [args.mode]):
            for road in roads:
                t0 = time.perf_counter()
                if mode == "warm":
                    per_schema = warm_road_in_workers(args, road, rows, tmp)
                else:
                    per_schema = fresh_road(args, road, rows, tmp, jobs)
                raw[f"{mode} {road}"] = per_schema
                report(mode, road, per_schema)
                print(f"  wall {time.perf_counter() - t0:.1f} s", flush=True)
        if args.profile:
            if "warm AUTO" not in raw:
                parser.error("--profile needs a warm AUTO run: --roads AUTO in warm mode, or --profile-from")
            profiled = run_profile(args, raw["warm AUTO"], tmp)
            if not args.profile_from:
                raw["profile"] = profiled
    if args.json and not args.profile_from:
        with open(args.json, "w") as f:
            json.dump(raw, f)


if __name__ == "__main__":
    main()
