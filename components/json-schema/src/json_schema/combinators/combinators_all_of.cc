// allOf lowering: the branches (and the node's other keywords as one more
// branch) are brought into a canonical list, then merged into one string,
// object or array schema, or distributed over an object choice; only when
// none of that applies are the lowered branches intersected as grammars,
// and when they are not all terminal-safe their choice stands in, which
// admits more than the schema.
#include "json_schema/combinators/combinators.h"
#include "json_schema/object/object.h"
#include "json_schema/object/object_variants.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::json_schema {

using G = GrammarExpr;

namespace {

// The object branch of the merges: object keywords beside no const, enum
// or combinator and an object-only or absent type list.
bool all_of_object_branch(const SchemaAssertions& a) {
  using namespace combinators;
  return !a.const_value && !a.enum_values && no_choice_or_all_of(a) && types_absent_or_only(a, SchemaType::Object) &&
         a.object;
}

std::vector<SchemaType> ascending(const std::set<SchemaType>& types) { return {types.begin(), types.end()}; }

// Narrows the node's type list to `types` (or sets it) and drops the
// keyword families that fall out.
void restrict_types(SchemaAssertions& a, const std::set<SchemaType>& types) {
  using namespace combinators;
  if (!a.types) {
    a.types = ascending(types);
  } else {
    std::erase_if(*a.types, [&](SchemaType t) { return !types.contains(t); });
  }
  prune_assertion_families_to_types(a);
}

}  // namespace

