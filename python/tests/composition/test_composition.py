"""Compiled children joined to a native template parent: the composed
constraint walks its leaves in the scoped coordinate (or, where that road
declines, the exact path: the disjoint union of its components' tokenizers
and the composed template parser) and must give, at every prefix,
the masks, acceptance, forced tokens and commit outcomes of the flat grammar
(the children inlined into the parent) compiled with FAST_BUILD. The native
parent needs QUENLOR_DYNAMIC_TEMPLATE_DFA, read at every compile, so the
composing checks run in a subprocess with it set."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from quenlor import Constraint, DynamicConstraint, Grammar, Optimization, Vocab, _internal

HERE = pathlib.Path(__file__).parent
ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x"}
PARENT = 'qlor 1; start s; extern grammar g; nt s = g "c";'


def run(code, timeout=900, env=None, stderr=False):
    """`code` after the walk comparison below, in a child with native parents
    and the switches of `env`; its stdout, with its stderr when asked."""
    child_env = dict(os.environ)
    child_env["QUENLOR_DYNAMIC_TEMPLATE_DFA"] = "1"
    child_env.update(env or {})
    done = subprocess.run([sys.executable, "-c", COMPARE + textwrap.dedent(code)], env=child_env, cwd=HERE,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return (done.stdout, done.stderr) if stderr else done.stdout


# Walks the composed and the flat constraint side by side: at every prefix
# masks, acceptance, forced tokens, every token's commit outcome and the
# brute-force mask agree. Returns the number of prefixes compared.
COMPARE = """
import random
from quenlor import DynamicConstraint, Grammar, Optimization, Vocab
from reference import tokens_allowed_by_commit

def outcomes(constraint, prefix, ids):
    # Dynamic states have no clone: each probe replays the prefix.
    out = []
    for token in ids:
        state = constraint.start()
        for done in prefix:
            state.commit_token(done)
        try:
            state.commit_token(token)
            out.append(None)
        except ValueError as error:
            out.append(str(error))
    return out

FORCED_CHAIN = 12

# Whether `forced`'s byte phase from a clone of `state` ends within
# FORCED_CHAIN bytes. It runs while all allowed tokens begin with one byte,
# through accepting states too, and an ambiguous child makes every step
# dearer: a chain of thousands of bytes takes minutes, so such prefixes
# leave `forced` unread.
def forced_chain_is_short(state, items):
    state = state.clone()
    if state.is_accepting():
        return True
    for _ in range(FORCED_CHAIN):
        firsts = {items[t][:1] for t in state.mask().nonzero()[0].tolist() if items.get(t)}
        if len(firsts) != 1:
            return True
        try:
            state.commit_bytes(firsts.pop())
        except ValueError:
            return True
        if state.is_rejected():
            return True
    return False

# With `items` (the token bytes), `forced` is compared only where its chain
# is short.
def compare(composed, flat, ids, walks, steps, seed, label, forced=True, items=None):
    rng = random.Random(seed)
    prefixes = 0
    for _ in range(walks):
        a, b = composed.start(), flat.start()
        prefix = []
        for _ in range(steps):
            mask = sorted(a.mask().nonzero()[0].tolist())
            assert mask == sorted(b.mask().nonzero()[0].tolist()), (label, prefix, "mask")
            assert a.is_accepting() == b.is_accepting(), (label, prefix, "accepting")
            if forced and (items is None or forced_chain_is_short(b, items)):
                assert a.forced() == b.forced(), (label, prefix, "forced")
            assert outcomes(composed, prefix, ids) == outcomes(flat, prefix, ids), (label, prefix, "commits")
            assert set(mask) == tokens_allowed_by_commit(b, ids), (label, prefix, "reference")
            prefixes += 1
            if not mask:
                break
            token = rng.choice(mask)
            a.commit_token(token)
            b.commit_token(token)
            prefix.append(token)
    return prefixes
