"""The source tree's folders form a DAG, so that a reader can take them bottom
up. Within src, the runtime sits below the compiler, the compiler below the
parser programs' compile (template_parser), and those below the entry files
at the top of src and its tests (SRC_LAYERS): no folder includes one above
it, the runtime's own tests included. Within src/runtime each folder
includes only folders below it in LAYERS (its own headers and its
sub-folders', which share its layer, aside), and the static engine stands
on its own, including nothing of the dynamic one; there the runtime's
tests sit above everything and are not checked.
(Benches and fuzz targets reach in from outside src on purpose.)"""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[3]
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


SRC = ROOT / "src"
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# Bottom first. "." holds the entry files at the top of src (the public
# operations, the compile dispatch, composition); "tests" the entries' tests
# and the runtime's tests that compile grammars. The public headers
# (src/include) include only each other and stand outside the order.
SRC_LAYERS = ["runtime", "compiler", "template_parser", ".", "tests"]


def src_layer(rel: str):
    parts = rel.split("/")
    if len(parts) == 1:
        return "."
    return parts[0] if parts[0] in SRC_LAYERS else None


def included_layer(path: pathlib.Path, target: str):
    """The src layer an include names: a file beside the includer first (as
    the preprocessor looks), else one below src; None for the public and the
    components' headers."""
    if (path.parent / target).is_file():
        return src_layer(path.relative_to(SRC).as_posix())
    if (SRC / target).is_file():
        return src_layer(target)
    return None


def test_src_folders_include_only_downwards():
    rank = {name: i for i, name in enumerate(SRC_LAYERS)}
    upward = []
    for path in sorted(SRC.rglob("*")):
        rel = path.relative_to(SRC).as_posix()
        own = src_layer(rel)
        if path.suffix not in (".cc", ".h") or own is None:
            continue
        for target in ANY_INCLUDE.findall(path.read_text(errors="replace")):
            other = included_layer(path, target)
            if other is not None and rank[other] > rank[own]:
                upward.append(f"src/{rel} -> {target}")
    assert not upward, "includes of a higher src folder:\n" + "\n".join(upward)


def test_every_src_folder_has_a_layer():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()} - {"include"}
    assert folders == set(SRC_LAYERS) - {"."}, "place new folders of src in SRC_LAYERS; gone ones leave it"


# The dynamic route's kernels, walks and their set-up: they take their
# switches from the request's settings value (the mask route's values of
# runtime/switches.h), which the entry reads once, and call no reader of the
# switch table themselves.
DYNAMIC_ROUTE = (
    "dynamic_mask/dispatch.h",
    "dynamic_mask/full_walk/",
    "dynamic_mask/parser_cache.h",
    "dynamic_mask/prune_guard.cc",
    "dynamic_mask/full_walk_dense/",
    "dynamic_mask/walk_branch.h",
)
READER = re.compile(r"^[A-Za-z][\w:<>, ]*?\b(\w+)\((?:std::uint64_t \w+)?\);$", re.MULTILINE)
COMMENT = re.compile(r"//[^\n]*")


def test_dynamic_route_calls_no_switch_reader():
    table = COMMENT.sub("", (RUNTIME / "switches.h").read_text())
    readers = set(READER.findall(table)) | {"from_env"}
    assert {"trace_build_remainder_enabled", "compile_profile_enabled", "from_env"} <= readers
    call = re.compile(r"\b(" + "|".join(sorted(readers)) + r")\s*\(")
    found = []
    for rel, path in runtime_sources():
        if not rel.startswith(DYNAMIC_ROUTE):
            continue
        for name in call.findall(COMMENT.sub("", path.read_text(errors="replace"))):
            found.append(f"{rel}: {name}")
    assert found == [], "switch readers inside the dynamic route:\n" + "\n".join(found)


# A lexer scan cache runs under its request's settings: the constructor's
# default, which reads the switch table, serves tests only, so that no walk,
# guard or blocked-token scan reads switches where it builds one.
SCAN_CACHE = re.compile(r"\bDynamicNfaScanCache(?:\s+\w+\s*|>)\(")


