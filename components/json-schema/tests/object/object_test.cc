// Objects: the prefix chains, the fused chains and the key trie against the
// fixed-object automaton on generated objects, template sharing between
// closed objects of one shape, and the fused key-colon forms of property
// items.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lowering_fixture.h"
#include "grammar_membership.h"
#include "json_schema/object/key_colon.h"
#include "json_schema/lower/lower.h"
#include "json_schema/object/object.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;

Schema typed(SchemaType type) {
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{type};
  return Schema::assertions("#/t", std::move(a));
}

struct ObjectFixture {
  SchemaDocument document{Schema::any("#"), {}, {}};
  JsonSchemaConfig config;
  std::string location = "#";
  std::optional<Lowerer> lowerer;
  std::optional<ObjectLowering> objects;

  ObjectFixture() {
    lowerer.emplace(config, document);
    lowerer->install_json_builtins();
    objects.emplace(*lowerer, location);
  }

  std::vector<ObjectItem> items(const std::vector<std::pair<std::string, Schema>>& properties,
                                const std::vector<bool>& required) {
    std::vector<ObjectItem> out;
    for (std::size_t i = 0; i < properties.size(); ++i) {
      auto item = objects->lower_property_item({properties[i].first, properties[i].second}, {}, required[i], false,
                                               false);
      EXPECT_TRUE(item.has_value());
      out.push_back(std::move(*item));
    }
    return out;
  }

  // The languages of `exprs` over the rules so far, one start rule each.
  std::vector<testing::Membership> languages(const std::vector<G>& exprs) {
    defs.clear();
    defs.reserve(exprs.size());
    std::vector<testing::Membership> out;
    for (const G& expr : exprs) defs.push_back(testing::lower_over_rules(*lowerer, expr));
    for (const auto& def : defs) out.emplace_back(def);
    return out;
  }
  std::vector<grammar::GrammarDef> defs;
};

// Objects over the names (values by name), every subset in order, each also
// reordered, with an extra member first or last, and with a wrong value.
std::vector<std::string> generated_objects(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::vector<std::string> out;
  auto write = [](const std::vector<std::pair<std::string, std::string>>& members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      text += (i ? ", \"" : "\"") + members[i].first + "\": " + members[i].second;
    }
    return text + "}";
  };
  for (std::size_t mask = 0; mask < (std::size_t{1} << names.size()); ++mask) {
    std::vector<std::pair<std::string, std::string>> members;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (mask >> i & 1) members.push_back({names[i], values[i]});
    }
    out.push_back(write(members));
    for (const auto& extra : {std::pair<std::string, std::string>{"x1", "1"}, {"zz", "null"}, {"x2", "\"s\""}}) {
      auto last = members;
      last.push_back(extra);
      out.push_back(write(last));
      auto first = members;
      first.insert(first.begin(), extra);
      out.push_back(write(first));
    }
    if (members.size() >= 2) {
      auto swapped = members;
      std::swap(swapped[0], swapped[1]);
      out.push_back(write(swapped));
      auto wrong = members;
      wrong.back().second = "[1]";
      out.push_back(write(wrong));
    }
  }
  return out;
}

const std::vector<std::string> kNames{"a", "b", "c", "d"};
const std::vector<std::string> kValues{"1", "null", "\"s\"", "[]"};

std::vector<std::pair<std::string, Schema>> properties() {
  return {{"a", typed(SchemaType::Integer)},
          {"b", typed(SchemaType::Null)},
          {"c", typed(SchemaType::String)},
          {"d", Schema::any("#/d")}};
}

void expect_same_language(std::vector<testing::Membership>& roads, const std::string& what) {
  for (const std::string& text : generated_objects(kNames, kValues)) {
    const bool reference = roads[0].accepts(text);
    for (std::size_t i = 1; i < roads.size(); ++i) {
      EXPECT_EQ(roads[i].accepts(text), reference) << what << " road " << i << " on " << text;
    }
  }
}

TEST(Objects, ClosedRoadsAcceptWhatTheAutomatonAccepts) {
  for (const std::vector<bool>& required : std::vector<std::vector<bool>>{
           {false, false, false, false}, {false, true, false, true}, {true, true, true, true}, {true, false, false, false}}) {
    ObjectFixture f;
    auto items = f.items(properties(), required);
    auto fixed = f.objects->lower_fixed_object_body_exprnfa(items, std::nullopt, false, false);
    ASSERT_TRUE(fixed.has_value());
    const G chain = f.objects->lower_large_closed_object_prefix_chain(items);
    auto trie = f.objects->lower_large_closed_pattern_object_key_trie(items, {});
    ASSERT_TRUE(trie.has_value());
    auto roads = f.languages({*fixed, chain, *trie});
    expect_same_language(roads, "closed");
    EXPECT_EQ(roads[0].accepts("{\"b\": null, \"d\": []}"), !required[0] && !required[2]);
  }
}

