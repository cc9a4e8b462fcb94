// const and enum: float texts, the string value and property-name tests, the
// format tables, the lowered expression forms (factored, large-enum terminal,
// key-colons) and the languages of whole schemas, checked by brute force.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "grammar_membership.h"
#include "json_schema/string/format.h"
#include "json_schema/lower/literal.h"
#include "json_schema/load/load.h"
#include "json_schema/lower/lower.h"
#include "json_schema/entry/mod.h"
#include "json_schema/string/string_value.h"
#include "json_test_util.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/json_schema/json_schema.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using Kind = ImportError::Kind;

using testing::import_ok;
using testing::json;

TEST(Literal, FloatTexts) {
  const std::pair<double, const char*> cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.000001, "1e-6"},
      {0.00001, "0.00001"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e-7, "1.5e-7"},
      {-2.5e20, "-2.5e+20"},
      {1234567890123456.7, "1234567890123456.8"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_float_text(value), text) << value;
  EXPECT_EQ(json_literal_text(JsonValue::u64(12)), "12");
  EXPECT_EQ(json_literal_text(JsonValue::i64(-3)), "-3");
}

TEST(Literal, StringValueAgainstStringSchema) {
  auto schema = [](std::optional<std::string> pattern, std::optional<std::string> format, std::uint64_t min = 0,
                   std::optional<std::uint64_t> max = std::nullopt) {
    return StringSchema{min, max, std::move(pattern), std::move(format)};
  };
  struct Case {
    JsonValue value;
    StringSchema schema;
    bool want;
  };
  const Case cases[] = {
      {JsonValue::u64(5), schema("(", "date", 3, 1), true},
      {JsonValue::string("aaaa"), schema("a", std::nullopt, 0, 2), false},
      {JsonValue::string("xay"), schema("a", std::nullopt), true},
      {JsonValue::string("xay"), schema("^a$", std::nullopt), false},
      {JsonValue::string("ééé"), schema(std::nullopt, std::nullopt, 0, 3), true},
      {JsonValue::string("éééé"), schema(std::nullopt, std::nullopt, 0, 3), false},
      {JsonValue::string("é"), schema(std::nullopt, std::nullopt, 2), false},
      // Unicode-aware shorthands: the pattern is not narrowed to ASCII.
      {JsonValue::string("٣"), schema(R"(^\d$)", std::nullopt), true},
      // Formats: the calendar-exact table, matched whole.
      {JsonValue::string("2023-02-30"), schema(std::nullopt, "date"), false},
      {JsonValue::string("2023-02-29"), schema(std::nullopt, "date"), false},
      {JsonValue::string("2024-02-29"), schema(std::nullopt, "date"), true},
      {JsonValue::string("2000-02-29"), schema(std::nullopt, "date"), true},
      {JsonValue::string("1900-02-29"), schema(std::nullopt, "date"), false},
      {JsonValue::string("x2024-02-29"), schema(std::nullopt, "date"), false},
      {JsonValue::string("2024-02-29T23:59:60.5+05:30"), schema(std::nullopt, "date-time"), true},
      {JsonValue::string("2024-02-29T24:00:00Z"), schema(std::nullopt, "date-time"), false},
      {JsonValue::string("1.2.3.04"), schema(std::nullopt, "ipv4"), false},
      {JsonValue::string("1.2.3.4"), schema(std::nullopt, "ipv4"), true},
      {JsonValue::string("::"), schema(std::nullopt, "ipv6"), true},
      {JsonValue::string("1::2:3"), schema(std::nullopt, "ipv6"), true},
      {JsonValue::string("12345678-9abc-DEF0-1234-56789abcdef0"), schema(std::nullopt, "uuid"), true},
      {JsonValue::string("a.b@c-d.example"), schema(std::nullopt, "email"), true},
      {JsonValue::string("a@b@c"), schema(std::nullopt, "email"), false},
      {JsonValue::string("-host"), schema(std::nullopt, "hostname"), false},
      {JsonValue::string("https://x.example:8080/a%20b?q=1#f"), schema(std::nullopt, "uri"), true},
      {JsonValue::string("no scheme"), schema(std::nullopt, "uri"), false},
      // Unknown or differently cased names are no condition.
      {JsonValue::string("x"), schema(std::nullopt, "Date"), true},
      {JsonValue::string("("), schema(std::nullopt, "regex"), true},
      // Pattern, length and format all apply.
      {JsonValue::string("2024-02-29"), schema("^2023", "date"), false},
      {JsonValue::string("2024-02-29"), schema(std::nullopt, "date", 11), false},
  };
  for (const Case& c : cases) {
    auto got = string_value_satisfies_schema(c.value, c.schema, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(got.has_value()) << to_json_text(c.value) << ": " << got.error();
    EXPECT_EQ(*got, c.want) << to_json_text(c.value) << " " << c.schema.pattern.value_or("") << " "
                            << c.schema.format.value_or("");
  }
  // A pattern that does not compile fails for every string value, whatever
  // the other keywords say.
  for (const char* value : {"", "a", "aaaaaa"}) {
    auto got = string_value_satisfies_schema(JsonValue::string(value), schema("(", std::nullopt, 0, 2),
                                             pattern::kDefaultMaxNesting);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with(R"(invalid string pattern "(": )")) << got.error();
    EXPECT_GT(got.error().size(), std::string(R"(invalid string pattern "(": )").size());
  }
}

TEST(Literal, FormatTables) {
  EXPECT_FALSE(recognized_string_format_body_regex(std::nullopt));
  EXPECT_FALSE(recognized_string_format_body_regex("Date"));
  for (const char* name : {"date-time", "date", "uuid", "ipv4", "ipv6", "email", "hostname", "uri"}) {
    ASSERT_TRUE(recognized_string_format_body_regex(name)) << name;
  }
}

TEST(Literal, PropertyNamePatterns) {
  EXPECT_EQ(preprocess_ascii_shorthand(R"(a\d)"), "a[0-9]");
  EXPECT_EQ(preprocess_ascii_shorthand(R"([\w-])"), "[A-Za-z0-9_-]");
  EXPECT_EQ(preprocess_ascii_shorthand(R"(\s\D\\d)"), R"(\s\D\\d)");
  EXPECT_EQ(preprocess_ascii_shorthand("x\\"), "x\\");

  const JsonSchemaConfig config;
  const SchemaDocument document{Schema::any("#"), {}, {}};
  Lowerer lowerer(config, document);
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // Names see \d and \w as ASCII only; the search is unanchored.
  const Case cases[] = {{"^a", "abc", true}, {"^a", "cab", false}, {"b", "abc", true},
                        {R"(^\d+$)", "42", true}, {R"(^\d+$)", "٤٢", false}, {R"(^\w$)", "é", false},
                        {R"(^\s$)", "\u00a0", true}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto plain = property_name_matches_pattern(c.pattern, c.name, pattern::kDefaultMaxNesting);
      auto cached = lowerer.property_name_matches_pattern_cached(c.pattern, c.name);
      ASSERT_TRUE(plain.has_value() && cached.has_value()) << c.pattern;
      EXPECT_EQ(*plain, c.want) << c.pattern << " " << c.name;
      EXPECT_EQ(*cached, c.want) << c.pattern << " " << c.name;
    }
    // The failure is kept and repeated with the same message.
    auto bad = lowerer.property_name_matches_pattern_cached("(", "x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with(R"(invalid patternProperties regex "(": )")) << bad.error();
    EXPECT_EQ(bad.error(), property_name_matches_pattern("(", "y", pattern::kDefaultMaxNesting).error());
  }
}

// The expression a schema lowers to, on a fresh Lowerer.
struct Lowered {
  G expr;
  std::vector<grammar::NamedRule> rules;
  std::map<std::string, JsonTerminalPartitionClass> classes;
};

Lowered lower_text(const std::string& text, JsonSchemaConfig config = {}) {
  const JsonValue value = json(text);
  auto root = load_schema_at(value, "#");
  EXPECT_TRUE(root.has_value()) << text;
  const SchemaDocument document{*root, {}, {}};
  Lowerer lowerer(config, document);
  lowerer.install_json_builtins();
  const std::size_t builtins = lowerer.rules().size();
  auto e = lowerer.lower_schema(document.root);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().error.message());
  Lowered out{e ? *e : G::epsilon(), {}, lowerer.terminal_partition_classes()};
  out.rules.assign(lowerer.rules().begin() + static_cast<std::ptrdiff_t>(builtins), lowerer.rules().end());
  return out;
}

std::string string_array(std::size_t n, std::size_t width) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    if (s.size() < width) s.resize(width, 'x');
    out += (i ? ", \"" : "\"") + s + "\"";
  }
  return out + "]";
}

