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
