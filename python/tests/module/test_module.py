"""Module start-up, registration and the properties every class shares."""

import importlib
import os
import subprocess
import sys

import pytest

import quenlor
from quenlor import _quenlor

ALL = [
    "Grammar",
    "UnlinkedConstraint",
    "ExactToken",
    "ExactTokens",
    "Optimization",
    "BoundaryTriggerDetail",
    "Vocab",
    "Constraint",
    "ConstraintState",
    "_internal",
]


def test_all_lists_the_public_names_that_exist():
    # The fixed order, less the classes not built yet, so that `import *`
    # finds every listed name.
    assert _quenlor.__all__ == [name for name in ALL if hasattr(_quenlor, name)]
    assert _quenlor.__all__.index("UnlinkedConstraint") == _quenlor.__all__.index("Grammar") + 1
    for module in ("quenlor._quenlor", "quenlor"):
        namespace = {}
        exec(f"from {module} import *", namespace)
        assert "Vocab" in namespace


def test_reimport_yields_the_identical_module():
    first = sys.modules.pop("quenlor._quenlor")
    try:
        second = importlib.import_module("quenlor._quenlor")
        assert second is first
        assert second.Vocab is first.Vocab
    finally:
        sys.modules["quenlor._quenlor"] = first


def test_internal_submodule_shell():
    internal = _quenlor._internal
    assert internal.__doc__ == (
        "Unstable internal API for ZVK and repository tooling. No compatibility guarantees."
    )
    assert internal.__all__[0] == "ParserBackend"
    assert internal.ParserBackend.__module__ == "quenlor._internal"
    assert "quenlor._quenlor._internal" not in sys.modules


@pytest.mark.parametrize(
    "cls",
    [quenlor.Vocab, quenlor.ExactToken, quenlor.ExactTokens, quenlor.Optimization,
     quenlor.BoundaryTriggerDetail, _quenlor._internal.ParserBackend],
)
def test_classes_have_no_constructor_and_no_subclasses(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {cls.__name__}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_take_no_new_attributes(small_vocab):
    with pytest.raises(AttributeError):
        small_vocab.extra = 1
    with pytest.raises(AttributeError):
        small_vocab.token(0).extra = 1


def run_python(code, env_update):
    env = dict(os.environ)
    for key, value in env_update.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


@pytest.mark.parametrize(
    "env, switched_off",
    [
        # Off where purging then resets; the 2.0 series, where off purges
        # nothing, keeps decommitting.
        ({"MIMALLOC_PURGE_DECOMMITS": None, "MIMALLOC_RESET_DECOMMITS": None}, "where it resets"),
        ({"MIMALLOC_PURGE_DECOMMITS": "", "MIMALLOC_RESET_DECOMMITS": None}, False),
        ({"MIMALLOC_PURGE_DECOMMITS": None, "MIMALLOC_RESET_DECOMMITS": "1"}, False),
    ],
)
def test_allocator_option_at_start_up(env, switched_off):
    code = (
        "import ctypes, quenlor\n"
        "lib = ctypes.CDLL(quenlor._quenlor.__file__)\n"
        "mi = ctypes.CDLL('libmimalloc.so.2')\n"
        "mi.mi_option_is_enabled.restype = ctypes.c_bool\n"
        # the decommit switch of the installed mimalloc series
        "print(mi.mi_version(), mi.mi_option_is_enabled(22 if mi.mi_version() < 210 else 5))\n"
    )
    result = run_python(code, env)
    assert result.returncode == 0, result.stderr
    version, enabled = result.stdout.split()
    if switched_off == "where it resets":
        switched_off = int(version) >= 210
    assert enabled == str(not switched_off)


# `free_heap_below_a_pin` frees 512 MiB of touched heap blocks that one live
# block it hands back keeps below the arena's top (as a compile's own blocks are
# kept by what outlives it); `rss` is the resident set in MiB.
HEAP_BELOW_A_PIN = """
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
def rss():
    return int(open('/proc/self/statm').read().split()[1]) * 4096 / 2**20
def free_heap_below_a_pin():
    blocks = [libc.malloc(64 << 10) for _ in range(8192)]
    for b in blocks:
        ctypes.memset(b, 1, 64 << 10)
    pin = libc.malloc(64)
    for b in blocks:
        libc.free(ctypes.c_void_p(b))
    # The list stays too: freeing its buffer would let glibc give the heap
    # back on its own.
    return pin, blocks
"""

# Frees the heap below a pin, then compiles (or drops a constraint compiled
# before), and prints the resident set's fall in MiB. A dropped constraint is
# freed on the background thread, so its fall is read once that thread's
# free and release are done (at once when the background free is off): on
# two loaded cores they can take seconds.
HEAP_HELD_BELOW_A_LIVE_BLOCK = HEAP_BELOW_A_PIN + """
import quenlor
vocab = quenlor.Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
def compile():
    try:
        return quenlor.Grammar.from_ebnf(GRAMMAR).compile(vocab, optimization=quenlor.Optimization.FAST_BUILD)
    except ValueError:
        return None
kept = compile() if DROP else None
pin = free_heap_below_a_pin()
before = rss()
if DROP:
    import os
    del kept
    if not os.environ.get("QUENLOR_DISABLE_BACKGROUND_FREE"):
        quenlor._internal.wait_for_pending_frees()
else:
    compile()
print(round(before - rss()))
"""


@pytest.mark.parametrize("bound, grammar, drop, released", [
    (None, 'root ::= "a"', False, True),
    (None, "root ::= ", False, True),  # a refused compile releases too
    ("0", 'root ::= "a"', False, False),
    ("1073741824", 'root ::= "a"', False, False),
    # The last user of a constraint whose compile left more than the bound
    # resident releases as it lets go.
    ("1", 'root ::= [a-z]+ ("," [a-z]+)*', True, True),
    ("0", 'root ::= [a-z]+ ("," [a-z]+)*', True, False),
])
def test_freed_heap_goes_back_past_the_growth_bound(bound, grammar, drop, released):
    code = HEAP_HELD_BELOW_A_LIVE_BLOCK.replace("GRAMMAR", repr(grammar)).replace("DROP", str(drop))
    result = run_python(code, {"QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES": bound})
    assert result.returncode == 0, result.stderr
    fall = int(result.stdout)
    assert fall > 400 if released else fall < 100, fall


def test_a_drop_with_the_background_free_off_releases_before_it_returns():
    grammar = 'root ::= [a-z]+ ("," [a-z]+)*'
    code = HEAP_HELD_BELOW_A_LIVE_BLOCK.replace("GRAMMAR", repr(grammar)).replace("DROP", "True")
    result = run_python(code, {"QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES": "1",
                               "QUENLOR_DISABLE_BACKGROUND_FREE": "1"})
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) > 400, result.stdout


