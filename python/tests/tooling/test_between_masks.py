"""bench/bench_between_masks.py classes each step by the state it masks: a repeat of a state the schema
met before, a state whose tokenizer states were all met under other stacks, or one with a new tokenizer
state; and it counts which states a key on the stacks' top values alone would have met."""

import os
import sys

from quenlor import Grammar, Optimization, Vocab

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
import bench_between_masks as bbm  # noqa: E402

SCHEMA = '{"type": "object", "properties": {"a": {"type": "string"}}}'
TABLE = {i: bytes([i]) for i in range(32, 127)}
END = 1


def ids(text):
    return [ord(c) for c in text]


def test_classes_of_hand_made_states():
    seen = bbm.SchemaStates()
    a = [(5, [([3, 1, 0], [])])]
    # The same tokenizer state under another stack below the top, then under another top.
    deeper = [(5, [([3, 2, 0], [])])]
    other_top = [(5, [([4, 1, 0], [])])]
    cases = [
        (a, "new lexer", {1: False, 2: False, 4: False}),
        (a, "repeat", {1: True, 2: True, 4: True}),
        (deeper, "seen lexer", {1: True, 2: False, 4: False}),
        (other_top, "seen lexer", {1: False, 2: False, 4: False}),
        ([(5, [([3, 1, 0], [])]), (9, [([3, 1, 0], [])])], "new lexer", {1: False, 2: False, 4: False}),
    ]
    for entries, cls, met in cases:
        assert seen.classify(entries) == (cls, met), entries


def test_a_second_run_of_an_instance_is_all_repeats():
    constraint = Grammar.from_json_schema(SCHEMA).compile(Vocab.from_id_to_bytes(TABLE | {END: b""}),
                                                          end_tokens=[END], optimization=Optimization.FAST_BUILD)
    doc = ids('{"a": "xy"}')
    steps = []
    bbm.run_schema("s", constraint, [{"ids": doc}, {"ids": doc}, {"ids": ids('{"a": 5}')}], steps)
    # The invalid instance stops at its first token outside the mask, the 5.
    assert len(steps) == 2 * len(doc) + len('{"a": ')
    first, second = steps[:len(doc)], steps[len(doc):2 * len(doc)]
    assert first[0].cls == "new lexer"
    assert all(s.cls == "repeat" for s in second)
    assert all(s.commit_ns >= 0 and s.mask_ns >= 0 for s in steps)
    lines = []
    bbm.report("FAST_BUILD", steps, bound_ns=0, names=lambda t: chr(t), out=lines.append)
    assert lines[0].startswith(f"== FAST_BUILD: {len(steps)} steps, ")
    assert any(line.strip().startswith("repeat") for line in lines)
