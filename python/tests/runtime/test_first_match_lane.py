"""The first-match direct lane of the FAST_BUILD walk: a single root inside
one virtual residual terminal that has not matched yet is followed by the
runtime's coordinate instead of the whole tokenizer, until the terminal first
matches. Each switch variant runs in a child process (the switches are read
once per request or per process) and must give the masks of the walk without
the lane at every prefix of the same walks; on the rows whose terminal is a
bounded-code runtime the default variant must show lane work in the walk's
counters. The walks run without the residual mask projection (as for a
vocabulary whose long tokens make it too large), so that the walk steps the
virtual tokenizer itself."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

# Long tokens cross many body words at once, short ones every edge.
TOKENS = [b"a", b"b", b"ab", b"x", b"y", b"z", b"(", b")", b"0", b"7", b"09", b'"', b"@", b"@b", b"a@", b".",
          b"a)", b"(a", b"7y", b'a"', b'"a', b'b"', b"xy", b",", b'b",', b"a" * 25, b"ab" * 20, b"0" * 30,
          b"q" * 12, b"a" * 200, b"9" * 200, b"abc", b"word", b" word", b"c@d", b"@@"]


def email(maximum):
    return f'/"[a-z@.]{{0,{maximum}}}"/ & /"[a-z]+@[a-z]+"/'


# (id, kind, source, prefix, whether the lane serves the row)
ROWS = [
    ("unit", "lark", "start: /[a-z]{1,10000}/", b"", False),
    ("delimited", "lark", "start: /x[0-9]{0,5000}y/", b"x", False),
    ("email", "qlor", f"start s; t X ::= {email(5000)}; nt s ::= X;", b"", True),
    ("email-list", "qlor", f'start s; t X ::= {email(5000)}; t C ::= ","; nt s ::= X | X C s;', b"", True),
    ("email-schema", "schema", {"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000}, b'"', True),
    ("paren", "lark", 'start: "(" X ")"\nX: /[ab]{0,5000}/', b"(", False),
]

# The lane off is the reference every other variant must equal.
REFERENCE = {"QUENLOR_DISABLE_FIRST_MATCH_DIRECT": ""}
VARIANTS = {
    "default": {},
    "physical": {"QUENLOR_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT": ""},
    "defer": {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER": "0"},
    "defer-physical": {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER": "",
                       "QUENLOR_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT": "1"},
    "word-slice": {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE": "1"},
    "word-slice-off": {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE": "1",
                       "QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE": ""},
    "permille-0": {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE": "1",
                   "QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE": "+0"},
    "permille-2^63": {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE": "1",
                      "QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE": str(2 ** 63)},
}

# Walks from the row's prefix: byte by byte into the lexeme, then tokens
# chosen by a fixed rule from each mask (so equal masks give equal walks),
# every mask hashed. The dynamic mask cache is off so that every prefix
# walks the vocabulary.
CHILD = textwrap.dedent("""
    import hashlib, json, random, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    tokens, kind, source, prefix = json.loads(sys.argv[1])
    tokens = [bytes(t) for t in tokens]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(tokens)))
    grammar = (Grammar.from_lark(source) if kind == "lark" else Grammar.from_qlor(source) if kind == "qlor"
               else Grammar.from_json_schema(json.dumps(source)))
    constraint = grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
    out = []
    for seed in range(3):
        rng = random.Random(seed)
        state = constraint.start()
        for b in bytes(prefix):
            out.append(hashlib.sha256(state.mask().tobytes()).hexdigest()[:16])
            state.commit_bytes(bytes([b]))
        for step in range(40):
            mask = state.mask()
            out.append(hashlib.sha256(mask.tobytes()).hexdigest()[:16])
            allowed = np.flatnonzero(mask).tolist()
            if not allowed:
                break
            longest = sorted(allowed, key=lambda t: (-len(tokens[t]), t))
            state.commit_token(rng.choice(longest[:3]) if seed != 1 else rng.choice(allowed))
    print(json.dumps(out))
