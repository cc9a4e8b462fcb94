"""Composed constraints save and load: the loaded constraint gives the
composed one's masks, acceptance, forced tokens and commit outcomes at every
prefix, and saving a loaded artifact gives back its very bytes. The native
parents need QUENLOR_DYNAMIC_TEMPLATE_DFA, so the checks run in a child
process (test_composition.run)."""

import textwrap

from test_composition import ITEMS, RANDOM_CASES, run


ROUND_TRIP = """
from quenlor import Constraint
def round_trip(composed):
    data = composed.save()
    loaded = Constraint.load(data)
    assert loaded.save() == data
    assert Constraint.load(data).save() == data
    assert composed.save() == data
    assert loaded.mask_len() == composed.mask_len()
    return loaded
"""


def test_linked_and_installed_compositions_round_trip():
    # A FAST_BUILD parent links (every boundary direct); an AUTO parent gets
    # the static template boundary installed. Both save, load and give the
    # composed masks; the loaded one composes again as a child.
    out = run(ROUND_TRIP + textwrap.dedent(f"""
        from quenlor import _internal
        v = Vocab.from_id_to_bytes({ITEMS!r})
        ids = sorted({ITEMS!r})
        child = Grammar.from_ebnf('root ::= "a"+ "b"').compile(v)
        for optimization in (Optimization.FAST_BUILD, Optimization.AUTO):
            parent = Grammar.from_lark('start: G "c"\\nG: @token(99)').compile(v, optimization=optimization)
            composed = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, v)
            loaded = round_trip(composed)
            assert compare(loaded, composed, ids, 12, 6, 3, str(optimization)) > 12
            # Loaded with the caller's vocabulary too, and saved without it.
            assert compare(Constraint.load(composed.save(), vocab=v), composed, ids, 4, 6, 4, "vocab") > 4
            external = composed.save(external_vocab=True)
            assert Constraint.load(external, vocab=v).save(external_vocab=True) == external
            assert compare(Constraint.load(external, vocab=v), composed, ids, 4, 6, 6, "external") > 4
            # A loaded composition is a child again.
            outer = Grammar.from_lark('start: "x" H\\nH: @token(98)').compile(v, optimization=optimization)
            nested = _internal.compose_compiled_subgrammars(outer, {{"H": loaded}}, v)
            again = round_trip(nested)
            assert compare(again, nested, ids, 8, 6, 5, "nested") > 8
        print("ok")
    """))
    assert out.split()[-1] == "ok"


def test_random_installed_compositions_round_trip():
    # The random compositions of test_composition's installed road, each
    # saved and loaded, against the composed constraint itself.
    out = run(ROUND_TRIP + textwrap.dedent(f"""
        import random
        from quenlor import Constraint, _internal
        from test_static_fuzz import FUZZ_LIMITS, random_grammar, random_vocab
        import os
        os.environ.update(FUZZ_LIMITS)

        rng = random.Random(125)
        cases = skipped = prefixes = 0
        while cases + skipped < {max(RANDOM_CASES // 2, 8)}:
            kind, source, empty = random_grammar(rng)
            if empty or any(mark in source for mark in ("ignore", "BIG", "@token")):
                continue
            items = random_vocab(rng)
            items.pop(40)
            vocab = Vocab.from_id_to_bytes(items)
            optimization = rng.choice([Optimization.AUTO, Optimization.BALANCED, Optimization.FAST_BUILD])
            lark = 'start: G "a" G | "x" G\\nG: @token(90000)\\n'
            try:
                child = getattr(Grammar, "from_" + kind)(source).compile(vocab, optimization=optimization)
                parent = Grammar.from_lark(lark).compile(vocab, optimization=optimization)
                composed = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, vocab)
            except ValueError as error:
                skipped += 1
                continue
            cases += 1
            loaded = round_trip(composed)
            label = f"{{kind}} {{source!r}} vocab={{items}} {{optimization}}"
            prefixes += compare(loaded, composed, sorted(items), 3, 6, rng.random(), label, forced=False)
        print("cases", cases, "skipped", skipped, "prefixes", prefixes)
    """))
    summary = out.split("\n")[-2].split()
    assert summary[0] == "cases" and int(summary[1]) >= 4, out


