"""The dense walk over lazy unions against the configuration kernel and the
brute-force reference, the road it takes and its phase lines, two threads
sharing one constraint, guarded roots walked alone, the finite-exclusion
master, the masks under the kernels' switches, and a refused lexeme's walk
ending at its first byte."""

import itertools
import json
import os
import random
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from quenlor import Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

SWITCH = "QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK"
# Besides the short pieces, text that quoted strings, comments and blank
# runs swallow whole, so walks start from master rows.
PIECES = [b"a", b"b", b"ab", b"ba", b"1", b"12", b" ", b"a1", b"(", b")", b"((", b"a(", b"1)", b"bb", b"aab",
          b'"', b'"a', b'a"', b"\\", b'\\"', b"a b", b"ab(1", b"#", b"#a", b"\n", b"  ", b"\t", b" \t "]
END = len(PIECES)


def random_lark(rng):
    terminals = ["/[ab]+/", "/[0-9]+/", "/a[0-9]*/", '"ab"', '"b"', '"("', '")"',
                 r'/"([^"\\\n]|\\.)*"/', r"/#[^\n]*\n/", r"/[ \t]+/"]
    names = [f"T{i}" for i in range(len(terminals))]
    lines = [f"{n}: {t}" for n, t in zip(names, terminals)]

    def expr(depth):
        kind = rng.randrange(4 if depth < 3 else 1)
        if kind == 0:
            return rng.choice(names)
        if kind == 1:
            return expr(depth + 1) + " " + expr(depth + 1)
        if kind == 2:
            return "(" + expr(depth + 1) + " | " + expr(depth + 1) + ")"
        return "(" + expr(depth + 1) + ")" + rng.choice("*+?")

    rules = ["start: " + " | ".join(expr(0) for _ in range(rng.randint(1, 3))), "%ignore \" \""]
    return "\n".join(rules + lines) + "\n"


def mask_set(state, words):
    state.fill_mask(words)
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    return set(np.flatnonzero(bits).tolist())


# Pieces that open a quoted string or a comment: taken half the time they
# are allowed, so many masks are asked from inside one.
OPENERS = {PIECES.index(p) for p in (b'"', b'"a', b"#", b"#a")}


def next_token(rng, allowed):
    choices = sorted(allowed - {END})
    if not choices:
        return None
    openers = [t for t in choices if t in OPENERS]
    return rng.choice(openers if openers and rng.random() < 0.5 else choices)


def compare_roads(monkeypatch, vocab, source, rng, steps):
    # One constraint per road, so no result cache mixes the two.
    dense = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
    config = Grammar.from_lark(source).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
    words = np.zeros(dense.mask_len(), np.int32)
    # A state reads the switch where it starts.
    monkeypatch.delenv(SWITCH, raising=False)
    a = dense.start()
    monkeypatch.setenv(SWITCH, "")
    b = config.start()
    monkeypatch.delenv(SWITCH)
    for _ in range(steps):
        got = mask_set(a, words)
        want = mask_set(b, words)
        assert got == want == tokens_allowed_by_commit(a, range(END), [END]), source
        token = next_token(rng, got)
        if token is None:
            break
        a.commit_token(token)
        b.commit_token(token)


def test_masks_match_configuration_kernel_and_brute_force(monkeypatch):
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    rng = random.Random(26)
    for _ in range(25):
        compare_roads(monkeypatch, vocab, random_lark(rng), rng, 8)


def test_ignored_comments_match_configuration_kernel_and_brute_force(monkeypatch):
    # Inside an ignored comment and just after it the walk has two roots on
    # one parser node, and the ignore terminal proves the master row.
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    source = ('start: (X | N | "(" start ")")+\nX: /[ab]+/\nN: /[0-9]+/\nC: /#[^\\n]*/\n'
              '%ignore C\n%ignore /[ \\t\\n]+/\n')
    rng = random.Random(7)
    for _ in range(6):
        compare_roads(monkeypatch, vocab, source, rng, 12)


# The masks of the random grammars' walks, one line per mask, in a child
# process whose environment holds the switches (each compile and each
# state's start reads them) and whose stderr brings back the profile lines.
REPLAY = textwrap.dedent(
    """
    import random, sys
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import test_dense_walk as t
    from quenlor import Grammar, Optimization, Vocab
    vocab = Vocab.from_id_to_bytes(dict(enumerate(t.PIECES)))
    rng = random.Random(26)
    for _ in range(25):
        c = Grammar.from_lark(t.random_lark(rng)).compile(vocab, end_tokens=[t.END], optimization=Optimization.FAST_BUILD)
        words = np.zeros(c.mask_len(), np.int32)
        s = c.start()
        for _ in range(8):
            got = t.mask_set(s, words)
            print(sorted(got))
            token = t.next_token(rng, got)
            if token is None:
                break
            s.commit_token(token)
    """
)

MASTER_SWITCHES = [
    {"QUENLOR_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER": ""},
    {"QUENLOR_DISABLE_GENERIC_MASTER_PROOF": ""},
    {"QUENLOR_DISABLE_SAFE_ENVELOPE_UPPER": ""},
    {"QUENLOR_DISABLE_GENERIC_MASTER_FIRST_BYTES": "", "QUENLOR_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER": ""},
    {"QUENLOR_DISABLE_VIRTUAL_RADIUS_FIRST": "", "QUENLOR_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER": ""},
    {"QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE": "0"},
    {"QUENLOR_EXPERIMENT_PREPARED_MASTER_PROVERS": "1", "QUENLOR_EXPERIMENT_PREPARED_SAFE_RADII": "1"},
    {SWITCH: ""},
]


