"""A JSON string with maxLength/minLength of a few hundred characters gives a
terminal larger than the eager containment quotients take; its quotient is
then built on demand at the first mask inside the string (unless
QUENLOR_DISABLE_DEMAND_PROOF_OF_LACKING_TERMINALS), and every count state of
it is refuted containment of the safe-string slice without a product search
(unless QUENLOR_DISABLE_BOUNDED_CONTAINMENT_REFUTATION). Both only pick the
walk's road: FAST_BUILD's masks stay those of each switch off, on the Tekken
vocabulary (skipped without it)."""

import json
import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization

SWITCH = "QUENLOR_DISABLE_DEMAND_PROOF_OF_LACKING_TERMINALS"
SWITCHES = [SWITCH, "QUENLOR_DISABLE_BOUNDED_CONTAINMENT_REFUTATION"]

# (schema, instance): a bare counted string, and real schemas' shapes (minimum
# and maximum, a union of types, two bounds in one object). Each instance
# goes past the string's minimum and stops short of its maximum, or ends at it.
CASES = [
    ({"type": "object", "properties": {"a": {"type": "string", "maxLength": 500}}, "required": ["a"]},
     '{"a": "' + "x" * 40 + ' y\u00e9\\"z\\n' + "q" * 30 + '"}'),
    ({"type": "object", "properties": {"a": {"type": "string", "maxLength": 300}}, "required": ["a"]},
     '{"a": "' + "ab" * 150 + '"}'),
    ({"type": "object", "properties": {"device": {"properties": {"name": {"type": "string", "minLength": 4,
                                                                            "maxLength": 255}},
                                                  "required": ["name"], "additionalProperties": False}},
      "required": ["device"], "additionalProperties": False},
     '{"device": {"name": "ab c' + "d" * 20 + '"}}'),
    ({"type": ["object", "null"], "properties": {"id": {"type": ["string", "number", "null"], "maxLength": 1024},
                                                 "email": {"type": ["string", "null"], "maxLength": 1024}}},
     '{"id": "12-ab", "email": "someone@example.org"}'),
    ({"type": "object", "additionalProperties": False, "required": ["type"],
      "properties": {"label": {"maxLength": 4096, "type": ["string", "null"]}, "type": {"maxLength": 255,
                                                                                        "type": "string"}}},
     '{"label": "intro clip", "type": "play' + "s" * 25 + '"}'),
]


def masks_along(vocab, end, schema, instance):
    """FAST_BUILD's mask after every byte of `instance`, committed one at a time."""
    c = Grammar.from_json_schema(json.dumps(schema)).compile(vocab, end_tokens=[end],
                                                             optimization=Optimization.FAST_BUILD)
    state = c.start()
    words = np.zeros(c.mask_len(), np.int32)
    masks = []
    for byte in instance.encode():
        state.commit_bytes(bytes([byte]))
        state.fill_mask(words)
        masks.append(words.tobytes())
    return masks, state.is_accepting()


def masks_of_a_token_walk(vocab, end, schema, seed, steps):
    """FAST_BUILD's masks along a seeded walk of allowed tokens (the end token
    only when nothing else is allowed)."""
    c = Grammar.from_json_schema(json.dumps(schema)).compile(vocab, end_tokens=[end],
                                                             optimization=Optimization.FAST_BUILD)
    rng = random.Random(seed)
    state = c.start()
    words = np.zeros(c.mask_len(), np.int32)
    masks = []
    for _ in range(steps):
        state.fill_mask(words)
        masks.append(words.tobytes())
        allowed = np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little"))
        allowed = allowed[allowed != end]
        if len(allowed) == 0:
            break
        state.commit_token(int(allowed[rng.randrange(len(allowed))]))
    return masks


@pytest.mark.parametrize("switch", SWITCHES)
@pytest.mark.parametrize("schema,instance", CASES, ids=range(len(CASES)))
def test_masks_are_those_of_the_switch_off(tekken, schema, instance, switch, monkeypatch):
    vocab, end = tekken
    monkeypatch.setenv(switch, "1")
    off = masks_along(vocab, end, schema, instance)
    monkeypatch.delenv(switch)
    assert masks_along(vocab, end, schema, instance) == off
    assert off[1]


@pytest.mark.parametrize("switch", SWITCHES)
@pytest.mark.parametrize("case,seed", [(0, 1), (1, 2), (2, 3), (4, 4)])
def test_token_walks_see_the_masks_of_the_switch_off(tekken, case, seed, switch, monkeypatch):
    vocab, end = tekken
    schema = CASES[case][0]
    monkeypatch.setenv(switch, "1")
    off = masks_of_a_token_walk(vocab, end, schema, seed, 60)
    monkeypatch.delenv(switch)
    assert masks_of_a_token_walk(vocab, end, schema, seed, 60) == off
    assert len(off) > 10


def test_the_proof_is_built_for_the_string_and_declines_past_its_cap(tekken, capfd, monkeypatch):
    vocab, end = tekken
    schema, instance = CASES[0]
    monkeypatch.setenv("QUENLOR_DIAG_DEMAND_PROOF_CAP", "1")
    lines = []
    for env in ({}, {"QUENLOR_DEMAND_PROOF_LACKING_MAX_STATES": "4000"}, {SWITCH: "1"}):
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        masks_along(vocab, end, schema, instance[:12])
        for name in env:
            monkeypatch.delenv(name)
        lines.append([line for line in capfd.readouterr().err.splitlines() if "lacking=true" in line])
    assert len(lines[0]) == 1 and "state_cap=16384" in lines[0][0] and lines[0][0].endswith("built=true")
    assert len(lines[1]) == 1 and "state_cap=4000" in lines[1][0] and lines[1][0].endswith("built=false")
    assert lines[2] == []
