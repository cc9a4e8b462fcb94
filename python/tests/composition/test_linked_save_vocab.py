"""A linked constraint stores its parts' token bytes, not the mask vocabulary
those bytes rebuild (unless it is a grammar quotient); saved with an external
vocabulary, parts saved against that vocabulary store no token bytes at all,
and an unlinked constraint's bound compiled children store theirs as parts
do. On every road, with the vocabulary embedded or given at load, the loaded
copy walks with the original's masks, acceptance, forced tokens and commit
outcomes. Artifacts an earlier build wrote, whose parts still carry that
vocabulary (old_artifacts/), load to the masks of the same constraint
linked now and save back as read."""

import gc
import gzip
import pathlib
import random
from concurrent.futures import ThreadPoolExecutor

import pytest

from quenlor import BoundaryTriggerDetail, Constraint, Grammar, Optimization, UnlinkedConstraint, Vocab
from reference import commit_outcomes, tokens_allowed_by_commit

HERE = pathlib.Path(__file__).parent
ROADS = [Optimization.AUTO, Optimization.FAST_BUILD, Optimization.BALANCED, Optimization.FAST_RUNTIME]

SCHEMA = ('{"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string", "maxLength": 8}},'
          ' "required": ["a"]}')
JSON_PARENT = 'qlor 1; start s; extern grammar j; extern grammar k; nt s = "<" j ">" k | k "," j;'
JSON_PIECES = [bytes([c]) for c in range(32, 127)] + [b'{"', b'":', b'"a"', b'"b"', b', "', b'12', b'"}']

# What the old artifacts were linked from.
OLD_ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x", 6: b"(", 7: b")", 8: b"</s>"}
OLD_PARENT = 'qlor 1; start s; extern grammar x; extern grammar y; nt s = "(" x ")" y | y "x" x;'
OLD_CHILDREN = ['start: A "b"\nA: /a+/', 'start: "a" start "b" | "c"']


