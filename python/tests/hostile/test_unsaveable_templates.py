"""Grammars of a few rules whose template parser outgrows what a load accepts,
or whose parser automaton outgrows memory.

The static roads and BALANCED refuse such a grammar at compile time, naming
the limit's variable (and FAST_BUILD, for the load budget); AUTO serves it
on FAST_BUILD's road, so that every constraint a compile hands out can be
saved and loaded again.
Each compile runs in a child: some hold over a gigabyte while they grow, and
the budgets are read from the child's environment.
"""
import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import hashlib, json, sys
import numpy as np
from quenlor import Constraint, Grammar, Optimization, Vocab

toks = [b"a", b"b", b"c", b"ab", b"ba", b"abc", b"cc", b"bab", b"<e>"]
vocab = Vocab.from_id_to_bytes({i: t for i, t in enumerate(toks)})
source, road, saved_path = sys.argv[1], sys.argv[2], sys.argv[3]

def walk(constraint):
    # Masks along the walk that always takes the lowest allowed body token.
    words = np.zeros(constraint.mask_len(), np.int32)
    state, masks = constraint.start(), []
    for _ in range(12):
        state.fill_mask(words)
        masks.append(words.tobytes().hex())
        allowed = [t for t in range(8) if (int(words[t >> 5]) >> (t & 31)) & 1]
        if not allowed:
            break
        state.commit_token(allowed[0])
    return masks

out = {}
try:
    if road == "LOAD":
        loaded = Constraint.load(open(saved_path, "rb").read(), vocab)
        out["masks"] = walk(loaded)
    else:
        c = Grammar.from_lark(source).compile(vocab, end_tokens=[8], optimization=getattr(Optimization, road))
        blob = c.save(external_vocab=True)
        open(saved_path, "wb").write(blob)
        out["stored"] = hashlib.blake2b(blob).hexdigest()[:16]
        out["masks"] = walk(c)
        out["loaded_masks_same"] = walk(Constraint.load(blob, vocab)) == out["masks"]
except Exception as e:
    out["error"] = "%s: %s" % (type(e).__name__, e)
