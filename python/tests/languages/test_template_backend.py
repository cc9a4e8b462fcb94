"""FAST_BUILD on the template-DFA parser backend (QUENLOR_DYNAMIC_TEMPLATE_DFA):
the constraints carry a template parser in place of the LR table, the
brute-force language checks pass on them unchanged, and on random walks their
masks, acceptance and forced tokens equal those of the LR road. The switch is
read at every compile, so each check runs in a subprocess of its own."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from test_right_linear import FULL, PARTIAL

HERE = pathlib.Path(__file__).parent
BENCH_GRAMMARS = HERE.parent.parent.parent / "bench" / "grammars"


def run(code, value="1", timeout=900):
    env = dict(os.environ)
    env.pop("QUENLOR_DYNAMIC_TEMPLATE_DFA", None)
    if value is not None:
        env["QUENLOR_DYNAMIC_TEMPLATE_DFA"] = value
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=HERE, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return done.stdout


TEMPLATE, LR = "1", "0"  # _internal.ParserBackend as integers


@pytest.mark.parametrize("value, backend", [
    ("1", TEMPLATE), (" yes ", TEMPLATE), ("TRUE", LR), ("2", LR), (None, LR),
])
def test_switch_chooses_the_backend(value, backend):
    out = run("""
        from quenlor import Grammar, Optimization, Vocab, _internal
        v = Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
        for g in [Grammar.from_ebnf('root ::= "a"+ "b"'), Grammar.from_lark('start: s\\ns: "a" s "b" | "a" "b"')]:
            print(int(_internal.parser_backend(g.compile(v, optimization=Optimization.FAST_BUILD))))
    """, value)
    assert out.split() == [backend, backend]


# One child per module, so that the suite's workers share them out.
@pytest.mark.parametrize("module", ["test_end_to_end.py", "test_dynamic.py", "test_languages.py",
                                    "test_split_invariance.py"])
def test_brute_force_checks_pass_on_the_template_road(module):
    # Milestone checks as they stand: single states and unions against
    # committing every token, the language table with masks at every prefix
    # and on random walks, special and end tokens, and random splits.
    # Two roads not built yet (exact boundary triggers, compiled children)
    # refuse LR components; on native components they name the missing
    # step instead, so their messages differ.
    args = [module, "-k", "not (test_compile_errors and kwargs2) and not test_compiled_children_need_native_components"]
    out = run(f"""
        import sys, pytest
        sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *{args!r}]))
    """)
    assert " passed" in out


WALK = """
import os, random
import numpy as np
from quenlor import Grammar, Optimization, Vocab, _internal

def compile(make, source, vocab, end, backend):
    os.environ["QUENLOR_DYNAMIC_TEMPLATE_DFA"] = "1" if backend else "0"
    c = make(source).compile(vocab, end_tokens=[end], optimization=Optimization.FAST_BUILD)
    assert (_internal.parser_backend(c) == _internal.ParserBackend.TEMPLATE_DFA) == backend
    return c

def compare(make, source, vocab, end, walks, steps, seed):
    lr, native = compile(make, source, vocab, end, False), compile(make, source, vocab, end, True)
    rng = random.Random(seed)
    masks = 0
    for _ in range(walks):
        a, b = lr.start(), native.start()
        for _ in range(steps):
            ma, mb = a.mask(), b.mask()
            assert np.array_equal(ma, mb), (source, np.flatnonzero(ma ^ mb)[:10])
            assert a.is_accepting() == b.is_accepting(), source
            assert a.forced() == b.forced(), source
            masks += 1
            body = [t for t in np.flatnonzero(ma).tolist() if t != end]
            if not body:
                break
            t = rng.choice(body)
            a.commit_token(t)
            b.commit_token(t)
    return masks
