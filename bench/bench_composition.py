"""Composed constraints against their flat grammars over the real 131k-token
vocabulary of bench_real_vocab.py: the JSON bench grammar compiled on its own
(AUTO) as the child of a two-line QLOR parent, composed on the exact path,
next to the flat grammar (the child inlined) compiled with FAST_BUILD.
`--residual` takes a child whose tokenizer has a residual runtime instead
(`x[0-9]{0,5000}y`, BALANCED).

Prints compose and compile times, then mask times (wall time around
`fill_mask` into a reused buffer: mean, p50, p99) and commit times of both
along the same random token walks, and whether every mask was equal.
Figures only; nothing is asserted.

`--compiled` takes the installed road instead: per bench grammar (json,
c_like, config_lines) a Lark parent whose string position is a slot terminal
`X: @token(<id outside the vocabulary>)`, compiled on AUTO, joined to a
one-terminal string child (AUTO) by `_internal.compose_compiled_subgrammars`.
Its static template boundary profile lines (QUENLOR_PROFILE_COMPILE_SUMMARY,
set around the compose call only) are printed with the compose time; the
walks compare it with the flat grammar (the child's terminal written in
place of the slot) compiled with FAST_BUILD and with AUTO.

    .venv/bin/python bench/bench_composition.py [--steps 200] [--docs 3]
    .venv/bin/python bench/bench_composition.py --residual
    .venv/bin/python bench/bench_composition.py --compiled [--grammar json]
    .venv/bin/python bench/bench_composition.py --nested [--repeat 5]
    .venv/bin/python bench/bench_composition.py --unlinked [--repeat 5]

`--nested` takes nested compositions with default settings (the variable
that makes FAST_BUILD native is cleared): a JSON Schema child and a composed
QLOR child (itself a parent of a child whose start is nullable), the latter
called at two places, under a QLOR parent (`from_qlor_grammar`, the dynamic
road) and a Lark parent (`_internal.compose_compiled_subgrammars`, the
installed road), per pair of child optimizations. Prints the children's
compile times, the link (compose) time, the first mask (the first
`fill_mask` of a fresh constraint's start state) and the mask time along
the walks, beside the flat grammar's compile and first mask on FAST_BUILD
and AUTO; medians of `--repeat` runs.

`--unlinked` takes the unlinked road with default settings: per child
optimization, two JSON Schema children (the nested road's schema, compiled
with the exact trigger where the optimization has a native parser) bound to
`compile_unlinked` of a QLOR parent and linked with the exact trigger.
Prints the children's compile, then `compile_unlinked`, `bind`, `link` and
their sum, and the first mask, beside the flat grammar's compile and first
mask on FAST_BUILD; the walks compare it with that flat grammar.

Both walk fresh constraints (`--nested` and `--unlinked` compile the flat
grammar again per case): a constraint keeps the masks it has computed, so a
flat grammar walked before would time its cache against the composition's
first walk.
"""

import argparse
import os
import pathlib
import random
import re
import statistics
import sys
import tempfile
import time

os.environ["QUENLOR_DYNAMIC_TEMPLATE_DFA"] = "1"  # a native template parent

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import numpy as np  # noqa: E402
from bench_real_vocab import END_TOKEN, load_tekken  # noqa: E402

from quenlor import BoundaryTriggerDetail, Constraint, DynamicConstraint, Grammar, Optimization, Vocab, _internal  # noqa: E402,E501

PARENT = 'qlor 1; start s; extern grammar g;\nnt s = "<" g ">";'


def figures(samples):
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]  # noqa: E731
    return f"mean {statistics.mean(samples):.1f} p50 {pick(0.5):.1f} p99 {pick(0.99):.1f} us"


RESIDUAL_CHILD = 'start: X\nX: /x[0-9]{0,5000}y/\n'

