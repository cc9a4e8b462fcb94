// String schemas: the road and the rule names each keyword combination
// takes, and the languages of whole schemas on the static and the dynamic
// road against a decoded-string reference (length, pattern search, format),
// arrays of strings in each of their forms included.
#include <gtest/gtest.h>

#include <cstdlib>

#include "json_body_reference.h"
#include "json_schema/entry/switches.h"
#include "json_schema/string/format.h"
#include "json_schema/load/json.h"
#include "json_schema/entry/mod.h"
#include "json_test_util.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::json_schema {
namespace {

using grammar::Quantifier;

using testing::ref_name;

const grammar::NamedRule* find_rule(const Lowerer& l, const std::string& name) {
  for (const grammar::NamedRule& rule : l.rules()) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

StringSchema string_schema(std::uint64_t min, std::optional<std::uint64_t> max, std::optional<std::string> pattern = {},
                    std::optional<std::string> format = {}) {
  return StringSchema{min, max, std::move(pattern), std::move(format)};
}

body_reference::G lower_ok(Lowerer& l, const StringSchema& s) {
  using namespace body_reference;
  auto e = l.lower_string(s);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  return e ? std::move(*e) : G::epsilon();
}

TEST(StringLowering, RoadsAndRuleNames) {
  using namespace body_reference;
  Fixture f(Mode::Full);
  Lowerer& l = *f.lowerer;
  EXPECT_EQ(lower_ok(l, string_schema(0, {})), r("JSON_STRING"));
  EXPECT_EQ(lower_ok(l, string_schema(5, 3)), G::choice({}));
  EXPECT_EQ(l.lower_string_expr(string_schema(5, 3)), G::choice({}));

  const G min1 = lower_ok(l, string_schema(1, {}));
  EXPECT_TRUE(ref_name(min1).starts_with("json_string_constrained_"));
  EXPECT_TRUE(find_rule(l, ref_name(min1))->is_terminal);
  const G max64 = lower_ok(l, string_schema(0, 64));
  EXPECT_TRUE(ref_name(max64).starts_with("json_string_constrained_bounded_"));
  EXPECT_TRUE(find_rule(l, ref_name(max64))->is_terminal);

  // 65 = one chunk and one more: the split form, unwrapped.
  EXPECT_EQ(lower_ok(l, string_schema(0, 65)), G::sequence({lit("\""), l.split_string_upto_close_expr(65)}));
  // 200: chunk choice (q = 3, a last alternative for 8), wrapped.
  const G max200 = lower_ok(l, string_schema(0, 200));
  ASSERT_TRUE(ref_name(max200).starts_with("json_string_bounded_split_"));
  const grammar::NamedRule* split = find_rule(l, ref_name(max200));
  EXPECT_FALSE(split->is_terminal);
  ASSERT_TRUE(split->expr.is<G::Choice>());
  EXPECT_EQ(split->expr.as<G::Choice>()->items.size(), 3u);
  EXPECT_TRUE(ref_name(split->expr.as<G::Choice>()->items[0]).starts_with("json_string_char_upto_wrapped_64_"));
  // 10000 with a minimum: the split form, wrapped because of its size.
  const G max10000 = lower_ok(l, string_schema(1, 10000));
  ASSERT_TRUE(ref_name(max10000).starts_with("json_string_bounded_split_"));
  EXPECT_EQ(find_rule(l, ref_name(max10000))->expr,
            G::sequence({l.split_string_exact_open_expr(1), l.split_string_upto_close_expr(9999)}));

  // Equal small bounds share one wrapped terminal.
  const G a = l.lower_string_expr(string_schema(2, 9));
  EXPECT_TRUE(ref_name(a).starts_with("json_string_char_bounded_wrapped_2_9_"));
  EXPECT_EQ(l.lower_string_expr(string_schema(2, 9)), a);

  // The plain anchored literal: quote, one form per character, quote; a
  // format alone takes the pattern road as a pattern-role terminal.
  const G abc = lower_ok(l, string_schema(0, {}, "^abc$"));
  EXPECT_EQ(find_rule(l, ref_name(abc))->expr,
            G::sequence({lit("\""), plain_ascii_pattern_char_expr('a', Mode::Full, true),
                         plain_ascii_pattern_char_expr('b', Mode::Full, false),
                         plain_ascii_pattern_char_expr('c', Mode::Full, false), lit("\"")}));
  const G date = lower_ok(l, string_schema(0, {}, {}, "date"));
  EXPECT_TRUE(ref_name(date).starts_with("json_string_constrained_"));
  EXPECT_EQ(l.terminal_partition_classes().at(ref_name(date)), JsonTerminalPartitionClass::Pattern);
  EXPECT_EQ(l.terminal_class, JsonTerminalPartitionClass::Other);
  // An unrecognised format changes nothing.
  EXPECT_EQ(lower_ok(l, string_schema(0, {}, {}, "Date")), r("JSON_STRING"));

  auto bad = l.lower_string(string_schema(0, {}, "("));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid string pattern \"(\": ")) << bad.error();
  EXPECT_EQ(l.terminal_class, JsonTerminalPartitionClass::Other);
}

