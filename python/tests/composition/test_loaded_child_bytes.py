"""A composition stores the same bytes whether its child was loaded or
freshly compiled: loading a child must not change what it carries."""
import pytest

from quenlor import Constraint, Grammar, Optimization, Vocab, _internal

ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x", 6: b"(", 7: b")", 8: b"</s>"}
# Each child with a text it accepts, as token ids.
CHILDREN = [('start: A "b"\nA: /a+/', [0, 0, 1]), ('start: "a" start "b" | "c"', [0, 3, 1])]
PARENTS = ['start: G "c" | "x" G "c"\nG: @token(90)', 'start: G "x"\nG: @token(99)']
SCHEMA = '{"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string", "maxLength": 8}}}'
JSON_ITEMS = dict(enumerate([bytes([c]) for c in range(32, 127)] + [b'{"', b'":', b'"a"', b'"b"', b'"}']))


def masks(constraint, text):
    state = constraint.start()
    out = [bytes(state.mask())]
    for token in text:
        state.commit_token(token)
        out.append(bytes(state.mask()))
    return out


ROADS = [Optimization.AUTO, Optimization.FAST_BUILD, Optimization.BALANCED, Optimization.FAST_RUNTIME]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("child_source, text", CHILDREN)
def test_compiled_subgrammar_bytes_do_not_depend_on_loading(road, child_source, text):
    vocab = Vocab.from_id_to_bytes(ITEMS)
    child = Grammar.from_lark(child_source).compile(vocab, optimization=road)
    loaded = Constraint.load(child.save())
    for parent_source in PARENTS:
        parent = Grammar.from_lark(parent_source).compile(vocab, optimization=road)
        fresh = _internal.compose_compiled_subgrammars(parent, {"G": child}, vocab)
        again = _internal.compose_compiled_subgrammars(parent, {"G": loaded}, vocab)
        assert masks(fresh, text) == masks(again, text)
        assert fresh.save() == again.save()


@pytest.mark.parametrize("road", ROADS)
def test_linked_child_bytes_do_not_depend_on_loading(road):
    vocab = Vocab.from_id_to_bytes(ITEMS)
    parent = 'qlor 1; start s; extern grammar x; nt s = "(" x ")";'
    for source, text in CHILDREN:
        child = Grammar.from_lark(source).compile(vocab, optimization=road)
        loaded = Constraint.load(child.save())
        unlinked = Grammar.from_qlor(parent).compile_unlinked(vocab)
        fresh = unlinked.bind("x", child).link(optimization=road)
        again = Grammar.from_qlor(parent).compile_unlinked(vocab).bind("x", loaded).link(optimization=road)
        assert masks(fresh, [6, *text, 7]) == masks(again, [6, *text, 7])
        assert fresh.save() == again.save()


@pytest.mark.parametrize("road", ROADS)
def test_linked_json_child_bytes_do_not_depend_on_loading(road):
    # A compile may share one template program among a JSON child's equal
    # terminals, where a load holds one per terminal.
    vocab = Vocab.from_id_to_bytes(JSON_ITEMS)
    parent = 'qlor 1; start s; extern grammar j; nt s = "<" j ">";'
    child = Grammar.from_json_schema(SCHEMA).compile(vocab, optimization=road)
    text = [ord(c) - 32 for c in '<{"a": 1}>']
    linked = []
    for bound in [child, Constraint.load(child.save()), Constraint.load(child.save(external_vocab=True), vocab)]:
        linked.append(Grammar.from_qlor(parent).compile_unlinked(vocab).bind("j", bound).link(optimization=road))
    for again in linked[1:]:
        assert masks(again, text) == masks(linked[0], text)
        assert again.save() == linked[0].save()


@pytest.mark.parametrize("road", ROADS)
def test_composed_child_bytes_do_not_depend_on_loading(road):
    # The child is itself a composition: its components were loaded with it.
    vocab = Vocab.from_id_to_bytes(ITEMS)
    inner = Grammar.from_lark(CHILDREN[0][0]).compile(vocab, optimization=road)
    middle = Grammar.from_lark(PARENTS[0]).compile(vocab, optimization=road)
    child = _internal.compose_compiled_subgrammars(middle, {"G": inner}, vocab)
    loaded = Constraint.load(child.save())
    parent = 'qlor 1; start s; extern grammar x; nt s = "(" x ")";'
    text = [6, 0, 1, 3, 7]
    fresh = Grammar.from_qlor(parent).compile_unlinked(vocab).bind("x", child).link(optimization=road)
    again = Grammar.from_qlor(parent).compile_unlinked(vocab).bind("x", loaded).link(optimization=road)
    assert masks(fresh, text) == masks(again, text)
    assert fresh.save() == again.save()
    outer = Grammar.from_lark(PARENTS[1]).compile(vocab, optimization=road)
    fresh = _internal.compose_compiled_subgrammars(outer, {"G": child}, vocab)
    again = _internal.compose_compiled_subgrammars(outer, {"G": loaded}, vocab)
    assert masks(fresh, [0, 1, 3, 5]) == masks(again, [0, 1, 3, 5])
    assert fresh.save() == again.save()
