"""`_internal.ParserProgram`: parsers given as POP/READ/PUSH stack templates in
JSON, their reading and validation, their compile errors, and their meaning:
on random walks masks, acceptance, forced tokens and commit errors equal a
brute-force reference of the stack semantics on every road."""
import json
import os
import random
import subprocess
import threading

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab, _internal
import test_languages
from reference import tokens_allowed_by_commit

ParserProgram = _internal.ParserProgram
ROADS = [Optimization.BALANCED, Optimization.AUTO, Optimization.FAST_RUNTIME]


# ---- Definitions -------------------------------------------------------------

def dfa(states, start=0):
    """states: [(accepting, [(label, target), ...]), ...]; a label is a symbol or "Default"."""
    return {"start": start, "states": [
        {"accepting": acc, "transitions": [
            {"label": "Default" if label == "Default" else {"Symbol": label}, "target": target}
            for label, target in moves]}
        for acc, moves in states]}


def template(pop=None, read=None, push=None, pop_to_read=(), pop_to_push=(), read_to_push=()):
    return {"pop": dfa(pop or [(False, [])]), "read": dfa(read or [(False, [])]),
            "push": dfa(push or [(False, [])]), "pop_to_read": list(pop_to_read),
            "pop_to_push": list(pop_to_push), "read_to_push": list(read_to_push)}


IDENTITY = template(pop=[(True, [])])


def pushes(symbol):
    return template(push=[(False, [(symbol, 1)]), (True, [])], pop_to_push=[0])


def pops(symbol):
    return template(pop=[(False, [(symbol, 1)]), (True, [])])


def reads(symbol):
    return template(read=[(False, [(symbol, 1)]), (True, [])], pop_to_read=[0])


def pops_any_but(symbol):
    # A dead explicit edge beside the catch-all: pops any symbol except `symbol`.
    return template(pop=[(False, [(symbol, 1), ("Default", 2)]), (False, []), (True, [])])


def program(count, terminals, completion=None):
    return {"stack_symbol_count": count, "terminals": terminals, "completion": completion or pops(0)}


BRACKETS = program(2, [pushes(1), pops(1), IDENTITY])
BRACKET_PATTERNS = [b"(", b")", "[a-z]+"]
# Two bracket kinds, "," only directly inside "(", "!" closes any open bracket.
THREE = program(3, [pushes(1), pushes(2), pops(1), pops(2), reads(1), pops_any_but(0), IDENTITY])
THREE_PATTERNS = [b"(", b"[", b")", b"]", b",", b"!", "[a-z]+"]
IDENTITIES = program(1, [IDENTITY, IDENTITY], completion=IDENTITY)
IDENTITY_PATTERNS = ["[a-z]+", b"("]


# ---- Brute-force stack semantics -------------------------------------------------

def run_template(t, stack):
    """The stacks (tuples, bottom first) after template `t` ran on `stack`."""
    out = set()
    phases = {"pop": t["pop"], "read": t["read"], "push": t["push"]}
    links = {"pop": [("read", t["pop_to_read"]), ("push", t["pop_to_push"])], "read": [("push", t["read_to_push"])],
             "push": []}
    todo = [("pop", t["pop"]["start"], stack)]
    while todo:
        phase, index, st = todo.pop()
        state = phases[phase]["states"][index]
        if state["accepting"]:
            out.add(st)
        explicit = {m["label"]["Symbol"] for m in state["transitions"] if m["label"] != "Default"}
        for move in state["transitions"]:
            label, target = move["label"], move["target"]
            if phase == "push":
                todo.append((phase, target, st + (label["Symbol"],)))
            elif not st:
                continue
            elif label == "Default":
                if st[-1] not in explicit:
                    todo.append((phase, target, st[:-1]))
            elif st[-1] == label["Symbol"]:
                todo.append((phase, target, st[:-1] if phase == "pop" else st))
        for later, table in links[phase]:
            if index < len(table) and table[index] is not None:
                todo.append((later, table[index], st))
    return out


def lex(data, singles):
    """Terminals of `data`: one per single-byte terminal, a letter run for the
    word terminal (its splits leave the stack alone); None for a foreign byte.
    The second value says whether the text ends inside a word."""
    out, i = [], 0
    while i < len(data):
        b = data[i:i + 1]
        if b in singles:
            out.append(singles[b])
            i += 1
        elif b.isalpha() and b.islower():
            while i < len(data) and data[i:i + 1].isalpha() and data[i:i + 1].islower():
                i += 1
            out.append("word")
        else:
            return None, False
    return out, bool(data) and data[-1:].isalpha()


