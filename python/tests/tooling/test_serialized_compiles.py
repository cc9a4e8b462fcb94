"""The `_internal` compiles straight to bytes, flat-grammar compiles, the JSON
Schema grammar dump and vocabulary preparation."""

import json
import random
from pathlib import Path

import numpy as np
import pytest

import quenlor
from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
from reference import commit_outcomes, tokens_allowed_by_commit
from test_json_schema_corpus import ENTRIES as CORPUS
from test_json_schema_corpus import PIECES, SUBSET as CORPUS_SUBSET
from test_languages import EBNF, ITEMS, LANGUAGES, LARK, QLOR, VOCAB

internal = quenlor._quenlor._internal
TOKENS = dict(ITEMS)
GRAMMARS = Path(__file__).resolve().parents[3] / "bench" / "grammars"

# Source kind -> (serialized compile, its profiled twin, the runnable compile).
KINDS = {
    "ebnf": (internal.compile_ebnf_serialized, internal.compile_ebnf_serialized_profiled, DynamicConstraint.from_ebnf),
    "lark": (internal.compile_lark_serialized, internal.compile_lark_serialized_profiled, DynamicConstraint.from_lark),
    "qlor": (internal.compile_qlor_serialized, internal.compile_qlor_serialized_profiled,
             DynamicConstraint.from_qlor_grammar),
    "json_schema": (internal.compile_json_schema_serialized, internal.compile_json_schema_serialized_profiled,
                    DynamicConstraint.from_json_schema),
}
KIND_OF = {EBNF: "ebnf", LARK: "lark", QLOR: "qlor"}
SCHEMA_TOKENS = dict(enumerate(PIECES))
SCHEMA_VOCAB = Vocab.from_id_to_bytes(SCHEMA_TOKENS)
# Corpus rows whose dumped text the QLOR reader refuses, by row name, with the
# refusal: gaps of the QLOR writer. A multipleOf terminal's automaton body is
# written as the bare name LexerDfa; a numeric range's expression inside a
# nonterminal rule is written as a raw regex literal there.
WRITER_GAPS = {
    "int_multiple": "unknown rule referenced from nonterminal context: LexerDfa",
    "number_range": "raw regex literals are only allowed in terminal",
    "all_of_numbers": "raw regex literals are only allowed in terminal",
}


def same_walks(a, b, seed, walks=6, steps=12, tokens=TOKENS):
    """Masks, forced tokens, acceptance and commit outcomes agree along seeded
    random walks (mostly allowed tokens, sometimes any token)."""
    rng = random.Random(seed)
    for _ in range(walks):
        sa, sb = a.start(), b.start()
        for _ in range(steps):
            ma, mb = sa.mask(), sb.mask()
            assert np.array_equal(ma, mb)
            assert sa.forced() == sb.forced()
            assert (sa.is_accepting(), sa.is_rejected()) == (sb.is_accepting(), sb.is_rejected())
            allowed = [t for t in np.flatnonzero(ma).tolist() if t in tokens]
            token = rng.choice(allowed) if allowed and rng.random() > 0.1 else rng.choice(list(tokens))
            results = commit_outcomes((sa, sb), lambda state: state.commit_token(token))
            assert results[0] == results[1]
            if results[0] is not None:
                break


def check_serialized(kind, source, seed):
    plain, profiled, runnable = KINDS[kind]
    data = plain(source, VOCAB)
    assert data[:8] == b"QNLDXF\0\0"
    loaded = DynamicConstraint.load(data, VOCAB)
    assert loaded.save() == data
    same_walks(runnable(source, VOCAB), loaded, seed)
    return data


@pytest.mark.parametrize("make, source", [case[1:3] for case in LANGUAGES], ids=[case[0] for case in LANGUAGES])
def test_language_table_loads_as_the_runnable_compile(make, source):
    check_serialized(KIND_OF[make], source, seed=len(source))


@pytest.mark.parametrize("name", ["json.lark", "c_like.lark", "config_lines.lark"])
def test_bench_grammars_in_every_source_kind(name):
    lark = (GRAMMARS / name).read_text()
    data = check_serialized("lark", lark, seed=1)
    # The same bytes whatever form the end tokens take, and from the
    # profiled twin.
    assert internal.compile_lark_serialized(lark, VOCAB, None) == data
    assert internal.compile_lark_serialized(lark, VOCAB, []) == data
    out = internal.compile_lark_serialized_profiled(lark, VOCAB)
    assert isinstance(out, tuple) and len(out) == 3 and out[0] == data
    assert all(isinstance(t, int) and t >= 0 for t in out[1:])


