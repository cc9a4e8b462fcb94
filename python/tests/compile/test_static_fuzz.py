"""Differential fuzzing of the static compile: random Lark, EBNF and QLOR
grammars (nullable, ambiguous, left, right and mutual recursion, ignored
terminals, identifiers against keywords, regex repeats, empty languages,
special tokens, and in a third of them a repeat of 4,096 to 6,000, or of
3,000 to 4,095 in a second run, where the synthetic tokenizer plan takes
it; STATIC_FUZZ_LARGE_REPEAT="lo,hi" sets the range) over
random small vocabularies whose tokens cross lexeme boundaries. At every prefix of random walks AUTO must give FAST_BUILD's mask,
`is_accepting`, `forced` and commit outcome of every token, and the mask must
be what committing each token allows.

STATIC_FUZZ_CASES and STATIC_FUZZ_SEED widen a run; `python test_static_fuzz.py
[cases] [seed] [first]` prints every failing case of cases first.. instead of
stopping at the first.
Generated large shapes and odd vocabularies run each case in a child of its
own (STATIC_FUZZ_SHAPE_CASES and STATIC_FUZZ_SHAPE_SEED widen the suite's
share); the long run is `python test_static_fuzz.py --shapes CASES SEED JOBS
[SHAPE ...]`, one JSON line per case and the outcomes counted per shape and
road."""

import math
import os
import random
import re
import subprocess
import sys

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab, _internal
from reference import tokens_allowed_by_commit

# Random recursion can make the static normalization grow a few rules into
# thousands or a million, and the parser tables with them; a low cap keeps
# those cases to a quick resource-limit refusal. Likewise the parser templates
# of a few grammars determinize into millions of states (gigabytes); a lower
# bound refuses them in seconds, and a parser DWA of a few thousand states
# can carry millions of transitions. The random cases run in a process of
# their own, so that these caps (the normalization ones are read once per
# process) reach no other test.
FUZZ_LIMITS = {"QUENLOR_GRAMMAR_NORMALIZE_MAX_RULES": "1000", "QUENLOR_DETERMINIZE_MAX_STATES": "200000",
               "QUENLOR_PARSER_DWA_MAX_TRANSITIONS": "2000000"}
STATIC_LIMITS = ("(QUENLOR_GRAMMAR_NORMALIZE_MAX_RULES)", "QUENLOR_DETERMINIZE_MAX_STATES to allow more",
                 "QUENLOR_TEMPLATE_SPECIALIZE_MAX_ENTRIES to allow more",
                 "QUENLOR_TEMPLATE_SPECIALIZE_MAX_PARSER_ENTRIES to allow more",
                 "QUENLOR_PARSER_TEMPLATE_MAX_TRANSITIONS to allow more", "(QUENLOR_PARSER_DWA_MAX_TRANSITIONS)",
                 "(QUENLOR_LR1_ITEM_SETS_MAX_WORK)", "(QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES)",
                 "(QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES)")
CASES = int(os.environ.get("STATIC_FUZZ_CASES", "300"))
LARGE_REPEAT = tuple(int(b) for b in os.environ.get("STATIC_FUZZ_LARGE_REPEAT", "4096,6000").split(","))
SEED = int(os.environ.get("STATIC_FUZZ_SEED", "7607"))
ALPHABET = "abx"
SPECIAL = [40, 41]  # 40 is a vocabulary id, 41 only a special-token terminal


