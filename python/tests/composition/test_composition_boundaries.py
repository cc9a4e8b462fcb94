"""Random compositions whose component boundaries are the hard part, against
the flat grammar (the children bound into the parent's slots, FAST_BUILD).

Children come from the static fuzz generator, parents from a small one here.
Each case class stresses one kind of boundary: one to three children called
once; a slot used twice (also back to back, so that a child re-enters through
its own terminals); a slot under repetition; children whose start is
nullable; children with an ignore terminal (the parent ignoring the same
blanks or none); a composed constraint composed again, as parent (its second
slot filled later) and as child; a composed child whose own first child starts
nullable, called at one or two places (joined by the internal joiner or
compiled from a bound grammar); a first child whose leaf is not plain (a
residual runtime, a unit repeat, keywords under epsilon moves).
Vocabularies add tokens that straddle the parent's literals and the
children's bytes.

Cases cycle over the composing roads: FAST_BUILD (a dynamic template parent,
`DynamicConstraint.from_qlor_grammar`), BALANCED and AUTO (a compiled parent
whose slots are sentinel token ids, `_internal.compose_compiled_subgrammars`);
the children are compiled on the same road (under the dynamic parent on
AUTO or BALANCED). At every prefix of random walks
and of every token sequence up to a small length, the composed constraint
must give the flat one's mask, acceptance, forced tokens and commit outcome
of every token, and the mask must be exactly the tokens that commit.
COMPOSITION_BOUNDARY_CASES sets the cases per class and
COMPOSITION_BOUNDARY_SEED the seed; the cases run in a child interpreter
(native parents need QUENLOR_DYNAMIC_TEMPLATE_DFA)."""

import os

import pytest

from test_composition import run

CASES = int(os.environ.get("COMPOSITION_BOUNDARY_CASES", "6"))
SEED = int(os.environ.get("COMPOSITION_BOUNDARY_SEED", "121"))
CLASSES = ["once", "twice", "repetition", "nullable", "ignore", "composed parent", "composed child", "nested nullable",
           "virtual"]

