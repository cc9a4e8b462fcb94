// The schema-level steps of the combinator lowering that follow references:
// inlining reference branches of an allOf, distributing an allOf over an
// object choice, and proving that one anyOf object branch covers another.
//
// None of them emits a rule. Reference chains are followed with visited
// sets or fixed depths; the questions that recurse through property schemas
// carry a pair set and a nesting bound, past which they answer "not proven".
#include <algorithm>
#include <chrono>

#include "json_schema/combinators/combinators.h"
#include "json_schema/string/string_value.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {

namespace combinators {

bool has_sibling_keywords(const SchemaAssertions& a) {
  return a.types || a.const_value || a.enum_values || a.object || a.array || a.string || a.number;
}

std::optional<Schema> all_of_sibling_branch(const SchemaAssertions& a, const std::string& location) {
  SchemaAssertions siblings = a.clone_without_combinators();
  siblings.any_of = a.any_of;
  siblings.one_of = a.one_of;
  if (!has_sibling_keywords(siblings) && siblings.any_of.empty() && siblings.one_of.empty()) return std::nullopt;
  return Schema::assertions(location, std::move(siblings));
}

Schema all_of_only(std::string location, std::vector<Schema> branches) {
  SchemaAssertions a;
  a.all_of = std::move(branches);
  return Schema::assertions(std::move(location), std::move(a));
}

bool is_object_keyword_node(const SchemaAssertions& a) {
  return !a.const_value && !a.enum_values && !a.array && !a.string && !a.number && !a.not_schema &&
         no_choice_or_all_of(a) && types_absent_or_only(a, SchemaType::Object) && a.object;
}

}  // namespace combinators

// ---- Reference inlining ----

Lowerer::Rewrite<std::vector<Schema>> Lowerer::inline_all_of_refs(const std::vector<Schema>& branches) {
  using namespace combinators;
  std::vector<Schema> out;
  out.reserve(branches.size());
  for (const Schema& branch : branches) {
    auto inlined = inline_refs_in_all_of_branch(branch);
    if (!inlined) return Unexpected(std::move(inlined).error());
    out.push_back(std::move(*inlined));
  }
  return out;
}

Lowerer::Rewrite<Schema> Lowerer::inline_refs_in_all_of_branch(const Schema& branch) {
  using namespace combinators;
  if (branch.kind.is_ref()) return inline_all_of_ref_target(branch);
  const SchemaAssertions* a = assertions_of(branch);
  if (!a || a->all_of.empty()) return branch;
  SchemaAssertions copy = *a;
  auto members = inline_all_of_refs(a->all_of);
  if (!members) return Unexpected(std::move(members).error());
  copy.all_of = std::move(*members);
  return Schema::assertions(branch.location, std::move(copy));
}

Lowerer::Rewrite<bool> Lowerer::ref_target_leads_back(const std::string& pointer, const Schema& target) {
  using namespace combinators;
  if (auto it = ref_leads_back_.find(pointer); it != ref_leads_back_.end()) return it->second;
  std::set<std::string> visited;
  auto back = schema_transitively_refs_pointer(*this, target, pointer, visited);
  if (back) ref_leads_back_.emplace(pointer, *back);
  return back;
}

namespace {

std::uint64_t count_schema_nodes(const Schema& schema) {
  using namespace combinators;
  std::uint64_t count = 0;
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema& s = *stack.back();
    stack.pop_back();
    ++count;
    const SchemaAssertions* a = assertions_of(s);
    if (!a) continue;
    for_each_subschema(*a, [&](const Schema& child) { stack.push_back(&child); });
  }
  return count;
}

}  // namespace

