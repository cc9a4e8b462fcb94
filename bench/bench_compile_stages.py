"""Where one warm compile spends its wall time, CPU time and memory, stage by stage.

A child process loads the 131k-token Tekken vocabulary (as bench_real_vocab.py
does), compiles the case once so that the per-vocabulary data is prepared,
then compiles it again under `perf record` (CPU-clock samples of every thread
with call stacks) while a second process reads the child's resident set every
millisecond. Each sample is given to the first stage whose pattern matches one
of its frames (innermost first); pool threads carry their task's lambda, whose
name holds the function that spawned it, so their work is counted under the
right stage. Per stage it prints:
  cpu_ms    CPU time of all threads in the stage (samples x period);
  window    first to last sample of the stage, ms from the start of the compile;
  threads   cpu / window: how many threads it kept busy on average;
  peak_mib  the highest resident set seen while the stage ran;
and the compile's own `[quenlor/profile][compile]` stage walls
(QUENLOR_PROFILE_COMPILE_SUMMARY) beside them. The critical path is the chain
of stage windows that ends last: a stage that starts only after another ends
is waiting on it.

Symbols are needed: the release module is linked stripped, so relink it
without `-Wl,-s` (`ninja -t commands python/_quenlor...so | tail -1` in the
build folder, drop `-Wl,-s`, change `-o`) and pass `--module-dir` with the
folder that holds the unstripped `_quenlor*.so`.

    OPENBLAS_NUM_THREADS=1 taskset -c 8,9 .venv/bin/python bench/bench_compile_stages.py \\
        --module-dir /tmp/prof --grammar c_like --threads 2
    .venv/bin/python bench/bench_compile_stages.py --module-dir /tmp/prof --schema string_max_200
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# The compile's jobs: a sample whose stack holds one of these functions
# belongs to that stage (the outermost match wins: a job may call another
# stage's helpers).
JOBS = [
    ("front end", r"from_lark|from_json_schema|json_schema::load|grammar::parse|lower_schema"),
    ("tokenizer lane", r"run_static_tokenizer_lane|run_deferred_runtime_finish_job|run_flat_and_global_job"),
    ("possible matches", r"possible_matches_job|finish_possible_matches"),
    ("parser lane: analysis", r"analyze_grammar_job|compute_analysis_dag_lane"),
    ("parser lane: GLR table, templates", r"build_glr_table_job|run_colouring_job|run_templates_job"),
    ("classification", r"run_classify_stage"),
    ("terminal-DWA families", r"run_terminal_dwa_stage"),
    ("parser DWA", r"run_parser_stage|build_parser_dwa_in_driver"),
    ("finalization and runtime caches", r"finalize_static_compile"),
    ("boundary candidates", r"persist_boundary_candidates|boundary_candidate_summar"),
]
# Pool threads run a job's parallel loops without the job on their stack;
# their task's lambda names the function that spawned it. Tried innermost
# first, after the jobs.
HELPERS = [
    ("possible matches", r"possible_matches::"),
    ("parser DWA", r"parser_dwa::"),
    ("terminal-DWA families", r"terminal_dwa::|dwa_merge::|l2p_|_l1_|\bl1_"),
    ("parser lane: GLR table, templates", r"glr::|templates::"),
    ("tokenizer lane", r"lexer::"),
]
# Inside the terminal-DWA families: the single-terminal (L1) builders, the
# multi-terminal (L2P) builders with their equivalence analyses, and the
# family merge; innermost first.
FAMILY_PARTS = [
    ("L2P", r"::l2p_|l2p_reference|l2p_routing|equivalence_analysis|TrieWalk"),
    ("L1", r"terminal_dwa::l1|_l1_|\bl1_"),
    ("merge", r"dwa_merge::|family_merge|merge_families"),
    ("id maps", r"many_to_one|ManyToOneIdMap|id_map"),
]
FAMILY_PART_PATTERNS = [(name, re.compile(pattern)) for name, pattern in FAMILY_PARTS]
JOB_PATTERNS = [(name, re.compile(pattern)) for name, pattern in JOBS]
JOB_NAMES = {name for name, _ in JOBS}
HELPER_PATTERNS = [(name, re.compile(pattern)) for name, pattern in HELPERS]


def child(args):
    sys.path.insert(0, HERE)
    import bench_real_vocab as brv
    from quenlor import Grammar, Optimization, Vocab

    table, _ = brv.load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    optimization = getattr(Optimization, args.optimization)
    if args.schema:
        sys.path.insert(0, os.path.join(HERE, "json_schema_corpus"))
        import corpus
        entry = next(e for e in corpus.entries() if e["name"] == args.schema)
        text = json.dumps(entry["schema"], ensure_ascii=False)

        def make():
            return Grammar.from_json_schema(text)
    else:
        source = dict(brv.lark_grammars([args.grammar]))[args.grammar]

        def make():
            return Grammar.from_lark(source)
    make().compile(vocab, end_tokens=[brv.END_TOKEN], optimization=optimization)
    for _ in range(args.warmups):
        make().compile(vocab, end_tokens=[brv.END_TOKEN], optimization=optimization)
    print("ready", flush=True)
    sys.stdin.readline()
    grammar = make()
    os.environ["QUENLOR_PROFILE_COMPILE_SUMMARY"] = "1"  # read at each compile
    t0 = time.clock_gettime(time.CLOCK_MONOTONIC)
    grammar.compile(vocab, end_tokens=[brv.END_TOKEN], optimization=optimization)
    t1 = time.clock_gettime(time.CLOCK_MONOTONIC)
    print(f"span {t0:.6f} {t1:.6f}", flush=True)
    sys.stdin.readline()


def rss_poller(pid, out_path):
    """Samples (monotonic s, RSS KiB) of `pid` every millisecond until it exits or is stopped."""
    code = (
        "import signal, sys, time\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "pid, out = sys.argv[1], sys.argv[2]\n"
        "rows = []\n"
        "try:\n"
        "    while True:\n"
        "        with open(f'/proc/{pid}/statm') as f: pages = int(f.read().split()[1])\n"
        "        rows.append((time.clock_gettime(time.CLOCK_MONOTONIC), pages * 4))\n"
        "        time.sleep(0.001)\n"
        "except (OSError, KeyboardInterrupt):\n"
        "    pass\n"
        "finally:\n"
        "    open(out, 'w').write('\\n'.join(f'{t:.6f} {k}' for t, k in rows))\n"
    )
    return subprocess.Popen([sys.executable, "-c", code, str(pid), out_path])


def parse_perf(script_text):
    """Yields (time s, period ns, [frames innermost first]) per sample of `perf script`."""
    header = re.compile(r"^\s*\d+\s+(\d+\.\d+):\s+(\d+)")
    sample = None
    for line in script_text.splitlines():
        if not line.strip():
            if sample:
                yield sample
            sample = None
            continue
        if sample is None:
            m = header.match(line)
            if m:
                sample = (float(m.group(1)), int(m.group(2)), [])
            continue
        parts = line.strip().split(None, 1)
        if len(parts) == 2:
            sample[2].append(parts[1])
    if sample:
        yield sample


def stage_of(frames):
    """(stage, whether a job's own frame says so)."""
    for frame in reversed(frames):
        for name, pattern in JOB_PATTERNS:
            if pattern.search(frame):
                return name, True
    for frame in frames:
        for name, pattern in HELPER_PATTERNS:
            if pattern.search(frame):
                return name, False
    if any("tbb" in frame or "start_thread" in frame or "run_compile_dag" in frame for frame in frames):
        return "pool: scheduling and waiting", False
    return "other", False


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--grammar", default="json", help="a bench/grammars/*.lark stem")
    parser.add_argument("--schema", help="a bench/json_schema_corpus entry name (instead of --grammar)")
    parser.add_argument("--optimization", default="AUTO")
    parser.add_argument("--threads", type=int, default=2, help="QUENLOR_COMPILE_THREADS")
    parser.add_argument("--warmups", type=int, default=1, help="warm compiles before the measured one")
    parser.add_argument("--frequency", type=int, default=2000, help="perf samples per second per thread")
    parser.add_argument("--module-dir", help="folder with an unstripped _quenlor*.so to measure")
    parser.add_argument("--json", help="write the stage rows here")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    if not shutil.which("perf"):
        sys.exit("perf is not installed")

    env = dict(os.environ, QUENLOR_COMPILE_THREADS=str(args.threads))
    if args.module_dir:
        # A private copy of the package holds the unstripped module; the
        # child runs without site (an editable install's finder would win
        # over PYTHONPATH) and gets site-packages back through PYTHONPATH.
        import site

        import quenlor
        package = tempfile.mkdtemp(prefix="quenlor-stages-")
        shutil.copytree(os.path.dirname(quenlor.__file__), os.path.join(package, "quenlor"),
                        ignore=shutil.ignore_patterns("_quenlor*.so", "__pycache__"))
        for f in os.listdir(args.module_dir):
            if f.startswith("_quenlor") and f.endswith(".so"):
                shutil.copy(os.path.join(args.module_dir, f), os.path.join(package, "quenlor", f))
        env["PYTHONPATH"] = os.pathsep.join([package] + site.getsitepackages())
    command = [sys.executable] + (["-S"] if args.module_dir else [])
    command += [os.path.abspath(__file__), "--child", "--optimization", args.optimization,
                "--warmups", str(args.warmups), "--grammar", args.grammar]
    if args.schema:
        command += ["--schema", args.schema]
    work = tempfile.mkdtemp(prefix="stages-")
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    if proc.stdout.readline().strip() != "ready":
        sys.exit(proc.communicate()[1])
    perf_data = os.path.join(work, "perf.data")
    perf = subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-e", "cpu-clock",
                             "-F", str(args.frequency), "--call-graph", "dwarf,65528", "-p", str(proc.pid),
                             "-o", perf_data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rss_path = os.path.join(work, "rss.txt")
    poller = rss_poller(proc.pid, rss_path)
    time.sleep(0.5)  # perf attaches to every thread
    proc.stdin.write("go\n")
    proc.stdin.flush()
    span = proc.stdout.readline().split()
    t0, t1 = float(span[1]), float(span[2])
    time.sleep(0.05)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    poller.send_signal(signal.SIGINT)
    poller.wait()
    proc.stdin.write("\n")
    proc.stdin.flush()
    _, err = proc.communicate()
    summary = next((line for line in err.splitlines() if "[quenlor/profile][compile]" in line), "")

    script = subprocess.run(["perf", "script", "-i", perf_data, "-F", "tid,time,period,ip,sym"],
                            capture_output=True, text=True).stdout
    cpu = collections.Counter()
    family_parts = collections.Counter()
    first, last = {}, {}
    for when, period, frames in parse_perf(script):
        if not t0 <= when <= t1:
            continue
        stage, own = stage_of(frames)
        cpu[stage] += period
        if stage == "terminal-DWA families":
            part = next((name for frame in frames for name, pattern in FAMILY_PART_PATTERNS
                         if pattern.search(frame)), "other")
            family_parts[part] += period
        # A pool thread's sample names its stage only by the helpers it
        # runs, which other stages call too: only a job's own frames place
        # a stage in time.
        if own or stage not in JOB_NAMES:
            first[stage] = min(first.get(stage, when), when)
            last[stage] = max(last.get(stage, when), when)
    rss = []
    with open(rss_path) as f:
        for line in f:
            when, kib = line.split()
            rss.append((float(when), int(kib)))
    base = max((k for w, k in rss if w <= t0), default=rss[0][1] if rss else 0)

    wall = 1e3 * (t1 - t0)
    total_cpu = sum(cpu.values()) / 1e6
    case = args.schema or args.grammar
    print(f"== {case} {args.optimization} threads={args.threads}: compile {wall:.1f} ms wall, "
          f"{total_cpu:.1f} ms CPU ({total_cpu / wall:.2f} threads), RSS before {base / 1024:.0f} MiB")
    rows = []
    for stage in sorted(cpu, key=lambda s: first.get(s, t1)):
        lo, hi = 1e3 * (first.get(stage, t1) - t0), 1e3 * (last.get(stage, t1) - t0)
        peak = max((k for w, k in rss if first.get(stage, t1) <= w <= last.get(stage, t1)), default=base)
        row = dict(stage=stage, cpu_ms=cpu[stage] / 1e6, start_ms=lo, end_ms=hi, peak_mib=peak / 1024,
                   growth_mib=(peak - base) / 1024)
        rows.append(row)
        busy = row["cpu_ms"] / max(hi - lo, 0.5)
        print(f"  {stage:34s} cpu {row['cpu_ms']:8.1f} ms  window {lo:7.1f}-{hi:7.1f} ms  threads {busy:5.2f}  "
              f"peak {row['peak_mib']:6.0f} MiB (+{row['growth_mib']:.0f})")
        if stage == "terminal-DWA families":
            row["parts_cpu_ms"] = {name: ms / 1e6 for name, ms in family_parts.most_common()}
            print("    of it: " + ", ".join(f"{name} {ms:.1f} ms" for name, ms in row["parts_cpu_ms"].items()))
    # Critical path: from the job that ends last, step back to the job whose
    # window ends latest by the time this one starts (a millisecond of slack
    # for the sampling): that is the one it waited on.
    jobs = [r for r in rows if r["stage"] in JOB_NAMES and r["start_ms"] < r["end_ms"]]
    chain = []
    cursor = max(jobs, key=lambda r: r["end_ms"], default=None)
    while cursor is not None:
        chain.append(cursor)
        before = [r for r in jobs if r is not cursor and r not in chain and r["end_ms"] <= cursor["start_ms"] + 1.0]
        cursor = max(before, key=lambda r: r["end_ms"], default=None)
    print("  critical path: " + " -> ".join(f"{r['stage']} ({r['end_ms'] - r['start_ms']:.0f} ms)"
                                            for r in reversed(chain)))
    if summary:
        walls = re.findall(r"(\w+_ms)=([\d.]+)", summary)
        print("  compile summary walls (ms): " + " ".join(f"{k[:-3]}={float(v):.1f}" for k, v in walls
                                                          if float(v) >= 0.5))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(case=case, wall_ms=wall, cpu_ms=total_cpu, rows=rows, summary=summary), f, indent=1)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
