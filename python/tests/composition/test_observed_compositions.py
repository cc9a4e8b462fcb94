"""Compositions whose children's lexers run virtual runtimes (unit repeats,
repeat intersections, residuals) install their static boundaries through a
finite observation of those lexers at the vocabulary's horizon. Installed
so, they must give the flat FAST_BUILD grammar's masks, survive save and
load byte for byte, and a damaged observation must fail the load."""

import struct

import pytest

from test_composition import run

ITEMS = {0: b"x", 1: b"1", 2: b"12", 3: b"y", 4: b";", 5: b"x1", 6: b"9y", 7: b"y;", 8: b";x", 9: b"a",
         10: b"b", 11: b"ab", 12: b"ba;", 13: b";a", 14: b"z", 15: b"z;", 16: b"aab", 17: b"bz", 18: b'"',
         19: b"@", 20: b'"a', 21: b'b";', 22: b"a@b"}

# Children with virtual lexer runtimes (a unit repeat, repeat
# intersections, a residual with its bounded-code oracle), each with its
# front end and the road it (and its parent) is compiled on.
CHILDREN = [
    ("lark", 'start: A\nA: /[ab]{0,5000}/', "AUTO"),
    ("lark", 'start: A\nA: /(ab){0,5000}/', "BALANCED"),
    ("lark", 'start: A\nA: /a{2,5000}/', "FAST_RUNTIME"),
    ("qlor", 'start s; t X ::= /"[a-z@]{0,5000}"/ & /"[a-z]+@[a-z]+"/; nt s ::= X;', "AUTO"),
]

TWICE = 'qlor 1; start s; extern grammar g; nt s = g ";" g;'


def observation_at(data, leaves, horizon):
    """Offset of the saved observation's version field, found by its
    version, horizon and per-leaf fingerprint count."""
    needle = struct.pack("<IIQ", 1, horizon, leaves)
    at = data.find(needle)
    assert at >= 0 and data.find(needle, at + 1) < 0
    return at


# One child per composition, so that the suite's workers share them out.
@pytest.mark.parametrize("case", range(len(CHILDREN)))
def test_observed_compositions_match_the_flat_grammar_and_round_trip(case):
    out, err = run(f"""
        import struct
        import sys
        from quenlor import Constraint, _internal
        v = Vocab.from_id_to_bytes({ITEMS!r})
        ids = sorted({ITEMS!r})
        for index, (front, source, road_name) in [({case}, {CHILDREN[case]!r})]:
            road = getattr(Optimization, road_name)
            make = getattr(Grammar, "from_" + front)
            child = make(source).compile(v, optimization=road)
            parent = Grammar.from_lark('start: G ";" G\\nG: @token(90000)').compile(v, optimization=road)
            flat = Grammar.from_qlor({TWICE!r}).bind("g", make(source)).compile(
                v, optimization=Optimization.FAST_BUILD)
            print("compose", index, file=sys.stderr, flush=True)
            installed = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, v)
            # The child installed again as the second slot of a composition
            # that already holds it in the first.
            two_slots = Grammar.from_lark('start: G ";" H\\nG: @token(90000)\\nH: @token(90001)').compile(
                v, optimization=road)
            first = _internal.compose_compiled_subgrammars(two_slots, {{"G": child}}, v)
            nested = _internal.compose_compiled_subgrammars(first, {{"H": child}}, v)
            for name, composed in (("installed", installed), ("nested", nested)):
                label = (source, road_name, name)
                assert compare(composed, flat, ids, 8, 7, index, label) > 8, label
                data = composed.save()
                # Its observation is saved: version 1, horizon 3 (the longest
                # token), one fingerprint entry per leaf.
                assert struct.pack("<IIQ", 1, 3, 2) in data or struct.pack("<IIQ", 1, 3, 3) in data, label
                loaded = Constraint.load(data)
                assert loaded.save() == data, label
                assert compare(loaded, flat, ids, 6, 7, 100 + index, label + ("loaded",)) > 6, label
        print("ok")
    """, env={"QUENLOR_PROFILE_COMPILE_SUMMARY": "1"}, stderr=True)
    assert out.split()[-1] == "ok"
    # Every composition installed its boundaries, none kept the exact road.
    composed = err.split("compose ")[1:]
    assert len(composed) == 1
    for part in composed:
        # Three installations: the composition, the nested one's first and
        # its second.
        assert "phase=declined" not in part, part[-2000:]
        assert part.count("[quenlor/profile][static_template_boundary] phase=done") == 3, part[-2000:]


