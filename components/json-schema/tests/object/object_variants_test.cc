// Unions of object schemas: the closed and open entries and the tagged-union
// lowering on the anyOf branches of loaded documents, each result compiled as
// the root of a grammar and checked by brute-force membership.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lowering_fixture.h"
#include "grammar_membership.h"
#include "json_schema/entry/switches.h"
#include "json_schema/load/json.h"
#include "json_schema/load/load.h"
#include "json_schema/object/object_variants.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;

const std::string kA =
    R"({"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false})";
const std::string kB =
    R"({"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"], "additionalProperties": false})";

// A loaded document whose root holds the anyOf under test, and a Lowerer set
// up over it as the driver does.
struct LoadedVariants {
  SchemaDocument document;
  JsonSchemaConfig config;
  std::string location = "#";
  std::optional<Lowerer> lowerer;

  explicit LoadedVariants(const std::string& text, JsonSchemaConfig cfg = Settings::read().import) : config(cfg) {
    document = testing::load_test_document(text);
    lowerer.emplace(config, document);
    shared_exclusions(document.root);
    for (const SchemaDefinition& d : document.definitions) shared_exclusions(d.schema);
    for (const SchemaDefinition& d : document.ref_targets) shared_exclusions(d.schema);
    testing::register_document(*lowerer, document);
  }

  // The names and patterns of open objects, which the shared additional-key
  // terminals exclude, collected as the driver does.
  void shared_exclusions(const Schema& root) {
    std::vector<const Schema*> work{&root};
    while (!work.empty()) {
      const Schema* s = work.back();
      work.pop_back();
      if (!s->kind.is_assertions()) continue;
      const SchemaAssertions& a = s->kind.assertions();
      for (const auto* list : {&a.any_of, &a.one_of, &a.all_of}) {
        for (const Schema& branch : *list) work.push_back(&branch);
      }
      if (!a.object) continue;
      const ObjectSchema& o = *a.object;
      for (const PropertySchema& p : o.properties) work.push_back(&p.schema);
      for (const PatternPropertySchema& p : o.pattern_properties) work.push_back(&p.schema);
      if (o.additional_properties.tag == AdditionalProperties::Tag::Forbidden && o.pattern_properties.empty()) continue;
      lowerer->shared_ap_exclusion_names.insert(o.required.begin(), o.required.end());
      for (const PropertySchema& p : o.properties) lowerer->shared_ap_exclusion_names.insert(p.name);
      for (const PatternPropertySchema& p : o.pattern_properties) {
        if (std::find(lowerer->shared_ap_exclusions.begin(), lowerer->shared_ap_exclusions.end(), p.pattern) ==
            lowerer->shared_ap_exclusions.end()) {
          lowerer->shared_ap_exclusions.push_back(p.pattern);
        }
      }
    }
  }

  const std::vector<Schema>& branches() const { return document.root.kind.assertions().any_of; }
  ObjectVariantLowering variants() { return ObjectVariantLowering(*lowerer, location); }

  // The language of `expr` over the rules made so far.
  testing::Membership language(const G& expr) {
    def = testing::lower_over_rules(*lowerer, expr);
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
  const std::string untyped_a =
      R"({"properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false})";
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
    LoadedVariants l(c.schema);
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
    LoadedVariants l(schema);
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
    LoadedVariants l(schema);
    auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), false);
    ASSERT_TRUE(result.has_value()) << schema << ": " << result.error().error.message();
    EXPECT_EQ(result->has_value(), lowered) << schema;
    if (lowered) {
      auto m = l.language(**result);
      expect_language(m, {R"({"a": "x"})", R"({"b": 1})"}, {"{}"}, schema);
    }
  }
}

