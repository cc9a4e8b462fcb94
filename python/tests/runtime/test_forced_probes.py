"""`forced` reads each forced byte from one-byte and witness commits where
they prove the mask's answer, and from the mask otherwise;
QUENLOR_DISABLE_FORCED_BYTE_PROBES (read at each call) leaves every byte to
the mask. Both must give the same tokens on every state, and the tokens the
definition gives with every mask read as the commits of each token."""

import contextlib
import os
import random
import subprocess
import sys

import numpy as np
import pytest

from quenlor import Constraint, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

SWITCH = "QUENLOR_DISABLE_FORCED_BYTE_PROBES"
ROADS = {"FAST_BUILD": Optimization.FAST_BUILD, "AUTO": Optimization.AUTO, "BALANCED": Optimization.BALANCED,
         "FAST_RUNTIME": Optimization.FAST_RUNTIME}
LIMIT = 10000


@contextlib.contextmanager
def probes_off():
    os.environ[SWITCH] = "1"
    try:
        yield
    finally:
        del os.environ[SWITCH]


def forced_both(state):
    """`forced` with the probes, then without."""
    on = state.forced()
    with probes_off():
        return on, state.forced()


def forced_by_commits(state, items, end_tokens, specials=(), max_bytes=400):
    """`forced` by its definition, each mask taken as what committing each
    token allows; None when the byte phase runs past `max_bytes` or the
    vocabulary is too large to commit token by token."""
    if len(items) > 40:
        return None
    if state.is_accepting():
        return []
    body = [t for t in sorted(set(items) | set(specials)) if t not in end_tokens]
    probe, text = state.clone(), b""
    while len(text) < LIMIT:
        if len(text) > max_bytes:
            return None
        allowed = tokens_allowed_by_commit(probe, body, end_tokens)
        if any(t in end_tokens or t not in items for t in allowed):
            break
        firsts = {items[t][:1] for t in allowed if items[t]}
        if len(firsts) != 1:
            break
        byte = firsts.pop()
        try:
            probe.commit_bytes(byte)
        except ValueError:
            break
        text += byte
    result, p = [], 0
    # An end token is no body token, whatever bytes its id has.
    spelt = [(t, items[t]) for t in sorted(items) if items[t] and t not in end_tokens]
    while p < len(text):
        rest = text[p:]
        if any(len(b) > len(rest) and b.startswith(rest) for _, b in spelt):
            break
        candidates = [(t, b) for t, b in spelt if rest.startswith(b)]
        if not candidates:
            break
        token, bytes_ = max(candidates, key=lambda c: len(c[1]))  # the first of the longest
        result.append(token)
        p += len(bytes_)
    if result:
        return result
    probe = state.clone()
    for _ in range(LIMIT):
        allowed = tokens_allowed_by_commit(probe, body, end_tokens)
        if len(allowed) != 1:
            break
        token = allowed.pop()
        probe.commit_token(token)
        result.append(token)
        if probe.is_rejected() or probe.is_accepting():
            break
    return result


def forced_chain_is_short(state, items, bound):
    """Whether the forced bytes from `state` end within `bound` bytes, read
    from masks as the mask road does."""
    state = state.clone()
    if state.is_accepting():
        return True
    for _ in range(bound):
        firsts = {items.get(t, b"?")[:1] for t in np.flatnonzero(state.mask()).tolist() if items.get(t, b"?")}
        if len(firsts) != 1:
            return True
        try:
            state.commit_bytes(firsts.pop())
        except ValueError:
            return True
    return False


