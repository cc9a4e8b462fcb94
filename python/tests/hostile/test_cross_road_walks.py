"""Small recursive grammars over odd vocabularies (duplicate byte strings, an
end token spelling a body token's bytes, random tokens of 1-4 letters): at
every step of a seeded walk, every road, the dynamic engine, a saved and
loaded copy and the EBNF and QLOR spellings of the grammar give FAST_BUILD's
mask, acceptance and forced tokens; each forced token is in the mask at its
own step; a refused token raises ValueError and leaves the state rejected."""
import random

import numpy as np
import pytest

from quenlor import Constraint, DynamicConstraint, Grammar, Optimization, Vocab

# (rules as Lark bodies of r0.., vocabulary, end tokens); every rule is productive.
DUPLICATES = [b"a", b"b", b"c", b"ab", b"a", b"ba", b"abc", b"ab", b"cc", b"b"]
CASES = [
    (['r1 "b" "c" | "b" "a"? "a" "c" | r4 "b" r2 "c"', 'r0 "c" "a" | "c" r4 "b" | ""',
      '"a" r0 r0 "b"? | r0 "c" | ""', '"" | "" | "a"', 'r3 "a"? "a"'],
     [b"a", b"b", b"c", b"ab", b"ba", b"abc", b"cc", b"bab", b"<e>"], [8]),
    # The end token's bytes are a body token's; ambiguous left recursion.
    (['"b" "b" | "b" "c" "a"? | r0 r0', 'r0 | "a"', 'r3 | "" | "a" r2', 'r1 r3 r1 | r2'],
     DUPLICATES + [b"b"], [10]),
    (['"a" r1 | r0 "c"', '"b" r1 "a"? | ""'], DUPLICATES + [b"ab"], [10]),
    (['"c"? "a"? r1 "a"', 'r2 | "" | "a" "a" "a" r2', '"b" "c" | ""'],
     [b"b", b"b", b"cc", b"ca", b"bac", b"cc", b"cbcc", b"cabc", b"babc", b"abb", b"c", b"cac", b"bb"], [2]),
    (['"c"? r2 r0 | r0 "b"? | "c"? "b" "c" "b"', 'r1 "a" | "b" r2 "a"? "c"', '"c" "b" | r1 "a"'],
     [b"abb", b"aa", b"c", b"bca", b"ab", b"acbb", b"bb", b"acc", b"ac", b"ba"], [9]),
    # No end token: acceptance alone tells where the text may stop.
    (['"b" "c"? "b" "a" | "b"? r1', '"" | "c" r0'],
     [b"cab", b"abc", b"abc", b"bba", b"a", b"c", b"cc", b"b", b"ccbb", b"aaab", b"acc", b"ac"], []),
]
ROADS = ["AUTO", "FAST_RUNTIME", "BALANCED"]


def spell(bodies, kind):
    if kind == "lark":
        return "start: r0\n" + "".join(f"r{i}: {b}\n" for i, b in enumerate(bodies))
    if kind == "ebnf":
        return "root ::= r0\n" + "".join(f"r{i} ::= {b}\n" for i, b in enumerate(bodies))
    return "qlor 1; start s; nt s = r0; " + " ".join(f"nt r{i} = {b};" for i, b in enumerate(bodies))


def observe(state, n, end, rng):
    """What a caller sees at one state, with the invariants checked."""
    mask = np.flatnonzero(state.mask(n)).tolist()
    forced = state.forced()
    probe = state.clone()
    for token in forced[:32]:
        assert probe.mask(n)[token], (forced, token)
        probe.commit_token(token)
    refused = [t for t in range(n) if t not in mask]
    if refused:
        probe, token = state.clone(), rng.choice(refused)
        with pytest.raises(ValueError, match="^Constraint state error: commit rejected: "):
            probe.commit_token(token)
        # An end token before acceptance is refused with the state kept; any other refusal rejects it.
        after = np.flatnonzero(probe.mask(n)).tolist()
        assert (probe.is_rejected(), after) == ((False, mask) if token in end else (True, []))
    return mask, state.is_accepting(), forced


def walk(constraints, n, end, seed, steps=12):
    """Walks every constraint in step with the first; returns the path."""
    states = [c.start() for c in constraints]
    rng, path = random.Random(seed), []
    for step in range(steps):
        # The dynamic engine has no clone: its invariants are read on the static states.
        seen = [observe(s, n, end, random.Random(seed * 31 + step)) if hasattr(s, "clone")
                else (np.flatnonzero(s.mask(n)).tolist(), s.is_accepting(), s.forced()) for s in states]
        for i, other in enumerate(seen[1:], 1):
            assert other == seen[0], (i, path)
        body = [t for t in seen[0][0] if t not in end]
        if not body:
            break
        token = rng.choice(body)
        for s in states:
            s.commit_token(token)
        path.append(token)
    return path


@pytest.mark.parametrize("case", range(len(CASES)))
def test_roads_front_ends_and_loads_walk_alike(case):
    bodies, items, end = CASES[case]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(items)))
    fast = Grammar.from_lark(spell(bodies, "lark")).compile(vocab, end_tokens=end,
                                                            optimization=Optimization.FAST_BUILD)
    others = [Grammar.from_lark(spell(bodies, "lark")).compile(vocab, end_tokens=end,
                                                               optimization=getattr(Optimization, road))
              for road in ROADS]
    others += [getattr(Grammar, "from_" + kind)(spell(bodies, kind)).compile(vocab, end_tokens=end, optimization=road)
               for kind in ("ebnf", "qlor") for road in (Optimization.FAST_BUILD, Optimization.AUTO)]
    others += [Constraint.load(c.save(external_vocab=True), vocab) for c in [fast] + others[:3]]
    for seed in range(3):
        walk([fast] + others, len(items), end, seed)
    if not end:
        # With no end token the dynamic engine's masks are the static ones.
        dynamic = [DynamicConstraint.from_lark(spell(bodies, "lark"), vocab),
                   DynamicConstraint.from_ebnf(spell(bodies, "ebnf"), vocab)]
        dynamic.append(DynamicConstraint.load(dynamic[0].save(), vocab))
        for seed in range(3):
            walk([fast] + dynamic, len(items), end, seed)
    else:
        plain = Grammar.from_lark(spell(bodies, "lark")).compile(vocab, optimization=Optimization.FAST_BUILD)
        dynamic = DynamicConstraint.from_lark(spell(bodies, "lark"), vocab)
        for seed in range(3):
            walk([plain, dynamic, DynamicConstraint.load(dynamic.save(), vocab)], len(items), [], seed)


# A nonterminal that derives no finite text leaves no token in any road's
# mask (FAST_BUILD and the dynamic engine once kept its first tokens).
UNPRODUCTIVE = [
    ('start: "a" | r\nr: "b" r\n', [0]),
    ('start: r\nr: "b" r\n', []),
    ('start: "a" | "b" r\nr: "c" r\n', [0]),
    ('start: "a" | "b" E\nE: /[^\\x00-\\U0010FFFF]/\n', [0]),  # a terminal that matches nothing
]


@pytest.mark.parametrize("source, exact", UNPRODUCTIVE)
def test_unproductive_nonterminals_leave_no_token_in_the_mask(source, exact):
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"<e>"})
    masks = {road: np.flatnonzero(Grammar.from_lark(source).compile(
        vocab, end_tokens=[3], optimization=getattr(Optimization, road)).start().mask()).tolist()
        for road in ["FAST_BUILD"] + ROADS}
    masks["dynamic"] = np.flatnonzero(DynamicConstraint.from_lark(source, vocab).start().mask()).tolist()
    assert masks == {road: exact for road in masks}
