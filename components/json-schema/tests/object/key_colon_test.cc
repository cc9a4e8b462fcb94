// Object key symbols: literal key-colons and their fused forms, pattern
// key-colons with their overlaps, and the additional-key expression built by
// exclusion. Every key symbol is checked against the decoded reference: on
// every JSON writing of short generated keys, a symbol accepts only valid
// writings of keys it stands for, and the canonical writing of each of them.
#include <gtest/gtest.h>

#include <functional>

#include "json_body_reference.h"
#include "json_schema/object/key_colon.h"
#include "json_schema/entry/mod.h"
#include "json_schema/string/string_value.h"
#include "json_test_util.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::json_schema {
namespace {

struct Keys {
  explicit Keys(body_reference::Mode mode, std::set<std::string> shared_keys = {}, std::vector<std::string> shared_patterns = {},
                std::function<void(JsonSchemaConfig&)> tune = {}) {
    config.compat_mode = mode;
    if (tune) tune(config);
    lowerer = std::make_unique<Lowerer>(config, body_reference::Fixture::document());
    lowerer->install_json_builtins();
    lowerer->shared_ap_exclusion_names = std::move(shared_keys);
    lowerer->shared_ap_exclusions = std::move(shared_patterns);
  }
  Lowerer& l() { return *lowerer; }
  const grammar::NamedRule* rule(const std::string& name) const {
    for (const grammar::NamedRule& rule : lowerer->rules()) {
      if (rule.name == name) return &rule;
    }
    return nullptr;
  }
  bool accepts(const body_reference::G& expr, std::string_view text) const { return body_reference::ExprLanguage(*lowerer, expr).accepts(text); }