def walk_and_compare(constraint, items, end_tokens, specials, rng, walks=3, steps=5, label="", bound=None):
    """Compares both roads and the definition at every prefix of random walks
    (with a `bound`, the mask road only where its forced bytes end within
    it: a mask per byte over thousands of bytes takes minutes); returns the
    longest answer seen."""
    longest = []
    for _ in range(walks):
        state, path = constraint.start(), []
        for _ in range(steps):
            if bound is None or forced_chain_is_short(state, items, bound):
                on, off = forced_both(state)
                assert on == off, (label, path)
            else:
                on = state.forced()
            reference = forced_by_commits(state, items, end_tokens, specials)
            assert reference is None or on == reference, (label, path, on, reference)
            # Each forced token is in the mask where it comes, and commits.
            replay = state.clone()
            for token in on:
                assert replay.mask()[token], (label, path, on, token)
                replay.commit_token(token)
            longest = max(longest, on, key=len)
            choices = [t for t in np.flatnonzero(state.mask()).tolist() if t not in end_tokens]
            if not choices:
                break
            token = rng.choice(choices)
            state.commit_token(token)
            path.append(token)
    return longest


A = {0: b"a", 1: b"b", 2: b"aa", 3: b"ab", 4: b"a" * 10, 5: b"a" * 20, 6: b"a" * 39, 7: b"a" * 41, 8: b"ab" * 3}
# The same strings under sparse and large ids, with an empty token and
# duplicates on either side of the original.
ODD = {7: b"a", 900: b"b", 5: b"aa", 3000: b"ab", 11: b"a" * 10, 1 << 20: b"a" * 20, 12: b"", 2: b"a",
       (1 << 21) - 1: b"a" * 41, 13: b"b", 14: b"\xff\xfe"}
WORDS = {0: b"h", 1: b"he", 2: b"hello", 3: b" ", 4: b" w", 5: b"world", 6: b"o w", 7: b"", 8: b"hello", 9: b"wor",
         10: b"ld", 40: b"@"}
# Letters, with no token that starts with "g".
LETTERS = {0: b"x", 1: b"a", 2: b"b", 3: b"c", 4: b"y", 5: b"bc", 6: b"ca", 7: b"abcabcy", 8: b"q", 9: b"r", 10: b"z",
           11: b"d", 12: b"e", 13: b"f", 15: b"abc", 16: b"def", 17: b"xyz", 18: b"ab"}
