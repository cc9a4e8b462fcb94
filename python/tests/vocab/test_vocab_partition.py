"""VocabPartition: token classes of a vocabulary for one grammar, exact
against the dynamic engine's masks at every prefix, class-mask expansion,
strategies, profile lines and argument errors."""

import itertools
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import quenlor
from quenlor import DynamicConstraint, Vocab, VocabPartition, _quenlor
from test_languages import EBNF, LANGUAGES, LARK, QLOR, VOCAB as LANGUAGE_VOCAB

FIXTURE = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x", 6: b"a"})
SHORTCUT_OFF = "QUENLOR_DISABLE_SINGLETON_LITERAL_VOCAB_PARTITION"
OWN_VARIABLES = (SHORTCUT_OFF, "QUENLOR_VOCAB_PARTITION_DEDICATED", "QUENLOR_PROFILE_COMPILE_SUMMARY",
                 "QUENLOR_PROFILE_COMPILE_TOP")


def run_with_env(code, **env):
    """Runs `code` in a fresh interpreter with these variables; returns (stdout, stderr)."""
    base = {k: v for k, v in os.environ.items() if k not in OWN_VARIABLES}
    run = subprocess.run([sys.executable, "-c", "from quenlor import Vocab, VocabPartition\n" + code],
                         env=dict(base, **env), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stdout, run.stderr


FIXTURE_CODE = ('v = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x", 6: b"a"})\n')


def test_singleton_literal_classes():
    p = VocabPartition.from_ebnf('root ::= "ab"', FIXTURE)
    assert p.classes() == [[0, 6], [1], [2], [3, 4, 5]]
    assert [p.representative(c) for c in range(5)] == [0, 1, 2, 3, None]
    assert p.original_to_class() == [0, 1, 2, 3, 3, 3, 0]
    assert [p.class_of(t) for t in (4, 7, 2**32 - 1)] == [3, None, None]
    assert (p.num_classes, p.internal_mask_len, p.original_mask_len) == (4, 1, 1)
    assert p.expand_mask([5]) == [69]
    assert p.expand_mask([]) == [0]
    # Bits of classes that do not exist are ignored, in the word and beyond.
    assert p.expand_mask([(1 << 40) | 1, 2**64 - 1]) == [65]


def took_shortcut(make, source, monkeypatch, capfd):
    """(partition, whether the one-literal road built it), told by the road's profile line."""
    monkeypatch.setenv("QUENLOR_PROFILE_COMPILE_SUMMARY", "1")
    capfd.readouterr()
    p = make(source, FIXTURE)
    err = capfd.readouterr().err
    shortcut = "[quenlor/profile][vocab_partition_singleton_literal]" in err
    assert shortcut != ("[quenlor/profile][vocab_partition_stages]" in err), err
    return p, shortcut


@pytest.mark.parametrize("make,source,shortcut", [
    (VocabPartition.from_ebnf, 'root ::= "' + "a" * 64 + '"', True),
    (VocabPartition.from_ebnf, 'root ::= x "b" x\nx ::= "a"', True),
    (VocabPartition.from_ebnf, 'root ::= "' + "a" * 65 + '"', False),
    (VocabPartition.from_ebnf, 'root ::= "ab" | "c"', False),
    (VocabPartition.from_ebnf, 'root ::= [a]', False),
    (VocabPartition.from_lark, 'start: "a" "b"\n%ignore " "', False),
    (VocabPartition.from_lark, 'start: "a" "b"', True),
    (VocabPartition.from_qlor, 'start s; nt s ::= "a" "b";', True),
])
def test_shortcut_only_for_one_literal(make, source, shortcut, monkeypatch, capfd):
    assert took_shortcut(make, source, monkeypatch, capfd)[1] == shortcut


@pytest.mark.parametrize("link,shortcut", [("", True), (' "a"', False)])
def test_deep_rule_chains(link, shortcut, monkeypatch, capfd):
    # 100,000 single-rule links down to "ab": one literal when the links add
    # nothing, far beyond 64 bytes when each adds a byte. Either way "a" and
    # "ab" differ (after "a" only the second fits) and "c", "abc", "x" never fit.
    # The chain stays rules: the front end would otherwise compress the
    # links into one regular automaton, which the general road partitions.
    monkeypatch.setenv("QUENLOR_ENABLE_RIGHT_LINEAR_COMPRESSION", "0")
    depth = 100000
    source = "root ::= r0\n" + "".join(f"r{i} ::= r{i + 1}{link}\n" for i in range(depth)) + f'r{depth} ::= "ab"\n'
    p, took = took_shortcut(VocabPartition.from_ebnf, source, monkeypatch, capfd)
    assert (took, p.classes()) == (shortcut, [[0, 6], [1], [2], [3, 4, 5]])


def test_shortcut_disabled_by_empty_variable():
    # The general road: "a" and "ab" are allowed alike in every state of
    # "ab" (both only at its start), so they share a class.
    out, _ = run_with_env(FIXTURE_CODE + 'print(VocabPartition.from_ebnf(\'root ::= "ab"\', v).classes())',
                          **{SHORTCUT_OFF: ""})
    assert out.strip() == str([[0, 2, 6], [1], [3, 4, 5]])


def test_profile_lines():
    _, err = run_with_env(FIXTURE_CODE + 'VocabPartition.from_ebnf(\'root ::= "ab"\', v)',
                          QUENLOR_PROFILE_COMPILE_SUMMARY="1")
    assert "[quenlor/profile][vocab_partition_singleton_literal] bytes=2 classes=4 grammar_prepare_ms=" in err
    assert "[quenlor/profile][import-phase-end] name=ast_lower elapsed_ms=" in err
    _, err = run_with_env(FIXTURE_CODE + 'VocabPartition.from_lark(\'start: "ab"\', v)', QUENLOR_PROFILE_COMPILE_TOP="1")
    assert re.search(r"\[quenlor/profile\]\[vocab_partition_compile\] source=lark lower_ms=[0-9.]+ "
                     r"compile_ms=[0-9.]+ total_ms=[0-9.]+\n", err)


PHASES = ["lower_factored_named_grammar", "parse_named", "factor_named_grammar", "transform_named_grammar",
          "ast_lower"]


@pytest.mark.parametrize("schema,lines", [
    ('{"type": "boolean"}', [("start", PHASES[0]), ("start", PHASES[1]), ("end", PHASES[1])]
     + [(edge, phase) for phase in PHASES[2:] for edge in ("start", "end")] + [("end", PHASES[0])]),
    # A schema that does not parse ends the lines with its phase's start.
    ("{", [("start", PHASES[0]), ("start", PHASES[1])]),
])
def test_json_schema_phase_lines(schema, lines):
    _, err = run_with_env(FIXTURE_CODE + f"""
try:
    VocabPartition.from_json_schema({schema!r}, v)
except ValueError:
    pass
""", QUENLOR_PROFILE_COMPILE_SUMMARY="1")
    assert re.findall(r"\[quenlor/profile\]\[import-phase-(start|end)\] name=(\w+)", err) == lines


@pytest.mark.parametrize("env,source,expected", [
    ({"QUENLOR_NULL_INLINING_MAX_VARIANTS": "1"}, 'root ::= "a" x\nx ::= "c" |',
     "null-production inlining would expand "),
    # Two terminals: four follow bits.
    ({"QUENLOR_DISALLOWED_FOLLOWS_MAX_BITS": "3"}, 'root ::= "ab" | "c"',
     "disallowed follows of 2 terminals need 4 bits, above the limit 3 (QUENLOR_DISALLOWED_FOLLOWS_MAX_BITS)"),
    ({"QUENLOR_DISALLOWED_FOLLOWS_MAX_BITS": "4"}, 'root ::= "ab" | "c"', None),
    ({"QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES": "4"}, 'root ::= "ab" | "c"',
     "a flat transition table of 5 tokenizer states is above the limit 4 (QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES)"),
    ({"QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES": "5"}, 'root ::= "ab" | "c"', None),
    # "abc" crosses from "ab" into "c": on the identity maps the boundary
    # tokens are classed by their readings.
    ({"QUENLOR_VOCAB_PARTITION_EXACT_L2P": "1", "QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES": "2",
      "QUENLOR_L2P_REFERENCE_IDENTITY_MAPS": ""},
     'root ::= "ab" x\nx ::= "c" | "ab"',
     "the boundary-token class analysis keeps more than 2 distinct reading-set nodes "
     "(QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES)"),
    ({"QUENLOR_VOCAB_PARTITION_EXACT_L2P": "1"}, 'root ::= "ab" x\nx ::= "c" | "ab"', "5"),
])
def test_limits_inside_the_compile_are_errors(env, source, expected):
    out, _ = run_with_env(FIXTURE_CODE + f"""
try:
    print(VocabPartition.from_ebnf({source!r}, v).num_classes)
except ValueError as e:
    print(e)
""", **env)
    if expected is None or expected.isdigit():
        assert out.strip() == (expected or "4")
    else:
        assert out.startswith("Compilation error: resource limit exceeded: " + expected)


WIDE = "root ::= " + " | ".join(f'"w{i:04d}abcdefgh"' for i in range(300))


@pytest.mark.parametrize("strategy,forced,source,dedicated", [
    ("compact", " true ", WIDE, False),
    ("dedicated", "0", 'root ::= "ab" | "c"', True),
    (None, " FALSE ", WIDE, False),
    (None, "no", 'root ::= "ab" | "c"', True),
    (None, None, 'root ::= "ab" | "c"', False),
    (None, None, WIDE, True),
])
def test_builder_choice(strategy, forced, source, dedicated):
    env = {"QUENLOR_PROFILE_COMPILE_SUMMARY": "1"}
    if forced is not None:
        env["QUENLOR_VOCAB_PARTITION_DEDICATED"] = forced
    _, err = run_with_env(FIXTURE_CODE + f"VocabPartition.from_ebnf({source!r}, v, {strategy!r})", **env)
    line = re.search(r"\[quenlor/profile\]\[vocab_partition_stages\] .* tokenizer_states=(\d+) terminals=(\d+) "
                     r"topology=(\d+) direct_mask=false dedicated=(true|false)\n", err)
    assert line, err
    states, terminals, topology = (int(line.group(i)) for i in (1, 2, 3))
    assert states * terminals == topology
    assert line.group(4) == str(dedicated).lower()
    if forced is None and strategy is None:
        assert (topology >= 100000) == dedicated


@pytest.mark.parametrize("text,expected", [
    (" Dedicated ", None), ("AUTO", None), ("automatic\t", None), ("\u3000compact\u2003", None),
    ("fast", "unknown vocab partition strategy \"fast\"; expected 'automatic', 'compact', or 'dedicated'"),
    (" Fa\"st\n", "unknown vocab partition strategy \"fa\\\"st\"; expected 'automatic', 'compact', or 'dedicated'"),
])
def test_strategy_text(text, expected):
    if expected is None:
        assert VocabPartition.from_ebnf('root ::= "ab"', FIXTURE, text).num_classes == 4
    else:
        # Refused before the (unparseable) grammar is read.
        with pytest.raises(ValueError) as info:
            VocabPartition.from_ebnf("root ::= (", FIXTURE, text)
        assert str(info.value) == expected


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'strategy': "):
        VocabPartition.from_ebnf('root ::= "ab"', FIXTURE, 1)
    with pytest.raises(TypeError, match="^argument 'vocab': "):
        VocabPartition.from_lark('start: "a"', {0: b"a"})
    with pytest.raises(TypeError, match="^argument 'schema': "):
        VocabPartition.from_json_schema({"type": "string"}, FIXTURE)
    with pytest.raises(ValueError, match="^Grammar parse error: "):
        VocabPartition.from_ebnf("root ::= (", FIXTURE)
    p = VocabPartition.from_ebnf('root ::= "ab"', FIXTURE)
    with pytest.raises(TypeError, match="^argument 'internal_mask': "):
        p.expand_mask("ab")
    with pytest.raises(OverflowError):
        p.expand_mask([2**64])
    with pytest.raises(TypeError, match="^No constructor defined for VocabPartition$"):
        VocabPartition()
    with pytest.raises(TypeError):
        type("Sub", (VocabPartition,), {})
    assert "VocabPartition" not in _quenlor.__all__
    assert quenlor.VocabPartition is _quenlor.VocabPartition


@pytest.mark.parametrize("tokens,classes,internal,original", [(64, 64, 1, 2), (65, 65, 2, 3), (33, 33, 1, 2)])
def test_mask_lengths(tokens, classes, internal, original):
    # Every token a literal of its own: one class per token.
    vocab = Vocab.from_id_to_bytes({i: f"t{i}".encode() for i in range(tokens)})
    p = VocabPartition.from_ebnf("root ::= " + " | ".join(f'"t{i}"' for i in range(tokens)), vocab)
    assert (p.num_classes, p.internal_mask_len, p.original_mask_len) == (classes, internal, original)
    # The top class is the last bit of the last internal word.
    top = p.expand_mask([0] * (internal - 1) + [1 << ((classes - 1) % 64)])
    assert top == [0] * (original - 1) + [1 << ((tokens - 1) % 32)]


def test_fill_expanded_mask_buffers():
    p = VocabPartition.from_ebnf('root ::= "ab"', FIXTURE)
    longer = np.full(3, -1, dtype=np.int32)
    p.fill_expanded_mask([5], longer)
    assert longer.tolist() == [69, 0, 0]

    wide = VocabPartition.from_ebnf('root ::= "ab"', Vocab.from_id_to_bytes({i: b"q" for i in range(33)}))
    short = np.full(1, 7, dtype=np.int32)
    with pytest.raises(ValueError, match="^expanded mask buffer is smaller than original vocabulary mask$"):
        wide.fill_expanded_mask([1], short)
    assert short.tolist() == [7]

    # Buffers the state's own fill refuses are refused alike.
    state = DynamicConstraint.from_ebnf('root ::= "ab"', FIXTURE).start()
    for bad in (np.zeros(2, dtype=np.uint32), np.zeros(4, dtype=np.int32)[::2], np.zeros(2, dtype=np.int32)[:1].copy()
                .reshape(1, 1)):
        with pytest.raises(Exception) as expected:
            state.fill_mask(bad)
        with pytest.raises(type(expected.value)) as got:
            p.fill_expanded_mask([1], bad)
        assert str(got.value) == str(expected.value)


def check_exact(partition, constraint, texts):
    """At every prefix of every text each class is wholly allowed or refused,
    and expanding the class mask of the representatives gives the state's mask."""
    words = max(constraint.mask_len(), partition.original_mask_len)
    original = partition.original_to_class()
    reps = [partition.representative(c) for c in range(partition.num_classes)]
    classes = partition.classes()
    for text in texts:
        state = constraint.start()
        for end in range(len(text) + 1):
            if end:
                state.commit_bytes(text[end - 1:end])
            mask = np.zeros(words, dtype=np.int32)
            state.fill_mask(mask)
            bits = mask.view(np.uint32).tolist()
            allowed = lambda t: bits[t // 32] >> (t % 32) & 1  # noqa: E731
            for members in classes:
                assert len({allowed(t) for t in members}) == 1, (text[:end], members)
            internal = [0] * partition.internal_mask_len
            for c, rep in enumerate(reps):
                if allowed(rep):
                    internal[c // 64] |= 1 << (c % 64)
            expanded = np.zeros(words, dtype=np.int32)
            partition.fill_expanded_mask(internal, expanded)
            assert expanded.view(np.uint32).tolist() == bits, text[:end]
    assert len(original) == max(t for members in classes for t in members) + 1


DYNAMIC = {EBNF: (DynamicConstraint.from_ebnf, VocabPartition.from_ebnf),
           LARK: (DynamicConstraint.from_lark, VocabPartition.from_lark),
           QLOR: (DynamicConstraint.from_qlor_grammar, VocabPartition.from_qlor)}

# Every string over "abc" up to three bytes, the empty one included: tokens
# that match the literal at several offsets, or only across its end.
SHORT_STRINGS = Vocab.from_id_to_bytes(dict(enumerate(
    [b""] + [bytes(p) for n in (1, 2, 3) for p in itertools.product(b"abc", repeat=n)])))

EXACT = [
    ("fixture", EBNF, 'root ::= "ab"', FIXTURE, [b"ab"]),
    ("short-strings", EBNF, 'root ::= "abaab"', SHORT_STRINGS, [b"abaab"]),
    ("short-strings-lark", LARK, 'start: "cc" "a" "cc"', SHORT_STRINGS, [b"ccacc"]),
    ("abab", EBNF, 'root ::= "abab"', FIXTURE, [b"abab"]),
    ("abab-bytes", EBNF, 'root ::= "abab"', LANGUAGE_VOCAB, [b"abab"]),
    ("nested-literal", QLOR, 'start s; nt s ::= x "(" x; nt x ::= "if";', LANGUAGE_VOCAB, [b"if(if"]),
    # A special token is admitted by its id: token 6 leaves "a"'s class.
    ("special-token", QLOR, 'start s; nt s ::= @token(6) "b" | "a" "a";', FIXTURE, [b"aa"]),
    # An empty token leaves the lexer where it was, as an ignored space leaves
    # the parser; but the space is allowed and the empty token never is.
    ("empty-beside-ignored-space", LARK, 'start: "a"\nWS: / +/\n%ignore WS',
     Vocab.from_id_to_bytes({0: b"", 1: b" ", 2: b"a", 3: b""}), [b" a ", b"a"]),
] + [(name, front, source, LANGUAGE_VOCAB, accepted) for name, front, source, accepted, _ in LANGUAGES]


# Constraints without end tokens: a partition covers the grammar only, so an
# end token that is also a vocabulary token may share a class with refused
# tokens. The dedicated builder runs its boundary-token analysis on every
# partition here (these vocabularies are far below its default minimum).
@pytest.mark.parametrize("strategy", ["automatic", "dedicated"])
@pytest.mark.parametrize("front,source,vocab,accepted", [case[1:] for case in EXACT], ids=[c[0] for c in EXACT])
def test_classes_are_exact(front, source, vocab, accepted, strategy, monkeypatch):
    if strategy == "dedicated":
        monkeypatch.setenv("QUENLOR_VOCAB_PARTITION_EXACT_L2P", "1")
    make_constraint, make_partition = DYNAMIC[front]
    check_exact(make_partition(source, vocab, strategy), make_constraint(source, vocab), accepted)


@pytest.mark.parametrize("schema,accepted,classes", [
    ('{"const": "ab"}', [b'"ab"'], 5),
    # One terminal /true|false/: "t" and "f" open it alike; "r", "u", "e",
    # "a", "l", "s" each fit one place; every other token never fits.
    ('{"type": "boolean"}', [b"true", b"false"], 8),
])
def test_json_schema_classes_are_exact(schema, accepted, classes):
    p = VocabPartition.from_json_schema(schema, LANGUAGE_VOCAB)
    assert p.num_classes == classes
    check_exact(p, DynamicConstraint.from_json_schema(schema, LANGUAGE_VOCAB), accepted)


PARTITION_FUZZ_CASES = int(os.environ.get("VOCAB_PARTITION_FUZZ_CASES", "300"))

# The static fuzz's random grammars and vocabularies, in a child under its
# caps (some are read once per process), without end tokens (a partition
# covers the grammar only): at every prefix of random walks the members of
# each class get one FAST_BUILD mask bit.
ONE_BIT_PER_CLASS = """
import os, random
from test_static_fuzz import FUZZ_LIMITS, random_grammar, random_vocab
os.environ.update(FUZZ_LIMITS)
import numpy as np
from quenlor import Grammar, Optimization, Vocab, VocabPartition
rng = random.Random(105)
checked = prefixes = merged = 0
for case in range(CASES):
    kind, source, empty = random_grammar(rng)
    items = random_vocab(rng)
    vocab = Vocab.from_id_to_bytes(items)
    try:
        partition = getattr(VocabPartition, "from_" + kind)(source, vocab)
        fast = getattr(Grammar, "from_" + kind)(source).compile(vocab, optimization=Optimization.FAST_BUILD)
    except ValueError:
        continue  # the documented limits, or a language without sentences
    checked += 1
    classes = partition.classes()
    merged += sum(len(members) - 1 for members in classes)
    for _ in range(2):
        state, path = fast.start(), []
        for _ in range(6):
            allowed = set(np.flatnonzero(state.mask(64)).tolist())
            prefixes += 1
            for members in classes:
                assert len({t in allowed for t in members}) == 1, (case, kind, source, items, path, members)
            if not allowed:
                break
            token = rng.choice(sorted(allowed))
            state.commit_token(token)
            path.append(token)
print("checked", checked, prefixes, merged)
"""


def test_classes_share_one_fast_build_bit_on_static_fuzz_grammars():
    code = ONE_BIT_PER_CLASS.replace("CASES", str(PARTITION_FUZZ_CASES))
    run = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(__file__), capture_output=True, text=True,
                         timeout=1200)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    _, checked, prefixes, merged = run.stdout.split()
    # Most cases compile, and the classes merge tokens.
    assert int(checked) > PARTITION_FUZZ_CASES // 2 and int(prefixes) > 0 and int(merged) > 0, run.stdout