  JsonSchemaConfig config;
  std::unique_ptr<Lowerer> lowerer;
};

using testing::ref_name;

template <typename T>
T ok(Expected<T, std::string> e) {
  EXPECT_TRUE(e.has_value()) << e.error();
  return e ? std::move(*e) : T();
}

// ---- The decoded reference ----

inline const std::vector<std::uint32_t> kKeyAlphabet = {'a', 'x', '"', '\\', '/', 0x0A, 0x01, 0xE9, 0x4E2D, 0x1F600};

// Not JSON, or not finished: no key symbol may take these.
inline const char* const kBrokenKeys[] = {R"("\u12$": )", R"("\u": )", R"("\u0": )", R"("\u00e": )", R"("\x": )",
                                         R"("a\": )",     "\"a\": x",  "\"a\":",    "\"a\" : "};

// Every writing of every key of up to two characters, with the decoded key
// and whether the writing is valid JSON and the canonical one.
struct Writing {
  std::string key;
  std::string text;  // quotes and ": " included
  bool valid = true;
  bool canonical = false;
};

std::vector<Writing> key_writings() {
  using namespace body_reference;
  std::vector<std::vector<std::uint32_t>> keys{{}};
  for (std::uint32_t a : kKeyAlphabet) {
    keys.push_back({a});
    for (std::uint32_t b : kKeyAlphabet) keys.push_back({a, b});
  }
  std::vector<Writing> out;
  for (const auto& decoded : keys) {
    std::string key;
    for (std::uint32_t cp : decoded) key += utf8(cp);
    const std::string canonical = to_json_text(JsonValue::string(key));
    std::vector<std::pair<std::string, bool>> texts{{"", true}};
    for (std::uint32_t cp : decoded) {
      std::vector<std::pair<std::string, bool>> next;
      for (const auto& [text, valid] : texts) {
        for (const std::string& form : candidate_forms(cp)) {
          const bool raw_bad = form == utf8(cp) && (cp < 0x20 || cp == '"');
          next.emplace_back(text + form, valid && !raw_bad);
        }
      }
      texts = std::move(next);
    }
    for (const auto& [text, valid] : texts) {
      const std::string quoted = "\"" + text + "\"";
      out.push_back({key, quoted + ": ", valid, quoted == canonical});
    }
  }
  return out;
}

// `expr` takes the canonical writing of exactly the keys `stands_for`
// holds; any other writing it takes is valid JSON of a key `may_take` holds
// (literal keys are excluded in their canonical writing only, as the layout
// writes them).
using KeyTest = std::function<bool(const std::string&)>;
void check_key_language(const Keys& k, const body_reference::G& expr, const KeyTest& stands_for, const KeyTest& may_take) {
  using namespace body_reference;
  const ExprLanguage language(*k.lowerer, expr);
  static const std::vector<Writing> writings = key_writings();
  for (const Writing& w : writings) {
    const bool accepted = language.accepts(w.text);
    if (w.canonical) {
      ASSERT_EQ(accepted, stands_for(w.key)) << debug_quote(w.text);
    } else if (accepted) {
      ASSERT_TRUE(w.valid && may_take(w.key)) << "accepts " << debug_quote(w.text);
    }
  }
  for (const char* broken : kBrokenKeys) EXPECT_FALSE(language.accepts(broken)) << broken;
}

bool matches(const std::string& pattern, const std::string& key) {
  auto hit = property_name_matches_pattern(pattern, key, pattern::kDefaultMaxNesting);
  EXPECT_TRUE(hit.has_value());
  return hit && *hit;
}

// ---- Literal keys ----

TEST(LiteralKeyColon, CanonicalForms) {
  using namespace body_reference;
  {
    Keys k(Mode::Full);
    EXPECT_EQ(k.l().lower_literal_key_colon_exact_with_prefix(", ", "a"), G::regex(R"(, "a": )"));
    EXPECT_EQ(k.l().lower_literal_key_colon_exact_with_prefix("", "a"), G::regex(R"("a": )"));
    const G lf = k.l().lower_literal_key_colon_exact_with_prefix("", "n\n");
    EXPECT_TRUE(k.accepts(lf, "\"n\\n\": "));
    EXPECT_FALSE(k.accepts(lf, "\"n\n\": "));
    EXPECT_FALSE(k.accepts(lf, "\"n\\u000a\": "));
  }
  {
    Keys k(Mode::Llguidance);
    EXPECT_EQ(k.l().lower_literal_key_colon_exact_with_prefix(", ", "a"), lit(R"(, "a": )"));
  }
  struct Case {
    bool open, close;
    const char* key;
    G expected;
  };
  const Case cases[] = {
      {true, true, "a", G::sequence({r("JSON_ITEM_SEPARATOR"), lit("\"a\""), r("JSON_KEY_SEPARATOR")})},
      {false, true, "a", G::sequence({r("JSON_ITEM_SEPARATOR"), r("JSON_QUOTE"), lit("a\""), r("JSON_KEY_SEPARATOR")})},
      {true, false, "a", G::sequence({r("JSON_ITEM_SEPARATOR"), lit("\"a"), r("JSON_KEY_SUFFIX")})},
      {false, false, "", G::sequence({r("JSON_ITEM_SEPARATOR"), r("JSON_QUOTE"), r("JSON_KEY_SUFFIX")})},
  };
  const ScopedSplitLiteralTerminalsOverride split(true);
  for (const Case& c : cases) {
    Keys k(Mode::Full, {}, {}, [&](JsonSchemaConfig& config) {
      config.literal_key_merge_open = c.open;
      config.literal_key_merge_close = c.close;
    });
    EXPECT_EQ(k.l().lower_literal_key_colon_exact_with_prefix(", ", c.key), c.expected) << c.open << c.close;
    EXPECT_TRUE(k.accepts(k.l().lower_literal_key_colon_exact_with_prefix(", ", c.key),
                          ", " + to_json_text(JsonValue::string(c.key)) + ": "));
  }
}

TEST(LiteralKeyColon, FusedWithTheValue) {
  using namespace body_reference;
  for (Mode mode : kModes) {
    Keys k(mode);
    struct Case {
      G expr;
      std::vector<std::string> accepted, refused;
    };
    const Case cases[] = {
        {lower_literal_key_colon_with_prefix_and_suffix(k.l(), ", ", "a", '{'), {R"(, "a": {)"}, {R"("a": {)", R"(, "a": [)"}},
        {lower_literal_key_colon_with_prefix_and_suffix(k.l(), "", "q\"", '['), {R"("q\"": [)"}, {R"("q"": [)"}},
        {lower_literal_key_colon_with_prefix_and_json_string(k.l(), "", "a"),
         {R"("a": "")", R"("a": "x\n\"")"},
         {R"("a": "x)", R"("a": x)", "\"a\": \"\n\""}},
        {lower_literal_key_colon_with_prefix_and_literal_value(k.l(), ", ", "a", "[1.5]"), {R"(, "a": [1.5])"}, {R"(, "a": [105])"}},
        {lower_literal_key_colon_with_prefix_and_literal_value(k.l(), "{", "a", "null"), {R"({"a": null)"}, {R"("a": null)"}},
    };
    for (const Case& c : cases) {
      for (const std::string& text : c.accepted) EXPECT_TRUE(k.accepts(c.expr, text)) << text;
      for (const std::string& text : c.refused) EXPECT_FALSE(k.accepts(c.expr, text)) << text;
    }
    const ScopedSplitLiteralTerminalsOverride split(true);
    EXPECT_EQ(lower_literal_key_colon_with_prefix_and_suffix(k.l(), "", "a", '{'),
              G::sequence({k.l().lower_literal_key_colon_with_prefix("", "a"), lit("{")}));
    EXPECT_EQ(lower_literal_key_colon_with_prefix_and_json_string(k.l(), "", "a"),
              G::sequence({k.l().lower_literal_key_colon_with_prefix("", "a"), r("JSON_STRING")}));
  }
}

TEST(LiteralKeyColon, StringSchemaValues) {
  using namespace body_reference;
  Keys k(Mode::Full);
  // A pattern with a maxLength: one terminal that begins with the key.
  const StringSchema bounded{0, 5, "^[a-z]*$", std::nullopt};
  const G fused = ok(lower_literal_key_colon_with_prefix_and_string_schema(k.l(), ", ", "a", bounded));
  ASSERT_TRUE(ref_name(fused).starts_with("json_property_string_value_bounded_")) << ref_name(fused);
  const grammar::NamedRule* rule = k.rule(ref_name(fused));
  ASSERT_TRUE(rule && rule->is_terminal);
  EXPECT_EQ(k.l().terminal_partition_classes().at(ref_name(fused)), JsonTerminalPartitionClass::Pattern);
  EXPECT_EQ(k.l().pattern_partition_keys().at(ref_name(fused)), JsonPatternPartitionKey::from(bounded));
  EXPECT_TRUE(k.accepts(fused, R"(, "a": "abcde")"));
  EXPECT_TRUE(k.accepts(fused, R"(, "a": "")"));
  EXPECT_FALSE(k.accepts(fused, R"(, "a": "abcdef")"));
  EXPECT_FALSE(k.accepts(fused, R"(, "a": "aB")"));
  EXPECT_FALSE(k.accepts(fused, R"("a": "ab")"));

  // Unanchored patterns, whose strings are split into several terminals,
  // fuse as well.
  for (const char* pattern : {"b", "^a", "c$|^d"}) {
    const StringSchema open{0, {}, pattern, {}};
    const G e = ok(lower_literal_key_colon_with_prefix_and_string_schema(k.l(), "", "p", open));
    ASSERT_TRUE(ref_name(e).starts_with("json_property_string_value_")) << ref_name(e);
    for (const char* value : {"", "b", "ab", "abc", "ac", "dc", "xc", "d"}) {
      const bool wanted = matches(pattern, value);
      EXPECT_EQ(k.accepts(e, std::string(R"("p": ")") + value + "\""), wanted) << pattern << " " << value;
    }
  }

  // Those terminals resolve to lexer expressions, the split pieces inlined.
  {
    grammar::NamedGrammar g;
    g.rules = k.l().rules();
    std::vector<G> values;
    for (const grammar::NamedRule& rule : k.l().rules()) {
      if (rule.name.starts_with("json_property_string_value")) values.push_back(r(rule.name));
    }
    ASSERT_EQ(values.size(), 4u);
    g.rules.push_back({"start", seq({lit("{"), choice(values), lit("}")}), false, false});
    g.start = "start";
    auto resolved = prepare_named_grammar_for_lowering(g);
    ASSERT_TRUE(resolved.has_value());
    for (const G& value : values) EXPECT_TRUE(resolved->contains(ref_name(value))) << ref_name(value);
  }

  // A format alone fuses too, under the unbounded name.
  const G date = ok(lower_literal_key_colon_with_prefix_and_string_schema(k.l(), "", "d", {0, {}, {}, "date"}));
  EXPECT_TRUE(ref_name(date).starts_with("json_property_string_value_")) << ref_name(date);
  EXPECT_TRUE(k.accepts(date, R"("d": "2024-02-29")"));
  EXPECT_FALSE(k.accepts(date, R"("d": "2024-2-29")"));

  // Lengths alone keep the key-colon and the string apart.
  const G plain = ok(lower_literal_key_colon_with_prefix_and_string_schema(k.l(), "", "s", {2, 3, {}, {}}));
  ASSERT_TRUE(plain.is<G::Sequence>());
  EXPECT_EQ(plain.as<G::Sequence>()->items.front(), k.l().lower_literal_key_colon_with_prefix("", "s"));
  EXPECT_TRUE(k.accepts(plain, R"("s": "ab")"));
  EXPECT_FALSE(k.accepts(plain, R"("s": "a")"));

  // Lengths that contradict the pattern: nothing, and no terminal.
  const std::size_t before = k.l().rules().size();
  const G none = ok(lower_literal_key_colon_with_prefix_and_string_schema(k.l(), "", "n", {0, 2, "^abc$", {}}));
  EXPECT_EQ(none, G::choice({}));
  EXPECT_EQ(k.l().rules().size(), before);

  // An invalid pattern is the string lowering's message.
  auto bad = lower_literal_key_colon_with_prefix_and_string_schema(k.l(), "", "b", {0, {}, "(", {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid string pattern \"(\": ")) << bad.error();
}

TEST(LiteralKeyColon, PrependLiteralPrefix) {
  using namespace body_reference;
  struct Case {
    G expr, expected;
  };
  const Case cases[] = {
      {lit("b"), lit("pb")},
      {G::regex("[0-9]+"), G::regex("(?:p)(?:[0-9]+)")},
      {G::sequence({lit("b"), r("X")}), G::sequence({lit("pb"), r("X")})},
      {G::sequence({r("X"), lit("b")}), G::sequence({lit("p"), r("X"), lit("b")})},
      {G::intersect(lit("b"), G::regex("b")), G::intersect(lit("pb"), G::regex("(?:p)(?:b)"))},
      {G::choice({lit("b"), lit("c")}), G::sequence({lit("p"), G::choice({lit("b"), lit("c")})})},
  };
  for (const Case& c : cases) EXPECT_EQ(prepend_literal_prefix_to_expr("p", c.expr), c.expected);
  EXPECT_EQ(prepend_literal_prefix_to_expr("", r("X")), r("X"));
  EXPECT_EQ(prepend_literal_prefix_to_expr("a.b", G::regex("x")), G::regex(R"((?:a\.b)(?:x))"));
}

TEST(KeyColonReference, LiteralKeys) {
  using namespace body_reference;
  for (Mode mode : kModes) {
    Keys k(mode);
    for (const std::string key : {"", "a", "\"/", "\n\xC3\xA9", "\\\x01", "\xE4\xB8\xAD\xF0\x9F\x98\x80"}) {
      SCOPED_TRACE(debug_quote(key));
      check_key_language(
          k, k.l().lower_literal_key_colon_exact_with_prefix("", key),
          [&](const std::string& other) { return other == key; }, [](const std::string&) { return false; });
    }
  }
}

// ---- Pattern keys ----

TEST(PatternKeyColon, OverlapsWithListedKeys) {
  using namespace body_reference;
  Keys k(Mode::Full, {"abc", "b"});
  const G terminal = ok(lower_pattern_key_colon_terminal(k.l(), "^a"));
  EXPECT_TRUE(ref_name(terminal).starts_with("json_pattern_key_colon_"));
  EXPECT_EQ(ok(lower_pattern_key_colon_terminal(k.l(), "^a")), terminal);
  EXPECT_TRUE(k.accepts(terminal, R"("ab": )"));
  EXPECT_FALSE(k.accepts(terminal, R"("abc": )"));

  // An object without abc offers its literal beside the pattern.
  const G open = ok(lower_pattern_key_colon_appearance(k.l(), "^a", {"z"}));
  EXPECT_TRUE(k.accepts(open, R"("abc": )"));
  EXPECT_TRUE(k.accepts(open, R"("ab": )"));
  const grammar::NamedRule* open_rule = k.rule(ref_name(open));
  ASSERT_TRUE(open_rule);
  ASSERT_TRUE(open_rule->expr.is<G::Choice>());
  EXPECT_EQ(open_rule->expr.as<G::Choice>()->items.size(), 2u);
  EXPECT_EQ(ok(lower_pattern_key_colon_appearance(k.l(), "^a", {"b"})), open);

  // An object listing abc: the pattern terminal alone, under another entry.
  const G listing = ok(lower_pattern_key_colon_appearance(k.l(), "^a", {"abc"}));
  EXPECT_NE(listing, open);
  EXPECT_EQ(k.rule(ref_name(listing))->expr, terminal);
  EXPECT_FALSE(k.accepts(listing, R"("abc": )"));

  // A pattern no key can match has a rule with no text.
  EXPECT_FALSE(k.accepts(ok(lower_pattern_key_colon_terminal(k.l(), "[^\\s\\S]")), R"("": )"));

  auto bad = lower_pattern_key_colon_terminal(k.l(), "(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid patternProperties regex \"(\": ")) << bad.error();
  Keys unshared(Mode::Full);
  auto bad_regex = lower_pattern_key_colon_terminal(unshared.l(), "(");
  ASSERT_FALSE(bad_regex.has_value());
  EXPECT_TRUE(bad_regex.error().starts_with("invalid string pattern \"(\": ")) << bad_regex.error();
}

TEST(PatternKeyColon, AnyKeyPatternsInCompatMode) {
  using namespace body_reference;
  Keys k(Mode::Llguidance, {"a"});
  const G any = ok(lower_pattern_key_colon_terminal(k.l(), ".*"));
  const grammar::NamedRule* rule = k.rule(ref_name(any));
  ASSERT_TRUE(rule && !rule->is_terminal);
  EXPECT_EQ(rule->expr, G::subtract(G::sequence({r("JSON_KEY_STRING"), r("JSON_KEY_SEPARATOR")}),
                                    k.l().lower_literal_key_colon_exact_with_prefix("", "a")));
  const G empty = ok(lower_pattern_key_colon_terminal(k.l(), ""));
  EXPECT_EQ(k.rule(ref_name(empty))->expr,
            G::subtract(G::sequence({r("JSON_ADDITIONAL_KEY_STRING"), r("JSON_KEY_SEPARATOR")}),
                        k.l().lower_literal_key_colon_exact_with_prefix("", "a")));
  EXPECT_TRUE(k.accepts(any, R"("b": )"));
  EXPECT_FALSE(k.accepts(any, R"("a": )"));
}

TEST(KeyColonReference, PatternKeys) {
  using namespace body_reference;
  const std::set<std::string> shared{"a", "x\xC3\xA9"};
  for (Mode mode : kModes) {
    for (const std::string pattern : {"^a", "x", "", "^.$", "\xC3\xA9|\xE4\xB8\xAD", "^[^a]*$", "\\\\", "/$"}) {
      SCOPED_TRACE(debug_quote(pattern) + (mode == Mode::Full ? " full" : " compat"));
      Keys k(mode, shared, {pattern});
      const G terminal = ok(lower_pattern_key_colon_terminal(k.l(), pattern));
      const KeyTest matched = [&](const std::string& key) { return matches(pattern, key); };
      check_key_language(
          k, terminal, [&](const std::string& key) { return !shared.contains(key) && matches(pattern, key); },
          matched);
      const G appearance = ok(lower_pattern_key_colon_appearance(k.l(), pattern, {"a"}));
      check_key_language(
          k, appearance, [&](const std::string& key) { return key != "a" && matches(pattern, key); }, matched);
    }
  }
}

// ---- Additional keys ----

TEST(AdditionalKeyColon, Shapes) {
  using namespace body_reference;
  {
    Keys k(Mode::Full);
    EXPECT_EQ(ok(lower_additional_key_colon(k.l(), {}, {})),
              G::sequence({r("JSON_STRING"), r("JSON_KEY_SEPARATOR")}));
    // A pattern every key matches leaves no additional key.
    EXPECT_EQ(ok(lower_additional_key_colon(k.l(), {}, {".*"})), G::choice({}));
    EXPECT_EQ(ok(lower_additional_key_colon(k.l(), {"a"}, {""})), G::choice({}));
  }
  {
    Keys k(Mode::Llguidance, {"a"}, {".*"});
    EXPECT_EQ(ok(lower_additional_key_colon(k.l(), {}, {""})), G::choice({}));
    // ".*" keeps an additional-key expression here; the keys its terminal
    // takes are its own, the rest (escapes it does not write) additional.
    const G e = ok(lower_additional_key_colon(k.l(), {}, {".*"}));
    EXPECT_NE(e, G::choice({}));
    EXPECT_FALSE(k.accepts(e, R"("b": )"));
    EXPECT_TRUE(k.accepts(e, R"("\u0062": )"));
  }
}

std::set<std::string> numbered_keys(std::size_t n) {
  std::set<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.insert("k" + std::to_string(i));
  return keys;
}

TEST(AdditionalKeyColon, SharedAddBack) {
  using namespace body_reference;
  Keys k(Mode::Full, numbered_keys(300));
  const G first = ok(lower_additional_key_colon(k.l(), {"k1", "k2"}, {}));
  EXPECT_TRUE(ref_name(first).starts_with("json_additional_key_colon_local_")) << ref_name(first);
  EXPECT_EQ(ok(lower_additional_key_colon(k.l(), {"k2", "k1"}, {})), first);
  const G other = ok(lower_additional_key_colon(k.l(), {"k3"}, {}));
  EXPECT_NE(other, first);
  for (const char* text : {R"("k0": )", R"("k299": )", R"("z": )"}) EXPECT_TRUE(k.accepts(first, text)) << text;
  for (const char* text : {R"("k1": )", R"("k2": )"}) EXPECT_FALSE(k.accepts(first, text)) << text;
  std::size_t shared = 0, excluded = 0;
  for (const grammar::NamedRule& rule : k.l().rules()) {
    shared += rule.name == "JSON_ADDITIONAL_KEY_COLON_SHARED";
    excluded += rule.name == "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED";
  }
  EXPECT_EQ(shared, 1u);
  EXPECT_EQ(excluded, 1u);

  Keys expanded(Mode::Full, numbered_keys(300), {},
                [](JsonSchemaConfig& config) { config.share_additional_addback_choices = false; });
  const G e = ok(lower_additional_key_colon(expanded.l(), {"k1", "k2"}, {}));
  ASSERT_TRUE(e.is<G::Choice>());
  const auto& items = e.as<G::Choice>()->items;
  ASSERT_EQ(items.size(), 299u);
  EXPECT_EQ(items.front(), r("JSON_ADDITIONAL_KEY_COLON_SHARED"));
  EXPECT_EQ(items[1], expanded.l().lower_literal_key_colon_with_prefix("", "k0"));
  EXPECT_TRUE(expanded.accepts(e, R"("k0": )"));
  EXPECT_FALSE(expanded.accepts(e, R"("k2": )"));
}

TEST(AdditionalKeyColon, UnfinishedEscapesAreNoKeys) {
  using namespace body_reference;
  // Object a has pattern "" and b pattern ^x, b's other keys are additional.
  Keys k(Mode::Llguidance, {"a", "b"}, {"", "^x"});
  const G e = ok(lower_additional_key_colon(k.l(), {}, {"^x"}));
  EXPECT_TRUE(k.accepts(e, R"("k": )"));
  EXPECT_FALSE(k.accepts(e, R"("x1": )"));
  EXPECT_FALSE(k.accepts(e, R"("\u12$": )"));
  for (const char* broken : kBrokenKeys) EXPECT_FALSE(k.accepts(e, broken)) << broken;
}

TEST(KeyColonReference, AdditionalKeys) {
  using namespace body_reference;
  const std::set<std::string> shared{"a", "x", "\"/"};
  struct Case {
    std::set<std::string> listed;
    std::vector<std::string> local;
    std::vector<std::string> shared_patterns;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"a"}, {}, {}},
      {{"a", "x"}, {}, {"^x"}},
      {{}, {"\xC3\xA9"}, {"\xC3\xA9", "^a"}},
      {{"\"/"}, {"^a"}, {"^a", ""}},
      {{}, {}, {"", "^x"}},
  };
  for (Mode mode : kModes) {
    for (const char* addback : {"on", "off"}) {
      const test_support::ScopedEnv shared_addback("QUENLOR_JSON_SCHEMA_SHARE_AP_ADDBACK", addback);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(addback) + (mode == Mode::Full ? " full " : " compat ") +
                     std::to_string(&c - cases));
        Keys k(mode, shared, c.shared_patterns);
        const G e = ok(lower_additional_key_colon(k.l(), c.listed, c.local));
        check_key_language(k, e, [&](const std::string& key) {
          if (c.listed.contains(key)) return false;
          for (const std::string& p : c.local) {
            if (matches(p, key)) return false;
          }
          return true;
        }, [](const std::string&) { return true; });
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::json_schema
