"""Unlinked constraints: `Grammar.compile_unlinked`, `UnlinkedConstraint`
(bind by name or dotted path, link, save, load) and bound descriptions
compiled on AUTO, FAST_RUNTIME and BALANCED, which compile unlinked and link
at once. Every linked constraint must give, at every prefix, the masks,
acceptance, forced tokens and commit outcomes of FAST_BUILD on the same
description (which inlines every binding)."""

import os
import pathlib
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quenlor import Constraint, Grammar, Optimization, UnlinkedConstraint, Vocab, _internal
from reference import tokens_allowed_by_commit

HERE = pathlib.Path(__file__).parent
ITEMS = {0: b"a", 1: b"b", 2: b"ab", 3: b"(", 4: b")", 5: b"(a"}
PARENT = 'qlor 1; start s; extern grammar x; extern token t; nt s = "(" x ")" t;'
CHILD = 'start: "a"+ "b"?'
ROADS = [Optimization.AUTO, Optimization.FAST_RUNTIME, Optimization.BALANCED]


@pytest.fixture(scope="module")
def v():
    return Vocab.from_id_to_bytes(ITEMS)


def described(v):
    return Grammar.from_qlor(PARENT).bind("x", Grammar.from_lark(CHILD)).bind("t", v.token(1))


def ids(state):
    return np.flatnonzero(state.mask()).tolist()


def masks_along(constraint, walk):
    state = constraint.start()
    out = [ids(state)]
    for token in walk:
        state.commit_token(token)
        out.append(ids(state))
    return out


def test_surface(v):
    assert UnlinkedConstraint.__doc__ == "Immutable vocabulary-specific compiled constraint in pre-link form."
    with pytest.raises(TypeError, match="No constructor defined for UnlinkedConstraint"):
        UnlinkedConstraint()
    unlinked = Grammar.from_qlor(PARENT).compile_unlinked(v)
    assert type(unlinked) is UnlinkedConstraint
    for function, line in [(UnlinkedConstraint.bind, "def bind(self, name, value)"),
                           (UnlinkedConstraint.link,
                            "def link(self, *, end_tokens=None, optimization=None, boundary_trigger=None)"),
                           (UnlinkedConstraint.save, "def save(self)"),
                           (UnlinkedConstraint.load, "def load(data, vocab=None)"),
                           (Grammar.compile_unlinked, "def compile_unlinked(self, vocab, *, boundary_trigger=None)")]:
        assert function.__nb_signature__[0][0] == line


def test_fixed_case_on_every_road(v):
    flat = described(v).compile(v, optimization=Optimization.FAST_BUILD)
    expected = [[3, 5], [0, 2], [0, 1, 2, 4]]
    assert masks_along(flat, [3, 0]) == expected
    linked = Grammar.from_qlor(PARENT).compile_unlinked(v).bind("t", v.token(1))
    linked = linked.bind("x", Grammar.from_lark(CHILD).compile(v))
    for road in ROADS:
        for constraint in (described(v).compile(v, optimization=road), linked.link(optimization=road)):
            assert masks_along(constraint, [3, 0]) == expected, road
            assert constraint.mask_len() == flat.mask_len(), road
    assert masks_along(_internal.link_with_backend(linked), [3, 0]) == expected
    # A compiled child's end tokens stay out of the link; the link's own are
    # allowed where the root accepts.
    ended = Grammar.from_qlor(PARENT).compile_unlinked(v).bind("t", v.token(1)).bind(
        "x", Grammar.from_lark(CHILD).compile(v, end_tokens=[9]))
    assert masks_along(ended.link(), [3, 0, 4, 1]) == expected + [[1], []]
    assert masks_along(ended.link(end_tokens=[9]), [3, 0, 4, 1])[-1] == [9]


def message(call):
    with pytest.raises(ValueError) as raised:
        call()
    return str(raised.value)


def test_errors(v):
    other = Vocab.from_id_to_bytes({0: b"z"})
    compiled = Grammar.from_lark(CHILD).compile(v)
    parent = 'qlor 1; start s; extern grammar c; extern token t; nt s = c t;'
    child = Grammar.from_qlor('qlor 1; start s; extern token t; nt s = "a" t;')
    unlinked = Grammar.from_qlor(parent).bind("c", child).compile_unlinked(v)
    bound = unlinked.bind("t", v.token(1))
    plain = Grammar.from_qlor('qlor 1; start s; extern grammar c; nt s = c;').compile_unlinked(v)
    error = "Compilation error: "
    cases = [
        (lambda: unlinked.bind("t", compiled), 'external "t" has kind token, not grammar'),
        (lambda: plain.bind("c", v.token(1)), 'external "c" has kind grammar, not token'),
        (lambda: bound.bind("t", v.token(0)), 'external "t" was bound more than once'),
        (lambda: unlinked.bind("y", compiled),
         'no unresolved external grammar named "y" is present in this unlinked constraint'),
        (lambda: plain.bind("c", compiled).bind("c.t", v.token(1)),
         'external grammar "c" is not bound to an open compiled child'),
        (lambda: unlinked.link(), 'external token "t" is still unbound'),
        (lambda: bound.link(), 'external token "c.t" is still unbound'),
        (lambda: unlinked.bind("t", other.token(0)), 'external token "t" was built for an incompatible vocabulary'),
    ]
    for call, text in cases:
        assert message(call) == error + text
    # The first result stays usable, and the old value still reports c.t open.
    whole = bound.bind("c.t", v.token(1))
    assert message(lambda: bound.link()) == error + 'external token "c.t" is still unbound'
    assert masks_along(whole.link(), [0, 1]) == [[0], [1], [1]]
    with pytest.raises(TypeError, match="UnlinkedConstraint.bind accepts Constraint, ExactToken, or ExactTokens"):
        unlinked.bind("c", child)
    with pytest.raises(TypeError):
        UnlinkedConstraint.load(bytearray(unlinked.save()))


