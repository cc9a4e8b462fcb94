"""Compile and decode a JSON and a C-like grammar over a real 131k-token vocabulary.

The vocabulary is Mistral's Tekken tokenizer (131,072 ids), read from the file
`mistral_common/data/tekken_240911.json` that the PyPI package
`mistral-common` (1.13.1, pure-Python wheel) installs. Nothing is downloaded
at run time, and `mistral_common` is never imported: the file is located via
`importlib.util.find_spec` and parsed with `json` + `base64`. Install it once
without its dependencies:

    .venv/bin/pip install --no-deps -r bench/requirements.txt

Layout of the file: `config.default_num_special_tokens` (1000) control ids
come first, then the `vocab` entries by `rank` (`token_bytes` in base64) at
ids `num_special + rank`, up to `config.default_vocab_size`. The file has no
special-token list, so the tokenizer's built-in one applies; it puts "</s>"
at id 2, which serves as the end token. Special ids carry no bytes here.

Per grammar and optimization, in a fresh subprocess (so peak RSS figures are
separable): compile with the `--optimization` asked for (FAST_BUILD unless
told; several give rows side by side), then decode a few documents: fill the
mask, pick a seeded random allowed token (with probability `--structure` a
keyword or punctuation token; after `--finish-after` steps the end token when
allowed, else a token made of closing bytes), commit it; up to
`--steps` tokens per document, within `--budget` seconds per grammar. Reports
compile time, mean / p50 / p99 / p99.9 / first mask time (wall time around
`fill_mask`; the engine's own figure too, from the state's
`fill_mask_timed_ns` or `_internal.fill_mask_timed_ns`), mean / p99 commit time, the current RSS just before
and after compiling, and the process's own peak RSS (VmHWM) after compiling and at the
end. Peak RSS after loading the vocabulary includes the parsed JSON file, so
a compile's own peak shows only where "peak compiled" exceeds it. A hash of
every mask in order (FNV-1a 64 over the 32-bit mask words, as
bench_real_vocab_mask computes it) tells whether a run with a switch set
gave the same masks as one without.

    .venv/bin/python bench/bench_real_vocab.py                 # both grammars
    .venv/bin/python bench/bench_real_vocab.py --grammar c --steps 50 --docs 2
    .venv/bin/python bench/bench_real_vocab.py --optimization FAST_BUILD BALANCED

Long outputs: `--windows 1000,10000,50000` reports, per grammar, the mean mask
and commit time of the 100 steps up to each of those token positions (over
the documents that reach it), so that a cost growing with the tokens already
committed shows; give it `--steps` and `--finish-after` past the last window
and a `--budget` to match, e.g.

    .venv/bin/python bench/bench_real_vocab.py --docs 1 --steps 50000 --finish-after 60000 \
        --budget 1800 --windows 1000,10000,50000 --optimization AUTO
"""

import argparse
import base64
import functools
import gc
import glob
import importlib.util
import json
import os
import random
import subprocess
import sys
import time

import numpy as np

from quenlor import Constraint, Grammar, Optimization, Vocab, _quenlor

import proc_memory
from child_python import PYTHON  # noqa: E402

PACKAGE = "mistral_common"
DATA_FILE = ("data", "tekken_240911.json")
END_TOKEN_TEXT = "</s>"
END_TOKEN = 2  # "</s>" in the tokenizer's built-in special-token list

# The C++ bench's start value (not the textbook FNV offset basis), so that
# both benches print the same hash for the same masks.
FNV_OFFSET, FNV_PRIME, U64 = 1469598103934665603, 1099511628211, (1 << 64) - 1

GRAMMARS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "grammars")


def lark_grammars(stems=None):
    """(stem, source) of every bench/grammars/*.lark file, or of those named in `stems`, sorted by stem."""
    paths = sorted(glob.glob(os.path.join(GRAMMARS_DIR, "*.lark")))
    for path in paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        if stems and stem not in stems:
            continue
        with open(path, encoding="utf-8") as f:
            yield stem, f.read()


def read_grammar(name):
    with open(os.path.join(GRAMMARS_DIR, name), encoding="utf-8") as f:
        return f.read()


JSON_LARK = read_grammar("json.lark")

C_LARK = read_grammar("c_like.lark")

