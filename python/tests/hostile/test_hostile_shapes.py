"""Deep or long grammar shapes compile on every road (the dynamic engine's
too) with FAST_BUILD's masks, or stop with a resource-limit error that names
its variable. Each compile runs in a child process, so a crash fails the
case instead of pytest."""
import itertools
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from quenlor import Grammar, Optimization, Vocab, _internal

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent.parent.parent / "bench"))
# The free-text fields of real schemas, shared with the bench.
from bench_hostile_inputs import keywords, long_text_fields, word_counted_fields  # noqa: E402

CHILD = r"""
import json, re, resource, sys
from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
kind, source, road, prefixes, items, end_tokens = json.loads(sys.stdin.read())
# This process's own peak: ru_maxrss keeps the parent's across exec, so a
# child of a worker that had imported torch reported the worker's 880 MiB.
def peak_kib():
    return int(re.search(r"VmHWM:\s*(\d+) kB", open("/proc/self/status").read()).group(1))
# A blow-up ends as a MemoryError naming its stage, a failed case, not as the machine's memory.
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
v = Vocab.from_id_to_bytes({int(i): bytes.fromhex(b) for i, b in items.items()} if items else
                           {i: bytes([i]) for i in range(256)})
try:
    if road == "DYNAMIC":
        c = {"ebnf": DynamicConstraint.from_ebnf, "lark": DynamicConstraint.from_lark,
             "qlor": DynamicConstraint.from_qlor_grammar, "schema": DynamicConstraint.from_json_schema}[kind](source, v)
    else:
        grammar = {"ebnf": Grammar.from_ebnf, "lark": Grammar.from_lark, "qlor": Grammar.from_qlor,
                   "schema": Grammar.from_json_schema}[kind](source)
        c = grammar.compile(v, end_tokens=end_tokens, optimization=getattr(Optimization, road))
except (ValueError, MemoryError) as e:
    text = str(e) if isinstance(e, ValueError) else "MemoryError: " + str(e)
    print(json.dumps({"error": text, "peak_kib": peak_kib()}))
    sys.exit(0)
masks = []
for prefix in prefixes:
    s = c.start()
    s.commit_bytes(prefix.encode())
    masks.append([i for i, bit in enumerate(s.mask()) if bit])
print(json.dumps({"masks": masks, "peak_kib": peak_kib()}))
"""

ROADS = ["AUTO", "FAST_RUNTIME", "BALANCED"]
LIMIT = re.compile(r"resource limit exceeded: .*\bQUENLOR_[A-Z0-9_]*_MAX_[A-Z0-9_]*\b")


def optionals(n):
    return "root ::= " + " ".join(['"a"?'] * n)


# Stars of stars, or of choices holding the next star: each level's empty
# and repeated copies once multiplied the parser's stacks with the depth.
def rule(kind, body):
    return {"ebnf": "root ::= ", "lark": "start: ", "qlor": "qlor 1; start root; nt root = "}[kind] + body + (
        ";" if kind == "qlor" else "")


def stars(kind, depth, other=None):
    body = '"a"'
    for _ in range(depth):
        body = f"({body})*" if other is None else f'({body} | "{other}")*'
    return rule(kind, body)


def counted(depth, lo=2, hi=5, kind="lark", terminal=False, other=None):
    body = '"a"'
    for level in range(depth):
        # `other`: counts of every second level.
        a, b = other if other and level % 2 else (lo, hi)
        body = f"({body})~{a}..{b}" if kind == "lark" else f"({body}){{{a},{b}}}"
    if not terminal:
        return rule(kind, body)
    # The nest as a terminal rule: the lexer lays out its copies.
    return f'start: A "b"\nA: {body}\n' if kind == "lark" else f'qlor 1; start s; t A = {body}; nt s = A "b";'


# Small vocabularies of the fuzz-found cases: (id -> bytes, end tokens).
FUZZ_VOCAB = ({0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b"aa", 7: b"\xc3", 8: b"ba", 9: b"ab ",
               10: b"a)", 11: b"xx", 12: b" (", 40: b"@"}, [50])

# Every byte, with tokens that are long runs of lexemes.
def long_tokens(*tokens):
    return {**{i: bytes([i]) for i in range(256)}, **{256 + k: t for k, t in enumerate(tokens)}}, []


# A JSON string's characters, with tokens across its quotes and long runs.
STRING_VOCAB = ({0: b'"', 1: b"a", 2: b"ab", 3: b'"a', 4: b'a"', 5: b'\\"', 6: b"\xc3\xa9", 7: b"a" * 200,
                 8: b"x" * 150}, [9])


# A cycle of n rules, each "a" then the next, or "b": the same grammar in
# each text front end.
def chain(kind, n, left=False):
    nxt = [(i + 1) % n for i in range(n)]
    body = (lambda i: f'r{nxt[i]} "a" | "b"') if left else (lambda i: f'"a" r{nxt[i]} | "b"')
    if kind == "ebnf":
        return "root ::= r0\n" + "".join(f'r{i} ::= {body(i)}\n' for i in range(n))
    if kind == "lark":
        return "start: r0\n" + "".join(f'r{i}: {body(i)}\n' for i in range(n))
    return "qlor 1; start root; nt root = r0;\n" + "".join(f'nt r{i} = {body(i)};\n' for i in range(n))


def long_string(n):
    return json.dumps({"type": "string", "maxLength": n})


# Five-letter words, in a fixed order.
WORDS5 = ["".join(w) for w in itertools.product("abcdefghij", repeat=5)]


def multiples(k):
    properties = {f"p{i}": {"type": "integer", "multipleOf": i + 2} for i in range(k)}
    return json.dumps({"type": "object", "properties": properties, "required": list(properties),
                       "additionalProperties": False})


