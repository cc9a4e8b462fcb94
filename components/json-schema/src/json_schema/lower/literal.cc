// Literals, enums and the value tests behind them.
//
// A const lowers to its literal when the value passes every other keyword of
// its node (enum included), else to the empty choice. An enum keeps, in
// order, the values its node admits; a large all-string enum becomes one
// literal terminal (the lexer carries the alternatives), two or more strings
// share their opening quote, anything else is a choice of literals.
//
// The value tests walk schema nodes and JSON values recursively; JSON values
// are bounded by the reader's nesting limit, and the schema walk counts its
// depth (references included) against QUENLOR_JSON_SCHEMA_MAX_VALUE_TEST_DEPTH.
#include "json_schema/lower/literal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "json_schema/lower/lower.h"
#include "json_schema/entry/mod.h"
#include "json_schema/string/string_value.h"
#include "quenlor/invariant/debug_quote.h"
#include "json_schema/entry/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;

Unexpected<LowerError> schema_error_at(const std::string& location, const std::string& message) {
  return Unexpected(schema_error(SchemaImportError::at(location, message)));
}

bool is_integral(const JsonValue& value) {
  if (value.is_u64() || value.kind() == JsonValue::Kind::I64) return true;
  if (value.kind() != JsonValue::Kind::F64) return false;
  const double x = value.as_f64();
  return std::isfinite(x) && std::trunc(x) == x;
}

