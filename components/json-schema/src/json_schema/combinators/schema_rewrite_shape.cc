// Structural questions about schema nodes and the canonical form of an allOf
// branch list.
//
// Shape equivalence is equality with locations ignored: two branches loaded
// from different places but written alike count as one, which is what lets a
// choice share a property or a merge keep one copy. Vacuity tests name the
// nodes that say nothing beyond a type ("true", {"type": "object"},
// {"type": "string"}); the allOf normalisation splices nested pure allOf
// lists, unwraps one-member choices, intersects the explicit type lists and
// drops what the intersection makes irrelevant. The terminal-safety test
// decides whether lowered branches may be intersected as grammars.
#include <algorithm>
#include <string_view>

#include "json_schema/lower/lower.h"
#include "json_schema/combinators/schema_rewrite.h"
#include "quenlor/grammar/expr_walk.h"

namespace quenlor::json_schema::combinators {

using grammar::GrammarExpr;

// ---- Small predicates ----

bool types_absent_or_only(const SchemaAssertions& a, SchemaType type) {
  return !a.types || std::all_of(a.types->begin(), a.types->end(), [&](SchemaType t) { return t == type; });
}

bool types_given_and_only(const SchemaAssertions& a, SchemaType type) {
  return a.types && types_absent_or_only(a, type);
}

bool has_type(const SchemaAssertions& a, SchemaType type) {
  return a.types && std::find(a.types->begin(), a.types->end(), type) != a.types->end();
}

bool no_choice_or_all_of(const SchemaAssertions& a) {
  return a.any_of.empty() && a.one_of.empty() && a.all_of.empty();
}

const SchemaAssertions* assertions_of(const Schema& s) {
  return s.kind.is_assertions() ? &s.kind.assertions() : nullptr;
}

// ---- Shape equivalence ----

namespace {

bool lists_shape_equivalent(const std::vector<Schema>& a, const std::vector<Schema>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!schemas_shape_equivalent(a[i], b[i])) return false;
  }
  return true;
}

bool arrays_shape_equivalent(const ArraySchema& a, const ArraySchema& b) {
  return a.min_items == b.min_items && a.max_items == b.max_items && schemas_shape_equivalent(*a.items, *b.items) &&
         lists_shape_equivalent(a.prefix_items, b.prefix_items);
}

bool numbers_equal(const NumberSchema& a, const NumberSchema& b) {
  return a.integer == b.integer && a.minimum == b.minimum && a.maximum == b.maximum &&
         a.exclusive_minimum == b.exclusive_minimum && a.exclusive_maximum == b.exclusive_maximum &&
         a.multiple_of == b.multiple_of;
}

bool additional_shape_equivalent(const AdditionalProperties& a, const AdditionalProperties& b) {
  if (a.tag != b.tag) return false;
  return a.tag != AdditionalProperties::Tag::Schema || schemas_shape_equivalent(**a.schema, **b.schema);
}

bool objects_shape_equivalent(const ObjectSchema& a, const ObjectSchema& b) {
  if (!additional_shape_equivalent(a.additional_properties, b.additional_properties)) return false;
  if (a.required != b.required || a.dependent_required != b.dependent_required ||
      a.min_properties != b.min_properties || a.max_properties != b.max_properties) {
    return false;
  }
  if (a.pattern_properties.size() != b.pattern_properties.size()) return false;
  for (std::size_t i = 0; i < a.pattern_properties.size(); ++i) {
    if (a.pattern_properties[i].pattern != b.pattern_properties[i].pattern ||
        !schemas_shape_equivalent(a.pattern_properties[i].schema, b.pattern_properties[i].schema)) {
      return false;
    }
  }
  if (a.properties.size() != b.properties.size()) return false;
  for (std::size_t i = 0; i < a.properties.size(); ++i) {
    if (a.properties[i].name != b.properties[i].name ||
        !schemas_shape_equivalent(a.properties[i].schema, b.properties[i].schema)) {
      return false;
    }
  }
  return true;
}

