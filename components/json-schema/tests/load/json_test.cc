#include "json_schema/load/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quenlor::json_schema {
namespace {

JsonValue parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error());
  return value ? std::move(*value) : JsonValue();
}

TEST(JsonReader, NumbersKeepTheirKind) {
  using Kind = JsonValue::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* printed;
  };
  const Case cases[] = {
      {"0", Kind::U64, "0"},
      {"-0", Kind::U64, "0"},
      {"12", Kind::U64, "12"},
      {"18446744073709551615", Kind::U64, "18446744073709551615"},
      {"18446744073709551616", Kind::F64, "18446744073709551616.0"},
      {"-1", Kind::I64, "-1"},
      {"-9223372036854775808", Kind::I64, "-9223372036854775808"},
      {"-9223372036854775809", Kind::F64, "-9223372036854775808.0"},
      {"1.0", Kind::F64, "1.0"},
      {"2e0", Kind::F64, "2.0"},
      {"-0.5", Kind::F64, "-0.5"},
  };
  for (const Case& c : cases) {
    JsonValue v = parsed(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(to_json_text(v), c.printed) << c.text;
  }
}

TEST(JsonReader, RepeatedMemberKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(to_json_text(parsed(R"({"a": 1, "b": 2, "a": {"x": [3]}})")), R"({"a":{"x":[3]},"b":2})");
  // The same through the hash index of a large object.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k3": "last", "k39": null})";
  JsonValue big = parsed(text);
  const JsonObject& members = big.as_object();
  ASSERT_EQ(members.size(), 40u);
  EXPECT_EQ(members.at(3).first, "k3");
  EXPECT_EQ(members.at(3).second.as_string(), "last");
  EXPECT_TRUE(members.at(39).second.is_null());
  EXPECT_EQ(members.find("k17")->as_u64(), 17u);
  EXPECT_EQ(members.find("k40"), nullptr);
}

TEST(JsonReader, ErrorsAndNestingBound) {
  const char* bad[] = {"{", "", "[1,]", "{\"a\" 1}", "1 2", "\"\\ud800\"", "1e999", "\"\xff\""};
  for (const char* text : bad) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_TRUE(value.error().starts_with("invalid JSON: ")) << value.error();
  }
  std::string deep(MAX_JSON_NESTING, '[');
  deep += std::string(MAX_JSON_NESTING, ']');
  EXPECT_TRUE(parse_json(deep).has_value());
  std::string deeper = "[" + deep + "]";
  auto refused = parse_json(deeper);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "invalid JSON: document nested deeper than 128 levels (raise QUENLOR_JSON_SCHEMA_MAX_JSON_NESTING to "
            "allow more) at line 1 column 129");
  // A caller's bound replaces the default, down to a single level.
  EXPECT_TRUE(parse_json(deeper, MAX_JSON_NESTING + 1).has_value());
  EXPECT_TRUE(parse_json("[1]", 1).has_value());
  auto two = parse_json("[[]]", 1);
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(two.error().starts_with("invalid JSON: document nested deeper than 1 levels (raise ")) << two.error();
}

// The reader places each failure at its offending byte: lines from 1,
// columns counting bytes from the line start.
TEST(JsonReader, MessagesEndWithThePlace) {
  struct Case {
    std::string text;
    std::string place;
  };
  const Case cases[] = {
      {"", " at line 1 column 0"},
      {"[1,]", " at line 1 column 4"},
      {"{}\n  x", " at line 2 column 3"},
      {"[\n\n 1e999]", " at line 3 column 6"},
      {"[\n" + std::string(MAX_JSON_NESTING, '['), " at line 2 column 128"},
  };
  for (const Case& c : cases) {
    auto value = read_json(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_TRUE(value.error().ends_with(c.place)) << c.text << " -> " << value.error();
    EXPECT_EQ(parse_json(c.text).error(), "invalid JSON: " + value.error());
  }
}

TEST(JsonValue, StructuralEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": [true, null]})", R"({"b": [true, null], "a": 1})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"([1, 2])", R"([2, 1])", false},
      {"1", "1.0", false},
      {"0.0", "-0.0", true},
      {"-1", "-1", true},
      {R"("a")", R"("a")", true},
      {"[]", "{}", false},
      {"null", "false", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.a) == parsed(c.b), c.equal) << c.a << " vs " << c.b;
  EXPECT_FALSE(JsonValue::f64(NAN) == JsonValue::f64(NAN));
}

// A value far deeper than the reader accepts, built by hand: copy, compare,
// print and destroy it without exhausting the stack.
TEST(JsonValue, DeepValuesNeedNoNativeRecursion) {
  constexpr int kDepth = 1'000'000;
  JsonValue v = JsonValue::u64(7);
  for (int i = 0; i < kDepth; ++i) {
    JsonObject o;
    o.set("a", JsonValue::array({}));
    o.set("b", std::move(v));
    v = JsonValue::object(std::move(o));
  }
  JsonValue copy = v;
  EXPECT_TRUE(copy == v);
  JsonValue* leaf = &copy;
  while (leaf->is_object()) leaf = leaf->as_object().find("b");
  *leaf = JsonValue::u64(8);
  EXPECT_FALSE(copy == v);
  EXPECT_EQ(to_json_text(v).size(), static_cast<std::size_t>(kDepth) * 13 + 1);
}

TEST(JsonValue, MoveAssignFromOwnSubtree) {
  JsonValue v = parsed(R"({"a": {"b": [1, {"c": 2}]}})");
  v = std::move(*v.as_object().find("a"));
  EXPECT_EQ(to_json_text(v), R"({"b":[1,{"c":2}]})");
  v = std::move(v.as_object().find("b")->as_array()[1]);
  EXPECT_EQ(to_json_text(v), R"({"c":2})");
}

}  // namespace
}  // namespace quenlor::json_schema
