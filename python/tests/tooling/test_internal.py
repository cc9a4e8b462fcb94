"""The `_internal` tooling submodule: its members, backend and introspection
tools, timed fills and commits, JSON Schema shape counts, weight-cache and
allocator tools."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quenlor
from quenlor import Constraint, Grammar, Optimization, Vocab, _quenlor

internal = _quenlor._internal
FAST = Optimization.FAST_BUILD


@pytest.fixture
def v():
    return Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x"})


@pytest.fixture
def g():
    return Grammar.from_ebnf('root ::= "ab" "c"')


@pytest.fixture
def c(g, v):
    return g.compile(v, end_tokens=[7], optimization=FAST)


@pytest.fixture
def c0(g, v):
    return g.compile(v, optimization=FAST)


def masks_along(state, tokens):
    """The mask before each commit and after the last, committing with
    `commit_token`."""
    out = [state.mask().tolist()]
    for token in tokens:
        state.commit_token(token)
        out.append(state.mask().tolist())
    return out


def test_members_in_their_fixed_order_with_their_docs():
    assert internal.__all__ == [
        "ParserBackend", "parser_backend", "compile_with_backend", "link_with_backend", "ParserProgram",
        "clear_stale_weights", "clear_weight_op_caches", "clear_weight_caches", "compiler_cache_stats",
        "prepare_vocab_for_compile", "prepare_vocab_for_dynamic_compile", "compile_grammar_def_json",
        "dump_json_schema_grammar_qlor", "compose_compiled_subgrammars", "auto_json_schema_shape_counts",
        "compile_ebnf_serialized_profiled", "compile_lark_serialized_profiled",
        "compile_json_schema_serialized_profiled", "compile_qlor_serialized_profiled",
        "compile_ebnf_serialized", "compile_lark_serialized", "compile_json_schema_serialized",
        "compile_qlor_serialized", "num_parser_states", "terminal_display_names", "terminal_display_name",
        "fill_mask_timed_ns", "fill_mask_profiled", "commit_token_timed_ns", "commit_token_profiled",
        "parser_root_count", "parser_upper_node_count", "parser_path_count", "debug_parser_stacks",
        "commit_token_per_advance",
        "mimalloc_purge_delay", "mimalloc_purge_decommits", "private_heap_from_mimalloc",
        "collect_allocator", "wait_for_pending_frees",
    ]
    assert all(hasattr(internal, name) for name in internal.__all__)
    assert internal.__doc__ == "Unstable internal API for ZVK and repository tooling. No compatibility guarantees."
    assert internal.parser_backend.__doc__.endswith(
        "\n\nTooling-only inspection of the stored parser representation.")
    assert internal.auto_json_schema_shape_counts.__doc__.endswith(
        "\n\nReturn the exact source-shape counts used by Python AutoConstraint policy.\n\n"
        "The walk mirrors ZVK's two semantics-preserving JSON-Schema normalizations\n"
        "without allocating normalized copies: ignored legacy `$ref` siblings are\n"
        "omitted, and an empty `properties` object next to non-empty\n"
        "`patternProperties` is skipped.  Keeping this native avoids making the auto\n"
        "selector's build tail proportional to a Python object-tree traversal.")
    assert internal.compile_with_backend.__doc__.startswith(
        "compile_with_backend(grammar, vocab, *, end_tokens=None, optimization=None, parser_backend=None)")


@pytest.mark.parametrize("call, name", [
    (lambda c, s, g, v: internal.parser_backend(constraint=s), "constraint"),
    (lambda c, s, g, v: internal.num_parser_states(1), "constraint"),
    (lambda c, s, g, v: internal.terminal_display_names(s), "constraint"),
    (lambda c, s, g, v: internal.terminal_display_name(c, "0"), "terminal_id"),
    (lambda c, s, g, v: internal.fill_mask_timed_ns(c, np.zeros(1, np.int32)), "state"),
    (lambda c, s, g, v: internal.fill_mask_profiled(s, np.zeros(1, np.int64)), "bitmask"),
    (lambda c, s, g, v: internal.commit_token_timed_ns(s, 1.0), "token_id"),
    (lambda c, s, g, v: internal.parser_path_count(s, None), "limit"),
    (lambda c, s, g, v: internal.debug_parser_stacks(c), "state"),
    (lambda c, s, g, v: internal.parser_upper_node_count(c), "state"),
    (lambda c, s, g, v: internal.compile_with_backend(v, v), "grammar"),
    (lambda c, s, g, v: internal.compile_with_backend(g, g), "vocab"),
    (lambda c, s, g, v: internal.compile_with_backend(g, v, end_tokens="7"), "end_tokens"),
    (lambda c, s, g, v: internal.compile_with_backend(g, v, optimization=1), "optimization"),
    (lambda c, s, g, v: internal.compile_with_backend(g, v, parser_backend=FAST), "parser_backend"),
    (lambda c, s, g, v: internal.compiler_cache_stats(vocab=c), "vocab"),
    (lambda c, s, g, v: internal.auto_json_schema_shape_counts(b"{}"), "schema"),
    (lambda c, s, g, v: internal.collect_allocator(force="yes"), "force"),
])
def test_argument_errors_name_the_argument(c, g, v, call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(c, c.start(), g, v)


def test_out_of_range_integers_and_argument_counts(c):
    with pytest.raises(OverflowError):
        internal.terminal_display_name(c, -1)
    with pytest.raises(OverflowError):
        internal.parser_path_count(c.start(), 2**64)
    with pytest.raises(TypeError):
        internal.mimalloc_purge_delay(1)
    with pytest.raises(TypeError):
        internal.compile_with_backend(Grammar.from_ebnf('root ::= "a"'), Vocab.from_id_to_bytes({0: b"a"}), None)


def test_backends(g, v, c0):
    assert internal.parser_backend(c0) == internal.ParserBackend.LR_TABLE
    built = internal.compile_with_backend(g, v, optimization=FAST)
    assert internal.parser_backend(built) == internal.ParserBackend.LR_TABLE
    tokens = [2, 3]
    assert masks_along(built.start(), tokens) == masks_along(c0.start(), tokens)
    with_ends = internal.compile_with_backend(g, v, end_tokens=[7], optimization=FAST,
                                              parser_backend=internal.ParserBackend.TEMPLATE_DFA)
    assert masks_along(with_ends.start(), tokens + [7]) == masks_along(
        g.compile(v, end_tokens=[7], optimization=FAST).start(), tokens + [7])
    # No optimization: the AUTO road, as `Grammar.compile`: a static
    # constraint with a template parser.
    auto, tool = g.compile(v), internal.compile_with_backend(g, v)
    assert internal.parser_backend(auto) == internal.parser_backend(tool) == internal.ParserBackend.TEMPLATE_DFA
    assert masks_along(tool.start(), tokens) == masks_along(auto.start(), tokens) == masks_along(c0.start(), tokens)
    # The LR request is refused before anything compiles: even a grammar that
    # does not parse reports the backend.
    with pytest.raises(BaseException) as refused:
        internal.compile_with_backend(Grammar.from_ebnf("root ::= ("), v, optimization=FAST,
                                      parser_backend=internal.ParserBackend.LR_TABLE)
    assert type(refused.value).__name__ == "PanicException"
    assert str(refused.value) == ("LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template Constraints "
                                  "may be materialized")


def test_constraint_introspection(c, c0):
    names = internal.terminal_display_names(c)
    assert names == internal.terminal_display_names(c0) and len(names) >= 2
    assert all(isinstance(name, str) for name in names)
    assert internal.terminal_display_name(c, 0) == names[0]
    assert internal.terminal_display_name(c, len(names) - 1) == names[-1]
    assert internal.terminal_display_name(c, len(names)) is None
    assert internal.terminal_display_name(c, 2**32 - 1) is None
    states = internal.num_parser_states(c)
    assert isinstance(states, int) and states >= 2 and states == internal.num_parser_states(c0)


@pytest.mark.parametrize("road", ["AUTO", "FAST_RUNTIME", "BALANCED"])
def test_parser_states_of_a_template_parser(road):
    # The static roads keep a native template parser and no LR table: its
    # state count is the answer, the same after a save and a load.
    vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
    compiled = Grammar.from_lark('start: "a" start | "b"').compile(vocab, optimization=getattr(Optimization, road))
    assert internal.parser_backend(compiled) == internal.ParserBackend.TEMPLATE_DFA
    states = internal.num_parser_states(compiled)
    assert isinstance(states, int) and states >= 2
    assert internal.num_parser_states(Constraint.load(compiled.save())) == states


def test_stack_tools_on_a_fresh_and_a_rejected_state(c):
    s = c.start()
    listing = internal.debug_parser_stacks(s)
    assert len(listing) == 1
    (tokenizer_state, stacks), = listing
    assert isinstance(tokenizer_state, int)
    assert len(stacks) == 1 and len(stacks[0][0]) == 1 and stacks[0][1] == []
    assert internal.parser_root_count(s) == 1
    assert [internal.parser_path_count(s, limit) for limit in (0, 1, 10)] == [0, 1, 1]
    # After "a" the counts agree with the listing: one path per distinct
    # (tokenizer state, stack), one root per distinct top.
    s.commit_token(0)
    listing = internal.debug_parser_stacks(s)
    paths = {(t, tuple(stack)) for t, stacks in listing for stack, _ in stacks}
    roots = {(t, stack[0]) for t, stacks in listing for stack, _ in stacks if stack}
    assert internal.parser_path_count(s, 100) == len(paths) >= 1
    assert internal.parser_root_count(s) == len(roots)
    assert internal.parser_path_count(s, 0) == 0
    rejected = c.start()
    with pytest.raises(ValueError, match="no valid parser states remain"):
        rejected.commit_token(1)
    assert (internal.parser_path_count(rejected, 10), internal.parser_root_count(rejected),
            internal.debug_parser_stacks(rejected)) == (0, 0, [])


def test_stack_listing_carries_disallowed_terminals():
    # After "if" the keyword's parse lives on only if the next lexeme does
    # not end as NAME; the name's parse goes on as "ifx...".
    src = 'start: stmt+\nstmt: NAME "=" NAME ";" | "if" NAME ";"\nNAME: /[a-z]+/\n%ignore " "\n'
    vocab = Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b"ifxy=; ")})
    constraint = Grammar.from_lark(src).compile(vocab, optimization=FAST)
    s = constraint.start()
    s.commit_token(0)
    s.commit_token(1)
    names = internal.terminal_display_names(constraint)
    listing = internal.debug_parser_stacks(s)
    assert [t for t, _ in listing] == sorted({t for t, _ in listing})
    for t, stacks in listing:
        assert stacks == sorted(stacks) and len({repr(entry) for entry in stacks}) == len(stacks)
        for stack, disallowed in stacks:
            assert all(type(state) is int for state in stack)
            assert all(type(group) is tuple and type(group[1]) is list for group in disallowed)
    disallowed_names = {names[terminal] for _, stacks in listing for _, groups in stacks
                        for _, terminals in groups for terminal in terminals}
    assert disallowed_names == {"NAME"}
    assert internal.parser_path_count(s, 100) == sum(len(stacks) for _, stacks in listing)


def test_fill_tools_write_what_fill_mask_writes(c, c0):
    for constraint, ends in ((c, [[2, 3, 7]]), (c0, [])):
        for tokens in [[], [2], [2, 3]] + ends:  # the last one terminates
            s = constraint.start()
            for token in tokens:
                s.commit_token(token)
            expected = np.full(3, -1, np.int32)
            s.clone().fill_mask(expected)
            for tool in (internal.fill_mask_timed_ns, internal.fill_mask_profiled):
                words = np.full(3, -1, np.int32)
                result = tool(s, words)
                assert words.tolist() == expected.tolist()
                if tool is internal.fill_mask_timed_ns:
                    assert isinstance(result, int)


def test_fill_profile_keys_and_values(c, c0):
    words = np.zeros(2, np.int32)
    profile = internal.fill_mask_profiled(c.start(), words)
    keys = list(profile)
    assert len(keys) == 76 and keys[:3] == ["total_ns", "cache_hit", "single_path_direct"]
    assert keys[-2:] == ["parser_dwa_transitions_enqueued", "other_ns"]
    assert all(type(value) is int for value in profile.values())
    assert [key for key, value in profile.items() if value and key != "total_ns"] == []
    s = c0.start()
    first = internal.fill_mask_profiled(s, words)
    assert first["cache_hit"] == 0
    second = internal.fill_mask_profiled(s, words)
    assert {key for key, value in second.items() if value} <= {"total_ns", "cache_hit"}
    assert second["cache_hit"] == 1
    s.commit_token(2)
    assert internal.fill_mask_profiled(s, words)["cache_hit"] == 0


@pytest.mark.parametrize("tool", [internal.fill_mask_timed_ns, internal.fill_mask_profiled])
def test_fill_tools_buffers(c, c0, tool):
    for constraint in (c, c0):
        s = constraint.start()
        strided = np.zeros(4, np.int32)[::2]
        with pytest.raises(ValueError, match=r"^Array must be contiguous: NotContiguousError$"):
            tool(s, strided)
        assert constraint.mask_len() == 1
        empty = np.zeros(0, np.int32)
        with pytest.raises(ValueError, match="^mask buffer is smaller than constraint mask$"):
            tool(s, empty)
        for _ in range(2):  # computed, then from the state's cache
            longer = np.full(4, -1, np.int32)
            tool(s, longer)
            assert longer.tolist() == [21, 0, 0, 0]
        one = np.zeros(1, np.int32)
        tool(s, one)
        assert one.tolist() == [21]


@pytest.mark.parametrize("tool", [internal.fill_mask_timed_ns, internal.fill_mask_profiled])
@pytest.mark.parametrize("end_tokens", [None, [7]])
def test_fill_tools_leave_a_buffer_one_word_short_untouched(tool, end_tokens):
    wide = Vocab.from_id_to_bytes({0: b"a", 40: b"b"})
    constraint = Grammar.from_ebnf('root ::= "a" "b"').compile(wide, end_tokens=end_tokens, optimization=FAST)
    assert constraint.mask_len() == 2
    short = np.full(1, -1, np.int32)
    with pytest.raises(ValueError, match="^mask buffer is smaller than constraint mask$"):
        tool(constraint.start(), short)
    assert short.tolist() == [-1]


def test_commit_timed_leaves_the_state_of_commit_token(c):
    tokens = [0, 1, 3, 7]
    timed = c.start()
    masks = [timed.mask().tolist()]
    for token in tokens:
        assert isinstance(internal.commit_token_timed_ns(timed, token), int)
        masks.append(timed.mask().tolist())
    assert masks == masks_along(c.start(), tokens)
    with pytest.raises(ValueError) as info:
        internal.commit_token_timed_ns(timed, 7)
    assert str(info.value) == "sequence has already terminated"

    s = c.start()
    with pytest.raises(ValueError) as info:
        internal.commit_token_timed_ns(s, 99)
    assert str(info.value) == "commit_token: token_id 99 not in vocabulary or special-token terminals"
    with pytest.raises(ValueError) as info:
        internal.commit_token_timed_ns(s, 3)
    assert str(info.value) == "commit rejected: no valid parser states remain"


# (schema, counts) per document.
SHAPES = [
    ("{}", [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    ('{"type": "string", "maxLength": 5}', [3, 1, 0, 2, 0, 0, 1, 0, 0, 0, 5]),
    ('{"properties": {}, "patternProperties": {"p": 1}}', [3, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0]),
    ('{"properties": {}, "patternProperties": {}}', [3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    ('{"$schema": "http://json-schema.org/DRAFT-07/schema#", "$ref": "#/definitions/a", '
     '"properties": {"x": {}}, "definitions": {"a": {"type": "number"}}}', [6, 3, 0, 3, 0, 0, 0, 1, 0, 0, 0]),
    ('{"$ref": "#/definitions/a", "properties": {"x": {}}, "definitions": {"a": {"type": "number"}}}',
     [7, 5, 0, 2, 1, 1, 0, 1, 0, 0, 0]),
    ('{"maxLength": 2000000000}', [2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1000000000]),
    ('{"maxLength": -1}', [2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0]),
    ('{"maxLength": 3.7}', [2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 3]),
    ('{"maxLength": 1e300}', [2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1000000000]),
    ('{"maxLength": -0.0, "items": [{"maxLength": 4}, {"maxLength": 2}]}', [7, 3, 1, 3, 0, 0, 0, 0, 0, 0, 4]),
    ('{"type": "string", "type": "number"}', [2, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0]),
    ('{"type": ["string", "string", "null"]}', [5, 1, 1, 3, 0, 0, 1, 0, 0, 0, 0]),
    ('{"type": ["array", "number"], "pattern": "\\u00e9+", "properties": {"\\u00e9t\\u00e9": true}}',
     [7, 2, 1, 4, 1, 3, 0, 1, 1, 2, 0]),
    # Legacy only at the root, and only with a string "$ref".
    ('{"$schema": "draft-04", "$ref": 1, "type": "string"}', [4, 1, 0, 3, 0, 0, 1, 0, 0, 0, 0]),
    ('{"a": {"$schema": "draft-04", "$ref": "#", "type": "string"}}', [5, 2, 0, 3, 0, 0, 1, 0, 0, 0, 0]),
    ("[1, [null, true], \"s\"]", [6, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0]),
]


@pytest.mark.parametrize("schema, counts", SHAPES)
def test_json_schema_shape_counts(schema, counts):
    assert internal.auto_json_schema_shape_counts(schema) == counts
    assert internal.auto_json_schema_shape_counts(schema=schema) == counts


@pytest.mark.parametrize("text", ["", "  ", "{} x", "{", '{"a": }', "[" * 129 + "]" * 129])
def test_json_schema_shape_counts_refuse_malformed_json(text):
    with pytest.raises(ValueError, match=r" at line \d+ column \d+$"):
        internal.auto_json_schema_shape_counts(text)


def test_json_schema_shape_counts_take_128_levels():
    counts = internal.auto_json_schema_shape_counts("[" * 128 + "]" * 128)
    assert counts[:3] == [128, 0, 128]


def test_weight_cache_tools(v, g):
    keys = ["current_thread_public_intersections", "current_thread_token_set_ops", "current_thread_weight_hashes",
            "current_thread_weight_ops", "live_token_set_entries", "live_weight_entries", "token_set_entries",
            "vocab_artifacts", "weight_buckets", "weight_entries", "weight_hash_generation", "weight_op_generation"]
    before = internal.compiler_cache_stats(None)
    assert list(before) == keys and before["vocab_artifacts"] == 0
    assert all(type(value) is int for value in before.values())
    assert internal.clear_weight_op_caches() is None
    after = internal.compiler_cache_stats(vocab=None)
    assert after["weight_op_generation"] == before["weight_op_generation"] + 1
    assert after["weight_hash_generation"] == before["weight_hash_generation"] + 1
    assert internal.clear_weight_caches() is None
    assert internal.clear_stale_weights() is None
    last = internal.compiler_cache_stats(None)
    assert (last["weight_op_generation"], last["weight_hash_generation"]) == (
        after["weight_op_generation"] + 1, after["weight_hash_generation"] + 1)
    assert internal.compiler_cache_stats(v)["vocab_artifacts"] == 0
    g.compile(v, optimization=FAST)
    assert internal.compiler_cache_stats(v)["vocab_artifacts"] > 0


MEMO_CHILD = r"""
import json
from quenlor import Constraint, Grammar, Optimization, Vocab, _quenlor
v = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
most = 0
for i in range(8):
    schema = {"type": "object", "properties": {f"k{i}": {"type": "string", "maxLength": 3 + i},
              "n": {"enum": ["a", f"b{i}", "c"]}, "m": {"type": "array", "items": {"type": "integer"}}}}
    Grammar.from_json_schema(json.dumps(schema)).compile(v, optimization=Optimization.AUTO)
    stats = _quenlor._internal.compiler_cache_stats(None)
    most = max(most, stats["current_thread_weight_ops"] + stats["current_thread_token_set_ops"])
