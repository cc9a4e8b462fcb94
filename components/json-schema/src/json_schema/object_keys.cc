// The key-colon expressions object lowering asks for: literal keys (alone,
// fused with a JSON string, a literal value or an opening bracket, or with a
// constrained string), keys matching a pattern, and additional keys built by
// exclusion so that no two key terminals of one object overlap.
#include <string>
#include <utility>

#include "json_schema/format.h"
#include "json_schema/mod.h"
#include "json_schema/object.h"
#include "json_schema/string_value.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;

Unexpected<LowerError> error_at(const std::string& location, const std::string& message) {
  return Unexpected(LowerError{SchemaImportError::at(location, message), false});
}

std::string escape_key_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

G ObjectLowering::key_colon(std::string_view prefix, std::string_view name) const {
  return lowerer_.lower_literal_key_colon_with_prefix(prefix, name);
}

// The key-colon regex of `name` followed by `tail_regex`; with split literal
// terminals the key-colon and `split_tail` as two items.
static G fused_key_colon(const ObjectLowering& self, std::string_view prefix, std::string_view name,
                         const std::string& tail_regex, G split_tail) {
  if (split_literal_terminals_enabled()) return seq({self.key_colon(prefix, name), std::move(split_tail)});
  const std::string body = escape_key_regex(to_json_text(JsonValue::string(std::string(name)))) + ": " + tail_regex;
  if (prefix.empty()) return G::regex(body);
  if (prefix == ", ") return G::regex(", " + body);
  return seq({lit(std::string(prefix)), G::regex(body)});
}

G ObjectLowering::key_colon_and_json_string(std::string_view prefix, std::string_view name) const {
  const std::string tail = "\"(?:" + json_string_char_regex(lowerer_.config().compat_mode) + ")*\"";
  return fused_key_colon(*this, prefix, name, tail, r("JSON_STRING"));
}

G ObjectLowering::key_colon_and_literal_value(std::string_view prefix, std::string_view name,
                                              std::string_view value) const {
  return fused_key_colon(*this, prefix, name, escape_key_regex(value), lit(std::string(value)));
}

G ObjectLowering::key_colon_and_suffix(std::string_view prefix, std::string_view name, char byte) const {
  return fused_key_colon(*this, prefix, name, escape_key_regex(std::string(1, byte)), lit(std::string(1, byte)));
}

LowerResult<G> ObjectLowering::key_colon_and_string_schema(std::string_view prefix, std::string_view name,
                                                           const StringSchema& schema) {
  G value;
  if (!schema.pattern && !schema.format) {
    value = schema == StringSchema{} ? r("JSON_STRING") : lowerer_.lower_string_expr(schema);
  } else {
    auto lowered = lowerer_.lower_string(schema);
    if (!lowered) return error_at(location_, lowered.error());
    value = std::move(*lowered);
  }
  return seq({key_colon(prefix, name), std::move(value)});
}

LowerResult<G> ObjectLowering::pattern_key_colon_terminal(const std::string& pattern) {
  auto& rules = state().pattern_key_colon_rules;
  if (auto it = rules.find(pattern); it != rules.end()) return r(it->second);
  StringSchema schema;
  schema.pattern = pattern;
  G body;
  {
    TerminalClassScope scope(lowerer_.terminal_class, JsonTerminalPartitionClass::Pattern);
    auto lowered = lowerer_.lower_constrained_string_terminal_expr_with_pattern_split(schema, false);
    if (!lowered) return error_at(location_, lowered.error());
    body = std::move(*lowered);
  }
  std::string name = lowerer_.fresh_rule_name("json_pattern_key_colon");
  lowerer_.add_pattern_terminal_rule_with_partition_key(name, seq({std::move(body), lit(": ")}),
                                                        JsonPatternPartitionKey::from(schema));
  rules.emplace(pattern, name);
  return r(std::move(name));
}

