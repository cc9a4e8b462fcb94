"""Diagnostic switches that report on a compile or check a commit, each in a
child interpreter (several are read once per process): the determinization
profile lines, the terminal-DWA experiment dump, the literal validation of
template advances, the exact and almost-optimal compaction layouts, the
future-template prune-potential line and the definition reports. None of them changes a constraint."""

import json
import os
import pathlib
import re
import struct
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).parent
BENCH = HERE.parent.parent.parent / "bench" / "grammars"

SWITCHES = ["QUENLOR_PROFILE_DETERMINIZE", "QUENLOR_EXPERIMENT_DUMP_TERMINAL_DWA", "QUENLOR_DIAG_TEMPLATE_LITERAL",
            "QUENLOR_DIAG_TEMPLATE_LITERAL_PATH", "QUENLOR_DYNAMIC_TEMPLATE_DFA", "QUENLOR_GLOBALLY_EXACT_COMPACTION",
            "QUENLOR_ALMOST_OPTIMAL_COMPACTION", "QUENLOR_PROFILE_FUTURE_TEMPLATE_PRUNE",
            "QUENLOR_DEFINITION_SKELETON_REPORT", "QUENLOR_DEFINITION_SKELETON_REPORT_FILTER",
            "QUENLOR_DEFINITION_PHYSICAL_REPORT", "QUENLOR_DEFINITION_PHYSICAL_REPORT_FILTER", "QUENLOR_DWA_PM_MODE",
            "QUENLOR_PARSER_DWA_PM_COMPACTION", "QUENLOR_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS",
            "QUENLOR_GLOBALLY_EXACT_MAX_BNB_NODES", "QUENLOR_EARLY_TOKEN_CACHE_PREBUILD"]

# A JSON Schema row beside the bench grammars: keys, a bounded string, a
# number and an enumeration.
SCHEMA = json.dumps({"type": "object", "properties": {"name": {"type": "string", "maxLength": 8},
                                                     "n": {"type": "integer"}, "kind": {"enum": ["int", "if"]}},
                     "required": ["name"]})

# Compiles the bench JSON grammar (or the one named in argv[1]) over a small
# vocabulary, walks it with seeded random tokens and prints the save bytes'
# length and hash and the walk's mask hash.
CHILD = textwrap.dedent(r"""
    import hashlib, pathlib, random, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    # argv[1]: a Lark file, or a JSON Schema's text.
    schema = sys.argv[1].startswith("{")
    grammar = sys.argv[1] if schema else pathlib.Path(sys.argv[1]).read_text()
    make = Grammar.from_json_schema if schema else Grammar.from_lark
    road = getattr(Optimization, sys.argv[2])
    pieces = [b'{', b'}', b'[', b']', b',', b':', b'"', b'"a"', b'1', b'12', b' ', b'true', b'null', b'a', b'e',
              b'-', b'.', b'\n', b'x', b'(', b')', b';', b'=', b'int', b'if', b'#', b'/', b'*', b'_', b'0']
    vocab = Vocab.from_id_to_bytes({i: p for i, p in enumerate(pieces)})
    c = make(grammar).compile(vocab, optimization=road)
    digest = hashlib.sha256()
    rng = random.Random(7)
    for walk in range(4):
        s = c.start()
        for step in range(25):
            buf = np.zeros(c.mask_len(), np.int32)
            s.fill_mask(buf)
            digest.update(buf.tobytes())
            allowed = [i for i in range(len(pieces)) if buf[i // 32] >> (i % 32) & 1]
            if not allowed:
                break
            s.commit_token(rng.choice(allowed))
    saved = c.save()
    print("save", len(saved), hashlib.sha256(saved).hexdigest())
    print("masks", digest.hexdigest())
""")


