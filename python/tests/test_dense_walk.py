"""The dense walk over lazy unions against the configuration kernel and the
brute-force reference, and the road it takes."""

import os
import random
import subprocess
import sys
import textwrap

import numpy as np

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

SWITCH = "QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK"
PIECES = [b"a", b"b", b"ab", b"ba", b"1", b"12", b" ", b"a1", b"(", b")", b"((", b"a(", b"1)", b"bb", b"aab"]
END = len(PIECES)


def random_lark(rng):
    terminals = ["/[ab]+/", "/[0-9]+/", "/a[0-9]*/", '"ab"', '"b"', '"("', '")"']
    names = [f"T{i}" for i in range(len(terminals))]
    lines = [f"{n}: {t}" for n, t in zip(names, terminals)]

    def expr(depth):
        kind = rng.randrange(4 if depth < 3 else 1)
        if kind == 0:
            return rng.choice(names)
        if kind == 1:
            return expr(depth + 1) + " " + expr(depth + 1)
        if kind == 2:
            return "(" + expr(depth + 1) + " | " + expr(depth + 1) + ")"
        return "(" + expr(depth + 1) + ")" + rng.choice("*+?")

    rules = ["start: " + " | ".join(expr(0) for _ in range(rng.randint(1, 3))), "%ignore \" \""]
    return "\n".join(rules + lines) + "\n"


def mask_set(state, words):
    state.fill_mask(words)
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    return set(np.flatnonzero(bits).tolist())


def test_masks_match_configuration_kernel_and_brute_force(monkeypatch):
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    rng = random.Random(26)
    for _ in range(25):
        source = random_lark(rng)
        # One constraint per road, so no result cache mixes the two.
        dense = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
        config = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
        words = np.zeros(dense.mask_len(), np.int32)
        a, b = dense.start(), config.start()
        for _ in range(6):
            monkeypatch.delenv(SWITCH, raising=False)
            got = mask_set(a, words)
            monkeypatch.setenv(SWITCH, "")
            want = mask_set(b, words)
            monkeypatch.delenv(SWITCH)
            assert got == want == tokens_allowed_by_commit(a, range(END), [END]), source
            choices = sorted(got - {END})
            if not choices:
                break
            token = rng.choice(choices)
            a.commit_token(token)
            b.commit_token(token)


ROAD = textwrap.dedent(
    """
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    pieces = [b"{", b"}", b"[", b"]", b",", b":", b'"', b"true", b"null", b"1", b'"a', b"a", b" "]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    grammar = open(sys.argv[1]).read()
    c = Grammar.from_lark(grammar).compile(vocab, end_tokens=[len(pieces)], optimization=Optimization.FAST_BUILD)
    s = c.start()
    words = np.zeros(c.mask_len(), np.int32)
    s.fill_mask(words)
    s.commit_bytes(b'{"a')
    s.fill_mask(words)
    """
)


def road_stderr(extra):
    json_lark = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "grammars", "json.lark")
    env = {k: v for k, v in os.environ.items() if k != SWITCH}
    env.update({"QUENLOR_PROFILE_DYNAMIC_MASK": "1", **extra})
    run = subprocess.run([sys.executable, "-c", "import sys\n" + ROAD, json_lark], env=env, capture_output=True,
                         text=True, check=True)
    return run.stderr


def test_json_takes_the_lazy_walk_unless_switched_off():
    default = road_stderr({})
    assert "[quenlor/profile][dynamic_mask_config]" in default and "epsilon=true" in default
    assert "[quenlor/profile][scalar_dispatch] cache=lazy_walk_success" in default
    assert "scalar_dispatch" not in road_stderr({SWITCH: ""})