# Terminal bodies as small trees, rendered as a regex (Lark, QLOR) or an EBNF
# expression: ("lit", text) | ("class", chars) | ("seq", a, b) | ("alt", a, b)
# | ("rep", a, lo, hi or None).
def random_regex(rng, depth=0):
    kind = rng.randrange(5 if depth < 2 else 2)
    if kind == 0:
        return ("lit", "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 2))))
    if kind == 1:
        return ("class", "".join(sorted(rng.sample(ALPHABET, rng.randint(1, 2)))))
    if kind == 2:
        return ("seq", random_regex(rng, depth + 1), random_regex(rng, depth + 1))
    if kind == 3:
        return ("alt", random_regex(rng, depth + 1), random_regex(rng, depth + 1))
    lo = rng.randint(0, 2)
    return ("rep", random_regex(rng, depth + 1), lo, rng.choice([None, lo + rng.randint(0, 2)]))


def regex_text(node):
    kind = node[0]
    if kind == "lit":
        return node[1]
    if kind == "class":
        return "[" + node[1] + "]"
    if kind == "seq":
        return "(?:" + regex_text(node[1]) + regex_text(node[2]) + ")"
    if kind == "alt":
        return "(?:" + regex_text(node[1]) + "|" + regex_text(node[2]) + ")"
    lo, hi = node[2], node[3]
    return "(?:" + regex_text(node[1]) + ")" + ("{%d,}" % lo if hi is None else "{%d,%d}" % (lo, hi))


def ebnf_text(node):
    kind = node[0]
    if kind == "lit":
        return '"' + node[1] + '"'
    if kind == "class":
        return "[" + node[1] + "]"
    if kind == "seq":
        return "(" + ebnf_text(node[1]) + " " + ebnf_text(node[2]) + ")"
    if kind == "alt":
        return "(" + ebnf_text(node[1]) + " | " + ebnf_text(node[2]) + ")"
    inner, lo, hi = ebnf_text(node[1]), node[2], node[3]
    if hi is None:
        return "(" + " ".join([inner] * lo + [inner + "*"]) + ")"
    return "(" + " ".join([inner] * lo + [inner + "?"] * (hi - lo)) + ")" if hi else '("")'


# Rule bodies: a list of alternatives, each a list of items ("lit", text) |
# ("nt", i) | ("t", name) | ("special", id) | ("group", alternatives, quantifier).
def random_item(rng, rules, terminals, depth):
    kind = rng.randrange(10)
    if kind < 3:
        return ("lit", "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 2))))
    if kind < 6:
        return ("nt", rng.randrange(rules))
    if kind < 8 and terminals:
        return ("t", rng.choice(terminals))
    if kind == 8 and depth == 0:
        return ("group", random_body(rng, rules, terminals, 1), rng.choice("*+?"))
    return ("special", rng.choice(SPECIAL)) if rng.random() < 0.3 else ("lit", rng.choice(ALPHABET))


def random_body(rng, rules, terminals, depth=0):
    body = [[random_item(rng, rules, terminals, depth) for _ in range(rng.randint(0 if rng.random() < 0.2 else 1, 3))]
            for _ in range(rng.randint(1, 3))]
    if depth == 0 and not any(not alt or all(i[0] in ("lit", "t", "special") for i in alt) for alt in body) \
            and rng.random() < 0.8:
        body.append([("lit", rng.choice(ALPHABET))])  # mostly a base case; sometimes an empty language
    return body


# Shapes random bodies rarely reach, given to rule 0 now and then.
SHAPES = [
    lambda: [[("nt", 0), ("nt", 0)], [("lit", "x")]],               # a: a a | "x"
    lambda: [[("nt", 0), ("nt", 0)], [("lit", "x")], []],           # and nullable
    lambda: [[("nt", 0), ("lit", "a")], [("lit", "b")]],            # left recursion
    lambda: [[("lit", "a"), ("nt", 0)], [("lit", "b")]],            # right recursion
    lambda: [[("nt", 0), ("nt", 0), ("nt", 0)], [("lit", "a")], [("lit", "ab")]],
    lambda: [[("nt", 0), ("lit", "x"), ("nt", 0)], [("lit", "a")]],
    lambda: [[("lit", "a"), ("nt", 0)]],                              # no sentence at all
]


def productive(rules):
    """Which rules derive some text."""
    known = [False] * len(rules)

    def item_ok(item):
        if item[0] == "nt":
            return known[item[1]]
        if item[0] == "group":
            return item[2] in "*?" or any(all(item_ok(i) for i in alt) for alt in item[1])
        return True
    for _ in rules:
        known = [any(all(item_ok(i) for i in alt) for alt in body) for body in rules]
    return known


# Large repeats (a maximum of 4,096 to 6,000), one of each runtime family:
# a byte-class counter, a product of word repeats, a residual without an
# oracle (unrolled), and a bounded-code intersection (QLOR only). The
# bodies are regex texts for Lark and QLOR.
def large_repeat(rng, kind):
    top = rng.randint(*LARGE_REPEAT)
    low = rng.randint(0, 1)
    families = [f"[ab]{{{low},{top}}}", f"(?:ab){{{low},{top}}}", f"(?:a|bx)[ab]{{0,{top}}}(?:x|ba)"]
    if kind == "qlor":
        families.append((f"x[ab]{{0,{top}}}x", "x[ab]*ba[ab]*x"))
    return ("big", rng.choice(families))


def random_grammar(rng):
    """(kind, source, empty language)."""
    kind = rng.choice(["lark", "ebnf", "qlor"])
    names = ["ID", "KW", "T2"][:rng.randint(0, 3)]
    regexes = {}
    # A third of the grammars hold a large repeat, in a terminal of its own;
    # EBNF has no bounded repeats, so those grammars are Lark or QLOR.
    if rng.random() < 1 / 3:
        kind = "qlor" if kind == "qlor" else "lark"
        names = names + ["BIG"]
        regexes["BIG"] = large_repeat(rng, kind)
    for name in names:
        if name in regexes:
            continue
        if name == "ID":
            regexes[name] = ("rep", ("class", "".join(sorted(rng.sample(ALPHABET, 2)))), 1, None)
        elif name == "KW":
            regexes[name] = ("lit", rng.choice(["ab", "ba", "a", "xa"]))
        else:
            regexes[name] = random_regex(rng)
    count = rng.randint(1, 4)
    rules = [random_body(rng, count, names) for _ in range(count)]
    if rng.random() < 0.3:
        rules[0] = SHAPES[rng.randrange(len(SHAPES))]()
    if "BIG" in regexes:
        rules[0].append([("t", "BIG")] + rules[0][0][:1])
    if count > 1 and rng.random() < 0.3:  # mutual recursion through rule 1
        rules[0].append([("lit", "("), ("nt", 1)])
        rules[1].append([("nt", 0), ("lit", ")")])
    ignore = kind != "ebnf" and rng.random() < 0.3
    # The engines differ on purpose where no text completes: the dynamic one
    # walks an endless chain, the static one offers nothing. So the language
    # is either empty as a whole, and checked as such, or every rule is
    # productive.
    empty = not productive(rules)[0]
    if not empty:
        for i, ok in enumerate(productive(rules)):
            if not ok:
                rules[i].append([("lit", rng.choice(ALPHABET))])
    return kind, render(kind, rules, regexes, ignore, names), empty


def render_item(kind, item):
    tag = item[0]
    if tag == "lit":
        return '"' + item[1] + '"'
    if tag == "nt":
        return rule_name(kind, item[1])
    if tag == "t":
        return item[1]
    if tag == "special":
        return "@token(%d)" % item[1]
    if tag == "count":  # ("count", item, lo, hi or None)
        inner, lo, hi = render_item(kind, item[1]), item[2], item[3]
        if kind == "lark":
            return f"{inner}~{lo} {inner}*" if hi is None else f"{inner}~{lo}" if hi == lo else f"{inner}~{lo}..{hi}"
        return inner + "{%d,%s}" % (lo, "" if hi is None else hi)
    inner = " | ".join(" ".join(render_item(kind, i) for i in alt) or '""' for alt in item[1])
    return "(" + inner + ")" + item[2]


def rule_name(kind, i):
    return ("start" if kind == "lark" else "root" if kind == "ebnf" else "s") if i == 0 else "r%d" % i


def render(kind, rules, regexes, ignore, names):
    lines = []
    for i, body in enumerate(rules):
        alts = " | ".join(" ".join(render_item(kind, item) for item in alt) for alt in body)
        name = rule_name(kind, i)
        lines.append({"lark": f"{name}: {alts}", "ebnf": f"{name} ::= {alts}", "qlor": f"nt {name} ::= {alts};"}[kind])
    for name in names:
        regex = regexes[name]
        if regex[0] == "big":
            body = regex[1]
            if isinstance(body, tuple):
                lines.append(f"t {name} ::= /{body[0]}/ & /{body[1]}/;")
            else:
                lines.append(f"{name}: /{body}/" if kind == "lark" else f"t {name} ::= /{body}/;")
            continue
        if kind == "lark":
            lines.append(f'{name}: "{regex[1]}"' if regex[0] == "lit" else f"{name}: /{regex_text(regex)}/")
        elif kind == "ebnf":
            lines.append(f"{name} ::= {ebnf_text(regex)}")
        else:
            lines.append(f"t {name} ::= /{regex_text(regex)}/;")
    if ignore:
        lines.append('WS: / +/\n%ignore WS' if kind == "lark" else "ignore WS; t WS ::= / +/;")
    if kind == "qlor":
        lines.insert(0, "start s;")
    return "\n".join(lines)


TOKEN_POOL = [b"a", b"b", b"x", b"(", b")", b" ", b"ab", b"ba", b"bx", b"xa", b"aa", b"xx", b"abx", b"a ", b" a",
              b"(a", b"a)", b"ab ", b"x(", b"\xc3"]


def random_vocab(rng):
    # Every byte a grammar uses has its own token, so that every sentence can
    # be spelt and no walk strays where no text completes.
    chosen = [b"a", b"b", b"x", b"(", b")", b" "] + rng.sample(TOKEN_POOL[6:], rng.randint(2, 8))
    chosen += [bytes(rng.choice(b"abx ()") for _ in range(rng.randint(2, 4))) for _ in range(rng.randint(0, 2))]
    items = {i: t for i, t in enumerate(dict.fromkeys(chosen))}
    items[40] = b"@"  # a body token whose id a special-token terminal also names
    return items


def observe(state, forced=None, size=64):
    forced = state.forced() if forced is None else forced
    return (tuple(np.flatnonzero(state.mask(size)).tolist()), state.is_accepting(), state.is_rejected(),
            tuple(forced[:12]), len(forced))


def observe_pair(fast, auto):
    """Both observations; forced chains that run to their bound are compared
    by their static side only, since the dynamic engine can take a minute to
    walk thousands of steps of an ambiguous grammar."""
    forced = auto.forced()
    if len(forced) >= 64:
        return observe(fast, forced), observe(auto, forced)
    return observe(fast), observe(auto, forced)


def commit_outcomes(fast, auto, token):
    probes = [fast.clone(), auto.clone()]
    errors = []
    for probe in probes:
        try:
            probe.commit_token(token)
            errors.append(None)
        except ValueError as e:
            errors.append(str(e))
    if errors[0] or errors[1]:
        return errors
    return observe_pair(*probes)


def compile_outcome(make, vocab, **options):
    try:
        return make().compile(vocab, **options), None
    except ValueError as e:
        return None, str(e)


def check_case(rng):
    """None when AUTO (and, for a grammar with a large repeat, BALANCED)
    agrees with FAST_BUILD on one random case, else a description."""
    kind, source, empty = random_grammar(rng)
    items = random_vocab(rng)
    vocab = Vocab.from_id_to_bytes(items)
    end_tokens = [rng.choice([50, 0])] if rng.random() < 0.5 else []
    make = lambda: getattr(Grammar, "from_" + kind)(source)  # noqa: E731
    fast, fast_error = compile_outcome(make, vocab, end_tokens=end_tokens, optimization=Optimization.FAST_BUILD)
    auto, auto_error = compile_outcome(make, vocab, end_tokens=end_tokens)
    where = f"{kind} {source!r} vocab={items} end={end_tokens}"
    if auto_error and any(limit in auto_error for limit in STATIC_LIMITS) and not fast_error:
        return None  # the static road's documented limits
    if fast_error or auto_error:
        return None if fast_error == auto_error else f"{where}: compile FAST_BUILD {fast_error!r} AUTO {auto_error!r}"
    if "BIG" in source:
        # Grammars with a large repeat check BALANCED's walk as well.
        balanced, balanced_error = compile_outcome(make, vocab, end_tokens=end_tokens,
                                                   optimization=Optimization.BALANCED)
        if balanced_error and not any(limit in balanced_error for limit in STATIC_LIMITS):
            return f"{where}: compile BALANCED {balanced_error!r}"
        if balanced is not None:
            problem = walk_case(rng, fast, balanced, items, end_tokens, empty, where + " BALANCED")
            if problem:
                return problem
    return walk_case(rng, fast, auto, items, end_tokens, empty, where)


def walk_case(rng, fast, auto, items, end_tokens, empty, where):
    """None when `auto` gives FAST_BUILD's observations on two random walks."""
    tokens = sorted(set(items) | set(SPECIAL))
    if empty:
        return f"{where}: an empty language accepts" if auto.start().is_accepting() else None
    for _ in range(2):
        a, b = fast.start(), auto.start()
        path = []
        for _ in range(6):
            seen, other = observe_pair(a, b)
            if other != seen:
                return f"{where} after {path}: FAST_BUILD {seen} AUTO {other}"
            # An end token wins its id: offered only where the state accepts.
            allowed = tokens_allowed_by_commit(a, [t for t in tokens if t not in end_tokens], end_tokens)
            if set(seen[0]) != allowed:
                return f"{where} after {path}: mask {seen[0]} commits {sorted(allowed)}"
            for token in tokens:
                outcomes = commit_outcomes(a, b, token)
                if outcomes[0] != outcomes[1]:
                    return f"{where} after {path}: commit {token}: FAST_BUILD {outcomes[0]} AUTO {outcomes[1]}"
            body = sorted(set(seen[0]) - set(end_tokens))
            if not body:
                break
            token = rng.choice(body)
            a.commit_token(token)
            b.commit_token(token)
            path.append(token)
    return None


def failures(cases, seed, check=check_case, first=0):
    for case in range(first, first + cases):
        problem = check(random.Random(seed * 1_000_003 + case))
        if problem:
            yield case, problem


# ---- Generated large shapes and odd vocabularies. A case compiles one
# grammar on FAST_BUILD, AUTO and BALANCED (the static roads checking each of
# their masks against the dynamic engine's under
# QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE) and walks all roads along the same
# random paths: at every prefix each road must answer FAST_BUILD's
# observation and commit outcomes, and FAST_BUILD's mask must be what
# committing each token allows. Each road ends a case with one outcome:
# "equal", "limit" (a documented resource-limit refusal), "id-bound" (the
# static engine's refusal of token ids its 16-bit mask word index cannot
# address, from 2^21 on), "same-error" (the error FAST_BUILD gives too), "mask", "reference" (the mask differs from the
# trial commits), "state" (acceptance or forced tokens differ), "commit",
# "invariant", "panic", "MemoryError" or "error"; the
# isolating driver adds "crash" and "hang".

ROADS = {"FAST_BUILD": Optimization.FAST_BUILD, "AUTO": Optimization.AUTO, "BALANCED": Optimization.BALANCED}
SHAPE_ENV = {"QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1"}
SHAPE_CASES = int(os.environ.get("STATIC_FUZZ_SHAPE_CASES", "2"))
SHAPE_SEED = int(os.environ.get("STATIC_FUZZ_SHAPE_SEED", "1"))
RESOURCE_LIMIT = re.compile(r"QUENLOR_\w*_MAX_\w*")
PASSING = ("equal", "limit", "id-bound", "same-error")
STATIC_ID_BOUND = re.compile(r"vocabulary token ID \d+ exceeds the static engine's largest token ID 2097151")
HANG_SECONDS = 20


def log_size(rng, lo, hi):
    return int(round(math.exp(rng.uniform(math.log(lo), math.log(hi)))))


def shape_alternation(rng, small):
    """start: r0 | r1 | ... with one literal per named rule."""
    n = log_size(rng, 10, 40 if small else 2000)
    words = [str(i) if rng.random() < 0.5 else "w%dx" % i for i in range(n)]
    return [[[("nt", i + 1)] for i in range(n)]] + [[[("lit", w)]] for w in words], {}, words, n


CHAIN_LINKS = {
    "unit": lambda i: [[("nt", i + 1)]],
    "right": lambda i: [[("lit", "a"), ("nt", i + 1)], [("lit", "b")]],
    "left": lambda i: [[("nt", i + 1), ("lit", "a")], [("lit", "b")]],
    "wrap": lambda i: [[("lit", "("), ("nt", i + 1), ("lit", ")")], [("lit", "x")]],
    "seq": lambda i: [[("lit", "a"), ("nt", i + 1)]],
    "optional": lambda i: [[("nt", i + 1)], []],
}


def shape_chain(rng, small):
    """r0 -> r1 -> ... -> rn, every link of one kind."""
    n = log_size(rng, 10, 40 if small else 2000)
    link = rng.choice(sorted(CHAIN_LINKS))
    tail = rng.choice([[[("lit", "a")]], [[("lit", "a")], [("lit", "b")]],
                       [[("lit", "ab")], [("nt", 0), ("lit", "x")]]])
    return [CHAIN_LINKS[link](i) for i in range(n)] + [tail], {}, ["a", "b", "(", ")", "x", "ab"], (link, n)


def shape_nesting(rng, small):
    """Groups nested 1 to 300 deep, each plain, optional, repeated or an alternative."""
    depth = log_size(rng, 1, 40 if small else 300)
    body, quantifiers = [[("lit", "a")]], []
    for _ in range(depth):
        q = rng.choice(["", "", "?", "?", "+", "*"] if rng.random() < 0.5 else ["", "?"])
        quantifiers.append(q)
        alt = [("lit", rng.choice("abx")), ("group", body, q)] if rng.random() < 0.5 else [("group", body, q)]
        body = [alt] + ([[("lit", rng.choice("bx"))]] if rng.random() < 0.3 else [])
    return [body], {}, ["a", "b", "x"], (depth, "".join(quantifiers).count("*") + "".join(quantifiers).count("+"))


def shape_prefixes(rng, small):
    """Many terminals sharing prefixes, maybe beside an identifier terminal."""
    n = log_size(rng, 10, 40 if small else 2000)
    stems = ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 5))) for _ in range(max(1, n // 20))]
    words = set()
    while len(words) < n:
        words.add(rng.choice(stems) + "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6))))
    words = sorted(words)
    names = ["T%d" % i for i in range(n)]
    regexes = {name: ("lit", w) for name, w in zip(names, words)}
    if rng.random() < 0.3:
        names.append("ID")
        regexes["ID"] = ("rep", ("class", "abx"), 1, None)
    alts = [[("t", name)] for name in names]
    body = [[("group", alts, "+")]] if rng.random() < 0.5 else [[("group", alts, ""), ("lit", " "), ("nt", 0)]] + alts
    return [body], regexes, words, n, names


def shape_repeat(rng, small):
    """Counted repeats with a bound about 4,095 or 4,096, in a rule or a terminal."""
    lo = rng.choice([0, 1, 4094, 4095, 4096])
    hi = rng.choice([None, lo, max(lo, 4095), max(lo, 4096), max(lo, 4097)])
    if hi is not None and hi < 4094:
        hi = 4095
    atom = rng.choice([("lit", "a"), ("lit", "ab"), ("class", "ab")])
    text = atom[1] if atom[0] == "lit" else "a"
    pool = [text, text * 1000, text * 2048, text * 4095, text * 4096, "b"]
    if rng.random() < 0.5:
        return [[[("t", "R")], [("lit", "b")]]], {"R": ("rep", atom, lo, hi)}, pool, (lo, hi), ["R"]
    item = ("t", "R") if atom[0] == "class" else atom  # EBNF has no counted repeat: rendered on Lark or QLOR
    regexes = {"R": atom} if atom[0] == "class" else {}
    return [[[("count", item, lo, hi), ("lit", "b")]]], regexes, pool, (lo, hi), list(regexes)


SHAPE_MAKERS = {"alternation": shape_alternation, "chain": shape_chain, "nesting": shape_nesting,
                "prefixes": shape_prefixes, "repeat": shape_repeat}


def shape_vocab(rng, pool):
    """Every byte as a token of its own, plus pieces of the grammar's words
    and words run together across lexeme boundaries."""
    items = {i: bytes([i]) for i in range(256)}
    extras = []
    for _ in range(rng.randint(5, 30)):
        word = rng.choice(pool).encode()
        pick = rng.random()
        if pick < 0.4:
            extras.append(word)
        elif pick < 0.7:
            a = rng.randrange(len(word))
            extras.append(word[a:rng.randint(a + 1, len(word))])
        else:
            extras.append(word + rng.choice(pool).encode())
    for token in dict.fromkeys(t for t in extras if len(t) > 1):
        items[len(items)] = token
    return items


def odd_vocab(rng, items, longest):
    """The same tokens under odd ids, with empty tokens, duplicate byte
    strings, bytes above 0x7f and tokens longer than any terminal."""
    tokens = list(items.values())
    spelt = [t for t in tokens if t]
    tokens += [rng.choice(spelt) for _ in range(rng.randint(1, 4))]
    tokens += [b""] * rng.randint(1, 3)
    tokens += [bytes(rng.randrange(0x80, 0x100) for _ in range(rng.randint(1, 3))) for _ in range(rng.randint(1, 4))]
    for _ in range(rng.randint(1, 4)):
        long = b""
        while len(long) <= longest:
            long += rng.choice(spelt)
        tokens.append(long)
    rng.shuffle(tokens)
    spread = rng.choice(["dense", "sparse", "huge"])
    if spread == "dense":
        ids = range(len(tokens))
    elif spread == "sparse":
        ids = sorted(rng.sample(range(len(tokens) * 50), len(tokens)))
    else:
        ids = rng.sample(range(1 << 24), len(tokens) - 1) + [(1 << 24) - 1]
    return dict(zip(ids, tokens)), spread


def generated_case(rng, shape):
    """(grammar maker, vocabulary, end tokens, ids to probe, description)."""
    if shape == "odd_vocab":
        if rng.random() < 0.7:
            kind, source, empty = random_grammar(rng)
            while empty:
                kind, source, empty = random_grammar(rng)
            items, info = random_vocab(rng), "random"
        else:
            inner = rng.choice(sorted(SHAPE_MAKERS))
            kind, source, pool, info = render_shape(rng, inner, small=True)
            items = {i: t for i, t in enumerate(dict.fromkeys([w.encode() for w in pool] + [bytes([b]) for b in
                                                                                         set("".join(pool).encode())]))}
        longest = max(len(t) for t in items.values())
        items, spread = odd_vocab(rng, items, max(longest, 8))
        info = (info, spread)
        probe = sorted(set(items) | set(SPECIAL))
    else:
        kind, source, pool, info = render_shape(rng, shape)
        items = shape_vocab(rng, pool)
        probe = sorted(items)
    ids = sorted(items)
    end_tokens = rng.choice([[], [], [ids[-1] + 1], [rng.choice(ids)], [(1 << 24) - 2]])
    make = lambda: getattr(Grammar, "from_" + kind)(source)  # noqa: E731
    where = f"{shape} {info} {kind} {source[:300]!r}{'...' if len(source) > 300 else ''} vocab={len(items)} tokens " \
            f"(ids {ids[0]}..{ids[-1]}) end={end_tokens}"
    return make, items, end_tokens, probe, where, (kind, source, items)


def render_shape(rng, shape, small=False):
    made = SHAPE_MAKERS[shape](rng, small)
    rules, regexes, pool, info = made[:4]
    names = made[4] if len(made) > 4 else []
    counted = any(item[0] == "count" for body in rules for alt in body for item in alt)
    kind = rng.choice(["lark", "qlor"] if counted else ["lark", "ebnf", "qlor"])
    return kind, render(kind, rules, regexes, False, names), pool, info


def classify_error(error, fast_error):
    if "Internal compiler invariant violated" in error:
        return "invariant"
    if STATIC_ID_BOUND.search(error):
        return "id-bound"
    if error == fast_error:
        return "same-error"
    if error.startswith("MemoryError"):
        return "MemoryError"
    if "dynamic/static mask mismatch" in error:
        return "mask"
    if error.startswith("PanicException"):
        return "panic"
    return "limit" if "resource limit exceeded" in error or RESOURCE_LIMIT.search(error) else "error"


def attempt(call, refusal=()):
    """(value, None), or (None, the error's text); a PanicException (a
    BaseException, so that handlers for Exception miss it) is an outcome too.
    An error of a `refusal` type is raised on."""
    try:
        return call(), None
    except (KeyboardInterrupt, SystemExit) + refusal:
        raise
    except BaseException as e:  # noqa: BLE001 - every failure is an outcome
        text = str(e) if type(e) is ValueError else f"{type(e).__name__}: {e}"
        return None, text


def check_generated_case(rng, shape, progress=None):
    """(description, {road: (outcome, detail)}) for one generated case."""
    make, items, end_tokens, probe, where, _ = generated_case(rng, shape)
    vocab = Vocab.from_id_to_bytes(items)
    constraints, errors, outcomes = {}, {}, {}
    for road, optimization in ROADS.items():
        if progress:
            progress(f"compile {road}")
        constraints[road], errors[road] = attempt(lambda: make().compile(vocab, end_tokens=end_tokens,
                                                                         optimization=optimization))
    errors = {road: e for road, e in errors.items() if e is not None}
    constraints = {road: c for road, c in constraints.items() if road not in errors}
    fast_error = errors.get("FAST_BUILD")
    for road, error in errors.items():
        outcomes[road] = (classify_error(error, fast_error if road != "FAST_BUILD" else None), error)
    if "FAST_BUILD" in errors and all(errors.get(r) == fast_error for r in ROADS):
        outcomes["FAST_BUILD"] = ("same-error", fast_error)

    def fail(road, outcome, detail):
        outcomes.setdefault(road, (outcome, detail))
        states.pop(road, None)

    def refused(state, token):
        probe_state = state.clone()
        try:
            probe_state.commit_token(token)
            return False
        except ValueError:
            return True

    body = [t for t in probe if t not in end_tokens]
    for _ in range(2):
        states = {road: c.start() for road, c in constraints.items() if road not in outcomes}
        path = []
        for _ in range(8):
            if not states:
                break
            if progress:
                progress(f"walk {path}")
            seen = {}
            for road, state in list(states.items()):
                seen[road], error = attempt(lambda: observe(state, size=None))
                if error:
                    seen.pop(road)
                    fail(road, classify_error(error, None), f"after {path}: {error}")
            # Large vocabularies are checked on a sample of their tokens.
            sample = body if len(body) <= 64 else rng.sample(body, 24)
            checked = set(sample) | set(end_tokens)
            if "FAST_BUILD" in seen:
                allowed = tokens_allowed_by_commit(states["FAST_BUILD"], sample, end_tokens)
                if set(seen["FAST_BUILD"][0]) & checked != allowed:
                    fail("FAST_BUILD", "reference", f"after {path}: mask {seen['FAST_BUILD'][0][:20]} commits "
                                                    f"{sorted(allowed)[:20]}")
            base = seen.get("FAST_BUILD")
            for road in [r for r in seen if r != "FAST_BUILD" and r in states]:
                if base is not None and seen[road] != base:
                    missing = sorted(set(base[0]) - set(seen[road][0]))[:12]
                    extra = sorted(set(seen[road][0]) - set(base[0]))[:12]
                    fail(road, "mask" if missing or extra else "state",
                         f"after {path}: missing {missing} extra {extra} FAST_BUILD {base[1:]} {road} {seen[road][1:]}")
                elif base is None and set(seen[road][0]) & checked != tokens_allowed_by_commit(states[road], sample,
                                                                                               end_tokens):
                    fail(road, "reference", f"after {path}: mask {seen[road][0][:20]}")
            for token in sample:
                answers = {}
                for road, state in list(states.items()):
                    answers[road], error = attempt(lambda: refused(state, token), (ValueError,))
                    if error:
                        answers.pop(road)
                        fail(road, classify_error(error, None), f"after {path}: commit {token}: {error}")
                for road in answers:
                    if "FAST_BUILD" in answers and answers[road] != answers["FAST_BUILD"]:
                        fail(road, "commit", f"after {path}: commit {token} FAST_BUILD {answers['FAST_BUILD']}")
            choices = sorted(set(next(iter(seen.values()))[0]) - set(end_tokens)) if seen else []
            if not choices or not states:
                break
            token = rng.choice(choices)
            for road, state in list(states.items()):
                _, error = attempt(lambda: state.commit_token(token))
                if error:
                    fail(road, "commit" if classify_error(error, None) == "error" else classify_error(error, None),
                         f"after {path}: commit {token}: {error}")
            path.append(token)
    for road in constraints:
        outcomes.setdefault(road, ("equal", ""))
    return where, outcomes


def shape_problem(where, outcomes):
    bad = {road: o for road, o in outcomes.items() if o[0] not in PASSING}
    return f"{where}: " + "; ".join(f"{road} {o[0]} {o[1][:400]}" for road, o in bad.items()) if bad else None


def isolated_outcomes(shape, cases, seed, jobs=1, first=0):
    """Runs each case in a child of its own (time and address-space bounds);
    yields (case, {road: outcome}, description)."""
    import concurrent.futures
    import json

    def run(case):
        command = [sys.executable, __file__, "--one", shape, str(case), str(seed)]
        env = dict(SHAPE_ENV) | dict(os.environ)
        try:
            child = subprocess.run(command, env=env, capture_output=True, text=True, timeout=HANG_SECONDS,
                                   preexec_fn=limit_address_space)
        except subprocess.TimeoutExpired as e:
            last = (e.stderr or b"").decode(errors="replace").strip().splitlines()
            return case, {"?": ["hang", last[-1] if last else ""]}, ""
        lines = child.stdout.strip().splitlines()
        if child.returncode == 0 and lines:
            record = json.loads(lines[-1])
            return case, record["outcomes"], record["where"]
        last = child.stderr.strip().splitlines()
        return case, {"?": ["crash", f"rc {child.returncode}: " + (last[-1] if last else "")]}, ""

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        yield from pool.map(run, range(first, first + cases))


def limit_address_space():
    import resource
    cap = int(os.environ.get("STATIC_FUZZ_ADDRESS_SPACE_GIB", "6")) << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))


def run_one(shape, case, seed):
    import json
    sys.setrecursionlimit(20000)
    where, outcomes = check_generated_case(random.Random(seed * 1_000_003 + case), shape,
                                           lambda step: print("# " + step, file=sys.stderr, flush=True))
    print(json.dumps({"where": where, "outcomes": outcomes}))


# Faults the generated shapes show on AUTO today, each being mended at its
# root; a shape leaves this table with its fix.
OPEN_FAULTS = {}


@pytest.mark.parametrize("shape", [pytest.param(s, marks=pytest.mark.xfail(reason=OPEN_FAULTS[s], strict=False))
                                   if s in OPEN_FAULTS else s for s in sorted(SHAPE_MAKERS) + ["odd_vocab"]])
def test_static_roads_match_fast_build_on_generated_shapes(shape):
    bad = [(case, outcomes, where) for case, outcomes, where in isolated_outcomes(shape, SHAPE_CASES, SHAPE_SEED, jobs=2)
           if any(o[0] not in PASSING for o in outcomes.values())]
    assert not bad, bad


# Cases the fuzzing found, shrunk: (grammar kind, source, vocabulary). Every
# path of up to three tokens is compared on every static road.
FOUND = [
    # One parser family's edge on a stack symbol hid another family's
    # default edge for it in the merged parser DWA: ")" was refused after "aa".
    ("ebnf", 'root ::= "x" | "a" ("a" root)* "a" | root ")"', {0: b"a", 3: b")", 4: b"xa"}),
    ("ebnf", 'root ::= root "x" root | "a" | "(" r1\nr1 ::= r1 "x" | r1 "b" | "xa" ("b" root)* | ""',
     {1: b"b", 3: b"(", 7: b"xa"}),
    # The same across three families (a special-token one among them), where
    # a copied default edge is a new label for the states read with it.
    ("ebnf", 'root ::= "a" r1 @token(41) | r1 | "x"\nr1 ::= "a" (ID ID root)* ID | root ")"\nID ::= [ab]',
     {0: b"a", 4: b")", 9: b"xa"}),
    # BALANCED's token classes put an empty token with tokens whose bytes no
    # terminal reads, the empty one first: the class followed the empty token
    # into the mask and "\xd6" was offered.
    ("ebnf", 'root ::= "a" | "b"', {0: b"", 1: b"\xd6", 2: b"b"}),
    # ... or with an ignored space, the empty one first: the class followed
    # it out of the mask and " " was refused.
    ("lark", 'start: "a"+\nWS: / +/\n%ignore WS', {0: b"", 1: b" ", 2: b"a", 3: b"\xd6"}),
]
STATIC_ROADS = {"AUTO": Optimization.AUTO, "FAST_RUNTIME": Optimization.FAST_RUNTIME,
                "BALANCED": Optimization.BALANCED}


# The long run's seed 9802, case 429: BIG can start after any number of the
# recursion's "b"s. The roads agree, but `forced` at the start runs the whole
# chain of 5,786 "b"s, each byte a commit and a mask on a state that holds a
# stack per count of BIG (hours on every road), so its walk leaves `forced` out.
FOUND_WITHOUT_FORCED = [
    ("lark", 'start: "b" start KW | "b" ID "b" | BIG "b"\nr1: r1 r1 BIG | "x" | (ID | start start "a")?\n'
     'ID: /(?:[ab]){1,}/\nKW: "ab"\nBIG: /[ab]{1,5786}/',
     {0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b"abx", 7: b"a ", 8: b"(a", 9: b"ba", 10: b"xa",
      11: b"bx", 12: b" a", 13: b"ba(b", 40: b"@"}, [0]),
]


def observe_without_forced(a, b):
    return [(tuple(np.flatnonzero(s.mask(64)).tolist()), s.is_accepting(), s.is_rejected()) for s in (a, b)]


@pytest.mark.parametrize("road", sorted(STATIC_ROADS))
@pytest.mark.parametrize("kind,source,items,end_tokens,observed",
                         [(*case, []) + (observe_pair,) for case in FOUND]
                         + [case + (observe_without_forced,) for case in FOUND_WITHOUT_FORCED],
                         ids=[f"found{i}" for i in range(len(FOUND))]
                         + [f"found-without-forced{i}" for i in range(len(FOUND_WITHOUT_FORCED))])
def test_cases_the_fuzzing_found(kind, source, items, end_tokens, observed, road):
    vocab = Vocab.from_id_to_bytes(items)
    make = getattr(Grammar, "from_" + kind)
    fast = make(source).compile(vocab, end_tokens=end_tokens, optimization=Optimization.FAST_BUILD)
    other = make(source).compile(vocab, end_tokens=end_tokens, optimization=STATIC_ROADS[road])
    tokens = [t for t in sorted(items) + [41] if t not in end_tokens]
    work = [([], fast.start(), other.start())]
    while work:
        path, a, b = work.pop()
        seen, theirs = observed(a, b)
        assert theirs == seen, (source, path)
        assert set(seen[0]) == tokens_allowed_by_commit(a, tokens, end_tokens), (source, path)
        if len(path) == 3:
            continue
        for token in seen[0]:
            a2, b2 = a.clone(), b.clone()
            a2.commit_token(token)
            b2.commit_token(token)
            work.append((path + [token], a2, b2))


# Seed 127, case 707: after "xxx" only "x" is allowed, for 10,000 tokens. The
# readings that took ID at different points keep disallow records for
# different lexer states that ID alone cannot tell apart; written apart, they
# kept stacks that differ by depth under one shared top on separate
# accumulators, the stack graph's upper levels grew as deep as the chain and
# each commit cost more than the last. Written with one state, the upper
# levels stay a node or two deep on every road, and the sampled prefixes give
# FAST_BUILD's answers.
FORCED_CHAIN = ('start: r2 ("")* "x" | "a"\nr1: start ID ("aa" r1 | "a" start)+ | ID | start start\n'
                'r2: r1 "aa" | r2 | "x"\nID: /(?:[ax]){1,}/',
                {0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b" a", 7: b"\xc3", 8: b"(x)(", 9: b"baa)",
                 40: b"@"}, [0])


def test_a_long_forced_chain_gives_fast_build_answers():
    source, items, end_tokens = FORCED_CHAIN
    vocab = Vocab.from_id_to_bytes(items)
    fast, auto = (Grammar.from_lark(source).compile(vocab, end_tokens=end_tokens, optimization=o).start()
                  for o in (Optimization.FAST_BUILD, Optimization.AUTO))
    others = {road: Grammar.from_lark(source).compile(vocab, end_tokens=end_tokens, optimization=o).start()
              for road, o in STATIC_ROADS.items() if road != "AUTO"}
    tokens = [t for t in sorted(items) + [41] if t not in end_tokens]
    x = 2
    for step in range(10_000):
        if step < 8 or step % 997 == 0 or step in (511, 512, 1024, 1025, 9999):
            seen, theirs = observe_without_forced(fast, auto)
            assert theirs == seen, step
            if step < 8 or step % 2991 == 0:
                assert set(seen[0]) == tokens_allowed_by_commit(fast, tokens, end_tokens), step
            if step >= 3:
                assert seen[0] == (x,), step
        if step in (40, 41, 1000, 1001, 9999):
            for state in (fast, auto, *others.values()):
                assert _internal.parser_upper_node_count(state) <= 2, step
        for state in (fast, auto, *others.values()):
            state.commit_token(x)


# Seed 9802, case 429 committed "b" by "b": BIG can start after any number
# of them, so every count keeps a stack, guarded ones and unguarded ones of
# different depths under one top. Rebuilt branches whose guards have become
# equal again must fold back into one node: left apart, the upper levels held
# about k^2/2 nodes after k tokens and every commit walked them all.
def test_a_long_counted_run_keeps_its_upper_levels_linear():
    kind, source, items, end_tokens = FOUND_WITHOUT_FORCED[0]
    vocab = Vocab.from_id_to_bytes(items)
    states = {road: Grammar.from_lark(source).compile(vocab, end_tokens=end_tokens, optimization=o).start()
              for road, o in [("FAST_BUILD", Optimization.FAST_BUILD), *STATIC_ROADS.items()]}
    for step in range(1, 201):
        for state in states.values():
            state.commit_token(1)
        if step in (1, 2, 3, 60, 200):
            seen = [observe_without_forced(states["FAST_BUILD"], state)[1] for state in states.values()]
            assert all(s == seen[0] for s in seen), step
            for road, state in states.items():
                assert _internal.parser_upper_node_count(state) <= 2 * step + 8, (road, step)


# The same run with BIG counted to 100, so that it passes the bound: a state
# keeps parts of its mask walks from one mask to the next, and the next
# commit shares the deep levels they were kept for. Its masks, at every
# step and after steps without one, must be those of a clone, whose walk
# starts with nothing kept. (The roads whose masks walk the DWA queue, and
# those of the dynamic engine, which keep parts of their partitions.)
@pytest.mark.parametrize("road", ["AUTO", "FAST_RUNTIME", "BALANCED", "FAST_BUILD"])
def test_masks_kept_from_mask_to_mask_are_a_fresh_walks(road):
    kind, source, items, end_tokens = FOUND_WITHOUT_FORCED[0]
    source = source.replace("5786", "100")
    state = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(items), end_tokens=end_tokens,
                                              optimization=getattr(Optimization, road)).start()
    for step in range(1, 241):
        state.commit_token(1)
        if step % 40 in (3, 4) or step % 40 >= 20:
            kept, fresh = observe_without_forced(state, state.clone())
            assert kept == fresh, step


