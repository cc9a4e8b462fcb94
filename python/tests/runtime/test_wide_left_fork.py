"""A left recursion through many rules (`r_i ::= r_{i+1} "a" | "b"`): after
"b" every rule of the cycle has reduced, so one stack forks into as many
top states as there are rules, and every later step unites that many
branches. Masks, acceptance and commit outcomes against the brute-force
reference with the pairwise unions on and off (the switch is read once per
process, so each setting runs in a child), and the real size under a memory
cap on FAST_BUILD and the dynamic engine."""

import textwrap

from child_runs import run_json_child

WALK = textwrap.dedent(
    r"""
    import json
    import numpy as np
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
    from reference import tokens_allowed_by_commit

    def fork(n, cycle, tail):
        last = f'r{n - 1} ::= ' + ('r0 "a" | "b"' if cycle else '"b"')
        rules = [f'r{i} ::= r{i + 1} "a" | r{i + 1} "c" | "b"' for i in range(n - 1)]
        return f"root ::= r0{tail}\n" + "\n".join(rules + [last]) + "\n"

    pieces = [b"a", b"b", b"c", b"z", b"aa", b"ba", b"az", b"ca"]
    end = len(pieces)
    vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
    # name: (grammar, the text walked)
    CASES = {
        # Without a cycle the chain bounds the "a"s and "c"s: after 39 only "z".
        "bounded": (fork(40, False, ' "z"'), b"b" + b"ac" * 19 + b"a" + b"z"),
        "cycle": (fork(40, True, ""), b"b" + b"acca" * 20),
    }
    out = {}
    for name, (source, text) in CASES.items():
        made = Grammar.from_ebnf(source).compile(vocab, end_tokens=[end], optimization=Optimization.FAST_BUILD)
        dyn = DynamicConstraint.from_ebnf(source, vocab)
        state, dstate, trace = made.start(), dyn.start(), []
        for i in range(len(text) + 1):
            allowed = np.flatnonzero(state.mask()).tolist()
            reference = sorted(tokens_allowed_by_commit(state, range(len(pieces)), [end]))
            trace.append([allowed, allowed == reference, state.is_accepting(),
                          np.flatnonzero(dstate.mask()).tolist(), dstate.is_accepting()])
            if i == len(text):
                break
            token = pieces.index(text[i:i + 1])
            state.commit_token(token)
            dstate.commit_token(token)
        out[name] = trace
    print(json.dumps(out))
    """
)

# The cycle at 10,000 rules under a 3 GiB address space (room for the pool
# threads of a wide machine): a union of the fork's branches one by one held
# every partial union, n^2 in all (4.7 GB).
REAL_SIZE = textwrap.dedent(
    r"""
    import json, resource
    import numpy as np
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    from quenlor import DynamicConstraint, Grammar, Optimization, Vocab

    n = 10000
    source = "root ::= r0\n" + "".join(f'r{i} ::= r{(i + 1) % n} "a" | "b"\n' for i in range(n))
    vocab = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
    out = {}
    for road, made in [("FAST_BUILD", Grammar.from_ebnf(source).compile(vocab, optimization=Optimization.FAST_BUILD)),
                       ("DYNAMIC", DynamicConstraint.from_ebnf(source, vocab))]:
        state, trace = made.start(), []
        for token in b"baaa":
            state.commit_token(token)
            trace.append([np.flatnonzero(state.mask()).tolist(), state.is_accepting()])
        out[road] = trace
    print(json.dumps(out))
    """
)


def test_wide_fork_matches_reference_with_pairwise_unions_on_and_off():
    on = run_json_child(WALK)
    for name, trace in on.items():
        assert all(step[1] for step in trace), name
        # The dynamic engine reads the same masks (it takes no end token).
        assert all(step[3] == [t for t in step[0] if t != 8] and step[4] == step[2] for step in trace), name
    # The bounded chain's last "a" leaves only "z"; then the end alone.
    assert on["bounded"][-2][0] == [3] and on["bounded"][-1][0] == [8]
    assert run_json_child(WALK, {"QUENLOR_DISABLE_NONDET_PAIRWISE_UNIONS": "1"}) == on


def test_wide_fork_real_size_under_memory_cap():
    out = run_json_child(REAL_SIZE)
    assert out == {road: [[[97], True]] * 4 for road in ("FAST_BUILD", "DYNAMIC")}