TEST(Literal, LoweredForms) {
  using Q = G;
  const auto lit = [](std::string s) { return Q::literal(std::move(s)); };
  const std::pair<std::string, G> cases[] = {
      {R"({"enum": ["a", "b"]})", Q::sequence({lit("\""), Q::choice({lit("a\""), lit("b\"")})})},
      {R"({"enum": ["a"]})", lit("\"a\"")},
      {R"({"enum": ["a", 1, null]})", Q::choice({lit("\"a\""), lit("1"), lit("null")})},
      {R"({"enum": ["a", "bb", "ccc"], "maxLength": 2})",
       Q::sequence({lit("\""), Q::choice({lit("a\""), lit("bb\"")})})},
      {R"({"enum": ["a", 2], "type": "string"})", lit("\"a\"")},
      {R"({"enum": []})", Q::choice({})},
      {R"({"enum": [1], "type": "string"})", Q::choice({})},
      {R"({"const": 5, "minimum": 10})", Q::choice({})},
      {R"({"const": "a", "enum": ["b"]})", Q::choice({})},
      {R"({"const": 1.0, "type": "integer"})", lit("1.0")},
      {R"({"const": 1e16})", lit("1e+16")},
      {R"({"const": "\u0001/\"\n\u007f"})", lit("\"\\u0001/\\\"\\n\x7f\"")},
      {R"({"const": []})", Q::sequence({lit("["), lit("]")})},
      {R"({"const": [1, [true]]})",
       Q::sequence({lit("["), lit("1"), r("JSON_ITEM_SEPARATOR"),
                    Q::sequence({lit("["), lit("true"), lit("]")}), lit("]")})},
  };
  for (const auto& [schema, want] : cases) EXPECT_EQ(lower_text(schema).expr, want) << schema;

  // Object members keep document order; each key is a key-colon.
  JsonSchemaConfig full;
  full.compat_mode = JsonStringCompatMode::Full;
  JsonSchemaConfig compat;
  compat.compat_mode = JsonStringCompatMode::Llguidance;
  const std::string object = R"({"const": {"b": 1, "a.b": {}}})";
  EXPECT_EQ(lower_text(object, full).expr,
            Q::sequence({lit("{"), Q::regex("\"b\": "), lit("1"), r("JSON_ITEM_SEPARATOR"), Q::regex("\"a\\.b\": "),
                         Q::sequence({lit("{"), lit("}")}), lit("}")}));
  EXPECT_EQ(lower_text(object, compat).expr,
            Q::sequence({lit("{"), lit("\"b\": "), lit("1"), r("JSON_ITEM_SEPARATOR"), lit("\"a.b\": "),
                         Q::sequence({lit("{"), lit("}")}), lit("}")}));

  // The literal merge switches split the quotes off string values.
  JsonSchemaConfig open_off;
  open_off.literal_value_merge_open = false;
  EXPECT_EQ(lower_text(R"({"const": "ab"})", open_off).expr, Q::sequence({lit("\""), lit("ab\"")}));
  JsonSchemaConfig both_off = open_off;
  both_off.literal_value_merge_close = false;
  EXPECT_EQ(lower_text(R"({"const": ""})", both_off).expr, Q::sequence({lit("\""), lit("\"")}));
}

