"""The adaptive runtime tokenizer of static compiles: with
QUENLOR_RUNTIME_FULL_ADAPTIVE on, AUTO and FAST_RUNTIME compiles whose
tokenizers have epsilon moves run on the determinized tokenizer (its product
states and the source states after them) and give the masks, acceptance and
commit errors of the same compiles without it at every prefix of random
walks; their saves load back with the same masks. A refused step leaves the
compile as without the switch."""

import json
import random

import numpy as np
import pytest

from quenlor import Constraint, Grammar, Optimization, Vocab

PIECES = [b'"', b"a", b"b", b"ab", b"ba", b"aa", b"aaaa", b'"a', b'a"', b'ab"', b"1", b"12", b"-", b",", b" ",
          b"[", b"]", b'["', b'"]', b'",', b'", "', b"{", b"}", b'{"', b'":', b'":"', b"null", b"0", b'"}',
          b'"a":"', b'"b":', b'a",', b"1,", b"],"]
END = len(PIECES)
VOCAB = Vocab.from_id_to_bytes(dict(enumerate(PIECES + [b"<end>"])))

SCHEMAS = [
    {"type": "object", "properties": {"a": {"type": "string", "maxLength": 6}, "b": {"type": "integer"}},
     "additionalProperties": False},
    {"type": "array", "items": {"anyOf": [{"type": "string", "maxLength": 5}, {"type": "number"}, {"type": "null"}]}},
]
LARK = 'start: item ("," item)*\nitem: WORD | NUM | "[" start "]"\nWORD: /"[ab]{0,4}"/\nNUM: /-?[0-9]+/\n%ignore " "\n'


def compile_all(monkeypatch, capfd, grammar, adaptive):
    if adaptive:
        monkeypatch.setenv("QUENLOR_RUNTIME_FULL_ADAPTIVE", "1")
    else:
        monkeypatch.delenv("QUENLOR_RUNTIME_FULL_ADAPTIVE", raising=False)
    monkeypatch.setenv("QUENLOR_PROFILE_TOKENIZER_TIMING", "1")
    capfd.readouterr()
    out = [grammar().compile(VOCAB, end_tokens=[END], optimization=o)
           for o in (Optimization.AUTO, Optimization.FAST_RUNTIME)]
    lines = [line for line in capfd.readouterr().err.splitlines() if "[runtime_full_adaptive]" in line]
    return out, lines


def trace(constraints, seed):
    """Masks, acceptance and the error of one refused token along walks the
    first constraint's masks choose, for every constraint at once."""
    rng = random.Random(seed)
    words = [np.zeros(c.mask_len(), np.int32) for c in constraints]
    for _ in range(5):
        states = [c.start() for c in constraints]
        for _ in range(14):
            seen = []
            for state, w in zip(states, words):
                state.fill_mask(w)
                seen.append((w.tobytes(), state.is_accepting()))
            assert all(s == seen[0] for s in seen)
            allowed = np.flatnonzero(np.unpackbits(words[0].view(np.uint8), bitorder="little"))
            choices = [int(t) for t in allowed if t < END]
            refused = [t for t in range(END) if t not in choices]
            if refused:
                errors = []
                bad = rng.choice(refused)
                for state in states:
                    probe = state.clone()
                    try:
                        probe.commit_token(bad)
                        errors.append(None)
                    except Exception as error:  # the messages must agree
                        errors.append(str(error))
                assert all(e == errors[0] for e in errors)
            if not choices:
                break
            token = rng.choice(choices)
            for state in states:
                state.commit_token(token)


GRAMMARS = [(f"schema-{i}", lambda s=s: Grammar.from_json_schema(json.dumps(s))) for i, s in enumerate(SCHEMAS)]
GRAMMARS.append(("lark", lambda: Grammar.from_lark(LARK)))


@pytest.mark.parametrize("name,grammar", GRAMMARS, ids=[g[0] for g in GRAMMARS])
def test_adaptive_tokenizer_keeps_every_mask(name, grammar, monkeypatch, capfd):
    plain, off_lines = compile_all(monkeypatch, capfd, grammar, False)
    adaptive, on_lines = compile_all(monkeypatch, capfd, grammar, True)
    assert off_lines == []
    assert len(on_lines) == 2
    loaded = [Constraint.load(c.save()) for c in adaptive]
    for i in range(2):
        trace([plain[i], adaptive[i], loaded[i]], seed=7 + i)


def test_some_compile_takes_the_adaptive_tokenizer(monkeypatch, capfd):
    selected = []
    for _, grammar in GRAMMARS:
        _, lines = compile_all(monkeypatch, capfd, grammar, True)
        selected += [line for line in lines if "selected=true" in line]
    assert selected, "no compile determinized its tokenizer"
    assert "product_states=" in selected[0]


def test_a_refused_step_changes_nothing(monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_ADAPTIVE_LEXER_MAX_STATES", "1")
    grammar = GRAMMARS[0][1]
    plain, _ = compile_all(monkeypatch, capfd, grammar, False)
    adaptive, lines = compile_all(monkeypatch, capfd, grammar, True)
    assert lines and all("selected=false reason=determinization_limit" in line for line in lines)
    for a, b in zip(plain, adaptive):
        assert a.save() == b.save()