def replay_random(extra):
    keep_out = (SWITCH, "QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "QUENLOR_LEXER_ADAPTIVE",
                "QUENLOR_DISABLE_DYNAMIC_MASK_CACHE")
    env = {k: v for k, v in os.environ.items() if k not in keep_out and "MASTER" not in k}
    # Every mask is walked: the result cache would answer repeats.
    env.update({"QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "", **extra})
    run = subprocess.run([sys.executable, "-c", REPLAY, os.path.dirname(__file__)], env=env, capture_output=True,
                         text=True, check=True)
    return run.stdout, run.stderr


def test_master_switches_keep_the_masks_and_masters_fire():
    gates = {"QUENLOR_PROFILE_DYNAMIC_MASK": "1", "QUENLOR_DIAG_CANDIDATE_GATES": "",
             "QUENLOR_DIAG_SAFE_ENVELOPE_UPPER": ""}
    masks, lines = replay_random(gates)
    # No tokenizer bounds its safe atoms yet: the envelope never holds.
    assert re.search(r"\[safe_envelope_upper\] generation=\d+ lower=(None|Some\(\d+\)) upper=None work=", lines)
    # Walks inside strings and comments start from master rows, decided by
    # the front door over the roots.
    assert len(re.findall(r"scalar_dispatch_precollapse_master\] eligible=true hit=true", lines)) >= 10
    assert "[candidate_gate_master]" in lines and "profitable=true" in lines
    for extra in MASTER_SWITCHES:
        got, err = replay_random({**gates, **extra})
        assert got == masks, extra
        if "QUENLOR_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER" in extra and len(extra) == 1:
            # No front-door decision: the one-root walks decide themselves.
            assert "hit=true" not in err
            assert re.search(r"\[candidate_gate\] generation=\d+ lexer=\d+ exact=Some\(\d+\) candidates=1 ", err)
            assert re.search(r"\[candidate_gate_master\] .* profitable=true", err)
        if "QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE" in extra:
            assert "profitable=true" not in err and "profitable=false" in err


JSON_PIECES = [b"{", b"}", b"[", b"]", b",", b":", b'"', b"true", b"null", b"1", b'"a', b"a", b" "]
JSON_LARK = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "grammars", "json.lark")

ROAD = textwrap.dedent(
    """
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    pieces = PIECES
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    grammar = open(sys.argv[1]).read()
    c = Grammar.from_lark(grammar).compile(vocab, end_tokens=[len(pieces)], optimization=Optimization.FAST_BUILD)
    s = c.start()
    words = np.zeros(c.mask_len(), np.int32)
    s.fill_mask(words)
    s.commit_bytes(sys.argv[2].encode())
    s.fill_mask(words)
    """
).replace("PIECES", repr(JSON_PIECES))


def road_stderr(extra, profile=True, commit=b'{"a', grammar=JSON_LARK):
    # The road under test needs the epsilon-root tokenizer, which a
    # determinizing source-state limit or the adaptive lexer would replace.
    keep_out = (SWITCH, "QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "QUENLOR_LEXER_ADAPTIVE",
                "QUENLOR_PROFILE_DYNAMIC_MASK")
    env = {k: v for k, v in os.environ.items() if k not in keep_out}
    # A primed compile would serve the start mask from the result cache.
    env.update({"QUENLOR_DISABLE_DYNAMIC_START_PRIMING": ""})
    env.update({"QUENLOR_PROFILE_DYNAMIC_MASK": "1"} if profile else {})
    env.update(extra)
    run = subprocess.run([sys.executable, "-c", "import sys\n" + ROAD, grammar, commit.decode()], env=env,
                         capture_output=True, text=True, check=True)
    return run.stderr


# A compile computes the start mask once, silently, so a state's first
# request is a result-cache hit; the switch leaves it to that request.
PRIMED = textwrap.dedent(
    """
    import sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    pieces = PIECES
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    c = Grammar.from_lark(open(sys.argv[1]).read()).compile(vocab, end_tokens=[len(pieces)],
                                                            optimization=Optimization.FAST_BUILD)
    sys.stderr.write("[compiled]\\n")
    sys.stderr.flush()
    words = np.zeros(c.mask_len(), np.int32)
    c.start().fill_mask(words)
    print(words.tolist())
    """
).replace("PIECES", repr(JSON_PIECES))


def test_compile_primes_the_start_mask_unless_switched_off():
    keep_out = ("QUENLOR_DISABLE_DYNAMIC_START_PRIMING", "QUENLOR_DISABLE_DYNAMIC_MASK_CACHE")
    base = {k: v for k, v in os.environ.items() if k not in keep_out}
    base["QUENLOR_PROFILE_DYNAMIC_MASK"] = "1"
    runs = {}
    for primed in (True, False):
        env = dict(base) if primed else {**base, "QUENLOR_DISABLE_DYNAMIC_START_PRIMING": ""}
        run = subprocess.run([sys.executable, "-c", PRIMED, JSON_LARK], env=env, capture_output=True, text=True,
                             check=True)
        compiling, first = run.stderr.split("[compiled]\n")
        # The priming request prints nothing, though the profile is on.
        assert "[dynamic_mask]" not in compiling and "full_walk_volume" not in compiling, compiling
        expected = "cache_hit=true" if primed else "full_walk=true"
        assert f"[quenlor/profile][dynamic_mask] generation=0 {expected}" in first, first
        runs[primed] = run.stdout
    assert runs[True] == runs[False]


def test_json_takes_the_lazy_walk_unless_switched_off():
    default = road_stderr({})
    assert "[quenlor/profile][dynamic_mask_config]" in default and "epsilon=true" in default
    assert "[quenlor/profile][scalar_dispatch] cache=lazy_walk_success" in default
    # Inside the string the walk starts from a master row.
    assert re.search(r"\[scalar_dispatch_precollapse_master\] eligible=true hit=true elapsed_ms=\d+\.\d{3}\n", default)
    assert "[quenlor/profile][scalar_dispatch]" not in road_stderr({SWITCH: ""})


def test_two_roots_inside_a_line_comment_start_from_the_master_row():
    c_like = os.path.join(os.path.dirname(JSON_LARK), "c_like.lark")
    lines = road_stderr({}, commit=b"int x = 1 // a", grammar=c_like)
    assert "[precollapse_master_entry] roots=2 pending_guard=false" in lines, lines
    assert re.search(r"\[precollapse_master_proof\] slice=0 source=\d+ terminal=\d+ proof=", lines), lines
    assert "[scalar_dispatch_precollapse_master] eligible=true hit=true" in lines, lines


def test_kernel_phase_lines_follow_the_selected_generation():
    # The road walks generations 0 and 1; only the selected one prints its
    # phases, and only from the dense walk.
    gen = "QUENLOR_PROFILE_DYNAMIC_KERNEL_GENERATION"
    walked = r"\[dynamic_mask\] generation=(\d+) full_walk=true"
    phases = r"\[quenlor/profile\]\[dynamic_kernel_phases\] generation=(\d+) setup_us="
    for extra, printed in [({gen: "1"}, ["1"]), ({gen: "0"}, ["0"]), ({gen: "1", SWITCH: ""}, [])]:
        lines = road_stderr(extra)
        assert re.findall(walked, lines) == ["0", "1"], extra
        assert re.findall(phases, lines) == printed, extra
    # The selected walk's phase lines, in order; the volume line follows the
    # profile switch instead, once per walk.
    lines = road_stderr({gen: "1"})
    tags = re.findall(r"^\[quenlor/profile\]\[(physical_boundary_\w+|live_branch_witness|full_walk_\w+|"
                      r"dynamic_kernel_phases)\]", lines, re.M)
    assert tags == ["full_walk_volume", "physical_boundary_direct", "physical_boundary_storage", "live_branch_witness",
                    "full_walk_acceleration", "dynamic_kernel_phases", "full_walk_volume"], lines
    assert re.search(r"^\[quenlor/profile\]\[physical_boundary_direct\] slots=16 bytes=\d+ adaptive_dense_rows=\d+$",
                     lines, re.M)
    assert re.search(r"^\[quenlor/profile\]\[full_walk_acceleration\] generation=1 enabled=true memo_states=\d+ ",
                     lines, re.M)
    assert len(re.findall(r"\[full_walk_volume\] generation=[01] ops=\d+ .* total_tokens=\d+$", lines, re.M)) == 2
    quiet = road_stderr({gen: "1"}, profile=False)
    assert "[dynamic_kernel_phases] generation=1" in quiet and "full_walk_volume" not in quiet


# Two masks of one state in one process: the root parser node admits one
# terminal, so the walk rebuilds its output positively unless the singleton
# proof is off; then it defers the output and says so. The second mask
# follows the switches changed after the first.
ONCE = textwrap.dedent(
    """
    import os, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    pieces = [b"a", b"b", b"bb", b"ab"]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    c = Grammar.from_lark('start: A B\\nA: "a"\\nB: /b+/\\n').compile(vocab, end_tokens=[4],
                                                               optimization=Optimization.FAST_BUILD)
    s = c.start()
    words = np.zeros(c.mask_len(), np.int32)
    s.fill_mask(words)
    first = words.copy()
    for setting in sys.argv[1:]:
        name, _, value = setting.partition("=")
        if value == "<unset>":
            del os.environ[name]
        else:
            os.environ[name] = value
    s.fill_mask(words)
    assert (words == first).all()
    sys.stderr.write("[second]\\n")
    sys.stderr.flush()
    c.start().fill_mask(words)
    assert (words == first).all()
    """
)


@pytest.mark.parametrize("start, later, enabled, deferred", [
    # Set after the first mask: the state started next reads them.
    ({}, {"QUENLOR_DISABLE_FULL_WALK_ACCELERATION": "1", "QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD": ""},
     "false", True),
    # Unset after the first mask: the state started next has the defaults.
    ({"QUENLOR_DISABLE_FULL_WALK_ACCELERATION": "yes", "QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD": "0"},
     {"QUENLOR_DISABLE_FULL_WALK_ACCELERATION": "<unset>", "QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD": "<unset>"},
     "true", False),
    # Kept: "2" is not a true value for acceleration, and the singleton
    # proof's switch disables by presence, even empty.
    ({"QUENLOR_DISABLE_FULL_WALK_ACCELERATION": "2", "QUENLOR_DISABLE_SINGLETON_POSITIVE_REBUILD": ""}, {},
     "true", True),
])
def test_switches_follow_the_environment_at_the_next_state(start, later, enabled, deferred):
    keep_out = ("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "QUENLOR_LEXER_ADAPTIVE", "QUENLOR_PROFILE_DYNAMIC_MASK",
                "QUENLOR_PROFILE_DYNAMIC_KERNEL_GENERATION", SWITCH)
    env = {k: v for k, v in os.environ.items() if k not in keep_out and "SINGLETON" not in k and
           "ACCELERATION" not in k}
    # The effective-singleton proof would also rebuild positively here.
    env.update({"QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "", "QUENLOR_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD": "",
                **start})
    settings = [f"{k}={v}" for k, v in {"QUENLOR_PROFILE_DYNAMIC_KERNEL_GENERATION": "0", **later}.items()]
    run = subprocess.run([sys.executable, "-c", ONCE, *settings], env=env, capture_output=True, text=True,
                         check=True)
    first, second = run.stderr.split("[second]\n")
    # The first state's requests, before the change and after it, keep the
    # switches it started with.
    assert "[quenlor/profile]" not in first
    assert f"[full_walk_acceleration] generation=0 enabled={enabled} " in second
    assert ("[dynamic_output_deferred] generation=0 " in second) == deferred, second


def test_configuration_road_prints_its_work_lines_in_order():
    lines = road_stderr({SWITCH: "", "QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS": ""})
    tags = re.findall(r"^\[quenlor/profile\]\[((?:generic|config)_\w+)\]", lines, re.M)
    one_walk = ["generic_walk_work", "config_transition_work", "config_raw_work", "config_member_transition_work",
                "config_query_work", "config_virtual_projection_work"]
    assert tags == one_walk * 2
    assert lines.count("[config_virtual_projection_work] exact_sources=0 dense_sources=0 exact_pairs=0 "
                       "dense_pairs=0\n") == 2
    # The dense road prints none of them.
    assert "_work]" not in road_stderr({"QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS": ""})


# {"a":[1,true,null,{"a":"a"}],"a": 1}
JSON_TOKENS = [0, 10, 6, 5, 2, 9, 4, 7, 4, 8, 4, 0, 10, 6, 5, 6, 11, 6, 1, 3, 4, 10, 6, 5, 12, 9, 1]


def json_vocab():
    """JSON_PIECES, then 400 more short pieces of JSON bytes."""
    rng = random.Random(7)
    pieces = list(JSON_PIECES)
    while len(pieces) < len(JSON_PIECES) + 400:
        piece = bytes(rng.choice(b'a1",:[]{} tuenl') for _ in range(rng.randint(1, 6)))
        if piece not in pieces:
            pieces.append(piece)
    return pieces


JSON_VOCAB = json_vocab()
JSON_END = len(JSON_VOCAB)


def compile_json():
    vocab = Vocab.from_id_to_bytes(dict(enumerate(JSON_VOCAB)))
    source = open(JSON_LARK).read()
    return Grammar.from_lark(source).compile(vocab, end_tokens=[JSON_END], optimization=Optimization.FAST_BUILD)


def replay(constraint, barrier=None):
    """The masks before each token of JSON_TOKENS and after the last."""
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), np.int32)
    if barrier is not None:
        barrier.wait()
    masks = []
    for token in JSON_TOKENS:
        masks.append(mask_set(state, words))
        state.commit_token(token)
    masks.append(mask_set(state, words))
    return masks


