"""The dense walk over flat rows, for grammars whose FAST_BUILD tokenizer is
epsilon-free (one lexer partition): masks against the brute-force
reference, and the road's profile lines."""

import os
import random
import subprocess
import sys
import textwrap

import numpy as np

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

PIECES = [b"a", b"b", b"ab", b"ba", b"1", b"12", b" ", b"a1", b"aab", b"bb", b"b1a", b"11", b"a b"]
END = len(PIECES)


def random_terminal(rng):
    parts = []
    for _ in range(rng.randint(1, 3)):
        cls = "".join(c for c in "ab1 " if rng.random() < 0.5) or rng.choice("ab1")
        parts.append("[" + cls + "]" + rng.choice(["", "+", "*", "?"]))
    return "/" + "".join(parts) + "/"


def random_lark(rng):
    body = rng.choice(["A", "A+", "A A", "A (A)?", "(A A)+", "A+ A"])
    return f"start: {body}\nA: {random_terminal(rng)}\n"


def mask_set(state, words):
    state.fill_mask(words)
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    return set(np.flatnonzero(bits).tolist())


def test_masks_match_brute_force():
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    rng = random.Random(38)
    walked = 0
    for _ in range(40):
        source = random_lark(rng)
        try:
            c = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
        except ValueError:
            continue  # a terminal matching the empty string
        s = c.start()
        words = np.zeros(c.mask_len(), np.int32)
        for _ in range(6):
            got = mask_set(s, words)
            assert got == tokens_allowed_by_commit(s, range(END), [END]), source
            walked += 1
            choices = sorted(got - {END})
            if not choices:
                break
            s.commit_token(rng.choice(choices))
    assert walked > 60


ROAD = textwrap.dedent(
    """
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    vocab = Vocab.from_id_to_bytes(dict(enumerate([b"a", b"b", b"ab", b"ba"])))
    c = Grammar.from_lark("start: A+\\nA: /[ab]+/\\n").compile(vocab, end_tokens=[4],
                                                            optimization=Optimization.FAST_BUILD)
    s = c.start()
    words = np.zeros(c.mask_len(), np.int32)
    s.fill_mask(words)
    """
)


def test_road_lines():
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    # The start mask must be walked here, not primed into the result cache.
    env.update({"QUENLOR_PROFILE_DYNAMIC_MASK": "1", "QUENLOR_PROFILE_DYNAMIC_FLAT16_PHASES": "1",
                "QUENLOR_DISABLE_DYNAMIC_START_PRIMING": ""})
    err = subprocess.run([sys.executable, "-c", ROAD], env=env, capture_output=True, text=True, check=True).stderr
    assert "[quenlor/profile][dynamic_mask_config] tokenizer_states=2 epsilon=false" in err, err
    assert "[quenlor/profile][flat16_phases] proof_ms=" in err and "proof_hit=false" in err, err
    assert "[quenlor/profile][flat16_phases] walk_ms=" in err, err
    assert "full_walk=true layout=flat16" in err, err
