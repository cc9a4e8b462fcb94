"""Giant terminals served by virtual tokenizer runtimes, end to end."""

import random
import threading

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

PIECES = [b"a", b"b", b"ab", b"ba", b"(", b")", b"x", b"y", b"1", b"12", b"ab" * 8, b"ba" * 12, b"a" * 31,
          b"0123456789" * 3, b"x1", b"9y", b"y)"]
ITEMS = dict(enumerate(PIECES))

GRAMMARS = [
    ("start: /[ab]{0,5000}/", "virtual_unit_repeat", b"", b""),
    ('start: "(" X ")"\nX: /[ab]{0,5000}/', "hybrid_virtual_unit_repeat", b"(", b")"),
    ("start: X Y\nX: /(ab){0,5000}/\nY: /x{0,6000}/", "hybrid_virtual_repeat_components", b"", b""),
    ("start: X\nX: /x[0-9]{0,5000}y/", "hybrid_virtual_residuals", b"x", b"y"),
]


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(ITEMS)


def compile_fast(source, vocab):
    return Grammar.from_lark(source).compile(vocab, optimization=Optimization.FAST_BUILD)


def allowed(state):
    return set(np.flatnonzero(state.mask()).tolist())


@pytest.mark.parametrize("source,path,_open,_close", GRAMMARS)
def test_profile_names_the_road(source, path, _open, _close, vocab, monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    compile_fast(source, vocab)
    assert f"[quenlor/profile][dynamic_tokenizer] path={path} " in capfd.readouterr().err


@pytest.mark.parametrize("source,path,_open,_close", GRAMMARS)
def test_masks_match_trial_commits_deep_into_the_repeat(source, path, _open, _close, vocab):
    constraint = compile_fast(source, vocab)
    rng = random.Random(hash(path) & 0xFFFF)
    state = constraint.start()
    depth = 0
    for _ in range(600):
        expected = tokens_allowed_by_commit(state, ITEMS)
        assert allowed(state) == expected, depth
        if not expected:
            break
        # Prefer long tokens so the walk reaches counts near the bound.
        longest = sorted(expected, key=lambda t: (-len(ITEMS[t]), t))
        choice = rng.choice(longest[:2])
        state.commit_token(choice)
        depth += len(ITEMS[choice])
    assert depth > 4500


def test_unit_repeat_bound_is_exact(vocab):
    state = compile_fast("start: /[ab]{0,5000}/", vocab).start()
    state.commit_bytes(b"ab" * 2500)
    assert state.is_accepting()
    assert allowed(state) == set()
    with pytest.raises(ValueError, match="^Constraint state error: commit rejected: no valid parser states remain$"):
        state.commit_bytes(b"a")


def test_delimited_unit_repeat_bound_is_exact(vocab):
    state = compile_fast('start: "(" X ")"\nX: /[ab]{0,5000}/', vocab).start()
    state.commit_bytes(b"(" + b"ba" * 2500)
    assert allowed(state) == {5}
    probe = state.clone()
    with pytest.raises(ValueError):
        probe.commit_bytes(b"a")
    state.commit_bytes(b")")
    assert state.is_accepting()


@pytest.mark.parametrize("source,_path,opening,_close", GRAMMARS)
def test_threads_fill_masks_on_clones_alike(source, _path, opening, _close, vocab):
    constraint = compile_fast(source, vocab)
    state = constraint.start()
    state.commit_bytes(opening)
    body = b"1" if "0-9" in source else b"ab"
    state.commit_bytes(body * 700)
    results = [None] * 8

    def work(i):
        clone = state.clone()
        masks = []
        for _ in range(20):
            masks.append(clone.mask().tobytes())
            if len(allowed(clone)) == 0:
                break
            clone.commit_bytes(body)
        results[i] = masks

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert all(r == results[0] for r in results) and results[0]



# Records whose counted value may end at any token boundary: every state
# inside a value also carries the reading where the value ended, with the
# record that it may not go on after all, at a new runtime state per count.
RECORD_ITEMS = dict(enumerate([b"k", b"=", b":", b";", b"a", b"ab", b" ", b"a;", b";k=", b"a" * 30, b"ab" * 15,
                               b"1;k", b"k=a", b"b"]))
RECORD_GRAMMARS = [
    ('start: record+\nrecord: NAME "=" VALUE ";"\nNAME: /[a-z]+/\nVALUE: /[a-z0-9 ]{0,5000}/', b"k=", 9),
    ('start: record+\nrecord: NAME ":" WORDS ";"\nNAME: /k+/\nWORDS: /(ab){0,5000}/', b"k:", 10),
]


@pytest.mark.parametrize("source,opener,long_token", RECORD_GRAMMARS)
def test_counted_values_share_cached_masks_far_from_their_bound(source, opener, long_token, monkeypatch, capfd):
    constraint = compile_fast(source, Vocab.from_id_to_bytes(RECORD_ITEMS))
    monkeypatch.setenv("QUENLOR_PROFILE_DYNAMIC_MASK", "1")
    # This vocabulary's walks are fast enough to go unstored otherwise.
    monkeypatch.setenv("QUENLOR_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US", "0")
    state = constraint.start()
    state.commit_bytes(opener)
    capfd.readouterr()
    steps = 0
    # Up to the bound, each mask against trial commits.
    while True:
        expected = tokens_allowed_by_commit(state, RECORD_ITEMS)
        assert allowed(state) == expected, steps
        if long_token not in expected:
            break
        state.commit_token(long_token)
        steps += 1
    assert steps > 150
    # Counts far from the bound behave alike for every token, so their masks
    # come from the result cache: only the first ones and those within a
    # token of the bound are walked.
    lines = capfd.readouterr().err.splitlines()
    walks = sum("[dynamic_mask] " in line and "full_walk=true" in line for line in lines)
    assert walks <= 8
    state.commit_bytes(b";")
    assert state.is_accepting()


@pytest.mark.parametrize("source,opener,long_token", RECORD_GRAMMARS)
def test_walks_follow_counted_value_guards_on_the_mask_tokenizer(source, opener, long_token, monkeypatch, capfd):
    # Every mask walks; a value's pending guard, which names its count's
    # runtime state, is stepped from that state's mask-tokenizer state, and
    # the mask equals trial commits and the walk that clears the guard's
    # blocked tokens instead.
    constraint = compile_fast(source, Vocab.from_id_to_bytes(RECORD_ITEMS))
    monkeypatch.setenv("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE", "1")
    monkeypatch.setenv("QUENLOR_PROFILE_DYNAMIC_MASK", "1")
    rng = random.Random(14)
    state = constraint.start()
    # A state reads the switch where it starts.
    with monkeypatch.context() as m:
        m.setenv("QUENLOR_DISABLE_MASK_STATE_GUARD_WALK", "1")
        clearing = constraint.start()
    state.commit_bytes(opener)
    clearing.commit_bytes(opener)
    # A value up to its bound, a short token now and then; then any tokens.
    bound = None
    for step in range(400):
        expected = tokens_allowed_by_commit(state, RECORD_ITEMS)
        assert allowed(state) == expected == allowed(clearing), step
        if bound is None and long_token not in expected:
            bound = step
        token = long_token if bound is None and step % 7 else 5 if bound is None else rng.choice(sorted(expected))
        state.commit_token(token)
        clearing.commit_token(token)
    assert bound is not None and bound > 150
    roads = capfd.readouterr().err
    assert "guard=inside" in roads and "guard=cleared" in roads