def test_two_threads_on_one_constraint_fill_the_sequential_masks(monkeypatch):
    monkeypatch.delenv(SWITCH, raising=False)
    reference_constraint = compile_json()
    sequential = replay(reference_constraint)
    # The sequence is a valid document, every mask checked by committing.
    probe = reference_constraint.start()
    for step, token in enumerate(JSON_TOKENS):
        assert sequential[step] == tokens_allowed_by_commit(probe, range(JSON_END), [JSON_END])
        assert token in sequential[step]
        probe.commit_token(token)
    assert JSON_END in sequential[-1]

    # Mask calls hold the interpreter lock: a short switch interval makes
    # the two threads' calls interleave rather than run one replay each.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(8):
            # A fresh constraint each round: its result cache and union store start empty.
            constraint = compile_json()
            barrier = threading.Barrier(2)
            results, errors = [None, None], []

            def run(k):
                try:
                    results[k] = replay(constraint, barrier)
                except BaseException as e:  # reported on the test's thread
                    errors.append(e)
                    barrier.abort()

            threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert not errors, errors
            assert results[0] == sequential
            assert results[1] == sequential
            # Again in this process: a fresh state over the unions the threads left.
            assert replay(constraint) == sequential
    finally:
        sys.setswitchinterval(interval)


