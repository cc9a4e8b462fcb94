// Arrays: languages of whole schemas through the import (items, prefix
// items, count bounds, impossible and huge bounds), the choice between the
// string-item terminal routes at their chunk and complexity boundaries, the
// languages of those terminals against a count of elements, and the size
// guard of positional alternatives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lowering_fixture.h"
#include "grammar_membership.h"
#include "json_schema/lower/array.h"
#include "json_schema/lower/lower.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/json_schema/json_schema.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::Quantifier;

using ::quenlor::test_support::ScopedEnv;

// `count` elements in the fixed layout.
std::string array_of(std::size_t count, const std::string& element) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ", " : "") + element;
  return out + "]";
}

TEST(Arrays, LanguagesThroughTheImport) {
  using Case = testing::LanguageCase;
  const Case cases[] = {
      // Bounds on one element schema.
      {R"({"type": "array", "minItems": 3, "maxItems": 2})", {}, {"[1, 2]", "[]", "[1, 2, 3]"}},
      {R"({"type": "array", "items": {"type": "integer"}, "minItems": 2})",
       {"[1, 2]", "[1, 2, 3, 4]"}, {"[]", "[1]", "[1, 2.5]", "[1,2]"}},
      {R"({"type": "array", "items": {"type": "integer"}, "maxItems": 0})", {"[]"}, {"[1]"}},
      {R"({"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 3})",
       {"[1]", "[1, 2, 3]"}, {"[]", "[1, 2, 3, 4]", "[1, ]"}},
      {R"({"type": "array", "items": {"type": "null"}, "maxItems": 2})", {"[]", "[null]", "[null, null]"},
       {"[null, null, null]", "[1]"}},
      {R"({"type": "array", "items": false})", {"[]"}, {"[1]"}},
      {R"({"type": "array", "items": false, "minItems": 1})", {}, {"[]", "[1]"}},
      // Bounds far beyond any text: the grammar stays small and exact.
      {R"({"type": "array", "items": {"type": "integer"}, "maxItems": 18446744073709551615})",
       {"[]", "[1, 2, 3]"}, {"[1,2]"}},
      {R"({"type": "array", "items": {"type": "integer"}, "minItems": 1000000000000})", {}, {"[1]", "[]"}},
      {R"({"type": "array", "minItems": 2, "maxItems": 1000000000000000000})", {"[1, []]"}, {"[1]"}},
      // Prefix items.
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})",
       {"[]", "[1]", "[1, \"a\"]"}, {"[1, \"a\", 2]", "[\"a\"]", "[1, 2]"}},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "integer"}], "items": {"type": "string"}, "minItems": 4, "maxItems": 6})",
       {"[1, 2, \"a\", \"b\"]", "[1, 2, \"a\", \"b\", \"c\", \"d\"]"},
       {"[1, 2, \"a\"]", "[1, 2]", "[1, 2, \"a\", \"b\", \"c\", \"d\", \"e\"]", "[1, 2, 3, \"b\"]"}},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "integer"}, {"type": "integer"}], "items": false, "minItems": 4})",
       {}, {"[1, 2, 3]", "[1, 2, 3, 4]", "[]"}},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "integer"}], "maxItems": 1})", {"[]", "[1]"},
       {"[1, 2]", "[\"a\"]"}},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "integer"}], "minItems": 1})",
       {"[1]", "[1, 2]", "[1, 2, \"x\", null]"}, {"[]", "[\"x\"]"}},
      {R"({"prefixItems": [{"type": "integer"}], "items": {"type": "null"}, "minItems": 3, "maxItems": 3})",
       {"[1, null, null]"}, {"[1, null]", "[1, null, null, null]"}},
      {R"({"prefixItems": [{"type": "integer"}], "minItems": 3, "maxItems": 2})", {}, {"[1, 2]", "[1, 2, 3]"}},
      {R"({"prefixItems": [{"type": "integer"}], "items": {"type": "null"}, "minItems": 1000000000000})", {},
       {"[1]", "[1, null]"}},
      {R"({"prefixItems": [], "items": false})", {"[]"}, {"[1]"}},
      {R"({"prefixItems": [false], "items": false})", {"[]"}, {"[1]"}},
      {R"({"prefixItems": [{"type": "integer"}, false], "minItems": 2})", {}, {"[1]", "[1, 2]", "[1, 2, 3]"}},
      // The draft-4 tuple form; "additionalItems" only beside a tuple.
      {R"({"items": [{"type": "string"}], "additionalItems": false})", {"[\"a\"]", "[]"}, {"[\"a\", \"b\"]"}},
      {R"({"items": [{"type": "string"}], "additionalItems": {"type": "integer"}})", {"[\"a\", 1, 2]"},
       {"[\"a\", \"b\"]", "[1]"}},
      {R"({"items": [], "additionalItems": false})", {"[]", "[1]"}, {}},
      // Recursion through "#", nesting, and the untyped form.
      {R"({"type": "array", "items": {"$ref": "#"}})", {"[]", "[[], [[]]]"}, {"[1]", "[[1]]"}},
      {R"({"type": "array", "items": {"type": "array", "maxItems": 1}, "maxItems": 2})", {"[[], [1]]"},
       {"[[1, 2]]", "[[], [], []]"}},
      {R"({"maxItems": 1})", {"[1]", "\"x\"", "{\"a\": [1, 2]}"}, {"[1, 2]"}},
  };
  for (const Case& c : cases) {
    auto g = import_json_schema_for_runtime_dynamic(c.schema, false);
    ASSERT_TRUE(g.has_value()) << c.schema << ": " << g.error().message;
    testing::expect_membership(*g, c.schema, c.accepted, c.refused);
  }
}

TEST(Arrays, ElementErrorsComeBackUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"prefixItems": [{"type": "integer"}, {"not": {}}], "items": false})",
       "#/prefixItems/1: not is only supported for mutually exclusive object-property anyOf branches"},
      {R"({"prefixItems": [{"type": "integer"}], "items": {"$ref": "#/nowhere"}})",
       "unsupported or unresolved local $ref \"#/nowhere\""},
      {R"({"type": "array", "items": {"minimum": 1, "minLength": 1}})",
       "#/items: untyped schemas with constraints for multiple primitive families are unsupported"},
  };
  for (const auto& [schema, message] : cases) {
    auto g = import_json_schema_for_runtime_dynamic(schema, false);
    ASSERT_FALSE(g.has_value()) << schema;
    EXPECT_EQ(g.error().kind, ImportError::Kind::GrammarParse) << schema;
    EXPECT_EQ(g.error().message, message);
  }
}

TEST(Arrays, PositionalAlternativesAreBounded) {
  const std::string tuple = R"({"prefixItems": [{}, {}, {}], "items": false})";  // 1 + 2 + 3 items
  const std::string open = R"({"prefixItems": [{}, {}, {}]})";                   // 1 + 2 + 3, then 3 + the tail
  {
    ScopedEnv limit(kMaxTupleAlternativeItemsVariable, "6");
    EXPECT_TRUE(import_json_schema_for_runtime_dynamic(tuple, false).has_value());
    try {
      (void)import_json_schema_for_runtime_dynamic(open, false);
      ADD_FAILURE() << "expected a resource limit";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(),
                "the alternatives of an array of 3 prefix items would hold 10 item expressions, more than 6 (raise "
                "QUENLOR_JSON_SCHEMA_MAX_TUPLE_ALTERNATIVE_ITEMS to allow more)");
    }
  }
  ScopedEnv limit(kMaxTupleAlternativeItemsVariable, "5");
  EXPECT_THROW((void)import_json_schema_for_runtime_dynamic(tuple, false), CompilationResourceLimit);
}

