"""Static compiles against the dynamic engine: `compile(v)` with default
options (AUTO) and FAST_RUNTIME give, at every prefix of accepted texts, on
random walks and against the brute-force reference, the masks,
`is_accepting`, `forced` and commit errors of FAST_BUILD, with and without end
tokens; on the language table of the front ends, random grammars and the JSON
Schema rows; under the compile switches (child interpreters) and from two
threads at once. The refusals that need no compile run as well."""

import json
import os
import random
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import test_dynamic
import test_end_to_end
import test_json_schema
import test_json_schema_combinators
import test_json_schema_objects
import test_json_schema_strings
import test_languages
from quenlor import BoundaryTriggerDetail, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

FAST = Optimization.FAST_BUILD
# Default options take AUTO; FAST_RUNTIME must agree with it everywhere.
STATIC_ROADS = [{}, {"optimization": Optimization.FAST_RUNTIME}]


def compile_all(grammar, vocab, **options):
    """The FAST_BUILD constraint and one constraint per static road."""
    fast = grammar.compile(vocab, optimization=FAST, **options)
    return fast, [grammar.compile(vocab, **road, **options) for road in STATIC_ROADS]


def observe(state):
    return set(np.flatnonzero(state.mask()).tolist()), state.is_accepting(), state.forced()


def commit_outcome(state, token):
    probe = state.clone()
    try:
        probe.commit_token(token)
    except ValueError as e:
        return str(e)
    return observe(probe)


class Walk:
    """One state per constraint, advanced together and compared at each step."""

    def __init__(self, fast, statics, token_ids, end_tokens):
        self.states = [fast.start()] + [c.start() for c in statics]
        self.token_ids, self.end_tokens = token_ids, end_tokens

    def check(self, where, brute=False, probes=True):
        expected = observe(self.states[0])
        for state in self.states[1:]:
            assert observe(state) == expected, where
        if brute:
            allowed = tokens_allowed_by_commit(self.states[1], self.token_ids, self.end_tokens)
            assert expected[0] == allowed, where
        # A refused token fails with the same text; an allowed one leads on
        # alike (on every state that can be cloned: a dynamic constraint's
        # cannot).
        refused = [t for t in self.token_ids if t not in expected[0]][:1]
        allowed = sorted(expected[0] - set(self.end_tokens))[:1]
        for token in (refused + allowed) if probes else []:
            outcome = commit_outcome(self.states[0], token)
            for state in self.states[1:]:
                if hasattr(state, "clone"):
                    assert commit_outcome(state, token) == outcome, (where, token)
        return expected

    def commit_bytes(self, data):
        for state in self.states:
            state.commit_bytes(data)

    def commit_token(self, token):
        for state in self.states:
            state.commit_token(token)


def compare(fast, statics, texts, token_ids, end_tokens, seed, walks=2, steps=8):
    for text in texts:
        walk = Walk(fast, statics, token_ids, end_tokens)
        for i in range(len(text) + 1):
            walk.check((text, i), brute=i in (0, len(text)))
            if i < len(text):
                walk.commit_bytes(text[i:i + 1])
    rng = random.Random(seed)
    for _ in range(walks):
        walk = Walk(fast, statics, token_ids, end_tokens)
        for step in range(steps):
            allowed, _, _ = walk.check(("walk", step), brute=True)
            body = sorted(allowed - set(end_tokens))
            if not body:
                break
            walk.commit_token(rng.choice(body))


LANGUAGE_IDS = [case[0] for case in test_languages.LANGUAGES]
TOKEN_IDS = [token for token, _ in test_languages.ITEMS]


@pytest.mark.parametrize("end_tokens", [[], [test_languages.END]], ids=["no-end", "end"])
@pytest.mark.parametrize("case", range(len(LANGUAGE_IDS)), ids=LANGUAGE_IDS)
def test_language_table(case, end_tokens):
    _, make, source, good, _ = test_languages.LANGUAGES[case]
    fast, statics = compile_all(make(source), test_languages.VOCAB, end_tokens=end_tokens)
    compare(fast, statics, good, TOKEN_IDS, end_tokens, source)