def run(env_extra, grammar="json", road="AUTO", cwd=None, check=True):
    env = {k: v for k, v in os.environ.items() if k not in SWITCHES}
    env.update(env_extra)
    source = SCHEMA if grammar == "schema" else str(BENCH / f"{grammar}.lark")
    done = subprocess.run([sys.executable, "-c", CHILD, source, road], env=env,
                          cwd=cwd or HERE, capture_output=True, text=True, timeout=900)
    if check:
        assert done.returncode == 0, done.stderr[-4000:]
    return done


def outcome(done):
    return [line for line in done.stdout.splitlines() if line.startswith(("save", "masks"))]


def fields(line):
    return dict(item.split("=", 1) for item in line.split("] ", 1)[1].split())


@pytest.fixture(scope="module")
def plain():
    return {g: outcome(run({}, g)) for g in ("json", "c_like", "config_lines", "schema")}


def test_determinize_profile_lines_on_a_compile(plain):
    # The C-like grammar's compile determinizes its two parser families'
    # union through the profiled entry once that union takes the exact road,
    # which gives what the default product road gives.
    done = run({"QUENLOR_PROFILE_DETERMINIZE": "1", "QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION": "1"}, "c_like")
    assert outcome(done) == plain["c_like"]
    tags = re.findall(r"^\[quenlor/profile\]\[(determinize\w*)\]", done.stderr, re.M)
    main = ["determinize_scoped_weight_cache", "determinize_final_groups", "determinize_final_shape", "determinize"]
    assert tags and all(tags.count(t) == tags.count("determinize") for t in main)
    for line in done.stderr.splitlines():
        if line.startswith("[quenlor/profile][determinize_final_groups]"):
            f = fields(line)
            assert int(f["saved_intersections"]) == int(f["entries"]) - int(f["groups"])
        if line.startswith("[quenlor/profile][determinize] "):
            f = fields(line)
            assert int(f["dwa_states"]) == int(f["subset_map_entries"]) == int(f["final_subsets"])
    # Any other value leaves the lines out.
    assert "determinize" not in run({"QUENLOR_PROFILE_DETERMINIZE": "true",
                                     "QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION": "1"}, "c_like").stderr


def read_dump(data):
    assert data[:8] == b"QLORTD1\0"
    at = 8

    def u32():
        nonlocal at
        (v,) = struct.unpack_from("<I", data, at)
        at += 4
        return v

    names = []
    for _ in range(u32()):
        n = u32()
        names.append(data[at:at + n].decode())
        at += n

    def id_map():
        forward = [u32() for _ in range(u32())]
        classes = [[u32() for _ in range(u32())] for _ in range(u32())]
        reps = [u32() for _ in range(u32())]
        return forward, classes, reps

    tsids, tokens = id_map(), id_map()
    (length,) = struct.unpack_from("<Q", data, at)
    at += 8
    assert at + length == len(data)
    return names, tsids, tokens


def test_terminal_dwa_dump_file_and_line(tmp_path, plain):
    path = tmp_path / "families.qlortd"
    done = run({"QUENLOR_EXPERIMENT_DUMP_TERMINAL_DWA": str(path)})
    # The dump observes the compile only.
    assert outcome(done) == plain["json"]
    lines = [l for l in done.stderr.splitlines() if l.startswith("[quenlor/experiment][terminal_dwa_dump]")]
    assert len(lines) == 1
    f = fields(lines[0])
    data = path.read_bytes()
    names, tsids, tokens = read_dump(data)
    assert f["path"] == str(path) and int(f["bytes"]) == len(data)
    assert int(f["tsids"]) == len(tsids[1]) and int(f["tokens"]) == len(tokens[1])
    assert int(f["states"]) > 1 and int(f["transitions"]) > 0
    assert names and all(isinstance(n, str) for n in names)
    # Every mapped token id lands in a class that lists it.
    for original, internal in enumerate(tokens[0]):
        if internal < len(tokens[1]):
            assert original in tokens[1][internal]


