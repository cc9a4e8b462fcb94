"""Fit `quenlor.AutoConstraint`'s rule from warm runs of bench_real_schemas.py.

Input: one or more `--json` files of `bench_real_schemas.py --mode warm` over
the same schemas, each holding per-schema rows for some of the roads (a
road's time to first mask is the least over the files that hold it, since a
loaded machine only adds time; its between-mask times are pooled over them).
The shape counts come from `_internal.auto_json_schema_shape_counts` on each
schema text.

A rule assigns each schema a road from its counts alone. It is scored by the
corpus's time to first mask (p50, p99 over schemas) and by the time between
masks pooled over every token of every instance, each token on its schema's
road (p99), which must stay within `--mask-ratio` (2) times AUTO's. Searched:
one threshold on one count and two thresholds on two counts (both "below"
or one "below" and one "at least"), each with and without a "large schemas
to FAST_BUILD" threshold on the values beside it; FAST_BUILD or BALANCED on
the chosen side, AUTO elsewhere. Fitted on one half of the schemas (drawn
with --seed), the best rules are reported on the other half and on all,
beside AutoConstraint's own rule and a greedy per-schema choice under the
same mask bound (about the best that any rule could reach).

    .venv/bin/python bench/bench_real_schemas.py --roads AUTO FAST_BUILD BALANCED --json /tmp/warm1.json
    .venv/bin/python bench/fit_auto_policy.py /tmp/warm1.json [/tmp/warm2.json ...]

The search uses log-binned histograms of the between-mask times (1 % wide
bins); the figures printed for the chosen rules are exact.
"""

import argparse
import gzip
import itertools
import json
import random

import numpy as np

from quenlor import AutoConstraint, _internal

CORPUS = "/work/shared/corpus/json_schemas.jsonl.gz"
ROADS = ("AUTO", "FAST_BUILD", "BALANCED")
COUNT_NAMES = ("values", "objects", "arrays", "scalars", "properties", "property_chars",
               "string_types", "number_types", "array_types", "pattern_chars", "max_length")
EDGES = np.exp(np.arange(np.log(50.0), np.log(1e9), 0.01))  # ns, 1 % bins


class Data:
    """Per schema: counts (n x 11), ttfm ms per road (n), pooled-able step histograms per road (n x bins)."""

    def __init__(self, runs, corpus):
        with gzip.open(corpus, "rt", encoding="utf-8") as f:
            texts = {row["name"]: row["schema"] for row in map(json.loads, f)}
        names = [s["name"] for s in runs[0][f"warm {ROADS[0]}"]]
        self.names = names
        self.counts = np.array([_internal.auto_json_schema_shape_counts(texts[n]) for n in names], dtype=np.int64)
        self.ttfm, self.hist, self.steps = {}, {}, {}
        # A road no run measured takes no part (a run of AUTO and FAST_BUILD alone).
        self.roads = [road for road in ROADS if any(f"warm {road}" in run for run in runs)]
        for road in self.roads:
            rows = [{s["name"]: s for s in run[f"warm {road}"]} for run in runs if f"warm {road}" in run]
            ttfm = np.full(len(names), np.inf)
            hist = np.zeros((len(names), len(EDGES) + 1), dtype=np.float32)
            steps = []
            for i, name in enumerate(names):
                ok = [r[name] for r in rows if name in r and "error" not in r[name]]
                if rows and len(ok) == len(rows):
                    ttfm[i] = min(s["ttfm_ms"] for s in ok)
                ns = np.concatenate([np.asarray(s.get("steps_ns", []), dtype=np.int64) for s in ok]) \
                    if ok else np.zeros(0, np.int64)
                steps.append(ns)
                np.add.at(hist[i], np.searchsorted(EDGES, ns), 1)
            self.ttfm[road], self.hist[road], self.steps[road] = ttfm, hist, steps


def quantile(values, q):
    """bench_json_schema_corpus.percentile over axis -1."""
    ordered = np.sort(values, axis=-1)
    return ordered[..., min(values.shape[-1] - 1, int(q * values.shape[-1]))]


def hist_quantile(hist, q):
    """The q-quantile (ns) of each row of pooled histograms, to the bin's upper edge."""
    cumulative = np.cumsum(hist, axis=-1)
    rank = np.floor(q * cumulative[..., -1:])
    index = np.argmax(cumulative > rank, axis=-1)
    return np.append(EDGES, np.inf)[index]