# name: (kind, source, prefixes, extra environment[, vocabulary])
CASES = {
    "optionals_100": ("ebnf", optionals(100), ["", "a", "a" * 99], {}),
    # The template of a long nullable sequence needs a subset construction
    # whose work grows much faster than its state count: a work bound stops it.
    "optionals_120_work_bound": ("ebnf", optionals(120), [""], {"QUENLOR_DETERMINIZE_MAX_WORK": "1000000"}),
    # Its characterization gives each of many runs long stacks: the bound on
    # entries over all runs stops it before memory does (1,000 optionals once
    # took the process down).
    "optionals_300_entry_bound": ("ebnf", optionals(300), [""], {"QUENLOR_CHARACTERIZATION_MAX_WORDS": "1000000"}),
    # Once a segmentation fault of the static road; at the default bounds.
    "optionals_1000": ("ebnf", optionals(1000), ["", "a", "a" * 999], {}),
    # The static roads' characterization refuses it; AUTO serves it on
    # FAST_BUILD's road.
    "optionals_200": ("ebnf", optionals(200), ["", "a" * 7, "a" * 200], {}),
    **{f"stars_{depth}_{kind}": (kind, stars(kind, depth), ["", "a", "a" * 40], {})
       for kind in ("ebnf", "lark") for depth in (50, 250)},
    "stars_of_choices_250": ("ebnf", stars("ebnf", 250, "b"), ["", "ab", "abba" * 10], {}),
    # One tokenizer state per byte, a full table row each on the static
    # roads: refused there before any is built, AUTO takes FAST_BUILD's road.
    "literal_1mb": ("ebnf", 'root ::= "' + "abcdefghij" * 100000 + '"', ["", "abcdefghij" * 100], {}),
    # The same literal through the other front ends, a schema's const among them.
    **{f"literal_1mb_{kind}": (kind, source, ["", prefix + "abcdefghij" * 100], {}) for kind, source, prefix in [
        ("lark", 'start: "' + "abcdefghij" * 100000 + '"', ""),
        ("qlor", 'qlor 1; start root; nt root = "' + "abcdefghij" * 100000 + '";', ""),
        ("schema", json.dumps({"const": "abcdefghij" * 100000}), '"')]},
    # The same bytes as a pattern count towards the static roads' bound too.
    "regex_1mb": ("lark", "start: /" + "abcdefghij" * 100000 + "/", ["", "abcdefghij" * 100], {}),
    # So does a chain of escapes, classes and wildcards: a state per atom.
    "regex_chain_of_atoms": ("lark", "start: /" + r"a\d[xy]." * 20000 + "/", ["", "a1x!" * 100], {}),
    # Patterns whose text passes the bound but whose atoms are no long chain:
    # a 100,000-value enum as an alternation shares its states as short
    # literals do, and a class is one atom.
    "regex_words_12000": ("lark", "start: /(" + "|".join(WORDS5[:12000]) + ")/", ["", "abc", "abcde"], {}),
    "schema_patterns_24": ("schema", json.dumps({"type": "object", "properties": {
        f"p{i}": {"type": "string", "pattern": "^(" + "|".join(WORDS5[i * 500:(i + 1) * 500]) + ")$"}
        for i in range(24)}, "required": [f"p{i}" for i in range(24)]}), ["", '{"p0": "aab'], {}),
    "regex_class_30000": ("lark", "start: /[" + "".join(chr(0x4E00 + i) for i in range(30000)) + "]+/",
                          ["", "\u4e00\u4e01"], {}),
    "counted_3_deep": ("lark", counted(3), ["", "aaaa", "a" * 30], {}),
    # 300 levels, past the old text nesting bound of 256: each nest folds
    # into one repeat whose counts run past 64 bits (2^300 copies at most,
    # or at least) or stay small (0 to 3 copies a level).
    **{f"stars_300_{kind}": (kind, stars(kind, 300), ["", "a", "a" * 40], {}) for kind in ("ebnf", "lark", "qlor")},
    # Two tree levels a text level (a repeat of a choice): once past the
    # tree's bound although the text was within its own.
    **{f"stars_of_choices_300_{kind}": (kind, stars(kind, 300, "b"), ["", "ab", "abba" * 10], {})
       for kind in ("ebnf", "lark", "qlor")},
    **{f"counted_300_{lo}_{hi}_{kind}": (kind, counted(300, lo, hi, kind), ["", "a", "a" * 40], {})
       for kind in ("lark", "qlor") for lo, hi in ((1, 2), (2, 5), (0, 3))},
    **{f"terminal_counted_300_{lo}_{hi}_{kind}": (kind, counted(300, lo, hi, kind, terminal=True),
                                                   ["", "a", "a" * 40 + "b"], {})
       for kind in ("lark", "qlor") for lo, hi in ((1, 2), (0, 3))},
    # Two to three copies or none, by turns: one range or none, folded.
    **{f"alternating_counted_100_{kind}{'_terminal' if terminal else ''}": (
        kind, counted(100, 2, 3, kind, terminal, other=(0, 1)), ["", "a", "a" * 40 + ("b" if terminal else "")], {})
       for kind in ("lark", "qlor") for terminal in (False, True)},
    "counted_4_deep": ("lark", counted(4), ["", "a" * 16], {}),
    # Nested counted repeats of one pattern: once 10,000 unrolled copies and
    # 20 s of subset construction, now one repeat of a{0,10000}.
    "nested_counted_regex": ("lark", "start: /((a){0,100}){0,100}/", ["", "a" * 9999, "a" * 10000], {}),
    "repeat_4094_4097": ("lark", 'start: "a"~4094..4097 "b"', ["", "a" * 4094, "a" * 4097], {}),
    # Five million copies of a two-way choice: the static roads' lexer
    # refuses before laying them (it once laid them for 3.6 s and 952 MiB
    # on AUTO).
    "repeat_of_a_choice_5000000": ("lark", 'start: A "b"\nA: ("a" | "ab")~5000000', ["", "a" * 10, "ab" * 5], {}),
    "repeat_0_4095": ("lark", 'start: "x"~0..4095', ["", "x" * 4094], {}),
    "repeat_0_4096": ("lark", 'start: "x"~0..4096', ["", "x" * 4095], {}),
    # A token read as one reading of 4,096 lexemes: one reading, not
    # thousands, for the multi-terminal readings' limit.
    "long_reading": ("lark", 'start: R~4096 "b"\nR: /[ab]/', ["", "ab" * 1000, "a" * 4096], {},
                     long_tokens(b"a" * 4096, b"ab" * 2048, b"a" * 1000)),
    # Reading 8,192 lexemes, the repeat's star leaves a PUSH open per lexeme:
    # the cancellation's queries grow with the square of the length.
    "long_reading_open_pushes": ("lark", 'start: "a"~4096 "a"* "b"', ["", "a" * 4096], {},
                                 long_tokens(b"a" * 4096, b"a" * 8192, b"a" * 2048)),
    # The partitioned roads unroll the string's length bound into a lexer
    # component of 1.5 million states: its construction stops at the
    # component limit before it is built.
    "long_string": ("schema", long_string(100000), ["", '"', '"ab'], {}, STRING_VOCAB),
    # The static roads lex every integer in one partition, whose automaton
    # counts all the residues at once: millions of states of twenty
    # coordinates each, stopped by the bytes they hold.
    # A string of 65,535 characters beside a short one: the static roads'
    # lexer product refuses once that string's component is built, before
    # laying product states (it once held 1.07 GB for 3.4 s first).
    "long_and_short_strings": ("schema", json.dumps({
        "type": "object", "properties": {"a": {"type": "string", "maxLength": 255},
                                         "b": {"type": "string", "maxLength": 65535}},
        "additionalProperties": False}), ["", '{"b": "', '{"a": "ab'], {}),
    "many_multiples": ("schema", multiples(20), ["", '{"p0": 4'], {}),
    # The static road refuses its tokenizer as soon as it is built, before
    # the tables and analyses over its states (once 30 s and 4.5 GB), and
    # BALANCED its vocabulary partition's; AUTO then takes FAST_BUILD's road.
    "word_counted_fields": ("schema", word_counted_fields(), ["", '{"words1": "ab cd', '{"list0": ["a'], {}),
    "many_multiples_byte_bound": ("schema", multiples(8), [""], {"QUENLOR_LEXER_PRODUCT_MAX_BYTES": "100000"}),
    # Right-linear cycles: once 2.5 GB and an empty MemoryError in EBNF and
    # QLOR while Lark's front end compressed them.
    **{f"chain_{n}_{kind}": (kind, chain(kind, n), ["", "a" * (n + 7), "a" * 3 + "b"], {})
       for kind in ("ebnf", "lark", "qlor") for n in (1000, 10000)},
    # The same cycles left-recursive: the static normalization's left-corner
    # expansion writes a rule as long as the cycle per member and step (once
    # 2.5 GB at 2,000 rules, the machine's memory at 4,000); the symbol bound
    # refuses it, and AUTO takes FAST_BUILD's road.
    **{f"left_chain_2000_{kind}": (kind, chain(kind, 2000, left=True), ["", "b", "b" + "a" * 60], {})
       for kind in ("ebnf", "lark", "qlor")},
    # With a chord to the member after next, walks lead back onto their path
    # (once 12 s and 6 GB at 2,000 rules, and a MemoryError).
    "left_chain_2000_chords": ("ebnf", "root ::= r0\n" + "".join(
        f'r{i} ::= r{(i + 1) % 2000} "a" | r{(i + 2) % 2000} "c" | "b"\n' for i in range(2000)), ["", "b", "bacca"], {}),
    # 100,001 terminals (alternatives that are not plain literals do not
    # fold): the static roads' follow relation is past its limit, refused
    # from the flat grammar before the lexer is built (it once answered
    # after 8 s at 1.4 GB); AUTO takes FAST_BUILD's road.
    "literal_sequences_100000": ("ebnf", "root ::= " + " | ".join(f'"a{i}" "x"' for i in range(100000)),
                                 ["", "a1", "a99999x"], {}),
    # A repeat far longer than any text meets a long finite side: the walk of
    # their product runs to its state bound on the static roads (once twice
    # over, 6 s); the short finite side compiles on every road.
    **{f"repeat_meets_finite_{n}": ("qlor", f"qlor 1; start root; t BIG = /(ab|c){{0,1000000}}/ & /x?[abc]{{0,{n}}}/; "
                                    "nt root = BIG;", ["", "ab", "cabc", "ab" * 149 + "c"], {}) for n in (300, 200000)},
    # An ambiguous nullable cycle through a counted terminal: BALANCED's
    # normalization leaves 600,000 rules, whose single-use inlining once
    # rescanned them all after each of its 70,000 inlinings (minutes).
    "ambiguous_nullable_cycle": ("lark", 'start: start start | "x" | | BIG start\nBIG: /[ab]{0,10}/', ["", "x", "xab"],
                                 {}),
    "cycle_of_three": ("lark", 'start: a\na: b "x" | "y"\nb: c | a\nc: a "z" | b\n', ["", "y", "yx"], {}),
    # Right recursion through a cycle: normalisation turns 3 rules into
    # thousands whose canonical LR(1) search would run for minutes.
    "right_recursive_cycle": ("ebnf", 'root ::= "(" r1 | "a"\nr1 ::= r1 "b" | root | root r1', ["", "(", "(a"], {}),
    # Three DEFAULT specializations of one template parser (its terminals',
    # its completion's, its finish's), each alone growing to tens of millions
    # of transitions: they share one bound and refuse together.
    "side_by_side_specializations": ("ebnf", 'root ::= @token(40) ("b")* | r3 | "b"\nr1 ::= "x" "ax" "b" | "b" | "xx"\n'
                                     'r2 ::= r2 | root root | "x"\nr3 ::= (r2)+ "b" | ', ["", "b", "xb"], {},
                                     FUZZ_VOCAB),
    # Normalizations that grow several-fold per iteration until the symbol
    # bound stops them.
    "normalization_growth": ("ebnf", 'root ::= root root | "x" | "(" r1\nr1 ::= ID "x" r2 | "x" | root ")"\n'
                             'r2 ::= "x" "a" | (@token(41) r2 r1)+ (ID r2 | @token(41) root)?\nID ::= ([ab] [ab]*)\n'
                             'KW ::= "ba"', ["", "x", "(ab"], {},
                             ({0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b"ab ", 7: b"a)", 40: b"@"}, [])),
    "normalization_growth_nested": ("ebnf", 'root ::= root | root root root | ID "x" ("" | ID root "ax" | '
                                    '"b" root root)* | "b"\nID ::= ([bx] [bx]*)', ["", "b", "bx"], {},
                                    ({0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b"ba", 7: b" a",
                                      8: b"xx", 9: b"a)", 10: b"ab", 11: b"(a", 12: b"x(", 13: b"abx", 14: b"aa((",
                                      40: b"@"}, [])),
}
# Shapes no limit may refuse.
COMPILES = {"long_reading", "nested_counted_regex", "repeat_4094_4097", "repeat_meets_finite_300",
            "regex_words_12000", "schema_patterns_24", "regex_class_30000"} | {
    name for name in CASES if name.startswith(("chain_", "stars_", "counted_300_", "terminal_counted_300_", "alternating_"))}
