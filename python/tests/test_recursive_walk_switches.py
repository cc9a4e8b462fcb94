"""Composed FAST_BUILD constraints walk the vocabulary over their recursive
tables; the walks' speed switches (most read once per process, so each runs
in a subprocess) must leave every mask along the same walks unchanged."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).parent

# Prints one line per prefix: the prefix and its allowed ids.
WALKS = textwrap.dedent("""
    import random
    from quenlor import DynamicConstraint, Grammar, Vocab

    items = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x", 6: b"ba", 7: b"cab", 8: b"xx", 9: b"bc"}
    v = Vocab.from_id_to_bytes(items)
    shapes = [
        ('qlor 1; start s; extern grammar g; nt s = g "c";', 'root ::= ("a" | "ab")+'),
        # The child called twice, around a separator it can also read.
        ('qlor 1; start s; extern grammar g; nt s = g "x" g;', 'root ::= ("a" | "b" | "x")+ "c"'),
    ]
    rng = random.Random(7)
    for parent, child_source in shapes:
        child = Grammar.from_ebnf(child_source).compile(v)
        composed = DynamicConstraint.from_qlor_grammar(parent, v, subgrammars={"g": child})
        for _ in range(12):
            state, prefix = composed.start(), []
            for _ in range(7):
                mask = state.mask().nonzero()[0].tolist()
                print(parent, prefix, mask, state.is_accepting())
                if not mask:
                    break
                token = rng.choice(mask)
                state.commit_token(token)
                prefix.append(token)
""")

SWITCHES = [
    {"QUENLOR_DISABLE_CONFIG_MASTER": ""},
    {"QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF": ""},
    {"QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK": ""},
    {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER": ""},
    {"QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED": ""},
    {"QUENLOR_PROFILE_SKIP_PREFIX_PROBES": ""},
    {"QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": ""},
    {"QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS": ""},
]


def walks(extra):
    env = dict(os.environ)
    env["QUENLOR_DYNAMIC_TEMPLATE_DFA"] = "1"
    env.update(extra)
    done = subprocess.run([sys.executable, "-c", WALKS], env=env, cwd=HERE, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return done.stdout.splitlines(), done.stderr


@pytest.fixture(scope="module")
def baseline():
    lines, _ = walks({})
    assert len(lines) > 50
    return lines


@pytest.mark.parametrize("extra", SWITCHES, ids=lambda e: next(iter(e)))
def test_switch_leaves_composed_masks_unchanged(baseline, extra):
    lines, _ = walks(extra)
    assert lines == baseline
