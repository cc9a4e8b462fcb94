"""A one-byte commit moves a counted terminal's run of count states on as a
whole (a counter of at least 4,096 counts runs on the virtual unit repeat,
a smaller one on the DFA's own states, each count's step checked there);
QUENLOR_DISABLE_COUNTED_RUN_SHIFT, read where a state starts, commits every
count state on its own. Both must give the same masks, acceptance, commit
results and forced tokens on random walks over counted grammars, including
tokens that break the run, refused tokens, clones, and counts that reach
the bound."""

import contextlib
import os
import random
import re

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

SWITCH = "QUENLOR_DISABLE_COUNTED_RUN_SHIFT"
ROADS = {"FAST_BUILD": Optimization.FAST_BUILD, "AUTO": Optimization.AUTO}
ITEMS = {0: b"a", 1: b"b", 2: b"x", 3: b"c", 4: b"ba", 5: b"bb", 6: b"bx", 7: b" ", 8: b"ab", 9: b"b "}
END = 10
# (grammar, the token the walk favours, the token that closes the
# recursion, the roads whose commits move the run as a whole). Closing
# tells apart the readings that started the counted terminal at each count:
# a union that lost one loses one number of closing tokens. Each counted terminal restarts after every byte of a
# recursion, so its count states pile up; min 2 still moves counts 1..,
# min 3 leaves the run to the per-state commit, and so does a count state
# that also reads the ignored terminal.
GRAMMARS = [
    ('start: "b" start KW | "b" ID "b" | BIG "b"\nr1: r1 r1 BIG | "x" | (ID | start start "a")?\n'
     'ID: /(?:[ab]){1,}/\nKW: "ab"\nBIG: /[ab]{1,5786}/', 1, 8, {"FAST_BUILD", "AUTO"}),
    ('start: "b" start | BIG "x"\nBIG: /[ab]{1,5000}/', 1, 2, {"FAST_BUILD"}),
    ('start: "b" start "c" | BIG\nBIG: /[ab]{2,4500}/', 1, 3, {"FAST_BUILD", "AUTO"}),
    ('start: "b" start "c" | BIG "x"\nBIG: /[ab]{1,4096}/', 1, 3, {"FAST_BUILD", "AUTO"}),
    ('start: "b" start | BIG "x" | "a" start\nBIG: /b{3,4200}/', 1, 2, set()),
    ('start: ("b" | "a") start | BIG " "\nBIG: /[ab ]{1,4096}/\n%ignore " "', 1, 7, set()),
    # "bx" completes the counted terminal and starts the next one.
    ('start: "b" start | BIG "x" start | "c"\nBIG: /[ab]{1,4200}/', 1, 3, {"FAST_BUILD"}),
    ('start: "b" start "c" | item+\nitem: BIG "x"\nBIG: /b{1,4300}/', 1, 3, {"FAST_BUILD", "AUTO"}),
    # Two counted terminals alive at once, and a body of two widths.
    ('start: "b" start | BIG "x" | BIG2 "c"\nBIG: /[ab]{1,5000}/\nBIG2: /b{1,4500}/', 1, 2, set()),
    ('start: "b" start "c" | BIG "x"\nBIG: /(?:ab|b){1,4300}/', 1, 3, set()),
]


def put(name, value):
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value


@contextlib.contextmanager
def environment(**values):
    saved = {k: os.environ.get(k) for k in values}
    try:
        for k, v in values.items():
            put(k, v)
        yield
    finally:
        for k, v in saved.items():
            put(k, v)


def started(constraint, shift, debug=False):
    with environment(**{SWITCH: None if shift else "1", "QUENLOR_DEBUG_COMMIT_PATH": "1" if debug else None}):
        return constraint.start()


def observe(state):
    return (tuple(np.flatnonzero(state.mask(64)).tolist()), state.is_accepting(), state.is_rejected())


def commit(state, token):
    try:
        state.commit_token(token)
        return None
    except ValueError as error:
        return str(error)


