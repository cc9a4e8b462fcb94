// Object-variant queries and structural equality. The schema walks keep
// their own stacks: schemas nest as deep as the document does.
#include "json_schema/object/object_variant.h"

#include <algorithm>

#include "json_schema/load/json.h"
#include "json_schema/lower/lower.h"
#include "json_schema/combinators/schema_rewrite.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = grammar::GrammarExpr;

template <typename Item>
std::vector<std::string> next_keys(const std::vector<Item>& items, std::size_t i) {
  QUENLOR_INVARIANT(i <= items.size(), "object variant item index beyond its items");
  std::vector<std::string> out;
  for (std::size_t j = i; j < items.size(); ++j) {
    out.push_back(items[j].key);
    if (items[j].required) break;
  }
  return out;
}

// The loader gives a typed node its keyword group with nothing but defaults;
// such a group says nothing.
bool says_nothing_but_strings(const SchemaAssertions& a) {
  return !a.const_value && !says_something(a.object) && !says_something(a.array) && !says_something(a.number) &&
         !a.not_schema && a.any_of.empty() && a.one_of.empty() && a.all_of.empty();
}

using Pairs = std::vector<std::pair<const Schema*, const Schema*>>;

// Compares what the two nodes say themselves and queues their children.
bool shallow_equal(const Schema& x, const Schema& y, Pairs& work) {
  if (x.kind.tag() != y.kind.tag()) return false;
  if (x.kind.is_ref()) return x.kind.ref() == y.kind.ref();
  if (!x.kind.is_assertions()) return true;
  const SchemaAssertions& a = x.kind.assertions();
  const SchemaAssertions& b = y.kind.assertions();
  if (a.types != b.types || a.const_value != b.const_value || a.enum_values != b.enum_values) return false;
  if (a.object.has_value() != b.object.has_value()) return false;
  if (a.object) {
    const ObjectSchema& o = *a.object;
    const ObjectSchema& p = *b.object;
    if (o.required != p.required || o.dependent_required != p.dependent_required ||
        o.min_properties != p.min_properties || o.max_properties != p.max_properties ||
        o.properties.size() != p.properties.size() || o.pattern_properties.size() != p.pattern_properties.size() ||
        o.property_names.has_value() != p.property_names.has_value() ||
        o.additional_properties.tag != p.additional_properties.tag ||
        o.additional_properties.schema.has_value() != p.additional_properties.schema.has_value()) {
      return false;
    }
    for (std::size_t i = 0; i < o.properties.size(); ++i) {
      if (o.properties[i].name != p.properties[i].name) return false;
      work.emplace_back(&o.properties[i].schema, &p.properties[i].schema);
    }
    for (std::size_t i = 0; i < o.pattern_properties.size(); ++i) {
      if (o.pattern_properties[i].pattern != p.pattern_properties[i].pattern) return false;
      work.emplace_back(&o.pattern_properties[i].schema, &p.pattern_properties[i].schema);
    }
    if (o.property_names) work.emplace_back(&*o.property_names, &*p.property_names);
    if (o.additional_properties.schema) {
      work.emplace_back(&**o.additional_properties.schema, &**p.additional_properties.schema);
    }
  }
  if (a.array.has_value() != b.array.has_value()) return false;
  if (a.array) {
    if (a.array->prefix_items.size() != b.array->prefix_items.size() || a.array->min_items != b.array->min_items ||
        a.array->max_items != b.array->max_items) {
      return false;
    }
    work.emplace_back(&*a.array->items, &*b.array->items);
    for (std::size_t i = 0; i < a.array->prefix_items.size(); ++i) {
      work.emplace_back(&a.array->prefix_items[i], &b.array->prefix_items[i]);
    }
  }
  if (a.string != b.string || a.number != b.number) return false;
  for (auto list : {&SchemaAssertions::any_of, &SchemaAssertions::one_of, &SchemaAssertions::all_of}) {
    if ((a.*list).size() != (b.*list).size()) return false;
    for (std::size_t i = 0; i < (a.*list).size(); ++i) work.emplace_back(&(a.*list)[i], &(b.*list)[i]);
  }
  if (a.not_schema.has_value() != b.not_schema.has_value()) return false;
  if (a.not_schema) work.emplace_back(&*a.not_schema, &*b.not_schema);
  return true;
}

