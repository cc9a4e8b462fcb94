"""Large grammars and out-of-range token ids: an answer or a clean refusal.

Each compile runs in a child interpreter under an address-space limit, so a
blow-up fails its case at once instead of taking the machine's memory.
"""

import json
import os
import resource
import subprocess
import sys

import pytest

from quenlor import Grammar, Optimization, Vocab, VocabPartition

ROADS = ["FAST_BUILD", "AUTO", "FAST_RUNTIME", "BALANCED"]
ADDRESS_SPACE = 3 << 30

CHILD = r"""
import json, sys
from quenlor import Grammar, Optimization, Vocab
case, road = sys.argv[1], sys.argv[2]
v = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
if case == "literal_lark":
    grammar, text = Grammar.from_lark('start: "' + "a" * 10000 + '"'), b"a" * 10000
elif case == "literal_ebnf":
    grammar, text = Grammar.from_ebnf('root ::= "' + "a" * 10000 + '"'), b"a" * 10000
else:
    n = 10000
    rules = ['start: "a" r1 | "b"'] + [f'r{i}: "a" r{i + 1} | "b"' for i in range(1, n - 1)] + [f'r{n - 1}: "b"']
    grammar, text = Grammar.from_lark("\n".join(rules)), b"a" * (n - 1) + b"b"
try:
    state = grammar.compile(v, optimization=getattr(Optimization, road)).start()
except Exception as e:
    print(json.dumps({"error": [type(e).__name__, str(e)]}))
    sys.exit(0)
masks = {}
for i, byte in enumerate(text):
    if i in (0, 1, 5000, len(text) - 1):
        masks[i] = [t for t, on in enumerate(state.mask()) if on]
    state.commit_token(byte)
print(json.dumps({"masks": masks, "accepting": state.is_accepting()}))
"""


def run_child(*args):
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))  # noqa: E731
    result = subprocess.run([sys.executable, "-c", CHILD, *args], capture_output=True, text=True, preexec_fn=limit)
    assert result.returncode == 0, result.stderr[-2000:]
    return json.loads(result.stdout)


@pytest.mark.parametrize(
    "case,road",
    [(case, road) for case in ("literal_lark", "literal_ebnf", "chain") for road in ROADS[1:]],
)
def test_large_grammars_give_fast_build_masks(case, road):
    reference = run_child(case, "FAST_BUILD")
    assert reference["accepting"]
    assert run_child(case, road) == reference


VOCAB = {i: bytes([i]) for i in range(256)}
LIMIT = "Compilation error: resource limit exceeded: {} {} exceeds QUENLOR_VOCAB_MAX_TOKEN_ID=16777215"
SPECIAL = "Grammar parse error: special token ID {} exceeds QUENLOR_VOCAB_MAX_TOKEN_ID=16777215"

BAD_IDS = [
    # (vocabulary, end tokens, grammar, roads, exception, message fragment)
    ({**VOCAB, 2**24: b"a"}, [], 'start: "a"', ROADS, ValueError, LIMIT.format("vocabulary token ID", 2**24)),
    ({**VOCAB, 2**32 - 1: b"a"}, [], 'start: "a"', ROADS, ValueError,
     LIMIT.format("vocabulary token ID", 2**32 - 1)),
    # Several ids past the limit: the largest is named.
    ({**VOCAB, 2**24: b"a", 2**25: b"b"}, [], 'start: "a"', ROADS, ValueError,
     LIMIT.format("vocabulary token ID", 2**25)),
    (VOCAB, [2**24], 'start: "a"', ROADS, ValueError, LIMIT.format("end-token ID", 2**24)),
    (VOCAB, [2**31], 'start: "a"', ROADS, ValueError, LIMIT.format("end-token ID", 2**31)),
    (VOCAB, [7, 2**32 - 1], 'start: "a"', ROADS, ValueError, LIMIT.format("end-token ID", 2**32 - 1)),
    (VOCAB, [], 'start: "a" @token(4294967294)', ROADS, ValueError, SPECIAL.format(4294967294)),
    (VOCAB, [], "start: @token(16777216)", ROADS, ValueError, SPECIAL.format(16777216)),
    # Within the limit: the dynamic roads take it, the static engine's masks
    # address at most 65,536 words.
    ({**VOCAB, 2**21: b"a"}, [], 'start: "a"', ["AUTO", "FAST_RUNTIME"], ValueError,
     "vocabulary token ID 2097152 exceeds the static engine's largest token ID 2097151"),
]

