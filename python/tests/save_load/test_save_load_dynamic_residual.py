"""Dynamic constraints whose terminals run on virtual runtimes (a repeat of
4096 or more) saved as transfer artifacts: a residual runtime travels with
its mask-time tokenizer and projections, and under the oracle side-car with
its oracle bytes. The loaded constraint walks to the bound with the
compile's masks, `is_accepting`, `forced` and commit errors (and FAST_BUILD's
and the reference's), also once the saved bytes are gone, and saves to the
same bytes."""

import gc
import json
import os
import struct
import subprocess
import sys

import pytest

from quenlor import DynamicConstraint, Grammar, Optimization
from test_static_virtual_residual import REPEAT_ROWS, REPEAT_VOCAB, walk_repeat_row

ROWS = {r[0]: r for r in REPEAT_ROWS}
# name, whether its terminal runs on a residual runtime (the dynamic road
# serves the delimited digits with a repeat runtime).
CASES = [("unit-10000", False), ("delimited-5000", False), ("schema-email", True)]


def sections(data):
    """The six section sizes of a one-alternative transfer artifact."""
    assert data[:8] == b"QNLDXF\0\0" and struct.unpack_from("<I", data, 18)[0] == 1
    return struct.unpack_from("<6Q", data, 58)


def compile_row(name):
    _, kind, source, prefix, reach = ROWS[name]
    text = source if kind == "lark" else json.dumps(source)
    grammar = Grammar.from_lark(text) if kind == "lark" else Grammar.from_json_schema(text)
    make = DynamicConstraint.from_lark if kind == "lark" else DynamicConstraint.from_json_schema
    fast = grammar.compile(REPEAT_VOCAB, optimization=Optimization.FAST_BUILD)
    return fast, make(text, REPEAT_VOCAB), prefix, reach


@pytest.mark.parametrize("env", [{}, {"QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR": " on "},
                                 {"QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS": "off"},
                                 {"QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE": "off"}],
                         ids=["default", "oracle-sidecar", "no-projection", "no-liveness-oracle"])
@pytest.mark.parametrize("name, residual", CASES, ids=[c[0] for c in CASES])
def test_dynamic_rows_load_back(name, residual, env, monkeypatch):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    fast, dc, prefix, reach = compile_row(name)
    data = dc.save()
    sizes = sections(data)
    projected = residual and "QUENLOR_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS" not in env
    assert (sizes[5] > 0) == projected, sizes
    loaded = DynamicConstraint.load(data, REPEAT_VOCAB)
    assert loaded.save() == data
    assert DynamicConstraint.load(loaded.save(), REPEAT_VOCAB).save() == data
    del data
    gc.collect()
    # The walk's reference commits on a clone of its first constraint's state.
    walk_repeat_row(fast, [fast, dc, loaded], [], prefix, reach, name)


def test_oracle_sidecar_stores_the_oracle_bytes(monkeypatch):
    """The side-car adds the residual runtime's oracle ("BCO2") to the
    metadata, and no other section changes."""
    _, dc, _, _ = compile_row("schema-email")
    plain = dc.save()
    monkeypatch.setenv("QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR", "true")
    _, dc, _, _ = compile_row("schema-email")
    sidecar = dc.save()
    a, b = sections(plain), sections(sidecar)
    assert a[:4] == b[:4] and a[5] == b[5] and b[4] > a[4]
    metadata_at = 58 + 48 + sum(b[:4])
    assert b"BCO2" not in plain[metadata_at:metadata_at + a[4]]
    at = sidecar.index(b"BCO2", metadata_at, metadata_at + b[4])
    # A side-car oracle that is not the runtime's is refused.
    refused = 0
    for offset in range(at + 4, min(at + 4 + 120, metadata_at + b[4])):
        broken = bytearray(sidecar)
        broken[offset] ^= 0x01
        try:
            DynamicConstraint.load(bytes(broken), REPEAT_VOCAB)
        except ValueError as e:
            assert str(e).startswith("Serialization error: "), str(e)
            refused += 1
    assert refused > 100