# This process's own peak (ru_maxrss would keep the forking parent's).
out["peak_mib"] = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")][0] // 1024
print(json.dumps(out))
"""

# Found by random grammars of 1-6 rules; their programs hold 15.8 and 8.5
# million edges.
SIX_RULES = """start: r0
r0: r1 "c" "a"? | ""
r1: r2 "a"? "b" r1 | r4 r3 "b" r2 | r4 "a" "c" "c"
r2: r1 "c" | "" | ""
r3: r1 r0 | ""
r4: r3 r1 | "c" "b"
"""
THREE_RULES = """start: r0
r0: r1 | r0 "b"
r1: "" | r0 "c" "a" | r1 r1
"""

# Its parser automaton passes 8 million transitions in a second or two,
# and held over a gigabyte by the time it reached the old bound of 33 million.
SEVEN_RULES = """start: r0
r0: "b" | r1 r2 "c" r5
r1: "" | r3 "c"? "b" "c" | "c"
r2: r0 "b" r4 | "b" r1
r3: "c" | "" | r0 r3
r4: "a" | "a"
r5: "a" r5 r5 r1 | "c" r5 r2 | ""
"""

# Two more of the same search, with 22.6 and 11.4 million edges.
SIX_MORE_RULES = """start: r0
r0: r0 "a"? "c"? | "" | r5
r1: r0 | r0 | "c" r1 "c" "c"
r2: r3 "c"
r3: "b" "a"? "c" r3
r4: r3 "a"? "b" r5 | r4 | ""
r5: "b" "b" r1 r1 | "c"?
"""
FOUR_RULES = """start: r0
r0: r1 r2 | r3 "c"
r1: r0 r3
r2: r1 | r1 "c" r3 "b"?
r3: r1 "a" "c" "c" | "b" | r2 "a"?
"""

EDGES = "QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES"


def over(edges):
    return ("ValueError: Compilation error: resource limit exceeded: the template parser's programs hold %d edges, "
            "above the artifact load budget 8000000 (%s); compile with Optimization.FAST_BUILD" % (edges, EDGES))


def run(source, road, saved, **env):
    result = subprocess.run([sys.executable, "-c", CHILD, source, road, str(saved)],
                            env=dict(os.environ, **env), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    # Refused or served, a grammar this size stays well below a gigabyte.
    assert got.pop("peak_mib") < 1024, (road, got)
    return got


@pytest.mark.parametrize("source, road, env, error", [
    (SIX_RULES, "BALANCED", {}, over(15814823)),
    (SIX_RULES, "AUTO", {}, None),
    (THREE_RULES, "FAST_RUNTIME", {}, over(8506269)),
    (THREE_RULES, "BALANCED", {}, over(8506269)),
    (THREE_RULES, "AUTO", {}, None),
    # Its programs are counted before the parser automaton is built.
    (SEVEN_RULES, "FAST_RUNTIME", {}, over(8807562)),
    (SEVEN_RULES, "BALANCED", {}, over(8807562)),
    (SEVEN_RULES, "AUTO", {}, None),
    (SIX_MORE_RULES, "FAST_RUNTIME", {}, over(22569342)),
    (SIX_MORE_RULES, "BALANCED", {}, over(22569342)),
    (SIX_MORE_RULES, "AUTO", {}, None),
    (FOUR_RULES, "FAST_RUNTIME", {}, over(11377630)),
    (FOUR_RULES, "BALANCED", {}, over(11377630)),
    # A limit the caller set stands on AUTO too; the message names the road
    # when FAST_BUILD compiles the grammar, and only then.
    (THREE_RULES, "AUTO", {EDGES: "8000000"}, over(8506269)),
    ('start: "a" start "b" | "c"', "AUTO", {"QUENLOR_PARSER_DWA_MAX_TRANSITIONS": "3"},
     "ValueError: Compilation error: resource limit exceeded: parser DWA determinization exceeded 3 transitions "
     "(QUENLOR_PARSER_DWA_MAX_TRANSITIONS); compile with Optimization.FAST_BUILD"),
    # The load budget, a default, refuses before the parser automaton could
    # reach the caller's limit: FAST_BUILD's road serves.
    (THREE_RULES, "AUTO", {"QUENLOR_PARSER_DWA_MAX_TRANSITIONS": "100"}, None),
    (THREE_RULES, "AUTO", {"QUENLOR_LR1_ITEM_SETS_MAX_WORK": "100"},
     "ValueError: Compilation error: resource limit exceeded: canonical LR(1) item sets exceed 100 item visits "
     "(QUENLOR_LR1_ITEM_SETS_MAX_WORK)"),
], ids=["six-balanced", "six-auto", "three-fast-runtime", "three-balanced", "three-auto",
        "seven-fast-runtime", "seven-balanced", "seven-auto", "six-more-fast-runtime", "six-more-balanced", "six-more-auto",
        "four-fast-runtime", "four-balanced", "three-auto-set",
        "small-auto-set-static-only", "three-auto-set-after-the-budget", "three-auto-set-both-roads"])
def test_a_compile_that_answers_saves_and_loads(tmp_path, source, road, env, error):
    got = run(source, road, tmp_path / "c.bin", **env)
    if error is not None:
        assert got == {"error": error}
        return
    # AUTO's constraint is FAST_BUILD's, byte for byte, and loads to its masks.
    fast_build = run(source, "FAST_BUILD", tmp_path / "fb.bin")
    assert "error" not in got and got["loaded_masks_same"]
    assert (got["stored"], got["masks"]) == (fast_build["stored"], fast_build["masks"])


def test_a_raised_budget_holds_for_the_save_and_the_load(tmp_path):
    saved = tmp_path / "c.bin"
    raised = run(THREE_RULES, "BALANCED", saved, **{EDGES: "9000000"})
    assert "error" not in raised and raised["loaded_masks_same"]
    assert run(THREE_RULES, "LOAD", saved, **{EDGES: "9000000"})["masks"] == raised["masks"]
    refused = run(THREE_RULES, "LOAD", saved)["error"]
    assert refused.startswith("ValueError: Serialization error:") and "decoded-edge budget" in refused


# The bound road: compiled unlinked, then linked. Its children's and its
# links' template parsers meet the same budget as a root's.
BOUND_CHILD = r"""
import hashlib, json, sys
from quenlor import Constraint, Grammar, Optimization, UnlinkedConstraint, Vocab

toks = [b"a", b"b", b"c", b"ab", b"ba", b"abc", b"cc", b"bab", b"x", b"=", b"<e>"]
vocab = Vocab.from_id_to_bytes({i: t for i, t in enumerate(toks)})
source, path, road = sys.argv[1], sys.argv[2], getattr(Optimization, sys.argv[3])
parent = 'qlor 1; start s; extern grammar e; nt s = "x=" e;'
out = {}
try:
    if path == "bound":
        c = Grammar.from_qlor(parent).bind("e", Grammar.from_lark(source)).compile(vocab, optimization=road)
    elif path == "unlinked":
        u = Grammar.from_qlor(parent).compile_unlinked(vocab)
        UnlinkedConstraint.load(u.save(), vocab)
        c = u.bind("e", Grammar.from_lark(source).compile(vocab, optimization=Optimization.FAST_BUILD)).link(
            optimization=road)
    blob = c.save(external_vocab=True)
    Constraint.load(blob, vocab)
    out["stored"] = hashlib.blake2b(blob).hexdigest()[:16]
