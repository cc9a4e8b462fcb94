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