LowerResult<G> Lowerer::lower_all_of(const Schema& schema, const SchemaAssertions& a) {
  using namespace combinators;
  const std::string& at = schema.location;
  // 1. Finite string union of an allOf-only node.
  if (!has_sibling_keywords(a) && a.any_of.empty() && a.one_of.empty() && !a.not_schema) {
    if (auto merged = merge_finite_string_union_with_exact_pattern(a.all_of)) return lower_schema(*merged);
  }
  std::optional<Schema> siblings = all_of_sibling_branch(a, kAllOfSiblings);
  // 2. One reference and at most bare object keywords beside it: the
  // target's shared rule.
  if (a.all_of.size() == 1 && a.all_of[0].kind.is_ref() && a.any_of.empty() && a.one_of.empty()) {
    const std::string& ref = a.all_of[0].kind.ref();
    auto target = resolve_ref_target(ref);
    const SchemaAssertions* t = target ? assertions_of(**target) : nullptr;
    const bool sibling_objects_only = !a.const_value && !a.enum_values && !a.array && !a.string && !a.number &&
                                      types_absent_or_only(a, SchemaType::Object);
    if (t && all_of_object_branch(*t) && sibling_objects_only) {
      const ObjectSchema o = a.object.value_or(ObjectSchema{});
      if (o.pattern_properties.empty() && o.additional_properties.tag == AdditionalProperties::Tag::Allowed &&
          o.properties.empty() && o.required.empty()) {
        return lower_ref(ref);
      }
    }
  }
  // 3-4. The branch list.
  std::vector<Schema> branches = a.all_of;
  if (siblings) branches.push_back(*siblings);
  if (auto inlined = inline_all_of_refs(branches); inlined) {
    branches = std::move(*inlined);
  } else {
    return lifted(std::move(inlined));
  }
  // 5. A bare object beside one other branch types that branch.
  if (branches.size() == 2) {
    for (std::size_t k : {0u, 1u}) {
      if (!is_vacuous_object_schema(branches[k])) continue;
      if (auto pushed = push_object_only_type_into_branch(branches[1 - k])) return lower_schema(*pushed);
    }
  }
  // 6-7. Explicitly object-typed lists lose their bare object branches.
  const std::optional<std::set<SchemaType>> t1 = explicit_all_of_type_intersection(branches);
  const bool object_typed = std::any_of(branches.begin(), branches.end(), [](const Schema& b) {
    const SchemaAssertions* ba = assertions_of(b);
    return ba && types_given_and_only(*ba, SchemaType::Object);
  });
  if (branches.size() >= 2 && object_typed) {
    std::erase_if(branches, [](const Schema& b) { return is_vacuous_object_schema(b); });
    if (branches.empty()) return r("json_object");
    if (branches.size() == 1) {
      Schema only = std::move(branches[0]);
      if (t1 && only.kind.is_assertions()) restrict_types(only.kind.assertions(), *t1);
      return lower_schema(only);
    }
  }
  // 8. Normalisation.
  branches = flatten_pure_all_of_branches(std::move(branches));
  for (int pass = 0; pass < 2; ++pass) {
    auto inlined = inline_all_of_refs(branches);
    if (!inlined) return lifted(std::move(inlined));
    branches = std::move(*inlined);
    if (pass == 0) branches = collapse_pure_single_choice_branches(std::move(branches));
  }
  // 9-11. Type intersection.
  auto typed = drop_vacuous_untyped_family_branches(std::move(branches));
  if (!typed) return G::choice({});
  branches = drop_vacuous_string_branches(std::move(*typed));
  std::optional<std::set<SchemaType>> types = explicit_all_of_type_intersection(branches);
  if (!types) types = t1;
  if (types) {
    for (Schema& b : branches) {
      if (b.kind.is_assertions()) restrict_types(b.kind.assertions(), *types);
    }
    branches = drop_vacuous_string_branches(std::move(branches));
  }
  // 12.
  if (branches.empty()) return r("json_value");
  // 13. Merges.
  {
    auto literals = merge_all_of_finite_string_literals(branches, config_.pattern_max_nesting);
    if (!literals) return lifted(std::move(literals));
    if (*literals) return lower_schema(**literals);
  }
  if (auto merged = merge_all_of_string_like_schema(branches)) return lower_schema(*merged);
  if (auto merged = merge_all_of_object_like_schema(branches)) return lower_schema(*merged);
  if (auto merged = merge_all_of_array_like_schema(branches)) return lower_schema(*merged);
  if (auto merged = try_merge_all_of_objects(branches)) {
    return ObjectLowering(*this, at).lower_object_internal(*merged, {}, {});
  }
  {
    auto merged = try_merge_all_of_single_ref_object_branches(branches);
    if (!merged) return lifted(std::move(merged));
    if (*merged) return ObjectLowering(*this, at).lower_object_internal(**merged, {}, {});
  }
  // 14-16. Object choices.
  {
    auto chosen = lower_all_of_object_choices(at, branches);
    if (!chosen) return Unexpected(std::move(chosen).error());
    if (*chosen) return std::move(**chosen);
  }
  // 17. Grammar intersection, or the choice when some branch cannot take
  // part in one.
  std::vector<G> lowered;
  for (const Schema& b : branches) {
    auto e = lower_schema(b);
    if (!e) return e;
    // A repeated branch adds nothing to an intersection or a choice.
    if (std::find(lowered.begin(), lowered.end(), *e) == lowered.end()) lowered.push_back(std::move(*e));
  }
  if (lowered.empty()) return r("json_value");
  const bool safe = std::all_of(lowered.begin(), lowered.end(),
                                [&](const G& e) { return all_of_intersection_terminal_safe(e, rules_); });
  if (!safe) return choice(std::move(lowered));
  G folded = std::move(lowered[0]);
  for (std::size_t i = 1; i < lowered.size(); ++i) folded = G::intersect(std::move(folded), std::move(lowered[i]));
  return folded;
}

