// String patterns as terminals: branch bodies with their anchoring, the
// split of long or unanchored patterns, the constrained whole-string
// expression with its lengths and format, and the complex and anchored-prefix
// plans. Every road is checked against the decoded-string reference (the
// search of the pattern on the decoded value and its length) and against
// the other roads on escaped writings.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "json_body_reference.h"
#include "json_schema/string/pattern_bounds.h"
#include "json_schema/string/pattern_branch.h"
#include "json_schema/string/pattern_plan.h"
#include "json_schema/string/string_value.h"
#include "json_test_util.h"

namespace quenlor::json_schema {
namespace {

using grammar::Quantifier;
using pattern::Hir;

const std::string kFull = json_string_char_regex(body_reference::Mode::Full);
const std::string kCompat = json_string_char_regex(body_reference::Mode::Llguidance);
const std::string kFreeFull = "(?:" + kFull + ")*";

using testing::ref_name;

const grammar::NamedRule& rule_of(const Lowerer& l, const std::string& name) {
  for (const grammar::NamedRule& rule : l.rules()) {
    if (rule.name == name) return rule;
  }
  throw std::runtime_error("no rule " + name);
}
const body_reference::G& body_of(const Lowerer& l, const body_reference::G& ref) { return rule_of(l, ref_name(ref)).expr; }

StringSchema schema(std::optional<std::string> pattern, std::uint64_t min = 0,
                    std::optional<std::uint64_t> max = std::nullopt, std::optional<std::string> format = std::nullopt) {
  return StringSchema{min, max, std::move(pattern), std::move(format)};
}

body_reference::G any_chars() { return body_reference::G::repeat(r("JSON_STRING_CHAR"), Quantifier::zero_or_more()); }

// ---- Branch bodies ----

TEST(PatternBranches, BodyRegexWrapping) {
  using namespace body_reference;
  EXPECT_EQ(kFull.size(), 263u);
  EXPECT_EQ(kCompat.size(), 275u);
  EXPECT_EQ(free_text_char_regex(Mode::Llguidance, 2).size(), 245u);
  EXPECT_EQ(free_text_char_regex(Mode::Llguidance, 1), kCompat);
  EXPECT_EQ(free_text_char_regex(Mode::Full, 2), kFull);
  struct Case {
    const char* pattern;
    std::optional<std::string> regex;
  };
  // (The llguidance mode writes these literals in one form only.)
  const std::string kFreeCompat = "(?:" + kCompat + ")*";
  const Case cases[] = {
      {"^a$", "a"},
      {"a$", kFreeCompat + "(?:a)"},
      {"^a", "(?:a)" + kFreeCompat},
      {"(^a$)", "a"},
      {"ab|cd", kFreeCompat + "(?:(?:ab|cd))" + kFreeCompat},
      {"^ab|cd", "(?:(?:ab)" + kFreeCompat + "|" + kFreeCompat + "(?:cd)" + kFreeCompat + ")"},
      {"^a$|^b$", "(?:a|b)"},
      // An empty class matches nothing: its branch is dropped, and a pattern
      // of nothing but it has no regex at all.
      {"^[^\\s\\S]$|^b$", "b"},
      {"^[^\\s\\S]$", std::nullopt},
  };
  for (const Case& c : cases) {
    auto regex = string_pattern_as_body_regex(c.pattern, 0, Mode::Llguidance, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(regex.has_value()) << c.pattern << regex.error();
    EXPECT_EQ(*regex, c.regex) << c.pattern;
  }
  // Key patterns with an empty pattern context may stop inside a \u escape.
  EXPECT_EQ(*string_pattern_as_body_regex("a", 2, Mode::Llguidance, pattern::kDefaultMaxNesting),
            "(?:" + free_text_char_regex(Mode::Llguidance, 2) + ")*(?:a)(?:" +
                free_text_char_regex(Mode::Llguidance, 2) + ")*");
  auto bad = string_pattern_as_body_regex("(", 0, Mode::Full, pattern::kDefaultMaxNesting);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid string pattern \"(\": ")) << bad.error();

