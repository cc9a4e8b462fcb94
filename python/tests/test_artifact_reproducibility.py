"""A static AUTO compile saves the same bytes whichever lane of the compile
graph finishes first. The parser stage prebuilds the token-mask caches
only when the possible matches' id map is there at its launch; with and
without that prebuild (QUENLOR_EARLY_TOKEN_CACHE_PREBUILD forces the road
without it) the final id map, so every saved section, must be the same.
Each compile runs in a fresh interpreter so that the lanes race anew."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

BENCH = pathlib.Path(__file__).parent.parent.parent / "bench" / "grammars"

CHILD = textwrap.dedent(r"""
    import hashlib, pathlib, sys
    import numpy as np
    from quenlor import Constraint, Grammar, Optimization, Vocab
    grammar, extra = pathlib.Path(sys.argv[1]).read_text(), [p.encode() for p in sys.argv[2:]]
    pieces = [bytes([b]) for b in range(256)] + extra
    c = Grammar.from_lark(grammar).compile(Vocab.from_id_to_bytes(dict(enumerate(pieces))),
                                           optimization=Optimization.AUTO)
    saved = c.save()
    buf = np.zeros(c.mask_len(), np.int32)
    c.start().fill_mask(buf)
    loaded = np.zeros(c.mask_len(), np.int32)
    Constraint.load(saved).start().fill_mask(loaded)
    assert (buf == loaded).all()
    print(hashlib.sha256(saved).hexdigest(), hashlib.sha256(buf.tobytes()).hexdigest())
""")

CHAIN = "\n".join(['start: "a" r1'] + [f'r{i}: "a" r{i + 1}' for i in range(1, 39)] + ['r39: "a"']) + "\n"

# (name, grammar text, vocabulary pieces beyond the 256 single bytes)
SHAPES = [
    ("chain", CHAIN, ["ab", "x("]),
    ("c_like", (BENCH / "c_like.lark").read_text(), ["ab", "x(", "int", "return", "  ", "();", "{\n"]),
]

RUNS = 4


def compile_in_child(tmp_path, grammar, extra, prebuild):
    path = tmp_path / "g.lark"
    path.write_text(grammar)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    if not prebuild:
        env["QUENLOR_EARLY_TOKEN_CACHE_PREBUILD"] = "0"
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), *extra], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout.split()


@pytest.mark.parametrize("name,grammar,extra", SHAPES, ids=[s[0] for s in SHAPES])
def test_saved_bytes_do_not_follow_the_lane_race(name, grammar, extra, tmp_path):
    outcomes = {tuple(compile_in_child(tmp_path, grammar, extra, prebuild))
                for prebuild in [False] + [True] * RUNS}
    assert len(outcomes) == 1, f"{name}: {len(outcomes)} different artifacts: {sorted(outcomes)}"
