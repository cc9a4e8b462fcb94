"""Constraint.load: saved constraints come back behaving exactly like the
compiled ones (seeded random walks compared step by step), re-save to the
same bytes, and damaged or hostile bytes fail with their messages."""

import pathlib
import random
import struct

import numpy as np
import pytest

from quenlor import Constraint, Grammar, Optimization, Vocab
from test_languages import ITEMS, LANGUAGES

FAST = Optimization.FAST_BUILD
END = 400
# Byte tokens of the language tables plus an alias of "a", an empty-byte
# token and ids far past the rest.
PAIRS = dict(ITEMS) | {500: b"a", 501: b"", 1000: b"ab", 1003: b"\xc3"}
VOCAB = Vocab.from_id_to_bytes(PAIRS)
BENCH = pathlib.Path(__file__).resolve().parents[3] / "bench" / "grammars"
SPECIAL = ('root ::= "a" @token(300) item*\nitem ::= [a-c] | @token(301)', "ebnf")


def compile_case(make, source, vocab=VOCAB, end_tokens=(END,)):
    return make(source).compile(vocab, end_tokens=list(end_tokens), optimization=FAST)


def snapshot(state, words):
    buf = np.zeros(words, np.int32)
    state.fill_mask(buf)
    return buf.tolist(), state.forced(), state.is_accepting(), state.is_rejected()


def commit(state, how, arg):
    try:
        if how == "token":
            state.commit_token(arg)
        else:
            for piece in arg:
                state.commit_bytes(piece)
        return None
    except ValueError as e:
        return str(e)


def assert_same_walks(a, b, pairs, seed, walks=4, steps=12):
    """Tokens sampled under the mask, random byte splits of token bytes and
    end tokens: every observable agrees at every step."""
    assert a.mask_len() == b.mask_len()
    words = a.mask_len()
    rng = random.Random(seed)
    for _ in range(walks):
        sa, sb = a.start(), b.start()
        for _ in range(steps):
            view = snapshot(sa, words)
            assert view == snapshot(sb, words)
            bits = np.unpackbits(np.array(view[0], np.int32).view(np.uint8), bitorder="little")
            allowed = np.flatnonzero(bits).tolist()
            if not allowed:
                break
            token = rng.choice(allowed)
            data = pairs.get(token)
            if data and rng.random() < 0.4:
                cuts = sorted(rng.sample(range(len(data) + 1), min(len(data) + 1, 2)))
                pieces = [data[: cuts[0]], data[cuts[0] : cuts[-1]], data[cuts[-1] :]]
                how, arg = "bytes", pieces
            else:
                how, arg = "token", token
            assert commit(sa, how, arg) == commit(sb, how, arg)
            if token == END or sa.is_rejected():
                break


def body_sections(artifact):
    """(body offset, the eleven (offset, length) pairs) of a saved constraint."""
    body = 0
    if artifact[:8] == b"QNLROOT2":
        e, r = struct.unpack_from("<II", artifact, 8)
        body = 16 + 4 * (e + r)
    at, out = body + 110, []
    for n in struct.unpack_from("<11Q", artifact, body + 22):
        out.append((at, n))
        at += n
    return body, out


def without_digest(artifact):
    """The artifact as a save without the body digest wrote it: the core
    section's base record loses its 36-byte tail."""
    body, sections = body_sections(artifact)
    core = sections[3][0]
    base = struct.unpack_from("<Q", artifact, core + 8)[0]
    tail = core + 24 + base - 36
    assert artifact[tail:tail + 4] == b"BDG1"
    out = bytearray(artifact[:tail] + artifact[tail + 36:])
    struct.pack_into("<Q", out, core + 8, base - 36)
    struct.pack_into("<Q", out, body + 22 + 8 * 3, sections[3][1] - 36)
    struct.pack_into("<Q", out, body + 10, struct.unpack_from("<Q", artifact, body + 10)[0] - 36)
    return bytes(out)


