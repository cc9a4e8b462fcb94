"""Damaged artifacts: saved constraints cut at every section boundary and at
seeded points, and bit-flipped at seeded places, either fail to load with a
Serialization error or load into a constraint that survives mask and commit
steps. Nothing may crash, hang or raise anything else."""

import json
import pathlib
import random
import struct

import numpy as np
import pytest

from quenlor import Constraint, DynamicConstraint, Grammar, Optimization, Vocab, _internal
from test_load import (BENCH, BENCH_PAIRS, BENCH_VOCAB, PAIRS, SPECIAL, VOCAB, assert_same_walks, body_sections,
                       compile_case, without_digest)
from test_static_save_load import LADDER_PAIRS, LADDER_VOCAB, precedence_ladder

CUTS = 2000
FLIPS = 2000


def boundaries(artifact):
    """Offsets where the root wrapper, the body header and every section end."""
    at = 0
    out = [8]
    if artifact[:8] == b"QNLROOT2":
        e, r = struct.unpack_from("<II", artifact, 8)
        at = 16 + 4 * (e + r)
        out += [12, 16, at]
    out += [at + 8, at + 10, at + 18, at + 22]
    end = at + 110
    for n in struct.unpack_from("<11Q", artifact, at + 22):
        out.append(end)
        end += n
    return sorted({b for b in out if b < len(artifact)})


def exercise(constraint, rng, vocab_ids):
    state = constraint.start()
    words = max(constraint.mask_len(), 1)
    for _ in range(20):
        buf = np.zeros(words, np.int32)
        state.fill_mask(buf)
        state.forced()
        allowed = np.flatnonzero(np.unpackbits(buf.view(np.uint8), bitorder="little")).tolist()
        try:
            if allowed and rng.random() < 0.7:
                state.commit_token(rng.choice(allowed))
            elif rng.random() < 0.5:
                state.commit_token(rng.choice(vocab_ids))
            else:
                state.commit_bytes(bytes(rng.randrange(256) for _ in range(rng.randrange(3))))
        except ValueError as e:
            assert str(e).startswith("Constraint state error: "), str(e)
        if state.is_rejected():
            state = constraint.start()


def try_load(data, vocab, rng, vocab_ids, load=Constraint.load):
    try:
        loaded = load(data, vocab)
    except ValueError as e:
        assert str(e).startswith("Serialization error: "), str(e)
        return False
    exercise(loaded, rng, vocab_ids)
    return True


