"""One terminal of thousands of random eight-letter words over the 131k
Tekken vocabulary. AUTO builds its single-terminal DWA with the default
builder, and the first mask is the brute-force one, while the scalar L1
build (every token from every state) refuses the compile: 4,000 words
minimise to about 12,500 tokenizer states, within the scalar work limit but
with more distinct rows than its cell limit; 6,000 words pass 16,384 states
and so the work limit itself. Each compile runs in a fresh interpreter
(skipped without the vocabulary)."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

BENCH = pathlib.Path(__file__).parent.parent.parent.parent / "bench"

CHILD = textwrap.dedent(r'''
import random, sys
sys.path.insert(0, sys.argv[1])
from bench_real_vocab import load_tekken
from quenlor import Grammar, Optimization, Vocab
rng = random.Random(109)
words = set()
while len(words) < int(sys.argv[2]):
    words.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(8)))
words = sorted(words)
table, _ = load_tekken()
vocab = Vocab.from_id_to_bytes(table)
grammar = "start: KW\nKW: " + " | ".join('"' + w + '"' for w in words) + "\n"
try:
    c = Grammar.from_lark(grammar).compile(vocab, optimization=getattr(Optimization, sys.argv[3]))
except Exception as e:
    print("refused", e)
    sys.exit(0)
prefixes = {w[:k].encode() for w in words for k in range(1, 9)}
mask = c.start().mask()
got = sorted(i for i in table if mask[i])
want = sorted(i for i, b in table.items() if b in prefixes)
print("compiled", len(want), got == want)
''')


def compile_in_child(words, road="AUTO", **env):
    base = {k: v for k, v in os.environ.items() if k not in ("QUENLOR_L1_IMPLEMENTATION", "QUENLOR_L1_CHECK_AGAINST")}
    done = subprocess.run([sys.executable, "-c", CHILD, str(BENCH), str(words), road], env=dict(base, **env),
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout.strip()


SCALAR_REFUSALS = {
    4000: r"the L1 scalar build keeps \d+ distinct rows of \d+ tokens, above the limit 134217728 cells "
          r"\(QUENLOR_L1_SCALAR_MAX_CELLS\)",
    6000: r"the L1 scalar build runs \d+ tokens from (?P<states>\d+) tokenizer states, above the limit 2147483648 "
          r"\(QUENLOR_L1_SCALAR_MAX_WORK\)",
}


@pytest.mark.parametrize("words", sorted(SCALAR_REFUSALS))
def test_large_keyword_sets_compile_where_the_scalar_build_refuses(words):
    pytest.importorskip("mistral_common")
    out = compile_in_child(words)
    assert re.fullmatch(r"compiled [1-9]\d* True", out), out
    # The static engine's refusal; AUTO would serve the grammar on FAST_BUILD's road.
    refused = compile_in_child(words, "FAST_RUNTIME", QUENLOR_L1_IMPLEMENTATION="Scalar")
    found = re.fullmatch(r"refused Compilation error: resource limit exceeded: " + SCALAR_REFUSALS[words], refused)
    assert found, refused
    if "states" in found.groupdict():
        assert int(found["states"]) > 16384
