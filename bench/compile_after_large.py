"""How much a warm compile pays for the compile that ran before it, in one process.

A band of a warm AUTO run (`bench_real_schemas.py --json FILE`, ranked by time to
first mask; `--band 0.45 0.55` by default) is compiled again and again, each compile
right after another schema whose constraint is dropped before the timed one starts.
The predecessor depends on the condition:

  band          another schema of the band: the reference
  large         a schema of `--large` (0.85-0.95 of the ranking)
  small         a schema of `--small` (0.0-0.1)
  large_small   a large one, then a small one
  large_swept   a large one, then a sweep of the weight interners (their dead
                entries are otherwise erased by the next compile's last sweep)
  evicted       a band schema, then a read of `--evict-mib` MiB (evicts the caches
                and nothing else)

Each round visits the band, the conditions in a shuffled order per schema, so the
load of the machine falls on all of them alike. For each condition the script
prints the median over the band of each schema's median time to first mask, the
median of the per-schema ratios to the reference, and the process's user and
system CPU per compile (every thread's: the pool's workers and the background
frees included).

    .venv/bin/python bench/bench_real_schemas.py --roads AUTO --json /tmp/warm.json
    taskset -c 2-3 .venv/bin/python bench/compile_after_large.py /tmp/warm.json --rounds 3
    QUENLOR_DISABLE_BACKGROUND_FREE=1 taskset -c 2-3 .venv/bin/python bench/compile_after_large.py /tmp/warm.json
"""

import argparse
import json
import os
import random
import resource
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

from bench_real_schemas import CORPUS, WARM_UP, compile_road, entries, first_mask  # noqa: E402
from bench_real_vocab import load_tekken  # noqa: E402
from quenlor import Vocab, _quenlor  # noqa: E402

CONDITIONS = ("band", "large", "small", "large_small", "large_swept", "evicted")


def ranked(path, lo, hi):
    """The names of the fraction lo..hi of the warm AUTO ranking."""
    with open(path) as f:
        warm = json.load(f)["warm AUTO"]
    ok = sorted((s for s in warm if "error" not in s), key=lambda s: s["ttfm_ms"])
    return [s["name"] for s in ok[int(lo * len(ok)):int(hi * len(ok))]]


def cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return 1e3 * usage.ru_utime, 1e3 * usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("warm_json", help="a bench_real_schemas.py --json file with a warm AUTO run")
    parser.add_argument("--band", nargs=2, type=float, default=(0.45, 0.55), metavar=("LO", "HI"))
    parser.add_argument("--large", nargs=2, type=float, default=(0.85, 0.95), metavar=("LO", "HI"))
    parser.add_argument("--small", nargs=2, type=float, default=(0.0, 0.1), metavar=("LO", "HI"))
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--evict-mib", type=int, default=64)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--conditions", nargs="+", choices=CONDITIONS, default=CONDITIONS)
    parser.add_argument("--corpus", default=CORPUS)
    args = parser.parse_args()
    conditions = ("band",) + tuple(c for c in args.conditions if c != "band")
    band = ranked(args.warm_json, *args.band)
    pools = {"band": band, "large": ranked(args.warm_json, *args.large),
             "small": ranked(args.warm_json, *args.small)}
    texts = {row["name"]: row["schema"]
             for row in entries(argparse.Namespace(corpus=args.corpus, sample=None, seed=1, limit=None))}
    vocab = Vocab.from_id_to_bytes(load_tekken()[0])
    compile_road("AUTO", WARM_UP, vocab)
    evict = np.ones(args.evict_mib << 17, dtype=np.int64)
    rnd = random.Random(args.seed)

    def pick(pool, name):
        return rnd.choice([n for n in pools[pool] if n != name])

    def before(condition, name):
        """Runs the condition's predecessor; its constraint is dropped on return."""
        if condition in ("band", "evicted"):
            first_mask("AUTO", texts[pick("band", name)], vocab)
        elif condition == "small":
            first_mask("AUTO", texts[pick("small", name)], vocab)
        else:
            first_mask("AUTO", texts[pick("large", name)], vocab)
        if condition == "large_small":
            first_mask("AUTO", texts[pick("small", name)], vocab)
        elif condition == "large_swept":
            _quenlor._internal.clear_stale_weights()
        elif condition == "evicted":
            evict.sum()

    times = {(n, c): [] for n in band for c in conditions}
    cpu = {c: [0.0, 0.0] for c in conditions}
    for _ in range(args.rounds):
        for name in band:
            order = list(conditions)
            rnd.shuffle(order)
            for condition in order:
                before(condition, name)
                user, system = cpu_ms()
                times[(name, condition)].append(first_mask("AUTO", texts[name], vocab)[2])
                user_after, system_after = cpu_ms()
                cpu[condition][0] += user_after - user
                cpu[condition][1] += system_after - system
    compiles = len(band) * args.rounds
    reference = {n: statistics.median(times[(n, "band")]) for n in band}
    print(f"{len(band)} schemas x {args.rounds} rounds; time to first mask (ms), CPU per compile (ms)")
    print(f"{'after':<14}{'median':>8}{'ratio':>8}{'user':>8}{'system':>8}")
    for condition in conditions:
        medians = {n: statistics.median(times[(n, condition)]) for n in band}
        ratio = statistics.median(medians[n] / reference[n] for n in band)
        print(f"{condition:<14}{statistics.median(medians.values()):>8.2f}{ratio:>8.3f}"
              f"{cpu[condition][0] / compiles:>8.2f}{cpu[condition][1] / compiles:>8.2f}")


if __name__ == "__main__":
    main()
