"""A Hugging Face model generating under quenlor: a JSON Schema and a Lark grammar.

The model (`HuggingFaceTB/SmolLM2-135M-Instruct`, or `openai-community/gpt2`
where the first is not served) downloads by name from the hub. Three pieces
are meant to be copied:

- `vocab_from_tokenizer`: the token bytes of a byte-level BPE tokenizer.
  Its tokens are written in GPT-2's printable alphabet (a space is "Ġ"); the
  alphabet is mapped back to raw bytes. Added and special tokens are left out
  of the vocabulary: the end-of-sequence token is passed to `compile` as an
  end token instead, so the model may choose it exactly where the text is
  complete.
- `logits_bias`: the mask words as a 0 / -inf tensor over the logits, without
  a Python loop.
- `QuenlorLogitsProcessor`: commits the token each row chose at the previous
  step and masks the scores of the next one.

Each output is checked on its own terms (`json.loads` and the schema's keys,
types and bounds; Python's parser for the arithmetic), and the script prints
the model's time per step, quenlor's mask and commit time per token, the
mask-to-logits time and the compile times.

Run it with `.venv/bin/python examples/transformers_generate.py` (after
`make build`); `--samples N` sets the sampled generations per grammar.
"""

import argparse
import ast
import datetime
import json
import time
from statistics import median

import torch
from transformers import AutoModelForCausalLM, AutoTokenizer, LogitsProcessor, LogitsProcessorList

from quenlor import Grammar, Vocab

MODELS = ("HuggingFaceTB/SmolLM2-135M-Instruct", "openai-community/gpt2")

SCHEMA = {
    "type": "object",
    "properties": {
        "title": {"type": "string", "minLength": 1, "maxLength": 40},
        "author": {"type": "string", "minLength": 1, "maxLength": 30},
        "year": {"type": "integer", "minimum": 1450, "maximum": 2025},
        "first_published": {"type": "string", "format": "date"},
        "genres": {
            "type": "array",
            "items": {"type": "string", "enum": ["fiction", "science", "history", "poetry", "children"]},
            "minItems": 1,
            "maxItems": 3,
        },
        "in_print": {"type": "boolean"},
    },
    "required": ["title", "author", "year", "first_published", "genres", "in_print"],
    "additionalProperties": False,
}
SCHEMA_PROMPT = ("Describe a famous book as a JSON object with the keys title, author, year, "
                 "first_published (a date), genres and in_print.")

ARITHMETIC = r"""
start: expr
expr: term ((" + " | " - ") term)*
term: factor ((" * " | " / ") factor)*
factor: NUMBER | "(" expr ")"
NUMBER: /0|[1-9][0-9]{0,3}/
"""
ARITHMETIC_PROMPT = "Write an arithmetic expression whose value is 100. Answer with the expression only."


def byte_level_alphabet():
    """{character: byte} of GPT-2's byte-level BPE: printable bytes stand for themselves, the rest from U+0100 on."""
    printable = [*range(ord("!"), ord("~") + 1), *range(ord("\xa1"), ord("\xac") + 1),
                 *range(ord("\xae"), ord("\xff") + 1)]
    shifted = [b for b in range(256) if b not in printable]
    alphabet = {chr(b): b for b in printable}
    alphabet.update({chr(256 + n): b for n, b in enumerate(shifted)})
    return alphabet


def vocab_from_tokenizer(tokenizer):
    """{id: bytes} of a byte-level BPE tokenizer's regular tokens; added and special tokens are left out."""
    alphabet = byte_level_alphabet()
    added = set(tokenizer.added_tokens_decoder)
    table = {}
    for piece, tid in tokenizer.get_vocab().items():
        if tid in added:
            continue
        try:
            table[tid] = bytes(alphabet[ch] for ch in piece)
        except KeyError:
            raise ValueError(f"token {tid} ({piece!r}) is not byte-level BPE: this conversion does not apply") from None
    return table


