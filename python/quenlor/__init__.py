"""Constrain a language model's output to a formal language."""

from quenlor._quenlor import (  # noqa: F401
    BoundaryTriggerDetail,
    ExactToken,
    ExactTokens,
    Optimization,
    Vocab,
    _internal,
)