// Whether two items give their key the same value.
bool same_value(const AnyOfFixedObjectItem& a, const AnyOfFixedObjectItem& b) {
  if (!a.value_identity || !b.value_identity) return schemas_structurally_equal(a.value, b.value);
  return *a.value_identity == *b.value_identity;
}

const AnyOfFixedObjectItem* first_item_with_key(const AnyOfFixedObjectVariant& v, std::string_view key) {
  for (const AnyOfFixedObjectItem& item : v.items) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> AnyOfFixedObjectVariant::legal_next_keys(std::size_t i) const { return next_keys(items, i); }
std::vector<std::string> AnyOfObjectVariant::legal_next_keys(std::size_t i) const { return next_keys(items, i); }

bool AnyOfObjectVariant::close_allowed(std::size_t i) const {
  for (std::size_t j = i; j < items.size(); ++j) {
    if (items[j].required) return false;
  }
  return true;
}

bool schemas_structurally_equal(const Schema& a, const Schema& b) {
  Pairs work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    // Children are queued in reverse order of their fields; the answer does
    // not depend on the order they are compared in.
    if (!shallow_equal(*x, *y, work)) return false;
  }
  return true;
}

Schema pattern_schema_for_property(const Schema& property, const Schema& pattern) {
  const SchemaAssertions* p = combinators::assertions_of(property);
  const SchemaAssertions* s = combinators::assertions_of(pattern);
  const bool numeric_property = p && p->types && p->types->size() == 1 &&
                                (p->types->front() == SchemaType::Number || p->types->front() == SchemaType::Integer);
  const bool bare_number = s && !s->types && s->number && !s->const_value && !s->enum_values && !s->object &&
                           !s->array && !s->string && s->any_of.empty() && s->one_of.empty() && s->all_of.empty();
  if (!numeric_property || !bare_number) return pattern;
  SchemaAssertions typed = *s;
  typed.types = std::vector<SchemaType>{p->types->front()};
  return Schema::assertions(pattern.location, std::move(typed));
}

std::optional<std::string> singleton_string_enum_value(const Schema& schema) {
  const SchemaAssertions* a = combinators::assertions_of(schema);
  if (!a || !a->enum_values || a->enum_values->size() != 1 || !a->enum_values->front().is_string()) {
    return std::nullopt;
  }
  return a->enum_values->front().as_string();
}

std::optional<std::string> plain_singleton_string_enum_value(const Schema& schema) {
  std::optional<std::string> value = singleton_string_enum_value(schema);
  if (!value) return std::nullopt;
  const SchemaAssertions& a = schema.kind.assertions();
  if (!says_nothing_but_strings(a)) return std::nullopt;
  if (a.string && (a.string->max_length || a.string->min_length != 0 || a.string->pattern || a.string->format)) {
    return std::nullopt;
  }
  if (!a.types || a.types->empty()) return std::nullopt;
  for (SchemaType t : *a.types) {
    if (t != SchemaType::String) return std::nullopt;
  }
  return value;
}

std::optional<std::string> exact_property_value_identity(const Schema& schema) {
  if (schema.kind.is_ref()) return "ref:" + schema.kind.ref();
  std::optional<std::string> value = singleton_string_enum_value(schema);
  if (!value) return std::nullopt;
  const SchemaAssertions& a = schema.kind.assertions();
  if (!says_nothing_but_strings(a) || says_something(a.string)) return std::nullopt;
  if (a.types) {
    for (SchemaType t : *a.types) {
      if (t != SchemaType::String) return std::nullopt;
    }
  }
  return "string:" + to_json_text(JsonValue::string(*value));
}

