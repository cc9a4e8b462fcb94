"""DynamicConstraint.save and DynamicConstraint.load: round trips against the
original on random walks, vocabulary binding and refusals."""

import random

import numpy as np
import pytest

from quenlor import DynamicConstraint, Vocab
from reference import commit_outcomes

ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b" ", 5: b"{", 6: b"}", 7: b'"', 8: b"1", 9: b"12", 10: b":",
         11: b",", 12: b"true", 13: b"ba", 14: b"x", 15: b"[", 16: b"]"}


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(ITEMS)


def compile_all(vocab):
    return {
        "ebnf": DynamicConstraint.from_ebnf('root ::= ("ab" | "c")+ " "? "x" | "ba"', vocab),
        "lark": DynamicConstraint.from_lark('start: NUM ("," NUM)*\nNUM: /[0-9]+/\n%ignore " "', vocab),
        "schema": DynamicConstraint.from_json_schema(
            '{"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"boolean"}}}', vocab),
        "qlor_bound": DynamicConstraint.from_qlor_grammar(
            'qlor 1; start s; extern token t; nt s = t "c";', vocab, bindings={"t": [0, 1]}),
    }


def same_walks(a, b, seed):
    rng = random.Random(seed)
    steps = 0
    for _ in range(8):
        sa, sb = a.start(), b.start()
        for _ in range(10):
            ma, mb = sa.mask(), sb.mask()
            assert np.array_equal(ma, mb)
            assert sa.forced() == sb.forced() and sa.is_accepting() == sb.is_accepting()
            allowed = np.flatnonzero(ma).tolist()
            if not allowed or rng.random() < 0.15:
                token = rng.choice(list(ITEMS))
            else:
                token = rng.choice(allowed)
            if rng.random() < 0.5:
                results = commit_outcomes((sa, sb), lambda state: state.commit_token(token))
            else:
                results = commit_outcomes((sa, sb), lambda state: state.commit_bytes(ITEMS[token]))
            assert results[0] == results[1]
            if results[0] is not None:
                break
            steps += 1
    return steps


def test_round_trips_match_the_original(vocab):
    total = 0
    for name, dc in compile_all(vocab).items():
        data = dc.save()
        assert data[:8] == b"QNLDXF\0\0" and int.from_bytes(data[8:10], "little") == 15, name
        assert dc.save() == data
        loaded = DynamicConstraint.load(data, vocab)
        assert loaded.save() == data, name
        assert loaded.mask_len() == dc.mask_len()
        total += same_walks(dc, loaded, seed=len(name))
        # The same content in a new vocabulary object.
        assert DynamicConstraint.load(data, Vocab.from_id_to_bytes(ITEMS)).save() == data
    assert total > 50


def test_load_refuses_other_vocabularies_and_bad_arguments(vocab):
    data = DynamicConstraint.from_lark('start: "ab"', vocab).save()
    changed = dict(ITEMS)
    changed[3] = b"C"
    with pytest.raises(ValueError, match="^Serialization error: dynamic transfer artifact does not match supplied "
                                         "vocabulary$"):
        DynamicConstraint.load(data, Vocab.from_id_to_bytes(changed))
    with pytest.raises(ValueError, match="^Serialization error: invalid dynamic transfer artifact header$"):
        DynamicConstraint.load(data[:17], vocab)
    with pytest.raises(ValueError, match="^Serialization error: invalid dynamic constraint artifact header$"):
        DynamicConstraint.load(b"", vocab)
    with pytest.raises(TypeError):
        DynamicConstraint.load(bytearray(data), vocab)
    with pytest.raises(TypeError):
        DynamicConstraint.load(data, None)


def test_virtual_runtime_alternatives_load_back(vocab):
    for source in ["start: /[ab]{0,5000}/", 'start: X ("," X)*\nX: /(ab){0,5000}/']:
        dc = DynamicConstraint.from_lark(source, vocab)
        data = dc.save()
        loaded = DynamicConstraint.load(data, vocab)
        assert loaded.save() == data
        assert same_walks(dc, loaded, seed=len(source)) > 0


