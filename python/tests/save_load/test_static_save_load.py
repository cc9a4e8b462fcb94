"""Saved AUTO, FAST_RUNTIME and BALANCED constraints load back identical:
every load road (the body's own vocabulary, a caller's, the external form)
gives the compile's masks, acceptance, forced chains and commit errors along
text prefixes and random walks, re-saves the bytes it was read from, and
saves the compile's bytes at the other version."""

import gc
import json
import pathlib
import random
import struct

import numpy as np
import pytest

import test_languages
import test_static_compiles
import test_static_fuzz
from quenlor import Constraint, Grammar, Optimization, Vocab
from test_load import assert_same_walks, snapshot, without_digest

AUTO, RUNTIME, BALANCED = Optimization.AUTO, Optimization.FAST_RUNTIME, Optimization.BALANCED
BENCH = pathlib.Path(__file__).resolve().parents[3] / "bench" / "grammars"


def body_version(artifact):
    if artifact[:8] == b"QNLROOT2":
        artifact = artifact[16 + 4 * sum(struct.unpack_from("<II", artifact, 8)):]
    return struct.unpack_from("<H", artifact, 8)[0]


def sections(artifact):
    """The eleven sections of a body (root wrapper skipped)."""
    if artifact[:8] == b"QNLROOT2":
        artifact = artifact[16 + 4 * sum(struct.unpack_from("<II", artifact, 8)):]
    lengths = struct.unpack_from("<11Q", artifact, 22)
    out, at = [], 110
    for n in lengths:
        out.append(artifact[at:at + n])
        at += n
    return out


def same_prefixes(a, b, texts):
    """Both agree before and after every byte of every text."""
    words = a.mask_len()
    for text in texts:
        sa, sb = a.start(), b.start()
        for i in range(len(text)):
            assert snapshot(sa, words) == snapshot(sb, words), (text, i)
            errors = []
            for s in (sa, sb):
                try:
                    s.commit_bytes(text[i:i + 1])
                    errors.append(None)
                except ValueError as e:
                    errors.append(str(e))
            assert errors[0] == errors[1], (text, i)
            if errors[0]:
                break
        else:
            assert snapshot(sa, words) == snapshot(sb, words), text


def round_trip(c, vocab, pairs, texts=(), seed=0, walks=2, steps=10):
    d, d38 = c.save(), c.save(external_vocab=True)
    assert (body_version(d), body_version(d38)) == (37, 38)
    for k, (loaded, saved, external) in enumerate(
            [(Constraint.load(d), d, False), (Constraint.load(d, vocab), d, False),
             (Constraint.load(d38, vocab), d38, True)]):
        same_prefixes(c, loaded, texts)
        assert_same_walks(c, loaded, pairs, seed + k, walks=walks, steps=steps)
        assert loaded.save(external_vocab=external) == saved
    # The other version is encoded afresh from the loaded record, and gives
    # the compile's bytes of that version.
    assert Constraint.load(d).save(external_vocab=True) == d38
    assert Constraint.load(d38, vocab).save() == d
    return d


LANGUAGE_PAIRS = dict(test_languages.ITEMS)


ROADS = pytest.mark.parametrize("road", [AUTO, RUNTIME, BALANCED], ids=["auto", "runtime", "balanced"])
AUTO_AND_BALANCED = pytest.mark.parametrize("road", [AUTO, BALANCED], ids=["auto", "balanced"])


@ROADS
@pytest.mark.parametrize("end_tokens", [[], [test_languages.END]], ids=["no-end", "end"])
def test_language_table(road, end_tokens):
    for name, make, source, good, _ in test_languages.LANGUAGES:
        c = make(source).compile(test_languages.VOCAB, end_tokens=end_tokens, optimization=road)
        round_trip(c, test_languages.VOCAB, LANGUAGE_PAIRS, good, seed=len(name), walks=1)


@AUTO_AND_BALANCED
@pytest.mark.parametrize("end_tokens", [[], [12]], ids=["no-end", "end"])
def test_random_grammars(road, end_tokens):
    vocab = test_static_compiles.RANDOM_VOCAB
    pairs = dict(test_static_compiles.RANDOM_ITEMS)
    for i, source in enumerate(test_static_compiles.random_sources(20)):
        c = Grammar.from_ebnf(source).compile(vocab, end_tokens=end_tokens, optimization=road)
        round_trip(c, vocab, pairs, seed=i, walks=2, steps=6)