def test_configuration_road_proves_the_master_inside_a_string():
    # Inside `{"a` the string terminal takes every safe-string token (not
    # raw newlines: no whitespace proof); the demand proof is off so the
    # table proof runs.
    lines = road_stderr({SWITCH: "", "QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES": "",
                         "QUENLOR_PROFILE_MASTER_PROFITABILITY": "", "QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF": ""})
    assert re.search(r"^\[quenlor/profile\]\[config_master_candidate\] source=\d+ config=\d+ terminal=\d+ "
                     r"support_count=\d+ safe_support=true whitespace_support=false$", lines, re.M), lines
    assert re.search(r"^\[quenlor/profile\]\[config_master_proof\] source=\d+ config=\d+ terminal=\d+ slice=0 "
                     r"symbolic=None direct=Some\(true\) result=true$", lines, re.M), lines
    assert re.search(r"^\[quenlor/profile\]\[config_master_profitability\] generation=1 .* safe_radius=65535 "
                     r"whitespace=false .* profitable=true$", lines, re.M), lines
    # Switched off, the master is never tried.
    off = road_stderr({SWITCH: "", "QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES": "", "QUENLOR_DISABLE_CONFIG_MASTER": ""})
    assert "config_master" not in off


def test_interned_root_takes_the_master_but_no_raw_radius():
    # At the start the root is the epsilon root's configuration of several
    # tokenizer states, interned as id 0: the master's candidates are still
    # tried (and print that id), but the string's radius finds no prepared
    # answer and may not fall back on stepping the raw tokenizer. Inside
    # "[tr" the root is tagged raw state 3 (2147483648 + 3), and the same
    # radius steps the tokenizer from there.
    lines = road_stderr({SWITCH: "", "QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES": "",
                         "QUENLOR_PROFILE_RAW_TERMINAL_RADIUS": ""}, commit=b"[tr")
    first, second = lines.split("[quenlor/profile][dynamic_mask] generation=0 ")
    assert re.search(r"^\[quenlor/profile\]\[config_master_candidate\] source=0 config=0 terminal=\d+ .*"
                     r"safe_support=true", first, re.M), first
    assert re.search(r"^\[quenlor/profile\]\[config_master_radius\] source=0 config=0 terminal=\d+ projected=None ",
                     first, re.M), first
    assert "[hot_scalar_gate] generation=0 eligible=true all_consume=true root_config=0 exact_raw=None " in first
    assert "[raw_terminal_radius]" not in first
    assert re.search(r"^\[quenlor/profile\]\[config_master_radius\] source=3 config=2147483651 .* projected=None ",
                     second, re.M), second
    assert re.search(r"^\[raw_terminal_radius\] source=3 terminal=\d+ radius=", second, re.M), second


@pytest.mark.parametrize("extra", [{}, {"QUENLOR_DISABLE_CONFIG_MASTER": ""},
                                   {"QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF": ""},
                                   {"QUENLOR_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE": "+100000"}])
def test_configuration_road_replays_the_dense_masks_under_master_switches(monkeypatch, extra):
    monkeypatch.delenv(SWITCH, raising=False)
    dense = replay(compile_json())
    monkeypatch.setenv(SWITCH, "")
    for name, value in extra.items():
        monkeypatch.setenv(name, value)
    assert replay(compile_json()) == dense


