"""A template parser's set admission matches each class of identical terminal
domains once: many keywords in one grammar position share a domain, terminals
whose admission depends on the stack below (closers, keywords of different
rules) do not. The masks, acceptance and commit outcomes along random walks are
the same with the classes off, the same as FAST_BUILD's, the same after a save
and load, and the mask is what committing each token allows; the classes never
reach the saved bytes."""

import random

import numpy as np
import pytest

from quenlor import Constraint, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

WORDS = ["ab", "aba", "abx", "ax", "axa", "b", "ba", "bab", "bx", "x", "xa", "xab", "xx", "xxb"]
# (front end, source, extra vocabulary pieces)
GRAMMARS = {
    # Every keyword in one position, beside an identifier.
    "one-position": ("ebnf", "root ::= (" + " | ".join(f"K{i}" for i in range(len(WORDS))) + " | ID)+\n"
                     + "".join(f'K{i} ::= "{w}"\n' for i, w in enumerate(WORDS)) + "ID ::= [abx] [abx]*\n", []),
    # Which bracket closes a word depends on the stack below the word's
    # reduction: the closers' domains differ, the words' are one class.
    "brackets": ("lark", "start: x+\nx: \"(\" x \")\" | \"[\" x \"]\" | " + " | ".join(f'"{w}"' for w in WORDS) + "\n",
                 []),
    # Keywords that differ only slightly: `then`/`do` and `end`/`done` close
    # different rules after the same expression, `in` is shared by two rules,
    # keywords overlap the identifier, an operator has a priority, and blanks
    # are ignored between all of them.
    "keyword-rules": ("lark", r"""
start: stmt+
stmt: "if" expr "then" stmt+ "end" | "while" expr "do" stmt+ "done"
    | "for" NAME "in" expr "do" stmt+ "done" | "let" NAME "in" expr ";" | NAME "=" expr ";"
expr: NAME | NUM | "(" expr ")" | "[" expr "]" | expr OP expr
OP.2: "+" | "-" | "in"
NAME: /[a-z]+/
NUM: /[0-9]+|0x[0-9a-f]+/
%ignore " "
""", [b"if ", b" then", b"then ", b" do", b"do ", b"end", b" done", b"while ", b"for ", b" in ", b"let ",
      b"x", b"xy", b" x", b"x;", b"1", b"0x1", b"+", b"-", b"(", b")", b"[", b"]", b"=", b";", b" ", b"in", b"e",
      b"d", b"ne", b"en"]),
}
BASE_PIECES = [w.encode() for w in WORDS] + [b"abab", b"axab", b"xxa", b"ab)", b"x]", b")(", b"](", b"(ab", b"[x",
                                             b"ba)[", b"xab]"]


def observe(state):
    return np.flatnonzero(state.mask()).tolist(), state.is_accepting()


@pytest.mark.parametrize("name", sorted(GRAMMARS))
def test_domain_classes_change_no_answer(name, monkeypatch):
    kind, source, extra = GRAMMARS[name]
    pieces = list(dict.fromkeys(BASE_PIECES + extra))
    items = {i: bytes([i]) for i in range(256)} | {256 + i: p for i, p in enumerate(pieces)}
    vocab = Vocab.from_id_to_bytes(items)
    end = [len(items)]
    make = getattr(Grammar, "from_" + kind)
    fast = make(source).compile(vocab, end_tokens=end, optimization=Optimization.FAST_BUILD)
    classed = make(source).compile(vocab, end_tokens=end, optimization=Optimization.BALANCED)
    monkeypatch.setenv("QUENLOR_DISABLE_TEMPLATE_DOMAIN_CLASSES", "1")
    plain = make(source).compile(vocab, end_tokens=end, optimization=Optimization.BALANCED)
    assert classed.save() == plain.save()
    monkeypatch.delenv("QUENLOR_DISABLE_TEMPLATE_DOMAIN_CLASSES")
    loaded = Constraint.load(plain.save(), vocab)
    probe = sorted(set(range(256, len(items))) | {ord(c) for c in "abdefhilnortwxy019()[]<>=;+- "})
    rng = random.Random(5)
    steps = 0
    for _ in range(12):
        states = [c.start() for c in (fast, classed, plain, loaded)]
        for _ in range(14):
            seen = [observe(s) for s in states]
            assert all(other == seen[0] for other in seen[1:]), steps
            allowed = set(seen[0][0]) & set(probe)
            assert allowed == tokens_allowed_by_commit(states[1], probe)
            choices = sorted(allowed - set(end))
            if not choices:
                break
            token = rng.choice(choices)
            for s in states:
                s.commit_token(token)
            steps += 1
    assert steps > 60