"""


def test_main_composition_matches_the_flat_reference():
    out = run(f"""
        v = Vocab.from_id_to_bytes({ITEMS!r})
        ids = sorted({ITEMS!r})
        child = Grammar.from_ebnf('root ::= "ab"').compile(v)
        composed = DynamicConstraint.from_qlor_grammar({PARENT!r}, v, subgrammars={{"g": child}})
        flat = Grammar.from_qlor({PARENT!r}).bind("g", Grammar.from_ebnf('root ::= "ab"')).compile(
            v, optimization=Optimization.FAST_BUILD)
        start = composed.start()
        # "abc" crosses the child's end inside one token.
        assert start.mask().nonzero()[0].tolist() == [0, 2, 4]
        for path in ([4], [2, 3], [0, 1, 3]):
            a, b = composed.start(), flat.start()
            for token in path:
                a.commit_token(token)
                b.commit_token(token)
                assert a.mask().tolist() == b.mask().tolist()
                assert (a.is_accepting(), a.forced()) == (b.is_accepting(), b.forced())
            assert a.is_accepting()
        assert compare(composed, flat, ids, 20, 6, 1, "main") > 20
        # The child is left as it was.
        state = child.start()
        state.commit_bytes(b"ab")
        assert state.is_accepting()
        # The composed alternative travels as its own artifact: the loaded
        # union walks like the flat grammar, and saves the same bytes again.
        data = composed.save()
        loaded = DynamicConstraint.load(data, v)
        assert loaded.save() == data
        assert compare(loaded, flat, ids, 10, 6, 2, "loaded") > 10
        print("ok")
    """)
    assert out.split()[-1] == "ok"


RANDOM_CASES = int(os.environ.get("COMPOSITION_FUZZ_CASES", "40"))


@pytest.mark.parametrize("road", ["dynamic", "installed"])
def test_random_compositions_match_the_flat_reference(road):
    # Children from the static fuzz generator (no ignore terminal, no large
    # repeat, no special token), compiled with AUTO and BALANCED; one or two
    # of them called at up to three places of a random parent. "dynamic":
    # a QLOR parent with extern grammars (`from_qlor_grammar`, which skips
    # the boundary installation); "installed": the same parent in Lark with
    # sentinel slots outside the vocabulary, compiled like the children and
    # joined by `_internal.compose_compiled_subgrammars`, which installs the
    # static template boundary.
    out = run(f"""
        import random
        from quenlor import Constraint, Optimization, _internal
        from test_static_fuzz import FUZZ_LIMITS, random_grammar, random_vocab
        import os
        os.environ.update(FUZZ_LIMITS)

        road = {road!r}
        rng = random.Random(116 if road == "dynamic" else 121)
        composed_cases = skipped = prefixes = 0
        while composed_cases + skipped < {RANDOM_CASES}:
            kind, source, empty = random_grammar(rng)
            if empty or any(mark in source for mark in ("ignore", "BIG", "@token")):
                continue
            names = ["g", "h"][:rng.randint(1, 2)]
            calls = [rng.choice(names) for _ in range(rng.randint(1, 3))]
            calls[0] = names[-1]
            if names[0] not in calls:
                calls.append(names[0])
            pieces = [f'"{{rng.choice("abx")}}"' if rng.random() < 0.4 else None for _ in calls]
            def body(spell):
                return " ".join(p + " " + spell(c) if p else spell(c) for p, c in zip(pieces, calls))
            parent = "qlor 1; start s; " + "".join(f"extern grammar {{n}}; " for n in names) + \\
                     f'nt s = {{body(str)}} | "x" {{calls[0]}};'
            lark = f'start: {{body(str.upper)}} | "x" {{calls[0].upper()}}\\n' + \\
                   "".join(f"{{n.upper()}}: @token({{90000 + k}})\\n" for k, n in enumerate(names))
            items = random_vocab(rng)
            items.pop(40)
            vocab = Vocab.from_id_to_bytes(items)
            make = lambda: getattr(Grammar, "from_" + kind)(source)
            optimization = rng.choice([Optimization.AUTO, Optimization.BALANCED])
            try:
                child = make().compile(vocab, optimization=optimization)
                if road == "dynamic":
                    subgrammars = {{n: child for n in names}}
                    composed = DynamicConstraint.from_qlor_grammar(parent, vocab, subgrammars=subgrammars)
                else:
                    compiled = Grammar.from_lark(lark).compile(vocab, optimization=optimization)
                    composed = _internal.compose_compiled_subgrammars(
                        compiled, {{n.upper(): child for n in names}}, vocab)
                    assert isinstance(composed, Constraint)
                flat_grammar = Grammar.from_qlor(parent)
                for n in names:
                    flat_grammar = flat_grammar.bind(n, make())
                flat = flat_grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
            except ValueError as error:
                skipped += 1
                print("skipped", repr(str(error)[:160]))
                continue
            composed_cases += 1
            label = f"{{kind}} {{source!r}} parent={{parent!r}} vocab={{items}} {{optimization}} {{road}}"
            prefixes += compare(composed, flat, sorted(items), 4, 6, rng.random(), label, items=items)
        print("composed", composed_cases, "skipped", skipped, "prefixes", prefixes)
    """)
    summary = out.split("\n")[-2].split()
    assert summary[0] == "composed", out
    assert int(summary[1]) >= RANDOM_CASES // 2, out


def test_installed_composition_of_adjacent_children_with_one_pattern():
    # Two calls of one child whose text is /[ax]+/ side by side: "a" then
    # "abx" reads as H="a", G="a" only if a match may end inside a longer
    # one, which the flat grammar does not allow. The installed constraint's
    # possible matches are keyed by composed terminal and must not answer
    # for its tokenizer's terminals.
    out = run(f"""
        from quenlor import _internal
        items = {{0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b"(a", 7: b"abx", 8: b"a ab", 9: b" aab"}}
        v = Vocab.from_id_to_bytes(items)
        child_source = 'root ::= root | ID | root\\nID ::= ([ax] [ax]*)'
        qlor = 'qlor 1; start s; extern grammar g; extern grammar h; nt s = h g "b" g | "x" h;'
        lark = 'start: H G "b" G | "x" H\\nG: @token(90000)\\nH: @token(90001)\\n'
        for road in (Optimization.AUTO, Optimization.BALANCED):
            child = Grammar.from_ebnf(child_source).compile(v, optimization=road)
            parent = Grammar.from_lark(lark).compile(v, optimization=road)
            composed = _internal.compose_compiled_subgrammars(parent, {{"G": child, "H": child}}, v)
            flat = Grammar.from_qlor(qlor).bind("g", Grammar.from_ebnf(child_source)).bind(
                "h", Grammar.from_ebnf(child_source)).compile(v, optimization=Optimization.FAST_BUILD)
            state = composed.start()
            state.commit_token(0)
            assert 7 not in state.mask().nonzero()[0].tolist(), road
            assert compare(composed, flat, sorted(items), 12, 6, 5, str(road)) > 12
            # Its masks come from the dynamic engine by design, which the
            # strict-static trap must not take for a fallback.
            import os
            os.environ["QUENLOR_STRICT_STATIC_TRAP_DYNAMIC"] = "1"
            assert composed.start().mask().nonzero()[0].tolist() == flat.start().mask().nonzero()[0].tolist()
            del os.environ["QUENLOR_STRICT_STATIC_TRAP_DYNAMIC"]
        print("ok")
    """)
    assert out.split()[-1] == "ok"


def test_fixed_composition_runs_in_its_leaves():
    # The parent alone allows "b" and "("; composed, "(a" crosses into the
    # child, "a)" out of it. Its states are scoped ones, its masks the
    # segmented road's, which never falls back to the dynamic engine here.
    out, err = run("""
        from quenlor import _internal
        items = {0: b"a", 1: b"b", 2: b"(", 3: b")", 4: b"(a", 5: b"a)"}
        v = Vocab.from_id_to_bytes(items)
        flat = Grammar.from_lark('start: "(" x ")" | "b"\\nx: "a"+').compile(v, optimization=Optimization.FAST_BUILD)
        for road in (Optimization.AUTO, Optimization.FAST_RUNTIME):
            parent = Grammar.from_lark('start: "(" X ")" | "b"\\nX: @token(999)').compile(v, optimization=road)
            child = Grammar.from_lark('start: "a"+').compile(v, optimization=road)
            assert parent.start().mask().nonzero()[0].tolist() == [1, 2], road
            composed = _internal.compose_compiled_subgrammars(parent, {"X": child}, v)
            state = composed.start()
            assert state.mask().nonzero()[0].tolist() == [1, 2, 4], road
            state.commit_token(4)
            assert state.mask().nonzero()[0].tolist() == [0, 3, 5], road
            state.commit_token(5)
            assert state.mask().nonzero()[0].tolist() == [] and state.is_accepting(), road
            assert compare(composed, flat, sorted(items), 8, 6, 5, str(road)) > 8
        print("ok")
    """, env={"QUENLOR_STRICT_STATIC_TRAP_DYNAMIC": "1", "QUENLOR_PROFILE_SEGMENTED_MASK": "1"}, stderr=True)
    assert out.split()[-1] == "ok"
    assert "[quenlor/profile][deterministic_two_dwa_mask] components=2 " in err


def test_compose_compiled_subgrammars_errors():
    v = Vocab.from_id_to_bytes(ITEMS)
    child = Grammar.from_ebnf('root ::= "ab"').compile(v)
    # A parent whose terminal "G" is an ordinary terminal that tokens spell.
    parent = Grammar.from_lark('start: G "c"\nG: "ab"').compile(v)
    other = Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
    with pytest.raises(TypeError, match="subgrammars"):
        _internal.compose_compiled_subgrammars(parent, [("G", child)], v)
    for children, vocab, text in [
        ({"x": child}, v, 'Compilation error: parent has no subgrammar placeholder terminal "x"'),
        # A compiled parent holds the vocabulary it was compiled for.
        ({"G": child}, other, "constraint was not compiled for the supplied exact vocabulary"),
    ]:
        with pytest.raises(ValueError) as info:
            _internal.compose_compiled_subgrammars(parent, children, vocab)
        assert str(info.value) == text
    with pytest.raises(ValueError, match="^Compilation error: subgrammar placeholder terminal 1 for child 0 matches "
                                         "one or more model-vocabulary tokens in the compiled parent; placeholders "
                                         r"must be non-vocabulary sentinels \(for example an @token\(\.\.\.\) id "
                                         r"outside the supplied vocabulary\)$"):
        _internal.compose_compiled_subgrammars(parent, {"G": child}, v)
    # The parent is still usable.
    state = parent.start()
    state.commit_bytes(b"abc")
    assert state.is_accepting()


def test_default_settings_compose_children_of_every_optimization():
    # No QUENLOR_DYNAMIC_TEMPLATE_DFA: given compiled children, the parent
    # compiles for the template backend, and a FAST_BUILD child (which keeps
    # its LR table on the ordinary backend) joins as a native copy, the child
    # itself unchanged. Without children the variable keeps its meaning.
    out = run(f"""
        from quenlor import _internal
        v = Vocab.from_id_to_bytes({ITEMS!r})
        ids = sorted({ITEMS!r})
        child_source = 'root ::= "a"+ "b"'
        flat = Grammar.from_qlor({PARENT!r}).bind("g", Grammar.from_ebnf(child_source)).compile(
            v, optimization=Optimization.FAST_BUILD)
        assert _internal.parser_backend(flat) == _internal.ParserBackend.LR_TABLE
        for road in ("AUTO", "FAST_RUNTIME", "BALANCED", "FAST_BUILD"):
            child = Grammar.from_ebnf(child_source).compile(v, optimization=getattr(Optimization, road))
            before = _internal.parser_backend(child)
            composed = DynamicConstraint.from_qlor_grammar({PARENT!r}, v, subgrammars={{"g": child}})
            assert compare(composed, flat, ids, 10, 6, 1, road) > 10
            assert _internal.parser_backend(child) == before, road
            assert child.start().mask().nonzero()[0].tolist() == [0, 2], road
        print("ok")
    """, env={"QUENLOR_DYNAMIC_TEMPLATE_DFA": "0"})
    assert out.split()[-1] == "ok"


def test_compose_compiled_subgrammars_at_a_sentinel_terminal():
    # "G" is bound to a token id outside the vocabulary: a sentinel the child
    # replaces. The composed constraint runs the dynamic road's masks.
    out = run(f"""
        from quenlor import Constraint, _internal
        v = Vocab.from_id_to_bytes({ITEMS!r})
        parent = Grammar.from_lark('start: G "c"\\nG: @token(99)').compile(v, optimization=Optimization.FAST_BUILD)
        child = Grammar.from_ebnf('root ::= "a"+ "b"').compile(v)
        composed = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, v)
        assert isinstance(composed, Constraint)
        flat = Grammar.from_ebnf('root ::= "a"+ "b" "c"').compile(v, optimization=Optimization.FAST_BUILD)
        assert compare(composed, flat, sorted({ITEMS!r}), 12, 6, 3, "sentinel") > 12
        data = composed.save()
        assert compare(Constraint.load(data), composed, sorted({ITEMS!r}), 6, 6, 4, "loaded") > 6
        # Parent and child are unchanged.
        assert parent.start().mask().nonzero()[0].tolist() == [99]
        assert child.start().mask().nonzero()[0].tolist() == [0, 2]
        print("ok")
    """)
    assert out.split()[-1] == "ok"


def test_one_ignore_terminal_everywhere_matches_the_flat_reference():
    # Parent and child ignore the same blanks: each component's ignore is a
    # terminal that leaves its stacks alone, so blanks pass on both sides of
    # every boundary.
    out = run("""
        items = {0: b"a", 1: b"b", 2: b" ", 3: b"a ", 4: b" b", 5: b"x", 6: b"ab", 7: b"  ", 8: b"x a"}
        v = Vocab.from_id_to_bytes(items)
        child_source = 'qlor 1; start s; ignore WS; t WS = / +/; nt s = "a" "b" | "a" s "b";'
        parent = 'qlor 1; start s; extern grammar g; ignore WS; t WS = / +/; nt s = "x" g "x" | g;'
        child = Grammar.from_qlor(child_source).compile(v)
        composed = DynamicConstraint.from_qlor_grammar(parent, v, subgrammars={"g": child})
        flat = Grammar.from_qlor(parent).bind("g", Grammar.from_qlor(child_source)).compile(
            v, optimization=Optimization.FAST_BUILD)
        print(compare(composed, flat, sorted(items), 30, 8, 5, "ignore"))
    """)
    assert int(out.split()[-1]) > 100


def test_two_children_crossing_inside_one_token():
    # Found by the random test with a wider generator: "xx" enters h, "(a"
    # leaves h or enters g inside one token; the flat grammar still lets the
    # identifier "a" grow. The two open identifiers, one in each child's part
    # of the union tokenizer, sit under one stack graph; the subset standing
    # for both lies two bytes deep in the determinized tokenizer, whose rows
    # end there, so it must not become their merged walk root.
    out = run("""
        items = {0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 7: b"xx", 9: b"aa", 10: b"(a"}
        v = Vocab.from_id_to_bytes(items)
        source = 'start: ID | start start KW | "(" r1\\nr1: start ")"\\nID: /[ax]+/\\nKW: "a"'
        parent = 'qlor 1; start s; extern grammar g; extern grammar h; nt s = "x" h g;'
        children = {n: Grammar.from_lark(source).compile(v, optimization=Optimization.FAST_BUILD) for n in "gh"}
        composed = DynamicConstraint.from_qlor_grammar(parent, v, subgrammars=children)
        flat = Grammar.from_qlor(parent).bind("g", Grammar.from_lark(source)).bind(
            "h", Grammar.from_lark(source)).compile(v, optimization=Optimization.FAST_BUILD)
        a, b = composed.start(), flat.start()
        for token in (7, 10):
            a.commit_token(token)
            b.commit_token(token)
        assert a.mask().tolist() == b.mask().tolist(), (a.mask().nonzero(), b.mask().nonzero())
    """)


# A composition one level deeper: the child `g` is itself composed of a
# parent and `h`, whose start is nullable ("a"*, so `g`'s own link starts
# nullable), and `g` is called at two places of the top parent beside `h`.
NESTED_ITEMS = {0: b"a", 1: b"b", 2: b"(", 3: b")", 4: b"x", 5: b"(a", 6: b"a)", 7: b"b)", 8: b"x(", 9: b"()",
                10: b"ab", 11: b"aa", 12: b")x", 13: b"xb", 14: b"bx"}
NESTED_H = 'start: "a"*'
NESTED_G = 'qlor 1; start s; extern grammar h; nt s = "(" h ")" | "b" h;'
NESTED_TOP = 'qlor 1; start s; extern grammar g; extern grammar h; nt s = g "x" g | "x" h g;'
NESTED_TOP_LARK = 'start: G "x" G | "x" H G\nG: @token(91)\nH: @token(92)'


@pytest.mark.parametrize("road", ["dynamic", "linked", "installed"])
def test_nested_composition_matches_the_flat_reference(road):
    # The composed child on one optimization, `h` on another (FAST_BUILD
    # among them, which keeps its LR table until it joins); children with
    # and without the exact boundary trigger. "dynamic": `from_qlor_grammar`;
    # "linked": the unlinked QLOR parent linked on FAST_RUNTIME (static
    # boundaries) with the exact trigger; "installed": a compiled Lark parent
    # joined by `_internal.compose_compiled_subgrammars`. Each composition is
    # walked, saved and loaded, and walked again.
    out = run(f"""
        from quenlor import BoundaryTriggerDetail, Constraint, _internal
        items = {NESTED_ITEMS!r}
        v = Vocab.from_id_to_bytes(items)
        ids = sorted(items)
        road = {road!r}
        nested = lambda: Grammar.from_qlor({NESTED_G!r}).bind("h", Grammar.from_lark({NESTED_H!r}))
        flat = Grammar.from_qlor({NESTED_TOP!r}).bind("g", nested()).bind("h", Grammar.from_lark({NESTED_H!r})).compile(
            v, optimization=Optimization.FAST_BUILD)
        NONE, EXACT = BoundaryTriggerDetail.NONE, BoundaryTriggerDetail.EXACT
        cases = [("AUTO", "FAST_BUILD", NONE), ("FAST_RUNTIME", "BALANCED", EXACT), ("BALANCED", "AUTO", NONE),
                 ("FAST_BUILD", "FAST_RUNTIME", EXACT)]
        prefixes = 0
        for g_road, h_road, trigger in cases:
            g = nested().compile(v, optimization=getattr(Optimization, g_road), boundary_trigger=trigger)
            h = Grammar.from_lark({NESTED_H!r}).compile(v, optimization=getattr(Optimization, h_road))
            if road == "dynamic":
                composed = DynamicConstraint.from_qlor_grammar({NESTED_TOP!r}, v, subgrammars={{"g": g, "h": h}})
                loaded = DynamicConstraint.load(composed.save(), v)
            else:
                if road == "linked":
                    composed = Grammar.from_qlor({NESTED_TOP!r}).compile_unlinked(v).bind("g", g).bind("h", h).link(
                        optimization=Optimization.FAST_RUNTIME, boundary_trigger=EXACT)
                else:
                    parent = Grammar.from_lark({NESTED_TOP_LARK!r}).compile(v, optimization=getattr(Optimization, h_road))
                    composed = _internal.compose_compiled_subgrammars(parent, {{"G": g, "H": h}}, v)
                loaded = Constraint.load(composed.save())
            label = (road, g_road, h_road, str(trigger))
            prefixes += compare(composed, flat, ids, 5, 7, 3, label, items=items)
            prefixes += compare(loaded, flat, ids, 3, 7, 4, label + ("loaded",), items=items)
        print(prefixes)
    """, env={"QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1"})
    assert int(out.split()[-1]) > 60


# Composed shapes against brute force. Each shape names its parent twice:
# in QLOR with extern grammars (the dynamic template parent) and in Lark with
# sentinel terminals outside the vocabulary (a compiled parent, joined by
# `_internal.compose_compiled_subgrammars`); then its children (Lark), the
# vocabulary and a few texts the flat grammar accepts.
PAREN_CHILD = 'start: ID | start start KW | "(" r1\nr1: start ")"\nID: /[ax]+/\nKW: "a"'
SHAPES = {
    "one child": (
        'qlor 1; start s; extern grammar g; nt s = "x" g;',
        'start: "x" G\nG: @token(90)',
        {"g": 'start: "a" | "a" "b"'},
        {0: b"a", 1: b"b", 2: b"x", 3: b"xa", 4: b"ab", 5: b"aa"},
        [b"xab", b"xa"]),
    "two children": (
        'qlor 1; start s; extern grammar g; extern grammar h; nt s = "x" h g;',
        'start: "x" H G\nG: @token(90)\nH: @token(91)',
        {"g": PAREN_CHILD, "h": PAREN_CHILD},
        {0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 7: b"xx", 9: b"aa", 10: b"(a"},
        [b"xx(a)", b"x(a)(x)", b"x(aa)(xa)"]),
    "crossing into the parent": (
        'qlor 1; start s; extern grammar g; nt s = g "c" | "x" g "c";',
        'start: G "c" | "x" G "c"\nG: @token(90)',
        {"g": 'start: A "b"\nA: /a+/'},
        {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x", 6: b"bc", 7: b"xa"},
        [b"abc", b"aabc", b"xabc"]),
    "nested slots": (
        'qlor 1; start s; extern grammar g; nt s = "(" t ")" | t; nt t = g | "(" g "," g ")";',
        'start: "(" t ")" | t\nt: G | "(" G "," G ")"\nG: @token(90)',
        {"g": 'start: "a" | "a" "b"'},
        {0: b"(", 1: b")", 2: b"a", 3: b"b", 4: b"ab", 5: b"b)", 6: b"a,", 7: b",(", 8: b"))", 9: b","},
        [b"((ab,a))", b"(a,ab)", b"(ab)", b"ab"]),
}
CHILD_ROADS = ["AUTO", "BALANCED", "FAST_BUILD"]
PARENT_ROADS = ["dynamic", "AUTO"]


# The shapes without ambiguity, whose stacks stay few.
DETERMINISTIC_SHAPES = ["crossing into the parent", "nested slots", "one child"]


def committing_script(shape):
    qlor, lark, children, items, texts = SHAPES[shape]
    return f"""
        from quenlor import Constraint, _internal
        qlor, lark, children, items, texts = {qlor!r}, {lark!r}, {children!r}, {items!r}, {texts!r}
        v = Vocab.from_id_to_bytes(items)
        ids = sorted(items)
        flat_grammar = Grammar.from_qlor(qlor)
        for name, source in children.items():
            flat_grammar = flat_grammar.bind(name, Grammar.from_lark(source))
        flat = flat_grammar.compile(v, optimization=Optimization.FAST_BUILD)

        def token_path(text, longest):
            # A token path spelling `text` that the flat grammar accepts.
            order = sorted(ids, key=lambda t: len(items[t]), reverse=longest)
            def go(state, at):
                if at == len(text):
                    return [] if state.is_accepting() else None
                for token in order:
                    if not text.startswith(items[token], at):
                        continue
                    probe = state.clone()
                    try:
                        probe.commit_token(token)
                    except ValueError:
                        continue
                    rest = go(probe, at + len(items[token]))
                    if rest is not None:
                        return [token] + rest
                return None
            path = go(flat.start(), 0)
            assert path is not None, text
            return path

        def at_prefix(constraint, prefix):
            state = constraint.start()
            for token in prefix:
                state.commit_token(token)
            return state

        def committing(constraint, prefix):
            allowed = set()
            for token in ids:
                state = at_prefix(constraint, prefix)
                try:
                    state.commit_token(token)
                except ValueError:
                    continue
                allowed.add(token)
            return allowed

        paths = sorted({{tuple(token_path(text, longest)) for text in texts for longest in (True, False)}})
        compared = 0
        for child_road in {CHILD_ROADS!r}:
            compiled = {{name: Grammar.from_lark(source).compile(v, optimization=getattr(Optimization, child_road))
                         for name, source in children.items()}}
            for parent_road in {PARENT_ROADS!r}:
                if parent_road == "dynamic":
                    composed = DynamicConstraint.from_qlor_grammar(qlor, v, subgrammars=compiled)
                else:
                    parent = Grammar.from_lark(lark).compile(v, optimization=getattr(Optimization, parent_road))
                    composed = _internal.compose_compiled_subgrammars(
                        parent, {{name.upper(): child for name, child in compiled.items()}}, v)
                for path in paths:
                    for i in range(len(path) + 1):
                        label = (child_road, parent_road, path[:i])
                        a, b = at_prefix(composed, path[:i]), at_prefix(flat, path[:i])
                        mask = set(a.mask().nonzero()[0].tolist())
                        assert mask == committing(composed, path[:i]), (label, sorted(mask))
                        assert mask == set(b.mask().nonzero()[0].tolist()), (label, "flat")
                        assert a.is_accepting() == b.is_accepting(), (label, "accepting")
                        compared += 1
                    assert a.is_accepting(), label
        print(compared)
    """


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_composed_masks_equal_committing_each_token(shape):
    # At every prefix of a longest-first and a shortest-first token path of
    # each text: the composed mask is exactly the tokens whose commit
    # succeeds there, and equals the flat grammar's mask; acceptance agrees.
    # Children on every composing road (FAST_BUILD under the template DFA),
    # under a dynamic template parent and a compiled AUTO parent.
    assert int(run(committing_script(shape)).split()[-1]) > 0


@pytest.mark.parametrize("shape", DETERMINISTIC_SHAPES)
def test_deterministic_installed_compositions_never_fall_back(shape):
    # The same walks with every dynamic mask fallback of a static road a
    # stop: the installed compositions' masks all come from the segmented
    # road (the dynamic parents run on the dynamic engine by design).
    out = run(committing_script(shape), env={"QUENLOR_STRICT_STATIC_TRAP_DYNAMIC": "1"})
    assert int(out.split()[-1]) > 0


JSON_LARK = HERE.parent.parent.parent / "bench" / "grammars" / "json.lark"


def test_json_child_at_its_real_size_matches_the_flat_reference():
    # The JSON bench grammar as the child of a two-line parent that ignores
    # the same blanks, over 500 pieces of JSON and angle brackets: tokens
    # such as "<{" and "}>" cross into and out of the child. Children on
    # AUTO and BALANCED (whose compiles keep a boundary summary the linker
    # reads) against the flat FAST_BUILD grammar and the brute force.
    out = run(f"""
        rng = random.Random(116)
        pieces = [b"<", b">", b"{{", b"}}", b"[", b"]", b",", b":", b'"', b"true", b"null", b"1", b'"a', b"a",
                  b" ", b"<{{", b"}}>", b"]>", b"1>", b"<[", b'"a"', b"<1"]
        while len(pieces) < 500:
            piece = bytes(rng.choice(b'a1",:[]{{}} tuenl<>') for _ in range(rng.randint(1, 6)))
            if piece not in pieces:
                pieces.append(piece)
        items = dict(enumerate(pieces))
        v = Vocab.from_id_to_bytes(items)
        source = open({str(JSON_LARK)!r}).read()
        parent = 'qlor 1; start s; extern grammar g; ignore WS; t WS = /[ \\\\t\\\\n\\\\r]+/;\\nnt s = "<" g ">";'
        flat = Grammar.from_qlor(parent).bind("g", Grammar.from_lark(source)).compile(
            v, optimization=Optimization.FAST_BUILD)
        total = 0
        for road in (Optimization.AUTO, Optimization.BALANCED):
            child = Grammar.from_lark(source).compile(v, optimization=road)
            composed = DynamicConstraint.from_qlor_grammar(parent, v, subgrammars={{"g": child}})
            start = set(composed.start().mask().nonzero()[0].tolist())
            assert {{15, 19}} <= start and 0 in start and 1 not in start, sorted(start)
            total += compare(composed, flat, sorted(items), 3, 10, 7, str(road), forced=False)
        print(total)
    """)
    assert int(out.split()[-1]) >= 30


def test_composition_whose_boundaries_exceed_a_budget_keeps_its_exact_path():
    # The boundary installation of this ambiguous child exceeds a template
    # expansion budget; nothing reads the boundaries yet, so the composition
    # keeps the exact path it had before them instead of failing.
    out = run(f"""
        import os
        from quenlor import _internal
        items = {{0: b"a", 1: b"b", 2: b"x", 11: b"c", 12: b",", 15: b"xc,"}}
        v = Vocab.from_id_to_bytes(items)
        child_source = 'start: "x" ("" | start start "b" | start)+ | start "x" "b" | "a"'
        flat = Grammar.from_qlor('qlor 1; start s; extern grammar g; nt s = g "c" ",";').bind(
            "g", Grammar.from_lark(child_source)).compile(v, optimization=Optimization.FAST_BUILD)
        os.environ["QUENLOR_PROFILE_COMPILE_SUMMARY"] = "1"
        for road in (Optimization.AUTO, Optimization.BALANCED):
            child = Grammar.from_lark(child_source).compile(v, optimization=road)
            parent = Grammar.from_lark('start: G "c" ","\\nG: @token(90)').compile(v, optimization=road)
            composed = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, v)
            assert compare(composed, flat, sorted(items), 6, 5, 3, str(road), forced=False) > 6
        print("ok")
    """)
    assert out.split()[-1] == "ok"


def test_parent_side_shard_installs_over_the_real_vocabulary():
    # Over the 131k Tekken vocabulary the parent's shard is walked without a
    # reduced view, which leaves the child's states unmapped; the
    # installation must still complete (no exact-path fallback) and keep the
    # flat grammar's masks.
    pytest.importorskip("mistral_common")
    code = textwrap.dedent(f"""
        import os, random, sys
        sys.path.insert(0, {str(HERE.parent.parent.parent / "bench")!r})
        from bench_real_vocab import load_tekken
        from quenlor import Grammar, Optimization, Vocab, _internal
        table, _ = load_tekken()
        v = Vocab.from_id_to_bytes(table)
        child_source = 'start: S\\nS: /"[^"]{{0,40}}"/'
        child = Grammar.from_lark(child_source).compile(v, optimization=Optimization.AUTO)
        parent = Grammar.from_lark('start: "[" X\\nX: @token(140000)').compile(v, optimization=Optimization.AUTO)
        os.environ["QUENLOR_PROFILE_COMPILE_SUMMARY"] = "1"
        composed = _internal.compose_compiled_subgrammars(parent, {{"X": child}}, v)
        del os.environ["QUENLOR_PROFILE_COMPILE_SUMMARY"]
        flat = Grammar.from_qlor('qlor 1; start s; extern grammar g; nt s = "[" g;').bind(
            "g", Grammar.from_lark(child_source)).compile(v, optimization=Optimization.FAST_BUILD)
        rng = random.Random(5)
        a, b = composed.start(), flat.start()
        for _ in range(12):
            mask = a.mask().nonzero()[0].tolist()
            assert mask == b.mask().nonzero()[0].tolist()
            assert a.is_accepting() == b.is_accepting()
            if not mask:
                break
            token = rng.choice(mask)
            a.commit_token(token)
            b.commit_token(token)
        print("ok")
    """)
    env = dict(os.environ, QUENLOR_DYNAMIC_TEMPLATE_DFA="1")
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=HERE, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0 and done.stdout.split()[-1] == "ok", done.stdout[-2000:] + done.stderr[-3000:]
    assert "[quenlor/profile][static_template_boundary] phase=done" in done.stderr, done.stderr[-3000:]
    assert "phase=declined" not in done.stderr, done.stderr[-3000:]


def test_nested_composition_over_the_real_vocabulary():
    # Over the 131k Tekken vocabulary, with default settings: a JSON Schema
    # child and a composed QLOR child (whose own child "x"/"y" repeated starts
    # nullable), the latter called at two places, inside a QLOR parent (the
    # dynamic road) and a Lark parent (the internal joiner's static road);
    # children on different optimizations, some with the exact trigger.
    # Walked against the flat grammar, then saved, loaded and walked again.
    pytest.importorskip("mistral_common")
    out = run(f"""
        import json, sys
        sys.path.insert(0, {str(HERE.parent.parent.parent / "bench")!r})
        from bench_real_vocab import load_tekken
        from quenlor import BoundaryTriggerDetail, Constraint, _internal
        v = Vocab.from_id_to_bytes(load_tekken()[0])
        schema = json.dumps({{"type": "object", "properties": {{"a": {{"type": "integer"}},
                             "b": {{"type": "string", "maxLength": 8}}}}, "required": ["a"],
                             "additionalProperties": False}})
        inner = lambda: Grammar.from_qlor('qlor 1; start s; extern grammar n; nt s = "[" n "]";').bind(
            "n", Grammar.from_lark('start: ("x" | "y")*'))
        top = 'qlor 1; start s; extern grammar j; extern grammar l; nt s = "<" j ">" l | l "," l;'
        top_lark = 'start: "<" J ">" L | L "," L\\nJ: @token(140000)\\nL: @token(140001)'
        flat = Grammar.from_qlor(top).bind("j", Grammar.from_json_schema(schema)).bind("l", inner()).compile(
            v, optimization=Optimization.FAST_BUILD)

        def walk(composed, seed, label):
            rng = random.Random(seed)
            a, b = composed.start(), flat.start()
            for step in range(14):
                mask = b.mask().nonzero()[0].tolist()
                assert a.mask().nonzero()[0].tolist() == mask, (label, step)
                assert (a.is_accepting(), a.forced()) == (b.is_accepting(), b.forced()), (label, step)
                if not mask:
                    break
                token = rng.choice(mask)
                a.commit_token(token)
                b.commit_token(token)

        EXACT, NONE = BoundaryTriggerDetail.EXACT, BoundaryTriggerDetail.NONE
        for j_road, j_trigger, l_road, l_trigger in [("AUTO", EXACT, "BALANCED", NONE),
                                                     ("BALANCED", EXACT, "FAST_BUILD", NONE),
                                                     ("FAST_BUILD", NONE, "FAST_RUNTIME", EXACT)]:
            j = Grammar.from_json_schema(schema).compile(v, optimization=getattr(Optimization, j_road),
                                                         boundary_trigger=j_trigger)
            l = inner().compile(v, optimization=getattr(Optimization, l_road), boundary_trigger=l_trigger)
            parent = Grammar.from_lark(top_lark).compile(v, optimization=getattr(Optimization, l_road))
            dynamic = DynamicConstraint.from_qlor_grammar(top, v, subgrammars={{"j": j, "l": l}})
            installed = _internal.compose_compiled_subgrammars(parent, {{"J": j, "L": l}}, v)
            for name, composed, loaded in [("dynamic", dynamic, DynamicConstraint.load(dynamic.save(), v)),
                                           ("installed", installed, Constraint.load(installed.save()))]:
                label = (j_road, l_road, name)
                walk(composed, 1, label)
                walk(composed, 2, label)
                walk(loaded, 3, label + ("loaded",))
        print("ok")
    """, env={"QUENLOR_DYNAMIC_TEMPLATE_DFA": "0"})
    assert out.split()[-1] == "ok"