# Row b: 0.0 at the set bits of byte b, -inf at the others (bit k of byte b is token 8 b + k).
BYTE_BIAS = torch.tensor([[0.0 if b >> k & 1 else float("-inf") for k in range(8)] for b in range(256)])


def logits_bias(words, width):
    """The mask words (int32, bit i of word i // 32 is token i) as an additive 0 / -inf bias over `width` logits."""
    # The int32 words read as bytes give the bits in token order on little-endian hosts.
    bias = BYTE_BIAS.index_select(0, words.view(torch.uint8).int()).view(-1)
    if bias.numel() < width:  # logits past the vocabulary's ids: never allowed
        bias = torch.cat([bias, bias.new_full((width - bias.numel(),), float("-inf"))])
    return bias[:width]


class QuenlorLogitsProcessor(LogitsProcessor):
    """Masks each row's next-token scores to the constraint; one state per row.

    At each call the token each row chose at the previous step is committed
    first. A row that chose an end token is finished: its later (padding)
    tokens are not committed and its scores are left alone.
    """

    def __init__(self, constraint, end_tokens):
        self.constraint = constraint
        self.end_tokens = set(end_tokens)
        self.words = torch.zeros(constraint.mask_len(), dtype=torch.int32)
        self.states = None
        self.steps_seen = 0
        self.quenlor_ns = []  # per masked token: commit + fill_mask
        self.bias_ns = []  # per masked token: mask words to logits

    def __call__(self, input_ids, scores):
        if self.states is None:
            self.states = [self.constraint.start() for _ in range(input_ids.shape[0])]
            self.done = [False] * len(self.states)
        width = scores.shape[-1]
        rows = []
        for row, state in enumerate(self.states):
            t0 = time.perf_counter_ns()
            if self.steps_seen and not self.done[row]:
                token = int(input_ids[row, -1])
                if token in self.end_tokens:
                    self.done[row] = True
                else:
                    state.commit_token(token)
            if self.done[row]:
                rows.append(scores.new_zeros(width))
                continue
            state.fill_mask(self.words.numpy())
            t1 = time.perf_counter_ns()
            rows.append(logits_bias(self.words, width))
            self.quenlor_ns.append(t1 - t0)
            self.bias_ns.append(time.perf_counter_ns() - t1)
        self.steps_seen += 1
        return scores + (rows[0] if len(rows) == 1 else torch.stack(rows))


def load_model():
    """The first of MODELS the hub serves, as (name, tokenizer, model)."""
    failures = []
    for name in MODELS:
        try:
            return name, AutoTokenizer.from_pretrained(name), AutoModelForCausalLM.from_pretrained(name)
        except OSError as error:  # not served here: try the next one
            failures.append(f"{name}: {error}")
    raise OSError("no model could be loaded:\n" + "\n".join(failures))


def prompt_ids(tokenizer, text):
    if tokenizer.chat_template:
        messages = [{"role": "user", "content": text}]
        ids = tokenizer.apply_chat_template(messages, add_generation_prompt=True, return_dict=True)["input_ids"]
    else:
        ids = tokenizer(text + "\n")["input_ids"]
    return torch.tensor([ids])


def generate(model, tokenizer, processor, prompt, end, *, sample, max_new_tokens):
    """The ids one constrained generation adds after the prompt."""
    ids = prompt_ids(tokenizer, prompt)
    options = dict(do_sample=True, temperature=0.8) if sample else dict(do_sample=False)
    # transformers applies the caller's processors before its sampling warpers
    # (temperature, top-k, top-p), so these choose among allowed tokens only.
    out = model.generate(ids, attention_mask=torch.ones_like(ids), logits_processor=LogitsProcessorList([processor]),
                         max_new_tokens=max_new_tokens, eos_token_id=end, pad_token_id=end, **options)
    return out[0, ids.shape[1]:].tolist()