# Constraints dropped as the interpreter exits: two just before it, the rest
# by its teardown. The exit drains the background frees before any of it,
# and what is dropped after frees inline. A handler registered before the
# import runs after the module's stop: its drop must have given its pages
# back before it returns (the release of the heap it leaves behind takes a
# quarter of a second, so a free handed to the background thread would not
# have), and it prints how far the resident set fell in MiB.
DROPS_AT_EXIT = HEAP_BELOW_A_PIN + """
import atexit
def after_the_stop():
    pin = free_heap_below_a_pin()
    before = rss()
    last.clear()
    print(round(before - rss()))
atexit.register(after_the_stop)
import quenlor
vocab = quenlor.Vocab.from_id_to_bytes({i: bytes([97 + i % 26]) * (1 + i % 3) for i in range(300)})
kept = [quenlor.Grammar.from_ebnf('root ::= [a-z]+ ("," [a-z]+)*').compile(vocab, end_tokens=[299]) for _ in range(5)]
# The last one is a larger grammar of its own: a small compile repeated may
# fit in pages already resident and leave nothing counted, and then its drop
# rightly releases nothing.
words = " | ".join('"%s"' % "".join(chr(97 + (i >> s) % 26) for s in (0, 5, 10)) for i in range(2000))
last = [quenlor.Grammar.from_ebnf("root ::= " + words).compile(vocab, end_tokens=[299])]
del kept[:2]
"""


def test_constraints_dropped_at_exit_leave_a_clean_exit():
    for _ in range(3):
        result = run_python(DROPS_AT_EXIT, {"QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES": "1"})
        assert result.returncode == 0 and not result.stderr, (result.returncode, result.stderr)
        assert int(result.stdout) > 400, result.stdout


# A daemon thread compiling while the interpreter exits: it must not take
# the process down as the interpreter ends it.
COMPILES_IN_A_DAEMON_AT_EXIT = """
import threading, time, quenlor
vocab = quenlor.Vocab.from_id_to_bytes({i: bytes([97 + i % 26]) * (1 + i % 3) for i in range(300)})
def make():
    return quenlor.Grammar.from_ebnf('root ::= [a-z]+ ("," [a-z]+)*').compile(vocab, end_tokens=[299])
make()
def churn():
    while True:
        make()
threading.Thread(target=churn, daemon=True).start()
time.sleep(0.05)
"""


def test_a_daemon_thread_compiling_at_exit_leaves_a_clean_exit():
    for _ in range(5):
        result = run_python(COMPILES_IN_A_DAEMON_AT_EXIT, {})
        assert result.returncode == 0 and not result.stderr, (result.returncode, result.stderr)