bool assertions_shape_equivalent(const SchemaAssertions& a, const SchemaAssertions& b) {
  if (a.types != b.types || a.const_value != b.const_value || a.enum_values != b.enum_values) return false;
  if (!option_objects_shape_equivalent(a.object, b.object)) return false;
  if (a.array.has_value() != b.array.has_value() || (a.array && !arrays_shape_equivalent(*a.array, *b.array))) {
    return false;
  }
  if (!option_strings_shape_equivalent(a.string, b.string)) return false;
  if (a.number.has_value() != b.number.has_value() || (a.number && !numbers_equal(*a.number, *b.number))) {
    return false;
  }
  if (!lists_shape_equivalent(a.any_of, b.any_of) || !lists_shape_equivalent(a.one_of, b.one_of) ||
      !lists_shape_equivalent(a.all_of, b.all_of)) {
    return false;
  }
  if (a.not_schema.has_value() != b.not_schema.has_value()) return false;
  return !a.not_schema || schemas_shape_equivalent(*a.not_schema, *b.not_schema);
}

}  // namespace

bool schemas_shape_equivalent(const Schema& a, const Schema& b) {
  if (a.kind.tag() != b.kind.tag()) return false;
  if (a.kind.is_ref()) return a.kind.ref() == b.kind.ref();
  if (a.kind.is_assertions()) return assertions_shape_equivalent(a.kind.assertions(), b.kind.assertions());
  return true;
}

bool option_objects_shape_equivalent(const std::optional<ObjectSchema>& a, const std::optional<ObjectSchema>& b) {
  if (!a || !b) return !a && !b;
  return objects_shape_equivalent(*a, *b);
}

bool option_strings_shape_equivalent(const std::optional<StringSchema>& a, const std::optional<StringSchema>& b) {
  if (!a || !b) return !a && !b;
  return a->min_length == b->min_length && a->max_length == b->max_length && a->pattern == b->pattern &&
         a->format == b->format;
}

bool option_arrays_shape_equivalent(const std::optional<ArraySchema>& a, const ArraySchema& b) {
  return a && arrays_shape_equivalent(*a, b);
}

bool option_numbers_shape_equivalent(const std::optional<NumberSchema>& a, const NumberSchema& b) {
  return a && numbers_equal(*a, b);
}

Expected<std::string, SchemaImportError> schema_subsumption_key(const Schema& s) {
  if (s.kind.is_ref()) {
    auto normalized = normalize_local_ref(s.kind.ref());
    if (!normalized) return Unexpected(std::move(normalized).error());
    return "ref:" + *normalized;
  }
  return "loc:" + s.location;
}

// ---- Vacuity ----

bool is_vacuous_json_value_schema(const Schema& s) {
  if (s.kind.is_any()) return true;
  const SchemaAssertions* a = assertions_of(s);
  if (!a || a->const_value || a->enum_values || !no_choice_or_all_of(*a)) return false;
  if (!option_objects_shape_equivalent(a->object, ObjectSchema{}) ||
      !option_arrays_shape_equivalent(a->array, ArraySchema::make_default()) ||
      !option_strings_shape_equivalent(a->string, StringSchema{}) ||
      !option_numbers_shape_equivalent(a->number, NumberSchema{})) {
    return false;
  }
  if (!a->types) return true;
  for (SchemaType t : {SchemaType::Null, SchemaType::Boolean, SchemaType::Object, SchemaType::Array,
                       SchemaType::String, SchemaType::Number}) {
    if (!has_type(*a, t)) return false;
  }
  return true;
}

bool is_vacuous_object_schema(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  return a && !a->const_value && !a->enum_values && no_choice_or_all_of(*a) &&
         types_given_and_only(*a, SchemaType::Object) &&
         (!a->object || option_objects_shape_equivalent(a->object, ObjectSchema{})) && !a->array && !a->string &&
         !a->number;
}

bool is_vacuous_string_schema(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  return a && !a->const_value && !a->enum_values && no_choice_or_all_of(*a) && !a->not_schema &&
         types_given_and_only(*a, SchemaType::String) && !a->object && !a->array &&
         (!a->string || *a->string == StringSchema{}) && !a->number;
}