# Inside "true" after "[t" the root lexer lives on one byte, "r", and admits
# one terminal, so the walk writes positively and the hot lane may take the
# bounded root range of that byte alone.
ROOT_RANGE = textwrap.dedent(
    """
    import sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    pieces = [b"[", b"]", b",", b"t", b"r", b"ru", b"rue", b"rue]", b"rue,", b"u", b"e", b" ", b"1", b"x"]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    c = Grammar.from_lark(open(sys.argv[1]).read()).compile(vocab, end_tokens=[len(pieces)],
                                                            optimization=Optimization.FAST_BUILD)
    s = c.start()
    s.commit_bytes(b"[t")
    words = np.zeros(c.mask_len(), np.int32)
    s.fill_mask(words)
    print(np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist())
    """
)


def test_bounded_root_range_names_the_lazy_union_table():
    keep_out = (SWITCH, "QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "QUENLOR_LEXER_ADAPTIVE")
    base = {k: v for k, v in os.environ.items() if k not in keep_out and "ROOT_RANGE" not in k}

    def run(extra):
        done = subprocess.run([sys.executable, "-c", ROOT_RANGE, JSON_LARK], env={**base, **extra},
                              capture_output=True, text=True, check=True)
        return done.stdout, done.stderr

    plain, quiet = run({})
    assert plain.strip() == "[4, 5, 6, 7, 8]" and "root_range_assert" not in quiet
    masks, lines = run({"QUENLOR_EXPERIMENT_DENSE_HOT_ROOT_RANGE": "", "QUENLOR_ASSERT_DENSE_HOT_ROOT_RANGE": ""})
    assert masks == plain
    # The range check ran on the real road's table: byte 114 ("r") certified.
    assert re.fullmatch(r"\[quenlor/root_range_assert\] generation=1 root_lexer=\d+ "
                        r"t=quenlor::runtime::dynamic_mask::full_walk_dense::FullWalkLazyUnion "
                        r"range=\(\d+,\d+,\d+\) certified=114 walk_ops=\d+\n", lines), lines
    # The configuration kernel agrees.
    assert run({SWITCH: ""})[0] == plain


# The masks after each text in argv[3:] (JSON list of byte lists), over the
# pieces in argv[2], for the grammar in argv[1] ("lark:" or "qlor:" source).
MASKS_AFTER = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    kind, source = sys.argv[1].split(":", 1)
    pieces = [bytes(p) for p in json.loads(sys.argv[2])]
    grammar = Grammar.from_lark(source) if kind == "lark" else Grammar.from_qlor(source)
    c = grammar.compile(Vocab.from_id_to_bytes(dict(enumerate(pieces))), end_tokens=[len(pieces)],
                        optimization=Optimization.FAST_BUILD)
    words = np.zeros(c.mask_len(), np.int32)
    for text in json.loads(sys.argv[3]):
        s = c.start()
        s.commit_bytes(bytes(text))
        s.fill_mask(words)
        print(np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist())
    """
)


def masks_after(grammar, pieces, texts, extra):
    keep_out = (SWITCH, "QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "QUENLOR_LEXER_ADAPTIVE",
                "QUENLOR_DISABLE_DYNAMIC_MASK_CACHE", "QUENLOR_DISABLE_FULL_WALK_ACCELERATION",
                "QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER")
    env = {k: v for k, v in os.environ.items() if k not in keep_out and "PROFILE" not in k}
    env.update({"QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "", **extra})
    args = [json.dumps([list(p) for p in pieces]), json.dumps([list(t) for t in texts])]
    run = subprocess.run([sys.executable, "-c", MASKS_AFTER, grammar, *args], env=env, capture_output=True,
                         text=True, check=True)
    return [json.loads(line) for line in run.stdout.splitlines()], run.stderr


def reference_masks(grammar, pieces, texts):
    kind, source = grammar.split(":", 1)
    g = Grammar.from_lark(source) if kind == "lark" else Grammar.from_qlor(source)
    c = g.compile(Vocab.from_id_to_bytes(dict(enumerate(pieces))), end_tokens=[len(pieces)],
                  optimization=Optimization.FAST_BUILD)
    out = []
    for text in texts:
        s = c.start()
        s.commit_bytes(text)
        out.append(sorted(tokens_allowed_by_commit(s, range(len(pieces)), [len(pieces)])))
    return out


# While "ab" may still grow, the root where it ended carries a guard: no
# next token may start by growing it. Walked alone, that root follows the
# guard inside its walk; without acceleration it walks unguarded and loses
# the blocked tokens afterwards. Both give the reference's masks.
GUARDED = "lark:start: (N | \"(\" N \")\")+\nN: /[ab]+[0-9]*/\n%ignore \" \"\n"
GUARDED_PIECES = [b"a", b"b", b"ab", b"1", b"a1", b"(", b")", b" ", b" a", b"b(", b") ", b"1)", b"ba", b"(a", b"1 "]
GUARDED_TEXTS = [b"ab", b"(ab", b"(a1", b"a b", b"(ab)"]


@pytest.mark.parametrize("road", [{}, {SWITCH: ""}])
def test_a_guarded_root_walked_alone_follows_its_guard(road):
    want = reference_masks(GUARDED, GUARDED_PIECES, GUARDED_TEXTS)
    inside, lines = masks_after(GUARDED, GUARDED_PIECES, GUARDED_TEXTS, {"QUENLOR_PROFILE_DYNAMIC_MASK": "1", **road})
    assert inside == want
    assert re.search(r"^\[quenlor/profile\]\[guarded_root_walk\] index=\d+ guard=inside$", lines, re.M), lines
    assert "guard=cleared" not in lines
    cleared, lines = masks_after(GUARDED, GUARDED_PIECES, GUARDED_TEXTS,
                                 {"QUENLOR_PROFILE_DYNAMIC_MASK": "1", "QUENLOR_DISABLE_FULL_WALK_ACCELERATION": "1",
                                  **road})
    assert cleared == want
    assert "guard=cleared" in lines and "guard=inside" not in lines


# "#" is both the ignored terminal H, ended, and the start of T inside it:
# two roots on one parser node. T is an exclusion that shares its lexer
# group with H, so it carries an exclusion certificate; the large repeat of
# Y sends the tokenizer down the residual road, whose lexer groups are kept.
EXCLUSION = ('qlor:start s; ignore H; lexer group A ::= H, T; t H ::= "#"; t T ::= /#[^\\n]*\\n/ - "#x\\n"; '
             't Y ::= /[ab]{0,5000}c/; nt s ::= (T | Y)+;')
EXCLUSION_PIECES = [b"#", b"#a", b"a", b"b", b"ab", b" ", b"x", b"\n", b"#x", b"a b", b"ba", b"#ab", b"x\n", b"c",
                    b"\"", b"\\"]
EXCLUSION_TEXTS = [b"#", b"#ab\n#", b"abc#"]


def test_finite_exclusion_master_serves_two_roots_on_one_node():
    want = reference_masks(EXCLUSION, EXCLUSION_PIECES, EXCLUSION_TEXTS)
    masks, lines = masks_after(EXCLUSION, EXCLUSION_PIECES, EXCLUSION_TEXTS,
                               {SWITCH: "", "QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES": ""})
    assert masks == want
    found = re.findall(r"^\[quenlor/profile\]\[finite_exclusion_master\] generation=\d+ source=\d+ terminal=1 "
                       r"safe_radius=\d+ ordinary_ops=\d+ residual_ops=Some\(\d+\) max_permille=1000 "
                       r"profitable=true$", lines, re.M)
    assert len(found) == len(EXCLUSION_TEXTS), lines
    off, lines = masks_after(EXCLUSION, EXCLUSION_PIECES, EXCLUSION_TEXTS,
                             {SWITCH: "", "QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES": "",
                              "QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER": ""})
    assert off == want and "finite_exclusion_master" not in lines
    assert masks_after(EXCLUSION, EXCLUSION_PIECES, EXCLUSION_TEXTS, {})[0] == want


KERNEL_SWITCHES = [{"QUENLOR_DISABLE_FINITE_EXCLUSION_MASTER": ""}, {"QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF": ""},
                   {"QUENLOR_DISABLE_RAW_TERMINAL_RADIUS": ""}, {"QUENLOR_BOUNDED_HIGH_RAW_MEMO": "0"},
                   {"QUENLOR_DISABLE_ROOT_ADMISSION_MEMO": ""}, {"QUENLOR_ASSERT_ROOT_ADMISSION_MEMO": ""},
                   {"QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK": ""},
                   {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER": ""}]


@pytest.mark.parametrize("extra", KERNEL_SWITCHES, ids=lambda e: next(iter(e)))
def test_kernel_switches_keep_the_random_masks_on_both_roads(extra):
    masks, _ = replay_random({})
    assert replay_random(extra)[0] == masks
    assert replay_random({SWITCH: "", **extra})[0] == masks


# Records whose value bytes can start a lexeme at the tokenizer's start
# state, where after ";" the parser takes a name only. The long upper-case
# pieces lex as a value at every byte.
REFUSED_LEXEME_LARK = textwrap.dedent(
    """
    start: record+
    record: NAME "=" VALUE ";"
    NAME: /[a-z]+/
    VALUE: /[A-Z0-9 ]{0,10000}/
    """
)
REFUSED_LEXEME_PIECES = [b"a", b"ab", b"=", b";", b"a=", b";a", b"A", b"AB", b" ", b"ABCDEFGHIJKLMNOP",
                         b"ABCDEFGHIJKLMNOQ", b"Z9Z9Z9Z9Z9Z9Z9Z9", b"Z9Z9Z9Z9Z9Z9Z9ZA", b"AAAA AAAA AAAA",
                         b"A;", b"AB;ab", b"ab=AB", b"ABCDEFGH;"]
REFUSED_LEXEME_ROAD = textwrap.dedent(
    """
    import sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    pieces = PIECES
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    c = Grammar.from_lark(sys.argv[1]).compile(vocab, end_tokens=[len(pieces)], optimization=Optimization.FAST_BUILD)
    s = c.start()
    s.commit_bytes(sys.argv[2].encode())
    words = np.zeros(c.mask_len(), np.int32)
    s.fill_mask(words)
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    print(np.flatnonzero(bits).tolist())
    """
).replace("PIECES", repr(REFUSED_LEXEME_PIECES))


@pytest.mark.parametrize("text", ["a=AB;", "ab=A;a=;"])
def test_a_lexeme_the_node_refuses_dies_at_its_first_byte(text):
    # Before, a value byte where only a name may start matched, failed its
    # token end and walked on: every byte of the long value pieces was a
    # step. Now each such piece costs its first byte alone.
    env = dict(os.environ)
    env.update({"QUENLOR_DISABLE_DYNAMIC_START_PRIMING": "", "QUENLOR_PROFILE_DYNAMIC_MASK": "1"})
    run = subprocess.run([sys.executable, "-c", REFUSED_LEXEME_ROAD, REFUSED_LEXEME_LARK, text], env=env,
                         capture_output=True, text=True, check=True)
    ops = [int(n) for n in re.findall(r"\[full_walk_volume\] generation=\d+ ops=(\d+) ", run.stderr)]
    # The walk may step every byte of the pieces a name can start, and the
    # first byte of each other subtree.
    refused = [p for p in REFUSED_LEXEME_PIECES if p[:1].isupper() or p[:1].isdigit() or p[:1] == b" "]
    named = [p for p in REFUSED_LEXEME_PIECES if p not in refused]
    bound = len({p[:i] for p in named for i in range(1, len(p) + 1)}) + len({p[:1] for p in refused})
    assert ops and sum(ops) <= bound, run.stderr

    vocab = Vocab.from_id_to_bytes(dict(enumerate(REFUSED_LEXEME_PIECES)))
    c = Grammar.from_lark(REFUSED_LEXEME_LARK).compile(vocab, end_tokens=[len(REFUSED_LEXEME_PIECES)],
                                                       optimization=Optimization.FAST_BUILD)
    s = c.start()
    s.commit_bytes(text.encode())
    want = tokens_allowed_by_commit(s, range(len(REFUSED_LEXEME_PIECES) + 1), [len(REFUSED_LEXEME_PIECES)])
    # Unprofiled, the walk may take the hot lane instead.
    assert set(json.loads(run.stdout)) == mask_set(s, np.zeros(c.mask_len(), np.int32)) == want


# A counted lexeme a run of "b" may start after any number of its "b"s:
# past a few starts, each start's stack graph is one more group of tokenizer
# states and one more root of the mask, found among many others.
MANY_STARTS = 'lark:start: "b" start KW | "b" ID "b" | BIG "b"\nID: /[ab]+/\nKW: "ab"\nBIG: /[ab]{1,60}/\n'
MANY_STARTS_PIECES = [b"a", b"b", b"x", b"ab", b"ba", b"bb", b"abx", b"bab", b"b ", b"aab"]


# Each start of BIG after j "b"s needs j "d"s after its "c": only the
# oldest start allows "ce" and "bce". The count is large enough that each
# start's graph stays while BIG grows, so its mask is the kept one.
NESTED_STARTS = 'start: inner "e"\ninner: "b" inner "d" | BIG "c"\nBIG: /[ab]{1,5786}/\n'
NESTED_STARTS_PIECES = [b"b", b"a", b"c", b"d", b"e", b"ce", b"cd", b"bc", b"bce", b"dd", b"cdd", b"ab", b"bb"]


@pytest.mark.parametrize("extra", [{}, {"QUENLOR_DISABLE_KEPT_ROOT_MASKS": ""}], ids=["kept", "walked"])
def test_one_state_through_many_starts_of_a_counted_lexeme_masks_as_the_reference(monkeypatch, extra):
    # One state masks at every step, so the roots of the starts whose
    # graphs did not change come from the masks kept by the last mask;
    # the clones that commit each token start without them.
    for name, value in extra.items():
        monkeypatch.setenv(name, value)
    source, pieces = NESTED_STARTS, NESTED_STARTS_PIECES
    c = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(dict(enumerate(pieces))), end_tokens=[len(pieces)],
                                          optimization=Optimization.FAST_BUILD)
    words = np.zeros(c.mask_len(), np.int32)
    rng = random.Random(7)
    for run in range(3):
        s = c.start()
        for step in range(75):
            got = mask_set(s, words)
            assert got == tokens_allowed_by_commit(s, range(len(pieces)), [len(pieces)]), (run, step)
            choices = sorted(got - {len(pieces)})
            if not choices:
                break
            b = pieces.index(b"b")
            s.commit_token(b if b in choices and rng.random() < 0.9 - 0.3 * run else rng.choice(choices))


def test_masks_of_many_starts_of_a_counted_lexeme_are_the_reference():
    texts = [b"b" * n for n in (1, 7, 8, 9, 10, 17, 40, 58, 61, 70)] + [b"b" * 20 + b"a" + b"b" * 12]
    # A root per start (entries no token tells apart would walk as one,
    # and so would a counted run's counts of one class).
    masks, lines = masks_after(MANY_STARTS, MANY_STARTS_PIECES, texts, {"QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES": "",
                                                                        "QUENLOR_DISABLE_HORIZON_UNITED_ROOTS": "1",
                                                                        "QUENLOR_DISABLE_UNITED_COUNT_CLASSES": "1"})
    assert masks == reference_masks(MANY_STARTS, MANY_STARTS_PIECES, texts)
    roots = [int(n) for n in re.findall(r"\[dynamic_prewalk_phases\] .* roots=(\d+)$", lines, re.M)]
    assert max(roots) > 40, lines
    assert masks_after(MANY_STARTS, MANY_STARTS_PIECES, texts, {})[0] == masks


# One state masking before each token of a path: the masks, then the
# full-walk kernel calls each mask made (profile lines on stderr).
ONE_STATE_MASKS = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    from quenlor import Grammar, Optimization, Vocab
    pieces = [bytes(p) for p in json.loads(sys.argv[2])]
    c = Grammar.from_lark(sys.argv[1]).compile(Vocab.from_id_to_bytes(dict(enumerate(pieces))),
                                               end_tokens=[len(pieces)], optimization=Optimization.FAST_BUILD)
    s, words = c.start(), np.zeros(c.mask_len(), np.int32)
    for token in json.loads(sys.argv[3]):
        s.fill_mask(words)
        print(np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist(), flush=True)
        s.commit_token(token)
    """
)


