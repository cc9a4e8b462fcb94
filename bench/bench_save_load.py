"""Load against compile over the 131k Tekken vocabulary, per bench grammar.

For every grammar of bench/grammars/*.lark: compile cold (the first compile
against a fresh vocabulary) and warm (again, its caches filled), save with
the vocabulary inside (v30) and outside (v39), load both (v39 with the
vocabulary) and re-save the loaded constraints; then the start-state mask
time of a compiled and a loaded constraint, and the resident set of a fresh
process that compiles against one that only loads (see bench_real_vocab.py
for where the vocabulary comes from). Then the same grammar as a
DynamicConstraint: its compile (a finished compile encodes the transfer
artifact eagerly; that encoding's own time, from the save profile line of a
child process, gives the compile without it), `save` (a copy of the cached
artifact) and `DynamicConstraint.load` against the vocabulary, with the
artifact's bytes and section sizes.

The JSON-schema rows (`--schema`) run the same figures on schemas whose
strings are long repeats: an e-mail pattern of up to 5,000 characters (a
residual runtime, whose transfer artifact carries its mask-time tokenizer
in the residual_mask section), a plain string of up to 100,000, and a window of
up to 5,000 whose pattern has 1,028 states: its oracle's power tables are
too large to compare with a rebuild at load, so each level is checked
against the one below it.

    .venv/bin/python bench/bench_save_load.py
    .venv/bin/python bench/bench_save_load.py --grammar long_repeats --schema email-5000
    .venv/bin/python bench/bench_save_load.py --grammar json --repeat 5
    .venv/bin/python bench/bench_save_load.py --optimization AUTO FAST_RUNTIME BALANCED
    .venv/bin/python bench/bench_save_load.py --grammar json --vocab-partition

FAST_BUILD saves versions 30/39 (the LR table), the static roads 37/38 (the
template program); the static roads skip the DynamicConstraint figures. For
each save the bytes of its eleven sections are listed; the mask hash of the
walk of bench_real_vocab.py after a load comes from its `--via-load` option.

A version-30 load rebuilds the mask vocabulary from the artifact's token
bytes; given the same vocabulary it reuses that vocabulary's warm tables.
"""

import argparse
import json
import os
import random
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_real_vocab import END_TOKEN, GRAMMARS_DIR, lark_grammars, load_tekken, rss_mib
from quenlor import Constraint, DynamicConstraint, Grammar, Optimization, Vocab
from child_python import PYTHON  # noqa: E402

