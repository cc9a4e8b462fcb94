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

from quenlor import Grammar, Vocab
from reference import tokens_allowed_by_commit

EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "transformers_generate.py"


@pytest.fixture(scope="module")
def example():
    """The example as a module. torch and transformers are imported only in the worker that runs these tests:
    they take 220 MB and seconds to import."""
    spec = importlib.util.spec_from_file_location("transformers_generate", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _unreachable(error):
    """Whether an exception chain holds a network failure rather than an answer from the hub."""
    while error is not None:
        if isinstance(error, (ConnectionError, TimeoutError, socket.gaierror)) or any(
                c.__name__ == "TransportError" for c in type(error).__mro__):
            return True
        error = error.__cause__ or error.__context__
    return False


def _first_served(names, load):
    """load(name) for the first of the models the hub serves; a skip only when the hub is unreachable."""
    failures = []
    for name in names:
        try:
            return load(name)
        except OSError as error:
            failures.append(error)
    if all(_unreachable(e) for e in failures):
        pytest.skip(f"the Hugging Face hub cannot be reached: {failures[-1]}")
    raise failures[-1]


@pytest.fixture(scope="module")
def tokenizer(example):
    return _first_served(example.MODELS, example.AutoTokenizer.from_pretrained)


def test_tokenizer_bytes_round_trip(example, tokenizer):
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


class CheckedProcessor:
    """Runs the example's processor and checks each step of each row: the chosen token was allowed by the last
    mask, the logits kept are the mask's tokens, and on a sample of 50 tokens the mask says what committing each
    does."""

    def __init__(self, processor, end, rng):
        self.processor, self.end, self.rng, self.allowed = processor, end, rng, {}

    def __call__(self, input_ids, scores):
        for row, allowed in self.allowed.items():
            assert allowed[int(input_ids[row, -1])], (row, int(input_ids[row, -1]))
        out = self.processor(input_ids, scores)
        self.allowed = {}
        words = np.zeros(self.processor.constraint.mask_len(), np.int32)
        for row, state in enumerate(self.processor.states):
            if self.processor.done[row]:
                assert out[row].equal(scores[row])
                continue
            state.fill_mask(words)
            allowed = np.unpackbits(words.view(np.uint8), bitorder="little")[:scores.shape[-1]] == 1
            assert np.array_equal(out[row].isfinite().numpy(), allowed)
            ids, others = np.flatnonzero(allowed).tolist(), np.flatnonzero(~allowed).tolist()
            n = min(25, len(ids))
            checked = set(self.rng.sample(ids, n) + self.rng.sample(others, 50 - n)) | {self.end}
            assert {t for t in checked if allowed[t]} == tokens_allowed_by_commit(state, checked - {self.end}, [self.end])
            self.allowed[row] = allowed
        return out


@pytest.fixture
def one_thread_torch(example):
    # The suite's other workers already fill the cores; torch's threads would
    # wait on each other.
    threads = example.torch.get_num_threads()
    example.torch.set_num_threads(1)
    yield example.torch
    example.torch.set_num_threads(threads)


def test_constrained_generations_end_valid(example, tokenizer, one_thread_torch):
    """A greedy JSON Schema generation, and three sampled rows of a Lark grammar in one batch."""
    torch = one_thread_torch
    torch.manual_seed(0)
    model = _first_served(example.MODELS, example.AutoModelForCausalLM.from_pretrained)
    table = example.vocab_from_tokenizer(tokenizer)
    vocab = Vocab.from_id_to_bytes(table)
    end = tokenizer.eos_token_id
    rng = random.Random(11)

    constraint = Grammar.from_json_schema(SCHEMA).compile(vocab, end_tokens=[end])
    checked = CheckedProcessor(example.QuenlorLogitsProcessor(constraint, [end]), end, rng)
    out = example.generate(model, tokenizer, checked, "Give a person's name and age as JSON.", end, sample=False,
                           max_new_tokens=64)
    assert out[-1] == end and checked.allowed[0][end] and checked.processor.states[0].is_accepting(), out
    check_person(b"".join(table[t] for t in out[:-1]).decode())

    processor = example.QuenlorLogitsProcessor(Grammar.from_lark(SUM).compile(vocab, end_tokens=[end]), [end])
    ids = example.prompt_ids(tokenizer, "Write a sum of small numbers.")
    rows = model.generate(ids, attention_mask=torch.ones_like(ids),
                          logits_processor=example.LogitsProcessorList([CheckedProcessor(processor, end, rng)]),
                          do_sample=True, temperature=0.8, num_return_sequences=3, max_new_tokens=64,
                          eos_token_id=end, pad_token_id=end)[:, ids.shape[1]:].tolist()
    for row, state in zip(rows, processor.states):
        assert end in row and state.is_accepting(), row
        check_sum(b"".join(table[t] for t in row[:row.index(end)]).decode())


def test_example_runs(tokenizer):
    """The example's own run, greedy only: both outputs end and are valid."""
    done = subprocess.run([sys.executable, str(EXAMPLE), "--samples", "0", "--threads", "1"], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 of 2 ended outputs valid (2 generations, 0 cut" in done.stdout, done.stdout
