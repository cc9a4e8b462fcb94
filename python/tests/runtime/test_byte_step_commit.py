"""A long commit whose scan reads every lexeme from every offset a lexeme may
end at goes quadratic where lexemes overlap without end (an identifier that
any prefix of a run of letters matches); past a bound linear in its length
the commit starts again and takes its bytes one at a time.
QUENLOR_DISABLE_BYTE_STEP_COMMIT, read where a state starts, keeps the whole
scan. Both, and the same text committed byte token by byte token, must give
the same commit results, masks and acceptance, and the same masks on the
tokens committed after."""

import contextlib
import os

import numpy as np
import pytest

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

SWITCH = "QUENLOR_DISABLE_BYTE_STEP_COMMIT"
ITEMS = {0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b"abx", 7: b"a ", 8: b"(a", 9: b"ba", 10: b"xa",
         11: b"bx", 12: b" a", 13: b"ba(b", 14: b"c", 40: b"@"}
END = 41
BYTE_TOKEN = {v[0]: k for k, v in ITEMS.items() if len(v) == 1}
ROADS = ["FAST_BUILD", "AUTO", "BALANCED", "FAST_RUNTIME", "DYN"]
# The static fuzz's long run: BIG can start after any number of the
# recursion's "b"s and ID matches every prefix of the run.
REPEAT = ('start: "b" start KW | "b" ID "b" | BIG "b"\nr1: r1 r1 BIG | "x" | (ID | start start "a")?\n'
          'ID: /(?:[ab]){1,}/\nKW: "ab"\nBIG: /[ab]{1,5786}/')
# Words that run together: every cut of the run is a reading, and the last
# word stays open at the end.
WORDS = 'start: (ID | "a" | "b" "c")+\nID: /[ab]+/'
# (grammar, texts, whether forced() tells the texts' lengths apart: the
# repeat's forced chain is as long as BIG has counts left).
CASES = [
    (REPEAT, [b"b" * 1500, b"b" * 700 + b"a" + b"b" * 600, b"b" * 900 + b"@", b"ab" * 400 + b"b" * 100, b"b" * 1200 + b"a"], True),
    (WORDS, [b"ab" * 700, b"b" * 800 + b"c" + b"a" * 500, b"a" * 600 + b"x", b"a" * 900 + b"b"], False),
]


@contextlib.contextmanager
def environment(name, value):
    saved = os.environ.get(name)
    try:
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
        yield
    finally:
        if saved is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = saved


def started(constraint, steps, debug=False):
    with environment(SWITCH, None if steps else "1"), environment("QUENLOR_DEBUG_COMMIT_PATH", "1" if debug else None):
        return constraint.start()


def compiled(source, road):
    vocab = Vocab.from_id_to_bytes(ITEMS)
    if road == "DYN":
        return DynamicConstraint.from_lark(source, vocab)
    return Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=getattr(Optimization, road))


def observe(state):
    return (tuple(np.flatnonzero(state.mask(64)).tolist()), state.is_accepting(), state.is_rejected())


def outcome(call):
    try:
        call()
        return None
    except ValueError as error:
        return str(error)


def after(state, tokens):
    """What the state shows after each of `tokens`, one commit each."""
    seen = [observe(state)]
    for token in tokens:
        if state.is_rejected():
            break
        seen.append((outcome(lambda: state.commit_token(token)), observe(state)))
    return seen


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("source,texts,counts", CASES, ids=["repeat", "words"])
def test_one_call_matches_the_whole_scan_and_the_byte_tokens(source, texts, counts, road, capfd):
    constraint = compiled(source, road)
    stepped = 0
    for text in texts:
        capfd.readouterr()
        steps, whole, tokens = started(constraint, True, debug=True), started(constraint, False), started(constraint, True)
        result = outcome(lambda: steps.commit_bytes(text))
        stepped += "byte_steps" in capfd.readouterr().err
        assert outcome(lambda: whole.commit_bytes(text)) == result, text[:20]
        refused = None
        for byte in text:
            refused = outcome(lambda: tokens.commit_token(BYTE_TOKEN[byte]))
            if refused is not None:
                break
        assert (refused is None) == (result is None), text[:20]
        if result is not None:
            assert steps.is_rejected() and whole.is_rejected()
            continue
        if counts:
            assert steps.forced() == tokens.forced(), text[:20]
        follow = [1, 0, 1, 2, 14, 4, 1, 0, 0, 2, END]
        seen = after(steps, follow)
        assert after(whole, follow) == seen, text[:20]
        assert after(tokens, follow) == seen, text[:20]
    # The comparisons above met the byte steps, not only the whole scan.
    assert stepped > 0


def test_text_under_the_bound_keeps_the_whole_scan(capfd):
    # A JSON-like text of nested lists reads a few bytes per byte.
    source = 'start: value\nvalue: "[" (value ("," value)*)? "]" | ID\nID: /[ab]+/'
    constraint = compiled(source, "AUTO")
    text = b"[" + b",".join(b"[ab,[b],a]" for _ in range(300)) + b"]"
    capfd.readouterr()
    state = started(constraint, True, debug=True)
    state.commit_bytes(text)
    assert "byte_steps" not in capfd.readouterr().err
    assert state.is_accepting()
