"""Grammars with 32 or more right-linear nonterminals compile to one
direct-regular automaton; on the static roads a stack top then reads the
single-terminal completions of every terminal it can shift. Their masks must
equal FAST_BUILD's and committing each token, at every prefix, at the sizes
users write (hundreds of alternatives, long unit chains)."""

import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

ROADS = ["FAST_BUILD", "AUTO", "FAST_RUNTIME", "BALANCED"]
END = 400

# Single bytes, plus tokens that end inside, at and past a terminal's end.
PIECES = [b"w1", b"w12", b"2x", b"x", b"12", b"w10x", b"0x", b"w", b"ab", b"ba", b"ca", b"abc", b"da", b"cc"]
ITEMS = {i: bytes([i]) for i in range(256)}
ITEMS.update({256 + k: p for k, p in enumerate(PIECES)})
VOCAB = Vocab.from_id_to_bytes(ITEMS)


def alternation(count, literal):
    head = "start: " + " | ".join(f"r{i}" for i in range(count))
    return head + "\n" + "\n".join(f'r{i}: "{literal(i)}"' for i in range(count)) + "\n"


def unit_chain(count):
    rules = ["start: r0"] + [f"r{i}: r{i + 1}" for i in range(count)] + [f'r{count}: "a"']
    return "\n".join(rules) + "\n"


def right_linear_chain(prefix, count, first):
    """`count` mutually recursive right-linear rules (never inlined as macros)."""
    names = [first] + [f"{prefix}{i}" for i in range(1, count)]
    rules = []
    for i, name in enumerate(names):
        step, jump = names[(i + 1) % count], names[(3 * i + 1) % count]
        rules.append(f'{name}: "a" {step} | "b" {jump} | "c" | "d" "a" {name}')
    return "\n".join(rules) + "\n"


# (grammar, accepted texts walked byte by byte; None: a random walk)
CASES = {
    "alternation_31": (alternation(31, str), [b"7", b"12", b"30"]),
    "alternation_100": (alternation(100, lambda i: f"w{i}x"), [b"w1x", b"w12x", b"w99x"]),
    "alternation_1000": (alternation(1000, lambda i: f"w{i}x"), [b"w10x", b"w123x", b"w999x"]),
    "unit_chain_30": (unit_chain(30), [b"a"]),
    "unit_chain_200": (unit_chain(200), [b"a"]),
    "unit_chain_10000": (unit_chain(10000), [b"a"]),
    "right_linear_40": (right_linear_chain("r", 40, "start"), None),
}


def masks(state):
    return set(np.flatnonzero(state.mask()).tolist())


def compile_all(source):
    grammar = Grammar.from_lark(source)
    return {road: grammar.compile(VOCAB, end_tokens=[END], optimization=getattr(Optimization, road))
            for road in ROADS}


def walks(texts, reference):
    if texts is not None:
        return [list(t) for t in texts]
    rng = random.Random(92)
    out = []
    for _ in range(6):
        state, path = reference.start(), []
        for _ in range(rng.randint(2, 10)):
            body = sorted(masks(state) & set(range(256)))
            if not body:
                break
            byte = rng.choice(body)
            state.commit_token(byte)
            path.append(byte)
        out.append(path)
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_static_roads_give_fast_build_masks_at_every_prefix(name):
    source, texts = CASES[name]
    constraints = compile_all(source)
    reference = constraints["FAST_BUILD"]
    checked_by_commit = False
    for path in walks(texts, reference):
        states = {opt: c.start() for opt, c in constraints.items()}
        for i in range(len(path) + 1):
            expected = masks(states["FAST_BUILD"])
            if not checked_by_commit:
                # The reference road itself, once per case against trial commits.
                assert expected == tokens_allowed_by_commit(states["FAST_BUILD"], list(ITEMS), [END])
                checked_by_commit = True
            assert expected, (name, bytes(path[:i]))
            for road in ROADS[1:]:
                assert masks(states[road]) == expected, (name, road, bytes(path[:i]))
            if i < len(path):
                for state in states.values():
                    state.commit_token(path[i])
        assert all(s.is_accepting() for s in states.values()) or texts is None
