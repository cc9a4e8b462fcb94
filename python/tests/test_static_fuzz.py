"""Differential fuzzing of the static compile: random Lark, EBNF and QLOR
grammars (nullable, ambiguous, left, right and mutual recursion, ignored
terminals, identifiers against keywords, regex repeats, empty languages,
special tokens) over random small vocabularies whose tokens cross lexeme
boundaries. At every prefix of random walks AUTO must give FAST_BUILD's mask,
`is_accepting`, `forced` and commit outcome of every token, and the mask must
be what committing each token allows.

STATIC_FUZZ_CASES and STATIC_FUZZ_SEED widen a run; `python test_static_fuzz.py
[cases] [seed]` prints every failing case instead of stopping at the first."""

import os
import random
import subprocess
import sys

import numpy as np

from quenlor import Grammar, Optimization, Vocab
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
                 "QUENLOR_PARSER_TEMPLATE_MAX_TRANSITIONS to allow more", "(QUENLOR_PARSER_DWA_MAX_TRANSITIONS)")
CASES = int(os.environ.get("STATIC_FUZZ_CASES", "150"))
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


def random_grammar(rng):
    """(kind, source, empty language)."""
    kind = rng.choice(["lark", "ebnf", "qlor"])
    names = ["ID", "KW", "T2"][:rng.randint(0, 3)]
    regexes = {}
    for name in names:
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


def observe(state, forced=None):
    forced = state.forced() if forced is None else forced
    return (tuple(np.flatnonzero(state.mask(64)).tolist()), state.is_accepting(), state.is_rejected(),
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
    """None when AUTO agrees with FAST_BUILD on one random case, else a description."""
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


def failures(cases, seed):
    for case in range(cases):
        problem = check_case(random.Random(seed * 1_000_003 + case))
        if problem:
            yield case, problem


# Cases the fuzzing found, shrunk: (EBNF source, vocabulary). Every path of
# up to three tokens is compared.
FOUND = [
    # One parser family's edge on a stack symbol hid another family's
    # default edge for it in the merged parser DWA: ")" was refused after "aa".
    ('root ::= "x" | "a" ("a" root)* "a" | root ")"', {0: b"a", 3: b")", 4: b"xa"}),
    ('root ::= root "x" root | "a" | "(" r1\nr1 ::= r1 "x" | r1 "b" | "xa" ("b" root)* | ""',
     {1: b"b", 3: b"(", 7: b"xa"}),
    # The same across three families (a special-token one among them), where
    # a copied default edge is a new label for the states read with it.
    ('root ::= "a" r1 @token(41) | r1 | "x"\nr1 ::= "a" (ID ID root)* ID | root ")"\nID ::= [ab]',
     {0: b"a", 4: b")", 9: b"xa"}),
]


def test_cases_the_fuzzing_found():
    for source, items in FOUND:
        vocab = Vocab.from_id_to_bytes(items)
        fast = Grammar.from_ebnf(source).compile(vocab, optimization=Optimization.FAST_BUILD)
        auto = Grammar.from_ebnf(source).compile(vocab)
        tokens = sorted(items) + [41]
        work = [([], fast.start(), auto.start())]
        while work:
            path, a, b = work.pop()
            seen, other = observe_pair(a, b)
            assert other == seen, (source, path)
            assert set(seen[0]) == tokens_allowed_by_commit(a, tokens), (source, path)
            if len(path) == 3:
                continue
            for token in seen[0]:
                a2, b2 = a.clone(), b.clone()
                a2.commit_token(token)
                b2.commit_token(token)
                work.append((path + [token], a2, b2))


def test_static_road_matches_fast_build_on_random_grammars():
    env = dict(FUZZ_LIMITS) | dict(os.environ)
    result = subprocess.run([sys.executable, __file__, str(CASES), str(SEED)], env=env, capture_output=True, text=True,
                            timeout=1800)
    assert result.stdout.rstrip().endswith(f"0 of {CASES} cases failed"), result.stdout + result.stderr


if __name__ == "__main__":
    for name, value in FUZZ_LIMITS.items():
        os.environ.setdefault(name, value)
    cases = int(sys.argv[1]) if len(sys.argv) > 1 else CASES
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else SEED
    bad = 0
    for case, problem in failures(cases, seed):
        bad += 1
        print(f"case {case}: {problem}", flush=True)
    print(f"{bad} of {cases} cases failed")
