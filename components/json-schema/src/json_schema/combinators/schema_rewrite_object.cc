// Merging the object branches of an allOf into one object schema.
//
// Each branch is first turned into its object view (its object keywords, a
// bare object, or the merge of a nested pure allOf); the views then fold left
// to right, keyword by keyword. The merge approximates from above: it keeps
// everything every branch accepts and may accept objects a single branch
// refuses (a property only one closed branch declares). The one contradiction
// it detects is two strictly closed objects where one requires a name the
// other cannot hold; that merge is the `false` schema.
#include <algorithm>
#include <map>
#include <string_view>

#include "json_schema/combinators/schema_rewrite.h"

namespace quenlor::json_schema::combinators {

namespace {

bool is_merged_all_of_pair(const Schema& s) {
  if (s.location != kMergedAllOfProperty) return false;
  const SchemaAssertions* a = assertions_of(s);
  if (!a || a->all_of.empty()) return false;
  SchemaAssertions rest = a->clone_without_combinators();
  return rest.is_empty() && a->any_of.empty() && a->one_of.empty() && !a->not_schema;
}

bool is_vacuous_value(const Schema& s) { return is_vacuous_json_value_schema(s) || is_vacuous_object_schema(s); }

// The slot of a property both objects declare.
Schema merge_property_schemas(const Schema& a, const Schema& b) {
  if (is_vacuous_value(a)) return b;
  if (is_vacuous_value(b) || schemas_shape_equivalent(a, b)) return a;
  return all_of_schema(a, b);
}

bool strictly_closed(const ObjectSchema& o) {
  return o.additional_properties.tag == AdditionalProperties::Tag::Forbidden && o.pattern_properties.empty() &&
         !o.property_names;
}

bool declares(const ObjectSchema& o, const std::string& name) {
  for (const PropertySchema& p : o.properties) {
    if (p.name == name) return true;
  }
  return false;
}

// Some name `a` requires that the closed `b` cannot hold.
bool requires_undeclared(const ObjectSchema& a, const ObjectSchema& b) {
  for (const std::string& name : a.required) {
    if (!declares(b, name)) return true;
  }
  return false;
}

Schema bare_object_at(std::string location) {
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{SchemaType::Object};
  return Schema::assertions(std::move(location), std::move(a));
}

}  // namespace

Schema all_of_schema(Schema first, Schema second) {
  if (is_merged_all_of_pair(first)) {
    first.kind.assertions().all_of.push_back(std::move(second));
    return first;
  }
  SchemaAssertions a;
  a.all_of.push_back(std::move(first));
  a.all_of.push_back(std::move(second));
  return Schema::assertions(kMergedAllOfProperty, std::move(a));
}

const SchemaAssertions* plain_object_schema(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a || a->const_value || a->enum_values || !no_choice_or_all_of(*a) ||
      !types_absent_or_only(*a, SchemaType::Object) || !a->object) {
    return nullptr;
  }
  return a;
}

const SchemaAssertions* object_branch(const Schema& s) {
  const SchemaAssertions* a = plain_object_schema(s);
  if (!a || a->array || a->string || a->number || a->not_schema) return nullptr;
  return a;
}

std::optional<Schema> object_like_schema(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a) return std::nullopt;
  if (!a->const_value && !a->enum_values && no_choice_or_all_of(*a) && types_absent_or_only(*a, SchemaType::Object) &&
      a->object) {
    SchemaAssertions view;
    if (a->types) view.types = std::vector<SchemaType>{SchemaType::Object};
    view.object = *a->object;
    return Schema::assertions(s.location, std::move(view));
  }
  if (is_vacuous_object_schema(s)) return bare_object_at(s.location);
  if (!a->const_value && !a->enum_values && !a->object && !a->array && !a->string && !a->number &&
      a->any_of.empty() && a->one_of.empty() && !a->all_of.empty() && types_absent_or_only(*a, SchemaType::Object)) {
    return merge_all_of_object_like_schema(a->all_of);
  }
  return std::nullopt;
}

ObjectSchema merge_two_objects(const ObjectSchema& a, const ObjectSchema& b) {
  ObjectSchema out = a;
  out.min_properties = std::max(a.min_properties, b.min_properties);
  if (b.max_properties) {
    out.max_properties = out.max_properties ? std::min(*out.max_properties, *b.max_properties) : *b.max_properties;
  }

  std::set<std::string> listed(out.required_order.begin(), out.required_order.end());
  auto append_required = [&](const std::string& name) {
    if (!listed.insert(name).second) return;
    out.required_order.push_back(name);
    out.required.insert(name);
  };
  for (const std::string& name : b.required_order) append_required(name);
  for (const std::string& name : b.required) append_required(name);

  for (const auto& [name, names] : b.dependent_required) out.dependent_required[name].insert(names.begin(), names.end());

  for (const PropertySchema& p : b.properties) {
    auto slot = std::find_if(out.properties.begin(), out.properties.end(),
                             [&](const PropertySchema& q) { return q.name == p.name; });
    if (slot == out.properties.end()) {
      out.properties.push_back(p);
    } else {
      slot->schema = merge_property_schemas(slot->schema, p.schema);
    }
  }

  out.pattern_properties.insert(out.pattern_properties.end(), b.pattern_properties.begin(),
                                b.pattern_properties.end());

  using Tag = AdditionalProperties::Tag;
  const AdditionalProperties& x = a.additional_properties;
  const AdditionalProperties& y = b.additional_properties;
  if (x.tag == Tag::Forbidden || y.tag == Tag::Forbidden) {
    out.additional_properties = AdditionalProperties::forbidden();
  } else if (x.tag == Tag::Schema && y.tag == Tag::Schema) {
    out.additional_properties = AdditionalProperties::of(all_of_schema(**x.schema, **y.schema));
  } else if (y.tag == Tag::Schema) {
    out.additional_properties = y;
  }
  return out;
}

