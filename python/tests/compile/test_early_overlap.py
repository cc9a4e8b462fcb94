"""Large dynamic compiles build their tokenizer while the parser side of the
grammar is still being transformed (the early-overlap road). Their
constraints must be the core road's (QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP=1):
the same saved bytes (terminal names, special tokens, tokenizer and table
included) and the same masks at every prefix of random walks."""

import json
import os
import random

import numpy as np
import pytest

from quenlor import DynamicConstraint, Vocab

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "grammars")
PIECES = [bytes([b]) for b in range(32, 127)] + [b"\n", b"int", b"return", b"if", b"while", b"{\n", b"();", b"  ",
                                                  b'"a"', b"12", b"true", b"null", b'{"', b'":']
VOCAB = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))


def generated(rules):
    """A chain of `rules` alternatives over keywords, some of them shared,
    nesting through parentheses (so no regular automaton stands in)."""
    lines = ["start: r0"]
    for i in range(rules - 1):
        lines.append(f'r{i}: "k{i % 7}" r{i + 1} | "x{i % 5}" | "(" r0 ")"')
    lines.append(f'r{rules - 1}: "end"')
    return "\n".join(lines) + "\n"


def c_like():
    with open(os.path.join(BENCH, "c_like.lark")) as f:
        return f.read()


SCHEMA = {"type": "object", "properties": {f"p{i}": {"type": ["string", "integer", "null"]} for i in range(24)},
          "required": ["p0", "p3"], "additionalProperties": False}

SOURCES = [
    ("c_like", lambda: DynamicConstraint.from_lark(c_like(), VOCAB)),
    ("generated", lambda: DynamicConstraint.from_lark(generated(60), VOCAB)),
    ("schema", lambda: DynamicConstraint.from_json_schema(json.dumps(SCHEMA), VOCAB)),
]


def masks(constraint, seed):
    rng = random.Random(seed)
    out = []
    words = np.zeros(constraint.mask_len(), np.int32)
    for _ in range(4):
        state = constraint.start()
        for _ in range(24):
            state.fill_mask(words)
            out.append(words.tobytes())
            allowed = np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little"))
            allowed = [int(t) for t in allowed if t < len(PIECES)]
            if not allowed:
                break
            state.commit_token(rng.choice(allowed))
    return out


@pytest.mark.parametrize("name,make", SOURCES, ids=[s[0] for s in SOURCES])
def test_early_overlap_gives_the_core_constraint(name, make, monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    monkeypatch.delenv("QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP", raising=False)
    capfd.readouterr()
    early = make()
    lines = [l for l in capfd.readouterr().err.splitlines() if "[dynamic_early_overlap]" in l]
    assert lines, f"{name} kept to the core road"
    monkeypatch.setenv("QUENLOR_DISABLE_DYNAMIC_EARLY_OVERLAP", "1")
    core = make()
    assert "[dynamic_early_overlap]" not in capfd.readouterr().err
    assert early.save() == core.save()
    assert masks(early, 3) == masks(core, 3)