# Short tokens only, so that a cover of a chain of "a" is not ambiguous.
CHAIN = {0: b"a", 1: b"b", 2: b"aa", 3: b"aaa", 4: b"c", 5: b"ab", 6: b" ", 7: b"a ", 9: b"zz"}
CASES = [
    # (name, kind, source, items, end tokens, special ids)
    ("repeat", "lark", 'start: "a"~40 "b"', A, [], ()),
    ("repeat-range", "lark", 'start: "a"~38..41 "b"', A, [], ()),
    ("repeat-range-end", "lark", 'start: "a"~38..41 "b"', A, [9], ()),
    # Longer than the longest token: covered by lookup until the rest
    # begins a longer token.
    ("repeat-long-open-end", "lark", 'start: "a"~100 ("a" | "b")', A, [], ()),
    ("repeat-terminal", "lark", 'start: R "b"\nR: /a{30,33}/', A, [], ()),
    ("repeat-pair", "lark", 'start: ("ab")~15 "b"', A, [], ()),
    ("repeat-odd-ids", "lark", 'start: "a"~40 "b"', ODD, [], ()),
    ("repeat-odd-end-body", "lark", 'start: "a"~12 "b"', ODD, [900], ()),
    ("literal", "ebnf", 'root ::= "hello" " " "world"', WORDS, [], ()),
    ("literal-end-body", "ebnf", 'root ::= "hello" " " "world"', WORDS, [3], ()),
    ("accepting-inside", "lark", 'start: "hel" | "hello world"', WORDS, [], ()),
    ("accepting-inside-end", "lark", 'start: "hel" | "hello world"', WORDS, [12], ()),
    ("ignored-space", "lark", 'start: "hello" "world"\nWS: / +/\n%ignore WS', WORDS, [], ()),
    ("recursion", "lark", 'start: "h" r "d"\nr: "e" r "l" | "llo wor"', WORDS, [], ()),
    ("special", "ebnf", 'root ::= "he" @token(41) "llo" | "he" @token(40) "wor"', WORDS, [], (41,)),
    ("special-only", "ebnf", 'root ::= "he" @token(41) "llo"', WORDS, [12], (41,)),
    # An end token spelt like a body token, and one spelt like a longer
    # piece of the forced text: neither covers the text.
    ("end-duplicate", "ebnf", 'root ::= "aa"', {0: b"a", 1: b"a"}, [0], ()),
    ("end-duplicate-last", "ebnf", 'root ::= "aa" "b"', {0: b"a", 1: b"b", 2: b"a", 3: b"aa"}, [3], ()),
    ("end-longest", "ebnf", 'root ::= "hello" " " "world"', WORDS, [4], ()),
    # "a" is read (a one-byte commit takes it) but its only token refuses,
    # so "b" is forced though another byte comes first.
    ("dead-first-byte", "lark", 'start: "c" ID? "bbb"\nID: /a+/', {0: b"c", 1: b"b", 2: b"ax", 3: b"bb"}, [], ()),
    # A lexeme that may end where the stacks wait or go on: the byte after
    # it is read from the reset state over the stacks that shift it, so
    # neither "a" nor "b" may be refused by the stacks before the shift.
    ("lexeme-may-end", "lark", 'start: A B\nA: "a" | "aa"\nB: "b"', {0: b"a", 1: b"b", 2: b"ab", 3: b"x"}, [], ()),
    ("lexeme-may-end-forced", "lark", 'start: A "b" "b"\nA: /a{1,3}/', {0: b"a", 1: b"b", 2: b"bb", 3: b"x"}, [], ()),
    # An ignored lexeme between forced ones: the stacks never shift it.
    ("ignored-between", "lark", 'start: "a" "b" "c"\nWS: " "\n%ignore WS', {0: b"a", 1: b"b", 2: b"c", 3: b" ",
     4: b"bc"}, [], ()),
    # Keywords the stacks refuse share first bytes with the one they take.
    ("refused-keywords", "lark", 'start: "x" (KA | KB) "y"\nKA: "ab"\nKB: "ac"', {0: b"x", 1: b"a", 2: b"b", 3: b"c",
     4: b"y", 5: b"ab", 6: b"xa"}, [], ()),
    # After "x", "a" (its own one-byte token) and "b" (only in "bc") both
    # start allowed tokens: nothing past "x" is forced.
    ("two-first-bytes", "lark", 'start: "x" ("a" | "bc")', {0: b"x", 1: b"a", 2: b"bc", 3: b"c"}, [], ()),
    # A run of "b" where "a" is read but every token starting with it is
    # longer than one byte ("a" alone is the end token) and refuses.
    # Inside one lexeme a run of bytes goes in one commit. Two keywords
    # share "abc" in the lexer, and after "q" the stacks take only the
    # first: "x" must be refuted inside the run, not read as a way on.
    ("long-keywords-refused", "lark", 'start: "q" KA "z" | "r" KB\nKA: "abcdef"\nKB: "abcxyz"', LETTERS, [], ()),
    ("long-keywords-open", "lark", 'start: "q" (KA | KB)\nKA: "abcdef"\nKB: "abcxyz"', LETTERS, [], ()),
    # "b" alone is the end token: inside the lexeme its only witness is
    # "bc", which lies within the run, and at the lexeme's end runs past
    # it (that byte is left to the byte road).
    ("lexeme-end-token-byte", "lark", 'start: "x" LONG "y"\nLONG: "abcabc"', LETTERS, [2], ()),
    ("lexeme-witness-past-run", "lark", 'start: "x" LONG "c"\nLONG: "aab"', LETTERS, [2], ()),
    # ... and where "bc" is refused, no allowed token starts with the "b"
    # that the run reads: the forced bytes end before it.
    ("lexeme-witness-refused", "lark", 'start: "x" LONG "y"\nLONG: "aab"', LETTERS, [2], ()),
    # No token starts with "g": the forced bytes stop inside the lexeme.
    ("lexeme-byte-without-token", "lark", 'start: "x" LONG\nLONG: "abcgab"', LETTERS, [], ()),
    # A lexeme that may end inside the run: "ab" ends, "abab" goes on.
    ("lexeme-ends-inside", "lark", 'start: "x" (AB | ABAB) "c"\nAB: "ab"\nABAB: "ababab"', LETTERS, [], ()),
    ("lexeme-ends-inside-end", "lark", 'start: "x" AB? ABAB\nAB: "abc"\nABAB: "abcabc"', LETTERS, [9], ()),
    # Ignored lexemes around a long one.
    ("lexeme-ignored-around", "lark", 'start: "x" LONG "y"\nLONG: "abcabcdef"\nWS: " "+\n%ignore WS',
     LETTERS | {20: b" ", 21: b" a"}, [], ()),
    # Chains of short lexemes go in one commit, each position's stacks
    # followed from the last one's. The state accepts inside the chain
    # (with end tokens nothing past that point is forced); a lexeme that
    # may end or go on splits the ways; a byte the stacks refuse after one
    # lexeme ends is allowed after another; a sequence deeper than a flat
    # path holds; an ignored lexeme may come between any two.
    ("chain-accepting-inside", "lark", 'start: "a"~3 ("a"~4 "b")?', CHAIN, [], ()),
    ("chain-accepting-inside-end", "lark", 'start: "a"~3 ("a"~4 "b")?', CHAIN, [9], ()),
    ("chain-lexeme-widths", "lark", 'start: P~5 "b"\nP: "a" | "aa"', CHAIN, [9], ()),
    ("chain-pairs", "lark", 'start: ("a" "b")~6 ("a" "a" | "b")', CHAIN, [], ()),
    ("chain-refused-after-end", "lark", 'start: "x" ("a" | "c") "a" "b" "y"', LETTERS, [], ()),
    ("chain-deep", "lark", 'start: "a"~90 "b"', CHAIN, [9], ()),
    ("chain-ignored", "lark", 'start: "a"~6 "b"\nWS: " "\n%ignore WS', CHAIN, [], ()),
    ("dead-byte-long-tokens", "lark", 'start: "b" start KW | "b" ID "b" | BIG "b"\nID: /[ab]+/\nKW: "ab"\n'
     'BIG: /[ab]{1,40}/', {0: b"a", 1: b"b", 2: b"x", 5: b" ", 6: b"abx", 7: b"a ", 9: b"ba", 11: b"bx"}, [0], ()),
]


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("name,kind,source,items,end_tokens,specials", CASES, ids=[c[0] for c in CASES])
def test_probes_give_the_mask_road_and_the_definition(name, kind, source, items, end_tokens, specials, road):
    vocab = Vocab.from_id_to_bytes(items)
    try:
        constraint = getattr(Grammar, "from_" + kind)(source).compile(vocab, end_tokens=end_tokens,
                                                                      optimization=ROADS[road])
    except ValueError as e:
        pytest.skip(str(e)[:200])
    longest = walk_and_compare(constraint, items, end_tokens, specials, random.Random(name), label=name)
    if road == "FAST_BUILD" and name in ("repeat", "literal", "repeat-odd-ids", "dead-byte-long-tokens",
                                         "repeat-long-open-end"):
        assert longest, name  # the shape forces a run of tokens, as meant
    # A loaded artifact keeps its own (packed) token bytes.
    loaded = Constraint.load(constraint.save())
    walk_and_compare(loaded, items, end_tokens, specials, random.Random(name), walks=1, label=name + " loaded")


