import os
import sys

# The tests sit in folders by concept and import each other and the shared
# helpers beside this file by bare name: the top and every folder go on
# sys.path here, and on the PYTHONPATH that the child interpreters the tests
# start inherit (whatever their cwd).
_TESTS = os.path.dirname(os.path.abspath(__file__))
_FOLDERS = [_TESTS] + sorted(entry.path for entry in os.scandir(_TESTS)
                             if entry.is_dir() and not entry.name.startswith((".", "_")))
sys.path[:0] = [folder for folder in _FOLDERS if folder not in sys.path]
_INHERITED = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p not in _FOLDERS]
os.environ["PYTHONPATH"] = os.pathsep.join(_FOLDERS + _INHERITED)

# The JSON string compatibility mode is decided once per thread; pin the
# user's default (on) before the module is loaded, whatever the caller's
# environment holds, for the tests that expect it.
os.environ["QUENLOR_LLGUIDANCE_COMPAT"] = "1"
# Nothing here calls BLAS, yet numpy's OpenBLAS starts a busy-waiting
# thread per core in every interpreter that imports it: about a CPU-second
# for each of the suite's workers and the many child interpreters it starts
# (which inherit this environment). One thread keeps every result.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# The suite runs one worker per core (pytest-xdist), and each worker and
# the child interpreters it starts would otherwise build a compile pool as
# wide as the machine (up to ten threads): oversubscribed, their idle
# threads spin for nothing. A worker takes its share of the cores, at least
# two threads so that the pool's parallel paths still run (the thread count
# reaches no result); a count the caller set is kept.
if "PYTEST_XDIST_WORKER_COUNT" in os.environ:
    _share = len(os.sched_getaffinity(0)) // int(os.environ["PYTEST_XDIST_WORKER_COUNT"])
    os.environ.setdefault("QUENLOR_COMPILE_THREADS", str(max(2, _share)))

import pytest  # noqa: E402

import quenlor  # noqa: E402


@pytest.fixture
def small_vocab():
    return quenlor.Vocab.from_id_to_bytes({0: b"a", 1: b"ab", 2: b"", 5: b"\xff"})


@pytest.fixture(scope="session")
def tekken():
    """The 131k-token Tekken vocabulary of the benches and its end token;
    the test is skipped where the bench's vocabulary is not installed."""
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
    sys.path.insert(0, bench)
    try:
        from bench_real_vocab import END_TOKEN, load_tekken

        table, _ = load_tekken()
    except Exception as e:  # the bench's vocabulary is not installed
        pytest.skip(f"no Tekken vocabulary: {e}")
    finally:
        sys.path.remove(bench)
    return quenlor.Vocab.from_id_to_bytes(table), END_TOKEN
