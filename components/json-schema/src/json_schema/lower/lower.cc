// The Lowerer's rule building and the dispatch from a schema node to its
// grammar expression.
//
// Booleans lower to the unconstrained value or to nothing, a `$ref` to one
// shared "schema_ref_{n}" rule per target (entered before its target is
// lowered, so recursion through references becomes recursion of rules), and
// a keyword node by combinator, then not/const/enum, then its type set.
// Combinators lower in their own files (combinators_*.cc).
#include <algorithm>
#include <string>
#include <utility>

#include "json_schema/lower/lower.h"
#include "json_schema/object/object.h"
#include "json_schema/combinators/schema_rewrite.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;

// Keyword groups the loader fills with nothing but defaults say nothing.
bool is_integer_ref(const G& item) {
  const auto* ref = item.as<G::Ref>();
  return ref && (ref->name == "JSON_INTEGER" || ref->name.starts_with("JSON_INTEGER_ATOM_"));
}

}  // namespace

JsonTerminalPartitionClass join(JsonTerminalPartitionClass a, JsonTerminalPartitionClass b) {
  return a > b ? a : b;
}

JsonPatternPartitionKey JsonPatternPartitionKey::from(const StringSchema& schema) {
  return {schema.min_length, schema.max_length, schema.pattern, schema.format};
}

G r(std::string name) { return G::ref(std::move(name)); }

G lit(std::string bytes) { return G::literal(std::move(bytes)); }

G quote() { return lit("\""); }

G quoted_regex(std::string_view body) { return G::regex("\"(?:" + std::string(body) + ")\""); }

bool is_empty_choice(const G& e) {
  const auto* c = e.as<G::Choice>();
  return c && c->items.empty();
}

G seq(std::vector<G> items) {
  if (items.empty()) return G::epsilon();
  if (items.size() == 1) return std::move(items[0]);
  return G::sequence(std::move(items));
}

G choice(std::vector<G> items) {
  const bool has_number = std::any_of(items.begin(), items.end(), [](const G& item) {
    const auto* ref = item.as<G::Ref>();
    return ref && ref->name == "JSON_NUMBER";
  });
  if (has_number) std::erase_if(items, is_integer_ref);
  if (items.size() == 1) return std::move(items[0]);
  return G::choice(std::move(items));
}

Lowerer::Lowerer(const JsonSchemaConfig& config, const SchemaDocument& document)
    : pattern_split_settings(config.pattern_split),
      config_(config),
      determinize_settings_(grammar::DeterminizeSettings::read()),
      document_(document) {}

std::string Lowerer::fresh_rule_name(std::string_view base) {
  for (;;) {
    if (rule_id_limit_ && next_rule_id_ >= *rule_id_limit_) {
      fail_compilation_resource_limit("isolated JSON Schema lowering ran out of its block of fresh rule names");
    }
    std::string name = std::string(base) + "_" + std::to_string(next_rule_id_++);
    if (used_rule_names_.insert(name).second) return name;
  }
}

void Lowerer::add_terminal_rule(std::string name, GrammarExpr expr) {
  used_rule_names_.insert(name);
  auto [it, inserted] = terminal_partition_classes_.try_emplace(name, terminal_class);
  if (!inserted) it->second = join(it->second, terminal_class);
  rules_.push_back({std::move(name), std::move(expr), true, false});
}

void Lowerer::add_internal_terminal_rule(std::string name, GrammarExpr expr) {
  used_rule_names_.insert(name);
  rules_.push_back({std::move(name), std::move(expr), true, true});
}

void Lowerer::add_nonterminal_rule(std::string name, GrammarExpr expr) {
  if (expr.is<G::ExprNFA>()) expr = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(expr));
  used_rule_names_.insert(name);
  rules_.push_back({std::move(name), std::move(expr), false, false});
}

void Lowerer::add_pattern_terminal_rule_with_partition_key(std::string name, GrammarExpr expr,
                                                           JsonPatternPartitionKey key) {
  const JsonTerminalPartitionClass saved = terminal_class;
  terminal_class = JsonTerminalPartitionClass::Pattern;
  add_terminal_rule(name, std::move(expr));
  terminal_class = saved;
  pattern_partition_keys_.insert_or_assign(std::move(name), std::move(key));
}

