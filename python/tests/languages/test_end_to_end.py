import itertools
import random
import re

import numpy as np
import pytest

import quenlor
from quenlor import BoundaryTriggerDetail, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

FAST = Optimization.FAST_BUILD


@pytest.fixture
def vocab():
    return Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x"})


@pytest.fixture
def abc(vocab):
    return Grammar.from_ebnf('root ::= "ab" "c"').compile(vocab, end_tokens=[7], optimization=FAST)


def allowed(state, size=None):
    return set(np.flatnonzero(state.mask(size)).tolist())


def test_acceptance_walk(abc):
    assert abc.mask_len() == 1
    state = abc.start()
    assert allowed(state) == {0, 2, 4}
    words = np.zeros(3, np.int32)
    state.fill_mask(words)
    assert words.tolist() == [21, 0, 0]
    state.commit_token(0)
    state.commit_bytes(b"b")
    assert allowed(state) == {3}
    assert not state.is_accepting()
    state.commit_token(3)
    assert state.is_accepting()
    assert allowed(state) == {7}
    state.commit_token(7)
    assert allowed(state) == set()
    with pytest.raises(ValueError, match="^Constraint state error: sequence has already terminated$"):
        state.commit_token(3)


@pytest.mark.parametrize(
    "action, text",
    [
        (lambda s: s.commit_token(99),
         "Constraint state error: commit_token: token_id 99 not in vocabulary or special-token terminals"),
        (lambda s: s.commit_token(3), "Constraint state error: commit rejected: no valid parser states remain"),
        (lambda s: s.commit_bytes(b"q"), "Constraint state error: commit rejected: no valid parser states remain"),
    ],
)
def test_commit_errors(abc, action, text):
    state = abc.start()
    with pytest.raises(ValueError) as info:
        action(state)
    assert str(info.value) == text


def test_failed_conversion_leaves_state(abc):
    state = abc.start()
    with pytest.raises(OverflowError):
        state.commit_token(-1)
    with pytest.raises(OverflowError):
        state.commit_token(2**32)
    with pytest.raises(TypeError, match="^argument 'token_id': "):
        state.commit_token("0")
    with pytest.raises(TypeError, match="^argument 'data': "):
        state.commit_bytes("ab")
    assert allowed(state) == {0, 2, 4}


def test_fill_mask_buffers(abc):
    state = abc.start()
    with pytest.raises(ValueError, match="^mask needs at least 1 packed words$"):
        state.fill_mask(np.zeros(0, np.int32))
    with pytest.raises(TypeError):
        state.fill_mask(np.zeros(2, np.int64))
    words = np.full(4, -1, np.int32)
    state.fill_mask(words)
    assert words.tolist() == [21, 0, 0, 0]
    assert state.mask(100).shape == (100,)
    with pytest.raises(ValueError):
        state.mask(5)


def test_clone_is_independent(abc):
    state = abc.start()
    copy = state.clone()
    copy.commit_token(2)
    assert allowed(state) == {0, 2, 4}
    assert allowed(copy) == {3}


def test_state_outlives_constraint(vocab):
    state = Grammar.from_ebnf('root ::= "x"').compile(vocab, optimization=FAST).start()
    state.commit_token(5)
    assert state.is_accepting()


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"optimization": Optimization.BALANCED, "end_tokens": [7, 7]}, ValueError,
         "^Compilation error: duplicate end-token ID$"),
        ({"optimization": FAST, "end_tokens": [7, 7]}, ValueError, "^Compilation error: duplicate end-token ID$"),
        ({"optimization": FAST, "boundary_trigger": BoundaryTriggerDetail.EXACT}, ValueError,
         "^Compilation error: Exact boundary triggers require native template components; "
         "retained-LR Dynamic is unsupported$"),
        ({"optimization": FAST, "end_tokens": "7"}, TypeError, "^argument 'end_tokens': "),
        ({"optimization": FAST, "end_tokens": [-1]}, OverflowError, None),
        ({"optimization": 1}, TypeError, "^argument 'optimization': "),
        ({"optimization": FAST, "boundary_trigger": 0}, TypeError, "^argument 'boundary_trigger': "),
    ],
)
def test_compile_errors(vocab, kwargs, error, text):
    with pytest.raises(error, match=text):
        Grammar.from_ebnf('root ::= "ab" "c"').compile(vocab, **kwargs)