BAD_ID_CHILD = r"""
import sys
from quenlor import Grammar, Optimization, Vocab
vocab, end, source, road = eval(sys.argv[1])
try:
    Grammar.from_lark(source).compile(Vocab.from_id_to_bytes(vocab), end_tokens=end,
                                      optimization=getattr(Optimization, road))
    print("compiled")
except Exception as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("vocab,end,source,roads,exception,fragment", BAD_IDS)
def test_out_of_range_token_ids_are_refused(vocab, end, source, roads, exception, fragment):
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))  # noqa: E731
    for road in roads:
        args = repr((vocab, end, source, road))
        result = subprocess.run([sys.executable, "-c", BAD_ID_CHILD, args], capture_output=True, text=True,
                                preexec_fn=limit)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout.startswith(exception.__name__ + " "), (road, result.stdout)
        assert fragment in result.stdout, (road, result.stdout)


def test_the_token_id_limit_is_read_at_each_compile(monkeypatch):
    vocab = Vocab.from_id_to_bytes({**VOCAB, 300: b"a"})
    monkeypatch.setenv("QUENLOR_VOCAB_MAX_TOKEN_ID", "299")
    for road in ROADS:
        with pytest.raises(ValueError, match="vocabulary token ID 300 exceeds QUENLOR_VOCAB_MAX_TOKEN_ID=299"):
            Grammar.from_lark('start: "a"').compile(vocab, optimization=getattr(Optimization, road))
    with pytest.raises(ValueError, match="vocabulary token ID 300 exceeds QUENLOR_VOCAB_MAX_TOKEN_ID=299"):
        VocabPartition.from_lark('start: "a"', vocab)
    monkeypatch.setenv("QUENLOR_VOCAB_MAX_TOKEN_ID", "300")
    state = Grammar.from_lark('start: "a"').compile(vocab).start()
    assert [t for t, on in enumerate(state.mask()) if on] == [97, 300]


ENUM_CHILD = r"""
import json, re, sys
from quenlor import Grammar, Optimization, Vocab
shape, n, road = sys.argv[1], int(sys.argv[2]), sys.argv[3]
words = [f"a{i}" for i in range(n)]
if shape == "choice":
    grammar = Grammar.from_ebnf("root ::= " + " | ".join(f'"{w}"' for w in words))
    literals = {w.encode() for w in words}
else:
    grammar = Grammar.from_json_schema(json.dumps({"enum": words}))
    literals = {f'"{w}"'.encode() for w in words}
pieces = [b'"', b"a", *(str(d).encode() for d in range(10)), b"a1", b"99", b"123", b'9"', b"a99999", b"0a"]
end = len(pieces)
vocab = Vocab.from_id_to_bytes(dict(enumerate(pieces)))
prefixes = {lit[:k] for lit in literals for k in range(len(lit) + 1)}
constraint = grammar.compile(vocab, end_tokens=[end], optimization=getattr(Optimization, road))
q = b'"' if shape == "enum" else b""
wrong = []
last = str(n - 1).encode()
for body in [b"", b"a", b"a1", b"a12", b"a" + last[:-1], b"a" + last, b"a" + last[:1] * (len(last) - 1)]:
    prefix = q + body
    if prefix not in prefixes:
        continue
    state = constraint.start()
    state.commit_bytes(prefix)
    got = [t for t, on in enumerate(state.mask(end + 1)) if on]
    want = [t for t, p in enumerate(pieces) if prefix + p in prefixes] + ([end] if prefix in literals else [])
    if got != want:
        wrong.append([prefix.decode(), got, want])
# This process's own peak (ru_maxrss would keep the parent's across exec).
peak_kib = int(re.search(r"VmHWM:\s*(\d+) kB", open("/proc/self/status").read()).group(1))
print(json.dumps({"wrong": wrong, "peak_kib": peak_kib}))
"""


@pytest.mark.parametrize("shape,n,road", [
    *((shape, n, road) for shape, n in (("choice", 10000), ("choice", 30000), ("choice", 100000), ("enum", 100000))
      for road in ROADS),
])
def test_large_enumerations_compile_with_their_masks(shape, n, road):
    """Masks after a sample of prefixes against the set of the literals' prefixes, within a gibibyte."""
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))  # noqa: E731
    result = subprocess.run([sys.executable, "-c", ENUM_CHILD, shape, str(n), road], capture_output=True, text=True,
                            preexec_fn=limit)
    assert result.returncode == 0, result.stderr[-2000:]
    outcome = json.loads(result.stdout)
    assert outcome["wrong"] == []
    assert outcome["peak_kib"] < 1 << 20, outcome["peak_kib"]


FOLD_CHILD = r"""
import json, sys
from quenlor import Grammar, Optimization, Vocab
source, road, pieces, prefixes = json.loads(sys.stdin.read())
pieces = [p.encode() for p in pieces]
end = len(pieces)
constraint = Grammar.from_ebnf(source).compile(Vocab.from_id_to_bytes(dict(enumerate(pieces + [b"<end>"]))),
                                               end_tokens=[end], optimization=getattr(Optimization, road))
masks = []
for prefix in prefixes:
    state = constraint.start()
    state.commit_bytes(prefix.encode())
    masks.append([t for t, on in enumerate(state.mask()) if on])
print(json.dumps(masks))
"""

