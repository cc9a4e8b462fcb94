// The combinator lowering on loaded documents: the single-reference
// shortcut, distribution over object choices, reference inlining,
// subsumption and the profile lines of long anyOf lists.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lowering_fixture.h"
#include "json_schema/entry/switches.h"
#include "json_schema/load/json.h"
#include "json_schema/load/load.h"
#include "json_schema/lower/lower.h"
#include "json_schema/combinators/schema_rewrite.h"
#include "json_test_util.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;

// A loaded document and a Lowerer set up over it as the driver does.
struct Loaded {
  SchemaDocument document;
  std::optional<Lowerer> lowerer;

  explicit Loaded(const std::string& text, JsonSchemaConfig config = Settings::read().import) {
    document = testing::load_test_document(text);
    lowerer.emplace(config, document);
    testing::register_document(*lowerer, document);
  }
  const SchemaAssertions& root() const { return document.root.kind.assertions(); }
  G lower_root() {
    auto e = lowerer->lower_schema(document.root);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().error.message());
    return e ? std::move(*e) : G::epsilon();
  }
};

using testing::ref_name;

const char* kDefs = R"("$defs": {
  "B": {"type": "object", "properties": {"id": {"type": "integer"}}},
  "A1": {"type": "object", "properties": {"a": {"const": "x"}}, "required": ["a"]},
  "A2": {"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"]},
  "R": {"type": "object", "properties": {"next": {"$ref": "#/$defs/R"}}},
  "M1": {"type": "object", "properties": {"x": {"$ref": "#/$defs/M2"}}},
  "M2": {"type": "object", "properties": {"y": {"$ref": "#/$defs/M1"}}},
  "P": {"type": "object", "propertyNames": {"$ref": "#/$defs/S"}},
  "S": {"type": "string", "pattern": "^[a-z]+$"}})";

std::string doc(const std::string& root) { return "{" + std::string(kDefs) + ", " + root + "}"; }

TEST(Combinators, SingleReferenceShortcut) {
  struct Case {
    std::string siblings;
    bool shortcut;
  };
  const Case cases[] = {
      {"", true},
      {R"(, "minProperties": 1)", true},  // not enforced, as the shortcut is specified
      {R"(, "required": ["id"])", false},
      {R"(, "anyOf": [{"required": ["id"]}])", false},
  };
  for (const Case& c : cases) {
    Loaded l(doc(R"("allOf": [{"$ref": "#/$defs/B"}])" + c.siblings));
    const G e = l.lower_root();
    EXPECT_EQ(ref_name(e).starts_with("schema_ref_"), c.shortcut) << c.siblings;
  }
  // Two object-typed branches that say nothing else: any object.
  Loaded bare(R"({"allOf": [{"type": "object"}, {"type": "object"}]})");
  EXPECT_EQ(ref_name(bare.lower_root()), "json_object");
}

TEST(Combinators, DistributionOverObjectChoices) {
  for (const char* choice : {"anyOf", "oneOf"}) {
    Loaded l(doc(R"("allOf": [{"$ref": "#/$defs/B"}, {")" + std::string(choice) +
                 R"(": [{"$ref": "#/$defs/A1"}, {"$ref": "#/$defs/A2"}]}])"));
    auto single = l.lowerer->distribute_all_of_over_single_object_choice(l.root().all_of);
    ASSERT_TRUE(single.has_value() && single->has_value()) << choice;
    EXPECT_EQ((*single)->from_one_of, std::string(choice) == "oneOf");
    ASSERT_EQ((*single)->variants.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const Schema& v = (*single)->variants[i];
      EXPECT_EQ(v.location, "<distributed-allOf-anyOf>");
      const auto& parts = v.kind.assertions().all_of;
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[0].kind.ref(), "#/$defs/B");
      EXPECT_EQ(parts[1].location, i == 0 ? "#/$defs/A1" : "#/$defs/A2");
    }
  }
  // Nested: the choice inside an object branch written first; the other
  // branches still come first in each variant.
  Loaded nested(doc(R"("allOf": [{"type": "object", "properties": {"kind": {}},
                                   "anyOf": [{"$ref": "#/$defs/A1"}, {"$ref": "#/$defs/A2"}]},
                                  {"$ref": "#/$defs/B"}])"));
  auto n = nested.lowerer->distribute_all_of_over_nested_object_choice(nested.root().all_of);
  ASSERT_TRUE(n.has_value() && n->has_value());
  ASSERT_EQ((*n)->variants.size(), 2u);
  const auto& parts = (*n)->variants[1].kind.assertions().all_of;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].location, "#/$defs/B");
  EXPECT_EQ(parts[1].location, combinators::kNestedObjectChoiceSibling);
  EXPECT_EQ(parts[2].location, "#/$defs/A2");
  // Two choices, or a string branch: no distribution.
  const char* declined[] = {
      R"("allOf": [{"anyOf": [{"$ref": "#/$defs/A1"}]}, {"anyOf": [{"$ref": "#/$defs/A2"}]}])",
      R"("allOf": [{"type": "string"}, {"anyOf": [{"$ref": "#/$defs/A1"}, {"$ref": "#/$defs/A2"}]}])",
  };
  for (const char* root : declined) {
    Loaded l(doc(root));
    auto single = l.lowerer->distribute_all_of_over_single_object_choice(l.root().all_of);
    ASSERT_TRUE(single.has_value());
    EXPECT_FALSE(single->has_value()) << root;
  }
}

