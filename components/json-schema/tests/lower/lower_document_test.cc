// Whole schemas through the import: languages of the lowered grammars (via
// the grammar lowering and a brute-force membership check), the error kinds
// and texts of the dispatch, `$ref` rules, the memo and the profile line.
#include <gtest/gtest.h>

#include <cstdlib>

#include "grammar_membership.h"
#include "json_schema/entry/compat_mode.h"
#include "json_schema/lower/lower.h"
#include "json_schema/entry/mod.h"
#include "json_test_util.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/named_simplify.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/json_schema/json_schema.h"

namespace quenlor::json_schema {
namespace {

using Kind = ImportError::Kind;

using testing::import_ok;

TEST(LowerDocument, Languages) {
  const bool compat = json_string_compat_mode() == JsonStringCompatMode::Llguidance;
  using Case = testing::LanguageCase;
  const std::vector<std::string> any_values{"[1, {\"a\": null}]", "\"x\"", "null", "true", "-1.5", "[]", "{}"};
  const std::vector<std::string> bad_layout{"[1,2]", "[ 1]", "{\"a\" : 1}", ""};
  const Case cases[] = {
      {"true", any_values, bad_layout},
      {"{}", any_values, bad_layout},
      {R"({"if": {"type": "string"}, "then": false})", any_values, bad_layout},
      {"false", {}, {"null", "1", ""}},
      {R"({"type": "number"})", {"-0", "1.5e+10", "0.0", "12"}, {"01", "1.", ".5", "+1", "1e", "null"}},
      {R"({"type": "integer"})", {"-0", "12"}, {"1.0", "1e2", "\"1\""}},
      {R"({"type": "null"})", {"null"}, {"1", "\"null\""}},
      {R"({"type": "boolean"})", {"true", "false"}, {"null", "1"}},
      {R"({"type": "string"})", {"\"x\"", "\"\"", "\"\\u001f\""}, {"x", "1", "\"\x01\""}},
      {R"({"type": "object"})", {"{}", "{\"a\": [1]}", "{\"a\": 1, \"b\": {}}"}, {"[]", "{\"a\":1}", "{1: 2}"}},
      {R"({"type": "array"})", {"[]", "[1]", "[1, [\"x\"], {}]"}, {"{}", "[1,2]", "[1, ]"}},
      {R"({"type": ["integer", "number"]})", {"1", "1.5"}, {"null"}},
      {R"({"type": ["null", "string"]})", {"null", "\"a\""}, {"1"}},
      {R"({"type": []})", any_values, bad_layout},
      {R"({"$defs": {"a": {"$id": "#foo", "type": "null"}}, "$ref": "#foo"})", {"null"}, {"1"}},
      {R"({"$ref": "#/$defs/n", "$defs": {"n": {"$ref": "#/definitions/m"}}, "definitions": {"m": {"type": "integer"}}})",
       {"7"}, {"7.5"}},
  };
  for (const Case& c : cases) {
    const grammar::NamedGrammar g = import_ok(c.schema);
    grammar::NamedGrammar again = g;
    grammar::simplify_named_grammar_expressions(again);
    EXPECT_EQ(again, g) << c.schema << ": the import hands over simplified expressions";
    testing::expect_membership(g, c.schema, c.accepted, c.refused);
  }
  // The string escapes follow the mode.
  const auto string_def = grammar::lower(import_ok(R"({"type": "string"})"));
  ASSERT_TRUE(string_def.has_value());
  const testing::Membership strings(*string_def);
  EXPECT_EQ(strings.accepts(R"("\/")"), !compat);
  EXPECT_EQ(strings.accepts(R"("\u00e9")"), !compat);
  EXPECT_TRUE(strings.accepts(R"("\u007F")"));
}

TEST(LowerDocument, ErrorKindsAndTexts) {
  struct Case {
    std::string schema;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {R"({"not": {}})", Kind::GrammarParse,
       "#: not is only supported for mutually exclusive object-property anyOf branches"},
      {R"({"minimum": 1, "minLength": 2})", Kind::GrammarParse,
       "#: untyped schemas with constraints for multiple primitive families are unsupported"},
      {R"({"$ref": "other.json#/x"})", Kind::GrammarParse,
       R"(only local JSON pointer $ref values are supported, got "other.json#/x")"},
      {R"({"$ref": "#/$defs/a%20b", "$defs": {"a b": {}}})", Kind::GrammarParse,
       R"(unsupported or unresolved local $ref "#/$defs/a%20b")"},
      {R"({"type": "string", "pattern": "("})", Kind::GrammarParse, R"(#: invalid string pattern "(": unclosed group)"},
      {R"({"type": "string", "pattern": "\\bfoo"})", Kind::GrammarParse,
       "#: unsupported zero-width assertion in string pattern: WordUnicode"},
  };
  for (const Case& c : cases) {
    auto g = import_json_schema_for_runtime_dynamic(c.schema, false);
    ASSERT_FALSE(g.has_value()) << c.schema;
    EXPECT_EQ(g.error().kind, c.kind) << c.schema;
    EXPECT_EQ(g.error().message, c.message) << c.schema;
  }
}

TEST(LowerDocument, RefRulesAndPruning) {
  const std::string schema =
      R"({"$ref": "#/$defs/list", "$defs": {"list": {"$ref": "#"}, "unused": {"type": "string"}}})";
  auto json = parse_json(schema);
  ASSERT_TRUE(json.has_value());
  // Static road: no pruning, every built-in stays.
  auto full = schema_to_named_grammar(*json);
  ASSERT_TRUE(full.has_value());
  std::vector<std::string> names;
  for (const auto& rule : full->rules) names.push_back(rule.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "JSON_BOOL"), names.end());
  // "#" inside the document is the root rule: a cycle of named rules.
  const auto rule = [&](const std::string& name) {
    for (const auto& r : full->rules) {
      if (r.name == name) return r.expr;
    }
    return GrammarExpr::literal("<missing>");
  };
  EXPECT_EQ(rule("schema_root_0"), r("schema_ref_1"));
  EXPECT_EQ(rule("schema_ref_1"), r("schema_root_0"));
  EXPECT_EQ(rule("start"), r("schema_root_0"));
  EXPECT_EQ(full->terminal_lexer_partitions.at("JSON_BOOL"), "json_literals");
  EXPECT_EQ(full->terminal_lexer_partitions.at("JSON_NUMBER"), "json_other");
  EXPECT_FALSE(full->terminal_lexer_partitions.contains("JSON_STRING_CHAR"));

  // Dynamic road: pruned to what "start" reaches.
  auto pruned = schema_to_named_grammar_for_runtime_dynamic(*parse_json(R"({"type": "integer"})"), false);
  ASSERT_TRUE(pruned.has_value());
  names.clear();
  for (const auto& r : pruned->rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"JSON_INTEGER", "schema_root_0", "start"}));
  EXPECT_EQ(pruned->terminal_lexer_partitions, (std::map<std::string, std::string>{{"JSON_INTEGER", "json_other"}}));
}

TEST(LowerDocument, StructuralMemo) {
  const SchemaDocument document{Schema::any("#"), {}, {}};
  auto typed = [](std::string location, SchemaType type) {
    SchemaAssertions a;
    a.types = std::vector<SchemaType>{type};
    return Schema::assertions(std::move(location), std::move(a));
  };
  Lowerer lowerer(JsonSchemaConfig{}, document);
  lowerer.install_json_builtins();
  ASSERT_TRUE(lowerer.lower_schema(typed("#/$defs/a", SchemaType::Null)).has_value());
  ASSERT_TRUE(lowerer.lower_schema(typed("#/$defs/b", SchemaType::Null)).has_value());
  EXPECT_EQ(lowerer.memo_hits(), 1u);
  // Another terminal class, or a place under additionalProperties, is
  // another key.
  lowerer.terminal_class = JsonTerminalPartitionClass::Pattern;
  ASSERT_TRUE(lowerer.lower_schema(typed("#/$defs/c", SchemaType::Null)).has_value());
  lowerer.terminal_class = JsonTerminalPartitionClass::Other;
  ASSERT_TRUE(lowerer.lower_schema(typed("#/additionalProperties", SchemaType::Null)).has_value());
  EXPECT_EQ(lowerer.memo_hits(), 1u);
  EXPECT_EQ(lowerer.memo_entries(), 3u);
  // 0 and "" encode alike but are different keys.
  auto with_const = [](JsonValue v) {
    SchemaAssertions a;
    a.const_value = std::move(v);
    return Schema::assertions("#", std::move(a));
  };
  StructuralSchemaCacheKey zero{with_const(JsonValue::u64(0)), JsonTerminalPartitionClass::Other, false, {}};
  StructuralSchemaCacheKey empty{with_const(JsonValue::string("")), JsonTerminalPartitionClass::Other, false, {}};
  EXPECT_EQ(encode_structural_key(zero), encode_structural_key(empty));
  EXPECT_FALSE(zero == empty);

  const test_support::ScopedEnv no_memo("QUENLOR_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", " Yes ");
  auto off = schema_to_named_grammar(*parse_json(R"({"type": "null"})"));
  EXPECT_TRUE(off.has_value());
}

TEST(LowerDocument, StructuralHash) {
  // Words fold as (rotl(h, 5) ^ w) * K; the tail as 4, 2 and 1 bytes.
  constexpr std::uint64_t K = 0x517cc1b727220a95ULL;
  EXPECT_EQ(structural_hash(""), 0u);
  EXPECT_EQ(structural_hash(std::string("\x01\0\0\0\0\0\0\0", 8)), K);
  EXPECT_EQ(structural_hash(std::string("\x02\0\x03", 3)), ((std::rotl(std::uint64_t{2} * K, 5) ^ 3) * K));
}

TEST(LowerDocument, OneProfileLineOnSuccessNoneOnFailure) {
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_TOP", "");
  auto count = [](const std::string& schema) {
    const std::string err = test_support::stderr_of([&] {
      (void)import_json_schema_for_runtime_dynamic(schema, false);
    });
    std::size_t n = 0;
    for (std::size_t at = 0; (at = err.find("[quenlor/profile][json_schema_import] ", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(R"({"type": "string"})"), 1u);
  EXPECT_EQ(count(R"({"not": {}})"), 0u);
  EXPECT_EQ(count("3"), 0u);
}

TEST(LowerDocument, OneImportOneModeAcrossThreads) {
  // The configuration's copy decides, whatever the building thread says.
  const SchemaDocument document{Schema::any("#"), {}, {}};
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Full, JsonStringCompatMode::Llguidance}) {
    JsonSchemaConfig config;
    config.compat_mode = mode;
    ScopedCompatModeOverride other(mode == JsonStringCompatMode::Full ? JsonStringCompatMode::Llguidance
                                                                       : JsonStringCompatMode::Full);
    Lowerer lowerer(config, document);
    lowerer.install_json_builtins();
    EXPECT_EQ(lowerer.rules()[0].expr, GrammarExpr::regex(json_string_char_regex(mode)));
  }
}

TEST(LowerDocument, ExactSubtractionSwitchLowersSubtractionsWhilePreparing) {
  const test_support::ScopedEnv on("QUENLOR_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", "1");
  // Imports go through and keep their languages.
  const std::pair<const char*, const char*> imports[] = {
      {"true", "[1, {\"a\": null}]"}, {R"({"type": ["null", "string"]})", "\"a\""}, {R"({"type": "array"})", "[1]"}};
  for (const auto& [schema, accepted] : imports) {
    const grammar::NamedGrammar g = import_ok(schema);
    auto def = grammar::lower(g);
    ASSERT_TRUE(def.has_value()) << schema << ": " << def.error().message();
    const testing::Membership m(*def);
    EXPECT_TRUE(m.accepts(accepted)) << schema;
    EXPECT_FALSE(m.accepts("1.")) << schema;
  }

  // Subtractions of nonterminal rules become generated rules; the pass's
  // errors come back from the preparation.
  using G = grammar::GrammarExpr;
  auto prepared = [](G start_body) {
    grammar::NamedGrammar g;
    g.rules = {{"start", std::move(start_body), false, false},
               {"A", G::choice({G::literal("x"), G::literal("y")}), false, false}};
    g.start = "start";
    auto error = prepare_named_grammar(g);
    return std::make_pair(std::move(g), std::move(error));
  };
  auto [g, error] = prepared(G::subtract(G::ref("A"), G::literal("x")));
  ASSERT_FALSE(error.has_value()) << error->message();
  EXPECT_EQ(g.rules[0].expr, G::ref("__exact_sub_A_result"));
  const auto def = grammar::lower(g);
  ASSERT_TRUE(def.has_value());
  EXPECT_TRUE(testing::Membership(*def).accepts("y"));
  EXPECT_FALSE(testing::Membership(*def).accepts("x"));
  auto [bad, bad_error] = prepared(G::subtract(G::ref("A"), G::ref("missing")));
  ASSERT_TRUE(bad_error.has_value());
  EXPECT_EQ(bad_error->message(), "unknown rule referenced in exact alternative subtraction: missing");
}

}  // namespace
}  // namespace quenlor::json_schema