SCHEMAS = {
    "email-5000": {"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000},
    "string-100000": {"type": "string", "maxLength": 100000},
    "window-5000": {"type": "string", "pattern": "^[ab]+@[ab]*a[ab]{9}$", "maxLength": 5000},
}

SECTIONS = ("table", "tokenizer", "terminal_exprs", "composed", "metadata", "residual_mask")


def timed(f, repeat):
    times, out = [], None
    for _ in range(repeat):
        started = time.perf_counter()
        out = f()
        times.append(1e3 * (time.perf_counter() - started))
    return statistics.median(times), out


SECTION_NAMES = ("weights", "dwa", "table", "core", "runtime", "token_bytes", "original_token_map", "tokenizer",
                 "internal_token_buf_masks", "token_mask_cache", "composition_metadata")


def grammar_of(source, kind):
    return Grammar.from_json_schema(source) if kind == "schema" else Grammar.from_lark(source)


def compile_with(vocab, source, optimization="FAST_BUILD", kind="lark"):
    return grammar_of(source, kind).compile(vocab, end_tokens=[END_TOKEN],
                                            optimization=getattr(Optimization, optimization))


def body_sections(artifact):
    """(version, the eleven section lengths) of an artifact, past its root wrapper."""
    if artifact[:8] == b"QNLROOT2":
        artifact = artifact[16 + 4 * sum(struct.unpack_from("<II", artifact, 8)):]
    return struct.unpack_from("<H", artifact, 8)[0], struct.unpack_from("<11Q", artifact, 22)


def mask_us(constraint, steps=40, seed=3):
    """Median fill_mask time along one seeded walk of tokens sampled under the mask."""
    rng = random.Random(seed)
    state = constraint.start()
    buf = np.zeros(constraint.mask_len(), np.int32)
    times = []
    for _ in range(steps):
        started = time.perf_counter_ns()
        state.fill_mask(buf)
        times.append((time.perf_counter_ns() - started) / 1e3)
        allowed = np.flatnonzero(np.unpackbits(buf.view(np.uint8), bitorder="little"))
        allowed = allowed[allowed != END_TOKEN]
        if allowed.size == 0:
            break
        state.commit_token(int(rng.choice(allowed)))
    return statistics.median(times)


def child(mode, source_path, artifact_path, optimization):
    """One fresh process: compile or load, then report the resident set."""
    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    base = rss_mib()
    if mode == "compile":
        with open(source_path, encoding="utf-8") as f:
            c = compile_with(vocab, f.read(), optimization, "schema" if source_path.endswith(".json") else "lark")
    else:
        with open(artifact_path, "rb") as f:
            data = f.read()
        c = Constraint.load(data)
        del data
    c.start().mask()
    print(json.dumps({"rss_mib": rss_mib() - base}))


def rss_of(mode, source_path, artifact_path, optimization):
    out = subprocess.run([*PYTHON, __file__, "--child", mode, source_path, artifact_path, optimization],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["rss_mib"]


def encode_ms(source, kind):
    """The eager encoding's own time, from the save profile line of the last of three compiles in a child
    process (the first one pays the process's one-time costs)."""
    code = ("import sys; sys.path.insert(0, 'bench'); from bench_real_vocab import load_tekken; "
            "from quenlor import DynamicConstraint, Vocab; v = Vocab.from_id_to_bytes(load_tekken()[0]); "
            f"s = sys.stdin.read(); [DynamicConstraint.{make_name(kind)}(s, v) for _ in range(3)]")
    env = dict(os.environ, QUENLOR_PROFILE_SERIALIZATION="1")
    run = subprocess.run([*PYTHON, "-c", code], input=source, capture_output=True, text=True, env=env)
    found = re.findall(r"\[dynamic_transfer_v12_save\] .*total_ms=([0-9.]+)", run.stderr)
    return float(found[-1]) if found else None


def make_name(kind):
    return "from_json_schema" if kind == "schema" else "from_lark"


def dynamic_figures(source, vocab, repeat, kind, vocab_partition=False):
    DynamicConstraint.from_lark('start: "a"', vocab)  # the vocabulary's shared structures, built once
    make = getattr(DynamicConstraint, make_name(kind))
    compile_ms, dc = timed(lambda: make(source, vocab, vocab_partition=vocab_partition), repeat)
    encode = None if vocab_partition else encode_ms(source, kind)
    without = f", {compile_ms - encode:.1f} ms without (encode {encode:.2f} ms)" if encode is not None else ""
    save_ms, data = timed(dc.save, repeat * 4)
    load_ms, loaded = timed(lambda: DynamicConstraint.load(data, vocab), repeat)
    assert loaded.save() == data
    n = struct.unpack_from("<I", data, 18)[0]
    sizes = struct.unpack_from(f"<{6 * n}Q", data, 58)
    print(f"  DynamicConstraint: compile {compile_ms:.1f} ms with the eager cache{without}; "
          f"save {save_ms:.3f} ms, {len(data):,} bytes; load {load_ms:.1f} ms")
    print("    " + ", ".join(f"{s}={sizes[k]:,}" for k, s in enumerate(SECTIONS)))
    if vocab_partition:
        print(f"    masks along a walk (median): compiled {mask_us(dc):.1f} us, loaded {mask_us(loaded):.1f} us")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grammar", action="append", help="stem of a bench/grammars/*.lark file (repeatable)")
    parser.add_argument("--schema", action="append", choices=sorted(SCHEMAS), help="a JSON-schema row (repeatable)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--optimization", nargs="+", default=["FAST_BUILD"],
                        choices=["FAST_BUILD", "BALANCED", "AUTO", "FAST_RUNTIME"])
    parser.add_argument("--vocab-partition", action="store_true",
                        help="compile the DynamicConstraint rows with vocabulary partitioning (a grammar-quotiented "
                             "mask vocabulary, which the transfer artifact carries) and time their masks")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    table, _ = load_tekken()
    rows = [] if args.schema and not args.grammar else [(n, s, "lark") for n, s in lark_grammars(args.grammar)]
    rows += [(name, json.dumps(SCHEMAS[name]), "schema") for name in args.schema or []]
    for name, source, kind in rows:
        for optimization in args.optimization:
            measure(name, source, table, optimization, args.repeat, kind, args.vocab_partition)


def measure(name, source, table, optimization, repeat, kind="lark", vocab_partition=False):
    if kind == "schema":
        schema_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        schema_file.write(source)
        schema_file.close()
        path = schema_file.name
    else:
        path = os.path.join(GRAMMARS_DIR, name + ".lark")
    vocab = Vocab.from_id_to_bytes(table)  # fresh: the first compile is cold
    try:
        cold_ms, compiled = timed(lambda: compile_with(vocab, source, optimization, kind), 1)
    except ValueError as e:  # a named limit of this road
        print(f"{name} {optimization}: compile refused: {e}")
        return
    warm_ms, compiled = timed(lambda: compile_with(vocab, source, optimization, kind), repeat)
    try:
        inside, outside = compiled.save(), compiled.save(external_vocab=True)
        Constraint.load(inside)
    except ValueError as e:  # a form this build does not save or read back yet
        print(f"{name} {optimization}: compile cold {cold_ms:.1f} ms, warm {warm_ms:.1f} ms; {e}")
        return
    vin, vout = body_sections(inside)[0], body_sections(outside)[0]
    load_ms, loaded = timed(lambda: Constraint.load(inside), repeat)
    loadv_ms, _ = timed(lambda: Constraint.load(inside, vocab), repeat)
    loadx_ms, loaded_x = timed(lambda: Constraint.load(outside, vocab), repeat)
    resave_ms, again = timed(lambda: loaded.save(), repeat)
    assert again == inside
    resavex_ms, again = timed(lambda: loaded_x.save(external_vocab=True), repeat)
    assert again == outside
    print(f"{name} {optimization}: compile cold {cold_ms:.1f} ms, warm {warm_ms:.1f} ms; "
          f"load v{vin} {load_ms:.1f} ms ({len(inside):,} bytes), v{vin}+vocab {loadv_ms:.1f} ms, "
          f"v{vout}+vocab {loadx_ms:.1f} ms ({len(outside):,} bytes); "
          f"re-save v{vin} {resave_ms:.2f} ms, v{vout} {resavex_ms:.2f} ms")
    for version, artifact in ((vin, inside), (vout, outside)):
        lengths = body_sections(artifact)[1]
        print(f"  v{version} sections: " + ", ".join(f"{n}={k:,}" for n, k in zip(SECTION_NAMES, lengths) if k))
    print(f"  masks along a walk (median): compiled {mask_us(compiled):.1f} us, loaded v{vin} {mask_us(loaded):.1f} us, "
          f"loaded v{vout} {mask_us(loaded_x):.1f} us")
    with tempfile.NamedTemporaryFile(suffix=".qnl") as f:
        f.write(inside)
        f.flush()
        print(f"  RSS (fresh process, above the vocabulary): compile {rss_of('compile', path, f.name, optimization):.1f} "
              f"MiB, load v{vin} {rss_of('load', path, f.name, optimization):.1f} MiB")
    if optimization == "FAST_BUILD":
        dynamic_figures(source, vocab, repeat, kind, vocab_partition)


if __name__ == "__main__":
    main()
