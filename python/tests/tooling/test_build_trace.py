"""QUENLOR_TRACE_BUILD_REMAINDER: which values switch the build trace on, and
the span lines a dynamic compile and a save print. The switch is read once
per process, so every case runs in a child interpreter."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    from quenlor import DynamicConstraint, Grammar, Vocab
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab"})
    DynamicConstraint.from_lark('start: "a" "b"*', vocab)
    Grammar.from_lark('start: "ab" | "b"').compile(vocab).save()
    """
)

LINE = re.compile(r"^\[quenlor-build-event\] pid=(\d+) id=(\d+) parent=(\d+|-) native_thread=- thread=(\S+) "
                  r"begin_ns=(\d+) end_ns=(\d+) label=(\S+)$")


def run(value):
    env = dict(os.environ)
    env.pop("QUENLOR_TRACE_BUILD_REMAINDER", None)
    if value is not None:
        env["QUENLOR_TRACE_BUILD_REMAINDER"] = value
    child = subprocess.Popen([sys.executable, "-c", CHILD], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    _, err = child.communicate(timeout=300)
    assert child.returncode == 0, err
    return [line for line in err.splitlines() if line.startswith("[quenlor-build-event]")], child.pid


@pytest.mark.parametrize("value, on", [(" YeS ", True), ("TRUE", True), ("1", True), ("2", False),
                                       ("enabled", False), ("", False), (None, False)])
def test_switch_values(value, on):
    lines, _ = run(value)
    assert bool(lines) == on


def test_compile_and_save_print_their_span_trees():
    lines, pid = run("on")
    events = []
    for line in lines:
        match = LINE.match(line)
        assert match, line
        assert int(match[1]) == pid
        events.append({"id": int(match[2]), "parent": match[3], "begin": int(match[5]), "end": int(match[6]),
                       "label": match[7]})
    ids = [e["id"] for e in events]
    assert sorted(ids) == list(range(1, len(ids) + 1))
    by_id = {e["id"]: e for e in events}
    # Each session prints its own run, sorted by begin time then id.
    runs, current = [], []
    for e in events:
        if e["parent"] == "-" and current:
            runs.append(current)
            current = []
        current.append(e)
    runs.append(current)
    for run_events in runs:
        keys = [(e["begin"], e["id"]) for e in run_events]
        assert keys == sorted(keys)
    compile_run, save_run = runs[0], runs[-1]
    assert compile_run[0]["id"] == 1 and compile_run[0]["label"] == "dynamic.core"
    labels = {e["label"] for e in compile_run}
    assert {"grammar.source_nullability", "dynamic.runtime_caches",
            "dynamic.source_and_composition_metadata"} <= labels
    for e in compile_run[1:]:
        assert by_id[int(e["parent"])]["begin"] <= e["begin"] and e["end"] <= compile_run[0]["end"]
    # The save's session comes later with larger ids.
    assert save_run[0]["label"] == "constraint.snapshot_body" and save_run[0]["parent"] == "-"
    assert save_run[0]["id"] > max(e["id"] for e in compile_run)