SLOT_TOKEN = 140000  # outside the 131,072 ids
# The string child's one terminal: a bounded string, one whose bound its
# lexer keeps as a virtual repeat (read through a finite observation when
# installed), or the JSON bench grammar's string.
CHILD_TERMINALS = {"bounded": r'/"[^"]{0,40}"/',
                   "long": r'/[a-z]{2,6000}/',
                   "json": r'/"([^"\\\x00-\x1f]|\\["\\\/bfnrt]|\\u[0-9a-fA-F]{4})*"/'}
SLOT = f"X: @token({SLOT_TOKEN})\n"
GRAMMARS_DIR = pathlib.Path(__file__).parent / "grammars"


def slotted_parents():
    """(name, parent Lark text with the slot terminal X) per bench grammar."""
    json_text = (GRAMMARS_DIR / "json.lark").read_text()
    json_text = json_text.replace("value: object | array | STRING", "value: object | array | X")
    c_text = (GRAMMARS_DIR / "c_like.lark").read_text()
    c_text = c_text.replace("primary: NAME | NUMBER | STRING", "primary: NAME | NUMBER | X")
    # The string after the document, then a newline: no token holds "\n\"",
    # so only the newline after the string gives tokens that cross a boundary.
    lines_text = (GRAMMARS_DIR / "config_lines.lark").read_text().replace("start: DOC", "start: DOC X \"\\n\"")
    for name, text in (("json", json_text), ("c_like", c_text), ("config_lines", lines_text)):
        assert " X" in text, name
        yield name, text + SLOT


def profiled_compose(parent, child, vocab):
    """Compose with the boundary profile lines on; (ms, lines)."""
    with tempfile.TemporaryFile(mode="w+b") as sink:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        os.environ["QUENLOR_PROFILE_COMPILE_SUMMARY"] = "1"
        try:
            start = time.perf_counter()
            composed = _internal.compose_compiled_subgrammars(parent, {"X": child}, vocab)
            ms = (time.perf_counter() - start) * 1e3
        finally:
            del os.environ["QUENLOR_PROFILE_COMPILE_SUMMARY"]
            os.dup2(saved, 2)
            os.close(saved)
        sink.seek(0)
        text = sink.read().decode(errors="replace")
    return composed, ms, [line for line in text.splitlines() if "static_template_boundary" in line]