def stacks_after(definition, terminals, word):
    stacks = {(0,)}
    for t in terminals:
        template_ = definition["terminals"][word if t == "word" else t]
        stacks = set().union(*(run_template(template_, s) for s in stacks)) if stacks else set()
    return stacks


class Reference:
    def __init__(self, definition, patterns):
        self.definition = definition
        self.word = next(i for i, p in enumerate(patterns) if isinstance(p, str))
        self.singles = {p: i for i, p in enumerate(patterns) if isinstance(p, bytes)}

    def live(self, data):
        terminals, _ = lex(data, self.singles)
        return terminals is not None and bool(stacks_after(self.definition, terminals, self.word))

    def accepting(self, data):
        terminals, _ = lex(data, self.singles)
        if terminals is None:
            return False
        stacks = stacks_after(self.definition, terminals, self.word)
        return any(run_template(self.definition["completion"], s) for s in stacks)


# ---- Construction ---------------------------------------------------------------

def test_dict_and_its_json_text_give_equal_programs():
    vocab = Vocab.from_id_to_bytes({0: b"(", 1: b")", 2: b"ab"})
    masks = []
    for definition in (BRACKETS, json.dumps(BRACKETS)):
        p = ParserProgram(definition)
        assert p.terminal_count == 3
        s = p.compile(vocab, BRACKET_PATTERNS).start()
        row = [s.mask().tolist()]
        for token in (0, 2, 1):
            s.commit_token(token)
            row.append(s.mask().tolist())
        masks.append(row)
    assert masks[0] == masks[1]
    assert ParserProgram.__module__ == "quenlor._internal"
    assert "POP/READ/PUSH phase graphs" in ParserProgram.__doc__


def test_text_size_limit_is_checked_before_reading():
    text = json.dumps(BRACKETS)
    exact = text + " " * ((64 << 20) - len(text))
    assert len(exact.encode()) == 64 << 20
    assert ParserProgram(exact).terminal_count == 3
    with pytest.raises(ValueError, match="^parser definition exceeds the 64 MiB JSON input limit$"):
        ParserProgram(exact + " ")
    # Past the limit nothing is read: even a broken text gets the limit message.
    with pytest.raises(ValueError, match="64 MiB JSON input limit"):
        ParserProgram("[" * ((64 << 20) + 1))


def test_record_arrays_and_default_forms():
    as_arrays = [
        2, [[[0, [[False, []]]], [0, [[False, []]]], [0, [[False, [[{"Symbol": 1}, 1]]], [True, []]]], [], [0], []],
            [[0, [[False, [["Default", 1], [{"Default": None}, 1]]], [True, []]]],
             [0, [[False, []]]], [0, [[False, []]]], [], [], []]],
        BRACKETS["completion"]]
    with pytest.raises(ValueError, match="duplicate transition label"):
        ParserProgram(as_arrays)
    as_arrays[1][1][0][1][0][1] = [["Default", 1], [{"Symbol": 0}, 1]]
    assert ParserProgram(as_arrays).terminal_count == 2


@pytest.mark.parametrize("text, message", [
    ('"Symbol"', "unit variant, expected newtype variant"),
    ('"Push"', "unknown variant `Push`, expected `Symbol` or `Default`"),
    ('{"Symbol": -1}', "invalid value: integer `-1`, expected u32"),
    ('{"Symbol": 4294967296}', "invalid value: integer `4294967296`, expected u32"),
])
def test_label_refusals_name_what_was_expected(text, message):
    definition = json.dumps(BRACKETS).replace('{"Symbol": 1}', text, 1)
    with pytest.raises(ValueError, match=message):
        ParserProgram(definition)