std::vector<Schema> drop_vacuous_string_branches(std::vector<Schema> branches) {
  const bool constrained = std::any_of(branches.begin(), branches.end(), [](const Schema& s) {
    const SchemaAssertions* a = assertions_of(s);
    return a && !is_vacuous_string_schema(s) && (a->string || has_type(*a, SchemaType::String));
  });
  if (!constrained) return branches;
  std::erase_if(branches, [](const Schema& s) { return is_vacuous_string_schema(s); });
  return branches;
}

std::optional<std::vector<Schema>> drop_vacuous_untyped_family_branches(std::vector<Schema> branches) {
  const std::optional<std::set<SchemaType>> types = explicit_all_of_type_intersection(branches);
  if (!types) return branches;
  if (types->empty()) return std::nullopt;
  auto in = [&](SchemaType t) { return types->contains(t); };
  std::erase_if(branches, [&](const Schema& s) {
    const SchemaAssertions* a = assertions_of(s);
    if (!a || a->types || a->const_value || a->enum_values || !no_choice_or_all_of(*a)) return false;
    const int families = int(a->object.has_value()) + int(a->array.has_value()) + int(a->string.has_value()) +
                         int(a->number.has_value());
    if (families != 1) return false;
    if (a->object) return !in(SchemaType::Object);
    if (a->array) return !in(SchemaType::Array);
    if (a->string) return !in(SchemaType::String);
    return !in(SchemaType::Number) && !in(SchemaType::Integer);
  });
  return branches;
}

std::optional<StringSchema> broad_string_assertions(const SchemaAssertions& a) {
  if (a.const_value || a.enum_values || a.object || a.array || a.number || !no_choice_or_all_of(a) ||
      a.not_schema || !types_given_and_only(a, SchemaType::String) || !a.string) {
    return std::nullopt;
  }
  return *a.string;
}

bool pure_any_of_assertions(const SchemaAssertions& a) {
  return !a.any_of.empty() && !a.types && !a.const_value && !a.enum_values && !a.object && !a.array && !a.string &&
         !a.number && a.one_of.empty() && a.all_of.empty() && !a.not_schema;
}

std::optional<BranchFamily> value_primitive_type(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Bool: return BranchFamily::Boolean;
    case JsonValue::Kind::String: return BranchFamily::String;
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64: return BranchFamily::Integer;
    case JsonValue::Kind::F64: return BranchFamily::Number;
    default: return std::nullopt;
  }
}

std::optional<BranchFamily> supported_inline_branch_family(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a) return std::nullopt;
  if (!a->object && !a->array && no_choice_or_all_of(*a) && !a->not_schema) {
    if (a->types && a->types->size() == 1) {
      switch ((*a->types)[0]) {
        case SchemaType::Boolean: return BranchFamily::Boolean;
        case SchemaType::String: return BranchFamily::String;
        case SchemaType::Number: return BranchFamily::Number;
        case SchemaType::Integer: return BranchFamily::Integer;
        default: break;
      }
    }
    if (a->const_value) {
      if (auto family = value_primitive_type(*a->const_value)) return family;
    }
  }
  if (!a->types) return std::nullopt;
  if (types_given_and_only(*a, SchemaType::Object)) return BranchFamily::Object;
  if (types_given_and_only(*a, SchemaType::Array)) return BranchFamily::Array;
  if (types_given_and_only(*a, SchemaType::Null)) return BranchFamily::Null;
  return std::nullopt;
}

bool schema_contains_ref(const Schema& s) {
  if (s.kind.is_ref()) return true;
  const SchemaAssertions* a = assertions_of(s);
  if (!a) return false;
  for (const auto* list : {&a->all_of, &a->any_of, &a->one_of}) {
    for (const Schema& branch : *list) {
      if (schema_contains_ref(branch)) return true;
    }
  }
  return a->not_schema && schema_contains_ref(*a->not_schema);
}

// ---- allOf branch normalisation ----

namespace {

bool is_pure_all_of(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  return a && !a->all_of.empty() && !a->types && !a->const_value && !a->enum_values && !a->object && !a->array &&
         !a->string && !a->number && a->any_of.empty() && a->one_of.empty() && !a->not_schema;
}

void flatten_into(std::vector<Schema> branches, std::vector<Schema>& out) {
  for (Schema& branch : branches) {
    if (is_pure_all_of(branch)) {
      flatten_into(std::move(branch.kind.assertions().all_of), out);
    } else {
      out.push_back(std::move(branch));
    }
  }
}

}  // namespace

