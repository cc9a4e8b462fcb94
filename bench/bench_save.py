"""Save time and bytes per section of compiled constraints over a real 131k vocabulary.

For every grammar of bench/grammars/*.lark: compile with FAST_BUILD against
the Tekken vocabulary (see bench_real_vocab.py for where it comes from), then
save it `--repeat` times with the vocabulary inside (body version 30) and
outside (`external_vocab=True`, version 39). Reports the best and median save
time, the artifact size and the bytes of each of the eleven body sections.

    .venv/bin/python bench/bench_save.py
    .venv/bin/python bench/bench_save.py --grammar json --repeat 20
"""

import argparse
import statistics
import struct
import time

from bench_real_vocab import END_TOKEN, lark_grammars, load_tekken
from quenlor import Grammar, Optimization, Vocab

SECTIONS = ("weights", "dwa", "table", "core", "runtime", "token_bytes", "original_token_map", "tokenizer",
            "internal_token_buf_masks", "token_mask_cache", "composition_metadata")


def section_lengths(artifact):
    """The eleven section lengths of an artifact, behind its root wrapper if any."""
    body = artifact
    if artifact[:8] == b"QNLROOT2":
        e, r = struct.unpack_from("<II", artifact, 8)
        body = artifact[16 + 4 * (e + r):]
    assert body[:8] == b"QNLCONS\0", body[:8]
    version = struct.unpack_from("<H", body, 8)[0]
    return version, struct.unpack_from("<11Q", body, 22)


def measure(constraint, external, repeat):
    times, artifact = [], b""
    for _ in range(repeat):
        started = time.perf_counter()
        artifact = constraint.save(external_vocab=external)
        times.append(1e3 * (time.perf_counter() - started))
    version, lengths = section_lengths(artifact)
    return dict(version=version, best_ms=min(times), median_ms=statistics.median(times), bytes=len(artifact),
                sections=lengths)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grammar", action="append", help="stem of a bench/grammars/*.lark file (repeatable)")
    parser.add_argument("--repeat", type=int, default=10)
    args = parser.parse_args()
    table, _ = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    for name, source in lark_grammars(args.grammar):
        started = time.perf_counter()
        constraint = Grammar.from_lark(source).compile(vocab, end_tokens=[END_TOKEN],
                                                       optimization=Optimization.FAST_BUILD)
        compile_ms = 1e3 * (time.perf_counter() - started)
        print(f"{name}: compile {compile_ms:.1f} ms")
        for external in (False, True):
            m = measure(constraint, external, args.repeat)
            print(f"  v{m['version']}: save best {m['best_ms']:.2f} ms, median {m['median_ms']:.2f} ms, "
                  f"{m['bytes']:,} bytes")
            print("    " + ", ".join(f"{s}={n:,}" for s, n in zip(SECTIONS, m["sections"])))


if __name__ == "__main__":
    main()
