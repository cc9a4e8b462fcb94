"""Time Vocab.from_id_to_bytes and from_dict on a 150k-token vocabulary."""

import random
import time

import quenlor

random.seed(42)
alphabet = b"etaoinshrdlucmfwypvbgkjqxz ETAOINSHRDLU_{}\":,.0123456789"
table = {i: bytes([i]) for i in range(256)}
while len(table) < 150_000:
    table[len(table)] = bytes(random.choice(alphabet) for _ in range(random.randint(2, 10)))

for name, build, arg in [
    ("from_id_to_bytes", quenlor.Vocab.from_id_to_bytes, table),
    ("from_dict", quenlor.Vocab.from_dict, {v: k for k, v in table.items()}),
]:
    start = time.perf_counter()
    vocab = build(arg)
    print(f"[bench] vocab_{name} tokens={len(vocab)} ms={(time.perf_counter() - start) * 1e3:.3f}")