TEST(ObjectUnions, ReferencesExpandedOutsideDecline) {
  const std::string schema = R"({"$defs": {"X": )" + kA + R"(}, "anyOf": [{"$ref": "#/$defs/X"}, )" + kB + "]}";
  {
    // A union nested in a value lowered while X is expanded inline.
    LoadedVariants l(schema);
    l.lowerer->expanding_refs.insert("#/$defs/X");
    auto closed = l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
    auto open = l.variants().try_lower_open_object_any_of_variants(l.branches());
    ASSERT_TRUE(closed.has_value() && open.has_value());
    EXPECT_FALSE(closed->has_value());
    EXPECT_FALSE(open->has_value());
    EXPECT_EQ(l.lowerer->expanding_refs, std::set<std::string>{"#/$defs/X"});
  }
  {
    LoadedVariants l(schema);
    auto closed = l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
    ASSERT_TRUE(closed.has_value() && closed->has_value());
    EXPECT_TRUE(l.lowerer->expanding_refs.empty()) << "a collected reference stays entered";
  }
  // X's member holds a pattern map of the same union: the inner union must
  // see X being expanded and leave the map to its other lowering, instead
  // of expanding X again until the memo refuses the revisit.
  const std::string map = R"({"type": "object", "patternProperties": {"^k": {"anyOf": [{"$ref": "#/$defs/X"}, )" +
                          kB + R"(]}}, "additionalProperties": false})";
  LoadedVariants l(R"({"$defs": {"X": {"type": "object", "properties": {"p": )" + map +
           R"(}, "required": ["p"], "additionalProperties": false}}, "anyOf": [{"$ref": "#/$defs/X"}, )" + kB + "]}");
  auto result = l.variants().try_lower_open_object_any_of_variants(l.branches());
  if (!result) {
    EXPECT_EQ(result.error().error.message().find("revisits an unresolved lowering state"), std::string::npos)
        << result.error().error.message();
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

// Two closed variants of `shared` required integer keys k<j>, each followed
// by an optional key of the variant's own (a<j>, b<j>). The shared keys move
// both variants at once, but every optional key splits them into one chain
// each, and each chain then restarts behind the next shared key: the merged
// construction reaches 5 * shared - 1 states, the per-variant one
// 4 * shared + 2.
std::string interleaved_union(int shared) {
  std::vector<std::string> branches;
  for (const char* own : {"a", "b"}) {
    std::string props, required;
    for (int j = 1; j <= shared; ++j) {
      const std::string k = "k" + std::to_string(j);
      props += (j > 1 ? ", \"" : "\"") + k + R"(": {"type": "integer"}, ")" + own + std::to_string(j) +
               R"(": {"type": "integer"})";
      required += (j > 1 ? ", \"" : "\"") + k + "\"";
    }
    branches.push_back(R"({"type": "object", "properties": {)" + props + R"(}, "required": [)" + required +
                       R"(], "additionalProperties": false})");
  }
  return any_of(branches);
}

TEST(ClosedVariants, MergedStateLimitFallsBackPerVariant) {
  {
    LoadedVariants l(interleaved_union(2));
    auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
    ASSERT_TRUE(result.has_value() && result->has_value());
    auto m = l.language(**result);
    expect_language(m,
                    {R"({"k1": 1, "k2": 2})", R"({"k1": 1, "a1": 1, "k2": 2, "a2": 3})",
                     R"({"k1": 1, "k2": 2, "b2": 3})"},
                    {R"({"k1": 1, "a1": 1, "k2": 2, "b2": 3})", R"({"k1": 1})",
                     R"({"k1": 1, "b1": 1, "a1": 1, "k2": 2})"},
                    "interleaved");
  }
  // 1023 shared keys: merged 5114 states, per-variant 4094; 1024: 5119 and
  // 4098.
  for (const auto& [shared, lowered] : {std::pair{1023, true}, std::pair{1024, false}}) {
    LoadedVariants l(interleaved_union(shared));
    auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
    ASSERT_TRUE(result.has_value()) << shared;
    EXPECT_EQ(result->has_value(), lowered) << shared;
  }
}

TEST(ClosedVariants, PerVariantStateLimitDeclines) {
  // 600 variants of 8 names, nothing shared: the per-variant road passes it.
  std::vector<std::vector<std::string>> disjoint(600);
  for (int v = 0; v < 600; ++v) {
    for (int j = 0; j < 8; ++j) disjoint[v].push_back("p" + std::to_string(v) + "_" + std::to_string(j));
  }
  LoadedVariants l(closed_union(disjoint));
  auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value()) << "per-variant beyond the limit";
}

bool has_rule_with_base(const Lowerer& lowerer, const std::string& base) {
  for (const grammar::NamedRule& rule : lowerer.rules()) {
    if (rule.name.starts_with(base + "_")) return true;
  }
  return false;
}

// An object requiring kind and payload, declared in that order unless
// `payload_first`; `head` leads its keywords.
std::string tagged_open(const std::string& tag_schema, const std::string& payload_schema, bool payload_first = false,
                        const std::string& head = R"("type": "object")") {
  const std::string tag = R"("kind": )" + tag_schema;
  const std::string payload = R"("payload": )" + payload_schema;
  return "{" + head + R"(, "properties": {)" + (payload_first ? payload + ", " + tag : tag + ", " + payload) +
         R"(}, "required": ["kind", "payload"]})";
}

TEST(OpenVariants, DiscriminatorFastPath) {
  const std::string tagged =
      any_of({tagged_open(R"({"type": "string", "enum": ["a"]})", R"({"type": "integer"})"),
              tagged_open(R"({"enum": ["b"]})", R"({"type": "string"})")});
  const std::vector<std::string> accepted{R"({"kind": "a", "payload": 1})", R"({"kind": "b", "payload": "s"})",
                                          R"({"kind": "a", "payload": 1, "x": [true]})",
                                          R"({"kind": "b", "payload": "s", "x": 1, "y": {}})"};
  const std::vector<std::string> refused{
      "{}",
      R"({"kind": "a"})",
      R"({"kind": "a", "payload": "s"})",
      R"({"kind": "c", "payload": 1})",
      R"({"payload": 1, "kind": "a"})",
      R"({"kind": "a", "payload": 1, "kind": "b"})",
      R"({"kind": "a", "payload": 1, "payload": 2})",
      R"({"x": 1, "kind": "a", "payload": 1})",
  };
  // The general automaton reads the same language; the switch only changes
  // which rule carries it.
  for (const bool fast : {true, false}) {
    JsonSchemaConfig config = Settings::read().import;
    config.discriminator_any_of_fastpath = fast;
    LoadedVariants l(tagged, config);
    auto result = l.variants().try_lower_open_object_any_of_variants(l.branches());
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(has_rule_with_base(*l.lowerer, "json_discriminator_anyof_object_body"), fast);
    auto m = l.language(**result);
    expect_language(m, accepted, refused, fast ? "fast path" : "general automaton");
  }

  // Shapes the fast path leaves to the general automaton.
  const std::string tag_a = R"({"enum": ["a"]})";
  const std::string tag_b = R"({"enum": ["b"]})";
  const std::string integer = R"({"type": "integer"})";
  const std::vector<std::pair<std::string, std::string>> general{
      {"tag second", any_of({tagged_open(integer, tag_a), tagged_open(integer, tag_b)})},
      {"both tags", any_of({tagged_open(tag_a, tag_a), tagged_open(tag_b, tag_b)})},
      {"same tag", any_of({tagged_open(tag_a, integer), tagged_open(tag_a, R"({"type": "string"})")})},
      {"names reordered", any_of({tagged_open(tag_a, integer), tagged_open(tag_b, integer, true)})},
      {"closed", any_of({tagged_open(tag_a, integer, false, R"("type": "object", "additionalProperties": false)"),
                         tagged_open(tag_b, integer)})},
      {"untyped", any_of({tagged_open(tag_a, integer, false, R"("minProperties": 0)"), tagged_open(tag_b, integer)})},
  };
  for (const auto& [what, schema] : general) {
    LoadedVariants l(schema);
    auto result = l.variants().try_lower_open_object_any_of_variants(l.branches());
    ASSERT_TRUE(result.has_value() && result->has_value()) << what << ": " << schema;
    EXPECT_FALSE(has_rule_with_base(*l.lowerer, "json_discriminator_anyof_object_body")) << what;
  }
}

TEST(OpenVariants, FastPathSwitchIsAPresenceSwitch) {
  EXPECT_TRUE(Settings::read().import.discriminator_any_of_fastpath);
  for (const char* value : {"0", "", "off", "1"}) {
    const test_support::ScopedEnv disabled("QUENLOR_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH", value);
    EXPECT_FALSE(Settings::read().import.discriminator_any_of_fastpath) << '"' << value << '"';
  }
}

TEST(OpenVariants, Languages) {
  struct Case {
    std::string what, schema;
    std::vector<std::string> accepted, refused;
  };
  // An open variant with only an optional integer c, beside one that
  // requires a string name: the first shadows the second.
  const std::string shadow = R"({"type": "object", "properties": {"c": {"type": "integer"}}})";
  const std::string owner = R"({"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]})";
  const std::string patterned = R"({"type": "object", "properties": {"a": {"type": "integer"}},
                                    "patternProperties": {"^x": {"type": "integer"}}})";
  const std::string closed_b = R"({"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"],
                                   "additionalProperties": false})";
  const std::string required_a = R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]})";
  const Case cases[] = {
      {"shadowed", any_of({shadow, owner}),
       {"{}", R"({"name": "x"})", R"({"name": 5})", R"({"name": null, "z": 1})", R"({"name": "x", "z": 1})",
        R"({"z": 1, "name": "x"})", R"({"c": 1})", R"({"c": 1, "name": 5})", R"({"name": "x", "c": "s"})",
        R"({"name": "x", "c": 1})"},
       {R"({"c": "s"})", R"({"name": 5, "c": "s"})", R"({"c": "s", "name": "x"})", R"({"z": 1, "c": 1})"}},
      // The owner listed first changes nothing.
      {"shadowed, owner first", any_of({owner, shadow}),
       {"{}", R"({"name": "x"})", R"({"name": 5})", R"({"c": 1, "name": 5})", R"({"name": "x", "c": "s"})"},
       {R"({"c": "s"})", R"({"name": 5, "c": "s"})"}},
      // An owner whose string has a pattern: strings outside it leave the
      // shadow as well as non-strings.
      {"shadowed by a pattern string",
       any_of({shadow, R"({"type": "object", "properties": {"id": {"type": "string", "pattern": "^i"}},
                          "required": ["id"]})"}),
       {"{}", R"({"id": "i1"})", R"({"id": "x"})", R"({"id": 5})", R"({"id": "i1", "c": "s"})",
        R"({"c": 1, "id": "x"})"},
       {R"({"c": "s"})", R"({"id": 5, "c": "s"})", R"({"id": "x", "c": "s"})"}},
      {"pattern pairs", any_of({patterned, closed_b}),
       {"{}", R"({"a": 1})", R"({"a": 1, "x1": 2})", R"({"x1": 2, "x2": 3})", R"({"x1": 2, "z": true})",
        R"({"b": "s"})", R"({"a": 1, "z": null})"},
       {R"({"x1": 2, "a": 1})", R"({"z": true, "x1": 2})", R"({"x1": "s"})", R"({"z": 1, "a": 1})"}},
      // Undeclared members take the additional schema's values only.
      {"additional schema",
       any_of({R"({"type": "object", "properties": {"a": {"type": "string"}},
                   "additionalProperties": {"type": "integer"}})",
               closed_b}),
       {"{}", R"({"a": "s", "z": 1})", R"({"z": 1, "y": 2})", R"({"b": "s"})"},
       {R"({"z": "s"})", R"({"a": 1})", R"({"z": 1, "a": "s"})", R"({"b": "s", "z": 1})"}},
      // No declared name at all: any key reads an undeclared member.
      {"nothing declared", any_of({R"({"type": "object", "additionalProperties": {"type": "integer"}})", closed_b}),
       {"{}", R"({"z": 1, "b": 2})", R"({"b": "s"})"}, {R"({"z": "s"})", R"({"b": "s", "z": 1})"}},
      // A required name nothing declares takes any value, or none at all
      // where undeclared names are forbidden.
      {"undeclared required", any_of({R"({"type": "object", "required": ["x"]})", closed_b}),
       {R"({"x": 1})", R"({"x": "s", "y": null})", R"({"b": "s"})"}, {"{}", R"({"y": 1})", R"({"y": 1, "x": 1})"}},
      {"undeclared required, closed",
       any_of({R"({"type": "object", "required": ["x"], "additionalProperties": false})", closed_b}),
       {R"({"b": "s"})"}, {"{}", R"({"x": 1})", R"({"x": "s"})"}},
      // No variant may close empty: the empty object is refused.
      {"all required", any_of({required_a, owner}),
       {R"({"a": 1})", R"({"name": "x"})", R"({"a": 1, "name": 5})", R"({"name": "x", "a": "s"})"},
       {"{}", R"({"z": 1})", R"({"a": "s"})", R"({"name": 5})"}},
  };
  // The shadow is taken: the optional-only variant has the other as owner,
  // whichever comes first; not when two could own it, nor when the one
  // candidate's required value has nothing it refuses.
  const std::string other_owner =
      R"({"type": "object", "properties": {"id": {"type": "string", "pattern": "^i"}}, "required": ["id"]})";
  const std::string integer_owner =
      R"({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]})";
  for (const auto& [schema, shadowed, owner_index] :
       {std::tuple{any_of({shadow, owner}), 0, 1}, std::tuple{any_of({owner, shadow}), 1, 0},
        std::tuple{any_of({shadow, other_owner}), 0, 1}, std::tuple{any_of({shadow, owner, other_owner}), 0, -1},
        std::tuple{any_of({shadow, integer_owner}), 0, -1}}) {
    LoadedVariants l(schema);
    std::vector<AnyOfObjectVariant> variants;
    for (const Schema& branch : l.branches()) {
      auto collected = l.variants().collect_open_any_of_object_variant_inner(branch, 0);
      ASSERT_TRUE(collected.has_value() && collected->has_value());
      variants.push_back((*collected)->variant);
    }
    const std::optional<std::size_t> expected =
        owner_index < 0 ? std::nullopt : std::optional<std::size_t>(owner_index);
    EXPECT_EQ(select_shadow_owner_for_variant(variants, shadowed), expected) << schema;
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (static_cast<int>(i) == shadowed) continue;
      EXPECT_EQ(select_shadow_owner_for_variant(variants, i), std::nullopt) << schema;
    }
  }
  for (const Case& c : cases) {
    LoadedVariants l(c.schema);
    auto result = l.variants().try_lower_open_object_any_of_variants(l.branches());
    ASSERT_TRUE(result.has_value() && result->has_value()) << c.what;
    auto m = l.language(**result);
    expect_language(m, c.accepted, c.refused, c.what);
  }
}