def json_vocab(filler=0):
    # Filler tokens no grammar here can use: only the vocabulary grows.
    fill = [b"\x01" + bytes([97 + i % 26, 97 + i // 26 % 26, 97 + i // 676 % 26]) for i in range(filler)]
    return Vocab.from_id_to_bytes(dict(enumerate(JSON_PIECES + fill)))


def bind(parent, children, vocab, road):
    unlinked = Grammar.from_qlor(parent).compile_unlinked(vocab)
    for name, child in children.items():
        unlinked = unlinked.bind(name, child.compile(vocab, optimization=road))
    return unlinked


def link(parent, children, vocab, road):
    return bind(parent, children, vocab, road).link(boundary_trigger=BoundaryTriggerDetail.EXACT)


def json_bound(vocab, road):
    return bind(JSON_PARENT, {"j": Grammar.from_json_schema(SCHEMA), "k": Grammar.from_lark('start: "a"+ "b"?')},
                vocab, road)


def json_linked(vocab, road):
    return json_bound(vocab, road).link(boundary_trigger=BoundaryTriggerDetail.EXACT)


def old_bound(road):
    vocab = Vocab.from_id_to_bytes(OLD_ITEMS)
    children = {"x": Grammar.from_lark(OLD_CHILDREN[0]), "y": Grammar.from_lark(OLD_CHILDREN[1])}
    return bind(OLD_PARENT, children, vocab, road), vocab


def old_linked(road):
    bound, vocab = old_bound(road)
    return bound.link(boundary_trigger=BoundaryTriggerDetail.EXACT), vocab


def same_walks(got, want, tokens, walks, steps, seed):
    """Random walks of both side by side; at every prefix the mask,
    acceptance, forced tokens and each token's commit outcome agree, and the
    mask is the brute-force one."""
    rng = random.Random(seed)
    prefixes = 0
    for _ in range(walks):
        states = (got.start(), want.start())
        for _ in range(steps):
            seen = [(bytes(s.mask()), s.is_accepting(), s.forced()) for s in states]
            assert seen[0] == seen[1]
            for token in range(tokens):
                outcomes = commit_outcomes([s.clone() for s in states], lambda state: state.commit_token(token))
                assert outcomes[0] == outcomes[1], token
            allowed = sorted(tokens_allowed_by_commit(states[1], range(tokens)))
            assert set(states[1].mask().nonzero()[0].tolist()) == set(allowed)
            prefixes += 1
            if not allowed:
                break
            token = rng.choice(allowed)
            for state in states:
                state.commit_token(token)
    return prefixes


@pytest.mark.parametrize("road", ROADS, ids=str)
def test_linked_round_trips_with_either_vocabulary(road):
    vocab = json_vocab()
    linked = json_linked(vocab, road)
    external = linked.save(external_vocab=True)
    embedded = linked.save()
    loads = [Constraint.load(external, vocab), Constraint.load(embedded), Constraint.load(embedded, vocab)]
    for n, loaded in enumerate(loads):
        assert same_walks(loaded, linked, len(JSON_PIECES), 3, 24, n) > 30
    assert loads[0].save(external_vocab=True) == external
    # Embedded again, each load saves what the compiled link does: one read
    # beside the vocabulary holds the same mask vocabulary as the link made.
    assert [loaded.save() for loaded in loads] == [embedded] * 3


@pytest.mark.parametrize("road", ROADS, ids=str)
def test_loaded_linked_constraint_saves_as_compiled_in_either_form(road):
    # A link's mask vocabulary carries no slice tables (its walks take none);
    # a loaded copy that prepared them wrote them into its other form.
    vocab = json_vocab()
    linked = json_linked(vocab, road)
    nested = (Grammar.from_qlor(JSON_PARENT).compile_unlinked(vocab).bind("j", linked)
              .bind("k", Grammar.from_lark('start: "b"+').compile(vocab, optimization=road))
              .link(boundary_trigger=BoundaryTriggerDetail.EXACT))
    for c in (linked, nested):
        saved = [c.save(), c.save(external_vocab=True)]
        for data in saved:
            for loaded in (Constraint.load(data, vocab), Constraint.load(saved[0])):
                assert [loaded.save(), loaded.save(external_vocab=True)] == saved


def test_parallel_loads_beside_one_vocabulary_outlive_it():
    # Loads in several threads prepare one cold vocabulary together; what
    # their parts take from it stays theirs once the vocabulary is gone.
    linked = json_linked(json_vocab(), Optimization.FAST_BUILD)
    saved = [linked.save(), linked.save(external_vocab=True)]
    vocab = json_vocab()
    with ThreadPoolExecutor(4) as pool:
        loads = list(pool.map(lambda n: Constraint.load(saved[n % 2], vocab), range(8)))
    del vocab
    gc.collect()
    for n, loaded in enumerate(loads):
        assert same_walks(loaded, linked, len(JSON_PIECES), 1, 16, n) > 10
        assert loaded.save(external_vocab=n % 2 == 1) == saved[n % 2]


# BALANCED's parts are grammar quotients: they keep their stored slices,
# which spare their load the full vocabulary's preparation.
@pytest.mark.parametrize("road", [Optimization.AUTO, Optimization.FAST_BUILD], ids=str)
def test_linked_artifact_grows_with_the_vocabulary_by_token_bytes(road):
    # A FAST_BUILD part's stored vocabulary trie grew by over a kilobyte per
    # token; its token bytes and maps grow by tens of bytes.
    small = len(json_linked(json_vocab(), road).save(external_vocab=True))
    large = len(json_linked(json_vocab(2000), road).save(external_vocab=True))
    assert (large - small) / 2000 < 100


@pytest.mark.parametrize("road", ROADS, ids=str)
def test_unlinked_round_trips_with_or_without_the_vocabulary(road):
    vocab = json_vocab()
    unlinked = json_bound(vocab, road)
    data = unlinked.save()
    linked = unlinked.link(boundary_trigger=BoundaryTriggerDetail.EXACT)
    for n, loaded in enumerate([UnlinkedConstraint.load(data), UnlinkedConstraint.load(data, vocab)]):
        assert loaded.save() == data
        relinked = loaded.link(boundary_trigger=BoundaryTriggerDetail.EXACT)
        assert relinked.save(external_vocab=True) == linked.save(external_vocab=True)
        assert same_walks(relinked, linked, len(JSON_PIECES), 3, 24, n) > 30


@pytest.mark.parametrize("road", ROADS, ids=str)
def test_a_link_of_a_link_round_trips_with_an_external_vocabulary(road):
    # The inner link's parts load a level deeper, given the same vocabulary.
    vocab = json_vocab()
    parent = Grammar.from_qlor('qlor 1; start s; extern grammar m; nt s = "(" m ")";').compile_unlinked(vocab)
    outer = parent.bind("m", json_linked(vocab, road)).link(boundary_trigger=BoundaryTriggerDetail.EXACT)
    external = outer.save(external_vocab=True)
    loaded = Constraint.load(external, vocab)
    assert same_walks(loaded, outer, len(JSON_PIECES), 2, 24, 7) > 20
    assert loaded.save(external_vocab=True) == external


def test_a_vocabulary_other_than_the_saved_one_is_refused():
    vocab = json_vocab()
    other = Vocab.from_id_to_bytes(dict(enumerate(JSON_PIECES[:-1] + [b"zz"])))
    external = json_linked(vocab, Optimization.FAST_BUILD).save(external_vocab=True)
    unlinked = json_bound(vocab, Optimization.FAST_BUILD).save()
    cases = [
        (lambda: Constraint.load(external), "requires the exact external vocabulary"),
        (lambda: Constraint.load(external, other), "does not match the supplied vocabulary"),
        (lambda: UnlinkedConstraint.load(unlinked, other), "was not compiled for the supplied"),
    ]
    for load, text in cases:
        with pytest.raises(ValueError, match=text):
            load()


# The parts' token bytes were the bulk of an external linked artifact: now
# none of them is stored (before, 26 to 444 B per token). A bound compiled
# child stored its whole mask vocabulary (1240 B per token on FAST_BUILD);
# BALANCED's children are quotients that keep it.
@pytest.mark.parametrize("road", ROADS, ids=str)
def test_saved_compositions_grow_with_the_vocabulary_by_little(road):
    small, large = json_vocab(), json_vocab(2000)
    linked = [len(json_linked(v, road).save(external_vocab=True)) for v in (small, large)]
    assert (linked[1] - linked[0]) / 2000 < 16
    if road != Optimization.BALANCED:
        unlinked = [len(json_bound(v, road).save()) for v in (small, large)]
        assert (unlinked[1] - unlinked[0]) / 2000 < 100


@pytest.mark.parametrize("name", ["auto", "fast_build"])
def test_old_unlinked_artifacts_load_as_compiled_now(name):
    old = gzip.decompress((HERE / "old_artifacts" / f"unlinked_{name}.bin.gz").read_bytes())
    now, vocab = old_bound(getattr(Optimization, name.upper()))
    linked = now.link(boundary_trigger=BoundaryTriggerDetail.EXACT)
    for loaded in [UnlinkedConstraint.load(old), UnlinkedConstraint.load(old, vocab)]:
        assert loaded.save() == now.save()
        relinked = loaded.link(boundary_trigger=BoundaryTriggerDetail.EXACT)
        assert same_walks(relinked, linked, len(OLD_ITEMS), 4, 12, 5) > 12


@pytest.mark.parametrize("name", ["auto", "fast_build", "balanced"])
@pytest.mark.parametrize("form", ["embedded", "external"])
def test_old_linked_artifacts_load_and_save_as_read(name, form):
    old = gzip.decompress((HERE / "old_artifacts" / f"linked_{name}_{form}.bin.gz").read_bytes())
    now, vocab = old_linked(getattr(Optimization, name.upper()))
    loaded = Constraint.load(old, vocab) if form == "external" else Constraint.load(old)
    assert same_walks(loaded, now, len(OLD_ITEMS), 4, 12, 5) > 12
    assert loaded.save(external_vocab=form == "external") == old