  auto parts = lower_string_pattern_hir_branch_parts(parse("^a|(b)$|c"), 0, Mode::Llguidance);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts, (std::vector<StringPatternPart>{{"a", true, false}, {"b", false, true}, {"c", false, false}}));
}

TEST(PatternBranches, LargeLoweringNodeByNode) {
  using namespace body_reference;
  Fixture f(Mode::Full);
  Lowerer& l = *f.lowerer;
  auto large = [&](const char* p) { return l.lower_large_ordinary_pattern_hir_expr(parse(p), true); };
  const G a = json_body_char_expr_for_pattern_literal('a', Mode::Full);
  const G b = json_body_char_expr_for_pattern_literal('b', Mode::Full);
  EXPECT_EQ(*large("a{2,}"), G::sequence({G::repeat(a, Quantifier::range(2, 2)), G::repeat(a, Quantifier::zero_or_more())}));
  EXPECT_EQ(*large("a{0,0}"), G::epsilon());
  EXPECT_EQ(*large("a{3,5}"), G::repeat(a, Quantifier::range(3, 5)));
  EXPECT_EQ(*large("a?"), G::repeat(a, Quantifier::optional()));
  // Anchors reach the node lowering only where the branch lowering left
  // them: nested, so refused.
  EXPECT_EQ(large("a^b").error(), "unsupported zero-width assertion in string pattern: Start");
  EXPECT_EQ(*large("\\d"), l.string_pattern_digit_char_ref());
  // A class without an expression form in full mode stays a regex; an
  // empty one matches nothing.
  EXPECT_TRUE(large("[a-c]")->as<G::Regex>());
  EXPECT_EQ(*large("[^\\s\\S]"), G::choice({}));
  auto bad = large("\\bfoo");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unsupported zero-width assertion in string pattern: WordUnicode");

  auto parts = l.lower_large_ordinary_pattern_hir_branch_expr_parts(parse("^a|b$"));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts, (std::vector<ExprPatternPart>{{a, true, false}, {b, false, true}}));
  // Inner anchors, nested ones too, resolved into anchor-free parts: what
  // they force empty is dropped, a part that cannot be is left out.
  struct Case {
    const char* pattern;
    std::vector<ExprPatternPart> parts;
  };
  const G comma = json_body_char_expr_for_pattern_literal(',', Mode::Full);
  const G x = json_body_char_expr_for_pattern_literal('x', Mode::Full);
  const G y = json_body_char_expr_for_pattern_literal('y', Mode::Full);
  const Case cases[] = {
      {"ab$a*", {{seq({a, b}), false, true}}},
      {"b*^a", {{a, true, false}}},
      {"(a^b)", {}},
      {"ab$b", {}},
      {"$^|a$^", {{G::epsilon(), true, true}}},
      {"^a$b?|b", {{a, true, true}, {b, false, false}}},
      {"x(?:^|,)y", {{seq({x, comma, y}), false, false}}},
      {"(?:^|,)x", {{seq({comma, x}), false, false}, {x, true, false}}},
      {"a$(?:b^)?", {{a, false, true}}},
      {"(?:a$)+", {{a, false, true}}},
  };
  for (const Case& c : cases) {
    auto got = l.lower_large_ordinary_pattern_hir_branch_expr_parts(parse(c.pattern));
    ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error();
    EXPECT_EQ(*got, c.parts) << c.pattern;
  }
  // Line anchors are not resolved: this road refuses them.
  auto refused = l.lower_large_ordinary_pattern_hir_branch_expr_parts(parse("(?m)a$\nb"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unsupported zero-width assertion in string pattern: EndLF");
  // Expression parts answer none when a branch has no expression form.
  auto none = l.lower_string_pattern_hir_branch_expr_parts(parse("^a$|[a-c]"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(PatternBranches, CheapLengthBound) {
  EXPECT_EQ(cheap_pattern_length_bound_body_regex(".*", "C", 0, 5, pattern::kDefaultMaxNesting), "(?:C){0,5}");
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("a", "C", 0, std::nullopt, pattern::kDefaultMaxNesting), std::nullopt);
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("a", "C", 2, std::nullopt, pattern::kDefaultMaxNesting), "(?:C){2,}");
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^\\d{3}$", "C", 1, 5, pattern::kDefaultMaxNesting), std::nullopt);
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^\\d{3}", "C", 1, 5, pattern::kDefaultMaxNesting), "(?:C){1,5}");
}

// ---- Split shapes ----

TEST(PatternSplit, ShapesBySplitModeAndAnchors) {
  using namespace body_reference;
  {
    Fixture f(Mode::Full);
    Lowerer& l = *f.lowerer;
    // Fully anchored and short: one quoted regex.
    EXPECT_EQ(*l.lower_constrained_string_terminal_expr_with_pattern_split(schema("^abc$"), true),
              G::regex("\"(?:" + **string_pattern_as_body_regex("^abc$", 0, Mode::Full, pattern::kDefaultMaxNesting) + ")\""));
    // Unanchored, open middle: the open-middle and end terminals.
    const G split = *l.lower_constrained_string_terminal_expr_with_pattern_split(schema("abc"), true);
    const auto* items = split.as<G::Sequence>();
    ASSERT_TRUE(items && items->items.size() == 2);
    EXPECT_TRUE(ref_name(items->items[0]).starts_with("json_string_pattern_open_middle_"));
    const G& open = body_of(l, items->items[0]);
    const auto* open_items = open.as<G::Sequence>();
    ASSERT_TRUE(open_items && open_items->items.size() == 3);
    EXPECT_EQ(open_items->items[0], lit("\""));
    EXPECT_EQ(open_items->items[1], any_chars());
    EXPECT_TRUE(ref_name(open_items->items[2]).starts_with("json_string_pattern_body_"));
    EXPECT_EQ(body_of(l, items->items[1]), G::sequence({any_chars(), lit("\"")}));
    // Start anchored only: one constrained part.
    const G start = *l.lower_constrained_string_terminal_expr_with_pattern_split(schema("^a"), true);
    EXPECT_TRUE(ref_name(start).starts_with("json_string_constrained_part_"));
    const auto* start_items = body_of(l, start).as<G::Sequence>();
    ASSERT_TRUE(start_items && start_items->items.size() == 4);
    EXPECT_EQ(start_items->items[2], any_chars());
  }
  {
    Fixture f(Mode::Full);
    Lowerer& l = *f.lowerer;
    l.pattern_split_settings = {UnanchoredPatternSplitMode::ChunkedPrefixMiddle, 3};
    const G split = *l.lower_constrained_string_terminal_expr_with_pattern_split(schema("abc$"), true);
    const auto* items = split.as<G::Sequence>();
    ASSERT_TRUE(items && items->items.size() == 4);
    EXPECT_EQ(items->items[0], lit("\""));
    const auto* chunks = items->items[1].as<G::Repeat>();
    ASSERT_TRUE(chunks);
    EXPECT_EQ(body_of(l, *chunks->expr), G::repeat(r("JSON_STRING_CHAR"), Quantifier::range(3, 3)));
    const auto* middle = body_of(l, items->items[2]).as<G::Sequence>();
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->items[0], G::repeat(r("JSON_STRING_CHAR"), Quantifier::range(0, 2)));
    // End anchored: the end is the quotation mark alone.
    EXPECT_EQ(body_of(l, items->items[3]), lit("\""));
    // Created in the order prefix chunk, body, middle, end.
    std::vector<std::string> order;
    for (const auto& rule : l.rules()) {
      if (rule.name.starts_with("json_string_pattern_")) order.push_back(rule.name.substr(20, rule.name.rfind('_') - 20));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"prefix_chunk", "body", "middle", "end"}));
    for (const auto& name : {ref_name(items->items[2]), ref_name(items->items[3])}) {
      EXPECT_EQ(l.terminal_partition_classes().at(name), JsonTerminalPartitionClass::Pattern);
    }
  }
  {
    // The llguidance mode keeps a fully anchored split body inline.
    Fixture f(Mode::Llguidance);
    Lowerer& l = *f.lowerer;
    const G body = lit("a");
    EXPECT_EQ(l.lower_string_pattern_split_expr_from_body_expr(body, true, true), G::sequence({lit("\""), body, lit("\"")}));
  }
}