@pytest.mark.parametrize("where", ["missing-dir/dump.bin", "."])
def test_terminal_dwa_dump_refuses_an_unwritable_path(tmp_path, where):
    done = run({"QUENLOR_EXPERIMENT_DUMP_TERMINAL_DWA": str(tmp_path / where)}, check=False)
    assert done.returncode != 0
    assert "Compilation error: create terminal-DWA experiment dump: " in done.stderr
    assert not (tmp_path / "missing-dir").exists()


@pytest.mark.parametrize("env, road", [
    ({"QUENLOR_DYNAMIC_TEMPLATE_DFA": "1"}, "FAST_BUILD"),
    ({}, "BALANCED"),
])
def test_template_literal_validation_passes_and_writes_nothing(tmp_path, env, road):
    for grammar in ("json", "c_like"):
        done = run({**env, "QUENLOR_DIAG_TEMPLATE_LITERAL": ""}, grammar, road, cwd=tmp_path)
        assert outcome(done) == outcome(run(env, grammar, road, cwd=tmp_path))
    assert list(tmp_path.iterdir()) == []


# An ambiguous grammar's forced chain runs 10,000 advances, each graph a
# stack and a level larger than the last: checked up to the stack bound
# alone, every advance listed thousands of stacks thousands deep and one
# forced() took hours. The value bound stops the listing early; the chain
# and the files are those of the run without the check.
FORCED_CHAIN = textwrap.dedent(r"""
    from quenlor import Grammar, Vocab
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"x", 2: b"aa"})
    state = Grammar.from_ebnf('root ::= root "x" root | "a"').compile(vocab).start()
    forced = state.forced()
    print(len(forced), forced[:4])
""")


def test_template_literal_validation_of_a_long_forced_chain(tmp_path):
    def chain(env_extra):
        env = {k: v for k, v in os.environ.items() if k not in SWITCHES} | env_extra
        done = subprocess.run([sys.executable, "-c", FORCED_CHAIN], env=env, cwd=tmp_path, capture_output=True,
                              text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-4000:]
        return done.stdout
    assert chain({"QUENLOR_DIAG_TEMPLATE_LITERAL": ""}) == chain({}) == "10000 [0, 1, 0, 1]\n"
    assert list(tmp_path.iterdir()) == []


# The possible-matches mode that compacts the terminal families and the
# parser DWA with the expensive plans, the only ones these layouts serve.
EXPENSIVE = {"QUENLOR_DWA_PM_MODE": "both"}


@pytest.mark.parametrize("switch, solver", [
    # A subset-program limit of 2 sends every larger component through the
    # branch and bound, and its node budget keeps the best path it found.
    ({"QUENLOR_GLOBALLY_EXACT_COMPACTION": "1", "QUENLOR_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS": "2",
      "QUENLOR_GLOBALLY_EXACT_MAX_BNB_NODES": "20000"}, "using=branch_and_bound_exact"),
    ({"QUENLOR_ALMOST_OPTIMAL_COMPACTION": "1"}, "using=iterated_local_search"),
])
@pytest.mark.parametrize("grammar", ["json", "c_like", "config_lines"])
def test_exact_layouts_change_numbering_only(plain, switch, solver, grammar):
    first, second = run({**EXPENSIVE, **switch}, grammar), run({**EXPENSIVE, **switch}, grammar)
    assert solver in first.stderr
    # The same masks along the walks as without them; the same bytes in two
    # processes.
    assert outcome(first)[1] == plain[grammar][1] == outcome(run(EXPENSIVE, grammar))[1]
    assert outcome(first) == outcome(second)


def test_future_template_prune_potential_line():
    done = run({"QUENLOR_PROFILE_FUTURE_TEMPLATE_PRUNE": ""})
    lines = [l for l in done.stderr.splitlines() if "[future_template_prune_potential]" in l]
    assert lines
    f = fields(lines[0])
    assert int(f["parser_states"]) > 0
    assert int(f["future_invalid_edges"]) <= int(f["accepting_negative_edges"])
    assert (int(f["fully_prunable_weighted_edges"]) + int(f["restricted_weighted_edges"])
            + int(f["unchanged_weighted_edges"])) == int(f["future_invalid_edges"])