TEST(Objects, OpenRoadsAcceptWhatTheAutomatonAccepts) {
  const std::set<std::string> names(kNames.begin(), kNames.end());
  for (const std::vector<bool>& required : std::vector<std::vector<bool>>{
           {false, false, false, false}, {true, false, false, false}, {true, true, false, false}}) {
    ObjectFixture f;
    auto items = f.items(properties(), required);
    auto pattern_key = lower_pattern_key_colon_appearance(*f.lowerer, "^x", names);
    ASSERT_TRUE(pattern_key.has_value());
    auto additional_key = lower_additional_key_colon(*f.lowerer, names, {"^x"});
    ASSERT_TRUE(additional_key.has_value());
    const G pattern_pair = seq({*pattern_key, r("JSON_INTEGER")});
    const G extra = choice({pattern_pair, seq({*additional_key, r("JSON_NULL")})});
    auto fixed = f.objects->lower_fixed_object_body_exprnfa(items, extra, false, false);
    auto fixed_pattern_only = f.objects->lower_fixed_object_body_exprnfa(items, pattern_pair, false, false);
    ASSERT_TRUE(fixed.has_value() && fixed_pattern_only.has_value());
    std::vector<G> exprs{*fixed};
    std::size_t leading = 0;
    while (leading < items.size() && items[leading].required) ++leading;
    if (leading == 0) {
      exprs.push_back(f.objects->lower_large_optional_open_object_fused_prefix_chain(items, extra));
    } else {
      exprs.push_back(f.objects->lower_required_prefix_large_optional_open_object_fused_prefix_chain(items, leading,
                                                                                                      extra));
    }
    exprs.push_back(*fixed_pattern_only);
    auto trie = f.objects->lower_large_closed_pattern_object_key_trie(items, {pattern_pair});
    ASSERT_TRUE(trie.has_value());
    exprs.push_back(*trie);
    auto roads = f.languages(exprs);
    std::vector<testing::Membership> open{std::move(roads[0]), std::move(roads[1])};
    std::vector<testing::Membership> patterned{std::move(roads[2]), std::move(roads[3])};
    expect_same_language(open, "open");
    expect_same_language(patterned, "pattern-keyed");
    EXPECT_TRUE(open[0].accepts("{\"a\": 1, \"b\": null, \"x1\": 1, \"zz\": null}"));
    EXPECT_FALSE(open[0].accepts("{\"a\": 1, \"b\": null, \"zz\": 1}"));
  }
}

TEST(Objects, ClosedObjectsOfOneShapeShareTheirAutomaton) {
  ObjectFixture f;
  auto first = f.items({{"a", typed(SchemaType::Integer)}, {"b", typed(SchemaType::Integer)}}, {true, false});
  auto second = f.items({{"c", typed(SchemaType::Integer)}, {"d", typed(SchemaType::Integer)}}, {true, false});
  auto x = f.objects->lower_fixed_object_body_exprnfa(first, std::nullopt, false, false);
  auto y = f.objects->lower_fixed_object_body_exprnfa(second, std::nullopt, false, false);
  ASSERT_TRUE(x.has_value() && y.has_value());
  EXPECT_EQ(f.lowerer->object_state->template_misses, 1u);
  EXPECT_EQ(f.lowerer->object_state->template_hits, 1u);
  std::vector<const grammar::NamedRule*> bodies;
  for (const auto& rule : f.lowerer->rules()) {
    if (rule.name.starts_with("json_closed_object_body_")) bodies.push_back(&rule);
  }
  ASSERT_EQ(bodies.size(), 2u);
  const auto& nx = *bodies[0]->expr.as<G::ExprNFA>()->automaton;
  const auto& ny = *bodies[1]->expr.as<G::ExprNFA>()->automaton;
  EXPECT_EQ(nx.nfa, ny.nfa);
  EXPECT_NE(nx.symbols, ny.symbols);
  auto roads = f.languages({*x, *y});
  EXPECT_TRUE(roads[0].accepts("{\"a\": 1, \"b\": 2}"));
  EXPECT_FALSE(roads[0].accepts("{\"c\": 1}"));
  EXPECT_TRUE(roads[1].accepts("{\"c\": 1}"));
  // Another required pattern is another shape.
  auto third = f.items({{"e", typed(SchemaType::Integer)}, {"f", typed(SchemaType::Integer)}}, {false, false});
  ASSERT_TRUE(f.objects->lower_fixed_object_body_exprnfa(third, std::nullopt, false, false).has_value());
  EXPECT_EQ(f.lowerer->object_state->template_misses, 2u);
}