TEST(Combinators, ReferenceInlining) {
  struct Case {
    const char* branch;
    std::string expected_location;  // of the branch after inlining (its members for an allOf)
    bool stays_ref;
  };
  const Case cases[] = {
      {R"({"$ref": "#/$defs/B"})", "#/$defs/B", false},
      {R"({"$ref": "#/$defs/R"})", "", true},
      {R"({"$ref": "#/$defs/M1"})", "", true},  // leads back through M2
      {R"({"$ref": "#/$defs/P"})", "#/$defs/P", false},  // propertyNames is not followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    // A second branch: the loader turns a lone allOf reference into the
    // reference itself.
    Loaded l(doc(R"("allOf": [)" + std::string(c.branch) + ", {}]"));
    auto inlined = l.lowerer->inline_all_of_refs(l.root().all_of);
    ASSERT_TRUE(inlined.has_value()) << c.branch;
    const Schema& out = (*inlined)[0];
    EXPECT_EQ(out.kind.is_ref(), c.stays_ref) << c.branch;
    if (!c.stays_ref) EXPECT_EQ(out.location, c.expected_location) << c.branch;
  }
  // References under an anyOf of a branch stay; under its allOf they go.
  Loaded l(doc(R"("allOf": [{"anyOf": [{"$ref": "#/$defs/B"}], "allOf": [{"$ref": "#/$defs/B"}]}])"));
  auto inlined = l.lowerer->inline_all_of_refs(l.root().all_of);
  ASSERT_TRUE(inlined.has_value());
  const SchemaAssertions& a = (*inlined)[0].kind.assertions();
  EXPECT_TRUE(a.any_of[0].kind.is_ref());
  EXPECT_FALSE(a.all_of[0].kind.is_ref());
}

TEST(Combinators, ReferenceInliningLimit) {
  JsonSchemaConfig config = Settings::read().import;
  config.max_inlined_ref_nodes = 1;
  Loaded l(doc(R"("allOf": [{"$ref": "#/$defs/B"}, {"$ref": "#/$defs/A1"}])"), config);
  EXPECT_THROW((void)l.lowerer->inline_all_of_refs(l.root().all_of), std::exception);
}

std::vector<std::string> locations(const std::vector<Schema>& branches) {
  std::vector<std::string> out;
  for (const Schema& b : branches) out.push_back(b.location);
  return out;
}

TEST(Combinators, Subsumption) {
  const std::string open_a = R"({"type": "object", "properties": {"a": {"type": "string", "maxLength": 5}}})";
  const std::string closed_a = R"({"type": "object", "properties": {"a": {}}, "additionalProperties": false})";
  const std::string required_a = R"({"type": "object", "properties": {"a": {"enum": ["xy"]}}, "required": ["a"]})";
  struct Case {
    std::vector<std::string> branches;
    std::vector<std::size_t> kept, kept_plain;  // normal filter, compat filter
  };
  const std::vector<Case> cases = {
      {{open_a, open_a}, {0}, {0}},
      {{closed_a, closed_a}, {0, 1}, {0, 1}},          // closed never covers
      {{required_a, open_a}, {1}, {0, 1}},             // compat keeps branches with required
      // A plain string schema covers the enum of strings.
      {{R"({"type": "object", "properties": {"a": {"type": "string"}}})", required_a}, {0}, {0, 1}},
      {{R"({"type": "string"})", open_a}, {0, 1}, {0, 1}},
      // The recursive property is decided by the pair set.
      {{R"({"$ref": "#/$defs/R"})",
        R"({"type": "object", "properties": {"next": {"$ref": "#/$defs/R"}}, "required": ["next"]})"},
       {0},
       {0, 1}},
  };
  for (const Case& c : cases) {
    std::string root = R"("anyOf": [)";
    for (std::size_t i = 0; i < c.branches.size(); ++i) root += (i ? ", " : "") + c.branches[i];
    Loaded l(doc(root + "]"));
    std::vector<std::string> all = locations(l.root().any_of);
    auto pick = [&](const std::vector<std::size_t>& idx) {
      std::vector<std::string> out;
      for (std::size_t i : idx) out.push_back(all[i]);
      return out;
    };
    auto kept = l.lowerer->drop_subsumed_open_object_any_of_branches(l.root().any_of);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(locations(*kept), pick(c.kept)) << root;
    auto plain = l.lowerer->drop_llguidance_plain_subsumed_open_object_any_of_branches(l.root().any_of);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(locations(*plain), pick(c.kept_plain)) << root;
  }
}

TEST(Combinators, ProfileLinesOfLongAnyOf) {
  JsonSchemaConfig config = Settings::read().import;
  config.profile_compile_summary = true;
  for (std::size_t n : {31u, 32u}) {
    std::string root = R"({"anyOf": [)";
    for (std::size_t i = 0; i < n; ++i) {
      root += (i ? ", " : "") + std::string(R"({"const": )") + std::to_string(i) + "}";
    }
    Loaded l(root + "]}", config);
    const std::string err = test_support::stderr_of([&] { (void)l.lower_root(); });
    const std::string subsumption = "[quenlor/profile][json_schema_anyof_subsumption] branches_before=" +
                                    std::to_string(n) + " branches_after=" + std::to_string(n) + " elapsed_ms=";
    const std::string path = "[quenlor/profile][json_schema_anyof] branches=" + std::to_string(n) +
                             " path=fallback elapsed_ms=";
    const bool compat = config.compat_mode == JsonStringCompatMode::Llguidance;
    EXPECT_EQ(err.find(path) != std::string::npos, n >= 32) << err;
    EXPECT_EQ(err.find(subsumption) != std::string::npos, n >= 32 && !compat) << err;
  }
}

}  // namespace
}  // namespace quenlor::json_schema
