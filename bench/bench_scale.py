"""Scale and hostile sizes: compile, commit and mask cost as grammars and inputs grow.

Every case runs in a fresh interpreter under an address-space cap
(RLIMIT_AS, `--as-limit-mib`, 4 GiB by default) and a wall-time cap
(`--timeout`), so a case that runs out of memory, aborts or hangs is reported
as such and the run goes on. Per case: the outcome (ok, error text,
MemoryError, killed by a signal, timeout) and the phase it ended in, the
child's wall time, its own peak RSS (VmHWM, or wait4's ru_maxrss when a killed
child's exceeds this process's), and the
case's own figures. A phase's memory figure is its peak RSS growth: the peak
is reset (/proc/self/clear_refs) right before the phase, and the growth is
VmHWM after it minus VmRSS before it.

Groups:
- alternation: `"w0x" | "w1x" | ...` with 1,000 / 10,000 / 100,000
  alternatives in each front end, and a 1 MB Lark enum of deterministic
  pseudo-random words of mixed length; compile time and growth, first mask and
  the mean mask along one word.
- alternation-mask: the Lark alternations over the 131k-token Tekken
  vocabulary (see bench_real_vocab.py; skipped when mistral-common is missing).
- nesting: `root ::= "(" root ")" | "x"` committed to depths 10,000 / 100,000 /
  1,000,000 in one commit and in 4 KiB commits; Lark `start: "a" start | "b"`
  and a right-recursive comma list up to 1 MiB; QLOR balanced parentheses
  `nt s = "(" s ")" s | eps;` at depths 4,096 and 65,536. Commit time, peak
  growth per level, a mask and `is_accepting` at depth 10 and at full depth,
  then the time to close every level again.
- literal: one EBNF literal of 10,000 / 100,000 / 1,000,000 bytes: compile,
  first mask, committing it in 4 KiB pieces.
- commit-once: one `commit_bytes` of 10 KB / 100 KB / 1 MiB on
  `start: "a" start | "b"`.
- extern: `extern token k` bound to 1,000 / 10,000 / 100,000 ids: bind +
  compile time and growth, and the same vocabulary's compile of a plain literal
  for comparison.

Each group ends with fitted exponents: the least-squares slope of log(time)
and log(peak growth) over log(size) across the cases that got that far.
Compile and commit cases use a byte vocabulary (256 single bytes, end token
256); only alternation-mask uses the real vocabulary.

    .venv/bin/python bench/bench_scale.py                  # everything
    .venv/bin/python bench/bench_scale.py --quick          # smaller sizes, a smoke run
    .venv/bin/python bench/bench_scale.py --only nest/paren --timeout 300 --json out.json
"""

import argparse
import gc
import importlib.util
import json
import math
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

from proc_memory import peak_mib, reset_peak, status_kib
from quenlor import Grammar, Optimization, Vocab
from child_python import PYTHON  # noqa: E402

FAST = Optimization.FAST_BUILD
BYTE_END = 256
CHUNK = 4096
MiB = 1 << 20

# Per front end: the maker and how `alternatives` renders a list of words.
FRONT_ENDS = {
    "qlor": (Grammar.from_qlor, lambda alts: f"qlor 1; start s; nt s = {alts};"),
    "ebnf": (Grammar.from_ebnf, lambda alts: f"root ::= {alts}"),
    "lark": (Grammar.from_lark, lambda alts: f"start: {alts}"),
}

# Nesting grammars: (maker, source, opening bytes of one level, bytes that
# then finish the text, closing bytes of one level).
NESTING = {
    "paren": (Grammar.from_ebnf, 'root ::= "(" root ")" | "x"', b"(", b"x", b")"),
    "balanced": (Grammar.from_qlor, 'qlor 1; start s; nt s = "(" s ")" s | eps;', b"(", b"", b")"),
    "rr": (Grammar.from_lark, 'start: "a" start | "b"', b"a", b"b", b""),
    "rrlist": (Grammar.from_lark, 'start: "x" | "x" "," start', b"x,", b"x", b""),
}