TEST(PatternSplit, LengthsFormatsAndFailures) {
  using namespace body_reference;
  Fixture f(Mode::Full);
  Lowerer& l = *f.lowerer;
  auto lower = [&](const StringSchema& s, bool split = true) {
    return l.lower_constrained_string_terminal_expr_with_pattern_split(s, split);
  };
  // Contradictions match nothing and are no failure.
  EXPECT_EQ(*lower(schema("^a{2}$", 5, 3)), G::choice({}));
  EXPECT_EQ(*lower(schema("^ab[0-9]*$", 9, 6)), G::choice({}));
  // A recognised format alone: its quoted body; an unknown one changes nothing.
  EXPECT_TRUE(lower(schema(std::nullopt, 0, std::nullopt, "uuid"))->as<G::Regex>());
  EXPECT_EQ(*lower(schema(std::nullopt, 0, std::nullopt, "Date")), G::regex("\"(?:(?:" + kFull + ")*)\""));
  // A pattern, a maxLength it does not imply and a format: the second
  // intersection holds the first in a terminal.
  const G both = *lower(schema("a", 0, 20, "date"));
  const auto* outer = both.as<G::Intersect>();
  ASSERT_TRUE(outer);
  EXPECT_TRUE(ref_name(*outer->left).starts_with("json_string_constrained_part_"));
  EXPECT_TRUE(body_of(l, *outer->left).as<G::Intersect>());
  // An implied bound adds nothing.
  EXPECT_TRUE(lower(schema("^\\d{3}$", 1, 5))->as<G::Regex>());

  auto invalid = lower(schema("("));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("invalid string pattern \"(\": ")) << invalid.error();
  auto word = lower(schema("\\bfoo"));
  ASSERT_FALSE(word.has_value());
  EXPECT_TRUE(word.error().starts_with("unsupported zero-width assertion in string pattern: ")) << word.error();

  Fixture tight(Mode::Full);
  JsonSchemaConfig config = tight.config;
  config.pattern_max_length_hard_complexity_limit = 10;
  Lowerer limited(config, Fixture::document());
  limited.install_json_builtins();
  auto over = limited.lower_constrained_string_terminal_expr_with_pattern_split(schema("([a-z]+,)*", 0, 10), true);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(),
            "pattern/maxLength requires an exact tokenizer product above the compiler structural budget (estimated "
            "complexity 198, limit 10); the length constraint was not dropped");
  config.pattern_max_length_hard_complexity_limit = 198;
  Lowerer at_limit(config, Fixture::document());
  at_limit.install_json_builtins();
  EXPECT_TRUE(at_limit.lower_constrained_string_terminal_expr_with_pattern_split(schema("([a-z]+,)*", 0, 10), true));
}