TEST(OpenVariants, StateLimitDeclines) {
  // Two variants of `n` required keys each, nothing after them: n + 1 states
  // a variant, so 2047 keys make 4096 states and 2048 make 4098.
  auto chain = [](int n) {
    std::vector<std::string> branches;
    for (const char* prefix : {"a", "b"}) {
      std::string props, required;
      for (int j = 0; j < n; ++j) {
        const std::string name = std::string("\"") + prefix + std::to_string(j) + "\"";
        props += (j ? ", " : "") + name + R"(: {"type": "integer"})";
        required += (j ? ", " : "") + name;
      }
      branches.push_back(R"({"type": "object", "properties": {)" + props + R"(}, "required": [)" + required +
                         R"(], "additionalProperties": false})");
    }
    return any_of(branches);
  };
  for (const auto& [n, lowered] : {std::pair{2047, true}, std::pair{2048, false}}) {
    LoadedVariants l(chain(n));
    auto result = l.variants().try_lower_open_object_any_of_variants(l.branches());
    ASSERT_TRUE(result.has_value()) << n;
    EXPECT_EQ(result->has_value(), lowered) << n;
  }
}

// Random unions of 2 or 3 variants over the keys a, b, c (each variant some
// of them in its own order, integer or string, some required), closed or
// open, against the union of the variants read one by one: declared members
// in order with every required one, then undeclared members: none in a
// closed union; in an open one, integer members whose key starts with z for
// a variant with that pattern, then members of any value unless the variant
// is closed. Every object of up to three members over a, b, c, z with the
// values 1 and "s" is asked.
TEST(ObjectUnions, RandomUnionsMatchTheirVariants) {
  struct Item {
    std::string key;
    bool integer;
    bool required;
  };
  struct Variant {
    std::vector<Item> items;
    bool z_pattern = false;
    bool closed = true;
  };
  using Members = std::vector<std::pair<std::string, bool>>;  // key, integer value
  auto reads = [](const Variant& variant, const Members& members) {
    const std::vector<Item>& v = variant.items;
    std::size_t next = 0, m = 0;
    for (; m < members.size(); ++m) {
      std::size_t j = next;
      while (j < v.size() && v[j].key != members[m].first && !v[j].required) ++j;
      if (j == v.size() || v[j].key != members[m].first) break;
      if (v[j].integer != members[m].second) return false;
      next = j + 1;
    }
    for (std::size_t j = next; j < v.size(); ++j) {
      if (v[j].required) return false;
    }
    bool additional = false;
    for (; m < members.size(); ++m) {
      for (const Item& item : v) {
        if (item.key == members[m].first) return false;
      }
      if (variant.z_pattern && members[m].first.starts_with("z")) {
        if (additional || !members[m].second) return false;
      } else if (variant.closed) {
        return false;
      } else {
        additional = true;
      }
    }
    return true;
  };
  std::vector<Members> objects{{}};
  const std::vector<std::string> keys{"a", "b", "c", "z"};
  for (std::size_t length = 1; length <= 3; ++length) {
    for (std::size_t i = objects.size(); i-- > 0;) {
      if (objects[i].size() != length - 1) continue;
      for (const std::string& key : keys) {
        bool seen = false;
        for (const auto& member : objects[i]) seen = seen || member.first == key;
        if (seen) continue;
        for (bool integer : {true, false}) {
          Members longer = objects[i];
          longer.emplace_back(key, integer);
          objects.push_back(std::move(longer));
        }
      }
    }
  }
  auto text_of = [](const Members& members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      text += (i ? ", \"" : "\"") + members[i].first + (members[i].second ? "\": 1" : "\": \"s\"");
    }
    return text + "}";
  };

  std::mt19937 rng(35);
  for (int round = 0; round < 40; ++round) {
    const bool open = round % 2 == 1;
    std::vector<Variant> variants(2 + rng() % 2);
    std::vector<std::string> branches;
    // Mostly one type per key, so that variants often agree on a key.
    const unsigned usual_integer = rng() % 8;
    for (Variant& variant : variants) {
      std::vector<Item>& v = variant.items;
      std::vector<std::string> names{"a", "b", "c"};
      std::shuffle(names.begin(), names.end(), rng);
      names.resize(1 + rng() % 3);
      std::string props, required;
      for (const std::string& name : names) {
        const bool usual = ((usual_integer >> (name[0] - 'a')) & 1) != 0;
        v.push_back({name, rng() % 4 == 0 ? !usual : usual, rng() % 5 < 2});
        const std::string type = v.back().integer ? "integer" : "string";
        props += (props.empty() ? "\"" : ", \"") + name + R"(": {"type": ")" + type + "\"}";
        if (v.back().required) required += (required.empty() ? "\"" : ", \"") + name + "\"";
      }
      const unsigned shape = open ? rng() % 4 : 3;
      variant.z_pattern = shape == 0;
      variant.closed = shape >= 2;
      branches.push_back(R"({"type": "object", "properties": {)" + props + R"(}, "required": [)" + required + "]" +
                         (variant.z_pattern ? R"(, "patternProperties": {"^z": {"type": "integer"}})" : "") +
                         (variant.closed ? R"(, "additionalProperties": false})" : "}"));
    }
    const std::string schema = any_of(branches);
    LoadedVariants l(schema);
    auto result = open ? l.variants().try_lower_open_object_any_of_variants(l.branches())
                       : l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
    ASSERT_TRUE(result.has_value() && result->has_value()) << schema;
    auto m = l.language(**result);
    for (const Members& members : objects) {
      bool expected = false;
      for (const Variant& v : variants) expected = expected || reads(v, members);
      EXPECT_EQ(m.accepts(text_of(members)), expected) << schema << "\n" << text_of(members);
    }
  }
}

