"""Terminal interchangeability in the static compile: a grammar whose
terminals differ only where the tokens cannot look folds them into one class
in the multi-terminal build, and the compile still gives FAST_BUILD's masks
at every prefix, with the strict reference finding no difference and with
the fold switched off. JSON Schema property names and enum strings, whose
tokenizers have epsilon moves, fold the same way."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab

CHILD = textwrap.dedent(
    """
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    tokens = [b"a", b"b", b"x", b"y", b";", b"xy", b"yx", b"x;", b";x", b"xy;", b"y;y", b";;", b"xxy;"]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(tokens)))
    source = 'start: item+\\nitem: A | B | SEMI\\nA: /a[xy]+/\\nB: /b[xy]+/\\nSEMI: ";"'
    fast = Grammar.from_lark(source).compile(vocab, end_tokens=[100], optimization=Optimization.FAST_BUILD)
    auto = Grammar.from_lark(source).compile(vocab, end_tokens=[100])
    def observe(state):
        return sorted(np.flatnonzero(state.mask()).tolist()), state.is_accepting(), state.forced()
    for text in ["axy;bx", "byx;;axx", "a", "bxy;a", "ax;by;"]:
        a, b = fast.start(), auto.start()
        for i in range(len(text) + 1):
            assert observe(a) == observe(b), (text, i)
            if i < len(text):
                a.commit_bytes(text[i:i + 1].encode())
                b.commit_bytes(text[i:i + 1].encode())
    print("ok")
    """
)


def run(**switches):
    env = dict(os.environ, **switches)
    result = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-3000:]
    return result.stderr


def test_the_prefixed_pair_folds_and_keeps_fast_build_masks():
    err = run(QUENLOR_PROFILE_L2P_TIMING="1", QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE="1")
    folds = [line for line in err.splitlines() if "[l2p_terminal_interchangeability]" in line]
    assert any("merged_terminals=1" in line for line in folds), err[-3000:]
    rounds = [line for line in err.splitlines() if "[terminal_interchangeability]" in line]
    assert any("accepted_representative_members=1" in line for line in rounds), err[-3000:]
    verdicts = [line for line in err.splitlines() if "strict_reference" in line]
    assert verdicts and all(line.endswith("differs=false") for line in verdicts), err[-3000:]


@pytest.mark.parametrize("switches", [
    {"QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY": "0"},
    {"QUENLOR_TI_EXACT_PAIR_FALLBACK": "0"},
    {"QUENLOR_TI_EXACT_PAIR_FALLBACK": "1"},
    {"QUENLOR_TI_PARALLEL_THREADS": "4", "QUENLOR_TI_PARALLEL_MIN_MEMBERS": "0"},
    {"QUENLOR_TI_PARALLEL_THREADS": "4", "QUENLOR_TI_PARALLEL_WHOLE_COMPILE": "1"},
    {"QUENLOR_TI_MAX_EXPANDED_STATES": "1"},
    {"QUENLOR_TI_PETAL_BATCH": "0"},
    {"QUENLOR_DISABLE_TI_RAW_SMALL_BATCH": "1"},
    {"QUENLOR_DISABLE_TI_RAW_SMALL_BATCH": "1", "QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS": "2"},
    {"QUENLOR_DUMP_TI_CONE_COMPONENTS": "1", "QUENLOR_TI_PARALLEL_THREADS": "4",
     "QUENLOR_TI_PARALLEL_PETAL_MIN_TERMINALS": "0"},
], ids=lambda s: " ".join(f"{k}={v}" for k, v in s.items()))
def test_switches_keep_the_masks(switches):
    run(**switches)


# JSON Schema tokenizers have epsilon moves: property names and enum strings
# are the look-alike terminals there. Tokens hold whole names, their pieces
# and the punctuation around them, so tokens cross the terminals.
def _properties_schema():
    values = [{"type": "string"}, {"type": "integer"}, {"type": "boolean"}, {"type": "number"}]
    names = [f"field_{i:03d}" for i in range(200)]
    schema = {"type": "object", "properties": {n: values[i % 4] for i, n in enumerate(names)},
              "required": names[::5], "additionalProperties": False}
    samples = ["a", 7, True, -1.5]
    instance = json.dumps({n: samples[i % 4] for i, n in enumerate(names)})
    short = json.dumps({n: samples[i % 4] for i, n in enumerate(names) if i % 5 == 0})
    return schema, names, [instance, short]


def _enum_schema():
    words = [f"option_{i:02d}" for i in range(50)]
    schema = {"type": "object", "properties": {"kind": {"enum": words}, "count": {"type": "integer"}},
              "required": ["kind"], "additionalProperties": False}
    return schema, words, ['{"kind": "option_17", "count": 3}', '{"kind": "option_49"}', '{"kind": "option_00", "count": -20}']


def _vocab(names):
    # The lowering writes ", " between members and ": " after keys.
    pieces = {bytes([b]) for b in range(32, 127)}
    for name in names:
        quoted = f'"{name}"'.encode()
        pieces.update({quoted, quoted + b": ", quoted[:-1], name.encode(), b', ' + quoted[:-1], b'{' + quoted,
                       name[-3:].encode() + b'": ', name[-2:].encode() + b'": 7, "', name[-2:].encode() + b'": "a'})
    pieces.update({b'{"', b'": ', b'", ', b', "', b'": "', b"true", b"false", b"-1", b".5", b'"}', b"}",
                   b'a", "', b'7, "', b'true, "', b'": 7', b'": true', b'": -1.5', b'5, "', b'": "a", "', b' "'})
    return Vocab.from_id_to_bytes(dict(enumerate(sorted(pieces))))


def _observe(state, words):
    state.fill_mask(words)
    return np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist(), state.is_accepting()


@pytest.mark.parametrize("make", [_properties_schema, _enum_schema], ids=["200 properties", "50 enum strings"])
def test_json_schema_names_fold_and_keep_fast_build_masks(make, monkeypatch, capfd):
    schema, names, texts = make()
    vocab = _vocab(names)
    compile_with = lambda: Grammar.from_json_schema(json.dumps(schema)).compile(
        vocab, end_tokens=[], optimization=Optimization.AUTO)
    fast = Grammar.from_json_schema(json.dumps(schema)).compile(vocab, end_tokens=[],
                                                                optimization=Optimization.FAST_BUILD)
    monkeypatch.setenv("QUENLOR_PROFILE_L2P_TIMING", "1")
    monkeypatch.setenv("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", "1")
    capfd.readouterr()
    folded = compile_with()
    err = capfd.readouterr().err
    merged = [int(m) for m in re.findall(r"\[l2p_terminal_interchangeability\] partition=\S+ active=\S+ classes=\S+ "
                                          r"merged_terminals=(\d+)", err)]
    assert sum(merged) >= len(names) // 2, err[-3000:]
    verdicts = [line for line in err.splitlines() if "l2p_terminal_interchangeability_strict_reference" in line]
    assert verdicts and all(line.endswith("differs=false") for line in verdicts), err[-3000:]
    monkeypatch.setenv("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY", "0")
    plain = compile_with()
    words = np.zeros(fast.mask_len(), np.int32)
    for text in texts:
        states = [fast.start(), folded.start(), plain.start()]
        data = text.encode()
        for i in range(len(data) + 1):
            expected = _observe(states[0], words)
            for state in states[1:]:
                assert _observe(state, words) == expected, (text[:i],)
            if i < len(data):
                for state in states:
                    state.commit_bytes(data[i:i + 1])
        assert expected[1], text


# The partitions of one compile share their tokenizer's powerset seeds: the
# stored constraint is the one each partition's own seeding gives.
@pytest.mark.parametrize("make", [_properties_schema, _enum_schema], ids=["200 properties", "50 enum strings"])
def test_shared_powerset_seeds_keep_the_stored_bytes(make, monkeypatch, capfd):
    schema, names, _ = make()
    vocab = _vocab(names)
    monkeypatch.setenv("QUENLOR_PROFILE_L2P_TIMING", "1")
    stored = {}
    for disabled in (False, True):
        if disabled:
            monkeypatch.setenv("QUENLOR_DISABLE_SHARED_POWERSET_SEEDS", "1")
        capfd.readouterr()
        compiled = Grammar.from_json_schema(json.dumps(schema)).compile(vocab, end_tokens=[],
                                                                        optimization=Optimization.AUTO)
        err = capfd.readouterr().err
        assert "ti_context_build " in err, err[-3000:]
        stored[disabled] = compiled.save()
    assert stored[False] == stored[True]