// "(?:)" copies after the leading anchor, so the language stays and the
// preprocessed text reaches `bytes`.
std::string padded(const std::string& p, std::size_t bytes) {
  const std::size_t at = p.starts_with("^") ? 1 : 0;
  std::string pad;
  std::size_t rest = bytes - p.size();
  // Empty groups of 4, 5 ("(?:)?") and 2 ("()") bytes cover any count from 4.
  if (rest % 4 == 1 || rest % 4 == 3) pad += "(?:)?", rest -= 5;
  if (rest % 4 == 2) pad += "()", rest -= 2;
  while (rest > 0) pad += "(?:)", rest -= 4;
  return p.substr(0, at) + pad + p.substr(at);
}

TEST(PatternSplit, LargePatternThreshold) {
  using namespace body_reference;
  Fixture f(Mode::Full);
  Lowerer& l = *f.lowerer;
  const std::string p511 = padded("^abc$", 511);
  ASSERT_EQ(p511.size(), 511u);
  auto small = l.lower_constrained_string_terminal_expr_with_pattern_split(schema(p511), true);
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_TRUE(small->as<G::Regex>());
  const std::string p512 = padded("^abc$", 512);
  ASSERT_EQ(p512.size(), 512u);
  auto large_result = l.lower_constrained_string_terminal_expr_with_pattern_split(schema(p512), true);
  ASSERT_TRUE(large_result.has_value()) << large_result.error();
  const G large = *large_result;
  EXPECT_TRUE(ref_name(large).starts_with("json_string_constrained_part_"));
}

