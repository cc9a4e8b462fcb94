import random

import numpy as np
import pytest

import quenlor
from quenlor import Constraint, DynamicConstraint, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x"}
TOKENS_AC = 'qlor 1; start s; extern token a; nt s = a "c";'


@pytest.fixture
def vocab():
    return Vocab.from_id_to_bytes(ITEMS)


@pytest.fixture
def union(vocab):
    return DynamicConstraint.from_ebnf('root ::= "ab" "c" | "x"', vocab)


def allowed(state, size=None):
    return set(np.flatnonzero(state.mask(size)).tolist())


def brute_force(make_state, prefix):
    """Tokens whose commit a fresh state replaying `prefix` survives."""
    result = set()
    for token in ITEMS:
        state = make_state()
        for t in prefix:
            state.commit_token(t)
        try:
            state.commit_token(token)
        except ValueError:
            continue
        result.add(token)
    return result


def test_union_masks_and_drops_rejected_alternatives(union):
    assert union.mask_len() == 1
    state = union.start()
    assert allowed(state) == {0, 2, 4, 5}
    words = np.zeros(3, np.int32)
    words[:] = -1
    state.fill_mask(words)
    assert words.tolist() == [0b110101, 0, 0]  # extra words are written too
    state.commit_token(0)
    assert allowed(state) == {1}
    state.commit_bytes(b"bc")
    assert state.is_accepting() and allowed(state) == set()
    assert isinstance(state.fill_mask_timed_ns(words), int)
    with pytest.raises(ValueError, match="^Constraint state error: commit rejected: no valid parser states remain$"):
        state.commit_token(5)
    # The last alternative is gone for good.
    assert state.is_rejected() and not state.is_accepting()
    assert allowed(state) == set() and state.forced() == []
    with pytest.raises(ValueError, match="token_id 5 not in vocabulary or special-token terminals"):
        state.commit_token(5)


def random_union_source(rng):
    """An EBNF grammar of one to three start alternatives."""
    def expr(depth):
        kind = rng.randrange(3 if depth < 3 else 1)
        if kind == 0:
            return '"' + "".join(rng.choice("abcx") for _ in range(rng.randint(1, 2))) + '"'
        if kind == 1:
            return expr(depth + 1) + " " + expr(depth + 1)
        return "(" + expr(3) + ")" + rng.choice("*+?")
    return "root ::= " + " | ".join(expr(0) for _ in range(rng.randint(1, 3)))


def test_union_masks_match_brute_force_on_random_grammars(vocab):
    rng = random.Random(7)
    for _ in range(20):
        source = random_union_source(rng)
        constraint = DynamicConstraint.from_ebnf(source, vocab)
        state, prefix = constraint.start(), []
        for _ in range(5):
            expected = brute_force(constraint.start, prefix)
            assert allowed(state) == expected, (source, prefix)
            if not expected:
                break
            token = rng.choice(sorted(expected))
            state.commit_token(token)
            prefix.append(token)


def test_state_errors_leave_state_unchanged(union):
    state = union.start()
    with pytest.raises(ValueError, match="token_id 99 not in vocabulary"):
        state.commit_token(99)
    with pytest.raises(OverflowError):
        state.commit_token(-1)
    with pytest.raises(TypeError, match="^argument 'data'"):
        state.commit_bytes("a")
    assert allowed(state) == {0, 2, 4, 5} and not state.is_rejected()


SPARSE_ITEMS = {0: b"a", 70: b"b"}


# Both state classes over the same language; token 70 makes the mask 3 words.
@pytest.mark.parametrize(
    "make_state, fills",
    [
        pytest.param(
            lambda: Grammar.from_ebnf('root ::= "a"').compile(
                Vocab.from_id_to_bytes(SPARSE_ITEMS), optimization=Optimization.FAST_BUILD
            ).start(),
            ("fill_mask",),
            id="ConstraintState",
        ),
        pytest.param(
            lambda: DynamicConstraint.from_ebnf('root ::= "a"', Vocab.from_id_to_bytes(SPARSE_ITEMS)).start(),
            ("fill_mask", "fill_mask_timed_ns"),
            id="DynamicConstraintState",
        ),
    ],
)
def test_caller_buffer_mistakes(make_state, fills):
    state = make_state()
    for name in fills:
        fill = getattr(state, name)
        short = np.full(2, 7, np.int32)
        with pytest.raises(ValueError, match="^mask needs at least 3 packed words$"):
            fill(short)
        assert short.tolist() == [7, 7]
        with pytest.raises(TypeError, match="^argument 'bitmask': "):
            fill(np.zeros(3, np.int64))
        words = np.full(3, 7, np.int32)
        fill(words)
        assert words.tolist() == [1, 0, 0]
    with pytest.raises(ValueError, match="mask size 70 is smaller than the constraint token range 71"):
        state.mask(70)