# Literal chains (each a prefix of the next, "a1" of "a10" of "a100"), a
# literal that also stands alone elsewhere, the same choice twice, and a
# choice nested in a sequence: folded, a shorter literal must still end
# where a longer one could go on.
FOLD_WORDS = [f"a{i}" for i in range(120)] + ["a1000", "b", "ba", "bab"]
FOLD_CHOICE = "(" + " | ".join(f'"{w}"' for w in FOLD_WORDS) + ")"
FOLD_CASES = {
    "rule_level": ("root ::= " + " | ".join(f'"{w}"' for w in FOLD_WORDS) + ' | "a1" "00" | "x" tail\n'
                   "tail ::= " + " | ".join(f'"{w}"' for w in FOLD_WORDS),
                   lambda w: {x for x in w} | {"a100"} | {"x" + x for x in w}),
    "nested_twice": (f'root ::= {FOLD_CHOICE} "0" | {FOLD_CHOICE} {FOLD_CHOICE}',
                     lambda w: {x + "0" for x in w} | {x + y for x in w for y in w}),
}


@pytest.mark.parametrize("name", list(FOLD_CASES))
@pytest.mark.parametrize("road", ROADS)
def test_folded_literal_choices_keep_the_language(name, road):
    """Masks with the literals folded and with a terminal each, against the finite language."""
    source, language = FOLD_CASES[name]
    words = language(FOLD_WORDS)
    prefixes_of = {w[:k] for w in words for k in range(len(w) + 1)}
    pieces = ["a", "b", "x", "0", "1", "9", "a1", "a10", "10", "00", "0a", "a1a1", "ba", "1b", "000"]
    probes = ["", "a", "a1", "a10", "a100", "a1000", "a99", "b", "ba", "bab", "a1a", "a10a1", "a100a10", "x",
              "xa1", "xa10", "babab", "a99a"]
    probes = [p for p in probes if p in prefixes_of]
    want = [[t for t, piece in enumerate(pieces) if p + piece in prefixes_of] + ([len(pieces)] if p in words else [])
            for p in probes]
    for fold_min in ("2", "0"):
        env = dict(os.environ, QUENLOR_LITERAL_CHOICE_FOLD_MIN=fold_min)
        result = subprocess.run([sys.executable, "-c", FOLD_CHILD], input=json.dumps([source, road, pieces, probes]),
                                env=env, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr[-2000:]
        assert json.loads(result.stdout) == want, fold_min


RELEASE_CHILD = r"""
import ctypes, gc, json, sys
from quenlor import Grammar, Optimization, Vocab, _internal
# The profiling tool reads the LR table, which only FAST_BUILD keeps.
plain = sys.argv[1] == "plain"
commit = (lambda state, token: state.commit_token(token)) if plain else _internal.commit_token_profiled
road = Optimization.AUTO if plain else Optimization.FAST_BUILD
class Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                                               "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = Info
def in_use():
    gc.collect()
    _internal.clear_weight_caches()
    _internal.collect_allocator(True)
    # A dropped constraint may still be on the background thread's queue.
    _internal.wait_for_pending_frees()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd
source = ('start: "b" start KW | "b" ID "b" | BIG "b"\nr1: r1 r1 BIG | "x" | (ID | start start "a")?\n'
          'ID: /(?:[ab]){1,}/\nKW: "ab"\nBIG: /[ab]{1,300}/')
vocab = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"x", 3: b"(", 4: b")", 5: b" ", 6: b"abx", 7: b"a ", 8: b"(a",
                                9: b"ba", 10: b"xa", 11: b"bx", 12: b" a", 13: b"ba(b", 40: b"@"})
before = in_use()
constraint = Grammar.from_lark(source).compile(vocab, end_tokens=[0], optimization=road)
state = constraint.start()
for n in range(3000):
    commit(state, 1)
    if n % 100 == 0:
        state.mask()
during = in_use()
del state, constraint
print(json.dumps([before, during, in_use()]))
"""


@pytest.mark.parametrize("commit,shift,built", [("plain", True, 8), ("plain", False, 16), ("profiled", True, 8),
                                                ("profiled", False, 16)],
                         ids=["plain", "per-state", "profiled", "profiled-per-state"])
def test_a_long_run_leaves_no_heap_behind_its_state(commit, shift, built):
    # Stacks thousands of values deep, built by unions each step: once the
    # state and its constraint are gone, nothing they built stays in use,
    # whether its count states moved as a whole (which builds about half of
    # what the per-state commit builds) or one by one, committed plainly on
    # AUTO or through the profiling tool on FAST_BUILD.
    env = dict(os.environ)
    if shift:
        env.pop("QUENLOR_DISABLE_COUNTED_RUN_SHIFT", None)
    else:
        env["QUENLOR_DISABLE_COUNTED_RUN_SHIFT"] = "1"
    result = subprocess.run([sys.executable, "-c", RELEASE_CHILD, commit], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr[-2000:]
    before, during, after = json.loads(result.stdout)
    assert during - before > built << 20, "the run no longer builds deep stacks"
    assert after - before < 8 << 20