TEST(ObjectUnions, SchemaContainsAnyRef) {
  const std::string ref = R"({"$ref": "#/$defs/d"})";
  const std::vector<std::pair<std::string, bool>> cases{
      {R"({"type": "object", "properties": {"a": {"type": "array", "items": {"type": "integer"}}}})", false},
      {ref, true},
      {R"({"properties": {"a": {"properties": {"b": )" + ref + "}}}}", true},
      {R"({"patternProperties": {"^x": )" + ref + "}}", true},
      {R"({"additionalProperties": )" + ref + "}", true},
      {R"({"propertyNames": )" + ref + "}", true},
      {R"({"items": )" + ref + "}", true},
      {R"({"prefixItems": [{}, )" + ref + "]}", true},
      {R"({"anyOf": [{}, {"allOf": [)" + ref + "]}]}", true},
      {R"({"oneOf": [{"type": "null"}, )" + ref + "]}", true},
      {R"({"not": )" + ref + "}", true},
  };
  for (const auto& [schema, expected] : cases) {
    LoadedVariants l(R"({"$defs": {"d": {"type": "string"}}, "anyOf": [)" + schema + R"(, {}]})");
    EXPECT_EQ(schema_contains_any_ref(l.branches().front()), expected) << schema;
  }
}

// A closed branch of the tagged shape: tag t<i> under kind, then payload.
std::string tagged_closed(const std::string& tag, const std::string& payload, const std::string& required =
                                                                                   R"(["kind", "payload"])") {
  return R"({"type": "object", "properties": {"kind": {"type": "string", "enum": [")" + tag + R"("]}, "payload": )" +
         payload + R"(}, "required": )" + required + R"(, "additionalProperties": false})";
}

