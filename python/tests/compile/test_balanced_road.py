"""Optimization.BALANCED: template-parser constraints compiled over the
vocabulary partition. Along accepted texts, on random walks and against
committing every token they give FAST_BUILD's masks, acceptance, forced
tokens and commit errors; the road's own errors and profile phases; and the
partitioned DynamicConstraint compile gives the unpartitioned masks."""

import json
import os
import random
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quenlor import BoundaryTriggerDetail, DynamicConstraint, Grammar, Optimization, Vocab, _internal
from reference import tokens_allowed_by_commit
from test_end_to_end import RANDOM_ITEMS, random_grammar
from test_languages import END, ITEMS, LANGUAGES, VOCAB
from test_right_linear import FULL, PARTIAL

FAST, BALANCED = Optimization.FAST_BUILD, Optimization.BALANCED
IDS = [token for token, _ in ITEMS]


def pair(make, source, vocab, end_tokens):
    fast, balanced = (make(source).compile(vocab, end_tokens=end_tokens, optimization=o) for o in (FAST, BALANCED))
    assert _internal.parser_backend(balanced) == _internal.ParserBackend.TEMPLATE_DFA
    return fast, balanced


def commit(state, token):
    """None, or the error text of a refused commit."""
    try:
        state.commit_token(token)
    except ValueError as e:
        return str(e)
    return None


def expect_same(fast, balanced, size, where):
    assert np.array_equal(fast.mask(size), balanced.mask(size)), where
    assert fast.is_accepting() == balanced.is_accepting(), where
    assert fast.forced() == balanced.forced(), where


def compare_walks(fast_c, balanced_c, ids, end_tokens, seed, walks=3, steps=10, texts=()):
    size = max(ids + list(end_tokens)) + 1
    # Every prefix of the accepted texts, byte by byte.
    for text in texts:
        f, b = fast_c.start(), balanced_c.start()
        for i in range(len(text) + 1):
            expect_same(f, b, size, (text, i))
            if i < len(text):
                f.commit_bytes(text[i:i + 1])
                b.commit_bytes(text[i:i + 1])
    # Random walks: a refused token refuses alike, then an allowed one goes
    # on; the balanced mask is checked against committing every token.
    rng = random.Random(seed)
    for _ in range(walks):
        f, b = fast_c.start(), balanced_c.start()
        for step in range(steps):
            expect_same(f, b, size, step)
            allowed = tokens_allowed_by_commit(b, ids, end_tokens)
            assert set(np.flatnonzero(b.mask(size)).tolist()) == allowed, step
            probe = rng.choice(ids)
            assert commit(f.clone(), probe) == commit(b.clone(), probe), (step, probe)
            body = sorted(allowed - set(end_tokens))
            if not body:
                break
            token = rng.choice(body)
            assert commit(f, token) is None and commit(b, token) is None


@pytest.mark.parametrize("end_tokens", [[END], []], ids=["end", "no-end"])
@pytest.mark.parametrize("name, make, source, good", [case[:4] for case in LANGUAGES],
                         ids=[case[0] for case in LANGUAGES])
def test_languages_match_fast_build(name, make, source, good, end_tokens):
    fast, balanced = pair(make, source, VOCAB, end_tokens)
    compare_walks(fast, balanced, IDS, end_tokens, source, texts=good)


def test_random_grammars_match_fast_build():
    rng = random.Random(76)
    vocab = Vocab.from_id_to_bytes(dict(RANDOM_ITEMS))
    for n in range(30):
        source, _ = random_grammar(rng)
        end_tokens = [9] if n % 2 else []
        fast, balanced = pair(Grammar.from_ebnf, source, vocab, end_tokens)
        compare_walks(fast, balanced, [t for t, _ in RANDOM_ITEMS], end_tokens, n, walks=2, steps=8)


def test_direct_regular_grammar_matches_fast_build():
    # Compressed into one regular region: the template parser is built from
    # the automaton over a table shell.
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"c", 3: b"d", 4: b"ab", 5: b"da", 6: b"cc"})
    fast, balanced = pair(Grammar.from_lark, FULL, vocab, [9])
    compare_walks(fast, balanced, list(range(7)), [9], 1, walks=4, steps=30)


