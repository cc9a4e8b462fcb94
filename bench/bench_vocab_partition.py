"""VocabPartition over the 131k-token Tekken vocabulary (see bench_real_vocab.py
for the data file; install it with `.venv/bin/pip install --no-deps -r
bench/requirements.txt`).

Per grammar and strategy: the partition compile time (first call and the
median of `--repeats` calls, interpreter lock held throughout), the class
count, and the time of `fill_expanded_mask` for an all-classes and a
one-class internal mask into a reused buffer (median of 200). Grammars: the
JSON Lark grammar of bench_real_vocab.py (general road), a 64-byte literal
(the one-literal road) and a 65-byte one (general road again).

    .venv/bin/python bench/bench_vocab_partition.py [--repeats 5]
"""

import argparse
import statistics
import time

import numpy as np

from bench_real_vocab import JSON_LARK, load_tekken
from quenlor import Vocab, VocabPartition

CASES = [
    ("json", VocabPartition.from_lark, JSON_LARK),
    ("literal-64", VocabPartition.from_ebnf, 'root ::= "' + "key: value, " * 5 + 'abcd"'),
    ("literal-65", VocabPartition.from_ebnf, 'root ::= "' + "key: value, " * 5 + 'abcde"'),
]


def ms(f):
    start = time.perf_counter_ns()
    result = f()
    return (time.perf_counter_ns() - start) / 1e6, result


def expand_us(partition, internal, buffer):
    times = []
    for _ in range(200):
        start = time.perf_counter_ns()
        partition.fill_expanded_mask(internal, buffer)
        times.append((time.perf_counter_ns() - start) / 1e3)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    table, size = load_tekken()
    vocab = Vocab.from_id_to_bytes(table)
    print(f"vocabulary: {len(vocab)} tokens of {size} ids")
    print(f"{'grammar':<12} {'strategy':<10} {'first ms':>10} {'median ms':>10} {'classes':>8} "
          f"{'expand all us':>14} {'expand one us':>14}")
    for name, make, source in CASES:
        for strategy in ("compact", "dedicated"):
            first, partition = ms(lambda: make(source, vocab, strategy))
            rest = [ms(lambda: make(source, vocab, strategy))[0] for _ in range(args.repeats)]
            buffer = np.zeros(partition.original_mask_len, dtype=np.int32)
            words = partition.internal_mask_len
            all_classes = [2**64 - 1] * words
            one_class = [1] + [0] * (words - 1)
            print(f"{name:<12} {strategy:<10} {first:>10.1f} {statistics.median(rest):>10.1f} "
                  f"{partition.num_classes:>8} {expand_us(partition, all_classes, buffer):>14.1f} "
                  f"{expand_us(partition, one_class, buffer):>14.1f}")


if __name__ == "__main__":
    main()