except Exception as e:
    out["error"] = "%s: %s" % (type(e).__name__, e)
print(json.dumps(out))
"""


def run_bound(source, path, road, **env):
    result = subprocess.run([sys.executable, "-c", BOUND_CHILD, source, path, road],
                            env=dict(os.environ, **env), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("path", ["bound", "unlinked"])
@pytest.mark.parametrize("road", ["AUTO", "FAST_RUNTIME", "BALANCED", "FAST_BUILD"])
def test_a_bound_or_linked_compile_that_answers_saves(path, road):
    # Under a budget of three edges every template parser is over it: each
    # road either refuses at compile, naming the variable, or saves and loads.
    got = run_bound('start: "a" start "b" | "c"', path, road, **{EDGES: "3"})
    assert "stored" in got or (EDGES in got["error"] and "Compilation error" in got["error"]), got


def test_auto_serves_a_bound_grammar_past_the_budget_on_fast_builds_road():
    fast_build = run_bound(THREE_RULES, "bound", "FAST_BUILD")
    assert run_bound(THREE_RULES, "bound", "AUTO") == fast_build and "stored" in fast_build
    assert run_bound(THREE_RULES, "bound", "FAST_RUNTIME") == {"error": (
        "ValueError: Compilation error: resource limit exceeded: the template parser's programs hold 8506269 edges, "
        "above the artifact load budget 8000000 (%s)" % EDGES)}


def test_no_advice_to_a_road_that_refuses_too(tmp_path):
    # Asked for template parsers, FAST_BUILD's road meets the budget as well.
    env = {EDGES: "3", "QUENLOR_DYNAMIC_TEMPLATE_DFA": "1"}
    refusal = ("ValueError: Compilation error: resource limit exceeded: the template parser's programs hold 21 edges, "
               "above the artifact load budget 3 (%s)" % EDGES)
    for road in ["FAST_BUILD", "BALANCED", "AUTO"]:
        assert run('start: "a" start "b" | "c"', road, tmp_path / "c.bin", **env) == {"error": refusal}, road


PROGRAM_CHILD = r"""
import json, sys
from quenlor import Constraint, Optimization, Vocab, _internal

vocab = Vocab.from_id_to_bytes({0: b"(", 1: b")", 2: b"ab", 3: b"<e>"})
program = _internal.ParserProgram(sys.argv[1])
out = {}
for road in ["BALANCED", "AUTO", "FAST_RUNTIME"]:
    try:
        c = program.compile(vocab, [b"(", b")", "[a-z]+"], optimization=getattr(Optimization, road))
        Constraint.load(c.save(), vocab)
        out[road] = "saved"
    except Exception as e:
        out[road] = "%s: %s" % (type(e).__name__, e)
print(json.dumps(out))
"""


@pytest.mark.parametrize("edges, start, end", [
    (None, "saved", "saved"),
    ("1", "ValueError: Compilation error: resource limit exceeded: the template parser's programs hold ",
     " edges, above the artifact load budget 1 (%s)" % EDGES),
])
def test_a_parser_program_that_compiles_saves(edges, start, end):
    def template(pop=(), push=(), pop_to_push=()):
        def dfa(states):
            return {"start": 0, "states": [{"accepting": accepting, "transitions": [
                {"label": {"Symbol": label}, "target": target} for label, target in moves]}
                for accepting, moves in states]}
        return {"pop": dfa(pop or [(False, [])]), "read": dfa([(False, [])]), "push": dfa(push or [(False, [])]),
                "pop_to_read": [], "pop_to_push": list(pop_to_push), "read_to_push": []}
    pushes_one = template(push=[(False, [(1, 1)]), (True, [])], pop_to_push=[0])
    pops = [template(pop=[(False, [(s, 1)]), (True, [])]) for s in (0, 1)]
    brackets = {"stack_symbol_count": 2, "terminals": [pushes_one, pops[1], template(pop=[(True, [])])],
                "completion": pops[0]}
    env = dict(os.environ, **({EDGES: edges} if edges else {}))
    result = subprocess.run([sys.executable, "-c", PROGRAM_CHILD, json.dumps(brackets)], env=env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert len(got) == 3 and all(t.startswith(start) and t.endswith(end) for t in got.values()), got
