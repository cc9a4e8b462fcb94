"""Length-bounded terminals compiled against their synthesized tokenizer.

The static compile analyses a smaller tokenizer bounded by what the
vocabulary's tokens reach, runs the full tokenizer (finished beside the
analyses) and maps its states back. Masks, acceptance, forced tokens and
commit errors must be those of the compile without the plan and of
FAST_BUILD at every prefix of random walks, under the roads' switches; saves
round-trip and are the same bytes in two fresh processes."""

import json
import random
import subprocess
import sys

import numpy as np
import pytest

from quenlor import Constraint, Grammar, Optimization, Vocab

from reference import commit_outcomes, tokens_allowed_by_commit

WORDS = [bytes([c]) for c in range(32, 127)] + [
    b"ab", b"ba", b"abc", b"  ", b"a b", b'"a', b'a"', b'":', b'{"', b'"}', b"zz", b"12", b"a=", b"=1", b",a"]
END = len(WORDS)

SHAPES = {
    "pattern_string": ("schema", json.dumps({"type": "string", "maxLength": 4095, "pattern": "^[a-z ]*$"})),
    "records": ("lark", 'start: item ("," item)*\nitem: NAME "=" NUM\nNAME: /[a-z]{1,4095}/\nNUM: /[0-9]{1,5}/\n'),
}


def vocab():
    table = {i: w for i, w in enumerate(WORDS)}
    table[END] = b"<end>"
    return Vocab.from_id_to_bytes(table)


def grammar(name):
    kind, source = SHAPES[name]
    return Grammar.from_json_schema(source) if kind == "schema" else Grammar.from_lark(source)


def compile_with(name, optimization, monkeypatch, env=()):
    with monkeypatch.context() as m:
        for key, value in env:
            m.setenv(key, value)
        return grammar(name).compile(vocab(), end_tokens=[END], optimization=optimization)


# Where walks start: at the beginning, and a few bytes short of the length
# bound, where the full states differ from those far from it.
PREFIXES = {"pattern_string": [b"", b'"' + b"ab " * 1363], "records": [b"", b"x=1," + b"abc" * 1363]}


def walk_answers(constraint, seed=126, walks=6, steps=24, name=None):
    """Per point of seeded walks: the mask, acceptance, forced tokens and the
    error of committing a refused token. Walks follow the masks, so two
    constraints with equal answers walk alike."""
    rng = random.Random(seed)
    out = []
    for walk in range(walks):
        state = constraint.start()
        prefixes = PREFIXES.get(name, [b""])
        state.commit_bytes(prefixes[walk % len(prefixes)])
        for _ in range(steps):
            mask = state.mask()
            refused = [int(t) for t in np.flatnonzero(~mask)]
            error = commit_outcomes([state.clone()], lambda s: s.commit_token(rng.choice(refused)))[0] if refused else None
            out.append((np.packbits(mask).tobytes(), state.is_accepting(), tuple(state.forced()), error))
            allowed = [int(t) for t in np.flatnonzero(mask) if int(t) != END]
            if not allowed:
                break
            state.commit_token(rng.choice(allowed))
    return out


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_synthesized_road_keeps_every_answer(name, monkeypatch, capfd):
    reference = walk_answers(compile_with(name, Optimization.FAST_BUILD, monkeypatch), name=name)
    unplanned = walk_answers(compile_with(name, Optimization.AUTO, monkeypatch,
                                          [("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS", "0")]), name=name)
    assert unplanned == reference
    profile = [("QUENLOR_PROFILE_SYNTHETIC_PLAN", "1"), ("QUENLOR_PROFILE_TOKENIZER_TIMING", "1")]
    roads = [
        ([], ["token_quotient_compile_coordinate=synthesized", "runtime_deferred=true", "deferred_runtime_finish"]),
        ([("QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE", "0")],
         ["token_quotient_compile_coordinate=full full_states=", "runtime_deferred=false"]),
        ([("QUENLOR_COMPILE_THREADS", "1")], ["runtime_deferred=true"]),
        ([("QUENLOR_DISABLE_MACRO_PARALLELISM", "1")], ["runtime_deferred=true", "deferred_runtime_finish"]),
        ([("QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE", "1")], ["runtime_deferred=true"]),
        ([("QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS", "0")], ["runtime_deferred=true"]),
        ([("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS", "0")], ["runtime_deferred=true"]),
        # Every synthesized terminal stays, untested: the pair may decline.
        ([("QUENLOR_AGGRESSIVE_PARTITION_HORIZON", "1")], []),
    ]
    for optimization in (Optimization.AUTO, Optimization.FAST_RUNTIME):
        for env, lines in roads:
            capfd.readouterr()
            constraint = compile_with(name, optimization, monkeypatch, profile + env)
            err = capfd.readouterr().err
            assert "synthetic_plan_detail] selected=true" in err and "changed_terminal_labels=[" in err, err
            for line in lines:
                assert line in err, (env, line, err)
            assert walk_answers(constraint, name=name) == reference, env
    # The full tokenizer runs: the trial-commit reference agrees on a walk.
    constraint = compile_with(name, Optimization.AUTO, monkeypatch)
    state = constraint.start()
    rng = random.Random(7)
    for _ in range(12):
        mask = state.mask()
        assert set(int(t) for t in np.flatnonzero(mask)) == tokens_allowed_by_commit(state, range(END), [END])
        allowed = [int(t) for t in np.flatnonzero(mask) if int(t) != END]
        if not allowed:
            break
        state.commit_token(rng.choice(allowed))


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_synthesized_road_saves_round_trip(name, monkeypatch):
    constraint = compile_with(name, Optimization.AUTO, monkeypatch)
    data = constraint.save()
    loaded = Constraint.load(data, vocab())
    assert loaded.save() == data
    assert walk_answers(loaded, name=name) == walk_answers(constraint, name=name)


SAVE_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import test_synthetic_tokenizer_road as t
from quenlor import Optimization
data = t.grammar(sys.argv[2]).compile(t.vocab(), end_tokens=[t.END], optimization=Optimization.AUTO).save()
sys.stdout.buffer.write(data)
"""


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_synthesized_road_saves_the_same_bytes_in_fresh_processes(name):
    here = __import__("os").path.dirname(__file__)
    runs = [subprocess.run([sys.executable, "-c", SAVE_CHILD, here, name], capture_output=True, check=True).stdout
            for _ in range(2)]
    assert runs[0] == runs[1]