std::vector<Schema> flatten_pure_all_of_branches(std::vector<Schema> branches) {
  std::vector<Schema> out;
  out.reserve(branches.size());
  flatten_into(std::move(branches), out);
  return out;
}

std::vector<Schema> collapse_pure_single_choice_branches(std::vector<Schema> branches) {
  for (Schema& branch : branches) {
    const SchemaAssertions* a = assertions_of(branch);
    if (!a || a->const_value || a->enum_values || a->object || a->array || a->string || a->number ||
        !a->all_of.empty() || !types_absent_or_only(*a, SchemaType::Object)) {
      continue;
    }
    if (a->any_of.empty() == a->one_of.empty()) continue;
    const std::vector<Schema>& only = a->any_of.empty() ? a->one_of : a->any_of;
    if (only.size() != 1) continue;
    Schema member = only[0];
    branch = std::move(member);
  }
  return branches;
}

std::optional<std::set<SchemaType>> explicit_all_of_type_intersection(const std::vector<Schema>& branches) {
  std::optional<std::set<SchemaType>> result;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = assertions_of(branch);
    if (!a || !a->types) continue;
    std::set<SchemaType> listed(a->types->begin(), a->types->end());
    if (!result) {
      result = std::move(listed);
    } else {
      std::erase_if(*result, [&](SchemaType t) { return !listed.contains(t); });
    }
  }
  return result;
}

void prune_assertion_families_to_types(SchemaAssertions& a) {
  if (!a.types) return;
  if (!has_type(a, SchemaType::Object)) a.object.reset();
  if (!has_type(a, SchemaType::Array)) a.array.reset();
  if (!has_type(a, SchemaType::String)) a.string.reset();
  if (!has_type(a, SchemaType::Number) && !has_type(a, SchemaType::Integer)) a.number.reset();
}

bool all_of_intersection_terminal_safe(const GrammarExpr& expr, const std::vector<grammar::NamedRule>& rules) {
  static constexpr std::string_view kBuiltinSafe[] = {
      "JSON_BOOL",           "JSON_NULL",          "JSON_NUMBER",
      "JSON_STRING",         "JSON_INTEGER",       "JSON_KEY_STRING",
      "JSON_STRING_CHAR",    "JSON_KEY_SEPARATOR", "JSON_ITEM_SEPARATOR",
      "JSON_ADDITIONAL_KEY_COLON_SHARED", "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED"};
  // Depth-first over the expression and the bodies of the rules it follows.
  // A null expression marks the end of a rule body: its name leaves the
  // path. A rule whose body was found safe is safe wherever it is met (a
  // cycle through it would have shown while its body was checked).
  struct Item {
    const GrammarExpr* expr;
    const std::string* leaving;
  };
  std::vector<Item> stack{{&expr, nullptr}};
  std::vector<std::string> path;
  std::set<std::string> safe_rules;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.expr == nullptr) {
      safe_rules.insert(*item.leaving);
      path.pop_back();
      continue;
    }
    const GrammarExpr& e = *item.expr;
    if (const auto* ref = e.as<GrammarExpr::Ref>()) {
      const std::string& name = ref->name;
      if (std::find(std::begin(kBuiltinSafe), std::end(kBuiltinSafe), name) != std::end(kBuiltinSafe)) continue;
      if (safe_rules.contains(name)) continue;
      if (std::find(path.begin(), path.end(), name) != path.end()) return false;
      auto rule = std::find_if(rules.begin(), rules.end(),
                               [&](const grammar::NamedRule& r) { return r.name == name && r.is_terminal; });
      if (rule == rules.end()) return false;
      path.push_back(name);
      stack.push_back({nullptr, &rule->name});
      stack.push_back({&rule->expr, nullptr});
    } else if (e.is<GrammarExpr::SpecialToken>() || e.is<GrammarExpr::ExprNFA>() ||
               e.is<GrammarExpr::SeparatedSequence>()) {
      return false;
    } else {
      grammar::for_each_child(e, false, [&](const GrammarExpr& child) { stack.push_back({&child, nullptr}); });
    }
  }
  return true;
}

}  // namespace quenlor::json_schema::combinators
