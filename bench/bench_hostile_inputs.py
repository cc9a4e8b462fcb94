"""Wall time, CPU time and peak resident memory of the hostile compiles.

Each case is a grammar that a static road once took many seconds or
gigabytes to answer, with either its result or a resource-limit error, on
every road and on the dynamic engine ("DYNAMIC"). Every
(case, road) compiles in a child process of its own, so the peak resident set
(`ru_maxrss` of the child) is that compile's alone, module import included.
Prints one row per compile: the wall and CPU seconds, the peak MiB, and the
answer ("ok" with the slowest of 20 mask-and-commit steps, or the
resource-limit variable the error names). A child runs under an address-space
cap (--address-space-gib), so that a blow-up ends as its MemoryError rather
than as the machine's memory. The flat JSON grammar ("grammar_def") has one
road, the static compile: its cases run once, as road "FLAT".

Pin it to idle cores for figures that compare:

    taskset -c 12,13 .venv/bin/python bench/bench_hostile_inputs.py
    .venv/bin/python bench/bench_hostile_inputs.py --case fuzz14 optionals_1000 --optimization AUTO
"""

import argparse
import json
import os
import random
import re
import resource
import subprocess
import sys
import time
from child_python import PYTHON  # noqa: E402

BYTES = {i: bytes([i]) for i in range(256)}
AMBIGUOUS_CLOSERS = {0: b"!", 1: b"c", 2: b"cc", 3: b"c" * 16, 4: b"b", 5: b"bc", 6: b"bbbb"}
FUZZ_BYTES = {0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" "}
BIG2_FUZZ_PIECES = dict(enumerate([b"!", b"c", b"cc", b"c" * 16, b"b", b"bc", b"bbbb", b"b" * 40 + b"c", b"x", b"bx",
                                    b"cb", b"b" * 17]))


def word_counted_fields():
    """Free-text fields of a real brief's schema, each a string of at most so many words, and lists of such
    strings of at most 300 characters: the static road's tokenizer counts the words of each, 330,000 states."""
    def words(n):
        return f"^(?:\\S+\\s+){{0,{n}}}\\S+$"
    properties = {f"either{i}": {"type": "string", "pattern": f"^$|({words(n)})"}
                  for i, n in enumerate([99] * 6 + [199])}
    properties.update({f"words{i}": {"type": "string", "minLength": 1, "pattern": words(n)}
                       for i, n in enumerate([199, 99, 99, 99, 49])})
    properties.update({f"list{i}": {"type": "array", "items": {"type": "string", "maxLength": 300,
                                                              "pattern": words(29)}, "maxItems": 20}
                       for i in range(3)})
    return json.dumps({"type": "object", "properties": properties, "additionalProperties": False})


def long_text_fields():
    """Two free-text fields of real schemas, one of at most 32,767 characters: its length check is a
    460,000-state product in the lexer partition of BALANCED's vocabulary-partition tokenizer."""
    return json.dumps({"type": "object", "properties": {
        "description": {"type": "string", "maxLength": 32767},
        "name": {"type": "string", "minLength": 1, "maxLength": 1024}}})


# A cycle of n rules, each "a" then the next or "b", written alike in each
# text front end: the three should cost the same.
# left: the next rule first, a left-recursive cycle.
def chain(kind, n, left=False):
    rules = [(f"r{i}", f"r{(i + 1) % n}") for i in range(n)]
    body = (lambda t: f'{t} "a" | "b"') if left else (lambda t: f'"a" {t} | "b"')
    if kind == "ebnf":
        return "root ::= r0\n" + "".join(f'{r} ::= {body(t)}\n' for r, t in rules)
    if kind == "lark":
        return "start: r0\n" + "".join(f'{r}: {body(t)}\n' for r, t in rules)
    return "qlor 1; start root; nt root = r0;\n" + "".join(f'nt {r} = {body(t)};\n' for r, t in rules)


# The flat JSON grammar of rules (lhs, [("t" | "n", id), ...]) over literal
# terminals.
def flat(rules, literals):
    return json.dumps({"rules": [{"lhs": lhs, "rhs": [{"Terminal" if k == "t" else "Nonterminal": i} for k, i in rhs]}
                                 for lhs, rhs in rules], "start": 0,
                       "terminals": [{"Literal": {"id": i, "bytes": list(b)}} for i, b in enumerate(literals)]})