"""

SMALL = {
    "expr": ('start: e\ne: e "+" t | t\nt: t "*" f | f\nf: "(" e ")" | NUM\nNUM: /[0-9]+/\n%ignore " "', "lark"),
    "nullable": ('start: s\ns: "(" l ")" | "x"\nl: | l s', "lark"),
    "regular": ('root ::= ("ab" | "c")* "d"? [0-9]+', "ebnf"),
    "assign": ('start: stmt+\nstmt: NAME "=" NAME ";" | "if" NAME ";"\nNAME: /[a-z]+/\n%ignore " "', "lark"),
    # One automaton for the whole grammar (a table shell on the template
    # road), and for one start alternative only.
    "right_linear": (FULL, "lark"),
    "right_linear_partial": (PARTIAL, "lark"),
}


@pytest.mark.parametrize("name", sorted(SMALL))
def test_random_walks_equal_the_lr_road(name):
    source, front = SMALL[name]
    out = run(WALK + f"""
items = {{i: bytes([i]) for i in range(32, 127)}}
items.update({{200: b"ab", 201: b"if ", 202: b"+(", 203: b"12", 204: b" = "}})
make = Grammar.from_lark if {front!r} == "lark" else Grammar.from_ebnf
print(compare(make, {source!r}, Vocab.from_id_to_bytes(items), 300, 30, 25, 73))
""")
    assert int(out) > 30


@pytest.mark.parametrize("name", ["json", "config_lines"])
def test_bench_grammars_walk_equal_the_lr_road(name):
    source = (BENCH_GRAMMARS / f"{name}.lark").read_text()
    out = run(WALK + f"""
items = {{i: bytes([i]) for i in range(256)}}
words = [b'{{"', b'": ', b'", "', b'true', b'null', b', ', b'12', b'.5', b'\\n', b'key', b' = ', b'[1', b'"]']
items.update({{256 + k: w for k, w in enumerate(words)}})
print(compare(Grammar.from_lark, {source!r}, Vocab.from_id_to_bytes(items), 400, 8, 40, 7))
""")
    assert int(out) > 8



def test_grammar_the_template_compiler_refuses_keeps_the_lr_road():
    # c_like's terminals reduce through a cycle; so does a right recursion.
    out = run(f"""
        from quenlor import Grammar, Optimization, Vocab, _internal
        v = Vocab.from_id_to_bytes({{i: bytes([i]) for i in range(32, 127)}})
        for g, text in [(Grammar.from_lark({(BENCH_GRAMMARS / "c_like.lark").read_text()!r}), b"int x"),
                        (Grammar.from_ebnf('root ::= r\\nr ::= "c" r | "aa"'), b"cca")]:
            c = g.compile(v, optimization=Optimization.FAST_BUILD)
            s = c.start()
            s.commit_bytes(text)
            print(int(_internal.parser_backend(c)), int(s.mask().any()))
    """)
    assert out.split() == [LR, "1", LR, "1"]


def test_template_unions_save_their_constraint_artifacts():
    # A union of template-parser constraints saves each as a whole
    # constraint artifact without its vocabulary ("QNLDXF" version 14); the
    # same list inside "QNLDYN" version 21 carries vocabulary-embedded saves.
    out = run("""
        import struct, test_languages
        from quenlor import DynamicConstraint, Grammar, Optimization
        from test_load import assert_same_walks
        v, pairs = test_languages.VOCAB, dict(test_languages.ITEMS)
        src = 'start: "a"+ "b" | "{" item ("," item)* "}"\\nitem: "x" | "yy"'
        dc = DynamicConstraint.from_lark(src, v)
        d = dc.save()
        assert d[:8] == b"QNLDXF\\0\\0" and struct.unpack_from("<H", d, 8)[0] == 14, d[:10]
        count, first = struct.unpack_from("<IQ", d, 18)
        assert count == 1 and struct.unpack_from("<Q", d, 10)[0] == 4 + 8 + first == len(d) - 18
        loaded = DynamicConstraint.load(d, v)
        assert loaded.save() == d
        assert_same_walks(dc, loaded, pairs, 3, walks=6, steps=12)
        body = Grammar.from_lark(src).compile(v, optimization=Optimization.FAST_BUILD).save()
        payload = struct.pack("<IQ", 1, len(body)) + body
        legacy = b"QNLDYN\\0\\0" + struct.pack("<HQ", 21, len(payload)) + payload
        assert_same_walks(dc, DynamicConstraint.load(legacy, v), pairs, 4, walks=6, steps=12)
        print("ok")
    """)
    assert out.strip() == "ok"