# ---------------------------------------------------------------------------
# Child side: one case, figures printed as JSON lines as they come, so a case
# killed half way still reports its earlier phases.

def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


EARLIER_PEAK_MIB = 0.0


def measured(phase, fn):
    """Run fn() as `phase`; emit its seconds and peak RSS growth; return its value."""
    emit(phase=phase)
    gc.collect()
    # Resetting VmHWM also resets the peak wait4 reports for this process, so
    # the peak so far goes to the parent first.
    global EARLIER_PEAK_MIB
    EARLIER_PEAK_MIB = max(EARLIER_PEAK_MIB, peak_mib())
    emit(earlier_peak_mib=EARLIER_PEAK_MIB)
    reset_peak()
    before = status_kib("VmRSS")
    started = time.perf_counter()
    value = fn()
    seconds = time.perf_counter() - started
    growth = (status_kib("VmHWM") - before) / 1024
    emit(**{f"{phase}_s": seconds, f"{phase}_growth_mib": growth})
    return value


def timed_us(fn):
    started = time.perf_counter_ns()
    value = fn()
    return (time.perf_counter_ns() - started) / 1e3, value


def byte_vocab(extra=()):
    table = {i: bytes([i]) for i in range(256)}
    table.update((257 + i, text) for i, text in enumerate(extra))
    return Vocab.from_id_to_bytes(table)


def commit_pieces(state, data, chunk):
    for i in range(0, len(data), chunk or len(data) or 1):
        state.commit_bytes(data[i:i + (chunk or len(data))])


def mask_us(state, words):
    return timed_us(lambda: state.fill_mask(words))[0]


def allowed_count(words):
    return int(np.unpackbits(words.view(np.uint8)).sum())


def numbered_words(n):
    return [f"w{i}x" for i in range(n)]


def mixed_words(target_bytes, seed=24):
    """Distinct lowercase words of 1 to 20 letters until their quoted list reaches target_bytes."""
    rng = random.Random(seed)
    seen, words, size = set(), [], 0
    letters = "abcdefghijklmnopqrstuvwxyz"
    while size < target_bytes:
        word = "".join(rng.choice(letters) for _ in range(rng.randint(1, 20)))
        if word not in seen:
            seen.add(word)
            words.append(word)
            size += len(word) + 5  # quotes and " | "
    return words


def alternation_source(front, words):
    if front == "jsonschema":
        return json.dumps({"enum": words})
    return FRONT_ENDS[front][1](" | ".join(f'"{w}"' for w in words))


def maker(front):
    return Grammar.from_json_schema if front == "jsonschema" else FRONT_ENDS[front][0]