@pytest.mark.parametrize("grammar", ["json", "c_like", "config_lines", "schema"])
def test_definition_reports_observe_only(plain, grammar):
    done = run({"QUENLOR_DEFINITION_SKELETON_REPORT": "on", "QUENLOR_DEFINITION_PHYSICAL_REPORT": ""}, grammar)
    assert outcome(done) == plain[grammar]
    tags = re.findall(r"^\[quenlor/profile\]\[(definition_\w+)\] partition=(\S+)", done.stderr, re.M)
    partitions = sorted({p for _, p in tags})
    # The line grammar's compile builds no vocabulary partition.
    assert bool(partitions) == (grammar != "config_lines")
    if not partitions:
        return
    for p in partitions:
        mine = [t for t, q in tags if q == p]
        assert mine.count("definition_skeleton_scope") == mine.count("definition_quotient_scope") == 3
        assert mine.index("definition_skeleton_total") < mine.index("definition_quotient_partition")
        # The physical report of both branch scopes, the scanner line first.
        assert mine.count("definition_physical_coordinate") == 2
        assert mine.index("definition_virtual_scanner") < mine.index("definition_physical_coordinate")
    for line in done.stderr.splitlines():
        if line.startswith("[quenlor/profile][definition_quotient_partition]"):
            f = fields(line)
            assert int(f["handled_terminals"]) + int(f["failures"]) == int(f["active_terminals"])
        if line.startswith("[quenlor/profile][definition_physical_coordinate]") and "reason=" not in line:
            f = fields(line)
            assert int(f["quotient_states"]) <= int(f["source_states"]) <= int(f["raw_states"])
    # The filter keeps only the partitions it names.
    keep = partitions[0]
    only = run({"QUENLOR_DEFINITION_SKELETON_REPORT": "on", "QUENLOR_DEFINITION_SKELETON_REPORT_FILTER": f" {keep} ,"},
               grammar)
    assert {p for _, p in re.findall(r"^\[quenlor/profile\]\[(definition_\w+)\] partition=(\S+)", only.stderr,
                                     re.M)} == {keep}


# The mask route and the commit print through sinks that are null unless
# their switch is on: without one the walk prints none of their lines, with
# one it prints that switch's lines, and neither changes a mask or a saved
# byte. (FAST_BUILD walks the dynamic engine; the commit lines hold on
# every road.)
ROUTE_LINES = [
    ({"QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES": "1"}, "FAST_BUILD",
     ["[quenlor/profile][dynamic_prewalk_phases] seed_ms="]),
    ({"QUENLOR_DEBUG_COMMIT_PATH": "1"}, "AUTO",
     ["[quenlor/debug][commit_input] entries=", "[quenlor/debug][commit_path] "]),
]


@pytest.mark.parametrize("extra, road, lines", ROUTE_LINES)
def test_route_lines_print_only_under_their_switch(extra, road, lines):
    keep_out = ("QUENLOR_PROFILE", "QUENLOR_DEBUG", "QUENLOR_DIAG")
    env = {k: v for k, v in os.environ.items() if not k.startswith(keep_out)}
    quiet = subprocess.run([sys.executable, "-c", CHILD, str(BENCH / "json.lark"), road], env=env, cwd=HERE,
                           capture_output=True, text=True, timeout=900)
    loud = subprocess.run([sys.executable, "-c", CHILD, str(BENCH / "json.lark"), road], env={**env, **extra},
                          cwd=HERE, capture_output=True, text=True, timeout=900)
    assert quiet.returncode == 0 and loud.returncode == 0, loud.stderr[-4000:]
    assert "[quenlor/" not in quiet.stderr
    assert outcome(loud) == outcome(quiet)
    for prefix in lines:
        assert prefix in loud.stderr, prefix
