"""Shared helpers of the JSON Schema tests: acceptance rows run in a child
interpreter, so each compatibility mode (read once per process) gets its own
process; FAST_BUILD compiles; masks checked against trial commits."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

# Compiles each schema of the rows read from stdin in the process's mode and
# prints, per row, the acceptance of each text or the compile error.
RUN_ROWS = textwrap.dedent(
    """
    import json, sys
    from quenlor import Grammar, Optimization, Vocab
    vocab = Vocab.from_id_to_bytes({0: b'"', 1: b"a"})
    out = []
    for schema, texts in json.loads(sys.stdin.read()):
        try:
            c = Grammar.from_json_schema(json.dumps(schema)).compile(vocab, optimization=Optimization.FAST_BUILD)
        except ValueError as e:
            out.append(str(e))
            continue
        got = []
        for text in texts:
            s = c.start()
            try:
                s.commit_bytes(text.encode())
                got.append(s.is_accepting())
            except ValueError:
                got.append(False)
        out.append(got)
    print(json.dumps(out))
    """
)


def run_rows(rows, env):
    run = subprocess.run([sys.executable, "-c", RUN_ROWS], input=json.dumps(rows), env=dict(os.environ, **env),
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def compile_schema(schema, vocab, end=None):
    kwargs = {} if end is None else {"end_tokens": [end]}
    return Grammar.from_json_schema(json.dumps(schema)).compile(vocab, optimization=Optimization.FAST_BUILD,
                                                                 **kwargs)


def assert_masks_match_commit(schema, pieces, end, texts):
    """At every byte cut of each text, the mask equals the tokens a trial commit takes."""
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    c = compile_schema(schema, vocab, end)
    words = np.zeros(c.mask_len(), np.int32)
    for text in texts:
        data = text.encode()
        for cut in range(len(data) + 1):
            probe = c.start()
            probe.commit_bytes(data[:cut])
            probe.fill_mask(words)
            bits = np.unpackbits(words.view(np.uint8), bitorder="little")
            got = set(np.flatnonzero(bits).tolist())
            assert got == tokens_allowed_by_commit(probe, range(end), [end]), (schema, text, cut)
