// anyOf lowering: object-specific strategies in a fixed order (tagged
// unions, required-name factoring, merged single members, covered branches
// dropped, closed and open object-variant automata, mutually exclusive
// properties), then the plain choice of the branches.
#include <chrono>

#include "json_schema/combinators/combinators.h"
#include "json_schema/object/object.h"
#include "json_schema/object/object_variants.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"

namespace quenlor::json_schema {

using G = GrammarExpr;

namespace {

constexpr std::size_t kProfiledBranches = 32;

// An object schema whose every keyword is at its default.
bool any_object_branch(const SchemaAssertions& a) {
  using namespace combinators;
  if (!is_object_keyword_node(a)) return false;
  const ObjectSchema& o = *a.object;
  return !o.max_properties && o.additional_properties.tag == AdditionalProperties::Tag::Allowed &&
         o.properties.empty() && o.required.empty() && o.dependent_required.empty() && o.min_properties == 0 &&
         o.pattern_properties.empty() && !o.property_names;
}

// The normalized pointer of a reference member whose target leads back to
// it; none for any other member.
LowerResult<std::optional<std::string>> ref_leading_back(Lowerer& l, const Schema& member) {
  if (!member.kind.is_ref()) return std::optional<std::string>();
  auto pointer = normalize_local_ref(member.kind.ref());
  if (!pointer) return lifted(std::move(pointer));
  auto target = l.resolve_ref_target(member.kind.ref());
  if (!target) return lifted(std::move(target));
  auto back = l.ref_target_leads_back(*pointer, **target);
  if (!back) return lifted(std::move(back));
  if (!*back) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*pointer));
}

// Whether a member, through its references, is an unconstrained object.
LowerResult<bool> has_any_object_member(const Lowerer& l, const SchemaAssertions& a) {
  using namespace combinators;
  for (const Schema& member : a.any_of) {
    const Schema* s = &member;
    std::set<std::string> visited;
    while (s->kind.is_ref()) {
      const std::string& ref = s->kind.ref();
      auto normalized = normalize_local_ref(ref);
      if (!normalized) return lifted(std::move(normalized));
      auto it = l.definitions.find(*normalized);
      if (it == l.definitions.end()) {
        return Unexpected(schema_error(SchemaImportError("unsupported or unresolved local $ref " + debug_quote(ref))));
      }
      if (!visited.insert(*normalized).second) break;
      s = it->second;
    }
    const SchemaAssertions* m = assertions_of(*s);
    if (m && any_object_branch(*m)) return true;
  }
  return false;
}

// The references of the branches inlined, in four passes.
LowerResult<std::vector<Schema>> inline_branch_refs(Lowerer& l, std::vector<Schema> branches) {
  const auto inline_start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 4; ++pass) {
    auto inlined = l.inline_all_of_refs(branches);
    if (!inlined) return lifted(std::move(inlined));
    branches = std::move(*inlined);
  }
  if (l.config().profile_compile) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inline_start).count();
    diag::line("[quenlor/profile][json_schema_anyof_inline_refs] branches=%zu elapsed_ms=%.3f", branches.size(), ms);
  }
  return branches;
}

}  // namespace