// Payload i is a closed object requiring p<i>, or a reference to one.
std::string numbered_payload(int i) {
  return R"({"type": "object", "properties": {"p)" + std::to_string(i) +
         R"(": {"type": "integer"}}, "required": ["p)" + std::to_string(i) + R"("], "additionalProperties": false})";
}

std::string tagged_union(int branches, int ref_branch = -1) {
  std::vector<std::string> out;
  for (int i = 0; i < branches; ++i) {
    const std::string payload = i == ref_branch ? R"({"$ref": "#/$defs/p"})" : numbered_payload(i);
    out.push_back(tagged_closed("t" + std::to_string(i), payload));
  }
  return any_of(out, R"(, "$defs": {"p": )" + numbered_payload(ref_branch) + "}");
}

TEST(OrderedDiscriminator, ShapesThatDecline) {
  const std::string integer = R"({"type": "integer"})";
  const std::string reordered = R"({"type": "object", "properties": {"payload": {"type": "integer"},
      "kind": {"type": "string", "enum": ["b"]}}, "required": ["kind", "payload"], "additionalProperties": false})";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"duplicate tags", any_of({tagged_closed("a", integer), tagged_closed("a", R"({"type": "string"})")})},
      {"optional payload", any_of({tagged_closed("a", integer), tagged_closed("b", integer, R"(["kind"])")})},
      {"reordered names", any_of({tagged_closed("a", integer), reordered})},
      {"one branch", any_of({tagged_closed("a", integer)})},
  };
  for (const auto& [what, schema] : cases) {
    LoadedVariants l(schema);
    const std::size_t rules = l.lowerer->rules().size();
    auto result = l.variants().try_lower_ordered_string_discriminator_closed_anyof(l.branches());
    ASSERT_TRUE(result.has_value()) << what;
    EXPECT_FALSE(result->has_value()) << what;
    EXPECT_EQ(l.lowerer->rules().size(), rules) << what << ": declining leaves rules behind";
  }
  // The general closed union still reads these shapes.
  LoadedVariants l(cases[0].second);
  auto result = l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
  ASSERT_TRUE(result.has_value() && result->has_value());
  auto m = l.language(**result);
  expect_language(m, {R"({"kind": "a", "payload": 1})", R"({"kind": "a", "payload": "s"})"},
                  {R"({"payload": 1, "kind": "a"})", R"({"kind": "a"})"}, "duplicate tags");
}

