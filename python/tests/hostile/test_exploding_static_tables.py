"""Grammars of one to seven rules whose static parser tables or templates explode.

Normalizing a few ambiguous nullable rules can leave a hundred thousand rules,
and every successor of the start state then closes over all of them: the LR(1)
item sets stop at their work bound. Others give template specializations of
tens of millions of entries. The static roads and BALANCED refuse them at their
default bounds, naming the variable; AUTO serves them on FAST_BUILD's road.
Each compile runs in a child under an address-space limit: some hold most of
a gigabyte while they grow, and one that outgrew its bound would fail its case
instead of taking the machine's memory.
"""
import json
import resource
import subprocess
import sys

import pytest

CHILD = r"""
import hashlib, json, sys
from quenlor import Grammar, Optimization, Vocab

toks = [b"a", b"b", b"c", b"ab", b"ba", b"abc", b"cc", b"bab", b"<e>"]
vocab = Vocab.from_id_to_bytes({i: t for i, t in enumerate(toks)})
source, road = sys.argv[1], sys.argv[2]
out = {}
try:
    c = Grammar.from_lark(source).compile(vocab, end_tokens=[8], optimization=getattr(Optimization, road))
    out["stored"] = hashlib.blake2b(c.save(external_vocab=True)).hexdigest()
    out["first_mask"] = c.start().mask().tolist()
except Exception as e:
    out["error"] = "%s: %s" % (type(e).__name__, e)
print(json.dumps(out))
"""

THREE_TIMES = 'start: r0\nr0: r0 r0 r0 | r0 r0 r0 "a" | ""\n'
TWO_RULES = 'start: r0\nr0: "" | r0 r1 | r1 "a" r0 "a"\nr1: r0 "a" | r0 r0 "c" r0\n'
SIX_RULES = """start: r0
r0: r3 r1 | "c" r0 "b"?
r1: r2 r3 r4 r1 | "" | r1 "b"
r2: "b"
r3: "" | r1 r3 r5 | ""
r4: "c"? r4 "a"
r5: r4 | r3 "a" r0
"""
THREE_RULES = 'start: r0\nr0: "b" "c" r1 | "" | r0 "b" r0 r2\nr1: ""\nr2: r1 "b" | "b"? | "c"\n'

ITEM_SETS = ("ValueError: Compilation error: resource limit exceeded: canonical LR(1) item sets exceed 33554432 "
             "item visits (QUENLOR_LR1_ITEM_SETS_MAX_WORK)")
SPECIALIZATIONS = ("ValueError: Compilation error: resource limit exceeded: template DEFAULT specializations of one "
                   "parser: their DFAs' transitions and subset members would exceed 48000000 together (raise "
                   "QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES to allow more)")


ADDRESS_SPACE = 4 << 30


def run(source, road):
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))  # noqa: E731
    done = subprocess.run([sys.executable, "-c", CHILD, source, road], capture_output=True, text=True, timeout=300,
                          preexec_fn=limit)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("source, road, error", [
    (THREE_TIMES, "FAST_RUNTIME", ITEM_SETS),
    (THREE_TIMES, "BALANCED", ITEM_SETS),
    (TWO_RULES, "FAST_RUNTIME", ITEM_SETS),
    (TWO_RULES, "BALANCED", ITEM_SETS),
    # r4 derives no text; without its rules the parser passes the load budget first.
    (SIX_RULES, "BALANCED", "ValueError: Compilation error: resource limit exceeded: the template parser's programs "
                            "hold 9947854 edges, above the artifact load budget 8000000 "
                            "(QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES); compile with Optimization.FAST_BUILD"),
    (THREE_RULES, "BALANCED", SPECIALIZATIONS),
], ids=["three_times-fast_runtime", "three_times-balanced", "two_rules-fast_runtime", "two_rules-balanced",
        "six_rules-balanced", "three_rules-balanced"])
def test_a_static_road_refuses_at_its_default_bound(source, road, error):
    assert run(source, road) == {"error": error}


@pytest.mark.parametrize("source", [THREE_TIMES, TWO_RULES, SIX_RULES, THREE_RULES],
                         ids=["three_times", "two_rules", "six_rules", "three_rules"])
def test_auto_serves_it_on_fast_builds_road(source):
    auto = run(source, "AUTO")
    assert "stored" in auto, auto
    assert auto == run(source, "FAST_BUILD")