def walk(constraints, steps, docs, rng, finish=True):
    """Masks and commits of every constraint along walks over the tokens all
    of them allow (with `finish`, a document ends once the end token is
    allowed past half its steps); (timings, unequal masks, steps)."""
    timings = {name: ([], []) for name in constraints}
    unequal = total = 0
    words = {name: np.zeros(c.mask_len(), np.int32) for name, c in constraints.items()}
    for _ in range(docs):
        states = {name: c.start() for name, c in constraints.items()}
        for step in range(steps):
            allowed = {}
            for name, state in states.items():
                t = time.perf_counter()
                state.fill_mask(words[name])
                timings[name][0].append((time.perf_counter() - t) * 1e6)
                bits = np.unpackbits(words[name].view(np.uint8), bitorder="little")
                allowed[name] = set(bits.nonzero()[0].tolist())
            sets = list(allowed.values())
            unequal += any(other != sets[0] for other in sets[1:])
            common = sorted(set.intersection(*sets))
            if not common or (finish and END_TOKEN in common and step > steps // 2):
                break
            token = rng.choice(common)
            for name, state in states.items():
                t = time.perf_counter()
                state.commit_token(token)
                timings[name][1].append((time.perf_counter() - t) * 1e6)
            total += 1
    return timings, unequal, total


def compiled_road(args, vocab):
    terminal = CHILD_TERMINALS[args.child]
    child_text = f"start: S\nS: {terminal}\n"
    for name, parent_text in slotted_parents():
        if args.grammar not in ("all", name):
            continue
        start = time.perf_counter()
        child = Grammar.from_lark(child_text).compile(vocab, end_tokens=[END_TOKEN], optimization=Optimization.AUTO)
        child_ms = (time.perf_counter() - start) * 1e3
        start = time.perf_counter()
        parent = Grammar.from_lark(parent_text).compile(vocab, end_tokens=[END_TOKEN], optimization=Optimization.AUTO)
        parent_ms = (time.perf_counter() - start) * 1e3
        composed, compose_ms, lines = profiled_compose(parent, child, vocab)
        flat_text = parent_text.replace(SLOT, f"X: {terminal}\n")
        flats = {}
        for road in ("FAST_BUILD", "AUTO"):
            start = time.perf_counter()
            flats[road] = Grammar.from_lark(flat_text).compile(
                vocab, end_tokens=[END_TOKEN], optimization=getattr(Optimization, road))
            flats[road + "_ms"] = (time.perf_counter() - start) * 1e3
        print(f"== {name} ({args.child} string child): child AUTO {child_ms:.0f} ms; parent AUTO {parent_ms:.0f} ms; "
              f"compose {compose_ms:.0f} ms; flat FAST_BUILD {flats['FAST_BUILD_ms']:.0f} ms, "
              f"AUTO {flats['AUTO_ms']:.0f} ms")
        for line in lines:
            print("  " + line)
        installed = [line for line in lines if re.search(r"phase=(done|declined)", line)]
        print("  installation:", installed[-1].split("] ", 1)[1] if installed else "no phase line")
        shards = [re.search(r"component=(\d+) .*candidates=(\d+)", line) for line in lines if "phase=shard_done" in line]
        print("  candidate tokens per shard:",
              ", ".join(f"component {m.group(1)}: {m.group(2)}" for m in shards if m) or "no shard")
        start = time.perf_counter()
        data = composed.save()
        save_ms = (time.perf_counter() - start) * 1e3
        start = time.perf_counter()
        loaded = Constraint.load(data)
        load_ms = (time.perf_counter() - start) * 1e3
        print(f"  composed save {save_ms:.0f} ms, {len(data)} bytes; load {load_ms:.0f} ms; "
              f"re-save equal: {loaded.save() == data}")
        constraints = {"flat FAST_BUILD": flats["FAST_BUILD"], "composed": composed, "flat AUTO": flats["AUTO"],
                       "loaded": loaded}
        timings, unequal, total = walk(constraints, args.steps, args.docs, random.Random(args.seed))
        for road, (mask, commit) in timings.items():
            print(f"  {road}: mask {figures(mask)}; commit mean {statistics.mean(commit or [0]):.1f} us")
        print(f"  {total} steps, unequal masks: {unequal}")


NESTED_SCHEMA = ('{"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string", "maxLength": 8}},'
                 ' "required": ["a"], "additionalProperties": false}')
NESTED_INNER = 'qlor 1; start s; extern grammar n; nt s = "[" n "]";'
NESTED_LEAF = 'start: ("x" | "y")*'
NESTED_TOP = 'qlor 1; start s; extern grammar j; extern grammar l; nt s = "<" j ">" l | l "," l;'
NESTED_TOP_LARK = 'start: "<" J ">" L | L "," L\nJ: @token(140000)\nL: @token(140001)'
NESTED_CASES = [("AUTO", "AUTO"), ("AUTO", "BALANCED"), ("BALANCED", "FAST_BUILD"), ("FAST_BUILD", "FAST_RUNTIME"),
                ("FAST_BUILD", "FAST_BUILD")]


def timed(make):
    start = time.perf_counter()
    value = make()
    return value, (time.perf_counter() - start) * 1e3


def first_mask_ms(constraint):
    words = np.zeros(constraint.mask_len(), np.int32)
    state = constraint.start()
    start = time.perf_counter()
    state.fill_mask(words)
    return (time.perf_counter() - start) * 1e3


def median_of(repeat, run):
    """Per key, the median of `repeat` runs of `run` (a dict of figures)."""
    runs = [run() for _ in range(repeat)]
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]}


