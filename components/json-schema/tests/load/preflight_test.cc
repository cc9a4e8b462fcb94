#include "json_schema/load/preflight.h"
#include "json_schema/entry/compat_mode.h"
#include "json_schema/entry/mod.h"
#include "json_schema/string/string_value.h"
#include "json_schema/entry/switches.h"
#include "pattern/intersect.h"
#include "quenlor/invariant/testing/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlor::json_schema {
namespace {

using ::quenlor::test_support::ScopedEnv;

JsonValue defs_document(int count) {
  std::string text = R"({"$defs": {)";
  for (int i = 0; i < count; ++i) text += (i ? ", " : "") + ("\"d" + std::to_string(i) + "\": {}");
  text += "}}";
  return *parse_json(text);
}

// An array of n - 1 nulls: exactly n JSON values.
JsonValue values(int n) { return JsonValue::array(JsonValue::Array(n - 1)); }

TEST(SchemaSize, Metrics) {
  SchemaMetrics m;
  collect_metrics(*parse_json(R"({"properties": {"$ref": {"$ref": 1}}, "anyOf": [1, 2], "oneOf": {},
      "allOf": [[]], "definitions": {"a": {}, "b": []}, "const": {"a": {"b": {}}}})"),
                  m);
  const SchemaMetrics want{.nodes = 16, .objects = 9, .arrays = 4, .refs = 2, .definitions = 2,
                           .any_of_branches = 2, .one_of_branches = 0, .all_of_branches = 1};
  EXPECT_EQ(m, want);
}

TEST(SchemaSize, LimitAndBypass) {
  ScopedEnv allow("QUENLOR_JSON_SCHEMA_ALLOW_LARGE", std::nullopt);
  {
    ScopedEnv max("QUENLOR_JSON_SCHEMA_MAX_NODES", std::nullopt);
    EXPECT_TRUE(check_schema_size(values(1000000)).has_value());
    auto refused = check_schema_size(values(1000001));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("schema too large: nodes=1000001 limit=1000000 objects=0 arrays=1"));
  }
  ScopedEnv max("QUENLOR_JSON_SCHEMA_MAX_NODES", " 50 ");
  EXPECT_TRUE(check_schema_size(defs_document(48)).has_value());
  auto refused = check_schema_size(defs_document(49));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "schema too large: nodes=51 limit=50 objects=51 arrays=0 refs=0 definitions=49 anyOf_branches=0 "
            "oneOf_branches=0 allOf_branches=0. Set QUENLOR_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise "
            "QUENLOR_JSON_SCHEMA_MAX_NODES.");

  for (const char* on : {"1", "yes", "anything"}) {
    ScopedEnv bypass("QUENLOR_JSON_SCHEMA_ALLOW_LARGE", on);
    ScopedEnv invalid("QUENLOR_JSON_SCHEMA_MAX_NODES", "0");
    EXPECT_TRUE(check_schema_size(defs_document(49)).has_value()) << on;
  }
  for (const char* off : {"0", "off", " FALSE ", ""}) {
    ScopedEnv bypass("QUENLOR_JSON_SCHEMA_ALLOW_LARGE", off);
    EXPECT_FALSE(check_schema_size(defs_document(49)).has_value()) << off;
  }
}

TEST(SchemaSize, LimitText) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {" 50 ", 50}, {"+50", 50}, {"", 1000000}, {"  ", 1000000}, {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt}, {"-5", std::nullopt}, {"5.0", std::nullopt}, {"abc", std::nullopt},
      {"+", std::nullopt}, {"5 0", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    auto limit = parse_max_nodes_limit(c.text);
    if (c.limit) {
      ASSERT_TRUE(limit.has_value()) << c.text;
      EXPECT_EQ(*limit, *c.limit);
    } else {
      ASSERT_FALSE(limit.has_value()) << c.text;
      EXPECT_EQ(limit.error().message(),
                std::string("QUENLOR_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got \"") + c.text +
                    "\"");
    }
  }
  EXPECT_EQ(parse_max_nodes_limit(" \"0\"").error().message(),
            "QUENLOR_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got \" \\\"0\\\"\"");
  // Reported for every document, small or not.
  ScopedEnv allow("QUENLOR_JSON_SCHEMA_ALLOW_LARGE", std::nullopt);
  ScopedEnv max("QUENLOR_JSON_SCHEMA_MAX_NODES", "0");
  EXPECT_EQ(check_schema_size(JsonValue::boolean(true)).error().message(),
            "QUENLOR_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got \"0\"");
}