""")


def run_child(row, env_overrides, profile=False, tokens=TOKENS):
    _, kind, source, prefix, _ = row
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    env.update(env_overrides)
    env["QUENLOR_DISABLE_DYNAMIC_MASK_CACHE"] = "1"
    env["QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION"] = "0"
    if profile:
        env["QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS"] = "1"
        env["QUENLOR_PROFILE_WORD_ROUTE"] = "1"
        env["QUENLOR_PROFILE_DYNAMIC_MASK"] = "1"
    arg = json.dumps([[list(t) for t in tokens], kind, source, list(prefix)])
    done = subprocess.run([sys.executable, "-c", CHILD, arg], env=env, capture_output=True, text=True,
                          cwd=os.path.dirname(__file__), timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout), done.stderr


def walk_bytes(stderr):
    return sum(int(re.search(r" byte_ops=(\d+)", l).group(1)) for l in stderr.splitlines() if "[generic_walk_work]" in l)


def lane_counters(stderr):
    total = {"first_match_direct_bytes": 0, "first_match_direct_finalizers": 0, "first_match_direct_endpoints": 0}
    for line in stderr.splitlines():
        if "[generic_walk_work]" in line:
            for key in total:
                total[key] += int(re.search(key + r"=(\d+)", line).group(1))
    return total


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_lane_variants_give_the_masks_of_the_walk_without_it(row):
    expected, _ = run_child(row, REFERENCE)
    assert len(expected) > 20
    for name, env in VARIANTS.items():
        got, _ = run_child(row, env)
        assert got == expected, (row[0], name)


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_the_lane_does_the_work_and_its_switch_stops_it(row):
    masks, stderr = run_child(row, {}, profile=True)
    counters = lane_counters(stderr)
    if row[4]:
        assert counters["first_match_direct_bytes"] > 0, counters
        assert counters["first_match_direct_finalizers"] > 0, counters
        assert counters["first_match_direct_endpoints"] > 0, counters
    off, stderr = run_child(row, REFERENCE, profile=True)
    assert off == masks
    assert lane_counters(stderr) == dict.fromkeys(counters, 0)


def test_the_word_route_line_and_its_switches():
    row = ROWS[2]
    _, stderr = run_child(row, VARIANTS["word-slice"], profile=True)
    lines = [l for l in stderr.splitlines() if "[quenlor/profile][word_route]" in l]
    assert lines, stderr[-2000:]
    pattern = (r"\[quenlor/profile\]\[word_route\] generation=\d+ master=(None|Some\(\(\d+, (true|false)\)\)) "
               r"word_ops=\d+ existing_ops=\d+ max_permille=500 attempt=(true|false)$")
    assert all(re.search(pattern, l) for l in lines), lines[:3]
    _, stderr = run_child(row, VARIANTS["permille-0"], profile=True)
    lines = [l for l in stderr.splitlines() if "[word_route]" in l]
    assert lines and all("max_permille=0 attempt=false" in l for l in lines)
    _, stderr = run_child(row, VARIANTS["word-slice-off"], profile=True)
    assert "[word_route]" not in stderr


# A string body that takes every byte of the word slice (an optional space,
# then safe non-space characters): the route is proven and the walk covers
# only the slice's leftovers.
WORD_ROW = ("string", "qlor", r'start s; t X ::= /"[^"\\\x00-\x1F]{0,5000}"/ & /"[^"\\\x00-\x1F]+"/; nt s ::= X;',
            b"", True)
WORD_TOKENS = [b'"', b"a", b"ab", b" ab", b" word", b"{x", b"a b", b'a"', b'"a', b"x" * 9, b"\\", b"\n", b"  "]


def test_a_proven_word_route_walks_the_leftovers_only():
    slice_on = {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE": "1"}
    expected, plain = run_child(WORD_ROW, {**REFERENCE, **slice_on}, profile=True, tokens=WORD_TOKENS)
    routed, stderr = run_child(WORD_ROW, slice_on, profile=True, tokens=WORD_TOKENS)
    assert routed == expected
    assert "attempt=true" in stderr
    routed_bytes = walk_bytes(stderr)
    assert routed_bytes < walk_bytes(plain) / 2
    unrouted = []
    for name in ("word-slice-off", "permille-0"):
        masks, stderr = run_child(WORD_ROW, VARIANTS[name], profile=True, tokens=WORD_TOKENS)
        assert masks == expected, name
        unrouted.append(walk_bytes(stderr))
    assert unrouted[0] == unrouted[1] > 2 * routed_bytes


def test_an_ignored_bounded_code_terminal_gets_no_lane():
    # The walks start inside the ignored e-mail string, so its runtime
    # states are roots; neither entry may follow the ignore terminal.
    row = ("ignored", "qlor", f'start s; t W ::= {email(5000)}; t A ::= "a"; ignore W; nt s ::= A A A A;', b'a"a@',
           False)
    expected, _ = run_child(row, REFERENCE)
    for env in ({}, VARIANTS["physical"], VARIANTS["defer-physical"]):
        masks, stderr = run_child(row, env, profile=True)
        assert masks == expected, env
        assert set(lane_counters(stderr).values()) == {0}, env
    # Without the ignore declaration the same string is followed.
    row = ("kept", "qlor", f'start s; t W ::= {email(5000)}; t A ::= "a"; nt s ::= A W A;', b'a"a@', True)
    _, stderr = run_child(row, {}, profile=True)
    assert lane_counters(stderr)["first_match_direct_bytes"] > 0
