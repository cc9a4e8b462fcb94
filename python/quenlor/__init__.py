"""Constrain a language model's output to a formal language."""

from quenlor._quenlor import (  # noqa: F401
    BoundaryTriggerDetail,
    Constraint,
    ConstraintState,
    DynamicConstraint,
    DynamicConstraintState,
    ExactToken,
    ExactTokens,
    Grammar,
    Optimization,
    UnlinkedConstraint,
    Vocab,
    VocabPartition,
    _internal,
)

__all__ = [
    "BoundaryTriggerDetail",
    "Constraint",
    "ConstraintState",
    "DynamicConstraint",
    "DynamicConstraintState",
    "ExactToken",
    "ExactTokens",
    "Grammar",
    "Optimization",
    "UnlinkedConstraint",
    "Vocab",
    "VocabPartition",
]