def one_state_masks(source, pieces, path, extra):
    env = {k: v for k, v in os.environ.items() if "PROFILE" not in k and "KEPT_ROOT" not in k}
    env.update({"QUENLOR_PROFILE_DYNAMIC_MASK": "1", "QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": "", **extra})
    run = subprocess.run([sys.executable, "-c", ONE_STATE_MASKS, source, json.dumps([list(p) for p in pieces]),
                          json.dumps(path)], env=env, capture_output=True, text=True, check=True)
    calls = [int(g) for g in re.findall(r"\[full_walk_volume\] generation=(\d+)", run.stderr)]
    return [json.loads(line) for line in run.stdout.splitlines()], [calls.count(g) for g in range(len(path))]


# Every word over {a, b} of up to four letters as its own keyword, run
# together: each committed byte leaves many lexings, each a root whose lexer
# state moves on at the next token, so no root's mask is met twice. Walking
# each alone to keep it lost the parser nodes the roots share (1,800 such
# keywords took seconds a mask): these roots stay in one walk. The counted
# starts keep their graphs from mask to mask and are kept.
KEYWORDS = sorted({"".join(w) for n in range(1, 5) for w in itertools.product("ab", repeat=n)})
KEYWORD_RUNS = ("start: (" + " | ".join(f"K{i}" for i in range(len(KEYWORDS))) + ")+\n" +
                "".join(f'K{i}: "{w}"\n' for i, w in enumerate(KEYWORDS)))