def call_arguments(text: str, start: int) -> int:
    """How many arguments the call whose "(" ends at `start` passes."""
    depth, count, empty = 1, 1, True
    for ch in text[start:]:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth == 0:
                return 0 if empty else count
        elif ch == "," and depth == 1:
            count += 1
        if not ch.isspace():
            empty = False
    raise AssertionError("unbalanced call")


def test_runtime_scan_caches_take_their_requests_settings():
    assert call_arguments("a, f(b, c), {d, e})", 0) == 3 and call_arguments(")", 0) == 0
    found, seen = [], 0
    for rel, path in runtime_sources():
        if rel.startswith("token_space/nfa_scan_cache."):
            continue
        text = COMMENT.sub("", path.read_text(errors="replace"))
        for m in SCAN_CACHE.finditer(text):
            seen += 1
            if call_arguments(text, m.end()) < 4:
                found.append(f"{rel}: line {text.count(chr(10), 0, m.start()) + 1}")
    assert seen >= 3, seen
    assert found == [], "scan caches built with the default settings:\n" + "\n".join(found)


# The template advances' literal check is read where a request builds its
# template parser view and where a commit steps its stacks, and handed to
# the advance: no advance asks the process-wide switch itself.
LITERAL_CHECK_READERS = {"commit/commit.cc", "dynamic_mask/template_walk.cc", "commit/template_validation.cc"}


def test_template_advances_take_their_literal_check():
    found = set()
    for rel, path in runtime_sources():
        if re.search(r"\bTemplateLiteralSwitches::once\s*\(", COMMENT.sub("", path.read_text(errors="replace"))):
            found.add(rel)
    assert found - {"switches.cc"} <= LITERAL_CHECK_READERS, sorted(found - LITERAL_CHECK_READERS)
    assert "dynamic_mask/template_walk.cc" in found, sorted(found)


# The mask route, the commit path and the stored forms: the dynamic engine
# (its entry, kernel selection, walks, hot lanes, masters, tables and
# recursive fills), the static engine's tables and rungs, the states and
# their roads, the commit's roads, the record's finish and rebuild, the
# possible-match token proofs, the run-time artifacts, and saves and loads.
# They print through a line sink (diag::Sink, null unless a printing switch
# is on) decided once where a request, a commit, a rebuild, a save or a load
# starts, and hold no writer call of their own.
SINK_FILES = (
    "constraint/",
    "token_space/possible_match_tokens.cc",
    "dynamic_mask/",
    "static_mask/",
    "state/",
    "commit/",
    "artifact/",
    "save/",
    "load/",
    "dynamic_transfer/",
)
WRITER_CALL = re.compile(r"\bdiag::line\s*\(")


def test_route_prints_only_through_its_sink():
    sources = dict(runtime_sources())
    missing = [f for f in SINK_FILES if not any(rel.startswith(f) for rel in sources)]
    assert missing == [], "files or folders of the list are gone (moved?):\n" + "\n".join(missing)
    found = []
    for rel, path in sources.items():
        if not rel.startswith(SINK_FILES):
            continue
        text = COMMENT.sub("", path.read_text(errors="replace"))
        found += [f"{rel}: line {text.count(chr(10), 0, m.start()) + 1}" for m in WRITER_CALL.finditer(text)]
    assert found == [], "diag::line calls on the route:\n" + "\n".join(found)


# Saves, loads, commits and a state's requests read their settings as one
# value where they start and pass it down: the value's read() sits only in
# the entry files named here, and the folders below (with the run-time
# quotient build, which takes its caps from the walk's settings) call none
# of the runtime table's free readers but the ones listed.
SETTINGS_VALUE_ENTRIES = {
    "SerializationSettings": {"save/constraint_save.cc", "load/constraint_load.cc",
                              "dynamic_transfer/transfer_artifact.cc", "wire_records/trigger_wire.cc"},
    "CommitSettings": {"commit/commit_buffers.cc"},
    "StaticRequestSwitches": {"state/static_road.cc"},
    "ForcedSettings": {"state/constraint_state.cc"},
    "ProfiledCommitSettings": {"state/state_tooling.cc"},
}
VALUE_FOLDERS = ("save/", "load/", "dynamic_transfer/", "wire_records/", "commit/", "state/",
                 "artifact/projected_quotients.cc")
