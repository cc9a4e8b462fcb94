"""The round trips the other save tests leave out: real JSON Schemas of the
corpus over the 131k Tekken vocabulary on every road, and the static fuzz
generator's grammars on FAST_RUNTIME and FAST_BUILD. Every load road (the
body's own vocabulary, a caller's, the external form) gives the compile's
masks, forced tokens, acceptance and commit outcomes at every prefix, and
saves the bytes it was read from."""

import gzip
import json
import pathlib
import random
import sys

import pytest

import test_static_fuzz
from quenlor import Constraint, Grammar, Optimization, Vocab
from test_load import _version, assert_same_walks, commit, loads, snapshot
from test_static_save_load import FUZZ_BLOCK, fuzz_compiles

ROADS = [Optimization.AUTO, Optimization.FAST_RUNTIME, Optimization.BALANCED, Optimization.FAST_BUILD]
ROAD_IDS = ["auto", "runtime", "balanced", "fast_build"]
ROOT = pathlib.Path(__file__).resolve().parents[3]
CORPUS = ROOT.parent / "shared" / "corpus" / "json_schemas.jsonl.gz"
if not CORPUS.exists():
    CORPUS = pathlib.Path("/work/shared/corpus/json_schemas.jsonl.gz")
SAMPLE = 8


def resaves(loaded, saved):
    assert loaded.save(external_vocab=_version(saved) in (38, 39)) == saved


@pytest.fixture(scope="module")
def tekken():
    pytest.importorskip("mistral_common")
    sys.path.insert(0, str(ROOT / "bench"))
    from bench_real_vocab import END_TOKEN, load_tekken
    table, _ = load_tekken()
    return Vocab.from_id_to_bytes(table), table, END_TOKEN


@pytest.fixture(scope="module")
def corpus_sample():
    if not CORPUS.exists():
        pytest.skip("no corpus")
    with gzip.open(CORPUS, "rt") as f:
        rows = [json.loads(line) for line in f]
    return random.Random(167).sample(rows, SAMPLE)


def same_along(a, b, ids):
    """Both agree before every token of `ids` and on its commit."""
    words = a.mask_len()
    sa, sb = a.start(), b.start()
    for token in ids:
        assert snapshot(sa, words) == snapshot(sb, words)
        outcome = commit(sa, "token", token)
        assert outcome == commit(sb, "token", token)
        if outcome:
            return
    assert snapshot(sa, words) == snapshot(sb, words)


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
def test_corpus_schemas_on_the_real_vocabulary(road, tekken, corpus_sample):
    vocab, table, end = tekken
    compiled = 0
    for row in corpus_sample:
        try:
            c = Grammar.from_json_schema(row["schema"]).compile(vocab, end_tokens=[end], optimization=road)
        except ValueError:
            continue  # the compile tests own the schemas a road refuses
        compiled += 1
        # The external form alone on FAST_BUILD: its embedded vocabulary
        # makes each body some 55 MB.
        if road == Optimization.FAST_BUILD:
            external = c.save(external_vocab=True)
            roads = [(Constraint.load(external, vocab), external)]
        else:
            roads = loads(c, vocab)
        for seed, (loaded, saved) in enumerate(roads):
            for test in row["tests"][:4]:
                same_along(c, loaded, test["ids"] + [end])
            assert_same_walks(c, loaded, table, seed, walks=2, steps=20)
            resaves(loaded, saved)
    assert compiled >= SAMPLE // 2


FUZZ_CASES = 80


@pytest.mark.parametrize("road", [Optimization.FAST_RUNTIME, Optimization.FAST_BUILD], ids=["runtime", "fast_build"])
@pytest.mark.parametrize("block", range(0, FUZZ_CASES, FUZZ_BLOCK))
def test_fuzz_generator_on_the_other_roads(road, block):
    saved, refused = fuzz_compiles(road, test_static_fuzz.SEED + 1, block, FUZZ_CASES)
    for c, vocab, items in saved:
        for seed, (loaded, artifact) in enumerate(loads(c, vocab)):
            assert_same_walks(c, loaded, items, block + seed, walks=2, steps=8)
            resaves(loaded, artifact)
        # The other version is encoded afresh from the loaded tables (their
        # large rows rebuilt in a new order) and gives the compile's bytes.
        embedded, external = c.save(), c.save(external_vocab=True)
        assert Constraint.load(embedded).save(external_vocab=True) == external
        assert Constraint.load(external, vocab).save() == embedded
    assert refused <= 1