@AUTO_AND_BALANCED
@pytest.mark.parametrize("row", range(0, len(test_static_compiles.SCHEMA_ROWS), 16))
def test_json_schema_rows(road, row):
    for _, schema, good, pieces in test_static_compiles.SCHEMA_ROWS[row:row + 16]:
        pairs = dict(enumerate(pieces))
        vocab = Vocab.from_id_to_bytes(pairs)
        c = Grammar.from_json_schema(schema).compile(vocab, end_tokens=[len(pieces)], optimization=road)
        round_trip(c, vocab, pairs, [text.encode() for text in good], walks=1)


FUZZ_CASES = 200


FUZZ_BLOCK = 10  # small blocks spread the slow cases (long forced runs) over workers


def fuzz_compiles(road, seed, block, cases=FUZZ_CASES):
    """The generator's compiles of one block that save, with their
    vocabularies, and how many of the block the save refused."""
    rng = random.Random(seed)
    generated = [(test_static_fuzz.random_grammar(rng), test_static_fuzz.random_vocab(rng), rng.random())
                 for _ in range(cases)]
    saved, refused = [], 0
    for (kind, source, _), items, coin in generated[block:block + FUZZ_BLOCK]:
        if "BIG" in source:
            continue  # large repeats load back in test_load_virtual_runtimes.py
        vocab = Vocab.from_id_to_bytes(items)
        end_tokens = [50] if coin < 0.5 else []
        try:
            c = getattr(Grammar, "from_" + kind)(source).compile(vocab, end_tokens=end_tokens, optimization=road)
        except ValueError:
            continue  # refusals are the compile tests' concern
        try:
            c.save()
        except ValueError as e:
            # Template programs past the load's budgets (a few ambiguous
            # grammars expand to millions of template edges) are refused at
            # the save, never written unloadable.
            assert str(e) == "Serialization error: template parser exceeds the artifact load budget"
            refused += 1
            continue
        saved.append((c, vocab, items))
    return saved, refused


# FAST_RUNTIME rather than AUTO: AUTO serves the cases the static engine
# refuses on FAST_BUILD's road, whose artifacts are the dynamic engine's.
@pytest.mark.parametrize("road", [RUNTIME, BALANCED], ids=["runtime", "balanced"])
@pytest.mark.parametrize("block", range(0, FUZZ_CASES, FUZZ_BLOCK))
def test_fuzz_generator_cases(road, block):
    saved, refused = fuzz_compiles(road, test_static_fuzz.SEED, block)
    for c, vocab, items in saved:
        round_trip(c, vocab, items, seed=block, walks=2, steps=8)
    assert refused <= 1


BENCH_PAIRS = dict(test_languages.ITEMS) | {300 + i: t for i, t in enumerate(
    [b"true", b"false", b"null", b'": ', b'{"', b"int ", b"return ", b"    ", b"\n", b"= ", b"();", b"[]"])}
BENCH_VOCAB = Vocab.from_id_to_bytes(BENCH_PAIRS)


@ROADS
@pytest.mark.parametrize("stem", ["json", "c_like", "config_lines"])
def test_bench_grammars_keep_their_masks_after_the_bytes_go(road, stem):
    c = Grammar.from_lark((BENCH / f"{stem}.lark").read_text()).compile(BENCH_VOCAB, optimization=road)
    d = round_trip(c, BENCH_VOCAB, BENCH_PAIRS, walks=3, steps=30)
    loaded = Constraint.load(bytes(d))
    del d
    gc.collect()
    assert_same_walks(c, loaded, BENCH_PAIRS, 9, walks=3, steps=30)


def precedence_ladder(levels):
    """An expression grammar with one binary operator per precedence level,
    the shape of a real language's expressions: from about 30 levels its
    parser DWA is large enough to travel in a packed run-time form."""
    lines = ["start: e0"]
    for i in range(levels):
        below = f"e{i + 1}" if i + 1 < levels else "atom"
        lines.append(f'e{i}: e{i} "o{i}" {below} | {below}')
    lines.append('atom: "(" e0 ")" | "x"')
    return "\n".join(lines) + "\n"


