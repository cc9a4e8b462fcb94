"""Lark grammars whose parser rules are right-linear compile through one
automaton (the whole grammar, or one start alternative); masks, acceptance
and forced tokens must equal those of the uncompressed grammar and of
committing each token on a clone."""

import os
import random
import subprocess
import sys

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

FAST = Optimization.FAST_BUILD
DISABLE = "QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION"
END = 40


def chain_rules(prefix, count, first):
    """`count` mutually recursive right-linear rules (never inlined as macros)."""
    names = [first] + [f"{prefix}{i}" for i in range(1, count)]
    rules = []
    for i, name in enumerate(names):
        step, jump = names[(i + 1) % count], names[(3 * i + 1) % count]
        rules.append(f'{name}: "a" {step} | "b" {jump} | "c" | "d" "a" {name}')
    return "\n".join(rules) + "\n"


FULL = chain_rules("r", 40, "start")
# The second start alternative reaches 32 nonterminals; `nest` is not
# right-linear, so only that alternative compresses.
PARTIAL = 'start: nest | "x" c0\nnest: "(" nest ")" | "n"\n' + chain_rules("c", 32, "c0")

# Every chain rule may also step into a cycle that never ends: the
# automaton must not offer "x".
DEAD_END = (chain_rules("r", 40, "start").replace('\n', ' | "x" dead0\n')
            + "".join(f'dead{i}: "n" dead{(i + 1) % 8} | "(" dead{(i + 3) % 8}\n' for i in range(8)))

ITEMS = {i: t for i, t in enumerate([b"a", b"b", b"c", b"d", b"ab", b"ca", b"bc", b"abc", b"da", b"cc",
                                     b"(", b")", b"n", b"x", b"xa", b"(n", b"))"])}
VOCAB = Vocab.from_id_to_bytes(ITEMS)


def compile_lark(source, monkeypatch, compressed):
    with monkeypatch.context() as m:
        if compressed:
            m.delenv(DISABLE, raising=False)
        else:
            m.setenv(DISABLE, "1")
        return Grammar.from_lark(source).compile(VOCAB, end_tokens=[END], optimization=FAST)


def allowed(state):
    return set(np.flatnonzero(state.mask()).tolist())


@pytest.mark.parametrize("source", [FULL, PARTIAL, DEAD_END], ids=["full", "partial", "dead-end"])
def test_compressed_grammar_behaves_like_the_uncompressed_one(source, monkeypatch):
    compressed = compile_lark(source, monkeypatch, True)
    plain = compile_lark(source, monkeypatch, False)
    rng = random.Random(29)
    for _ in range(12):
        a, b = compressed.start(), plain.start()
        for _ in range(rng.randint(1, 14)):
            expected = tokens_allowed_by_commit(a, list(ITEMS), [END])
            assert allowed(a) == expected
            assert allowed(b) == expected
            assert a.is_accepting() == b.is_accepting()
            assert a.forced() == b.forced()
            body = sorted(expected - {END})
            if not body:
                break
            token = rng.choice(body)
            a.commit_token(token)
            b.commit_token(token)
        assert a.is_accepting() == b.is_accepting()


def test_a_cycle_with_no_way_out_is_not_offered_on_any_road(monkeypatch):
    monkeypatch.delenv(DISABLE, raising=False)
    assert "construction=DirectRegular" in profile_compile(DEAD_END)
    for road in ["FAST_BUILD", "AUTO", "FAST_RUNTIME", "BALANCED"]:
        state = Grammar.from_lark(DEAD_END).compile(VOCAB, end_tokens=[END],
                                                    optimization=getattr(Optimization, road)).start()
        assert allowed(state) == {0, 1, 2, 3, 4, 6, 7, 8}, road
        with pytest.raises(ValueError):
            state.commit_token(13)