VALUE_FOLDER_READERS_ALLOWED: set[str] = set()


def test_saves_loads_and_commits_read_their_settings_once_at_their_entries():
    table = COMMENT.sub("", (RUNTIME / "switches.h").read_text())
    readers = set(READER.findall(table)) - VALUE_FOLDER_READERS_ALLOWED
    assert "compile_profile_enabled" in readers, sorted(readers)
    for value in SETTINGS_VALUE_ENTRIES:
        assert re.search(r"\bstruct " + value + r"\b[^;]*\{", table), value
    call = re.compile(r"(?<![\w.>])(" + "|".join(sorted(readers)) + r")\s*\(")
    found = []
    for rel, path in runtime_sources():
        text = COMMENT.sub("", path.read_text(errors="replace"))
        for value, entries in SETTINGS_VALUE_ENTRIES.items():
            if rel not in entries | {"switches.cc"} and re.search(r"\b" + value + r"::read\s*\(", text):
                found.append(f"{rel}: {value}::read")
        if rel.startswith(VALUE_FOLDERS):
            found += [f"{rel}: {name}" for name in call.findall(text)]
    assert found == [], "settings read below the entries of saves, loads and commits:\n" + "\n".join(found)


# Both vocabulary walks carry their branches in the one engine-neutral type of
# dynamic_mask/walk_branch.h, which includes neither walk, and hold three
# branches on one parser node in its one triple; a walk's own branch or
# triple struct or push-unique would let the two drift apart again.
WALK_FOLDERS = ("dynamic_mask/full_walk/", "dynamic_mask/full_walk_dense/")
OWN_BRANCH = re.compile(r"\bstruct\s+(?:\w*Branch|\w*Triple|Three)\s*\{|\bvoid\s+\w*push_unique\s*\(")


def test_walks_share_one_branch_type():
    shared = RUNTIME / "dynamic_mask" / "walk_branch.h"
    assert INCLUDE.findall(shared.read_text()) == []
    own = []
    for rel, path in runtime_sources():
        if rel.startswith(WALK_FOLDERS):
            own += [f"{rel}: {m.group(0)}" for m in OWN_BRANCH.finditer(COMMENT.sub("", path.read_text()))]
    assert own == [], "a walk defines its own branch type:\n" + "\n".join(own)


# Both walks keep their parser positions in the one node store of
# dynamic_mask/walk_parser_nodes.h (ids, admitted sets, children), each
# walk's own per-node memo beside it; a walk's own node struct or child step
# would let the two caches drift apart again.
NODE_STORE = "dynamic_mask/walk_parser_nodes.h"
OWN_NODES = re.compile(r"\bstruct\s+\w*Node\s*\{|std::vector<\w*Node>|\bparser_child\s*\(\s*\w+\.stacks\b")
WALK_CACHES = ("dynamic_mask/parser_cache.h", "dynamic_mask/full_walk_dense/parser_cache.h")


def test_walks_share_one_parser_node_store():
    assert INCLUDE.findall((RUNTIME / NODE_STORE).read_text()) == []
    own = []
    for rel, path in runtime_sources():
        if rel.startswith("dynamic_mask/") and rel != NODE_STORE:
            own += [f"{rel}: {m.group(0)}" for m in OWN_NODES.finditer(COMMENT.sub("", path.read_text()))]
    assert own == [], "a walk keeps its own parser nodes:\n" + "\n".join(own)
    for rel in WALK_CACHES:
        assert re.search(r"\bWalkParserNodes<", COMMENT.sub("", (RUNTIME / rel).read_text())), rel


