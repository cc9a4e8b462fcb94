"""The profiled commits of `_internal` and of `DynamicConstraintState`: the
state they leave equals `commit_token`'s, the shape of their records, the
per-advance record, and their errors."""
import os
import random
import subprocess
import sys

import pytest

from quenlor import DynamicConstraint, Grammar, Optimization, Vocab, _quenlor

internal = _quenlor._internal
FAST = Optimization.FAST_BUILD
ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x"}
PREFIX = "Constraint state error: "
NOT_PER_ADVANCE = {"failed_fast_path_probe_ns", "linear_fast_path_eligibility_ns", "linear_fast_path_setup_ns",
                   "linear_fast_path_state_update_ns"}
DYNAMIC_KEYS = [
    "total_ns", "scan_ns", "prune_ns", "queue_ns", "fuse_ns", "initial_exec_ns", "exec_ns", "queue_exec_ns",
    "queue_match_ns", "queue_enqueue_ns", "queue_bookkeeping_ns", "advance_ns", "advance_may_check_ns",
    "advance_core_ns", "advance_future_disallow_ns", "actionable_ns", "may_advance_ns", "n_tokenizer_states",
    "n_queue_entries", "n_advances", "fast_path_total_ns", "fast_path_tokenizer_exec_ns", "fast_path_match_scan_ns",
    "fast_path_end_state_check_ns", "fast_path_prune_ns", "fast_path_advance_ns", "fast_path_future_disallow_ns",
    "fast_path_fuse_ns", "fast_path_state_update_ns", "failed_fast_path_probe_ns", "linear_fast_path_total_ns",
    "linear_fast_path_exec_ns", "linear_fast_path_match_scan_ns", "linear_fast_path_end_state_check_ns",
    "linear_fast_path_advance_ns", "linear_fast_path_fuse_ns"]


@pytest.fixture
def v():
    return Vocab.from_id_to_bytes(ITEMS)


@pytest.fixture
def c(v):
    return Grammar.from_ebnf('root ::= "ab" "c"').compile(v, end_tokens=[7], optimization=FAST)


def observe(state):
    return (state.mask().tolist(), state.is_accepting(), state.forced(), internal.debug_parser_stacks(state))


def random_grammar(rng):
    def expr(depth):
        kind = rng.randrange(4 if depth < 3 else 1)
        if kind == 0:
            return '"' + rng.choice(["a", "b", "c", "x", "ab", "bc"]) + '"'
        if kind == 1:
            return "(" + " ".join(expr(depth + 1) for _ in range(rng.randrange(1, 3))) + ")"
        if kind == 2:
            return "(" + " | ".join(expr(depth + 1) for _ in range(rng.randrange(2, 4))) + ")"
        return "(" + expr(depth + 1) + ")" + rng.choice("*+?")

    return "root ::= " + expr(0) + "\nrest ::= root"


def tool_commit(tool, state, token):
    """The commit through `tool`; the error text, or None."""
    try:
        tool(state, token)
    except ValueError as error:
        return str(error)
    return None


def fast_roads(profile):
    """The fast roads whose phases the record shows."""
    return {road for road, key in [("fast", "fast_path_total_ns"), ("linear", "linear_fast_path_total_ns")]
            if profile[key] > 0}


# The per-advance commit takes the fast roads only under the switch; the
# profiled one always may. Longer tokens give the linear walks several steps.
@pytest.mark.parametrize("tool,switch", [(internal.commit_token_profiled, None),
                                         (internal.commit_token_per_advance, None),
                                         (internal.commit_token_per_advance, "yes")])