// ---- Plans ----

TEST(PatternPlans, CountedBranchAlternatives) {
  using namespace body_reference;
  Fixture f(Mode::Full);
  Lowerer& l = *f.lowerer;
  // Full mode has no expression form of [a-z]: the plan is abandoned
  // (terminals not yet made) unless the pattern is long enough for the
  // node-by-node lowering. Literals and \s have one.
  const StringSchema word = schema("^(?:[a-z]+,){0,100}[a-z]+$");
  auto abandoned = complex_anchored_pattern_plan(Mode::Full, true, word, pattern::kDefaultMaxNesting);
  ASSERT_TRUE(abandoned.has_value() && abandoned->has_value());
  const std::size_t rules = l.rules().size();
  EXPECT_FALSE(*l.lower_complex_pattern_plan(**abandoned, word, "plan_rule"));
  EXPECT_EQ(l.rules().size(), rules);
  const StringSchema s = schema("^(?:a+\\s){0,100}b$");
  auto plan = complex_anchored_pattern_plan(Mode::Full, true, s, pattern::kDefaultMaxNesting);
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  ASSERT_TRUE(*l.lower_complex_pattern_plan(**plan, s, "plan_rule"));
  const auto* alternatives = rule_of(l, "plan_rule").expr.as<G::Choice>();
  ASSERT_TRUE(alternatives);
  ASSERT_EQ(alternatives->items.size(), 13u);
  // (prefix, k chunks, tail): the first without chunks, the last with 12
  // and the final tail.
  const auto* first = alternatives->items.front().as<G::Sequence>();
  const auto* last = alternatives->items.back().as<G::Sequence>();
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->items.size(), 2u);
  EXPECT_EQ(last->items.size(), 14u);
  EXPECT_TRUE(ref_name(first->items[0]).starts_with("json_string_complex_pattern_prefix_"));
  EXPECT_TRUE(ref_name(first->items[1]).starts_with("json_string_complex_pattern_full_tail_"));
  EXPECT_TRUE(ref_name(last->items[1]).starts_with("json_string_complex_pattern_chunk_"));
  EXPECT_TRUE(ref_name(last->items[13]).starts_with("json_string_complex_pattern_final_tail_"));
  EXPECT_EQ(l.pattern_partition_keys().at(ref_name(last->items[1])), JsonPatternPartitionKey::from(s));
}

TEST(PatternPlans, AnchoredPrefixPlan) {
  using namespace body_reference;
  Fixture f(Mode::Full);
  Lowerer& l = *f.lowerer;
  auto plan = l.anchored_prefix_any_suffix_bounded_pattern_plan(schema("^abc.*", 10, 200));
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_EQ(pattern::print_pattern((*plan)->prefix), "abc");
  EXPECT_EQ((*plan)->min, 7u);
  EXPECT_EQ((*plan)->max, 197u);
  for (const StringSchema& s : {schema("^abc.*", 10, 64), schema("^abc.*$", 10, 200), schema("^abc.*", 10, 200, "date"),
                                schema("^a+.*", 10, 200), schema("abc.*", 10, 200)}) {
    auto none = l.anchored_prefix_any_suffix_bounded_pattern_plan(s);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value()) << *s.pattern;
  }
  // A prefix longer than maxLength leaves a rule that matches nothing.
  auto longer = l.anchored_prefix_any_suffix_bounded_pattern_plan(schema("^" + std::string(70, 'a') + ".*", 0, 65));
  ASSERT_TRUE(longer.has_value() && longer->has_value());
  EXPECT_EQ((*longer)->min, 1u);
  EXPECT_EQ((*longer)->max, 0u);
  ASSERT_TRUE(*l.lower_anchored_prefix_plan(**longer, schema("x"), "never"));
  EXPECT_EQ(rule_of(l, "never").expr, G::choice({}));
}