LowerResult<G> Lowerer::lower_schema(const Schema& schema) {
  // References chain schemas without bound (each `$ref` lowers its target
  // inside its own call), so the nesting is bounded here, at most
  // kMaxLowerDepth, far below what a thread's stack holds.
  if (lower_depth_ >= config_.max_lower_depth) {
    const std::string head = "JSON Schema lowering nests deeper than " + std::to_string(config_.max_lower_depth) +
                             " schemas (through $ref chains) at " + schema.location;
    fail_compilation_resource_limit(config_.max_lower_depth >= kMaxLowerDepth
                                        ? head + ", the most " + kMaxLowerDepthVariable + " allows"
                                        : head + " (raise " + kMaxLowerDepthVariable + " to allow more)",
                                    {kMaxLowerDepthVariable});
  }
  ++lower_depth_;
  struct Leave {
    std::size_t& depth;
    ~Leave() { --depth; }
  } leave{lower_depth_};
  switch (schema.kind.tag()) {
    case SchemaKind::Tag::Any:
      return r("json_value");
    case SchemaKind::Tag::Nothing:
      return G::choice({});
    case SchemaKind::Tag::Ref:
      return lower_ref(schema.kind.ref());
    case SchemaKind::Tag::Assertions:
      // An allOf-only node over a literal set and an exact pattern lowers as
      // its merge, before the memo keys it.
      if (auto merged = combinators::simplify_finite_string_allof_schema(schema)) return lower_schema(*merged);
      return lower_schema_memoized(schema);
  }
  return r("json_value");
}

LowerResult<G> Lowerer::lower_assertions(const Schema& schema, const SchemaAssertions& a) {
  const std::string& at = schema.location;
  if (!a.all_of.empty()) return lower_all_of(schema, a);
  if (!a.any_of.empty()) return lower_any_of(schema, a);
  if (!a.one_of.empty()) return lower_one_of(schema, a);
  if (a.not_schema) {
    return Unexpected(
        schema_error(SchemaImportError::at(at, "not is only supported for mutually exclusive object-property anyOf branches")));
  }
  if (a.const_value) return lower_const(schema, a);
  if (a.enum_values) return lower_enum(schema, a);
  if (!a.types) {
    std::vector<SchemaType> families;
    if (a.object) families.push_back(SchemaType::Object);
    if (a.array) families.push_back(SchemaType::Array);
    if (a.string) families.push_back(SchemaType::String);
    if (a.number) families.push_back(SchemaType::Number);
    if (families.size() == 1) {
      const SchemaType f = families[0];
      const bool compat = config_.compat_mode == JsonStringCompatMode::Llguidance;
      const bool lone_format = a.string && a.string->format && !a.string->pattern && a.string->min_length == 0 &&
                               !a.string->max_length;
      if (f == SchemaType::Object || f == SchemaType::Array || !compat || (f == SchemaType::String && !lone_format)) {
        return lower_untyped_single_family_assertions(schema, f, a);
      }
      return lower_for_type(schema, f, a);
    }
  }
  auto types = selected_types(at, a);
  if (!types) return Unexpected(std::move(types).error());
  if (types->empty()) return r("json_value");
  std::vector<G> alternatives;
  for (SchemaType type : *types) {
    auto e = lower_for_type(schema, type, a);
    if (!e) return e;
    alternatives.push_back(std::move(*e));
  }
  return choice(std::move(alternatives));
}

LowerResult<std::vector<SchemaType>> Lowerer::selected_types(const std::string& location,
                                                             const SchemaAssertions& a) const {
  if (a.types) return *a.types;
  std::vector<SchemaType> families;
  if (a.object) families.push_back(SchemaType::Object);
  if (a.array) families.push_back(SchemaType::Array);
  if (a.string) families.push_back(SchemaType::String);
  if (a.number) families.push_back(SchemaType::Number);
  if (families.size() > 1) {
    return Unexpected(schema_error(SchemaImportError::at(
        location, "untyped schemas with constraints for multiple primitive families are unsupported")));
  }
  return families;
}