def exact(data, roads, subset):
    """(ttfm p50, p90, p99, max ms; between-mask p50, p99 us) of the road per schema of `subset`."""
    ttfm = np.array([data.ttfm[roads[i]][i] for i in subset])
    steps = np.concatenate([data.steps[roads[i]][i] for i in subset])
    return (*(quantile(ttfm, q) for q in (0.5, 0.9, 0.99)), ttfm.max(),
            quantile(steps, 0.5) / 1e3, quantile(steps, 0.99) / 1e3)


class Rule:
    """Conditions (count, threshold, below) joined by `all`; the schemas meeting them take `road`;
    `large` (a values threshold, or None) sends schemas of at least that many values to FAST_BUILD first."""

    def __init__(self, conditions, road, large=None):
        self.conditions, self.road, self.large = conditions, road, large

    def roads(self, counts):
        chosen = np.ones(len(counts), dtype=bool)
        for count, threshold, below in self.conditions:
            chosen &= (counts[:, count] < threshold) if below else (counts[:, count] >= threshold)
        out = np.where(chosen, self.road, "AUTO").astype(object)
        if self.large is not None:
            out[counts[:, 0] >= self.large] = "FAST_BUILD"
        return list(out)

    def __str__(self):
        parts = [f"{COUNT_NAMES[c]} {'<' if below else '>='} {t}" for c, t, below in self.conditions]
        text = f"{self.road} if {' and '.join(parts) or 'always'}"
        return text + (f"; FAST_BUILD if values >= {self.large}" if self.large is not None else "")


def thresholds(counts, n=40):
    """Up to n distinct thresholds per count, at its quantiles over the schemas."""
    out = []
    for c in range(counts.shape[1]):
        values = np.unique(np.quantile(counts[:, c], np.linspace(0.02, 0.98, n), method="higher"))
        out.append([int(v) for v in values if v > 0])
    return out


def candidates(counts, roads):
    """One condition, with or without a values threshold for FAST_BUILD beside it; two conditions (the
    first a "below"), likewise with or without the usual values threshold."""
    levels = thresholds(counts)
    singles = [(c, t, below) for c in range(counts.shape[1]) for t in levels[c] for below in (True, False)]
    coarse = thresholds(counts, 20)
    pairs = [(c, t, below) for c in range(counts.shape[1]) for t in coarse[c] for below in (True, False)]
    for road in ("FAST_BUILD", "BALANCED"):
        if road not in roads:
            continue
        yield Rule([], road)
        for large in (None, 400, 800, 1600):
            for cond in singles:
                yield Rule([cond], road, large)
        for a, b in itertools.combinations(pairs, 2):
            if a[0] != b[0] and a[2]:
                yield Rule([a, b], road)
                yield Rule([a, b], road, 800)


def search(data, subset, mask_ratio):
    """Every candidate rule's (p50, p99, mask p99) on `subset`, vectorised over batches."""
    counts = data.counts[subset]
    ttfm = {r: data.ttfm[r][subset] for r in data.roads}
    hist = {r: data.hist[r][subset] for r in data.roads}
    bound = mask_ratio * hist_quantile(hist["AUTO"].sum(axis=0), 0.99)
    rules = list(candidates(data.counts, data.roads))
    results = []
    for start in range(0, len(rules), 4096):
        batch = rules[start:start + 4096]
        choice = np.array([rule.roads(counts) for rule in batch])
        times = np.zeros(choice.shape)
        pooled = np.zeros((len(batch), hist["AUTO"].shape[1]), dtype=np.float32)
        for road in data.roads:
            on = choice == road
            times += np.where(on, ttfm[road], 0.0)
            pooled += on.astype(np.float32) @ hist[road]
        # A road that refuses a schema AUTO compiles is no choice for it: its p99 counts as infinite.
        p50, p99 = quantile(times, 0.5), np.where(np.isfinite(times.max(axis=1)), quantile(times, 0.99), np.inf)
        mask99 = hist_quantile(pooled, 0.99)
        results += [(rule, a, b, m) for rule, a, b, m in zip(batch, p50, p99, mask99)]
    return results, bound


def best(results, bound, p50_target, p99_target, top=6):
    """Rules within the mask bound, by the larger of p50 and p99 as fractions of their targets."""
    ok = [r for r in results if r[3] <= bound and np.isfinite(r[2])]
    return sorted(ok, key=lambda r: (max(r[1] / p50_target, r[2] / p99_target),
                                     r[1] / p50_target + r[2] / p99_target))[:top]