// ---- Languages across roads ----

// Every string of up to `n` characters of `alphabet`.
std::vector<std::vector<std::uint32_t>> strings_upto(const std::vector<std::uint32_t>& alphabet, std::size_t n) {
  std::vector<std::vector<std::uint32_t>> out{{}};
  for (std::size_t begin = 0, len = 0; len < n; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (std::uint32_t cp : alphabet) {
        auto next = out[i];
        next.push_back(cp);
        out.push_back(std::move(next));
      }
    }
    begin = end;
  }
  return out;
}

// One road: the lowering of a schema into the Lowerer, answering the
// expression of the whole string (a terminal unless `nonterminal`).
struct Road {
  std::string name;
  std::function<void(Lowerer&)> setup;
  std::function<Expected<Lowerer::PatternStringRoad, std::string>(Lowerer&, const StringSchema&)> lower;
};

Expected<Lowerer::PatternStringRoad, std::string> constrained(Lowerer& l, const StringSchema& s, bool split) {
  auto e = l.lower_constrained_string_terminal_expr_with_pattern_split(s, split);
  if (!e) return Unexpected(e.error());
  return Lowerer::PatternStringRoad{std::move(*e), false};
}

std::unique_ptr<body_reference::ExprLanguage> road_language(body_reference::Mode mode, const Road& road, const StringSchema& s, std::uint64_t chunk = 64) {
  using namespace body_reference;
  Fixture f(mode, chunk);
  Lowerer& l = *f.lowerer;
  if (road.setup) road.setup(l);
  auto lowered = road.lower(l, s);
  EXPECT_TRUE(lowered.has_value()) << road.name << " " << (lowered ? "" : lowered.error());
  if (!lowered) return nullptr;
  if (lowered->nonterminal) {
    l.add_nonterminal_rule("value_0", std::move(lowered->expr));
  } else {
    l.add_terminal_rule("value_0", std::move(lowered->expr));
  }
  return std::make_unique<ExprLanguage>(l, r("value_0"));
}

void set_split(Lowerer& l, UnanchoredPatternSplitMode mode, std::uint64_t chunk) { l.pattern_split_settings = {mode, chunk}; }

std::vector<Road> roads_for(const StringSchema& s, body_reference::Mode mode) {
  using namespace body_reference;
  std::vector<Road> roads{
      {"unsplit", nullptr, [](Lowerer& l, const StringSchema& x) { return constrained(l, x, false); }},
      {"open-middle", [](Lowerer& l) { set_split(l, UnanchoredPatternSplitMode::OpenMiddle, 8); },
       [](Lowerer& l, const StringSchema& x) { return constrained(l, x, true); }},
      {"chunked-3", [](Lowerer& l) { set_split(l, UnanchoredPatternSplitMode::ChunkedPrefixMiddle, 3); },
       [](Lowerer& l, const StringSchema& x) { return constrained(l, x, true); }},
      {"chunked-1", [](Lowerer& l) { set_split(l, UnanchoredPatternSplitMode::ChunkedPrefixMiddle, 1); },
       [](Lowerer& l, const StringSchema& x) { return constrained(l, x, true); }},
  };
  if (mode == Mode::Full) {
    roads.push_back({"large", nullptr, [](Lowerer& l, const StringSchema& x) {
                       StringSchema big = x;
                       big.pattern = padded(*x.pattern, 520);
                       return constrained(l, big, true);
                     }});
  }
  if (s.min_length == 0 && !s.max_length) {
    for (auto split : {UnanchoredPatternSplitMode::OpenMiddle, UnanchoredPatternSplitMode::ChunkedPrefixMiddle}) {
      roads.push_back({"nonterminal", [split](Lowerer& l) { set_split(l, split, 2); },
                       [](Lowerer& l, const StringSchema& x) { return l.lower_unbounded_pattern_string_road(x); }});
      if (mode == Mode::Full) {
        roads.push_back({"nonterminal-large", [split](Lowerer& l) { set_split(l, split, 2); },
                         [](Lowerer& l, const StringSchema& x) {
                           StringSchema big = x;
                           big.pattern = padded(*x.pattern, 520);
                           return l.lower_unbounded_pattern_string_road(big);
                         }});
      }
    }
  }
  return roads;
}