RANDOM_ITEMS = [(0, b"a"), (1, b"b"), (2, b"c"), (3, b"ab"), (4, b"bc"), (5, b"ca"), (6, b"abc"), (7, b"aa"),
                (8, b"x"), (9, b"ax")]
RANDOM_VOCAB = Vocab.from_id_to_bytes(dict(RANDOM_ITEMS))


def random_sources(count):
    rng = random.Random(76)
    return [test_end_to_end.random_grammar(rng)[0] for _ in range(count)] + [test_dynamic.random_union_source(rng) for _ in range(count)]


@pytest.mark.parametrize("end_tokens", [[], [12]], ids=["no-end", "end"])
@pytest.mark.parametrize("index", range(0, 40, 8))
def test_random_grammars(index, end_tokens):
    for source in random_sources(20)[index:index + 8]:
        fast, statics = compile_all(Grammar.from_ebnf(source), RANDOM_VOCAB, end_tokens=end_tokens)
        compare(fast, statics, [], [t for t, _ in RANDOM_ITEMS], end_tokens, source, walks=3, steps=6)


def schema_rows():
    """(id, schema, accepted texts, pieces) of the JSON Schema mask tests."""
    rows = []
    for module, masked in [(test_json_schema, test_json_schema.MASKED),
                           (test_json_schema_objects, test_json_schema_objects.MASKED),
                           (test_json_schema_strings, test_json_schema_strings.MASKED),
                           (test_json_schema_combinators,
                            [row for row in test_json_schema_combinators.TABLE if isinstance(row[1], list)])]:
        name = module.__name__.removeprefix("test_")
        rows += [(f"{name}-{i}", row[0], row[1] or [""], module.PIECES) for i, row in enumerate(masked)]
    return rows


SCHEMA_ROWS = schema_rows()


@pytest.mark.parametrize("row", range(len(SCHEMA_ROWS)), ids=[row[0] for row in SCHEMA_ROWS])
def test_json_schema_rows(row):
    _, schema, good, pieces = SCHEMA_ROWS[row]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    end = len(pieces)
    fast, statics = compile_all(Grammar.from_json_schema(schema), vocab, end_tokens=[end])
    compare(fast, statics, [text.encode() for text in good], list(range(end)), [end], json.dumps(schema), walks=1)


# Left recursion through unit cycles: the static normalization once lost the
# sentences behind the cycle (after "c", "cc..." of the first grammar was
# refused) or, on the empty language of the last one, never finished.
LEFT_CYCLES = [
    ('root ::= t "b" | r\nr ::= "c" | root\nt ::= t "c" | root', [b"c", b"ccb", b"cbcccb"]),
    ('root ::= r "b" "a" | t\nr ::= r "c" | root\nt ::= "b" | root', [b"b", b"bcba", b"bbacba"]),
    ('root ::= root root | "" | r "b"\nr ::= "c" | "" | root', [b"cbcbcb", b"bcbcb", b"bbcb"]),
    ('root ::= root root | r\nr ::= "" | "b" | root "x"', [b"bbb", b"bxb", b"xbx"]),
    ('root ::= root root "a" | r r | r\nr ::= root', []),
]


@pytest.mark.parametrize("case", range(len(LEFT_CYCLES)))
def test_left_recursion_through_unit_cycles(monkeypatch, case):
    source, texts = LEFT_CYCLES[case]
    # The fourth grammar's template programs hold 10.3 million edges, past
    # what a load accepts: raised, the static roads compile it to compare.
    monkeypatch.setenv("QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES", "16000000")
    fast, statics = compile_all(Grammar.from_ebnf(source), RANDOM_VOCAB, end_tokens=[12])
    compare(fast, statics, texts, [t for t, _ in RANDOM_ITEMS], [12], source, walks=3, steps=6)


