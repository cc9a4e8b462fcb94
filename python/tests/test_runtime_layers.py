"""The runtime's folders form a DAG: each folder of src/runtime includes only
folders below it in LAYERS (its own headers aside), so a reader can take them
bottom up; and the static engine stands on its own, including nothing of the
dynamic one. Tests sit above everything and are not checked."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
RUNTIME = ROOT / "src" / "runtime"
INCLUDE = re.compile(r'^\s*#\s*include\s+"runtime/([^"]+)"', re.MULTILINE)

# Bottom first. "." holds the files at the top of src/runtime (the switch
# table, storage, shared small types).
LAYERS = [
    ".",
    "stack_support",  # the stack effects of parser programs, which the link grammar stores
    "prepared_completion",  # a component's certified completion indexes, which a constraint holds
    "artifact",  # the run-time vocabulary and its tables
    "parser_backend",  # parser templates, compositions and their wire codec
    "constraint",  # the compiled record and its queries
    "position",  # where a sequence stands: the stack map, the cache slot
    "static_mask",  # the static engine: its tables and walks
    "commit",  # advancing stacks by bytes and tokens (over the static tables' frontiers too)
    "token_space",  # token sets below both engines: possible matches, the lexer configuration and blocked-token scans
    "dynamic_mask",  # the dynamic engine: entry, dispatch, kernels, caches
    "static_observation",
    "state",  # the per-sequence state and its mask route
    "wire_records",  # record codecs that save, load and transfer share
    "save",
    "load",
    "dynamic_transfer",
]

# The static engine's files: its tables and walks, and the rungs of its
# road over a state. The mask route's own file (state/mask.cc) picks between
# the engines and so sees both.
STATIC_ENGINE = ("static_mask/", "state/static_road.cc", "state/lookahead_shadow.cc")


def folder_of(rel: str) -> str:
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else "."


def runtime_sources():
    for path in sorted(RUNTIME.rglob("*")):
        rel = path.relative_to(RUNTIME)
        if path.suffix in (".cc", ".h") and "tests" not in rel.parts:
            yield rel.as_posix(), path


def test_every_runtime_folder_has_a_layer():
    folders = {p.name for p in RUNTIME.iterdir() if p.is_dir() and p.name != "tests"}
    assert folders == set(LAYERS) - {"."}, "place new folders in LAYERS; gone ones leave it"


def test_runtime_folders_include_only_downwards():
    rank = {name: i for i, name in enumerate(LAYERS)}
    upward = []
    for rel, path in runtime_sources():
        own = folder_of(rel)
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            other = folder_of(target)
            if other != own and rank[other] > rank[own]:
                upward.append(f"{rel} -> runtime/{target}")
    assert not upward, "includes of a higher runtime folder:\n" + "\n".join(upward)


def test_static_engine_includes_nothing_of_the_dynamic_engine():
    found = []
    for rel, path in runtime_sources():
        if not rel.startswith(STATIC_ENGINE):
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            if folder_of(target) == "dynamic_mask":
                found.append(f"{rel} -> runtime/{target}")
    assert found == [], "the static engine includes the dynamic engine:\n" + "\n".join(found)
