"""Compile grammars with length-bounded strings over the real 131k-token vocabulary.

The equivalence analyses and the exact boundary tests of the static roads
are sized by what the vocabulary's tokens reach in the tokenizer, and
length-bounded strings (JSON Schema `maxLength`, Lark `{m,n}`) give the
tokenizer a state per counter value. This bench compiles, one fresh process
per compile (so peak RSS figures are separable), each grammar on each
optimization asked for, and prints per compile: seconds, peak RSS, and, from
the static compile's profile line (`QUENLOR_PROFILE_COMPILE_SUMMARY`), the
compile tokenizer's raw states, the runtime tokenizer's states
(`tokenizer_final_states`), the states the analyses read when a synthesized
compile tokenizer serves (`synthetic_compile_states`, 0 when the compile has
no such figure), the TSIDs and internal tokens of the single-terminal and
multi-terminal families and those of the constraint, and whether the
synthetic tokenizer plan was selected (`[synthetic_plan]` or its detail
line, "-" when the build prints neither). BALANCED compiles on the vocabulary partition,
which prints no compile summary: its rows show the partition's tokenizer
states (`[vocab_partition_stages]`) as runtime states and its token classes
(`[dynamic_vocab_partition_compile]`) in the last column.
With `--global-map`, the global max-length map's profile line of the
compile (`[global_max_length]`: its mode, reps and ms; set
QUENLOR_USE_GLOBAL_MAX_LENGTH=1 to run its pass on every tokenizer).
With `--lines`, the exact-boundary profile lines of the compile
(`[exact_boundary_batch]`, `[exact_boundary_nfa_batch]`) are shown too; the
routing runs its exact test only when its own rules judge it affordable, so
set QUENLOR_EXACT_L2P_BOUNDARY_FILTER=on to see them on every partition (the
environment reaches every compile process).

Grammars: the three bench grammars (json, c, lines from bench/grammars) and
three with bounded strings: an item-list schema (an array of objects with a
`maxLength` 200 title, up to 8 tags of `maxLength` 20, a date pattern, an
enum status, a number and an integer), an e-mail schema (a `maxLength` 40
name, an e-mail pattern, an enum list, a nested address with a zip pattern,
a date-time `anyOf`), the Lark grammar of NAME `{1,40}` / VALUE `{0,60}`
items and a Lark list of strings of up to 4,000 characters. The vocabulary is read as bench_real_vocab.py reads it.

    .venv/bin/python bench/bench_bounded_strings.py
    taskset -c 12,13 .venv/bin/python bench/bench_bounded_strings.py --grammar item_list --optimization AUTO
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_real_vocab  # noqa: E402  (the vocabulary loader and the bench grammars)
from proc_memory import peak_mib  # noqa: E402
from child_python import PYTHON  # noqa: E402

ITEM_LIST_SCHEMA = {
    "type": "object",
    "properties": {
        "items": {
            "type": "array",
            "items": {
                "type": "object",
                "properties": {
                    "title": {"type": "string", "maxLength": 200},
                    "tags": {"type": "array", "items": {"type": "string", "maxLength": 20}, "maxItems": 8},
                    "due": {"type": "string", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},
                    "status": {"enum": ["open", "in_progress", "done", "blocked"]},
                    "estimate": {"type": "number"},
                    "priority": {"type": "integer"},
                },
                "required": ["title", "status"],
                "additionalProperties": False,
            },
        },
    },
    "required": ["items"],
    "additionalProperties": False,
}

EMAIL_SCHEMA = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "maxLength": 40},
        "email": {"type": "string", "pattern": "^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$"},
        "lists": {"type": "array", "items": {"enum": ["news", "offers", "updates"]}},
        "address": {
            "type": "object",
            "properties": {
                "street": {"type": "string"},
                "city": {"type": "string"},
                "zip": {"type": "string", "pattern": "^[0-9]{5}(-[0-9]{4})?$"},
            },
            "required": ["city", "zip"],
            "additionalProperties": False,
        },
        "joined": {"anyOf": [{"type": "string", "format": "date-time"}, {"type": "null"}]},
    },
    "required": ["name", "email"],
    "additionalProperties": False,
}

BOUNDED_LARK = r"""
start: item+
item: NAME ":" VALUE ";"
NAME: /[a-z]{1,40}/
VALUE: /[A-Za-z0-9 ]{0,60}/
"""

# A string no token crosses more than a few repetitions of, long enough that
# its counter dominates the tokenizer (32,006 states).
LONG_STRING_LARK = r"""
start: S ("," S)*
S: /"[^"]{0,4000}"/
"""

GRAMMARS = {
    "json": ("lark", bench_real_vocab.JSON_LARK),
    "c": ("lark", bench_real_vocab.C_LARK),
    "lines": ("lark", bench_real_vocab.LINES_LARK),
    "item_list": ("schema", json.dumps(ITEM_LIST_SCHEMA)),
    "email": ("schema", json.dumps(EMAIL_SCHEMA)),
    "bounded_lark": ("lark", BOUNDED_LARK),
    "long_string": ("lark", LONG_STRING_LARK),
}

SUMMARY_KEYS = ("tokenizer_raw_states", "tokenizer_final_states", "synthetic_compile_states", "l1_family_tsids", "l1_family_internal_tokens", "l2p_family_tsids",
                "l2p_family_internal_tokens", "constraint_tsids", "constraint_internal_tokens")
BOUNDARY_TAGS = ("[exact_boundary_batch]", "[exact_boundary_nfa_batch]")


def worker(name, optimization):
    """Compile one grammar in this process and print one JSON line of results."""
    from quenlor import Grammar, Optimization, Vocab

    table, _ = bench_real_vocab.load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    del table
    kind, source = GRAMMARS[name]
    grammar = Grammar.from_json_schema(source) if kind == "schema" else Grammar.from_lark(source)
    peak_before = peak_mib()
    started = time.perf_counter()
    grammar.compile(vocab, end_tokens=[bench_real_vocab.END_TOKEN], optimization=getattr(Optimization, optimization))
    seconds = time.perf_counter() - started
    peak = peak_mib()
    print(json.dumps({"compile_s": seconds, "peak_mib": peak, "peak_vocab_mib": peak_before}), flush=True)


def run_one(name, optimization, show_lines, show_global=False):
    env = dict(os.environ, QUENLOR_PROFILE_COMPILE_SUMMARY="1", QUENLOR_PROFILE_SYNTHETIC_PLAN="1")
    proc = subprocess.run([*PYTHON, os.path.abspath(__file__), "--worker", name, optimization],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["exit %d" % proc.returncode])[-1]}
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    summary = [line for line in proc.stderr.splitlines() if "[quenlor/profile][compile] " in line]
    if summary:
        fields = dict(re.findall(r"(\w+)=(\S+)", summary[-1]))
        result.update({key: fields.get(key, "-") for key in SUMMARY_KEYS})
    for tag, key, column in (("[vocab_partition_stages] ", "tokenizer_states", "tokenizer_final_states"),
                             ("[dynamic_vocab_partition_compile] ", "classes", "classes")):
        lines = [line for line in proc.stderr.splitlines() if tag in line]
        if lines:
            result[column] = dict(re.findall(r"(\w+)=(\S+)", lines[-1])).get(key, "-")
    plans = [line for line in proc.stderr.splitlines() if re.search(r"\[synthetic_plan(_detail)?\] ", line)]
    result["plan"] = (re.findall(r"selected=(\w+)", plans[-1]) or ["-"])[0] if plans else "-"
    tags = (BOUNDARY_TAGS if show_lines else ()) + (("[global_max_length]",) if show_global else ())
    if tags:
        result["lines"] = [line for line in proc.stderr.splitlines() if any(tag in line for tag in tags)]
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--grammar", nargs="+", choices=[*GRAMMARS, "all"], default=["all"])
    parser.add_argument("--optimization", nargs="+", default=["FAST_BUILD", "AUTO", "BALANCED"])
    parser.add_argument("--lines", action="store_true", help="print the exact-boundary profile lines")
    parser.add_argument("--global-map", action="store_true", help="print the global max-length map's line")
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    names = list(GRAMMARS) if "all" in args.grammar else args.grammar
    header = ["grammar", "road", "compile_s", "peak_mib", "raw_states", "rt_states", "synth_states", "l1_tsids",
              "l1_tokens", "l2p_tsids", "l2p_tokens", "tsids", "tokens", "plan", "classes"]
    print(" ".join(f"{h:>12}" for h in header))
    for name in names:
        for optimization in args.optimization:
            r = run_one(name, optimization, args.lines, args.global_map)
            if "error" in r:
                print(f"{name:>12} {optimization:>12} error: {r['error']}")
                continue
            cells = [name, optimization, f"{r['compile_s']:.2f}", f"{r['peak_mib']:.0f}"]
            cells += [str(r.get(key, "-")) for key in SUMMARY_KEYS] + [r["plan"], str(r.get("classes", "-"))]
            print(" ".join(f"{c:>12}" for c in cells), flush=True)
            for line in r.get("lines", []):
                print("    " + line)


if __name__ == "__main__":
    main()