KEYWORD_PIECES = [b"a", b"b", b"x", b"ab", b"aab", b"abab", b"bbba", b"aaaa", b"ba"]


@pytest.mark.parametrize("source, pieces, path, most_calls", [
    (KEYWORD_RUNS, KEYWORD_PIECES, [0, 1, 3, 0, 4, 5, 6, 7, 8, 0, 1, 1, 5, 4, 0, 0, 3], 1),
    (NESTED_STARTS, NESTED_STARTS_PIECES, [0] * 24, 4),
], ids=["keywords", "counted-starts"])
def test_one_state_walks_alone_only_the_roots_it_keeps(source, pieces, path, most_calls):
    masks, calls = one_state_masks(source, pieces, path, {})
    walked, all_calls = one_state_masks(source, pieces, path, {"QUENLOR_DISABLE_KEPT_ROOT_MASKS": ""})
    assert masks == walked
    c = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(dict(enumerate(pieces))), end_tokens=[len(pieces)],
                                          optimization=Optimization.FAST_BUILD)
    s = c.start()
    for step, token in enumerate(path):
        assert set(masks[step]) == tokens_allowed_by_commit(s, range(len(pieces)), [len(pieces)]), step
        s.commit_token(token)
    # The last masks: one joint walk for the keywords (walking each new
    # lexing alone took 23); the counted starts' kept roots leave the guarded
    # ones, the newest and the run's union (its counts' one root, new with
    # each commit), where walking every start takes a call each.
    assert max(calls[-8:]) <= most_calls <= all_calls[-1], (calls, all_calls)


