// oneOf lowering. The grammar admits every value of at least one branch, as
// for an anyOf; what makes it a oneOf here is the refusal of reference
// branches beside primitive branches they might overlap, and the merges of
// tagged object branches into one object keyed by the tag, which is
// exclusive by construction.
#include "json_schema/combinators/combinators.h"
#include "json_schema/object/object.h"
#include "json_schema/object/object_variants.h"

namespace quenlor::json_schema {

using G = GrammarExpr;

namespace {

bool is_primitive(combinators::BranchFamily f) {
  using namespace combinators;
  return f == BranchFamily::Boolean || f == BranchFamily::String || f == BranchFamily::Number ||
         f == BranchFamily::Integer;
}

bool numeric(combinators::BranchFamily f) {
  using namespace combinators;
  return f == BranchFamily::Number || f == BranchFamily::Integer;
}

// A constant of the family: booleans, strings, any number, or integers held
// as integers.
bool value_in_family(const JsonValue& v, combinators::BranchFamily family) {
  using namespace combinators;
  const std::optional<BranchFamily> t = value_primitive_type(v);
  switch (family) {
    case BranchFamily::Boolean: return t == BranchFamily::Boolean;
    case BranchFamily::String: return t == BranchFamily::String;
    case BranchFamily::Number: return t == BranchFamily::Number || t == BranchFamily::Integer;
    case BranchFamily::Integer: return t == BranchFamily::Integer;
    default: return false;
  }
}

// A wrapper allOf [bare object, X] or [X, bare object] around X.
bool two_member_all_of_wrapper(const SchemaAssertions& a) {
  using namespace combinators;
  return !a.const_value && !a.enum_values && !a.object && !a.array && !a.string && !a.number && !a.not_schema &&
         a.any_of.empty() && a.one_of.empty() && types_absent_or_only(a, SchemaType::Object) && a.all_of.size() == 2;
}

}  // namespace

Lowerer::Rewrite<bool> Lowerer::schema_definitely_excludes_primitive_type(const Schema& schema,
                                                                          combinators::BranchFamily family,
                                                                          std::set<std::string>& visited) {
  using namespace combinators;
  if (schema.kind.is_any()) return false;
  if (schema.kind.is_nothing()) return true;
  Nesting nesting(combinator_query_depth_);
  if (combinator_query_depth_ > kMaxCombinatorNesting) return false;
  if (schema.kind.is_ref()) {
    const std::string& ref = schema.kind.ref();
    if (visited.contains(ref)) return false;
    visited.insert(ref);
    auto target = resolve_ref_target(ref);
    if (!target) return Unexpected(std::move(target).error());
    auto answer = schema_definitely_excludes_primitive_type(**target, family, visited);
    visited.erase(ref);
    return answer;
  }
  const SchemaAssertions& a = schema.kind.assertions();
  if (a.const_value) return !is_primitive(family) || !value_in_family(*a.const_value, family);
  if (a.enum_values) {
    if (std::none_of(a.enum_values->begin(), a.enum_values->end(),
                     [&](const JsonValue& v) { return value_in_family(v, family); })) {
      return true;
    }
  }
  if (!a.types) {
    for (const Schema& member : a.all_of) {
      auto excluded = schema_definitely_excludes_primitive_type(member, family, visited);
      if (!excluded || *excluded) return excluded;
    }
    const std::vector<Schema>& choice_members = a.any_of.empty() ? a.one_of : a.any_of;
    if (choice_members.empty()) return false;
    bool all = true;
    for (const Schema& member : choice_members) {
      auto excluded = schema_definitely_excludes_primitive_type(member, family, visited);
      if (!excluded) return excluded;
      all = all && *excluded;
    }
    return all;
  }
  auto names = [&](SchemaType t) { return has_type(a, t); };
  switch (family) {
    case BranchFamily::Integer:
    case BranchFamily::Number: return !names(SchemaType::Number) && !names(SchemaType::Integer);
    case BranchFamily::Boolean: return !names(SchemaType::Boolean);
    case BranchFamily::String: return !names(SchemaType::String);
    default: return true;
  }
}

LowerResult<G> Lowerer::lower_one_of(const Schema& schema, const SchemaAssertions& a) {
  using namespace combinators;
  const std::string& at = schema.location;
  // 1. Reference branches beside primitive branches must be provably
  // exclusive of them.
  const bool has_ref = std::any_of(a.one_of.begin(), a.one_of.end(), [](const Schema& m) { return m.kind.is_ref(); });
  if (a.one_of.size() >= 2 && has_ref) {
    std::vector<std::pair<BranchFamily, const Schema*>> codes;
    bool abandoned = false;
    for (const Schema& member : a.one_of) {
      if (member.kind.is_ref()) continue;
      const std::optional<BranchFamily> family = supported_inline_branch_family(member);
      if (!family) {
        abandoned = true;
        break;
      }
      if (is_primitive(*family)) codes.emplace_back(*family, &member);
    }
    if (!abandoned && !codes.empty()) {
      for (const Schema& member : a.one_of) {
        if (!member.kind.is_ref()) continue;
        auto target = resolve_ref_target(member.kind.ref());
        if (!target) return lifted(std::move(target));
        for (const auto& [family, _] : codes) {
          std::set<std::string> visited;
          auto excluded = schema_definitely_excludes_primitive_type(**target, family, visited);
          if (!excluded) return lifted(std::move(excluded));
          if (!*excluded) {
            return Unexpected(schema_error(SchemaImportError::at(
                member.location,
                "oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches")));
          }
        }
      }
      for (std::size_t p = 0; p < codes.size(); ++p) {
        for (std::size_t q = p + 1; q < codes.size(); ++q) {
          const BranchFamily x = codes[p].first;
          const BranchFamily y = codes[q].first;
          if (x == y || (numeric(x) && numeric(y))) {
            return Unexpected(schema_error(SchemaImportError::at(
                codes[q].second->location,
                "oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint")));
          }
        }
      }
    }
  }
  // 2. Branches with the node's keywords.
  const std::optional<Schema> siblings = sibling_assertion_schema(a);
  std::vector<Schema> branches;
  branches.reserve(a.one_of.size());
  for (const Schema& member : a.one_of) branches.push_back(branch_with_siblings(member, siblings));
  // 3-4. Tagged object branches merged into one object.
  {
    auto merged = try_merge_singleton_string_discriminator_one_of_objects(branches);
    if (!merged) return lifted(std::move(merged));
    if (*merged) return ObjectLowering(*this, at).lower_object_internal(**merged, {}, {});
    merged = try_merge_distributed_singleton_string_discriminator_one_of(branches);
    if (!merged) return lifted(std::move(merged));
    if (*merged) return ObjectLowering(*this, at).lower_object_internal(**merged, {}, {});
  }
  // 5. Branches that are each a shared base and a tagged object part.
  if (branches.size() >= 2) {
    std::vector<Schema> variants;
    std::optional<Schema> base;
    std::optional<std::string> tag_name;
    std::vector<std::string> tags;
    bool failed = false;
    for (const Schema& branch : branches) {
      const Schema* core = &branch;
      std::size_t refs = 0;
      for (;;) {
        if (core->kind.is_ref()) {
          if (++refs > 4) break;
          auto target = resolve_ref_target(core->kind.ref());
          if (!target) return lifted(std::move(target));
          core = *target;
          continue;
        }
        const SchemaAssertions* c = assertions_of(*core);
        if (!c || !two_member_all_of_wrapper(*c)) break;
        if (is_vacuous_object_schema(c->all_of[0])) {
          core = &c->all_of[1];
        } else if (is_vacuous_object_schema(c->all_of[1])) {
          core = &c->all_of[0];
        } else {
          break;
        }
      }
      const SchemaAssertions* c = assertions_of(*core);
      if (refs > 4 || !c || !two_member_all_of_wrapper(*c)) {
        failed = true;
        break;
      }
      auto p0 = object_like_distribution_schema(c->all_of[0]);
      if (!p0) return lifted(std::move(p0));
      auto p1 = object_like_distribution_schema(c->all_of[1]);
      if (!p1) return lifted(std::move(p1));
      if (!*p0 || !*p1) {
        failed = true;
        break;
      }
      const SchemaAssertions* p1_object = plain_object_schema(**p1);
      auto tag = p1_object ? required_singleton_string_discriminator_property(*p1_object->object) : std::nullopt;
      if (!tag) {
        failed = true;
        break;
      }
      if (!base) {
        base = **p0;
        tag_name = tag->first;
      } else if (!schemas_shape_equivalent(**p0, *base) || tag->first != *tag_name) {
        failed = true;
        break;
      }
      if (!merge_all_of_object_like_schema({**p0, **p1})) {
        failed = true;
        break;
      }
      tags.push_back(tag->second);
      variants.push_back(all_of_only(kBranchInternalOneOfVariant, {std::move(**p0), std::move(**p1)}));
    }
    if (!failed && singleton_string_literals_are_distinct(tags)) {
      auto open = ObjectVariantLowering(*this, at).try_lower_open_object_any_of_variants(variants);
      if (!open) return Unexpected(std::move(open).error());
      if (*open) return std::move(**open);
    }
  }
  // 6. The choice of the branches.
  return lower_branch_choice(branches);
}

Lowerer::Rewrite<std::optional<ObjectSchema>> Lowerer::try_merge_singleton_string_discriminator_one_of_objects(
    const std::vector<Schema>& branches) {
  using namespace combinators;
  using Out = std::optional<ObjectSchema>;
  if (branches.size() < 2) return Out();
  auto inlined = inline_all_of_refs(branches);
  if (!inlined) return Unexpected(std::move(inlined).error());
  std::vector<ObjectSchema> objects;
  for (const Schema& branch : *inlined) {
    const Schema* s = &branch;
    std::set<std::string> visited;
    while (s->kind.is_ref()) {
      if (!visited.insert(s->kind.ref()).second) return Out();
      auto target = resolve_ref_target(s->kind.ref());
      if (!target) return Unexpected(std::move(target).error());
      s = *target;
    }
    const SchemaAssertions* a = assertions_of(*s);
    if (!a || a->const_value || a->enum_values || a->array || a->string || a->number || a->not_schema ||
        !a->any_of.empty() || !a->one_of.empty() || !types_absent_or_only(*a, SchemaType::Object)) {
      return Out();
    }
    std::optional<ObjectSchema> object;
    if (!a->all_of.empty()) {
      if (a->object) return Out();
      object = try_merge_all_of_objects(a->all_of);
    } else {
      object = a->object;
    }
    if (!object || !is_singleton_string_discriminator_object_candidate(*object)) return Out();
    objects.push_back(std::move(*object));
  }
  auto merged = merge_singleton_string_discriminator_objects(objects, true);
  if (!merged || merged->second != 1) return Out();
  return Out(std::move(merged->first));
}

Lowerer::Rewrite<std::optional<ObjectSchema>> Lowerer::try_merge_distributed_singleton_string_discriminator_one_of(
    const std::vector<Schema>& variants) {
  using namespace combinators;
  std::vector<Schema> list;
  list.reserve(variants.size());
  for (const Schema& variant : variants) {
    const SchemaAssertions* v = assertions_of(variant);
    if (v && !v->all_of.empty() && !has_sibling_keywords(*v) && v->any_of.empty() && v->one_of.empty() &&
        !v->not_schema) {
      if (auto merged = merge_all_of_object_like_schema(v->all_of)) {
        list.push_back(std::move(*merged));
        continue;
      }
    }
    list.push_back(variant);
  }
  if (auto merged = try_merge_required_singleton_property_one_of_objects(list)) {
    return std::optional(std::move(*merged));
  }
  return try_merge_singleton_string_discriminator_one_of_objects(list);
}

}  // namespace quenlor::json_schema
