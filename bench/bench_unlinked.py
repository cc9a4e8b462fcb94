"""Bound grammars on the unlinked road over the real 131k-token vocabulary of
bench_real_vocab.py: the JSON bench grammar as the child of a two-line QLOR
parent.

Prints the bound description's compile on AUTO against FAST_BUILD (which
inlines the child), `compile_unlinked` then `bind` and `link`, the QNLMOD
artifact's save and load (ms and bytes), the linked constraint's own save and
load when this build can save it, and mask and commit times of the linked
constraint against the flat grammar (the child inlined, FAST_BUILD) along
the same random token walks, with whether every mask was equal. Figures
only; nothing is asserted.

    .venv/bin/python bench/bench_unlinked.py [--steps 200] [--docs 3]
"""

import argparse
import os
import pathlib
import random
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from bench_composition import figures, walk  # noqa: E402
from bench_real_vocab import load_tekken  # noqa: E402

os.environ.pop("QUENLOR_DYNAMIC_TEMPLATE_DFA", None)  # the default dynamic parser, as users run it

from quenlor import Constraint, Grammar, Optimization, UnlinkedConstraint, Vocab  # noqa: E402

PARENT = 'qlor 1; start s; extern grammar g;\nnt s = "<" g ">";'


def timed(call):
    start = time.perf_counter()
    value = call()
    return value, (time.perf_counter() - start) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--docs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=125)
    args = parser.parse_args()
    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    source = (pathlib.Path(__file__).parent / "grammars" / "json.lark").read_text()
    bound = Grammar.from_qlor(PARENT).bind("g", Grammar.from_lark(source))

    flat, flat_ms = timed(lambda: bound.compile(vocab, optimization=Optimization.FAST_BUILD))
    auto, auto_ms = timed(lambda: bound.compile(vocab, optimization=Optimization.AUTO))
    print(f"bound compile: FAST_BUILD {flat_ms:.0f} ms; AUTO {auto_ms:.0f} ms")
    unlinked, unlinked_ms = timed(lambda: Grammar.from_qlor(PARENT).compile_unlinked(vocab))
    child, child_ms = timed(lambda: Grammar.from_lark(source).compile(vocab))
    linked, link_ms = timed(lambda: unlinked.bind("g", child).link())
    print(f"compile_unlinked {unlinked_ms:.0f} ms; child AUTO {child_ms:.0f} ms; bind and link {link_ms:.0f} ms")

    for label, value in (("open", unlinked), ("bound", unlinked.bind("g", child))):
        data, save_ms = timed(value.save)
        _, load_ms = timed(lambda: UnlinkedConstraint.load(data))
        _, load_vocab_ms = timed(lambda: UnlinkedConstraint.load(data, vocab))
        print(f"QNLMOD {label}: {len(data)} bytes; save {save_ms:.1f} ms; load {load_ms:.1f} ms, "
              f"with the vocabulary {load_vocab_ms:.1f} ms")
    try:
        data, save_ms = timed(linked.save)
        _, load_ms = timed(lambda: Constraint.load(data))
        print(f"linked constraint: {len(data)} bytes; save {save_ms:.1f} ms; load {load_ms:.1f} ms")
    except ValueError as error:
        print(f"linked constraint save: {error}")

    timings, unequal, steps = walk({"flat FAST_BUILD": flat, "linked": linked, "bound AUTO": auto}, args.steps,
                                   args.docs, random.Random(args.seed), finish=False)
    for name, (mask, commit) in timings.items():
        print(f"{name}: mask {figures(mask)}; commit mean {statistics.mean(commit or [0]):.1f} us")
    print(f"{steps} steps, masks equal: {unequal == 0}")


if __name__ == "__main__":
    main()