def test_state_outlives_constraint(vocab):
    state = DynamicConstraint.from_ebnf('root ::= "x"', vocab).start()
    state.commit_token(5)
    assert state.is_accepting()


def test_constraint_without_token_ids():
    constraint = DynamicConstraint.from_ebnf('root ::= "a"', Vocab.from_id_to_bytes({}))
    assert constraint.mask_len() == 0
    state = constraint.start()
    assert state.mask().tolist() == [False]
    state.fill_mask(np.zeros(0, np.int32))


def test_forced_needs_agreement(vocab):
    one = DynamicConstraint.from_ebnf('root ::= "x"', vocab).start()
    assert one.forced() == [5]


def test_qlor_token_bindings(vocab):
    for value in (2, [2], (0, 2)):
        state = DynamicConstraint.from_qlor_grammar(TOKENS_AC, vocab, bindings={"a": value}).start()
        state.commit_token(2)
        assert allowed(state) == {3}
    state = DynamicConstraint.from_qlor_grammar(TOKENS_AC, vocab, bindings={"a": [0, 2]}).start()
    assert allowed(state) == {0, 2}


def survives(constraint, prefix):
    state = constraint.start()
    try:
        for t in prefix:
            state.commit_token(t)
    except ValueError:
        return False
    return True


def test_overlapping_bindings_mask_like_commits():
    # Ids shared by two bindings, an empty-byte token and ids outside the
    # vocabulary; every mask equals the tokens whose commit survives.
    vocab = Vocab.from_id_to_bytes(ITEMS | {6: b"", 7: b"bc"})
    rng = random.Random(11)
    bodies = ['k j', 'k "c" | j', '(k | j)+', 'k k j?', '"a" k | "ab" j']
    for _ in range(30):
        bindings = {name: rng.sample(range(10), rng.randint(1, 5)) for name in ("k", "j")}
        source = "qlor 1; start s; extern token k; extern token j; nt s = " + rng.choice(bodies) + ";"
        constraint = DynamicConstraint.from_qlor_grammar(source, vocab, bindings=bindings)
        prefix = []
        for _ in range(4):
            state = constraint.start()
            for t in prefix:
                state.commit_token(t)
            expected = {t for t in range(10) if survives(constraint, prefix + [t])}
            assert allowed(state, 10) == expected, (source, bindings, prefix)
            if not expected:
                break
            prefix.append(rng.choice(sorted(expected)))


def test_large_binding_masks_exactly():
    n = 30000
    vocab = Vocab.from_id_to_bytes({i: b"%d," % i for i in range(n)})
    bound = list(range(1, n, 3))
    constraint = DynamicConstraint.from_qlor_grammar(
        "qlor 1; start s; extern token t; nt s = t t;", vocab, bindings={"t": bound})
    state = constraint.start()
    assert allowed(state) == set(bound)
    with pytest.raises(ValueError, match="commit rejected"):
        constraint.start().commit_token(3)
    state.commit_token(bound[-1])
    assert allowed(state) == set(bound) and not state.is_accepting()
    state.commit_token(bound[0])
    assert state.is_accepting() and allowed(state) == set()