TEST(Literal, LargeStringEnumsBecomeOneLiteralTerminal) {
  struct Case {
    std::string schema;
    bool terminal;
  };
  const Case cases[] = {
      {R"({"enum": )" + string_array(64, 1) + "}", true},
      {R"({"enum": )" + string_array(63, 1) + "}", false},
      // 1024 bytes of quoted text: 4 values of 254 characters, 2 quotes each.
      {R"({"enum": )" + string_array(4, 254) + "}", true},
      {R"({"enum": )" + string_array(4, 253) + "}", false},
      {R"({"enum": )" + string_array(64, 1) + R"(, "type": "string"})", true},
      {R"({"enum": )" + string_array(64, 1) + R"(, "type": ["string", "null"]})", false},
      {R"({"enum": )" + string_array(64, 1) + R"(, "pattern": "x"})", false},
      // The node's string keywords filter first: 64 values but only 10 fit.
      {R"({"enum": )" + string_array(64, 1) + R"(, "maxLength": 1})", false},
  };
  for (const Case& c : cases) {
    const Lowered lowered = lower_text(c.schema);
    const auto* ref = lowered.expr.as<G::Ref>();
    EXPECT_EQ(ref != nullptr, c.terminal) << c.schema.substr(0, 60);
    if (!ref) {
      EXPECT_TRUE(lowered.rules.empty());
      continue;
    }
    EXPECT_TRUE(ref->name.starts_with("json_literal_string_enum_"));
    ASSERT_EQ(lowered.rules.size(), 1u);
    EXPECT_EQ(lowered.rules[0].name, ref->name);
    EXPECT_TRUE(lowered.rules[0].is_terminal);
    EXPECT_EQ(lowered.classes.at(ref->name), JsonTerminalPartitionClass::Literal);
    auto imported = schema_to_named_grammar(json(c.schema));
    ASSERT_TRUE(imported.has_value());
    std::size_t found = 0;
    for (const auto& [terminal, partition] : imported->terminal_lexer_partitions) {
      if (!terminal.starts_with("json_literal_string_enum_")) continue;
      ++found;
      EXPECT_EQ(partition, "json_literals");
    }
    EXPECT_EQ(found, 1u);
  }
}