# A repeat of something that may match nothing: the grammar derives its
# empty part in endlessly many ways, which a template parser must not meet
# as a reduction cycle.
@pytest.mark.parametrize("make, source, texts", [
    (Grammar.from_ebnf, 'root ::= "b" ("")*', [b"b"]),
    (Grammar.from_ebnf, 'root ::= "b" ("" | "a")+ "x"', [b"bx", b"baax"]),
    (Grammar.from_lark, 'start: "b" A*\nA: /a?/', [b"b", b"baa"]),
    (Grammar.from_lark, 'start: (A B)*\nA: /a?/\nB: /b?/', [b"", b"ab", b"bab"]),
], ids=["empty-star", "empty-choice-plus", "nullable-terminal-star", "two-nullable-terminals"])
def test_repeats_of_nullable_bodies_match_fast_build(make, source, texts):
    vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"x", 3: b"ab", 4: b"ba"})
    fast, balanced = pair(make, source, vocab, [9])
    compare_walks(fast, balanced, list(range(5)), [9], 3, texts=texts)


@pytest.mark.parametrize("schema, text", [
    ({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "boolean"}}, "required": ["a"]},
     b'{"a": 12, "b": true}'),
    ({"type": "array", "items": {"enum": ["x", "yz"]}, "maxItems": 3}, b'["x", "yz"]'),
])
def test_json_schema_matches_fast_build(schema, text):
    fast, balanced = pair(Grammar.from_json_schema, json.dumps(schema), VOCAB, [END])
    compare_walks(fast, balanced, IDS, [END], 7, texts=[text])