TEST(OrderedDiscriminator, PayloadChunkSizes) {
  using Sizes = std::vector<std::size_t>;
  EXPECT_EQ(ObjectVariantLowering::payload_chunk_sizes(64, 8), (Sizes{16, 16, 16, 16}));
  EXPECT_EQ(ObjectVariantLowering::payload_chunk_sizes(100, 3), (Sizes{34, 34, 32}));
  EXPECT_EQ(ObjectVariantLowering::payload_chunk_sizes(65, 2), (Sizes{33, 32}));
  EXPECT_EQ(ObjectVariantLowering::payload_chunk_sizes(63, 8), Sizes{});
  EXPECT_EQ(ObjectVariantLowering::payload_chunk_sizes(64, 1), Sizes{});
}

// The numbers fresh names end in, from `first` on.
std::set<std::uint64_t> name_numbers_from(const Lowerer& lowerer, std::uint64_t first) {
  std::set<std::uint64_t> out;
  for (const grammar::NamedRule& rule : lowerer.rules()) {
    const std::size_t underscore = rule.name.rfind('_');
    if (underscore == std::string::npos) continue;
    const std::string digits = rule.name.substr(underscore + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) continue;
    const std::uint64_t n = std::stoull(digits);
    if (n >= first) out.insert(n);
  }
  return out;
}

// The chunk blocks that named rules: the chunk index of every name number
// at or past the payload namespace.
std::set<std::uint64_t> chunks_named(const Lowerer& lowerer) {
  std::set<std::uint64_t> chunks;
  for (std::uint64_t n : name_numbers_from(lowerer, kPayloadNamespaceStart)) {
    chunks.insert((n - kPayloadNamespaceStart) / kPayloadNamespaceSize);
  }
  return chunks;
}