def test_the_long_repeat_is_forced_on_every_road():
    # Thousands of forced bytes, each once a full mask over tokens of
    # thousands of lexemes: the probes answer each byte with a few commits.
    items = {0: b"a", 1: b"b", 2: b"aa", 3: b"ab", 4: b"a" * 1000, 5: b"a" * 2048, 6: b"a" * 4095, 7: b"a" * 4096,
             8: b"a" * 8190, 9: b"ab" * 10}
    vocab = Vocab.from_id_to_bytes(items)
    for road in ("FAST_BUILD", "BALANCED"):
        exact = Grammar.from_lark('start: "a"~4094 "b"').compile(vocab, optimization=ROADS[road]).start()
        # "a" * 4094 + "b", covered by its longest tokens.
        assert exact.forced() == [5, 4, 4] + [2] * 23 + [1], road
        ranged = Grammar.from_lark('start: "a"~4094..4097 "b"').compile(vocab, optimization=ROADS[road]).start()
        # 4,094 forced bytes, then "a" or "b"; "a" * 4095 goes past them.
        assert ranged.forced() == [], road


# Random grammars and the generated shapes of the static fuzz, with odd
# vocabularies, each in a child (the fuzz's compile limits are read once per
# process).
RANDOM_CASES = int(os.environ.get("FORCED_PROBE_CASES", "40"))