// A Lowerer with the built-ins, for the terminal routes.
struct ArrayFixture {
  SchemaDocument document{Schema::any("#"), {}, {}};
  JsonSchemaConfig config;
  std::optional<Lowerer> lowerer;

  Lowerer& make() {
    lowerer.emplace(config, document);
    lowerer->install_json_builtins();
    return *lowerer;
  }

  // Membership of `texts` in the language of `expr` over the rules so far.
  testing::Membership* language(const G& expr) {
    def = testing::lower_over_rules(*lowerer, expr);
    membership.emplace(def);
    return &*membership;
  }
  grammar::GrammarDef def;
  std::optional<testing::Membership> membership;
};

const G kElement = G::regex("\"[ab]\"");
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Arrays, StringItemRoutesAtTheirBoundaries) {
  enum Route { Unbounded, Bounded, Brackets, Contextual, Sequence };
  struct Case {
    std::uint8_t kind;
    std::uint64_t complexity;
    std::uint64_t lo;
    std::optional<std::uint64_t> hi;
    std::uint64_t repeat_chunk;
    bool disable_contextual;
    Route route;
  };
  const Case cases[] = {
      {0, 0, 0, std::nullopt, 50, false, Unbounded},
      {0, 0, 3, std::nullopt, 50, false, Unbounded},
      {0, 0, 0, 0, 50, false, Brackets},
      {0, 0, 0, 50, 50, false, Bounded},
      {0, 0, 0, 51, 50, false, Contextual},
      {0, 0, 0, 60, 50, false, Contextual},
      {0, 0, 0, 60, 50, true, Sequence},  // any value of the switch disables
      {0, 0, 0, 50, 50, true, Bounded},   // the switch only touches the contextual form
      {0, 0, 0, 2, 0, false, Bounded},    // chunk 0 counts as 2
      {0, 0, 0, 3, 0, false, Contextual},
      {0, 0, 0, 3, 1, false, Contextual},
      {1, 100, 0, 80, 50, false, Bounded},  // 100 * 80 = 8000, at the limit
      {1, 100, 0, 81, 50, false, Contextual},
      {1, 100, 0, 81, 50, true, Sequence},
      {1, 8000, 0, 1, 50, false, Bounded},  // a maximum of 1 weighs as 1
      {1, 8000, 2, std::nullopt, 50, false, Unbounded},
      {1, 8001, 0, std::nullopt, 50, false, Sequence},  // one element is already too complex
      {1, 8001, 0, 0, 50, false, Sequence},
      {1, std::uint64_t{1} << 62, 0, 4, 50, false, Sequence},  // the budget saturates
      {1, 0, 0, kMax, 50, false, Bounded},
  };
  for (const Case& c : cases) {
    ArrayFixture f;
    f.config.repeat_chunk = c.repeat_chunk;
    f.config.contextual_array_terminals = !c.disable_contextual;
    Lowerer& l = f.make();
    const std::size_t before = l.rules().size();
    const std::optional<G> got = l.collapse_string_item_array({kElement, c.kind, c.complexity, false}, c.lo, c.hi);
    const std::string what = "kind " + std::to_string(c.kind) + ", c " + std::to_string(c.complexity) + ", lo " +
                             std::to_string(c.lo) + ", hi " + (c.hi ? std::to_string(*c.hi) : "-") + ", chunk " +
                             std::to_string(c.repeat_chunk);
    EXPECT_EQ(l.terminal_class, JsonTerminalPartitionClass::Other) << what;
    std::vector<std::string> added;
    for (std::size_t i = before; i < l.rules().size(); ++i) {
      added.push_back(l.rules()[i].name);
      EXPECT_EQ(l.terminal_partition_classes().at(l.rules()[i].name), JsonTerminalPartitionClass::Pattern) << what;
    }
    switch (c.route) {
      case Unbounded:
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(added, std::vector<std::string>{"unbounded_scalar_array_0"}) << what;
        EXPECT_EQ(*got, r("unbounded_scalar_array_0")) << what;
        break;
      case Bounded:
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(added, std::vector<std::string>{"bounded_scalar_array_0"}) << what;
        break;
      case Brackets:
        ASSERT_TRUE(got) << what;
        EXPECT_TRUE(added.empty()) << what;
        EXPECT_EQ(*got, G::sequence({lit("["), lit("]")})) << what;
        break;
      case Contextual:
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(added, (std::vector<std::string>{"contextual_array_first_item_0", "contextual_array_next_item_1"}))
            << what;
        break;
      case Sequence:
        EXPECT_FALSE(got) << what;
        EXPECT_TRUE(added.empty()) << what;
        break;
    }
  }
}

