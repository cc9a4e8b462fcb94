"""Composed constraints walk the vocabulary over their recursive tables: the
FAST_BUILD links (a parent lexer with epsilon moves, a residual child) over
the provider's coordinates, an AUTO link's plain leaves over the routing
table. The walks' speed switches (most read once per process, so each runs
in a subprocess) must leave every mask along the same walks unchanged."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).parent

# Prints one line per prefix: the prefix and its allowed ids.
WALKS = textwrap.dedent("""
    import random
    from quenlor import DynamicConstraint, Grammar, Vocab

    items = {0: b"a", 1: b"b", 2: b"ab", 3: b"c", 4: b"abc", 5: b"x", 6: b"ba", 7: b"cab", 8: b"xx", 9: b"bc",
             10: b"1", 11: b"12", 12: b"y", 13: b"x1", 14: b"9y", 15: b"yx"}
    v = Vocab.from_id_to_bytes(items)
    shapes = [
        ('qlor 1; start s; extern grammar g; nt s = g "c";', 'root ::= ("a" | "ab")+', "linked"),
        # The child called twice, around a separator it can also read.
        ('qlor 1; start s; extern grammar g; nt s = g "x" g;', 'root ::= ("a" | "b" | "x")+ "c"', "linked"),
        ('qlor 1; start s; extern grammar g; nt s = g "x" g;', 'root ::= ("a" | "b" | "x")+ "c"', "bound"),
        # A residual child twice: its leaf has virtual states.
        ('qlor 1; start s; extern grammar g; nt s = g "c" g;', 'start: X\\nX: /x[0-9]{0,5000}y/', "linked"),
    ]
    rng = random.Random(7)
    for parent, child_source, road in shapes:
        grammar = lambda: (Grammar.from_lark if child_source.startswith("start:") else Grammar.from_ebnf)(child_source)
        if road == "bound":
            composed = Grammar.from_qlor(parent).bind("g", grammar()).compile(v)
        else:
            child = grammar().compile(v)
            composed = DynamicConstraint.from_qlor_grammar(parent, v, subgrammars={"g": child})
        for _ in range(12):
            state, prefix = composed.start(), []
            for _ in range(7):
                mask = state.mask().nonzero()[0].tolist()
                print(parent, road, prefix, mask, state.is_accepting())
                if not mask:
                    break
                token = rng.choice(mask)
                state.commit_token(token)
                prefix.append(token)