std::string pattern_check(const std::vector<std::string>& names) {
  JsonObject members;
  for (const std::string& name : names) members.set(name, JsonValue::object(JsonObject{}));
  auto checked = check_pattern_properties_object(JsonValue::object(std::move(members)), pattern::kDefaultMaxNesting);
  return checked ? "ok" : checked.error().message();
}

// Verdicts the product must reach, assertions and preprocessing included.
TEST(PatternDisjointness, Pairs) {
  struct Case {
    const char* a;
    const char* b;
    bool disjoint;
  };
  const Case cases[] = {
      {"a", "b", false},            // "ab"
      {"^a", "^b", true},
      {"a$", "b$", true},
      {"^a", "^(?:a|b)c", false},   // "ac"
      {"[^a]", "^a$", true},
      {"^.$", "^\n$", true},        // the dot leaves out the line feed
      {"", "^$", false},
      {"^$", "a", true},
      {"a{3}", "^a{0,2}$", true},
      {"^\\d+$", "^[a-z]+$", true},
      {"^\\d$", "^\u0663$", true},  // \d is ASCII here, not the Arabic-Indic three
      {"^x\\b", "^xy", true},       // a word character after x is no boundary
      {"^x\\B", "^xy", false},
      {"^x\\b", "^x-", false},
      {"(?m)^a$", "b", false},      // "a\nb"
      {"^a$", "(?m)^b", true},
      {"(?i)^K$", "^\u212A$", false},  // the Kelvin sign folds to k
  };
  for (const Case& c : cases) {
    const std::string want =
        c.disjoint ? "ok" : std::string("patternProperty regexes /") + c.a + "/ and /" + c.b + "/ are not disjoint";
    EXPECT_EQ(pattern_check({c.a, c.b}), want) << c.a << " vs " << c.b;
  }
}

// Every pair of a pattern set against a brute-force search for a shared key
// over a small alphabet; the set is chosen so that any overlap has a witness
// of at most four characters there.
TEST(PatternDisjointness, AgreesWithBruteForce) {
  const std::vector<std::string> patterns = {
      "a", "^a", "b$", "^ab", "^[ab]{2}$", "a\\s", "^\\w+$", "^\\W", "\\bb", "^(?:aa)+$", "^a*$", "1", "^é",
      "(?m)^b", "a\\n", "^.{3}$", "^[^a]*$", "\\Bb",
  };
  const std::vector<std::string> alphabet = {"a", "b", "1", " ", "\n", "é"};
  std::vector<std::string> texts = {""};
  for (std::size_t begin = 0, length = 0; length < 4; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const std::string& c : alphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  std::vector<pattern::SearchRegex> regexes;
  for (const std::string& p : patterns) regexes.push_back(*pattern::SearchRegex::compile(preprocess_ascii_shorthand(p), pattern::kDefaultMaxNesting));
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    for (std::size_t j = 0; j < patterns.size(); ++j) {
      bool witness = false;
      for (const std::string& t : texts) witness = witness || (regexes[i].is_match(t) && regexes[j].is_match(t));
      const pattern::Intersection want = witness ? pattern::Intersection::NonEmpty : pattern::Intersection::Empty;
      EXPECT_EQ(pattern::search_intersection(regexes[i], regexes[j], kPatternDisjointnessWorkLimit), want)
          << patterns[i] << " vs " << patterns[j];
    }
  }
}