def test_compile_argument_types(vocab):
    with pytest.raises(TypeError, match="^argument 'vocab': "):
        Grammar.from_ebnf('root ::= "a"').compile(5, optimization=FAST)
    with pytest.raises(TypeError, match="^argument 'source': "):
        Grammar.from_ebnf(3)
    with pytest.raises(TypeError):
        Grammar()


def test_none_trigger_and_empty_end_tokens(vocab):
    g = Grammar.from_ebnf('root ::= "ab" "c"')
    for c in [g.compile(vocab, optimization=FAST, boundary_trigger=BoundaryTriggerDetail.NONE),
              g.compile(vocab, optimization=FAST, end_tokens=[])]:
        assert allowed(c.start()) == {0, 2, 4}


def test_token_trigger_leaves_masks_alone(vocab):
    g = Grammar.from_ebnf('root ::= "ab" "c"')
    plain, triggered = [g.compile(vocab, end_tokens=[7], optimization=FAST, boundary_trigger=trigger)
                        for trigger in (None, BoundaryTriggerDetail.TOKENS)]
    states = [plain.start(), triggered.start()]
    for token in (2, 3, 7):
        assert allowed(states[0], 8) == allowed(states[1], 8)
        for state in states:
            state.commit_token(token)


def accepts(constraint, text):
    state = constraint.start()
    try:
        state.commit_bytes(text)
    except ValueError:
        return False
    return state.is_accepting()


BYTES_VOCAB = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(32, 127)})

LANGUAGES = [
    (Grammar.from_ebnf, 'root ::= "a" ("b" | "c")* "d"', [b"ad", b"abcbd"], [b"a", b"abx", b"", b"dd"]),
    (Grammar.from_ebnf, 'root ::= [0-9]+ ("." [0-9]+)?', [b"12", b"3.14"], [b".5", b"1.", b"a"]),
    (Grammar.from_lark, 'start: "(" start ")" | "x"', [b"x", b"((x))"], [b"(x", b"()", b"xx"]),
    (Grammar.from_lark, 'start: WORD ("," WORD)*\nWORD: /[a-z]+/', [b"ab", b"ab,c"], [b",", b"ab,", b"A"]),
    (Grammar.from_qlor, 'start s; nt s ::= "yes" | "no";', [b"yes", b"no"], [b"ye", b"yesno"]),
]


@pytest.mark.parametrize("make, source, good, bad", LANGUAGES)
def test_languages(make, source, good, bad):
    c = make(source).compile(BYTES_VOCAB, optimization=FAST)
    for text in good:
        assert accepts(c, text), text
    for text in bad:
        assert not accepts(c, text), text


@pytest.mark.parametrize(
    "make, source",
    [(Grammar.from_ebnf, 'root ::= "a'), (Grammar.from_lark, "start: (("), (Grammar.from_qlor, "root ::= ;;")],
)
def test_parse_errors(make, source):
    with pytest.raises(ValueError, match="^Grammar parse error"):
        make(source).compile(BYTES_VOCAB, optimization=FAST)


def brute_force(state, vocab_items, end_tokens):
    return tokens_allowed_by_commit(state, [token for token, _ in vocab_items], end_tokens)


def random_grammar(rng):
    """An EBNF grammar and the same language as a Python regex."""
    def expr(depth):
        kind = rng.randrange(4 if depth < 3 else 1)
        if kind == 0:
            text = "".join(rng.choice("abc") for _ in range(rng.randint(1, 2)))
            return '"' + text + '"', text
        if kind == 1:
            (g1, r1), (g2, r2) = expr(depth + 1), expr(depth + 1)
            return f"({g1} | {g2})", f"(?:{r1}|{r2})"
        if kind == 2:
            (g1, r1), (g2, r2) = expr(depth + 1), expr(depth + 1)
            return f"{g1} {g2}", f"{r1}{r2}"
        g, r = expr(depth + 1)
        quantifier = rng.choice("*+?")
        return f"({g}){quantifier}", f"(?:{r}){quantifier}"
    grammar, regex = expr(0)
    return "root ::= " + grammar, re.compile(regex)


