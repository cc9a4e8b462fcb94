"""The option enumerations: values, texts, equality and what they refuse."""

import pytest

import quenlor
from quenlor import _quenlor

ParserBackend = _quenlor._internal.ParserBackend

MEMBERS = [
    (quenlor.Optimization, ["AUTO", "FAST_BUILD", "BALANCED", "FAST_RUNTIME"]),
    (quenlor.BoundaryTriggerDetail, ["NONE", "TOKENS", "EXACT"]),
    (ParserBackend, ["LR_TABLE", "TEMPLATE_DFA"]),
]


@pytest.mark.parametrize("cls, names", MEMBERS)
def test_members_values_and_texts(cls, names):
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert int(member) == value
        assert repr(member) == f"{cls.__name__}.{name}"
        assert str(member) == repr(member)
        assert member == value and not (member != value)
        assert member == member


def test_docs():
    assert quenlor.Optimization.__doc__ == (
        "Preferred compilation/runtime trade-off; accepted-language semantics are unchanged."
    )
    assert quenlor.BoundaryTriggerDetail.__doc__ == (
        "Optional boundary-query metadata, built before compile or link returns."
    )
    assert ParserBackend.__doc__ == "Parser execution and storage backend, independent of mask optimization."
    assert quenlor.ExactToken.__doc__ == "One exact model token, retaining its complete vocabulary identity."
    assert quenlor.ExactTokens.__doc__ == (
        "A nonempty set of exact model tokens, retaining its vocabulary identity."
    )


def test_equality_across_classes_and_types():
    assert quenlor.Optimization.AUTO != ParserBackend.LR_TABLE
    assert not (quenlor.Optimization.AUTO == ParserBackend.LR_TABLE)
    assert quenlor.BoundaryTriggerDetail.TOKENS == True  # noqa: E712 - a bool is an int
    assert quenlor.Optimization.AUTO != "AUTO"
    assert quenlor.Optimization.BALANCED != quenlor.Optimization.AUTO


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_no_ordering(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": quenlor.Optimization.AUTO, "b": quenlor.Optimization.BALANCED})


def test_unhashable():
    with pytest.raises(TypeError):
        {quenlor.Optimization.AUTO}
    with pytest.raises(TypeError):
        {ParserBackend.TEMPLATE_DFA: 1}