Lowerer::Rewrite<Schema> Lowerer::inline_all_of_ref_target(const Schema& branch) {
  using namespace combinators;
  const std::string& ref = branch.kind.ref();
  auto pointer = normalize_local_ref(ref);
  if (!pointer) return Unexpected(std::move(pointer).error());
  auto target = resolve_ref_target(ref);
  if (!target) return Unexpected(std::move(target).error());
  // A target met again inside its own inlining, or a chain of inlinings
  // deeper than the bound, stays a reference: lowering it is exact.
  if (inlining_refs_.size() >= kMaxCombinatorNesting ||
      std::find(inlining_refs_.begin(), inlining_refs_.end(), *pointer) != inlining_refs_.end()) {
    return branch;
  }
  // Copies are what can grow without bound (each level of a chain of allOf
  // references may double them): every node handed out counts.
  auto charge = [&](const Schema& out) {
    inlined_ref_nodes_ += count_schema_nodes(out);
    if (inlined_ref_nodes_ > config_.max_inlined_ref_nodes) {
      fail_compilation_resource_limit("JSON Schema combinators copy more than " +
                                      std::to_string(config_.max_inlined_ref_nodes) +
                                      " schema nodes out of reference targets "
                                      "(QUENLOR_JSON_SCHEMA_MAX_INLINED_REF_NODES) at " +
                                      branch.location, {"QUENLOR_JSON_SCHEMA_MAX_INLINED_REF_NODES"});
    }
    return out;
  };
  auto recursive = ref_target_leads_back(*pointer, **target);
  if (!recursive) return Unexpected(std::move(recursive).error());
  // A target that does not lead back never meets a reference on the stack
  // above it, so its inlined form is the same wherever it is asked for.
  if (!*recursive) {
    if (auto it = inlined_targets_.find(*pointer); it != inlined_targets_.end()) return charge(it->second);
  }
  inlining_refs_.push_back(*pointer);
  struct Pop {
    std::vector<std::string>& refs;
    ~Pop() { refs.pop_back(); }
  } pop{inlining_refs_};
  const Schema& t = **target;
  if (*recursive) {
    auto rewritten = try_rewrite_all_of_object_choice_target(t);
    if (!rewritten) return Unexpected(std::move(rewritten).error());
    if (*rewritten) return charge(**rewritten);
    return branch;
  }
  auto inlined = [&]() -> Rewrite<Schema> {
    if (const SchemaAssertions* a = assertions_of(t)) {
      auto merged = try_merge_single_object_any_of_with_siblings(*a);
      if (!merged) return Unexpected(std::move(merged).error());
      if (*merged) {
        SchemaAssertions out;
        out.types = std::vector<SchemaType>{SchemaType::Object};
        out.object = std::move(**merged);
        return Schema::assertions(t.location, std::move(out));
      }
    }
    auto rewritten = try_rewrite_all_of_object_choice_target(t);
    if (!rewritten) return Unexpected(std::move(rewritten).error());
    if (*rewritten) return std::move(**rewritten);
    auto object_like = try_inline_object_like_all_of_target(t);
    if (!object_like) return Unexpected(std::move(object_like).error());
    if (*object_like) return std::move(**object_like);
    return t;
  }();
  if (!inlined) return inlined;
  const Schema& kept = inlined_targets_.insert_or_assign(*pointer, std::move(*inlined)).first->second;
  return charge(kept);
}

Lowerer::Rewrite<std::optional<Schema>> Lowerer::try_inline_object_like_all_of_target(const Schema& target) {
  using namespace combinators;
  const SchemaAssertions* a = assertions_of(target);
  // An anyOf or oneOf beside the allOf constrains the same value; the merge
  // below would lose it.
  if (!a || a->all_of.empty() || has_sibling_keywords(*a) || !a->any_of.empty() || !a->one_of.empty()) {
    return std::optional<Schema>();
  }
  auto inlined = inline_refs_in_all_of_branch(target);
  if (!inlined) return Unexpected(std::move(inlined).error());
  const SchemaAssertions* b = assertions_of(*inlined);
  if (!b) return std::optional<Schema>();
  return merge_all_of_object_like_schema(b->all_of);
}

Lowerer::Rewrite<std::optional<Schema>> Lowerer::try_rewrite_all_of_object_choice_target(const Schema& target) {
  using namespace combinators;
  const SchemaAssertions* a = assertions_of(target);
  if (!a || a->all_of.empty()) return std::optional<Schema>();
  std::vector<Schema> branches = a->all_of;
  if (auto siblings = all_of_sibling_branch(*a, kAllOfSiblings)) branches.push_back(std::move(*siblings));
  auto inlined = inline_all_of_refs(branches);
  if (!inlined) return Unexpected(std::move(inlined).error());
  branches = collapse_pure_single_choice_branches(flatten_pure_all_of_branches(std::move(*inlined)));
  auto distributed = distribute_all_of_over_single_object_choice(branches);
  if (!distributed) return Unexpected(std::move(distributed).error());
  if (!*distributed) return std::optional<Schema>();
  for (Schema& variant : (*distributed)->variants) {
    const SchemaAssertions* v = assertions_of(variant);
    if (!v || v->all_of.empty() || has_sibling_keywords(*v) || !v->any_of.empty() || !v->one_of.empty() ||
        v->not_schema) {
      continue;
    }
    if (auto merged = merge_all_of_object_like_schema(v->all_of)) variant = std::move(*merged);
  }
  SchemaAssertions out;
  if ((*distributed)->from_one_of) {
    out.one_of = std::move((*distributed)->variants);
  } else {
    out.any_of = std::move((*distributed)->variants);
  }
  return std::optional<Schema>(Schema::assertions(target.location, std::move(out)));
}