bool type_listed(const JsonValue& value, const std::vector<SchemaType>& types) {
  auto has = [&](SchemaType t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  switch (value.kind()) {
    case JsonValue::Kind::Null: return has(SchemaType::Null);
    case JsonValue::Kind::Bool: return has(SchemaType::Boolean);
    case JsonValue::Kind::String: return has(SchemaType::String);
    case JsonValue::Kind::Array: return has(SchemaType::Array);
    case JsonValue::Kind::Object: return has(SchemaType::Object);
    default: return has(SchemaType::Number) || (is_integral(value) && has(SchemaType::Integer));
  }
}

// The value tests of one question: the Lowerer for references and the shared
// pattern cache, the references being followed (a cycle counts as
// satisfied) and the depth of the walk.
class ValueTest {
 public:
  explicit ValueTest(Lowerer& lowerer) : lowerer_(lowerer) {}

  LowerResult<bool> schema(const JsonValue& value, const Schema& node) {
    DepthGuard guard(*this);
    switch (node.kind.tag()) {
      case SchemaKind::Tag::Any: return true;
      case SchemaKind::Tag::Nothing: return false;
      case SchemaKind::Tag::Assertions: return assertions(value, node.location, node.kind.assertions(), true);
      case SchemaKind::Tag::Ref: {
        auto normalized = normalize_local_ref(node.kind.ref());
        if (!normalized) return Unexpected(schema_error(std::move(normalized).error()));
        if (visited_.contains(*normalized)) return true;
        auto target = lowerer_.resolve_ref_target(node.kind.ref());
        if (!target) return Unexpected(schema_error(std::move(target).error()));
        visited_.insert(*normalized);
        auto answer = schema(value, **target);
        visited_.erase(*normalized);
        return answer;
      }
    }
    return true;
  }

  LowerResult<bool> assertions(const JsonValue& value, const std::string& location, const SchemaAssertions& a,
                               bool check_enum_membership) {
    for (const Schema& branch : a.all_of) {
      auto ok = schema(value, branch);
      if (!ok || !*ok) return ok;
    }
    if (!a.any_of.empty()) {
      bool any = false;
      for (const Schema& branch : a.any_of) {
        auto ok = schema(value, branch);
        if (!ok) return ok;
        if (*ok) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    if (!a.one_of.empty()) {
      std::size_t count = 0;
      for (const Schema& branch : a.one_of) {
        auto ok = schema(value, branch);
        if (!ok) return ok;
        count += *ok ? 1 : 0;
      }
      if (count != 1) return false;
    }
    if (a.not_schema) {
      auto ok = schema(value, *a.not_schema);
      if (!ok) return ok;
      if (*ok) return false;
    }
    if (a.const_value && !(value == *a.const_value)) return false;
    if (check_enum_membership && a.enum_values &&
        std::find(a.enum_values->begin(), a.enum_values->end(), value) == a.enum_values->end()) {
      return false;
    }
    if (a.types && !type_listed(value, *a.types)) return false;
    if (a.string) {
      auto ok = string_value_satisfies_schema(value, *a.string, lowerer_.config().pattern_max_nesting);
      if (!ok) return schema_error_at(location, ok.error());
      if (!*ok) return false;
    }
    if (a.number && !number_value_satisfies_schema(value, *a.number)) return false;
    if (a.object) {
      auto ok = object(value, location, *a.object);
      if (!ok || !*ok) return ok;
    }
    if (a.array) {
      auto ok = array(value, *a.array);
      if (!ok || !*ok) return ok;
    }
    return true;
  }

 private:
  struct DepthGuard {
    explicit DepthGuard(ValueTest& test) : test(test) {
      if (++test.depth_ > max_value_test_depth()) {
        fail_compilation_resource_limit("JSON Schema value test nests deeper than " +
                                        std::to_string(max_value_test_depth()) + " schemas; raise " +
                                        kMaxValueTestDepthVariable, {kMaxValueTestDepthVariable});
      }
    }
    ~DepthGuard() { --test.depth_; }
    ValueTest& test;
  };

  LowerResult<bool> array(const JsonValue& value, const ArraySchema& a) {
    if (!value.is_array()) return true;
    const auto& items = value.as_array();
    if (items.size() < a.min_items || (a.max_items && items.size() > *a.max_items)) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto ok = schema(items[i], i < a.prefix_items.size() ? a.prefix_items[i] : *a.items);
      if (!ok || !*ok) return ok;
    }
    return true;
  }

  LowerResult<bool> object(const JsonValue& value, const std::string& location, const ObjectSchema& o) {
    if (!value.is_object()) return true;
    const JsonObject& members = value.as_object();
    if (members.size() < o.min_properties || (o.max_properties && members.size() > *o.max_properties)) return false;
    for (const std::string& name : o.required) {
      if (!members.contains(name)) return false;
    }
    for (const auto& [name, needed] : o.dependent_required) {
      if (!members.contains(name)) continue;
      for (const std::string& other : needed) {
        if (!members.contains(other)) return false;
      }
    }
    if (o.property_names) {
      for (const auto& [name, _] : members) {
        auto ok = schema(JsonValue::string(name), *o.property_names);
        if (!ok || !*ok) return ok;
      }
    }
    for (const auto& [name, member] : members) {
      bool matched = false;
      for (const PropertySchema& property : o.properties) {
        if (property.name != name) continue;
        auto ok = schema(member, property.schema);
        if (!ok || !*ok) return ok;
        matched = true;
        break;
      }
      for (const PatternPropertySchema& property : o.pattern_properties) {
        auto hit = lowerer_.property_name_matches_pattern_cached(property.pattern, name);
        if (!hit) return schema_error_at(location, hit.error());
        if (!*hit) continue;
        auto ok = schema(member, property.schema);
        if (!ok || !*ok) return ok;
        matched = true;
      }
      if (matched) continue;
      switch (o.additional_properties.tag) {
        case AdditionalProperties::Tag::Allowed: break;
        case AdditionalProperties::Tag::Forbidden: return false;
        case AdditionalProperties::Tag::Schema: {
          auto ok = schema(member, **o.additional_properties.schema);
          if (!ok || !*ok) return ok;
        }
      }
    }
    return true;
  }

  Lowerer& lowerer_;
  std::set<std::string> visited_;
  std::uint64_t depth_ = 0;
};

}  // namespace

std::string json_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out.push_back('.');
        out += digits.substr(whole);
      }
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
  return out;
}