def walk(constraint, favoured, closing, seed, steps, shifted, plain, straight=0):
    """Commits the same tokens on both states and compares them at every
    step: `straight` favoured tokens, then `steps` random ones, then the
    recursion closed token by token; a refused token leaves both where they
    were."""
    rng = random.Random(seed)
    for _ in range(straight):
        assert commit(shifted, favoured) == commit(plain, favoured), seed
    for step in range(steps + 120):
        if step >= steps:
            a, b = shifted.clone(), plain.clone()
            assert commit(shifted, closing) == commit(plain, closing), (seed, step)
            assert observe(shifted) == observe(plain), (seed, step)
            if shifted.is_rejected() or commit(a, END) is not None:
                continue
            assert commit(b, END) is None, (seed, step)
            continue
        seen = observe(shifted)
        assert observe(plain) == seen, (seed, step)
        allowed = [t for t in seen[0] if t != END]
        if not allowed:
            break
        if step % 17 == 5:
            assert shifted.forced() == plain.forced(), (seed, step)
        refused = sorted(set(ITEMS) - set(allowed))
        if step % 13 == 7 and refused:
            # A refused token rejects its state: clones take it, and the
            # walk goes on from where it was.
            a, b = shifted.clone(), plain.clone()
            token = rng.choice(refused)
            assert commit(a, token) == commit(b, token) and observe(a) == observe(b), (seed, step, token)
        if favoured in allowed and rng.random() < 0.85:
            token = favoured
        else:
            token = rng.choice(allowed)
        if step % 29 == 11:
            shifted = shifted.clone()
        assert commit(shifted, token) == commit(plain, token), (seed, step, token)
    return shifted, plain


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("source,favoured,closing,moving", GRAMMARS, ids=[f"g{i}" for i in range(len(GRAMMARS))])
def test_random_walks_match_the_per_state_commit(source, favoured, closing, moving, road, capfd):
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[END],
                                                   optimization=ROADS[road])
    for seed in range(4):
        walk(constraint, favoured, closing, seed, 0, started(constraint, True), started(constraint, False),
             straight=30 + 11 * seed)
        walk(constraint, favoured, closing, seed, 90, started(constraint, True), started(constraint, False))
    # The walks above compared something only where the run was moved.
    capfd.readouterr()
    shifted = started(constraint, True, debug=True)
    for _ in range(40):
        if commit(shifted, favoured) is not None:
            break
    assert (capfd.readouterr().err.count("counted_run_shift") > 0) == (road in moving)


def bounded(source, bound):
    """The grammar with every counted terminal's maximum set to `bound`."""
    return re.sub(r"\{(\d+),\d+\}", lambda m: "{%s,%d}" % (m.group(1), bound), source)


# Below 4,096 counts the counter is physical states, in which an overlapping
# terminal (ID in the first) reads along: the same grammars, with bounds
# the walks stay below (300) and pass (40). The fast build numbers those
# states downwards, and its runs move counting down; they form there on
# shapes whose counts the virtual counter or AUTO's states keep apart.
# In the last, a count completes either terminal and each closes its own way.
PHYSICAL = [(bounded(source, bound), favoured, closing, (moving & {"AUTO"}) | {"FAST_BUILD"})
            for source, favoured, closing, moving in GRAMMARS[:5] + GRAMMARS[7:9] + [
                ('start: "b" start "c" | ID "c" | BIG "x"\nID: /[ab]+/\nBIG: /[ab]{1,9}/', 1, 2, {"AUTO"})]
            for bound in (300, 40)] + [
    # Counts 1..4 complete nothing, so the run starts at the last count the
    # look skips; and a bound that leaves just enough counts to move.
    ('start: "b" start "c" | BIG "x"\nBIG: /[ab]{5,40}/', 1, 3, {"AUTO", "FAST_BUILD"}),
    ('start: "b" start "c" | BIG "x" | ID " "\nID: /[ab]+/\nBIG: /[ab]{1,19}/', 1, 3, {"AUTO", "FAST_BUILD"})]


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("source,favoured,closing,moving", PHYSICAL, ids=[f"p{i}" for i in range(len(PHYSICAL))])
def test_physical_counts_match_the_per_state_commit(source, favoured, closing, moving, road, capfd):
    test_random_walks_match_the_per_state_commit(source, favoured, closing, moving, road, capfd)


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("source", [PHYSICAL[1][0], PHYSICAL[5][0], PHYSICAL[15][0]],
                         ids=["overlapping", "closers", "both-close"])
