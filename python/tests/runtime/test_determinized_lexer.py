"""Under a source-state limit that admits them, small grammars get an
epsilon-free runtime tokenizer; masks along random commit walks still match
the brute-force reference. Runs in a subprocess so the limit applies to
every compile there and nowhere else."""

import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import random, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from quenlor import Grammar, Optimization, Vocab
    from reference import tokens_allowed_by_commit
    from test_dense_walk import END, PIECES, mask_set, random_lark

    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    rng = random.Random(30)
    for round in range(12):
        source = random_lark(rng)
        c = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
        state = c.start()
        words = np.zeros(c.mask_len(), np.int32)
        for _ in range(8):
            got = mask_set(state, words)
            assert got == tokens_allowed_by_commit(state, range(END), [END]), (round, source)
            choices = sorted(got - {END})
            if not choices:
                break
            state.commit_token(rng.choice(choices))
    """
)


def test_determinized_runtime_tokenizers_mask_like_brute_force():
    env = dict(os.environ, QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES="100000", QUENLOR_PROFILE_DYNAMIC_MASK="1")
    run = subprocess.run([sys.executable, "-c", SCRIPT, os.path.dirname(__file__)], env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr[-4000:]
    configs = [line for line in run.stderr.splitlines() if "[quenlor/profile][dynamic_mask_config]" in line]
    assert configs and all("epsilon=false" in line for line in configs), configs[:3]
