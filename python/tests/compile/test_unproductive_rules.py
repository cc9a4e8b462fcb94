"""Nonterminals that derive no finite text: every road and front end offers
only tokens some sentence continues with. A parser that kept such an
alternative offered its first token (FAST_BUILD and DynamicConstraint), and
forced() on an empty language proposed that token forever."""

import pytest

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

VOCAB = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"<e>"})
END = 3
A, B, C = 0, 1, 2

# (Lark, EBNF, QLOR) spellings of one grammar, then (path, mask after it,
# accepting after it) steps. The exact mask: a token is offered only when
# some sentence continues with it.
CASES = [
    (('start: "a" | r\nr: "b" r\n',
      'root ::= "a" | r\nr ::= "b" r',
      'qlor 1; start s; nt s = "a" | r; nt r = "b" r;'),
     [([], [A], False), ([A], [END], True)]),
    (('start: r\nr: "b" r\n',  # no sentence at all
      'root ::= r\nr ::= "b" r',
      'qlor 1; start s; nt s = r; nt r = "b" r;'),
     [([], [], False)]),
    (('start: "a" | "b" r\nr: "c" r\n',
      'root ::= "a" | "b" r\nr ::= "c" r',
      'qlor 1; start s; nt s = "a" | "b" r; nt r = "c" r;'),
     [([], [A], False)]),
    (('start: "a" x | "c"\nx: "b" y\ny: "a" x\n',  # a cycle with no way out
      'root ::= "a" x | "c"\nx ::= "b" y\ny ::= "a" x',
      'qlor 1; start s; nt s = "a" x | "c"; nt x = "b" y; nt y = "a" x;'),
     [([], [C], False), ([C], [END], True)]),
    (('start: "a" t\nt: "b" | "b" z\nz: z "c"\n',  # left-recursive dead end after a complete text
      'root ::= "a" t\nt ::= "b" | "b" z\nz ::= z "c"',
      'qlor 1; start s; nt s = "a" t; nt t = "b" | "b" z; nt z = z "c";'),
     [([], [A], False), ([A], [B], False), ([A, B], [END], True)]),
    (('start: r\nr: "b" r | "c"\n',  # productive: unchanged
      'root ::= r\nr ::= "b" r | "c"',
      'qlor 1; start s; nt s = r; nt r = "b" r | "c";'),
     [([], [B, C], False), ([B, B], [B, C], False), ([B, C], [END], True)]),
]

FRONTS = ("lark", "ebnf", "qlor")
ROADS = ("FAST_BUILD", "AUTO", "FAST_RUNTIME", "BALANCED", "DYNAMIC")


def compile_on(front, source, road):
    if road == "DYNAMIC":
        make = {"lark": DynamicConstraint.from_lark, "ebnf": DynamicConstraint.from_ebnf,
                "qlor": DynamicConstraint.from_qlor_grammar}[front]
        return make(source, VOCAB)
    grammar = getattr(Grammar, "from_" + front)(source)
    return grammar.compile(VOCAB, end_tokens=[END], optimization=getattr(Optimization, road))


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("front", FRONTS)
@pytest.mark.parametrize("spellings,steps", CASES, ids=[c[0][0].splitlines()[0] for c in CASES])
def test_only_completable_tokens_are_offered(spellings, steps, front, road):
    constraint = compile_on(front, spellings[FRONTS.index(front)], road)
    def at(path):
        state = constraint.start()
        for token in path:
            state.commit_token(token)
        return state

    for path, mask, accepting in steps:
        state = at(path)
        offered = state.mask().nonzero()[0].tolist()
        if road == "DYNAMIC":  # compiled without end tokens
            mask = [t for t in mask if t != END]
        assert offered == mask, (path, offered)
        assert state.is_accepting() == accepting, path
        forced = state.forced()
        assert not forced or forced[0] in mask, (path, forced)

        for token in (A, B, C):
            if token in mask:
                continue
            with pytest.raises(ValueError):
                at(path).commit_token(token)


# Known gaps that the lowering alone cannot close. A bound grammar is
# compiled apart from its parent on the linking roads, so the parent keeps
# the alternative that leads into a child with no sentence (FAST_BUILD
# inlines the child and drops it). A terminal whose own language is empty
# counts as productive.
PARENT = 'qlor 1; start s; extern grammar x; nt s = "a" | "b" x;'
NO_SENTENCE = 'start: r\nr: "c" r\n'


def linked_to_an_empty_child(road):
    return Grammar.from_qlor(PARENT).bind("x", Grammar.from_lark(NO_SENTENCE)).compile(
        VOCAB, end_tokens=[END], optimization=getattr(Optimization, road))


def test_fast_build_drops_an_alternative_into_a_bound_grammar_with_no_sentence():
    state = linked_to_an_empty_child("FAST_BUILD").start()
    assert state.mask().nonzero()[0].tolist() == [A]


@pytest.mark.xfail(strict=True, reason="the linking roads keep the alternative into an empty bound grammar")
@pytest.mark.parametrize("road", ["AUTO", "FAST_RUNTIME", "BALANCED"])
def test_linking_roads_drop_an_alternative_into_a_bound_grammar_with_no_sentence(road):
    assert linked_to_an_empty_child(road).start().mask().nonzero()[0].tolist() == [A]


@pytest.mark.xfail(strict=True, reason="a terminal that matches nothing counts as productive")
@pytest.mark.parametrize("road", ["FAST_BUILD", "AUTO"])
def test_an_alternative_through_a_terminal_that_matches_nothing_is_dropped(road):
    c = Grammar.from_ebnf('root ::= "a" | "b" []').compile(VOCAB, end_tokens=[END],
                                                            optimization=getattr(Optimization, road))
    assert c.start().mask().nonzero()[0].tolist() == [A]
