"""A static compile's wall time by stage, read from its own profile lines.

With QUENLOR_PROFILE_COMPILE_SUMMARY set, a compile writes `[quenlor/profile][tag] key=value ...`
lines to file descriptor 2. `capture(fn)` runs `fn` with that descriptor sent to a temporary file
and returns fn's result with the lines; `stages(lines)` turns them into the stage walls below,
each with the largest of the timers that stage's own lines carry ("what dominates it"):

  front end      the grammar text to the engine's grammar (`import_ms`, or the Python call around it)
  prepare        grammar transforms before the compile graph (`prepare_ms`)
  plan           the synthetic tokenizer plan, between them and the graph (`total_ms` less the rest)
  lanes          tokenizer, grammar analysis and GLR table lanes, until the last is ready
  classification terminal byte-set classification
  terminal DWAs  the per-partition terminal-DWA families and their merge
  possible       possible matches (runs beside the terminal DWAs)
  parser DWA     the parser DWA, after the terminal DWAs
  finalisation   runtime tables and caches
  other          the rest of the time to first mask (planning, Python, start, the first fill)

Stage windows come from the `[compile_dag]` line (ms since the compile graph started), so they
overlap where the stages run side by side; a stage missing from a compile is 0.

A dynamic-road compile (FAST_BUILD, and AUTO when it picks that road) writes no `[compile]`
line but `[dynamic_road]` and `[dynamic_early_overlap]` (or `[dynamic_compile]`): its front end
is the schema to the grammar source (`source_ms`), prepare the factoring and lowering, lanes
the tokenizer beside the parser's preparation and table (the longer, which is also the lanes'
largest timer), finalisation the runtime's finalize; it has no classification, terminal or
parser DWA.
"""

import collections
import os
import re
import tempfile

LINE = re.compile(r"^\[quenlor/profile\]\[([\w\-]+)\] (.*)$")
FIELD = re.compile(r"(\w+)=(\S+)")

STAGES = ("front end", "prepare", "plan", "lanes", "classification", "terminal DWAs", "possible", "parser DWA",
          "finalisation", "other")

# Line tags owned by a stage: their timers name what dominates it.
TAGS = {
    "front end": ("json_schema_", "grammar_ast_lower", "import-phase-end"),
    "plan": ("synthetic_",),
    "lanes": ("lr1_", "glr_", "unit_reduction_inlining", "shared_terminal_factoring", "templates",
              "global_max_length", "compile_dag_flat_end", "tokenizer", "native_template_pipeline"),
    "classification": ("classify_bytesets", "compile_dag_classify_end", "partition_classify_end", "terminal_path_"),
    "terminal DWAs": ("split_terminal_dwa", "partition", "l2p_", "l1_", "token_deterministic_terminal_nwa",
                      "immediate_terminal_dwa_merge", "terminal_weight_remap", "combine_l1_single",
                      "mapped_compaction_", "terminal_dwa_"),
    "possible": ("possible_match", "pm_", "trie_build_batched_demand"),
    "parser DWA": ("parser_", "finality_", "resolve_negatives", "fallback_fast", "token_run_reconcile",
                   "forced_common_reconcile"),
    "finalisation": ("runtime_", "scoped_ignore_only_tokens", "wide_frontier_acceptance", "packed_runtime_dwa_build",
                     "dynamic_mask_runtime_prepare", "dynamic_runtime_finalize", "eager_containment_quotients"),
}
# Timers that sum or locate others rather than measure a step.
SKIP_TIMER = re.compile(r"total|wall|accounted|critical|since|started|finished|ready|residual|elapsed|max_")
# Lines that sum per-partition figures: the slowest partition is reported on its own.
SKIP_TAGS = ("split_terminal_dwa", "partition", "l2p_vocab_split")


def parse(lines):
    """[(tag, {key: value})] of the profile lines."""
    out = []
    for line in lines:
        m = LINE.match(line)
        if m:
            out.append((m.group(1), dict(FIELD.findall(m.group(2)))))
    return out


def _ms(fields, key):
    try:
        return float(fields.get(key, 0.0))
    except ValueError:
        return 0.0


def _owner(tag):
    for stage, prefixes in TAGS.items():
        if any(tag.startswith(p) for p in prefixes):
            return stage
    return None


