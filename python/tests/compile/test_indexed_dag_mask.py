"""The indexed-DAG mask road (QUENLOR_ENABLE_INDEXED_DAG_MASK, read where a
rebuild starts; every check runs in a child interpreter): on grammars whose
states hold several parser stacks, masks equal the brute-force reference
(committing each token's bytes) at every prefix of random walks, and the
static suites give the masks they give without the road."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Per grammar: random walks, at each prefix the mask against committing every
# token; prints the number of prefixes checked.
WALKS = r"""
import random, sys
import numpy as np
from quenlor import Grammar, Vocab
from reference import tokens_allowed_by_commit

# Openers first: walks that favour them nest past the single-path road's
# depth, so the stacks reach the road.
CASES = [
    # An ambiguous nesting: several derivations stay alive.
    ('start: l\nl: "(" l ")" l | "(" l | \n', [b"(", b"((", b")", b"))", b"()"]),
    # Nested lists with words that one token may end or continue.
    ('start: item+\nitem: "[" item* "]" | WORD\nWORD: /[a-c]+/\n%ignore " "\n',
     [b"[", b"[[", b"]", b"a", b"ab", b"c", b" ", b"[a", b"b]", b"]["]),
    # Lexer ambiguity under nesting: one token ends several terminals.
    ('start: e\ne: "{" e* "}" | A | AB | B\nA: "a"\nAB: "ab"\nB: "b"\n', [b"{", b"{{", b"}", b"a", b"b", b"ab", b"ba"]),
]

checked = 0
for text, pieces in CASES:
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    constraint = Grammar.from_lark(text).compile(vocab)
    ids = list(range(len(pieces)))
    rng = random.Random(len(text))
    for walk in range(6):
        state = constraint.start()
        for step in range(90):
            got = set(np.flatnonzero(state.mask()).tolist())
            want = tokens_allowed_by_commit(state, ids)
            assert got == want, (text, walk, step, sorted(got), sorted(want))
            checked += 1
            if not want:
                break
            openers = [t for t in (0, 1) if t in want]
            pick = rng.choice(openers) if openers and rng.random() < 0.6 else rng.choice(sorted(want))
            state.commit_token(pick)
print(checked)
"""


def run_child(code, **env):
    return subprocess.run([sys.executable, "-c", code], cwd=HERE, env=dict(os.environ, **env), capture_output=True,
                          text=True)


def test_masks_equal_the_reference_on_the_road_and_print_their_lines():
    run = run_child(WALKS, QUENLOR_ENABLE_INDEXED_DAG_MASK=" Yes ", QUENLOR_PROFILE_INDEXED_DAG_MASK="",
                    QUENLOR_PROFILE_COMPILE="1")
    assert run.returncode == 0, run.stderr[-3000:]
    assert int(run.stdout.strip()) > 100
    served = [line for line in run.stderr.splitlines() if line.startswith("[quenlor/profile][indexed_dag_mask] ")]
    assert len(served) > 20, run.stderr[-2000:]
    assert all(" memo_max_nonzero_words=" in line for line in served)
    assert "[quenlor/profile][indexed_dag_dense_transitions] ms=" in run.stderr


def test_the_road_is_off_by_default():
    run = run_child(WALKS, QUENLOR_PROFILE_INDEXED_DAG_MASK="1", QUENLOR_PROFILE_COMPILE="1")
    assert run.returncode == 0, run.stderr[-3000:]
    assert "[quenlor/profile][indexed_dag" not in run.stderr


# The static suites once more with the road on: every mask they compare
# (AUTO and FAST_RUNTIME against FAST_BUILD, and the brute force) is served
# through it where it applies. One child per module, so that the suite's
# workers share the minute and a half out instead of one of them running it
# all at the end.
UNDER_THE_ROAD = ("language_table or random_grammars or json_schema_rows or left_recursion or generated_shapes"
                  " or cases_the_fuzzing or on_random_grammars or on_both_tables or compressed_grammar_behaves"
                  " or every_prefix")


@pytest.mark.parametrize("module", ["test_static_compiles.py", "test_static_fuzz.py", "test_right_linear.py",
                                    "test_direct_regular_masks.py"])
def test_static_suites_under_the_road(module):
    env = dict(os.environ, QUENLOR_ENABLE_INDEXED_DAG_MASK="1", STATIC_FUZZ_CASES="40")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", module, "-k",
                          UNDER_THE_ROAD], cwd=HERE, env=env, capture_output=True, text=True)
    assert run.returncode == 0 and " passed" in run.stdout, run.stdout[-3000:] + run.stderr[-2000:]