SMALL_SOURCES = {
    "ebnf": 'root ::= item ("," item)*\nitem ::= [a-c]+ | "12"',
    "lark": 'start: item ("," item)*\nitem: /[a-c]+/ | "12"\n%ignore " "',
    "qlor": "qlor 1; start s; nt s = i ( ',' i )*; t i = /[a-c]+/ | '12';",
    "json_schema": json.dumps({"type": "object", "properties": {"a": {"type": "integer"},
                                                               "b": {"enum": ["x", "ab"]}}, "required": ["a"]}),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_each_kind_with_end_tokens_and_partitions(kind):
    plain, profiled, runnable = KINDS[kind]
    source = SMALL_SOURCES[kind]
    data = check_serialized(kind, source, seed=3)
    assert plain(source, VOCAB, []) == data
    assert plain(source, VOCAB, end_token_ids=None) == data
    assert profiled(source, VOCAB, None, False)[0] == data
    # End tokens enter the grammar: allowed exactly where it accepts.
    ended = DynamicConstraint.load(plain(source, VOCAB, [300, 301]), VOCAB)
    state = ended.start()
    assert not state.mask()[300]
    text = {"ebnf": b"ab,12", "lark": b"ab, 12", "qlor": b"ab,12", "json_schema": b'{"a": 1}'}[kind]
    state.commit_bytes(text)
    assert state.mask()[300] and state.mask()[301]
    # The partitioned compile loads with the same masks.
    partitioned, compile_ns, serialize_ns = profiled(source, VOCAB, None, True)
    assert compile_ns > 0 and serialize_ns > 0
    loaded = DynamicConstraint.load(partitioned, VOCAB)
    assert loaded.save() == partitioned
    same_walks(runnable(source, VOCAB), loaded, seed=4)


def test_argument_and_source_errors():
    for plain, profiled, _ in KINDS.values():
        for call in (lambda: plain("x", VOCAB, "abc"), lambda: profiled("x", VOCAB, "abc")):
            # Refused before any compile: the source is not even read.
            with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
                call()
    with pytest.raises(TypeError, match="vocab"):
        internal.compile_ebnf_serialized('root ::= "a"', {0: b"a"})
    with pytest.raises(TypeError, match="vocab_partition"):
        internal.compile_ebnf_serialized_profiled('root ::= "a"', VOCAB, None, 1)
    with pytest.raises(ValueError, match="Grammar parse error"):
        internal.compile_ebnf_serialized("root ::= (", VOCAB)
    with pytest.raises(ValueError, match="Grammar parse error: invalid JSON"):
        internal.compile_json_schema_serialized("{", VOCAB)


# Above 95 terminals the tokenizer carries residual coordinates when the
# master provers are selected.
MANY_TERMINALS = ("start: item+\nitem: " + " | ".join(f"T{i}" for i in range(100)) + "\n"
                  + "\n".join(f"T{i}: /{chr(97 + i % 26)}{i}[a-z]*/" for i in range(100)) + "\n")


def prover_and_summary_lines(capfd, monkeypatch, env):
    for name in ("QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS", "QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("QUENLOR_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS", "1")
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    capfd.readouterr()
    data = internal.compile_lark_serialized(MANY_TERMINALS, VOCAB)
    err = capfd.readouterr().err.splitlines()
    provers = [line for line in err if line.startswith("[quenlor/profile][direct_residual_master_provers] ")]
    summary = [line for line in err if line.startswith("[quenlor/profile][dynamic_serialized_source] ")]
    return provers, summary, data


def test_master_prover_switches_and_the_summary_line(capfd, monkeypatch):
    provers, summary, data = prover_and_summary_lines(
        capfd, monkeypatch, {"QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS": "False"})
    assert provers == []
    assert len(summary) == 1
    fields = dict(item.split("=", 1) for item in summary[0].split()[1:])
    assert list(fields) == ["vocab_partition", "import_ms", "lower_ms", "compile_with_lower_ms", "serialize_ms",
                            "bytes", "total_ms"]
    assert fields["vocab_partition"] == "false" and int(fields["bytes"]) == len(data)
    provers, _, _ = prover_and_summary_lines(capfd, monkeypatch, {
        "QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS": "False",
        "QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS": "1"})
    assert len(provers) == 1


# Forty string terminals among a hundred: with literal-only singleton
# components, enough for the master gate to give the tokenizer residual
# coordinates, and each string's own DFA proves the safe slice transparent
# inside the string.
STRINGS = ("start: item+\nitem: " + " | ".join(f"S{i}" for i in range(40)) + " | "
           + " | ".join(f"T{i}" for i in range(60)) + "\n"
           + "\n".join(f'S{i}: /"{i}[^"\\\\]*"/' for i in range(40)) + "\n"
           + "\n".join(f"T{i}: /{chr(97 + i % 26)}{i}[a-z]*/" for i in range(60)) + "\n")


def test_master_provers_from_residual_coordinates(capfd, monkeypatch):
    monkeypatch.setenv("QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS", "0")
    monkeypatch.setenv("QUENLOR_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS", "1")
    monkeypatch.setenv("QUENLOR_VERIFY_DIRECT_RESIDUAL_MASTER_PROVERS", "1")
    capfd.readouterr()
    proved = internal.compile_lark_serialized(STRINGS, VOCAB)
    lines = [line for line in capfd.readouterr().err.splitlines()
             if line.startswith("[quenlor/profile][direct_residual_master_provers] ")]
    assert len(lines) == 1 and "unavailable" not in lines[0], lines
    fields = dict(item.split("=", 1) for item in lines[0].split()[1:])
    assert list(fields) == ["entries", "product_pairs", "edges", "max_safe_chars", "elapsed_ms"]
    assert int(fields["entries"]) > 0 and int(fields["product_pairs"]) > 0
    # The same tables from a second compile; without provers the artifact
    # carries none, and all three serve the runnable compile's masks.
    assert internal.compile_lark_serialized(STRINGS, VOCAB) == proved
    monkeypatch.setenv("QUENLOR_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS", "0")
    unproved = internal.compile_lark_serialized(STRINGS, VOCAB)
    assert unproved != proved
    runnable = DynamicConstraint.from_lark(STRINGS, VOCAB)
    loaded = DynamicConstraint.load(proved, VOCAB)
    assert loaded.save() == proved
    for seed, other in enumerate([loaded, DynamicConstraint.load(unproved, VOCAB)]):
        same_walks(runnable, other, seed=seed, walks=8, steps=16)


def test_observation_class_switch_compares_case_sensitively(monkeypatch):
    # Two string terminals sharing one tokenizer component: the wide string
    # state is observed alike for both, so the artifact carries classes.
    source = 'start: X A | Y B\nX: "x"\nY: "y"\nA: /"[^"]*"/\nB: /"a[^"]*"!/\n'
    monkeypatch.setenv("QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS", "0")
    monkeypatch.delenv("QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES", raising=False)
    default = internal.compile_lark_serialized(source, VOCAB)
    monkeypatch.setenv("QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES", "OFF")
    assert internal.compile_lark_serialized(source, VOCAB) == default
    monkeypatch.setenv("QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES", " off ")
    without = internal.compile_lark_serialized(source, VOCAB)
    assert without != default
    same_walks(DynamicConstraint.load(default, VOCAB), DynamicConstraint.load(without, VOCAB), seed=9)


# Flat grammar definitions: (name, definition, texts it accepts).
GRAMMAR_DEFS = [
    ("sequence", {"rules": [{"lhs": 0, "rhs": [{"Terminal": 0}, {"Nonterminal": 1}]},
                            {"lhs": 1, "rhs": [{"Terminal": 1}]}, {"lhs": 1, "rhs": []}],
                  "start": 0,
                  "terminals": [{"Literal": {"id": 0, "bytes": list(b"ab")}},
                                {"Pattern": {"id": 1, "pattern": "[0-9]+", "utf8": True}}]},
     [b"ab", b"ab12"]),
    ("recursion-with-ignore", {"rules": [{"lhs": 0, "rhs": [{"Terminal": 0}, {"Nonterminal": 0}, {"Terminal": 1}]},
                                         {"lhs": 0, "rhs": [{"Terminal": 2}]}],
                               "start": 0,
                               "terminals": [{"Literal": {"id": 0, "bytes": list(b"(")}},
                                             {"Literal": {"id": 1, "bytes": list(b")")}},
                                             {"Literal": {"id": 2, "bytes": list(b"x")}},
                                             {"Pattern": {"id": 3, "pattern": " +", "utf8": True}}],
                               "ignore_terminal": 3},
     [b"x", b"((x))", b"( x )"]),
    ("expr-terminal", {"rules": [{"lhs": 0, "rhs": [{"Terminal": 0}, {"Terminal": 1}]}],
                       "start": 0,
                       "terminals": [{"Expr": {"id": 0, "expr": {"Repeat": {"expr": {"U8Seq": list(b"ab")},
                                                                           "min": 1, "max": 3}}}},
                                     {"Literal": {"id": 1, "bytes": list(b";")}}]},
     [b"ab;", b"ababab;"]),
]


def mask_equals_brute_force_on_prefixes(constraint, text):
    state = constraint.start()
    for i in range(len(text) + 1):
        allowed = set(np.flatnonzero(state.mask()).tolist())
        assert allowed == tokens_allowed_by_commit(state, list(TOKENS)), text[:i]
        if i < len(text):
            state.commit_bytes(text[i:i + 1])
    assert state.is_accepting()


@pytest.mark.parametrize("definition, texts", [case[1:] for case in GRAMMAR_DEFS],
                         ids=[case[0] for case in GRAMMAR_DEFS])
def test_grammar_def_json_compiles_statically(definition, texts):
    constraint = internal.compile_grammar_def_json(json.dumps(definition), VOCAB)
    assert isinstance(constraint, quenlor.Constraint)
    for text in texts:
        mask_equals_brute_force_on_prefixes(constraint, text)


def test_grammar_def_json_errors():
    with pytest.raises(ValueError, match=r"^Grammar parse error: invalid GrammarDef JSON: .+"):
        internal.compile_grammar_def_json("{", VOCAB)
    with pytest.raises(TypeError, match="grammar_def_json"):
        internal.compile_grammar_def_json(b"{}", VOCAB)


@pytest.mark.parametrize("name", CORPUS_SUBSET)
def test_json_schema_corpus_rows_serialize(name):
    schema = json.dumps(CORPUS[name]["schema"])
    data = internal.compile_json_schema_serialized(schema, SCHEMA_VOCAB)
    loaded = DynamicConstraint.load(data, SCHEMA_VOCAB)
    assert loaded.save() == data
    same_walks(DynamicConstraint.from_json_schema(schema, SCHEMA_VOCAB), loaded, seed=len(name), tokens=SCHEMA_TOKENS)


@pytest.mark.parametrize("name", CORPUS_SUBSET)
def test_json_schema_dump_compiles_to_the_schema_masks(name):
    schema = json.dumps(CORPUS[name]["schema"])
    text = internal.dump_json_schema_grammar_qlor(schema)
    assert isinstance(text, str) and text
    if name in WRITER_GAPS:
        with pytest.raises(ValueError, match=WRITER_GAPS[name]):
            Grammar.from_qlor(text).compile(SCHEMA_VOCAB, optimization=Optimization.FAST_BUILD)
        return
    from_dump = Grammar.from_qlor(text).compile(SCHEMA_VOCAB, optimization=Optimization.FAST_BUILD)
    direct = Grammar.from_json_schema(schema).compile(SCHEMA_VOCAB, optimization=Optimization.FAST_BUILD)
    same_walks(direct, from_dump, seed=len(name), tokens=SCHEMA_TOKENS)


def test_json_schema_dump_refuses_non_json():
    with pytest.raises(ValueError, match=r"^Grammar parse error: invalid JSON: "):
        internal.dump_json_schema_grammar_qlor("{")


def test_vocab_preparation_is_idempotent_and_keeps_masks(capfd, monkeypatch):
    vocab = Vocab.from_id_to_bytes(TOKENS)
    source = SMALL_SOURCES["lark"]
    before = DynamicConstraint.from_lark(source, Vocab.from_id_to_bytes(TOKENS))
    monkeypatch.setenv("QUENLOR_PROFILE_VOCAB_PREPARE", "")
    empty = internal.compiler_cache_stats(vocab)["vocab_artifacts"]
    capfd.readouterr()
    internal.prepare_vocab_for_compile(vocab)
    lines = capfd.readouterr().err.splitlines()
    names = [line.split()[1] for line in lines if line.startswith("[quenlor/profile][vocab_prepare] ")]
    assert names == ["name=packed_token_bytes", "name=terminal_dwa", "name=possible_matches", "name=dynamic_mask"]
    prepared = internal.compiler_cache_stats(vocab)["vocab_artifacts"]
    assert prepared > empty
    internal.prepare_vocab_for_compile(vocab)
    assert len(capfd.readouterr().err.splitlines()) == 4
    internal.prepare_vocab_for_dynamic_compile(vocab)
    assert capfd.readouterr().err == ""
    assert internal.compiler_cache_stats(vocab)["vocab_artifacts"] >= prepared
    same_walks(before, DynamicConstraint.from_lark(source, vocab), seed=11)
    static = Grammar.from_lark(source)
    same_walks(static.compile(Vocab.from_id_to_bytes(TOKENS)), static.compile(vocab), seed=12)