def nested_road(args, vocab):
    os.environ.pop("QUENLOR_DYNAMIC_TEMPLATE_DFA", None)
    inner = lambda: Grammar.from_qlor(NESTED_INNER).bind("n", Grammar.from_lark(NESTED_LEAF))  # noqa: E731
    flat_grammar = lambda: Grammar.from_qlor(NESTED_TOP).bind(  # noqa: E731
        "j", Grammar.from_json_schema(NESTED_SCHEMA)).bind("l", inner())
    flats = {}
    for road in ("FAST_BUILD", "AUTO"):
        def flat_run(road=road):
            flat, ms = timed(lambda: flat_grammar().compile(vocab, optimization=getattr(Optimization, road)))
            flats[road] = flat
            return {"compile": ms, "first": first_mask_ms(flat)}
        f = median_of(args.repeat, flat_run)
        print(f"flat {road}: compile {f['compile']:.1f} ms, first mask {f['first']:.3f} ms")
    for j_road, l_road in NESTED_CASES:
        held = {}

        def case_run():
            j, j_ms = timed(lambda: Grammar.from_json_schema(NESTED_SCHEMA).compile(
                vocab, optimization=getattr(Optimization, j_road)))
            l, l_ms = timed(lambda: inner().compile(vocab, optimization=getattr(Optimization, l_road)))
            parent, parent_ms = timed(lambda: Grammar.from_lark(NESTED_TOP_LARK).compile(
                vocab, optimization=getattr(Optimization, l_road)))
            dynamic, dynamic_ms = timed(lambda: DynamicConstraint.from_qlor_grammar(
                NESTED_TOP, vocab, subgrammars={"j": j, "l": l}))
            installed, installed_ms = timed(lambda: _internal.compose_compiled_subgrammars(
                parent, {"J": j, "L": l}, vocab))
            held.update(dynamic=dynamic, installed=installed)
            return {"j": j_ms, "l": l_ms, "parent": parent_ms, "dynamic link": dynamic_ms,
                    "installed link": installed_ms, "dynamic first": first_mask_ms(dynamic),
                    "installed first": first_mask_ms(installed)}
        f = median_of(args.repeat, case_run)
        print(f"== json child {j_road}, composed child {l_road}: children {f['j']:.1f} + {f['l']:.1f} ms, "
              f"Lark parent {f['parent']:.1f} ms")
        print(f"  dynamic (QLOR parent): link {f['dynamic link']:.1f} ms, first mask {f['dynamic first']:.3f} ms")
        print(f"  installed (Lark parent): link {f['installed link']:.1f} ms, "
              f"first mask {f['installed first']:.3f} ms")
        fresh_flat = flat_grammar().compile(vocab, optimization=Optimization.FAST_BUILD)
        timings, unequal, total = walk({"flat FAST_BUILD": fresh_flat, "dynamic": held["dynamic"],
                                        "installed": held["installed"]}, args.steps, args.docs,
                                       random.Random(args.seed), finish=False)
        for name, (mask, _) in timings.items():
            print(f"  {name}: mask {figures(mask)}")
        print(f"  {total} steps, unequal masks: {unequal}")


UNLINKED_TOP = 'qlor 1; start s; extern grammar j; extern grammar k; nt s = "<" j ">" k | k "," j;'


