"""Which road a composed constraint's dynamic masks take. Compositions in the
scoped coordinate walk their leaves: plain leaves over the routing table, a
leaf whose lexer has epsilon moves (a FAST_BUILD parent's) or virtual
runtimes over the provider's coordinates. QUENLOR_PROFILE_RECURSIVE_PHASES
names the road of every walked request; an equal state's second request
comes from the result cache and walks nothing. Native parents need
QUENLOR_DYNAMIC_TEMPLATE_DFA, so the checks run in a subprocess."""

import os
import pathlib
import subprocess
import sys
import textwrap

HERE = pathlib.Path(__file__).parent


def run(code):
    env = dict(os.environ, QUENLOR_DYNAMIC_TEMPLATE_DFA="1", QUENLOR_PROFILE_RECURSIVE_PHASES="1")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=HERE, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return done.stdout, done.stderr


def test_each_composition_takes_its_road_and_equal_states_hit_the_cache():
    out, err = run("""
        import sys
        from quenlor import DynamicConstraint, Grammar, Optimization, Vocab, _internal

        def allowed_by_commit(composed, path, ids):
            # Dynamic states have no clone: each probe replays the path.
            out = set()
            for token in ids:
                probe = composed.start()
                for done in path:
                    probe.commit_token(done)
                try:
                    probe.commit_token(token)
                    out.add(token)
                except ValueError:
                    pass
            return out

        items = {0: b"a", 1: b"b", 2: b"(", 3: b")", 4: b"(a", 5: b"a)"}
        v = Vocab.from_id_to_bytes(items)
        ids = sorted(items)
        parent = Grammar.from_lark('start: "(" X ")" | "b"\\nX: @token(999)').compile(v)
        child = Grammar.from_lark('start: "a"+').compile(v)
        installed = _internal.compose_compiled_subgrammars(parent, {"X": child}, v)
        linked = DynamicConstraint.from_qlor_grammar(
            'qlor 1; start s; extern grammar g; nt s = "(" g ")" | "b";', v, subgrammars={"g": child})
        bound = Grammar.from_qlor('qlor 1; start s; extern grammar g; nt s = "(" g ")" | "b";').bind(
            "g", Grammar.from_lark('start: "a"+')).compile(v)
        for name, composed in (("installed", installed), ("linked", linked), ("bound", bound)):
            for path in ([], [4], [4, 0], [2, 0, 5]):
                print("request", name, path, file=sys.stderr, flush=True)
                state = composed.start()
                for token in path:
                    state.commit_token(token)
                mask = set(state.mask().nonzero()[0].tolist())
                print("reference", file=sys.stderr, flush=True)
                assert mask == allowed_by_commit(composed, path, ids), (name, path)
                # A fresh state at the same place: the result cache answers.
                print("again", name, path, file=sys.stderr, flush=True)
                again = composed.start()
                for token in path:
                    again.commit_token(token)
                assert set(again.mask().nonzero()[0].tolist()) == mask, (name, path)
        print("ok")
    """)
    assert out.split()[-1] == "ok"
    requests = {}
    current = None
    for line in err.splitlines():
        if line.startswith(("request", "again")):
            current = line
            requests[current] = []
        elif line.startswith("reference"):
            current = None
        elif "[recursive_phases]" in line and current is not None:
            requests[current].append(line)
    assert len(requests) == 24, err
    seen = {"installed": set(), "linked": set(), "bound": set()}
    for key, lines in requests.items():
        if key.startswith("again"):
            # The AUTO link walks its direct shards as additive fills,
            # which never use the result cache.
            if not key.startswith("again bound"):
                assert lines == [], (key, lines)
            continue
        name = key.split()[1]
        seen[name] |= {part for line in lines for part in line.split() if part.startswith("road=")}
    # The installed composition's masks come from the static roads, which
    # walk no leaf lexer here. The AUTO link's direct shards walk the
    # plain leaves; the linked parent is FAST_BUILD, whose lexer has
    # epsilon moves.
    assert seen == {"installed": set(), "linked": {"road=provider"}, "bound": {"road=routing"}}, err
    # The provider's walks print their phases.
    assert "[quenlor/profile][recursive_phases] walk_ns=" in err, err


# Children whose leaves are not plain: a residual runtime, a unit repeat,
# and keywords joined under epsilon moves; each with the road it is
# compiled on.
VIRTUAL_CHILDREN = [
    ('start: X\nX: /x[0-9]{0,5000}y/', "BALANCED"),
    ('start: X\nX: /x[0-9]{0,5000}y/', "AUTO"),
    ('start: A\nA: /[ab]{0,5000}/', "AUTO"),
    ('start: ("ka" | "kb")+ "z"', "BALANCED"),
]


