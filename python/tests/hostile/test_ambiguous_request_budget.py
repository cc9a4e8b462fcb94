"""Random walks over small ambiguous grammars whose graph blows up: a
commit that once ran for a minute into gigabytes inside one stack operation,
masks that ran for seconds in many small ones. Each ends in a resource-limit
error naming QUENLOR_GSS_MAX_REQUEST_STEPS, the child's peak resident set
stays below 1 GiB, and the state is as the request found it: a failed commit
leaves its mask, acceptance and forced tokens; a failed mask leaves the
caller's buffer, and retried under a larger budget it reads as a twin's that
never failed. A deep shape a user writes (10,000 tokens) is not refused."""

import json
import re

import pytest
from child_runs import run_json_child
from quenlor import Grammar, Optimization, Vocab

WALK = r"""
import json, os, random, resource, sys
import numpy as np
from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

case = json.loads(sys.argv[1])
source = ('start: s*\ns: u s | "b" s "c" | "a" s | s "y" | s s "c" | s "c" | BIG | "b"\n'
          + case["u"] + "\nBIG: " + case["big"] + "\n")
pieces = [b"a", b"b", b"c", b"y", b"ab", b"bc", b"cc", b"ca", b"by", b"abc"]
vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))

def make():
    if case["road"] == "DYN":
        return DynamicConstraint.from_lark(source, vocab)
    return Grammar.from_lark(source).compile(vocab, end_tokens=[len(pieces)],
                                             optimization=getattr(Optimization, case["road"]))

def body(mask):
    return [t for t in np.flatnonzero(mask).tolist() if t < len(pieces)]

def words_body(words):
    return body(np.unpackbits(words.view(np.uint8), bitorder="little"))

made = make()
state = made.start()
walk = random.Random(case["seed"])
path, out = [], {"failed": None}
for _ in range(60):
    buffer = np.arange(7, 7 + made.mask_len(), dtype=np.int32)
    try:
        state.fill_mask(buffer)
    except ValueError as error:
        out["failed"] = ["mask", str(error)]
        out["buffer_kept"] = bool((buffer == np.arange(7, 7 + made.mask_len())).all())
        os.environ["QUENLOR_GSS_MAX_REQUEST_STEPS"] = "100000000"
        twin = made.start()
        for token in path:
            twin.commit_token(token)
        out["retry_as_twin"] = body(state.mask()) == body(twin.mask())
        break
    allowed = words_body(buffer)
    if not allowed:
        break
    token = walk.choice(allowed)
    before = [allowed, state.is_accepting(), state.forced()]
    try:
        state.commit_token(token)
    except ValueError as error:
        out["failed"] = ["commit", str(error)]
        out["state_kept"] = [body(state.mask()), state.is_accepting(), state.forced()] == before
        break
    path.append(token)
out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""

# The steps a request takes vary from run to run with what the caches keyed
# by address kept, so the walks are held to a budget far below what each
# failing request needs (at 3,000,000 one mask walk ended without reaching
# it in 3 of 32 runs; at this one every row failed where it should in 16),
# and below one operation's default, so that the request's budget is the
# one that ends it.
BUDGET = 500000
LIMIT = ("Constraint state error: parser resource limit: graph-structured stack operations of one request "
         f"exceeded QUENLOR_GSS_MAX_REQUEST_STEPS={BUDGET}")

# road, the generated rule u, the terminal BIG, the walk's seed, the request that fails.
CASES = [
    # One merge of upper nodes inside a commit: 45 s and 1.4 GB before any budget.
    ("DYN", 'u: "a" s | s "b" | "c"', "/(a|b|c)*b/", 0, "commit"),
    ("DYN", 'u: s s | "a"', "/(a|b|c)*b/", 3, "commit"),
    # Masks of many lower-set unions and differences, each within its own budget.
    ("DYN", 'u: s s | "a"', "/(ab|b|bc)+/", 3, "mask"),
    ("DYN", 'u: "c" s "a" | s', "/(ab|b|bc)+/", 1, "mask"),
    # The default budget: later, still a named limit, the peak still bounded.
    ("DYN", 'u: "a" s | s "b" | "c"', "/(a|b|c)*b/", 0, "commit at the default"),
    # The static roads' commits meet the same blow-up.
    ("FAST_BUILD", 'u: "a" s | s "b" | "c"', "/(a|b|c)*b/", 0, "commit"),
    ("AUTO", 'u: "a" s | s "b" | "c"', "/(a|b|c)*b/", 0, "commit"),
]


@pytest.mark.parametrize("road, u, big, seed, failing", CASES)
def test_blow_up_ends_in_the_request_budget_and_keeps_the_state(road, u, big, seed, failing):
    case = json.dumps({"road": road, "u": u, "big": big, "seed": seed})
    # A budget that ends each within a second: the default leaves room for
    # real ambiguous walks, whose single commits take as long.
    at_default = failing.endswith(" at the default")
    budget = {} if at_default else {"QUENLOR_GSS_MAX_REQUEST_STEPS": str(BUDGET)}
    out = run_json_child(WALK, budget, [case], timeout=120)
    if at_default:
        failing = failing.removesuffix(" at the default")
        assert out["failed"][0] == failing
        assert re.search(r"exceeded QUENLOR_GSS_MAX_(REQUEST|OPERATION)_STEPS=\d+$", out["failed"][1])
    else:
        assert out["failed"] == [failing, LIMIT]
    if failing == "commit":
        assert out["state_kept"]
    else:
        assert out["buffer_kept"] and out["retry_as_twin"]
    assert out["peak_mib"] < 1024


DEEP = r"""
import json, resource, sys
import numpy as np
from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