def test_import_without_numpy_fails_at_import():
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        "    import quenlor\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    result = run_python(code, {})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("PanicException Failed to access NumPy array API capsule")


def test_import_with_no_thread_key_left_fails_at_import():
    # The lock list needs one thread-specific key of its own; a host that
    # left none gets an ImportError, never a lock record written through
    # another library's key. Libraries loaded before ours take keys too (and
    # may fail on their own when none is left), so the child leaves 1 to 4.
    code = (
        "import ctypes, sys\n"
        "libc = ctypes.CDLL(None)\n"
        "key = ctypes.c_uint()\n"
        "keys = []\n"
        "while libc.pthread_key_create(ctypes.byref(key), None) == 0:\n"
        "    keys.append(key.value)\n"
        "for k in keys[len(keys) - int(sys.argv[1]):]:\n"
        "    libc.pthread_key_delete(k)\n"
        "try:\n"
        "    import quenlor\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    outcomes = []
    for left in range(1, 5):
        result = subprocess.run([sys.executable, "-c", code, str(left)], capture_output=True, text=True)
        if result.returncode == 0:
            outcomes.append(result.stdout.strip())
    refused = "ImportError fork_safe: no thread-specific data key is left for the lock holders' list (PTHREAD_KEYS_MAX in use)"
    assert refused in outcomes and outcomes[-1] == "imported", outcomes
    assert set(outcomes) == {refused, "imported"}, outcomes


P0_POOL_CHILD = """
from quenlor import Grammar, Optimization, Vocab
pieces = [bytes([c]) for c in range(32, 127)] + [b'{"', b'":', b'"a', b' true', b'ab', b'12', b'},', b'","']
vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
schema = ('{"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}, '
          '"c": {"type": "boolean"}}, "required": ["a"]}')
for _ in range(20):
    Grammar.from_json_schema(schema).compile(vocab, end_tokens=[len(pieces)], optimization=Optimization.AUTO)
print("done")
"""


@pytest.mark.parametrize("threads", ["1", "2"])
def test_partition_zero_pool_on_two_cores(threads):
    # The compile thread that hands partition 0 to its own pool and waits
    # may be the compile pool's only worker: the pool's workers come on top
    # of it, or a compile waits forever (a timeout here).
    import shutil

    cores = sorted(os.sched_getaffinity(0))[:2]
    if len(cores) < 2 or shutil.which("taskset") is None:
        pytest.skip("needs taskset and two cores")
    env = dict(os.environ, QUENLOR_P0_DEDICATED_THREADS=threads, OPENBLAS_NUM_THREADS="1")
    env.pop("QUENLOR_COMPILE_THREADS", None)
    result = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), sys.executable, "-c", P0_POOL_CHILD],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


@pytest.mark.parametrize("threads", ["1000", "18446744073709551615"])
def test_partition_zero_pool_past_the_thread_cap_is_not_built(threads):
    # A partition-0 pool wider than the worker cap allows is not built; a
    # count near 2^64 once wrapped past that check and started 254 threads.
    # Nor is the cap raised for it at import: that started 255 workers that
    # nothing used, one at a time (minutes on two loaded cores).
    code = P0_POOL_CHILD + (
        "import os\n"
        "names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
        "print(sum(name.startswith('quenlor-p0-') for name in names))\n"
        "print(len(names))\n"
    )
    result = run_python(code, {"QUENLOR_P0_DEDICATED_THREADS": threads})
    assert result.returncode == 0, result.stderr
    done, p0_threads, threads_in_all = result.stdout.splitlines()
    assert (done, p0_threads) == ("done", "0")
    # The compile pool, the free thread and the main thread, at most.
    assert int(threads_in_all) <= len(os.sched_getaffinity(0)) + 8, threads_in_all


@pytest.mark.parametrize(
    "threads, keepalive, expected",
    [(" +3 ", "1", 1), ("3", "0", 0), ("1", "1", 0), (None, "1", 0), ("x", "1", 0)],
)
def test_certification_pool_keepalive_thread(threads, keepalive, expected):
    code = (
        "import os, time, quenlor\n"
        "time.sleep(0.01)\n"
        "names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
        "print(names.count('ti-cert-keepali'))\n"
    )
    result = run_python(code, {"QUENLOR_TI_PARALLEL_THREADS": threads, "QUENLOR_TI_PARALLEL_KEEPALIVE": keepalive})
    # The keep-alive thread runs until the process ends; exit must stay clean.
    assert result.returncode == 0, result.stderr
    # On one core there is no certification pool, so nothing to keep alive.
    if len(os.sched_getaffinity(0)) < 2:
        expected = 0
    assert int(result.stdout) == expected
