"""Terminals whose bounded repeat is too large to unroll, in the bounded-code
shape (a pattern intersected with a delimited bounded repeat): the static
roads run them on a virtual tokenizer and read masks through its finite
projection. Masks, `is_accepting`, `forced` and commit errors must equal
FAST_BUILD's and the brute-force reference deep into the repeat, at its
bound and across it, just below the road's threshold and on it."""

import json
import random

import pytest

from quenlor import Grammar, Vocab
from test_static_compiles import Walk, compile_all

# Tokens that cross the lexeme's edges ('a"', '"a', 'b",'), its pattern's
# separator ('@b', 'c@d') and many body words at once (the long fillers).
TOKENS = [b'"', b"a", b"ab", b"abc", b"@", b"@b", b"c@d", b".", b"x" * 25, b"q" * 40, b'a"', b'"a', b"..",
          b'b"', b"7", b"@@", b",", b'b",', b'","']
VOCAB = Vocab.from_id_to_bytes(dict(enumerate(TOKENS)))
TOKEN_IDS = list(range(len(TOKENS)))
END = len(TOKENS)


def email(maximum):
    return f'/"[a-z@.]{{0,{maximum}}}"/ & /"[a-z]+@[a-z]+"/'


GRAMMARS = [
    # 4095 stays on the ordinary road, 4096 and 5000 take the virtual one.
    *[(f"one-{m}", lambda m=m: Grammar.from_qlor(f"start s; t X ::= {email(m)}; nt s ::= X;"), m)
      for m in (4095, 4096, 5000)],
    ("list-5000", lambda: Grammar.from_qlor(f'start s; t X ::= {email(5000)}; t C ::= ","; nt s ::= X | X C s;'),
     5000),
    ("schema-max", lambda: Grammar.from_json_schema(
        json.dumps({"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000})), 5000),
    ("schema-min-max", lambda: Grammar.from_json_schema(
        json.dumps({"type": "string", "pattern": "^[a-z]+@[a-z]+$", "minLength": 4100, "maxLength": 4200})),
     4200),
]


def walk_to_the_bound(fast, statics, end_tokens, maximum, seed):
    """A walk that reaches the bound with long tokens, checking every step
    against FAST_BUILD and the reference; then short tokens to the end."""
    walk = Walk(fast, statics, TOKEN_IDS, end_tokens)
    rng = random.Random(seed)
    length = 0
    for step in range(400):
        allowed, _, _ = walk.check(("walk", step, length), brute=True)
        body = sorted(allowed - set(end_tokens))
        if not body:
            return length
        longest = sorted(body, key=lambda t: (-len(TOKENS[t]), t))
        choice = rng.choice(longest[:2]) if length < maximum - 60 else rng.choice(body)
        walk.commit_token(choice)
        length += len(TOKENS[choice])
    return length


@pytest.mark.parametrize("end_tokens", [[], [END]], ids=["no-end", "end"])
@pytest.mark.parametrize("case", range(len(GRAMMARS)), ids=[g[0] for g in GRAMMARS])
def test_masks_equal_fast_build_to_the_bound(case, end_tokens):
    case_id, make, maximum = GRAMMARS[case]
    fast, statics = compile_all(make(), VOCAB, end_tokens=end_tokens)
    # Starting with '"a@b': the pattern's shape is met early, so the walk
    # can run to the bound and close the string there.
    walk = Walk(fast, statics, TOKEN_IDS, end_tokens)
    for piece in [b'"a', b"@b"]:
        walk.check(("prefix", piece), brute=True)
        walk.commit_bytes(piece)
    length = walk_to_the_bound(fast, statics, end_tokens, maximum, case)
    assert length > maximum - 100
    if case_id.startswith("schema-min"):
        return
    # Byte by byte through a whole short lexeme.
    walk = Walk(fast, statics, TOKEN_IDS, end_tokens)
    for i, byte in enumerate(b'"ab@cd"'):
        walk.check(("bytes", i), brute=True)
        walk.commit_bytes(bytes([byte]))
    walk.check(("bytes", "end"), brute=True)


def test_the_virtual_road_is_taken_and_reports_itself(monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_PROFILE_TOKENIZER_TIMING", "1")
    Grammar.from_qlor(f"start s; t X ::= {email(5000)}; nt s ::= X;").compile(VOCAB)
    assert "[quenlor/profile][tokenizer] static_virtual_residual selected=true " in capfd.readouterr().err
    Grammar.from_qlor(f"start s; t X ::= {email(4095)}; nt s ::= X;").compile(VOCAB)
    assert "static_virtual_residual" not in capfd.readouterr().err
