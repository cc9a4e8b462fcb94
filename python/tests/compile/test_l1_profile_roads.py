"""The production L1 builder's first-target profiles through a whole AUTO
compile over a vocabulary large enough for the batched walk over a
bucket's tokens: that walk, the packed pass over the bucket's suffix trie
(QUENLOR_L1_PROFILE_BUILDER=packed) and the batched walk everywhere
(=flat) save the same bytes and give the same masks, also under the
builder cross-check (QUENLOR_L1_CHECK_AGAINST=1), and the same as the
default builder. Each compile runs in a fresh interpreter, so no road
reuses the suffix tries another built.
"""

import os
import pathlib
import subprocess
import sys
import textwrap

JSON = pathlib.Path(__file__).parent.parent.parent.parent / "bench" / "grammars" / "json.lark"

CHILD = textwrap.dedent(r'''
import hashlib, pathlib, random, sys
from quenlor import Grammar, Optimization, Vocab
grammar = pathlib.Path(sys.argv[1]).read_text()
rng = random.Random(111)
letters = "abcdefghijklmnopqrstuvwxyz"
pieces = [bytes([b]) for b in range(256)]
seen = set(pieces)
while len(pieces) < 40000:
    word = "".join(rng.choice(letters) for _ in range(rng.randint(1, 9)))
    shape = rng.randrange(8)
    text = (" " + word if shape < 4 else word if shape < 6 else '"' + word if shape == 6
            else rng.choice(['",', '":', '{"', ' "', "  ", "12", " 0.", "[{", "},"]) + word[:2]).encode()
    if text not in seen:
        seen.add(text)
        pieces.append(text)
vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
c = Grammar.from_lark(grammar).compile(vocab, optimization=Optimization.AUTO)
saved = c.save()
digest = hashlib.sha256()
state = c.start()
for t in [ord("{"), ord('"'), 300, ord('"'), ord(":"), ord(" "), 400]:
    mask = state.mask()
    digest.update(bytes(mask))
    if mask[t]:
        state.commit_token(t)
print(hashlib.sha256(saved).hexdigest(), digest.hexdigest())
''')

OWN_VARIABLES = ("QUENLOR_L1_IMPLEMENTATION", "QUENLOR_L1_PROFILE_BUILDER", "QUENLOR_L1_CHECK_AGAINST")


def compile_in_child(**env):
    base = {k: v for k, v in os.environ.items() if k not in OWN_VARIABLES}
    done = subprocess.run([sys.executable, "-c", CHILD, str(JSON)], env=dict(base, **env), capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout.split()


def test_profile_roads_save_the_same_constraint():
    want = compile_in_child()
    for road in (None, "packed", "flat"):
        for check in (None, "1"):
            if road == "flat" and check:
                continue
            env = {"QUENLOR_L1_IMPLEMENTATION": "Quotient"}
            if road:
                env["QUENLOR_L1_PROFILE_BUILDER"] = road
            if check:
                env["QUENLOR_L1_CHECK_AGAINST"] = check
            assert compile_in_child(**env) == want, env