def test_physical_counts_past_the_bound_allow_what_a_commit_allows(source, road):
    """Counts of a 40-count counter moved as a whole, up to the bound and
    past it: every mask is the per-state road's and what a clone can
    commit, and so is every token after the run and the closers after it,
    which tell the readings of every count apart. Seeding the counts as
    one only while they share a table state (the switch) sees the same."""
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[END],
                                                   optimization=ROADS[road])
    shifted, plain = started(constraint, True), started(constraint, False)
    with environment(QUENLOR_DISABLE_COUNTED_BAND_BY_TSIDS="1"):
        by_table = started(constraint, True)
    for step in range(70):
        seen = observe(shifted)
        assert seen == observe(plain) == observe(by_table), step
        assert set(seen[0]) == tokens_allowed_by_commit(shifted, sorted(ITEMS), [END]), step
        assert commit(shifted, 1) == commit(plain, 1) == commit(by_table, 1), step
    for token in sorted(ITEMS):
        a, b = shifted.clone(), plain.clone()
        assert commit(a, token) == commit(b, token) and observe(a) == observe(b), token
        for step in range(45):
            assert commit(a, 3) == commit(b, 3) and observe(a) == observe(b), (token, step)


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("source", ['start: "b" start | BIG "x"\nBIG: /[ab]{1,4100}/',
                                    'start: "b" start "c" | BIG\nBIG: /[ab]{2,4100}/'], ids=["plain", "closers"])
def test_counts_reaching_the_bound(source, road):
    """The run's oldest counts reach the bound and leave it, the counter
    dies there, and the window slides, leaving inert stacks in the counts;
    every step compared."""
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[END],
                                                   optimization=ROADS[road])
    shifted, plain = started(constraint, True), started(constraint, False)
    for step in range(4130):
        assert commit(shifted, 1) == commit(plain, 1), step
        if step % 400 == 0 or step >= 4090:
            assert observe(shifted) == observe(plain), step
    for token in (2, 0, 4):
        a, b = shifted.clone(), plain.clone()
        assert commit(a, token) == commit(b, token)
        assert observe(a) == observe(b)


# 300 counts are the DFA's own states, each with a table state of its own:
# the mask seeds them as one while they give the tables count 1's TSIDs.
@pytest.mark.parametrize("bound", [4096, 300])
def test_counts_near_the_bound_read_through_their_own_table_states(bound):
    """Near the bound the last counts of the run lex through table states of
    their own (fewer bytes left), and only the count two levels deep can
    close twice to "!": "bbbcc!" is allowed while that count has three
    bytes left and refused after. A mask seeding the run at count 1's table
    state regardless allows it one step too long (the shallowest count is
    seeded on its own, so one level is not enough to tell)."""
    items = {0: b"b", 1: b"c", 2: b"!", 3: b"bbbcc!", 4: b"bbcc!", 5: b"bcc!"}
    constraint = Grammar.from_lark('start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,%d}/' % bound).compile(
        Vocab.from_id_to_bytes(items), end_tokens=[6], optimization=Optimization.AUTO)
    shifted, plain = started(constraint, True), started(constraint, False)
    allows = []
    for step in range(bound + 2):
        assert commit(shifted, 0) == commit(plain, 0), step
        if step >= bound - 8:
            assert observe(shifted) == observe(plain), step
            allows.append(3 in observe(shifted)[0])
    assert allows == [True] * 7 + [False] * 3


@pytest.mark.parametrize("road", sorted(ROADS))
def test_runs_past_the_bound_match_the_per_state_commit(road):
    """Past the bound the run stays at its full length while its last counts
    read through table states of their own, so the mask seeds as one only
    the counts before them. Every step from near the bound is compared:
    "bb" ends the run (the next commit looks for it again, past the bound),
    clones take the run over, and a second state lags 150 tokens behind
    on the same constraint; "bbbcc!" tells whether a deep count closes."""
    items = {0: b"b", 1: b"c", 2: b"!", 3: b"bbbcc!", 4: b"bbcc!", 5: b"bcc!", 6: b"bb", 7: b"cc!"}
    constraint = Grammar.from_lark('start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,4096}/').compile(
        Vocab.from_id_to_bytes(items), end_tokens=[8], optimization=ROADS[road])
    shifted, lagging, plain = started(constraint, True), started(constraint, True), started(constraint, False)
    tokens = [6 if step > 4000 and step % 97 == 0 else 0 for step in range(4600)]
    seen = {}
    for step, token in enumerate(tokens):
        assert commit(shifted, token) == commit(plain, token), step
        if step >= 4080:
            seen[step] = observe(plain)
            assert observe(shifted) == seen[step], step
        if step % 151 == 0:
            shifted = shifted.clone()
            if step in seen:
                assert observe(shifted) == seen[step], step
        if step >= 150:
            assert commit(lagging, tokens[step - 150]) is None, step
            if step - 150 in seen:
                assert observe(lagging) == seen[step - 150], step
    for _ in range(12):
        a, b = shifted.clone(), plain.clone()
        assert commit(a, 7) == commit(b, 7) and observe(a) == observe(b)
        assert commit(shifted, 1) == commit(plain, 1)
        assert observe(shifted) == observe(plain)


