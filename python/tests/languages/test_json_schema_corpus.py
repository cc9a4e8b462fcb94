"""A subset of the JSON Schema benchmark corpus (bench/json_schema_corpus) in
llguidance mode over a small vocabulary: every instance gets its verdict, and
along each valid instance the mask at every byte cut equals the tokens a
trial commit takes."""

import json
import os
import sys

import pytest

from schema_rows import assert_masks_match_commit, compile_schema
from quenlor import Vocab

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench", "json_schema_corpus"))
import corpus  # noqa: E402

# Scalars, strings and formats, numbers, arrays, objects, references and
# aliases, combinators, realistic documents and the fixed layout; schemas that
# compile in this mode and whose instances the constraint must judge as JSON
# Schema does.
SUBSET = [
    "null", "type_list", "const_object", "const_escapes", "enum_mixed", "enum_non_ascii", "if_then_else_ignored",
    "string_lengths", "pattern_anchored", "pattern_unanchored", "pattern_case_insensitive",
    "pattern_non_ascii_literal", "format_date", "format_uuid", "format_ipv4", "format_email", "format_unknown_time",
    "int_range", "int_exclusive", "int_multiple", "number_range", "array_bounds", "array_prefix_items",
    "array_legacy_items_tuple", "object_basic", "object_closed", "object_additional_schema",
    "object_pattern_properties", "object_property_names", "object_min_max_properties", "object_dependent_required",
    "object_escaped_keys", "ref_definitions", "ref_pointer_escapes", "recursive_tree", "id_alias_hash", "legacy_id",
    "tool_call", "multilingual", "layout_raw", "object_raw_order", "gen_tuple_3", "gen_enum_prefixes",
    "gen_ref_chain_3", "any_of_scalars", "one_of_objects", "all_of_merge", "all_of_numbers", "all_of_strings",
    "not_object_branches", "any_of_nullable_ref", "one_of_scalars", "any_of_arrays", "all_of_ref_and_sibling",
    "ref_root_recursion", "recursive_json_value", "gen_anyOf_3", "gen_oneOf_3", "gen_tagged_union_3",
    "gen_all_of_objects_3", "gen_linked_list",
]
ENTRIES = {e["name"]: e for e in corpus.entries()}

PIECES = [b"{", b"}", b"[", b"]", b", ", b",", b": ", b":", b'"', b'": ', b'", "', b"a", b"b", b"c", b"e", b"x",
          b"A", b"Z", b"0", b"1", b"2", b"9", b"-", b".", b"_", b"@", b" ", b"\\", b'\\"', b"\\n", b"\\u", b"00",
          b"true", b"null", b"fal", b"se", b"ab", b"name", "é".encode(), b"\xc3", b"\xa9", b"\xe6", b"[1", b'{"']
END = len(PIECES)


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(dict(enumerate(PIECES)))


def accepts(constraint, text):
    state = constraint.start()
    try:
        state.commit_bytes(text.encode())
    except ValueError:
        return False
    return state.is_accepting() and not state.is_rejected()


@pytest.mark.parametrize("name", SUBSET)
def test_corpus_subset(vocab, name):
    entry = ENTRIES[name]
    constraint = compile_schema(entry["schema"], vocab, END)
    valid = [corpus.instance_text(i) for i in entry["valid"]]
    invalid = [corpus.instance_text(i) for i in entry["invalid"]]
    assert [accepts(constraint, t) for t in valid] == [True] * len(valid)
    assert [accepts(constraint, t) for t in invalid] == [False] * len(invalid)
    assert_masks_match_commit(entry["schema"], PIECES, END, valid)


def test_corpus_shape():
    # The benchmark's promise: 200 or more schemas, each with a valid
    # instance, every instance a JSON text.
    entries = corpus.entries()
    assert len(entries) >= 200 and all(e["valid"] for e in entries)
    for e in entries:
        for instance in e["valid"] + e["invalid"]:
            json.loads(corpus.instance_text(instance))
