"""AUTO's second try after a static refusal at a default limit: it copies the
GLR table the static attempt built when both roads analyse the same grammar
with the same construction and switches, and builds its own otherwise. Either
way its constraint is FAST_BUILD's, byte for byte. Each case runs in a child
whose profile lines tell whether a table was handed over and taken."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent.parent.parent / "bench"))
from bench_hostile_inputs import keywords, word_counted_fields  # noqa: E402

CHILD = r"""
import json, sys
from quenlor import Grammar, Optimization, Vocab
kind, source, items, end_tokens, road = json.loads(sys.stdin.read())
v = Vocab.from_id_to_bytes({int(i): bytes.fromhex(b) for i, b in items.items()})
grammar = {"ebnf": Grammar.from_ebnf, "lark": Grammar.from_lark, "schema": Grammar.from_json_schema}[kind](source)
try:
    c = grammar.compile(v, end_tokens=end_tokens, optimization=getattr(Optimization, road))
    print(json.dumps({"bytes": c.save(external_vocab=True).hex()}))
except ValueError as e:
    print(json.dumps({"error": str(e)}))
"""

BYTES = {i: bytes([i]) for i in range(256)}
HANDOVER = "[quenlor/profile][dynamic_table_handover] "


def ladder(levels):
    return "start: e0\n" + "".join(f'e{i}: e{i} "o{i}" e{i + 1} | e{i + 1}\n' for i in range(levels)) + (
        f'e{levels}: "x" | "(" e0 ")"\n')


def compiled(kind, source, items, road, env=None):
    child_env = {"QUENLOR_PROFILE_COMPILE_SUMMARY": "1", **(env or {})}
    done = subprocess.run([sys.executable, "-c", CHILD], text=True, capture_output=True, timeout=600,
                          input=json.dumps([kind, source, {k: b.hex() for k, b in items.items()}, [], road]),
                          env={**os.environ, **child_env})
    assert done.returncode == 0, done.stderr[-2000:]
    handed = [line[len(HANDOVER):].split()[0] for line in done.stderr.splitlines() if line.startswith(HANDOVER)]
    return json.loads(done.stdout), handed


# (static refusal, kind, source, vocabulary, what the second try found):
# "taken" copied the static table, "declined" was offered one built from
# another grammar or construction, "none" had none offered (the refusal came
# before the table, or was the table's own).
CASES = [
    ("terminal stage: L2P words", "lark", *keywords(400, 2), "taken"),
    ("template characterization", "ebnf", "root ::= " + " ".join(['"a"?'] * 200), BYTES, "taken"),
    ("the finish's characterization", "lark", ladder(150), BYTES, "taken"),
    ("template parser load budget, another grammar", "ebnf", 'root ::= root root | r\nr ::= "" | "b" | root "x"',
     {0: b"a", 1: b"b", 2: b"c", 3: b"ab", 4: b"bc", 5: b"ca", 6: b"abc", 7: b"aa", 8: b"x", 9: b"ax"}, "declined"),
    ("tokenizer states, another construction", "schema", word_counted_fields(), BYTES, "declined"),
    ("LR(1) item sets: the table's own", "ebnf", 'root ::= "(" r1 | "a"\nr1 ::= r1 "b" | root | root r1', BYTES,
     "none"),
    ("normalization, before the table", "ebnf",
     'root ::= root root | "x" | "(" r1\nr1 ::= ID "x" r2 | "x" | root ")"\n'
     'r2 ::= "x" "a" | (@token(41) r2 r1)+ (ID r2 | @token(41) root)?\nID ::= ([ab] [ab]*)\nKW ::= "ba"',
     {0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b"ab ", 7: b"a)", 40: b"@"}, "none"),
]


@pytest.mark.parametrize("refusal, kind, source, items, found", CASES, ids=[c[0] for c in CASES])
def test_the_second_try_is_fast_builds_constraint(refusal, kind, source, items, found):
    static, _ = compiled(kind, source, items, "FAST_RUNTIME")
    assert "resource limit exceeded" in static.get("error", ""), static
    auto, handed = compiled(kind, source, items, "AUTO")
    fast_build, fast_build_handed = compiled(kind, source, items, "FAST_BUILD")
    assert "bytes" in auto, auto
    assert auto == fast_build
    assert fast_build_handed == []
    assert handed == {"taken": ["taken=true"], "declined": ["taken=false"], "none": []}[found]


def test_a_limit_the_caller_set_still_stands_after_the_second_try():
    # The second try runs (it would name FAST_BUILD as the way out) and takes
    # the table, but the caller's limit is the answer, with the same text.
    source, items = keywords(400, 2)
    env = {"QUENLOR_L2P_REFERENCE_MAX_WORDS": "524288"}
    fast_runtime, _ = compiled("lark", source, items, "FAST_RUNTIME", env)
    auto, handed = compiled("lark", source, items, "AUTO", env)
    assert auto == {"error": fast_runtime["error"] + "; compile with Optimization.FAST_BUILD"}
    assert handed == ["taken=true"]