LADDER_PAIRS = BENCH_PAIRS | {400 + i: bytes([i]) for i in range(32, 127)}
LADDER_VOCAB = Vocab.from_id_to_bytes(LADDER_PAIRS)
LADDER_TEXTS = [b"x", b"(xo29x)", b"(xo5(xo29x))o0x", b"xo3xo3xo17x", b"((((x))))", b"xo1", b"xo30x"]


@pytest.mark.parametrize("road", [AUTO, RUNTIME], ids=["auto", "runtime"])
@pytest.mark.parametrize("end_tokens", [[], [300]], ids=["no-end", "end"])
def test_packed_parser_dwas_of_real_compiles(road, end_tokens):
    """A compile whose parser DWA is packed saves its fast wire form (streamed
    onto the body: its length is known only once written), loads it in place,
    keeps its masks after the bytes go, and a load saved at the other
    version gives the compile's artifact of that version (the DWA's loaded
    bytes copied as they are)."""
    c = Grammar.from_lark(precedence_ladder(30)).compile(LADDER_VOCAB, end_tokens=end_tokens, optimization=road)
    d = round_trip(c, LADDER_VOCAB, LADDER_PAIRS, LADDER_TEXTS, walks=3, steps=20)
    d38 = c.save(external_vocab=True)
    assert sections(d)[1][:4] == sections(d38)[1][:4] == b"DWF5"
    assert Constraint.load(d).save(external_vocab=True) == d38
    assert Constraint.load(d38, LADDER_VOCAB).save() == d
    loaded = Constraint.load(bytes(d))
    del d, d38
    gc.collect()
    assert_same_walks(c, loaded, LADDER_PAIRS, 11, walks=3, steps=20)


def keyword_ladder(levels, keywords):
    """The precedence ladder whose atoms are any of `keywords` named
    constants: the parser state before an atom has a transition per name."""
    return precedence_ladder(levels).replace('| "x"', "| " + " | ".join(f'"k{i}"' for i in range(keywords)))


def tekken():
    pytest.importorskip("mistral_common")
    import sys
    sys.path.insert(0, str(BENCH.parent))
    from bench_real_vocab import load_tekken
    table, _ = load_tekken()
    return Vocab.from_id_to_bytes(table), table


@pytest.mark.parametrize("form", ["DWF2", "DWF7"])
def test_large_parser_dwas_write_their_wire_forms(form):
    """The fast wire form follows the parser DWA's size: a row of more than
    1,023 transitions (1,100 names an atom can be) leaves the narrow forms
    for "DWF2"; 20,000 states or more with 16-bit token ranges (125 levels
    over the 131k Tekken vocabulary) write the run-time shaped "DWF7". Both
    round-trip, and the loaded constraint keeps its masks once the bytes
    are gone."""
    if form == "DWF2":
        vocab, pairs = LADDER_VOCAB, LADDER_PAIRS
        c = Grammar.from_lark(keyword_ladder(30, 1100)).compile(vocab)
        texts = [b"k1099", b"(k5o3k1000)o0k7"]
    else:
        vocab, pairs = tekken()
        c = Grammar.from_lark(precedence_ladder(125)).compile(vocab)
        texts = [b"(xo124x)o3x"]
    d = round_trip(c, vocab, pairs, texts, walks=2, steps=12)
    assert sections(d)[1][:4] == sections(c.save(external_vocab=True))[1][:4] == form.encode()
    loaded = Constraint.load(bytes(d))
    del d
    gc.collect()
    assert_same_walks(c, loaded, pairs, 3, walks=2, steps=12)


def expression_record_count_at(artifact):
    """Offset of the terminal expressions' count in an artifact: after the
    core section's 24-byte header and its base record."""
    body = 0
    if artifact[:8] == b"QNLROOT2":
        body = 16 + 4 * sum(struct.unpack_from("<II", artifact, 8))
    lengths = struct.unpack_from("<11Q", artifact, body + 22)
    core = body + 110 + sum(lengths[:3])
    return core + 24 + struct.unpack_from("<Q", artifact, core + 8)[0]