struct LanguageCase {
  StringSchema schema;
  std::vector<std::uint32_t> alphabet;
  std::size_t length;
  bool empty = false;  // the schema admits no string
};

// Canonical writings against the decoded-string reference; then every road
// against the first on writings with escapes.
void check_roads(const LanguageCase& c, const std::vector<Road>& roads, body_reference::Mode mode) {
  using namespace body_reference;
  const StringSchema& s = c.schema;
  SCOPED_TRACE(*s.pattern + " min " + std::to_string(s.min_length) + " max " +
               (s.max_length ? std::to_string(*s.max_length) : "-") + (mode == Mode::Full ? " full" : " compat"));
  auto search = pattern::SearchRegex::compile(preprocess_ascii_shorthand(*s.pattern), pattern::kDefaultMaxNesting);
  ASSERT_TRUE(search.has_value());
  std::vector<std::unique_ptr<ExprLanguage>> languages;
  for (const Road& road : roads) {
    languages.push_back(road_language(mode, road, s));
    ASSERT_TRUE(languages.back());
  }
  std::size_t accepted = 0;
  const auto decoded_strings = strings_upto(c.alphabet, c.length);
  for (const auto& decoded : decoded_strings) {
    std::string plain;
    for (std::uint32_t cp : decoded) plain += utf8(cp);
    const bool expected = search->is_match(plain) && decoded.size() >= s.min_length &&
                          (!s.max_length || decoded.size() <= *s.max_length);
    accepted += expected;
    const std::string text = body_reference::canonical_text(decoded);
    for (std::size_t i = 0; i < roads.size(); ++i) {
      EXPECT_EQ(languages[i]->accepts(text), expected) << roads[i].name << " " << debug_quote(text);
    }
  }
  EXPECT_EQ(accepted == 0, c.empty);
  // Escaped writings of the shorter strings: every road agrees with the first.
  for (const auto& decoded : decoded_strings) {
    if (decoded.size() > 2) continue;
    std::vector<std::string> texts{"\""};
    for (std::uint32_t cp : decoded) {
      std::vector<std::string> next;
      for (const std::string& t : texts) {
        for (const std::string& form : candidate_forms(cp)) {
          if (form.starts_with("\\u") && form != *unicode_escapes(cp).begin()) continue;
          next.push_back(t + form);
        }
      }
      texts = std::move(next);
    }
    for (std::string& t : texts) {
      t += "\"";
      const bool first = languages[0]->accepts(t);
      for (std::size_t i = 1; i < roads.size(); ++i) {
        EXPECT_EQ(languages[i]->accepts(t), first) << roads[i].name << " " << debug_quote(t);
      }
    }
  }
}

TEST(PatternRoads, SameLanguageOnEveryRoad) {
  using namespace body_reference;
  const std::vector<std::uint32_t> ab = {'a', 'b', 0x0A, 0xE9};
  const LanguageCase cases[] = {
      {schema("a"), ab, 3},
      {schema("ab$"), ab, 3},
      {schema("^ab|b$"), ab, 3},
      {schema("^a|b"), ab, 3},
      {schema("(a|b)a"), ab, 3},
      {schema("^[a-c]+$", 2, 3), {'a', 'd', '"'}, 4},
      {schema("^ab[0-9]*$", 4, 6), {'a', 'b', '1'}, 7},
      {schema("b.", 2, 3), {'a', 'b', 0x0A, '/'}, 4},
      {schema("a", 2, 3), ab, 4},
      {schema("^a{2}$", 3, 5), ab, 3, true},
      {schema("^[\\u00e9-\\u4e2d]b"), {'b', 0xE9, 0x4E2D, '\\'}, 3},
  };
  for (Mode mode : kModes) {
    for (const LanguageCase& c : cases) check_roads(c, roads_for(c.schema, mode), mode);
  }
}