@pytest.mark.parametrize("kwargs, text", [
    ({"end_tokens": [7, 7]}, "Compilation error: duplicate end-token ID"),
])
def test_errors_after_the_compile(kwargs, text):
    with pytest.raises(ValueError) as info:
        Grammar.from_ebnf('root ::= "ab" "c"').compile(VOCAB, optimization=BALANCED, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("optimization", [Optimization.AUTO, Optimization.FAST_RUNTIME, BALANCED])
@pytest.mark.parametrize("case", range(len(LANGUAGES)), ids=[case[0] for case in LANGUAGES])
def test_exact_trigger_keeps_the_masks(case, optimization):
    # The exact trigger is metadata for composition: the constraint it rides
    # on walks as the one compiled without it.
    _, make, source, good, _ = LANGUAGES[case]
    plain, exact = (make(source).compile(VOCAB, end_tokens=[END], optimization=optimization, boundary_trigger=t)
                    for t in (BoundaryTriggerDetail.NONE, BoundaryTriggerDetail.EXACT))
    compare_walks(plain, exact, IDS, [END], case, walks=2, steps=6, texts=good[:1])


@pytest.mark.parametrize("optimization", [Optimization.AUTO, Optimization.FAST_RUNTIME, BALANCED])
def test_exact_trigger_keeps_the_masks_of_random_grammars(optimization):
    vocab = Vocab.from_id_to_bytes(dict(RANDOM_ITEMS))
    rng = random.Random(120)
    for n in range(12):
        source, _ = random_grammar(rng)
        plain, exact = (Grammar.from_ebnf(source).compile(vocab, optimization=optimization, boundary_trigger=t)
                        for t in (BoundaryTriggerDetail.NONE, BoundaryTriggerDetail.EXACT))
        compare_walks(plain, exact, [t for t, _ in RANDOM_ITEMS], [], n, walks=2, steps=6)


@pytest.mark.parametrize("trigger", [BoundaryTriggerDetail.NONE, BoundaryTriggerDetail.EXACT])
@pytest.mark.parametrize("end_tokens", [[END], []], ids=["end", "no-end"])
def test_two_start_alternatives_are_joined(end_tokens, trigger):
    # Each start alternative compiles on its own; the union joins them under
    # a generated parent and gives FAST_BUILD's masks.
    fast = Grammar.from_lark(PARTIAL).compile(VOCAB, end_tokens=end_tokens, optimization=FAST)
    balanced = Grammar.from_lark(PARTIAL).compile(VOCAB, end_tokens=end_tokens, optimization=BALANCED,
                                                  boundary_trigger=trigger)
    assert _internal.parser_backend(balanced) == _internal.ParserBackend.TEMPLATE_DFA
    compare_walks(fast, balanced, IDS, end_tokens, 8, walks=6, steps=12, texts=[b"((n))", b"n"])


def test_token_trigger_as_on_fast_build():
    options = {"end_tokens": [END], "boundary_trigger": BoundaryTriggerDetail.TOKENS}
    source = 'start: WORD ("," WORD)*\nWORD: /[a-z]+/'
    fast, balanced = (Grammar.from_lark(source).compile(VOCAB, optimization=o, **options) for o in (FAST, BALANCED))
    compare_walks(fast, balanced, IDS, [END], 3, texts=[b"ab,c"])


def profile_lines(code):
    env = dict(os.environ, QUENLOR_PROFILE_COMPILE_SUMMARY="1")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          cwd=os.path.dirname(__file__), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout, done.stderr


def bounded_phases(err):
    return [(kind, name) for kind, name in
            re.findall(r"\[quenlor/profile\]\[import-phase-(start|end)\] name=(bounded_\w+)", err)]


def test_phase_lines_in_order():
    _, err = profile_lines("""
        from quenlor import Grammar, Optimization, Vocab
        from test_right_linear import PARTIAL
        v = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"(", 3: b")", 4: b"n", 5: b"x", 6: b"c", 7: b"d"})
        Grammar.from_lark('start: "a" "b"').compile(v, optimization=Optimization.BALANCED)
        print("--split--", flush=True)
        import sys
        sys.stderr.write("--split--\\n")
        Grammar.from_lark(PARTIAL).compile(v, optimization=Optimization.BALANCED)
    """)
    single, split = err.split("--split--\n")
    per_alternative = [(k, n) for n in ("bounded_source_start_nullable", "bounded_set_start_nullable")
                       for k in ("start", "end")]
    once = [("start", "bounded_join_alternatives"), ("end", "bounded_join_alternatives")]
    per_constraint = [(k, n) for n in ("bounded_persist_boundary_summary", "bounded_install_template_parser")
                      for k in ("start", "end")]
    assert bounded_phases(single) == per_alternative + once + per_constraint
    # The one-literal language "ab" has three classes: other tokens, "a", "b".
    assert re.search(r"\[quenlor/profile\]\[dynamic_vocab_partition_compile\] core_ms=[0-9.]+ partition_ms=[0-9.]+ "
                     r"quotient_ms=[0-9.]+ rebuild_ms=[0-9.]+ finalize_runtime=true classes=3 canonical_tokens=3 "
                     r"trie_ops=\d+ total_ms=[0-9.]+", single)
    # Two alternatives compile and install their parsers; then the union joins them.
    assert bounded_phases(split) == per_alternative * 2 + once + per_constraint * 2


def test_partition_merges_tokens_on_the_general_road():
    # Every lower-case letter and "ab", "xx", "if" read alike in every
    # state of the word list, so they share one class; the quotient's stages
    # print under the same switch.
    _, err = profile_lines("""
        from quenlor import Grammar, Optimization
        from test_languages import VOCAB
        Grammar.from_lark('start: WORD ("," WORD)*\\nWORD: /[a-z]+/').compile(VOCAB, optimization=Optimization.BALANCED)
    """)
    assert re.search(r"\[quenlor/profile\]\[o2_quotient_materialize\] materialize_runtime_indexes=true "
                     r"destructure_ms=[0-9.]+ .* total_ms=[0-9.]+\n", err), err
    classes = int(re.search(r"\[dynamic_vocab_partition_compile\] .* classes=(\d+) ", err).group(1))
    assert classes <= len(IDS) - 28, err


PARTITION_SOURCES = [
    ("ebnf-literal", DynamicConstraint.from_ebnf, 'root ::= "abc"', [b"abc"]),
    ("lark-balanced", DynamicConstraint.from_lark, 'start: "(" start ")" | "x"', [b"((x))"]),
    ("lark-words", DynamicConstraint.from_lark, 'start: WORD ("," WORD)*\nWORD: /[a-z]+/\n%ignore " "',
     [b"ab, c"]),
    ("qlor-v1", DynamicConstraint.from_qlor_grammar, 'qlor 1;\nstart s;\nnt s = "(" s ")" s | eps;', [b"(())()"]),
    ("lark-regular", DynamicConstraint.from_lark, FULL, [b"aac", b"dab"]),
    ("lark-two-alternatives", DynamicConstraint.from_lark, PARTIAL, [b"(n)", b"xac"]),
    ("json-schema", DynamicConstraint.from_json_schema,
     json.dumps({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}), [b'{"a": 12}']),
]


@pytest.mark.parametrize("make, source, texts", [c[1:] for c in PARTITION_SOURCES], ids=[c[0] for c in PARTITION_SOURCES])
def test_partitioned_dynamic_masks_equal_unpartitioned(make, source, texts):
    plain, partitioned = make(source, VOCAB), make(source, VOCAB, vocab_partition=True)
    rng = random.Random(source)
    walks = [list(text) for text in texts] + [None, None]
    for walk in walks:
        a, b = plain.start(), partitioned.start()
        for step in range(12):
            assert np.array_equal(a.mask(), b.mask()), (walk, step)
            assert a.is_accepting() == b.is_accepting()
            if walk is not None:
                if step >= len(walk):
                    break
                token = walk[step]
            else:
                allowed = np.flatnonzero(b.mask()).tolist()
                if not allowed:
                    break
                token = rng.choice(allowed)
            a.commit_token(token)
            b.commit_token(token)