def check_random(cases, seed):
    import test_static_fuzz as fuzz

    rng = random.Random(seed)
    compared = 0
    for case in range(cases):
        if case % 2:
            make, items, end_tokens, _, where, _ = fuzz.generated_case(rng, "odd_vocab")
        else:
            kind, source, empty = fuzz.random_grammar(rng)
            items, end_tokens = fuzz.random_vocab(rng), rng.choice([[], [50], [0]])
            make, where = (lambda k=kind, s=source: getattr(Grammar, "from_" + k)(s)), f"{kind} {source!r}"
            if empty:
                continue
        vocab = Vocab.from_id_to_bytes(items)
        for road in ("FAST_BUILD", "AUTO"):
            try:
                constraint = make().compile(vocab, end_tokens=end_tokens, optimization=ROADS[road])
            except ValueError:
                continue
            walk_and_compare(constraint, items, end_tokens, fuzz.SPECIAL, rng, walks=2, steps=4,
                             label=f"{where} items={items} end={end_tokens} {road}", bound=100)
            compared += 1
    return compared


def test_probes_give_the_mask_road_on_random_grammars():
    import test_static_fuzz as fuzz

    env = dict(fuzz.FUZZ_LIMITS) | dict(os.environ)
    done = subprocess.run([sys.executable, os.path.abspath(__file__), str(RANDOM_CASES), "29"], env=env,
                          capture_output=True, text=True, timeout=1200, cwd=os.path.dirname(__file__))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert int(done.stdout.split()[-1]) > RANDOM_CASES, done.stdout


def test_probes_leave_a_composition_to_the_mask():
    # A composed constraint's masks have roads of their own, so its bytes
    # come from masks whatever the switch; the flat grammar's come from the
    # probes, and both must agree.
    import test_composition as composition

    items = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x", 6: b"cab"}
    out = composition.run(f"""
        import os
        v = Vocab.from_id_to_bytes({items!r})
        parent = 'qlor 1; start s; extern grammar g; nt s = "x" g "c" "ab";'
        child = 'root ::= "ab" "c" "a" | "abx"'
        composed = DynamicConstraint.from_qlor_grammar(parent, v, subgrammars={{"g": Grammar.from_ebnf(child).compile(v)}})
        flat = Grammar.from_qlor(parent).bind("g", Grammar.from_ebnf(child)).compile(
            v, optimization=Optimization.FAST_BUILD)
        seen = []
        for path in ([], [5], [5, 2], [5, 4], [5, 2, 5]):
            a, b = composed.start(), flat.start()
            for token in path:
                a.commit_token(token)
                b.commit_token(token)
            answers = [a.forced(), b.forced()]
            os.environ["{SWITCH}"] = "1"
            answers += [a.forced(), b.forced()]
            del os.environ["{SWITCH}"]
            assert all(x == answers[0] for x in answers), (path, answers)
            seen.append(answers[0])
        print(seen)
    """)
    # "x", then "ab" before "c" or "x"; after "xabc" the rest "acab"; after "xabx" "cab".
    assert out.strip() == "[[5], [], [], [0, 6], [6]]"


if __name__ == "__main__":
    sys.setrecursionlimit(20000)
    print("compared", check_random(int(sys.argv[1]), int(sys.argv[2])))
