"""Runs JSON Schema acceptance rows in a child interpreter, so each
compatibility mode (read once per process) gets its own process."""

import json
import os
import subprocess
import sys
import textwrap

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