LowerResult<G> Lowerer::lower_any_of(const Schema& schema, const SchemaAssertions& a) {
  using namespace combinators;
  const std::string& at = schema.location;
  const std::size_t members = a.any_of.size();
  const bool timed = members >= kProfiledBranches && (config_.profile_compile || config_.profile_compile_summary);
  const auto start = std::chrono::steady_clock::now();
  auto profile = [&](const char* path) {
    if (!timed) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    diag::line("[quenlor/profile][json_schema_anyof] branches=%zu path=%s elapsed_ms=%.3f", members, path, ms);
  };

  // 2. An additionalProperties anyOf whose reference branch leads back to
  // it would need the anyOf inside its own members' lowering.
  static constexpr std::string_view kAdditional = "/additionalProperties";
  if (at.size() > 20 && at.ends_with(kAdditional)) {
    for (const Schema& member : a.any_of) {
      auto back = ref_leading_back(*this, member);
      if (!back) return Unexpected(std::move(back).error());
      if (*back) {
        return Unexpected(
            schema_error(SchemaImportError::at(at, "recursive additionalProperties anyOf schemas are unsupported")));
      }
    }
  }
  std::optional<Schema> siblings = sibling_assertion_schema(a);
  // 3. Tagged union.
  if (config_.discriminator_any_of_fastpath && !siblings) {
    auto direct = ObjectVariantLowering(*this, at).try_lower_ordered_string_discriminator_closed_anyof(a.any_of);
    if (!direct) return Unexpected(std::move(direct).error());
    if (*direct) {
      profile("direct_ordered_discriminator");
      return std::move(**direct);
    }
  }
  // 4. At least one of several declared properties.
  if (auto factored = try_factor_required_property_any_of(a)) {
    return ObjectLowering(*this, at).lower_object_internal(factored->object, factored->names, {});
  }
  // 5. One member merged with the keywords beside it.
  {
    auto merged = try_merge_single_object_any_of_with_siblings(a);
    if (!merged) return lifted(std::move(merged));
    if (*merged) return ObjectLowering(*this, at).lower_object_internal(**merged, {}, {});
  }
  // 6. An object node with an unconstrained object member admits every object.
  if (siblings && is_vacuous_object_schema(*siblings) && members > 1) {
    auto any_object = has_any_object_member(*this, a);
    if (!any_object) return Unexpected(std::move(any_object).error());
    if (*any_object) return r("json_object");
  }
  // 7. Branches with the node's keywords.
  std::vector<Schema> branches;
  branches.reserve(members);
  for (const Schema& member : a.any_of) branches.push_back(branch_with_siblings(member, siblings));
  // 8. References.
  bool objects_only = types_given_and_only(a, SchemaType::Object);
  if (std::any_of(branches.begin(), branches.end(), [](const Schema& b) { return schema_contains_ref(b); })) {
    auto inlined = inline_branch_refs(*this, std::move(branches));
    if (!inlined) return Unexpected(std::move(inlined).error());
    branches = std::move(*inlined);
    objects_only = true;
  }
  // 9. Covered branches.
  if (config_.compat_mode != JsonStringCompatMode::Llguidance) {
    if (open_object_any_of_covers_json_object(branches)) return r("json_object");
    auto kept = drop_subsumed_open_object_any_of_branches(std::move(branches));
    if (!kept) return lifted(std::move(kept));
    branches = std::move(*kept);
  } else {
    auto kept = drop_llguidance_plain_subsumed_open_object_any_of_branches(std::move(branches));
    if (!kept) return lifted(std::move(kept));
    branches = std::move(*kept);
  }
  // The object-variant lowerings expand reference branches inline. A
  // branch whose target leads back to it would meet this anyOf again inside
  // its own expansion; the expansion is marked in `expanding_refs` (part of
  // the memo key), and the anyOf met again inside it lowers as the plain
  // choice, where the reference is its shared rule.
  std::vector<std::string> recursive_refs;
  for (const Schema& branch : branches) {
    auto back = ref_leading_back(*this, branch);
    if (!back) return Unexpected(std::move(back).error());
    if (*back) recursive_refs.push_back(std::move(**back));
  }
  const bool re_entered = std::any_of(recursive_refs.begin(), recursive_refs.end(),
                                      [&](const std::string& ref) { return expanding_refs.contains(ref); });
  auto variant_strategies = [&]() -> LowerResult<std::optional<G>> {
    if (re_entered) return std::optional<G>();
    ObjectVariantLowering variants(*this, at);
    // 10-11. Closed object variants, alone or beside other alternatives.
    auto closed = variants.try_lower_closed_object_any_of_variants(branches, objects_only);
    if (!closed) return Unexpected(std::move(closed).error());
    if (*closed) {
      profile("closed_object_variants");
      return closed;
    }
    auto mixed = try_lower_mixed_closed_object_any_of_variants(at, branches, objects_only);
    if (!mixed || *mixed) return mixed;
    // 12. Mutually exclusive properties, written with `not`. Before the open
    // variants: those ignore `not`, and would take these branches and accept
    // both properties together.
    if (auto factored = try_factor_mutually_exclusive_property_not_any_of(a)) {
      auto e = ObjectLowering(*this, at)
                   .lower_object_internal(factored->object, {}, std::pair{factored->names, factored->exactly_one_each});
      if (!e) return Unexpected(std::move(e).error());
      return std::optional<G>(std::move(*e));
    }
    // 13. Open object variants.
    auto open = variants.try_lower_open_object_any_of_variants(branches);
    if (!open) return Unexpected(std::move(open).error());
    if (*open && config_.profile_compile) {
      diag::line("[quenlor/profile][json_schema_open_anyof_site] location=%s branches=%zu", debug_quote(at).c_str(),
                 branches.size());
    }
    return open;
  };
  {
    // Marked only while the strategies run.
    std::vector<std::string> marked;
    for (std::string& ref : recursive_refs) {
      if (expanding_refs.insert(ref).second) marked.push_back(std::move(ref));
    }
    struct Unmark {
      std::set<std::string>& refs;
      const std::vector<std::string>& marked;
      ~Unmark() {
        for (const std::string& ref : marked) refs.erase(ref);
      }
    } unmark{expanding_refs, marked};
    auto done = variant_strategies();
    if (!done) return Unexpected(std::move(done).error());
    if (*done) return std::move(**done);
  }
  // 14. Closed variants that factor into one object.
  if (auto factored = try_factor_closed_object_variant_any_of(a)) {
    return ObjectLowering(*this, at)
        .lower_object_internal(factored->object, {}, std::pair{factored->names, factored->exactly_one_each});
  }
  // 15. The choice of the branches.
  LowerResult<G> fallback = lower_branch_choice(branches);
  if (fallback) profile("fallback");
  return fallback;
}

LowerResult<GrammarExpr> Lowerer::lower_branch_choice(const std::vector<Schema>& branches) {
  std::vector<G> alternatives;
  alternatives.reserve(branches.size());
  for (const Schema& branch : branches) {
    auto e = lower_schema(branch);
    if (!e) return e;
    alternatives.push_back(std::move(*e));
  }
  return choice(std::move(alternatives));
}

LowerResult<std::optional<G>> Lowerer::try_lower_mixed_closed_object_any_of_variants(const std::string& location,
                                                                                    const std::vector<Schema>& branches,
                                                                                    bool objects_only) {
  using namespace combinators;
  std::vector<Schema> objects;
  std::vector<const Schema*> rest;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = assertions_of(branch);
    if (a && a->types && has_type(*a, SchemaType::Object)) {
      objects.push_back(branch);
    } else {
      rest.push_back(&branch);
    }
  }
  if (rest.empty() || objects.size() < 2) return std::optional<G>();
  for (const Schema& o : objects) {
    if (!types_given_and_only(*assertions_of(o), SchemaType::Object)) return std::optional<G>();
  }
  auto closed = ObjectVariantLowering(*this, location).try_lower_closed_object_any_of_variants(objects, objects_only);
  if (!closed || !*closed) return closed;
  std::vector<G> alternatives{std::move(**closed)};
  for (const Schema* branch : rest) {
    auto e = lower_schema(*branch);
    if (!e) return Unexpected(std::move(e).error());
    alternatives.push_back(std::move(*e));
  }
  return std::optional<G>(choice(std::move(alternatives)));
}

}  // namespace quenlor::json_schema
