"""bench/compile_profile.py reads a compile's own profile lines into stage walls, on the static
and on the dynamic road (whose lines carry no `[compile]` summary); bench/compile_band_profile.py
splits a static compile's time to first mask into its critical path's segments, and its terminal
window by partition."""

import os
import sys
import time

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
import compile_band_profile  # noqa: E402
import compile_profile  # noqa: E402

SCHEMA = '{"type": "object", "properties": {"name": {"type": "string", "maxLength": 40}, "n": {"type": "integer"}}}'
VOCAB = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(32, 127)} | {200: b'{"name": "'})


def profiled(optimization):
    def run():
        t0 = time.perf_counter()
        grammar = Grammar.from_json_schema(SCHEMA)
        t1 = time.perf_counter()
        constraint = grammar.compile(VOCAB, optimization=optimization)
        t2 = time.perf_counter()
        constraint.start().fill_mask(np.zeros(constraint.mask_len(), np.int32))
        return 1e3 * (t1 - t0), 1e3 * (t2 - t1), 1e3 * (time.perf_counter() - t0)

    (front_ms, compile_ms, ttfm_ms), lines = compile_profile.capture(run)
    return compile_profile.stages(lines, front_ms, compile_ms, ttfm_ms), ttfm_ms, lines


@pytest.mark.parametrize("optimization, drawn", [
    (Optimization.FAST_BUILD, ("front end", "lanes")),
    (Optimization.FAST_RUNTIME, ("front end", "lanes", "terminal DWAs", "parser DWA")),
])
def test_stage_walls_of_each_road(monkeypatch, optimization, drawn):
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    out, ttfm_ms, _ = profiled(optimization)
    walls = out["walls"]
    assert set(walls) == set(compile_profile.STAGES)
    for stage in drawn:
        assert walls[stage] > 0, (stage, walls)
    # Only the stages that run side by side may overlap; the serial ones stay within the time.
    serial = walls["front end"] + walls["prepare"] + walls["lanes"] + walls["finalisation"]
    assert serial <= ttfm_ms + 1e-6, walls
    assert out["top"]["lanes"].split(" ")[0], out["top"]


def test_dynamic_road_names_its_tokenizer(monkeypatch):
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    out, _, _ = profiled(Optimization.FAST_BUILD)
    assert out["walls"]["terminal DWAs"] == 0 and out["walls"]["parser DWA"] == 0
    # The slowest lane is named by its timer; which lane wins on this small
    # grammar is up to the machine's load, so only its naming is checked.
    name, ms = out["top"]["lanes"].split(" ")
    assert name.rsplit(".", 1)[1] in ("tokenizer_ms", "parser_prepare_ms", "prepare_ms", "table_ms"), out["top"]
    assert float(ms) > 0, out["top"]
    assert out["tokenizer_states"] != "?"


def test_critical_path_segments_of_a_static_compile(monkeypatch):
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    _, ttfm_ms, lines = profiled(Optimization.FAST_RUNTIME)
    segments = compile_band_profile.segments(lines, ttfm_ms)
    assert segments["tokenizer"] > 0 and segments["terminal"] > 0 and segments["parser"] > 0, segments
    # Windows and walls come from clocks read microseconds apart.
    assert all(segments[k] > -0.05 for k in compile_band_profile.SEGMENTS), segments
    assert segments["late"] > -0.05 and segments["glr"] > 0, segments
    # The terminal window's split: every partition built, no piece negative.
    builds, pieces, wall = compile_band_profile.partitions(lines)
    assert builds and all(ms >= 0 for ms in builds.values()) and wall > 0, (builds, wall)
    stages = {"  " + s for s in compile_band_profile.REFERENCE_STAGES}
    assert set(pieces) == set(compile_band_profile.PIECES) | stages and min(pieces.values()) >= 0, pieces
    # The reference builds' stages lie within them.
    assert sum(pieces[s] for s in stages) <= pieces["l2p_reference"] + 0.05, pieces
    _, ttfm_ms, lines = profiled(Optimization.FAST_BUILD)
    assert compile_band_profile.segments(lines, ttfm_ms) is None
    assert compile_band_profile.partitions(lines)[0] == {}
