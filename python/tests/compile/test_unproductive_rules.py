"""Nonterminals that derive no finite text: every road and front end offers
only tokens some sentence continues with. A parser that kept such an
alternative offered its first token (FAST_BUILD and DynamicConstraint), and
forced() on an empty language proposed that token forever."""

import pytest

from quenlor import Constraint, DynamicConstraint, Grammar, Optimization, UnlinkedConstraint, Vocab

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


# A terminal whose own language is empty: every alternative through it is
# dead, in every spelling of such a terminal.
EMPTY_TERMINALS = [
    ("ebnf", 'root ::= "a" | "b" []'),
    ("ebnf", 'root ::= "a" | "b" [^\\x00-\\U0010FFFF]'),
    ("lark", 'start: "a" | "b" E\nE: /[^\\x00-\\U0010FFFF]/\n'),
    ("lark", 'start: "a" | "b" E "c"*\nE: /[^\\x00-\\U0010FFFF]/ "c" | "b" /[^\\x00-\\U0010FFFF]/\n'),
    ("qlor", 'qlor 1; start s; nt s = "a" | "b" e; t e = /c/ - /c/;'),
    ("qlor", 'qlor 1; start s; nt s = "a" | e "b"; t e = (/[^\\x00-\\U0010FFFF]/ & "c")+ "c";'),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("front,source", EMPTY_TERMINALS)
def test_an_alternative_through_a_terminal_that_matches_nothing_is_dropped(front, source, road):
    constraint = compile_on(front, source, road)
    copies = [constraint]
    if road != "DYNAMIC":
        copies.append(Constraint.load(constraint.save(external_vocab=True), VOCAB))
    for copy in copies:
        state = copy.start()
        assert state.mask().nonzero()[0].tolist() == [A]
        state.commit_token(A)
        assert state.is_accepting()


# A bound grammar is compiled apart from its parent on the linking roads: the
# parent must still drop the alternatives that lead into a child with no
# sentence, as FAST_BUILD's inlining does, and keep the slot.
PARENT = 'qlor 1; start s; extern grammar x; nt s = "a" | "b" x;'
NO_SENTENCE = 'start: r\nr: "c" r\n'
LINK_ROADS = ["FAST_BUILD", "AUTO", "FAST_RUNTIME", "BALANCED"]


def bound(parent, child):
    return Grammar.from_qlor(parent).bind("x", child)


# (description, (path, mask) steps).
BOUND_CASES = [
    (lambda: bound(PARENT, Grammar.from_lark(NO_SENTENCE)), [([], [A]), ([A], [END])]),
    # The child has a sentence, but the slot is reachable only through a
    # nonterminal that derives none.
    (lambda: bound('qlor 1; start s; extern grammar x; nt s = "a" | "b" d; nt d = x d;', Grammar.from_lark('start: "c"\n')),
     [([], [A]), ([A], [END])]),
    # A child whose only sentence ran through its own empty grandchild.
    (lambda: bound(PARENT, Grammar.from_qlor('qlor 1; start s; extern grammar y; nt s = "c" y;')
                   .bind("y", Grammar.from_lark(NO_SENTENCE))), [([], [A])]),
    # A child whose one sentence is the empty text keeps its alternative.
    (lambda: bound(PARENT, Grammar.from_lark('start: \n')), [([], [A, B]), ([B], [END])]),
    # A child with a live alternative beside the dead one.
    (lambda: bound(PARENT, Grammar.from_qlor('qlor 1; start s; extern grammar y; nt s = "c" | "a" y;')
                   .bind("y", Grammar.from_ebnf('root ::= "b" []'))),
     [([], [A, B]), ([B], [C]), ([B, C], [END])]),
]


def masks_along(constraint, steps):
    out = []
    for path, _ in steps:
        state = constraint.start()
        for token in path:
            state.commit_token(token)
        out.append(state.mask().nonzero()[0].tolist())
    return out


@pytest.mark.parametrize("road", LINK_ROADS)
@pytest.mark.parametrize("case", range(len(BOUND_CASES)))
def test_alternatives_into_a_bound_grammar_with_no_sentence_are_dropped(case, road):
    make, steps = BOUND_CASES[case]
    expected = [mask for _, mask in steps]
    compiled = make().compile(VOCAB, end_tokens=[END], optimization=getattr(Optimization, road))
    assert masks_along(compiled, steps) == expected
    loaded = Constraint.load(compiled.save(external_vocab=True), VOCAB)
    assert masks_along(loaded, steps) == expected
    if road == "AUTO":
        linked = make().compile_unlinked(VOCAB).link(end_tokens=[END])
        assert masks_along(linked, steps) == expected


@pytest.mark.parametrize("road", LINK_ROADS)
def test_a_compiled_child_with_no_sentence_is_known_where_the_parent_compiles(road):
    child = Grammar.from_lark(NO_SENTENCE).compile(VOCAB, optimization=getattr(Optimization, road))
    dynamic = DynamicConstraint.from_qlor_grammar(PARENT, VOCAB, subgrammars={"x": child})
    assert dynamic.start().mask().nonzero()[0].tolist() == [A]


# A parent compiled unlinked has its tables before the child is known and no
# source to build them again: binding it a child with no sentence is refused,
# naming the slot, rather than linking a constraint that offers "b" into it.
# A child with a sentence binds as before, on a fresh and a loaded parent.
@pytest.mark.parametrize("road", LINK_ROADS)
def test_a_compiled_child_with_no_sentence_is_refused_by_an_unlinked_parent(road):
    optimization = getattr(Optimization, road)
    fresh = Grammar.from_qlor(PARENT).compile_unlinked(VOCAB)
    parents = [fresh, UnlinkedConstraint.load(fresh.save(), VOCAB)]
    empty = Grammar.from_lark(NO_SENTENCE).compile(VOCAB, optimization=optimization)
    live = Grammar.from_lark('start: "c"\n').compile(VOCAB, optimization=optimization)
    steps = [([], [A, B]), ([B], [C]), ([B, C], [END])]
    for parent in parents:
        with pytest.raises(ValueError, match='external grammar "x" is bound to a grammar with no sentence'):
            parent.bind("x", empty)
        linked = parent.bind("x", live).link(end_tokens=[END], optimization=optimization)
        assert masks_along(linked, steps) == [mask for _, mask in steps]


# Every declared slot stays one to bind, even when no sentence reaches it:
# through a rule that derives nothing, or only beside a bound child with no
# sentence (then the parent is compiled a second time without that
# alternative). Binding it changes no mask; linking without it still fails.
# (parent source, open slot, whether the slot is a token).
UNREACHED_SLOTS = [
    ('qlor 1; start s; extern token x; nt s = "a" | "b" d; nt d = x d;', "x", True),
    ('qlor 1; start s; extern grammar x; nt s = "a" | "b" d; nt d = x d;', "x", False),
    ('qlor 1; start s; extern grammar x; extern token t; nt s = "a" | t "c" x;', "t", True),
    ('qlor 1; start s; extern grammar x; extern grammar y; nt s = "a" | y "c" x;', "y", False),
]


@pytest.mark.parametrize("case", range(len(UNREACHED_SLOTS)))
def test_an_unreached_slot_can_still_be_bound(case):
    source, slot, token = UNREACHED_SLOTS[case]
    described = Grammar.from_qlor(source)
    if "extern grammar x" in source and slot != "x":
        described = described.bind("x", Grammar.from_ebnf('root ::= "c" []'))
    live = Grammar.from_lark('start: "c"\n')
    steps = [([], [A]), ([A], [END])]
    for road in LINK_ROADS:
        whole = described.bind(slot, VOCAB.token(B) if token else live)
        compiled = whole.compile(VOCAB, end_tokens=[END], optimization=getattr(Optimization, road))
        assert masks_along(compiled, steps) == [[A], [END]], road
    unlinked = described.compile_unlinked(VOCAB)
    kind = "token" if token else "grammar"
    for copy in (unlinked, UnlinkedConstraint.load(unlinked.save(), VOCAB)):
        value = VOCAB.token(B) if token else live.compile(VOCAB)
        linked = copy.bind(slot, value).link(end_tokens=[END])
        for whole in (linked, Constraint.load(linked.save(external_vocab=True), VOCAB)):
            assert masks_along(whole, steps) == [[A], [END]]
        with pytest.raises(ValueError, match=f'external {kind} "{slot}" is still unbound'):
            copy.link(end_tokens=[END])


# Small random grammars over "a", "b", "c", nonterminals (cycles included)
# and terminals that match nothing, against a brute force: a text of up to
# BRUTE_LENGTH bytes is accepted exactly when the grammar derives it, and a
# token is offered exactly when some sentence continues with it.
BRUTE_LENGTH = 4
BRUTE_EMPTY = {"ebnf": ("[]", "[^\\x00-\\U0010FFFF]"), "qlor": ("e1", "e2")}


def random_rules(rng):
    count = rng.randint(1, 4)
    rules = []
    for _ in range(count):
        alternatives = []
        for _ in range(rng.randint(1, 3)):
            sequence = []
            for _ in range(rng.randint(0, 3)):
                roll = rng.random()
                if roll < 0.35:
                    sequence.append(("t", rng.choice("abc")))
                elif roll < 0.55:
                    sequence.append(("e", rng.randint(0, 1)))
                else:
                    sequence.append(("n", rng.randrange(count)))
            alternatives.append(sequence)
        rules.append(alternatives)
    return rules


def brute_language(rules, length):
    """(texts the start derives, texts some derived text starts with), both up to `length` bytes."""
    exact = [set() for _ in rules]
    prefix = [set() for _ in rules]
    changed = True
    while changed:
        changed = False
        for lhs, alternatives in enumerate(rules):
            for sequence in alternatives:
                # (text read so far, whether it already ended inside a symbol)
                reads = {("", False)}
                for kind, value in sequence:
                    if kind == "t":
                        whole, starts = {value}, {"", value}
                    elif kind == "e":
                        whole, starts = set(), set()
                    else:
                        whole, starts = exact[value], prefix[value]
                    following = set()
                    for text, ended in reads:
                        if ended:
                            if "" in starts:
                                following.add((text, True))
                            continue
                        following |= {(text + w, False) for w in whole if len(text) + len(w) <= length}
                        following |= {(text + w, True) for w in starts if len(text) + len(w) <= length}
                    reads = following
                for text, ended in reads:
                    if not ended and text not in exact[lhs]:
                        exact[lhs].add(text)
                        changed = True
                    if text not in prefix[lhs]:
                        prefix[lhs].add(text)
                        changed = True
    return exact[0], prefix[0]


def render_rules(rules, front):
    def name(i):
        return ("root" if front == "ebnf" else "s") if i == 0 else f"n{i}"

    def symbol(kind, value):
        return {"t": lambda: f'"{value}"', "e": lambda: BRUTE_EMPTY[front][value], "n": lambda: name(value)}[kind]()

    lines = []
    for i, alternatives in enumerate(rules):
        body = " | ".join(" ".join(symbol(*s) for s in seq) if seq else '""' for seq in alternatives)
        lines.append(f"{name(i)} ::= {body}" if front == "ebnf" else f"nt {name(i)} = {body};")
    if front == "ebnf":
        return "\n".join(lines)
    return 'qlor 1; start s; t e1 = /c/ - /c/; t e2 = /[^\\x00-\\U0010FFFF]/ "a"; ' + " ".join(lines)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("front", ["ebnf", "qlor"])
def test_random_grammars_with_empty_terminals_match_a_brute_force(front, road):
    import random

    checked = 0
    for seed in range(40):
        rules = random_rules(random.Random(seed))
        sentences, prefixes = brute_language(rules, BRUTE_LENGTH)
        try:
            constraint = compile_on(front, render_rules(rules, front), road)
        except ValueError as error:
            # Some ambiguous shapes exceed a normalization limit on a road.
            assert "resource limit exceeded" in str(error), (seed, str(error))
            continue
        checked += 1
        pending = [""]
        while pending:
            text = pending.pop()
            state = constraint.start()
            for byte in text:
                state.commit_token("abc".index(byte))
            assert state.is_accepting() == (text in sentences), (seed, text)
            offered = [t for t in state.mask().nonzero()[0].tolist() if t != END]
            expected = [t for t in (A, B, C) if text + "abc"[t] in prefixes]
            assert offered == expected, (seed, text, offered)
            if len(text) + 1 < BRUTE_LENGTH:
                pending.extend(text + "abc"[t] for t in offered)
    assert checked >= 30


# A grammar bound at the compile to one with no sentence leaves the parent no
# slot, yet it was bound: binding it again is the error any bound child gives,
# on the compiled value and on its saved copy, whose bytes stay stable.
def test_a_child_with_no_sentence_bound_at_the_compile_cannot_be_bound_again():
    child = Grammar.from_lark('start: "c"\n').compile(VOCAB)
    unlinked = bound(PARENT, Grammar.from_lark(NO_SENTENCE)).compile_unlinked(VOCAB)
    saved = unlinked.save()
    loaded = UnlinkedConstraint.load(saved, VOCAB)
    assert loaded.save() == saved
    for value in (unlinked, loaded):
        for again in (child, VOCAB.token(C)):
            with pytest.raises(ValueError, match='^Compilation error: external "x" was bound more than once$'):
                value.bind("x", again)
        assert masks_along(value.link(end_tokens=[END]), [([], [A]), ([A], [END])]) == [[A], [END]]