// Steps 14-16 of lower_all_of: an object choice nested in an object branch,
// required-name factoring, a branch that is only an object choice; none when
// no step applies.
LowerResult<std::optional<G>> Lowerer::lower_all_of_object_choices(const std::string& at,
                                                                   const std::vector<Schema>& branches) {
  using namespace combinators;
  auto some = [](LowerResult<G> e) -> LowerResult<std::optional<G>> {
    if (!e) return Unexpected(std::move(e).error());
    return std::optional<G>(std::move(*e));
  };
  // 14. An object choice nested in an object branch.
  {
    auto nested = distribute_all_of_over_nested_object_choice(branches);
    if (!nested) return lifted(std::move(nested));
    if (*nested) {
      ObjectVariantLowering variants(*this, at);
      if (!(*nested)->from_one_of) {
        auto closed = variants.try_lower_closed_object_any_of_variants((*nested)->variants, true);
        if (!closed || *closed) return closed;
        auto open = variants.try_lower_open_object_any_of_variants((*nested)->variants);
        if (!open || *open) return open;
      } else if (object_choice_branches_have_singleton_discriminator((*nested)->variants)) {
        auto open = variants.try_lower_open_object_any_of_variants((*nested)->variants);
        if (!open || *open) return open;
      }
    }
  }
  // 15. At least one of several declared properties.
  {
    auto factored = try_factor_all_of_required_property_any_of(branches);
    if (!factored) return lifted(std::move(factored));
    if (*factored) {
      return some(ObjectLowering(*this, at).lower_object_internal((*factored)->first, (*factored)->second, {}));
    }
  }
  // 16. A branch that is only an object choice.
  {
    auto single = distribute_all_of_over_single_object_choice(branches);
    if (!single) return lifted(std::move(single));
    if (*single) {
      const std::vector<Schema>& variants = (*single)->variants;
      if ((*single)->from_one_of) {
        auto merged = try_merge_distributed_singleton_string_discriminator_one_of(variants);
        if (!merged) return lifted(std::move(merged));
        if (*merged) return some(ObjectLowering(*this, at).lower_object_internal(**merged, {}, {}));
      } else {
        ObjectVariantLowering lowering(*this, at);
        auto closed = lowering.try_lower_closed_object_any_of_variants(variants, true);
        if (!closed || *closed) return closed;
        auto open = lowering.try_lower_open_object_any_of_variants(variants);
        if (!open || *open) return open;
      }
      return some(lower_branch_choice(variants));
    }
  }
  return std::optional<G>();
}

Lowerer::Rewrite<std::optional<ObjectSchema>> Lowerer::try_merge_all_of_single_ref_object_branches(
    const std::vector<Schema>& branches) {
  using namespace combinators;
  using Out = std::optional<ObjectSchema>;
  std::optional<ObjectSchema> merged;
  bool ref_seen = false;
  for (const Schema& branch : branches) {
    const Schema* s = &branch;
    if (branch.kind.is_ref()) {
      if (ref_seen) return Out();
      ref_seen = true;
      auto target = resolve_ref_target(branch.kind.ref());
      if (!target) return Unexpected(std::move(target).error());
      s = *target;
    }
    const SchemaAssertions* a = assertions_of(*s);
    if (!a || !all_of_object_branch(*a)) return Out();
    merged = merged ? merge_two_objects(*merged, *a->object) : *a->object;
  }
  return ref_seen ? merged : Out();
}

Lowerer::Rewrite<std::optional<std::pair<ObjectSchema, std::set<std::string>>>>
Lowerer::try_factor_all_of_required_property_any_of(const std::vector<Schema>& branches) {
  using namespace combinators;
  using Out = std::optional<std::pair<ObjectSchema, std::set<std::string>>>;
  std::optional<ObjectSchema> merged;
  std::optional<std::set<std::string>> names;
  for (const Schema& branch : branches) {
    if (auto found = required_property_any_of_names(branch)) {
      if (names) return Out();
      names = std::move(found);
      continue;
    }
    const Schema* s = &branch;
    std::set<std::string> visited;
    while (s->kind.is_ref()) {
      const std::string& ref = s->kind.ref();
      auto normalized = normalize_local_ref(ref);
      if (!normalized) return Unexpected(std::move(normalized).error());
      if (!visited.insert(*normalized).second) return Out();
      auto it = definitions.find(*normalized);
      if (it == definitions.end()) {
        return Unexpected(SchemaImportError("unsupported or unresolved local $ref " + debug_quote(ref)));
      }
      s = it->second;
    }
    const SchemaAssertions* a = assertions_of(*s);
    if (!a || !is_object_keyword_node(*a)) return Out();
    merged = merged ? merge_two_objects(*merged, *a->object) : *a->object;
  }
  if (!merged || !names || !merged->pattern_properties.empty() || merged->properties.empty()) return Out();
  for (const std::string& name : *names) {
    const bool declared = std::any_of(merged->properties.begin(), merged->properties.end(),
                                      [&](const PropertySchema& p) { return p.name == name; });
    if (!declared) return Out();
  }
  return Out(std::pair{std::move(*merged), std::move(*names)});
}

}  // namespace quenlor::json_schema