# Shapes AUTO serves, on FAST_BUILD's road where a static limit refuses them;
# their compiles stay under a gibibyte.
AUTO_COMPILES = COMPILES | {"optionals_200", "optionals_1000", "literal_1mb", "literal_1mb_lark", "literal_1mb_qlor",
                             "literal_1mb_schema", "regex_1mb", "regex_chain_of_atoms", "long_string",
                             "repeat_of_a_choice_5000000", "long_and_short_strings", "literal_sequences_100000",
                             "word_counted_fields"} | {name for name in CASES if name.startswith("left_chain_")}
UNDER_A_GIB = {"literal_1mb", "literal_1mb_lark", "literal_1mb_qlor", "literal_1mb_schema", "regex_1mb", "regex_chain_of_atoms", "long_string", "optionals_200", "repeat_of_a_choice_5000000",
               "long_and_short_strings", "literal_sequences_100000"} | {
    name for name in CASES if name.startswith(("stars_", "counted_300_", "terminal_counted_300_", "alternating_",
                                               "left_chain_"))}
# A refusal comes before its compile holds a gibibyte.
REFUSAL_PEAK_KIB = 1 << 20


def run(kind, source, road, prefixes, extra, vocab=None):
    env = dict(os.environ, **extra)
    items, end_tokens = vocab or ({}, [])
    arg = json.dumps([kind, source, road, prefixes, {i: b.hex() for i, b in items.items()}, end_tokens])
    # On stdin: a long source is past the limit of one argument.
    result = subprocess.run([sys.executable, "-c", CHILD], input=arg, env=env, capture_output=True, text=True)
    assert result.returncode == 0, f"{road} child ended with {result.returncode}: {result.stderr[-2000:]}"
    return json.loads(result.stdout)