@pytest.mark.parametrize("text, message", [
    (json.dumps(BRACKETS) + "x", "trailing characters at line 1 column"),
    (json.dumps(BRACKETS).replace('"start": 0,', '"start": 0, "start": 0,', 1), "duplicate field `start`"),
    (json.dumps(BRACKETS).replace('"pop_to_read": [], ', "", 1), "missing field `pop_to_read`"),
    (json.dumps([2, [], IDENTITY, 0]), "invalid length 4, expected struct ParserDefinition with 3 elements"),
    (json.dumps(program(2, [[IDENTITY["pop"]]])), "invalid length 1, expected struct StackTemplate with 6 elements"),
    (json.dumps(program(2, [dict(IDENTITY, pop={"start": 0, "states": [[True]]})])),
     "invalid length 1, expected struct StackState with 2 elements"),
    (json.dumps(program(2, [dict(IDENTITY, pop=7)])), "expected struct StackDfa"),
    (json.dumps(program(2, 5)), "expected a sequence"),
    (json.dumps(program(2, [7])), "invalid type: integer `7`, expected struct StackTemplate"),
    (json.dumps(program(2, [{"label": 1}])), "missing field `pop`"),
    (json.dumps(BRACKETS).replace('{"Symbol": 1}', "[1]", 1), "expected variant identifier"),
])
def test_reader_refusals(text, message):
    with pytest.raises(ValueError, match=message):
        ParserProgram(text)


def edit(definition, change):
    copy = json.loads(json.dumps(definition))
    change(copy)
    return copy


@pytest.mark.parametrize("change, message", [
    (lambda d: d.update(stack_symbol_count=0), "stack alphabet must include initial symbol 0"),
    (lambda d: d.update(stack_symbol_count=2_147_483_646), "stack alphabet must include initial symbol 0"),
    (lambda d: d.update(stack_symbol_count=2_147_483_645),
     "template top-certificate construction exceeds 16 million symbol/terminal pairs"),
    (lambda d: d.update(stack_symbol_count=4_000_000, terminals=[IDENTITY]),
     "template admission certificate budget exceeds 256 MiB"),
    (lambda d: d["terminals"][0].update(pop_to_read=[None, None]), "POP-to-READ epsilon link is out of range"),
    (lambda d: d["terminals"][0].update(pop_to_push=[3]), "POP-to-PUSH epsilon link is out of range"),
    (lambda d: d["terminals"][0].update(read_to_push=[2]), "READ-to-PUSH epsilon link is out of range"),
    (lambda d: d["terminals"][0]["read"].update(start=1), "READ automaton has an invalid start or no states"),
    (lambda d: d["terminals"][0]["push"]["states"][0]["transitions"][0].update(target=9),
     "PUSH state 0: target out of range"),
    (lambda d: d["terminals"][1]["pop"]["states"][0]["transitions"][0].update(label={"Symbol": 2}),
     "POP state 0: stack symbol out of range"),
    (lambda d: d["terminals"][1]["pop"]["states"][0]["transitions"].append({"label": {"Symbol": 1}, "target": 0}),
     "POP state 0: duplicate transition label"),
    (lambda d: d["terminals"][0]["read"]["states"][0]["transitions"].append({"label": "Default", "target": 0}),
     "DEFAULT is only valid in POP, not READ"),
    (lambda d: d["terminals"][0]["push"]["states"][1]["transitions"].append({"label": {"Symbol": 0}, "target": 0}),
     "PUSH automaton must be acyclic"),
])
def test_validation_messages(change, message):
    with pytest.raises(ValueError, match="^Compilation error: " + message):
        ParserProgram(edit(BRACKETS, change))


def test_state_budget_covers_the_whole_definition():
    # Many small templates, in the compact array form to stay under 64 MiB
    # (the edge budget cannot be reached within that text; the C++ tests
    # reach it).
    identity = [[0, [[True, []]]], [0, [[False, []]]], [0, [[False, []]]], [], [], []]
    text = json.dumps([1, [identity] * 333_334, identity], separators=(",", ":"))
    with pytest.raises(ValueError, match="^Compilation error: template state budget exceeded$"):
        ParserProgram(text)


# ---- Compile errors --------------------------------------------------------------------

@pytest.fixture(scope="module")
def small_vocab():
    return Vocab.from_id_to_bytes({0: b"(", 1: b")", 2: b"a", 3: b"ab", 4: b"a+", 5: b"x(", 6: b"!"})


