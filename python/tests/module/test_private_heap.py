"""The builders' private heap: where their blocks come from never shows in a
mask, a forced token or the saved bytes. The choice is made once per process,
so each side runs in a child."""

import hashlib
import os
import textwrap

import pytest

from child_runs import run_json_child

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                     "bench")

WALKS = textwrap.dedent(
    r"""
    import hashlib, json, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab, _internal

    sys.path.insert(0, sys.argv[1])
    from bench_real_vocab import load_tekken

    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    by_bytes = {}
    for token, text in sorted(table.items()):
        by_bytes.setdefault(text, token)
    names = ", ".join(f'"n{i:05d}"' for i in range(3000))
    GRAMMARS = {
        "schema": ('json_schema', '{"type": "object", "properties": {"id": {"type": "integer"}, '
                   '"tags": {"type": "array", "items": {"enum": [' + names + ']}}, '
                   '"note": {"type": "string", "pattern": "^[a-z]{2,9}( [a-z]+)*$"}}, '
                   '"required": ["id", "tags"]}'),
        "lark": ('lark', 'start: item ("," item)*\nitem: WORD | NUM "." NUM | "[" start "]"\n'
                         'WORD: /[a-z]+(_[a-z]+)*/\nNUM: /[0-9]{1,6}/'),
        "ebnf": ('ebnf', 'root ::= ("ab" | "abc" | [a-c]+ "x")+ ("." [0-9] [0-9]+)?'),
    }
    TEXTS = {"schema": '{"id": 12, "tags": ["n00007", "n02999"], "note": "ab cd"}',
             "lark": 'ab_cd,12.5,[x,[y]],7.0', "ebnf": 'abcabx.123'}
    out = {"from_mimalloc": _internal.private_heap_from_mimalloc()}
    for name, (kind, source) in GRAMMARS.items():
        for road in ("AUTO", "FAST_BUILD"):
            grammar = getattr(Grammar, "from_" + kind)(source)
            made = grammar.compile(vocab, optimization=getattr(Optimization, road))
            state = made.start()
            words = np.zeros((max(table) + 32) // 32, dtype=np.int32)
            digest = hashlib.sha256()
            for byte in TEXTS[name].encode():
                state.fill_mask(words)
                digest.update(words.tobytes())
                digest.update(repr(state.forced()).encode())
                state.commit_token(by_bytes[bytes([byte])])
            state.fill_mask(words)
            digest.update(words.tobytes())
            out[name + "/" + road] = [digest.hexdigest(), hashlib.sha256(made.save()).hexdigest()]
    print(json.dumps(out))
    """)


def test_the_private_heap_changes_no_mask_and_no_stored_byte():
    pytest.importorskip("numpy")
    try:
        mimalloc = run_json_child(WALKS, {}, [BENCH], timeout=600)
    except Exception as e:  # the bench's vocabulary is not installed
        if "load_tekken" in str(getattr(e, "stderr", "")) or "No such file" in str(getattr(e, "stderr", "")):
            pytest.skip(f"no Tekken vocabulary: {e}")
        raise
    glibc = run_json_child(WALKS, {"QUENLOR_DISABLE_PRIVATE_HEAP": "1"}, [BENCH], timeout=600)
    assert mimalloc.pop("from_mimalloc") is True
    assert glibc.pop("from_mimalloc") is False
    assert mimalloc == glibc
    assert len(mimalloc) == 6