# Each walk stands on the engine-neutral parts below both (the branch and
# triple types, the parser node store, the finalizer question, the token
# markers, the hot lanes' shared steps) and includes nothing of the other's
# folder, so that either can change without rebuilding the other's meaning.
def test_walks_include_nothing_of_each_other():
    found = []
    for rel, path in runtime_sources():
        for own, other in ((WALK_FOLDERS[0], WALK_FOLDERS[1]), (WALK_FOLDERS[1], WALK_FOLDERS[0])):
            if rel.startswith(own):
                found += [f"{rel} -> runtime/{t}" for t in INCLUDE.findall(path.read_text()) if t.startswith(other)]
    assert found == [], "a walk includes the other walk's files:\n" + "\n".join(found)


# The engine-neutral parts a walk stands on sit below both walks: a file of
# dynamic_mask/ outside the walk folders that a walk reaches through its
# includes includes no walk file itself, or one walk would reach the other
# through it.
def test_files_below_the_walks_include_no_walk():
    sources = dict(runtime_sources())
    below = {
        t for rel in sources if rel.startswith(WALK_FOLDERS) for t in INCLUDE.findall(sources[rel].read_text())
    }
    seen, found = set(), []
    while below:
        rel = below.pop()
        if rel in seen or not rel.startswith("dynamic_mask/") or rel.startswith(WALK_FOLDERS):
            continue
        seen.add(rel)
        for target in INCLUDE.findall(sources[rel].read_text()):
            if target.startswith(WALK_FOLDERS):
                found.append(f"{rel} -> runtime/{target}")
            below.add(target)
    assert "dynamic_mask/walk_branch.h" in seen and "dynamic_mask/flat_table.h" in seen, sorted(seen)
    assert found == [], "a file below both walks includes a walk:\n" + "\n".join(found)


# Every other profile and diagnostic line of the runtime goes through a line
# sink too: no file of src/runtime writes to standard error or output itself
# (no diag::line, printf family, streams or descriptors), its kernels and
# walks included. The writers named here are the only exceptions: each keeps
# a stream of its own that the sink does not serve.
RAW_WRITE = re.compile(
    r"\bdiag::line\s*\(|(?<![\w.])(?:std::)?(?:v?f?printf|puts|fputs|perror|fwrite)\s*\("
    r"|\bstd::(?:cerr|cout|clog)\b|\b(?:STDERR|STDOUT)_FILENO\b|\b(?:stderr|stdout)\b"
)
WRITERS = {
    "build_remainder_trace.cc": "the build trace's event lines",
    "static_mask/mask_queue.cc": "the mask-queue lines, on standard output and appended to their file",
}


def test_raw_write_pattern_catches_each_writer():
    cases = {
        'diag::line("x");': True,
        'std::fprintf(stderr, "x");': True,
        'printf("%d", 1);': True,
        'std::cerr << "x";': True,
        '::write(STDERR_FILENO, p, n);': True,
        'std::fwrite(p, 1, n, f);': True,
        'lines.line("x");': False,
        'std::snprintf(buf, sizeof buf, "x");': False,
        'sink.printf_like(1);': False,
    }
    assert {text: bool(RAW_WRITE.search(text)) for text in cases} == cases


def test_runtime_writes_lines_only_through_sinks_or_its_writers():
    sources = dict(runtime_sources())
    for rel in WRITERS:
        assert RAW_WRITE.search(COMMENT.sub("", sources[rel].read_text())), f"{rel} writes nothing any more"
    found = []
    for rel, path in sources.items():
        if rel in WRITERS:
            continue
        text = COMMENT.sub("", path.read_text(errors="replace"))
        found += [f"{rel}: line {text.count(chr(10), 0, m.start()) + 1}: {m.group(0)}" for m in RAW_WRITE.finditer(text)]
    assert found == [], "runtime files writing lines themselves:\n" + "\n".join(found)
