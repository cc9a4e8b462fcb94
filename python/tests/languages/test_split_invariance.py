"""Token-by-token decoding must reach every text the grammar accepts: however
a text is cut into commits or tokens, after each piece the state is rejected
or accepting exactly when committing that prefix whole on a fresh state is,
and the mask allows exactly the tokens whose bytes the prefix can take in one
commit."""

import random

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD
EBNF, LARK = Grammar.from_ebnf, Grammar.from_lark


def status(state):
    """(rejected, accepting)."""
    return state.is_rejected(), state.is_accepting() and not state.is_rejected()


class Oracle:
    """One-commit runs on fresh states, cached by text: (rejected, accepting)."""

    def __init__(self, constraint):
        self.constraint = constraint
        self.cache = {}

    def __call__(self, text):
        if text not in self.cache:
            state = self.constraint.start()
            try:
                state.commit_bytes(text)
            except ValueError:
                pass
            self.cache[text] = status(state)
        return self.cache[text]


def commit(state, piece):
    try:
        if isinstance(piece, int):
            state.commit_token(piece)
        else:
            state.commit_bytes(piece)
    except ValueError:
        pass


def first_mismatch(constraint, oracle, tokens, end, pieces):
    """Commit `pieces` (bytes, or token ids into `tokens`) one by one and
    return the first disagreement with the one-commit reference, or None."""
    state = constraint.start()
    prefix = b""
    for i, piece in enumerate(pieces):
        commit(state, piece)
        prefix += tokens[piece] if isinstance(piece, int) else piece
        rejected, accepting = oracle(prefix)
        where = f"after piece {i} {piece!r}, prefix {prefix!r}"
        if status(state) != (rejected, accepting):
            return f"{where}: (rejected, accepting) = {status(state)}, whole commit gives {(rejected, accepting)}"
        if rejected:
            return None
        want = {t for t, b in tokens.items() if not oracle(prefix + b)[0]} | ({end} if accepting else set())
        mask = set(np.flatnonzero(state.mask(end + 1)).tolist())
        if mask != want:
            return f"{where}: mask lacks {sorted(want - mask)}, has extra {sorted(mask - want)}"
    return None


def splits_of(text, cuts):
    bounds = [0, *cuts, len(text)]
    return [text[a:b] for a, b in zip(bounds, bounds[1:])]


# ---- Fixed cases: texts each grammar accepts when committed whole.

SINGLE = {i: bytes([c]) for i, c in enumerate(b"abc")}

ACCEPTED = [
    # A lexeme that one parse must not end as "a" may end there on another.
    (EBNF, 'root ::= A+\nA ::= "a" | "aabb" | "abb"', b"aaaabb"),
    (LARK, 'start: "c"* [/(cc)+/] "c" "c"', b"cccc"),
    # Shrunk from failing seeds of the random property below.
    (EBNF, 'root ::= T+\nT ::= "a" | "aabb" | "abb"', b"aaaabb"),
    (EBNF, 'root ::= ("a" | T) T "a"\nT ::= "a" | "aa"', b"aaaa"),
    (EBNF, 'root ::= ("a" | "aa") T T\nT ::= "a" | "aa"', b"aaaa"),
    (EBNF, 'root ::= ("a" | "ab") T "a"\nT ::= "b" | "bb" | "ba"', b"abba"),
    (LARK, 'start: "b"* /(b|bb|bba)+/ "a"', b"bbba"),
    (EBNF, 'root ::= ("b" | T)+\nT ::= "b" | "ba" | "bbb"', b"bbba"),
    (EBNF, 'root ::= "a"+ T T\nT ::= "aa" | "aaa"', b"aaaaaa"),
    (LARK, 'start: "a"* T "a"\nT: "b" | "ba" | "ab"', b"aaba"),
    (EBNF, 'root ::= (T1 | T0)+ "a"\nT0 ::= "a" | "aa"\nT1 ::= "aaa"', b"aaaaa"),
    (LARK, 'start: ("a" | T)*\nT: "a" | "aaa" | "ab"', b"aaab"),
    (EBNF, 'root ::= (T | "a") "a" "b" "a"\nT ::= "a" | "aab"', b"aaba"),
    (LARK, 'start: (T1 | T0)* "b" "b"\nT0: "a"\nT1: "a" | "aab"', b"aabb"),
    (LARK, 'start: ("ba" | T1) T0 "a"\nT0: "aaa" | "aaaa"\nT1: "baa"', b"baaaaaa"),
    (EBNF, 'root ::= ("aba" | T)*\nT ::= "a" | "aa" | "ab"', b"abaaab"),
]


