"""Terminal interchangeability in the static compile: a grammar whose
terminals differ only where the tokens cannot look folds them into one class
in the multi-terminal build, and the compile still gives FAST_BUILD's masks
at every prefix, with the strict reference finding no difference and with
the fold switched off."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    tokens = [b"a", b"b", b"x", b"y", b";", b"xy", b"yx", b"x;", b";x", b"xy;", b"y;y", b";;", b"xxy;"]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(tokens)))
    source = 'start: item+\\nitem: A | B | SEMI\\nA: /a[xy]+/\\nB: /b[xy]+/\\nSEMI: ";"'
    fast = Grammar.from_lark(source).compile(vocab, end_tokens=[100], optimization=Optimization.FAST_BUILD)
    auto = Grammar.from_lark(source).compile(vocab, end_tokens=[100])
    def observe(state):
        return sorted(np.flatnonzero(state.mask()).tolist()), state.is_accepting(), state.forced()
    for text in ["axy;bx", "byx;;axx", "a", "bxy;a", "ax;by;"]:
        a, b = fast.start(), auto.start()
        for i in range(len(text) + 1):
            assert observe(a) == observe(b), (text, i)
            if i < len(text):
                a.commit_bytes(text[i:i + 1].encode())
                b.commit_bytes(text[i:i + 1].encode())
    print("ok")
    """
)


def run(**switches):
    env = dict(os.environ, **switches)
    result = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-3000:]
    return result.stderr


def test_the_prefixed_pair_folds_and_keeps_fast_build_masks():
    err = run(QUENLOR_PROFILE_L2P_TIMING="1", QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE="1")
    folds = [line for line in err.splitlines() if "[l2p_terminal_interchangeability]" in line]
    assert any("merged_terminals=1" in line for line in folds), err[-3000:]
    rounds = [line for line in err.splitlines() if "[terminal_interchangeability]" in line]
    assert any("accepted_representative_members=1" in line for line in rounds), err[-3000:]
    verdicts = [line for line in err.splitlines() if "strict_reference" in line]
    assert verdicts and all(line.endswith("differs=false") for line in verdicts), err[-3000:]


@pytest.mark.parametrize("switches", [
    {"QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY": "0"},
    {"QUENLOR_TI_EXACT_PAIR_FALLBACK": "0"},
    {"QUENLOR_TI_EXACT_PAIR_FALLBACK": "1"},
    {"QUENLOR_TI_PARALLEL_THREADS": "4", "QUENLOR_TI_PARALLEL_MIN_MEMBERS": "0"},
    {"QUENLOR_TI_PARALLEL_THREADS": "4", "QUENLOR_TI_PARALLEL_WHOLE_COMPILE": "1"},
    {"QUENLOR_TI_MAX_EXPANDED_STATES": "1"},
    {"QUENLOR_TI_PETAL_BATCH": "0"},
    {"QUENLOR_DISABLE_TI_RAW_SMALL_BATCH": "1"},
    {"QUENLOR_DISABLE_TI_RAW_SMALL_BATCH": "1", "QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS": "2"},
    {"QUENLOR_DUMP_TI_CONE_COMPONENTS": "1", "QUENLOR_TI_PARALLEL_THREADS": "4",
     "QUENLOR_TI_PARALLEL_PETAL_MIN_TERMINALS": "0"},
], ids=lambda s: " ".join(f"{k}={v}" for k, v in s.items()))
def test_switches_keep_the_masks(switches):
    run(**switches)
