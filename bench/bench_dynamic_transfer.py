"""DynamicConstraint compile, save and load over a real 131k vocabulary.

For every grammar of bench/grammars/*.lark: compile a DynamicConstraint
`--repeat` times (a finished compile encodes its transfer artifact eagerly,
so the compile time includes that encoding, reported on its own as
`encode`), then time `save` (a copy of the cached artifact) and
`DynamicConstraint.load` against the vocabulary, and report the artifact's
bytes and section sizes. Run the same script with an older build to see the
compile time without the eager encoding (it then skips save and load).

    .venv/bin/python bench/bench_dynamic_transfer.py
    .venv/bin/python bench/bench_dynamic_transfer.py --grammar json --repeat 5
"""

import argparse
import os
import re
import statistics
import struct
import subprocess
import sys
import time

from bench_real_vocab import lark_grammars, load_tekken
from quenlor import DynamicConstraint, Vocab

SECTIONS = ("table", "tokenizer", "terminal_exprs", "composed", "metadata", "residual_mask")


def timed(work, repeat):
    times, result = [], None
    for _ in range(repeat):
        started = time.perf_counter()
        result = work()
        times.append(1e3 * (time.perf_counter() - started))
    return statistics.median(times), min(times), result


def encode_ms(source):
    """The eager encoding's own time, from the save profile line of the last of three compiles in a child
    process (the first one pays the process's one-time costs)."""
    code = ("import sys; sys.path.insert(0, 'bench'); from bench_real_vocab import load_tekken; "
            "from quenlor import DynamicConstraint, Vocab; v = Vocab.from_id_to_bytes(load_tekken()[0]); "
            "s = sys.stdin.read(); [DynamicConstraint.from_lark(s, v) for _ in range(3)]")
    env = dict(os.environ, QUENLOR_PROFILE_SERIALIZATION="1")
    run = subprocess.run([sys.executable, "-c", code], input=source, capture_output=True, text=True, env=env)
    found = re.findall(r"\[dynamic_transfer_v12_save\] .*total_ms=([0-9.]+)", run.stderr)
    return float(found[-1]) if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grammar", action="append", help="stem of a bench/grammars/*.lark file (repeatable)")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    DynamicConstraint.from_lark('start: "a"', vocab)  # builds the vocabulary's shared structures once
    can_save = hasattr(DynamicConstraint, "save")
    for name, source in lark_grammars(args.grammar):
        compile_med, compile_best, dc = timed(lambda: DynamicConstraint.from_lark(source, vocab), args.repeat)
        line = f"{name}: compile median {compile_med:.1f} ms (best {compile_best:.1f})"
        if not can_save:
            print(line + " [build without save]")
            continue
        encode = encode_ms(source)
        print(line + (f", of which encode {encode:.2f} ms" if encode is not None else ""))
        save_med, _, data = timed(dc.save, args.repeat * 4)
        load_med, load_best, loaded = timed(lambda: DynamicConstraint.load(data, vocab), args.repeat)
        assert loaded.save() == data
        n = struct.unpack_from("<I", data, 18)[0]
        sizes = struct.unpack_from(f"<{6 * n}Q", data, 58)
        print(f"  save median {save_med:.3f} ms, {len(data):,} bytes; load median {load_med:.1f} ms "
              f"(best {load_best:.1f})")
        print("  " + ", ".join(f"{s}={sizes[k]:,}" for k, s in enumerate(SECTIONS)))


if __name__ == "__main__":
    main()
