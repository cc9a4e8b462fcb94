"""Brute-force mask reference shared by the tests."""


def tokens_allowed_by_commit(state, token_ids, end_tokens=()):
    """The tokens a clone of `state` can commit, plus the end tokens where it accepts."""
    allowed = set()
    for token in token_ids:
        probe = state.clone()
        try:
            probe.commit_token(token)
        except ValueError:
            continue
        allowed.add(token)
    if state.is_accepting() and not state.is_rejected():
        allowed |= set(end_tokens)
    return allowed


def commit_outcomes(states, commit):
    """The error text of `commit(state)` on each state, None where it commits."""
    out = []
    for state in states:
        try:
            commit(state)
            out.append(None)
        except ValueError as error:
            out.append(str(error))
    return out


def answer(call):
    """What `call()` returns, or the error it raises as [\"error\", type, text]: a refusal must read the same."""
    try:
        return call()
    except Exception as error:
        return ["error", type(error).__name__, str(error)]


def random_walk(state, rng, end, steps, check=False):
    """Masks and commits along a walk that takes a random allowed token each step: a [mask ids, accepting]
    record per step, with whether the mask is the brute-force one when `check`, then [token, commit answer];
    it stops where the mask allows no token but the end token."""
    import numpy as np

    trace = []
    for _ in range(steps):
        allowed = answer(lambda: np.flatnonzero(state.mask()).tolist())
        record = [allowed, state.is_accepting()]
        if check:
            record.append(allowed == sorted(tokens_allowed_by_commit(state, range(end), [end])))
        trace.append(record)
        body = [t for t in allowed if t != end] if isinstance(allowed, list) else []
        if not body:
            break
        token = rng.choice(body)
        trace.append([token, answer(lambda: state.commit_token(token))])
    return trace
