"""The JSON Schema corpus over the real 131k-token vocabulary.

Compiles every schema of bench/json_schema_corpus (written for this project)
with Optimization.FAST_BUILD (or the `--optimization` asked for) over the Tekken vocabulary that
bench_real_vocab.py loads (install it once: `.venv/bin/pip install --no-deps
-r bench/requirements.txt`), once per JSON string compatibility mode, each
mode in its own process (the mode is read once per process). Then runs every
instance, tokenized by greedy longest match over the vocabulary: per token the
mask is filled (timed) and the token must be in it, then committed; at the end
the end token must be in the mask. An instance is accepted when all of that
holds.

Reports per mode: schemas compiled out of the total with failures grouped by
message (the location prefix removed), compile time p50/p90/p99, the
worker's peak RSS, mask time
p50/p99/p99.9 over every mask filled, valid instances accepted and invalid
ones refused with every disagreement listed, and the keyword coverage table
(schemas using each keyword, and how many of them compiled). No figure is
checked against a threshold.

    .venv/bin/python bench/bench_json_schema_corpus.py
    .venv/bin/python bench/bench_json_schema_corpus.py --compat 1 --only gen_ --json /tmp/corpus.json
    .venv/bin/python bench/bench_json_schema_corpus.py --compat 0 --optimization AUTO --sample 4

`--sample K` keeps every K-th schema of the corpus order (a fixed sample,
the same for every module).

`--warm` compiles one small schema first, so that every timed compile finds
the vocabulary prepared (a server's case); without it the first schema's
compile also prepares the vocabulary. `--fresh` compiles every schema in its
own process instead (the cold case: each compile prepares the vocabulary) and
adds each process's own peak RSS (VmHWM) and the growth of the compile's peak
over the RSS before it; `--jobs N` runs N of those processes at once.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
from child_python import PYTHON  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "json_schema_corpus"))

import corpus  # noqa: E402

# An error's kind prefix and the schema location after it.
LOCATION = re.compile(r"^((?:Grammar parse error|Compilation error): )?(#\S*: )?")


def percentile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def failure_group(message):
    """The message without its prefix and schema location, for grouping."""
    first = message.splitlines()[0] if message else message
    return LOCATION.sub(lambda m: m.group(1) or "", first, count=1)


class Greedy:
    """Greedy longest-match tokenization over a byte vocabulary."""

    def __init__(self, table):
        self.ids = {}
        for tid in sorted(table):
            self.ids.setdefault(table[tid], tid)
        self.longest = max(len(b) for b in self.ids)

    def __call__(self, data):
        out, i = [], 0
        while i < len(data):
            for length in range(min(self.longest, len(data) - i), 0, -1):
                tid = self.ids.get(data[i:i + length])
                if tid is not None:
                    out.append(tid)
                    i += length
                    break
            else:
                raise ValueError(f"byte {data[i]:#x} has no token")
        return out


def run_instance(constraint, words, tokens, end_token, mask_ns):
    """Whether the constraint takes the token sequence and then the end token."""
    state = constraint.start()
    for tid in tokens:
        t0 = time.perf_counter_ns()
        state.fill_mask(words)
        mask_ns.append(time.perf_counter_ns() - t0)
        if not (int(words[tid >> 5]) >> (tid & 31)) & 1:
            return False
        try:
            state.commit_token(tid)
        except ValueError:
            return False
    t0 = time.perf_counter_ns()
    state.fill_mask(words)
    mask_ns.append(time.perf_counter_ns() - t0)
    return bool((int(words[end_token >> 5]) >> (end_token & 31)) & 1)


def worker(args):
    import numpy as np

    from bench_real_vocab import END_TOKEN, load_tekken
    from proc_memory import peak_mib, reset_peak, rss_mib
    from quenlor import Grammar, Optimization, Vocab

    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    greedy = Greedy(table)
    optimization = getattr(Optimization, args.optimization)
    if args.warm:
        Grammar.from_json_schema('{"type": "boolean"}').compile(vocab, end_tokens=[END_TOKEN],
                                                               optimization=optimization)
    results, mask_ns = [], []
    worker_peak = peak_mib()
    for entry in selected(corpus.entries(), args):
        row = {"name": entry["name"]}
        text = json.dumps(entry["schema"], ensure_ascii=False)
        before_mib = rss_mib()
        # The high-water mark starts again at each compile, so its growth is that compile's alone (loading the
        # vocabulary peaks higher than a small compile); the process's peak so far is carried in worker_peak.
        worker_peak = max(worker_peak, peak_mib())
        reset_peak()
        t0 = time.perf_counter()
        try:
            constraint = Grammar.from_json_schema(text).compile(vocab, end_tokens=[END_TOKEN],
                                                                optimization=optimization)
        except Exception as e:  # the engine's message as is
            row["error"] = f"{e}"
            results.append(row)
            continue
        row["compile_ms"] = 1e3 * (time.perf_counter() - t0)
        compile_peak = peak_mib()
        row["peak_growth_mib"] = max(0.0, compile_peak - before_mib)
        row["peak_rss_mib"] = worker_peak = max(worker_peak, compile_peak)
        words = np.zeros(constraint.mask_len(), np.int32)
        first_mask = len(mask_ns)
        for key in ("valid", "invalid"):
            verdicts = []
            for instance in entry[key]:
                tokens = greedy(corpus.instance_text(instance).encode())
                verdicts.append(run_instance(constraint, words, tokens, END_TOKEN, mask_ns))
            row[key] = verdicts
        row["mask_max_ns"] = max(mask_ns[first_mask:], default=0)
        results.append(row)
    json.dump({"results": results, "mask_ns": mask_ns, "peak_rss_mib": max(peak_mib(), worker_peak)}, sys.stdout)


def selected(entries, args):
    """The entries `--only`, `--sample` and `--name` keep, in corpus order."""
    kept = [e for e in entries if not args.only or e["name"].startswith(tuple(args.only))]
    kept = kept[::args.sample]
    return [e for e in kept if e["name"] == args.name] if args.name else kept


def worker_command(args, name=None):
    # A parent run without site packages (`-S`, an old module on PYTHONPATH)
    # keeps its workers on the same module.
    command = PYTHON + [os.path.abspath(__file__), "--worker"]
    for prefix in args.only or []:
        command += ["--only", prefix]
    command += ["--optimization", args.optimization, "--sample", str(args.sample)]
    if args.warm:
        command.append("--warm")
    if name:
        command += ["--name", name]
    return command


def run_fresh(args, env, entries):
    """One worker process per schema, `--jobs` at a time; their payloads merged in corpus order."""
    pending = list(entries)
    running, done = [], {}
    while pending or running:
        while pending and len(running) < args.jobs:
            name = pending.pop(0)["name"]
            running.append((name, subprocess.Popen(worker_command(args, name), env=env, cwd=HERE, text=True,
                                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
        name, proc = running.pop(0)
        out, err = proc.communicate()
        if proc.returncode != 0:
            done[name] = {"results": [{"name": name, "error": f"worker exit {proc.returncode}: {err[-300:]}"}],
                          "mask_ns": [], "peak_rss_mib": 0}
        else:
            done[name] = json.loads(out)
    merged = {"results": [], "mask_ns": [], "peak_rss_mib": 0}
    for entry in entries:
        payload = done[entry["name"]]
        merged["results"] += payload["results"]
        merged["mask_ns"] += payload["mask_ns"]
        merged["peak_rss_mib"] = max(merged["peak_rss_mib"], payload["peak_rss_mib"])
    return merged


def keyword_table(entries, rows_by_mode):
    used = {}
    for entry in entries:
        for key in corpus.keywords_used(entry["schema"]):
            used.setdefault(key, []).append(entry["name"])
    keys = corpus.READ_KEYWORDS + corpus.REFUSED_KEYWORDS + ["format:" + f for f in corpus.RECOGNISED_FORMATS]
    others = sorted(k for k in used if k not in keys)
    lines = [f"{'keyword':<28} {'schemas':>7} " + " ".join(f"{'compiled m' + m:>11}" for m in rows_by_mode)]
    for key in keys + others:
        names = used.get(key, [])
        cells = []
        for rows in rows_by_mode.values():
            cells.append(f"{sum(1 for n in names if n in rows and 'error' not in rows[n]):>11}")
        lines.append(f"{key:<28} {len(names):>7} " + " ".join(cells))
    return lines


def report(mode, payload, entries, fresh=False):
    rows = {r["name"]: r for r in payload["results"]}
    compiled = [r for r in rows.values() if "error" not in r]
    print(f"== compatibility mode {mode}: {len(compiled)}/{len(rows)} schemas compiled")
    groups = {}
    for r in rows.values():
        if "error" in r:
            groups.setdefault(failure_group(r["error"]), []).append(r["name"])
    for message, names in sorted(groups.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        print(f"  {len(names):>3} x {message}")
        print(f"        {', '.join(names)}")
    times = [r["compile_ms"] for r in compiled]
    if times:
        print(f"compile ms: p50 {percentile(times, 0.5):.1f}  p90 {percentile(times, 0.9):.1f}  p99 {percentile(times, 0.99):.1f}  "
              f"max {max(times):.1f}  ({max(compiled, key=lambda r: r['compile_ms'])['name']})")
    print(f"worker peak RSS {payload['peak_rss_mib']:.0f} MiB")
    peaks = [r["peak_rss_mib"] for r in compiled if "peak_rss_mib" in r]
    growth = [r["peak_growth_mib"] for r in compiled if "peak_growth_mib" in r]
    if peaks:
        print(f"peak RSS MiB after each compile: p50 {percentile(peaks, 0.5):.0f}  p99 {percentile(peaks, 0.99):.0f}  "
              f"max {max(peaks):.0f}; growth over the RSS before it: p50 {percentile(growth, 0.5):.0f}  "
              f"p99 {percentile(growth, 0.99):.0f}  max {max(growth):.0f}"
              + ("" if fresh else "  (one process: peaks are cumulative; --fresh separates them)"))
    masks = payload["mask_ns"]
    if masks:
        print(f"mask us over {len(masks)} masks: p50 {percentile(masks, 0.5) / 1e3:.1f}  "
              f"p99 {percentile(masks, 0.99) / 1e3:.1f}  p99.9 {percentile(masks, 0.999) / 1e3:.1f}  "
              f"max {max(masks) / 1e3:.1f}")
        slowest = sorted(compiled, key=lambda r: -r["mask_max_ns"])[:5]
        print("slowest mask by schema (us): " + ", ".join(f"{r['name']} {r['mask_max_ns'] / 1e3:.0f}" for r in slowest))
    by_name = {e["name"]: e for e in entries}
    accepted = sum(sum(r["valid"]) for r in compiled)
    valid_total = sum(len(r["valid"]) for r in compiled)
    refused = sum(len(r["invalid"]) - sum(r["invalid"]) for r in compiled)
    invalid_total = sum(len(r["invalid"]) for r in compiled)
    print(f"valid instances accepted {accepted}/{valid_total}, invalid instances refused {refused}/{invalid_total}")
    for r in compiled:
        entry = by_name[r["name"]]
        for key, want in (("valid", True), ("invalid", False)):
            for instance, got in zip(entry[key], r[key]):
                if got != want:
                    text = corpus.instance_text(instance)
                    shown = text if len(text) <= 100 else text[:97] + "..."
                    print(f"  disagreement {r['name']}: {key} instance {'refused' if want else 'accepted'}: {shown}")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--compat", choices=["0", "1"], action="append", help="modes to run (default both)")
    parser.add_argument("--only", action="append", help="schema name prefixes to keep")
    parser.add_argument("--json", help="write the raw results of every mode here")
    parser.add_argument("--optimization", default="FAST_BUILD",
                        choices=["FAST_BUILD", "AUTO", "BALANCED", "FAST_RUNTIME"])
    parser.add_argument("--sample", type=int, default=1, help="keep every K-th schema")
    parser.add_argument("--warm", action="store_true", help="prepare the vocabulary before the timed compiles")
    parser.add_argument("--fresh", action="store_true", help="one process per schema (cold compiles, own peaks)")
    parser.add_argument("--jobs", type=int, default=1, help="--fresh processes at once")
    parser.add_argument("--name", help=argparse.SUPPRESS)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return
    entries = selected(corpus.entries(), args)
    print(f"optimization {args.optimization}; corpus: {len(entries)} schemas, {sum(len(e['valid']) for e in entries)} valid and "
          f"{sum(len(e['invalid']) for e in entries)} invalid instances")
    raw, rows_by_mode = {}, {}
    for mode in args.compat or ["0", "1"]:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_PROFILE")}
        env["QUENLOR_LLGUIDANCE_COMPAT"] = mode
        t0 = time.perf_counter()
        if args.fresh:
            payload, warnings = run_fresh(args, env, entries), 0
        else:
            run = subprocess.run(worker_command(args), env=env, capture_output=True, text=True, cwd=HERE)
            if run.returncode != 0:
                print(f"== compatibility mode {mode}: worker failed (exit {run.returncode})")
                print(run.stderr[-2000:])
                continue
            payload = json.loads(run.stdout)
            warnings = sum(1 for line in run.stderr.splitlines() if line.startswith("[quenlor/warn]"))
        raw[mode] = payload
        rows_by_mode[mode] = report(mode, payload, entries, args.fresh)
        print(f"worker wall time {time.perf_counter() - t0:.1f} s, {warnings} repeat-audit warning lines")
    if rows_by_mode:
        print("== keyword coverage (schemas using the keyword; of them, compiled per mode)")
        print("\n".join(keyword_table(entries, rows_by_mode)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(raw, f)


if __name__ == "__main__":
    main()