# One terminal, so the FAST_BUILD tokenizer is epsilon-free: the flat-row road.
LINES_LARK = read_grammar("config_lines.lark")

# Values of up to 10,000 bytes: run on repeat runtimes past the bound.
LONG_REPEATS_LARK = read_grammar("long_repeats.lark")

# Per grammar: its Lark source and the byte classes the sampler steers by.
# Token classes built from them:
# - structural: past at most one leading space, a keyword or punctuation only,
#   and no comment opener (a comment would swallow the structure);
# - closing: closing bytes and spaces only (not spaces alone), to steer a
#   document to its end;
# - opening: one of the openers past at most one leading space: a document's
#   first token when there are any;
# - shutting: has a byte that ends a block; mostly avoided before the end
#   phase so documents nest instead of closing at once;
# - spaces: whitespace only, sampled only when nothing else is allowed (real
#   models rarely emit runs of them). The end token is taken early only when
#   nothing but spaces is left.
GRAMMARS = {
    "json": dict(source=JSON_LARK, keywords={b"true", b"false", b"null"}, punctuation=b'{}[],:"-.0123456789',
                 closing=b'"]}:0123456789', openers={b"{", b"["}, shutting=b"]}", comments=()),
    "c": dict(source=C_LARK,
              keywords={b"int", b"char", b"void", b"long", b"double", b"return", b"if", b"else", b"while"},
              punctuation=b'{}()[];,=+-*/%<>!&|"0123456789', closing=b'";)}*/\n',
              openers={b"int", b"char", b"void", b"long", b"double"}, shutting=b"}", comments=(b"//", b"/*")),
    "lines": dict(source=LINES_LARK, keywords=set(), punctuation=b'= "-0123456789\n', closing=b'"0123456789\n',
                  openers=set(), shutting=b"\n", comments=()),
    "long_repeats": dict(source=LONG_REPEATS_LARK, keywords=set(), punctuation=b"=:;abx", closing=b";",
                         openers=set(), shutting=b";", comments=()),
}


def core(text):
    return text[1:] if text[:1] == b" " else text


def is_structural(text, keywords, punctuation):
    body = core(text)
    return bool(body) and (body in keywords or all(b in punctuation for b in body))


def tekken_path():
    spec = importlib.util.find_spec(PACKAGE)
    if spec is None or not spec.submodule_search_locations:
        sys.exit(f"package {PACKAGE} not installed: .venv/bin/pip install --no-deps -r bench/requirements.txt")
    for root in spec.submodule_search_locations:
        path = os.path.join(root, *DATA_FILE)
        if os.path.exists(path):
            return path
    sys.exit(f"{os.path.join(PACKAGE, *DATA_FILE)} not found")


def load_tekken():
    """Return ({id: bytes} for regular tokens, vocabulary size)."""
    with open(tekken_path(), "rb") as f:
        data = json.load(f)
    config = data["config"]
    num_special = config["default_num_special_tokens"]
    size = config["default_vocab_size"]
    table = {}
    for entry in data["vocab"]:
        rank = entry["rank"]
        if rank < size - num_special:
            table[num_special + rank] = base64.b64decode(entry["token_bytes"])
    if len(table) != size - num_special:
        sys.exit(f"expected {size - num_special} regular tokens, found {len(table)}")
    return table, size


def rss_mib():
    """Current resident set size (Linux), or None."""
    gc.collect()
    return proc_memory.rss_mib()


def fold_mask_hash(h, words):
    """Fold one mask's words into the running FNV-1a hash, a word at a time."""
    for w in words.view(np.uint32).tolist():
        h = ((h ^ w) * FNV_PRIME) & U64
    return h


def allowed_ids(words):
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    return np.flatnonzero(bits)