@pytest.mark.parametrize("make", [
    lambda text, vocab: DynamicConstraint.from_ebnf(f'root ::= "{text}"', vocab),
    lambda text, vocab: DynamicConstraint.from_lark(f'start: "{text}"', vocab),
    lambda text, vocab: DynamicConstraint.from_qlor_grammar(f'qlor 1; start s; nt s = "{text}";', vocab),
], ids=["ebnf", "lark", "qlor"])
def test_long_literal_accepts_exactly(vocab, make):
    text = "abcab" * 20000  # 100,000 bytes of a repetitive literal
    constraint = make(text, vocab)
    state = constraint.start()
    state.commit_bytes(text[:-1].encode())
    assert not state.is_accepting() and allowed(state) == {1}
    state.commit_bytes(b"b")
    assert state.is_accepting() and allowed(state) == set()
    middle = text[:50001].encode()

    def start_in_middle():
        state = constraint.start()
        state.commit_bytes(middle)
        return state

    state = start_in_middle()
    assert allowed(state) == brute_force(start_in_middle, []) == {1}
    with pytest.raises(ValueError, match="commit rejected"):
        state.commit_bytes(b"c")
    assert state.is_rejected()


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"bindings": {"a": "5"}}, ValueError,
         'binding "a" must be a non-negative token ID or an iterable of token IDs'),
        ({"bindings": {"a": -1}}, ValueError,
         'binding "a" must be a non-negative token ID or an iterable of token IDs'),
        ({"bindings": {"a": [1, "b"]}}, ValueError,
         'binding "a" must be a non-negative token ID or an iterable of token IDs'),
        ({"bindings": {1: 2}}, ValueError, "external terminal binding names must be strings"),
        ({"bindings": {"a": [3, 3]}}, ValueError,
         'Compilation error: external token "a" contains a duplicate token ID'),
        ({"bindings": {"b": 1}}, ValueError, 'Compilation error: no external token named "b" is declared'),
        ({}, ValueError,
         'Compilation error: QLOR declares external token "a", but no exact-token binding was supplied'),
        ({"bindings": {}, "vocab_partition": True}, ValueError,
         "vocab_partition=True is not yet supported together with QLOR subgrammars or token bindings"),
        ({"bindings": [1]}, TypeError, "^argument 'bindings'"),
        ({"subgrammars": {"a": 1}}, TypeError, "^argument 'subgrammars'"),
        ({"bindings": {"a": 2}, "vocab_partition": 1}, TypeError, "^argument 'vocab_partition'"),
    ],
)
def test_qlor_binding_errors(vocab, kwargs, error, text):
    with pytest.raises(error, match=text if text.startswith("^") else None) as info:
        DynamicConstraint.from_qlor_grammar(TOKENS_AC, vocab, **kwargs)
    if not text.startswith("^"):
        assert str(info.value) == text


def test_qlor_parse_error_comes_before_binding_values(vocab):
    with pytest.raises(ValueError, match="^Grammar parse error: "):
        DynamicConstraint.from_qlor_grammar("qlor 1; start ;;", vocab, bindings={1: "bad"})


def test_partition_with_empty_subgrammars_and_schema_argument(vocab):
    # An empty subgrammars dict does not trip the combination check.
    partitioned = DynamicConstraint.from_qlor_grammar('qlor 1; start s; nt s = "c";', vocab, subgrammars={},
                                                      vocab_partition=True)
    assert partitioned.start().mask().tolist() == DynamicConstraint.from_qlor_grammar(
        'qlor 1; start s; nt s = "c";', vocab).start().mask().tolist()
    with pytest.raises(TypeError, match="^argument 'schema'"):
        DynamicConstraint.from_json_schema({"type": "string"}, vocab)


def test_compiled_children_compose_and_their_errors(vocab):
    # A FAST_BUILD child keeps its LR table; it joins as a native copy, its
    # end tokens left behind, and is itself unchanged.
    child = Grammar.from_ebnf('root ::= "ab"').compile(vocab, end_tokens=[40],
                                                       optimization=Optimization.FAST_BUILD)
    assert isinstance(child, Constraint)
    parent = 'qlor 1; start s; extern grammar g; nt s = g "c";'
    composed = DynamicConstraint.from_qlor_grammar(parent, vocab, subgrammars={"g": child})
    state = composed.start()
    state.commit_bytes(b"ab")
    assert not state.is_accepting() and 40 not in state.mask().nonzero()[0].tolist()
    state.commit_bytes(b"c")
    assert state.is_accepting()
    other_vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abd", 5: b"x"})
    stranger = Grammar.from_ebnf('root ::= "ab"').compile(other_vocab, optimization=Optimization.FAST_BUILD)
    for source, children, text in [
        ("qlor 1; start ;;", {"g": child}, None),
        (parent, {"g": stranger}, 'Compilation error: external grammar "g" was built for an incompatible '
                                  "vocabulary"),
    ]:
        with pytest.raises(ValueError) as info:
            DynamicConstraint.from_qlor_grammar(source, vocab, subgrammars=children)
        if text is None:
            assert str(info.value).startswith("Grammar parse error: ")
        else:
            assert str(info.value) == text
    assert child.mask_len() == 2
    state = child.start()
    state.commit_bytes(b"ab")
    assert state.is_accepting()


