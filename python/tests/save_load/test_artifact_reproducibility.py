"""A static AUTO compile saves bytes that depend only on the grammar, the
vocabulary and the compile options: not on which lane of the compile graph
finishes first, not on the compile pool's thread count, not on where the
possible matches are computed, not on what the process compiled before.

The parser stage prebuilds the token-mask caches only when the possible
matches' id map is there at its launch; with and without that prebuild
(QUENLOR_EARLY_TOKEN_CACHE_PREBUILD forces the road without it) the final id
map, so every saved section, must be the same. Subset constructions take
other roads on one thread than on several (waves, labels prepared on the
pool); their automata must be numbered alike. Each compile runs in a fresh
interpreter so that the lanes race anew and process-wide caches start
empty."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

BENCH = pathlib.Path(__file__).parent.parent.parent.parent / "bench" / "grammars"

# Compiles every grammar named on the command line in turn, in one process,
# over one vocabulary; prints per grammar the save's and the first mask's
# sha256, after checking that the loaded save gives the same first mask.
# An optional third argument names the optimization and the number of CPUs
# the process may run on, which sizes the process-wide pool that saves.
CHILD = textwrap.dedent(r"""
    import hashlib, json, os, pathlib, sys
    paths, extra = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    options = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    if "cpus" in options:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:options["cpus"]])
    import numpy as np
    from quenlor import Constraint, Grammar, Optimization, Vocab
    optimization = getattr(Optimization, options.get("optimization", "AUTO"))
    pieces = [bytes([b]) for b in range(256)] + [p.encode() for p in extra]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    for path in paths:
        c = Grammar.from_lark(pathlib.Path(path).read_text()).compile(vocab, optimization=optimization)
        saved = c.save()
        buf = np.zeros(c.mask_len(), np.int32)
        c.start().fill_mask(buf)
        loaded = np.zeros(c.mask_len(), np.int32)
        Constraint.load(saved).start().fill_mask(loaded)
        assert (buf == loaded).all()
        print(hashlib.sha256(saved).hexdigest(), hashlib.sha256(buf.tobytes()).hexdigest())