PROFILE_CHILD = """
import sys
from quenlor import Grammar, Optimization, Vocab
vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"d", 4: b"(", 5: b")", 6: b"n", 7: b"x"})
Grammar.from_lark(sys.argv[1]).compile(vocab, end_tokens=[9], optimization=Optimization.FAST_BUILD)
"""


def profile_compile(source, **extra):
    env = {k: v for k, v in os.environ.items() if k != DISABLE}
    env.update({"QUENLOR_PROFILE_COMPILE": "1", **extra})
    run = subprocess.run([sys.executable, "-c", PROFILE_CHILD, source], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stderr


def test_profile_shows_the_direct_regular_table():
    err = profile_compile(FULL)
    assert "[quenlor/profile][right_linear_compression] selected=true input_rules=40 parser_rules=40" in err
    assert "construction=DirectRegular" in err
    disabled = profile_compile(FULL, **{DISABLE: "true"})
    assert "right_linear_compression" not in disabled
    assert "construction=DirectRegular" not in disabled


def test_profile_shows_partial_compression():
    err = profile_compile(PARTIAL)
    assert "[quenlor/profile][right_linear_partial_compression] selected=true compressed_rules=32" in err


# ---- the compact table: presence sets only, shifts read off the automaton ----

STATIC_ROADS = ["AUTO", "FAST_RUNTIME", "BALANCED"]
COMPACT_OFF = "QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE"

# Hundreds of alternatives and long right-linear chains, beside FULL.
WIDE = "start: " + " | ".join(f"w{i}" for i in range(300)) + "\n" + "".join(
    f'w{i}: "a" w{(i + 1) % 300} | "b" | "d" w{(7 * i) % 300}\n' for i in range(300))
CHAIN_400 = chain_rules("q", 400, "start")

# Walks every road of one grammar and prints one line per step: mask,
# acceptance, forced tokens and the outcome of committing each vocabulary
# token on a clone; the parent compares the lines across roads and switches.
WALK_CHILD = """
import ast, hashlib, random, sys
import numpy as np
from quenlor import Constraint, Grammar, Optimization, Vocab
items = ast.literal_eval(sys.argv[2])
vocab = Vocab.from_id_to_bytes(items)
grammar = Grammar.from_lark(sys.argv[1])
for road in sys.argv[3].split(","):
    try:
        c = grammar.compile(vocab, end_tokens=[40], optimization=getattr(Optimization, road))
    except ValueError as error:
        if "(QUENLOR_" not in str(error):
            raise
        print(road, "limit")  # a named resource limit
        continue
    if sys.argv[4] == "reload":
        data = c.save()
        c = Constraint.load(data)
        assert c.save() == data
    rng = random.Random(122)
    digest = hashlib.sha256()
    for walk in range(8):
        s = c.start()
        for step in range(rng.randint(1, 16)):
            mask = sorted(np.flatnonzero(s.mask()).tolist())
            outcomes = []
            for t in sorted(items):
                probe = s.clone()
                try:
                    probe.commit_token(t)
                    outcomes.append(1)
                except ValueError:
                    outcomes.append(0)
            digest.update(repr((mask, s.is_accepting(), s.forced(), outcomes)).encode())
            body = [t for t in mask if t != 40]
            if not body:
                break
            s.commit_token(rng.choice(body))
    print(road, digest.hexdigest())
"""


def walk_digests(source, roads, env_extra=None, mode="plain"):
    env = {k: v for k, v in os.environ.items() if k not in (DISABLE, COMPACT_OFF)}
    env.update(env_extra or {})
    run = subprocess.run([sys.executable, "-c", WALK_CHILD, source, repr(ITEMS), ",".join(roads), mode], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return dict(line.split() for line in run.stdout.splitlines())


@pytest.mark.parametrize("source", [FULL, WIDE, CHAIN_400], ids=["full", "wide_300", "chain_400"])
def test_static_roads_match_fast_build_on_both_tables(source):
    """The compact table (the default) and the row table give FAST_BUILD's
    masks, acceptance, forced tokens and commit outcomes on every static
    road, and so do saved and loaded constraints."""
    roads = ["FAST_BUILD"] + STATIC_ROADS
    compact = walk_digests(source, roads)
    assert set(compact.values()) == {compact["FAST_BUILD"]}, compact
    assert walk_digests(source, STATIC_ROADS, {COMPACT_OFF: "1"}) == {r: compact[r] for r in STATIC_ROADS}
    assert walk_digests(source, ["AUTO", "FAST_BUILD"], mode="reload") == {r: compact[r] for r in ["AUTO", "FAST_BUILD"]}


def test_static_roads_match_fast_build_without_compression_and_with_the_mask_assertion():
    reference = walk_digests(FULL, ["FAST_BUILD"])["FAST_BUILD"]
    asserted = walk_digests(FULL, STATIC_ROADS, {"QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1"})
    assert set(asserted.values()) == {reference}, asserted
    # Uncompressed, the LR roads may stop at a named normalization limit.
    plain = walk_digests(FULL, STATIC_ROADS, {DISABLE: "1"})
    assert set(plain.values()) <= {reference, "limit"}, plain


def test_fast_build_masks_match_trial_commits_on_the_large_shapes(monkeypatch):
    for source in (WIDE, CHAIN_400):
        c = compile_lark(source, monkeypatch, True)
        rng = random.Random(7)
        for _ in range(4):
            s = c.start()
            for _ in range(rng.randint(1, 10)):
                expected = tokens_allowed_by_commit(s, list(ITEMS), [END])
                assert allowed(s) == expected
                body = sorted(expected - {END})
                if not body:
                    break
                s.commit_token(rng.choice(body))


PROFILE_ROAD_CHILD = """
import sys
from quenlor import Grammar, Optimization, Vocab
vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"d", 4: b"(", 5: b")", 6: b"n", 7: b"x"})
Grammar.from_lark(sys.argv[1]).compile(vocab, end_tokens=[9], optimization=getattr(Optimization, sys.argv[2]))
"""


def profile_road(source, road, **extra):
    env = {k: v for k, v in os.environ.items() if k not in (DISABLE, COMPACT_OFF)}
    env.update({"QUENLOR_PROFILE_COMPILE": "1", "QUENLOR_PROFILE_COMPILE_SUMMARY": "1", **extra})
    run = subprocess.run([sys.executable, "-c", PROFILE_ROAD_CHILD, source, road], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stderr


def test_profile_shows_the_compact_table_on_the_static_road():
    err = profile_road(FULL, "AUTO")
    detail = err.find("[quenlor/profile][direct_regular_compact_table] states=")
    summary = err.find("[quenlor/profile][glr_table] construction=DirectRegularCompact ")
    assert 0 <= detail < summary, err
    # The template parser is read off the automaton, not off table rows.
    assert "[native_template_pipeline]" not in err
    rows = profile_road(FULL, "AUTO", **{COMPACT_OFF: "1"})
    assert "direct_regular_compact_table" not in rows
    assert "construction=DirectRegular " in rows
    assert "[native_template_pipeline]" in rows
    assert "direct_regular_compact_table" not in profile_road(FULL, "FAST_BUILD")


def test_commit_templates_on_a_compact_table_leave_the_families_their_direct_paths():
    """A compact table has no rows to template, with commit templates on as
    well: the templates job returns none, every family takes its direct
    acceptance path, and the static roads keep FAST_BUILD's behaviour."""
    on = {"QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS": "1"}
    reference = walk_digests(FULL, ["FAST_BUILD"])["FAST_BUILD"]
    digests = walk_digests(FULL, STATIC_ROADS, on)
    assert set(digests.values()) == {reference}, digests
    assert "[quenlor/profile][templates_direct_regular] terminals=0 " in profile_road(FULL, "AUTO", **on)
