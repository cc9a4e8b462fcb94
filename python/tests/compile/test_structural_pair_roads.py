"""Length-bounded terminals compiled on a structural tokenizer pair outside
the static compile: the vocabulary partition (VocabPartition, BALANCED and
partitioned DynamicConstraints) and FAST_BUILD's mask-tokenizer quotient
road. Masks, acceptance, forced tokens and commit errors at every prefix of
random walks equal the same compile without the synthetic plan and FAST_BUILD;
saves round-trip."""

import json
import random

import numpy as np
import pytest

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab, VocabPartition
from reference import tokens_allowed_by_commit
from test_balanced_road import commit

FAST, BALANCED = Optimization.FAST_BUILD, Optimization.BALANCED

# Letters, digits, quotes, escapes and record punctuation, in runs of up to
# eight bytes: a string token crosses at most a few repetitions of a bound.
TOKENS = ([bytes([c]) for c in b'abcxyz019"\\{},:_ '] +
          [b"ab", b"abc", b"xyzab", b"abcdefgh", b"zzzzzzzz", b'"a', b'a"', b'",', b'"}', b'{"',
           b'\\"', b"\\n", b"\\u00", b"01", b"a b", b'": "', b"x,y", b"ba:"])
VOCAB = Vocab.from_id_to_bytes(dict(enumerate(TOKENS)))
IDS = list(range(len(TOKENS)))
SIZE = len(TOKENS)

RECORD = ('start: "{" pair ("," pair)* "}"\n'
          'pair: KEY ":" VALUE\n'
          'KEY: /"[a-z]{1,8}"/\n'
          'VALUE: /[a-z]{1,40}/\n')
GRAMMARS = [
    ("string600", "json", json.dumps({"type": "string", "maxLength": 600})),
    ("string4095", "json", json.dumps({"type": "string", "maxLength": 4095})),
    ("lark-record", "lark", RECORD),
]


def grammar(kind, source):
    return Grammar.from_json_schema(source) if kind == "json" else Grammar.from_lark(source)


def partitioned(kind, source):
    make = DynamicConstraint.from_json_schema if kind == "json" else DynamicConstraint.from_lark
    return make(source, VOCAB, vocab_partition=True)


def partition(kind, source):
    make = VocabPartition.from_json_schema if kind == "json" else VocabPartition.from_lark
    return make(source, VOCAB)


def observe(state):
    return state.mask(SIZE).tolist(), state.is_accepting(), state.forced()


def compare_walks(reference, others, seed, walks=4, steps=14):
    """Every state walks like the reference: same observations at every
    prefix, the same error for a probed token; the reference's mask is that
    of committing every token."""
    rng = random.Random(seed)
    constraints = [reference] + others

    def replayed(c, history):
        # Dynamic states do not clone: a probe commits on a replayed copy.
        s = c.start()
        for t in history:
            s.commit_token(t)
        return s

    for _ in range(walks):
        states = [c.start() for c in constraints]
        history = []
        for step in range(steps):
            seen = observe(states[0])
            for i, s in enumerate(states[1:]):
                assert observe(s) == seen, (seed, step, i)
            allowed = tokens_allowed_by_commit(states[0], IDS, [])
            assert set(np.flatnonzero(states[0].mask(SIZE)).tolist()) == allowed, step
            probe = rng.choice(IDS)
            errors = [commit(replayed(c, history), probe) for c in constraints]
            assert errors == [errors[0]] * len(errors), (step, probe)
            if not allowed:
                break
            token = rng.choice(sorted(allowed))
            history.append(token)
            for s in states:
                assert commit(s, token) is None


@pytest.mark.parametrize("name,kind,source", GRAMMARS, ids=[g[0] for g in GRAMMARS])
def test_vocabulary_partition_roads_match_without_the_plan(name, kind, source, monkeypatch):
    fast = grammar(kind, source).compile(VOCAB, end_tokens=[], optimization=FAST)
    with_plan = [partitioned(kind, source), grammar(kind, source).compile(VOCAB, end_tokens=[], optimization=BALANCED)]
    monkeypatch.setenv("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS", "0")
    without = [partitioned(kind, source), grammar(kind, source).compile(VOCAB, end_tokens=[], optimization=BALANCED)]
    monkeypatch.delenv("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS")
    compare_walks(fast, with_plan + without, name)
    # Saved and loaded, the planned compiles walk alike too.
    loaded = [DynamicConstraint.load(with_plan[0].save(), VOCAB)]
    assert loaded[0].save() == with_plan[0].save()
    compare_walks(fast, loaded, name + "-loaded", walks=2)