pieces = [b"b", b"c", b"!", b"c" * 16, b"b" * 4]
vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
source = 'start: "b" start "c" | "b" start | "!"'
out = {}
for road in ["DYN", "FAST_BUILD", "AUTO"]:
    made = (DynamicConstraint.from_lark(source, vocab) if road == "DYN" else
            Grammar.from_lark(source).compile(vocab, end_tokens=[len(pieces)], optimization=getattr(Optimization, road)))
    state = made.start()
    seen = []
    # 10,000 "b"s, the closer, then 10,000 "c"s, a mask every hundred tokens.
    for i, token in enumerate([4] * 2500 + [2] + [3] * 625):
        if i % 100 == 0 or i > 3120:
            seen.append(bool(np.flatnonzero(state.mask()).size))
        state.commit_token(token)
    out[road] = [all(seen), state.is_accepting()]
out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def test_deep_ambiguous_output_at_real_size_is_not_refused():
    out = run_json_child(DEEP, timeout=300)
    assert out.pop("peak_mib") < 1024
    assert out == {road: [True, True] for road in ["DYN", "FAST_BUILD", "AUTO"]}


@pytest.mark.parametrize("road", ["AUTO", "FAST_BUILD", "BALANCED", "FAST_RUNTIME"])
def test_forced_under_a_spent_budget_answers_a_prefix_or_the_limit(road, monkeypatch):
    # An ambiguous chain whose forced bytes commit through the stack: a probe
    # commit that reaches the budget must end the chain, not be read again
    # from where it stood (10,000 "x"s once came back for the two forced).
    from test_static_fuzz import FORCED_CHAIN

    source, items, end_tokens = FORCED_CHAIN
    made = Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(items), end_tokens=end_tokens,
                                             optimization=getattr(Optimization, road))
    state = made.start()
    monkeypatch.delenv("QUENLOR_GSS_MAX_REQUEST_STEPS", raising=False)
    whole = state.forced()
    assert whole == [2, 2]
    for budget in [1, 3, 10, 30, 100]:
        monkeypatch.setenv("QUENLOR_GSS_MAX_REQUEST_STEPS", str(budget))
        try:
            got = state.forced()
        except ValueError as error:
            assert "QUENLOR_GSS_MAX_REQUEST_STEPS" in str(error)
            continue
        assert got == whole[:len(got)], budget
    monkeypatch.delenv("QUENLOR_GSS_MAX_REQUEST_STEPS")
    assert state.forced() == whole


@pytest.mark.parametrize("road", ["DYN", "AUTO"])
def test_text_committed_at_once_gets_the_budget_of_its_bytes(road, monkeypatch):
    # The budget one token's commits need must also carry the same text
    # committed in one call: a long text is not refused for its length.
    from quenlor import DynamicConstraint

    source = ('start: s*\ns: u s | "b" s "c" | "a" s | s "y" | s s "c" | s "c" | BIG | "b"\n'
              'u: "a" s | s "b" | "c"\nBIG: /(a|b|c)*b/\n')
    pieces = [b"a", b"b", b"c", b"y", b"ab", b"bc", b"cc", b"ca", b"by", b"abc"]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    made = (DynamicConstraint.from_lark(source, vocab) if road == "DYN" else
            Grammar.from_lark(source).compile(vocab, end_tokens=[len(pieces)], optimization=Optimization.AUTO))
    path = [7, 7, 0, 5, 8, 7, 7, 5, 7, 6]

    def passes(budget, at_once):
        monkeypatch.setenv("QUENLOR_GSS_MAX_REQUEST_STEPS", str(budget))
        state = made.start()
        try:
            if at_once:
                state.commit_bytes(b"".join(pieces[t] for t in path))
            else:
                for token in path:
                    state.commit_token(token)
        except ValueError as error:
            assert "QUENLOR_GSS_MAX_REQUEST_STEPS" in str(error)
            return False
        return True

    low, high = 1, 10**7
    while low < high:
        middle = (low + high) // 2
        low, high = (low, middle) if passes(middle, False) else (middle + 1, high)
    assert low > 1
    assert passes(low, True)