TEST(StringLowering, DynamicRoadIntersectsLazily) {
  using namespace body_reference;
  Fixture f(Mode::Full);
  Lowerer& l = *f.lowerer;
  JsonSchemaConfig config = l.config();
  config.runtime_lazy_bounded_terminals = true;
  Lowerer dynamic(config, Fixture::document());
  dynamic.install_json_builtins();
  const G bounded = lower_ok(dynamic, string_schema(2, 5000));
  ASSERT_TRUE(ref_name(bounded).starts_with("json_string_constrained_bounded_"));
  const G& body = find_rule(dynamic, ref_name(bounded))->expr;
  ASSERT_TRUE(body.is<G::Intersect>());
  EXPECT_EQ(body, dynamic.lower_lazy_ordinary_bounded_string_terminal_expr(string_schema(2, 5000)));
  const std::string c = json_string_char_regex(Mode::Full);
  EXPECT_EQ(*body.as<G::Intersect>()->right, G::regex("\"(?:(?:" + c + "){2,5000})\""));
}

// ---- Whole schemas against the reference ----

using Decoded = std::vector<std::uint32_t>;

// Whether the decoded string meets the keywords: its length, a search of
// the preprocessed pattern, the lowering's format regex.
bool reference_accepts(const StringSchema& s, const Decoded& decoded) {
  using namespace body_reference;
  if (decoded.size() < s.min_length || (s.max_length && decoded.size() > *s.max_length)) return false;
  std::string plain;
  for (std::uint32_t cp : decoded) plain += utf8(cp);
  if (s.pattern) {
    auto search = pattern::SearchRegex::compile(preprocess_ascii_shorthand(*s.pattern), pattern::kDefaultMaxNesting);
    EXPECT_TRUE(search.has_value());
    if (!search->is_match(plain)) return false;
  }
  if (auto format = recognized_string_format_body_regex(s.format)) {
    auto whole = pattern::SearchRegex::compile("^(?:" + std::string(*format) + ")$", pattern::kDefaultMaxNesting);
    if (!whole->is_match(plain)) return false;
  }
  return true;
}

std::string schema_text(const StringSchema& s) {
  std::string out = R"({"type": "string")";
  if (s.min_length) out += R"(, "minLength": )" + std::to_string(s.min_length);
  if (s.max_length) out += R"(, "maxLength": )" + std::to_string(*s.max_length);
  if (s.pattern) out += R"(, "pattern": )" + debug_quote(*s.pattern);
  if (s.format) out += R"(, "format": )" + debug_quote(*s.format);
  return out + "}";
}

// The grammar of a schema text on the static (with `config`, when given) or
// the dynamic road.
std::unique_ptr<testing::Membership> import_language(const std::string& text, bool dynamic, grammar::GrammarDef& def,
                                                     const JsonSchemaConfig* config = nullptr) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value());
  auto g = dynamic  ? schema_to_named_grammar_for_runtime_dynamic(*json, false)
           : config ? schema_to_named_grammar_with_config(*json, *config)
                    : schema_to_named_grammar(*json);
  EXPECT_TRUE(g.has_value()) << text << ": " << (g ? "" : g.error().error.message());
  if (!g) return nullptr;
  auto lowered = grammar::lower(*g);
  EXPECT_TRUE(lowered.has_value()) << text;
  if (!lowered) return nullptr;
  def = std::move(*lowered);
  return std::make_unique<testing::Membership>(def);
}

Decoded repeated(std::size_t n, const Decoded& unit) {
  Decoded out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(unit[i % unit.size()]);
  return out;
}

