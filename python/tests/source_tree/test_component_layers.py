"""The components form a DAG: each includes only components below it in
LAYERS, so a reader can take them bottom up. Terminal DWAs are rooms of
their own, in the same way: each room includes only rooms below it in
TERMINAL_DWA_ROOMS, and code outside the component enters a room only
through its face header. Tests sit above everything and are not checked."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[3]
COMPONENTS = ROOT / "components"
TERMINAL_DWA = COMPONENTS / "terminal-dwa"
INCLUDE = re.compile(r'^\s*#\s*include\s+"quenlor/([a-z_]+)/([^"]+)"', re.MULTILINE)

# Bottom first.
LAYERS = [
    "fork-safe",  # oneTBB's entry points, run inline in a forked child
    "invariant",
    "base",  # value types below every engine: bit sets, byte sets, JSON values
    "compile-context",  # the pools compile work runs on
    "artifact-bytes",
    "vocab",
    "weight",
    "finite-automata",
    "lexer",
    "weighted-automata",
    "artifact",
    "dwa-merge",
    "grammar",
    "json-schema",
    "glr",
    "parser-dwa",
    "terminal-dwa",
]

# Bottom first; each room's headers are quenlor/terminal_dwa/..., its face
# quenlor/terminal_dwa/<room>.h.
TERMINAL_DWA_ROOMS = [
    "core",  # tokenizer views, byte classes, partition settings, the schedule
    "equivalence",  # tokenizer-state and vocabulary-token equivalence
    "interchange",  # terminal interchangeability
    "l1",  # the L1 build
    "l2p",  # the L2P build and its combined equivalence analysis
    "partitions",  # the vocabulary partition and the families of its builds
]


def checked_sources(top: pathlib.Path):
    for path in sorted(top.rglob("*")):
        if path.suffix in (".cc", ".h") and "tests" not in path.relative_to(top).parts:
            yield path


def component_of(include_dir: str) -> str:
    return include_dir.replace("_", "-")


def room_of_header(header: str):
    for room in TERMINAL_DWA_ROOMS:
        if (TERMINAL_DWA / room / "include" / "quenlor" / "terminal_dwa" / header).is_file():
            return room
    return None


def test_every_component_has_a_layer():
    names = {p.name for p in COMPONENTS.iterdir() if (p / "CMakeLists.txt").is_file()}
    assert names == set(LAYERS), "place new components in LAYERS; gone ones leave it"


def test_components_include_only_downwards():
    rank = {name: i for i, name in enumerate(LAYERS)}
    upward = []
    for name in LAYERS:
        for path in checked_sources(COMPONENTS / name):
            for top, rest in INCLUDE.findall(path.read_text(errors="replace")):
                other = component_of(top)
                if other in rank and rank[other] > rank[name]:
                    upward.append(f"{path.relative_to(ROOT)} -> quenlor/{top}/{rest}")
    assert not upward, "includes of a higher component:\n" + "\n".join(upward)


def test_every_terminal_dwa_room_has_a_layer_and_a_face():
    rooms = {p.name for p in TERMINAL_DWA.iterdir() if (p / "CMakeLists.txt").is_file()}
    assert rooms == set(TERMINAL_DWA_ROOMS), "place new rooms in TERMINAL_DWA_ROOMS; gone ones leave it"
    faceless = [room for room in TERMINAL_DWA_ROOMS
                if not (TERMINAL_DWA / room / "include" / "quenlor" / "terminal_dwa" / f"{room}.h").is_file()]
    assert not faceless, "rooms without a face header: " + ", ".join(faceless)
    unmapped = [room for room in TERMINAL_DWA_ROOMS if not (TERMINAL_DWA / room / "README.md").is_file()]
    assert not unmapped, "rooms without a README: " + ", ".join(unmapped)


def test_terminal_dwa_rooms_include_only_downwards():
    rank = {name: i for i, name in enumerate(TERMINAL_DWA_ROOMS)}
    upward, unknown = [], []
    for room in TERMINAL_DWA_ROOMS:
        for path in checked_sources(TERMINAL_DWA / room):
            for top, rest in INCLUDE.findall(path.read_text(errors="replace")):
                if top != "terminal_dwa":
                    continue
                other = room_of_header(rest)
                if other is None:
                    unknown.append(f"{path.relative_to(ROOT)} -> quenlor/terminal_dwa/{rest}")
                elif rank[other] > rank[room]:
                    upward.append(f"{path.relative_to(ROOT)} -> quenlor/terminal_dwa/{rest}")
    assert not unknown, "includes of no room's header:\n" + "\n".join(unknown)
    assert not upward, "includes of a higher room:\n" + "\n".join(upward)


def test_outside_code_enters_terminal_dwa_rooms_through_their_faces():
    # The rooms' test fixtures (quenlor/terminal_dwa/testing/...) serve the
    # tests of the compile as well.
    faces = {f"{room}.h" for room in TERMINAL_DWA_ROOMS}
    behind = []
    for top in ("src", "python/src", "bench", "fuzz", "components"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in (".cc", ".h", ".cpp") or TERMINAL_DWA in path.parents:
                continue
            for include_dir, rest in INCLUDE.findall(path.read_text(errors="replace")):
                if include_dir == "terminal_dwa" and rest not in faces and not rest.startswith("testing/"):
                    behind.append(f"{path.relative_to(ROOT)} -> quenlor/terminal_dwa/{rest}")
    assert not behind, "includes behind a terminal-DWA room's face:\n" + "\n".join(behind)