def test_linked_constraints_round_trip():
    # Bound grammars compiled on every road, and unlinked constraints linked,
    # with and without end tokens: both are compositions, and both save and
    # load; a loaded unlinked constraint links to the same masks.
    out = run(ROUND_TRIP + textwrap.dedent("""
        from quenlor import BoundaryTriggerDetail, UnlinkedConstraint
        v = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"(", 4: b")", 5: b"(a", 6: b"</s>"})
        ids = list(range(7))
        parent = 'qlor 1; start s; extern grammar x; extern token t; nt s = "(" x ")" t;'
        child = 'start: "a"+ "b"?'
        roads = (Optimization.AUTO, Optimization.FAST_RUNTIME, Optimization.BALANCED, Optimization.FAST_BUILD)
        for optimization in roads:
            for end in ([], [6]):
                label = f"{optimization} end={end}"
                bound = Grammar.from_qlor(parent).bind("x", Grammar.from_lark(child)).bind("t", v.token(1))
                composed = bound.compile(v, optimization=optimization, end_tokens=end)
                assert compare(round_trip(composed), composed, ids, 8, 6, 7, label) > 8
                unlinked = Grammar.from_qlor(parent).compile_unlinked(v)
                compiled_child = Grammar.from_lark(child).compile(v, optimization=optimization)
                linked = unlinked.bind("x", compiled_child).bind("t", v.token(1)).link(
                    optimization=optimization, end_tokens=end)
                assert compare(round_trip(linked), linked, ids, 8, 6, 8, "link " + label) > 8
                # The unlinked constraint itself saves, loads and links alike.
                again = UnlinkedConstraint.load(unlinked.save(), v).bind("x", compiled_child).bind("t", v.token(1))
                relinked = again.link(optimization=optimization, end_tokens=end)
                assert relinked.save() == linked.save(), "relink " + label
                assert compare(round_trip(relinked), linked, ids, 6, 6, 9, "relink " + label) > 6
            # An unlinked constraint that asks for exact boundary triggers
            # keeps the request and links to the same bytes after a load.
            unlinked = Grammar.from_qlor(parent).compile_unlinked(v, boundary_trigger=BoundaryTriggerDetail.EXACT)
            compiled_child = Grammar.from_lark(child).compile(v, optimization=optimization)
            linked = unlinked.bind("x", compiled_child).bind("t", v.token(1)).link(optimization=optimization)
            again = UnlinkedConstraint.load(unlinked.save(), v)
            assert again.save() == unlinked.save()
            relinked = again.bind("x", compiled_child).bind("t", v.token(1)).link(optimization=optimization)
            assert relinked.save() == linked.save(), f"exact trigger relink {optimization}"
            assert compare(round_trip(relinked), linked, ids, 6, 6, 10, f"exact trigger relink {optimization}") > 6
        print("ok")
    """))
    assert out.split()[-1] == "ok"


def test_children_with_kept_parser_templates_round_trip():
    # With the driver building the parser DWA (mode 0) a compile keeps its
    # parser templates beside its characterizations, in the composition
    # metadata's cache part. A loaded child gives the compiled one's bytes
    # and masks, and composes as it does.
    out = run(ROUND_TRIP + textwrap.dedent(f"""
        from quenlor import Constraint, _internal
        v = Vocab.from_id_to_bytes({ITEMS!r})
        ids = sorted({ITEMS!r})
        child = Grammar.from_lark('start: "a" start "b" | "c"').compile(v)
        data = child.save()
        loaded_child = Constraint.load(data)
        assert loaded_child.save() == data
        assert compare(loaded_child, child, ids, 6, 6, 1, "child") > 6
        parent = Grammar.from_lark('start: G "x"\\nG: @token(99)').compile(v)
        composed = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, v)
        again = _internal.compose_compiled_subgrammars(parent, {{"G": loaded_child}}, v)
        assert again.save() == composed.save()
        loaded = round_trip(again)
        assert compare(loaded, composed, ids, 8, 6, 2, "composed") > 8
        print("ok")
    """), env={"QUENLOR_DWA_PM_MODE": "0"})
    assert out.split()[-1] == "ok"