print(most)
"""


def test_weight_op_memo_keeps_within_its_variable():
    """The calling thread's operation memo (both tables) never holds more than
    QUENLOR_WEIGHT_OP_MEMO_MAX_ENTRIES entries; without it the same compiles
    fill it past that."""
    def most_entries(extra):
        env = {k: val for k, val in os.environ.items() if k != "QUENLOR_WEIGHT_OP_MEMO_MAX_ENTRIES"}
        env.update(extra, QUENLOR_DISABLE_MACRO_PARALLELISM="1")
        run = subprocess.run([sys.executable, "-c", MEMO_CHILD], env=env, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        return json.loads(run.stdout)

    assert most_entries({}) > 16
    assert 0 < most_entries({"QUENLOR_WEIGHT_OP_MEMO_MAX_ENTRIES": "16"}) <= 16


def test_allocator_tools():
    import ctypes

    if os.environ.get("MIMALLOC_PURGE_DECOMMITS") is None and os.environ.get("MIMALLOC_RESET_DECOMMITS") is None:
        # Purged by reset where the series can; the 2.0 series, whose switch
        # off would keep every freed page, keeps decommitting.
        assert internal.mimalloc_purge_decommits() is (ctypes.CDLL("libmimalloc.so.2").mi_version() < 210)
    assert isinstance(internal.mimalloc_purge_delay(), int)
    assert internal.collect_allocator() is None
    assert internal.collect_allocator(False) is None
    assert internal.collect_allocator(force=np.bool_(True)) is None


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads glibc's mallinfo2")
def test_wait_for_pending_frees_leaves_no_dropped_constraint_in_the_heap():
    import ctypes

    libc = ctypes.CDLL(None)
    # glibc's struct mallinfo2: ten size_t fields, hblkhd the fifth and uordblks the eighth.
    libc.mallinfo2.restype = type("MallInfo2", (ctypes.Structure,), {"_fields_": [("f", ctypes.c_size_t * 10)]})

    def in_use_mib():
        fields = libc.mallinfo2().f
        return (fields[7] + fields[4]) / 2**20

    vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
    words = " | ".join(f'"w{i:05d}x{i * 7919 % 100000:05d}"' for i in range(500))
    grammar = Grammar.from_ebnf(f"root ::= ({words}) (\",\" ({words}))*")
    grammar.compile(vocab)  # the vocabulary's derived data stays with it
    internal.wait_for_pending_frees()
    before = in_use_mib()
    held = [grammar.compile(vocab) for _ in range(2)]
    grown = in_use_mib() - before
    assert grown > 3, grown
    held.clear()
    assert internal.wait_for_pending_frees() is None
    assert in_use_mib() - before < grown / 4, (before, grown, in_use_mib())


def test_collect_keeps_a_negative_purge_delay():
    ctypes = pytest.importorskip("ctypes")
    mimalloc = ctypes.CDLL("libmimalloc.so.2")
    mimalloc.mi_option_get.restype = ctypes.c_long
    before = internal.mimalloc_purge_delay()
    assert before == mimalloc.mi_option_get(15)
    try:
        mimalloc.mi_option_set(15, ctypes.c_long(-1))
        assert internal.mimalloc_purge_delay() == -1
        internal.collect_allocator(force=True)
        internal.collect_allocator(force=False)
        assert internal.mimalloc_purge_delay() == -1
    finally:
        mimalloc.mi_option_set(15, ctypes.c_long(before))