TEST(PatternDisjointness, Failures) {
  // Disjoint (the fifteenth character from the end differs), but telling so
  // needs every window of fifteen characters: more product states than the
  // limit.
  const std::string a = "^[ab]*a[ab]{14}$", b = "^[ab]*b[ab]{14}$";
  EXPECT_EQ(pattern_check({a, b}), "can't determine if patternProperty regexes /" + a + "/ and /" + b +
                                       "/ are disjoint");
  // A pattern that does not parse is reported before any pair is compared.
  const std::string invalid = pattern_check({"a", "b", "("});
  EXPECT_TRUE(invalid.starts_with("invalid patternProperties regex \"(\": ")) << invalid;
  EXPECT_GT(invalid.size(), std::string("invalid patternProperties regex \"(\": ").size());
  EXPECT_EQ(pattern_check({"a"}), "ok");
  EXPECT_EQ(pattern_check({}), "ok");
}

TEST(PatternDisjointness, DocumentWalk) {
  struct Case {
    const char* document;
    const char* error;  // nothing: passes
    bool kubernetes;
  };
  const Case cases[] = {
      {R"({"patternProperties": {"^a": {}, "^b": {}}})", nullptr, false},
      // Found anywhere, also inside data; the first in document order wins.
      {R"({"items": [{}, {"patternProperties": {"x": {}, "y": {}}}],
           "const": {"patternProperties": {"p": {}, "q": {}}}})",
       "patternProperty regexes /x/ and /y/ are not disjoint", false},
      {R"({"const": {"patternProperties": {"p": {}, "q": {}}},
           "items": {"patternProperties": {"x": {}, "y": {}}}})",
       "patternProperty regexes /p/ and /q/ are not disjoint", false},
      {R"({"patternProperties": {"^a": {"patternProperties": {"x": {}, "y": {}}}, "^b": {}}})",
       "patternProperty regexes /x/ and /y/ are not disjoint", false},
      {R"({"patternProperties": 3, "properties": {"p": {"patternProperties": ["a", "b"]}}})", nullptr, false},
      {R"({"properties": {"spec": {"properties": {"patternProperties": {"type": "object",
           "additionalProperties": {}}}}}, "patternProperties": {"a": {}, "b": {}}})",
       "patternProperty regexes /a/ and /b/ are not disjoint", true},
      {R"([{"patternProperties": {"type": {}}}, {"patternProperties": {"additionalProperties": {}}}])", nullptr,
       false},
  };
  for (const Case& c : cases) {
    const JsonValue doc = *parse_json(c.document);
    auto walked = walk_schema_for_pattern_properties(doc, pattern::kDefaultMaxNesting);
    if (c.error) {
      ASSERT_FALSE(walked.has_value()) << c.document;
      EXPECT_EQ(walked.error().message(), c.error);
    } else {
      EXPECT_TRUE(walked.has_value()) << c.document;
    }
    EXPECT_EQ(contains_kubernetes_schema_props_pattern_overlap(doc), c.kubernetes) << c.document;
  }
}

// The import runs the pattern check in llguidance mode only, skips it for the
// schema-describing shape, and writes its timing line only on success.
TEST(PatternDisjointness, Import) {
  const JsonValue overlapping = *parse_json(R"({"type": "object", "patternProperties": {"a": {}, "b": {}}})");
  const JsonValue shaped = *parse_json(R"({"type": "object", "patternProperties": {"a": {}, "b": {}},
      "properties": {"k": {"patternProperties": {"additionalProperties": {}, "type": {}}}}})");
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  {
    ScopedCompatModeOverride mode(JsonStringCompatMode::Llguidance);
    ::testing::internal::CaptureStderr();
    auto refused = schema_to_named_grammar(overlapping);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.message(), "patternProperty regexes /a/ and /b/ are not disjoint");
    EXPECT_EQ(err.find("[quenlor/profile][json_schema_import]"), std::string::npos) << err;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(schema_to_named_grammar(shaped).has_value());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[quenlor/profile][json_schema_import]"), std::string::npos);
  }
  ScopedCompatModeOverride mode(JsonStringCompatMode::Full);
  ::testing::internal::CaptureStderr();
  auto full = schema_to_named_grammar(overlapping);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(full.has_value());
}

}  // namespace
}  // namespace quenlor::json_schema
