"""Build a small vocabulary, look at its tokens and resolve exact tokens.

This grows into a full constrained-generation example as the engine lands.
"""

import quenlor

token_bytes = {
    0: b"{",
    1: b"}",
    2: b'"',
    3: b"name",
    4: b":",
    5: b" ",
    6: b"true",
    7: b"false",
}
vocab = quenlor.Vocab.from_id_to_bytes(token_bytes)
print(f"vocabulary of {len(vocab)} tokens")
for token_id, data in sorted(token_bytes.items()):
    print(f"  {token_id:>2}  {data!r}")

brace = vocab.token(0)
print(f"exact token: id={brace.id}")
booleans = vocab.tokens([7, 6])
print(f"exact tokens: ids={booleans.ids}")

try:
    vocab.token(42)
except ValueError as error:
    print(f"refused: {error}")

print(f"optimizations: {quenlor.Optimization.FAST_BUILD!r}, {quenlor.Optimization.BALANCED!r}")
