"""Reading a vocabulary from llama-cpp-python, with a real model file and with
stand-ins for the answers a real model cannot give."""

import importlib.util
import pathlib
import types

import pytest

import quenlor

gguf = pytest.importorskip("gguf")
llama_cpp = pytest.importorskip("llama_cpp")

# The example's writer: the tests read the same kind of file it shows.
_EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "llama_cpp_vocab.py"
_spec = importlib.util.spec_from_file_location("llama_cpp_vocab_example", _EXAMPLE)
_example = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_example)
write_vocab_gguf = _example.write_vocab_gguf

# id: (text, type); 2 ends generation, 3 is a control token, 4 renders empty,
# 7 is unused.
TOKENS = [
    ("a", gguf.TokenType.NORMAL),
    ("b", gguf.TokenType.NORMAL),
    ("</s>", gguf.TokenType.CONTROL),
    ("<ctl>", gguf.TokenType.CONTROL),
    ("<unk>", gguf.TokenType.UNKNOWN),
    ("\u2581hi", gguf.TokenType.NORMAL),
    ("<0x41>", gguf.TokenType.BYTE),
    ("<unused0>", gguf.TokenType.UNUSED),
]


@pytest.fixture(scope="module")
def llm(tmp_path_factory):
    path = tmp_path_factory.mktemp("gguf") / "vocab.gguf"
    write_vocab_gguf(path, TOKENS)
    return llama_cpp.Llama(str(path), vocab_only=True, verbose=False)


def test_real_model_vocabulary(llm):
    vocab = quenlor.Vocab.from_llama_cpp(llm)
    assert vocab.llama_cpp_end_token_ids == [2]
    assert len(vocab) == 4  # a, b, " hi", "A"
    for exact_only in (2, 3, 4, 7):
        assert vocab.token(exact_only).id == exact_only
    assert vocab.tokens([6, 5, 0, 1]).ids == [0, 1, 5, 6]


class FakeLlama:
    """A model of two tokens whose size probe and fill are scripted."""

    def __init__(self, probe, written, raw=None):
        self.model = object()
        self._probe, self._written, self._raw = probe, written, raw

    def n_vocab(self):
        return 2


@pytest.fixture
def fake_llama_cpp(monkeypatch):
    def install(llm):
        def token_to_piece(vocab, token, buffer, length, lstrip, special):
            return llm._probe if buffer is None else llm._written

        fake = types.SimpleNamespace(
            llama_model_get_vocab=lambda model: "vocab",
            LLAMA_TOKEN_ATTR_CONTROL=8,
            LLAMA_TOKEN_ATTR_UNUSED=2,
            llama_vocab_is_eog=lambda vocab, token: token == 0,
            llama_vocab_get_attr=lambda vocab, token: 4,
            llama_token_to_piece=token_to_piece,
        )
        monkeypatch.setitem(__import__("sys").modules, "llama_cpp", fake)
        if llm._raw is not None:
            fake_ctypes = types.SimpleNamespace(
                create_string_buffer=lambda size: types.SimpleNamespace(raw=llm._raw(size))
            )
            monkeypatch.setitem(__import__("sys").modules, "ctypes", fake_ctypes)
        return llm

    return install


@pytest.mark.parametrize(
    "probe, written, raw, exc, text",
    [
        (-5, 6, None, ValueError, "llama_token_to_piece returned invalid length 6 for token 1"),
        (-5, -1, None, ValueError, "llama_token_to_piece returned invalid length -1 for token 1"),
        (-(2**63), 0, None, ValueError, "llama_token_to_piece returned an invalid size for token 1"),
        (-4, 4, lambda size: b"ab", ValueError, "llama.cpp wrote 4 bytes for token 1 into a 2-byte buffer"),
        (-4, 4, lambda size: "abcd", TypeError, None),
        (2**64, 0, None, OverflowError, None),
    ],
)
def test_scripted_piece_errors(fake_llama_cpp, probe, written, raw, exc, text):
    llm = fake_llama_cpp(FakeLlama(probe, written, raw))
    with pytest.raises(exc) as info:
        quenlor.Vocab.from_llama_cpp(llm)
    if text is not None:
        assert str(info.value) == text


def test_scripted_written_zero_is_exact_only(fake_llama_cpp):
    llm = fake_llama_cpp(FakeLlama(-3, 0))
    vocab = quenlor.Vocab.from_llama_cpp(llm)
    assert len(vocab) == 0
    assert vocab.llama_cpp_end_token_ids == [0]
    assert vocab.token(1).id == 1


def test_missing_attribute_propagates(fake_llama_cpp):
    llm = fake_llama_cpp(FakeLlama(-1, 1))
    del llm.model
    with pytest.raises(AttributeError):
        quenlor.Vocab.from_llama_cpp(llm)