std::string json_literal_text(const JsonValue& value) {
  return value.kind() == JsonValue::Kind::F64 ? json_float_text(value.as_f64()) : to_json_text(value);
}

bool number_value_satisfies_schema(const JsonValue& value, const NumberSchema& n) {
  if (!value.is_number()) return true;
  if (n.integer && !is_integral(value)) return false;
  const double x = value.number_as_f64();
  if (n.minimum && (x < *n.minimum || (n.exclusive_minimum && x == *n.minimum))) return false;
  if (n.maximum && (x > *n.maximum || (n.exclusive_maximum && x == *n.maximum))) return false;
  if (n.multiple_of) {
    const double q = x / *n.multiple_of;
    if (!(std::fabs(q - std::round(q)) <= 1e-9)) return false;
  }
  return true;
}

Expected<std::optional<std::vector<std::string>>, std::string> large_string_enum_literals(
    const SchemaAssertions& a, const std::vector<const JsonValue*>& values, std::uint64_t max_nesting) {
  using Result = std::optional<std::vector<std::string>>;
  const bool only_strings = !a.types || (a.types->size() == 1 && (*a.types)[0] == SchemaType::String);
  if (a.const_value || !a.any_of.empty() || !a.one_of.empty() || !a.all_of.empty() || a.object || a.array ||
      a.number || !only_strings || (a.string && a.string->pattern)) {
    return Result();
  }
  for (const JsonValue* value : values) {
    if (!value->is_string()) return Result();
  }
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const JsonValue* value : values) {
    if (a.string) {
      auto ok = string_value_satisfies_schema(*value, *a.string, max_nesting);
      if (!ok) return Unexpected(std::move(ok).error());
      if (!*ok) continue;
    }
    texts.push_back(to_json_text(*value));
    bytes += texts.back().size();
  }
  if (texts.size() > 63 || bytes >= 1024) return Result(std::move(texts));
  return Result();
}

std::optional<GrammarExpr> factored_small_string_enum_expr(const std::vector<const JsonValue*>& values) {
  if (values.size() < 2) return std::nullopt;
  std::vector<G> tails;
  for (const JsonValue* value : values) {
    if (!value->is_string()) return std::nullopt;
    tails.push_back(lit(to_json_text(*value).substr(1)));
  }
  return G::sequence({lit("\""), choice(std::move(tails))});
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// ---- Lowerer methods ----

GrammarExpr Lowerer::literal_quote_expr() const {
  return split_literal_terminals_enabled() ? r("JSON_QUOTE") : lit("\"");
}

GrammarExpr Lowerer::lower_string_literal(std::string_view text) const {
  const std::string json = to_json_text(JsonValue::string(std::string(text)));
  const std::size_t open = config_.literal_value_merge_open ? 0 : 1;
  const std::size_t close = config_.literal_value_merge_close ? 0 : 1;
  std::vector<G> items;
  if (open) items.push_back(literal_quote_expr());
  if (json.size() > open + close) items.push_back(lit(json.substr(open, json.size() - open - close)));
  if (close) items.push_back(literal_quote_expr());
  return seq(std::move(items));
}

GrammarExpr Lowerer::lower_literal_key_colon_exact_with_prefix(std::string_view prefix, std::string_view key) const {
  const std::string json = to_json_text(JsonValue::string(std::string(key)));
  if (split_literal_terminals_enabled()) {
    std::vector<G> items;
    if (prefix == ", ") {
      items.push_back(r("JSON_ITEM_SEPARATOR"));
    } else if (!prefix.empty()) {
      items.push_back(lit(std::string(prefix)));
    }
    const std::size_t open = config_.literal_key_merge_open ? 0 : 1;
    const std::size_t close = config_.literal_key_merge_close ? 0 : 1;
    if (open) items.push_back(r("JSON_QUOTE"));
    if (json.size() > open + close) items.push_back(lit(json.substr(open, json.size() - open - close)));
    items.push_back(r(close ? "JSON_KEY_SUFFIX" : "JSON_KEY_SEPARATOR"));
    return seq(std::move(items));
  }
  if (config_.compat_mode == JsonStringCompatMode::Llguidance) return lit(std::string(prefix) + json + ": ");
  const std::string key_regex = regex_escape(json) + ": ";
  if (prefix.empty()) return G::regex(key_regex);
  if (prefix == ", ") return G::regex(", " + key_regex);
  return G::regex(regex_escape(prefix) + key_regex);
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix(std::string_view prefix, std::string_view key) const {
  return lower_literal_key_colon_exact_with_prefix(prefix, key);
}

GrammarExpr Lowerer::lower_json_literal(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::String: return lower_string_literal(value.as_string());
    case JsonValue::Kind::Array: {
      std::vector<G> items{lit("[")};
      const auto& elements = value.as_array();
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) items.push_back(item_separator_expr());
        items.push_back(lower_json_literal(elements[i]));
      }
      items.push_back(lit("]"));
      return G::sequence(std::move(items));
    }
    case JsonValue::Kind::Object: {
      std::vector<G> items{lit("{")};
      bool first = true;
      for (const auto& [name, member] : value.as_object()) {
        if (!first) items.push_back(item_separator_expr());
        first = false;
        items.push_back(lower_literal_key_colon_with_prefix("", name));
        items.push_back(lower_json_literal(member));
      }
      items.push_back(lit("}"));
      return G::sequence(std::move(items));
    }
    default: return lit(json_literal_text(value));
  }
}