def test_children_with_virtual_runtimes_compose_and_match_the_flat_grammar():
    # Each child called twice, on the installed and the linked road, and
    # composed again (as the parent of a second installation, and as the
    # child of a linked parent), against the flat FAST_BUILD grammar.
    from test_composition import run as compare_run
    out = compare_run(f"""
        from quenlor import _internal
        items = {{0: b"x", 1: b"1", 2: b"12", 3: b"y", 4: b";", 5: b"x1", 6: b"9y", 7: b"y;", 8: b";x", 9: b"a",
                 10: b"b", 11: b"ab", 12: b"ba;", 13: b";a", 14: b"ka", 15: b"kb", 16: b"z", 17: b"z;", 18: b";k",
                 19: b"k", 20: b"(", 21: b")", 22: b"y)", 23: b"(x", 24: b"z)", 25: b"(k", 26: b"a)"}}
        v = Vocab.from_id_to_bytes(items)
        ids = sorted(items)
        twice = 'qlor 1; start s; extern grammar g; nt s = g ";" g;'
        outer = 'qlor 1; start s; extern grammar k; nt s = "(" k ")" | k;'
        for source, road_name in {VIRTUAL_CHILDREN!r}:
            road = getattr(Optimization, road_name)
            child = Grammar.from_lark(source).compile(v, optimization=road)
            flat_twice = Grammar.from_qlor(twice).bind("g", Grammar.from_lark(source))
            flat = flat_twice.compile(v, optimization=Optimization.FAST_BUILD)
            parent = Grammar.from_lark('start: G ";" G\\nG: @token(90000)').compile(v, optimization=road)
            installed = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, v)
            linked = DynamicConstraint.from_qlor_grammar(twice, v, subgrammars={{"g": child}})
            two_slots = Grammar.from_lark('start: G ";" H\\nG: @token(90000)\\nH: @token(90001)').compile(
                v, optimization=road)
            first = _internal.compose_compiled_subgrammars(two_slots, {{"G": child}}, v)
            composed_parent = _internal.compose_compiled_subgrammars(first, {{"H": child}}, v)
            composed_child = DynamicConstraint.from_qlor_grammar(outer, v, subgrammars={{"k": installed}})
            flat_outer = Grammar.from_qlor(outer).bind("k", flat_twice).compile(
                v, optimization=Optimization.FAST_BUILD)
            for name, composed, reference in (("installed", installed, flat), ("linked", linked, flat),
                                              ("composed parent", composed_parent, flat),
                                              ("composed child", composed_child, flat_outer)):
                label = (source, road_name, name)
                assert compare(composed, reference, ids, 6, 6, 3, label) > 6, label
        print("ok")
    """)
    assert out.split()[-1] == "ok"


def test_special_and_empty_byte_tokens_beside_children_with_virtual_runtimes():
    # The parent takes token 20 (no bytes) and token 22 by id; token 21 has
    # no bytes and no terminal, so no state allows it. The children's
    # leaves have virtual states, which the exact path's union cannot
    # name: the corrections read the stacks in the scoped coordinate.
    from test_composition import run as compare_run
    out = compare_run(f"""
        from quenlor import _internal
        items = {{0: b"x", 1: b"1", 2: b"12", 3: b"y", 4: b";", 5: b"x1", 6: b"9y", 9: b"a", 10: b"b", 11: b"ab",
                 20: b"", 21: b"", 22: b"<e>"}}
        v = Vocab.from_id_to_bytes(items)
        ids = sorted(items)
        qlor = 'qlor 1; start s; extern grammar g; extern token e; extern token f; nt s = g e g f | f g;'
        lark = 'start: G @token(20) G @token(22) | @token(22) G\\nG: @token(90000)'
        for source, road_name in {VIRTUAL_CHILDREN[:3]!r}:
            road = getattr(Optimization, road_name)
            child = Grammar.from_lark(source).compile(v, optimization=road)
            flat = Grammar.from_qlor(qlor).bind("g", Grammar.from_lark(source)).bind("e", v.token(20)).bind(
                "f", v.token(22)).compile(v, optimization=Optimization.FAST_BUILD)
            installed = _internal.compose_compiled_subgrammars(
                Grammar.from_lark(lark).compile(v, optimization=road), {{"G": child}}, v)
            linked = DynamicConstraint.from_qlor_grammar(qlor, v, subgrammars={{"g": child}},
                                                         bindings={{"e": [20], "f": [22]}})
            for name, composed in (("installed", installed), ("linked", linked)):
                label = (source, road_name, name)
                assert 22 in composed.start().mask().nonzero()[0].tolist(), label
                assert compare(composed, flat, ids, 8, 6, 4, label) > 8, label
        print("ok")
    """)
    assert out.split()[-1] == "ok"


def test_loaded_compositions_with_virtual_children_intern_their_states_anew():
    # The table of a composition's virtual tokenizer states is not saved: a
    # loaded one numbers them afresh, in the order its own walks meet them.
    # Masks must not depend on that numbering, and walking must not change
    # what a save writes.
    from test_composition import run as compare_run
    out = compare_run("""
        from quenlor import Constraint, _internal
        items = {0: b"x", 1: b"1", 2: b"12", 3: b"y", 4: b";", 5: b"x1", 6: b"9y", 7: b"y;", 8: b";x"}
        v = Vocab.from_id_to_bytes(items)
        ids = sorted(items)
        source = 'start: X\\nX: /x[0-9]{0,5000}y/'
        qlor = 'qlor 1; start s; extern grammar g; nt s = g ";" g;'
        child = Grammar.from_lark(source).compile(v, optimization=Optimization.BALANCED)
        flat = Grammar.from_qlor(qlor).bind("g", Grammar.from_lark(source)).compile(
            v, optimization=Optimization.FAST_BUILD)
        parent = Grammar.from_lark('start: G ";" G\\nG: @token(90000)').compile(v, optimization=Optimization.BALANCED)
        installed = _internal.compose_compiled_subgrammars(parent, {"G": child}, v)
        linked = DynamicConstraint.from_qlor_grammar(qlor, v, subgrammars={"g": child})
        for composed, load in ((installed, lambda d: Constraint.load(d)),
                               (linked, lambda d: DynamicConstraint.load(d, v))):
            data = composed.save()
            assert compare(composed, flat, ids, 4, 6, 5, "original") > 4
            loaded = load(data)
            # Another walk order than the original's: other virtual ids.
            assert compare(loaded, flat, ids, 6, 6, 11, "loaded") > 6
            assert composed.save() == data
            assert loaded.save() == data
            assert load(data).save() == data
        print("ok")
    """)
    assert out.split()[-1] == "ok"