def test_a_damaged_observation_fails_the_load(tmp_path):
    out = run(f"""
        from quenlor import Constraint, _internal
        v = Vocab.from_id_to_bytes({ITEMS!r})
        child = Grammar.from_lark('start: A\\nA: /[ab]{{0,5000}}/').compile(v)
        parent = Grammar.from_lark('start: G ";" G\\nG: @token(90000)').compile(v)
        data = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, v).save()
        open({str(tmp_path / "observed.bin")!r}, "wb").write(data)
        print("ok")
    """)
    assert out.split()[-1] == "ok"
    data = (tmp_path / "observed.bin").read_bytes()
    # Two leaves (the parent and the child); the horizon is the longest
    # token, three bytes. The parent has no fingerprint, the child's follows
    # its presence byte.
    at = observation_at(data, 2, 3)
    flags = at + 16
    assert data[flags] == 0 and data[flags + 1] == 1
    digest = flags + 2
    cases = {"flipped fingerprint": digest + 7, "flipped horizon": at + 4}
    code = "from quenlor import Constraint\n"
    for name, offset in cases.items():
        damaged = bytearray(data)
        damaged[offset] ^= 0x01
        path = tmp_path / f"{name.replace(' ', '-')}.bin"
        path.write_bytes(bytes(damaged))
        code += f"""
try:
    Constraint.load(open({str(path)!r}, "rb").read())
    print({name!r}, "loaded")
except ValueError as error:
    print({name!r}, error)
"""
    out = run(code)
    assert ("flipped fingerprint Serialization error: saved static observation transport differs from its exact "
            "finite reconstruction") in out, out
    assert "flipped horizon Serialization error: invalid or insufficient static observation vocabulary horizon" in out, out


# One byte per token: no token crosses out of a child, so the installation
# publishes no boundary shard, and the composition must still run its
# leaves' virtual runtimes.
SINGLE_BYTES = {0: b'"', 1: b"a", 2: b"b", 3: b"@", 4: b";", 5: b"c"}


def test_observed_compositions_without_boundary_tokens_match_the_flat_grammar():
    children = [('lark', 'start: A\nA: /a{2,5000}/'), ('lark', 'start: A\nA: /(ab){1,5000}/'),
                ('qlor', 'start s; t X ::= /"a{0,5000}"/ & /"a+"/; nt s ::= X;'),
                ('qlor', 'start s; t X ::= /"[a-c@]{0,5000}"/ & /"[a-c]+@[a-c]+"/; nt s ::= X;')]
    out, err = run(f"""
        import sys
        from quenlor import Constraint, _internal
        v = Vocab.from_id_to_bytes({SINGLE_BYTES!r})
        ids = sorted({SINGLE_BYTES!r})
        for index, (front, source) in enumerate({children!r}):
            make = getattr(Grammar, "from_" + front)
            flat = Grammar.from_qlor({TWICE!r}).bind("g", make(source)).compile(
                v, optimization=Optimization.FAST_BUILD)
            for road in (Optimization.AUTO, Optimization.FAST_BUILD):
                print("compose", index, file=sys.stderr, flush=True)
                child = make(source).compile(v, optimization=road)
                parent = Grammar.from_lark('start: G ";" G\\nG: @token(90000)').compile(v, optimization=road)
                composed = _internal.compose_compiled_subgrammars(parent, {{"G": child}}, v)
                label = (source, str(road))
                assert compare(composed, flat, ids, 4, 8, index, label) > 4, label
                loaded = Constraint.load(composed.save())
                assert compare(loaded, flat, ids, 2, 8, 50 + index, label + ("loaded",)) > 2, label
        print("ok")
    """, env={"QUENLOR_PROFILE_COMPILE_SUMMARY": "1"}, stderr=True)
    assert out.split()[-1] == "ok"
    composed = err.split("compose ")[1:]
    assert len(composed) == 2 * len(children)
    for part in composed:
        assert "phase=lexical_done shards=0" in part, part[-2000:]
        assert "[quenlor/profile][static_template_boundary] phase=done" in part, part[-2000:]