def test_pattern_count_and_kind(small_vocab):
    p = ParserProgram(BRACKETS)
    with pytest.raises(ValueError, match="^Compilation error: lexer and parser terminal counts must agree exactly$"):
        p.compile(small_vocab, BRACKET_PATTERNS[:2])
    fetched = []

    def patterns():
        for item in BRACKET_PATTERNS + [b"!", b"?"]:
            fetched.append(item)
            yield item
    with pytest.raises(ValueError, match="^too many terminal patterns for the parser definition$"):
        p.compile(small_vocab, patterns())
    assert fetched == BRACKET_PATTERNS + [b"!"]
    with pytest.raises(TypeError, match="^a terminal pattern must be bytes \\(literal\\) or str \\(regex\\)$"):
        p.compile(small_vocab, [b"(", 1, "a"])


@pytest.mark.parametrize("pattern", [b"", "a*"])
def test_nullable_patterns_are_refused(small_vocab, pattern):
    with pytest.raises(ValueError, match="^Compilation error: terminal 2: is nullable; data-only lexer terminals "
                                         "must consume bytes$"):
        ParserProgram(BRACKETS).compile(small_vocab, [b"(", b")", pattern])


def test_regex_and_literal_of_the_same_text(small_vocab):
    p = ParserProgram(BRACKETS)
    as_regex = p.compile(small_vocab, [b"(", b")", "a+"]).start()
    as_literal = p.compile(small_vocab, [b"(", b")", b"a+"]).start()
    assert as_regex.mask()[[2, 4]].tolist() == [True, False]
    assert as_literal.mask()[[2, 4]].tolist() == [True, True]
    as_regex.commit_token(2)
    as_literal.commit_token(2)
    assert as_regex.is_accepting() and not as_literal.is_accepting()


@pytest.mark.parametrize("ignored, ok", [(2, True), (0, False), (3, False), (99, False)])
def test_ignored_terminal_must_be_the_identity(small_vocab, ignored, ok):
    extra = json.loads(json.dumps(IDENTITY))
    extra["push"]["states"].append({"accepting": False, "transitions": []})
    p = ParserProgram(program(2, [pushes(1), pops(1), IDENTITY, extra]))
    patterns = BRACKET_PATTERNS + [b"x"]
    if ok:
        p.compile(small_vocab, patterns, ignore_terminal=ignored)
    else:
        with pytest.raises(ValueError, match="^Compilation error: ignored terminal must exist and use "
                                             "StackTemplate::identity\\(\\)$"):
            p.compile(small_vocab, patterns, ignore_terminal=ignored)


def test_options(small_vocab):
    p = ParserProgram(BRACKETS)
    with pytest.raises(ValueError, match="^Compilation error: FastBuild ordinary Dynamic does not accept a custom "
                                         "native parser; use Balanced$"):
        p.compile(small_vocab, BRACKET_PATTERNS, optimization=Optimization.FAST_BUILD)
    # The patterns are checked first.
    with pytest.raises(ValueError, match="is nullable"):
        p.compile(small_vocab, [b"(", b")", b""], optimization=Optimization.FAST_BUILD)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        p.compile(small_vocab, BRACKET_PATTERNS, end_tokens="ab")
    with pytest.raises(ValueError, match="^Compilation error: duplicate end-token ID$"):
        p.compile(small_vocab, BRACKET_PATTERNS, end_tokens=[7, 7])
    for road in [None] + ROADS:
        c = p.compile(small_vocab, BRACKET_PATTERNS, end_tokens=[7], optimization=road)
        assert _internal.parser_backend(c) == _internal.ParserBackend.TEMPLATE_DFA


# ---- Meaning ---------------------------------------------------------------------------

def vocab_over(alphabet, extra=()):
    words = list(alphabet) + [a + b for a in alphabet for b in alphabet] + list(extra)
    return Vocab.from_id_to_bytes({i: w.encode() for i, w in enumerate(words)}), words