""")

SWITCHES = [
    {"QUENLOR_DISABLE_CONFIG_MASTER": ""},
    {"QUENLOR_DISABLE_DEMAND_TERMINAL_PROOF": ""},
    {"QUENLOR_DISABLE_SINGLE_BYTE_ROOT_WALK": ""},
    {"QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER": ""},
    {"QUENLOR_EXPERIMENT_CONFIG_SCALAR_CONDITIONED": ""},
    {"QUENLOR_PROFILE_SKIP_PREFIX_PROBES": ""},
    {"QUENLOR_DISABLE_DYNAMIC_MASK_CACHE": ""},
    {"QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS": ""},
    {"QUENLOR_PROVIDER_INITIAL_ROOT_PROJECTION": "0"},
    {"QUENLOR_PROVIDER_PARTIAL_ROOT_PROJECTION": "0"},
    {"QUENLOR_PROVIDER_DIRECT_ROOT_PROJECTION": "0"},
    {"QUENLOR_EPSILON_ONLY_RESETS": "0"},
    {"QUENLOR_CLOSED_ADMISSION_SUPPORT": "0"},
    {"QUENLOR_PROFILE_PARSER_ACC_CACHE": "0"},
    {"QUENLOR_DISABLE_RECURSIVE_ADAPTIVE_OUTPUT": ""},
]


def walks(extra):
    env = dict(os.environ)
    env["QUENLOR_DYNAMIC_TEMPLATE_DFA"] = "1"
    env.update(extra)
    done = subprocess.run([sys.executable, "-c", WALKS], env=env, cwd=HERE, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return done.stdout.splitlines(), done.stderr


@pytest.fixture(scope="module")
def baseline():
    lines, err = walks({"QUENLOR_PROFILE_RECURSIVE_PHASES": "1"})
    assert len(lines) > 50
    # Both recursive roads are walked.
    assert "road=routing" in err and "road=provider" in err, err[-2000:]
    return lines


@pytest.mark.parametrize("extra", SWITCHES, ids=lambda e: next(iter(e)))
def test_switch_leaves_composed_masks_unchanged(baseline, extra):
    lines, _ = walks(extra)
    assert lines == baseline


def test_the_configuration_master_never_decides_on_recursive_walks(baseline):
    # Recursive roots carry no raw tokenizer state, so the master's proofs
    # are never asked: no candidate, proof or profitability line.
    lines, err = walks({"QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES": "", "QUENLOR_PROFILE_MASTER_PROFITABILITY": ""})
    assert lines == baseline
    assert "[config_master_" not in err, err[-2000:]


# Linked JSON Schema children (as bench_composition.py --unlinked links them)
# over a small vocabulary: the printable bytes and pieces of JSON, so that a
# state allows one token, a few, or most of them, and the walk writes its
# verdicts in each form. Every mask is held to the commit of every token.
LINKED_WALKS = textwrap.dedent("""
    import random
    from quenlor import BoundaryTriggerDetail, Grammar, Optimization, Vocab
    from reference import tokens_allowed_by_commit

    pieces = [bytes([b]) for b in range(0x20, 0x7f)] + [
        b'{"', b'"a"', b'"b"', b'": ', b'},', b'}>', b'<{', b', "', b'12', b'-3', b'ab', b'" ', b'"}', b'9}', b'>{',
        b'":', b'a"', b'""', b'xyz', b'0,', b'}', b'1}>']
    items = dict(enumerate(dict.fromkeys(pieces)))
    ids = sorted(items)
    v = Vocab.from_id_to_bytes(items)
    schema = ('{"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string", "maxLength": 8}},'
              ' "required": ["a"], "additionalProperties": false}')
    top = 'qlor 1; start s; extern grammar j; extern grammar k; nt s = "<" j ">" k | k "," j;'
    exact = BoundaryTriggerDetail.EXACT
    rng = random.Random(11)
    for road in ("AUTO", "FAST_BUILD"):
        trigger = {} if road == "FAST_BUILD" else {"boundary_trigger": exact}
        children = [Grammar.from_json_schema(schema).compile(v, optimization=getattr(Optimization, road), **trigger)
                    for _ in range(2)]
        linked = Grammar.from_qlor(top).compile_unlinked(v).bind("j", children[0]).bind("k", children[1]).link(
            boundary_trigger=exact)
        for _ in range(6):
            state, prefix = linked.start(), []
            for _ in range(30):
                mask = state.mask().nonzero()[0].tolist()
                assert set(mask) == tokens_allowed_by_commit(state, ids), (road, prefix)
                print(road, prefix, mask)
                if not mask:
                    break
                token = rng.choice(mask)
                state.commit_token(token)
                prefix.append(token)