Lowerer::Rewrite<std::optional<ObjectSchema>> Lowerer::try_merge_single_object_any_of_with_siblings(
    const SchemaAssertions& a) {
  using namespace combinators;
  // The merge keeps only the member and the siblings: any other combinator
  // of the node would be lost.
  if (a.any_of.size() != 1 || !has_sibling_keywords(a) || !a.all_of.empty() || !a.one_of.empty()) {
    return std::optional<ObjectSchema>();
  }
  const Schema* member = &a.any_of[0];
  if (member->kind.is_ref()) {
    auto target = resolve_ref_target(member->kind.ref());
    if (!target) return Unexpected(std::move(target).error());
    member = *target;
  }
  const SchemaAssertions* m = assertions_of(*member);
  if (!m || !types_given_and_only(*m, SchemaType::Object)) return std::optional<ObjectSchema>();
  std::vector<Schema> pair{*member, Schema::assertions(kSingleAnyOfSiblings, a.clone_without_combinators())};
  return try_merge_all_of_objects(pair);
}

// ---- Distribution over object choices ----

Lowerer::Rewrite<bool> Lowerer::schema_is_object_like_resolved(const Schema& schema, unsigned depth) {
  using namespace combinators;
  const Schema* s = &schema;
  for (;; ++depth) {
    if (object_like_schema(*s)) return true;
    if (!s->kind.is_ref() || depth >= 4) return false;
    auto target = resolve_ref_target(s->kind.ref());
    if (!target) return Unexpected(std::move(target).error());
    s = *target;
  }
}

Lowerer::Rewrite<std::optional<Schema>> Lowerer::object_like_distribution_schema(const Schema& schema, unsigned depth) {
  using namespace combinators;
  const Schema* s = &schema;
  for (;; ++depth) {
    if (object_like_schema(*s)) return std::optional<Schema>(*s);
    if (!s->kind.is_ref() || depth > 3) return std::optional<Schema>();
    auto target = resolve_ref_target(s->kind.ref());
    if (!target) return Unexpected(std::move(target).error());
    s = *target;
  }
}

Lowerer::Rewrite<std::optional<Lowerer::DistributedChoice>> Lowerer::distribute_all_of_over_single_object_choice(
    const std::vector<Schema>& branches) {
  using namespace combinators;
  using Out = std::optional<DistributedChoice>;
  std::optional<std::size_t> choice_at;
  bool from_one_of = false;
  std::vector<Schema> members;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const Schema& branch = branches[i];
    const SchemaAssertions* a = assertions_of(branch);
    const bool is_choice = a && types_absent_or_only(*a, SchemaType::Object) && !a->const_value &&
                           !a->enum_values && !a->object && !a->array && !a->string && !a->number &&
                           a->all_of.empty() && (a->any_of.empty() != a->one_of.empty());
    if (is_choice) {
      if (choice_at) return Out();
      const std::vector<Schema>& list = a->any_of.empty() ? a->one_of : a->any_of;
      for (const Schema& member : list) {
        auto m = object_like_distribution_schema(member);
        if (!m) return Unexpected(std::move(m).error());
        if (!*m) return Out();
        members.push_back(std::move(**m));
      }
      choice_at = i;
      from_one_of = a->any_of.empty();
      continue;
    }
    auto object_like = schema_is_object_like_resolved(branch);
    if (!object_like) return Unexpected(std::move(object_like).error());
    if (!*object_like) return Out();
  }
  if (!choice_at) return Out();
  DistributedChoice out;
  out.from_one_of = from_one_of;
  for (Schema& member : members) {
    std::vector<Schema> list = branches;
    list[*choice_at] = std::move(member);
    out.variants.push_back(all_of_only(kDistributedAllOfAnyOf, std::move(list)));
  }
  return Out(std::move(out));
}