TEST(Literal, KeyColons) {
  const SchemaDocument document{Schema::any("#"), {}, {}};
  JsonSchemaConfig full;
  full.compat_mode = JsonStringCompatMode::Full;
  JsonSchemaConfig compat;
  compat.compat_mode = JsonStringCompatMode::Llguidance;
  const Lowerer f(full, document), c(compat, document);
  EXPECT_EQ(f.lower_literal_key_colon_exact_with_prefix("", "a+b\n"), G::regex("\"a\\+b\\\\n\": "));
  EXPECT_EQ(f.lower_literal_key_colon_exact_with_prefix(", ", "k"), G::regex(", \"k\": "));
  EXPECT_EQ(f.lower_literal_key_colon_exact_with_prefix("{", "k"), G::regex("\\{\"k\": "));
  EXPECT_EQ(c.lower_literal_key_colon_with_prefix(", ", "k\""), G::literal(", \"k\\\"\": "));

  // Split literal terminals: separators and quotes as their own terminals.
  ScopedSplitLiteralTerminalsOverride split(true);
  EXPECT_EQ(f.lower_literal_key_colon_exact_with_prefix(", ", "a"),
            G::sequence({r("JSON_ITEM_SEPARATOR"), G::literal("\"a\""), r("JSON_KEY_SEPARATOR")}));
  JsonSchemaConfig off = full;
  off.literal_key_merge_open = false;
  off.literal_key_merge_close = false;
  const Lowerer o(off, document);
  EXPECT_EQ(o.lower_literal_key_colon_exact_with_prefix("", ""), G::sequence({r("JSON_QUOTE"), r("JSON_KEY_SUFFIX")}));
  off.literal_key_merge_close = true;
  const Lowerer o2(off, document);
  EXPECT_EQ(o2.lower_literal_key_colon_exact_with_prefix("", "a"),
            G::sequence({r("JSON_QUOTE"), G::literal("a\""), r("JSON_KEY_SEPARATOR")}));
  JsonSchemaConfig value_off;
  value_off.literal_value_merge_open = false;
  EXPECT_EQ(Lowerer(value_off, document).lower_string_literal("x"), G::sequence({r("JSON_QUOTE"), G::literal("x\"")}));
}