# The static roads' template parser reads a stack of up to 64 values once
# for all the terminals it admits, deeper ones as a graph: the keyword runs,
# and a nesting that grows one stack past that depth and back.
# What may follow an inner "x" is read off the stack below it.
NESTING = 'start: inner "e"\ninner: "b" inner "d" | "a" inner "c" | "x"\n'
NESTING_PIECES = [b"b", b"a", b"x", b"c", b"d", b"e", b"dc", b"cd", b"ab", b"xd", b"de"]


# Each step commits the first of its tokens that the mask allows; past the
# path, the first allowed of the last step's.
@pytest.mark.parametrize("source, pieces, path", [
    (KEYWORD_RUNS, KEYWORD_PIECES, [[0], [1], [3], [0], [4], [5], [6], [7], [8], [0], [1], [1], [5], [4], [0]]),
    (NESTING, NESTING_PIECES, [[0], [1], [8], [0]] * 18 + [[2]] + [[6, 7, 10, 3, 4, 5]] * 90),
], ids=["keywords", "nesting"])
@pytest.mark.parametrize("road", ["BALANCED", "FAST_RUNTIME"])
def test_static_masks_over_shallow_and_deep_stacks_are_the_reference(source, pieces, path, road):
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    c = Grammar.from_lark(source).compile(vocab, end_tokens=[len(pieces)], optimization=getattr(Optimization, road))
    s, words = c.start(), np.zeros(c.mask_len(), np.int32)
    for step, tokens in enumerate(path):
        got = mask_set(s, words)
        assert got == tokens_allowed_by_commit(s, range(len(pieces)), [len(pieces)]), step
        token = next((t for t in tokens if t in got), None)
        if token is None:
            break
        s.commit_token(token)
    # The whole path, or down the nesting to its end.
    assert step == len(path) - 1 and token is not None or s.is_accepting(), step


# Counted runs whose starts' roots allow different tokens, over a vocabulary
# that spreads the pieces across many mask words among ones no grammar uses.
KEPT_ROOT_GRAMMARS = [
    'start: inner+\ninner: "b" inner "d" | BIG "c"\nBIG: /[a-c]{1,5786}/\n',
    'start: inner "e" | inner "d" "d"\ninner: "b" inner "d" | "a" inner "e" | BIG "c"\nBIG: /[ab]{1,5786}/\n'
    '%ignore " "\n',
    'start: inner "e"\ninner: "b" inner "d" | BIG "c" | ID "c" "c"\nBIG: /(b|a){0,5786}/\nID: /[ab]+/\n',
]


@pytest.mark.parametrize("source", KEPT_ROOT_GRAMMARS, ids=["nested", "ignored", "empty-start"])
def test_kept_root_masks_are_the_walked_ones_and_the_reference(monkeypatch, source):
    # One state masks at every step and keeps its roots' masks; a state of
    # its own constraint masks under the switch; a clone taken midway starts
    # without kept masks and goes its own way.
    monkeypatch.setenv("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE", "")
    rng = random.Random(source)
    table = {i: b"#%d" % i for i in range(150)}
    for i, piece in zip(rng.sample(range(150), len(NESTED_STARTS_PIECES) + 1), NESTED_STARTS_PIECES + [b" "]):
        table[i] = piece
    vocab, end, b = Vocab.from_id_to_bytes(table), len(table), {v: k for k, v in table.items()}[b"b"]

    def compiled():
        return Grammar.from_lark(source).compile(vocab, end_tokens=[end], optimization=Optimization.FAST_BUILD)

    def walked(fn):
        monkeypatch.setenv("QUENLOR_DISABLE_KEPT_ROOT_MASKS", "")
        try:
            return fn()
        finally:
            monkeypatch.delenv("QUENLOR_DISABLE_KEPT_ROOT_MASKS")

    c, reference = compiled(), walked(compiled)
    words = np.zeros(c.mask_len(), np.int32)
    kept, plain, clone = c.start(), walked(reference.start), None
    for step in range(70):
        got = mask_set(kept, words)
        assert got == walked(lambda: mask_set(plain, words)), step
        if step % 3 == 0:
            assert got == tokens_allowed_by_commit(kept, range(end), [end]), step
        if clone is not None:
            other = mask_set(clone, words)
            assert other == tokens_allowed_by_commit(clone, range(end), [end]), step
            if other - {end}:
                clone.commit_token(rng.choice(sorted(other - {end})))
        choices = sorted(got - {end})
        if not choices:
            break
        token = b if b in choices and rng.random() < 0.85 else rng.choice(choices)
        if step == 30:
            clone = kept.clone()
        kept.commit_token(token)
        plain.commit_token(token)