def flat_chain(n):
    return flat([r for i in range(n) for r in ((i, [("t", 0), ("n", (i + 1) % n)]), (i, [("t", 1)]))], [b"a", b"b"])


# `n` keyword terminals sharing stems, any number of them in a row, over the
# bytes and tokens that run a few keywords together: the static roads read
# each such token as every split into keywords from every tokenizer state.
def keyword_words(n, rng):
    stems = ["".join(rng.choice("abx") for _ in range(rng.randint(1, 5))) for _ in range(max(1, n // 20))]
    words = set()
    while len(words) < n:
        words.add(rng.choice(stems) + "".join(rng.choice("abx") for _ in range(rng.randint(0, 6))))
    return sorted(words)


def keyword_vocab(words, rng):
    runs = [w.encode() for w in rng.sample(words, 4)] + [(rng.choice(words) + rng.choice(words)).encode()
                                                          for _ in range(4)]
    return dict(enumerate(dict.fromkeys([bytes([b]) for b in range(256)] + runs)))


def keywords(n, seed):
    rng = random.Random(seed)
    words = keyword_words(n, rng)
    source = "start: (" + " | ".join(f"T{i}" for i in range(n)) + ")+\n" + "".join(
        f'T{i}: "{w}"\n' for i, w in enumerate(words))
    return source, keyword_vocab(words, rng)


# The same keywords as EBNF rules of one literal each, beside an identifier:
# every keyword's admission domain on BALANCED's template parser is the same
# automaton, once matched for each keyword at every parser node of a mask.
def keyword_rules(n, seed):
    rng = random.Random(seed)
    words = keyword_words(n, rng)
    source = "root ::= (" + " | ".join(f"T{i}" for i in range(n)) + " | ID)+\n" + "".join(
        f'T{i} ::= "{w}"\n' for i, w in enumerate(words)) + "ID ::= [abx] [abx]*\n"
    return source, keyword_vocab(words, rng)


# `depth` nested stars (EBNF), or counted repeats lo..hi (Lark), around "a".
def nested(depth, counts=None):
    body = '"a"'
    for _ in range(depth):
        body = f"({body})*" if counts is None else f"({body})~{counts[0]}..{counts[1]}"
    return ("root ::= " if counts is None else "start: ") + body


# name: (grammar kind, source, vocabulary, end tokens)
CASES = {
    # Three template DEFAULT specializations of one program, each growing to
    # millions of subsets.
    "fuzz14": ("ebnf", 'root ::= @token(40) ("b")* | r3 | "b"\nr1 ::= "x" "ax" "b" | "b" | "xx"\n'
               'r2 ::= r2 | root root | "x"\nr3 ::= (r2)+ "b" | ',
               FUZZ_BYTES | {6: b"aa", 7: b"\xc3", 8: b"ba", 9: b"ab ", 10: b"a)", 11: b"xx", 12: b" (", 40: b"@"},
               [50]),
    # Normalization that grows several-fold per iteration.
    "fuzz104": ("ebnf", 'root ::= root root | "x" | "(" r1\nr1 ::= ID "x" r2 | "x" | root ")"\n'
                'r2 ::= "x" "a" | (@token(41) r2 r1)+ (ID r2 | @token(41) root)?\nID ::= ([ab] [ab]*)\nKW ::= "ba"',
                FUZZ_BYTES | {6: b"ab ", 7: b"a)", 40: b"@"}, []),
    "fuzz110": ("ebnf", 'root ::= root | root root root | ID "x" ("" | ID root "ax" | "b" root root)* | "b"\n'
                'ID ::= ([bx] [bx]*)',
                FUZZ_BYTES | {6: b"ba", 7: b" a", 8: b"xx", 9: b"a)", 10: b"ab", 11: b"(a", 12: b"x(", 13: b"abx",
                              14: b"aa((", 40: b"@"}, []),
    # BALANCED's normalization leaves 600,000 rules for its single-use inlining.
    "ambiguous_nullable_cycle": ("lark", 'start: start start | "x" | | BIG start\nBIG: /[ab]{0,10}/', BYTES, []),
    "right_recursive_cycle": ("ebnf", 'root ::= "(" r1 | "a"\nr1 ::= r1 "b" | root | root r1', BYTES, []),
    "optionals_130": ("ebnf", "root ::= " + " ".join(['"a"?'] * 130), BYTES, []),
    "optionals_1000": ("ebnf", "root ::= " + " ".join(['"a"?'] * 1000), BYTES, []),
    # Not hostile: the largest DEFAULT specialization that completes in the
    # suites (tens of millions of transitions), the margin every bound keeps.
    # Static limits refuse it; AUTO serves it on FAST_BUILD's road.
    "optionals_200": ("ebnf", "root ::= " + " ".join(['"a"?'] * 200), BYTES, []),
    # Masks and commits once took seconds after a dozen tokens on FAST_BUILD.
    "stars_250": ("ebnf", "root ::= " + "(" * 250 + '"a"' + ")*" * 250, BYTES, []),
    "stars_of_choices_250": ("ebnf", "root ::= " + "(" * 250 + '"a"' + ' | "b")*' * 250, BYTES, []),
    "stars_50": ("ebnf", nested(50), BYTES, []),
    "stars_300": ("ebnf", nested(300), BYTES, []),
    "counted_300": ("lark", nested(300, (2, 5)), BYTES, []),
    "counted_300_optional": ("lark", nested(300, (0, 1)), BYTES, []),
    # Repeats on either side of 4,096, where the lexer's counted road changes.
    "repeat_4095": ("lark", 'start: "a"~4095 "b"', BYTES, []),
    "repeat_4096": ("lark", 'start: "a"~4096 "b"', BYTES, []),
    "repeat_4094_4097": ("lark", 'start: "a"~4094..4097 "b"', BYTES, []),
    # Nested counted repeats of one pattern, folded into one repeat a{0,10000}.
    "nested_counted_regex": ("lark", "start: /((a){0,100}){0,100}/", BYTES, []),
    # Regex groups past the parser's depth bound.
    "regex_groups_300": ("lark", "start: /" + "(" * 300 + "a" + ")" * 300 + "/", BYTES, []),
    "range_0_4096": ("lark", 'start: /[a-z]{0,4096}/', BYTES, []),
    "literal_100kb": ("ebnf", 'root ::= "' + "abcdefghij" * 10000 + '"', BYTES, []),
    # A tokenizer state per byte: a full table row each on the static roads.
    "literal_1mb": ("ebnf", 'root ::= "' + "abcdefghij" * 100000 + '"', BYTES, []),
    "literal_1mb_lark": ("lark", 'start: "' + "abcdefghij" * 100000 + '"', BYTES, []),
    "literal_1mb_qlor": ("qlor", 'qlor 1; start root; nt root = "' + "abcdefghij" * 100000 + '";', BYTES, []),
    "const_1mb": ("json_schema", json.dumps({"const": "abcdefghij" * 100000}), BYTES, []),
    # The same bytes as a pattern: refused on the static roads like the
    # literal (it once held 3.5 GiB for 10 s on AUTO).
    "regex_1mb": ("lark", "start: /" + "abcdefghij" * 100000 + "/", BYTES, []),
    "left_cycle": ("ebnf", 'root ::= root root | r\nr ::= "" | "b" | root "x"',
                   {0: b"a", 1: b"b", 2: b"c", 3: b"ab", 4: b"bc", 5: b"ca", 6: b"abc", 7: b"aa", 8: b"x", 9: b"ax"},
                   [12]),
    # Refused by the tokenizer-state limit on the static road and on
    # BALANCED's vocabulary partition.
    "word_counted_fields": ("json_schema", word_counted_fields(), BYTES, []),
    # Refused on BALANCED while that partition's product is walked.
    "long_text_fields": ("json_schema", long_text_fields(), BYTES, []),
    # A string of at most 100,000 characters: BALANCED's partition once
    # peaked at 2.4 GB unrolling it.
    "schema_long": ("json_schema", json.dumps({"type": "string", "maxLength": 100000}), BYTES, []),
    **{f"chain_{n}_{kind}": (kind, chain(kind, n), BYTES, []) for n in (1000, 10000) for kind in ("ebnf", "qlor", "lark")},
    # The same cycles left-recursive, and with a chord to the member after next.
    **{f"left_chain_{n}_{kind}": (kind, chain(kind, n, left=True), BYTES, [])
       for n in (1000, 2000, 10000) for kind in ("ebnf", "qlor", "lark")},
    "left_chain_chords_2000": ("ebnf", "root ::= r0\n" + "".join(
        f'r{i} ::= r{(i + 1) % 2000} "a" | r{(i + 2) % 2000} "c" | "b"\n' for i in range(2000)), BYTES, []),
    # The flat JSON grammar: a chain, a 1 MB literal, 200 optional literals,
    # a repeat at the lexer's counted road's edge.
    **{f"flat_chain_{n}": ("grammar_def", flat_chain(n), BYTES, []) for n in (1000, 10000)},
    "flat_literal_1mb": ("grammar_def", flat([(0, [("t", 0)])], [b"abcdefghij" * 100000]), BYTES, []),
    "flat_optionals_200": ("grammar_def", flat([(0, [("n", i + 1) for i in range(200)])] + [
        r for i in range(200) for r in ((i + 1, [("t", 0)]), (i + 1, []))], [b"a"]), BYTES, []),
    "flat_repeat_4096": ("grammar_def", json.dumps({"rules": [{"lhs": 0, "rhs": [{"Terminal": 0}, {"Terminal": 1}]}],
                                                    "start": 0, "terminals": [
        {"Expr": {"id": 0, "expr": {"Repeat": {"expr": {"U8Seq": [97]}, "min": 4096, "max": 4096}}}},
        {"Literal": {"id": 1, "bytes": [98]}}]}), BYTES, []),
    # 400 keywords whose run-together tokens have millions of readings (a
    # static road once read them for 17 s), and 1,800 keywords, where every
    # terminal's parser template has a transition per terminal.
    "keywords_400": ("lark", *keywords(400, 2), []),
    "keywords_1800": ("lark", *keywords(1800, 1), []),
    # Masks once took a second each on BALANCED after a token of many
    # readings.
    "keyword_rules_1500": ("ebnf", *keyword_rules(1500, 3), []),
    # 10,000 "b"s, each of which a "c" may or may not close: every mask and
    # commit after them meets a split that reduces one "b" per wave, as deep
    # as the run; the same beside a counted terminal, one root per count.
    "ambiguous_closers_10k": ("lark", 'start: "b" start "c" | "b" start | "!"', AMBIGUOUS_CLOSERS, [7],
                              (6, 2500)),
    "ambiguous_closers_counted_4k": ("lark", 'start: s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,300}/',
                                     AMBIGUOUS_CLOSERS, [7], (6, 1000)),
    # The same beside S -> S S "x": every "b" leaves one more choice open,
    # and a mask's "c" or "x" reduces through them a wave per level, each
    # wave uniting and subtracting graphs as deep as the run.
    "catalan_closers_1500": ("lark", 'start: s\ns: "b" s "c" | "b" s | s s "x" | BIG\nBIG: /b{1,300}/',
                             AMBIGUOUS_CLOSERS | {7: b"x", 8: b"bx"}, [9], (4, 1500)),
    # Beside the run a second counted terminal whose counts reach 4,300:
    # every "b" keeps one more start of its lexeme alive, each with stacks
    # of its own, as many as the run is long; BIG's counts (a plain DFA)
    # read alike for the longest token's bytes and walk as few roots, BIG2's
    # (a residual runtime) one root each. The same with "c" s and the fuzz
    # vocabulary that first met it.
    "big2_closers_4300": ("lark", 'start: s\ns: "b" s "c" | "b" s | BIG | BIG2\nBIG: /b{1,300}/\n'
                          'BIG2: /(?:b|bc){1,4300}/', AMBIGUOUS_CLOSERS, [7], (6, 1075)),
    "big2_bc_run_1600": ("lark", 'start: s\ns: "b" s "c" | "b" s | BIG | BIG2 | "c" s\nBIG: /b{2,4200}/\n'
                         'BIG2: /(?:b|bc){1,4300}/', BIG2_FUZZ_PIECES, [12], (4, 1600)),
}
# DYNAMIC: a DynamicConstraint of the same source (it takes no end tokens).
ROADS = ["FAST_BUILD", "AUTO", "FAST_RUNTIME", "BALANCED", "DYNAMIC"]
LIMIT = re.compile(r"QUENLOR_[A-Z0-9_]*_MAX_[A-Z0-9_]*")

CHILD = r"""
import json, sys, time
from quenlor import DynamicConstraint, Grammar, Optimization, Vocab, _internal
kind, source, items, end_tokens, road, prefix = json.loads(sys.stdin.read())
vocab = Vocab.from_id_to_bytes({int(k): bytes.fromhex(v) for k, v in items.items()})
try:
    if road == "FLAT":
        c = _internal.compile_grammar_def_json(source, vocab)
    elif road == "DYNAMIC":
        c = getattr(DynamicConstraint, "from_" + {"qlor": "qlor_grammar"}.get(kind, kind))(source, vocab)
    else:
        c = getattr(Grammar, "from_" + kind)(source).compile(vocab, end_tokens=end_tokens,
                                                            optimization=getattr(Optimization, road))
    # The slowest of 20 steps (a mask, then a commit of its first token),
    # after a case's prefix (a token committed so many times) if it has one.
    state, step_s = c.start(), 0.0
    if prefix:
        for _ in range(prefix[1]):
            start = time.perf_counter()
            state.commit_token(prefix[0])
            step_s = max(step_s, time.perf_counter() - start)
    for _ in range(20):
        start = time.perf_counter()
        allowed = state.mask().nonzero()[0]
        if len(allowed) == 0:
            break
        state.commit_token(int(allowed[0]))
        step_s = max(step_s, time.perf_counter() - start)
    print(json.dumps({"answer": "ok", "step_ms": step_s * 1e3}))
except (ValueError, MemoryError) as e:
    print(json.dumps({"answer": type(e).__name__, "error": str(e)}))
"""


# A child run under -S when this one is: with an editable install the site
# finder would otherwise load the checkout's module over PYTHONPATH's copy.


def address_space_cap(gib):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (gib << 30, gib << 30))
    return apply


def measure(name, road, timeout, cap_gib=4):
    kind, source, items, end_tokens, *prefix = CASES[name]
    arg = json.dumps([kind, source, {k: v.hex() for k, v in items.items()}, end_tokens, road,
                      prefix[0] if prefix else None])
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    # On stdin: a long source is past the limit of one argument.
    proc = subprocess.Popen(PYTHON + ["-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=address_space_cap(cap_gib))
    try:
        out, err = proc.communicate(input=arg, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        out, err = "", "timeout"
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    peak_mib = after.ru_maxrss / 1024  # this process's only child (see peak_of_one)
    try:
        result = json.loads(out.strip().splitlines()[-1])
    except (IndexError, json.JSONDecodeError):
        result = {"answer": f"exit {proc.returncode}", "error": err[-300:]}
    step = f" (slowest step {result['step_ms']:.2f} ms)" if "step_ms" in result else ""
    if result["answer"] != "ok":
        limit = LIMIT.search(result.get("error", ""))
        result["answer"] = limit.group(0) if limit else result["answer"] + ": " + result.get("error", "")[:120]
    return wall, cpu, peak_mib, result["answer"] + step


def peak_of_one(name, road, timeout, cap_gib):
    """Runs the compile under a fresh parent so ru_maxrss is this child's own."""
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            f"import bench_hostile_inputs as b, json; "
            f"print(json.dumps(b.measure({name!r}, {road!r}, {timeout}, {cap_gib})))")
    out = subprocess.run(PYTHON + ["-c", code], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", nargs="+", default=list(CASES), choices=list(CASES))
    parser.add_argument("--optimization", nargs="+", default=ROADS, choices=ROADS)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--address-space-gib", type=int, default=4,
                        help="each child's address-space cap (RLIMIT_AS), 4 GiB unless given")
    args = parser.parse_args()
    print(f"{'case':28} {'road':13} {'wall s':>7} {'cpu s':>7} {'peak MiB':>9}  answer")
    for name in args.case:
        for road in ["FLAT"] if CASES[name][0] == "grammar_def" else args.optimization:
            wall, cpu, peak, answer = peak_of_one(name, road, args.timeout, args.address_space_gib)
            print(f"{name:28} {road:13} {wall:7.2f} {cpu:7.2f} {peak:9.1f}  {answer}", flush=True)


if __name__ == "__main__":
    main()
