// Unions of object schemas: the closed and open entries and the tagged-union
// lowering on the anyOf branches of loaded documents, each result compiled as
// the root of a grammar and checked by brute-force membership.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "grammar_membership.h"
#include "json_schema/json.h"
#include "json_schema/load.h"
#include "json_schema/object_variants.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;

const std::string kA =
    R"({"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false})";
const std::string kB =
    R"({"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"], "additionalProperties": false})";

// A loaded document whose root holds the anyOf under test, and a Lowerer set
// up over it as the driver does.
struct Loaded {
  SchemaDocument document;
  JsonSchemaConfig config;
  std::string location = "#";
  std::optional<Lowerer> lowerer;

  explicit Loaded(const std::string& text, JsonSchemaConfig cfg = JsonSchemaConfig::from_env()) : config(cfg) {
    auto json = parse_json(text);
    EXPECT_TRUE(json.has_value()) << text;
    DocumentFeatures features;
    scan_document_features_inner(*json, true, features);
    auto doc = load_document_with_features(*json, features);
    EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().message());
    document = std::move(*doc);
    lowerer.emplace(config, document);
    for (const SchemaDefinition& d : document.definitions) lowerer->definitions.insert_or_assign(d.pointer, &d.schema);
    for (const SchemaDefinition& d : document.ref_targets) lowerer->definitions.insert_or_assign(d.pointer, &d.schema);
    lowerer->definitions.insert_or_assign("#", &document.root);
    lowerer->install_json_builtins();
  }

  const std::vector<Schema>& branches() const { return document.root.kind.assertions().any_of; }
  ObjectVariantLowering variants() { return ObjectVariantLowering(*lowerer, location); }

  // The language of `expr` over the rules made so far.
  testing::Membership language(const G& expr) {
    grammar::NamedGrammar g;
    g.rules = lowerer->rules();
    g.rules.push_back({"start", expr, false, false});
    g.start = "start";
    auto lowered = grammar::lower(g);
    EXPECT_TRUE(lowered.has_value()) << lowered.error().message();
    def = std::move(*lowered);
    return testing::Membership(*def);
  }
  std::optional<grammar::GrammarDef> def;
};

std::string any_of(const std::vector<std::string>& branches, const std::string& extra = "") {
  std::string text = R"({"anyOf": [)";
  for (std::size_t i = 0; i < branches.size(); ++i) text += (i ? ", " : "") + branches[i];
  return text + "]" + extra + "}";
}

void expect_language(testing::Membership& m, const std::vector<std::string>& accepted,
                     const std::vector<std::string>& refused, const std::string& what) {
  for (const std::string& text : accepted) EXPECT_TRUE(m.accepts(text)) << what << " should accept " << text;
  for (const std::string& text : refused) EXPECT_FALSE(m.accepts(text)) << what << " should refuse " << text;
}

const std::vector<std::string> kNonObjects{"[]", "\"s\"", "1", "true", "null"};

TEST(ClosedVariants, Languages) {
  struct Case {
    std::string schema;
    bool objects_only;
    std::vector<std::string> accepted, refused;
  };
  const std::string untyped_a = R"({"properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false})";
  const std::string ab = R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                            "additionalProperties": false})";
  const std::string ac = R"({"type": "object", "properties": {"a": {"type": "integer"}, "c": {"type": "null"}},
                            "required": ["c"], "additionalProperties": false})";
  std::vector<std::string> with_non_objects{R"({"a": "x"})", R"({"b": 1})"};
  with_non_objects.insert(with_non_objects.end(), kNonObjects.begin(), kNonObjects.end());
  const Case cases[] = {
      {any_of({kA, kB}), false, {R"({"a": "x"})", R"({"b": 1})"},
       {"{}", R"({"a": "x", "b": 1})", R"({"a": 1})", "[]", "null"}},
      {any_of({untyped_a, kB}), false, with_non_objects, {"{}"}},
      {any_of({untyped_a, kB}), true, {R"({"a": "x"})"}, kNonObjects},
      // The shared key a moves both variants at once; members stay in order.
      {any_of({ab, ac}), false, {"{}", R"({"a": 1})", R"({"a": 1, "b": 2})", R"({"a": 1, "c": null})", R"({"c": null})",
                                 R"({"b": 2})"},
       {R"({"b": 2, "a": 1})", R"({"c": null, "a": 1})", R"({"a": 1, "b": 2, "c": null})"}},
  };
  for (const Case& c : cases) {
    Loaded l(c.schema);
    auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), c.objects_only);
    ASSERT_TRUE(result.has_value() && result->has_value()) << c.schema;
    auto m = l.language(**result);
    expect_language(m, c.accepted, c.refused, c.schema);
  }
}

TEST(ClosedVariants, Declines) {
  const std::string undeclared_required =
      R"({"type": "object", "properties": {"a": {}}, "required": ["x"], "additionalProperties": false})";
  const std::string open = R"({"type": "object", "properties": {"a": {}}})";
  for (const std::string& schema :
       {any_of({kA}), any_of({kA, undeclared_required}), any_of({kA, open}), any_of({kA, R"({"type": "string"})"})}) {
    Loaded l(schema);
    auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), false);
    ASSERT_TRUE(result.has_value()) << schema;
    EXPECT_FALSE(result->has_value()) << schema;
  }
  // A branch behind a chain of references: four in a row are followed, five
  // are not, and a reference back to itself is a cycle.
  auto chain = [](int links) {
    std::string defs = R"("d0": )" + kA;
    for (int i = 1; i <= links; ++i) {
      defs += R"(, "d)" + std::to_string(i) + R"(": {"$ref": "#/$defs/d)" + std::to_string(i - 1) + R"("})";
    }
    return R"({"$defs": {)" + defs + R"(}, "anyOf": [{"$ref": "#/$defs/d)" + std::to_string(links) + R"("}, )" + kB +
           "]}";
  };
  for (const auto& [schema, lowered] : std::vector<std::pair<std::string, bool>>{
           {chain(3), true}, {chain(4), false},
           {R"({"$defs": {"s": {"$ref": "#/$defs/s"}}, "anyOf": [{"$ref": "#/$defs/s"}, )" + kB + "]}", false}}) {
    Loaded l(schema);
    auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), false);
    ASSERT_TRUE(result.has_value()) << schema << ": " << result.error().error.message();
    EXPECT_EQ(result->has_value(), lowered) << schema;
    if (lowered) {
      auto m = l.language(**result);
      expect_language(m, {R"({"a": "x"})", R"({"b": 1})"}, {"{}"}, schema);
    }
  }
}

// Closed variants of optional integer properties, one list of names each.
std::string closed_union(const std::vector<std::vector<std::string>>& variants) {
  std::vector<std::string> branches;
  for (const auto& names : variants) {
    std::string props;
    for (const std::string& name : names) props += (props.empty() ? "\"" : ", \"") + name + R"(": {"type": "integer"})";
    branches.push_back(R"({"type": "object", "properties": {)" + props + R"(}, "additionalProperties": false})");
  }
  return any_of(branches);
}

TEST(ClosedVariants, PerVariantStateLimitDeclines) {
  // 600 variants of 8 names, nothing shared: the per-variant road passes it.
  std::vector<std::vector<std::string>> disjoint(600);
  for (int v = 0; v < 600; ++v) {
    for (int j = 0; j < 8; ++j) disjoint[v].push_back("p" + std::to_string(v) + "_" + std::to_string(j));
  }
  Loaded l(closed_union(disjoint));
  auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value()) << "per-variant beyond the limit";
}

}  // namespace
}  // namespace quenlor::json_schema