@ROADS
def test_terminal_expressions_wait_for_first_use(road):
    """A load keeps the terminal expressions as their stored record. Masks
    and commits never read it, so a record that no longer decodes (its count
    one off) loads, walks the compile's masks and saves back unchanged. The
    edit is made on the form a save before the body digest wrote: today's
    digest refuses edited bytes."""
    name, make, source, good, _ = next(row for row in test_languages.LANGUAGES if row[0] == "ebnf-terminal-rules")
    c = make(source).compile(test_languages.VOCAB, optimization=road)
    d = without_digest(c.save())
    at = expression_record_count_at(d)
    count = struct.unpack_from("<Q", d, at)[0]
    for damaged in (count - 1, count + 1):
        bad = bytearray(d)
        struct.pack_into("<Q", bad, at, damaged)
        loaded = Constraint.load(bytes(bad))
        same_prefixes(c, loaded, good)
        assert_same_walks(c, loaded, LANGUAGE_PAIRS, damaged, walks=2, steps=10)
        assert loaded.save() == bad


def test_loaded_children_compose_as_compiled():
    """Composing reads a child's terminal expressions: a loaded child decodes
    them then, and composes as its compile does."""
    from test_composition import ITEMS, PARENT, run
    run(f"""
        from quenlor import Constraint
        v = Vocab.from_id_to_bytes({ITEMS!r})
        ids = sorted({ITEMS!r})
        source = 'root ::= ("a" | "x")+ "b"'
        child = Grammar.from_ebnf(source).compile(v)
        loaded = Constraint.load(child.save())
        flat = Grammar.from_qlor({PARENT!r}).bind("g", Grammar.from_ebnf(source)).compile(
            v, optimization=Optimization.FAST_BUILD)
        for label, c in (("compiled", child), ("loaded", loaded)):
            composed = DynamicConstraint.from_qlor_grammar({PARENT!r}, v, subgrammars={{"g": c}})
            assert compare(composed, flat, ids, 20, 6, 1, label) > 20
    """)


CHECKED_LOAD = r"""
import numpy as np
from quenlor import Constraint, Grammar, Optimization, Vocab
v = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(32, 127)})
for road in (Optimization.AUTO, Optimization.FAST_RUNTIME, Optimization.BALANCED):
    for external in (False, True):
        c = Grammar.from_lark('start: "[" NUM ("," NUM)* "]"\nNUM: /[0-9]+/').compile(v, optimization=road)
        d = c.save(external_vocab=external)
        loaded = Constraint.load(d, v) if external else Constraint.load(d)
        s = loaded.start()
        for b in b"[12,3]":
            buf = np.zeros(loaded.mask_len(), np.int32)
            s.fill_mask(buf)
            s.commit_token(b)
        assert s.is_accepting()
print("ok")
"""


def test_loaded_static_bodies_serve_the_dynamic_equivalence_check():
    """A static body stores no dynamic-mask vocabulary: under the equivalence
    check a load builds one for the reference instead of failing."""
    import os
    import subprocess
    import sys
    env = dict(os.environ, QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE="1")
    run = subprocess.run([sys.executable, "-c", CHECKED_LOAD], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr


SLICE_ROAD = r"""
from quenlor import Constraint, Grammar, Optimization, Vocab
v = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(32, 127)})
c = Grammar.from_lark('start: "[" NUM ("," NUM)* "]"\nNUM: /[0-9]+/').compile(v, optimization=Optimization.BALANCED)
d = c.save()
Constraint.load(d)
Constraint.load(d, Vocab.from_id_to_bytes({i: bytes([i]) for i in range(32, 127)}))
Constraint.load(c.save(external_vocab=True), v)
Constraint.load(d, v)
"""


def test_balanced_loads_read_their_stored_slices():
    """A BALANCED body carries the slice tables its compile shared from the
    full vocabulary: its loads read them, without a vocabulary or with one
    never prepared, instead of preparing it; the external form has none and
    takes them from the caller's, as does a load given a vocabulary a
    compile prepared."""
    import os
    import re
    import subprocess
    import sys
    env = dict(os.environ, QUENLOR_PROFILE_SERIALIZATION="1")
    run = subprocess.run([sys.executable, "-c", SLICE_ROAD], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    roads = re.findall(r"\[quenlor/profile\]\[constraint_load_vocab\] from=(\w+)", run.stderr)
    assert roads == ["stored_slices", "stored_slices", "stored_quotient", "stored_quotient"], run.stderr