@pytest.mark.parametrize("make, source, text", ACCEPTED, ids=[f"{i}-{c[2].decode()}" for i, c in enumerate(ACCEPTED)])
def test_accepted_text_survives_every_split(make, source, text):
    c = make(source).compile(Vocab.from_id_to_bytes(SINGLE), end_tokens=[3], optimization=FAST)
    oracle = Oracle(c)
    assert oracle(text) == (False, True)
    splits = [splits_of(text, [k]) for k in range(1, len(text))]
    splits.append(splits_of(text, range(1, len(text))))
    # Single-byte tokens: each prefix's mask offers the next byte, the end token at the end.
    splits.append([byte - ord("a") for byte in text])
    problems = [(pieces, p) for pieces in splits if (p := first_mismatch(c, oracle, SINGLE, 3, pieces))]
    assert not problems, "\n".join(f"{pieces}: {p}" for pieces, p in problems)


# ---- Deep nesting: stacks far deeper than one storage chunk of the parser
# stack, grown and shrunk across chunk edges in one commit or many.

PARENS = {i: bytes([c]) for i, c in enumerate(b"()x")}

DEEP = [
    (EBNF, 'root ::= "(" root ")" | "x"', lambda r, d: b"(" * d + b"x" + b")" * d),
    (Grammar.from_qlor, 'start s; nt s ::= "(" s ")" s | ;', None),
    (LARK, 'start: "(" start | "x"', lambda r, d: b"(" * d + b"x"),
]


def balanced(rng, depth):
    """Parentheses that climb to `depth` with dips along the way."""
    out, level = [], 0
    while level < depth:
        step = rng.randint(1, 40)
        out.append(b"(" * step)
        level += step
        back = rng.randint(0, min(level, 40))
        out.append(b")" * back)
        level -= back
    return b"".join(out) + b")" * level


