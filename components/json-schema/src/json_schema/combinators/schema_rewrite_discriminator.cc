// Object variants told apart by one string tag.
//
// A oneOf of objects that are alike except for one required property pinned
// to a single string ({kind: circle, ...} versus {kind: square, ...}) merges
// into one object whose tag takes the enum of all tags and whose other
// properties are shared. Nested objects that themselves differ only in a tag
// merge recursively; a merge holding more than one tag is refused, since the
// tags would then combine freely.
#include <algorithm>

#include "json_schema/combinators/schema_rewrite.h"

namespace quenlor::json_schema::combinators {

namespace {

Schema tag_schema(std::string location, const std::vector<std::string>& tags) {
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{SchemaType::String};
  std::vector<JsonValue> values;
  for (const std::string& tag : tags) values.push_back(JsonValue::string(tag));
  a.enum_values = std::move(values);
  return Schema::assertions(std::move(location), std::move(a));
}

bool all_shape_equivalent(const std::vector<const Schema*>& schemas) {
  return std::all_of(schemas.begin(), schemas.end(),
                     [&](const Schema* s) { return schemas_shape_equivalent(*s, *schemas[0]); });
}

// The tags every schema gives by `extract`, when they are pairwise different.
template <typename Extract>
std::optional<std::vector<std::string>> distinct_tags(const std::vector<const Schema*>& schemas, Extract extract) {
  std::vector<std::string> tags;
  for (const Schema* s : schemas) {
    auto tag = extract(*s);
    if (!tag) return std::nullopt;
    tags.push_back(std::move(*tag));
  }
  if (!singleton_string_literals_are_distinct(tags)) return std::nullopt;
  return tags;
}

std::vector<const Schema*> position(const std::vector<const ObjectSchema*>& objects, std::size_t k) {
  std::vector<const Schema*> out;
  for (const ObjectSchema* o : objects) out.push_back(&o->properties[k].schema);
  return out;
}

// Candidates whose metadata all match the first.
bool aligned(const std::vector<const ObjectSchema*>& objects) {
  if (objects.empty()) return false;
  return std::all_of(objects.begin(), objects.end(), [&](const ObjectSchema* o) {
    return is_singleton_string_discriminator_object_candidate(*o) &&
           singleton_string_discriminator_object_metadata_matches(*objects[0], *o);
  });
}

// The object keywords of a branch that is an object, or an allOf of objects
// with nothing beside it.
std::optional<ObjectSchema> choice_branch_object(const Schema& branch) {
  const SchemaAssertions* a = assertions_of(branch);
  if (!a) return std::nullopt;
  auto direct = [](const SchemaAssertions& x) {
    return !x.const_value && !x.enum_values && no_choice_or_all_of(x) && types_absent_or_only(x, SchemaType::Object) &&
           x.object.has_value();
  };
  if (direct(*a)) return *a->object;
  if (!a->clone_without_combinators().is_empty()) return std::nullopt;
  std::optional<Schema> merged = merge_all_of_object_like_schema(a->all_of);
  if (!merged) return std::nullopt;
  const SchemaAssertions* m = assertions_of(*merged);
  if (!m || !direct(*m)) return std::nullopt;
  return *m->object;
}

}  // namespace

bool is_singleton_string_discriminator_object_candidate(const ObjectSchema& o) {
  if (!o.pattern_properties.empty() || !o.dependent_required.empty() || o.property_names || o.min_properties != 0 ||
      o.max_properties) {
    return false;
  }
  return std::all_of(o.required.begin(), o.required.end(), [&](const std::string& name) {
    return std::any_of(o.properties.begin(), o.properties.end(), [&](const PropertySchema& p) { return p.name == name; });
  });
}

bool singleton_string_discriminator_object_metadata_matches(const ObjectSchema& a, const ObjectSchema& b) {
  const AdditionalProperties& x = a.additional_properties;
  const AdditionalProperties& y = b.additional_properties;
  if (x.tag != y.tag || (x.tag == AdditionalProperties::Tag::Schema && !schemas_shape_equivalent(**x.schema, **y.schema))) {
    return false;
  }
  if (a.required != b.required || a.dependent_required != b.dependent_required ||
      a.min_properties != b.min_properties || a.max_properties != b.max_properties) {
    return false;
  }
  if (!a.pattern_properties.empty() || !b.pattern_properties.empty() || a.property_names || b.property_names) {
    return false;
  }
  if (a.properties.size() != b.properties.size()) return false;
  for (std::size_t i = 0; i < a.properties.size(); ++i) {
    if (a.properties[i].name != b.properties[i].name) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> required_singleton_string_discriminator_property(
    const ObjectSchema& o) {
  if (!is_singleton_string_discriminator_object_candidate(o)) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  for (const PropertySchema& p : o.properties) {
    if (!o.required.contains(p.name)) continue;
    auto tag = extract_unconstrained_singleton_string_literal(p.schema);
    if (!tag) continue;
    if (found) return std::nullopt;
    found.emplace(p.name, std::move(*tag));
  }
  return found;
}

std::optional<ObjectSchema> singleton_string_discriminator_child_object(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a || a->const_value || a->enum_values || a->array || a->string || a->number || a->not_schema ||
      !a->any_of.empty() || !a->one_of.empty()) {
    return std::nullopt;
  }
  if (!a->all_of.empty()) {
    if (a->object) return std::nullopt;
    std::optional<ObjectSchema> merged = try_merge_all_of_objects(a->all_of);
    if (!merged || !is_singleton_string_discriminator_object_candidate(*merged)) return std::nullopt;
    return merged;
  }
  if (!types_absent_or_only(*a, SchemaType::Object) || !a->object ||
      !is_singleton_string_discriminator_object_candidate(*a->object)) {
    return std::nullopt;
  }
  return *a->object;
}

std::optional<std::pair<ObjectSchema, std::size_t>> merge_singleton_string_discriminator_objects(
    const std::vector<ObjectSchema>& objects, bool discriminator_allowed) {
  std::vector<const ObjectSchema*> views;
  for (const ObjectSchema& o : objects) views.push_back(&o);
  if (!aligned(views)) return std::nullopt;
  const ObjectSchema& first = objects[0];
  ObjectSchema out = first;
  out.properties.clear();
  std::size_t total = 0;
  for (std::size_t k = 0; k < first.properties.size(); ++k) {
    const PropertySchema& model = first.properties[k];
    const std::vector<const Schema*> schemas = position(views, k);
    const bool required = first.required.contains(model.name);
    std::size_t count = 0;
    Schema merged;
    if (all_shape_equivalent(schemas)) {
      merged = model.schema;
    } else if (auto tags = discriminator_allowed && required
                               ? distinct_tags(schemas, extract_singleton_string_literal)
                               : std::nullopt) {
      merged = tag_schema(model.schema.location, *tags);
      count = 1;
    } else {
      std::vector<ObjectSchema> children;
      for (const Schema* s : schemas) {
        auto child = singleton_string_discriminator_child_object(*s);
        if (!child) return std::nullopt;
        children.push_back(std::move(*child));
      }
      auto nested = merge_singleton_string_discriminator_objects(children, discriminator_allowed && required);
      if (!nested) return std::nullopt;
      SchemaAssertions a;
      a.types = std::vector<SchemaType>{SchemaType::Object};
      a.object = std::move(nested->first);
      merged = Schema::assertions(model.schema.location, std::move(a));
      count = nested->second;
    }
    total += count;
    if (total > 1) return std::nullopt;
    out.properties.push_back({model.name, std::move(merged)});
  }
  return std::make_pair(std::move(out), total);
}

std::optional<ObjectSchema> try_merge_required_singleton_property_one_of_objects(const std::vector<Schema>& branches) {
  std::vector<const ObjectSchema*> objects;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = plain_object_schema(branch);
    if (!a) return std::nullopt;
    objects.push_back(&*a->object);
  }
  if (!aligned(objects)) return std::nullopt;
  const ObjectSchema& first = *objects[0];
  std::optional<std::pair<std::size_t, std::vector<std::string>>> discriminator;
  for (std::size_t k = 0; k < first.properties.size(); ++k) {
    const std::vector<const Schema*> schemas = position(objects, k);
    if (first.required.contains(first.properties[k].name)) {
      if (auto tags = distinct_tags(schemas, extract_unconstrained_singleton_string_literal)) {
        if (discriminator) return std::nullopt;
        discriminator.emplace(k, std::move(*tags));
        continue;
      }
    }
    if (!all_shape_equivalent(schemas)) return std::nullopt;
  }
  if (!discriminator) return std::nullopt;
  ObjectSchema out = first;
  Schema& slot = out.properties[discriminator->first].schema;
  slot = tag_schema(slot.location, discriminator->second);
  return out;
}

bool object_choice_branches_have_singleton_discriminator(const std::vector<Schema>& branches) {
  if (branches.empty()) return false;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  for (const Schema& branch : branches) {
    std::optional<ObjectSchema> object = choice_branch_object(branch);
    if (!object) return false;
    auto found = required_singleton_string_discriminator_property(*object);
    if (!found || (name && *name != found->first)) return false;
    name = found->first;
    tags.push_back(std::move(found->second));
  }
  return singleton_string_literals_are_distinct(tags);
}

}  // namespace quenlor::json_schema::combinators