""")

CHAIN = "\n".join(['start: "a" r1'] + [f'r{i}: "a" r{i + 1}' for i in range(1, 39)] + ['r39: "a"']) + "\n"
C_LIKE = (BENCH / "c_like.lark").read_text()
JSON = (BENCH / "json.lark").read_text()
LINES = (BENCH / "config_lines.lark").read_text()
LONG_REPEATS = (BENCH / "long_repeats.lark").read_text()

# Vocabulary pieces beyond the 256 single bytes.
EXTRA = ["ab", "x(", "int", "return", "  ", "();", "{\n", '":', "true", "[1,"]

# (name, grammar text)
SHAPES = [("chain", CHAIN), ("c_like", C_LIKE), ("json", JSON), ("config_lines", LINES),
          ("long_repeats", LONG_REPEATS)]

RUNS = 4


def compile_in_child(tmp_path, grammars, env_vars=None, options=None):
    """The (save sha, first-mask sha) of each grammar, compiled in this order in one fresh process."""
    paths = []
    for i, grammar in enumerate(grammars):
        path = tmp_path / f"g{i}.lark"
        path.write_text(grammar)
        paths.append(str(path))
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    env.update(env_vars or {})
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(paths), json.dumps(EXTRA), json.dumps(options or {})],
                          env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    lines = done.stdout.splitlines()
    assert len(lines) == len(grammars), done.stdout
    return [tuple(line.split()) for line in lines]


@pytest.mark.parametrize("name,grammar", SHAPES[:2], ids=[s[0] for s in SHAPES[:2]])
def test_saved_bytes_do_not_follow_the_lane_race(name, grammar, tmp_path):
    outcomes = {compile_in_child(tmp_path, [grammar], {} if prebuild else {"QUENLOR_EARLY_TOKEN_CACHE_PREBUILD": "0"})[0]
                for prebuild in [False] + [True] * RUNS}
    assert len(outcomes) == 1, f"{name}: {len(outcomes)} different artifacts: {sorted(outcomes)}"


# Neither the pool's thread count nor where the possible matches are computed
# (after the flat table, or at once without its byte classes) reaches the
# artifact.
SETTINGS = {"1 thread": {"QUENLOR_COMPILE_THREADS": "1"}, "2 threads": {"QUENLOR_COMPILE_THREADS": "2"},
            "8 threads": {"QUENLOR_COMPILE_THREADS": "8"}, "possible matches at once":
            {"QUENLOR_EAGER_POSSIBLE_MATCHES": "0", "QUENLOR_COMPILE_THREADS": "8"}}


@pytest.mark.parametrize("name,grammar", SHAPES, ids=[s[0] for s in SHAPES])
def test_saved_bytes_do_not_follow_the_compile_settings(name, grammar, tmp_path):
    outcomes = {setting: compile_in_child(tmp_path, [grammar], env)[0] for setting, env in SETTINGS.items()}
    assert len(set(outcomes.values())) == 1, f"{name}: artifacts by setting: {outcomes}"


# The production L1 builder, its batched walk over every bucket, each
# partition checked against the default builder as it is built: targets that
# share a lane (a bucket's suffix bytes all loop on them, or their rows over
# its second bytes are equal) give the bytes of one lane per target.
QUOTIENT_L1 = {"QUENLOR_L1_IMPLEMENTATION": "quotient", "QUENLOR_L1_PROFILE_BUILDER": "flat",
               "QUENLOR_L1_CHECK_AGAINST": "projected"}


@pytest.mark.parametrize("name,grammar", SHAPES, ids=[s[0] for s in SHAPES])
def test_shared_batched_lanes_change_no_byte(name, grammar, tmp_path):
    shared = compile_in_child(tmp_path, [grammar], QUOTIENT_L1)[0]
    own = compile_in_child(tmp_path, [grammar], {**QUOTIENT_L1, "QUENLOR_DISABLE_L1_SHARED_BATCHED_LANES": "1"})[0]
    assert shared == own
    assert shared[1] == compile_in_child(tmp_path, [grammar])[0][1]


# Keyword terminals whose columns differ only in the state each shifts to
# share one walk and one determinization on BALANCED: their programs, and the
# bytes, are those of one walk each.
KEYWORDS = "start: (" + " | ".join(f"K{i}" for i in range(300)) + ")+\n" + "".join(
    f'K{i}: "{chr(97 + i % 26)}{chr(97 + i // 26 % 26)}x"\n' for i in range(300))
KEYWORD_STATEMENTS = ("start: stmt+\nstmt: kw NAME \";\" | NAME \"=\" /[0-9]+/ \";\"\nkw: "
                      + " | ".join(f"K{i}" for i in range(200)) + "\n"
                      + "".join(f'K{i}: "k{i}"\n' for i in range(200)) + 'NAME: /[A-Z][a-z]*/\n%ignore " "\n')


@pytest.mark.parametrize("grammar", [KEYWORDS, KEYWORD_STATEMENTS], ids=["keywords", "keyword_statements"])
def test_shared_shift_targets_change_no_byte(grammar, tmp_path):
    options = {"optimization": "BALANCED"}
    shared = compile_in_child(tmp_path, [grammar], options=options)[0]
    own = compile_in_child(tmp_path, [grammar], {"QUENLOR_DISABLE_SHIFT_TARGET_SHARING": "1"}, options)[0]
    assert shared == own


# Straight-chain terminals (a literal run, classes, a fixed count, one
# beside a non-chain) minimized by the chain road and by the partition road.
CHAINS = ('start: A B | C | D\nA: /' + "abcdefghij" * 30 + '/\nB: /[ab]c[de]x{40}/\nC: /q(?:rs){30}t/\n'
          'D: /zz(?:y|w)z/\n')


@pytest.mark.parametrize("optimization", ["AUTO", "FAST_BUILD", "BALANCED"])
def test_chain_minimization_changes_no_byte(optimization, tmp_path):
    options = {"optimization": optimization}
    chain = compile_in_child(tmp_path, [CHAINS], options=options)[0]
    general = compile_in_child(tmp_path, [CHAINS], {"QUENLOR_DISABLE_LEXER_CHAIN_MINIMIZE": "1"}, options)[0]
    assert chain == general


# A FAST_BUILD compile keeps an LR table of some 1500 states, which its save
# cuts into chunks that are encoded in parallel: neither the compile pool's
# width nor that of the process-wide pool the save runs on reaches the cut.
WIDE_TABLE = "\n".join(['start: r0 | "(" start ")"'] + [f'r{i}: "a" r{i + 1} | "b" r{i + 1} "c"' for i in range(300)]
                       + ['r300: "z"']) + "\n"


def test_large_table_bytes_do_not_follow_the_pool_width(tmp_path):
    outcomes = {threads: compile_in_child(tmp_path, [WIDE_TABLE], {"QUENLOR_COMPILE_THREADS": str(threads)},
                                          {"optimization": "FAST_BUILD", "cpus": threads})[0]
                for threads in (1, 2, 8)}
    assert len(set(outcomes.values())) == 1, f"artifacts by thread count: {outcomes}"


# What a process compiled before (process-wide caches of vocabularies,
# projections, weights; warm caches that let another lane win) must not reach
# the next artifact: every grammar after all the others and before them.
def test_saved_bytes_do_not_follow_earlier_compiles(tmp_path):
    grammars = [grammar for _, grammar in SHAPES]
    forward = compile_in_child(tmp_path, grammars + [JSON])
    backward = compile_in_child(tmp_path, grammars[::-1])[::-1]
    names = [name for name, _ in SHAPES]
    assert forward[:-1] == backward, [n for n, f, b in zip(names, forward, backward) if f != b]
    assert forward[-1] == forward[names.index("json")]


# With parallel jobs the possible matches start at once in a process's first
# compile, which builds the vocabulary's trie, and after that by the
# grammar's sizes: c_like's when the terminal stage ends. Either start saves
# the same bytes.
def test_saved_bytes_do_not_follow_when_the_possible_matches_start(tmp_path):
    two = {"QUENLOR_COMPILE_THREADS": "2"}
    first = compile_in_child(tmp_path, [C_LIKE], two)[0]
    assert compile_in_child(tmp_path, [JSON, C_LIKE], two)[1] == first


# The unit-inlining pass stops at a count of its work, not at a clock: run out
# of it, on one thread or eight, it rolls back to exactly the table it found,
# the bytes of a compile without the pass; with room it commits.
def test_unit_inlining_stops_at_its_work_bound_alike_everywhere(tmp_path):
    out_of_work = {"QUENLOR_UNIT_REDUCTION_INLINE_MAX_WORK": "2000"}
    outcomes = {
        "1 thread": compile_in_child(tmp_path, [C_LIKE], {**out_of_work, "QUENLOR_COMPILE_THREADS": "1"})[0],
        "8 threads": compile_in_child(tmp_path, [C_LIKE], {**out_of_work, "QUENLOR_COMPILE_THREADS": "8"})[0],
        "no pass": compile_in_child(tmp_path, [C_LIKE], {"QUENLOR_DISABLE_UNIT_REDUCTION_INLINING": "1"})[0],
    }
    assert len(set(outcomes.values())) == 1, outcomes
    assert compile_in_child(tmp_path, [C_LIKE])[0][0] != outcomes["no pass"][0]


# Three parser families (single-byte tokens, longer ones, a special token)
# with disjoint token domains join by a direct union in their own id maps.
# On several threads the final id map is usually published before that
# merge; remapped into it, the three would take a minimising merge instead.
THREE_FAMILIES = textwrap.dedent(r"""
    import hashlib
    from quenlor import Grammar, Vocab
    source = ('root ::= r3 "a" | "aa" | "b"\nr2 ::= T2 root T2 | "b" "b" ID\n'
              'r3 ::= (ID | "x" ID)* @token(40) "x" | r2\nID ::= ([bx] [bx]*)\nT2 ::= "xa"')
    pieces = [b"a", b"b", b"x", b"(", b")", b" ", b"(a", b"aa", b"\xc3", b"abx", b"ba", b" a"]
    vocab = Vocab.from_id_to_bytes({**dict(enumerate(pieces)), 40: b"@"})
    print(hashlib.sha256(Grammar.from_ebnf(source).compile(vocab).save()).hexdigest())
""")


def test_three_parser_families_save_alike_on_any_thread_count():
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENLOR_")}
    outcomes = {}
    for run, threads in enumerate(("1", "2", "8", "8", "8")):
        done = subprocess.run([sys.executable, "-c", THREE_FAMILIES], env={**env, "QUENLOR_COMPILE_THREADS": threads},
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-4000:]
        outcomes[(threads, run)] = done.stdout.strip()
    assert len(set(outcomes.values())) == 1, outcomes
