"""JSON Schema strings: the acceptance table in each compatibility mode, the
exact error texts, arrays of strings in each of their forms, masks against
the brute-force reference, and one language across the lowering roads."""

import datetime
import json
import uuid

import pytest

from quenlor import Grammar, Vocab
from schema_rows import assert_masks_match_commit, compile_schema, run_rows

PREFIX = "Grammar parse error: "


def q(body):
    return '"' + body + '"'


UUIDS = [json.dumps(str(uuid.UUID(int=i * 0x9E3779B97F4A7C15 % 2**128))) for i in range(61)]

# (schema, accepted, refused, modes); a string in place of the accepted texts
# is the start of the expected compile error.
TABLE = [
    ({"maxLength": 200}, [q("a" * 200), q("a" * 199 + "\\n")], [q("a" * 201)], "01"),
    ({"minLength": 2, "maxLength": 3}, [q("ab"), q("a\\n"), q("abc")], [q("a"), q("abcd")], "01"),
    ({"minLength": 5, "maxLength": 3}, [], [q("abcde")], "01"),
    # Served by a virtual tokenizer runtime.
    ({"minLength": 1, "maxLength": 10000}, [q("a" * 10000)], [q(""), q("a" * 10001)], "01"),
    ({"format": "date"}, [q("2024-02-29")], [q("2023-02-29"), q("2023-13-01"), q("2023-2-01")], "01"),
    ({"format": "Date"}, [q("x")], [], "01"),
    ({"format": "date-time"}, [q("2023-01-01T12:00:00Z")], [q("2023-01-01 12:00:00Z")], "01"),
    ({"format": "ipv6"}, [q("::")], [q(":::")], "01"),
    ({"pattern": "a"}, [q("xay"), q("a")], [q("xy")], "01"),
    ({"pattern": "^abc$"}, [q("a\\u0062c")], [q("abd")], "0"),
    ({"pattern": "^abc$"}, [q("\\u0061bc")], [q("a\\u0062c")], "1"),
    ({"pattern": "^\\d{3}$"}, [q("123")], [q("١٢٣"), q("12")], "01"),
    ({"pattern": "^[a-c]+$"}, [q("\\u0061b")], [], "0"),
    ({"pattern": "^[a-c]+$"}, [q("ab")], [q("\\u0061b")], "1"),
    ({"pattern": "^ab[0-9]*$", "minLength": 4, "maxLength": 6}, [q("ab12"), q("ab1234")], [q("ab1"), q("ab12345")],
     "01"),
    ({"pattern": "^.$"}, [q("é"), q("\\t")], [q("\\n"), q("ab")], "1"),
    ({"pattern": "^[😀-😂]$"}, [q("😀")], [q("a"), q("S")], "0"),
]
ARRAY_ROW = ({"type": "array", "items": {"type": "string", "format": "uuid"}, "maxItems": 60},
             ["[" + ", ".join(UUIDS[:60]) + "]"], ["[" + ", ".join(UUIDS) + "]", '["x"]'], "01")


@pytest.mark.parametrize("mode", ["0", "1"])
def test_acceptance_table(mode):
    rows = [r for r in TABLE + [ARRAY_ROW] if mode in r[3]]
    schemas = [r[0] if "type" in r[0] else dict(r[0], type="string") for r in rows]
    texts = [([] if isinstance(r[1], str) else r[1]) + r[2] for r in rows]
    got = run_rows(list(zip(schemas, texts)), {"QUENLOR_LLGUIDANCE_COMPAT": mode})
    for schema, (_, good, bad, _), answer in zip(schemas, rows, got):
        if isinstance(good, str):
            assert isinstance(answer, str) and answer.startswith(good), (schema, answer)
            continue
        assert not isinstance(answer, str), (schema, answer)
        assert answer == [True] * len(good) + [False] * len(bad), schema


