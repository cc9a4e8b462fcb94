"""Where the time between masks goes on the real-schema corpus, per road.

Per road (AUTO and FAST_BUILD unless `--roads` says otherwise), warm over the
131k-token Tekken vocabulary (a fresh `Vocab` per road, prepared by one small
compile), every schema is compiled and its instances run token by token as
bench_real_schemas.py runs them; the commit and the next mask are timed
apart. Each step is classed by what the dynamic engine's result cache can
know of the state it masks (its (tokenizer state, stacks) entries as
`_internal.debug_parser_stacks` lists them, compared within one schema):

- repeat: the same entries were met before (a result-cache hit);
- seen lexer: every tokenizer state was met before, under other stacks;
- new lexer: some tokenizer state is met for the first time.

A step is slow past `--ratio` (2) times the first road's p99 (AUTO's by
default), the bound `quenlor.AutoConstraint` is fitted under. Reported per
road: commit and mask p50 / p90 / p99; per class the steps, the slow ones and
their p50 / p90 / p99; the slow steps by the token committed just before and
by schema; and, of the slow steps that are no repeat, how many a key holding
only the top d values of each stack (d = 1, 2, 4) would have met before: the
most that a cache keyed on the stacks' top could serve.

    .venv/bin/python bench/bench_between_masks.py --sample 150
    taskset -c 12,13 .venv/bin/python bench/bench_between_masks.py --roads AUTO FAST_BUILD

No figure is checked against a threshold.
"""

import argparse
import collections
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_json_schema_corpus import percentile  # noqa: E402
from bench_real_schemas import WARM_UP, entries  # noqa: E402
from bench_real_vocab import END_TOKEN, load_tekken  # noqa: E402

from quenlor import Grammar, Optimization, Vocab, _internal  # noqa: E402

CORPUS = "/work/shared/corpus/json_schemas.jsonl.gz"
CLASSES = ("repeat", "seen lexer", "new lexer")
DEPTHS = (1, 2, 4)


class Step:
    __slots__ = ("schema", "token", "commit_ns", "mask_ns", "cls", "cut_met")

    def __init__(self, schema, token, commit_ns, mask_ns, cls, cut_met):
        self.schema, self.token, self.commit_ns, self.mask_ns = schema, token, commit_ns, mask_ns
        self.cls, self.cut_met = cls, cut_met

    @property
    def ns(self):
        return self.commit_ns + self.mask_ns


def cut(entries, depth):
    """The entries with each stack cut to its top `depth` values (records kept)."""
    return tuple((lexer, tuple((tuple(values[:depth]), repr(records)) for values, records in paths))
                 for lexer, paths in entries)


class SchemaStates:
    """What one schema's steps have met so far: whole states, tokenizer states, and cut states."""

    def __init__(self):
        self.states, self.lexers = set(), set()
        self.cuts = {d: set() for d in DEPTHS}

    def classify(self, entries):
        """(class, {depth: whether the cut state was met}) of a state, which is then remembered."""
        whole = repr(entries)
        lexers = {lexer for lexer, _ in entries}
        if whole in self.states:
            cls = "repeat"
        elif lexers <= self.lexers:
            cls = "seen lexer"
        else:
            cls = "new lexer"
        met = {}
        for d in DEPTHS:
            key = cut(entries, d)
            met[d] = key in self.cuts[d]
            self.cuts[d].add(key)
        self.states.add(whole)
        self.lexers |= lexers
        return cls, met


def run_schema(name, constraint, tests, steps):
    """Append a Step per token of every instance that stays inside the masks."""
    words = np.zeros(constraint.mask_len(), np.int32)
    seen = SchemaStates()
    for test in tests:
        state = constraint.start()
        state.fill_mask(words)
        for tid in test["ids"]:
            if tid >> 5 >= len(words) or not (int(words[tid >> 5]) >> (tid & 31)) & 1:
                break
            t0 = time.perf_counter_ns()
            try:
                state.commit_token(tid)
            except ValueError:
                break
            t1 = time.perf_counter_ns()
            # Read before the mask, outside both timings.
            entries = _internal.debug_parser_stacks(state)
            t2 = time.perf_counter_ns()
            state.fill_mask(words)
            t3 = time.perf_counter_ns()
            cls, met = seen.classify(entries)
            steps.append(Step(name, tid, t1 - t0, t3 - t2, cls, met))