# Runs after test_composition's COMPARE (which brings `outcomes`).
CASE_SCRIPT = r'''
import os
import random
import sys
from quenlor import _internal
from reference import commit_outcomes
from test_static_fuzz import FUZZ_LIMITS, STATIC_LIMITS, random_grammar, random_vocab
os.environ.update(FUZZ_LIMITS)

ROADS = ["FAST_BUILD", "BALANCED", "AUTO"]
NAMES = ["g", "h", "k"]
SENTINEL = {name: 90 + i for i, name in enumerate(NAMES)}
PARENT_LITERALS = ["c", ",", "x", "c,"]
QLOR_WS = "ignore WS; t WS = / +/; "
LARK_WS = "\nWS: / +/\n%ignore WS"
# The "virtual" class's first child, with the road that gives its leaf a
# virtual runtime or epsilon moves, and the tokens that spell it.
VIRTUAL_CHILDREN = [('start: X\nX: /x[0-9]{0,5000}y/', "BALANCED"), ('start: X\nX: /x[0-9]{0,5000}y/', "AUTO"),
                    ('start: A\nA: /[ab]{0,5000}/', "AUTO"), ('start: ("ka" | "kb")+ "z"', "BALANCED")]
VIRTUAL_TOKENS = [b"1", b"12", b"9y", b"y", b"x1", b"k", b"ka", b"kb", b"z", b"zc"]


def child(rng, klass, ignore):
    """A fuzz child's (kind, source): no special token, no large repeat; with
    `ignore`, one that ignores blanks."""
    while True:
        kind, source, empty = random_grammar(rng)
        if empty or "BIG" in source or "@token" in source:
            continue
        lines = source.split("\n")
        first = 1 if kind == "qlor" else 0
        if klass == "nullable":
            lines[first] = lines[first][:-1] + " | ;" if kind == "qlor" else lines[first] + " | "
        if ignore:
            if kind == "ebnf":
                continue
            if "ignore" not in source:
                lines.append("ignore WS; t WS ::= / +/;" if kind == "qlor" else LARK_WS.strip())
        return kind, "\n".join(lines)


def literal(rng):
    return ("lit", rng.choice(PARENT_LITERALS))


def parent_body(rng, klass, names):
    """Alternatives of items ("lit", text) | ("slot", name) | ("rep", items, "*" or "+")."""
    calls = list(names)
    twice = rng.choice(names)
    if klass == "twice":
        calls.append(twice)
    rng.shuffle(calls)
    if klass == "twice" and rng.random() < 0.5:
        calls.remove(twice)  # back to back: the child returns into itself
        calls.insert(calls.index(twice) + 1, twice)
    items = []
    for name in calls:
        if rng.random() < 0.4:
            items.append(literal(rng))
        items.append(("slot", name))
    if klass == "repetition":
        name = rng.choice(names)
        inner = [("slot", name)] if rng.random() < 0.5 else [literal(rng), ("slot", name)]
        items.insert(rng.randrange(len(items) + 1), ("rep", inner, rng.choice("*+")))
    body = [items]
    if rng.random() < 0.5:
        body.append([literal(rng), ("slot", names[0])])
    if rng.random() < 0.2:
        body.append([literal(rng)])
    return body


def render_items(items, slot):
    out = []
    for item in items:
        if item[0] == "lit":
            out.append('"%s"' % item[1])
        elif item[0] == "slot":
            out.append(slot(item[1]))
        else:
            out.append("(" + render_items(item[1], slot) + ")" + item[2])
    return " ".join(out)


def qlor_parent(body, names, ignore):
    alts = " | ".join(render_items(alt, lambda n: n) for alt in body)
    return ("qlor 1; start s; " + "".join(f"extern grammar {n}; " for n in names) + (QLOR_WS if ignore else "") +
            f"nt s = {alts};")


def lark_parent(body, names, ignore):
    alts = " | ".join(render_items(alt, str.upper) for alt in body)
    return (f"start: {alts}\n" + "\n".join(f"{n.upper()}: @token({SENTINEL[n]})" for n in names) +
            (LARK_WS if ignore else ""))


def straddling_vocab(rng, body):
    items = random_vocab(rng)
    items.pop(40)
    tokens = list(items.values()) + [b"c", b","]
    used = sorted({item[1] for alt in body for item in alt if item[0] == "lit"})
    for _ in range(rng.randint(2, 4)):
        inside = bytes(rng.choice(b"abx ") for _ in range(rng.randint(1, 2)))
        edge = rng.choice(used or PARENT_LITERALS).encode()
        tokens.append(rng.choice([edge + inside, inside + edge, inside + edge + inside[:1]]))
    return dict(enumerate(dict.fromkeys(tokens)))


class Case:
    """One composed constraint and its flat grammar."""

    def __init__(self, rng, klass, road):
        self.road = getattr(Optimization, road)
        # FAST_BUILD keeps the LR road for grammars its template DFA refuses,
        # and composing refuses LR-backed children: under the dynamic parent
        # the children take a static road.
        self.child_road = self.road if road != "FAST_BUILD" else rng.choice([Optimization.AUTO, Optimization.BALANCED])
        count = 2 if klass == "composed parent" else rng.randint(1, 3 if klass in ("once", "twice") else 2)
        self.names = NAMES[:count]
        # The ignore class mixes children with and without blanks (the first
        # always with), under a parent that ignores them too or not.
        self.children = {n: child(rng, "nullable" if klass == "nested nullable" and n == "g" else klass,
                                  klass == "ignore" and (n == "g" or rng.random() < 0.5))
                         for n in self.names}
        self.parent_ignore = klass == "ignore" and rng.random() < 0.5
        self.virtual_road = None
        if klass == "virtual":
            source, virtual_road = rng.choice(VIRTUAL_CHILDREN)
            self.children["g"] = ("lark", source)
            self.virtual_road = getattr(Optimization, virtual_road)
        self.body = parent_body(rng, {"virtual": "twice", "nested nullable": "once"}.get(klass, klass), self.names)
        self.items = straddling_vocab(rng, self.body)
        if klass == "virtual":
            self.items = dict(enumerate(dict.fromkeys(list(self.items.values()) + VIRTUAL_TOKENS)))
        self.vocab = Vocab.from_id_to_bytes(self.items)
        self.klass = klass
        if klass in ("composed child", "nested nullable"):
            # The outer parent calls the inner composition at slot "k".
            self.outer = parent_body(rng, "once" if rng.random() < 0.5 else "twice", ["k"])
        self.bound_inner = klass == "nested nullable" and rng.random() < 0.5

    def source(self, name):
        kind, text = self.children[name]
        return getattr(Grammar, "from_" + kind)(text)

    def compiled(self, name):
        road = self.virtual_road if self.virtual_road is not None and name == "g" else self.child_road
        return self.source(name).compile(self.vocab, optimization=road)

    def compiled_parent(self, body, names, ignore):
        return Grammar.from_lark(lark_parent(body, names, ignore)).compile(self.vocab, optimization=self.road)

    def compose(self, body, names, ignore, children):
        if self.road == Optimization.FAST_BUILD:
            return DynamicConstraint.from_qlor_grammar(qlor_parent(body, names, ignore), self.vocab,
                                                       subgrammars=children)
        return _internal.compose_compiled_subgrammars(
            self.compiled_parent(body, names, ignore), {n.upper(): c for n, c in children.items()}, self.vocab)

    def flat_grammar(self, body, names, ignore):
        grammar = Grammar.from_qlor(qlor_parent(body, names, ignore))
        for n in names:
            grammar = grammar.bind(n, self.source(n))
        return grammar

    def build(self):
        """(composed, flat grammar)."""
        if self.klass == "composed parent":
            # The second slot stays a sentinel of the first composition.
            g, h = self.names
            first = _internal.compose_compiled_subgrammars(
                self.compiled_parent(self.body, self.names, False), {"G": self.compiled(g)}, self.vocab)
            composed = _internal.compose_compiled_subgrammars(first, {"H": self.compiled(h)}, self.vocab)
            return composed, self.flat_grammar(self.body, self.names, False)
        children = {n: self.compiled(n) for n in self.names}
        if self.klass in ("composed child", "nested nullable"):
            if self.bound_inner:
                inner = self.flat_grammar(self.body, self.names, False).compile(self.vocab, optimization=self.child_road)
            else:
                inner = _internal.compose_compiled_subgrammars(
                    self.compiled_parent(self.body, self.names, False), {n.upper(): c for n, c in children.items()},
                    self.vocab)
            composed = self.compose(self.outer, ["k"], False, {"k": inner})
            flat = Grammar.from_qlor(qlor_parent(self.outer, ["k"], False)).bind(
                "k", self.flat_grammar(self.body, self.names, False))
            return composed, flat
        return (self.compose(self.body, self.names, self.parent_ignore, children),
                self.flat_grammar(self.body, self.names, self.parent_ignore))

    def label(self):
        text = f"{self.klass} on {self.road} (children {self.child_road}"
        text += f", g {self.virtual_road}): " if self.virtual_road is not None else "): "
        text += f"children {self.children!r} parent {self.body!r}"
        if self.klass in ("composed child", "nested nullable"):
            text += f" outer {self.outer!r} bound_inner={self.bound_inner}"
        return text + f" ignore={self.parent_ignore} vocab={self.items!r}"


def replay(constraint, prefix):
    state = constraint.start()
    for token in prefix:
        state.commit_token(token)
    return state


def commit_errors(constraint, prefix, ids):
    """Each token's commit outcome after `prefix`: probes are clones where
    the state has them, else replays."""
    state = replay(constraint, prefix)
    if not hasattr(state, "clone"):
        return outcomes(constraint, prefix, ids)
    return commit_outcomes([(state.clone(), token) for token in ids], lambda probe: probe[0].commit_token(probe[1]))


def check_prefix(composed, flat, items, prefix, label):
    """Compares one prefix; returns the flat mask."""
    ids = sorted(items)
    a, b = replay(composed, prefix), replay(flat, prefix)
    where = (label, prefix)
    mask = sorted(b.mask().nonzero()[0].tolist())
    assert sorted(a.mask().nonzero()[0].tolist()) == mask, (where, "mask", mask)
    assert a.is_accepting() == b.is_accepting(), (where, "accepting")
    if forced_chain_is_short(b, items):
        assert a.forced() == b.forced(), (where, "forced")
    errors = commit_errors(flat, prefix, ids)
    assert commit_errors(composed, prefix, ids) == errors, (where, "commits")
    assert set(mask) == {t for t, error in zip(ids, errors) if error is None}, (where, "reference")
    return mask


def check_case(composed, flat, items, rng, label, depth=2, walks=2, steps=5):
    """Every token sequence up to `depth` the flat grammar allows, then random
    walks; returns the number of prefixes compared."""
    compared = 0
    frontier = [[]]
    for level in range(depth + 1):
        grown = []
        for prefix in frontier:
            mask = check_prefix(composed, flat, items, prefix, label)
            compared += 1
            if level < depth:
                grown += [prefix + [t] for t in mask]
        frontier = grown
    for _ in range(walks):
        prefix = []
        for _ in range(steps):
            mask = check_prefix(composed, flat, items, prefix, label) if len(prefix) > depth else \
                sorted(replay(flat, prefix).mask().nonzero()[0].tolist())
            compared += len(prefix) > depth
            if not mask:
                break
            prefix.append(rng.choice(mask))
    return compared


def run_class(klass, cases, seed):
    composed_cases = skipped = prefixes = 0
    for case in range(cases):
        rng = random.Random(f"{seed}/{klass}/{case}")
        spec = Case(rng, klass, ROADS[case % len(ROADS)])
        label = spec.label()
        print(label, file=sys.stderr, flush=True)
        try:
            composed, flat_grammar = spec.build()
            flat = flat_grammar.compile(spec.vocab, optimization=Optimization.FAST_BUILD)
        except ValueError as error:
            # Only the static roads' documented limits may refuse a case.
            assert any(limit in str(error) for limit in STATIC_LIMITS), (label, str(error))
            skipped += 1
            continue
        composed_cases += 1
        prefixes += check_case(composed, flat, spec.items, rng, label)
    print("composed", composed_cases, "skipped", skipped, "prefixes", prefixes)
'''