def test_sidecar_oracle_with_a_damaged_power_table_is_refused(monkeypatch):
    """An oracle of 260 pattern states has power tables too large to compare
    whole with a rebuild at load; a flipped bit inside them still fails the
    load instead of loading wrong liveness."""
    monkeypatch.setenv("QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR", "true")
    schema = {"type": "string", "pattern": "^[a-z]+@[a-z]*a[a-z]{7}$", "maxLength": 5000}
    data = DynamicConstraint.from_json_schema(json.dumps(schema), REPEAT_VOCAB).save()
    b = sections(data)
    metadata_at = 58 + 48 + sum(b[:4])
    at = data.index(b"BCO2", metadata_at, metadata_at + b[4])
    assert b[4] > 1_000_000  # the power tables dominate the record
    loaded = DynamicConstraint.load(data, REPEAT_VOCAB)
    assert loaded.save() == data
    # Bytes in the middle half of the oracle record lie in its power tables.
    span = metadata_at + b[4] - at
    for offset in range(at + span // 4, at + 3 * span // 4, span // 40):
        broken = bytearray(data)
        broken[offset] ^= 0x01
        with pytest.raises(ValueError, match="^Serialization error: "):
            DynamicConstraint.load(bytes(broken), REPEAT_VOCAB)


PROJECTION_SCRIPT = r"""
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np
from quenlor import DynamicConstraint, Grammar, Optimization
from test_static_virtual_residual import REPEAT_TOKENS, REPEAT_VOCAB
row = json.loads(sys.argv[1])
text = row["source"] if row["kind"] == "lark" else json.dumps(row["source"])
grammar = Grammar.from_lark(text) if row["kind"] == "lark" else Grammar.from_json_schema(text)
make = DynamicConstraint.from_lark if row["kind"] == "lark" else DynamicConstraint.from_json_schema
fast = grammar.compile(REPEAT_VOCAB, optimization=Optimization.FAST_BUILD)
dc = make(text, REPEAT_VOCAB)
loaded = DynamicConstraint.load(dc.save(), REPEAT_VOCAB)
out = []
for c in (fast, dc, loaded):
    state = c.start()
    state.commit_bytes(row["prefix"].encode("latin-1"))
    masks = []
    for step in range(400):
        buf = np.zeros(c.mask_len(), np.int32)
        state.fill_mask(buf)
        masks.append(buf.tobytes().hex())
        allowed = [t for t in range(len(REPEAT_TOKENS)) if buf.view(np.uint8)[t // 8] >> (t % 8) & 1]
        if not allowed:
            break
        longest = sorted(allowed, key=lambda t: (-len(REPEAT_TOKENS[t]), t))
        state.commit_token(longest[min(step % 3, len(longest) - 1)])
    out.append(masks)
print(json.dumps(out))
"""


@pytest.mark.parametrize("name", ["delimited-5000", "schema-email"])
def test_residual_projection_switch_keeps_the_masks(name):
    """FAST_BUILD prints the preparation lines; the masks of FAST_BUILD, the
    dynamic constraint and its loaded copy are the same with the residual
    projection on and off (each in its own process: the switch is read by
    every rebuild)."""
    _, kind, source, prefix, _ = ROWS[name]
    row = json.dumps({"kind": kind, "source": source, "prefix": prefix.decode("latin-1")})
    script = PROJECTION_SCRIPT.format(tests=os.path.dirname(__file__))
    runs = {}
    for value in ("1", "0"):
        env = dict(os.environ, QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION=value,
                   QUENLOR_PROFILE_DYNAMIC_MASK="1")
        done = subprocess.run([sys.executable, "-c", script, row], capture_output=True, text=True, env=env, check=True)
        runs[value] = json.loads(done.stdout)
        assert "[quenlor/profile][dynamic_mask_runtime_prepare] virtual_residual_projection_ms=" in done.stderr
        assert "[quenlor/profile][dynamic_mask_runtime_prepare] master_slice_artifacts_ms=" in done.stderr
    fast, dc, loaded = runs["1"]
    assert len(fast) > 20
    assert dc == fast and loaded == fast
    assert runs["0"] == runs["1"]
