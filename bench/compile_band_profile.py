"""The critical path of warm AUTO compiles, stage by stage, over a band of a warm run.

`bench_real_schemas.py --json FILE` ranks the schemas by time to first mask; this
script takes a band of that ranking (`--band 0.75 0.95`, fractions of the compiled
schemas, or `--slowest N`), compiles each schema of it `--repeats` times in one
warm process (vocabulary prepared by a small compile first) with
QUENLOR_PROFILE_COMPILE_SUMMARY set, and splits each compile's time to first mask
into the segments of its critical path, read from the `[compile]` and
`[compile_dag]` lines (the median of each segment over the repeats after the first):

  front, prepare, plan  the import, the grammar transforms, the synthetic plan
  tokenizer   graph start to the compile tokenizer's readiness (its lane's start
              delay is printed apart as `late`)
  classify    tokenizer ready to the terminal DWAs' start: the wait for the
              grammar analysis, the classification and the flat table
  terminal    the terminal DWAs' window; `gap` the wait from its end to the parser DWA
  parser      the parser DWA's window
  join        the parser DWA's end to the finalisation: the possible matches still
              running, the id-space join and the tokenizer state map
  finalise    runtime tables and caches (`finalize_ms`)
  other       the rest (Python, the boundary summary, the allocator's release of
              resident growth, start, the first fill)

The segments add up to the time to first mask.

`glr` is the GLR table's lane (off the path while the terminal DWAs run longer,
but it takes a core from them). Dynamic-road compiles are counted apart.

`--partitions` then splits the terminal window, whose wall is the partition
builds' work spread over the compile threads: per compile, each partition's
build (`[partition]` total_ms) and how often it is the longest, and the work
summed over the partitions by piece (`pieces`: the classification, the L1 and
L2P branches, and of the L2P branch the terminal-interchangeability discovery,
its representatives' build, its expansion, and the reference builds, the
representatives' among them, and of those the stages: the equivalence analysis, the tokens'
reading into word lists, the token classes, the label trie and its rows, the weights, the
minimisation), beside the partition builds' wall.

    .venv/bin/python bench/bench_real_schemas.py --roads AUTO --json /tmp/warm.json
    taskset -c 2-3 .venv/bin/python bench/compile_band_profile.py /tmp/warm.json --band 0.75 0.95
    taskset -c 2-3 .venv/bin/python bench/compile_band_profile.py /tmp/warm.json --slowest 30
    taskset -c 2-3 .venv/bin/python bench/compile_band_profile.py /tmp/warm.json --band 0.15 0.6 --partitions
"""

import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import compile_profile  # noqa: E402
from bench_real_schemas import CORPUS, WARM_UP, compile_road, entries, first_mask  # noqa: E402
from bench_real_vocab import load_tekken  # noqa: E402
from quenlor import Vocab  # noqa: E402

SEGMENTS = ("front", "prepare", "plan", "tokenizer", "classify", "terminal", "gap", "parser", "join", "finalise",
            "other")
EXTRA = ("late", "glr")
# The partition builds' pieces, summed over a compile's partitions.
PIECES = ("classify", "l1", "l2p", "ti_discovery", "ti_representatives", "ti_expansion", "l2p_reference")
# The reference builds' stages, from their own profile line: `read_ms` holds the analysis.
REFERENCE_STAGES = ("analysis", "reading", "classes", "trie", "weights", "minimize")


def band(path, lo, hi, slowest):
    """The names of the band's schemas, slowest first."""
    with open(path) as f:
        warm = json.load(f)["warm AUTO"]
    ok = sorted((s for s in warm if "error" not in s), key=lambda s: s["ttfm_ms"])
    chosen = ok[-slowest:] if slowest else ok[int(lo * len(ok)):int(hi * len(ok))]
    return [s["name"] for s in reversed(chosen)]


def segments(lines, ttfm_ms):
    """{segment: ms} of one compile; None for a dynamic-road compile."""
    rows = compile_profile.parse(lines)
    summary = next((f for t, f in reversed(rows) if t == "compile"), None)
    dag = next((f for t, f in reversed(rows) if t == "compile_dag"), None)
    if summary is None or dag is None:
        return None

    def ms(fields, key):
        return float(fields.get(key, 0.0))

    tokenizer = ms(dag, "tokenizer_ready_ms")
    terminal = (ms(dag, "terminal_dwa_started_ms"), ms(dag, "terminal_dwa_finished_ms"))
    parser = (ms(dag, "parser_dwa_started_ms"), ms(dag, "parser_dwa_finished_ms"))
    out = {
        "front": ms(summary, "import_ms"),
        "prepare": ms(summary, "prepare_ms"),
        "plan": ms(summary, "total_ms") - ms(summary, "compile_ms") - ms(summary, "prepare_ms"),
        "tokenizer": tokenizer,
        "classify": terminal[0] - tokenizer,
        "terminal": terminal[1] - terminal[0],
        "gap": parser[0] - terminal[1],
        "parser": parser[1] - parser[0],
        "join": ms(summary, "compile_ms") - parser[1] - ms(summary, "finalize_ms"),
        "finalise": ms(summary, "finalize_ms"),
        "late": tokenizer - ms(summary, "tokenizer_build_ms"),
        "glr": ms(summary, "glr_table_ms"),
    }
    out["other"] = ttfm_ms - ms(summary, "import_ms") - ms(summary, "total_ms")
    return out