def loads(c, vocab):
    """The loads a saved constraint must survive, each with its bytes."""
    d, ext = c.save(), c.save(external_vocab=True)
    return [(Constraint.load(d), d), (Constraint.load(d, vocab), d), (Constraint.load(ext, vocab), ext)]


@pytest.mark.parametrize("make, source", [case[1:3] for case in LANGUAGES], ids=[case[0] for case in LANGUAGES])
def test_language_round_trip(make, source):
    c = compile_case(make, source)
    for seed, (loaded, saved) in enumerate(loads(c, VOCAB)):
        assert_same_walks(c, loaded, PAIRS, seed)
        assert loaded.save(external_vocab=_version(saved) == 39) == saved
    # The other version is encoded afresh from the loaded record: the reader
    # is the exact inverse of the writer.
    d30, d39 = c.save(), c.save(external_vocab=True)
    assert Constraint.load(d30).save(external_vocab=True) == d39
    assert Constraint.load(d39, VOCAB).save() == d30


def _version(artifact):
    body = artifact[16 + 4 * sum(struct.unpack_from("<II", artifact, 8)) :] if artifact[:8] == b"QNLROOT2" else artifact
    return struct.unpack_from("<H", body, 8)[0]


BENCH_PAIRS = dict(ITEMS) | {300 + i: t for i, t in enumerate(
    [b"true", b"false", b"null", b'": ', b'{"', b"int ", b"return ", b"    ", b"\n", b"= ", b"();", b"[]"])}
BENCH_VOCAB = Vocab.from_id_to_bytes(BENCH_PAIRS)


@pytest.mark.parametrize("path", sorted(BENCH.glob("*.lark")), ids=lambda p: p.stem)
def test_bench_grammar_round_trip(path):
    c = compile_case(Grammar.from_lark, path.read_text(), BENCH_VOCAB, ())
    for seed, (loaded, saved) in enumerate(loads(c, BENCH_VOCAB)):
        assert_same_walks(c, loaded, BENCH_PAIRS, seed, walks=3, steps=30)
        assert loaded.save(external_vocab=_version(saved) == 39) == saved


def test_special_tokens_and_bare_body():
    c = compile_case(Grammar.from_ebnf, SPECIAL[0])
    for seed, (loaded, _) in enumerate(loads(c, VOCAB)):
        assert_same_walks(c, loaded, PAIRS, seed, walks=6)
    bare = compile_case(Grammar.from_ebnf, 'root ::= "ab" "c"', end_tokens=())
    d = bare.save()
    assert d[:8] == b"QNLCONS\0"
    assert Constraint.load(d).save() == d
    # An empty wrapper around a bare body loads to the same constraint.
    wrapped = Constraint.load(b"QNLROOT2" + bytes(8) + d)
    assert_same_walks(bare, wrapped, PAIRS, 3)


def test_vocabulary_checks():
    c = compile_case(Grammar.from_ebnf, 'root ::= "ab" "c"')
    other = Vocab.from_id_to_bytes(PAIRS | {1000: b"ac"})
    with pytest.raises(ValueError, match="^Serialization error: external LR artifact vocabulary content digest mismatch$"):
        Constraint.load(c.save(external_vocab=True), other)
    with pytest.raises(ValueError, match="^Serialization error: constraint was not compiled for the supplied vocabulary$"):
        Constraint.load(c.save(), other)
    with pytest.raises(TypeError):
        Constraint.load(c.save(), "vocab")


def _header(version, length):
    return b"QNLCONS\0" + struct.pack("<HQ", version, length)


def _body(lengths, tail=b""):
    payload = b"S30\0" + struct.pack("<11Q", *(lengths + [0] * (11 - len(lengths)))) + tail
    return _header(30, len(payload)) + payload