# The random cases run in FUZZ_PARTS children of consecutive cases, so that
# the suite's workers share a run out instead of one of them walking it all.
FUZZ_PARTS = 3


def fuzz_part(cases, part):
    """(first case, number of cases) of part `part` of `cases` cases."""
    first, end = cases * part // FUZZ_PARTS, cases * (part + 1) // FUZZ_PARTS
    return first, end - first


# Once more with every template advance checked against its literal run:
# the same outcomes and no difference report (written to the working
# directory). Case 252, an ambiguous grammar with a 10,000-byte forced
# chain, is the one that once took hours under the check.
@pytest.mark.parametrize("part", range(FUZZ_PARTS))
@pytest.mark.parametrize("validation", [{}, {"QUENLOR_DIAG_TEMPLATE_LITERAL": "1"}], ids=["plain", "literal_check"])
def test_static_road_matches_fast_build_on_random_grammars(tmp_path, validation, part):
    env = dict(FUZZ_LIMITS) | dict(os.environ) | validation
    first, cases = fuzz_part(CASES, part)
    result = subprocess.run([sys.executable, os.path.abspath(__file__), str(cases), str(SEED), str(first)], env=env,
                            capture_output=True, text=True, timeout=1800, cwd=tmp_path)
    assert result.stdout.rstrip().endswith(f"0 of {cases} cases failed"), result.stdout + result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("part", range(FUZZ_PARTS))