LIMIT_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
from test_counted_run_shift import started, commit, observe, ITEMS, END, ROADS
from quenlor import Grammar, Vocab

def seen(state):
    try:
        return observe(state)
    except ValueError as error:
        return str(error)

# The virtual counter, and the DFA's own states (counted down on FAST_BUILD).
for road, bound in [(road, bound) for road in ROADS.values() for bound in (4500, 3000)]:
    constraint = Grammar.from_lark('start: "b" start "c" | BIG\\nBIG: /[ab]{1,%d}/' % bound).compile(
        Vocab.from_id_to_bytes(ITEMS), end_tokens=[END], optimization=road)
    shifted, plain = started(constraint, True, debug=True), started(constraint, False)
    failed = 0
    for step in range(640):
        result = commit(shifted, 1)
        assert result == commit(plain, 1), step
        assert seen(shifted) == seen(plain), step
        failed += result is not None
        for token in (3, 0, 4) if result is not None else ():
            a, b = shifted.clone(), plain.clone()
            assert commit(a, token) == commit(b, token) and seen(a) == seen(b), (step, token)
    assert failed == 41 and "QUENLOR_GSS_MAX_STACK_DEPTH" in result, (failed, result)
"""


def test_a_commit_refused_by_a_resource_limit_midway_leaves_the_run_consistent(tmp_path):
    """The stack-depth limit (read once a process) refuses commits in the
    middle of a moving run: the errors, the masks and what the state does
    next are the per-state commit's."""
    import subprocess
    import sys

    env = dict(os.environ, QUENLOR_GSS_MAX_STACK_DEPTH="600")
    done = subprocess.run([sys.executable, "-c", LIMIT_SCRIPT, os.path.dirname(__file__)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stderr.count("counted_run_shift") > 2000


def test_clones_that_took_the_run_over_diverge_past_the_bound():
    """A token of 104 bytes splits the table states from about that many
    counts below the bound, so the run's band ends well before its last
    count and the counts past it are seeded one by one; that token closes
    exactly 100 levels, which only one count of the run can do. Near and
    past the bound, clones that took the run over go their own ways (one
    moves the run, one breaks it with a token of several bytes, maybe
    crossing the bound) while their source moves on; each is compared with
    the per-state road, forced() too, and the walk goes on from a clone now
    and then. AUTO only: the band is the static mask's, and the per-state
    FAST_BUILD mask with that token over ~4,000 counts takes seconds."""
    items = {0: b"b", 1: b"c", 2: b"!", 3: b"b" * 40 + b"c", 4: b"bbbcc!", 5: b"bb", 6: b"b" * 7,
             7: b"bbb" + b"c" * 100 + b"!"}
    constraint = Grammar.from_lark('start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,4096}/').compile(
        Vocab.from_id_to_bytes(items), end_tokens=[8], optimization=Optimization.AUTO)
    shifted, plain = started(constraint, True), started(constraint, False)
    for step in range(3990):
        assert commit(shifted, 0) == commit(plain, 0), step
    breakers = [5, 3, 6, 1, 4, 7]
    closes = []
    for step in range(130):
        moving, moving_plain = shifted.clone(), plain.clone()
        broken, broken_plain = shifted.clone(), plain.clone()
        token = breakers[step % len(breakers)]
        assert commit(broken, token) == commit(broken_plain, token), step
        assert commit(moving, 0) == commit(moving_plain, 0), step
        assert observe(broken) == observe(broken_plain), (step, token)
        assert observe(moving) == observe(moving_plain), step
        assert commit(broken, 0) == commit(broken_plain, 0) and observe(broken) == observe(broken_plain), step
        if step % 9 == 4:
            assert shifted.forced() == plain.forced(), step
        token = 6 if step % 37 == 20 else 0
        assert commit(shifted, token) == commit(plain, token), step
        seen = observe(plain)
        assert observe(shifted) == seen, step
        closes.append(7 in seen[0])
        if step % 40 == 30:
            shifted, plain = moving, moving_plain
    assert any(closes), closes


# Long odd tokens over a deep recursion: every byte of them pops or pushes
# one level, so the dense walk meets a fresh deep stack set per byte.
DEEP_ITEMS = {0: b"b", 1: b"c", 2: b"!", 3: b"b" * 40 + b"c", 4: b"bbbcc!", 5: b"bb", 6: b"b" * 7,
              7: b"bbb" + b"c" * 100 + b"!", 8: b"c" * 300, 9: b"b" * 120 + b"c" * 130}
DEEP_GRAMMARS = ['start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,4096}/',
                 'start: s "!" | s\ns: "b" s "c" | "b" s | BIG\nBIG: /b{1,300}/',
                 'start: "b" start "c" | "b" start | "!"',
                 # The deepest counts come within a long token of the bound.
                 'start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,4100}/']
SHALLOW = (30, 250, 262, 600)
# (grammar, vocabulary, depths, whether a counted run forms): without the
# 300-byte tokens every count of a deep run reads through one mask state,
# and its counts walk as one root.
SHORT_ITEMS = {k: v for k, v in DEEP_ITEMS.items() if len(v) <= 104}
DEEP_CASES = [(DEEP_GRAMMARS[0], DEEP_ITEMS, SHALLOW + (1000, 3990), True),
              (DEEP_GRAMMARS[0], SHORT_ITEMS, SHALLOW + (1000, 3990), True),
              (DEEP_GRAMMARS[1], DEEP_ITEMS, SHALLOW, False),
              (DEEP_GRAMMARS[2], DEEP_ITEMS, SHALLOW, False),
              (DEEP_GRAMMARS[3], SHORT_ITEMS, (262, 3990), True)]


@pytest.mark.parametrize("source,items,depths,counted", DEEP_CASES, ids=[f"d{i}" for i in range(len(DEEP_CASES))])
def test_deep_runs_keep_their_masks_without_walk_acceleration(source, items, depths, counted):
    """Masks, acceptance, forced tokens and commits of long tokens agree
    with the walk that merges no stack sets and with the walk of every
    count of a counted run on its own, at depths on both sides of the
    deepest set the walk still merges."""
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(items), end_tokens=[10],
                                                   optimization=Optimization.FAST_BUILD)
    # Without the result cache: the states share it, and each would read
    # the mask the first to walk a state left there.
    with environment(QUENLOR_DISABLE_DYNAMIC_MASK_CACHE="1"):
        with environment(QUENLOR_DISABLE_FULL_WALK_ACCELERATION="1"):
            plain = constraint.start()
        # Without a counted run the switch changes nothing: `plain` stands in.
        with environment(QUENLOR_DISABLE_UNITED_COUNT_ROOTS="1"):
            apart = constraint.start() if counted else None
        fast = constraint.start()
    states = [fast, plain] + ([apart] if counted else [])

    def same(results):
        return all(r == results[0] for r in results)

    depth = 0
    for target in depths:
        while depth < target:
            assert same([commit(s, 0) for s in states])
            depth += 1
        assert same([observe(s) for s in states]), target
        assert same([s.forced() for s in states]), target
        for token in [t for t in (7, 8, 9, 3, 4, 6) if t in items]:
            clones = [s.clone() for s in states]
            assert same([commit(c, token) for c in clones]), (target, token)
            assert same([observe(c) for c in clones]), (target, token)


# Counted runs whose counts' other readings sit beside the run's terminal:
# a literal and a keyword sharing its first bytes, a rule that reduces the
# terminal two ways, tokens that complete it and go on into the next one,
# and an ignored terminal after it. "!" closes the recursion, so a token
# that closes to it names one count of the run.
UNITED_ITEMS = {0: b"a", 1: b"b", 2: b"x", 3: b"c", 4: b"bb", 5: b"bx", 6: b" ", 7: b"bbx", 8: b"bc",
                9: b"bif", 11: b"b" * 20, 12: b"b b", 13: b"x!", 14: b"xc!", 15: b"bxcc!", 16: b"x ccc!",
                17: b"!", 18: b"c!", 19: b"bbxc!"}
UNITED_GRAMMARS = ['start: s "!"\ns: "b" s "c" | BIG "x" | "bb" "c"\nBIG: /[ab]{1,5000}/',
                   'start: s "!"\ns: "b" s "c" | BIG "x" | "bif" "c"\nBIG: /[ab]{1,5000}/',
                   'start: s "!"\ns: "b" s "c" | n "x"\nn: BIG | BIG "c" | "c" BIG\nBIG: /b{1,5000}/',
                   'start: s "!"\ns: "b" s "c" | BIG ("x" | "c" s)\nBIG: /[ab]{1,5000}/',
                   'start: s "!"\ns: "b" s "c" | BIG "x" | BIG " " "c"\nBIG: /b{1,5000}/\n%ignore " "']


@pytest.mark.parametrize("source", UNITED_GRAMMARS, ids=[f"u{i}" for i in range(len(UNITED_GRAMMARS))])
def test_united_counts_allow_what_each_count_allows(source, capfd):
    """A long run's counts walked as one root give every count's own walk
    (QUENLOR_DISABLE_UNITED_COUNT_ROOTS), which the commits confirm, on
    walks that grow the run and then go on at random, with refused tokens
    and clones; and the run does walk as one root here (the prewalk's root
    count drops)."""
    end = 10
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(UNITED_ITEMS), end_tokens=[end],
                                                   optimization=Optimization.FAST_BUILD)
    for seed in range(2):
        rng = random.Random(seed)
        # Without the result cache, which the two states share.
        with environment(QUENLOR_DISABLE_DYNAMIC_MASK_CACHE="1"):
            united = constraint.start()
            with environment(QUENLOR_DISABLE_UNITED_COUNT_ROOTS="1"):
                apart = constraint.start()
        for step in range(90):
            seen = observe(united)
            assert observe(apart) == seen, (seed, step)
            if step % 6 == 0:
                assert set(seen[0]) == tokens_allowed_by_commit(united, list(UNITED_ITEMS), [end]), (seed, step)
            if step % 11 == 3:
                assert united.forced() == apart.forced(), (seed, step)
            allowed = [t for t in seen[0] if t != end]
            if not allowed:
                break
            if step < 30 + 9 * seed:
                token = 1
            elif step % 9 == 4:
                token = rng.choice(sorted(UNITED_ITEMS))
            else:
                token = 1 if 1 in allowed and rng.random() < 0.8 else rng.choice(allowed)
            if step % 13 == 6:
                united, apart = united.clone(), apart.clone()
            assert commit(united, token) == commit(apart, token), (seed, step, token)
    roots = []
    for disabled in (None, "1"):
        with environment(QUENLOR_DISABLE_UNITED_COUNT_ROOTS=disabled, QUENLOR_DISABLE_KEPT_ROOT_MASKS="1",
                         QUENLOR_DISABLE_DYNAMIC_MASK_CACHE="1", QUENLOR_DISABLE_HORIZON_UNITED_ROOTS="1",
                         QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES="1"):
            state = constraint.start()
        for _ in range(40):
            state.commit_token(1)
        capfd.readouterr()
        state.mask(64)
        roots.append(int(capfd.readouterr().err.rsplit("roots=", 1)[1].split()[0]))
    assert roots[0] + 30 < roots[1], roots


