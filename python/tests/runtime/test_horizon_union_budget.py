"""A static parser's run of "b"s branches at every level, so uniting the
graphs of a counted terminal's counts beside it costs their depth per count:
the dynamic mask unites a horizon class's entries up to a budget of such
levels and walks each entry past it as its own root;
QUENLOR_DISABLE_HORIZON_UNITED_ROOTS (read where a state starts) walks a
root per entry. Both must give the same masks, acceptance, commit results
and forced tokens while the counts' window slides past the budget, with
refused tokens and clones, and the brute-force commit reference agrees now
and then."""

import random

import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit
from test_counted_run_shift import commit, environment, observe

BC_ITEMS = {0: b"!", 1: b"c", 2: b"cc", 3: b"c" * 16, 4: b"b", 5: b"bc", 6: b"bbbb", 7: b"b" * 40 + b"c",
            8: b"bx"}
# Token 3 finishes BIG only from counts 33..49 and then closes 60 "b"s:
# only the counts it tells apart allow it, so an entry lost from the walk
# shows.
MIN_ITEMS = {0: b"b", 1: b"c", 2: b"x", 3: b"b" * 17 + b"x" + b"c" * 60, 4: b"bbbb", 5: b"c" * 16,
             6: b"b" * 30 + b"x", 7: b"cc"}
# (grammar, items, the token the walk starts with, how many of it): past the
# budget after some 300 "b"s. BIG2's counts slide as a window once the run
# passes their bound.
CASES = [
    ('start: s\ns: "b" s "c" | "b" s | BIG | BIG2\nBIG: /b{1,30}/\nBIG2: /(?:b|bc){1,150}/', BC_ITEMS, 6, 130),
    ('start: s\ns: "b" s "c" | "b" s | BIG "x"\nBIG: /b{50,400}/', MIN_ITEMS, 4, 90),
]
SWITCH = "QUENLOR_DISABLE_HORIZON_UNITED_ROOTS"


# BALANCED masks through the horizon classes over the static parser's graphs.
@pytest.mark.parametrize("case", range(len(CASES)))
def test_entries_past_the_budget_allow_what_the_class_allows(case):
    source, items, favoured, straight = CASES[case]
    end = max(items) + 1
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(items), end_tokens=[end],
                                                   optimization=Optimization.BALANCED)
    for seed in range(2):
        rng = random.Random(seed * 11 + case)
        # Without the result cache: the two states share it.
        with environment(QUENLOR_DISABLE_DYNAMIC_MASK_CACHE="1"):
            on = constraint.start()
            with environment(**{SWITCH: "1"}):
                off = constraint.start()
        for step in range(straight + 80):
            seen = observe(on)
            assert observe(off) == seen, (seed, step)
            if step % 31 == 9:
                assert set(seen[0]) == tokens_allowed_by_commit(on, list(items), [end]), (seed, step)
            if step % 17 == 3:
                assert on.forced() == off.forced(), (seed, step)
            allowed = [t for t in seen[0] if t != end]
            if not allowed:
                break
            if step < straight + 20 * seed:
                token = favoured
            elif step % 9 == 4:
                token = rng.choice(sorted(items))
            else:
                token = rng.choice(allowed)
            if step % 29 == 11:
                on = on.clone()
            assert commit(on, token) == commit(off, token), (seed, step, token)