def test_static_road_matches_fast_build_with_planned_large_repeats(part):
    """The large repeats under the virtual runtimes' 4,096: the synthetic
    tokenizer plan and its structural pair serve some of them (the plan's
    line proves it in every part), and every answer stays FAST_BUILD's."""
    first, cases = fuzz_part(CASES // 2, part)
    env = dict(FUZZ_LIMITS) | dict(os.environ) | {"STATIC_FUZZ_LARGE_REPEAT": "3000,4095",
                                                  "QUENLOR_PROFILE_SYNTHETIC_PLAN": "1"}
    result = subprocess.run([sys.executable, __file__, str(cases), str(SEED + 1), str(first)], env=env,
                            capture_output=True, text=True, timeout=1800)
    assert result.stdout.rstrip().endswith(f"0 of {cases} cases failed"), result.stdout + result.stderr[-4000:]
    assert "[synthetic_plan_detail] selected=true" in result.stderr


def test_dynamic_fill_agrees_with_static_masks_on_a_counted_repeat():
    """A counted repeat's runtime states, whose guards the dynamic fill
    answers from the possible-match tables of their projected states: the
    static masks and that fill of the same constraint must agree (the
    mask-equivalence assertion is read once per process, hence the child)."""
    code = ("import random, test_static_fuzz as f; "
            "print(f.check_case(random.Random(7607 * 1_000_003 + 279)))")
    env = dict(FUZZ_LIMITS) | dict(os.environ) | {"QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1"}
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600,
                            cwd=os.path.dirname(os.path.abspath(__file__)))
    assert result.returncode == 0 and result.stdout.strip().endswith("None"), result.stdout + result.stderr


