"""A real Kubernetes manifest schema whose tokenizer reads some 3-byte
tokens of the 131k Tekken vocabulary thousands of ways (4,320 from one
state): AUTO once refused it at the per-token readings limit. It compiles on
AUTO with the masks of FAST_BUILD over every instance of the corpus entry,
and the limit, lowered below that count, still names its variable. Skipped
without the vocabulary or the shared corpus."""

import gzip
import json
import pathlib

import pytest

ROOT = pathlib.Path(__file__).parent.parent.parent.parent
CORPUS = [p / "json_schemas.jsonl.gz" for p in (ROOT.parent / "shared" / "corpus", pathlib.Path("/work/shared/corpus"))]
NAME = "Kubernetes---kb_707_Normalized.json"


def entry():
    for path in CORPUS:
        if path.exists():
            with gzip.open(path, "rt") as f:
                for line in f:
                    if NAME in line[:200]:
                        e = json.loads(line)
                        if e["name"] == NAME:
                            return e
    return None


def masks_and_verdicts(constraint, tests, end):
    import numpy as np

    words = np.zeros(constraint.mask_len(), np.int32)
    masks, verdicts = [], []
    for t in tests:
        state, accepted = constraint.start(), True
        for tid in t["ids"]:
            state.fill_mask(words)
            masks.append(words.tobytes())
            if not (int(words[tid >> 5]) >> (tid & 31)) & 1:
                accepted = False
                break
            state.commit_token(tid)
        if accepted:
            state.fill_mask(words)
            masks.append(words.tobytes())
            accepted = bool((int(words[end >> 5]) >> (end & 31)) & 1)
        verdicts.append(accepted)
    return masks, verdicts


def test_kubernetes_schema_compiles_on_auto_with_fast_build_masks(tekken, monkeypatch):
    e = entry()
    if e is None:
        pytest.skip("no shared JSON Schema corpus")
    import quenlor

    vocab, end = tekken
    grammar = quenlor.Grammar.from_json_schema(e["schema"])
    auto, fast = (
        masks_and_verdicts(grammar.compile(vocab, end_tokens=[end], optimization=road), e["tests"], end)
        for road in (quenlor.Optimization.AUTO, quenlor.Optimization.FAST_BUILD)
    )
    assert auto[1] == [t["valid"] for t in e["tests"]]
    assert auto == fast

    monkeypatch.setenv("QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN", "4319")
    with pytest.raises(ValueError, match=r"^Compilation error: resource limit exceeded: .*QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN"):
        grammar.compile(vocab, end_tokens=[end], optimization=quenlor.Optimization.AUTO)
