"""Generate random but valid JSON documents by sampling under a grammar mask.

A JSON grammar written in Lark is compiled against a small byte vocabulary;
each step fills the token mask, picks one allowed token at random (seeded)
and commits it, until the grammar accepts and the end token is chosen.
"""

import random
import time

import numpy as np

from quenlor import Grammar, Optimization, Vocab

JSON_LARK = r"""
start: value
value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" (pair ("," pair)*)? "}"
pair: STRING ":" value
array: "[" (value ("," value)*)? "]"
STRING: /"[a-z]{0,6}"/
NUMBER: /-?(0|[1-9][0-9]{0,3})/
"""

PIECES = [b"{", b"}", b"[", b"]", b",", b":", b'"', b"true", b"false", b"null", b"-", b'"a', b'"id"', b'":', b"[1",
          b"0", b"1", b"42", b"7"] + [bytes([c]) for c in range(ord("a"), ord("z") + 1)]
END = len(PIECES)


def main():
    vocab = Vocab.from_id_to_bytes(dict(enumerate(PIECES)))
    started = time.perf_counter()
    constraint = Grammar.from_lark(JSON_LARK).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)
    print(f"compiled the JSON grammar in {1000 * (time.perf_counter() - started):.1f} ms")
    rng = random.Random(7)
    words = np.zeros(constraint.mask_len(), np.int32)
    for n in range(4):
        state = constraint.start()
        text, nanos, steps = b"", 0, 0
        while True:
            t0 = time.perf_counter_ns()
            state.fill_mask(words)
            nanos += time.perf_counter_ns() - t0
            steps += 1
            allowed = [i for i in range(END + 1) if (int(words[i // 32]) >> (i % 32)) & 1]
            # Prefer to stop once the document is long enough.
            if END in allowed and len(text) > 12:
                state.commit_token(END)
                break
            choices = [i for i in allowed if i != END] or allowed
            if not text:  # start every document with an object or an array
                choices = [i for i in choices if PIECES[i] in (b"{", b"[")] or choices
            # Past 60 bytes, close brackets where possible so the document ends.
            closing = [i for i in choices if i < END and PIECES[i] in (b"}", b"]", b'"')]
            token = rng.choice(closing if len(text) > 60 and closing else choices)
            state.commit_token(token)
            if token == END:
                break
            text += PIECES[token]
        print(f"document {n + 1}: {text.decode()}  ({nanos / steps / 1000:.1f} us mask per token)")


if __name__ == "__main__":
    main()