def long_run(cases, seed, jobs, shapes):
    """Every case of every shape in a child of its own: one JSON line per
    case, then the outcomes counted per shape and road."""
    import collections
    import json
    counts = collections.Counter()
    for shape in shapes:
        for case, outcomes, where in isolated_outcomes(shape, cases, seed, jobs):
            print(json.dumps({"shape": shape, "case": case, "seed": seed, "where": where, "outcomes": outcomes}),
                  flush=True)
            for road, (outcome, _) in outcomes.items():
                counts[shape, road, outcome] += 1
    for (shape, road, outcome), n in sorted(counts.items()):
        print(f"# {shape:12} {road:10} {outcome:12} {n}")


if __name__ == "__main__" and sys.argv[1:2] == ["--one"]:
    run_one(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
elif __name__ == "__main__" and sys.argv[1:2] == ["--shapes"]:
    # --shapes CASES SEED JOBS [SHAPE ...]
    long_run(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:] or sorted(SHAPE_MAKERS) + ["odd_vocab"])
elif __name__ == "__main__":
    for name, value in FUZZ_LIMITS.items():
        os.environ.setdefault(name, value)
    cases = int(sys.argv[1]) if len(sys.argv) > 1 else CASES
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else SEED
    first = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    bad = 0
    for case, problem in failures(cases, seed, first=first):
        bad += 1
        print(f"case {case}: {problem}", flush=True)
    print(f"{bad} of {cases} cases failed")
