// The built-in JSON rules under both compatibility modes and both settings
// of split literal terminals, and the languages of their terminals.
#include <gtest/gtest.h>

#include "grammar_membership.h"
#include "json_schema/lower/lower.h"
#include "json_schema/entry/mod.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::json_schema {
namespace {

using Class = JsonTerminalPartitionClass;

struct Installed {
  std::vector<grammar::NamedRule> rules;
  std::map<std::string, Class> classes;
};

Installed install(JsonStringCompatMode mode, bool split) {
  ScopedSplitLiteralTerminalsOverride split_override(split);
  static const SchemaDocument document{Schema::any("#"), {}, {}};
  JsonSchemaConfig config;
  config.compat_mode = mode;
  Lowerer lowerer(config, document);
  lowerer.install_json_builtins();
  return {lowerer.rules(), lowerer.terminal_partition_classes()};
}

std::vector<std::string> names(const std::vector<grammar::NamedRule>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) out.push_back(rule.name);
  return out;
}

TEST(JsonBuiltins, RuleListsAndClassesForBothSwitchSettings) {
  const Installed plain = install(JsonStringCompatMode::Full, false);
  EXPECT_EQ(names(plain.rules),
            (std::vector<std::string>{"JSON_STRING_CHAR", "JSON_STRING", "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR",
                                      "JSON_INTEGER", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL", "json_array",
                                      "json_object", "json_value"}));
  const Installed both = install(JsonStringCompatMode::Llguidance, true);
  EXPECT_EQ(names(both.rules),
            (std::vector<std::string>{"JSON_STRING_CHAR", "JSON_QUOTE", "JSON_STRING", "JSON_KEY_STRING_CHAR",
                                      "JSON_KEY_STRING", "JSON_ADDITIONAL_KEY_STRING_CHAR",
                                      "JSON_ADDITIONAL_KEY_STRING", "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR",
                                      "JSON_KEY_SUFFIX", "JSON_INTEGER", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL",
                                      "json_array", "json_object", "json_value"}));
  EXPECT_EQ(both.classes, (std::map<std::string, Class>{{"JSON_QUOTE", Class::Literal},
                                                        {"JSON_STRING", Class::Other},
                                                        {"JSON_KEY_STRING", Class::Other},
                                                        {"JSON_ADDITIONAL_KEY_STRING", Class::Other},
                                                        {"JSON_ITEM_SEPARATOR", Class::Literal},
                                                        {"JSON_KEY_SEPARATOR", Class::Literal},
                                                        {"JSON_KEY_SUFFIX", Class::Literal},
                                                        {"JSON_INTEGER", Class::Other},
                                                        {"JSON_NUMBER", Class::Other},
                                                        {"JSON_BOOL", Class::Literal},
                                                        {"JSON_NULL", Class::Literal}}));
  for (const auto& rule : both.rules) EXPECT_EQ(rule.is_internal, rule.name.ends_with("_CHAR")) << rule.name;
  // The object's keys follow the mode.
  const auto key_of = [](const Installed& i) {
    for (const auto& rule : i.rules) {
      if (rule.name == "json_object") return rule.expr;
    }
    return GrammarExpr();
  };
  EXPECT_NE(key_of(plain), key_of(both));
}

TEST(JsonBuiltins, CharacterClassSizes) {
  EXPECT_EQ(json_string_char_regex(JsonStringCompatMode::Full).size(), 263u);
  EXPECT_EQ(json_string_char_regex(JsonStringCompatMode::Llguidance).size(), 275u);
  EXPECT_EQ(json_additional_key_string_char_regex().size(), 245u);
}

// A grammar whose start is one built-in rule, lowered to the flat form.
bool rule_accepts(JsonStringCompatMode mode, const std::string& rule, std::string_view text) {
  grammar::NamedGrammar g;
  g.rules = install(mode, false).rules;
  g.rules.push_back({"start", r(rule), false, false});
  g.start = "start";
  auto def = grammar::lower(g);
  EXPECT_TRUE(def.has_value());
  return testing::Membership(*def).accepts(text);
}

TEST(JsonBuiltins, Languages) {
  struct Case {
    const char* rule;
    std::string text;
    bool full, compat;
  };
  const Case cases[] = {
      {"json_value", "[]", true, true},
      {"json_value", "{}", true, true},
      {"json_value", "[1, 2]", true, true},
      {"json_value", "{\"a\": null}", true, true},
      {"json_value", "[1,2]", false, false},
      {"json_value", "[ 1]", false, false},
      {"json_value", "{\"a\":1}", false, false},
      {"json_value", "[1,\n2]", false, false},
      {"JSON_NUMBER", "-0", true, true},
      {"JSON_NUMBER", "1.5e+10", true, true},
      {"JSON_NUMBER", "0.0", true, true},
      {"JSON_NUMBER", "01", false, false},
      {"JSON_NUMBER", "1.", false, false},
      {"JSON_NUMBER", ".5", false, false},
      {"JSON_NUMBER", "+1", false, false},
      {"JSON_NUMBER", "1e", false, false},
      {"JSON_INTEGER", "12", true, true},
      {"JSON_INTEGER", "1.0", false, false},
      {"JSON_STRING", R"("\/")", true, false},
      {"JSON_STRING", R"("\u00e9")", true, false},
      {"JSON_STRING", R"("\u001f")", true, true},
      {"JSON_STRING", R"("\u007F")", true, true},
      {"JSON_STRING", "\"\xC3\xA9\"", true, true},
      {"JSON_STRING", "\"\x01\"", false, false},
      {"JSON_STRING", "\"\x7F\"", false, false},
      {"JSON_STRING", "\"\xED\xA0\x80\"", false, false},
      {"JSON_STRING", "\"\xC0\x80\"", false, false},
      {"JSON_BOOL", "false", true, true},
      {"JSON_NULL", "null", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_accepts(JsonStringCompatMode::Full, c.rule, c.text), c.full) << c.rule << " " << c.text;
    EXPECT_EQ(rule_accepts(JsonStringCompatMode::Llguidance, c.rule, c.text), c.compat) << c.rule << " " << c.text;
  }
}

}  // namespace
}  // namespace quenlor::json_schema