def partitions(lines):
    """({label: build ms}, {piece: ms summed over the partitions}, partition builds' wall ms) of one compile."""
    builds, pieces, wall = {}, dict.fromkeys(PIECES + tuple("  " + s for s in REFERENCE_STAGES), 0.0), 0.0
    for tag, f in compile_profile.parse(lines):
        def ms(key):
            return float(f.get(key, 0.0))
        if tag == "partition" and "label" in f:
            builds[f["label"]] = ms("total_ms")
            pieces["classify"] += ms("classify_ms")
            pieces["l1"] += ms("l1_branch_wall_ms")
            pieces["l2p"] += ms("l2p_branch_wall_ms")
        elif tag == "l2p_terminal_interchangeability":
            # A declined run reports its discovery's time alone, as `ms`.
            pieces["ti_discovery"] += ms("discovery_ms") if "discovery_ms" in f else ms("ms")
            pieces["ti_representatives"] += ms("representative_build_ms")
            pieces["ti_expansion"] += ms("expansion_ms")
        elif tag == "l2p_reference":
            pieces["l2p_reference"] += ms("ms")
            stages = {"analysis": ms("analysis_ms"), "reading": max(0.0, ms("read_ms") - ms("analysis_ms")),
                      "classes": ms("classes_ms"), "trie": ms("trie_ms"), "weights": ms("weights_ms"),
                      "minimize": ms("minimize_ms")}
            for stage, stage_ms in stages.items():
                pieces["  " + stage] += stage_ms
        elif tag == "split_terminal_dwa_wall":
            wall = ms("partition_build_wall_ms")
    return builds, pieces, wall


def profile(text, vocab, repeats):
    """(median time to first mask, median segments or None, the last repeat's partition split) over the
    repeats after the first."""
    runs = []
    for _ in range(repeats):
        ttfm_ms, lines = compile_profile.capture(lambda: first_mask("AUTO", text, vocab)[2])
        runs.append((ttfm_ms, segments(lines, ttfm_ms), lines))
    kept = runs[1:] or runs
    ttfm = statistics.median(t for t, _, _ in kept)
    if any(s is None for _, s, _ in kept):
        return ttfm, None, None
    return ttfm, {k: statistics.median(s[k] for _, s, _ in kept) for k in SEGMENTS + EXTRA}, partitions(kept[-1][2])


def print_partitions(splits):
    """Per compile: each partition's build, how often it is the longest; the pieces; the wall."""
    n = len(splits)
    labels = sorted({label for builds, _, _ in splits for label in builds}, key=lambda l: (len(l), l))
    print(f"partition builds over {n} static compiles, ms per compile:")
    for label in labels:
        ms = [builds.get(label, 0.0) for builds, _, _ in splits]
        longest = sum(1 for builds, _, _ in splits if builds and max(builds, key=builds.get) == label)
        print(f"  {label:<6}mean {sum(ms) / n:>7.2f}  median {statistics.median(ms):>7.2f}  longest in {longest:>3}")
    work = sum(sum(builds.values()) for builds, _, _ in splits) / n
    wall = sum(w for _, _, w in splits) / n
    print(f"  all   work {work:>7.2f}  wall {wall:>7.2f}")
    print("pieces, summed over the partitions, ms per compile:")
    for piece in splits[0][1] if splits else PIECES:
        print(f"  {piece:<20}{sum(p[piece] for _, p, _ in splits) / n:>7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("warm_json", help="a bench_real_schemas.py --json file with a warm AUTO run")
    parser.add_argument("--band", nargs=2, type=float, default=(0.75, 0.95), metavar=("LO", "HI"))
    parser.add_argument("--slowest", type=int, help="the N slowest schemas instead of a band")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--corpus", default=CORPUS)
    parser.add_argument("--partitions", action="store_true", help="split the terminal window by partition")
    args = parser.parse_args()
    os.environ["QUENLOR_PROFILE_COMPILE_SUMMARY"] = "1"
    names = band(args.warm_json, *args.band, args.slowest)
    texts = {row["name"]: row["schema"]
             for row in entries(argparse.Namespace(corpus=args.corpus, sample=None, seed=1, limit=None))}
    vocab = Vocab.from_id_to_bytes(load_tekken()[0])
    compile_road("AUTO", WARM_UP, vocab)

    rows, dynamic, splits = [], [], []
    for name in names:
        ttfm, seg, split = profile(texts[name], vocab, args.repeats)
        if seg is None:
            dynamic.append((name, ttfm))
        else:
            rows.append((name, ttfm, seg))
            splits.append(split)
    cols = SEGMENTS + EXTRA
    print(f"{'schema':<44}{'ttfm':>8}" + "".join(f"{c:>10}" for c in cols))
    for name, ttfm, seg in rows:
        print(f"{name[:43]:<44}{ttfm:>8.1f}" + "".join(f"{seg[c]:>10.1f}" for c in cols))
    for name, ttfm in dynamic:
        print(f"{name[:43]:<44}{ttfm:>8.1f}  dynamic road")
    if not rows:
        return
    total = sum(t for _, t, _ in rows)
    print(f"{len(rows)} static compiles ({len(dynamic)} dynamic), {total:.0f} ms of time to first mask:")
    for c in cols:
        ms = sum(seg[c] for _, _, seg in rows)
        median = statistics.median(seg[c] for _, _, seg in rows)
        largest = sum(1 for _, _, seg in rows if max(SEGMENTS, key=seg.get) == c)
        print(f"  {c:<10}{100 * ms / total:>6.1f}%  median {median:>7.1f} ms  largest in {largest:>3}")
    if args.partitions:
        print_partitions(splits)


if __name__ == "__main__":
    main()