def unlinked_road(args, vocab):
    os.environ.pop("QUENLOR_DYNAMIC_TEMPLATE_DFA", None)
    exact = BoundaryTriggerDetail.EXACT
    schema = lambda: Grammar.from_json_schema(NESTED_SCHEMA)  # noqa: E731
    held = {}

    def flat_run():
        flat, ms = timed(lambda: Grammar.from_qlor(UNLINKED_TOP).bind("j", schema()).bind("k", schema()).compile(
            vocab, optimization=Optimization.FAST_BUILD))
        held["flat"] = flat
        return {"compile": ms, "first": first_mask_ms(flat)}
    f = median_of(args.repeat, flat_run)
    print(f"flat FAST_BUILD: compile {f['compile']:.1f} ms, first mask {f['first']:.3f} ms")
    for road in ("AUTO", "FAST_RUNTIME", "BALANCED", "FAST_BUILD"):
        optimization = getattr(Optimization, road)
        trigger = {} if road == "FAST_BUILD" else {"boundary_trigger": exact}

        def case_run():
            children, children_ms = timed(lambda: [schema().compile(vocab, optimization=optimization, **trigger)
                                                   for _ in range(2)])
            unlinked, unlinked_ms = timed(lambda: Grammar.from_qlor(UNLINKED_TOP).compile_unlinked(vocab))
            bound, bind_ms = timed(lambda: unlinked.bind("j", children[0]).bind("k", children[1]))
            linked, link_ms = timed(lambda: bound.link(boundary_trigger=exact))
            held["linked"] = linked
            return {"children": children_ms, "unlinked": unlinked_ms, "bind": bind_ms, "link": link_ms,
                    "total": unlinked_ms + bind_ms + link_ms, "first": first_mask_ms(linked)}
        f = median_of(args.repeat, case_run)
        print(f"== json children {road}{' (exact trigger)' if trigger else ''}: children {f['children']:.1f} ms; "
              f"compile_unlinked {f['unlinked']:.1f} ms, bind {f['bind']:.1f} ms, link {f['link']:.1f} ms, "
              f"together {f['total']:.1f} ms; first mask {f['first']:.3f} ms")
        flat_run()
        timings, unequal, total = walk({"flat FAST_BUILD": held["flat"], "linked": held["linked"]}, args.steps,
                                       args.docs, random.Random(args.seed), finish=False)
        for name, (mask, _) in timings.items():
            print(f"  {name}: mask {figures(mask)}")
        print(f"  {total} steps, unequal masks: {unequal}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--docs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=116)
    parser.add_argument("--compiled", action="store_true", help="the installed road, one composition per bench grammar")
    parser.add_argument("--grammar", choices=["all", "json", "c_like", "config_lines"], default="all")
    parser.add_argument("--child", choices=sorted(CHILD_TERMINALS), default="bounded", help="the string child (--compiled)")
    parser.add_argument("--nested", action="store_true", help="nested compositions with default settings")
    parser.add_argument("--unlinked", action="store_true", help="compile_unlinked, bind and link with the exact trigger")
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure (--nested, --unlinked)")
    parser.add_argument("--residual", action="store_true",
                        help="a child whose tokenizer has a residual runtime instead of the JSON grammar")
    args = parser.parse_args()
    table, _ = load_tekken()
    if args.compiled:
        compiled_road(args, Vocab.from_id_to_bytes(table))
        return
    if args.nested:
        nested_road(args, Vocab.from_id_to_bytes(table))
        return
    if args.unlinked:
        unlinked_road(args, Vocab.from_id_to_bytes(table))
        return
    vocab = Vocab.from_id_to_bytes(table)
    source = (pathlib.Path(__file__).parent / "grammars" / "json.lark").read_text()
    # BALANCED keeps the bounded repeat as a residual runtime.
    road = Optimization.BALANCED if args.residual else Optimization.AUTO
    if args.residual:
        source = RESIDUAL_CHILD

    start = time.perf_counter()
    child = Grammar.from_lark(source).compile(vocab, optimization=road)
    child_ms = (time.perf_counter() - start) * 1e3
    start = time.perf_counter()
    composed = DynamicConstraint.from_qlor_grammar(PARENT, vocab, subgrammars={"g": child})
    compose_ms = (time.perf_counter() - start) * 1e3
    start = time.perf_counter()
    flat = Grammar.from_qlor(PARENT).bind("g", Grammar.from_lark(source)).compile(
        vocab, optimization=Optimization.FAST_BUILD)
    flat_ms = (time.perf_counter() - start) * 1e3
    road_name = "BALANCED" if args.residual else "AUTO"
    print(f"child {road_name} compile {child_ms:.0f} ms; compose {compose_ms:.0f} ms; flat FAST_BUILD {flat_ms:.0f} ms")

    timings, unequal, steps = walk({"flat": flat, "composed": composed}, args.steps, args.docs,
                                   random.Random(args.seed), finish=False)
    for name, (mask, commit) in timings.items():
        print(f"{name}: mask {figures(mask)}; commit {figures(commit)}")
    print(f"{steps} steps, masks equal: {unequal == 0}")

if __name__ == "__main__":
    main()