# Tokens for walks over the random grammars' languages.
RANDOM_ITEMS = [(0, b"a"), (1, b"b"), (2, b"c"), (3, b"ab"), (4, b"bc"), (5, b"ca"), (6, b"abc"), (7, b"aa")]


def test_masks_match_brute_force_on_random_grammars():
    rng = random.Random(19)
    items = RANDOM_ITEMS
    vocab = Vocab.from_id_to_bytes(dict(items))
    for _ in range(25):
        source, _ = random_grammar(rng)
        c = Grammar.from_ebnf(source).compile(vocab, end_tokens=[9], optimization=FAST)
        state = c.start()
        for _ in range(6):
            expected = brute_force(state, items, [9])
            assert allowed(state) == expected, source
            body = sorted(expected - {9})
            if not body:
                break
            state.commit_token(rng.choice(body))


def test_random_grammar_languages_match_a_regex():
    rng = random.Random(23)
    texts = [b"".join(p) for n in range(6) for p in itertools.product([b"a", b"b", b"c"], repeat=n)]
    for _ in range(40):
        source, regex = random_grammar(rng)
        c = Grammar.from_ebnf(source).compile(BYTES_VOCAB, optimization=FAST)
        for text in texts:
            assert accepts(c, text) == bool(regex.fullmatch(text.decode())), (source, text)


@pytest.mark.parametrize("end_tokens", [None, [3]])
def test_forced_stops_at_its_bound_on_an_endless_chain(end_tokens):
    # "b" ends the language's texts, but no token spells it: only "a" goes on.
    vocab = Vocab.from_id_to_bytes({0: b"a"})
    c = Grammar.from_lark('start: "a" start | "b"').compile(vocab, end_tokens=end_tokens, optimization=FAST)
    state = c.start()
    assert state.forced() == [0] * 10000
    assert state.mask().tolist() == [True] + [False] * (3 if end_tokens else 0)


END_REFUSED = "Constraint state error: commit rejected: end token {} is allowed only where the text is complete"


@pytest.mark.parametrize("road", [Optimization.AUTO, FAST, Optimization.BALANCED])
@pytest.mark.parametrize(
    "items, source, end, forced, tail",
    [
        # Only bytes spell the last "a": no token is left after "b".
        ({0: b"a", 1: b"b"}, 'root ::= "b" "a"', 0, [1], b"a"),
        ({0: b"a", 1: b"a"}, 'root ::= "aa"', 0, [1, 1], b""),
        ({0: b"a", 1: b"b", 2: b"a", 3: b"ab"}, 'root ::= "aab"', 3, [0, 0, 1], b""),
        ({0: b"a", 1: b"b"}, 'root ::= "aab"', 7, [0, 0, 1], b""),
    ],
)
def test_end_token_that_is_also_a_body_token(road, items, source, end, forced, tail):
    # The end token wins the id: offered only where the state accepts, never
    # proposed by forced, and refused before acceptance with the state left
    # as it was.
    state = Grammar.from_ebnf(source).compile(Vocab.from_id_to_bytes(items), end_tokens=[end],
                                              optimization=road).start()
    assert state.forced() == forced
    for i, token in enumerate(forced):
        mask = allowed(state)
        assert token in mask and end not in mask, i
        with pytest.raises(ValueError) as info:
            state.commit_token(end)
        assert str(info.value) == END_REFUSED.format(end)
        assert not state.is_rejected() and allowed(state) == mask and state.forced() == forced[i:]
        state.commit_token(token)
    if tail:
        assert allowed(state) == set() and state.forced() == []
        state.commit_bytes(tail)
    assert state.is_accepting() and allowed(state) == {end} and state.forced() == []
    state.commit_token(end)
    assert allowed(state) == set()