def test_counts_before_the_bound_walk_as_one_root_past_it(capfd):
    """Past the bound the run's last counts read through mask states of
    their own (fewer bytes left than the longest token), yet the counts
    before them still walk as one root: the same masks as every count
    walked on its own and as the per-state commit, with "bb" breaking the
    run now and then and clones taking it over, and far fewer roots."""
    items = {0: b"b", 1: b"c", 2: b"!", 3: b"bbbcc!", 4: b"bbcc!", 5: b"bcc!", 6: b"bb", 7: b"cc!"}
    constraint = Grammar.from_lark('start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,4096}/').compile(
        Vocab.from_id_to_bytes(items), end_tokens=[8], optimization=Optimization.FAST_BUILD)
    quiet = {"QUENLOR_DISABLE_KEPT_ROOT_MASKS": "1", "QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "1",
             "QUENLOR_DISABLE_HORIZON_UNITED_ROOTS": "1", "QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES": "1"}
    with environment(**quiet):
        united = constraint.start()
        with environment(QUENLOR_DISABLE_UNITED_COUNT_ROOTS="1"):
            apart = constraint.start()
    plain = started(constraint, False)
    roots = []
    for step in range(4400):
        token = 6 if step > 4100 and step % 89 == 0 else 0
        assert commit(united, token) == commit(apart, token) == commit(plain, token), step
        if step % 151 == 0:
            united = united.clone()
        if step >= 4090 and step % 40 == 0:
            capfd.readouterr()
            seen = observe(plain)
            for state in (united, apart):
                assert observe(state) == seen, step
                roots.append(int(capfd.readouterr().err.rsplit("roots=", 1)[1].split()[0]))
    assert all(a + 1000 < b for a, b in zip(roots[::2], roots[1::2])), roots


