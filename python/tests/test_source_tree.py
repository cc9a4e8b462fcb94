"""The source tree keeps its switch discipline: the environment is read only
through each component's switch table (its switches.cc), never from the code
that uses a setting."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
READER = re.compile(r"\benv::(get|value|present|one_of|truthy|falsy_off|exact_true|read_strict_switch|strict_switch|"
                    r"number)\(|\bgetenv\(")
# The reader itself and its test helper.
READER_HOME = {"components/invariant/src/env.cc", "components/invariant/include/quenlor/invariant/env.h",
               "components/invariant/include/quenlor/invariant/testing/scoped_env.h"}


def sources():
    for top in ("src", "components", "python/src"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".cc", ".h") and "tests" not in path.relative_to(ROOT).parts:
                yield path


def test_the_environment_is_read_only_through_switch_tables():
    stray = []
    for path in sources():
        rel = path.relative_to(ROOT).as_posix()
        if path.name == "switches.cc" or rel in READER_HOME:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if READER.search(line.split("//", 1)[0]):
                stray.append(f"{rel}:{number}: {line.strip()}")
    assert not stray, "environment reads outside a switches.cc:\n" + "\n".join(stray)
