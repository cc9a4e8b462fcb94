"""A vocabulary from a llama.cpp model, masking a Lark grammar.

`Vocab.from_llama_cpp` reads the token bytes, the control tokens and the
end-of-generation ids from a `llama_cpp.Llama` object. A real model file works
the same way, e.g. `Llama("model.gguf", vocab_only=True)`. This script writes
a tiny GGUF vocabulary of its own so that it runs anywhere without
downloading a model.

Run it with `.venv/bin/python examples/llama_cpp_vocab.py`.
"""

import os
import tempfile

import numpy as np

from quenlor import Grammar, Vocab

GRAMMAR = r"""
start: "[" NUMBER ("," NUMBER)* "]"
NUMBER: /[0-9]+/
"""

# SentencePiece-style pieces: "\u2581" stands for a leading space, "<0x..>"
# for a raw byte.
PIECES = ["<unk>", "<s>", "</s>", "[", "]", ",", "1", "2", "12", "42", "\u2581", ",\u2581", "<0x5D>", "hello"]


def write_vocab_gguf(path, tokens, bos=1, eos=2):
    """Write a vocabulary-only llama GGUF file of (text, gguf.TokenType) pairs."""
    import gguf

    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_block_count(1)
    writer.add_context_length(64)
    writer.add_embedding_length(8)
    writer.add_feed_forward_length(8)
    writer.add_head_count(1)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_tokenizer_model("llama")
    writer.add_token_list([text for text, _ in tokens])
    writer.add_token_scores([0.0] * len(tokens))
    writer.add_token_types([kind for _, kind in tokens])
    writer.add_bos_token_id(bos)
    writer.add_eos_token_id(eos)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def main():
    import gguf
    import llama_cpp

    def kind(text):
        if text == "<unk>":
            return gguf.TokenType.UNKNOWN
        if text in ("<s>", "</s>"):
            return gguf.TokenType.CONTROL
        return gguf.TokenType.BYTE if text.startswith("<0x") else gguf.TokenType.NORMAL

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "vocab.gguf")
        write_vocab_gguf(path, [(p, kind(p)) for p in PIECES])
        llm = llama_cpp.Llama(path, vocab_only=True, verbose=False)
        vocab = Vocab.from_llama_cpp(llm)

    end = vocab.llama_cpp_end_token_ids
    print(f"{len(vocab)} tokens with bytes; end-of-generation ids {end}")
    constraint = Grammar.from_lark(GRAMMAR).compile(vocab, end_tokens=end)
    words = np.zeros(constraint.mask_len(), np.int32)
    state = constraint.start()
    for token in (PIECES.index("["), PIECES.index("12"), PIECES.index(",")):
        state.fill_mask(words)
        allowed = np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little"))
        print(f"allowed: {[PIECES[i] for i in allowed]} -> commit {PIECES[token]!r}")
        state.commit_token(token)
    state.fill_mask(words)
    allowed = np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little"))
    print(f"allowed after '[12,': {[PIECES[i] for i in allowed]}")
    assert PIECES.index("]") not in allowed and PIECES.index("42") in allowed


if __name__ == "__main__":
    main()