@pytest.mark.parametrize("klass", CLASSES)
def test_random_boundary_compositions_match_the_flat_reference(klass):
    out = run(CASE_SCRIPT + f"\nrun_class({klass!r}, {CASES}, {SEED})\n")
    words = out.split("\n")[-2].split()
    assert words[0] == "composed", out
    assert int(words[1]) >= CASES // 2, out


# The cross-road switches: the experimental segmented mask checked against
# its flattened reference at every mask, and the boundary frontier selection
# off; each must leave every mask as the flat grammar's. The profile line
# shows the installed compositions taking the segmented road.
CROSS_ROAD_SWITCHES = {
    "QUENLOR_EXPERIMENT_SEGMENTED_PARSER_MASK": "1",
    "QUENLOR_VALIDATE_SEGMENTED_PARSER_MASK": "1",
    "QUENLOR_DISABLE_BOUNDARY_FRONTIER_SELECTION": "1",
    "QUENLOR_PROFILE_SEGMENTED_MASK": "1",
}


@pytest.mark.parametrize("klass", CLASSES)
def test_random_boundary_compositions_under_the_cross_road_switches(klass):
    cases = max(3, CASES // 2)
    out, err = run(CASE_SCRIPT + f"\nrun_class({klass!r}, {cases}, {SEED + 1})\n", env=CROSS_ROAD_SWITCHES,
                   stderr=True)
    words = out.split("\n")[-2].split()
    assert words[0] == "composed" and int(words[1]) >= cases // 2, out
    assert "segmented component parser mask differs" not in err
    assert "[quenlor/profile][deterministic_two_dwa_mask] components=" in err, err[-2000:]


@pytest.mark.parametrize("klass", ["composed child", "nested nullable"])
def test_nested_compositions_with_default_settings(klass):
    # The nested classes as a user runs them, without the template backend's
    # variable (compiled children make their parent native), and with every
    # dynamic mask checked against its reference.
    out = run(CASE_SCRIPT + f"\nrun_class({klass!r}, {CASES}, {SEED + 2})\n",
              env={"QUENLOR_DYNAMIC_TEMPLATE_DFA": "0", "QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE": "1"})
    words = out.split("\n")[-2].split()
    assert words[0] == "composed" and int(words[1]) >= CASES // 2, out