std::optional<ObjectSchema> try_merge_all_of_objects(const std::vector<Schema>& branches) {
  std::optional<ObjectSchema> merged;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = plain_object_schema(branch);
    if (!a) return std::nullopt;
    merged = merged ? merge_two_objects(*merged, *a->object) : *a->object;
  }
  return merged;
}

std::optional<Schema> merge_all_of_object_like_schema(const std::vector<Schema>& branches) {
  bool explicit_object = false;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = assertions_of(branch);
    if (a && types_given_and_only(*a, SchemaType::Object)) explicit_object = true;
  }
  std::vector<ObjectSchema> objects;
  for (const Schema& branch : branches) {
    std::optional<Schema> view = object_like_schema(branch);
    if (!view) return std::nullopt;
    const SchemaAssertions* v = assertions_of(*view);
    if (!v || v->const_value || v->enum_values || v->array || v->string || v->number || !no_choice_or_all_of(*v) ||
        v->not_schema || !types_absent_or_only(*v, SchemaType::Object)) {
      return std::nullopt;
    }
    if (v->object) objects.push_back(std::move(*view->kind.assertions().object));
  }
  if (objects.empty()) {
    if (!explicit_object) return std::nullopt;
    return bare_object_at(kMergedAllOfObjectLike);
  }
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (std::size_t j = i + 1; j < objects.size(); ++j) {
      if (!strictly_closed(objects[i]) || !strictly_closed(objects[j])) continue;
      if (requires_undeclared(objects[i], objects[j]) || requires_undeclared(objects[j], objects[i])) {
        return Schema::nothing(kClosedRequiredConflict);
      }
    }
  }
  ObjectSchema merged = std::move(objects[0]);
  for (std::size_t i = 1; i < objects.size(); ++i) merged = merge_two_objects(merged, objects[i]);
  SchemaAssertions out;
  if (explicit_object) out.types = std::vector<SchemaType>{SchemaType::Object};
  out.object = std::move(merged);
  return Schema::assertions(kMergedAllOfObjectLike, std::move(out));
}

bool object_like_all_of_properties_are_compatible(const std::vector<Schema>& branches) {
  std::vector<Schema> views;
  views.reserve(branches.size());
  const AdditionalProperties* reference = nullptr;
  std::map<std::string, const Schema*> seen;
  for (const Schema& branch : branches) {
    std::optional<Schema> view = object_like_schema(branch);
    if (!view || !view->kind.is_assertions()) return false;
    views.push_back(std::move(*view));
    const std::optional<ObjectSchema>& o = views.back().kind.assertions().object;
    if (!o) continue;
    if (!o->pattern_properties.empty() || !o->dependent_required.empty() || o->property_names) return false;
    if (!reference) {
      reference = &o->additional_properties;
    } else {
      if (reference->tag != o->additional_properties.tag) return false;
      if (reference->tag == AdditionalProperties::Tag::Schema &&
          !schemas_shape_equivalent(**reference->schema, **o->additional_properties.schema)) {
        return false;
      }
    }
    for (const PropertySchema& p : o->properties) {
      auto [it, inserted] = seen.emplace(p.name, &p.schema);
      if (!inserted && !schemas_shape_equivalent(*it->second, p.schema)) return false;
    }
  }
  return true;
}

std::optional<ObjectSingleChoice> object_branch_with_single_choice(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a || a->const_value || a->enum_values || a->array || a->string || a->number || !a->all_of.empty() ||
      a->not_schema || !types_absent_or_only(*a, SchemaType::Object) || !a->object) {
    return std::nullopt;
  }
  const ObjectSchema& o = *a->object;
  if (!o.pattern_properties.empty() || !o.dependent_required.empty() || o.property_names) return std::nullopt;
  if (a->any_of.empty() == a->one_of.empty()) return std::nullopt;
  SchemaAssertions sibling;
  sibling.types = a->types;
  sibling.object = o;
  const bool one_of = !a->one_of.empty();
  return ObjectSingleChoice{Schema::assertions(kNestedObjectChoiceSibling, std::move(sibling)), one_of,
                            one_of ? a->one_of : a->any_of};
}

}  // namespace quenlor::json_schema::combinators
