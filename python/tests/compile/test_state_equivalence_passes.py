"""The global tokenizer-state map's pass list through a whole AUTO compile.

Each case runs in a fresh interpreter: QUENLOR_USE_GLOBAL_MAX_LENGTH is read
once per process. A bad pass name stops the compile with the pass list's
message; asking for the pass runs it (its profile line says so) and leaves
every mask as the default compile gives it.
"""

import os
import subprocess
import sys

import pytest

OWN_VARIABLES = ("QUENLOR_GLOBAL_STATE_EQUIV_PASSES", "QUENLOR_STATE_EQUIV_PASSES", "QUENLOR_USE_GLOBAL_MAX_LENGTH",
                 "QUENLOR_PROFILE_COMPILE", "QUENLOR_PROFILE_COMPILE_SUMMARY")

CODE = r"""
import hashlib
from quenlor import Grammar, Vocab
vocab = Vocab.from_id_to_bytes({i: t for i, t in enumerate(
    [b"a", b"b", b"ab", b"ba", b"(", b")", b"((", b"a)", b"x", b"abab", b" ", b"b "])})
try:
    c = Grammar.from_ebnf('root ::= "(" root ")" | "a"+ "b"* | "ab" " "?').compile(vocab)
except ValueError as e:
    print("error:", e)
    raise SystemExit(0)
digest = hashlib.sha256()
for path in ([], [4], [4, 0], [4, 4, 0, 1], [0, 1], [2, 10]):
    state = c.start()
    for t in path:
        state.commit_token(t)
    digest.update(bytes(state.mask()))
print("masks:", digest.hexdigest())
"""


def run(**env):
    base = {k: v for k, v in os.environ.items() if k not in OWN_VARIABLES}
    proc = subprocess.run([sys.executable, "-c", CODE], env=dict(base, **env), capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip(), proc.stderr


@pytest.mark.parametrize("value,item", [("max_length,", ""), ("MAX_LENGTH", "MAX_LENGTH")])
def test_bad_pass_names_stop_the_compile(value, item):
    out, _ = run(QUENLOR_GLOBAL_STATE_EQUIV_PASSES=value)
    assert out == ("error: Internal compiler invariant violated: Invalid QUENLOR_STATE_EQUIV_PASSES value: "
                   f"unknown state-equivalence pass `{item}`; expected one of: restricted_observation, max_length")


def test_the_pass_changes_no_mask():
    default, err = run(QUENLOR_PROFILE_COMPILE="1")
    assert default.startswith("masks: ")
    assert "[global_max_length] mode=identity skipped=true" in err and "fast_small=true" in err
    for env in ({"QUENLOR_USE_GLOBAL_MAX_LENGTH": "1"}, {"QUENLOR_GLOBAL_STATE_EQUIV_PASSES": " max_length "}):
        out, err = run(QUENLOR_PROFILE_COMPILE="1", **env)
        assert out == default, env
        assert "[global_max_length] mode=stable skipped=false" in err, err[-2000:]