CLASS_SWITCH = "QUENLOR_DISABLE_UNITED_COUNT_CLASSES"
# Below 4,096 counts each count of the fast build's DFA has a mask state of
# its own, yet far from the bound no token tells it from count 1; from 4,096
# on the counter is virtual and its counts share one. "bbbcc!" closes a
# count two levels deep with three bytes left, so a count seeded at count
# 1's state too near the bound allows it one step too long. The second is
# case 429's grammar, whose "ba(b" ends ID or BIG (the fast build's run
# there counts BIG alone).
CLASS_ITEMS = {0: b"b", 1: b"c", 2: b"!", 3: b"bbbcc!", 4: b"bbcc!", 5: b"bcc!", 6: b"bb", 7: b"cc!"}
CLASS_CASES = [('start: s "!" | s\ns: "b" s "c" | BIG\nBIG: /b{1,%d}/', CLASS_ITEMS, [8], 0),
               (GRAMMARS[0][0].replace("5786", "%d"), {0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ",
                                                       6: b"abx", 7: b"a ", 8: b"(a", 9: b"ba", 10: b"xa",
                                                       11: b"bx", 12: b" a", 13: b"ba(b", 40: b"@"}, [0], 1)]
# ID reads along BIG in AUTO's product states, so the run there has both
# terminals, and the parser takes them apart: "bbbcc!" still closes only
# while BIG lives, ID asks for "?".
TAKEN_APART = ('start: s "!" | s\ns: "b" s "c" | BIG | ID "?"\nBIG: /b{1,%d}/\nID: /b+/',
               {**CLASS_ITEMS, 8: b"?", 9: b"bbb?c!", 10: b"b?cc!", 11: b"bb?"}, [12], 0)