MESSAGES = [
    (b"QNLROOT2", "truncated root policy header"),
    (b"QNLROOT1" + bytes(3), "truncated root policy header"),
    (b"QNLROOT2" + bytes(8), "invalid root policy length"),
    (b"QNLROOT2" + struct.pack("<II", 1 << 30, 1 << 30) + bytes(8), "invalid root policy length"),
    (b"QNLROOT1" + struct.pack("<III", 2, 5, 5) + b"x", "noncanonical end-token policy"),
    (b"QNLROOT2" + struct.pack("<IIII", 2, 0, 6, 5) + b"x", "noncanonical root vocabulary policy"),
    (b"", "invalid constraint artifact header"),
    (_header(31, 0), "unsupported constraint artifact version 31"),
    (_header(38, 0), "this external-vocabulary artifact requires the exact external vocabulary"),
    (_header(39, 1 << 63), "this external-vocabulary artifact requires the exact external vocabulary"),
    (_header(30, 1), "invalid constraint artifact payload length"),
    (_header(30, (1 << 64) - 1), "invalid constraint artifact payload length"),
    (_header(30, 91) + bytes(91), "invalid v30 constraint section header"),
    (_body([(1 << 64) - 1, 1]), "v30 constraint section lengths overflow"),
    (_body([], b"x"), "invalid v30 constraint section lengths"),
    (_body([]), "invalid packed runtime DWA header"),
]


@pytest.mark.parametrize("data, message", MESSAGES)
def test_messages(data, message):
    with pytest.raises(ValueError) as info:
        Constraint.load(data)
    assert str(info.value) == "Serialization error: " + message


def test_broken_dwa_wins_over_broken_core():
    d = compile_case(Grammar.from_ebnf, 'root ::= "ab"', end_tokens=()).save()
    lengths = list(struct.unpack_from("<11Q", d, 22))
    dwa_at, core_at = 110 + lengths[0], 110 + sum(lengths[:3])
    broken = bytearray(d)
    broken[dwa_at] ^= 0xFF
    broken[core_at] ^= 0xFF
    for _ in range(5):
        with pytest.raises(ValueError, match="^Serialization error: invalid packed runtime DWA header$"):
            Constraint.load(bytes(broken))


def test_skipped_rebuild_refuses_states(monkeypatch):
    d = compile_case(Grammar.from_ebnf, 'root ::= "ab"').save()
    monkeypatch.setenv("QUENLOR_SKIP_RUNTIME_REBUILD_FOR_PROFILE", "")
    loaded = Constraint.load(d)
    assert loaded.save() == d
    with pytest.raises(ValueError, match="^Constraint state error: .*QUENLOR_SKIP_RUNTIME_REBUILD_FOR_PROFILE"):
        loaded.start()


def test_exact_only_ids_of_a_llama_cpp_vocabulary(tmp_path):
    llama = pytest.importorskip("test_llama_cpp")
    path = tmp_path / "vocab.gguf"
    llama.write_vocab_gguf(path, llama.TOKENS)
    vocab = Vocab.from_llama_cpp(llama.llama_cpp.Llama(str(path), vocab_only=True, verbose=False))
    c = Grammar.from_ebnf('root ::= "a" @token(3) ("b" | "hi")*').compile(
        vocab, end_tokens=vocab.llama_cpp_end_token_ids, optimization=FAST)
    pairs = {0: b"a", 1: b"b", 5: b" hi", 6: b"A"}  # byte splits only; both sides get the same commits
    d = c.save()
    assert d[:8] == b"QNLROOT2" and struct.unpack_from("<I", d, 12)[0] > 0  # root exact-only ids
    for seed, (loaded, saved) in enumerate(loads(c, vocab)):
        assert_same_walks(c, loaded, pairs, seed, walks=6)
        assert loaded.save(external_vocab=_version(saved) == 39) == saved


def test_real_vocabulary_round_trip():
    """The 131k Tekken vocabulary of the benches (skipped without it)."""
    pytest.importorskip("mistral_common")
    import sys
    sys.path.insert(0, str(BENCH.parent))
    from bench_real_vocab import END_TOKEN, load_tekken
    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    c = compile_case(Grammar.from_lark, (BENCH / "json.lark").read_text(), vocab, (END_TOKEN,))
    for seed, (loaded, saved) in enumerate(loads(c, vocab)):
        assert_same_walks(c, loaded, table, seed, walks=2, steps=25)
        assert loaded.save(external_vocab=_version(saved) == 39) == saved
