"""Constraint.save: the artifact's framing, argument checking and
reproducibility across compiles and compile-pool sizes."""

import os
import struct
import subprocess
import sys

import pytest

from quenlor import Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD
PAIRS = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x"}


def compile_abc(end_tokens=(7,)):
    return Grammar.from_ebnf('root ::= "ab" "c"').compile(
        Vocab.from_id_to_bytes(PAIRS), end_tokens=list(end_tokens), optimization=FAST
    )


def sections(body):
    assert body[:8] == b"QNLCONS\0"
    version, payload = struct.unpack_from("<HQ", body, 8)
    assert payload == len(body) - 18 and body[18:22] == b"S30\0"
    lengths = struct.unpack_from("<11Q", body, 22)
    out, at = [], 110
    for n in lengths:
        out.append(body[at : at + n])
        at += n
    assert at == len(body)
    return version, out


def test_root_wrapper_and_body():
    d = compile_abc().save()
    assert d[:20] == b"QNLROOT2" + struct.pack("<III", 1, 0, 7)
    version, s = sections(d[20:])
    assert version == 30
    assert s[0] == b"WPL3\0\0"
    assert s[1] == b"DWP6" + bytes([0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0])
    assert s[3][:4] == b"C22\0" and s[4][:4] == b"R35\0"
    assert s[5][:4] == b"TBP2" and s[6][:4] == b"OTM2"
    assert s[8].lstrip(b"\0") == b"IBM2" + bytes(12)
    assert s[9] == b"" and s[10] == b""
    # Without end tokens the artifact is the bare body.
    assert compile_abc(()).save()[:8] == b"QNLCONS\0"


def test_external_vocab():
    c = compile_abc()
    version, s = sections(c.save(external_vocab=True)[20:])
    assert version == 39
    assert s[5] == b""
    assert s[2][32:36] == b"GTC3"
    assert c.save(external_vocab=False) == c.save()


def test_argument_checks():
    c = compile_abc()
    with pytest.raises(TypeError, match="external_vocab"):
        c.save(external_vocab=1)
    with pytest.raises(TypeError):
        c.save(True)


SCRIPT = """
import sys
from quenlor import Grammar, Optimization, Vocab
pairs = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x"}
c = Grammar.from_ebnf('root ::= "ab" "c"').compile(
    Vocab.from_id_to_bytes(pairs), end_tokens=[7], optimization=Optimization.FAST_BUILD)
sys.stdout.write(c.save().hex() + " " + c.save(external_vocab=True).hex())
"""


def test_reproducible_across_compiles_and_pool_sizes():
    a, b = compile_abc(), compile_abc()
    assert a.save() == a.save() == b.save()
    here = a.save().hex() + " " + a.save(external_vocab=True).hex()
    env = dict(os.environ, QUENLOR_COMPILE_THREADS="1")
    out = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, check=True)
    assert out.stdout == here