def test_a_child_reports_its_own_peak_not_its_parents():
    # The worker that spawns a case may have held far more than the case.
    parent = r"""
import subprocess, sys
held = bytearray(600 << 20)
held[::4096] = b"x" * len(held[::4096])
del held
print(subprocess.run([sys.executable, "-c", sys.argv[1]], input=sys.argv[2], capture_output=True, text=True).stdout)
"""
    arg = json.dumps(["lark", 'start: "a"', "FAST_BUILD", [""], {}, []])
    result = subprocess.run([sys.executable, "-c", parent, CHILD, arg], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout)["peak_kib"] < 256 << 10, result.stdout


@pytest.mark.parametrize("name", list(CASES))
def test_shape_compiles_like_fast_build_or_stops_at_a_named_limit(name):
    kind, source, prefixes, extra, *vocab = CASES[name]
    reference = run(kind, source, "FAST_BUILD", prefixes, {}, *vocab)
    assert "masks" in reference, reference
    if name in UNDER_A_GIB:
        assert reference["peak_kib"] < REFUSAL_PEAK_KIB, reference["peak_kib"]
    for road in ROADS:
        outcome = run(kind, source, road, prefixes, extra, *vocab)
        if "error" in outcome:
            assert name not in (AUTO_COMPILES if road == "AUTO" and not extra else COMPILES), (road, outcome["error"])
            assert LIMIT.search(outcome["error"]), (road, outcome["error"])
            assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, (road, outcome)
        else:
            assert not extra, f"{road} compiled although the limit was set to stop it"
            assert outcome["masks"] == reference["masks"], road
            if name in UNDER_A_GIB:
                assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, (road, outcome["peak_kib"])
    # The dynamic engine builds what a step needs: it serves every shape
    # FAST_BUILD does, with its masks (it takes no end tokens), under the
    # same gibibyte.
    outcome = run(kind, source, "DYNAMIC", prefixes, {}, *vocab)
    ends = set(vocab[0][1]) if vocab else set()
    assert outcome.get("masks") == [[t for t in m if t not in ends] for m in reference["masks"]], outcome.get("error")
    if name in UNDER_A_GIB:
        assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, ("DYNAMIC", outcome["peak_kib"])


@pytest.mark.parametrize("road", ["FAST_RUNTIME", "BALANCED"])
def test_refusal_names_one_variable_whatever_the_thread_count(road):
    # The specializations side by side share one bound; one alone on a
    # single thread once refused by its own variable instead.
    kind, source, prefixes, extra, vocab = CASES["side_by_side_specializations"]
    errors = {threads: run(kind, source, road, prefixes[:1], {"QUENLOR_COMPILE_THREADS": threads}, vocab).get("error")
              for threads in ("1", "4")}
    assert all(LIMIT.search(error or "") for error in errors.values()), errors
    named = {tuple(re.findall(r"QUENLOR_[A-Z0-9_]*_MAX_[A-Z0-9_]*", error)) for error in errors.values()}
    assert len(named) == 1, errors


@pytest.mark.parametrize("growth, error", [
    (None, "grammar normalization grew 19 rules to 134690, above 131072: 64 times the input, counted as at least "
           "2048 rules (QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH)"),
    # Let through, the 177,711 rules it grows to (549,273 after the later
    # passes) meet canonical LR(1)'s rule bound, which once closed over them
    # for seconds and a gibibyte until its work limit. A grammar of 100,000
    # alternatives (literal_sequences_100000) stays under both.
    ("100000", "canonical LR(1) item sets refuse a grammar of 549273 rules, above the limit 262144 "
               "(QUENLOR_LR1_ITEM_SETS_MAX_RULES)")])
def test_a_cycle_normalization_grows_thousands_of_times_refuses_early(growth, error):
    kind, source, prefixes, extra = CASES["ambiguous_nullable_cycle"]
    env = {} if growth is None else {"QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH": growth}
    outcome = run(kind, source, "BALANCED", prefixes[:1], env)
    assert outcome.get("error", "").endswith(error), outcome
    assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, outcome


PREFIX_CHAINS = 'start: r0\nr0: r1 "c" r1 | "a"\nr1: r1 r1 | r0 r0 r0 | "b" r0\n'
CHAIN_VOCAB = ({i: t for i, t in enumerate([b"a", b"b", b"c", b"ab", b"ba", b"abc", b"cc", b"bab", b"<e>"])}, [8])


