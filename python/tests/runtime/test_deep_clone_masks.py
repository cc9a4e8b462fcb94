"""Clones deep in a right recursion: a caller's clone reads the admission
facts its source learned (shared with it, never copied), so its first mask
does not walk every frame again. Its masks, acceptance, forced tokens and
commits equal its source's and those of a state never cloned, with the
clone's cache copy on and off (QUENLOR_DISABLE_CLONE_CACHE_COPY, read where
a state starts), and for a clone of a clone; and a commit on a clone or on
its source, a refused one included, never moves the other."""

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from test_counted_run_shift import commit, environment

# Frames of "b" open deep in the run refuse "a" until a "d" closes them,
# so the facts of the nodes down the stack differ from frame to frame.
GRAMMAR = 'start: r "a"\nr: "c" r | "b" r "d" | ""\n'
ITEMS = {0: b"c", 1: b"b", 2: b"d", 3: b"a", 4: b"cc", 5: b"da", 6: b"dd"}
END = 7


def observe(state):
    return (tuple(np.flatnonzero(state.mask()).tolist()), state.is_accepting(), state.is_rejected(),
            tuple(state.forced()))


def replayed(constraint, tokens):
    state = constraint.start()
    for token in tokens:
        assert commit(state, token) is None
    return state


@pytest.mark.parametrize("road,depth", [("FAST_BUILD", 300), ("FAST_BUILD", 5000), ("AUTO", 2000)])
@pytest.mark.parametrize("copy", [True, False], ids=["copied", "disabled"])
def test_deep_clones_answer_as_their_source_and_a_state_never_cloned(road, depth, copy):
    constraint = Grammar.from_lark(GRAMMAR).compile(Vocab.from_id_to_bytes(ITEMS), end_tokens=[END],
                                                    optimization=getattr(Optimization, road))
    with environment(QUENLOR_DISABLE_CLONE_CACHE_COPY=None if copy else "1"):
        source = constraint.start()
    tokens = []
    for i in range(depth):
        token = 1 if i in (depth // 3, 2 * depth // 3) else 4 if i % 50 == 7 else 0
        assert commit(source, token) is None
        tokens.append(token)
        if i % 10 == 0:
            source.mask()
    expected = observe(replayed(constraint, tokens))
    assert observe(source) == expected
    first = source.clone()
    second = first.clone()  # a clone's clone, before the clone asked anything
    assert observe(second) == expected
    assert observe(first) == expected
    # A clone of a clone that asked reads what that clone added to the
    # facts it shares.
    assert observe(first.clone()) == expected
    # Each goes its own way, a commit on one after a commit on the other;
    # each matches a state never cloned that takes the same tokens. A
    # refused token rejects its state alone.
    paths = [(first, [0, 2, 5, 7, 0]), (source, [4, 3, 2, 0, 0]), (second, [6, 3, 0, 0, 0])]
    mirrors = [replayed(constraint, tokens) for _ in paths]
    for step in range(5):
        for (state, path), mirror in zip(paths, mirrors):
            assert commit(state, path[step]) == commit(mirror, path[step]), (step, path)
        for (state, path), mirror in zip(paths, mirrors):
            assert observe(state) == observe(mirror), (step, path)