grammar::fa::StateId merged_closed_any_of_state_id(grammar::ExprNfaBuilder& builder,
                                                   std::map<AnyOfFixedObjectMergedState, grammar::fa::StateId>& ids,
                                                   std::deque<AnyOfFixedObjectMergedState>& queue,
                                                   const AnyOfFixedObjectMergedState& state) {
  if (auto it = ids.find(state); it != ids.end()) return it->second;
  const grammar::fa::StateId id = builder.add_state();
  ids.emplace(state, id);
  queue.push_back(state);
  return id;
}

std::optional<std::pair<G, std::vector<AnyOfFixedObjectCursor>>> shared_closed_any_of_key_transition(
    const std::vector<AnyOfFixedObjectVariant>& variants, const std::vector<AnyOfFixedObjectCursor>& cursors,
    std::string_view key) {
  if (cursors.size() < 2) return std::nullopt;
  const AnyOfFixedObjectItem* reference = nullptr;
  std::vector<AnyOfFixedObjectCursor> advanced;
  for (const AnyOfFixedObjectCursor& cursor : cursors) {
    QUENLOR_INVARIANT(cursor.variant < variants.size(), "object variant cursor beyond the variants");
    const AnyOfFixedObjectVariant& variant = variants[cursor.variant];
    std::optional<std::size_t> found;
    for (std::size_t j = cursor.next; j < variant.items.size(); ++j) {
      if (variant.items[j].key == key) {
        found = j;
        break;
      }
      if (variant.items[j].required) return std::nullopt;
    }
    if (!found) return std::nullopt;
    const AnyOfFixedObjectItem* item = first_item_with_key(variant, key);
    if (!reference) {
      reference = item;
    } else if (!same_value(*reference, *item)) {
      return std::nullopt;
    }
    advanced.push_back({cursor.variant, static_cast<std::uint16_t>(*found + 1)});
  }
  return std::make_pair(reference->expr, std::move(advanced));
}

bool all_of_has_explicit_object_only_type(const std::vector<Schema>& schemas) {
  std::vector<const Schema*> work;
  for (const Schema& s : schemas) work.push_back(&s);
  while (!work.empty()) {
    const SchemaAssertions* a = combinators::assertions_of(*work.back());
    work.pop_back();
    if (!a) continue;
    if (a->types && std::all_of(a->types->begin(), a->types->end(),
                                [](SchemaType t) { return t == SchemaType::Object; })) {
      return true;
    }
    for (const Schema& s : a->all_of) work.push_back(&s);
  }
  return false;
}

bool closed_any_of_variants_have_shareable_property(const std::vector<AnyOfFixedObjectVariant>& variants) {
  if (variants.empty() || variants.front().items.empty()) return false;
  if (variants.size() == 1) return true;
  for (const AnyOfFixedObjectItem& item : variants.front().items) {
    const AnyOfFixedObjectItem* reference = first_item_with_key(variants.front(), item.key);
    bool everywhere = true;
    for (std::size_t v = 1; v < variants.size() && everywhere; ++v) {
      const AnyOfFixedObjectItem* other = first_item_with_key(variants[v], item.key);
      everywhere = other && same_value(*reference, *other);
    }
    if (everywhere) return true;
  }
  return false;
}

bool expr_contains_ref(const G& expr, std::string_view name) {
  std::vector<const G*> work{&expr};
  while (!work.empty()) {
    const G* e = work.back();
    work.pop_back();
    if (const auto* ref = e->as<G::Ref>()) {
      if (ref->name == name) return true;
    } else if (const auto* rep = e->as<G::Repeat>()) {
      work.push_back(&*rep->expr);
    } else if (const auto* group = e->as<G::Group>()) {
      work.push_back(&*group->expr);
    } else if (const auto* s = e->as<G::Sequence>()) {
      for (const G& item : s->items) work.push_back(&item);
    } else if (const auto* c = e->as<G::Choice>()) {
      for (const G& item : c->items) work.push_back(&item);
    }
  }
  return false;
}

}  // namespace quenlor::json_schema
