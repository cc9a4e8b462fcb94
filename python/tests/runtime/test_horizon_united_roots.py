"""Over many lexer entries (one per start of a lexeme that may still be
running), the dynamic mask walks the entries whose lexer states no token
tells apart as one root on the union of their stacks (past a budget of
levels the unions meet, each further entry as its own root);
QUENLOR_DISABLE_HORIZON_UNITED_ROOTS, read where a state starts, walks a
root per entry. Both must give the same masks, acceptance, commit results
and forced tokens on random walks, with refused tokens and clones, and the
brute-force commit reference agrees now and then."""

import random

import pytest

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit
from test_counted_run_shift import commit, environment, observe

SWITCH = "QUENLOR_DISABLE_HORIZON_UNITED_ROOTS"
QUIET = {"QUENLOR_DISABLE_KEPT_ROOT_MASKS": "1", "QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "1",
         "QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES": "1"}

BC_ITEMS = {0: b"!", 1: b"c", 2: b"cc", 3: b"c" * 16, 4: b"b", 5: b"bc", 6: b"bbbb", 7: b"b" * 40 + b"c",
            8: b"x", 9: b"bx", 10: b"cb", 11: b"b" * 17}
WORD_ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"ba", 4: b"abab", 5: b" ", 6: b"a b", 7: b"b" * 9, 8: b".",
              9: b"a.", 10: b"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbba"}
# Token 3 finishes BIG only from counts 33..49 and then closes 60 "b"s: after
# 100 "b"s only counts 33..40 allow it, while counts 50.. read alike for
# 78 bytes (the longest token) and walk as one root.
MIN_ITEMS = {0: b"b", 1: b"c", 2: b"x", 3: b"b" * 17 + b"x" + b"c" * 60, 4: b"bbbb", 5: b"c" * 16,
             6: b"b" * 30 + b"x", 7: b"cc"}
# (grammar, items, the token the walk favours, how many of it it starts
# with). Each keeps a lexeme start per byte of a long run: counts of one
# counted terminal run side by side, and the counts near a bound (nearer
# than the longest token) read apart from the rest.
CASES = [
    ('start: s\ns: "b" s "c" | "b" s | BIG | BIG2 | "c" s\nBIG: /b{2,60}/\nBIG2: /(?:b|bc){1,300}/', BC_ITEMS, 4, 60),
    ('start: s\ns: "b" s "c" | "b" s | BIG | BIG2\nBIG: /b{1,300}/\nBIG2: /(?:b|bc){1,4300}/', BC_ITEMS, 4, 60),
    ('start: s\ns: "b" s "c" | "b" s | BIG "x"\nBIG: /b{50,400}/', MIN_ITEMS, 0, 100),
    # Words run together without separators; the ignored blank ends one.
    ('start: w+ "."\nw: WORD | "ab"\nWORD: /[ab]{1,70}/\n%ignore " "', WORD_ITEMS, 1, 60),
    ('start: w+ "."?\nw: WORD | KW\nWORD: /[ab]{1,45}/\nKW: /(?:ab){2,30}/', WORD_ITEMS, 0, 60),
]
# A static parser's run of "b"s branches at every level, so uniting its
# counts' graphs costs their depth per count: past a budget of such levels
# (some 300 "b"s here) a class's further entries walk as their own roots.
BUDGET_CASES = [
    ('start: s\ns: "b" s "c" | "b" s | BIG | BIG2\nBIG: /b{1,30}/\nBIG2: /(?:b|bc){1,150}/', BC_ITEMS, 6, 130),
    ('start: s\ns: "b" s "c" | "b" s | BIG "x"\nBIG: /b{50,400}/', MIN_ITEMS, 4, 90),
]
ROADS = ["FAST_BUILD", "DYNAMIC"]
# BALANCED masks through the classes over the static parser's graphs.
WALKS = [(c, r) for c in range(len(CASES)) for r in ROADS] + [
    (len(CASES) + i, "BALANCED") for i in range(len(BUDGET_CASES))]


def compiled(source, items, road):
    vocab = Vocab.from_id_to_bytes(items)
    if road == "DYNAMIC":
        return DynamicConstraint.from_lark(source, vocab)
    return Grammar.from_lark(source).compile(vocab, end_tokens=[max(items) + 1],
                                             optimization=getattr(Optimization, road))


@pytest.mark.parametrize("case,road", WALKS)
def test_united_entries_allow_what_each_entry_allows(case, road):
    source, items, favoured, straight = (CASES + BUDGET_CASES)[case]
    end = max(items) + 1
    constraint = compiled(source, items, road)
    for seed in range(2):
        rng = random.Random(seed * 7 + case)
        # Without the result cache: the two states share it, and the second
        # to mask a state would read the first one's mask.
        with environment(QUENLOR_DISABLE_DYNAMIC_MASK_CACHE="1"):
            united = constraint.start()
            with environment(**{SWITCH: "1"}):
                apart = constraint.start()
        for step in range(straight + 90):
            seen = observe(united)
            assert observe(apart) == seen, (seed, step)
            if step % 23 == 5 and road != "DYNAMIC":
                assert set(seen[0]) == tokens_allowed_by_commit(united, list(items), [end]), (seed, step)
            if step % 17 == 3:
                assert united.forced() == apart.forced(), (seed, step)
            allowed = [t for t in seen[0] if t != end]
            if not allowed:
                break
            if step < straight + 30 * seed:
                token = favoured
            elif step % 9 == 4:
                token = rng.choice(sorted(items))
            else:
                token = favoured if favoured in allowed and rng.random() < 0.7 else rng.choice(allowed)
            if step % 19 == 6 and road != "DYNAMIC":
                united, apart = united.clone(), apart.clone()
            assert commit(united, token) == commit(apart, token), (seed, step, token)


def test_entries_walk_as_few_roots(capfd):
    """The road is taken: after a long run of "b"s the walk's roots for
    BIG's counts fall from one per lexeme start to one per class (BIG2's
    counts, a runtime's states, stay apart). A counted run's counts of one
    class would walk as one root before the horizon's union sees them."""
    source, items, favoured, _ = CASES[1]
    constraint = compiled(source, items, "FAST_BUILD")
    roots = []
    for disabled in (None, "1"):
        with environment(**QUIET, **{SWITCH: disabled}, QUENLOR_DISABLE_UNITED_COUNT_CLASSES="1"):
            state = constraint.start()
        for _ in range(300):
            state.commit_token(favoured)
        capfd.readouterr()
        state.mask(64)
        roots.append(int(capfd.readouterr().err.rsplit("roots=", 1)[1].split()[0]))
    assert roots[0] + 200 < roots[1], roots