TEST(OrderedDiscriminator, ParallelPayloadsReadAsSequentialOnes) {
  struct Case {
    std::string what;
    std::string schema;
    int branches;
    int threads;
    std::set<std::uint64_t> chunks;
  };
  const Case cases[] = {
      {"64 on 8 threads", tagged_union(64), 64, 8, {0, 1, 2, 3}},
      {"100 on 3 threads", tagged_union(100), 100, 3, {0, 1, 2}},
      {"63 on 8 threads", tagged_union(63), 63, 8, {}},
      {"a reference among 64", tagged_union(64, 40), 64, 8, {}},
      {"64 on 1 thread", tagged_union(64), 64, 1, {}},
  };
  for (const Case& c : cases) {
    // Each tag goes with its own payload only.
    std::vector<std::string> accepted, refused;
    for (int i = 0; i < c.branches; i += 7) {
      const std::string tag = R"({"kind": "t)" + std::to_string(i) + R"(", "payload": {"p)";
      accepted.push_back(tag + std::to_string(i) + R"(": 1}})");
      refused.push_back(tag + std::to_string((i + 1) % c.branches) + R"(": 1}})");
      refused.push_back(tag + std::to_string(i) + R"(": "s"}})");
    }
    refused.push_back(R"({"kind": "t)" + std::to_string(c.branches) + R"(", "payload": {"p0": 1}})");
    refused.push_back(R"({"payload": {"p0": 1}, "kind": "t0"})");
    refused.push_back(R"({"kind": "t0"})");
    refused.push_back(R"({"kind": "t0", "payload": {"p0": 1}, "x": 1})");

    std::vector<std::vector<grammar::NamedRule>> runs;
    for (int run = 0; run < 2; ++run) {
      LoadedVariants l(c.schema);
      tbb::task_arena arena(c.threads);
      auto result = arena.execute([&] {
        return l.variants().try_lower_ordered_string_discriminator_closed_anyof(l.branches());
      });
      ASSERT_TRUE(result.has_value() && result->has_value()) << c.what;
      EXPECT_EQ(chunks_named(*l.lowerer), c.chunks) << c.what;
      // Each chunk's names start its block, and every payload makes as many
      // names, so the names per chunk follow the chunk sizes.
      std::map<std::uint64_t, std::size_t> per_chunk;
      const std::set<std::uint64_t> numbers = name_numbers_from(*l.lowerer, kPayloadNamespaceStart);
      for (std::uint64_t n : numbers) {
        ++per_chunk[(n - kPayloadNamespaceStart) / kPayloadNamespaceSize];
        if ((n - kPayloadNamespaceStart) % kPayloadNamespaceSize != 0) {
          EXPECT_TRUE(numbers.contains(n - 1)) << c.what << ": no name before " << n;
        }
      }
      const auto sizes = c.chunks.empty() ? std::vector<std::size_t>{}
                                          : ObjectVariantLowering::payload_chunk_sizes(c.branches, c.threads);
      ASSERT_EQ(per_chunk.size(), sizes.size()) << c.what;
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        EXPECT_EQ(per_chunk[k] * sizes[0], per_chunk[0] * sizes[k]) << c.what << ": chunk " << k;
      }
      auto m = l.language(**result);
      expect_language(m, accepted, refused, c.what);
      runs.push_back(l.lowerer->rules());
    }
    // With one pool size the rule list does not depend on scheduling.
    ASSERT_EQ(runs[0].size(), runs[1].size()) << c.what;
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      EXPECT_EQ(runs[0][i].name, runs[1][i].name) << c.what;
      EXPECT_TRUE(runs[0][i].expr == runs[1][i].expr) << c.what << ": " << runs[0][i].name;
    }
  }
}

