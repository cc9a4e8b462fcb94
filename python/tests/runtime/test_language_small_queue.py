"""The language small-queue commit on template-parser constraints of
ambiguous grammars: short tokens that lex several ways over highly ambiguous
stacks commit on interned stack languages. Walks in a child process (the
switch is read once per process) must give the same masks, acceptance and
commit errors with the path on and off, and the profile lines show where the
path was taken."""

import os
import subprocess
import sys
import textwrap

import pytest

GRAMMARS = [
    ('start: s\ns: s s | A | AA | "(" s ")"\nA: "a"\nAA: "aa"\n', [b"a", b"aa", b"aaa", b"aaaa", b"(", b")",
                                                                  b"aa(", b"a)a", b"aaaaaaa", b"()"]),
    ('start: e\ne: e "+" e | e e | X | XY | Y\nX: "x"\nY: "y"\nXY: "xy"\n%ignore " "\n',
     [b"x", b"y", b"xy", b"xyx", b"yxy", b"x+", b"+y", b" x", b"xy xy", b"xyxyxy"]),
    ('start: l\nl: l l | l "," l | W | WW | WWW\nW: /[a-c]/\nWW: /[a-c][a-c]/\nWWW: /[a-c][a-c][a-c]/\n',
     [b"a", b"b", b"ab", b"abc", b"ca", b",", b"a,b", b"abca", b"bcabca", b"cc,"]),
]

WALK = """
import hashlib, random
import numpy as np
from quenlor import Grammar, Optimization, Vocab

for source, pieces in %r:
    tokens = {i: p for i, p in enumerate(pieces)}
    end = len(tokens)
    tokens[end] = b"<end>"
    vocab = Vocab.from_id_to_bytes(tokens)
    for optimization in (Optimization.BALANCED, Optimization.FAST_BUILD):
        c = Grammar.from_lark(source).compile(vocab, end_tokens=[end], optimization=optimization)
        rng = random.Random(128)
        digest = hashlib.sha256()
        for walk in range(40):
            s = c.start()
            for step in range(16):
                m = s.mask()
                digest.update(m.tobytes())
                digest.update(bytes([s.is_accepting()]))
                t = rng.randrange(end)
                if not m[t]:
                    # A token the mask refuses: its commit error is compared too.
                    try:
                        s.commit_token(t)
                        digest.update(b"committed")
                    except Exception as error:
                        digest.update(str(error).encode())
                    break
                s.commit_token(t)
        print(optimization, digest.hexdigest())
"""


def run(extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUENLOR_DISABLE_LANGUAGE_SMALL_QUEUE", "QUENLOR_ENABLE_LANGUAGE_SMALL_QUEUE")}
    env["QUENLOR_DYNAMIC_TEMPLATE_DFA"] = "1"
    env["QUENLOR_PROFILE_LANGUAGE_SMALL_QUEUE"] = ""
    env.update(extra)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WALK % (GRAMMARS,))], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    taken = done.stderr.count("[quenlor/profile][language_small_queue] ")
    return done.stdout, taken, done.stderr


@pytest.fixture(scope="module")
def reference():
    out, taken, _ = run({"QUENLOR_DISABLE_LANGUAGE_SMALL_QUEUE": "1"})
    assert taken == 0
    return out


@pytest.mark.parametrize("extra, on", [
    ({}, True),
    ({"QUENLOR_DISABLE_LANGUAGE_SMALL_QUEUE": "off"}, True),
    ({"QUENLOR_DISABLE_LANGUAGE_SMALL_QUEUE": " False "}, True),
    ({"QUENLOR_ENABLE_LANGUAGE_SMALL_QUEUE": ""}, False),
    ({"QUENLOR_ENABLE_LANGUAGE_SMALL_QUEUE": "no"}, False),
    ({"QUENLOR_ENABLE_LANGUAGE_SMALL_QUEUE": "yes"}, True),
    ({"QUENLOR_DISABLE_LANGUAGE_SMALL_QUEUE": "yes", "QUENLOR_ENABLE_LANGUAGE_SMALL_QUEUE": "1"}, False),
])
def test_walks_equal_the_commit_without_the_path(reference, extra, on):
    out, taken, stderr = run(extra)
    assert out == reference
    assert (taken > 0) == on, stderr[-2000:]
    if on:
        for reason in ("narrow_top_frontier", "insufficient_stack_ambiguity"):
            assert f"reason={reason} " in stderr
        assert "[quenlor/profile][language_small_queue_dispatch] selected " in stderr