Lowerer::Rewrite<std::optional<Lowerer::DistributedChoice>> Lowerer::distribute_all_of_over_nested_object_choice(
    const std::vector<Schema>& branches) {
  using namespace combinators;
  using Out = std::optional<DistributedChoice>;
  std::optional<ObjectSingleChoice> nested;
  for (const Schema& branch : branches) {
    if (auto found = object_branch_with_single_choice(branch)) {
      if (nested) return Out();
      nested = std::move(found);
      continue;
    }
    auto object_like = schema_is_object_like_resolved(branch);
    if (!object_like) return Unexpected(std::move(object_like).error());
    if (!*object_like) return Out();
  }
  if (!nested) return Out();
  std::vector<Schema> others;
  for (const Schema& branch : branches) {
    if (object_branch_with_single_choice(branch)) continue;
    auto s = object_like_distribution_schema(branch);
    if (!s) return Unexpected(std::move(s).error());
    if (!*s) return Out();
    others.push_back(std::move(**s));
  }
  DistributedChoice out;
  out.from_one_of = nested->one_of;
  for (const Schema& member : nested->branches) {
    auto m = object_like_distribution_schema(member);
    if (!m) return Unexpected(std::move(m).error());
    if (!*m) return Out();
    std::vector<Schema> list = others;
    list.push_back(nested->sibling);
    list.push_back(std::move(**m));
    if (!object_like_all_of_properties_are_compatible(list) || !merge_all_of_object_like_schema(list)) return Out();
    out.variants.push_back(all_of_only(kDistributedAllOfNested, std::move(list)));
  }
  return Out(std::move(out));
}

// ---- Subsumption ----

Lowerer::Rewrite<const SchemaAssertions*> Lowerer::object_branch_resolved(const Schema& schema) const {
  using namespace combinators;
  const Schema* s = &schema;
  std::set<std::string> visited;
  while (s->kind.is_ref()) {
    if (!visited.insert(s->kind.ref()).second) return static_cast<const SchemaAssertions*>(nullptr);
    auto target = resolve_ref_target(s->kind.ref());
    if (!target) return Unexpected(std::move(target).error());
    s = *target;
  }
  const SchemaAssertions* a = assertions_of(*s);
  if (!a || !is_object_keyword_node(*a)) return static_cast<const SchemaAssertions*>(nullptr);
  return a;
}

namespace {

bool plain_object(const ObjectSchema& o) {
  using namespace combinators;
  return o.required.empty() && o.required_order.empty() && o.dependent_required.empty() && o.min_properties == 0 &&
         !o.max_properties && o.pattern_properties.empty() && !o.property_names &&
         o.additional_properties.tag == AdditionalProperties::Tag::Allowed;
}

// Keeps a branch unless another object branch strictly covers it, or an
// equivalent one comes before it; `plain_only` drops only plain objects.
Lowerer::Rewrite<std::vector<Schema>> drop_subsumed(Lowerer& lowerer, std::vector<Schema> branches,
                                                           bool plain_only) {
  using namespace combinators;
  std::vector<const SchemaAssertions*> objects;
  objects.reserve(branches.size());
  for (const Schema& branch : branches) {
    auto o = lowerer.object_branch_resolved(branch);
    if (!o) return Unexpected(std::move(o).error());
    objects.push_back(*o);
  }
  std::vector<Schema> kept;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaAssertions* oi = objects[i];
    bool dropped = false;
    if (oi && (!plain_only || plain_object(*oi->object))) {
      for (std::size_t j = 0; j < branches.size() && !dropped; ++j) {
        if (j == i || !objects[j]) continue;
        Lowerer::SubsumptionPairs pairs;
        auto covers = lowerer.object_schema_subsumes(*objects[j]->object, *oi->object, pairs);
        if (!covers) return Unexpected(std::move(covers).error());
        if (!*covers) continue;
        Lowerer::SubsumptionPairs back_pairs;
        auto back = lowerer.object_schema_subsumes(*oi->object, *objects[j]->object, back_pairs);
        if (!back) return Unexpected(std::move(back).error());
        // Of equivalent branches the first stays.
        dropped = j < i || !*back;
      }
    }
    if (!dropped) kept.push_back(std::move(branches[i]));
  }
  return kept;
}

}  // namespace