def artifacts():
    lang = compile_case(Grammar.from_ebnf, SPECIAL[0])
    bench = compile_case(Grammar.from_lark, (BENCH / "json.lark").read_text(), BENCH_VOCAB, ())
    # The static roads: AUTO and FAST_RUNTIME bodies, and one whose parser DWA is
    # large enough to travel in a packed run-time form.
    auto = Grammar.from_ebnf(SPECIAL[0]).compile(VOCAB, end_tokens=[400])
    runtime = Grammar.from_ebnf(SPECIAL[0]).compile(VOCAB, end_tokens=[400], optimization=Optimization.FAST_RUNTIME)
    large = Grammar.from_lark(precedence_ladder(30)).compile(LADDER_VOCAB)
    # The dynamic engine on a template parser, its grammar quotient stored.
    balanced = Grammar.from_ebnf(SPECIAL[0]).compile(VOCAB, end_tokens=[400], optimization=Optimization.BALANCED)
    # Terminals on virtual runtimes: repeat runtimes, and a residual one.
    repeats = compile_case(Grammar.from_lark, (BENCH / "long_repeats.lark").read_text(), BENCH_VOCAB, ())
    email = 'start s; t X ::= /"[a-z@.]{0,5000}"/ & /"[a-z]+@[a-z]+"/; nt s ::= X;'
    residual = compile_case(Grammar.from_qlor, email)
    # The static road's residual runtime travels with its mask-time tokenizer,
    # projection and oracle; the load checks the projection's map against
    # the tokenizer it points into.
    static_residual = Grammar.from_qlor(email).compile(VOCAB, end_tokens=[400])
    # Composed constraints: components as nested bodies, linked (every
    # boundary direct) and with the static template boundary installed.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1")
        child = Grammar.from_ebnf('root ::= "a"+ "b"').compile(VOCAB)
        composed = {}
        for name, optimization in (("linked", Optimization.FAST_BUILD), ("installed", Optimization.AUTO)):
            parent = Grammar.from_lark('start: G "c"\nG: @token(90000)').compile(VOCAB, optimization=optimization)
            composed[name] = _internal.compose_compiled_subgrammars(parent, {"G": child}, VOCAB).save()
        # Children on virtual lexer runtimes install through a finite
        # observation of their lexers, saved beside the recursive record: a
        # unit repeat, and a residual with its bounded-code oracle under a
        # parent that holds it twice (a nested composition).
        parent = Grammar.from_lark('start: G "c"\nG: @token(90000)').compile(VOCAB)
        unit = Grammar.from_lark("start: A\nA: /[ab]{0,5000}/").compile(VOCAB)
        composed["observed-unit"] = _internal.compose_compiled_subgrammars(parent, {"G": unit}, VOCAB).save()
        twice = Grammar.from_lark('start: G "c" H\nG: @token(90000)\nH: @token(90001)').compile(VOCAB)
        residual_child = Grammar.from_qlor(email).compile(VOCAB)
        first = _internal.compose_compiled_subgrammars(twice, {"G": residual_child}, VOCAB)
        composed["observed-residual"] = _internal.compose_compiled_subgrammars(
            first, {"H": residual_child}, VOCAB).save()
    # The observation's version 1, the longest token (2 bytes) as its
    # horizon, one fingerprint entry per leaf.
    for name, leaves in (("observed-unit", 2), ("observed-residual", 3)):
        assert struct.pack("<IIQ", 1, 2, leaves) in composed[name], name
    return [
        ("composed-linked", composed["linked"], None, PAIRS),
        ("composed-installed", composed["installed"], None, PAIRS),
        ("composed-observed-unit", composed["observed-unit"], None, PAIRS),
        ("composed-observed-residual", composed["observed-residual"], None, PAIRS),
        ("auto-v37", auto.save(), None, PAIRS),
        ("auto-v38", auto.save(external_vocab=True), VOCAB, PAIRS),
        ("runtime-v37", runtime.save(), None, PAIRS),
        ("runtime-v38", runtime.save(external_vocab=True), VOCAB, PAIRS),
        ("large-dwa-v37", large.save(), None, LADDER_PAIRS),
        ("large-dwa-v38", large.save(external_vocab=True), LADDER_VOCAB, LADDER_PAIRS),
        ("balanced-v37", balanced.save(), None, PAIRS),
        ("balanced-v38", balanced.save(external_vocab=True), VOCAB, PAIRS),
        ("special-v30", lang.save(), None, PAIRS),
        ("special-v30-vocab", lang.save(), VOCAB, PAIRS),
        ("special-v39", lang.save(external_vocab=True), VOCAB, PAIRS),
        ("json-bare-v30", bench.save(), None, BENCH_PAIRS),
        ("json-bare-v39", bench.save(external_vocab=True), BENCH_VOCAB, BENCH_PAIRS),
        ("repeats-v30", repeats.save(), None, BENCH_PAIRS),
        ("repeats-v39", repeats.save(external_vocab=True), BENCH_VOCAB, BENCH_PAIRS),
        ("residual-v30", residual.save(), None, PAIRS),
        ("static-residual-v37", static_residual.save(), None, PAIRS),
        ("static-residual-v38", static_residual.save(external_vocab=True), VOCAB, PAIRS),
    ]