def stages(lines, front_ms, compile_call_ms, ttfm_ms):
    """{"walls": {stage: ms}, "top": {stage: "tag.timer ms"}, "partition": text} for one compile.

    front_ms and compile_call_ms are the Python-side walls of the grammar constructor and of
    `compile`; ttfm_ms the whole time to first mask."""
    rows = parse(lines)
    summary = next((f for t, f in reversed(rows) if t == "compile"), {})
    road = next((f for t, f in reversed(rows) if t == "dynamic_road"), {})
    if road and not summary:
        return _dynamic_stages(rows, road, front_ms, ttfm_ms)
    dag = next((f for t, f in reversed(rows) if t == "compile_dag"), {})
    walls = dict.fromkeys(STAGES, 0.0)
    walls["front end"] = _ms(summary, "import_ms") or front_ms
    walls["prepare"] = _ms(summary, "prepare_ms")
    walls["plan"] = max(0.0, _ms(summary, "total_ms") - _ms(summary, "compile_ms") - walls["prepare"])
    walls["lanes"] = _ms(summary, "analysis_wall_ms")

    def window(name):
        return max(0.0, _ms(dag, f"{name}_finished_ms") - _ms(dag, f"{name}_started_ms"))

    if dag:
        walls["classification"] = window("classify")
        walls["terminal DWAs"] = window("terminal_dwa")
        walls["possible"] = window("possible_matches")
        walls["parser DWA"] = window("parser_dwa")
    else:
        walls["classification"] = _ms(summary, "classify_ms")
        walls["terminal DWAs"] = _ms(summary, "split_terminal_dwa_total_ms")
        walls["possible"] = _ms(summary, "possible_matches_pipeline_ms")
        walls["parser DWA"] = _ms(summary, "parser_dwa_ms")
    walls["finalisation"] = _ms(summary, "finalize_ms")
    # The critical path: lanes, then terminal DWAs (possible matches beside them), then the parser
    # DWA, then finalisation; the rest of the time to first mask is "other".
    if dag:
        graph_ms = max(_ms(dag, "parser_dwa_finished_ms"), _ms(dag, "possible_matches_finished_ms"))
    else:
        graph_ms = walls["lanes"] + walls["terminal DWAs"] + walls["parser DWA"]
    accounted = walls["front end"] + walls["prepare"] + walls["plan"] + graph_ms + walls["finalisation"]
    walls["other"] = max(0.0, ttfm_ms - accounted)

    return _with_timers(rows, walls, {"tokenizer_states": summary.get("tokenizer_final_states", "?")})


def _dynamic_stages(rows, road, front_ms, ttfm_ms):
    overlap = next((f for t, f in reversed(rows) if t in ("dynamic_early_overlap", "dynamic_compile")), {})
    tokenizer = next((f for t, f in reversed(rows) if t == "dynamic_tokenizer"), {})
    walls = dict.fromkeys(STAGES, 0.0)
    walls["front end"] = _ms(road, "source_ms") or front_ms
    walls["prepare"] = _ms(road, "factor_ms") + _ms(road, "lower_ms")
    parser_ms = (_ms(overlap, "parser_prepare_ms") or _ms(overlap, "prepare_ms")) + _ms(overlap, "table_ms")
    walls["lanes"] = max(_ms(overlap, "tokenizer_ms"), parser_ms)
    walls["finalisation"] = _ms(overlap, "finalize_ms")
    accounted = walls["front end"] + walls["prepare"] + walls["lanes"] + walls["finalisation"]
    walls["other"] = max(0.0, ttfm_ms - accounted)
    states = tokenizer.get("physical_states", tokenizer.get("states", "?"))
    out = _with_timers(rows, walls, {"tokenizer_states": states})
    if overlap:
        tag = next(t for t, f in rows if f is overlap)
        lane = max(("tokenizer_ms", "parser_prepare_ms", "prepare_ms", "table_ms"), key=lambda k: _ms(overlap, k))
        out["top"]["lanes"] = f"{tag}.{lane} {_ms(overlap, lane):.1f}"
    return out


def _with_timers(rows, walls, extra):
    """The walls with each stage's largest timer and the slowest partition."""
    timers = collections.defaultdict(float)
    for tag, fields in rows:
        stage = _owner(tag)
        if stage is None or tag in SKIP_TAGS:
            continue
        for key, value in fields.items():
            if (key == "ms" or key.endswith("_ms")) and not SKIP_TIMER.search(key):
                timers[(stage, f"{tag}.{key}")] = max(timers[(stage, f"{tag}.{key}")], _ms(fields, key))
    top = {}
    for (stage, name), ms in timers.items():
        if ms > top.get(stage, ("", -1.0))[1]:
            top[stage] = (name, ms)
    parts = [f for t, f in rows if t == "partition"]
    slowest = max(parts, key=lambda f: _ms(f, "total_ms"), default=None)
    partition = (f"{slowest.get('label')} {slowest.get('vocab_tokens')} tokens {slowest.get('dominant_branch')} "
                 f"{_ms(slowest, 'total_ms'):.1f} ms of {len(parts)}" if slowest else "")
    return {"walls": walls, "top": {s: f"{n} {ms:.1f}" for s, (n, ms) in top.items()}, "partition": partition,
            **extra}


def capture(fn):
    """(fn(), profile lines written to fd 2 while it ran); the lines are read even when fn raises."""
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        try:
            result = fn()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            lines = sink.read().decode("utf-8", "replace").splitlines()
    return result, lines


def report(results, out=print):
    """One row per compile (its walls in ms), then each stage's share of the summed time to first
    mask, how often it is the largest, and its most common dominant timer."""
    if not results:
        return
    head = "".join(f"{s[:13]:>14}" for s in STAGES)
    out(f"{'case':<44}{'ttfm ms':>9}{head}  slowest partition")
    for r in results:
        cells = "".join(f"{r['walls'][s]:>14.1f}" for s in STAGES)
        out(f"{r['name'][:43]:<44}{r['ttfm_ms']:>9.1f}{cells}  {r['partition']}")
    total = sum(r["ttfm_ms"] for r in results)
    out(f"stage shares over {len(results)} compiles ({total:.0f} ms of time to first mask; the windows overlap):")
    for s in STAGES:
        ms = sum(r["walls"][s] for r in results)
        largest = sum(1 for r in results if max(STAGES, key=lambda k: r["walls"][k]) == s)
        tops = collections.Counter(r["top"][s].rsplit(" ", 1)[0] for r in results if s in r["top"])
        common = ", ".join(f"{n} x{c}" for n, c in tops.most_common(2))
        out(f"  {s:<15}{ms:>10.0f} ms {100 * ms / max(total, 1e-9):>5.1f}%  largest in {largest:>3}  {common}")