def test_long_bound_prefix_chains_refuse_before_merging_flattens_them():
    # Three rules normalize to 34,851 long ones; the reduction-length bound
    # cuts such rules into millions of prefix rules, whose flattened sides
    # identical-nonterminal merging then held at once (9 GiB and 15 s on a
    # grammar of this shape). The static roads now refuse it as the bound passes its rule
    # limit, and the merge's own limit answers when that one is raised; AUTO
    # goes on to the dynamic engine.
    for road, extra, variable in [("FAST_RUNTIME", {}, "QUENLOR_GRAMMAR_BOUND_MAX_RULES"),
                                  ("BALANCED", {}, "QUENLOR_GRAMMAR_BOUND_MAX_RULES"),
                                  ("BALANCED", {"QUENLOR_GRAMMAR_BOUND_MAX_RULES": "4000000"},
                                   "QUENLOR_GRAMMAR_MERGE_MAX_FLATTENED_SYMBOLS")]:
        outcome = run("lark", PREFIX_CHAINS, road, [""], extra, CHAIN_VOCAB)
        assert outcome.get("error", "").endswith(f"({variable})"), (road, outcome)
        assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, (road, outcome)
    reference = run("lark", PREFIX_CHAINS, "FAST_BUILD", ["", "b"], {}, CHAIN_VOCAB)
    assert run("lark", PREFIX_CHAINS, "AUTO", ["", "b"], {}, CHAIN_VOCAB).get("masks") == reference["masks"]


# k optional parts between terminals: null-production inlining writes 2^k
# variants of the rule. From 17 parts a small grammar's growth bound refuses
# them before any is written, on every road (20 parts once wrote a million
# rules, or took 8 s and 2.9 GiB on the dynamic engine); from 21 the
# positions bound does. 16 compiles where it did; FAST_BUILD's canonical
# LR(1) refuses the 401,345 rules its later passes make of them.
OPTIONAL_PARTS = {16: None, 17: "QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH", 18: "QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH",
                  20: "QUENLOR_GRAMMAR_NORMALIZE_MAX_GROWTH", 21: "QUENLOR_NULL_INLINING_MAX_POSITIONS",
                  24: "QUENLOR_NULL_INLINING_MAX_POSITIONS"}


@pytest.mark.parametrize("parts", sorted(OPTIONAL_PARTS))
@pytest.mark.parametrize("road", ["FAST_BUILD", *ROADS, "DYNAMIC"])
def test_optional_parts_past_the_growth_bound_refuse_before_their_variants(parts, road):
    outcome = run("lark", "start: " + '"a"? "x" ' * parts, road, ["", "ax"], {})
    variable = OPTIONAL_PARTS[parts]
    if variable is None and road in ROADS:
        assert outcome.get("masks") == [[ord("a"), ord("x")]] * 2, outcome.get("error")
        return
    variable = variable or "QUENLOR_LR1_ITEM_SETS_MAX_RULES"
    assert LIMIT.search(outcome.get("error", "")) and outcome["error"].endswith(f"({variable})"), outcome
    assert outcome["peak_kib"] < (REFUSAL_PEAK_KIB if parts == 16 else 128 << 10), outcome


@pytest.mark.parametrize("kind", ["lark", "qlor"])
def test_a_terminal_nest_longer_than_any_text_refuses_before_laying_its_copies(kind):
    # At least 2^300 copies (saturated at 2^64 - 1): the lexer once laid four
    # million states of them, with 650 MiB, before its bound stopped it.
    for road in ["FAST_BUILD", *ROADS]:
        outcome = run(kind, counted(300, 2, 5, kind, terminal=True), road, [""], {})
        assert "QUENLOR_LEXER_NFA_MAX_STATES" in outcome.get("error", ""), (road, outcome)
        assert outcome["peak_kib"] < 256 << 10, (road, outcome)


def test_a_component_at_its_state_limit_compiles():
    # The partitioned road's largest component for a string of at most 1,000
    # characters has 15,017 states.
    source, prefixes = long_string(1000), ["", '"', '"' + "a" * 999]
    reference = run("schema", source, "FAST_BUILD", prefixes, {}, STRING_VOCAB)
    at = run("schema", source, "BALANCED", prefixes, {"QUENLOR_LEXER_COMPONENT_MAX_STATES": "15017"}, STRING_VOCAB)
    assert at.get("masks") == reference["masks"], at
    past = run("schema", source, "BALANCED", prefixes, {"QUENLOR_LEXER_COMPONENT_MAX_STATES": "15016"}, STRING_VOCAB)
    assert past.get("error", "").endswith(
        "resource limit exceeded: a lexer component of more than 15016 states is above the limit 15016 "
        "(QUENLOR_LEXER_COMPONENT_MAX_STATES)"), past


REPEATED = r"""
import json, sys
from quenlor import Grammar, Optimization, Vocab, _internal
source, road, times = json.loads(sys.stdin.read())
v = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
grammar = Grammar.from_json_schema(source)
errors = set()
for _ in range(times):
    try:
        grammar.compile(v, optimization=getattr(Optimization, road))
        errors.add(None)
    except ValueError as e:
        errors.add(str(e))
print(json.dumps(sorted(errors, key=str)))
"""


