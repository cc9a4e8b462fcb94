// Small helpers of the schema tests: a JSON value, an imported grammar and
// the rule a reference names, each expected to succeed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "json_schema/load/json.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/json_schema/json_schema.h"

namespace quenlor::json_schema::testing {

inline JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

inline grammar::NamedGrammar import_ok(const std::string& text) {
  auto g = import_json_schema_for_runtime_dynamic(text, false);
  EXPECT_TRUE(g.has_value()) << text << ": " << (g ? "" : g.error().message);
  return g ? std::move(*g) : grammar::NamedGrammar{};
}

// The name `e` refers to, or "" when it is not a reference.
inline std::string ref_name(const grammar::GrammarExpr& e) {
  const auto* ref = e.as<grammar::GrammarExpr::Ref>();
  return ref ? ref->name : "";
}

}  // namespace quenlor::json_schema::testing