def test_save_load(v):
    unlinked = Grammar.from_qlor(PARENT).compile_unlinked(v).bind("t", v.token(1))
    child = Grammar.from_lark(CHILD).compile(v)
    for value in (unlinked, unlinked.bind("x", child), described(v).compile_unlinked(v)):
        data = value.save()
        assert data[:8] == b"QNLMOD03"
        for loaded in (UnlinkedConstraint.load(data), UnlinkedConstraint.load(data, v)):
            assert loaded.save() == data
    exact = Grammar.from_qlor(PARENT).compile_unlinked(v, boundary_trigger=_boundary("EXACT"))
    assert exact.save()[:8] == b"QNLMOD04" and exact.save()[16] == 2
    reloaded = UnlinkedConstraint.load(unlinked.save()).bind("x", child)
    for road in ROADS:
        assert masks_along(reloaded.link(optimization=road), [3, 0]) == masks_along(
            unlinked.bind("x", child).link(optimization=road), [3, 0])
    with_exact_ids = Vocab.from_id_to_bytes(ITEMS)  # same entries
    assert UnlinkedConstraint.load(unlinked.save(), with_exact_ids).save() == unlinked.save()
    assert message(lambda: UnlinkedConstraint.load(unlinked.save()[:20])).startswith("Serialization error: ")


def _boundary(name):
    from quenlor import BoundaryTriggerDetail
    return getattr(BoundaryTriggerDetail, name)


def test_link_with_backend(v):
    unlinked = described(v).compile_unlinked(v)
    for road in ROADS:
        assert masks_along(_internal.link_with_backend(unlinked, optimization=road), [3, 0]) == masks_along(
            unlinked.link(optimization=road), [3, 0])
    with pytest.raises(BaseException, match="LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template "
                                            "Constraints may be materialized") as refused:
        _internal.link_with_backend(unlinked, parser_backend=_internal.ParserBackend.LR_TABLE)
    assert type(refused.value).__name__ == "PanicException"


def test_hostile_artifacts(v):
    # Cuts at every manifest byte and seeded flips of the whole artifact:
    # every refusal is a Serialization error or a resource limit, and what
    # loads links and runs.
    data = Grammar.from_qlor(PARENT).compile_unlinked(v).bind("t", v.tokens([1, 2])).save()
    manifest_end = 16 + int.from_bytes(data[8:16], "little")
    allowed = ("Serialization error: ", "Compilation error: resource limit exceeded")
    for cut in range(manifest_end + 1):
        assert message(lambda: UnlinkedConstraint.load(data[:cut])).startswith(allowed), cut
    rng = random.Random(125)
    child = Grammar.from_lark(CHILD).compile(v)
    for _ in range(2000):
        flipped = bytearray(data)
        at = rng.randrange(min(len(data), manifest_end + 64)) if rng.random() < 0.7 else rng.randrange(len(data))
        flipped[at] ^= 1 << rng.randrange(8)
        try:
            loaded = UnlinkedConstraint.load(bytes(flipped))
        except ValueError as error:
            assert str(error).startswith(allowed), (at, str(error))
            continue
        try:
            state = loaded.bind("x", child).link().start()
            state.mask()
        except ValueError as error:
            assert str(error).startswith(("Serialization error: ", "Compilation error: ")), (at, str(error))


def run(code, timeout=1200):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=HERE, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return done.stdout


