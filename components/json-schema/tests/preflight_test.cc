#include "json_schema/preflight.h"
#include "quenlor/invariant/testing/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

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
  EXPECT_EQ(m.nodes, 16u);
  EXPECT_EQ(m.objects, 9u);
  EXPECT_EQ(m.arrays, 4u);
  EXPECT_EQ(m.refs, 2u);
  EXPECT_EQ(m.definitions, 2u);
  EXPECT_EQ(m.any_of_branches, 2u);
  EXPECT_EQ(m.one_of_branches, 0u);
  EXPECT_EQ(m.all_of_branches, 1u);
}

TEST(SchemaSize, LimitAndBypass) {
  ScopedEnv allow("QUENLOR_JSON_SCHEMA_ALLOW_LARGE", std::nullopt);
  {
    ScopedEnv max("QUENLOR_JSON_SCHEMA_MAX_NODES", std::nullopt);
    EXPECT_TRUE(check_schema_size(values(100000)).has_value());
    auto refused = check_schema_size(values(100001));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("schema too large: nodes=100001 limit=100000 objects=0 arrays=1"));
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
      {" 50 ", 50}, {"+50", 50}, {"", 100000}, {"  ", 100000}, {"18446744073709551615", UINT64_MAX},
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

}  // namespace
}  // namespace quenlor::json_schema