@pytest.mark.parametrize("bound", [40, 300, 4096, 4100])
@pytest.mark.parametrize("case", range(len(CLASS_CASES)), ids=["one-terminal", "two-terminals"])
def test_counts_of_one_horizon_class_walk_as_one_root(case, bound, capfd):
    """A run's counts whose mask states no token tells apart walk as one
    root: the masks are those of the counts seeded by mask state alone
    (the switch) and what a commit allows, near the bound and past it, then
    on a random walk with refused tokens and clones; and the counts do walk
    as one root (the prewalk's root count drops)."""
    source, items, end, favoured = CLASS_CASES[case]
    constraint = Grammar.from_lark(source % bound).compile(Vocab.from_id_to_bytes(items), end_tokens=end,
                                                           optimization=Optimization.FAST_BUILD)
    tokens = sorted(items)
    with environment(QUENLOR_DISABLE_DYNAMIC_MASK_CACHE="1"):
        classed = constraint.start()
        with environment(**{CLASS_SWITCH: "1"}):
            by_state = constraint.start()
    rng = random.Random(bound)
    for step in range(bound + 60):
        near = bound - 12 <= step <= bound + 12
        if near or step % 97 == 0 or step >= bound + 20:
            seen = observe(classed)
            assert observe(by_state) == seen, step
            if near or step % 291 == 0:
                assert set(seen[0]) == tokens_allowed_by_commit(classed, tokens, end), step
        token = favoured
        if step >= bound + 20:
            allowed = [t for t in seen[0] if t not in end]
            if not allowed:
                break
            refused = sorted(set(tokens) - set(allowed))
            if step % 7 == 3 and refused:
                a, b = classed.clone(), by_state.clone()
                t = rng.choice(refused)
                assert commit(a, t) == commit(b, t) and observe(a) == observe(b), (step, t)
            token = favoured if favoured in allowed and rng.random() < 0.7 else rng.choice(allowed)
        if step % 53 == 20:
            classed, by_state = classed.clone(), by_state.clone()
        assert commit(classed, token) == commit(by_state, token), (step, token)
    roots = []
    for disabled in (None, "1"):
        with environment(**{CLASS_SWITCH: disabled}, QUENLOR_DISABLE_KEPT_ROOT_MASKS="1",
                         QUENLOR_DISABLE_DYNAMIC_MASK_CACHE="1", QUENLOR_DISABLE_HORIZON_UNITED_ROOTS="1",
                         QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES="1"):
            state = constraint.start()
        for _ in range(min(bound, 200) - 5):
            state.commit_token(favoured)
            state.mask(64)
        capfd.readouterr()
        state.mask(64)
        roots.append(int(capfd.readouterr().err.rsplit("roots=", 1)[1].split()[0]))
    # The virtual counter's counts share one mask state: united already.
    if bound < 4096:
        assert roots[0] + 25 < roots[1], roots
    else:
        assert roots[0] == roots[1], roots