@pytest.mark.parametrize("name, data, vocab, pairs", artifacts(), ids=lambda v: v if isinstance(v, str) else "")
def test_cuts_and_flips(name, data, vocab, pairs):
    rng = random.Random(name)
    ids = sorted(pairs) + [300, 301, 400, 99999]
    # Whole, it loads and runs: the damage below starts from a good artifact.
    assert try_load(data, vocab, random.Random(0), ids)
    cuts = boundaries(data) + [rng.randrange(len(data)) for _ in range(CUTS)]
    for cut in cuts:
        assert not try_load(data[:cut], vocab, rng, ids), cut
    loaded = 0
    for _ in range(FLIPS):
        broken = bytearray(data)
        at = rng.randrange(len(data))
        broken[at] ^= 1 << rng.randrange(8)
        loaded += try_load(bytes(broken), vocab, rng, ids)
    assert loaded < FLIPS


# Flips in the static roads' stored tables that every reader accepts: the
# mask then allows a token its commit refuses. (section, offset, bit)
STORED_TABLE_FLIPS = [
    ("runtime", 1, 90, 0),  # the parser DWA
    ("runtime", 2, 47, 0),  # the template program
    ("static-residual", 8, 128, 0),  # the internal tokens' buffer masks
]


def test_stored_table_damage_is_refused_by_the_body_digest():
    email = 'start s; t X ::= /"[a-z@.]{0,5000}"/ & /"[a-z]+@[a-z]+"/; nt s ::= X;'
    compiled = {
        "runtime": Grammar.from_ebnf(SPECIAL[0]).compile(VOCAB, end_tokens=[400], optimization=Optimization.FAST_RUNTIME),
        "static-residual": Grammar.from_qlor(email).compile(VOCAB, end_tokens=[400]),
    }
    for name, section, offset, bit in STORED_TABLE_FLIPS:
        for external in (False, True):
            vocab = VOCAB if external else None
            data = compiled[name].save(external_vocab=external)
            broken = bytearray(data)
            broken[body_sections(data)[1][section][0] + offset] ^= 1 << bit
            with pytest.raises(ValueError, match="^Serialization error: constraint artifact body does not match "
                                                 r"its digest \(the bytes are damaged\)$"):
                Constraint.load(bytes(broken), vocab)
            # A save from before the digest still loads, gives the same
            # masks and saves its own bytes again.
            old = without_digest(data)
            loaded = Constraint.load(old, vocab)
            assert loaded.save(external_vocab=external) == old
            assert_same_walks(compiled[name], loaded, PAIRS, name)


def transfer_boundaries(artifact):
    """Offsets where the transfer header, the descriptors and every section
    end."""
    n = struct.unpack_from("<I", artifact, 18)[0]
    out = [8, 10, 18, 22, 26, 58]
    end = 58 + 48 * n
    for size in struct.unpack_from(f"<{6 * n}Q", artifact, 58):
        out.append(end)
        end += size
    return sorted({b for b in out if b < len(artifact)})


def transfer_artifacts():
    """Dynamic constraints on virtual runtimes: a unit repeat, and residual
    runtimes stored with their mask-time tokenizer and projections (and
    once with the oracle side-car)."""
    email = 'start s; t X ::= /"[a-z@.]{0,5000}"/ & /"[a-z]+@[a-z]+"/; nt s ::= X;'
    unit = DynamicConstraint.from_lark("start: /[a-z]{1,10000}/", BENCH_VOCAB).save()
    residual = DynamicConstraint.from_qlor_grammar(email, VOCAB).save()
    schema = json.dumps({"type": "string", "pattern": "^[a-z]+@[a-z]+$", "maxLength": 5000})
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("QUENLOR_DYNAMIC_TRANSFER_RESIDUAL_ORACLE_SIDECAR", "1")
        sidecar = DynamicConstraint.from_json_schema(schema, BENCH_VOCAB).save()
    return [("unit-10000", unit, BENCH_VOCAB, BENCH_PAIRS), ("residual-email", residual, VOCAB, PAIRS),
            ("schema-email-sidecar", sidecar, BENCH_VOCAB, BENCH_PAIRS)]


