"""A process forked after importing quenlor (here after compiling too): its
compiles, loads and masks, which the child runs on one thread.

oneTBB does not survive a fork, so a child must make no oneTBB call at all.
Each case runs in a fresh interpreter that compiles, forks, and has the child
(threads it starts, side by side, and a grandchild) repeat the work and
compare it with the parent's; a child that hangs fails the case by its
timeout.
"""

import os
import signal
import subprocess
import sys

import pytest

FORKS_AFTER_COMPILING = r"""
import os, random, sys, threading
from quenlor import Constraint, DynamicConstraint, Grammar, Optimization, Vocab

pieces = [bytes([c]) for c in range(32, 127)] + [b'{"', b'":', b'"a', b' true', b'ab', b'12', b'},', b'","']
vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
END = [len(pieces)]
SCHEMA = ('{"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}, '
          '"c": {"type": "array", "items": {"enum": ["x", "yz", 3]}}, '
          '"d": {"type": "string", "format": "date", "enum": ["2024-02-29", "soon"]}}, "required": ["a"]}')
EBNF = 'root ::= [a-z]+ ("," [a-z]+)*'
WALK = b'{"a": "ab", "c": ["x", 3]}'

def masks(constraint, prefix=b""):
    state = constraint.start()
    state.commit_bytes(prefix)
    seen = []
    for byte in WALK[len(prefix):]:
        seen.append(state.mask().tobytes())
        state.commit_bytes(bytes([byte]))
    return seen + [state.is_accepting()]

def results():
    out = []
    for optimization in (Optimization.AUTO, Optimization.FAST_BUILD, Optimization.FAST_RUNTIME):
        schema = Grammar.from_json_schema(SCHEMA).compile(vocab, end_tokens=END, optimization=optimization)
        out += [schema.save(), masks(schema)]
    text = Grammar.from_ebnf(EBNF).compile(vocab, end_tokens=END)
    out.append(Constraint.load(text.save(), vocab).save())
    dynamic = DynamicConstraint.from_json_schema(SCHEMA, vocab)
    out += [dynamic.save(), masks(dynamic), masks(DynamicConstraint.load(dynamic.save(), vocab))]
    return out

expected = results()

# A fresh vocabulary large enough that its preparation sorts and builds in
# parallel where the process may: a child prepares it on its one thread.
rng = random.Random(5)
LARGE = {i: bytes(rng.choice(b' ab"{}:1\x00\xff') for _ in range(rng.randrange(9))) for i in range(12000)}
def large_results():
    return [Grammar.from_json_schema(SCHEMA).compile(Vocab.from_id_to_bytes(LARGE), optimization=optimization).save()
            for optimization in (Optimization.AUTO, Optimization.FAST_BUILD)]
expected_large = large_results()
kept = Grammar.from_json_schema(SCHEMA).compile(vocab, end_tokens=END)
started = kept.start()
started.commit_bytes(WALK[:6])

def child_checks():
    # A state the parent started, a fresh one, and the compiles.
    if masks(kept, WALK[:6]) != masks(kept)[6:]:
        return 3
    tail = []
    for byte in WALK[6:]:
        tail.append(started.mask().tobytes())
        started.commit_bytes(bytes([byte]))
    if tail != masks(kept)[6:-1]:
        return 4
    if large_results() != expected_large:
        return 9
    return 0 if results() == expected else 5

def fork(body):
    pid = os.fork()
    if pid == 0:
        try:
            code = body()
        except BaseException as error:
            print(type(error).__name__, error, file=sys.stderr)
            code = 6
        sys.stdout.flush()
        os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

def grandchild():
    return 0 if results() == expected else 7

def on_new_threads(count, body):
    codes = [8] * count
    def run(k):
        try:
            codes[k] = body()
        except BaseException as error:
            print(type(error).__name__, error, file=sys.stderr)
            codes[k] = 6
    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return next((code for code in codes if code), 0)

def child():
    code = child_checks()
    if NEW_THREADS:
        # Threads that first meet oneTBB's state here, one alone, then two
        # side by side.
        code = code or on_new_threads(1, grandchild) or on_new_threads(2, grandchild)
    return code or fork(grandchild)

stop = threading.Event()
def keep_compiling():
    while not stop.is_set():
        results()
        # A vocabulary made and dropped: its cache's lock is made, taken and
        # destroyed between the forks.
        Grammar.from_ebnf(EBNF).compile(Vocab.from_id_to_bytes(dict(enumerate(pieces))), end_tokens=END)
# Parent threads in the middle of a compile at most forks: their locks and
# oneTBB's would be held in the child by threads that are not there.
busy = [threading.Thread(target=keep_compiling) for _ in range(BUSY)]
for thread in busy:
    thread.start()

def fork_rounds():
    for round in range(ROUNDS):
        # Work in the parent right before the fork: its workers may still be
        # in the pool as the child starts.
        results()
        if NEW_THREADS and round % 2:
            # Forked by a thread that never compiled.
            code = on_new_threads(1, lambda: fork(child))
        else:
            code = fork(child)
        if code != 0:
            return f"round {round}: the child ended with {code}"
    return None

try:
    failure = fork_rounds()
finally:
    stop.set()
    for thread in busy:
        thread.join()
if failure:
    sys.exit(failure)
print("done")
"""


def run_forking(rounds, env_update, new_threads=False, busy=0, timeout=240):
    env = dict(os.environ, **env_update)
    code = (FORKS_AFTER_COMPILING.replace("ROUNDS", str(rounds)).replace("NEW_THREADS", str(new_threads))
            .replace("BUSY", str(busy)))
    # Its own session, so that a hung child or grandchild is killed with it.
    process = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("a forked child hung")
    return process.returncode, out, err


@pytest.mark.parametrize("env", [
    {"QUENLOR_DISABLE_BACKGROUND_FREE": "0"},
    {"QUENLOR_DISABLE_BACKGROUND_FREE": "1"},
    # The parent's p2 builds run beside a thread of their own; the child's
    # take the plain road, with the same results.
    {"QUENLOR_SPECULATIVE_P2_L2P": "1"},
])
def test_a_child_forked_after_compiling_compiles_loads_and_masks_as_its_parent(env):
    returncode, out, err = run_forking(4, env)
    assert returncode == 0 and out == "done\n", (returncode, out, err)


def test_threads_new_to_a_child_compile_loads_and_masks_as_its_parent():
    returncode, out, err = run_forking(20, {}, new_threads=True, busy=1, timeout=280)
    assert returncode == 0 and out == "done\n", (returncode, out, err)


def test_a_child_forked_while_parent_threads_compile_finds_their_locks_free():
    # The caches those compiles share with the child (a format's matcher,
    # the vocabulary partitions, the vocabulary's derived data) are locked
    # often: a fork in the middle must leave them free in the child.
    returncode, out, err = run_forking(30, {}, busy=3, timeout=280)
    assert returncode == 0 and out == "done\n", (returncode, out, err)