Lowerer::Rewrite<std::vector<Schema>> Lowerer::drop_subsumed_open_object_any_of_branches(std::vector<Schema> branches) {
  using namespace combinators;
  const bool timed = config_.profile_compile || (branches.size() >= 32 && config_.profile_compile_summary);
  const auto start = std::chrono::steady_clock::now();
  const std::size_t before = branches.size();
  auto kept = drop_subsumed(*this, std::move(branches), false);
  if (kept && timed) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    diag::line(
        "[quenlor/profile][json_schema_anyof_subsumption] branches_before=%zu branches_after=%zu elapsed_ms=%.3f",
        before, kept->size(), ms);
  }
  return kept;
}

Lowerer::Rewrite<std::vector<Schema>> Lowerer::drop_llguidance_plain_subsumed_open_object_any_of_branches(
    std::vector<Schema> branches) {
  using namespace combinators;
  return drop_subsumed(*this, std::move(branches), true);
}

Lowerer::Rewrite<bool> Lowerer::object_schema_subsumes(const ObjectSchema& a, const ObjectSchema& b,
                                                       SubsumptionPairs& pairs) {
  using namespace combinators;
  if (a.additional_properties.tag != AdditionalProperties::Tag::Allowed || !a.pattern_properties.empty()) return false;
  if (!std::includes(b.required.begin(), b.required.end(), a.required.begin(), a.required.end())) return false;
  if (b.min_properties < a.min_properties) return false;
  if (a.max_properties && (!b.max_properties || *b.max_properties > *a.max_properties)) return false;
  if (a.properties.empty()) return true;
  if (b.properties.empty()) return false;
  for (const PropertySchema& pa : a.properties) {
    auto pb = std::find_if(b.properties.begin(), b.properties.end(),
                           [&](const PropertySchema& p) { return p.name == pa.name; });
    if (pb == b.properties.end()) return false;
    auto sub = schema_subsumes(pa.schema, pb->schema, pairs);
    if (!sub) return sub;
    if (!*sub) return false;
  }
  return true;
}

Lowerer::Rewrite<bool> Lowerer::schema_subsumes(const Schema& a, const Schema& b, SubsumptionPairs& pairs) {
  using namespace combinators;
  if (schemas_shape_equivalent(a, b) || a.kind.is_any() || b.kind.is_nothing()) return true;
  if (a.kind.is_nothing()) return false;
  Nesting nesting(combinator_query_depth_);
  if (nesting.too_deep()) return false;
  auto ka = schema_subsumption_key(a);
  if (!ka) return Unexpected(std::move(ka).error());
  auto kb = schema_subsumption_key(b);
  if (!kb) return Unexpected(std::move(kb).error());
  const std::pair<std::string, std::string> key{*ka, *kb};
  // A question already open further up the same query: assume it, as the
  // outer answer decides.
  if (!pairs.insert(key).second) return true;
  auto answer = [&]() -> Rewrite<bool> {
    if (a.kind.is_ref()) {
      auto target = resolve_ref_target(a.kind.ref());
      if (!target) return Unexpected(std::move(target).error());
      return schema_subsumes(**target, b, pairs);
    }
    if (b.kind.is_ref()) {
      auto target = resolve_ref_target(b.kind.ref());
      if (!target) return Unexpected(std::move(target).error());
      return schema_subsumes(a, **target, pairs);
    }
    const SchemaAssertions* sa = assertions_of(a);
    const SchemaAssertions* sb = assertions_of(b);
    if (sa && pure_any_of_assertions(*sa)) {
      for (const Schema& member : sa->any_of) {
        auto sub = schema_subsumes(member, b, pairs);
        if (!sub || *sub) return sub;
      }
      return false;
    }
    if (!sb) return false;
    if (pure_any_of_assertions(*sb)) {
      for (const Schema& member : sb->any_of) {
        auto sub = schema_subsumes(a, member, pairs);
        if (!sub || !*sub) return sub;
      }
      return true;
    }
    if (!sa) return false;
    if (auto strings = broad_string_assertions(*sa)) {
      if (auto literals = string_literal_values(*sb)) {
        for (const JsonValue* literal : *literals) {
          auto ok = string_value_satisfies_schema(*literal, *strings, config_.pattern_max_nesting);
          if (!ok || !*ok) return false;
        }
        return true;
      }
    }
    const SchemaAssertions* oa = object_branch(a);
    const SchemaAssertions* ob = object_branch(b);
    if (oa && ob) return object_schema_subsumes(*oa->object, *ob->object, pairs);
    return false;
  }();
  pairs.erase(key);
  return answer;
}

}  // namespace quenlor::json_schema