def run_alternation(p):
    words = numbered_words(p["n"]) if p.get("n") else mixed_words(p["enum_bytes"])
    source = alternation_source(p["front"], words)
    emit(alternatives=len(words), source_kib=len(source) / 1024)
    if p.get("tekken"):
        from bench_real_vocab import END_TOKEN, load_tekken
        emit(phase="load")
        started = time.perf_counter()
        table, _ = load_tekken()
        vocab, end = Vocab.from_id_to_bytes(table), END_TOKEN
        del table
        emit(load_s=time.perf_counter() - started)
    else:
        vocab, end = byte_vocab(), BYTE_END
    grammar = maker(p["front"])(source)
    constraint = measured("compile", lambda: grammar.compile(vocab, end_tokens=[end], optimization=FAST))
    emit(phase="mask")
    words_buf = np.zeros(constraint.mask_len(), np.int32)
    state = constraint.start()
    emit(first_mask_us=mask_us(state, words_buf), first_allowed=allowed_count(words_buf))
    # Then a mask after every byte of one word from the middle of the list.
    word = words[len(words) // 2].encode()
    if p["front"] == "jsonschema":
        word = b'"' + word + b'"'
    times = []
    for i in range(len(word)):
        state.commit_bytes(word[i:i + 1])
        times.append(mask_us(state, words_buf))
    emit(mask_mean_us=sum(times) / len(times), masks=len(times), accepting=state.is_accepting())


def run_nesting(p):
    make, source, opening, finish, closing = NESTING[p["grammar"]]
    constraint = measured("compile", lambda: make(source).compile(byte_vocab(), end_tokens=[BYTE_END],
                                                                 optimization=FAST))
    words = np.zeros(constraint.mask_len(), np.int32)
    shallow = constraint.start()
    shallow.commit_bytes(opening * 10)
    emit(mask10_us=mask_us(shallow, words), accepting10_us=timed_us(shallow.is_accepting)[0])
    depth = p["depth"]
    state = constraint.start()
    measured("commit", lambda: commit_pieces(state, opening * depth, p["chunk"]))
    emit(phase="probe")
    emit(mask_deep_us=mask_us(state, words), allowed_deep=allowed_count(words),
         accepting_deep_us=timed_us(state.is_accepting)[0])
    emit(phase="close")
    started = time.perf_counter()
    commit_pieces(state, finish + closing * depth, p["chunk"])
    emit(close_s=time.perf_counter() - started, accepting=state.is_accepting())


def random_text(n, seed=24):
    rng = random.Random(seed)
    return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(n))


def run_literal(p):
    text = random_text(p["bytes"])
    grammar = Grammar.from_ebnf(f'root ::= "{text.decode()}"')
    constraint = measured("compile", lambda: grammar.compile(byte_vocab(), end_tokens=[BYTE_END],
                                                             optimization=FAST))
    state = constraint.start()
    emit(first_mask_us=mask_us(state, np.zeros(constraint.mask_len(), np.int32)))
    measured("commit", lambda: commit_pieces(state, text, CHUNK))
    emit(accepting=state.is_accepting())


def run_commit_once(p):
    make, source, opening, finish, _ = NESTING["rr"]
    constraint = make(source).compile(byte_vocab(), end_tokens=[BYTE_END], optimization=FAST)
    state = constraint.start()
    measured("commit", lambda: state.commit_bytes(opening * p["bytes"]))
    state.commit_bytes(finish)
    emit(accepting=state.is_accepting())