# Every yyyy-mm-dd shape with months 00-13 and days 00-32 in years whose
# February differs: a century that is not a leap year, one that is, a common
# and a leap year.
CALENDAR = []
for year in (1900, 2000, 2023, 2024, 2100):
    for month in range(14):
        for day in range(33):
            try:
                valid = bool(datetime.date(year, month, day))
            except ValueError:
                valid = False
            CALENDAR.append((f"{year:04}-{month:02}-{day:02}", valid))


@pytest.mark.parametrize("schema, document", [
    ({"type": "string", "format": "date"}, '"@"'),
    ({"type": "string", "format": "date-time"}, '"@T23:59:60.5+05:30"'),
    ({"type": "string", "format": "date", "maxLength": 10}, '"@"'),
    ({"type": "array", "items": {"type": "string", "format": "date"}}, '["2024-01-01", "@"]'),
    ({"type": "object", "properties": {"d": {"type": "string", "format": "date-time"}}, "required": ["d"]},
     '{"d": "@t00:00:00Z"}'),
])
def test_dates_follow_the_calendar(schema, document):
    """A grammar for a date accepts exactly the days of the calendar, on each lowering road."""
    c = Grammar.from_json_schema(json.dumps(schema)).compile(Vocab.from_id_to_bytes({0: b'"', 1: b"0"}))
    wrong = []
    for text, valid in CALENDAR:
        state = c.start()
        try:
            state.commit_bytes(document.replace("@", text).encode())
            accepted = state.is_accepting()
        except ValueError:
            accepted = False
        if accepted != valid:
            wrong.append(text)
    assert not wrong, wrong[:10]


@pytest.fixture(scope="module")
def tiny():
    return Vocab.from_id_to_bytes({0: b'"', 1: b"a"})


@pytest.mark.parametrize("pattern,start", [
    ("(", PREFIX + '#: invalid string pattern "(": '),
    ("(?=a)", PREFIX + '#: invalid string pattern "(?=a)": '),
    ("\\bfoo", PREFIX + "#: unsupported zero-width assertion in string pattern: "),
])
def test_pattern_error_texts(tiny, pattern, start):
    with pytest.raises(ValueError) as info:
        compile_schema({"type": "string", "pattern": pattern}, tiny)
    assert str(info.value).startswith(start) and len(str(info.value)) > len(start)


def test_length_budget_error_text(tiny, monkeypatch):
    monkeypatch.setenv("QUENLOR_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT", "10")
    with pytest.raises(ValueError) as info:
        compile_schema({"type": "string", "pattern": "([a-z]+,)*", "maxLength": 10}, tiny)
    assert str(info.value) == PREFIX + (
        "#: pattern/maxLength requires an exact tokenizer product above the compiler structural budget (estimated "
        "complexity 198, limit 10); the length constraint was not dropped")


# Quotes, escapes (whole, cut after the backslash, \u in pieces), multi-byte
# characters whole and cut, and the array layout.
PIECES = [b'"', b'"a', b'a"', b"a", b"b", b"c", b"ab", b"1", b"2", b"12", b"-", b"\\", b"\\n", b'\\"', b"\\u",
          b"00", b"0061", b"61", b"\\u0061", b"\\t", "é".encode(), b"\xc3", b"\xa9", "😀".encode(), b"\xf0\x9f",
          b"\x98\x80", b"[", b"]", b", ", b",", b" ", b'["', b'"]', b'", "']
END = len(PIECES)

MASKED = [
    ({"type": "string", "maxLength": 3}, [q("a\\né"), q("")]),
    ({"type": "string", "minLength": 2}, [q("ab"), q("\\u0001b")]),
    ({"type": "string", "pattern": "^[a-c]+$"}, [q("ab")]),
    ({"type": "string", "pattern": "b", "maxLength": 4}, [q("ab"), q("😀b")]),
    ({"type": "string", "pattern": "^ab[0-9]*$", "minLength": 3, "maxLength": 4}, [q("ab12")]),
    ({"type": "string", "format": "date"}, [q("2024-02-29")]),
    ({"type": "array", "items": {"type": "string", "maxLength": 2}, "maxItems": 3}, ['["ab", "é"]', "[]"]),
]