def test_same_state_as_commit_token_on_random_grammars(monkeypatch, tool, switch):
    if switch is None:
        monkeypatch.delenv("QUENLOR_PROFILE_ALLOW_FAST_PATHS", raising=False)
    else:
        monkeypatch.setenv("QUENLOR_PROFILE_ALLOW_FAST_PATHS", switch)
    v = Vocab.from_id_to_bytes({**ITEMS, 6: b"bcab", 8: b"xab", 9: b"abcx", 10: b"cabc"})
    rng = random.Random(59)
    constraints = [Grammar.from_ebnf('root ::= "ab" "c"').compile(v, end_tokens=[7], optimization=FAST)]
    constraints += [Grammar.from_ebnf(random_grammar(rng)).compile(v, end_tokens=[7], optimization=FAST)
                    for _ in range(12)]
    steps = 0
    roads = set()
    for constraint in constraints:
        for _ in range(6):
            profiled, plain = constraint.start(), constraint.start()
            for _ in range(8):
                allowed = [i for i, bit in enumerate(plain.mask().tolist()) if bit]
                token = rng.choice(allowed if allowed and rng.random() < 0.8 else [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
                try:
                    record = tool(profiled, token)
                    error = None
                except ValueError as e:
                    error = str(e)
                if error is None and tool is internal.commit_token_per_advance:
                    assert len(record["advances"]) == record["commit_profile"]["n_advances"]
                    record = record["commit_profile"]
                if error is None:
                    roads |= fast_roads(record)
                try:
                    plain.commit_token(token)
                    plain_error = None
                except ValueError as e:
                    plain_error = str(e)
                assert plain_error == (None if error is None else PREFIX + error)
                if error is not None:
                    break
                assert observe(profiled) == observe(plain)
                steps += 1
    assert steps > 100
    if tool is internal.commit_token_per_advance and switch is None:
        assert roads == set()
    else:
        assert "fast" in roads


def test_record_shapes(c):
    profile = internal.commit_token_profiled(c.start(), 2)
    names = list(profile)
    assert len(names) == 69 and names[0] == "total_ns" and names[-1] == "linear_fast_path_steps"
    assert names.index("adv_summary_ns") == names.index("adv_nondet_det_floor_cross_ns") + 1
    assert all(type(value) is int for value in profile.values())
    assert profile["n_advances"] == 1 and profile["n_tokenizer_states"] == 1 and profile["total_ns"] > 0
    # "ab" is one whole terminal: the fast path answers.
    assert fast_roads(profile) == {"fast"}
    assert profile["fast_path_advance_ns"] > 0 and profile["linear_fast_path_steps"] == 0

    record = internal.commit_token_per_advance(c.start(), 2)
    assert list(record) == ["advances", "final_stacks", "commit_profile"]
    assert list(record["commit_profile"]) == [k for k in names if k not in NOT_PER_ADVANCE]
    assert all(type(value) is int for value in record["commit_profile"].values())
    assert fast_roads(record["commit_profile"]) == set()


def test_fast_path_switch_is_read_at_every_call(monkeypatch, c):
    # "ab" on a fresh state is one whole terminal: the fast path's road.
    for value, fast in [(None, False), (" YES ", True), ("maybe", False), ("on", True), ("0", False)]:
        if value is None:
            monkeypatch.delenv("QUENLOR_PROFILE_ALLOW_FAST_PATHS", raising=False)
        else:
            monkeypatch.setenv("QUENLOR_PROFILE_ALLOW_FAST_PATHS", value)
        s = c.start()
        record = internal.commit_token_per_advance(s, 2)
        assert fast_roads(record["commit_profile"]) == ({"fast"} if fast else set()), value
        assert [e["match_bytes"] for e in record["advances"]] == [b"ab"]
        assert record["final_stacks"][0][1] == record["advances"][0]["gss_stacks_after"]


def test_end_token_on_an_accepting_state(c):
    s = c.start()
    internal.commit_token_profiled(s, 4)
    assert set(internal.commit_token_profiled(s, 7).values()) == {0}
    assert tool_commit(internal.commit_token_profiled, s, 0) == "sequence has already terminated"

    s = c.start()
    s.commit_token(4)
    stacks = [(state, sorted({tuple(stack) for stack, _ in listed})) for state, listed in
              internal.debug_parser_stacks(s)]
    record = internal.commit_token_per_advance(s, 7)
    assert record["advances"] == []
    assert [(state, [tuple(x) for x in listed]) for state, listed in record["final_stacks"]] == stacks
    assert set(record["commit_profile"].values()) == {0}


@pytest.mark.parametrize("tool", [internal.commit_token_profiled, internal.commit_token_per_advance])
def test_errors_are_plain_texts(c, tool):
    s = c.start()
    assert tool_commit(tool, s, 99) == "commit_token: token_id 99 not in vocabulary or special-token terminals"
    assert tool_commit(tool, s, 3) == "commit rejected: no valid parser states remain"
    assert s.is_rejected()
    s = c.start()
    s.commit_token(4)
    s.commit_token(7)
    assert tool_commit(tool, s, 0) == "sequence has already terminated"


def test_per_advance_record_of_one_token(c):
    s = c.start()
    record = internal.commit_token_per_advance(s, 4)
    advances = record["advances"]
    assert [entry["match_bytes"] for entry in advances] == [b"ab", b"c"]
    assert [(entry["match_start"], entry["match_end"], entry["token_bound"]) for entry in advances] == \
        [(0, 2, 3), (2, 3, 3)]
    for entry in advances:
        assert entry["gss_before_path_count"] == len(entry["gss_stacks_before"])
        assert entry["gss_path_count"] == len(entry["gss_stacks_after"])
        assert "trace" not in entry
    # One advance feeds the next: its stacks after are the next one's before.
    assert advances[0]["gss_stacks_after"] == advances[1]["gss_stacks_before"]
    assert record["final_stacks"] == [(0, advances[1]["gss_stacks_after"])]
    assert record["commit_profile"]["n_advances"] == 2
    # Depths are the latest advance's, counters the sums.
    assert record["commit_profile"]["adv_vstack_len"] == advances[-1]["vstack_len"]
    assert record["commit_profile"]["adv_n_det_action_lookups"] == sum(e["n_det_action_lookups"] for e in advances)
    assert record["commit_profile"]["adv_summary_ns"] == sum(entry["summary_ns"] for entry in advances)


TRACE_SCRIPT = r"""
import json
from quenlor import Grammar, Optimization, Vocab, _quenlor
v = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x"})
out = []
for source, tokens in [('root ::= "ab" "c"', [4]), ('root ::= e\ne ::= e e | "a"', [0, 0, 0, 0])]:
    s = Grammar.from_ebnf(source).compile(v, optimization=Optimization.FAST_BUILD).start()
    for t in tokens:
        out += _quenlor._internal.commit_token_per_advance(s, t)["advances"]
print(json.dumps([e.get("trace") for e in out]))
"""


def test_trace_in_a_process_with_the_switch_on():
    env = dict(os.environ, QUENLOR_PROFILE_ADVANCE_TRACE="1")
    result = subprocess.run([sys.executable, "-c", TRACE_SCRIPT], env=env, capture_output=True, text=True, check=True)
    import json
    traces = json.loads(result.stdout)
    assert traces and all(t is not None and list(t) == ["det_steps", "nondet_waves"] for t in traces)
    steps = [step for t in traces for step in t["det_steps"]]
    steps += [step for t in traces for wave in t["nondet_waves"] for step in wave["branches"]]
    kinds = {step["action_kind"] for step in steps}
    assert "shift" in kinds and kinds & {"reduce", "split"}
    for step in steps:
        shifting = step["action_kind"] == "shift" or (
            step["action_kind"].startswith("split") and "shift_target" in step)
        assert ("shift_target" in step) == shifting and ("shift_replace" in step) == shifting
        for reduce in step["reduces"]:
            assert reduce["goto_sources"] == sorted(set(reduce["goto_sources"]))
            assert {g["source_state"] for g in reduce["goto_targets"]} <= set(reduce["goto_sources"])
            if "lhs_name" in reduce:
                assert isinstance(reduce["lhs_name"], str)


def test_too_many_stacks_stop_the_per_advance_commit_and_restore_the_state(v):
    s = Grammar.from_ebnf('root ::= e\ne ::= e e | "a"').compile(v, optimization=FAST).start()
    while internal.parser_path_count(s, 5000) <= 4096:
        s.commit_token(0)
    def light(state):
        return state.mask().tolist(), state.is_accepting(), internal.parser_path_count(state, 10**6)

    before = light(s)
    with pytest.raises(BaseException, match="stack enumeration exceeded explicit limit") as info:
        internal.commit_token_per_advance(s, 0)
    assert type(info.value).__name__ == "PanicException"
    assert light(s) == before
    internal.commit_token_profiled(s, 0)  # the profiled commit lists nothing


def test_a_constraint_without_its_lr_table_commits_plainly_and_refuses_the_per_advance_listing(v):
    # AUTO keeps a template parser only. Token 0 moves the lexer alone, token
    # 2 the parser, and 7 is the end token.
    c = Grammar.from_ebnf('root ::= ("a" | "b")* "c"').compile(v, end_tokens=[7], optimization=Optimization.AUTO)
    for prefix, token in (([], 0), ([], 2), ([3], 7)):
        profiled, plain = c.start(), c.start()
        for t in prefix:
            profiled.commit_token(t)
            plain.commit_token(t)
        before = observe(profiled)
        with pytest.raises(ValueError, match=r"^the per-advance commit needs the parser's LR table, which this "
                                             r"constraint does not keep \(a grammar compiled on its own with "
                                             r"optimization=FAST_BUILD keeps it\)$"):
            internal.commit_token_per_advance(profiled, token)
        assert observe(profiled) == before
        profile = internal.commit_token_profiled(profiled, token)
        plain.commit_token(token)
        assert observe(profiled) == observe(plain)
        assert (profile["total_ns"] > 0) == (token != 7)
        assert all(value == 0 for name, value in profile.items() if name != "total_ns")
    # A refused token: the ordinary commit's text and the state it leaves.
    profiled, plain = c.start(), c.start()
    with pytest.raises(ValueError, match="^commit rejected: no valid parser states remain$"):
        internal.commit_token_profiled(profiled, 5)
    with pytest.raises(ValueError):
        plain.commit_token(5)
    assert observe(profiled) == observe(plain)


def test_dynamic_profiled_commit_needs_one_live_alternative(v):
    d = DynamicConstraint.from_ebnf('root ::= "ab" "c" | "x"', v)
    s = d.start()
    profile = s.commit_token_profiled(0)
    assert list(profile) == DYNAMIC_KEYS and all(type(x) is int for x in profile.values())
    assert profile["n_advances"] == 0  # "a" only moves the lexer
    # A failing profiled commit keeps its alternative live, with no stacks.
    with pytest.raises(ValueError, match="^commit rejected: no valid parser states remain$"):
        s.commit_token_profiled(3)
    assert not s.is_rejected() and s.mask().sum() == 0
    s = d.start()
    with pytest.raises(ValueError):
        s.commit_token(3)
    assert s.is_rejected()
    with pytest.raises(ValueError, match=r"^profiled dynamic commit requires exactly one alternative \(have 0\)$"):
        s.commit_token_profiled(0)
    assert s.commit_token_profiled.__doc__.endswith("inspect O1/O2 commit tails directly.")