LowerResult<G> ObjectLowering::pattern_key_colon_appearance(const std::string& pattern,
                                                            const std::set<std::string>& names) {
  auto kc = pattern_key_colon_terminal(pattern);
  if (!kc || names.empty()) return kc;
  std::vector<std::string> listed;
  for (const std::string& name : names) {
    auto m = lowerer_.property_name_matches_pattern_cached(pattern, name);
    if (!m) return error_at(location_, m.error());
    if (*m) listed.push_back(name);
  }
  if (listed.empty()) return kc;
  auto key = std::make_pair(listed, std::vector<std::string>{"pattern:" + pattern});
  auto& rules = state().excluded_key_colon_rules;
  if (auto it = rules.find(key); it != rules.end()) return r(it->second);
  std::vector<G> excluded;
  for (const std::string& name : listed) excluded.push_back(lowerer_.lower_literal_key_colon_exact_with_prefix("", name));
  std::string rule = lowerer_.fresh_rule_name("json_pattern_key_colon_appearance");
  {
    TerminalClassScope scope(lowerer_.terminal_class, JsonTerminalPartitionClass::Pattern);
    lowerer_.add_terminal_rule(rule, G::subtract(std::move(*kc), choice(std::move(excluded))));
  }
  rules.emplace(std::move(key), rule);
  return r(std::move(rule));
}

LowerResult<G> ObjectLowering::additional_key_colon(const std::set<std::string>& names,
                                                    const std::vector<std::string>& patterns) {
  const bool compat = lowerer_.config().compat_mode == JsonStringCompatMode::Llguidance;
  for (const std::string& pattern : patterns) {
    const std::string p = preprocess_ascii_shorthand(pattern);
    if (p.empty() || (!compat && p == ".*")) return G::choice({});
  }
  G general = seq({r(compat ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_STRING"), r("JSON_KEY_SEPARATOR")});
  if (names.empty() && patterns.empty()) return general;
  auto key = std::make_pair(std::vector<std::string>(names.begin(), names.end()), patterns);
  auto& rules = state().excluded_key_colon_rules;
  if (auto it = rules.find(key); it != rules.end()) return r(it->second);
  std::vector<G> excluded;
  for (const std::string& name : names) excluded.push_back(lowerer_.lower_literal_key_colon_exact_with_prefix("", name));
  for (const std::string& pattern : patterns) {
    auto kc = pattern_key_colon_terminal(pattern);
    if (!kc) return kc;
    excluded.push_back(std::move(*kc));
  }
  std::string rule = lowerer_.fresh_rule_name("json_additional_key_colon");
  {
    TerminalClassScope scope(lowerer_.terminal_class, patterns.empty() ? lowerer_.terminal_class
                                                                       : JsonTerminalPartitionClass::Pattern);
    lowerer_.add_terminal_rule(rule, G::subtract(std::move(general), choice(std::move(excluded))));
  }
  rules.emplace(std::move(key), rule);
  return r(std::move(rule));
}

LowerResult<G> ObjectLowering::object_additional_key_colon(const std::set<std::string>& fixed_names,
                                                           const std::vector<std::string>& patterns,
                                                           const std::optional<std::string>& name_pattern) {
  if (!name_pattern) return additional_key_colon(fixed_names, patterns);
  auto kc = pattern_key_colon_terminal(*name_pattern);
  if (!kc || fixed_names.empty()) return kc;
  auto key = std::make_pair(std::vector<std::string>(fixed_names.begin(), fixed_names.end()),
                            std::vector<std::string>{"names:" + *name_pattern});
  auto& rules = state().excluded_key_colon_rules;
  if (auto it = rules.find(key); it != rules.end()) return r(it->second);
  std::vector<G> excluded;
  for (const std::string& name : fixed_names) {
    excluded.push_back(lowerer_.lower_literal_key_colon_exact_with_prefix("", name));
  }
  std::string rule = lowerer_.fresh_rule_name("json_additional_key_colon");
  {
    TerminalClassScope scope(lowerer_.terminal_class, JsonTerminalPartitionClass::Pattern);
    lowerer_.add_terminal_rule(rule, G::subtract(std::move(*kc), choice(std::move(excluded))));
  }
  rules.emplace(std::move(key), rule);
  return r(std::move(rule));
}

}  // namespace quenlor::json_schema
