"""The source tree keeps its switch discipline: the environment is read only
through each component's switch table (its switches.cc), never from the code
that uses a setting."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[3]
# The readers, and the number and trimming rules a table applies to the text
# it read (code that used a setting's text would be applying the value rule
# itself).
READER = re.compile(r"\benv::(get|value|present|one_of|truthy|falsy_off|zero_false_off|exact_true|read_strict_switch|"
                    r"strict_switch|number|nonzero_number|parse_number|trim)\(|\bgetenv\(")
# The reader itself and its test helpers (a test's own environment, and the
# folders ctest names for a test's files).
READER_HOME = {"components/invariant/src/env.cc", "components/invariant/include/quenlor/invariant/env.h",
               "components/invariant/include/quenlor/invariant/testing/scoped_env.h",
               "components/invariant/include/quenlor/invariant/testing/run_files.h"}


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


# The folders under src whose library keeps a table of its own: the API
# library, the compiler, the runtime and the parser backends.
SRC_TABLES = {"src", "src/compiler", "src/runtime", "src/runtime/parser_backend"}


def test_every_component_has_one_settings_table():
    tables = {}
    for path in sources():
        if path.stem != "switches":
            continue
        rel = path.relative_to(ROOT)
        owner = library_of(rel) if rel.parts[0] == "components" else rel.parent.as_posix()
        tables.setdefault((owner, path.suffix), []).append(rel.as_posix())
    split = [", ".join(files) for files in tables.values() if len(files) > 1]
    assert not split, "components with more than one settings table:\n" + "\n".join(split)
    stray = sorted({owner for owner, _ in tables if owner.split("/")[0] == "src" and owner not in SRC_TABLES})
    assert not stray, "settings tables beside their library's own:\n" + "\n".join(stray)


COMPONENTS = ROOT / "components"
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# Benches and fuzz targets exercise a component's internals on purpose; the
# library (src, python/src) and the components themselves do not.
LIBRARY_TOPS = ("src", "components", "python/src")


def component_names():
    """The libraries under components/: each component, and each room of a
    component split into rooms (components/<name>/<room>), by its path below
    components/."""
    names = []
    for p in sorted(COMPONENTS.iterdir()):
        if not (p / "CMakeLists.txt").is_file():
            continue
        rooms = [r for r in sorted(p.iterdir()) if (r / "CMakeLists.txt").is_file()]
        names += [f"{p.name}/{r.name}" for r in rooms] or [p.name]
        if rooms:
            names.append(p.name)
    return names


def library_of(rel: pathlib.PurePath) -> str:
    """The library below components/ that a path relative to the root sits in."""
    room = COMPONENTS / rel.parts[1] / rel.parts[2] if len(rel.parts) > 3 else None
    if room is not None and (room / "CMakeLists.txt").is_file():
        return "/".join(rel.parts[1:3])
    return rel.parts[1]


def library_sources():
    for top in LIBRARY_TOPS:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".cc", ".h"):
                yield path


def test_no_component_includes_another_components_private_headers():
    names = component_names()
    stray = []
    for path in library_sources():
        rel = path.relative_to(ROOT)
        own = library_of(rel) if rel.parts[0] == "components" else None
        for header in QUOTED_INCLUDE.findall(path.read_text(errors="replace")):
            if (path.parent / header).is_file():
                continue
            if any((COMPONENTS / name / "include" / header).is_file() for name in names):
                continue
            if own is not None and any((COMPONENTS / own / d / header).is_file() for d in ("src", "tests")):
                continue
            if own is None and (ROOT / "src" / header).is_file():
                continue
            owners = [name for name in names if name != own and (COMPONENTS / name / "src" / header).is_file()]
            if owners:
                stray.append(f"{rel.as_posix()}: \"{header}\" is private to {', '.join(owners)}")
    # Nor may a build file open another component's src folder to its targets.
    for cmake in sorted([*COMPONENTS.rglob("CMakeLists.txt"), *COMPONENTS.rglob("*.cmake"),
                         *(ROOT / "src").rglob("CMakeLists.txt"), *(ROOT / "python").rglob("CMakeLists.txt")]):
        rel = cmake.relative_to(ROOT)
        own = rel.parts[1] if rel.parts[0] == "components" else None
        for number, line in enumerate(cmake.read_text().splitlines(), 1):
            for name in re.findall(r"(?:components/|\.\./)([\w-]+)/src\b", line.split("#", 1)[0]):
                if name != own:
                    stray.append(f"{rel.as_posix()}:{number}: {line.strip()}")
    assert not stray, "private headers reached from outside their component:\n" + "\n".join(stray)


# The value types below every engine live in components/base; the lexer
# neither defines nor forwards them.
BASE_TYPES = re.compile(r"\blexer::(BitSet|BitIter|U8Set|U8SetIter|RecordWriter|RecordReader|record_max_depth|u128)\b"
                        r"|\blexer::json::(Value|parse|parse_located|location|invalid_type|unsigned_integer)\b")
FORWARD = re.compile(r"\busing\s+(quenlor::)?base::|=\s*(quenlor::)?base::|\bnamespace\s+\w+\s*=\s*(quenlor::)?base\b")


def test_base_value_types_are_not_reached_through_the_lexer():
    stray = []
    for top in (*LIBRARY_TOPS, "bench", "fuzz"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in (".cc", ".h"):
                continue
            rel = path.relative_to(ROOT).as_posix()
            public_lexer = rel.startswith("components/lexer/include/")
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                code = line.split("//", 1)[0]
                if BASE_TYPES.search(code) or (public_lexer and FORWARD.search(code)):
                    stray.append(f"{rel}:{number}: {line.strip()}")
    lexer_headers = COMPONENTS / "lexer" / "include" / "quenlor" / "lexer"
    for header in ("bitset.h", "u8set.h", "record.h", "record_depth.h", "json_value.h"):
        for path in sorted(lexer_headers.rglob(header)):
            stray.append(f"{path.relative_to(ROOT).as_posix()} exists beside quenlor/base/{header}")
    assert not stray, "base value types reached through the lexer:\n" + "\n".join(stray)


# ---- Settings travel as values.

NAME_PARAM = r"(?:const\s+char\s*\*|std::string_view|const\s+std::string\s*&)\s*(\w+)"
DEFINITION = re.compile(r"\b(\w+)\s*\(\s*" + NAME_PARAM + r"[^;{)]*\)\s*(?:const\s*)?\{")
LOOP = re.compile(r"\b(for|while)\s*\(")
KEYWORDS = {"if", "for", "while", "return", "switch", "sizeof", "catch"}
# The environment reads proper, which take a variable's name.
ENV_READS = (r"env::(?:get|value|present|one_of|truthy|falsy_off|zero_false_off|exact_true|read_strict_switch|"
             r"strict_switch|number|nonzero_number)")


def code_of(path):
    """The text without comments and string literals (kept as "")."""
    text = path.read_text(errors="replace")
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', lambda m: '""' if m.group(0)[0] == '"' else " ",
                  text, flags=re.S)


def matching(text, at, open_char, close_char):
    """The index past the bracket that closes the one at `at`."""
    depth = 0
    for i in range(at, len(text)):
        if text[i] == open_char:
            depth += 1
        elif text[i] == close_char:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def name_taking_readers():
    """Functions that hand a parameter holding a variable's name to the
    environment reader, directly or through another such function."""
    bodies = []
    for path in sources():
        if path.relative_to(ROOT).as_posix() in READER_HOME:
            continue
        text = code_of(path)
        for m in DEFINITION.finditer(text):
            if m.group(1) not in KEYWORDS:
                bodies.append((m.group(1), m.group(2), text[m.end() - 1:matching(text, m.end() - 1, "{", "}")]))
    readers = set()
    while True:
        called = r"\b(?:" + "|".join([ENV_READS, *sorted(readers)]) + r")\s*\(\s*"
        found = {name for name, param, body in bodies if re.search(called + re.escape(param) + r"\b", body)}
        if found <= readers:
            return readers
        readers |= found


def test_no_header_declares_a_settings_reader_that_takes_a_variable_name():
    readers = name_taking_readers()
    assert {"env_flag_enabled", "enabled", "l2p_env_enabled"} <= readers, sorted(readers)
    stray = []
    for path in sources():
        rel = path.relative_to(ROOT).as_posix()
        if path.suffix != ".h" or rel in READER_HOME:
            continue
        for m in re.finditer(r"\b(\w+)\s*\(\s*" + NAME_PARAM, code_of(path)):
            if m.group(1) in readers:
                stray.append(f"{rel}: {m.group(1)}")
    assert not stray, "settings readers taking a variable's name in headers:\n" + "\n".join(stray)


# The kernel files, by folder: the runtime's mask and commit kernels, and
# the compile's builders (terminal DWAs, parser DWAs and their templates, the
# finite-automata constructions). Each reads its settings, or takes them,
# before its loops; a pool's parallel_for counts as a loop.
KERNEL_FOLDERS = ("src/runtime/dynamic_mask", "src/runtime/static_mask", "src/runtime/commit",
                  "components/terminal-dwa", "components/parser-dwa/src", "components/finite-automata/src")
PARALLEL_LOOP = re.compile(r"\bparallel_(?:for|for_each|reduce|deterministic_reduce)\s*\(")
DO_LOOP = re.compile(r"\bdo\s*\{")
# A value's fill: Settings::read(), a table's from_env() or its once-per-process once().
VALUE_FILL = r"\b\w+::(?:read\w*|from_env\w*|once)\s*\("


def settings_entries():
    """The functions the settings tables declare (their value's read() aside,
    which VALUE_FILL finds qualified)."""
    tables = set(VALUE_TABLES.values())
    names = set()
    for path in sources():
        if path.name == "switches.h" or path.relative_to(ROOT).as_posix() in tables:
            names |= set(re.findall(r"^[\w:<>,\s*&]*?\b(\w+)\s*\([^;{]*\)\s*;", code_of(path), re.M))
    return names - KEYWORDS - {"read"}


def named_lambda_span(text, name, before):
    """The last `auto name = [...](...) {...}` defined before `before`, from
    its name to the end of its body; None when there is none."""
    found = None
    for m in re.finditer(r"\bauto\s*&{0,2}\s*" + re.escape(name) + r"\s*=\s*\[", text[:before]):
        found = m
    if found is None:
        return None
    at = matching(text, found.end() - 1, "[", "]")
    rest = text[at:].lstrip()
    if rest.startswith("("):
        at = matching(text, len(text) - len(rest), "(", ")")
    brace = text.find("{", at)
    return (found.start(), matching(text, brace, "{", "}")) if brace >= 0 else None


def loop_spans(text):
    """Each loop of the text, from its keyword to the end of its body (a
    parallel_for to the end of its call, its body the lambda inside, or the
    named lambda it is handed)."""
    for loop in PARALLEL_LOOP.finditer(text):
        end = matching(text, text.index("(", loop.start()), "(", ")")
        yield loop.start(), end
        for name in set(re.findall(r"(?<![\w.:>])([A-Za-z_]\w*)\s*[,)]", text[loop.start():end])):
            if (span := named_lambda_span(text, name, loop.start())) is not None:
                yield span
    for loop in DO_LOOP.finditer(text):
        yield loop.start(), matching(text, text.index("{", loop.start()), "{", "}")
    for loop in LOOP.finditer(text):
        head_end = matching(text, text.index("(", loop.start()), "(", ")")
        rest = text[head_end:].lstrip()
        start = len(text) - len(rest)
        # A body without braces ends at its statement's ";", or with the
        # braces of a statement it holds (an if or an inner loop).
        semicolon, brace = text.find(";", start), text.find("{", start)
        if rest.startswith("{") or 0 <= brace < semicolon:
            end = matching(text, brace, "{", "}")  # at `start` when the body is braced
        else:
            end = semicolon + 1
        yield loop.start(), end


def code_in(folders):
    """(path relative to the root, code without comments) of the sources
    below `folders`, their tests left out."""
    for folder in folders:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".cc", ".h") and "tests" not in path.relative_to(ROOT).parts:
                yield path.relative_to(ROOT).as_posix(), code_of(path)


def kernel_loop_reads(files):
    """(file:line: call) of each reader call inside a loop body of `files`,
    pairs of (path, code without comments)."""
    entries = settings_entries()
    assert {"direct_flat_mask_trie_rule", "determinize_max_states", "profile_l2p_timing"} <= entries, sorted(entries)
    call = re.compile(r"(?<![\w.>:])(?:\w+::)*(?:env::\w+|getenv|" + "|".join(sorted(entries)) + r")\s*\(|"
                      + VALUE_FILL)
    found = []
    for rel, text in files:
        if rel.rsplit("/", 1)[-1].startswith("switches"):
            continue
        for start, end in loop_spans(text):
            for m in call.finditer(text, start, end):
                found.append(f"{rel}:{text.count(chr(10), 0, m.start()) + 1}: {m.group(0).rstrip('(').strip()}")
    return found


def test_a_planted_loop_read_is_caught():
    planted = """
    void build(const Settings& settings, std::span<const Item> items) {
      for (const Item& item : items) {
        if (Settings::read().profile) note(item);
      }
      tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) { step(items[i], env::present("X")); });
      while (more()) advance(settings);
      do { finite_automata::determinize_max_states(); } while (more());
      for (int k = 0; k < 3; ++k) if (k) { step(env::number("Y", 1)); }
      tbb::parallel_reduce(range, 0, [&](auto r, int v) { return v + Settings::read().n; }, plus);
    }"""
    at = "components/parser-dwa/src/planted.cc:"
    assert sorted(kernel_loop_reads([("components/parser-dwa/src/planted.cc", planted)])) == [
        at + "10: Settings::read", at + "4: Settings::read", at + "6: env::present",
        at + "8: finite_automata::determinize_max_states", at + "9: env::number"]
    # A pool handed a lambda by name runs that lambda's body per item; a
    # lambda of the same name defined after the call, or one not handed to
    # the pool, is no loop body.
    named = """
    void build(std::span<const Item> items) {
      auto once = [&] { return Settings::read(); };
      const auto body = [&](std::size_t i) {
        step(items[i], Settings::read().n);
      };
      compile_pool().parallel_for(std::size_t{0}, items.size(), body);
      auto later = [&](std::size_t) {};
      tbb::parallel_for(std::size_t{0}, items.size(), later);
      auto later = [&](std::size_t) { env::present("Z"); };
    }"""
    assert kernel_loop_reads([("components/parser-dwa/src/named.cc", named)]) == [
        "components/parser-dwa/src/named.cc:5: Settings::read"]


def test_no_kernel_loop_calls_a_settings_reader():
    missing = [folder for folder in KERNEL_FOLDERS if not (ROOT / folder).is_dir()]
    assert not missing, f"kernel folders moved; name them again: {missing}"
    stray = kernel_loop_reads(code_in(KERNEL_FOLDERS))
    assert not stray, "settings readers called inside kernel loops:\n" + "\n".join(sorted(set(stray)))


# Components whose table is a value: the table header declares the value
# (a struct with its static read()) and no reader of its own, but the public
# readers named here, which other components call; the component's code
# reads the environment only through its table, takes the value where an
# entry starts and reads none inside a loop body: a loop runs below an entry,
# which reads once and passes the value down.
VALUE_TABLES = {
    "components/artifact": "components/artifact/include/quenlor/artifact/settings.h",
    "components/base": "components/base/src/switches.h",
    "components/compile-context": "components/compile-context/src/switches.h",
    "components/dwa-merge": "components/dwa-merge/include/quenlor/dwa_merge/settings.h",
    "components/finite-automata": "components/finite-automata/include/quenlor/finite_automata/switches.h",
    "components/grammar": "components/grammar/src/grammar/switches.h",
    "components/json-schema": "components/json-schema/src/json_schema/entry/switches.h",
    "components/vocab": "components/vocab/src/switches.h",
    "components/weight": "components/weight/src/switches.h",
    "components/weighted-automata": "components/weighted-automata/src/automata/switches.h",
    "components/parser-dwa": "components/parser-dwa/include/quenlor/parser_dwa/switches.h",
    "components/terminal-dwa/interchange":
        "components/terminal-dwa/interchange/include/quenlor/terminal_dwa/terminal_interchange/switches.h",
    "components/terminal-dwa/equivalence":
        "components/terminal-dwa/equivalence/include/quenlor/terminal_dwa/state_equivalence/switches.h",
    "components/terminal-dwa/partitions":
        "components/terminal-dwa/partitions/include/quenlor/terminal_dwa/partitions/switches.h",
    "components/terminal-dwa/l2p":
        "components/terminal-dwa/l2p/include/quenlor/terminal_dwa/l2p_settings.h",
    "components/terminal-dwa/l1": "components/terminal-dwa/l1/include/quenlor/terminal_dwa/l1_settings.h",
    "components/terminal-dwa/core": "components/terminal-dwa/core/include/quenlor/terminal_dwa/settings.h",
    "components/glr": "components/glr/include/quenlor/glr/settings.h",
    "components/lexer": "components/lexer/include/quenlor/lexer/settings.h",
}
# Readers a value table still declares for callers outside its component,
# each reading the whole value; this list only shrinks.
TABLE_READERS_ALLOWED = {
    # The terminal-DWA core's readers that the partitions, L1, L2P,
    # equivalence and interchange rooms (and src/compiler) call from code that
    # holds no core value; each reads only its own variable, by the rule the
    # table keeps, so per-partition callers pay one variable. The structural
    # cell switch steers every token of the process-wide partition set and is
    # kept for the process with it.
    "components/terminal-dwa/core/include/quenlor/terminal_dwa/settings.h": {
        "structural_boundary_lexical_partition_enabled",
        "skip_max_length_for_partition", "skip_l1_max_length_for_partition", "fast_projected_l1_id_map_max_tsids",
        "classify_profile_enabled", "profile_l2p_timing"},
    "components/finite-automata/include/quenlor/finite_automata/switches.h": {"determinize_max_states"},
    "components/parser-dwa/include/quenlor/parser_dwa/switches.h": {"commit_template_dfas_enabled",
                                                                    "macro_parallelism_disabled"},
    # The parser step's value, kept for the process: the step's callers hold
    # only a table and a graph, no state that could carry it.
    "components/glr/include/quenlor/glr/settings.h": {"step_settings"},
    # Once per process or per use, deep in pattern compiles, value tests,
    # literal lowering and definition loading that no import value reaches
    # yet; the compatibility mode is each thread's, decided on its first
    # question. This list only shrinks.
    "components/json-schema/src/json_schema/entry/switches.h": {
        "json_pattern_singletons_enabled", "pattern_anchor_max_nodes",
        "max_value_test_depth", "split_literal_terminals_setting", "parallel_definitions_enabled",
        "llguidance_compat_setting", "max_nfa_states"},
}
# A reader is a function of no argument: one with arguments is a rule on a
# value the caller read.
FREE_READER = re.compile(r"^[\w:<>,\s*&]*?\b(\w+)\s*\(\s*\)\s*;", re.M)
VALUE_TYPE = re.compile(r"(?<!enum )\b(?:struct|class)\s+\w+\b[^;{]*\{.*?\n\};", re.S)
VALUE_READ = re.compile(r"\b\w+::read\s*\(\s*\)")
ENV_CALL = re.compile(r"(?<![\w.>])(?:" + ENV_READS + r"|(?:std::)?getenv)\s*\(")


def test_value_tables_declare_no_readers_and_are_read_outside_loops():
    stray = []
    for component, table in VALUE_TABLES.items():
        text = code_of(ROOT / table)
        if not re.search(r"\bstatic\s+\w+\s+read\s*\(\s*\)\s*;", text):
            stray.append(f"{table}: no value with its read()")
        for name in set(FREE_READER.findall(VALUE_TYPE.sub("", text))) - KEYWORDS - TABLE_READERS_ALLOWED.get(table, set()):
            stray.append(f"{table}: reader {name} beside the value")
        for rel, code in code_in([component]):
            if rel.rsplit("/", 1)[-1].startswith("switches"):
                continue
            for m in ENV_CALL.finditer(code):
                stray.append(f"{rel}:{code.count(chr(10), 0, m.start()) + 1}: {m.group(0)} outside the table")
            for start, end in loop_spans(code):
                for m in VALUE_READ.finditer(code, start, end):
                    stray.append(f"{rel}:{code.count(chr(10), 0, m.start()) + 1}: {m.group(0)} in a loop")
    assert not stray, "settings tables that are not values, or values read in loops:\n" + "\n".join(sorted(set(stray)))


# The terminal-DWA rooms' values, each read only where the room is entered
# (the files named); code below takes the value.
TERMINAL_DWA_SETTINGS_ENTRIES = {
    # A flat table, a view, the shared byte classes, a synthetic plan, a
    # schedule and the process-wide partition set's first build each read the
    # core's value where they start.
    "CoreSettings": {
        "components/terminal-dwa/core/src/flat_transition_cache.cc",
        "components/terminal-dwa/core/src/bounded_analysis_view.cc",
        "components/terminal-dwa/core/src/relevant_powerset.cc",
        "components/terminal-dwa/core/src/tokenizer_view.cc",
        "components/terminal-dwa/core/src/classify_bytesets.cc",
        "components/terminal-dwa/core/src/synthetic_plan.cc",
        "components/terminal-dwa/core/src/schedule.cc",
        "components/terminal-dwa/core/src/char_type.cc",
    },
    "InterchangeSettings": {
        "components/terminal-dwa/interchange/src/terminal_interchange/discovery_context.cc",
        "components/terminal-dwa/interchange/src/terminal_interchange/tokenizer_outputs.cc",
    },
    "VocabEquivalenceSettings": {
        "components/terminal-dwa/equivalence/src/vocab_equivalence/driver.cc",
        "components/terminal-dwa/equivalence/src/vocab_equivalence/common_atom_preclasses.cc",
    },
    # Each pass, resolution and classification other rooms call reads at its
    # top: they are the room's entries.
    "StateEquivalenceSettings": {
        "components/terminal-dwa/equivalence/src/state_equivalence/kbounded.cc",
        "components/terminal-dwa/equivalence/src/state_equivalence/nfa.cc",
        "components/terminal-dwa/equivalence/src/state_equivalence/pipeline.cc",
        "components/terminal-dwa/equivalence/src/state_equivalence/restricted_observation.cc",
        "components/terminal-dwa/equivalence/src/equivalence_analysis/token_based_states.cc",
        "components/terminal-dwa/equivalence/src/equivalence_analysis/shared.cc",
        "components/terminal-dwa/equivalence/src/vocab_exact_certification.cc",
    },
    # The partition build, the family driver and the per-partition
    # equivalence read the build's value, and the static compile's entry
    # once for its flat table, classification and family build; the scoped
    # boundary build, the identity refinement, the partition-local tokenizer
    # entries and the few entries src/compiler calls on their own read the
    # room's value.
    "PartitionBuildSettings": {
        "src/compiler/static_compile/static_compile.cc",
        "components/terminal-dwa/partitions/src/partition_build.cc",
        "components/terminal-dwa/partitions/src/family_driver.cc",
        "components/terminal-dwa/partitions/src/partition_vocab_equivalence.cc",
    },
    "PartitionSettings": {
        "components/terminal-dwa/partitions/src/scope/scoped_boundary_build.cc",
        "components/terminal-dwa/partitions/src/identity_refinement.cc",
        "components/terminal-dwa/partitions/src/partition_local_tokenizers.cc",
        "components/terminal-dwa/partitions/src/global_max_length.cc",
        "components/terminal-dwa/partitions/src/regular_partition.cc",
        "components/terminal-dwa/partitions/src/sub_vocabs.cc",
        "components/terminal-dwa/partitions/src/vocab_prepare.cc",
    },
    # The classification, preparation, routing, reference, analysis,
    # interchange and cost-cut entries read at their tops; their
    # settings-taking overloads are what the room calls inside.
    "L2pSettings": {
        "components/terminal-dwa/l2p/src/terminal_paths.cc",
        "components/terminal-dwa/l2p/src/candidate_dfa.cc",
        "components/terminal-dwa/l2p/src/classify_vocab.cc",
        "components/terminal-dwa/l2p/src/l2p_routing.cc",
        "components/terminal-dwa/l2p/src/global_token_position.cc",
        "components/terminal-dwa/l2p/src/boundary_token_classes.cc",
        "components/terminal-dwa/l2p/src/l2p_reference.cc",
        "components/terminal-dwa/l2p/src/l2p_interchange.cc",
        "components/terminal-dwa/l2p/src/l2p_cost_partition.cc",
        "components/terminal-dwa/l2p/src/equivalence_analysis/combined.cc",
        "components/terminal-dwa/l2p/src/equivalence_analysis/first_byte_factor.cc",
    },
    # The L1 entry, the vocabulary-only road, and a vocabulary's finite
    # projection and identity order read at their tops; the room calls their
    # settings-taking overloads inside.
    "L1Settings": {
        "components/terminal-dwa/l1/src/l1_builder.cc",
        "components/terminal-dwa/l1/src/l1_residual.cc",
        "components/terminal-dwa/l1/src/l1_finite.cc",
        "components/terminal-dwa/l1/src/l1_identity_order.cc",
    },
}


def test_terminal_dwa_settings_are_read_only_where_a_room_is_entered():
    read = re.compile(r"\b(" + "|".join(TERMINAL_DWA_SETTINGS_ENTRIES) + r")::(?:read|from_env)\s*\(")
    stray = []
    for rel, code in code_in(["components", "src"]):
        if rel.rsplit("/", 1)[-1].startswith("switches"):
            continue
        for m in read.finditer(code):
            if rel not in TERMINAL_DWA_SETTINGS_ENTRIES[m.group(1)]:
                stray.append(f"{rel}:{code.count(chr(10), 0, m.start()) + 1}: {m.group(0)}")
    assert not stray, "terminal-DWA settings read below their rooms' entries:\n" + "\n".join(stray)


# The core's own code takes its value; the readers its table keeps for other
# rooms are called inside the core only where named (the structural cell
# switch, asked per token by the process-wide partition set). The L1 and
# partitions rooms take them into their own values, in their tables.
CORE_TABLE = "components/terminal-dwa/core/include/quenlor/terminal_dwa/settings.h"
CORE_READER_ROOMS = ["components/terminal-dwa/core", "components/terminal-dwa/l1", "components/terminal-dwa/partitions"]
CORE_READER_CALLS_ALLOWED = {
    "components/terminal-dwa/core/src/char_type.cc": {"structural_boundary_lexical_partition_enabled"},
    "components/terminal-dwa/partitions/src/regular_partition.cc": {"structural_boundary_lexical_partition_enabled"},
}


def test_terminal_dwa_core_reads_its_value_not_the_readers_it_keeps_for_other_rooms():
    call = re.compile(r"(?<![\w.>:])(" + "|".join(sorted(TABLE_READERS_ALLOWED[CORE_TABLE])) + r")\s*\(")
    stray = []
    for rel, code in code_in(CORE_READER_ROOMS):
        if rel == CORE_TABLE or rel.rsplit("/", 1)[-1].startswith("switches"):
            continue
        for m in call.finditer(code):
            if m.group(1) not in CORE_READER_CALLS_ALLOWED.get(rel, ()):
                stray.append(f"{rel}:{code.count(chr(10), 0, m.start()) + 1}: {m.group(1)}")
    assert not stray, "core, L1 or partitions code calling the core readers kept for other rooms:\n" + "\n".join(stray)


# The compile pipeline's settings values (src/compiler/switches.h) are read
# where a compile, an installation, a boundary request, a dynamic compile, a
# bounded template's import or a vocabulary partition starts; code below
# those entries takes the value. This list only shrinks.
COMPILER_SETTINGS_READ = re.compile(
    r"\b(?:Settings|StaticCompileSettings|PossibleMatchesSettings|BoundarySettings|MinimizeSwitches|ClassedSwitches"
    r"|TransformSettings|VocabPartitionSettings|TokenizerSettings|DynamicCompileSettings)::read\s*\(")
COMPILER_SETTINGS_ENTRIES = {
    "src/composition.cc",
    "src/template_parser/static_compile/compile.cc",
    "src/compiler/static_compile/static_compile.cc",
    "src/compiler/dynamic_compile/dynamic_compile.cc",
    "src/compiler/import/partition_import.cc",
    "src/compiler/vocab_partition/vocab_partition.cc",
    "src/compiler/composition/template_boundary_install.cc",
    "src/compiler/boundary/candidates/summary.cc",
    "src/compiler/boundary/candidates/composition.cc",
    "src/compiler/boundary/candidates/exact_trigger.cc",
    "src/template_parser/program.cc",
}
# Folders that run only below a compile entry: they call no reader of the
# compile pipeline's table at all.
COMPILER_VALUE_FOLDERS = ("src/compiler/possible_matches", "src/compiler/boundary/walk",
                          "src/compiler/boundary/crossing", "src/compiler/boundary/completion",
                          "src/compiler/grammar", "src/compiler/tokenizer", "src/compiler/dynamic_compile")
# Entries, and files below an entry in folders that still hold readers
# elsewhere, that take every switch from the values.
COMPILER_VALUE_FILES = ("src/compiler/vocab_partition/vocab_partition.cc",
                        "src/compiler/vocab_partition/vocab_partition_services.cc",
                        "src/compiler/vocab_partition/direct_mask_tokenizer.cc",
                        "src/compiler/dynamic_compile/dynamic_compile.cc")


def test_compiler_settings_are_read_only_at_compile_entries():
    stray = []
    for path in sources():
        rel = path.relative_to(ROOT).as_posix()
        if not rel.startswith("src/") or rel.startswith("src/runtime/") or rel == "src/compiler/switches.cc":
            continue
        for m in COMPILER_SETTINGS_READ.finditer(code_of(path)):
            if rel not in COMPILER_SETTINGS_ENTRIES:
                stray.append(f"{rel}: {m.group(0)}")
    assert not stray, "compiler settings read below the compile entries:\n" + "\n".join(stray)


def test_code_below_the_compile_entries_calls_no_compiler_reader():
    text = code_of(ROOT / "src/compiler/switches.h")
    readers = set(re.findall(r"^[\w:<>,\s*&]*?\b(\w+)\s*\([^;{]*\)\s*;", text, re.M)) - KEYWORDS - {"read"}
    readers -= {"format_text", "format_compile_profile_summary"}  # formatters, not readers
    assert "profile_compile_summary" in readers, sorted(readers)
    call = re.compile(r"(?<![\w.>])(?:compiler::)?(" + "|".join(sorted(readers)) + r")\s*\(")
    stray = []
    files = [(rel, code_of(ROOT / rel)) for rel in COMPILER_VALUE_FILES]
    for rel, code in [*code_in(COMPILER_VALUE_FOLDERS), *files]:
        for m in call.finditer(code):
            stray.append(f"{rel}:{code.count(chr(10), 0, m.start()) + 1}: {m.group(1)}")
        if rel in COMPILER_VALUE_FILES:
            continue
        for m in COMPILER_SETTINGS_READ.finditer(code):
            stray.append(f"{rel}: {m.group(0)}")
    assert not stray, "compiler readers called below the compile entries:\n" + "\n".join(stray)


# The GLR component's values are read where a table build, a normalization,
# a null-production inlining, a stored table's reading or a lookahead
# factoring starts, and code below those entries takes the value. Its table
# defines no reader of no argument but the ones public headers still
# declare (most kept for the process) and the step's value; this list only
# shrinks.
GLR_VALUE_READ = re.compile(r"\b(?:Settings|StoredTableSettings|LookaheadFactorSettings|StepSettings)::read\s*\(")
GLR_SETTINGS_ENTRIES = {
    "components/glr/src/glr/table/build/dispatch.cc": 1,
    "components/glr/src/glr/normalization/normalizer.cc": 1,
    "components/glr/src/glr/analysis/null_inlining.cc": 1,
    "components/glr/src/glr/table/compact_read.cc": 2,
    "components/glr/src/glr/parser/lookahead_factor.cc": 2,
}
GLR_PUBLIC_READERS = {"advance_assertion_flags", "assert_row_presence_exact_enabled",
                       "nondet_wave_specializations_enabled", "provider_reduction_prefix_enabled",
                       "provider_resume_reductions_enabled", "provider_light_start_enabled", "gss_max_operation_steps",
                       "gss_max_stack_depth", "partial_segment_pop_enabled", "max_accumulator_alternatives",
                       "advance_trace_enabled", "normalize_limits", "default_action_rows_enabled",
                       "step_settings"}


def test_glr_settings_are_read_only_at_its_entries():
    defined = set(re.findall(r"^[\w:<>,\s*&]*?\b(\w+)\s*\(\s*\)\s*\{",
                             code_of(ROOT / "components/glr/src/glr/switches.cc"), re.M)) - KEYWORDS - {"read"}
    assert defined - GLR_PUBLIC_READERS == set(), sorted(defined - GLR_PUBLIC_READERS)
    assert "step_settings" in defined, sorted(defined)
    stray = []
    for rel, code in code_in(["components/glr"]):
        if rel.rsplit("/", 1)[-1].startswith("switches"):
            continue
        reads = len(GLR_VALUE_READ.findall(code))
        if reads != GLR_SETTINGS_ENTRIES.get(rel, 0):
            stray.append(f"{rel}: {reads} value reads, {GLR_SETTINGS_ENTRIES.get(rel, 0)} expected")
    assert not stray, "GLR settings read below its entries:\n" + "\n".join(sorted(stray))


# The mask route's folders of the runtime take their switches from the
# values the runtime table declares (a request's, a fill's, a plan's, the
# static engine's once-per-process value), read where a request, a fill or
# a rebuild starts; they call no free reader of runtime/switches.h, but for
# the calls listed here, which still read at their use (the state's own
# entries outside the mask route, each read once per call). This list only
# shrinks.
MASK_ROUTE_FOLDERS = ("src/runtime/dynamic_mask", "src/runtime/static_mask", "src/runtime/constraint",
                      "src/runtime/token_space", "src/runtime/state", "src/runtime/artifact")
MASK_ROUTE_READS_ALLOWED = {
    "src/runtime/constraint/constraint.cc: dynamic_template_dfa_requested",
}


def runtime_free_readers():
    """The functions of runtime/switches.h that read the environment by
    themselves: no argument, or only the state's generation."""
    text = re.sub(r"(?<!enum )\b(?:struct|class)\s+\w+\b[^;{]*\{.*?\n\};", "", code_of(ROOT / "src/runtime/switches.h"),
                  flags=re.S)
    names = set(re.findall(r"^[\w:<>,\s*&]*?\b(\w+)\s*\(\s*(?:std::uint64_t\s+\w+)?\s*\)\s*;", text, re.M))
    return names - KEYWORDS


def test_mask_route_calls_no_free_runtime_reader():
    readers = runtime_free_readers()
    assert {"compile_profile_enabled", "strict_static_trap_dynamic"} <= readers, sorted(readers)
    # The result cache and profile switches are read with the request's
    # other values, never once per process beside them.
    assert not {"dynamic_mask_cache_enabled", "dynamic_mask_profile_enabled"} & readers, sorted(readers)
    assert "read" not in readers and "dense_hot_lane_disabled_now" not in readers, sorted(readers)
    call = re.compile(r"(?<![\w.>:])(?:runtime::|static_mask::)?(" + "|".join(sorted(readers)) + r")\s*\(")
    found = set()
    for rel, code in code_in(MASK_ROUTE_FOLDERS):
        found |= {f"{rel}: {m.group(1)}" for m in call.finditer(code)}
    stray = sorted(found - MASK_ROUTE_READS_ALLOWED)
    assert not stray, "free runtime readers called on the mask route:\n" + "\n".join(stray)
    gone = sorted(MASK_ROUTE_READS_ALLOWED - found)
    assert not gone, "calls no longer made; take them off MASK_ROUTE_READS_ALLOWED:\n" + "\n".join(gone)
