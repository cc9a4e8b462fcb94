"""Static compiles whose tokenizers have epsilon moves (bounded JSON Schema
strings and their neighbours), read through the equivalence analysis's
state and token classes on every tokenizer size: AUTO and BALANCED give
FAST_BUILD's mask at every prefix of random walks, the same masks as the
identity maps, and their artifacts round-trip. On the 131k Tekken vocabulary
(skipped without it) every road of the staged vocabulary/state refinement
stores the same bytes."""

import json
import random

import numpy as np
import pytest

from quenlor import Constraint, Grammar, Optimization, Vocab

PIECES = [b'"', b"a", b"b", b"ab", b"ba", b"aa", b"aaaa", b'"a', b'a"', b'ab"', b"1", b"12", b"-", b",", b" ",
          b"[", b"]", b'["', b'"]', b'",', b'", "', b"{", b"}", b'{"', b'":', b'":"', b"\\", b"\\n", b"\\u0061",
          "é".encode(), b"null", b"true", b"0", b".5", b"e1", b'"}', b"},{", b'"a":"', b'"b":', b'a",', b"1,", b"],"]
END = len(PIECES)

# Each has several terminals, so tokens cross them on the multi-terminal road.
SCHEMAS = [
    {"type": "object", "properties": {"a": {"type": "string", "maxLength": 6}, "b": {"type": "integer"}},
     "additionalProperties": False},
    {"type": "array", "items": {"type": "object", "properties": {"a": {"type": "string", "maxLength": 4}},
                                "required": ["a"], "additionalProperties": False}, "maxItems": 3},
    {"type": "object", "properties": {"a": {"type": "string", "minLength": 1, "maxLength": 9},
                                      "b": {"type": "array", "items": {"type": "string", "maxLength": 3},
                                            "maxItems": 2}},
     "required": ["a"], "additionalProperties": False},
    {"type": "array", "items": {"anyOf": [{"type": "string", "maxLength": 5}, {"type": "number"}, {"type": "null"}]}},
]


def mask_of(state, words):
    state.fill_mask(words)
    return frozenset(np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist())


def walks(fast, others, seed, count=6, steps=14):
    """Random token walks on FAST_BUILD's masks; every constraint gives its mask at every step."""
    rng = random.Random(seed)
    words = np.zeros(fast.mask_len(), np.int32)
    other_words = [np.zeros(c.mask_len(), np.int32) for c in others]
    for _ in range(count):
        states = [fast.start()] + [c.start() for c in others]
        for _ in range(steps):
            expected = mask_of(states[0], words)
            for state, w, c in zip(states[1:], other_words, others):
                assert mask_of(state, w) == expected
            choices = sorted(t for t in expected if t != END)
            if not choices:
                break
            token = rng.choice(choices)
            for state in states:
                state.commit_token(token)


@pytest.mark.parametrize("index", range(len(SCHEMAS)))
def test_classes_keep_every_mask(index, monkeypatch, capfd):
    schema = json.dumps(SCHEMAS[index])
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES + [b"<end>"])))
    compile_with = lambda o: Grammar.from_json_schema(schema).compile(vocab, end_tokens=[END], optimization=o)
    fast = compile_with(Optimization.FAST_BUILD)
    monkeypatch.setenv("QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES", "0")
    monkeypatch.setenv("QUENLOR_PROFILE_L2P_TIMING", "1")
    capfd.readouterr()
    auto, balanced = compile_with(Optimization.AUTO), compile_with(Optimization.BALANCED)
    assert "[l2p_nfa_analysis_view]" in capfd.readouterr().err
    monkeypatch.setenv("QUENLOR_L2P_REFERENCE_IDENTITY_MAPS", "")
    identity = compile_with(Optimization.AUTO)
    monkeypatch.delenv("QUENLOR_L2P_REFERENCE_IDENTITY_MAPS")
    saved = auto.save()
    loaded = Constraint.load(saved)
    assert loaded.save() == saved
    walks(fast, [auto, balanced, identity, loaded], seed=index)


def test_staged_refinement_keeps_the_stored_bytes_on_tekken(tekken, monkeypatch, capfd):  # noqa: F811
    """One bounded string on the 131k vocabulary: its p1 partition reads every
    representative over some 1,400 analysis states, so the unset switch runs
    the staged refinement with a first-transition plan. Every road stores the
    bytes of the plain analysis."""
    vocab, end = tekken
    schema = json.dumps({"type": "object", "properties": {"email": {"type": "string", "maxLength": 1024}},
                         "required": ["email"], "additionalProperties": False})
    roads = {
        "plain": {"QUENLOR_STAGED_VOCAB_STATE_REFINEMENT": "0"},
        "gate": {},
        "gate, any plan": {"QUENLOR_STAGED_VOCAB_PLAN_MIN_STATES": "0"},
        "gate, plans from more states than any partition": {"QUENLOR_STAGED_VOCAB_PLAN_MIN_STATES": "1000000"},
        "forced": {"QUENLOR_STAGED_VOCAB_STATE_REFINEMENT": "1"},
    }
    monkeypatch.setenv("QUENLOR_PROFILE_L2P_TIMING", "1")
    stored, lines = {}, {}
    for name, env in roads.items():
        for var in ("QUENLOR_STAGED_VOCAB_STATE_REFINEMENT", "QUENLOR_STAGED_VOCAB_PLAN_MIN_STATES"):
            monkeypatch.delenv(var, raising=False)
        for var, value in env.items():
            monkeypatch.setenv(var, value)
        capfd.readouterr()
        stored[name] = Grammar.from_json_schema(schema).compile(vocab, end_tokens=[end]).save()
        lines[name] = [l for l in capfd.readouterr().err.splitlines() if "[staged_vocab_state_refinement]" in l]
    for name in roads:
        assert stored[name] == stored["plain"], name
    assert not lines["plain"]
    planned = [l for l in lines["gate"] if "selected=true" in l]
    assert any(int(l.split("input_states=")[1].split()[0]) >= 1000 for l in planned), lines["gate"]
    assert len(planned) > len([l for l in lines["gate, plans from more states than any partition"] if "selected=true" in l])
