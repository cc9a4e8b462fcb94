"""Saved constraints whose terminals run on virtual tokenizer runtimes (a
repeat of 4096 or more: unit-repeat counters, repeat products, residual
runtimes) load back: the loaded constraint walks to the repeat's bound and
across it with the compile's masks, `is_accepting`, `forced` and commit
errors (and the brute-force reference's masks), also once the saved bytes
are gone, and saves to the same bytes."""

import gc
import json

import pytest

from quenlor import Constraint, DynamicConstraint, Grammar, Optimization
from test_static_virtual_residual import (GRAMMARS, REPEAT_END, REPEAT_ROWS, REPEAT_VOCAB, TOKENS, VOCAB, Walk,
                                          walk_repeat_row, walk_to_the_bound)


def loaded_copies(c, vocab):
    """The constraint loaded from its own bytes and from its external-vocab
    bytes; both re-save to what they were loaded from, and outlive the
    bytes."""
    d, ext = c.save(), c.save(external_vocab=True)
    copies = [Constraint.load(d), Constraint.load(ext, vocab)]
    assert copies[0].save() == d
    assert copies[1].save(external_vocab=True) == ext
    assert Constraint.load(d, vocab).save() == d
    del d, ext
    gc.collect()
    return copies


def loaded_dynamic(make, text, vocab):
    data = make(text, vocab).save()
    loaded = DynamicConstraint.load(data, vocab)
    assert loaded.save() == data
    del data
    gc.collect()
    return loaded


@pytest.mark.parametrize("end_tokens", [[], [REPEAT_END]], ids=["no-end", "end"])
@pytest.mark.parametrize("row", REPEAT_ROWS, ids=[r[0] for r in REPEAT_ROWS])
def test_fast_build_rows_load_back(row, end_tokens):
    name, kind, source, prefix, reach = row
    text = source if kind == "lark" else json.dumps(source)
    grammar = Grammar.from_lark(text) if kind == "lark" else Grammar.from_json_schema(text)
    fast = grammar.compile(REPEAT_VOCAB, optimization=Optimization.FAST_BUILD, end_tokens=end_tokens)
    copies = loaded_copies(fast, REPEAT_VOCAB)
    if not end_tokens:
        make = DynamicConstraint.from_lark if kind == "lark" else DynamicConstraint.from_json_schema
        copies.append(loaded_dynamic(make, text, REPEAT_VOCAB))
    walk_repeat_row(fast, copies, end_tokens, prefix, reach, name)


@pytest.mark.parametrize("oracle", [None, "off"], ids=["oracle", "no-oracle"])
@pytest.mark.parametrize("case", [g for g in GRAMMARS if g[0] in ("one-5000", "list-5000", "schema-max")],
                         ids=lambda g: g[0])
def test_email_rows_load_back(case, oracle, monkeypatch):
    if oracle is not None:
        monkeypatch.setenv("QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", oracle)
    _, make, maximum = case
    fast = make().compile(VOCAB, optimization=Optimization.FAST_BUILD, end_tokens=[len(TOKENS)])
    copies = loaded_copies(fast, VOCAB)
    walk = Walk(fast, copies, list(range(len(TOKENS))), [len(TOKENS)])
    for piece in [b'"a', b"@b"]:
        walk.check(("prefix", piece), brute=True)
        walk.commit_bytes(piece)
    length = walk_to_the_bound(fast, copies, [len(TOKENS)], maximum, case[0], TOKENS, walk, 8)
    assert length > maximum - 100


STATIC_FAMILY_ROWS = ["unit-10000", "paren-100000", "words-5000", "pair-5000", "schema-email", "delimited-5000"]


@pytest.mark.parametrize("optimization", [Optimization.AUTO, Optimization.FAST_RUNTIME], ids=["auto", "fast-runtime"])
@pytest.mark.parametrize("end_tokens", [[], [REPEAT_END]], ids=["no-end", "end"])
@pytest.mark.parametrize("name", STATIC_FAMILY_ROWS)
def test_static_repeat_family_rows_load_back(name, end_tokens, optimization):
    """A static constraint whose giant runs on a unit-repeat or repeat-product
    runtime stores no mask-time tokenizer: the load builds it again from the
    restored runtime. One on a residual runtime stores its mask-time
    tokenizer, projections and oracles, and the load rebuilds the runtime
    from them. The loaded copies walk to the bound with the compile's and
    FAST_BUILD's masks."""
    _, kind, source, prefix, reach = next(r for r in REPEAT_ROWS if r[0] == name)
    text = source if kind == "lark" else json.dumps(source)
    grammar = Grammar.from_lark(text) if kind == "lark" else Grammar.from_json_schema(text)
    fast = grammar.compile(REPEAT_VOCAB, optimization=Optimization.FAST_BUILD, end_tokens=end_tokens)
    static = grammar.compile(REPEAT_VOCAB, optimization=optimization, end_tokens=end_tokens)
    walk_repeat_row(fast, [static, *loaded_copies(static, REPEAT_VOCAB)], end_tokens, prefix, reach, name)


@pytest.mark.parametrize("optimization", [Optimization.AUTO, Optimization.FAST_RUNTIME], ids=["auto", "fast-runtime"])
@pytest.mark.parametrize("end_tokens", [[], [len(TOKENS)]], ids=["no-end", "end"])
@pytest.mark.parametrize("case", [g for g in GRAMMARS if g[0] in ("one-5000", "list-5000", "schema-max")],
                         ids=lambda g: g[0])
def test_static_email_rows_load_back(case, end_tokens, optimization):
    """The e-mail terminals on the static residual road: the loaded copies
    (own and external vocabulary) walk to the bound with the compile's,
    FAST_BUILD's and the reference's masks, `is_accepting`, `forced` and
    commit errors."""
    _, make, maximum = case
    grammar = make()
    fast = grammar.compile(VOCAB, optimization=Optimization.FAST_BUILD, end_tokens=end_tokens)
    static = grammar.compile(VOCAB, optimization=optimization, end_tokens=end_tokens)
    copies = loaded_copies(static, VOCAB)
    walk = Walk(fast, [static, *copies], list(range(len(TOKENS))), end_tokens)
    for piece in [b'"a', b"@b"]:
        walk.check(("prefix", piece), brute=True)
        walk.commit_bytes(piece)
    length = walk_to_the_bound(fast, [static, *copies], end_tokens, maximum, case[0], TOKENS, walk, 8)
    assert length > maximum - 100


def test_whole_product_projections_load_back(monkeypatch):
    """A constraint compiled with its product projections left whole (its
    tables keyed by every residual's own state) loads back on that
    numbering once the switch is gone, and the quotiented compile on its
    own: both re-save to their bytes and walk with FAST_BUILD's masks."""
    name, _, source, prefix, reach = next(r for r in REPEAT_ROWS if r[0] == "pair-5000")
    grammar = Grammar.from_lark(source)
    fast = grammar.compile(REPEAT_VOCAB, optimization=Optimization.FAST_BUILD)
    monkeypatch.setenv("QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT", "1")
    whole = grammar.compile(REPEAT_VOCAB)
    monkeypatch.delenv("QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT")
    merged = grammar.compile(REPEAT_VOCAB)
    assert whole.save() != merged.save()
    walk_repeat_row(fast, [*loaded_copies(whole, REPEAT_VOCAB), *loaded_copies(merged, REPEAT_VOCAB)], [], prefix,
                    reach, name)
