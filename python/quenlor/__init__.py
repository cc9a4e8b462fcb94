"""Constrain a language model's output to a formal language."""

import json as _json
from collections.abc import Iterable as _Iterable, Mapping as _Mapping
from typing import Any as _Any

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


class AutoConstraint:
    """Compile a JSON Schema on the road its shape calls for.

    The rule, fitted on 700 real JSON Schemas over the 131k-token Tekken
    vocabulary: a schema of at least 800 JSON values (count 0 of
    `_internal.auto_json_schema_shape_counts`) compiles with
    `Optimization.FAST_BUILD`, every other schema with `Optimization.AUTO`.
    Large schemas are where the static engine's compile takes seconds while
    the dynamic engine's takes a tenth of that; on smaller ones its masks
    are worth the wait, and the dynamic engine's slower masks on them would
    double the corpus's p99 time between masks. Both roads give the same
    masks.
    """

    # The fitted threshold on the JSON values of the schema document.
    FAST_BUILD_MIN_VALUES: int = 800

    @staticmethod
    def _text(schema: "str | _Mapping[str, _Any] | bool") -> str:
        return schema if isinstance(schema, str) else _json.dumps(schema)

    @staticmethod
    def _choose_text(text: str) -> Optimization:
        counts = _internal.auto_json_schema_shape_counts(text)
        if counts[0] >= AutoConstraint.FAST_BUILD_MIN_VALUES:
            return Optimization.FAST_BUILD
        return Optimization.AUTO

    @staticmethod
    def choose(schema: "str | _Mapping[str, _Any] | bool") -> Optimization:
        """The `Optimization` `from_json_schema` compiles `schema` with.

        `schema` is JSON text or a JSON-serializable object; malformed JSON
        text raises ValueError with the JSON reader's message.
        """
        return AutoConstraint._choose_text(AutoConstraint._text(schema))

    @staticmethod
    def from_json_schema(
        schema: "str | _Mapping[str, _Any] | bool", vocab: Vocab, *, end_tokens: "_Iterable[int] | None" = None
    ) -> Constraint:
        """Compile `schema` for `vocab` on the road `choose` names; a `Constraint`."""
        text = AutoConstraint._text(schema)
        optimization = AutoConstraint._choose_text(text)
        return Grammar.from_json_schema(text).compile(vocab, end_tokens=end_tokens, optimization=optimization)


__all__ = [
    "AutoConstraint",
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
