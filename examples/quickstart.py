"""Quickstart: constrain a 131k-token vocabulary to a JSON Schema.

This is what serving a model with quenlor looks like. A model's vocabulary
(Mistral's Tekken tokenizer, 131,072 ids, read from the data file that the
`mistral-common` package installs; nothing is downloaded here) and a JSON
Schema compile into a `Constraint`. Each decoding step fills the token mask
and commits the token the model chose.

There is no model here. It is stood in for by seeded random choice among the
tokens the mask allows: printable ASCII tokens are preferred, and once a
document is long enough, tokens that close strings, arrays and objects are
preferred. Nothing else of a model's distribution is faked. Every document
is still valid by construction, and the script checks that with Python's
`json` module and the schema's required keys and types.

Run it with `make demo`, or `.venv/bin/python examples/quickstart.py`.
"""

import base64
import datetime
import importlib.util
import json
import os
import random
import sys
import time

import numpy as np

from quenlor import Grammar, Vocab

SCHEMA = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "minLength": 1, "maxLength": 24},
        "role": {"type": "string", "enum": ["admin", "editor", "viewer"]},
        "age": {"type": "integer", "minimum": 18, "maximum": 99},
        "joined": {"type": "string", "format": "date"},
        "active": {"type": "boolean"},
        "projects": {
            "type": "array",
            "maxItems": 3,
            "items": {
                "type": "object",
                "properties": {
                    "title": {"type": "string", "maxLength": 16},
                    "stars": {"type": "integer", "minimum": 0, "maximum": 5},
                },
                "required": ["title", "stars"],
                "additionalProperties": False,
            },
        },
    },
    "required": ["name", "role", "age", "joined"],
    "additionalProperties": False,
}

END_TOKEN = 2  # "</s>" in Tekken's built-in special tokens
DOCUMENTS = 3
CLOSE_AFTER = 40  # tokens; after this the stand-in model steers to the end
MAX_TOKENS = 400


def tekken_vocabulary():
    """{id: bytes} of Tekken's regular tokens, read from mistral-common's data file."""
    spec = importlib.util.find_spec("mistral_common")
    path = None
    for root in (spec.submodule_search_locations if spec else None) or ():
        candidate = os.path.join(root, "data", "tekken_240911.json")
        if os.path.exists(candidate):
            path = candidate
    if path is None:
        sys.exit("mistral-common is not installed: make demo installs it (bench/requirements.txt)")
    with open(path, "rb") as f:
        data = json.load(f)
    specials = data["config"]["default_num_special_tokens"]  # ids below this are control tokens
    size = data["config"]["default_vocab_size"]
    return {specials + e["rank"]: base64.b64decode(e["token_bytes"])
            for e in data["vocab"] if e["rank"] < size - specials}, size


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q / 100 * len(ordered)))]


def check(document):
    """Parse the document and check the schema's required keys and types."""
    value = json.loads(document)
    assert set(SCHEMA["required"]) <= value.keys() <= SCHEMA["properties"].keys(), value.keys()
    assert isinstance(value["name"], str) and 1 <= len(value["name"]) <= 24
    assert value["role"] in SCHEMA["properties"]["role"]["enum"]
    assert isinstance(value["age"], int) and 18 <= value["age"] <= 99
    datetime.date.fromisoformat(value["joined"])
    assert isinstance(value.get("active", True), bool)
    for project in value.get("projects", []):
        assert isinstance(project["title"], str) and project["stars"] in range(6)
    return value


def main():
    started = time.perf_counter()
    table, size = tekken_vocabulary()
    vocab = Vocab.from_id_to_bytes(table)
    print(f"vocabulary: {len(vocab):,} tokens (ids up to {size:,}) in {time.perf_counter() - started:.2f} s")

    started = time.perf_counter()
    # The default road (Optimization.AUTO): the static engine, whose masks take
    # tens of microseconds where the dynamic engine's (FAST_BUILD) take hundreds.
    constraint = Grammar.from_json_schema(SCHEMA).compile(vocab, end_tokens=[END_TOKEN])
    print(f"compiled the JSON Schema in {1000 * (time.perf_counter() - started):.0f} ms "
          f"({constraint.mask_len():,} mask words)")

    # The stand-in model's preferences, as boolean arrays over token ids.
    printable = np.zeros(size, bool)
    closing = np.zeros(size, bool)
    for tid, text in table.items():
        printable[tid] = bool(text) and all(32 <= b < 127 for b in text)
        closing[tid] = bool(text.strip()) and all(b in b'"]} ' for b in text)

    rng = random.Random(7)
    words = np.zeros(constraint.mask_len(), np.int32)  # allocate once, reuse every step
    for n in range(DOCUMENTS):
        state = constraint.start()
        text, times = b"", []
        for step in range(MAX_TOKENS):
            t0 = time.perf_counter_ns()
            state.fill_mask(words)  # bit i of word i // 32: token i allowed
            times.append(time.perf_counter_ns() - t0)
            allowed = np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")[:size])
            if END_TOKEN in allowed:
                state.commit_token(END_TOKEN)
                break
            preferred = allowed[closing[allowed]] if step >= CLOSE_AFTER else allowed[printable[allowed]]
            pool = preferred if len(preferred) and rng.random() < 0.9 else allowed
            token = int(pool[rng.randrange(len(pool))])
            state.commit_token(token)
            text += table[token]
        else:
            sys.exit(f"document {n + 1} did not end within {MAX_TOKENS} tokens")
        check(text.decode())
        us = [t / 1000 for t in times]
        print(f"\ndocument {n + 1}: {len(us)} tokens, mask mean {sum(us) / len(us):.0f} us, "
              f"p50 {percentile(us, 50):.0f} us, p99 {percentile(us, 99):.0f} us, first {us[0]:.0f} us")
        print(f"  {text.decode()}")

    # Other questions a state answers.
    state = constraint.start()
    state.commit_bytes(b'{"name": "Ada", "role": "ad')
    print(f"\nafter {{\"name\": \"Ada\", \"role\": \"ad: forced tokens {state.forced()[:5]} "
          f"({', '.join(repr(table[t].decode()) for t in state.forced()[:5])}), accepting: {state.is_accepting()}")
    state.commit_bytes(b'min", "age": 36, "joined": "2024-02-29"}')
    print(f"after the whole object: accepting: {state.is_accepting()}")


if __name__ == "__main__":
    main()
