// Object lowering: the object keywords of one node, their property items and
// the choice of body builder.
#include "json_schema/object/object.h"

#include <algorithm>
#include <string>
#include <utility>

#include "json_schema/string/format.h"
#include "json_schema/object/key_colon.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::Quantifier;

Unexpected<LowerError> bare_error(std::string message) {
  return Unexpected(LowerError{SchemaImportError(std::move(message)), false});
}

Unexpected<LowerError> error_at(const std::string& location, const std::string& message) {
  return Unexpected(LowerError{SchemaImportError::at(location, message), false});
}

const char* const kNonStringValues[] = {"json_object", "json_array", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"};

G any_value_but(std::vector<G> first, std::string_view left_out) {
  for (const char* name : {"json_object", "json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) {
    if (name != left_out) first.push_back(r(name));
  }
  return choice(std::move(first));
}

// Whether a string schema somewhere in `schema` (its combinator branches
// included) bounds its length at 10000 or more.
bool schema_has_huge_bounded_string(const Schema& schema) {
  if (!schema.kind.is_assertions()) return false;
  const SchemaAssertions& a = schema.kind.assertions();
  if (a.string && a.string->max_length && *a.string->max_length >= 10000) return true;
  for (const auto* branches : {&a.any_of, &a.one_of, &a.all_of}) {
    for (const Schema& branch : *branches) {
      if (schema_has_huge_bounded_string(branch)) return true;
    }
  }
  return false;
}

}  // namespace

ObjectLowering::ObjectLowering(Lowerer& lowerer, const std::string& location)
    : lowerer_(lowerer), location_(location) {}

ObjectLoweringState& ObjectLowering::state() {
  if (!lowerer_.object_state) lowerer_.object_state = std::make_shared<ObjectLoweringState>();
  return *lowerer_.object_state;
}

// ---- Property items ----

std::pair<ObjectLowering::RefBranch, G> ObjectLowering::without_ref_branch(const G& expr, const std::string& name) {
  auto is_ref = [&](const G& e) {
    const auto* ref = e.as<G::Ref>();
    return ref && ref->name == name;
  };
  if (is_ref(expr)) return {RefBranch::Removed, G()};
  const auto* alternatives = expr.as<G::Choice>();
  if (!alternatives) return {RefBranch::Absent, expr};
  std::vector<G> rest;
  for (const G& item : alternatives->items) {
    if (!is_ref(item)) rest.push_back(item);
  }
  if (rest.size() == alternatives->items.size()) return {RefBranch::Absent, expr};
  if (rest.empty()) return {RefBranch::Removed, G()};
  return {RefBranch::Rest, choice(std::move(rest))};
}

std::optional<G> ObjectLowering::strip_leading_literal_byte(const G& expr, char byte) {
  auto strip = [&](const G& e) -> std::optional<G> {
    const auto* l = e.as<G::Literal>();
    if (!l || l->bytes.empty() || l->bytes[0] != byte) return std::nullopt;
    return l->bytes.size() == 1 ? G::epsilon() : lit(l->bytes.substr(1));
  };
  if (auto stripped = strip(expr)) return stripped;
  const auto* s = expr.as<G::Sequence>();
  if (!s || s->items.empty()) return std::nullopt;
  auto head = strip(s->items[0]);
  if (!head) return std::nullopt;
  std::vector<G> items;
  if (!head->is<G::Epsilon>()) items.push_back(std::move(*head));
  items.insert(items.end(), s->items.begin() + 1, s->items.end());
  return seq(std::move(items));
}

LowerResult<ObjectItem> ObjectLowering::lower_property_item(const PropertySchema& property,
                                                            const std::vector<PatternPropertySchema>& patterns,
                                                            bool required, bool at_least_one_member,
                                                            bool exclusive_member) {
  const std::string& name = property.name;
  ObjectItem item{name, G(), G(), required, at_least_one_member, exclusive_member};

  // A property a patternProperties entry also matches has to satisfy both.
  Schema effective = property.schema;
  for (const PatternPropertySchema& entry : patterns) {
    auto m = lowerer_.property_name_matches_pattern_cached(entry.pattern, name);
    if (!m) return error_at(location_, m.error());
    if (*m) effective = all_of_pair(std::move(effective), entry.schema);
  }

  const SchemaAssertions* a = effective.kind.is_assertions() ? &effective.kind.assertions() : nullptr;
  const bool plain = a && !a->const_value && !a->enum_values && a->any_of.empty() && a->one_of.empty() &&
                     a->all_of.empty() && !a->not_schema;

  // String values fuse with the key-colon terminal.
  if (plain) {
    std::optional<StringSchema> keywords;
    bool untyped = false;
    if (a->types) {
      const auto& types = *a->types;
      if (std::find(types.begin(), types.end(), SchemaType::String) != types.end()) {
        const StringSchema s = a->string.value_or(StringSchema{});
        const bool only_string = std::all_of(types.begin(), types.end(), [](SchemaType t) {
          return t == SchemaType::String;
        });
        if (only_string || s.pattern || (s.format && recognized_string_format_body_regex(*s.format))) {
          keywords = s;
        }
      }
    } else if (!a->object && !a->array && !a->number && a->string) {
      keywords = *a->string;
      untyped = true;
    }
    if (keywords) {
      const bool recognised =
          keywords->pattern || (keywords->format && recognized_string_format_body_regex(*keywords->format));
      auto first = lower_literal_key_colon_with_prefix_and_string_schema(lowerer_, "", name, *keywords);
      if (!first) return error_at(location_, first.error());
      G fused_next;
      if (recognised) {
        fused_next = seq({lowerer_.item_separator_expr(), *first});
      } else {
        auto next = lower_literal_key_colon_with_prefix_and_string_schema(lowerer_, ", ", name, *keywords);
        if (!next) return error_at(location_, next.error());
        fused_next = std::move(*next);
      }
      auto pair = [&](std::string_view prefix, G fused) -> LowerResult<G> {
        std::vector<G> alternatives{std::move(fused)};
        if (untyped) {
          std::vector<G> others;
          for (const char* other : kNonStringValues) others.push_back(r(other));
          alternatives.push_back(seq({lowerer_.lower_literal_key_colon_with_prefix(prefix, name), choice(std::move(others))}));
        } else {
          for (SchemaType type : *a->types) {
            if (type == SchemaType::String) continue;
            if (type == SchemaType::Null) {
              alternatives.push_back(lower_literal_key_colon_with_prefix_and_literal_value(lowerer_, prefix, name, "null"));
              continue;
            }
            auto value = lowerer_.lower_for_type(effective, type, *a);
            if (!value) return value;
            alternatives.push_back(seq({lowerer_.lower_literal_key_colon_with_prefix(prefix, name), std::move(*value)}));
          }
        }
        return choice(std::move(alternatives));
      };
      auto first_pair = pair("", std::move(*first));
      if (!first_pair) return Unexpected(std::move(first_pair).error());
      auto next_pair = pair(", ", std::move(fused_next));
      if (!next_pair) return Unexpected(std::move(next_pair).error());
      item.first_pair = std::move(*first_pair);
      item.next_pair = std::move(*next_pair);
      return item;
    }
  }

  // The general path: the value, then its first token fused where it can be.
  G value;
  const bool untyped_family = plain && !a->types && !a->object && !a->array;
  if (untyped_family && a->string && !a->number) {
    auto s = lowerer_.lower_string(*a->string);
    if (!s) return error_at(effective.location, s.error());
    value = any_value_but({std::move(*s)}, "JSON_STRING");
  } else if (untyped_family && a->number && !a->string) {
    auto n = lowerer_.lower_number(*a->number);
    if (!n) return Unexpected(std::move(n).error());
    value = any_value_but({std::move(*n)}, "JSON_NUMBER");
  } else {
    auto lowered = lowerer_.lower_schema(effective);
    if (!lowered) return Unexpected(std::move(lowered).error());
    value = std::move(*lowered);
  }

  auto fused_choice = [](std::vector<G> alternatives) {
    if (alternatives.size() == 1) return std::move(alternatives[0]);
    return G::sequence({choice(std::move(alternatives)), G::epsilon()});
  };
  auto null_pair = [&](std::string_view prefix) {
    return lower_literal_key_colon_with_prefix_and_literal_value(lowerer_, prefix, name, "null");
  };
  auto build = [&](std::string_view prefix) -> G {
    G kc = lowerer_.lower_literal_key_colon_with_prefix(prefix, name);
    auto [string_kind, after_string] = without_ref_branch(value, "JSON_STRING");
    if (string_kind != RefBranch::Absent) {
      std::vector<G> alternatives{lower_literal_key_colon_with_prefix_and_json_string(lowerer_, prefix, name)};
      if (string_kind == RefBranch::Rest) {
        auto [null_kind, after_null] = without_ref_branch(after_string, "JSON_NULL");
        if (null_kind != RefBranch::Absent) alternatives.push_back(null_pair(prefix));
        if (null_kind != RefBranch::Removed) alternatives.push_back(seq({kc, std::move(after_null)}));
      }
      return fused_choice(std::move(alternatives));
    }
    auto [null_kind, after_null] = without_ref_branch(value, "JSON_NULL");
    if (null_kind != RefBranch::Absent) {
      std::vector<G> alternatives{null_pair(prefix)};
      if (null_kind == RefBranch::Rest) alternatives.push_back(seq({kc, std::move(after_null)}));
      return fused_choice(std::move(alternatives));
    }
    for (char bracket : {'[', '{'}) {
      if (auto stripped = strip_leading_literal_byte(value, bracket)) {
        return G::sequence(
            {lower_literal_key_colon_with_prefix_and_suffix(lowerer_, prefix, name, bracket), std::move(*stripped)});
      }
    }
    return G::sequence({std::move(kc), value});
  };
  item.first_pair = build("");
  item.next_pair = build(", ");
  return item;
}

// ---- Object lowering ----

LowerResult<G> ObjectLowering::object_additional_key_colon(const std::set<std::string>& fixed_names,
                                                           const std::vector<std::string>& patterns,
                                                           const std::optional<std::string>& name_pattern) {
  if (!name_pattern) {
    auto key = lower_additional_key_colon(lowerer_, fixed_names, patterns);
    if (!key) return error_at(location_, key.error());
    return std::move(*key);
  }
  // The pattern's terminal leaves out the keys other objects of the document
  // list; its appearance adds them back.
  auto key = lower_pattern_key_colon_appearance(lowerer_, *name_pattern, fixed_names);
  if (!key) return error_at(location_, key.error());
  if (fixed_names.empty()) return std::move(*key);
  std::vector<G> declared;
  for (const std::string& name : fixed_names) declared.push_back(lowerer_.lower_literal_key_colon_with_prefix("", name));
  return G::subtract(std::move(*key), choice(std::move(declared)));
}

GrammarExpr ObjectLowering::dynamic_pair_list_body(const G& pair, std::uint64_t min,
                                                   std::optional<std::uint64_t> max) const {
  const G next = seq({lowerer_.item_separator_expr(), pair});
  const std::uint64_t lo = min > 0 ? min - 1 : 0;
  G body;
  if (max) {
    if (*max == 0) return G::epsilon();
    body = seq({pair, G::repeat(next, Quantifier::range(lo, *max - 1))});
  } else {
    std::vector<G> items{pair};
    for (std::uint64_t i = 0; i < lo; ++i) items.push_back(next);
    items.push_back(G::repeat(next, Quantifier::zero_or_more()));
    body = seq(std::move(items));
  }
  return min > 0 ? body : G::choice({G::epsilon(), std::move(body)});
}

LowerResult<std::optional<ObjectSchema>> ObjectLowering::object_with_required_synthetic_properties(
    const ObjectSchema& input) {
  std::optional<ObjectSchema> synthesized;
  std::vector<std::string> names = input.required_order;
  for (const std::string& name : input.required) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  auto declared = [&](const ObjectSchema& o, const std::string& name) {
    return std::any_of(o.properties.begin(), o.properties.end(),
                       [&](const PropertySchema& p) { return p.name == name; });
  };
  for (const std::string& name : names) {
    const ObjectSchema& current = synthesized ? *synthesized : input;
    if (declared(current, name)) continue;
    if (!synthesized) synthesized = input;
    std::optional<Schema> schema;
    for (const PatternPropertySchema& entry : input.pattern_properties) {
      auto m = lowerer_.property_name_matches_pattern_cached(entry.pattern, name);
      if (!m) return error_at(location_, m.error());
      if (*m) schema = schema ? all_of_pair(std::move(*schema), entry.schema) : entry.schema;
    }
    if (!schema) {
      switch (input.additional_properties.tag) {
        case AdditionalProperties::Tag::Allowed: schema = Schema::any("<required:" + name + ">"); break;
        case AdditionalProperties::Tag::Forbidden:
          schema = Schema::nothing("<required:" + name + ":unsatisfiable>");
          break;
        case AdditionalProperties::Tag::Schema: schema = **input.additional_properties.schema; break;
      }
    }
    synthesized->properties.push_back({name, std::move(*schema)});
  }
  return synthesized;
}

// What the steps of one object's lowering share: the keywords read once
// and the counts and groups they imply.
struct ObjectLowering::ObjectShape {
  const ObjectSchema& object;
  const std::optional<std::set<std::string>>& at_least_one_names;
  const std::optional<std::pair<std::set<std::string>, bool>>& exclusive_group;
  bool closed = false, open_any = false, has_patterns = false, grouped = false;
  std::optional<std::string> name_pattern;
  std::size_t declared = 0, required_count = 0;
  bool no_room = false, at_most_one_optional = false, at_least_one_optional = false, no_additional = false;
  std::set<std::string> fixed_names;
};

// The property-name pattern: only an inline or local-ref string schema with
// a pattern alone.
LowerResult<std::optional<std::string>> ObjectLowering::property_name_pattern(const ObjectSchema& object) {
  if (!object.pattern_properties.empty() || !object.property_names) return std::optional<std::string>();
  const Schema* names = &*object.property_names;
  if (names->kind.is_ref()) {
    auto target = lowerer_.resolve_ref_target(names->kind.ref());
    if (!target) return Unexpected(LowerError{std::move(target).error(), false});
    names = *target;
  }
  const SchemaAssertions* a = names->kind.is_assertions() ? &names->kind.assertions() : nullptr;
  const bool ok =
      a && !a->const_value && !a->enum_values && !a->object && !a->array && !a->number && a->any_of.empty() &&
      a->one_of.empty() && a->all_of.empty() && !a->not_schema &&
      (!a->types ||
       std::all_of(a->types->begin(), a->types->end(), [](SchemaType t) { return t == SchemaType::String; })) &&
      a->string && a->string->pattern && a->string->min_length == 0 && !a->string->max_length && !a->string->format;
  if (!ok) return error_at(names->location, "propertyNames is only supported for inline/local-ref string pattern schemas");
  return std::optional<std::string>(*a->string->pattern);
}

// The declared names (when keys are not fixed by the items alone), each
// allowed by the name pattern.
LowerResult<std::set<std::string>> ObjectLowering::checked_fixed_names(const ObjectShape& s) {
  std::set<std::string> fixed_names;
  if (s.name_pattern || s.has_patterns || !s.closed) {
    for (const PropertySchema& p : s.object.properties) fixed_names.insert(p.name);
  }
  if (!s.name_pattern) return fixed_names;
  for (const std::string& name : fixed_names) {
    auto m = lowerer_.property_name_matches_pattern_cached(*s.name_pattern, name);
    if (!m) return error_at(location_, m.error());
    if (!*m) {
      return bare_error("propertyNames pattern " + debug_quote(*s.name_pattern) + " does not allow fixed property " +
                        debug_quote(name));
    }
  }
  return fixed_names;
}

// Property items in declared order.
LowerResult<std::vector<ObjectItem>> ObjectLowering::property_items(const ObjectShape& s) {
  std::vector<ObjectItem> items;
  for (const PropertySchema& p : s.object.properties) {
    const bool required = s.object.required.contains(p.name);
    if (s.no_room && !required) continue;
    const bool alo = (s.at_least_one_names && s.at_least_one_names->contains(p.name)) ||
                     (s.at_least_one_optional && !required);
    const bool excl = (s.exclusive_group && s.exclusive_group->first.contains(p.name)) ||
                      (s.at_most_one_optional && !required);
    auto item = lower_property_item(p, s.object.pattern_properties, required, alo, excl);
    if (!item) return Unexpected(std::move(item).error());
    items.push_back(std::move(*item));
  }
  return items;
}

// Declared properties and at most an additional pair.
LowerResult<GrammarExpr> ObjectLowering::lower_declared_object(const ObjectShape& s,
                                                               const std::vector<ObjectItem>& items) {
  const ObjectSchema& object = s.object;
  std::optional<G> additional;
  if (!s.closed && (!s.open_any || !s.no_additional)) {
    auto key = object_additional_key_colon(s.fixed_names, {}, s.name_pattern);
    if (!key) return key;
    G value = r("json_value");
    if (!s.open_any) {
      auto lowered = lowerer_.lower_value_schema(**object.additional_properties.schema);
      if (!lowered) return lowered;
      value = std::move(*lowered);
    }
    additional = seq({std::move(*key), std::move(value)});
  }
  if (!object.dependent_required.empty()) {
    if (s.grouped || s.at_least_one_optional || s.at_most_one_optional || s.no_room) {
      return bare_error("property dependencies are not supported with grouped object constraints");
    }
    if (s.closed) return lower_fixed_object_body_exprnfa_with_property_dependencies(items, object.dependent_required);
    return bare_error("property dependencies are only supported for fixed-property objects");
  }
  if (!s.grouped && object.required.empty() && additional && !s.open_any && s.declared >= 16) {
    return lower_large_optional_open_object_fused_prefix_chain(items, *additional);
  }
  if (!s.grouped && s.closed &&
      std::any_of(object.properties.begin(), object.properties.end(),
                  [](const PropertySchema& p) { return schema_has_huge_bounded_string(p.schema); })) {
    return lower_large_closed_object_prefix_chain(items);
  }
  return lower_fixed_object_body_exprnfa(items, additional, s.at_least_one_names || s.at_least_one_optional,
                                         s.exclusive_group && s.exclusive_group->second);
}

// The pairs of undeclared keys: one per pattern property (their patterns
// listed in `patterns`), then the additional pair if any.
LowerResult<std::vector<GrammarExpr>> ObjectLowering::dynamic_pairs(const ObjectShape& s,
                                                                    std::vector<std::string>& patterns) {
  const ObjectSchema& object = s.object;
  std::vector<G> pairs;
  for (const PatternPropertySchema& entry : object.pattern_properties) {
    auto key = lower_pattern_key_colon_appearance(lowerer_, entry.pattern, s.fixed_names);
    if (!key) return error_at(location_, key.error());
    auto value = lowerer_.lower_value_schema(entry.schema);
    if (!value) return Unexpected(std::move(value).error());
    pairs.push_back(seq({std::move(*key), std::move(*value)}));
    patterns.push_back(entry.pattern);
  }
  std::optional<G> additional_value;
  if (object.additional_properties.tag == AdditionalProperties::Tag::Schema && !s.no_room) {
    auto lowered = lowerer_.lower_value_schema(**object.additional_properties.schema);
    if (!lowered) return Unexpected(std::move(lowered).error());
    additional_value = std::move(*lowered);
  } else if (s.open_any && !s.no_additional) {
    additional_value = r("json_value");
  }
  if (additional_value) {
    G key;
    if (s.fixed_names.empty() && patterns.empty() && !s.name_pattern &&
        json_string_compat_mode() == JsonStringCompatMode::Llguidance) {
      key = seq({r("JSON_KEY_STRING"), r("JSON_KEY_SEPARATOR")});
    } else {
      auto k = object_additional_key_colon(s.fixed_names, patterns, s.name_pattern);
      if (!k) return Unexpected(std::move(k).error());
      key = std::move(*k);
    }
    pairs.push_back(seq({std::move(key), std::move(*additional_value)}));
  }
  return pairs;
}

// Pattern properties, or no declared property.
LowerResult<GrammarExpr> ObjectLowering::lower_dynamic_object(const ObjectShape& s,
                                                              const std::vector<ObjectItem>& items) {
  const ObjectSchema& object = s.object;
  if (s.grouped) {
    return bare_error("grouped anyOf object factoring requires fixed object properties without patternProperties");
  }
  if (s.declared == 0 && object.required.empty() && s.has_patterns && s.closed) {
    auto pattern_map = try_lower_pattern_map_pair_list_object(object);
    if (!pattern_map) return Unexpected(std::move(pattern_map).error());
    if (*pattern_map) return std::move(**pattern_map);
  }
  std::vector<std::string> patterns;
  auto pairs = dynamic_pairs(s, patterns);
  if (!pairs) return Unexpected(std::move(pairs).error());
  const std::vector<G>& dynamic = *pairs;

  const std::size_t count = dynamic.size();
  std::optional<G> dyn;
  if (count > 0) dyn = choice(dynamic);
  if (count > 0 && !items.empty()) {
    if (!object.required.empty() || s.closed || s.declared < 16) {
      std::size_t leading = 0;
      while (leading < items.size() && items[leading].required) ++leading;
      const bool leading_run = leading > 0 && std::none_of(items.begin() + leading, items.end(),
                                                           [](const ObjectItem& i) { return i.required; });
      if (leading_run && !s.closed && (items.size() - leading) + count > 15) {
        return lower_required_prefix_large_optional_open_object_fused_prefix_chain(items, leading, *dyn);
      }
      if (!(!object.required.empty() || s.declared < 64 || !s.closed)) {
        std::vector<G> pattern_pairs(dynamic.begin(), dynamic.begin() + patterns.size());
        return lower_large_closed_pattern_object_key_trie(items, pattern_pairs);
      }
    } else {
      return lower_large_optional_open_object_fused_prefix_chain(items, *dyn);
    }
  }
  if (count > 0 && items.empty()) {
    return seq({lit("{"), dynamic_pair_list_body(*dyn, object.min_properties, object.max_properties), lit("}")});
  }

  // The ordered sequence.
  std::vector<grammar::SeparatedItem> members;
  for (const ObjectItem& item : items) {
    members.push_back({item.first_pair, item.required ? std::nullopt : std::optional(Quantifier::optional())});
  }
  if (dyn) members.push_back({*dyn, Quantifier::zero_or_more()});
  G body = members.empty() ? G::epsilon()
                           : G::separated_sequence(std::move(members), lowerer_.item_separator_expr(), true);
  return seq({lit("{"), std::move(body), lit("}")});
}

LowerResult<G> ObjectLowering::lower_object_internal(
    const ObjectSchema& input, const std::optional<std::set<std::string>>& at_least_one_names,
    const std::optional<std::pair<std::set<std::string>, bool>>& exclusive_group) {
  // 1. Every required name becomes a declared property.
  auto synthesized = object_with_required_synthetic_properties(input);
  if (!synthesized) return Unexpected(std::move(synthesized).error());
  const ObjectSchema& object = *synthesized ? **synthesized : input;
  ObjectShape s{object, at_least_one_names, exclusive_group};
  s.closed = object.additional_properties.tag == AdditionalProperties::Tag::Forbidden;
  s.open_any = object.additional_properties.tag == AdditionalProperties::Tag::Allowed;
  s.has_patterns = !object.pattern_properties.empty();

  // 2. The property-name pattern.
  auto name_pattern = property_name_pattern(object);
  if (!name_pattern) return Unexpected(std::move(name_pattern).error());
  s.name_pattern = std::move(*name_pattern);

  s.grouped = at_least_one_names || exclusive_group;
  s.declared = object.properties.size();
  s.required_count = object.required.size();

  // 3. Nothing said: any object.
  if (!s.grouped && s.declared == 0 && object.required.empty() && object.min_properties == 0 &&
      !object.max_properties && !s.has_patterns && s.open_any && !s.name_pattern) {
    return r("json_object");
  }
  // 4. Counts that contradict each other.
  if (object.max_properties &&
      (*object.max_properties < object.min_properties || *object.max_properties < s.required_count)) {
    return G::choice({});
  }
  // 5. Counts a fixed object can enforce.
  const bool counted = !s.grouped && s.closed && !s.has_patterns;
  s.no_room = !s.grouped && object.max_properties && *object.max_properties == s.required_count;
  s.at_most_one_optional = counted && object.max_properties && *object.max_properties < s.declared &&
                           *object.max_properties == s.required_count + 1;
  s.at_least_one_optional = counted && s.declared > s.required_count &&
                            object.min_properties == s.required_count + 1;
  s.no_additional = s.no_room || (lowerer_.config().compat_mode == JsonStringCompatMode::Llguidance &&
                                  s.required_count > s.declared && s.open_any);

  // 6, 7. The declared names, each allowed by the name pattern.
  auto fixed_names = checked_fixed_names(s);
  if (!fixed_names) return Unexpected(std::move(fixed_names).error());
  s.fixed_names = std::move(*fixed_names);

  // 8. Property items in declared order.
  auto items = property_items(s);
  if (!items) return Unexpected(std::move(items).error());

  // 9. Declared properties and at most an additional pair.
  if (!s.has_patterns && s.declared > 0) return lower_declared_object(s, *items);
  // 10, 11. Pattern properties, or no declared property; the ordered sequence.
  return lower_dynamic_object(s, *items);
}

}  // namespace quenlor::json_schema
