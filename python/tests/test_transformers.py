"""A real model from the hub through transformers, the way
examples/transformers_generate.py runs it: the tokenizer's bytes, masks at
every step of two generations against trial commits, and outputs that end
valid."""

import ast
import importlib.util
import json
import pathlib
import random
import socket
import subprocess
import sys

import numpy as np
import pytest
import torch
from transformers import AutoModelForCausalLM, AutoTokenizer, LogitsProcessorList

from quenlor import Grammar, Vocab
from reference import tokens_allowed_by_commit

_spec = importlib.util.spec_from_file_location(
    "transformers_generate", pathlib.Path(__file__).resolve().parents[2] / "examples" / "transformers_generate.py")
example = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(example)


def _unreachable(error):
    """Whether an exception chain holds a network failure rather than an answer from the hub."""
    while error is not None:
        if isinstance(error, (ConnectionError, TimeoutError, socket.gaierror)) or any(
                c.__name__ == "TransportError" for c in type(error).__mro__):
            return True
        error = error.__cause__ or error.__context__
    return False


def _first_served(load):
    """load(name) for the first of the example's models the hub serves; a skip only when the hub is unreachable."""
    failures = []
    for name in example.MODELS:
        try:
            return load(name)
        except OSError as error:
            failures.append(error)
    if all(_unreachable(e) for e in failures):
        pytest.skip(f"the Hugging Face hub cannot be reached: {failures[-1]}")
    raise failures[-1]


@pytest.fixture(scope="module")
def tokenizer():
    return _first_served(AutoTokenizer.from_pretrained)


def test_tokenizer_bytes_round_trip(tokenizer):
    """Encoding a text and joining its tokens' bytes gives the text's UTF-8 bytes exactly."""
    table = example.vocab_from_tokenizer(tokenizer)
    assert tokenizer.eos_token_id not in table and len(table) + len(tokenizer.added_tokens_decoder) == len(tokenizer)
    pieces = ["hello", " world", "  two spaces", "\n", "\t\t", "\r\n", "1234567", "3.14", '{"k": [1, 2]}', "é",
              "naïve café", "中文字符", "日本語", "한국어", "😀", "👩‍👩‍👧", "e\u0301", "العربية", "Ġ", "ĊĠ", "\x00\x01",
              "\u00a0", "\ufeff", "<|not special|>", "    def f(x):\n        return x", "~!@#$%^&*()_+"]
    rng = random.Random(5)
    texts = pieces + ["".join(rng.choice(pieces) for _ in range(rng.randrange(1, 8))) for _ in range(200 - len(pieces))]
    for text in texts:
        ids = tokenizer.encode(text, add_special_tokens=False)
        assert b"".join(table[i] for i in ids) == text.encode(), (text, ids)


SCHEMA = {"type": "object",
          "properties": {"name": {"type": "string", "minLength": 1, "maxLength": 12},
                         "age": {"type": "integer", "minimum": 0, "maximum": 120}},
          "required": ["name", "age"], "additionalProperties": False}
# Bounded, so that every generation ends within max_new_tokens.
SUM = """
start: term (" + " term)~0..3
term: NUMBER | "(" NUMBER " * " NUMBER ")"
NUMBER: /[0-9]{1,3}/
"""


def check_person(text):
    value = json.loads(text)
    assert list(value) == ["name", "age"] and 1 <= len(value["name"]) <= 12 and value["age"] in range(121), value


def check_sum(text):
    assert all(isinstance(n, (ast.Expression, ast.BinOp, ast.Constant, ast.Add, ast.Mult))
               for n in ast.walk(ast.parse(text, mode="eval"))), text


class CheckedProcessor(example.QuenlorLogitsProcessor):
    """The example's processor, checked at each step of each row: the chosen token was allowed by the last mask,
    the logits kept are the mask's tokens, and on a sample of 50 tokens the mask says what committing each does."""

    def __init__(self, constraint, end, rng):
        super().__init__(constraint, [end])
        self.end, self.rng, self.allowed = end, rng, {}

    def __call__(self, input_ids, scores):
        for row, allowed in self.allowed.items():
            assert allowed[int(input_ids[row, -1])], (row, int(input_ids[row, -1]))
        out = super().__call__(input_ids, scores)
        self.allowed = {}
        for row, state in enumerate(self.states):
            if self.done[row]:
                assert torch.equal(out[row], scores[row])
                continue
            state.fill_mask(self.words.numpy())
            allowed = np.unpackbits(self.words.numpy().view(np.uint8), bitorder="little")[:scores.shape[-1]] == 1
            assert np.array_equal(torch.isfinite(out[row]).numpy(), allowed)
            ids, others = np.flatnonzero(allowed).tolist(), np.flatnonzero(~allowed).tolist()
            n = min(25, len(ids))
            checked = set(self.rng.sample(ids, n) + self.rng.sample(others, 50 - n)) | {self.end}
            assert {t for t in checked if allowed[t]} == tokens_allowed_by_commit(state, checked - {self.end}, [self.end])
            self.allowed[row] = allowed
        return out


@pytest.fixture
def one_thread():
    # The suite's other workers already fill the cores; torch's threads would
    # wait on each other.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def test_constrained_generations_end_valid(tokenizer, one_thread):
    """A greedy JSON Schema generation, and three sampled rows of a Lark grammar in one batch."""
    torch.manual_seed(0)
    model = _first_served(AutoModelForCausalLM.from_pretrained)
    table = example.vocab_from_tokenizer(tokenizer)
    vocab = Vocab.from_id_to_bytes(table)
    end = tokenizer.eos_token_id
    rng = random.Random(11)

    processor = CheckedProcessor(Grammar.from_json_schema(SCHEMA).compile(vocab, end_tokens=[end]), end, rng)
    out = example.generate(model, tokenizer, processor, "Give a person's name and age as JSON.", end, sample=False,
                           max_new_tokens=64)
    assert out[-1] == end and processor.allowed[0][end] and processor.states[0].is_accepting(), out
    check_person(b"".join(table[t] for t in out[:-1]).decode())

    processor = CheckedProcessor(Grammar.from_lark(SUM).compile(vocab, end_tokens=[end]), end, rng)
    ids = example.prompt_ids(tokenizer, "Write a sum of small numbers.")
    rows = model.generate(ids, attention_mask=torch.ones_like(ids), logits_processor=LogitsProcessorList([processor]),
                          do_sample=True, temperature=0.8, num_return_sequences=3, max_new_tokens=64,
                          eos_token_id=end, pad_token_id=end)[:, ids.shape[1]:].tolist()
    for row, state in zip(rows, processor.states):
        assert end in row and state.is_accepting(), row
        check_sum(b"".join(table[t] for t in row[:row.index(end)]).decode())


def test_example_runs(tokenizer):
    """The example's own run, greedy only: both outputs end and are valid."""
    done = subprocess.run([sys.executable, _spec.origin, "--samples", "0", "--threads", "1"], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 of 2 ended outputs valid (2 generations, 0 cut" in done.stdout, done.stdout