def run_grammar(name, optimization, args):
    """Measure one grammar compiled with one optimization in this process; return a dict of results."""
    result = {"grammar": name, "optimization": optimization, "rss_start_mib": proc_memory.peak_mib()}
    started = time.perf_counter()
    table, size = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    result.update(vocab_tokens=len(vocab), vocab_ids=size, load_s=time.perf_counter() - started,
                  peak_vocab_mib=proc_memory.peak_mib(), rss_precompile_mib=rss_mib())

    g = GRAMMARS[name]
    started = time.perf_counter()
    try:
        constraint = Grammar.from_lark(g["source"]).compile(vocab, end_tokens=[END_TOKEN],
                                                       optimization=getattr(Optimization, optimization))
    except Exception as e:  # report the engine's message as is
        result["error"] = f"compile: {type(e).__name__}: {e}"
        return result
    result.update(compile_ms=1e3 * (time.perf_counter() - started), peak_compiled_mib=proc_memory.peak_mib(),
                  rss_compiled_mib=rss_mib(), mask_words=constraint.mask_len())
    if args.via_load != "none":
        # Decode what a save of the compile loads back: its hash must be the compile's.
        data = constraint.save(external_vocab=args.via_load == "external")
        constraint = Constraint.load(data, vocab if args.via_load == "external" else None)
        del data

    # Token classes for the sampler, as boolean arrays over ids.
    classes = {key: np.zeros(size, bool) for key in ("spaces", "structural", "closing", "opening", "shutting")}
    for tid, text in table.items():
        spaces = not text.strip()
        classes["spaces"][tid] = spaces
        classes["structural"][tid] = is_structural(text, g["keywords"], g["punctuation"]) and not any(
            c in text for c in g["comments"])
        classes["closing"][tid] = bool(text.strip(b" ")) and all(b in g["closing"] or b == 32 for b in text)
        classes["shutting"][tid] = any(b in g["shutting"] for b in text)
        classes["opening"][tid] = core(text) in g["openers"]
    rng = random.Random(args.seed)
    # The commit road timed: the plain method, or a profiled tooling commit
    # (same resulting state, its record discarded).
    if args.commit == "plain":
        def commit(state, token):
            state.commit_token(token)
    else:
        commit = getattr(_quenlor._internal, "commit_token_" + args.commit.replace("-", "_"))
    words = np.zeros(constraint.mask_len(), np.int32)
    mask_ns, engine_ns, commit_ns, allowed_counts, docs = [], [], [], [], []
    result["mask_hash"] = FNV_OFFSET
    deadline = time.perf_counter() + args.budget
    windows = {w: ([], []) for w in args.windows}
    for doc in range(args.docs):
        if time.perf_counter() > deadline:
            break
        doc_start = len(mask_ns), len(commit_ns)
        state = constraint.start()
        # Engine-side timing: the state's own method, else the tooling submodule's.
        timed = getattr(state, "fill_mask_timed_ns", None)
        tool = getattr(getattr(_quenlor, "_internal", None), "fill_mask_timed_ns", None)
        if timed is None and tool is not None:
            timed = functools.partial(tool, state)
        out, ended = [], False
        for step in range(args.steps):
            if time.perf_counter() > deadline:
                break
            t0 = time.perf_counter_ns()
            if timed is not None:
                engine_ns.append(timed(words))
            else:
                state.fill_mask(words)
            mask_ns.append(time.perf_counter_ns() - t0)
            result["mask_hash"] = fold_mask_hash(result["mask_hash"], words)
            if args.step_hashes:
                result.setdefault("step_hashes", []).append(result["mask_hash"])
            allowed = allowed_ids(words)
            allowed_counts.append(len(allowed))
            if len(allowed) == 0:
                result["error"] = f"doc {doc} step {step}: empty mask after {b''.join(out)[-80:]!r}"
                return finish(result, mask_ns, engine_ns, commit_ns, allowed_counts, docs)
            phase = "first" if step == 0 else "finishing" if step >= args.finish_after else "body"
            token = pick(rng, allowed, phase, args.structure, classes)
            t0 = time.perf_counter_ns()
            try:
                commit(state, token)
            except Exception as e:
                result["error"] = (f"doc {doc} step {step}: commit_token({token}, {table.get(token)!r}) of an "
                                   f"allowed token raised {type(e).__name__}: {e}; text {b''.join(out)[-80:]!r}")
                return finish(result, mask_ns, engine_ns, commit_ns, allowed_counts, docs)
            commit_ns.append(time.perf_counter_ns() - t0)
            if token == END_TOKEN:
                ended = True
                break
            out.append(table[token])
        docs.append({"tokens": len(out) + ended, "ended": ended, "text": b"".join(out)[:args.show].decode(
            "utf-8", "replace")})
        for w, (masks, commits) in windows.items():
            if len(commit_ns) - doc_start[1] >= w:
                masks.extend(mask_ns[doc_start[0] + w - WINDOW:doc_start[0] + w])
                commits.extend(commit_ns[doc_start[1] + w - WINDOW:doc_start[1] + w])
    result["windows"] = [(w, len(m) // WINDOW, float(np.mean(m)) / 1e3, float(np.mean(c)) / 1e3)
                         for w, (m, c) in windows.items() if m]
    return finish(result, mask_ns, engine_ns, commit_ns, allowed_counts, docs)


WINDOW = 100  # steps per `--windows` figure


def pick(rng, allowed, phase, structure, classes):
    """A seeded random allowed token, biased towards structure, then the end."""
    def among(name, avoid=None):
        subset = allowed[classes[name][allowed]]
        if avoid is not None and rng.random() < 0.8:
            kept = subset[~classes[avoid][subset]]
            subset = kept if len(kept) else subset
        return int(subset[rng.randrange(len(subset))]) if len(subset) else None

    if phase == "finishing":
        if allowed[0] == END_TOKEN:  # ids below it carry no bytes, so it sorts first
            return END_TOKEN
        token = among("closing")
        if token is not None:
            return token
    if phase == "first":
        token = among("opening")
        if token is not None:
            return token
    if rng.random() < structure:
        token = among("structural", avoid="shutting")
        if token is not None:
            return token
    visible = allowed[~classes["spaces"][allowed] & (allowed != END_TOKEN)]
    if not len(visible) and allowed[0] == END_TOKEN:
        return END_TOKEN
    pool = visible if len(visible) else allowed
    return int(pool[rng.randrange(len(pool))])


def finish(result, mask_ns, engine_ns, commit_ns, allowed_counts, docs):
    def stats(prefix, ns):
        if ns:
            a = np.asarray(ns, dtype=np.float64) / 1e3
            result.update({f"{prefix}_mean_us": a.mean(), f"{prefix}_p50_us": np.percentile(a, 50),
                           f"{prefix}_p99_us": np.percentile(a, 99),
                           f"{prefix}_p999_us": np.percentile(a, 99.9), f"{prefix}_max_us": a.max()})

    stats("mask", mask_ns)
    stats("engine_mask", engine_ns)
    stats("commit", commit_ns)
    result.update(steps=len(mask_ns), slow_masks=sum(ns > 1_000_000 for ns in mask_ns),
                  first_mask_us=mask_ns[0] / 1e3 if mask_ns else None,
                  allowed_mean=float(np.mean(allowed_counts)) if allowed_counts else None,
                  docs=docs, peak_end_mib=proc_memory.peak_mib())
    return result


def run_worker(name, optimization, args):
    """Run one grammar with one optimization in a fresh interpreter; return its result dict."""
    cmd = [*PYTHON, os.path.abspath(__file__), "--worker", name, "--optimization", optimization,
           "--steps", str(args.steps),
           "--docs", str(args.docs), "--seed", str(args.seed), "--finish-after", str(args.finish_after),
           "--structure", str(args.structure),
           "--budget", str(args.budget), "--show", str(args.show), "--commit", args.commit,
           "--via-load", args.via_load, "--windows", ",".join(map(str, args.windows))]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return {"grammar": name, "optimization": optimization, "error": f"worker exited {proc.returncode}: {proc.stderr.strip()[-2000:]}"}
    return json.loads(lines[-1])


def fmt(value, spec=".1f"):
    return "-" if value is None else format(value, spec)


def report(results):
    first = next((r for r in results if "vocab_tokens" in r), None)
    if first:
        print(f"vocabulary: {PACKAGE} {'/'.join(DATA_FILE)}: {first['vocab_ids']} ids, "
              f"{first['vocab_tokens']} regular tokens, end token {END_TOKEN} ({END_TOKEN_TEXT}); "
              f"load + Vocab {first['load_s']:.2f} s")
    header = ("grammar", "optimization", "compile ms", "steps", "mask mean us", "mask p50 us", "mask p99 us", "mask p99.9 us",
              "first mask us",
              "commit mean us", "commit p99 us", "RSS pre-compile MiB", "RSS compiled MiB", "peak compiled MiB",
              "peak end MiB")
    rows = [header]
    for r in results:
        rows.append((r["grammar"], r["optimization"], fmt(r.get("compile_ms")), fmt(r.get("steps"), "d"), fmt(r.get("mask_mean_us")),
                     fmt(r.get("mask_p50_us")), fmt(r.get("mask_p99_us")), fmt(r.get("mask_p999_us")),
                     fmt(r.get("first_mask_us")),
                     fmt(r.get("commit_mean_us")), fmt(r.get("commit_p99_us")), fmt(r.get("rss_precompile_mib")),
                     fmt(r.get("rss_compiled_mib")), fmt(r.get("peak_compiled_mib")), fmt(r.get("peak_end_mib"))))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for row in rows:
        print("  ".join(cell.rjust(w) for cell, w in zip(row, widths)))
    for r in results:
        if "engine_mask_mean_us" in r:
            print(f"{r['grammar']} {r['optimization']}: engine-reported mask mean {r['engine_mask_mean_us']:.1f} us, "
                  f"p99 {r['engine_mask_p99_us']:.1f} us")
        if r.get("allowed_mean") is not None:
            print(f"{r['grammar']} {r['optimization']}: mask hash {r['mask_hash']:016x}; mask max {r['mask_max_us']:.1f} us, "
                  f"{r['slow_masks']} of {r['steps']} masks over 1 ms; mean allowed tokens per step "
                  f"{r['allowed_mean']:.0f}; peak RSS after imports {r['rss_start_mib']:.1f} MiB, after loading the vocabulary {r['peak_vocab_mib']:.1f} MiB")
        for i, d in enumerate(r.get("docs", [])):
            print(f"  {r['grammar']} {r['optimization']} doc {i + 1}: {d['tokens']} tokens, {'ended' if d['ended'] else 'cut'}: "
                  f"{d['text']!r}")
        for w, docs_at, mask_us, commit_us in r.get("windows", []):
            print(f"{r['grammar']} {r['optimization']}: steps {w - WINDOW + 1}..{w} ({docs_at} docs): mask mean "
                  f"{mask_us:.1f} us, commit mean {commit_us:.1f} us")
        if "error" in r:
            print(f"{r['grammar']} {r['optimization']}: ERROR {r['error']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--grammar", choices=[*GRAMMARS, "all"], default="all")
    parser.add_argument("--steps", type=int, default=200, help="max tokens per document")
    parser.add_argument("--docs", type=int, default=3, help="documents per grammar")
    parser.add_argument("--finish-after", type=int, default=100, help="steps before steering to the end token")
    parser.add_argument("--budget", type=float, default=120.0, help="seconds of decoding per grammar")
    parser.add_argument("--structure", type=float, default=0.7,
                        help="probability of sampling among keyword/punctuation tokens")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--optimization", nargs="+", default=["FAST_BUILD"],
                        choices=["FAST_BUILD", "BALANCED", "AUTO", "FAST_RUNTIME"],
                        help="the compile optimizations measured, side by side")
    parser.add_argument("--via-load", choices=["none", "inside", "external"], default="none",
                        help="decode with the constraint saved (vocabulary inside or outside) and loaded back")
    parser.add_argument("--commit", choices=["plain", "profiled", "per-advance"], default="plain",
                        help="the commit road timed")
    parser.add_argument("--show", type=int, default=120, help="bytes of each document to print")
    parser.add_argument("--windows", type=lambda text: [int(w) for w in text.split(",") if w], default=[],
                        help="token positions (comma-separated, each at least 100) whose last 100 steps' mask and "
                             "commit means are reported")
    parser.add_argument("--in-process", action="store_true", help="no subprocess per grammar (RSS then cumulative)")
    parser.add_argument("--worker", choices=list(GRAMMARS), help=argparse.SUPPRESS)
    # The running hash after every mask, in the worker's JSON (switch_hashes.py).
    parser.add_argument("--step-hashes", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(run_grammar(args.worker, args.optimization[0], args)))
        return
    names = list(GRAMMARS) if args.grammar == "all" else [args.grammar]
    results = [run_grammar(n, o, args) if args.in_process else run_worker(n, o, args)
               for n in names for o in args.optimization]
    report(results)
    if any("error" in r for r in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