// Each terminal form against every element count up to a few past its bounds.
TEST(Arrays, TerminalFormsAdmitExactlyTheirCounts) {
  struct Case {
    std::string form;
    std::uint64_t lo;
    std::optional<std::uint64_t> hi;
  };
  const Case cases[] = {
      {"bounded", 0, 1}, {"bounded", 0, 3}, {"bounded", 1, 1}, {"bounded", 2, 3}, {"bounded", 3, 3},
      {"unbounded", 0, std::nullopt}, {"unbounded", 1, std::nullopt}, {"unbounded", 2, std::nullopt},
      {"unbounded", 3, std::nullopt}, {"contextual", 0, std::nullopt}, {"contextual", 1, std::nullopt},
      {"contextual", 3, std::nullopt}, {"contextual", 0, 0}, {"contextual", 0, 2}, {"contextual", 2, 2},
      {"contextual", 1, 4},
  };
  for (const Case& c : cases) {
    ArrayFixture f;
    Lowerer& l = f.make();
    G expr;
    if (c.form == "bounded") {
      expr = l.bounded_homogeneous_array_terminal(kElement, c.lo, *c.hi);
    } else if (c.form == "unbounded") {
      expr = l.unbounded_homogeneous_array_terminal(kElement, c.lo);
    } else {
      expr = l.contextualized_homogeneous_array_terminals(kElement, c.lo, c.hi.has_value(), c.hi.value_or(0));
    }
    const testing::Membership* m = f.language(expr);
    for (std::size_t k = 0; k <= 6; ++k) {
      const bool in = k >= c.lo && (!c.hi || k <= *c.hi);
      EXPECT_EQ(m->accepts(array_of(k, "\"a\"")), in) << c.form << " " << c.lo << ".." << (c.hi ? *c.hi : 99) << ": "
                                                      << k << " elements";
    }
    EXPECT_FALSE(m->accepts("[\"a\",\"b\"]")) << c.form;
    EXPECT_FALSE(m->accepts("[\"c\"]")) << c.form;
  }
  // The contextual form without a maximum and without a minimum: "[]" or
  // first, next*, "]".
  ArrayFixture f;
  Lowerer& l = f.make();
  EXPECT_EQ(l.contextualized_homogeneous_array_terminals(kElement, 0, false, 0),
            G::choice({lit("[]"), G::sequence({r("contextual_array_first_item_0"),
                                               G::repeat(r("contextual_array_next_item_1"), Quantifier::zero_or_more()),
                                               lit("]")})}));
}

TEST(Arrays, TupleTailItems) {
  EXPECT_TRUE(tuple_tail_items(r("T"), 1, true, 0).empty());
  const auto bounded = tuple_tail_items(r("T"), 2, true, 4);
  ASSERT_EQ(bounded.size(), 1u);
  EXPECT_EQ(bounded[0].quantifier, Quantifier::range(2, 4));
  const auto open = tuple_tail_items(r("T"), 1, false, 0);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].quantifier, Quantifier::range(1, std::nullopt));
}

}  // namespace
}  // namespace quenlor::json_schema