TEST(StringLowering, SameLanguageStaticAndDynamic) {
  using namespace body_reference;
  const Mode mode = json_string_compat_mode();
  struct Case {
    StringSchema schema;
    std::vector<Decoded> samples;
  };
  const Decoded mix = {'a', 0x0A, 0xE9, '"', 0x4E2D};
  std::vector<Decoded> short_strings;
  for (std::size_t n = 0; n <= 4; ++n) short_strings.push_back(repeated(n, mix));
  for (const char* s : {"ab", "xay", "abc", "ab12", "ab1234", "ab12345", "2023-02-29", "2023-13-01", "2023-2-01"}) {
    Decoded d;
    for (const char* p = s; *p; ++p) d.push_back(static_cast<unsigned char>(*p));
    short_strings.push_back(d);
  }
  std::vector<Decoded> long_strings;
  for (std::size_t n : {0, 1, 63, 64, 65, 69, 70, 71, 199, 200, 201}) long_strings.push_back(repeated(n, mix));
  const Case cases[] = {
      {string_schema(2, 3), short_strings},
      {string_schema(3, {}), short_strings},
      {string_schema(5, 3), short_strings},
      {string_schema(0, 65), long_strings},
      {string_schema(0, 200), long_strings},
      {string_schema(64, 70), long_strings},
      {string_schema(0, {}, "a"), short_strings},
      {string_schema(0, {}, "^abc$"), short_strings},
      {string_schema(4, 6, "^ab[0-9]*$"), short_strings},
      {string_schema(0, 3, "a\\n"), short_strings},
      {string_schema(0, {}, {}, "date"), short_strings},
      {string_schema(0, 10, {}, "date"), short_strings},
      {string_schema(0, 100, "^a.*"), long_strings},
  };
  for (const Case& c : cases) {
    const std::string text = schema_text(c.schema);
    SCOPED_TRACE(text);
    grammar::GrammarDef static_def, dynamic_def;
    auto static_lang = import_language(text, false, static_def);
    auto dynamic_lang = import_language(text, true, dynamic_def);
    ASSERT_TRUE(static_lang && dynamic_lang);
    for (const Decoded& d : c.samples) {
      const std::string json = body_reference::canonical_text(d);
      const bool want = reference_accepts(c.schema, d);
      EXPECT_EQ(static_lang->accepts(json), want) << "static " << debug_quote(json);
      EXPECT_EQ(dynamic_lang->accepts(json), want) << "dynamic " << debug_quote(json);
    }
    // Escaped writings: the roads agree.
    for (const Decoded& d : short_strings) {
      std::string json = "\"";
      for (std::uint32_t cp : d) json += *unicode_escapes(cp).begin();
      json += "\"";
      EXPECT_EQ(static_lang->accepts(json), dynamic_lang->accepts(json)) << debug_quote(json);
    }
  }
  (void)mode;
}

// Arrays of uuids in each of their forms: one terminal, the contextual
// terminals, the element sequence (contextual form switched off), and no
// element at all; with an array repeat chunk of 3 for short texts.
TEST(StringLowering, StringArraysInEveryForm) {
  const std::string uuid = "\"123e4567-e89b-12d3-a456-426614174000\"";
  auto array = [&](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + uuid;
    return out + "]";
  };
  struct Form {
    std::uint64_t max_items;
    bool disable_contextual;
    const char* rule_prefix;  // a rule of the form, if any
  };
  const Form forms[] = {{3, false, "bounded_scalar_array_"},
                        {4, false, "contextual_array_first_item_"},
                        {4, true, nullptr},
                        {0, false, nullptr}};
  JsonSchemaConfig config = Settings::read().import;
  config.repeat_chunk = 3;
  for (const Form& form : forms) {
    config.contextual_array_terminals = !form.disable_contextual;
    const std::string text = R"({"type": "array", "items": {"type": "string", "format": "uuid"}, "maxItems": )" +
                             std::to_string(form.max_items) + "}";
    SCOPED_TRACE(text);
    auto json = parse_json(text);
    auto g = schema_to_named_grammar_with_config(*json, config);
    ASSERT_TRUE(g.has_value());
    if (form.rule_prefix) {
      EXPECT_TRUE(std::any_of(g->rules.begin(), g->rules.end(),
                              [&](const grammar::NamedRule& rule) { return rule.name.starts_with(form.rule_prefix); }));
    }
    EXPECT_FALSE(std::any_of(g->rules.begin(), g->rules.end(), [&](const grammar::NamedRule& rule) {
      return form.disable_contextual && rule.name.starts_with("contextual_array_");
    }));
    grammar::GrammarDef def;
    auto lang = import_language(text, false, def, &config);
    ASSERT_TRUE(lang);
    for (std::size_t n : {0, 1, 2, 3, 4, 5}) {
      EXPECT_EQ(lang->accepts(array(n)), n <= form.max_items) << n;
    }
    EXPECT_FALSE(lang->accepts("[\"x\"]"));
    EXPECT_FALSE(lang->accepts("[" + uuid + "," + uuid + "]"));
  }
}

}  // namespace
}  // namespace quenlor::json_schema
