"""Terminals whose bounded repeat is too large to unroll: in the bounded-code
shape (a pattern intersected with a delimited bounded repeat), as a repeat of
a byte class, or as repeats of a longer body. The static roads run them on a
virtual tokenizer and read masks through its finite projection; giants no
runtime family takes unroll. Masks, `is_accepting`, `forced` and commit
errors must equal FAST_BUILD's and the brute-force reference deep into the
repeat, at its bound and across it, just below the virtual threshold and on
it."""

import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
from test_static_compiles import Walk, compile_all

# Tokens that cross the lexeme's edges ('a"', '"a', 'b",'), its pattern's
# separator ('@b', 'c@d') and many body words at once (the long fillers).
TOKENS = [b'"', b"a", b"ab", b"abc", b"@", b"@b", b"c@d", b".", b"x" * 25, b"q" * 40, b'a"', b'"a', b"..",
          b'b"', b"7", b"@@", b",", b'b",', b'","']
VOCAB = Vocab.from_id_to_bytes(dict(enumerate(TOKENS)))
TOKEN_IDS = list(range(len(TOKENS)))
END = len(TOKENS)


def email(maximum):
    return f'/"[a-z@.]{{0,{maximum}}}"/ & /"[a-z]+@[a-z]+"/'


GRAMMARS = [
    # 4095 stays on the ordinary road, 4096 and 5000 take the virtual one.
    *[(f"one-{m}", lambda m=m: Grammar.from_qlor(f"start s; t X ::= {email(m)}; nt s ::= X;"), m)
      for m in (4095, 4096, 5000)],
    ("list-5000", lambda: Grammar.from_qlor(f'start s; t X ::= {email(5000)}; t C ::= ","; nt s ::= X | X C s;'),
     5000),
    ("schema-max", lambda: Grammar.from_json_schema(
        json.dumps({"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000})), 5000),
    ("schema-min-max", lambda: Grammar.from_json_schema(
        json.dumps({"type": "string", "pattern": "^[a-z]+@[a-z]+$", "minLength": 4100, "maxLength": 4200})),
     4200),
]


def walk_to_the_bound(fast, statics, end_tokens, maximum, seed, tokens=TOKENS, walk=None, probe_every=1):
    """A walk that reaches the bound with long tokens, checking every step
    against FAST_BUILD and the reference; then short tokens to the end. The
    commit probes (each a fresh state whose `forced` the dynamic engine
    walks anew) run every `probe_every` steps on the way and at every step
    near the bound."""
    walk = walk or Walk(fast, statics, list(range(len(tokens))), end_tokens)
    rng = random.Random(seed)
    length = 0
    for step in range(600):
        probes = step % probe_every == 0 or length >= maximum - 250
        allowed, _, _ = walk.check(("walk", step, length), brute=True, probes=probes)
        body = sorted(allowed - set(end_tokens))
        if not body:
            return length
        longest = sorted(body, key=lambda t: (-len(tokens[t]), t))
        choice = rng.choice(longest[:2]) if length < maximum - 60 else rng.choice(body)
        walk.commit_token(choice)
        length += len(tokens[choice])
    return length


@pytest.mark.parametrize("end_tokens", [[], [END]], ids=["no-end", "end"])
@pytest.mark.parametrize("case", range(len(GRAMMARS)), ids=[g[0] for g in GRAMMARS])
def test_masks_equal_fast_build_to_the_bound(case, end_tokens):
    case_id, make, maximum = GRAMMARS[case]
    fast, statics = compile_all(make(), VOCAB, end_tokens=end_tokens)
    # Starting with '"a@b': the pattern's shape is met early, so the walk
    # can run to the bound and close the string there.
    walk = Walk(fast, statics, TOKEN_IDS, end_tokens)
    for piece in [b'"a', b"@b"]:
        walk.check(("prefix", piece), brute=True)
        walk.commit_bytes(piece)
    length = walk_to_the_bound(fast, statics, end_tokens, maximum, case)
    assert length > maximum - 100
    if case_id.startswith("schema-min"):
        return
    # Byte by byte through a whole short lexeme.
    walk = Walk(fast, statics, TOKEN_IDS, end_tokens)
    for i, byte in enumerate(b'"ab@cd"'):
        walk.check(("bytes", i), brute=True)
        walk.commit_bytes(bytes([byte]))
    walk.check(("bytes", "end"), brute=True)


def test_the_virtual_road_is_taken_and_reports_itself(monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_PROFILE_TOKENIZER_TIMING", "1")
    Grammar.from_qlor(f"start s; t X ::= {email(5000)}; nt s ::= X;").compile(VOCAB)
    assert "[quenlor/profile][tokenizer] static_virtual_residual selected=true " in capfd.readouterr().err
    Grammar.from_qlor(f"start s; t X ::= {email(4095)}; nt s ::= X;").compile(VOCAB)
    assert "static_virtual_residual" not in capfd.readouterr().err


def test_residual_constraints_are_serialized_once_at_compile(monkeypatch, capfd):
    """The compile writes the body of a constraint whose terminal runs on a
    residual runtime; its saves copy those bytes, which load back to
    themselves. Constraints without one are not written at compile."""
    from quenlor import Constraint
    monkeypatch.setenv("QUENLOR_PROFILE_SERIALIZATION", "1")
    c = Grammar.from_qlor(f"start s; t X ::= {email(5000)}; nt s ::= X;").compile(VOCAB, end_tokens=[END])
    assert "[quenlor/profile][constraint_save_section]" in capfd.readouterr().err
    d = c.save()
    assert "[quenlor/profile][constraint_save_section]" not in capfd.readouterr().err
    assert Constraint.load(d).save() == d
    capfd.readouterr()
    plain = Grammar.from_qlor(f"start s; t X ::= {email(4095)}; nt s ::= X;").compile(VOCAB)
    assert "[quenlor/profile][constraint_save_section]" not in capfd.readouterr().err
    plain.save()
    assert "[quenlor/profile][constraint_save_section]" in capfd.readouterr().err


# Short tokens for every row's bytes, tokens that cross a lexeme's edges, and
# long fillers (up to 200 bytes: the mask tokenizers' horizon, which keeps a
# repeat product's projection of two zero-minimum sides, quadratic in it,
# within its bound) that cross many repeat words at once.
REPEAT_TOKENS = [b"a", b"b", b"ab", b"ba", b"abab", b"bc", b"x", b"y", b"z", b"yz", b"q", b"(", b")", b"0", b"7",
                 b"09", b'"', b",", b"[", b"]", b"a)", b"b)", b"(a", b"ax", b"7y", b'a"', b'"a', b'",', b'"]',
                 b"xx", b"a" * 25, b"ab" * 20, b"z" * 33, b"0" * 30, b"x" * 28, b"ab" * 100, b"a" * 200,
                 b"b" * 199, b"x" * 200, b"9" * 200, b"q" * 150, b"7" * 45]
REPEAT_VOCAB = Vocab.from_id_to_bytes(dict(enumerate(REPEAT_TOKENS)))
REPEAT_END = len(REPEAT_TOKENS)


def lark_rows(name, source, prefix, reach, maxima=(4095, 4096, 5000)):
    """One row per maximum m: `source` and `reach` are functions of m."""
    return [(f"{name}-{m}", "lark", source(m), prefix, reach(m)) for m in maxima]


REPEAT_ROWS = [
    *lark_rows("unit", lambda m: f"start: /[a-z]{{1,{m}}}/", b"", lambda m: m, (4095, 4096, 10000)),
    *lark_rows("words", lambda m: f"start: /(ab){{1,{m}}}/", b"", lambda m: 2 * m),
    *lark_rows("paren", lambda m: f'start: "(" X ")"\nX: /[ab]{{0,{m}}}/', b"(", lambda m: m,
               (4095, 4096, 5000, 100000)),
    *lark_rows("pair", lambda m: f"start: X Y\nX: /(ab){{0,{m}}}/\nY: /x{{0,{m + 1000}}}/", b"",
               lambda m: m + 1000),
    *lark_rows("edges", lambda m: f"start: /(a|bc)[a-z]{{0,{m}}}(x|yz)/", b"bc", lambda m: m),
    *lark_rows("choice", lambda m: f"start: /[a-z]{{1,{m}}}|[0-9]{{1,{m + 1000}}}/", b"", lambda m: m),
    *lark_rows("delimited", lambda m: f"start: /x[0-9]{{0,{m}}}y/", b"x", lambda m: m),
    ("schema-long", "schema", {"type": "string", "maxLength": 100000}, b'"', 100000),
    ("schema-pattern", "schema", {"type": "string", "pattern": "a{5000}"}, b'"', 5000),
    ("schema-email", "schema", {"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000}, b'"a@b', 4990),
    ("schema-array", "schema", {"type": "array", "items": {"type": "string", "maxLength": 5000}}, b'["', 5000),
]


# The partition tokenizer of these rows unrolls a giant no runtime family
# serves (a component of 1.5 million states for a JSON string of 100,000
# characters): its roads stop at the component limit before building it.
PARTITION_LIMITED = {"schema-long"}


def compile_repeat_row(name, kind, source, end_tokens):
    """FAST_BUILD, then AUTO, FAST_RUNTIME, BALANCED and (without end tokens,
    which it does not take) the partitioned dynamic constraint."""
    text = source if kind == "lark" else json.dumps(source)
    grammar = Grammar.from_lark(text) if kind == "lark" else Grammar.from_json_schema(text)
    make = DynamicConstraint.from_lark if kind == "lark" else DynamicConstraint.from_json_schema
    roads = [lambda o=o: grammar.compile(REPEAT_VOCAB, optimization=o, end_tokens=end_tokens)
             for o in (Optimization.FAST_BUILD, Optimization.AUTO, Optimization.FAST_RUNTIME)]
    partitioned = [lambda: grammar.compile(REPEAT_VOCAB, optimization=Optimization.BALANCED, end_tokens=end_tokens)]
    if not end_tokens:
        partitioned.append(lambda: make(text, REPEAT_VOCAB, vocab_partition=True))
    compiled = [road() for road in roads]
    for road in partitioned:
        if name not in PARTITION_LIMITED:
            compiled.append(road())
            continue
        with pytest.raises(ValueError, match=r"resource limit exceeded: .*\(QUENLOR_LEXER_COMPONENT_MAX_STATES\)"):
            road()
    return compiled[0], compiled[1:]


@pytest.mark.parametrize("end_tokens", [[], [REPEAT_END]], ids=["no-end", "end"])
@pytest.mark.parametrize("row", REPEAT_ROWS, ids=[r[0] for r in REPEAT_ROWS])
def test_repeat_rows_equal_fast_build_to_the_bound(row, end_tokens):
    name, kind, source, prefix, reach = row
    fast, statics = compile_repeat_row(name, kind, source, end_tokens)
    walk_repeat_row(fast, statics, end_tokens, prefix, reach, name)


def walk_repeat_row(fast, others, end_tokens, prefix, reach, name):
    """The row's prefix byte by byte, then a walk to the bound, every step
    compared with FAST_BUILD and the reference."""
    walk = Walk(fast, others, list(range(len(REPEAT_TOKENS))), end_tokens)
    for i in range(len(prefix)):
        walk.check(("prefix", i), brute=True)
        walk.commit_bytes(prefix[i:i + 1])
    length = len(prefix) + walk_to_the_bound(fast, others, end_tokens, reach, name, REPEAT_TOKENS, walk, 16)
    assert length > reach - 100, length


def road_lines(kind, source, optimization, monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_PROFILE_TOKENIZER_TIMING", "1")
    capfd.readouterr()
    text = source if kind == "lark" else json.dumps(source)
    grammar = Grammar.from_lark(text) if kind == "lark" else Grammar.from_json_schema(text)
    grammar.compile(REPEAT_VOCAB, optimization=optimization)
    return capfd.readouterr().err


@pytest.mark.parametrize("optimization", [Optimization.AUTO, Optimization.FAST_RUNTIME], ids=["auto", "fast-runtime"])
@pytest.mark.parametrize("name, expected", [
    ("unit-10000", "static_virtual_runtime family=unit "),
    ("paren-100000", "static_virtual_runtime family=unit "),
    ("words-5000", "static_virtual_runtime family=product "),
    ("pair-5000", "static_virtual_runtime family=product "),
    ("schema-email", "static_virtual_residual selected=true "),
    # No runtime family with a finite projection: the physical tokenizer.
    ("edges-5000", None), ("choice-5000", None), ("delimited-5000", None), ("schema-long", None),
    ("schema-pattern", None), ("schema-array", None),
    # Below the threshold nothing is virtual.
    ("unit-4095", None), ("words-4095", None),
])
def test_each_row_takes_its_road(name, expected, optimization, monkeypatch, capfd):
    _, kind, source, _, _ = next(r for r in REPEAT_ROWS if r[0] == name)
    err = road_lines(kind, source, optimization, monkeypatch, capfd)
    roads = [line for line in err.splitlines()
             if "static_virtual_runtime" in line or "static_virtual_residual" in line]
    if expected is None:
        assert roads == [], err
    else:
        assert len(roads) == 1 and f"[quenlor/profile][tokenizer] {expected}" in roads[0], err
        assert "runtime_physical_states=" in roads[0] and "compile_transitions=" in roads[0]


def summary_lines(code, **switches):
    """stderr of `code` run in a child with QUENLOR_PROFILE_COMPILE_SUMMARY set."""
    env = dict(os.environ, QUENLOR_PROFILE_COMPILE_SUMMARY="1", **switches)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          cwd=os.path.dirname(__file__), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stderr


PARTITION_COMPILES = {
    "balanced": "Grammar.from_{kind}(source).compile(REPEAT_VOCAB, optimization=Optimization.BALANCED)",
    "vocab-partition": "DynamicConstraint.from_{kind}(source, REPEAT_VOCAB, vocab_partition=True)",
}
EMAIL_SCHEMA = json.dumps({"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000})
DIRECT_MASK_CASES = [
    # (case, kind, source, lines that must appear, lines that must not)
    ("email", "json_schema", EMAIL_SCHEMA,
     ["[quenlor/profile][vocab_partition_tokenizer] path=direct_mask states=", "direct_mask=true"], []),
    # Equal terminals are merged before the attempt sees them: one component.
    ("two-equal-terminals", "qlor_grammar", f'start s; t X ::= {email(5000)}; t Y ::= {email(5000)}; nt s ::= X Y;',
     ["[quenlor/profile][bounded_code_expr_dedup] components=1 unique_exprs=1 duplicate_uses=0",
      "path=direct_mask states="], []),
    # The synthetic plan off: its structural pair would serve this terminal
    # before the attempt is made.
    ("no-intersection", "lark", "start: /[a-z]{1,10000}/",
     ["[quenlor/profile][vocab_partition_direct_mask_attempt] selected=false reason=no_intersection preflight_ms="],
     ["path=direct_mask", "direct_mask=true"]),
    ("giant-not-bounded-code", "qlor_grammar", f"start s; t X ::= {email(5000)}; t Y ::= /[a-z]{{0,6000}}/; "
     "nt s ::= X Y;",
     ["[quenlor/profile][vocab_partition_direct_mask_attempt] selected=false preflight_ms=", " giants=2 bounded=1 "],
     ["path=direct_mask", "direct_mask=true"]),
]


@pytest.mark.parametrize("compile_kind", list(PARTITION_COMPILES))
@pytest.mark.parametrize("case, kind, source, present, absent", DIRECT_MASK_CASES, ids=[c[0] for c in DIRECT_MASK_CASES])
def test_direct_mask_partition_tokenizer(case, kind, source, present, absent, compile_kind):
    if kind == "qlor_grammar" and compile_kind == "balanced":
        kind = "qlor"
    err = summary_lines(f"""
        from quenlor import DynamicConstraint, Grammar, Optimization
        from test_static_virtual_residual import REPEAT_VOCAB
        source = {source!r}
        {PARTITION_COMPILES[compile_kind].format(kind=kind)}
    """, **({"QUENLOR_SYNTHETIC_BOUNDED_TERMINALS": "0"} if case == "no-intersection" else {}))
    for line in present:
        assert line in err, (line, err[-3000:])
    for line in absent:
        assert line not in err, (line, err[-3000:])


# The bench's long_repeats records: a byte-class value and two word repeats,
# all three on repeat-intersection runtimes of one tokenizer, each a repeat
# intersected with itself from a minimum of 0.
LONG_REPEATS = """
start: record+
record: NAME "=" VALUE ";" | NAME ":" WORDS MARKS ";"
NAME: /[a-z_]+/
VALUE: /[A-Za-z0-9 ]{0,10000}/
WORDS: /(ab){0,5000}/
MARKS: /x{0,6000}/
"""
RECORD_TOKENS = [b"a", b"b", b"ab", b"x", b"k", b"_", b"=", b":", b";", b" ", b"Z", b"0", b"ab;", b"x;", b"k=",
                 b"k:", b"=a", b":ab", b"abx", b"bx", b"a;", b";k", b"ab" * 6, b"x" * 12, b"A0 " * 8]
RECORD_VOCAB = Vocab.from_id_to_bytes(dict(enumerate(RECORD_TOKENS)))


def product_compile_states(err):
    line = next(line for line in err.splitlines() if "static_virtual_runtime family=product " in line)
    return int(line.split("compile_states=")[1].split()[0])


def test_product_projection_merges_its_grid_and_keeps_masks(monkeypatch, capfd):
    """The product projection seeds a square of remaining counts for two
    zero-minimum sides; the mask-time tokenizer merges the states no word
    tells apart. Far fewer compile states, and the masks of the merged and
    the whole tokenizer equal FAST_BUILD's and the reference at every step."""
    grammar = Grammar.from_lark(LONG_REPEATS)
    fast = grammar.compile(RECORD_VOCAB, optimization=Optimization.FAST_BUILD)
    monkeypatch.setenv("QUENLOR_PROFILE_TOKENIZER_TIMING", "1")
    capfd.readouterr()
    merged = grammar.compile(RECORD_VOCAB, optimization=Optimization.AUTO)
    merged_states = product_compile_states(capfd.readouterr().err)
    monkeypatch.setenv("QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT", "1")
    whole = grammar.compile(RECORD_VOCAB, optimization=Optimization.AUTO)
    whole_states = product_compile_states(capfd.readouterr().err)
    monkeypatch.delenv("QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT")
    # Horizon 24: three squares of 26 x 26 counts (one with two body states)
    # against about 26 counts each.
    assert merged_states * 10 < whole_states, (merged_states, whole_states)
    rng = random.Random(5)
    for prefix in [b"k=", b"k:", b"k:ab", b"k:x"]:
        walk = Walk(fast, [merged, whole], list(range(len(RECORD_TOKENS))), [])
        walk.commit_bytes(prefix)
        for step in range(60):
            allowed, _, _ = walk.check((prefix, step), brute=True, probes=step % 8 == 0)
            walk.commit_token(rng.choice(sorted(allowed)))