def test_classes_have_no_constructor():
    for cls in (DynamicConstraint, quenlor.DynamicConstraintState):
        with pytest.raises(TypeError):
            cls()
    assert "DynamicConstraint" not in quenlor._quenlor.__all__


def test_compile_resource_limit_is_a_value_error():
    # Each optional item multiplies the canonical LR(1) items; a small limit
    # trips fast and must come back as a compile error, not a panic.
    import subprocess
    import sys

    code = (
        "import quenlor\n"
        "v = quenlor.Vocab.from_id_to_bytes({0: b'a', 1: b'b'})\n"
        "src = 'root ::= \"a\" ' + '\"b\"? ' * 60\n"
        "for make in (lambda: quenlor.Grammar.from_ebnf(src).compile(v, optimization=quenlor.Optimization.FAST_BUILD),\n"
        "             lambda: quenlor.DynamicConstraint.from_ebnf(src, v)):\n"
        "    try:\n"
        "        make()\n"
        "    except ValueError as e:\n"
        "        print(e)\n"
    )
    env = {"QUENLOR_LR1_ITEM_SETS_MAX_ITEMS": "1000", "PATH": ""}
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    assert all(line.startswith("Compilation error: resource limit exceeded: canonical LR(1) item sets exceed")
               for line in lines), lines


LONG_ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"a" * 70000, 5: b"b" * 1_000_000, 6: b"a" * 70000 + b"c",
              7: b"x", 8: b"ab" * 35000, 9: b"a" * 65535, 10: b"a" * 65536, 11: b"a" * 131071}


@pytest.mark.parametrize(
    "front, source, path",
    [
        ("lark", 'start: /[ab]*/ "c"', [5, 4, 1, 6]),  # long tokens allowed
        ("ebnf", 'root ::= "ab" "c" | "x"', [2, 3]),  # never allowed
        ("lark", 'start: /a+/ "b"', [10, 1]),  # a long run is a prefix of the text
        ("ebnf", 'root ::= "x" ("ab")* "c"', [7, 8, 2, 3]),
    ],
)
def test_tokens_longer_than_a_trie_edge_mask_like_brute_force(front, source, path):
    # Tokens past 65,535 bytes split into several trie edges; masks still
    # match committing each token's bytes, on both roads, step by step.
    vocab = Vocab.from_id_to_bytes(LONG_ITEMS)
    grammar = Grammar.from_lark(source) if front == "lark" else Grammar.from_ebnf(source)
    compiled = grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
    dynamic = (DynamicConstraint.from_lark if front == "lark" else DynamicConstraint.from_ebnf)(source, vocab)
    state, dynamic_state = compiled.start(), dynamic.start()
    for token in path + [None]:
        expected = tokens_allowed_by_commit(state, LONG_ITEMS)
        assert allowed(state) == expected == allowed(dynamic_state), (source, token)
        if token is not None:
            state.commit_token(token)
            dynamic_state.commit_token(token)
    assert state.is_accepting() and dynamic_state.is_accepting()


THREAD_CHILD = """
import sys
import threading

import quenlor
from quenlor import Grammar, Optimization, Vocab
if sys.argv[1:] == ["fill"]:  # take every thread left after the import
    try:
        while True:
            threading.Thread(target=threading.Event().wait, daemon=True).start()
    except RuntimeError:
        pass
try:
    # Under a small address space even the inputs may not fit.
    vocab = Vocab.from_id_to_bytes({i: b"w%dx" % i for i in range(3000)})
    source = "root ::= " + " | ".join('"w%dx"' % i for i in range(3000))
    # The static compile builds further pools, after the threads ran out.
    for optimization in (Optimization.FAST_BUILD, Optimization.AUTO):
        state = Grammar.from_ebnf(source).compile(vocab, optimization=optimization).start()
        allowed = int(state.mask().sum())
        state.commit_token(17)
        print(allowed, state.is_accepting())
except MemoryError as e:
    print("MemoryError" if str(e) else "empty MemoryError")
"""