def oracle(data, subset, mask_ratio):
    """Per schema, FAST_BUILD where it saves the most time per token above the mask bound, while the
    tokens above it stay under 1 %."""
    auto_steps = np.concatenate([data.steps["AUTO"][i] for i in subset])
    bound = mask_ratio * quantile(auto_steps, 0.99)
    roads = {i: "AUTO" for i in subset}
    gains = []
    for i in subset:
        saving = data.ttfm["AUTO"][i] - data.ttfm["FAST_BUILD"][i]
        if saving > 0:
            slow = int((data.steps["FAST_BUILD"][i] > bound).sum()) - int((data.steps["AUTO"][i] > bound).sum())
            gains.append((saving / (max(slow, 0) + 1), i))
    slow_total = int((auto_steps > bound).sum())
    budget = int(0.01 * len(auto_steps))
    for _, i in sorted(gains, reverse=True):
        extra = int((data.steps["FAST_BUILD"][i] > bound).sum()) - int((data.steps["AUTO"][i] > bound).sum())
        if slow_total + extra < budget:
            roads[i] = "FAST_BUILD"
            slow_total += extra
    return [roads.get(i, "AUTO") for i in range(len(data.names))]


def pareto(results, bound):
    """The rules within the mask bound that no other beats on both p50 and p99."""
    ok = sorted((r for r in results if r[3] <= bound and np.isfinite(r[2])), key=lambda r: (r[1], r[2]))
    front, best_p99 = [], np.inf
    for r in ok:
        if r[2] < best_p99:
            front.append(r)
            best_p99 = r[2]
    return front


def line(label, figures, auto_p99=None):
    a, b, c, d, m50, m99 = figures
    ratio = f" ({m99 / auto_p99:.2f}x AUTO's)" if auto_p99 else ""
    return (f"  {label:<64} first mask ms {a:6.1f} / {b:6.1f} / {c:7.1f} / {d:7.1f}   "
            f"between masks us {m50:5.1f} / {m99:6.1f}{ratio}")


def report(data, label, rule, subset):
    auto_p99 = exact(data, ["AUTO"] * len(data.names), subset)[5]
    print(line(label, exact(data, rule.roads(data.counts), subset), auto_p99))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="+", help="bench_real_schemas.py --json files (warm)")
    parser.add_argument("--corpus", default=CORPUS)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--mask-ratio", type=float, default=2.0)
    parser.add_argument("--p50-target", type=float, default=5.0)
    parser.add_argument("--p99-target", type=float, default=50.0)
    args = parser.parse_args()
    runs = []
    for path in args.runs:
        with open(path) as f:
            runs.append(json.load(f))
    data = Data(runs, args.corpus)
    # A schema the front end refuses fails on every road; the bench's figures leave it out too.
    every = [i for i in range(len(data.names)) if np.isfinite(data.ttfm["AUTO"][i])]
    n = len(every)
    half = sorted(random.Random(args.seed).sample(every, n // 2))
    other = sorted(set(every) - set(half))
    print(f"{n} compiled schemas of {len(data.names)}, {len(runs)} run(s); "
          "figures p50 / p90 / p99 / max and p50 / p99")
    landed = Rule([], "AUTO", AutoConstraint.FAST_BUILD_MIN_VALUES)
    fixed = [("all AUTO", Rule([], "AUTO")), ("all FAST_BUILD", Rule([], "FAST_BUILD")),
             ("all BALANCED", Rule([], "BALANCED")), (f"AutoConstraint: {landed}", landed)]
    for label, rule in fixed:
        if rule.road in data.roads:
            report(data, label, rule, every)
    print(line("greedy per-schema choice under the mask bound",
               exact(data, oracle(data, every, args.mask_ratio), every)))
    for label, fit_on, check_on in (("fit on half", half, other), ("fit on all", every, None)):
        results, bound = search(data, fit_on, args.mask_ratio)
        print(f"== {label}: {len(results)} rules, mask bound {bound / 1e3:.1f} us (binned)")
        if check_on:
            report(data, "AutoConstraint's rule on the other half", landed, check_on)
        print("  within the mask bound, best on p50 and p99 together (binned p50 / p99 / mask p99):")
        for rule, a, b, m in pareto(results, bound)[:40]:
            print(f"    {a:7.1f} {b:7.1f} {m / 1e3:6.1f}  {rule}")
        for rule, *_ in best(results, bound, args.p50_target, args.p99_target):
            print(f" {rule}")
            report(data, "  fitted half" if check_on else "  all", rule, fit_on)
            if check_on:
                report(data, "  other half", rule, check_on)
                report(data, "  all", rule, every)


if __name__ == "__main__":
    main()
