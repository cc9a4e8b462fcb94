"""Count which byte-commit path completed each commit over the Python test corpus.

Runs pytest on the given test files (default: the language table, the JSON
Schema suites, the end-to-end and split-invariance tests) with
QUENLOR_DEBUG_COMMIT_PATH set and the output uncaptured, and counts the
debug lines the commit driver writes to stderr:

- "[quenlor/debug][commit_input] ..." once per byte commit (a continue
  outcome that recommits the rest prints a second one);
- "[quenlor/debug][commit_path] NAME states=..." once per commit a named
  path completed; the general scan prints no line, so its count is the
  inputs minus the named completions;
- "[quenlor/debug][commit_path] flat_frontier_decline reason=..." per
  decline of the flat-frontier commit, counted per reason.

    .venv/bin/python bench/commit_path_counts.py
    .venv/bin/python bench/commit_path_counts.py python/tests/languages/test_languages.py

The pytest exit status is reported, not enforced: the counts are what this
script is for.
"""

import collections
import os
import re
import subprocess
import sys
import tempfile
from child_python import PYTHON  # noqa: E402

DEFAULT_FILES = [
    "python/tests/languages/test_languages.py",
    "python/tests/languages/test_json_schema.py",
    "python/tests/languages/test_json_schema_combinators.py",
    "python/tests/languages/test_json_schema_corpus.py",
    "python/tests/languages/test_json_schema_objects.py",
    "python/tests/languages/test_json_schema_strings.py",
    "python/tests/languages/test_end_to_end.py",
    "python/tests/languages/test_split_invariance.py",
    "python/tests/languages/test_ignore_terminal.py",
    "python/tests/languages/test_dynamic.py",
]

INPUT = "[quenlor/debug][commit_input]"
PATH = re.compile(r"\[quenlor/debug\]\[commit_path\] (\w+)(?: states=\d+| reason=([\w-]+))")


def count(lines):
    inputs = 0
    paths = collections.Counter()
    declines = collections.Counter()
    for line in lines:
        if line.startswith(INPUT):
            inputs += 1
            continue
        m = PATH.match(line)
        if m is None:
            continue
        if m.group(1) == "flat_frontier_decline":
            declines[m.group(2)] += 1
        else:
            paths[m.group(1)] += 1
    return inputs, paths, declines


def main(argv):
    files = argv or DEFAULT_FILES
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, QUENLOR_DEBUG_COMMIT_PATH="1")
    with tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace") as err:
        status = subprocess.call([*PYTHON, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", *files],
                                 cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=err)
        err.seek(0)
        inputs, paths, declines = count(err)
    completed = sum(paths.values())
    print(f"pytest exit status {status}; {inputs} commit inputs")
    print(f"{'path':28} {'commits':>9} {'share':>7}")
    for name, n in sorted(paths.items(), key=lambda item: (-item[1], item[0])):
        print(f"{name:28} {n:9d} {n / max(inputs, 1):7.1%}")
    general = inputs - completed
    print(f"{'general (no line)':28} {general:9d} {general / max(inputs, 1):7.1%}")
    if declines:
        print("flat-frontier declines:")
        for reason, n in sorted(declines.items(), key=lambda item: (-item[1], item[0])):
            print(f"  {reason:40} {n:9d}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