CLASS_CHILD = """
import sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from test_counted_run_shift import TAKEN_APART, commit, observe
from reference import tokens_allowed_by_commit
from quenlor import Grammar, Optimization, Vocab

source, items, end, favoured = TAKEN_APART
for bound in (40, 300):
    constraint = Grammar.from_lark(source % bound).compile(Vocab.from_id_to_bytes(items), end_tokens=end,
                                                           optimization=Optimization.AUTO)
    state = constraint.start()
    for step in range(bound + 30):
        seen = observe(state)
        if abs(step - bound) <= 12:
            assert set(seen[0]) == tokens_allowed_by_commit(state, sorted(items), end), step
        commit(state, favoured)
"""


def test_a_run_of_two_terminals_masks_as_the_static_tables():
    """A run of two terminals that the parser takes apart (AUTO's): the
    dynamic mask, which seeds its counts of one class as one, is checked
    against the static mask on every mask (the check's switch is read once
    a process, hence a child) and against what a commit allows near the
    bound; under the switch the counts walk a root each."""
    import subprocess
    import sys

    here = os.path.dirname(__file__)
    roots = {}
    for disabled in (None, "1"):
        env = {k: v for k, v in os.environ.items() if k != CLASS_SWITCH}
        env |= {"QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1", "QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES": "1",
                "QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "1", "QUENLOR_DISABLE_HORIZON_UNITED_ROOTS": "1"}
        if disabled:
            env[CLASS_SWITCH] = disabled
        done = subprocess.run([sys.executable, "-c", CLASS_CHILD, here, os.path.dirname(here)], env=env,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
        roots[disabled] = sum(int(n) for n in re.findall(r"roots=(\d+)", done.stderr))
    assert roots[None] * 4 < roots["1"], roots


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("source,items,depth", [(GRAMMARS[0][0], ITEMS, 700), (DEEP_GRAMMARS[1], {k: DEEP_ITEMS[k] for k in (0, 1, 2, 4, 5)}, 400),
                                                (DEEP_GRAMMARS[0], DEEP_ITEMS, 900)], ids=["counted", "ambiguous", "deep"])
def test_clones_taking_their_sources_caches_answer_as_clones_without(source, items, depth, road):
    """A caller's clone takes its source's lower-set caches and fold memo;
    QUENLOR_DISABLE_CLONE_CACHE_COPY, read where a state starts, clones
    without them. Deep in a run, clones of both go their own random ways
    (refused tokens too) while their sources move on, and every step
    matches, forced() included."""
    constraint = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(items), end_tokens=[END],
                                                   optimization=ROADS[road])
    copying = constraint.start()
    with environment(QUENLOR_DISABLE_CLONE_CACHE_COPY="1"):
        plain = constraint.start()
    favoured = 0 if items[0] == b"b" else 1
    for _ in range(depth):
        assert commit(copying, favoured) == commit(plain, favoured)
    rng = random.Random(depth)
    for round_ in range(3):
        a, b = copying.clone(), plain.clone()
        for step in range(40):
            seen = observe(b)
            assert observe(a) == seen, (round_, step)
            if step % 10 == 3:
                assert a.forced() == b.forced(), (round_, step)
            token = rng.choice(seen[0] or sorted(items)) if step % 7 else rng.choice(sorted(items))
            assert commit(a, token) == commit(b, token), (round_, step, token)
            assert commit(copying, favoured) == commit(plain, favoured)
        assert observe(copying) == observe(plain), round_
        copying, plain = (a, b) if round_ == 1 and not b.is_rejected() else (copying, plain)