TEST(Literal, Languages) {
  using Case = testing::LanguageCase;
  const Case cases[] = {
      {R"({"const": {"b": 1, "a": 2}})", {R"({"b": 1, "a": 2})"}, {R"({"a": 2, "b": 1})", R"({"b":1, "a":2})"}},
      {R"({"const": {"k\"/é": [null, {}]}})", {R"({"k\"/é": [null, {}]})"}, {R"({"k\"\/é": [null, {}]})"}},
      {R"({"enum": ["a", 1, null]})", {"\"a\"", "1", "null"}, {"\"b\"", "1.0", "\"1\""}},
      {R"({"const": 5, "minimum": 10})", {}, {"5", "10"}},
      {R"({"const": "a", "enum": ["b"]})", {}, {"\"a\"", "\"b\""}},
      {R"({"const": 1.0, "type": "integer"})", {"1.0"}, {"1"}},
      {R"({"const": 1e16})", {"1e+16"}, {"1e16", "10000000000000000"}},
      {R"({"const": 1e15})", {"1000000000000000.0"}, {"1e15", "1e+15"}},
      {R"({"const": 0.000001})", {"1e-6"}, {"1e-06", "0.000001"}},
      {R"({"const": "\u0001"})", {"\"\\u0001\""}, {"\"\x01\"", "\"\\u0001\"\"", "\"\\u0002\""}},
      {R"({"enum": ["a", "bb", "ccc"], "maxLength": 2})", {"\"a\"", "\"bb\""}, {"\"ccc\""}},
      {R"({"enum": ["2023-02-29", "2024-02-29"], "format": "date"})", {"\"2024-02-29\""}, {"\"2023-02-29\""}},
      {R"({"enum": ["1.2.3.04", "1.2.3.4"], "format": "ipv4"})", {"\"1.2.3.4\""}, {"\"1.2.3.04\""}},
      {R"({"enum": ["xay", "b"], "pattern": "a"})", {"\"xay\""}, {"\"b\""}},
      // Values other than strings never reach the pattern.
      {R"({"enum": [1], "pattern": "("})", {"1"}, {}},
      {R"({"enum": [[1], [1, 2], {"a": 1}], "maxItems": 1})", {"[1]", R"({"a": 1})"}, {"[1, 2]"}},
      {R"({"enum": [{"a": 1}, {"b": 1}], "required": ["b"]})", {R"({"b": 1})"}, {R"({"a": 1})"}},
      {R"({"enum": [{"ab": 1}, {"ab": "x"}], "patternProperties": {"^a": {"type": "integer"}}})",
       {R"({"ab": 1})"}, {R"({"ab": "x"})"}},
      {R"({"enum": [3, 4.5, 9], "multipleOf": 2.25})", {"4.5", "9"}, {"3"}},
      // A cycle of references counts as satisfied.
      {R"({"$defs": {"t": {"$ref": "#/$defs/u"}, "u": {"$ref": "#/$defs/t"}}, "const": [1],
           "items": {"$ref": "#/$defs/t"}})",
       {"[1]"}, {"[]"}},
      {R"({"enum": )" + string_array(64, 1) + "}", {"\"0\"", "\"63\""}, {"\"64\"", "\"0\"\"1\""}},
  };
  for (const Case& c : cases) {
    const grammar::NamedGrammar g = import_ok(c.schema);
    testing::expect_membership(g, c.schema, c.accepted, c.refused);
  }
}

TEST(Literal, ErrorTexts) {
  struct Case {
    std::string schema;
    std::string message;  // a prefix when it ends with ": "
  };
  const Case cases[] = {
      {R"({"enum": ["a"], "pattern": "("})", R"(#: invalid string pattern "(": )"},
      {R"({"const": ["a"], "items": {"pattern": "("}})", R"(#/items: invalid string pattern "(": )"},
      {R"({"const": {"a": 1}, "patternProperties": {"(": {}}})", R"(#: invalid patternProperties regex "(": )"},
      {R"({"const": [1], "items": {"$ref": "#/$defs/missing"}})",
       R"(unsupported or unresolved local $ref "#/$defs/missing")"},
      {R"({"const": [1], "items": {"$ref": "x.json#/a"}})",
       R"(only local JSON pointer $ref values are supported, got "x.json#/a")"},
  };
  for (const Case& c : cases) {
    auto g = import_json_schema_for_runtime_dynamic(c.schema, false);
    ASSERT_FALSE(g.has_value()) << c.schema;
    EXPECT_EQ(g.error().kind, Kind::GrammarParse) << c.schema;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(g.error().message.starts_with(c.message)) << g.error().message;
      EXPECT_GT(g.error().message.size(), c.message.size()) << g.error().message;
    } else {
      EXPECT_EQ(g.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace quenlor::json_schema