LowerResult<G> Lowerer::lower_for_type(const Schema& schema, SchemaType type, const SchemaAssertions& a) {
  const std::string& at = schema.location;
  switch (type) {
    case SchemaType::Null:
      return r("JSON_NULL");
    case SchemaType::Boolean:
      return r("JSON_BOOL");
    case SchemaType::Object:
      if (says_something(a.object)) return ObjectLowering(*this, at).lower_object_internal(*a.object, {}, {});
      return r("json_object");
    case SchemaType::Array:
      if (says_something(a.array)) return lower_array(*a.array);
      return lower_default_array();
    case SchemaType::String: {
      if (!says_something(a.string)) return r("JSON_STRING");
      auto e = lower_string(*a.string);
      if (!e) return Unexpected(schema_error(SchemaImportError::at(at, e.error())));
      return std::move(*e);
    }
    case SchemaType::Number:
    case SchemaType::Integer: {
      NumberSchema number = a.number.value_or(NumberSchema{});
      number.integer = type == SchemaType::Integer;
      return lower_number(number);
    }
  }
  return r("json_value");
}

LowerResult<G> Lowerer::lower_untyped_single_family_assertions(const Schema& schema, SchemaType family,
                                                               const SchemaAssertions& a) {
  auto e = lower_for_type(schema, family, a);
  if (!e) return e;
  std::vector<G> alternatives{std::move(*e)};
  const std::pair<SchemaType, const char*> others[] = {
      {SchemaType::Object, "json_object"}, {SchemaType::Array, "json_array"}, {SchemaType::String, "JSON_STRING"},
      {SchemaType::Number, "JSON_NUMBER"}, {SchemaType::Boolean, "JSON_BOOL"}, {SchemaType::Null, "JSON_NULL"}};
  for (const auto& [type, rule] : others) {
    if (type != family) alternatives.push_back(r(rule));
  }
  return choice(std::move(alternatives));
}

// An array without keywords: "[" then any values joined by the item
// separator, then "]".
LowerResult<G> Lowerer::lower_default_array() {
  const ArraySchema array = ArraySchema::make_default();
  auto element = lower_schema(*array.items);
  if (!element) return element;
  std::vector<grammar::SeparatedItem> items;
  items.push_back({std::move(*element), grammar::Quantifier::zero_or_more()});
  G body = G::separated_sequence(std::move(items), item_separator_expr(), true);
  return seq({lit("["), std::move(body), lit("]")});
}

Expected<std::string, SchemaImportError> normalize_local_ref(const std::string& ref) {
  if (ref.starts_with("#")) return ref;
  if (ref.find("://") != std::string::npos && ref.ends_with("#")) return ref;
  return Unexpected(SchemaImportError("only local JSON pointer $ref values are supported, got " + debug_quote(ref)));
}

Expected<const Schema*, SchemaImportError> Lowerer::resolve_ref_target(const std::string& ref) const {
  auto normalized = normalize_local_ref(ref);
  if (!normalized) return Unexpected(std::move(normalized).error());
  auto target = definitions.find(*normalized);
  if (target == definitions.end()) {
    return Unexpected(SchemaImportError("unsupported or unresolved local $ref " + debug_quote(ref)));
  }
  return target->second;
}

LowerResult<G> Lowerer::lower_ref(const std::string& ref) {
  auto normalized = normalize_local_ref(ref);
  if (!normalized) return Unexpected(schema_error(std::move(normalized).error()));
  if (auto it = ref_rules_.find(*normalized); it != ref_rules_.end()) return r(it->second);
  auto target = definitions.find(*normalized);
  if (target == definitions.end()) {
    return Unexpected(schema_error(SchemaImportError("unsupported or unresolved local $ref " + debug_quote(ref))));
  }
  std::string name = fresh_rule_name("schema_ref");
  ref_rules_.emplace(*normalized, name);
  auto body = lower_schema(*target->second);
  if (!body) return body;
  add_nonterminal_rule(name, std::move(*body));
  return r(std::move(name));
}

}  // namespace quenlor::json_schema
