"""Time the mask-to-logits step of examples/transformers_generate.py on 49,152 ids.

The example's byte table (`logits_bias`, then one add) against NumPy
`unpackbits` and `torch.where`, in a hot loop over random mask words (the
worst case for a kernel that branches on each bit). Run with
`.venv/bin/python bench/bench_logits_bias.py [--threads N]`.
"""

import argparse
import pathlib
import sys
import time

import numpy as np
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from transformers_generate import logits_bias  # noqa: E402

WIDTH = 49_152


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--calls", type=int, default=5000)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    rng = np.random.default_rng(1)
    words = torch.from_numpy(rng.integers(-2**31, 2**31, WIDTH // 32, dtype=np.int64).astype(np.int32))
    scores = torch.randn(1, WIDTH)

    def byte_table():
        return scores + logits_bias(words, WIDTH)

    def unpackbits_where():
        bits = np.unpackbits(words.numpy().view(np.uint8), bitorder="little")[:WIDTH]
        return torch.where(torch.from_numpy(bits).view(torch.bool), scores, float("-inf"))

    assert torch.equal(byte_table(), unpackbits_where())
    for road in (byte_table, unpackbits_where):
        for _ in range(200):
            road()
        ns = []
        for _ in range(args.calls):
            t0 = time.perf_counter_ns()
            road()
            ns.append(time.perf_counter_ns() - t0)
        ns.sort()
        print(f"[bench] logits_bias road={road.__name__} ids={WIDTH} threads={args.threads} "
              f"p50_us={ns[len(ns) // 2] / 1000:.1f} min_us={ns[0] / 1000:.1f}")


if __name__ == "__main__":
    main()