@pytest.mark.parametrize("schema,good", MASKED)
def test_masks_match_brute_force(schema, good):
    assert_masks_match_commit(schema, PIECES, END, good)


# ---- One language across the roads ----

def sample_strings():
    alphabet = ["a", "b", ",", "1", "é", "\\n", "\\u0061", "\\\"", "😀"]
    out = [q("")]
    for a in alphabet:
        out.append(q(a))
        for b in alphabet:
            out.append(q(a + b))
            out.append(q(a + b + "a,b"))
    return out + [q("a" * 9), q("ab," * 4), q("aa,bb,a"), q("a" + "bc" * 32), q("a" + "bc" * 32 + "b")]


ROAD_SCHEMAS = [
    {"type": "string", "pattern": "b"},
    {"type": "string", "pattern": "^a|b$"},
    {"type": "string", "pattern": "1$", "maxLength": 3},
    {"type": "string", "pattern": "^(?:[a-z]+,){0,100}[a-z]+$"},  # a complex plan when switched on
    {"type": "string", "minLength": 2, "maxLength": 5},
    # The same language by the large-pattern road (512 bytes and more) and
    # by the ordinary one.
    {"type": "string", "pattern": "^a" + "(?:b|c)?" * 64 + "$"},
    {"type": "string", "pattern": "^a[bc]{0,64}$"},
]
ARRAY_SCHEMAS = [
    {"type": "array", "items": {"type": "string", "format": "uuid"}, "maxItems": 3},
    {"type": "array", "items": {"type": "string", "pattern": "^[ab]+$"}, "maxItems": 3},
    {"type": "array", "items": {"type": "string", "maxLength": 2}, "minItems": 1, "maxItems": 3},
]
ARRAY_TEXTS = ["[]", '["ab"]', '["a", "b"]', '["a", "b", "ab"]', '["a", "b", "a", "b"]', '["abc"]', '["a","b"]',
               "[" + UUIDS[0] + "]", "[" + ", ".join(UUIDS[:3]) + "]", "[" + ", ".join(UUIDS[:4]) + "]"]
# One terminal for the whole array, contextual terminals per element, the
# element sequence.
ARRAY_FORMS = [{"QUENLOR_JSON_SCHEMA_REPEAT_CHUNK": "50"}, {"QUENLOR_JSON_SCHEMA_REPEAT_CHUNK": "2"},
               {"QUENLOR_JSON_SCHEMA_REPEAT_CHUNK": "2", "QUENLOR_DISABLE_CONTEXTUAL_ARRAY_TERMINALS": "1"}]
STRING_ROADS = [{}, {"QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE": "chunked",
                     "QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE": "2"},
                {"QUENLOR_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS": "1"}]


@pytest.mark.parametrize("mode", ["0", "1"])
def test_one_language_across_roads(mode):
    strings = sample_strings()
    rows = [(s, strings) for s in ROAD_SCHEMAS] + [(s, ARRAY_TEXTS) for s in ARRAY_SCHEMAS]
    answers = [run_rows(rows, dict(env, QUENLOR_LLGUIDANCE_COMPAT=mode)) for env in STRING_ROADS + ARRAY_FORMS]
    for i, (schema, texts) in enumerate(rows):
        first = answers[0][i]
        assert not isinstance(first, str), (schema, first)
        assert any(first) and not all(first), schema
        for env, answer in zip(STRING_ROADS + ARRAY_FORMS, answers):
            assert answer[i] == first, (schema, env, [t for t, a, b in zip(texts, first, answer[i]) if a != b])
    for answer in answers:
        assert answer[len(ROAD_SCHEMAS) - 2] == answer[len(ROAD_SCHEMAS) - 1]
    # No element at all: only the empty array.
    empty = [dict(s, minItems=0, maxItems=0) for s in ARRAY_SCHEMAS]
    for env in ARRAY_FORMS:
        got = run_rows([(s, ARRAY_TEXTS) for s in empty], dict(env, QUENLOR_LLGUIDANCE_COMPAT=mode))
        assert all(g == [t == "[]" for t in ARRAY_TEXTS] for g in got), (env, got)