def check_book(text):
    value = json.loads(text)
    assert list(value) == SCHEMA["required"], value.keys()
    assert isinstance(value["title"], str) and 1 <= len(value["title"]) <= 40
    assert isinstance(value["author"], str) and 1 <= len(value["author"]) <= 30
    assert type(value["year"]) is int and 1450 <= value["year"] <= 2025
    datetime.date.fromisoformat(value["first_published"])
    assert 1 <= len(value["genres"]) <= 3 and set(value["genres"]) <= set(SCHEMA["properties"]["genres"]["items"]["enum"])
    assert type(value["in_print"]) is bool


def check_arithmetic(text):
    """Python's own parser reads the expression; only numbers and the four operators appear."""
    allowed = (ast.Expression, ast.BinOp, ast.Constant, ast.Add, ast.Sub, ast.Mult, ast.Div)
    tree = ast.parse(text, mode="eval")
    assert all(isinstance(node, allowed) for node in ast.walk(tree)), text
    assert text == text.strip() and "  " not in text, text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10, help="sampled generations per grammar (besides greedy)")
    parser.add_argument("--threads", type=int, default=4, help="torch's threads")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    started = time.perf_counter()
    name, tokenizer, model = load_model()
    print(f"model {name}: loaded in {time.perf_counter() - started:.1f} s")
    end = tokenizer.eos_token_id

    started = time.perf_counter()
    table = vocab_from_tokenizer(tokenizer)
    vocab = Vocab.from_id_to_bytes(table)
    print(f"vocabulary: {len(vocab):,} tokens in {time.perf_counter() - started:.2f} s; "
          f"end token {end} {tokenizer.convert_ids_to_tokens(end)!r}")

    jobs = [("JSON Schema", Grammar.from_json_schema(SCHEMA), SCHEMA_PROMPT, check_book, 200),
            ("Lark", Grammar.from_lark(ARITHMETIC), ARITHMETIC_PROMPT, check_arithmetic, 48)]
    valid = ended = total = 0
    step_s = tokens = 0
    quenlor_ns, bias_ns = [], []
    for label, grammar, prompt, check, max_new_tokens in jobs:
        started = time.perf_counter()
        constraint = grammar.compile(vocab, end_tokens=[end])
        print(f"\n{label}: compiled in {1000 * (time.perf_counter() - started):.0f} ms")
        for n in range(1 + args.samples):
            started = time.perf_counter()
            processor = QuenlorLogitsProcessor(constraint, [end])
            ids = generate(model, tokenizer, processor, prompt, end, sample=n > 0, max_new_tokens=max_new_tokens)
            step_s += time.perf_counter() - started
            tokens += len(ids)
            quenlor_ns += processor.quenlor_ns
            bias_ns += processor.bias_ns
            total += 1
            text = b"".join(table[t] for t in ids if t != end).decode("utf-8", "replace")
            verdict = "cut at max_new_tokens"
            if ids[-1] == end:
                ended += 1
                try:
                    check(text)
                    valid += 1
                    verdict = "valid"
                except (AssertionError, ValueError, SyntaxError) as error:
                    verdict = f"INVALID ({error})"
            print(f"  {'greedy ' if n == 0 else 'sampled'}, {len(ids)} tokens, {verdict}: {text}")

    step_us = 1e6 * step_s / tokens
    q_us = sum(quenlor_ns) / len(quenlor_ns) / 1000
    print(f"\n{valid} of {ended} ended outputs valid ({total} generations, {total - ended} cut at max_new_tokens)")
    print(f"model step {step_us / 1000:.1f} ms per token (generate's time over its tokens)")
    print(f"quenlor mask + commit per token: mean {q_us:.0f} us ({100 * q_us / step_us:.2f} % of the step), "
          f"median {median(quenlor_ns) / 1000:.0f} us")
    print(f"mask words to logits bias per token: mean {sum(bias_ns) / len(bias_ns) / 1000:.0f} us, "
          f"median {median(bias_ns) / 1000:.0f} us")
    if valid != ended:
        raise SystemExit("an ended output was not valid")


if __name__ == "__main__":
    main()
