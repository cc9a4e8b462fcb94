"""Real-size shapes over the 131k Tekken vocabulary that once took BALANCED
tens of seconds to minutes (a bounded string just past the point where the
vocabulary partition's road went to its unbounded kernel, corpus schemas
with the same partition): they compile with FAST_BUILD's masks and verdicts.
Skipped without the vocabulary or the shared corpus."""

import gzip
import json

import pytest

from test_corpus_many_readings import CORPUS, masks_and_verdicts


def corpus_entry(suffix):
    for path in CORPUS:
        if path.exists():
            with gzip.open(path, "rt") as f:
                for line in f:
                    if suffix in line[:200]:
                        return json.loads(line)
    return None


def string_entry(max_length):
    # Instances spelled in Tekken's byte tokens (ids 1000 to 1255): the
    # longest string allowed, one byte more, and spaced words.
    schema = {"type": "object", "properties": {"a": {"type": "string", "maxLength": max_length}}}
    texts = ['{"a": ""}', '{"a": "' + "word " * 300 + '"}', '{"a": "' + "x" * max_length + '"}',
             '{"a": "' + "x" * (max_length + 1) + '"}']
    return {"schema": json.dumps(schema),
            "tests": [{"valid": valid, "ids": [1000 + b for b in t.encode()]}
                      for t, valid in zip(texts, [True, True, True, False])]}


CASES = {
    # 1,782 bytes took the bounded road, 1,785 the unbounded one (24 s).
    "string_1785": lambda: string_entry(1785),
    "string_2048": lambda: string_entry(2048),
    "sp_235": lambda: corpus_entry("sp_235_Normalized.json"),
    "o76907": lambda: corpus_entry("---o76907.json"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_balanced_compiles_real_sizes_with_fast_build_masks(tekken, name):  # noqa: F811
    import quenlor

    vocab, end = tekken
    e = CASES[name]()
    if e is None:
        pytest.skip("no shared JSON Schema corpus")
    grammar = quenlor.Grammar.from_json_schema(e["schema"])
    balanced, fast = (
        masks_and_verdicts(grammar.compile(vocab, end_tokens=[end], optimization=road), e["tests"], end)
        for road in (quenlor.Optimization.BALANCED, quenlor.Optimization.FAST_BUILD)
    )
    assert balanced[1] == [t["valid"] for t in e["tests"]]
    assert balanced == fast