@pytest.mark.parametrize("name,kind,source", GRAMMARS, ids=[g[0] for g in GRAMMARS])
def test_vocabulary_partition_expands_to_the_same_masks(name, kind, source, monkeypatch):
    """The partition is exact either way: each class wholly allowed or
    refused at every prefix, and the expanded class mask is the mask."""
    constraint = grammar(kind, source).compile(VOCAB, optimization=FAST)
    planned = partition(kind, source)
    monkeypatch.setenv("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS", "0")
    plain = partition(kind, source)
    monkeypatch.delenv("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS")
    rng = random.Random(name)
    for p in (planned, plain):
        reps = [p.representative(c) for c in range(p.num_classes)]
        for _ in range(3):
            state = constraint.start()
            for _ in range(12):
                bits = state.mask(max(constraint.mask_len() * 32, len(TOKENS)))
                for members in p.classes():
                    assert len({bool(bits[t]) for t in members}) == 1, members
                internal = [0] * p.internal_mask_len
                for c, rep in enumerate(reps):
                    if bits[rep]:
                        internal[c // 64] |= 1 << (c % 64)
                expanded = np.unpackbits(np.array(p.expand_mask(internal), dtype="<u4").view(np.uint8),
                                         bitorder="little")[:len(TOKENS)]
                assert expanded.tolist() == bits[:len(TOKENS)].astype(int).tolist()
                allowed = [t for t in IDS if bits[t]]
                if not allowed:
                    break
                state.commit_token(rng.choice(allowed))
    print(name, "classes planned", planned.num_classes, "plain", plain.num_classes)


@pytest.mark.parametrize("name,kind,source", GRAMMARS, ids=[g[0] for g in GRAMMARS])
def test_fast_build_quotient_road_matches_fast_build(name, kind, source, monkeypatch):
    plain = grammar(kind, source).compile(VOCAB, end_tokens=[], optimization=FAST)
    monkeypatch.setenv("QUENLOR_DYNAMIC_MASK_TOKEN_QUOTIENT", "1")
    quotient = grammar(kind, source).compile(VOCAB, end_tokens=[], optimization=FAST)
    saved = quotient.save()
    loaded = type(quotient).load(saved, VOCAB)
    assert loaded.save() == saved
    # The partitioned compiles' cores take the road too; their partition's
    # mask vocabulary inherits the quotient.
    balanced = grammar(kind, source).compile(VOCAB, end_tokens=[], optimization=BALANCED)
    balanced_saved = balanced.save()
    assert type(balanced).load(balanced_saved, VOCAB).save() == balanced_saved
    compare_walks(plain, [quotient, loaded, balanced, partitioned(kind, source),
                          type(balanced).load(balanced_saved, VOCAB)], name)


def test_probe_lines(monkeypatch, capfd):
    monkeypatch.setenv("QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT", "1")
    monkeypatch.setenv("QUENLOR_PROFILE_DYNAMIC_MASK_QUOTIENT_STATES", " 3, +5,x,99999999")
    capfd.readouterr()
    DynamicConstraint.from_json_schema(json.dumps({"type": "string", "maxLength": 4095}), VOCAB)
    err = capfd.readouterr().err
    probe = [line for line in err.splitlines() if "[dynamic_mask_quotient_probe]" in line]
    assert len(probe) == 1 and " selected=true full_states=" in probe[0], err
    states = [line.split("] ", 1)[1] for line in err.splitlines() if "[dynamic_mask_quotient_state]" in line]
    assert [s.split()[0] for s in states] == ["full=3", "full=5"], err
    assert "[quenlor/profile][dynamic_mask_quotient_requested] full_states=2 unique_quotient_states=" in err

    # No shape: no plan.
    capfd.readouterr()
    DynamicConstraint.from_lark('start: "a" "b"', VOCAB)
    assert "[quenlor/profile][dynamic_mask_quotient_probe] selected=false planned=false " in capfd.readouterr().err