def run_road(road, rows, table, end_token):
    """The steps of every schema the road compiles, in corpus order."""
    vocab = Vocab.from_id_to_bytes(table)
    optimization = getattr(Optimization, road)
    Grammar.from_json_schema(WARM_UP).compile(vocab, end_tokens=[end_token], optimization=optimization)
    steps = []
    for row in rows:
        try:
            constraint = Grammar.from_json_schema(row["schema"]).compile(
                vocab, end_tokens=[end_token], optimization=optimization)
        except Exception:  # a schema the front end refuses fails on every road
            continue
        run_schema(row["name"], constraint, row["tests"], steps)
    return steps


def dist(values):
    return " / ".join(f"{percentile(values, q) / 1e3:.1f}" for q in (0.5, 0.9, 0.99)) if values else "-"


def report(road, steps, bound_ns, names, out=print):
    """The road's lines; `names` maps a token id to its display."""
    slow = [s for s in steps if s.ns > bound_ns]
    out(f"== {road}: {len(steps)} steps, {len(slow)} over {bound_ns / 1e3:.1f} us "
        f"({100.0 * len(slow) / max(1, len(steps)):.1f} %)")
    out(f"  commit us p50/p90/p99 {dist([s.commit_ns for s in steps])}; "
        f"mask {dist([s.mask_ns for s in steps])}; both {dist([s.ns for s in steps])}")
    out(f"  slow steps whose mask is the larger part: {sum(s.mask_ns >= s.commit_ns for s in slow)}")
    for cls in CLASSES:
        of = [s.ns for s in steps if s.cls == cls]
        out(f"  {cls:<11} {len(of):>7} steps, {sum(ns > bound_ns for ns in of):>6} slow, "
            f"us p50/p90/p99 {dist(of)}")
    fresh = [s for s in slow if s.cls != "repeat"]
    if fresh:
        out(f"  of the {len(fresh)} slow steps that are no repeat, met before with the stacks cut to their top: "
            + ", ".join(f"d={d} {sum(s.cut_met[d] for s in fresh)}" for d in DEPTHS))
    by_token = collections.Counter(s.token for s in slow)
    out("  slow steps by the token just committed: "
        + ", ".join(f"{names(t)} {n}" for t, n in by_token.most_common(12)))
    by_schema = collections.Counter(s.schema for s in slow)
    total = collections.Counter(s.schema for s in steps)
    out(f"  slow steps in {len(by_schema)} schemas; the most: "
        + ", ".join(f"{name} {n}/{total[name]}" for name, n in by_schema.most_common(8)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", default=CORPUS)
    parser.add_argument("--roads", nargs="+", default=["AUTO", "FAST_BUILD"],
                        choices=["AUTO", "FAST_BUILD", "BALANCED", "FAST_RUNTIME"])
    parser.add_argument("--sample", type=int, help="keep this many schemas, drawn with --seed")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit", type=int, help="keep the first N schemas (after --sample)")
    parser.add_argument("--ratio", type=float, default=2.0, help="slow: past this times the first road's p99")
    args = parser.parse_args()
    rows = entries(args)
    table, _ = load_tekken()
    print(f"{len(rows)} schemas, {sum(len(r['tests']) for r in rows)} instances; roads {' '.join(args.roads)}")
    runs = {road: run_road(road, rows, table, END_TOKEN) for road in args.roads}
    first = runs[args.roads[0]]
    bound = args.ratio * percentile([s.ns for s in first], 0.99) if first else float("inf")
    for road in args.roads:
        report(road, runs[road], bound, lambda t: repr(table.get(t, b"?"))[1:])


if __name__ == "__main__":
    main()
