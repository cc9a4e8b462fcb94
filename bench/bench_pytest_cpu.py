"""Where the Python suite spends its CPU: pytest (with the arguments given,
xdist workers included) runs with a plugin that takes each test's CPU
seconds, the worker's own and those of the child interpreters it waited
for, from setup to teardown; then the files and the tests by CPU, most
first. `--durations` gives wall time, which on a loaded machine or with
children says little of what the budget counts.

  .venv/bin/python bench/bench_pytest_cpu.py [--top N] [--out FOLDER] -- <pytest arguments>

e.g. `taskset -c 8,9,10 .venv/bin/python bench/bench_pytest_cpu.py -- -q -n 3 python/tests`.
Module-level work and collection fall outside the tests: the last line
sets the tests' sum beside the CPU of the whole run."""

import argparse
import collections
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def cpu():
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime, children.ru_utime + children.ru_stime


# The plugin half: loaded by name (-p bench_pytest_cpu) in pytest and in
# each xdist worker, it appends one line per test to a file of its process.
_sink = None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    global _sink
    if _sink is None:
        _sink = open(pathlib.Path(os.environ["BENCH_PYTEST_CPU_OUT"]) / f"tests.{os.getpid()}.jsonl", "w")
    own, children = cpu()
    yield
    own2, children2 = cpu()
    _sink.write(json.dumps([item.nodeid, own2 - own, children2 - children]) + "\n")
    _sink.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--top", type=int, default=30)
    parser.add_argument("--out", help="folder for the per-process files (default: a temporary one)")
    parser.add_argument("pytest", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    pytest_args = args.pytest[1:] if args.pytest[:1] == ["--"] else args.pytest
    out = pathlib.Path(args.out or tempfile.mkdtemp(prefix="bench_pytest_cpu."))
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("tests.*.jsonl"):
        old.unlink()
    env = dict(os.environ, BENCH_PYTEST_CPU_OUT=str(out),
               PYTHONPATH=os.pathsep.join([str(HERE), *filter(None, [os.environ.get("PYTHONPATH")])]))
    start, wall = cpu(), time.perf_counter()
    rc = subprocess.run([sys.executable, "-m", "pytest", "-p", "bench_pytest_cpu", *pytest_args], env=env).returncode
    end, wall = cpu(), time.perf_counter() - wall
    run_cpu = end[1] - start[1]

    files = collections.defaultdict(lambda: [0.0, 0.0, 0])
    tests = []
    for path in out.glob("tests.*.jsonl"):
        for line in path.read_text().splitlines():
            nodeid, own, children = json.loads(line)
            entry = files[nodeid.split("::")[0]]
            entry[0] += own
            entry[1] += children
            entry[2] += 1
            tests.append((own + children, own, children, nodeid))
    print(f"\n{'cpu s':>8} {'worker':>8} {'children':>8} {'tests':>6}  file")
    for name, (own, children, n) in sorted(files.items(), key=lambda kv: -(kv[1][0] + kv[1][1]))[:args.top]:
        print(f"{own + children:8.1f} {own:8.1f} {children:8.1f} {n:6d}  {name}")
    print(f"\n{'cpu s':>8} {'worker':>8} {'children':>8}  test")
    for total, own, children, nodeid in sorted(tests, reverse=True)[:args.top]:
        print(f"{total:8.1f} {own:8.1f} {children:8.1f}  {nodeid}")
    in_tests = sum(t[0] for t in tests)
    print(f"\n{len(tests)} tests: {in_tests:.1f} CPU-s in the tests, {run_cpu:.1f} CPU-s for the whole run "
          f"({wall:.1f} s wall); per-process files in {out}")
    return rc


if __name__ == "__main__":
    sys.exit(main())
