"""Vocab construction, exact tokens and their errors, and compiles that share one vocabulary's preparation."""

import concurrent.futures
import random

import pytest

import quenlor


def test_from_id_to_bytes_and_lengths(small_vocab):
    assert len(small_vocab) == 4
    assert small_vocab.llama_cpp_end_token_ids == []
    empty = quenlor.Vocab.from_dict({})
    assert len(empty) == 0
    assert empty.llama_cpp_end_token_ids == []


def test_from_dict_last_key_of_an_id_wins():
    vocab = quenlor.Vocab.from_dict({b"x": 3, b"y": 3, b"z": 4})
    assert len(vocab) == 2
    assert vocab.token(3).id == 3


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: quenlor.Vocab.from_dict({"a": 1}), ValueError, "vocab keys must be Python bytes"),
        (lambda: quenlor.Vocab.from_dict({1: 1}), ValueError, "vocab keys must be Python bytes"),
        (lambda: quenlor.Vocab.from_id_to_bytes({1: "a"}), ValueError, "vocab values must be Python bytes"),
        (lambda: quenlor.Vocab.from_dict([(b"a", 1)]), TypeError, "argument 'token_to_id': "),
        (lambda: quenlor.Vocab.from_id_to_bytes(None), TypeError, "argument 'id_to_bytes': "),
        (lambda: quenlor.Vocab.from_id_to_bytes({-1: b"a"}), OverflowError, None),
        (lambda: quenlor.Vocab.from_id_to_bytes({2**32: b"a"}), OverflowError, None),
        (lambda: quenlor.Vocab.from_dict({b"a": -1}), OverflowError, None),
        (lambda: quenlor.Vocab.from_dict({b"a": 1.5}), TypeError, None),
    ],
)
def test_construction_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is None:
        assert not str(info.value).startswith("argument")
    elif text.endswith(": "):
        assert str(info.value).startswith(text)
    else:
        assert str(info.value) == text


def test_exact_tokens_resolve_and_sort(small_vocab):
    token = small_vocab.token(2)
    assert isinstance(token, quenlor.ExactToken)
    assert token.id == 2
    tokens = small_vocab.tokens([5, 0, 1])
    assert isinstance(tokens, quenlor.ExactTokens)
    assert tokens.ids == [0, 1, 5]
    ids = tokens.ids
    ids.append(99)
    assert tokens.ids == [0, 1, 5]  # a fresh list each time
    assert small_vocab.tokens(range(2)).ids == [0, 1]
    assert small_vocab.tokens((1,)).ids == [1]


def test_exact_tokens_outlive_their_vocab():
    vocab = quenlor.Vocab.from_dict({b"a": 0})
    token = vocab.token(0)
    del vocab
    assert token.id == 0


@pytest.mark.parametrize(
    "ids, exc, text",
    [
        ([], ValueError, "exact-token binding must contain at least one token ID"),
        ([5, 3, 5], ValueError, "exact-token binding contains duplicate token ID 5"),
        ([9, 7], ValueError, "token ID 7 is not present in this vocabulary"),
        ([9, 9], ValueError, "exact-token binding contains duplicate token ID 9"),
        ("ab", TypeError, "argument 'ids': "),
        (5, TypeError, "argument 'ids': "),
        ([0, -1], OverflowError, None),
        ([0, 1.0], TypeError, "argument 'ids': "),
    ],
)
def test_tokens_errors(small_vocab, ids, exc, text):
    with pytest.raises(exc) as info:
        small_vocab.tokens(ids)
    if text is None:
        assert not str(info.value).startswith("argument")
    elif text.endswith(": "):
        assert str(info.value).startswith(text)
    else:
        assert str(info.value) == text


@pytest.mark.parametrize(
    "token_id, exc, text",
    [
        (3, ValueError, "token ID 3 is not present in this vocabulary"),
        (-1, OverflowError, None),
        (2**32, OverflowError, None),
        (3.0, TypeError, "argument 'id': "),
        (None, TypeError, "argument 'id': "),
    ],
)
def test_token_errors(small_vocab, token_id, exc, text):
    with pytest.raises(exc) as info:
        small_vocab.token(token_id)
    if text is None:
        assert not str(info.value).startswith("argument")
    elif text.endswith(": "):
        assert str(info.value).startswith(text)
    else:
        assert str(info.value) == text


def test_token_accepts_any_integer_index(small_vocab):
    import numpy as np

    assert small_vocab.token(np.uint8(5)).id == 5
    assert small_vocab.token(True).id == 1


def test_mutating_dict_during_conversion_is_refused():
    # Python's own error for a dict resized while it is read, from both readers.
    table = {}

    class Sneaky:
        def __index__(self):
            table[b"late"] = 9
            return 1

    table[b"a"] = Sneaky()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        quenlor.Vocab.from_dict(table)

    ids = {}

    class SneakyId:
        def __index__(self):
            ids[7] = b"x"
            return 1

    ids[SneakyId()] = b"a"
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        quenlor.Vocab.from_id_to_bytes(ids)


def _large_tokens(seed):
    # Enough tokens that the preparation sorts and builds in parallel; shared
    # spellings, empty and zero-byte tokens and bytes above 0x7f among them.
    rng = random.Random(seed)
    alphabet = [b"a", b"b", b" ", b'"', b"\\", b"\x00", b"\xff", b"{", b"}", b":", b"1", b"\n"]
    return {i: b"".join(rng.choice(alphabet) for _ in range(rng.randrange(9))) for i in range(0, 24000, 2)}


def test_threads_compiling_with_one_fresh_vocab_match_a_lone_compile():
    schema = '{"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}}'
    roads = [quenlor.Optimization.AUTO, quenlor.Optimization.FAST_BUILD]

    def result(vocab, road):
        constraint = quenlor.Grammar.from_json_schema(schema).compile(vocab, optimization=road)
        return constraint.save(), constraint.start().mask().tobytes()

    for seed in range(3):
        tokens = _large_tokens(seed)
        alone = [result(quenlor.Vocab.from_id_to_bytes(tokens), road) for road in roads]
        shared = quenlor.Vocab.from_id_to_bytes(tokens)
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            together = list(pool.map(lambda k: result(shared, roads[k % 2]), range(12)))
        assert together == [alone[k % 2] for k in range(12)], seed