def test_acceptance_of_a_deep_right_recursive_stack():
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
    c = Grammar.from_lark('start: "a" start | "b"').compile(vocab, end_tokens=[5], optimization=FAST)
    state = c.start()
    for _ in range(3000):
        state.commit_token(0)
    assert not state.is_accepting() and allowed(state) == {0, 1}
    state.commit_token(1)
    assert state.is_accepting() and allowed(state) == {5}


def test_acceptance_remembered_between_commits_matches_a_fresh_clone():
    # Clones start without remembered end-of-input answers: the state's own
    # answers, carried over from earlier checks, must equal theirs.
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"ab"})
    c = Grammar.from_lark('start: "a" start | "a" | "b" start "c" | "b" "c"').compile(
        vocab, end_tokens=[5], optimization=FAST)
    rng = random.Random(4)
    for _ in range(20):
        state = c.start()
        for _ in range(300):
            choices = [t for t in range(4) if state.mask()[t]]
            if not choices:
                break
            deeper = [t for t in choices if t in (0, 1)]  # keep the stack growing mostly
            state.commit_token(rng.choice(deeper if deeper and rng.random() < 0.97 else choices))
            assert state.is_accepting() == state.clone().is_accepting()
            assert state.mask()[5] == state.is_accepting()


@pytest.mark.parametrize(
    "make, source",
    [
        (Grammar.from_lark, "start: /b*c/"),
        (Grammar.from_ebnf, 'root ::= A\nA ::= "b"* "c"'),
        (Grammar.from_qlor, 'start s; t s ::= "b"* "c";'),
    ],
)
def test_lone_terminal_looping_to_its_start(make, source):
    # The lexeme "c" ends the text: a following "b" must not start over.
    c = make(source).compile(BYTES_VOCAB, optimization=FAST)
    for text, accepted in [(b"c", True), (b"bbc", True), (b"cb", False), (b"bcb", False), (b"b", False)]:
        assert accepts(c, text) == accepted, text


def test_forced_stops_where_an_end_token_is_also_allowed():
    vocab = Vocab.from_id_to_bytes({0: b"x", 1: b"y"})
    with_end = Grammar.from_ebnf('root ::= "x" "y"*').compile(vocab, end_tokens=[2], optimization=FAST)
    assert with_end.start().forced() == [0]


class Index:
    """An integer whose conversion first runs `call`."""

    def __init__(self, call, value=0):
        self.call, self.value = call, value

    def __index__(self):
        self.call()
        return self.value


# An argument's conversion that calls back into the state it is passed to
# meets the state's borrow: the inner call is refused, its error ends the
# outer call, and the state is left as it was.
@pytest.mark.parametrize("dynamic", [False, True])
@pytest.mark.parametrize(
    "outer, inner, error, text",
    [
        (lambda s, i: s.commit_token(i), lambda s: s.mask(), RuntimeError, "Already mutably borrowed"),
        (lambda s, i: s.commit_token(i), lambda s: s.commit_token(0), RuntimeError, "Already borrowed"),
        (lambda s, i: s.commit_token(i), lambda s: s.forced(), RuntimeError, "Already mutably borrowed"),
        (lambda s, i: s.mask(i), lambda s: s.commit_token(0), RuntimeError, "Already borrowed"),
        (lambda s, i: s.mask(i), lambda s: s.commit_bytes(b"a"), RuntimeError, "Already borrowed"),
    ],
)
def test_reentrant_arguments_leave_the_state(abc, vocab, dynamic, outer, inner, error, text):
    constraint = quenlor.DynamicConstraint.from_ebnf('root ::= "ab" "c"', vocab) if dynamic else abc
    state = constraint.start()
    state.commit_token(0)
    before = allowed(state)
    with pytest.raises(error, match=text):
        outer(state, Index(lambda: inner(state), 64))
    assert allowed(state) == before == {1} and not state.is_rejected()
    # A conversion that swallows its refusal converts; only the outer call runs.
    def swallow():
        with pytest.raises(RuntimeError):
            state.commit_token(1)
    state.commit_token(Index(swallow, 1))
    assert allowed(state) == {3}