""")


def walks_under(script, *settings):
    """Per environment in `settings`, the lines and error text of `script`."""
    out = []
    for extra in settings:
        env = dict(os.environ, **extra)
        env.pop("QUENLOR_DYNAMIC_TEMPLATE_DFA", None)
        done = subprocess.run([sys.executable, "-c", script], env=env, cwd=HERE, capture_output=True, text=True,
                              timeout=600)
        assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
        out.append((done.stdout.splitlines(), done.stderr))
    return out


def test_linked_masks_match_the_commit_reference_in_every_output_form():
    by_switch = [lines for lines, _ in walks_under(LINKED_WALKS, {}, {"QUENLOR_DISABLE_RECURSIVE_ADAPTIVE_OUTPUT": ""})]
    sizes = [len(line.rsplit("[", 1)[1].split(",")) for line in by_switch[0]]
    # One token, a few, and most of the vocabulary's.
    assert min(sizes) == 1 and max(sizes) > 80 and any(4 < n < 30 for n in sizes)
    assert by_switch[0] == by_switch[1]


# The same children over vocabularies whose masks the walk does not cover
# alone: ids with holes and a size off the 32-bit words, tokens sharing
# their bytes, an end token, and a separator bound as an exact token (set
# after the walk). Linked and bound, each mask held to the commit reference.
SHAPED_WALKS = textwrap.dedent("""
    import os
    import random
    from quenlor import BoundaryTriggerDetail, Grammar, Optimization, Vocab
    from reference import tokens_allowed_by_commit

    pieces = list(dict.fromkeys([bytes([b]) for b in range(0x20, 0x7f)] + [
        b'{"', b'"a"', b'"b"', b'": ', b'},', b'}>', b'<{', b', "', b'12', b'-3', b'" ', b'"}', b'9}', b'>{', b'":',
        b'a"', b'""', b'0,', b'1}>']))
    shapes = {"holes": {3 * i + (i // 40) * 7: p for i, p in enumerate(pieces)},
              "aliases": dict(enumerate(pieces + [b'{"', b'a', b'"a"', b'}', b'12']))}
    schema = ('{"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string", "maxLength": 8}},'
              ' "required": ["a"], "additionalProperties": false}')
    top = 'qlor 1; start s; extern grammar j; extern grammar k; extern token t; nt s = "<" j ">" t k | k "," j;'
    exact = BoundaryTriggerDetail.EXACT
    rng = random.Random(5)
    for name, items in shapes.items():
        end, sep = max(items) + 1, max(items) + 2
        items.update({end: b"</s>", sep: b"<sep>"})
        ids = sorted(items)
        v = Vocab.from_id_to_bytes(items)
        for road in ("AUTO", "FAST_BUILD"):
            trigger = {} if road == "FAST_BUILD" else {"boundary_trigger": exact}
            optimization = getattr(Optimization, road)
            kids = [Grammar.from_json_schema(schema).compile(v, optimization=optimization, **trigger) for _ in range(2)]
            linked = (Grammar.from_qlor(top).compile_unlinked(v).bind("j", kids[0]).bind("k", kids[1])
                      .bind("t", v.token(sep)).link(end_tokens=[end], boundary_trigger=exact))
            bound = (Grammar.from_qlor(top).bind("j", Grammar.from_json_schema(schema))
                     .bind("k", Grammar.from_json_schema(schema)).bind("t", v.token(sep))
                     .compile(v, end_tokens=[end], optimization=optimization))
            # The linked one also on its dynamic road (read per request): its
            # children's shards list candidates, so only that road walks from
            # every token.
            for kind, constraint, dynamic in (("linked", linked, False), ("linked dynamic", linked, True),
                                              ("bound", bound, False)):
                if dynamic:
                    os.environ["QUENLOR_DISABLE_BOUNDARY_VOCAB"] = ""
                else:
                    os.environ.pop("QUENLOR_DISABLE_BOUNDARY_VOCAB", None)
                for _ in range(3):
                    state, prefix = constraint.start(), []
                    for _ in range(30):
                        mask = state.mask().nonzero()[0].tolist()
                        assert set(mask) == tokens_allowed_by_commit(state, ids, [end]), (name, road, kind, prefix)
                        print(name, road, kind, prefix, mask, end in mask)
                        body = [token for token in mask if token != end]
                        if not body:
                            break
                        token = rng.choice(body)
                        state.commit_token(token)
                        prefix.append(token)
""")


def test_shaped_vocabularies_keep_their_masks_in_every_output_form():
    profile = {"QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS": ""}
    by_switch = walks_under(SHAPED_WALKS, profile, dict(profile, QUENLOR_DISABLE_RECURSIVE_ADAPTIVE_OUTPUT=""))
    # Only the adaptive walk wrote masks positively; the end token was allowed.
    assert "[generic_adaptive_output]" in by_switch[0][1]
    assert "[generic_adaptive_output]" not in by_switch[1][1]
    assert any(line.endswith("True") for line in by_switch[0][0])
    assert by_switch[0][0] == by_switch[1][0]