def run_extern(p):
    n = p["n"]
    emit(phase="vocab")
    started = time.perf_counter()
    vocab = byte_vocab(f"<t{i}>".encode() for i in range(n))
    emit(vocab_s=time.perf_counter() - started)
    bound_ids = range(257, 257 + n)
    end = 257 + n

    def bind_and_compile():
        grammar = Grammar.from_qlor("qlor 1; start s; extern token k; nt s = k;").bind("k", vocab.tokens(bound_ids))
        return grammar.compile(vocab, end_tokens=[end], optimization=FAST)

    constraint = measured("compile", bind_and_compile)
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), np.int32)
    emit(first_mask_us=mask_us(state, words), first_allowed=allowed_count(words))
    state.commit_token(bound_ids[n // 2])
    emit(accepting=state.is_accepting())
    del constraint, state
    plain = Grammar.from_qlor('qlor 1; start s; nt s = "<t0>";')
    measured("plain", lambda: plain.compile(vocab, end_tokens=[end], optimization=FAST))


KINDS = {"alternation": run_alternation, "nesting": run_nesting, "literal": run_literal,
         "commit_once": run_commit_once, "extern": run_extern}


def worker(spec):
    try:
        KINDS[spec["kind"]](spec["params"])
        emit(outcome="ok")
    except MemoryError as e:
        emit(outcome="MemoryError", error=str(e)[:300])
    except Exception as e:  # the engine's message as is
        emit(outcome="error", error=f"{type(e).__name__}: {e}"[:600])
    emit(earlier_peak_mib=max(EARLIER_PEAK_MIB, peak_mib()))


# ---------------------------------------------------------------------------
# Parent side: the cases, one subprocess each, and the tables.

def case(group, name, kind, series=None, x=None, **params):
    return dict(group=group, name=name, kind=kind, series=series, x=x, params=params)


def build_cases(quick):
    q = quick
    cases = []
    alt_sizes = (100, 1000, 3000) if q else (1000, 10_000, 100_000)
    for front in (*FRONT_ENDS, "jsonschema"):
        for n in alt_sizes:
            cases.append(case("alternation", f"alt/{front}/{n}", "alternation", front, n, front=front, n=n))
    enum_bytes = 20_000 if q else 1_000_000
    cases.append(case("alternation", f"alt/lark/enum{enum_bytes}", "alternation", front="lark",
                      enum_bytes=enum_bytes))
    for n in ((1000,) if q else (10_000, 100_000)):
        cases.append(case("alternation-mask", f"altmask/lark/{n}", "alternation", "lark", n, front="lark", n=n,
                          tekken=True))
    if not q:
        cases.append(case("alternation-mask", f"altmask/lark/enum{enum_bytes}", "alternation", front="lark",
                          enum_bytes=enum_bytes, tekken=True))
    for chunk, label in ((None, "one"), (CHUNK, "4k")):
        for depth in ((1000, 4000, 16_000) if q else (10_000, 100_000, 1_000_000)):
            cases.append(case("nesting", f"nest/paren/{depth}/{label}", "nesting", f"paren/{label}", depth,
                              grammar="paren", depth=depth, chunk=chunk))
    for size in ((4096, 16_384) if q else (65_536, 262_144, MiB)):
        cases.append(case("nesting", f"nest/rr/{size}/4k", "nesting", "rr/4k", size, grammar="rr", depth=size,
                          chunk=CHUNK))
    items = (16_384 if q else MiB) // 2
    cases.append(case("nesting", f"nest/rrlist/{items}/4k", "nesting", grammar="rrlist", depth=items, chunk=CHUNK))
    for depth in ((256, 1024) if q else (1024, 4096, 65_536)):
        cases.append(case("nesting", f"nest/balanced/{depth}/4k", "nesting", "balanced/4k", depth,
                          grammar="balanced", depth=depth, chunk=CHUNK))
    for n in ((1000, 3000, 10_000) if q else (10_000, 100_000, 1_000_000)):
        cases.append(case("literal", f"literal/{n}", "literal", "literal", n, bytes=n))
    for n in ((1000, 3000, 10_000) if q else (10_000, 100_000, MiB)):
        cases.append(case("commit-once", f"commit1/rr/{n}", "commit_once", "rr", n, bytes=n))
    for n in ((100, 1000, 3000) if q else (1000, 10_000, 100_000)):
        cases.append(case("extern", f"extern/{n}", "extern", "extern", n, n=n))
    return cases


def run_case(spec, args):
    """Run one case in a capped child; return spec plus its figures."""
    result = dict(spec)
    if spec["params"].get("tekken") and importlib.util.find_spec("mistral_common") is None:
        result.update(outcome="skipped", error="mistral-common not installed: "
                      ".venv/bin/pip install --no-deps -r bench/requirements.txt")
        return result
    limit = args.as_limit_mib * MiB

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        started = time.perf_counter()
        child = subprocess.Popen([*PYTHON, os.path.abspath(__file__), "--worker", json.dumps(spec)],
                                 stdout=out, stderr=err, preexec_fn=cap)
        timed_out = False
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid:
                break
            if time.perf_counter() - started > args.timeout:
                child.kill()
                pid, status, usage = os.wait4(child.pid, 0)
                timed_out = True
                break
            time.sleep(0.01)
        child.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        result["wall_s"] = time.perf_counter() - started
        out.seek(0)
        for line in out:
            try:
                result.update(json.loads(line))
            except json.JSONDecodeError:
                pass
        # wait4's peak is at least this process's peak when the child started (it survives exec), so only
        # above that is it the child's own; else the child's last VmHWM stands (a child killed in a phase
        # below this process's peak loses that phase's).
        result["peak_mib"] = result.pop("earlier_peak_mib", 0)
        if usage.ru_maxrss / 1024 > peak_mib():
            result["peak_mib"] = max(result["peak_mib"], usage.ru_maxrss / 1024)
        err.seek(0)
        stderr = err.read().strip()
    if timed_out:
        result["outcome"] = "timeout"
    elif child.returncode < 0:
        result.update(outcome="killed", error=signal.Signals(-child.returncode).name + (
            f": {stderr[-300:]}" if stderr else ""))
    elif "outcome" not in result:
        result.update(outcome="exit", error=f"exit {child.returncode}: {stderr[-300:]}")
    return result


def fmt(value, spec=".2f"):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    return format(value, spec)


def outcome_cell(r):
    text = r["outcome"]
    if text not in ("ok", "skipped") and r.get("phase"):
        text += "@" + r["phase"]
    return text


def per_level(r, key="commit_growth_mib", depth_key="depth"):
    growth, depth = r.get(key), r["params"].get(depth_key)
    return None if growth is None or not depth else growth * MiB / depth


# Per group: columns (header, function of a result, format).
def col(header, key, spec=".2f"):
    return header, (key if callable(key) else lambda r: r.get(key)), spec


COMMON = [col("case", "name", "s"), col("outcome", outcome_cell, "s"), col("wall s", "wall_s"),
          col("peak MiB", "peak_mib", ".0f")]
COLUMNS = {
    "alternation": [col("alts", "alternatives", "d"), col("src KiB", "source_kib", ".0f"),
                    col("compile s", "compile_s", ".3f"), col("growth MiB", "compile_growth_mib", ".1f"),
                    col("1st mask us", "first_mask_us", ".0f"), col("mask mean us", "mask_mean_us", ".0f"),
                    col("accepts", "accepting")],
    "alternation-mask": [col("alts", "alternatives", "d"), col("load s", "load_s"),
                         col("compile s", "compile_s", ".3f"), col("growth MiB", "compile_growth_mib", ".1f"),
                         col("1st mask us", "first_mask_us", ".0f"), col("allowed", "first_allowed", "d"),
                         col("mask mean us", "mask_mean_us", ".0f"), col("masks", "masks", "d")],
    "nesting": [col("depth", lambda r: r["params"]["depth"], "d"), col("commit s", "commit_s", ".3f"),
                col("growth MiB", "commit_growth_mib", ".1f"), col("B/level", per_level, ".0f"),
                col("mask@10 us", "mask10_us", ".0f"), col("mask@D us", "mask_deep_us", ".0f"),
                col("acc@10 us", "accepting10_us", ".1f"), col("acc@D us", "accepting_deep_us", ".1f"),
                col("close s", "close_s", ".3f"), col("accepts", "accepting")],
    "literal": [col("bytes", lambda r: r["params"]["bytes"], "d"), col("compile s", "compile_s", ".3f"),
                col("growth MiB", "compile_growth_mib", ".1f"), col("1st mask us", "first_mask_us", ".0f"),
                col("commit s", "commit_s", ".3f"), col("accepts", "accepting")],
    "commit-once": [col("bytes", lambda r: r["params"]["bytes"], "d"), col("commit s", "commit_s", ".3f"),
                    col("growth MiB", "commit_growth_mib", ".1f"),
                    col("B/byte", lambda r: per_level(r, depth_key="bytes"), ".0f"), col("accepts", "accepting")],
    "extern": [col("ids", lambda r: r["params"]["n"], "d"), col("vocab s", "vocab_s"),
               col("bind+compile s", "compile_s", ".3f"), col("growth MiB", "compile_growth_mib", ".1f"),
               col("1st mask us", "first_mask_us", ".0f"), col("plain compile s", "plain_s", ".3f"),
               col("plain MiB", "plain_growth_mib", ".1f"), col("accepts", "accepting")],
}
# Per group: the figures whose growth with size is fitted.
EXPONENTS = {
    "alternation": (("compile time", "compile_s"), ("compile growth", "compile_growth_mib")),
    "alternation-mask": (("compile time", "compile_s"), ("compile growth", "compile_growth_mib"),
                         ("first mask", "first_mask_us")),
    "nesting": (("commit time", "commit_s"), ("commit growth", "commit_growth_mib"), ("close time", "close_s")),
    "literal": (("compile time", "compile_s"), ("compile growth", "compile_growth_mib"), ("commit time", "commit_s")),
    "commit-once": (("commit time", "commit_s"), ("commit growth", "commit_growth_mib")),
    "extern": (("compile time", "compile_s"), ("compile growth", "compile_growth_mib")),
}
# Figures below these are noise (allocator pages, timer jitter), not points to fit.
FLOORS = {"_mib": 1.0, "_s": 0.005, "_us": 0.0}


def slope(points):
    """Least-squares slope of log(y) over log(x), or None below two points."""
    if len(points) < 2:
        return None
    xs = [math.log(x) for x, _ in points]
    ys = [math.log(y) for _, y in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else None


def exponent_lines(group, results):
    lines = []
    series = sorted({r["series"] for r in results if r["series"]})
    for name in series:
        members = [r for r in results if r["series"] == name]
        parts = []
        for label, key in EXPONENTS[group]:
            floor = next(v for suffix, v in FLOORS.items() if key.endswith(suffix))
            points = [(r["x"], r[key]) for r in members if r.get(key) is not None and r[key] > floor]
            s = slope(points)
            parts.append(f"{label} {fmt(s)} ({len(points)}/{len(members)} sizes)")
        lines.append(f"  exponent {name}: " + ", ".join(parts))
    return lines


def report(results, args):
    print(f"caps: address space {args.as_limit_mib} MiB, {args.timeout:g} s per case"
          f"{'; quick sizes' if args.quick else ''}")
    for group, columns in COLUMNS.items():
        members = [r for r in results if r["group"] == group]
        if not members:
            continue
        print(f"\n== {group}")
        cols = COMMON + columns
        rows = [[h for h, _, _ in cols]] + [[fmt(get(r), spec) for _, get, spec in cols] for r in members]
        widths = [max(len(row[i]) for row in rows) for i in range(len(cols))]
        for row in rows:
            print("  ".join(cell.ljust(w) if i < 2 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))))
        for line in exponent_lines(group, members):
            print(line)
        notes = {}
        for r in members:
            if r.get("error"):
                notes.setdefault(f"{outcome_cell(r)}: {r['error']}", []).append(r["name"])
        for note, names in notes.items():
            print(f"  {', '.join(names)}: {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    parser.add_argument("--only", action="append", default=[], metavar="SUBSTRING",
                        help="run only the cases whose name contains this (repeatable)")
    parser.add_argument("--timeout", type=float, help="seconds per case (default 120, 20 with --quick)")
    parser.add_argument("--as-limit-mib", type=int, default=4096, help="address-space cap per case (MiB)")
    parser.add_argument("--json", metavar="PATH", help="write the results here too")
    parser.add_argument("--list", action="store_true", help="list the case names and exit")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    if args.timeout is None:
        args.timeout = 20.0 if args.quick else 120.0
    cases = [c for c in build_cases(args.quick) if not args.only or any(s in c["name"] for s in args.only)]
    if args.list:
        print("\n".join(c["name"] for c in cases))
        return
    results = []
    for c in cases:
        r = run_case(c, args)
        print(f"{r['name']}: {outcome_cell(r)} in {r.get('wall_s', 0):.1f} s", file=sys.stderr, flush=True)
        results.append(r)
    report(results, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