def test_a_limit_on_one_partition_stops_the_others_cleanly_every_time():
    # One partition's limit error, raised while the other partitions still
    # compile their own components in parallel, once cancelled their nested
    # loops and left them reading components never built: a rare crash, made
    # likely here by repeating the compile.
    source = CASES["many_multiples_byte_bound"][1]
    env = dict(os.environ, QUENLOR_LEXER_PRODUCT_MAX_BYTES="100000")
    result = subprocess.run([sys.executable, "-c", REPEATED], input=json.dumps([source, "FAST_RUNTIME", 200]),
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, f"child ended with {result.returncode}: {result.stderr[-2000:]}"
    errors = json.loads(result.stdout)
    assert len(errors) == 1 and LIMIT.search(errors[0] or ""), errors
    assert "QUENLOR_LEXER_PRODUCT_MAX_BYTES" in errors[0], errors


@pytest.mark.parametrize("road, source", [("FAST_RUNTIME", word_counted_fields()),
                                          ("BALANCED", word_counted_fields()),
                                          ("BALANCED", long_text_fields())])
def test_huge_tokenizers_are_refused_by_the_tokenizer_limit(road, source):
    # The static road's tokenizer, and the vocabulary partition's on
    # BALANCED, are refused as soon as their size is known, or once one
    # partition's product alone is past the limit (BALANCED once compiled
    # the word-counted fields in 8 s at 1.7 GB, and finished the long text
    # field's 460,000-state product with every terminal's residual in 2.4 s
    # at 1.1 GB before refusing it).
    outcome = run("schema", source, road, [""], {})
    assert outcome.get("error", "").endswith(
        "states is above the static terminal build's limit 131072 (QUENLOR_L2P_MAX_TOKENIZER_STATES)"), outcome
    assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, outcome


# (road, kind, source, prefixes): the static road's tokenizer, one with a
# word-counted field whose intersection product the static road bounds while
# it is found, a vocabulary partition's ordinary one, one the direct-mask
# install lays out, whose size is checked before the install, and one whose
# partitions' products are bounded while they are walked.
WORDS = 'start: WORD (" " WORD)*\nWORD: /[a-z]{1,12}/'
AT_THE_TOKENIZER_BOUND = [
    ("FAST_RUNTIME", "lark", WORDS, ["", "ab cd"]),
    ("FAST_RUNTIME", "schema", json.dumps({"type": "object", "properties": {
        "a": {"type": "string", "maxLength": 30, "pattern": r"^(?:\S+\s+){0,5}\S+$"}, "b": {"type": "integer"}},
        "required": ["a", "b"]}), ["", '{"a": "ab c']),
    ("BALANCED", "lark", WORDS, ["", "ab cd"]),
    ("BALANCED", "schema", json.dumps({"type": "string", "maxLength": 30, "pattern": r"^(?:\S+\s+){0,5}\S+$"}),
     ["", '"ab c']),
    ("BALANCED", "schema", json.dumps({"type": "object", "properties": {
        "a": {"type": "string", "maxLength": 12}, "b": {"type": "string", "minLength": 1, "maxLength": 4}}}),
     ["", '{"a": "xy', '{"a": "abcdefghijkl", "b": "']),
]


def tokenizer_size(kind, source, road):
    # A refusal names the finished tokenizer's size; one raised while a
    # partition's product is walked names only the limit, so the size is
    # then the least limit the grammar compiles under.
    def at(limit):
        error = run(kind, source, road, [""], {"QUENLOR_L2P_MAX_TOKENIZER_STATES": str(limit)}).get("error")
        exact = re.search(r"a tokenizer of (\d+) states", error or "")
        return int(exact.group(1)) if exact else error

    low, high = 0, 1
    while (outcome := at(high)) is not None:
        if isinstance(outcome, int):
            return outcome
        assert f"a tokenizer of more than {high} states" in outcome, outcome
        low, high = high, 2 * high
    while high - low > 1:
        middle = (low + high) // 2
        if (outcome := at(middle)) is None:
            high = middle
        elif isinstance(outcome, int):
            return outcome
        else:
            low = middle
    return high


@pytest.mark.parametrize("road, kind, source, prefixes", AT_THE_TOKENIZER_BOUND)
def test_the_tokenizer_limit_names_its_variable_at_its_bound(road, kind, source, prefixes):
    # A grammar compiles at its own tokenizer's state count and is refused
    # one below it, the message naming that count, or, when a partition's
    # product alone is past the limit, the limit.
    states = tokenizer_size(kind, source, road)
    reference = run(kind, source, "FAST_BUILD", prefixes, {})
    at = run(kind, source, road, prefixes, {"QUENLOR_L2P_MAX_TOKENIZER_STATES": str(states)})
    assert at.get("masks") == reference["masks"], at
    below = run(kind, source, road, [""], {"QUENLOR_L2P_MAX_TOKENIZER_STATES": str(states - 1)}).get("error", "")
    suffix = f"states is above the static terminal build's limit {states - 1} (QUENLOR_L2P_MAX_TOKENIZER_STATES)"
    assert below.endswith(f"resource limit exceeded: a tokenizer of {states} " + suffix) or below.endswith(
        f"resource limit exceeded: a tokenizer of more than {states - 1} " + suffix), below


@pytest.mark.parametrize("road", ["BALANCED", "FAST_RUNTIME"])
def test_a_repeat_meeting_a_long_finite_side_refuses_at_the_product_bound(road):
    kind, source, prefixes, extra = CASES["repeat_meets_finite_200000"]
    error = run(kind, source, road, prefixes[:1], extra).get("error", "")
    assert "lexer product construction exceeded 4000000 DFA states (raise QUENLOR_LEXER_PRODUCT_MAX_STATES)" in error
    # The short finite side's product has 45,451 states: it compiles at that
    # bound with FAST_BUILD's masks and is refused one below, by the same words.
    kind, source, prefixes, _ = CASES["repeat_meets_finite_300"]
    reference = run(kind, source, "FAST_BUILD", prefixes, {})
    at = run(kind, source, road, prefixes, {"QUENLOR_LEXER_PRODUCT_MAX_STATES": "45451"})
    assert at.get("masks") == reference["masks"], at
    below = run(kind, source, road, prefixes[:1], {"QUENLOR_LEXER_PRODUCT_MAX_STATES": "45450"}).get("error", "")
    assert below.endswith(
        "lexer product construction exceeded 45450 DFA states (raise QUENLOR_LEXER_PRODUCT_MAX_STATES)"), below


def bounded_code(n):
    return f'start s; t X ::= /"[a-z@.]{{0,5000}}"/ & /"[a-z]+@[a-z]{{{n},}}"/; nt s ::= X;'


def test_a_giant_bounded_code_terminal_at_the_oracle_limit_masks():
    # 4,000 pattern states: the oracle answers every step.
    masks = run("qlor", bounded_code(4000), "FAST_BUILD", ["", '"ab@', '"ab@' + "c" * 4000], {})["masks"]
    assert [len(m) for m in masks] == [1, 26, 27], masks


@pytest.mark.parametrize("road", ROADS)
def test_a_giant_bounded_code_terminal_within_the_oracle_answers_under_a_gib(road):
    # The synthetic plan's preflight once weighed the terminal's full product,
    # 12 million states, for 12 s and 6 GB (past the child's cap, a
    # MemoryError) before AUTO compiled it on FAST_BUILD's road and the static
    # roads refused it: its product stops at the lexer's state limit now.
    prefixes = ["", '"ab@', '"ab@' + "c" * 4000]
    outcome = run("qlor", bounded_code(4000), road, prefixes, {})
    assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, outcome
    if road == "AUTO":
        assert outcome.get("masks") == run("qlor", bounded_code(4000), "FAST_BUILD", prefixes, {})["masks"], outcome
    else:
        assert outcome.get("error", "").endswith(
            "lexer product construction exceeded 536870912 bytes (raise QUENLOR_LEXER_PRODUCT_MAX_BYTES)"), outcome


@pytest.mark.parametrize("road", ["FAST_BUILD", "BALANCED", "AUTO", "FAST_RUNTIME"])
def test_a_giant_bounded_code_terminal_past_the_oracle_limit_is_refused_at_compile(road):
    # A pattern of 4,093 states or more once compiled on FAST_BUILD and
    # panicked at the first mask after 2 s of residual search; AUTO and
    # FAST_RUNTIME ran their synthetic plan for 10 s and 6 GB before the
    # same refusal (under the child's cap, an empty MemoryError).
    for n in (4093, 5000, 32768):
        outcome = run("qlor", bounded_code(n), road, [""], {})
        error = outcome.get("error", "")
        assert LIMIT.search(error) and error.endswith(
            "above the liveness oracle's limit 4096 (QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES)"), (n, error)
        assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, (n, outcome)
    if road == "FAST_BUILD":
        # Lowered, the same variable refuses the shape its oracle would serve.
        lowered = run("qlor", bounded_code(4000), road, [""], {"QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES": "1000"})
        assert "limit 1000 (QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES)" in lowered.get("error", ""), lowered


WORDS = "the L2P reference reads more than {} distinct words (QUENLOR_L2P_REFERENCE_MAX_WORDS)"


# 400 overlapping keywords: their splits of the run tokens pass the words
# limit at its default. A default limit sends AUTO to FAST_BUILD's masks; one
# the caller set stands, with the road that compiles the grammar.
@pytest.mark.parametrize("road, limit, answer", [
    ("FAST_RUNTIME", None, "resource limit exceeded: " + WORDS.format(524288)),
    ("AUTO", None, "masks"),
    ("FAST_RUNTIME", "1000", "resource limit exceeded: " + WORDS.format(1000)),
    ("AUTO", "1000", "resource limit exceeded: " + WORDS.format(1000) + "; compile with Optimization.FAST_BUILD"),
])
def test_keyword_splits_past_the_words_limit_refuse_with_its_text(road, limit, answer):
    source, items = keywords(400, 2)
    prefixes = ["", items[256].decode(), items[260].decode()]
    env = {} if limit is None else {"QUENLOR_L2P_REFERENCE_MAX_WORDS": limit}
    outcome = run("lark", source, road, prefixes, env, (items, []))
    assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, outcome
    if answer == "masks":
        assert outcome.get("masks") == run("lark", source, "FAST_BUILD", prefixes, {}, (items, []))["masks"], outcome
    else:
        assert outcome.get("error") == "Compilation error: " + answer, outcome


# Precedence levels: each level's operator reduces through every level above
# it, so the template parser's characterization grows with the ladder's
# square.
def ladder(levels):
    return "start: e0\n" + "".join(f'e{i}: e{i} "o{i}" e{i + 1} | e{i + 1}\n' for i in range(levels)) + (
        f'e{levels}: "x" | "(" e0 ")"\n')


CHARACTERIZED = ("resource limit exceeded: terminal characterization would hold more than {} stack entries "
                 "(raise QUENLOR_CHARACTERIZATION_MAX_WORDS to allow more)")
SMALL_DWA = {"QUENLOR_PARSER_DWA_MAX_STATES": "50"}
BOTH = dict(SMALL_DWA, QUENLOR_CHARACTERIZATION_MAX_WORDS="20000")


# At real size, a refusal comes from the template parser's finish,
# characterized before the terminals' walks and the parser automaton (seconds
# each at 200 levels), and AUTO then serves FAST_BUILD's masks. A ladder past
# both a caller's parser-automaton or template-DFA bound and the
# characterization bound names the latter on every road, as BALANCED always
# did: it is met first.
@pytest.mark.parametrize("shape, road, env, answer", [
    ("ladder_150", "FAST_RUNTIME", {}, CHARACTERIZED.format(4000000)),
    ("ladder_150", "BALANCED", {}, CHARACTERIZED.format(4000000)),
    ("ladder_150", "AUTO", {}, "masks"),
    ("ladder_200", "FAST_RUNTIME", {}, CHARACTERIZED.format(4000000)),
    ("ladder_200", "BALANCED", {}, CHARACTERIZED.format(4000000)),
    ("ladder_200", "AUTO", {}, "masks"),
    ("ladder_40", "FAST_RUNTIME", SMALL_DWA,
     "resource limit exceeded: parser DWA determinization exceeded 50 states (QUENLOR_PARSER_DWA_MAX_STATES)"),
    ("ladder_40", "FAST_RUNTIME", BOTH, CHARACTERIZED.format(20000)),
    ("ladder_40", "BALANCED", BOTH, CHARACTERIZED.format(20000)),
    ("ladder_40", "AUTO", BOTH, CHARACTERIZED.format(20000) + "; compile with Optimization.FAST_BUILD"),
    ("ladder_150", "FAST_RUNTIME", {"QUENLOR_DETERMINIZE_MAX_WORK": "1000"}, CHARACTERIZED.format(4000000)),
    ("keywords_1800", "FAST_RUNTIME", {}, "resource limit exceeded: " + WORDS.format(524288)),
    ("keywords_1800", "AUTO", {}, "masks"),
])
def test_ladders_and_keywords_at_real_size_refuse_before_the_parser_automaton(shape, road, env, answer):
    if shape.startswith("ladder"):
        source, vocab = ladder(int(shape.split("_")[1])), None
        prefixes = ["", "xo0(x", "(" * 20]
    else:
        source, items = keywords(1800, 1)
        vocab, prefixes = (items, []), ["", items[256].decode(), items[260].decode()]
    outcome = run("lark", source, road, prefixes, env, vocab)
    assert outcome["peak_kib"] < REFUSAL_PEAK_KIB, outcome
    if answer == "masks":
        assert outcome.get("masks") == run("lark", source, "FAST_BUILD", prefixes, {}, vocab)["masks"], outcome
    else:
        assert outcome.get("error") == "Compilation error: " + answer, outcome


# A ladder past both a terminal-stage limit (a lowered partition bound, met by
# the partition of its operator tokens) and the template parser's load
# budget. The static roads prepare the template parser beside the terminal
# stage and hold its refusal until the parser stage: the terminal stage's
# limit is named. BALANCED's bound template road names the budget. The same
# on any thread count and with jobs run inline.
LADDER_TOKENS = {**{i: bytes([i]) for i in range(256)}, **{300 + i: f"o{i}".encode() for i in range(40)}}
PARTITION = ('resource limit exceeded: projected L1 partition "p2" has 152 states, '
             "exceeding QUENLOR_L1_SINGLE_MAX_STATES=1")
BUDGET = ("resource limit exceeded: the template parser's programs hold 3089 states, above the artifact load "
          "budget 10 (QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES); compile with Optimization.FAST_BUILD")


@pytest.mark.parametrize("road, answer", [
    ("FAST_RUNTIME", PARTITION),
    ("AUTO", PARTITION + "; compile with Optimization.FAST_BUILD"),
    ("BALANCED", BUDGET),
])
def test_a_terminal_stage_limit_outranks_the_template_parsers_budget(road, answer):
    limits = {"QUENLOR_L1_SINGLE_MAX_STATES": "1", "QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES": "10"}
    for jobs in ({"QUENLOR_COMPILE_THREADS": "1"}, {"QUENLOR_COMPILE_THREADS": "2"},
                 {"QUENLOR_COMPILE_THREADS": "8"}, {"QUENLOR_DISABLE_MACRO_PARALLELISM": "1"}):
        outcome = run("lark", ladder(40), road, [""], {**limits, **jobs}, (LADDER_TOKENS, []))
        assert outcome.get("error") == "Compilation error: " + answer, (jobs, outcome)


# A grammar the terminal stage refuses never pays for its template parser:
# prepared beside that stage, it raised the peak of the 1,800 keywords'
# refusal by a sixth. The profile line marks a prepared parser.
def test_a_terminal_stage_refusal_prepares_no_template_parser():
    def compile_profiled(env):
        arg = json.dumps(["lark", ladder(40), "FAST_RUNTIME", [""], {i: b.hex() for i, b in LADDER_TOKENS.items()}, []])
        done = subprocess.run([sys.executable, "-c", CHILD], input=arg, capture_output=True, text=True,
                              env=dict(os.environ, QUENLOR_PROFILE_COMPILE_SUMMARY="1", **env))
        assert done.returncode == 0, done.stderr[-2000:]
        return json.loads(done.stdout), done.stderr
    refused, err = compile_profiled({"QUENLOR_L1_SINGLE_MAX_STATES": "1"})
    assert refused.get("error") == "Compilation error: " + PARTITION, refused
    assert "[native_template_pipeline]" not in err
    served, err = compile_profiled({})
    assert "masks" in served and "[native_template_pipeline]" in err, served


@pytest.mark.parametrize("pattern, counted", [
    ("a" * 1024, 1024), ("a" * 1023, 0),
    # A quantified atom repeats: the chain before it is 1,023 long.
    ("a" * 1024 + "*", 0), ("a" * 1024 + "{2}", 0), ("a" * 1024 + "+?", 0), ("a{2}" * 1100, 0),
    # Alternatives and groups end a run; each long run counts.
    ("a" * 1100 + "|" + "b" * 1100, 2200), ("(" + "a" * 1100 + ")", 1100), ("(abcdefghij|" * 100 + ")" * 100, 0),
    # A class, an escape and a wildcard are one atom each, whatever their text.
    ("[ab]" * 1100, 1100), ("[^ab]" * 1100, 1100), (r"[\]a]" * 1100, 1100), ("[" + "a" * 5000 + "]", 0),
    (r"\u00e9" * 1100, 1100), (r"\." * 1100, 1100), ("." * 1100, 1100),
])
def test_a_pattern_counts_the_atoms_of_its_long_chains(pattern, counted, monkeypatch):
    monkeypatch.setenv("QUENLOR_STATIC_MAX_LITERAL_BYTES", "1")
    grammar = Grammar.from_lark("start: /" + pattern + "/")
    vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
    if counted:
        with pytest.raises(ValueError, match=f"hold {counted} bytes.*QUENLOR_STATIC_MAX_LITERAL_BYTES"):
            grammar.compile(vocab, end_tokens=[], optimization=Optimization.FAST_RUNTIME)
    else:
        grammar.compile(vocab, end_tokens=[], optimization=Optimization.FAST_RUNTIME)


def flat_grammar(terminal):
    return json.dumps({"rules": [{"lhs": 0, "rhs": [{"Terminal": 0}]}], "start": 0, "terminals": [terminal]})


# The flat JSON grammar compiles on the static engine alone, so the same bound
# holds there: a 1 MB literal once took 6 s and 3.5 GB to compile. Literals,
# pattern chains and the byte sequences of a lexer expression (repeated or
# not) count; sequences under 1,024 bytes do not.
@pytest.mark.parametrize("terminal, limit, counted", [
    ({"Literal": {"id": 0, "bytes": list(b"abcdefghij" * 100000)}}, None, 1000000),
    ({"Literal": {"id": 0, "bytes": list(b"a" * 65536)}}, None, 0),
    ({"Pattern": {"id": 0, "pattern": "a" * 1100 + "|" + "b" * 1100, "utf8": True}}, "2000", 2200),
    ({"Expr": {"id": 0, "expr": {"Repeat": {"expr": {"U8Seq": list(b"a" * 1100)}, "min": 1, "max": 2}}}}, "1000",
     1100),
    ({"Expr": {"id": 0, "expr": {"Seq": [{"U8Seq": list(b"a" * 1023)}] * 3}}}, "1000", 0),
])
def test_the_flat_json_grammar_keeps_the_static_literal_bound(terminal, limit, counted, monkeypatch):
    if limit is not None:
        monkeypatch.setenv("QUENLOR_STATIC_MAX_LITERAL_BYTES", limit)
    vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
    if counted:
        with pytest.raises(ValueError, match=f"hold {counted} bytes, above the static engine's limit "
                                             f"{limit or 65536} \\(QUENLOR_STATIC_MAX_LITERAL_BYTES\\)$"):
            _internal.compile_grammar_def_json(flat_grammar(terminal), vocab)
    else:
        assert _internal.compile_grammar_def_json(flat_grammar(terminal), vocab).start().mask().any()
