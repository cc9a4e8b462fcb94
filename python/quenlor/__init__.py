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

    The rule: a schema of at least 1,000 JSON values (count 0 of
    `_internal.auto_json_schema_shape_counts`) compiles with
    `Optimization.FAST_BUILD`, every other schema with `Optimization.AUTO`.
    Both roads give the same masks.

    It is fitted (`bench/fit_auto_policy.py`) on 700 real JSON Schemas over
    the 131k-token Tekken vocabulary, warm, to the fastest first mask whose
    time between masks stays within twice AUTO's at p99 (pooled over every
    token of the corpus's instances). That bound is what decides the rule:
    FAST_BUILD's p99 between masks is about 17x AUTO's, on small schemas
    too (its result-cache misses at key and value starts), so it can take
    only the few schemas whose static compile is slowest. On the 652
    schemas that compile (two runs on two cores), time to first mask p50 /
    p90 / p99 / max is 11.0 / 59.3 / 169.8 / 662.6 ms against AUTO's 11.1 /
    73.7 / 326.9 / 742.1, with between-mask p99 1.28x AUTO's. The best
    threshold refitted on all schemas (1,174 values) picks the same schemas;
    thresholds on the other counts (pattern lengths, objects, properties)
    fitted on half the schemas break the bound on the other half. A greedy
    choice per schema under the same bound reaches 10.3 / 33.3 / 135.4 ms,
    so no rule on the counts brings the median near FAST_BUILD's 1.6 ms
    within it.
    """

    # The fitted threshold on the JSON values of the schema document.
    FAST_BUILD_MIN_VALUES: int = 1000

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