LowerResult<bool> Lowerer::json_literal_satisfies_assertions(const JsonValue& value, const std::string& location,
                                                             const SchemaAssertions& assertions) {
  return ValueTest(*this).assertions(value, location, assertions, true);
}

LowerResult<bool> Lowerer::json_literal_satisfies_assertions_without_enum_membership(
    const JsonValue& value, const std::string& location, const SchemaAssertions& assertions) {
  return ValueTest(*this).assertions(value, location, assertions, false);
}

Expected<bool, std::string> Lowerer::property_name_matches_pattern_cached(std::string_view pattern,
                                                                         std::string_view name) {
  if (!pattern_regex_cache) pattern_regex_cache = std::make_shared<PatternRegexCache>();
  return pattern_regex_cache->property_name_matches(pattern, name, config_.pattern_max_nesting);
}

LowerResult<GrammarExpr> Lowerer::lower_const(const Schema& schema, const SchemaAssertions& a) {
  auto ok = json_literal_satisfies_assertions(*a.const_value, schema.location, a);
  if (!ok) return Unexpected(std::move(ok).error());
  return *ok ? lower_json_literal(*a.const_value) : G::choice({});
}

LowerResult<GrammarExpr> Lowerer::lower_enum(const Schema& schema, const SchemaAssertions& a) {
  std::vector<const JsonValue*> kept;
  for (const JsonValue& value : *a.enum_values) {
    auto ok = json_literal_satisfies_assertions_without_enum_membership(value, schema.location, a);
    if (!ok) return Unexpected(std::move(ok).error());
    if (*ok) kept.push_back(&value);
  }
  auto large = large_string_enum_literals(a, kept, config_.pattern_max_nesting);
  if (!large) return schema_error_at(schema.location, large.error());
  if (*large) {
    std::string name = fresh_rule_name("json_literal_string_enum");
    std::vector<G> alternatives;
    for (std::string& text : **large) alternatives.push_back(lit(std::move(text)));
    const JsonTerminalPartitionClass saved = terminal_class;
    terminal_class = JsonTerminalPartitionClass::Literal;
    add_terminal_rule(name, choice(std::move(alternatives)));
    terminal_class = saved;
    return r(std::move(name));
  }
  if (auto factored = factored_small_string_enum_expr(kept)) return std::move(*factored);
  std::vector<G> alternatives;
  for (const JsonValue* value : kept) alternatives.push_back(lower_json_literal(*value));
  return choice(std::move(alternatives));
}

}  // namespace quenlor::json_schema