def test_right_end_inlining_stops_at_the_symbol_limit():
    # R -> R R lengthens R's rules with every inlining; the limit is read
    # once per process, hence the child.
    child = textwrap.dedent("""
        from quenlor import Grammar, Vocab
        try:
            Grammar.from_qlor('qlor 1; start s; nt s = r | "a"; nt r = s | r r;').compile(
                Vocab.from_id_to_bytes({0: b"a"}))
        except ValueError as e:
            print(e)
    """)
    env = dict(os.environ, QUENLOR_GRAMMAR_NORMALIZE_MAX_SYMBOLS="100000")
    # The static fuzz module lowers the rule cap for the whole session; the
    # symbol limit must be the one that stops this child.
    env.pop("QUENLOR_GRAMMAR_NORMALIZE_MAX_RULES", None)
    result = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=120)
    assert result.stdout.startswith("Compilation error: resource limit exceeded: grammar normalization grew the "
                                    "grammar to "), result.stdout + result.stderr
    # AUTO keeps a limit the caller set and names the road that compiles the grammar.
    assert result.stdout.rstrip().endswith("above the limit 100000 (QUENLOR_GRAMMAR_NORMALIZE_MAX_SYMBOLS); compile "
                                           "with Optimization.FAST_BUILD")


# A few grammars of every kind, compiled in a child interpreter under one
# switch setting: AUTO against FAST_BUILD at every prefix of accepted texts.
CHECK = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(32, 127)} | {200: b"ab", 201: b'{"'})
    cases = json.loads(sys.argv[1])
    def observe(state):
        return sorted(np.flatnonzero(state.mask()).tolist()), state.is_accepting(), state.forced()
    for kind, source, texts in cases:
        make = getattr(Grammar, "from_" + kind)
        fast = make(source).compile(vocab, end_tokens=[300], optimization=Optimization.FAST_BUILD)
        auto = make(source).compile(vocab, end_tokens=[300])
        for text in texts:
            a, b = fast.start(), auto.start()
            for i in range(len(text) + 1):
                assert observe(a) == observe(b), (source, text, i)
                if i < len(text):
                    a.commit_bytes(text[i:i + 1].encode())
                    b.commit_bytes(text[i:i + 1].encode())
    print("ok")
    """
)
CHECK_CASES = [
    ("ebnf", 'root ::= ("(" root ")")*', ["", "(())()"]),
    ("ebnf", 'root ::= NUM ("," NUM)*\nNUM ::= [0-9]+', ["12,3"]),
    ("lark", 'start: WORD ("," WORD)*\nWORD: /[a-z]+/\n%ignore " "', ["ab, c"]),
    ("qlor", 't ID ::= [a-z]+ - "if"; start s; nt s ::= ID "=" ID;', ["ab=c", "iff=x"]),
    ("json_schema", json.dumps({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}),
     ['{"a": 12}']),
    # A giant bounded-code terminal: the static roads run it on a virtual tokenizer.
    ("qlor", 'start s; t X ::= /"[a-z@.]{0,5000}"/ & /"[a-z]+@[a-z]+"/; nt s ::= X;', ['"ab@cd"']),
]
SWITCHES = [{"QUENLOR_DWA_PM_MODE": str(mode)} for mode in range(7)] + [
    {"QUENLOR_DISABLE_MACRO_PARALLELISM": "1"},
    {"QUENLOR_TERMINAL_COLORING": "1"},
    {"QUENLOR_TERMINAL_COLORING": "0"},
    {"QUENLOR_COMPILE_THREADS": "1"},
    {"QUENLOR_REUSE_COMPILE_FLAT_TRANSITIONS": "0"},
    {"QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1"},
    {"QUENLOR_STRICT_STATIC_TRAP_DYNAMIC": "1"},
    {"QUENLOR_PM_VOCAB_EQUIV": "1", "QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1"},
]


@pytest.mark.parametrize("switches", SWITCHES, ids=[" ".join(f"{k}={v}" for k, v in s.items()) for s in SWITCHES])
def test_switch_runs(switches):
    env = dict(os.environ, **switches)
    run = subprocess.run([sys.executable, "-c", CHECK, json.dumps(CHECK_CASES)], env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr[-2000:]


def test_pm_vocab_equivalence_takes_the_driver_on_epsilon_free_tokenizers():
    env = dict(os.environ, QUENLOR_PM_VOCAB_EQUIV="1", QUENLOR_PROFILE_COMPILE_SUMMARY="1")
    run = subprocess.run([sys.executable, "-c", CHECK, json.dumps(CHECK_CASES[:2])], env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr[-2000:]
    pm = [line for line in run.stderr.splitlines() if "[pm_vocab_equiv]" in line]
    assert pm and all(" mode=fast " in line for line in pm), run.stderr[-2000:]
    assert "[quenlor/profile][vocab_equiv] strings=" in run.stderr


# The mask tests of this file and the static fuzz once more in a child
# interpreter (the equivalence check is read once per process): every static
# mask is checked against the dynamic engine, and any other dynamic fill of a
# static constraint stops. One child per module, so that the suite's workers
# share them out.
@pytest.mark.parametrize("module", ["test_static_compiles.py", "test_static_fuzz.py"])
def test_mask_tests_under_the_equivalence_check_and_the_strict_trap(module):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE="1", QUENLOR_STRICT_STATIC_TRAP_DYNAMIC="1",
               STATIC_FUZZ_CASES="40")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", module, "-k",
                          "language_table or json_schema_rows or on_random_grammars"],
                         cwd=here, env=env, capture_output=True, text=True)
    assert run.returncode == 0 and " passed" in run.stdout, run.stdout[-3000:] + run.stderr[-2000:]


def test_two_threads_compile_what_sequential_compiles_give():
    sources = [test_languages.LANGUAGES[i][1:3] for i in (17, 35, 60, 80)]
    sequential = [make(source).compile(test_languages.VOCAB) for make, source in sources]
    results, failures = [None] * len(sources), []

    def work(i):
        try:
            make, source = sources[i]
            results[i] = make(source).compile(test_languages.VOCAB)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
    for start in (0, 2):
        threads = [threading.Thread(target=work, args=(i,)) for i in (start, start + 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if failures:
        raise failures[0]
    for i, (alone, together) in enumerate(zip(sequential, results)):
        good = test_languages.LANGUAGES[(17, 35, 60, 80)[i]][3]
        compare(alone, [together], good, TOKEN_IDS, [], i, walks=1)


BALANCED_PARENS = Grammar.from_ebnf('root ::= ("(" root ")")*')
PAREN_VOCAB = Vocab.from_id_to_bytes({0: b"(", 1: b")", 2: b"()"})


def test_end_tokens_and_triggers_after_the_compile():
    with pytest.raises(ValueError, match=r"^Compilation error: duplicate end-token ID$"):
        BALANCED_PARENS.compile(PAREN_VOCAB, end_tokens=[5, 5])
    fast = BALANCED_PARENS.compile(PAREN_VOCAB, end_tokens=[5], optimization=FAST)
    for trigger in (BoundaryTriggerDetail.NONE, BoundaryTriggerDetail.TOKENS, BoundaryTriggerDetail.EXACT):
        static = BALANCED_PARENS.compile(PAREN_VOCAB, end_tokens=[5], boundary_trigger=trigger)
        compare(fast, [static], [b"(())()"], [0, 1, 2], [5], 3)


# Refusals made before anything compiles.
REFUSALS = [
    (Grammar.from_qlor("qlor 1; start s; extern grammar y; extern grammar x; nt s = x y;"),
     'Compilation error: external grammar "x" is unbound; compile_unlinked() if a reusable pre-link artifact is '
     "intended"),
    (Grammar.from_qlor("qlor 1; start s; extern token t; nt s = t;"),
     'Compilation error: QLOR declares external token "t", but no exact-token binding was supplied'),
    (Grammar.from_json_schema("{"), "Grammar parse error: invalid JSON: "),
    (Grammar.from_json_schema({"contains": {}}), 'Grammar parse error: #: Unimplemented keys: ["contains"]'),
]


@pytest.mark.parametrize("road", STATIC_ROADS, ids=["default", "FAST_RUNTIME"])
@pytest.mark.parametrize("grammar, message", REFUSALS)
def test_refusals_before_the_compile(grammar, message, road):
    with pytest.raises(ValueError) as raised:
        grammar.compile(PAREN_VOCAB, end_tokens=[5, 5], **road)
    assert str(raised.value).startswith(message)


def test_bound_externals_compile_on_every_road():
    bound = Grammar.from_qlor('qlor 1; start s; extern grammar x; nt s = x "b";').bind(
        "x", Grammar.from_ebnf('root ::= "a"'))
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab"})
    for road in ("FAST_BUILD", "AUTO", "FAST_RUNTIME", "BALANCED"):
        state = bound.compile(vocab, optimization=getattr(Optimization, road)).start()
        assert state.mask(3).nonzero()[0].tolist() == [0, 2], road
        state.commit_token(2)
        assert state.is_accepting(), road


@pytest.mark.parametrize("limit, fits", [("61", True), ("60", False)])
def test_parser_templates_stop_at_their_transition_bound(monkeypatch, limit, fits):
    # This grammar's largest template determinizes to 61 transitions.
    monkeypatch.setenv("QUENLOR_PARSER_TEMPLATE_MAX_TRANSITIONS", limit)
    grammar = Grammar.from_ebnf('root ::= root root root | "a" | "ab"')
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
    if fits:
        grammar.compile(vocab)
        return
    with pytest.raises(ValueError, match=r"^Compilation error: resource limit exceeded: parser template "
                                         r"determinization: the DFA would exceed 60 transitions \(raise "
                                         r"QUENLOR_PARSER_TEMPLATE_MAX_TRANSITIONS to allow more\); compile with "
                                         r"Optimization.FAST_BUILD$"):
        grammar.compile(vocab)


def test_an_ambiguous_grammar_is_refused_before_its_templates_fill_memory():
    # Its templates reach millions of transitions over the table's states, and
    # copies of them made the parser automaton grow past 15 GB; the default
    # bound refuses it within a second. FAST_BUILD does not build templates,
    # and AUTO serves the grammar on its road.
    grammar = Grammar.from_ebnf('root ::= "a" root root | r | "a" "c"\nr ::= root "b" | "" | r r')
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"ab", 4: b"ca"})
    with pytest.raises(ValueError, match=r"^Compilation error: resource limit exceeded: parser template "
                                         r"determinization: the DFA would exceed 1000000 transitions"):
        grammar.compile(vocab, optimization=Optimization.FAST_RUNTIME)
    auto_constraint, fast_constraint = grammar.compile(vocab), grammar.compile(vocab, optimization=FAST)
    for text in (b"", b"a", b"ab", b"aab"):
        auto, fast = auto_constraint.start(), fast_constraint.start()
        auto.commit_bytes(text)
        fast.commit_bytes(text)
        assert auto.mask().tolist() == fast.mask().tolist(), text
    state = grammar.compile(vocab, optimization=FAST).start()
    for token in (0, 2):
        state.commit_token(token)
    assert state.is_accepting()


def test_the_parser_automaton_stops_at_its_transition_bound(monkeypatch):
    # A few thousand parser DWA states over a large stack alphabet can hold
    # tens of millions of edges long before the state bound is near.
    monkeypatch.setenv("QUENLOR_PARSER_DWA_MAX_TRANSITIONS", "4")
    grammar = Grammar.from_ebnf('root ::= root root root | "a" | "ab"')
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
    with pytest.raises(ValueError, match=r"^Compilation error: resource limit exceeded: parser DWA "
                                         r"(fallback )?determinization exceeded 4 transitions "
                                         r"\(QUENLOR_PARSER_DWA_MAX_TRANSITIONS\); compile with "
                                         r"Optimization.FAST_BUILD$"):
        grammar.compile(vocab)
    grammar.compile(vocab, optimization=FAST)


@pytest.mark.parametrize("variable, text", [
    ("QUENLOR_DETERMINIZE_MAX_STATES", "the DFA would exceed 16 states"),
    ("QUENLOR_TEMPLATE_SPECIALIZE_MAX_ENTRIES", "the DFA's transitions and subset members would exceed 16"),
])
def test_parser_templates_stop_at_their_bounds(monkeypatch, variable, text):
    # Making a parser template read its defaults as fallbacks is a subset
    # construction, bounded in states and in stored entries.
    monkeypatch.setenv(variable, "16")
    grammar = Grammar.from_ebnf('root ::= root root root | "a" | "ab"')
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
    with pytest.raises(ValueError) as raised:
        grammar.compile(vocab)
    assert str(raised.value) == (f"Compilation error: resource limit exceeded: template DEFAULT specialization: "
                                 f"{text} (raise {variable} to allow more); compile with Optimization.FAST_BUILD")
    grammar.compile(vocab, optimization=FAST)