def test_open_grammar_slots_cannot_be_saved(vocab):
    dc = DynamicConstraint.from_qlor_grammar('qlor 1; start s; extern grammar g; nt s = g "c";', vocab)
    with pytest.raises(ValueError, match="^Serialization error: dynamic constraints with open grammar slots cannot "
                                         "be saved$"):
        dc.save()


def test_terminal_expressions_past_the_decompression_cap_are_a_resource_limit(vocab, monkeypatch):
    data = DynamicConstraint.from_lark('start: NUM ("," NUM)*\nNUM: /[0-9]+/', vocab).save()
    monkeypatch.setenv("QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES", "8")
    with pytest.raises(ValueError, match="^Compilation error: resource limit exceeded: terminal expressions inflate "
                                         "beyond QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES=8 bytes$"):
        DynamicConstraint.load(data, vocab)
    monkeypatch.delenv("QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES")
    assert DynamicConstraint.load(data, vocab).save() == data


def with_composed_section(data, composed):
    """A one-alternative sectioned artifact whose alternative is stored as a
    whole constraint artifact in its composed-constraint section."""
    import struct
    assert data[8:10] == b"\x0f\x00" and struct.unpack_from("<I", data, 18)[0] == 1
    sizes = list(struct.unpack_from("<6Q", data, 58))
    assert sizes[3] == 0
    at = 58 + 48 + sum(sizes[:3])
    sizes[3] = len(composed)
    body = data[26:58] + struct.pack("<6Q", *sizes) + data[58 + 48:at] + composed + data[at:]
    payload = struct.pack("<II", 1, 0) + body
    return data[:10] + struct.pack("<Q", len(payload)) + payload


def test_composed_constraint_sections_load_the_alternative_alone(vocab, monkeypatch):
    from quenlor import Constraint, Grammar, _internal
    sectioned = DynamicConstraint.from_lark('start: "x"', vocab).save()
    monkeypatch.setenv("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1")
    child = Grammar.from_ebnf('root ::= "a"+ "b"').compile(vocab)
    parent = Grammar.from_lark('start: G "c"\nG: @token(90000)').compile(vocab)
    composed = _internal.compose_compiled_subgrammars(parent, {"G": child}, vocab).save()
    data = with_composed_section(sectioned, composed)
    loaded = DynamicConstraint.load(data, vocab)
    assert loaded.save() == data
    assert same_walks(Constraint.load(composed, vocab), loaded, seed=3) > 0
    # The section is read alone, with the constraint loader's refusals.
    with pytest.raises(ValueError, match="^Serialization error: "):
        DynamicConstraint.load(with_composed_section(sectioned, composed[:-1]), vocab)


def test_compositions_and_end_tokens_round_trip(vocab):
    """Unions over compiled subgrammars of every road, with QLOR token
    bindings beside them, and dynamic compiles with end tokens: each loads
    with the original's masks, forced tokens and acceptance, and saves its
    bytes again."""
    from quenlor import Grammar, Optimization, _internal
    parent = 'qlor 1; start s; extern grammar g; extern token t; nt s = "[" g "]" t | "x";'
    total = 0
    for road in (Optimization.AUTO, Optimization.BALANCED, Optimization.FAST_BUILD):
        child = Grammar.from_ebnf('root ::= ("ab" | "c")+ "1"?').compile(vocab, optimization=road)
        dc = DynamicConstraint.from_qlor_grammar(parent, vocab, subgrammars={"g": child}, bindings={"t": [13, 14]})
        data = dc.save()
        loaded = DynamicConstraint.load(data, vocab)
        assert loaded.save() == data, road
        assert DynamicConstraint.load(data, Vocab.from_id_to_bytes(ITEMS)).save() == data
        total += same_walks(dc, loaded, seed=int(road))
    ended = _internal.compile_lark_serialized('start: "ab"+ ("," "c")*', vocab, [16, 12])
    loaded = DynamicConstraint.load(ended, vocab)
    assert loaded.save() == ended
    state = loaded.start()
    assert not state.mask()[16]
    state.commit_bytes(b"abab")
    assert state.mask()[16] and state.mask()[12]
    assert total > 30