TEST(OrderedDiscriminator, AFailingPayloadFailsTheUnion) {
  // A pattern only the lowering reads, in the third chunk of four.
  std::vector<std::string> branches;
  for (int i = 0; i < 64; ++i) {
    branches.push_back(tagged_closed("t" + std::to_string(i), i == 40 ? R"({"type": "string", "pattern": "(a"})"
                                                                      : numbered_payload(i)));
  }
  for (const int threads : {1, 8}) {
    LoadedVariants l(any_of(branches));
    const std::size_t rules = l.lowerer->rules().size();
    tbb::task_arena arena(threads);
    auto result = arena.execute(
        [&] { return l.variants().try_lower_ordered_string_discriminator_closed_anyof(l.branches()); });
    ASSERT_FALSE(result.has_value()) << threads;
    if (threads > 1) EXPECT_EQ(l.lowerer->rules().size(), rules) << "chunks merged after a failure";
  }
}

TEST(OrderedDiscriminator, IsolatedFragments) {
  LoadedVariants l(any_of({kA, kB}));
  Lowerer fragment = l.lowerer->isolated_fragment_lowerer(1'000'000'000, 2);
  EXPECT_EQ(fragment.fresh_rule_name("x"), "x_1000000000");
  EXPECT_EQ(fragment.fresh_rule_name("x"), "x_1000000001");
  EXPECT_THROW(fragment.fresh_rule_name("x"), CompilationResourceLimit);

  // Appending: a rule already present with the same body is dropped, one
  // with another body is a conflict, terminal classes join.
  l.lowerer->add_nonterminal_rule("x_7", lit("a"));
  const std::size_t rules = l.lowerer->rules().size();
  using Classes = std::map<std::string, JsonTerminalPartitionClass>;
  auto same = l.lowerer->append_isolated_rules({{"x_7", lit("a"), false, false}, {"x_8", lit("b"), false, false}},
                                               Classes{{"T", JsonTerminalPartitionClass::Literal}}, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(l.lowerer->rules().size(), rules + 1);
  auto classes = l.lowerer->append_isolated_rules({}, Classes{{"T", JsonTerminalPartitionClass::Pattern}}, {});
  ASSERT_TRUE(classes.has_value());
  EXPECT_EQ(l.lowerer->terminal_partition_classes().at("T"), JsonTerminalPartitionClass::Pattern);
  auto conflict = l.lowerer->append_isolated_rules({{"x_7", lit("c"), false, false}}, {}, {});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_NE(conflict.error().message().find("x_7"), std::string::npos) << conflict.error().message();
  EXPECT_EQ(l.lowerer->rules().size(), rules + 1);
}

// The profile lines written while lowering each union, with the variable
// `variable` set.
TEST(ObjectUnions, ProfileLines) {
  std::vector<std::string> numbered;
  for (int i = 0; i < 32; ++i) numbered.push_back(numbered_payload(i));
  const std::string closed32 = any_of(numbered);
  numbered.pop_back();
  const std::string closed31 = any_of(numbered);
  const std::string tagged32 = tagged_union(32);
  const std::string open2 = any_of({R"({"type": "object", "properties": {"c": {"type": "integer"}}})",
                                    R"({"type": "object", "required": ["name"]})"});

  auto lines_of = [](const std::string& schema, bool open) {
    LoadedVariants l(schema);
    ::testing::internal::CaptureStderr();
    auto result = open ? l.variants().try_lower_open_object_any_of_variants(l.branches())
                       : l.variants().try_lower_closed_object_any_of_variants(l.branches(), true);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.has_value() && result->has_value()) << schema;
    return err;
  };
  auto expect_lines = [](const std::string& err, const std::vector<std::string>& present,
                         const std::vector<std::string>& absent, const std::string& what) {
    for (const std::string& text : present) {
      EXPECT_NE(err.find(text), std::string::npos) << what << ": " << text << "\n" << err;
    }
    for (const std::string& text : absent) {
      EXPECT_EQ(err.find(text), std::string::npos) << what << ": " << text << "\n" << err;
    }
  };
  const std::string closed_line = "[quenlor/profile][json_schema_closed_anyof] branches=32 variants=32 outcome=true ";
  const std::string tagged_line = "[quenlor/profile][ordered_discriminator] branches=32 validation_ms=";
  const std::string slowest_line = "[quenlor/profile][ordered_discriminator_slowest_payloads] payloads=[(";
  const std::string open_line = "[quenlor/profile][json_schema_open_anyof] branches=2 recursive_check_ms=";
  const std::string open_build_line = "[quenlor/profile][json_schema_open_anyof_build] graph_ms=";

  for (const char* variable : {"QUENLOR_PROFILE_COMPILE", "QUENLOR_PROFILE_COMPILE_SUMMARY"}) {
    const test_support::ScopedEnv profile(variable, "");
    const bool full = std::string(variable) == "QUENLOR_PROFILE_COMPILE";
    expect_lines(lines_of(closed32, false), {closed_line, "nfa_build_ms="}, {"ordered_discriminator"}, variable);
    expect_lines(lines_of(closed31, false), {}, {"json_schema_closed_anyof"}, variable);
    const std::string tagged = lines_of(tagged32, false);
    expect_lines(tagged, {tagged_line, slowest_line, R"(", Some((1, 1))), ()"}, {"json_schema_closed_anyof"}, variable);
    // Twenty payload records at most.
    const std::size_t slowest = tagged.find(slowest_line);
    if (slowest != std::string::npos) {
      const std::string list = tagged.substr(slowest, tagged.find('\n', slowest) - slowest);
      std::size_t records = 0;
      for (std::size_t at = list.find("Some(("); at != std::string::npos; at = list.find("Some((", at + 1)) ++records;
      EXPECT_EQ(records, 20u) << list;
    }
    const std::string open = lines_of(open2, true);
    if (full) {
      expect_lines(open, {open_line, "success=true", open_build_line, "determinize_minimize_ms="}, {}, variable);
    } else {
      expect_lines(open, {}, {"json_schema_open_anyof"}, variable);
    }
  }
  expect_lines(lines_of(closed32, false) + lines_of(tagged32, false) + lines_of(open2, true), {}, {"[quenlor/profile]"},
               "no variable");
}

}  // namespace
}  // namespace quenlor::json_schema