def run_thread_child(preexec, prefix=(), args=()):
    import os
    import subprocess
    import sys

    env = {"OPENBLAS_NUM_THREADS": "1", "PATH": "/usr/bin:/bin"}  # NumPy starts no threads of its own
    if "PYTHONPATH" in os.environ:  # the child finds quenlor where this process does
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    return subprocess.run([*prefix, sys.executable, "-c", THREAD_CHILD, *args], preexec_fn=preexec, env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("threads, args", [(1, ()), (2, ()), (4, ()), (64, ("fill",))])
def test_compile_within_a_thread_limit(threads, args):
    # A user allowed `threads` tasks can start threads - 1 beside the main
    # one; compile fits the pool to them, down to the calling thread alone,
    # and starts its workers at import, so threads the program takes later
    # cannot leave a worker unstarted. Root is exempt from the limit, so the
    # child runs as another user and keeps only the right to read the
    # interpreter's files. The limit counts every thread of that user, so
    # the user is this test process's own: children of tests running
    # beside it (the parallel suite, or this file rerun in a child) would
    # otherwise take its threads between its start-up probe and oneTBB's
    # own starts.
    import os
    import resource
    import shutil

    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run a child under another user's thread limit")
    user = 1_000_000 + os.getpid()
    prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--inh-caps=+dac_override",
              "--ambient-caps=+dac_override"]
    result = run_thread_child(lambda: resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads)), prefix, args)
    assert (result.returncode, result.stdout) == (0, "3000 True\n3000 True\n"), result.stderr[-2000:]


def test_thread_limit_children_side_by_side():
    # The start-up probe's thread has left its stack when the join returns,
    # but the kernel still counts it against the limit a moment longer; a
    # worker started in that moment failed, which ended about one child in
    # ten when many ran at once. Each child has a user, and so a limit, of
    # its own.
    import concurrent.futures
    import os
    import resource
    import shutil

    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run a child under another user's thread limit")

    def child(k):
        user = 2_000_000_000 + (os.getpid() % 1_000_000) * 100 + k  # apart from the test above
        prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--inh-caps=+dac_override",
                  "--ambient-caps=+dac_override"]
        result = run_thread_child(lambda: resource.setrlimit(resource.RLIMIT_NPROC, (4, 4)), prefix)
        return result.returncode, result.stdout, result.stderr[-500:]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(child, range(24)))
    assert [r for r in results if r[:2] != (0, "3000 True\n3000 True\n")] == []


SPACE_CHILD = """
import ctypes
import os
import resource
import sys

import numpy  # noqa: F401  (mapped before the address space shrinks)

when, extension = sys.argv[1:]


def squeeze(free=3 << 20):
    # By default less address space than one thread stack needs stays free:
    # from here on no thread can start.
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    limit = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped + free, limit[1]))
    return limit


def threads():
    # Less the thread that frees dropped constraints: the first drop starts
    # it (or, when it cannot start, frees inline), never a compile.
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as comm:
                if comm.read().strip() == "quenlor-free":
                    continue
        except OSError:  # the thread ended meanwhile
            continue
        found.add(task)
    return found


def compile_and_commit(optimization):
    from quenlor import Grammar, Vocab
    vocab = Vocab.from_id_to_bytes({i: b"w%dx" % i for i in range(3000)})
    source = "root ::= " + " | ".join('"w%dx"' % i for i in range(3000))
    state = Grammar.from_ebnf(source).compile(vocab, optimization=optimization).start()
    allowed = int(state.mask().sum())
    state.commit_token(17)
    return "%d %s" % (allowed, state.is_accepting())


ctypes.CDLL(extension)  # mapped now; the import below runs its start-up
if when == "import":
    # Room for the start-up's own allocations (with less, the fit finds no
    # memory for oneTBB's cap and tries again at the first compile), far less
    # than a worker needs: its stack and heaps.
    limit = squeeze(16 << 20)
    import quenlor
    resource.setrlimit(resource.RLIMIT_AS, limit)
elif when == "tight":  # room for a few workers' stacks and heaps, not all
    squeeze(48 << 20)
import quenlor  # noqa: F811
from quenlor import Optimization
if when == "pool":
    compile_and_commit(Optimization.FAST_BUILD)  # the compile pool exists now
before = threads()
if when in ("compile", "pool"):
    squeeze()
try:
    outcome = compile_and_commit(Optimization.FAST_BUILD if when == "compile" else Optimization.AUTO)
except MemoryError as e:
    outcome = "MemoryError" if str(e) else "empty MemoryError"
# Threads that started since: one that the import started may end meanwhile.
print(outcome, len(threads() - before))
"""


