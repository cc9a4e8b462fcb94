// Factoring choices of objects.
//
// Lowered branch by branch, an anyOf of objects repeats every shared
// property in every branch. The shapes recognised here turn it into one
// object plus a condition the object lowering enforces on a small name set:
// "at least one of these properties" for an anyOf of single-required
// branches, "at most one" for closed variants that differ in one property
// each and for two properties that forbid each other. The keywords beside a
// combinator are also moved into its branches here.
#include <algorithm>

#include "json_schema/combinators/schema_rewrite.h"

namespace quenlor::json_schema::combinators {

namespace {

// No const, enum, array, string or number keywords and an object-only or
// absent type list.
bool object_family_only(const SchemaAssertions& a) {
  return !a.const_value && !a.enum_values && !a.array && !a.string && !a.number &&
         types_absent_or_only(a, SchemaType::Object);
}

// Sibling keywords of an anyOf whose branches carry the objects.
bool siblings_add_no_keywords(const SchemaAssertions& a) { return object_family_only(a) && !a.object; }

// The same, a bare "object" type (which loads with default object keywords)
// allowed: the node of {"type": "object", "anyOf": [...]}.
bool siblings_add_at_most_object_type(const SchemaAssertions& a) {
  return object_family_only(a) && (!a.object || option_objects_shape_equivalent(a.object, ObjectSchema{}));
}

std::optional<std::string> single_required_name(const Schema& s, bool in_not) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a || !object_family_only(*a) || !no_choice_or_all_of(*a) || !a->object) return std::nullopt;
  if (in_not && a->not_schema) return std::nullopt;
  const ObjectSchema& o = *a->object;
  if ((!in_not && !o.properties.empty()) || !o.pattern_properties.empty() ||
      o.additional_properties.tag != AdditionalProperties::Tag::Allowed || o.required.size() != 1) {
    return std::nullopt;
  }
  return *o.required.begin();
}

bool declares_property(const ObjectSchema& o, const std::string& name) {
  return std::any_of(o.properties.begin(), o.properties.end(), [&](const PropertySchema& p) { return p.name == name; });
}

const Schema* property_schema(const ObjectSchema& o, const std::string& name) {
  for (const PropertySchema& p : o.properties) {
    if (p.name == name) return &p.schema;
  }
  return nullptr;
}

}  // namespace

std::optional<Schema> sibling_assertion_schema(const SchemaAssertions& a) {
  SchemaAssertions rest = a.clone_without_combinators();
  if (rest.is_empty()) return std::nullopt;
  return Schema::assertions(kCombinatorSiblings, std::move(rest));
}

Schema branch_with_siblings(Schema branch, std::optional<Schema> siblings) {
  if (!siblings) return branch;
  if (is_vacuous_object_schema(*siblings)) {
    if (auto typed = push_object_only_type_into_branch(branch)) return std::move(*typed);
  }
  return all_of_schema(std::move(*siblings), std::move(branch));
}

std::optional<Schema> push_object_only_type_into_branch(const Schema& b) {
  const SchemaAssertions* a = assertions_of(b);
  if (!a || a->const_value || a->enum_values || !types_absent_or_only(*a, SchemaType::Object)) return std::nullopt;
  if (!a->object && no_choice_or_all_of(*a)) return std::nullopt;
  Schema out = b;
  out.kind.assertions().types = std::vector<SchemaType>{SchemaType::Object};
  return out;
}

std::optional<std::string> single_required_object_branch_name(const Schema& s) { return single_required_name(s, false); }

std::optional<std::string> single_required_object_not_name(const Schema& s) { return single_required_name(s, true); }

const SchemaAssertions* closed_object_variant_branch(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a || !object_family_only(*a) || !no_choice_or_all_of(*a) || !a->object) return nullptr;
  const ObjectSchema& o = *a->object;
  if (o.additional_properties.tag != AdditionalProperties::Tag::Forbidden || !o.required.empty() ||
      !o.pattern_properties.empty() || o.properties.empty()) {
    return nullptr;
  }
  return a;
}

std::optional<std::set<std::string>> required_property_any_of_names(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a || !pure_any_of_assertions(*a)) return std::nullopt;
  std::set<std::string> names;
  for (const Schema& branch : a->any_of) {
    auto name = single_required_object_branch_name(branch);
    if (!name || !names.insert(std::move(*name)).second) return std::nullopt;
  }
  return names;
}