def test_random_links_match_fast_build():
    # QLOR parents with grammar and token slots; children from the static
    # fuzz generator; tokens bound with `v.token` and `v.tokens`; a nested
    # QLOR child with slots of its own. Each description compiles on the
    # three roads, and unlinked with part of its bindings left for `bind`.
    # (The 17th case of this seed is a unit cycle whose forced chain takes
    # FAST_BUILD half a minute a prefix; sixteen cases stop before it.)
    out = run("""
        import os, random
        import numpy as np
        from quenlor import Grammar, Optimization, Vocab
        from reference import tokens_allowed_by_commit
        from test_static_fuzz import FUZZ_LIMITS, STATIC_LIMITS, observe_pair, random_grammar, random_vocab
        os.environ.update(FUZZ_LIMITS)
        ROADS = [Optimization.AUTO, Optimization.FAST_RUNTIME, Optimization.BALANCED]

        def outcome(state, token):
            probe = state.clone()
            try:
                probe.commit_token(token)
            except ValueError as error:
                return str(error)
            return tuple(np.flatnonzero(probe.mask(64)).tolist()), probe.is_accepting()

        def compare(fast, other, tokens, rng, label):
            assert other.mask_len() == fast.mask_len(), label
            prefixes = 0
            for _ in range(3):
                a, b = fast.start(), other.start()
                for _ in range(6):
                    here = observe_pair(a, b)
                    assert here[0] == here[1], label
                    # Every token's commit: its error, else the mask and
                    # acceptance after it (forced chains of ambiguous
                    # children take the exact path long; the prefixes
                    # compare them).
                    assert [outcome(a, t) for t in tokens] == [outcome(b, t) for t in tokens], label
                    assert set(np.flatnonzero(b.mask(64)).tolist()) == tokens_allowed_by_commit(b, tokens), label
                    prefixes += 1
                    allowed = np.flatnonzero(a.mask(64)).tolist()
                    if not allowed:
                        break
                    token = rng.choice(allowed)
                    a.commit_token(token)
                    b.commit_token(token)
            return prefixes

        rng = random.Random(125)
        cases = skipped = prefixes = 0
        while cases + skipped < 16:
            kind, source, empty = random_grammar(rng)
            if empty or any(mark in source for mark in ("BIG", "@token")):
                continue
            items = random_vocab(rng)
            vocab = Vocab.from_id_to_bytes(items)
            make = lambda: getattr(Grammar, "from_" + kind)(source)
            nested_text = 'qlor 1; start s; extern grammar k; extern token w; nt s = k w | "a";'
            parent = ('qlor 1; start s; extern grammar g; extern grammar c; extern token t; extern token u; '
                      f'nt s = g t | "(" c ")" u | "x" g;')
            nested = lambda: Grammar.from_qlor(nested_text).bind("k", make()).bind("w", vocab.token(40))
            full = Grammar.from_qlor(parent).bind("g", make()).bind("c", nested()).bind(
                "t", vocab.token(40)).bind("u", vocab.tokens([40, 1]))
            label = f"{kind} {source!r} vocab={items}"
            tokens = sorted(items)
            try:
                fast = full.compile(vocab, optimization=Optimization.FAST_BUILD)
                linked = [full.compile(vocab, optimization=road) for road in ROADS]
                part = Grammar.from_qlor(parent).bind("c", Grammar.from_qlor(nested_text).bind("k", make()))
                unlinked = part.compile_unlinked(vocab).bind("g", make().compile(vocab)).bind(
                    "c.w", vocab.token(40)).bind("t", vocab.token(40)).bind("u", vocab.tokens([40, 1]))
                linked += [unlinked.link(optimization=road) for road in ROADS]
            except ValueError as error:
                if any(limit in str(error) for limit in STATIC_LIMITS):
                    skipped += 1
                    continue
                raise AssertionError(label + ": " + str(error))
            cases += 1
            for constraint in linked:
                prefixes += compare(fast, constraint, tokens, rng, label)
        print("cases", cases, "skipped", skipped, "prefixes", prefixes)
    """)
    summary = out.split()
    assert summary[0] == "cases" and int(summary[1]) >= 8, out


ORDER_CHILD = r"""
from quenlor import Grammar, Optimization, Vocab
vocab = Vocab.from_id_to_bytes({**{i: bytes([i]) for i in range(256)}, 256: b"<e>"})
names = ["e%02d" % i for i in range(40)]
g = Grammar.from_qlor("qlor 1; start s; " + " ".join("extern grammar %s;" % x for x in names) +
                      " nt s = " + " | ".join(names) + ";")
slow = "start: " + " | ".join('"w%dx"' % i for i in range(3000))
for i, name in enumerate(names):
    # Slow children ahead of the lower of two that fail, the other failing at once.
    source = slow if i < 19 else 'start: "a" | undefined_%d' % i if i in (19, 20) else 'start: "c"'
    g = g.bind(name, Grammar.from_lark(source))
try:
    g.compile(vocab, end_tokens=[256], optimization=Optimization.FAST_RUNTIME)
except ValueError as e:
    print(e)
"""


def test_the_first_failing_child_names_the_error_whatever_the_threads():
    for threads in ("1", "4", "8"):
        result = subprocess.run([sys.executable, "-c", ORDER_CHILD], capture_output=True, text=True,
                                env=dict(os.environ, QUENLOR_COMPILE_THREADS=threads))
        assert result.stdout.strip() == "Grammar parse error: unknown Lark rule reference undefined_19", (
            threads, result.stdout, result.stderr)
