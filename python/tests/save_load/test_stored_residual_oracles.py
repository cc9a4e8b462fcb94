"""Constraints whose terminals run on residual runtimes come back from their
stored bounded-code oracles: a loaded constraint, on that road and on the
rebuild from the expressions (QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES), gives
the compile's masks, forced tokens, acceptance and commit errors at every
step of seeded walks, and saves the same bytes again. The rows: the email
terminals of the virtual-residual tests and the corpus schemas whose strings
are long enough to need a runtime."""

import gzip
import json
import pathlib
import re

import pytest

from quenlor import Constraint, DynamicConstraint, Grammar, Optimization, Vocab
from test_load import assert_same_walks
from test_static_virtual_residual import email

CORPUS = pathlib.Path("/work/shared/corpus/json_schemas.jsonl.gz")
PIECES = [b"{", b"}", b"[", b"]", b",", b":", b'"', b'": ', b'", "', b"a", b"b", b"c", b"e", b"x", b"A", b"Z",
          b"0", b"1", b"9", b"-", b".", b"_", b"@", b" ", b"\\", b'\\"', b"ab", b"abc", b"a@b", b"x" * 25,
          b"q" * 40, b"true", b"null", b'{"', b"http", b"://", b"/"]
PAIRS = dict(enumerate(PIECES))
VOCAB = Vocab.from_id_to_bytes(PAIRS)
END = len(PIECES)


def corpus_rows(limit=6):
    """Corpus schemas with a string bound of 4096 or more (a residual runtime
    where the bound meets a pattern), in corpus order."""
    if not CORPUS.exists():
        return []
    rows = []
    with gzip.open(CORPUS, "rt") as f:
        for line in f:
            entry = json.loads(line)
            text = entry["schema"]
            bounds = [int(n) for n in re.findall(r'"maxLength":\s*(\d+)', text)]
            if any(n >= 4096 for n in bounds) and '"pattern"' in text:
                rows.append((entry["name"], "schema", text))
    return rows[:limit]


ROWS = [
    ("qlor-email-5000", "qlor", f"start s; t X ::= {email(5000)}; nt s ::= X;"),
    ("qlor-list-5000", "qlor", f'start s; t X ::= {email(5000)}; t C ::= ","; nt s ::= X | X C s;'),
    ("schema-email", "schema", json.dumps({"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000})),
    *corpus_rows(),
]


def grammar(kind, text):
    return Grammar.from_qlor(text) if kind == "qlor" else Grammar.from_json_schema(text)


def compiled(kind, text, optimization):
    try:
        return grammar(kind, text).compile(VOCAB, end_tokens=[END], optimization=optimization)
    except ValueError as e:  # a corpus schema this vocabulary or mode does not serve
        pytest.skip(str(e))


@pytest.mark.parametrize("optimization", [Optimization.FAST_BUILD, Optimization.AUTO], ids=["fast-build", "auto"])
@pytest.mark.parametrize("name, kind, text", ROWS, ids=[r[0] for r in ROWS])
def test_stored_and_rebuilt_oracles_load_the_same_constraint(name, kind, text, optimization, monkeypatch):
    source = compiled(kind, text, optimization)
    for data, vocab in ((source.save(), None), (source.save(external_vocab=True), VOCAB)):
        stored = Constraint.load(data, vocab)
        monkeypatch.setenv("QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES", "1")
        rebuilt = Constraint.load(data, vocab)
        monkeypatch.delenv("QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES")
        assert stored.save(external_vocab=vocab is not None) == data
        for seed, loaded in enumerate((stored, rebuilt)):
            assert_same_walks(source, loaded, PAIRS, seed, walks=4, steps=40)


@pytest.mark.parametrize("sidecar", [False, True], ids=["slices", "oracle-sidecar"])
@pytest.mark.parametrize("name, kind, text", ROWS[:3], ids=[r[0] for r in ROWS[:3]])
def test_dynamic_constraints_restore_from_their_stored_oracles(name, kind, text, sidecar, monkeypatch, capfd):
    if sidecar:
        monkeypatch.setenv("QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR", "1")
    make = DynamicConstraint.from_qlor_grammar if kind == "qlor" else DynamicConstraint.from_json_schema
    dc = make(text, VOCAB)
    data = dc.save()
    monkeypatch.setenv("QUENLOR_PROFILE_DYNAMIC_LOAD", "")
    capfd.readouterr()
    stored = DynamicConstraint.load(data, VOCAB)
    # The residual-only runtimes come back by the compiled restore.
    assert "[quenlor/profile][dynamic_residual_restore] runtimes=1 " in capfd.readouterr().err
    monkeypatch.delenv("QUENLOR_PROFILE_DYNAMIC_LOAD")
    monkeypatch.setenv("QUENLOR_DISABLE_STORED_RESIDUAL_ORACLES", "1")
    rebuilt = DynamicConstraint.load(data, VOCAB)
    assert stored.save() == data and rebuilt.save() == data
    for seed, loaded in enumerate((stored, rebuilt)):
        assert_same_walks(dc, loaded, PAIRS, seed, walks=4, steps=40)