std::optional<FactoredObject> try_factor_required_property_any_of(const SchemaAssertions& a) {
  if (a.any_of.size() < 2 || !object_family_only(a) || !a.object) return std::nullopt;
  const ObjectSchema& siblings = *a.object;
  if (!siblings.pattern_properties.empty() || siblings.properties.empty()) return std::nullopt;
  std::set<std::string> names;
  for (const Schema& branch : a.any_of) {
    auto name = single_required_object_branch_name(branch);
    if (!name || !declares_property(siblings, *name) || !names.insert(std::move(*name)).second) return std::nullopt;
  }
  return FactoredObject{siblings, std::move(names), false};
}

std::optional<FactoredObject> try_factor_closed_object_variant_any_of(const SchemaAssertions& a) {
  if (a.any_of.size() < 2 || !siblings_add_no_keywords(a)) return std::nullopt;
  std::vector<const ObjectSchema*> variants;
  for (const Schema& branch : a.any_of) {
    const SchemaAssertions* v = closed_object_variant_branch(branch);
    if (!v) return std::nullopt;
    variants.push_back(&*v->object);
  }
  const ObjectSchema& first = *variants[0];
  std::set<std::string> common;
  for (const PropertySchema& p : first.properties) {
    const bool everywhere = std::all_of(variants.begin(), variants.end(),
                                        [&](const ObjectSchema* v) { return declares_property(*v, p.name); });
    if (!everywhere) continue;
    for (const ObjectSchema* v : variants) {
      if (!schemas_shape_equivalent(*property_schema(*v, p.name), p.schema)) return std::nullopt;
    }
    common.insert(p.name);
  }
  FactoredObject out;
  out.object.additional_properties = AdditionalProperties::forbidden();
  for (const PropertySchema& p : first.properties) {
    if (common.contains(p.name)) out.object.properties.push_back(p);
  }
  out.exactly_one_each = true;
  for (const ObjectSchema* v : variants) {
    const PropertySchema* own = nullptr;
    for (const PropertySchema& p : v->properties) {
      if (common.contains(p.name)) continue;
      if (own) return std::nullopt;
      own = &p;
    }
    if (!own) {
      out.exactly_one_each = false;
      continue;
    }
    if (!out.names.insert(own->name).second) return std::nullopt;
    out.object.properties.push_back(*own);
  }
  if (out.names.empty()) return std::nullopt;
  return out;
}

std::optional<FactoredObject> try_factor_mutually_exclusive_property_not_any_of(const SchemaAssertions& a) {
  if (a.any_of.size() != 2 || !siblings_add_at_most_object_type(a)) return std::nullopt;
  FactoredObject out;
  std::set<std::string> forbidden;
  for (const Schema& branch : a.any_of) {
    const SchemaAssertions* b = assertions_of(branch);
    if (!b || !object_family_only(*b) || !no_choice_or_all_of(*b) || !b->object || !b->not_schema) {
      return std::nullopt;
    }
    const ObjectSchema& o = *b->object;
    if (o.properties.size() != 1 || !o.required.empty() || !o.pattern_properties.empty() ||
        o.additional_properties.tag != AdditionalProperties::Tag::Allowed) {
      return std::nullopt;
    }
    auto other = single_required_object_not_name(*b->not_schema);
    if (!other || *other == o.properties[0].name) return std::nullopt;
    out.object.properties.push_back(o.properties[0]);
    out.names.insert(o.properties[0].name);
    forbidden.insert(std::move(*other));
  }
  if (out.names.size() != 2 || out.names != forbidden) return std::nullopt;
  return out;
}

bool open_object_any_of_covers_json_object(const std::vector<Schema>& branches) {
  if (branches.size() < 2) return false;
  std::optional<std::set<std::string>> shared;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = object_branch(branch);
    if (!a) return false;
    const ObjectSchema& o = *a->object;
    if (o.additional_properties.tag != AdditionalProperties::Tag::Allowed || !o.required.empty() ||
        !o.dependent_required.empty() || o.property_names || o.min_properties != 0 || o.max_properties ||
        !o.pattern_properties.empty()) {
      return false;
    }
    std::set<std::string> names;
    for (const PropertySchema& p : o.properties) names.insert(p.name);
    if (!shared) {
      shared = std::move(names);
    } else {
      std::erase_if(*shared, [&](const std::string& n) { return !names.contains(n); });
    }
  }
  return shared->empty();
}

}  // namespace quenlor::json_schema::combinators