@pytest.mark.parametrize("make, source, text_of", DEEP, ids=["paren", "qlor-balanced", "right-list"])
def test_deep_nesting_survives_random_splits(make, source, text_of):
    rng = random.Random(5)
    c = make(source).compile(Vocab.from_id_to_bytes(PARENS), end_tokens=[3], optimization=FAST)
    oracle = Oracle(c)
    for depth in (70, 300):
        text = (text_of or balanced)(rng, depth)
        assert oracle(text) == (False, True)
        cuts = sorted(rng.sample(range(1, len(text)), 12))
        for pieces in (splits_of(text, cuts), [text[:len(text) // 2], text[len(text) // 2:]]):
            problem = first_mismatch(c, oracle, PARENS, 3, pieces)
            assert problem is None, problem


def test_stack_depth_limit_fails_the_commit_and_keeps_the_state():
    import os
    import subprocess
    import sys

    code = (
        "import quenlor\n"
        "v = quenlor.Vocab.from_id_to_bytes({0: b'(', 1: b'x', 2: b')'})\n"
        "s = quenlor.Grammar.from_ebnf('root ::= \"(\" root \")\" | \"x\"').compile(\n"
        "    v, optimization=quenlor.Optimization.FAST_BUILD).start()\n"
        "s.commit_bytes(b'(' * 900)\n"
        "try:\n"
        "    s.commit_bytes(b'(' * 200)\n"
        "except ValueError as e:\n"
        "    print(e)\n"
        "s.commit_bytes(b'(' * 90 + b'x' + b')' * 990)\n"
        "print(s.is_accepting())\n"
    )
    env = dict(os.environ, QUENLOR_GSS_MAX_STACK_DEPTH="1000")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Constraint state error: parser resource limit: graph-structured stack depth 1001 exceeded "
        "QUENLOR_GSS_MAX_STACK_DEPTH=1000",
        "True",
    ]


# ---- Random grammars, texts and splits.

class RandomGrammar:
    """A random EBNF or Lark grammar over a, b, c: overlapping alternatives,
    repetitions, and helper rules that are nullable, left or right recursive,
    or terminal rules (lexed longest first); or, when flat, a row of choices
    between terminal rules and literals. Alongside the text, a tree of
    the same language: ("lit", s), ("alt", parts), ("seq", parts),
    ("rep", part, least, unbounded), ("ref", name), or ("lexed", words) for a
    Lark regex terminal; the recursive rules are their repetitions."""

    def __init__(self, rng, lark, flat=False):
        self.rng = rng
        self.lark = lark
        self.lexed = False  # a terminal rule or regex terminal is referenced
        self.rules = {}  # name -> tree; a rule refers only to later ones
        if flat:
            names = [f"T{i}" for i in range(rng.randint(1, 2))]
            root_text, self.root = self.flat_root(names)
        else:
            names = [f"r{i}" if rng.random() < 0.5 else f"T{i}" for i in range(rng.randint(0, 3))]
            root_text, self.root = self.expr(0, names, terminal=False)
        lines = [("start" if lark else "root", root_text)]
        for i, name in enumerate(names):
            lines.append((name, self.define(name, names[i + 1:])))
        sep = ":" if lark else "::="
        self.source = "".join(f"{name} {sep} {body}\n" for name, body in lines)

    def flat_root(self, names):
        """A few optional or repeated choices between terminal rules and
        literals in a row: where two lexings of one text meet most often."""
        rng = self.rng
        items = []
        for _ in range(rng.randint(2, 4)):
            atoms = [self.expr(3, names, terminal=False) for _ in range(rng.randint(1, 2))]
            text, node = atoms[0] if len(atoms) == 1 else (
                "(" + " | ".join(t for t, _ in atoms) + ")", ("alt", [n for _, n in atoms]))
            q = rng.choice(["", "", "*", "+", "?"])
            items.append((text + q, node if not q else ("rep", node, 1 if q == "+" else 0, q != "?")))
        return " ".join(t for t, _ in items), ("seq", [n for _, n in items])

    def define(self, name, later):
        terminal = name.startswith("T")
        x_text, x = self.expr(1, [] if terminal else later, terminal)
        kind = 0 if terminal else self.rng.randrange(4)
        if kind == 0:
            self.rules[name] = x
            return x_text
        y_text, y = self.expr(1, later, terminal)
        if kind == 1:
            self.rules[name] = ("seq", [("rep", x, 0, True), y])
            return f"{x_text} {name} | {y_text}"
        if kind == 2:
            self.rules[name] = ("seq", [y, ("rep", x, 0, True)])
            return f"{name} {x_text} | {y_text}"
        self.rules[name] = ("rep", x, 0, False)
        return f"{x_text} |"

    def expr(self, depth, names, terminal):
        rng = self.rng
        # Terminal rules mostly get words that prefix one another.
        kind = 2 if terminal and depth == 1 and rng.random() < 0.5 else rng.randrange(6 if depth < 3 else 2)
        if kind == 0 or (kind == 1 and not names):
            text = "".join(rng.choice("aab" if rng.random() < 0.8 else "abc") for _ in range(rng.randint(1, 3)))
            return f'"{text}"', ("lit", text)
        if kind == 1:
            name = rng.choice(names)
            self.lexed |= name.startswith("T")
            return name, ("ref", name)
        if kind == 2:
            base = rng.choice(["a", "b", "aa", "ab"])
            words = sorted({base, base + rng.choice("ab"), base + rng.choice("ab") + rng.choice("ab")})
            if self.lark and not terminal and rng.random() < 0.3:
                self.lexed = True
                return "/(" + "|".join(words) + ")+/", ("lexed", words)
            return "(" + " | ".join(f'"{w}"' for w in words) + ")", ("alt", [("lit", w) for w in words])
        if kind in (3, 4):
            parts = [self.expr(depth + 1, names, terminal) for _ in range(rng.randint(2, 3) if kind == 3 else 2)]
            if kind == 3:
                return "(" + " | ".join(t for t, _ in parts) + ")", ("alt", [n for _, n in parts])
            return " ".join(t for t, _ in parts), ("seq", [n for _, n in parts])
        text, node = self.expr(depth + 1, names, terminal)
        q = rng.choice("*+?")
        return f"({text}){q}", ("rep", node, 1 if q == "+" else 0, q != "?")

    def sample(self, node=None):
        """A text drawn along the tree; in the language unless something is lexed."""
        rng = self.rng
        kind, *args = node or self.root
        if kind == "lit":
            return args[0]
        if kind == "ref":
            return self.sample(self.rules[args[0]])
        if kind == "alt":
            return self.sample(rng.choice(args[0]))
        if kind == "seq":
            return "".join(self.sample(n) for n in args[0])
        if kind == "lexed":
            return "".join(rng.choice(args[0]) for _ in range(rng.randint(1, 3)))
        part, least, unbounded = args
        return "".join(self.sample(part) for _ in range(rng.randint(least, least + 2 if unbounded else 1)))

    def accepts(self, text):
        """Whether the tree's language holds `text`, by sets of end positions
        (a backtracking regex blows up on nested nullable repetitions);
        None where a lexer decides."""
        if self.lexed:
            return None
        memo = {}

        def ends(node, i):
            key = (id(node), i)
            if key not in memo:
                memo[key] = frozenset(step(node, i))
            return memo[key]

        def step(node, i):
            kind, *args = node
            if kind == "lit":
                return {i + len(args[0])} if text.startswith(args[0], i) else set()
            if kind == "ref":
                return ends(self.rules[args[0]], i)
            if kind == "alt":
                return set().union(*(ends(n, i) for n in args[0]))
            if kind == "seq":
                at = {i}
                for n in args[0]:
                    at = set().union(*(ends(n, j) for j in at))
                return at
            part, least, unbounded = args
            once = ends(part, i)
            if not unbounded:
                return once | {i}
            reached, todo = set(once), list(once)
            while todo:
                for j in ends(part, todo.pop()):
                    if j not in reached:
                        reached.add(j)
                        todo.append(j)
            return reached | ({i} if least == 0 else set())

        return len(text) in ends(self.root, 0)


def near_miss(rng, text):
    i = rng.randrange(len(text) + 1)
    kind = rng.randrange(3) if text else 1
    if kind == 0 and i < len(text):
        return text[:i] + rng.choice("abcd") + text[i + 1:]
    if kind == 2 and i < len(text):
        return text[:i] + text[i + 1:]
    return text[:i] + rng.choice("abcd") + text[i:]


def random_vocab(rng):
    """Single bytes plus a few random multi-byte strings; the end token last."""
    words = {bytes([c]) for c in b"abcd"}
    while len(words) < 4 + rng.randint(2, 6):
        words.add("".join(rng.choice("aab") for _ in range(rng.randint(2, 4))).encode())
    return dict(enumerate(sorted(words)))


def random_tokenization(rng, tokens, text):
    ids, at = [], 0
    while at < len(text):
        fits = [t for t, b in tokens.items() if text.startswith(b, at)]
        ids.append(rng.choice(fits))
        at += len(tokens[ids[-1]])
    return ids


def random_cuts(rng, text):
    return sorted(rng.sample(range(1, len(text)), rng.randint(0, min(3, len(text) - 1)))) if len(text) > 1 else []


def check_seed(seed):
    """The first disagreement for one seed's grammar, texts and splits, or None."""
    rng = random.Random(seed)
    g = RandomGrammar(rng, lark=seed % 3 == 2, flat=seed % 2 == 1)
    tokens = random_vocab(rng)
    end = len(tokens)
    try:
        c = (LARK if g.lark else EBNF)(g.source).compile(Vocab.from_id_to_bytes(tokens), end_tokens=[end],
                                                         optimization=FAST)
    except ValueError as e:
        return f"{g.source!r}: compile failed: {e}"
    oracle = Oracle(c)
    texts = []
    for _ in range(4):
        sample = g.sample()
        if len(sample) <= 12:
            texts.append(sample)
    texts += [near_miss(rng, t) for t in texts[:3]] + [near_miss(rng, near_miss(rng, "".join(texts)[:6]))]
    for text in dict.fromkeys(texts):
        data = text.encode()
        expected = g.accepts(text)
        if expected is not None and oracle(data)[1] != expected:
            return f"{g.source!r} text {data!r}: accepting is {not expected}, the language says {expected}"
        splits = [splits_of(data, [k]) for k in range(1, len(data))]
        splits += [splits_of(data, random_cuts(rng, data)), random_tokenization(rng, tokens, data)]
        for pieces in splits:
            problem = first_mismatch(c, oracle, tokens, end, pieces)
            if problem:
                return f"{g.source!r} text {data!r} pieces {pieces} tokens {tokens}: {problem}"
    return None


def test_random_grammars_are_split_invariant():
    failures = [(seed, problem) for seed in range(800) if (problem := check_seed(seed))]
    assert not failures, "\n".join(f"seed {seed}: {problem}" for seed, problem in failures)