TEST(PatternRoads, LargeRoadInnerAnchors) {
  using namespace body_reference;
  const std::vector<std::uint32_t> abc = {'a', 'b', 'c', 0x0A};
  const LanguageCase cases[] = {
      {schema("ab$c*"), abc, 3},
      {schema("c*^ab"), abc, 3},
      {schema("ab$c"), abc, 3, true},
      {schema("(a^b)"), abc, 3, true},
      {schema("$^|ca$"), abc, 3},
      {schema("b$a*", 1, 2), abc, 3},
  };
  for (const LanguageCase& c : cases) {
    std::vector<Road> roads;
    for (Road& road : roads_for(c.schema, Mode::Full)) {
      if (road.name.find("large") != std::string::npos) roads.push_back(std::move(road));
    }
    ASSERT_FALSE(roads.empty());
    check_roads(c, roads, Mode::Full);
  }
}

TEST(PatternRoads, PlansKeepTheLanguage) {
  using namespace body_reference;
  // The complex plan on and off.
  for (const std::string& p : {std::string("^(?:a+\\s){0,100}b$"), padded("^(?:[a-z]+,){0,100}[a-z]+$", 520)}) {
    const StringSchema s = schema(p);
    Road plan{"complex-plan", nullptr, [](Lowerer& l, const StringSchema& x) -> Expected<Lowerer::PatternStringRoad, std::string> {
                auto p = complex_anchored_pattern_plan(Mode::Full, true, x, pattern::kDefaultMaxNesting);
                if (!p) return Unexpected(p.error());
                EXPECT_TRUE(p->has_value());
                auto done = l.lower_complex_pattern_plan(**p, x, "plan_0");
                if (!done) return Unexpected(done.error());
                EXPECT_TRUE(*done);
                return Lowerer::PatternStringRoad{r("plan_0"), true};
              }};
    std::vector<Road> roads = roads_for(s, Mode::Full);
    roads.push_back(plan);
    check_roads({s, {'a', ' ', 'b', ','}, 5}, roads, Mode::Full);
  }
  // The anchored-prefix plan against the terminal, around both bounds, with
  // escaped and multi-byte characters counting one each.
  const StringSchema s = schema("^abc.*", 10, 200);
  Road constrained_road{"unsplit", nullptr, [](Lowerer& l, const StringSchema& x) { return constrained(l, x, false); }};
  Road plan{"anchored-prefix", nullptr, [](Lowerer& l, const StringSchema& x) -> Expected<Lowerer::PatternStringRoad, std::string> {
              auto p = l.anchored_prefix_any_suffix_bounded_pattern_plan(x);
              if (!p) return Unexpected(p.error());
              auto done = l.lower_anchored_prefix_plan(**p, x, "plan_0");
              if (!done) return Unexpected(done.error());
              return Lowerer::PatternStringRoad{r("plan_0"), true};
            }};
  for (std::uint64_t chunk : {64u, 7u}) {
    auto terminal = road_language(Mode::Full, constrained_road, s, chunk);
    auto planned = road_language(Mode::Full, plan, s, chunk);
    ASSERT_TRUE(terminal && planned);
    for (const char* head : {"abc", "\\u0061bc", "abd", "ab"}) {
      for (std::size_t n : {0u, 6u, 7u, 8u, 196u, 197u, 198u}) {
        std::string body;
        for (std::size_t i = 0; i < n; ++i) body += i % 3 == 0 ? "x" : i % 3 == 1 ? "\\n" : "\xC3\xA9";
        const std::string text = "\"" + std::string(head) + body + "\"";
        const bool expected = std::string_view(head) != "abd" && std::string_view(head) != "ab" && n >= 7 && n <= 197;
        EXPECT_EQ(terminal->accepts(text), expected) << head << " " << n;
        EXPECT_EQ(planned->accepts(text), expected) << head << " " << n;
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::json_schema