@pytest.mark.parametrize("name, data, vocab, pairs", transfer_artifacts(), ids=lambda v: v if isinstance(v, str) else "")
def test_transfer_cuts_and_flips(name, data, vocab, pairs):
    rng = random.Random(name)
    ids = sorted(pairs) + [300, 301, 400, 99999]
    assert struct.unpack_from("<6Q", data, 58)[5] > 0 or name == "unit-10000"
    cuts = transfer_boundaries(data) + [rng.randrange(len(data)) for _ in range(CUTS // 4)]
    for cut in cuts:
        assert not try_load(data[:cut], vocab, rng, ids, load=DynamicConstraint.load), cut
    loaded = 0
    for _ in range(FLIPS // 4):
        broken = bytearray(data)
        at = rng.randrange(len(data))
        broken[at] ^= 1 << rng.randrange(8)
        loaded += try_load(bytes(broken), vocab, rng, ids, load=DynamicConstraint.load)
    assert loaded < FLIPS // 4


def test_root_ids_past_the_compile_limit_are_refused():
    # Masks are dense over ids: an end token no compile takes (one flipped
    # high bit) would size every mask of the loaded constraint by itself.
    c = Grammar.from_ebnf(SPECIAL[0]).compile(VOCAB, end_tokens=[400])
    for external, vocab in ((False, None), (True, VOCAB)):
        data = bytearray(c.save(external_vocab=external))
        assert data[:8] == b"QNLROOT2" and struct.unpack_from("<I", data, 16)[0] == 400
        struct.pack_into("<I", data, 16, 400 | 1 << 30)
        with pytest.raises(ValueError, match="^Serialization error: resource limit exceeded: end-token ID 1073742224 "
                                             "exceeds QUENLOR_VOCAB_MAX_TOKEN_ID=16777215$"):
            Constraint.load(bytes(data), vocab)


def dynamic_artifact(version, payload):
    return b"QNLDYN\0\0" + struct.pack("<HQ", version, len(payload)) + payload


# Older "QNLDYN" payloads built by hand: the record decoders and the
# assembly's own refusals, before any table or tokenizer is read.
NO_ALTERNATIVES = "Serialization error: dynamic union artifact has no alternatives"
END = "Serialization error: unexpected end of input"
DYNAMIC_PAYLOADS = [
    ("v13-empty-list", 13, struct.pack("<Q", 0), NO_ALTERNATIVES),
    ("v13-empty-list-trailing-bytes", 13, struct.pack("<Q", 0) + b"\x07" * 9, NO_ALTERNATIVES),
    ("v13-empty-payload", 13, b"", END),
    ("v13-forged-count", 13, struct.pack("<Q", 1 << 40) + b"\0" * 64, END),
    ("v16-empty-list", 16, struct.pack("<Q", 0), NO_ALTERNATIVES),
    ("v18-empty-list-no-vocab", 18, struct.pack("<QB", 0, 0), NO_ALTERNATIVES),
    ("v18-bad-vocab-tag", 18, struct.pack("<QB", 0, 2), "Serialization error: invalid value: integer `2`, expected "
                                                          "an option tag"),
    ("v20-empty-list", 20, struct.pack("<QB", 0, 0), NO_ALTERNATIVES),
    ("v1-empty", 1, b"", END),
    ("v9-truncated", 9, b"\0" * 5, END),
]


@pytest.mark.parametrize("version, payload, message", [c[1:] for c in DYNAMIC_PAYLOADS],
                         ids=[c[0] for c in DYNAMIC_PAYLOADS])
def test_dynamic_payload_refusals(version, payload, message):
    with pytest.raises(ValueError) as e:
        DynamicConstraint.load(dynamic_artifact(version, payload), VOCAB)
    assert str(e.value) == message


def test_dynamic_payload_noise_is_refused():
    # Random payloads behind every readable "QNLDYN" version, and the same
    # noise behind a plausible list count: Serialization errors only.
    rng = random.Random("qnldyn")
    for version in (1, 2, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21):
        for _ in range(200):
            noise = bytes(rng.randrange(256) for _ in range(rng.randrange(96)))
            for payload in (noise, struct.pack("<Q", rng.randrange(1, 4)) + noise):
                with pytest.raises(ValueError) as e:
                    DynamicConstraint.load(dynamic_artifact(version, payload), VOCAB)
                assert str(e.value).startswith("Serialization error: "), (version, payload, str(e.value))


FUZZ_SEEDS = pathlib.Path(__file__).resolve().parents[3] / "fuzz" / "corpus" / "constraint_load"
SEED_VOCAB = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"{", 5: b"}", 6: b"", 9: b" "})


def test_residual_mask_seed_with_a_wider_expression_is_refused():
    # One byte of the stored residual expression widens its pattern to 2054
    # states: the projection's stored oracle is no longer the expression's,
    # and the runtime built on it is refused. The refusal must be the load's,
    # not a broken invariant later.
    seed = (FUZZ_SEEDS / "load_dynamic_residual_mask_v39").read_bytes()[1:]  # the fuzzer's mode byte
    Constraint.load(seed, SEED_VOCAB)
    damaged = bytearray(seed)
    assert damaged[939] == 0
    damaged[939] = 8
    with pytest.raises(ValueError) as e:
        Constraint.load(bytes(damaged), SEED_VOCAB)
    assert str(e.value) == "Serialization error: serialized residual runtime metadata is invalid"


def test_residual_seed_with_the_top_bit_of_its_bound_set_loads_and_masks_as_stored():
    # One byte sets the top bit of the stored residual repeat's upper bound
    # (5000 becomes 2^63 + 5000): still a well-formed expression, whose
    # projection, rebuilt at load, reaches the oracle's 64th power. It loads,
    # and reads a short string as the bound of 5000 does.
    seed = (FUZZ_SEEDS / "load_repeat_residual").read_bytes()[1:]  # the fuzzer's mode byte
    assert seed[758:766] == struct.pack("<Q", 5000)
    damaged = bytearray(seed)
    damaged[765] = 0x80
    assert bytes(damaged) == (FUZZ_SEEDS / "load_repeat_residual_huge_bound").read_bytes()[1:]
    walks = []
    for artifact in (seed, bytes(damaged)):
        state = Constraint.load(artifact, None).start()
        walk = []
        for token in (0, 1, 2, 3, 2, 1, 0):  # '"ab@ba"' over the seed's own vocabulary
            walk.append(np.flatnonzero(state.mask()).tolist())
            state.commit_token(token)
        walks.append((walk, state.is_accepting()))
    assert walks[0] == walks[1]
    assert walks[0][1]


def test_stored_expression_past_the_lexer_limit_is_a_load_refusal():
    # One flipped byte widens the stored residual expression past the
    # lexer's state limit when its runtime is rebuilt: the limit is the
    # load's refusal, a Serialization error like every other.
    email = 'start s; t X ::= /"[a-z@.]{0,5000}"/ & /"[a-z]+@[a-z]+"/; nt s ::= X;'
    # The expressions follow the core's base record and its digest tail.
    damaged = bytearray(compile_case(Grammar.from_qlor, email).save())
    assert damaged[966] == 0
    damaged[966] = 4
    with pytest.raises(ValueError) as e:
        Constraint.load(bytes(damaged), None)
    assert str(e.value).startswith("Serialization error: resource limit exceeded: lexer NFA construction exceeded ")


def test_residual_seed_past_the_liveness_budget_masks_to_a_resource_limit():
    # A well-formed residual whose exact liveness search outgrows its work
    # budget: the mask is refused as a resource limit naming the variable,
    # the caller's words stay as they were and the state stays usable.
    seed = (FUZZ_SEEDS / "load_residual_liveness_transition_budget").read_bytes()[1:]  # the fuzzer's mode byte
    state = Constraint.load(seed, None).start()
    words = np.full(4096, -0x5A5A5A5B, dtype=np.int32)
    for _ in range(2):
        with pytest.raises(ValueError) as e:
            state.fill_mask(words)
        assert "(raise QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_TRANSITIONS)" in str(e.value)
        assert (words == -0x5A5A5A5B).all()