def check_walks(definition, patterns, alphabet, walks, steps, seed):
    vocab, words = vocab_over(alphabet, ["#"])
    end = len(words)
    reference = Reference(definition, patterns)
    program_ = ParserProgram(definition)
    constraints = [program_.compile(vocab, patterns, end_tokens=[end], optimization=road) for road in ROADS]
    rng = random.Random(seed)
    ids = list(range(len(words)))
    for _ in range(walks):
        states = [c.start() for c in constraints]
        text = b""
        for _ in range(steps):
            expected = {i for i in ids if reference.live(text + words[i].encode())}
            accepting = reference.accepting(text)
            if accepting:
                expected.add(end)
            forced = None
            for road, state in zip(ROADS, states):
                mask = state.mask(end + 1)
                got = set(np.flatnonzero(mask).tolist())
                assert got == expected, (road, text)
                assert state.is_accepting() == accepting, (road, text)
                assert tokens_allowed_by_commit(state, ids, [end]) == expected, (road, text)
                forced = state.forced() if forced is None else forced
                assert state.forced() == forced, (road, text)
            # A refused token fails alike on every road.
            refused = [i for i in ids if i not in expected]
            if refused:
                token = rng.choice(refused)
                errors = set()
                for state in states:
                    probe = state.clone()
                    with pytest.raises(ValueError) as caught:
                        probe.commit_token(token)
                    errors.add(str(caught.value))
                assert len(errors) == 1, errors
            choices = sorted(expected - {end})
            if not choices:
                break
            token = rng.choice(choices)
            for state in states:
                state.commit_token(token)
            text += words[token].encode()


def test_brackets_meaning():
    check_walks(BRACKETS, BRACKET_PATTERNS, ["(", ")", "a", "b", "!"], walks=8, steps=20, seed=1)


def test_brackets_nest_to_depth_eight():
    vocab, words = vocab_over(["(", ")", "a"])
    constraints = [ParserProgram(BRACKETS).compile(vocab, BRACKET_PATTERNS, optimization=r) for r in ROADS]
    reference = Reference(BRACKETS, BRACKET_PATTERNS)
    for state in (c.start() for c in constraints):
        state.commit_bytes(b"((((((((a")
        assert not state.is_accepting()
        expected = {i for i, w in enumerate(words) if reference.live(b"((((((((a" + w.encode())}
        assert set(np.flatnonzero(state.mask()).tolist()) == expected
        state.commit_bytes(b"))))))))")
        assert state.is_accepting()


def test_three_symbol_stack_meaning():
    check_walks(THREE, THREE_PATTERNS, ["(", "[", ")", "]", ",", "!", "a"], walks=8, steps=16, seed=2)


def test_identity_only_meaning():
    check_walks(IDENTITIES, IDENTITY_PATTERNS, ["(", "a", "b", "?"], walks=4, steps=10, seed=3)


def test_one_program_compiled_on_two_threads():
    p = ParserProgram(THREE)
    vocabs = [vocab_over(["(", ")", "a"])[0], vocab_over(["[", "]", ",", "!"])[0]]

    def masks(c):
        s = c.start()
        return s.mask().tolist()
    sequential = [masks(p.compile(v, THREE_PATTERNS, optimization=r)) for v in vocabs for r in ROADS]
    results = {}

    def work(k, v):
        results[k] = [masks(p.compile(v, THREE_PATTERNS, optimization=r)) for r in ROADS]
    threads = [threading.Thread(target=work, args=(k, v)) for k, v in enumerate(vocabs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] + results[1] == sequential


# ---- The language table's own commit programs --------------------------------

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "dev", "src", "template_parser",
                       "grammar_program_checker")
KINDS = {"from_ebnf": "ebnf", "from_lark": "lark", "from_qlor": "qlor"}


@pytest.mark.skipif(not os.path.exists(CHECKER), reason="the C++ test programs are not built (make test builds them)")
@pytest.mark.parametrize("block", range(0, len(test_languages.LANGUAGES), 27))
def test_language_table_programs_give_the_grammars_masks(tmp_path, block):
    """Each grammar's template-parser commit programs, written as a definition
    and compiled with the grammar's terminals, give the grammar's BALANCED and
    AUTO masks at every prefix of random walks, on every program road (the
    C++ checker walks all five constraints together)."""
    tokens = [[i, t.hex()] for i, t in test_languages.ITEMS]
    checked = 0
    rows = test_languages.LANGUAGES[block:block + 27]
    for k, (name, make, source, _, _) in enumerate(rows):
        case = tmp_path / f"{k}.json"
        case.write_text(json.dumps({"kind": KINDS[make.__name__], "source": source, "tokens": tokens, "seed": k}))
        done = subprocess.run([CHECKER, str(case)], capture_output=True, text=True)
        assert done.returncode == 0, (name, done.stdout, done.stderr)
        checked += done.stdout.strip() == "checked"
    assert checked >= len(rows) - 2  # a language the static roads refuse is not a program fault