TEST(Objects, PropertyItemsFuseTheKeyWithTheValueStart) {
  ObjectFixture f;
  SchemaAssertions string_or_null;
  string_or_null.types = std::vector<SchemaType>{SchemaType::String, SchemaType::Null};
  auto items = f.items({{"a", Schema::assertions("#/a", string_or_null)},
                        {"b", typed(SchemaType::Array)},
                        {"c", typed(SchemaType::Null)}},
                       {true, true, true});
  // String and null: both fused, no key-colon on its own.
  const auto* pair = items[0].first_pair.as<G::Sequence>();
  ASSERT_TRUE(pair && pair->items.size() == 2 && pair->items[1].is<G::Epsilon>());
  const auto* fused = pair->items[0].as<G::Choice>();
  ASSERT_TRUE(fused && fused->items.size() == 2);
  for (const G& alternative : fused->items) {
    const auto* regex = alternative.as<G::Regex>();
    ASSERT_TRUE(regex);
    EXPECT_TRUE(regex->pattern.starts_with("\"a\": ")) << regex->pattern;
  }
  // An array value: the key-colon ends in "[".
  const auto* array = items[1].next_pair.as<G::Sequence>();
  ASSERT_TRUE(array && array->items.size() == 2);
  ASSERT_TRUE(array->items[0].is<G::Regex>());
  EXPECT_EQ(array->items[0].as<G::Regex>()->pattern, ", \"b\": \\[");
  // A null value: one terminal for the whole member.
  ASSERT_TRUE(items[2].first_pair.is<G::Regex>());
  EXPECT_EQ(items[2].first_pair.as<G::Regex>()->pattern, "\"c\": null");
  auto body = f.objects->lower_fixed_object_body_exprnfa(items, std::nullopt, false, false);
  ASSERT_TRUE(body.has_value());
  auto roads = f.languages({*body});
  EXPECT_TRUE(roads[0].accepts("{\"a\": null, \"b\": [1, {}], \"c\": null}"));
  EXPECT_TRUE(roads[0].accepts("{\"a\": \"s\", \"b\": [], \"c\": null}"));
  EXPECT_FALSE(roads[0].accepts("{\"a\": 1, \"b\": [], \"c\": null}"));
  // An object value: the key-colon ends in "{".
  SchemaAssertions inner;
  inner.types = std::vector<SchemaType>{SchemaType::Object};
  inner.object = ObjectSchema{};
  inner.object->properties.push_back({"x", typed(SchemaType::Null)});
  auto nested = f.items({{"o", Schema::assertions("#/o", inner)}}, {true});
  const auto* object = nested[0].first_pair.as<G::Sequence>();
  ASSERT_TRUE(object && object->items[0].is<G::Regex>());
  EXPECT_EQ(object->items[0].as<G::Regex>()->pattern, "\"o\": \\{");
}

TEST(Objects, WithoutRefBranchAndLeadingBytes) {
  using RB = ObjectLowering::RefBranch;
  EXPECT_EQ(ObjectLowering::without_ref_branch(r("JSON_NULL"), "JSON_NULL").first, RB::Removed);
  EXPECT_EQ(ObjectLowering::without_ref_branch(G::choice({r("JSON_NULL")}), "JSON_NULL").first, RB::Removed);
  EXPECT_EQ(ObjectLowering::without_ref_branch(G::choice({r("JSON_BOOL")}), "JSON_NULL").first, RB::Absent);
  auto rest = ObjectLowering::without_ref_branch(G::choice({r("JSON_NULL"), r("JSON_BOOL")}), "JSON_NULL");
  EXPECT_EQ(rest.first, RB::Rest);
  EXPECT_EQ(rest.second, r("JSON_BOOL"));
  EXPECT_EQ(ObjectLowering::strip_leading_literal_byte(lit("["), '['), G::epsilon());
  EXPECT_EQ(ObjectLowering::strip_leading_literal_byte(seq({lit("["), r("x"), lit("]")}), '['),
            seq({r("x"), lit("]")}));
  EXPECT_EQ(ObjectLowering::strip_leading_literal_byte(seq({lit("[]"), r("x")}), '['), seq({lit("]"), r("x")}));
  EXPECT_FALSE(ObjectLowering::strip_leading_literal_byte(r("x"), '[').has_value());
}

}  // namespace
}  // namespace quenlor::json_schema
