"""Parser programs over the real 131k-token vocabulary: the JSON grammar's own
template-parser commit programs, written as a parser definition (by
`grammar_program_dump`, built with the C++ tests), compiled with
`_internal.ParserProgram` and one pattern per terminal, then decoded with the
sampler of bench_real_vocab.py; beside it the grammar's own rows from that
script. Also the peak RSS of reading and validating a 64 MiB definition.

    .venv/bin/python bench/bench_parser_program.py                  # BALANCED and FAST_RUNTIME
    .venv/bin/python bench/bench_parser_program.py --rss-64mib       # the reading figure only
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_real_vocab as real  # noqa: E402
from proc_memory import peak_mib  # noqa: E402
from quenlor import Optimization, Vocab, _internal  # noqa: E402
from child_python import PYTHON  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DUMP = os.path.join(ROOT, "build", "dev", "src", "template_parser", "grammar_program_dump")
# The lexer side of json.lark's terminals, by display name.
JSON_PATTERNS = {
    "true": b"true", "false": b"false", "null": b"null", "{": b"{", ",": b",", "}": b"}", ":": b":", "[": b"[",
    "]": b"]",
    "STRING": r'"([^"\\\x00-\x1f]|\\["\\\/bfnrt]|\\u[0-9a-fA-F]{4})*"',
    "NUMBER": r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?",
    "__IGNORE": r"[ \t\n\r]+",
}


def json_program():
    dumped = json.loads(subprocess.run([DUMP, os.path.join(real.GRAMMARS_DIR, "json.lark")], check=True,
                                       capture_output=True, text=True).stdout)
    patterns = [JSON_PATTERNS[name] for name in dumped["terminal_names"]]
    return dumped["definition"], patterns, dumped["ignore_terminal"]


def run_program(optimization, args):
    result = {"grammar": "json (parser program)", "optimization": optimization}
    definition, patterns, ignore = json_program()
    table, size = real.load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    result["peak_vocab_mib"] = peak_mib()
    program = _internal.ParserProgram(definition)
    started = time.perf_counter()
    constraint = program.compile(vocab, patterns, ignore_terminal=ignore, end_tokens=[real.END_TOKEN],
                                 optimization=getattr(Optimization, optimization))
    result.update(compile_ms=1e3 * (time.perf_counter() - started), peak_compiled_mib=peak_mib())
    g = real.GRAMMARS["json"]
    classes = {key: np.zeros(size, bool) for key in ("spaces", "structural", "closing", "opening", "shutting")}
    for tid, text in table.items():
        classes["spaces"][tid] = not text.strip()
        classes["structural"][tid] = real.is_structural(text, g["keywords"], g["punctuation"])
        classes["closing"][tid] = bool(text.strip(b" ")) and all(b in g["closing"] or b == 32 for b in text)
        classes["shutting"][tid] = any(b in g["shutting"] for b in text)
        classes["opening"][tid] = real.core(text) in g["openers"]
    rng = random.Random(args.seed)
    words = np.zeros(constraint.mask_len(), np.int32)
    mask_ns, engine_ns, commit_ns, counts, docs = [], [], [], [], []
    # The same hash as bench_real_vocab.py's: equal hashes, equal masks.
    result["mask_hash"] = real.FNV_OFFSET
    for _ in range(args.docs):
        state = constraint.start()
        out = []
        for step in range(args.steps):
            t0 = time.perf_counter_ns()
            engine_ns.append(_internal.fill_mask_timed_ns(state, words))
            mask_ns.append(time.perf_counter_ns() - t0)
            result["mask_hash"] = real.fold_mask_hash(result["mask_hash"], words)
            allowed = real.allowed_ids(words)
            counts.append(len(allowed))
            phase = "first" if step == 0 else "finishing" if step >= args.finish_after else "body"
            token = real.pick(rng, allowed, phase, args.structure, classes)
            t0 = time.perf_counter_ns()
            state.commit_token(token)
            commit_ns.append(time.perf_counter_ns() - t0)
            if token == real.END_TOKEN:
                break
            out.append(table[token])
        docs.append({"tokens": len(out), "text": b"".join(out)[:60].decode("utf-8", "replace")})
    result = real.finish(result, mask_ns, engine_ns, commit_ns, counts, docs)
    result["mask_hash"] = f"{result['mask_hash']:016x}"
    return result


def rss_64mib():
    """Peak RSS of reading and validating a definition of about 64 MiB: identity templates in the object form."""
    identity = {"pop": {"start": 0, "states": [{"accepting": True, "transitions": []}]},
                "read": {"start": 0, "states": [{"accepting": False, "transitions": []}]},
                "push": {"start": 0, "states": [{"accepting": False, "transitions": []}]},
                "pop_to_read": [], "pop_to_push": [], "read_to_push": []}
    one = len(json.dumps(identity)) + 2
    count = ((64 << 20) - 1000) // one
    text = json.dumps({"stack_symbol_count": 1, "terminals": [identity] * count, "completion": identity})
    before = peak_mib()
    started = time.perf_counter()
    program = _internal.ParserProgram(text)
    return {"text_mib": len(text) / (1 << 20), "terminals": program.terminal_count,
            "read_ms": 1e3 * (time.perf_counter() - started), "peak_before_mib": before,
            "peak_after_mib": peak_mib()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--optimization", nargs="+", default=["BALANCED", "FAST_RUNTIME"])
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--docs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    # bench_real_vocab.py's defaults, so that both decode alike.
    parser.add_argument("--finish-after", type=int, default=100)
    parser.add_argument("--structure", type=float, default=0.7)
    parser.add_argument("--worker", choices=["program", "rss"])
    parser.add_argument("--rss-64mib", action="store_true")
    args = parser.parse_args()
    if args.worker == "program":
        print(json.dumps(run_program(args.optimization[0], args)))
        return
    if args.worker == "rss":
        print(json.dumps(rss_64mib()))
        return
    runs = [["--worker", "rss"]] if args.rss_64mib else [
        ["--worker", "program", "--optimization", o] for o in args.optimization] + [["--worker", "rss"]]
    for extra in runs:
        cmd = [*PYTHON, os.path.abspath(__file__), "--steps", str(args.steps), "--docs", str(args.docs),
               "--seed", str(args.seed), "--finish-after", str(args.finish_after), "--structure",
               str(args.structure), *extra]
        done = subprocess.run(cmd, capture_output=True, text=True)
        print(done.stdout.strip().splitlines()[-1] if done.returncode == 0 else done.stderr[-2000:])


if __name__ == "__main__":
    main()