@pytest.mark.parametrize("cores", [None, "two"])
@pytest.mark.parametrize("when, outcomes", [
    ("import", {"3000 True 0\n"}),
    ("compile", {"3000 True 0\n", "MemoryError 0\n"}),
    ("pool", {"3000 True 0\n", "MemoryError 0\n"}),
    ("tight", {"3000 True 0\n", "MemoryError 0\n"}),
])
def test_compile_within_a_small_address_space(cores, when, outcomes):
    # The child leaves less address space free than a thread needs, so every
    # thread start fails or is refused: while the module is imported (oneTBB
    # gets no worker, for the life of the process: all work runs on the
    # calling thread), at the first compile, or when the static compile builds its
    # pools after an earlier compile. Or it leaves room for a few workers
    # from the import on ("tight"): their stacks and heaps fill it as they
    # start, so the import starts only those that leave room for the work.
    # No thread is started by the compile, which ends with its answer or
    # MemoryError, and the process never dies; on the machine's cores and on
    # two.
    import os
    import shutil
    import subprocess
    import sys

    prefix = []
    if cores is not None:
        # The first two this process may use: a CI container's need not be 0 and 1.
        two = sorted(os.sched_getaffinity(0))[:2]
        if len(two) < 2 or shutil.which("taskset") is None:
            pytest.skip("needs taskset and two cores to run the child on two cores")
        prefix = ["taskset", "-c", ",".join(map(str, two))]
    env = {"OPENBLAS_NUM_THREADS": "1", "PATH": "/usr/bin:/bin", "QUENLOR_COMPILE_THREADS": "4",
           "QUENLOR_P0_DEDICATED_THREADS": "2"}
    if "PYTHONPATH" in os.environ:  # the child finds quenlor where this process does
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    result = subprocess.run([*prefix, sys.executable, "-c", SPACE_CHILD, when, quenlor._quenlor.__file__], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout in outcomes, result.stderr[-2000:]


def test_long_literals_stop_at_the_lexer_state_limit(vocab, monkeypatch):
    # A literal costs one lexer state per byte; one literal or many together
    # stop at the bound (read at each compile) before any chain is built.
    monkeypatch.setenv("QUENLOR_LEXER_DETERMINIZE_MAX_STATES", "1000")
    message = (r"^Compilation error: resource limit exceeded: lexer DFA construction exceeded 1000 DFA states "
               r"\(raise QUENLOR_LEXER_DETERMINIZE_MAX_STATES\)$")
    for source in ['root ::= "' + "ab" * 500 + '"', 'root ::= "' + "a" * 600 + '" | "' + "b" * 600 + '"']:
        with pytest.raises(ValueError, match=message):
            DynamicConstraint.from_ebnf(source, vocab)
    with pytest.raises(ValueError, match=message):
        DynamicConstraint.from_lark('start: "' + "ab" * 500 + '"', vocab)
    state = DynamicConstraint.from_ebnf('root ::= "' + "a" * 999 + '"', vocab).start()
    state.commit_bytes(b"a" * 999)
    assert state.is_accepting()


def test_wide_literal_alternation_masks_match_brute_force():
    # Thousands of literal terminals: a boundary asks the parser about the few
    # terminals a lexer state can still finish instead of all of them.
    words = [f"w{i}x" for i in range(3000)]
    source = "root ::= word (\",\" word)*\nword ::= " + " | ".join(f'"{w}"' for w in words)
    pieces = [bytes([c]) for c in b"w0123456789x,"] + [b"w1", b"0x", b"x,", b",w", b"12", b"x,w2"]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    end = len(pieces)
    constraint = Grammar.from_ebnf(source).compile(vocab, end_tokens=[end], optimization=Optimization.FAST_BUILD)
    text = b"w12x,w2999x,w7x,w30x"
    state = constraint.start()
    for i in range(len(text) + 1):
        if i:
            state.commit_bytes(text[i - 1:i])
        expected = tokens_allowed_by_commit(state, range(len(pieces)), [end])
        assert allowed(state, end + 1) == expected, text[:i]
