"""A parser resource limit reached by a query of a state (a mask, forced
tokens) is a ValueError worded as a commit's, never the panic exception; the
state and the caller's mask buffer stay as they were."""
import json
import os
import subprocess
import sys

import pytest

# Limits are read once per process, so the queries run in a child with a
# small stack-depth limit. At depth 47 under a limit of 50 the state can still
# finish, but the mask (which tries "((((") would need depth 51.
CHILD = r"""
import json, sys
import numpy as np
import quenlor

v = quenlor.Vocab.from_id_to_bytes({0: b"(", 1: b"x", 2: b")", 3: b"(((("})
src = 'root ::= "(" root ")" | "x"'
makers = {
    "ConstraintState": lambda: quenlor.Grammar.from_ebnf(src).compile(
        v, optimization=quenlor.Optimization.FAST_BUILD),
    "DynamicConstraintState": lambda: quenlor.DynamicConstraint.from_ebnf(src, v),
}
internal = quenlor._quenlor._internal
depth = 47
results = {}
for cls, make in makers.items():
    constraint = make()
    for query in ("mask", "fill_mask", "fill_mask_timed_ns", "forced", "commit_bytes",
                  "_internal.fill_mask_timed_ns", "_internal.fill_mask_profiled", "_internal.commit_token_timed_ns",
                  "_internal.commit_token_profiled", "_internal.commit_token_per_advance", "commit_token_profiled"):
        state = constraint.start()
        state.commit_bytes(b"(" * depth)
        tool = query.startswith("_internal.")
        if tool and cls != "ConstraintState" or not tool and not hasattr(state, query):
            continue
        call = (lambda *a, f=getattr(internal, query[10:]): f(state, *a)) if tool else getattr(state, query)
        buffer = np.arange(7, 7 + constraint.mask_len(), dtype=np.int32)
        before = buffer.copy()
        args = {"commit_bytes": (b"((((",), "_internal.commit_token_timed_ns": (3,),
                "_internal.commit_token_profiled": (3,), "_internal.commit_token_per_advance": (3,),
                "commit_token_profiled": (3,)}
        try:
            call(*args.get(query, (buffer,) if "fill_mask" in query else ()))
            raised = None
        except BaseException as e:
            raised = [type(e).__name__, str(e)]
        state.commit_bytes(b"x" + b")" * depth)
        results[cls + "." + query] = {
            "raised": raised,
            "buffer_kept": bool((buffer == before).all()),
            "finishes": state.is_accepting(),
        }
print(json.dumps(results))
"""

LIMIT_TEXT = ("Constraint state error: parser resource limit: graph-structured stack depth 51 exceeded "
              "QUENLOR_GSS_MAX_STACK_DEPTH=50")


@pytest.fixture(scope="module")
def outcomes():
    env = dict(os.environ, QUENLOR_GSS_MAX_STACK_DEPTH="50")
    result = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("query", [
    "ConstraintState.mask",
    "ConstraintState.fill_mask",
    "ConstraintState.forced",
    "ConstraintState.commit_bytes",
    "DynamicConstraintState.mask",
    "DynamicConstraintState.fill_mask",
    "DynamicConstraintState.fill_mask_timed_ns",
    "DynamicConstraintState.forced",
    "DynamicConstraintState.commit_bytes",
    "ConstraintState._internal.fill_mask_timed_ns",
    "ConstraintState._internal.fill_mask_profiled",
    "ConstraintState._internal.commit_token_timed_ns",
    "ConstraintState._internal.commit_token_profiled",
    "ConstraintState._internal.commit_token_per_advance",
    "DynamicConstraintState.commit_token_profiled",
])
def test_limit_in_a_query_is_a_value_error_and_keeps_state_and_buffer(outcomes, query):
    outcome = outcomes[query]
    # The timed and profiled commits report the commit's own text, without the kind.
    plain = query.endswith(("commit_token_timed_ns", "commit_token_profiled", "commit_token_per_advance"))
    text = LIMIT_TEXT.removeprefix("Constraint state error: ") if plain else LIMIT_TEXT
    assert outcome["raised"] == ["ValueError", text]
    assert outcome["buffer_kept"]
    # The state is as it was: the rest of the text still completes it.
    assert outcome["finishes"]


# The configuration road interns lexer configurations per mask request; a
# limit of one stops the JSON grammar's first request.
CONFIG_CHILD = r"""
import json, sys
import numpy as np
import quenlor

pieces = [b"{", b"}", b'"', b'"a', b"a", b":", b"1", b" "]
v = quenlor.Vocab.from_id_to_bytes(dict(enumerate(pieces)))
c = quenlor.Grammar.from_lark(open(sys.argv[1]).read()).compile(
    v, end_tokens=[len(pieces)], optimization=quenlor.Optimization.FAST_BUILD)
state = c.start()
buffer = np.arange(7, 7 + c.mask_len(), dtype=np.int32)
before = buffer.copy()
try:
    state.fill_mask(buffer)
    raised = None
except BaseException as e:
    raised = [type(e).__name__, str(e)]
print(json.dumps({"raised": raised, "buffer_kept": bool((buffer == before).all())}))
"""


@pytest.mark.parametrize("limit, raised", [
    ("1", ["ValueError", "Constraint state error: parser resource limit: dynamic mask lexer configuration count 2 "
                         "exceeded QUENLOR_DYNAMIC_MASK_MAX_CONFIGS=1"]),
    (None, None),
])
def test_configuration_limit_fails_the_request_and_keeps_the_buffer(limit, raised):
    keep_out = ("QUENLOR_DYNAMIC_MASK_MAX_CONFIGS", "QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "QUENLOR_LEXER_ADAPTIVE")
    env = {k: v for k, v in os.environ.items() if k not in keep_out}
    env["QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK"] = "1"
    if limit is not None:
        env["QUENLOR_DYNAMIC_MASK_MAX_CONFIGS"] = limit
    grammar = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "grammars", "json.lark")
    result = subprocess.run([sys.executable, "-c", CONFIG_CHILD, grammar], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["raised"] == raised
    assert outcome["buffer_kept"] == (raised is not None)
