// Unions of object schemas: the two entries, the branch collectors, the
// automaton of closed variants and the object body rule every union
// automaton ends in.
//
// The closed automaton first tries to move variants together: a state holds
// one cursor per variant still possible, and a key whose value every cursor
// agrees on advances all of them at once, which keeps large unions of similar
// objects small. When that search passes the state limit, or when the
// variants share nothing, each variant gets its own chain and determinization
// does the merging.
#include "json_schema/object/object_variants.h"
#include "json_schema/object/object.h"
#include "json_schema/combinators/schema_rewrite.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "json_schema/object/key_colon.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::fa::StateId;

template <typename T>
using Maybe = LowerResult<std::optional<T>>;

using Clock = std::chrono::steady_clock;

bool only_object_type(const std::optional<std::vector<SchemaType>>& types) {
  return !types || std::all_of(types->begin(), types->end(), [](SchemaType t) { return t == SchemaType::Object; });
}

// A variant branch says nothing but object keywords (and allOf), with no
// type beside "object".
bool only_object_keywords(const SchemaAssertions& a) {
  return !(a.const_value || a.enum_values || a.array || a.string || a.number || !a.any_of.empty() ||
           !a.one_of.empty() || !only_object_type(a.types));
}

// Whether a branch of allOf objects still lets non-objects through: no type
// of its own, none in the allOf, and no reference that might add one.
bool all_of_accepts_non_objects(const SchemaAssertions& a) {
  return !a.types && !all_of_has_explicit_object_only_type(a.all_of) &&
         std::none_of(a.all_of.begin(), a.all_of.end(), [](const Schema& s) { return s.kind.is_ref(); });
}

// The variant `collect` gives for each branch, in order, and whether one of
// them lets non-objects through; none once a branch is no object variant.
template <typename Variant, typename Collect>
Maybe<std::pair<std::vector<Variant>, bool>> collect_variants(const std::vector<Schema>& branches, Collect&& collect) {
  std::pair<std::vector<Variant>, bool> out{{}, false};
  for (const Schema& branch : branches) {
    auto collected = collect(branch);
    if (!collected) return Unexpected(std::move(collected).error());
    if (!*collected) return std::nullopt;
    out.second = out.second || (*collected)->accepts_non_objects;
    out.first.push_back(std::move((*collected)->variant));
  }
  return out;
}

bool is_ref_to(const G& expr, std::string_view name) {
  const auto* ref = expr.as<G::Ref>();
  return ref && ref->name == name;
}

// The branch's own object keywords beside an allOf may say nothing that
// would have to be merged.
bool own_object_is_bare(const std::optional<ObjectSchema>& object) {
  return !object || (object->properties.empty() && object->required.empty() && object->pattern_properties.empty() &&
                     object->additional_properties.tag == AdditionalProperties::Tag::Allowed);
}

// The object a variant branch stands for: its own object keywords, or,
// with allOf parts beside a bare own object, their merge by `merge`; none
// when it has neither or the parts do not merge.
struct BranchObject {
  const ObjectSchema* own = nullptr;
  std::optional<ObjectSchema> merged;
  bool accepts_non_objects = false;
  const ObjectSchema& object() const { return merged ? *merged : *own; }
};

template <typename Merge>
Maybe<BranchObject> branch_object(const SchemaAssertions& a, Merge&& merge) {
  BranchObject out;
  if (a.all_of.empty()) {
    if (!a.object) return std::nullopt;
    out.own = &*a.object;
    out.accepts_non_objects = !a.types;
    return out;
  }
  if (!own_object_is_bare(a.object)) return std::nullopt;
  auto merged = merge(a.all_of);
  if (!merged) return Unexpected(LowerError{std::move(merged).error(), false});
  if (!*merged) return std::nullopt;
  out.merged = std::move(*merged);
  out.accepts_non_objects = all_of_accepts_non_objects(a);
  return out;
}

bool any_required_from(const std::vector<AnyOfFixedObjectItem>& items, std::size_t position) {
  for (std::size_t j = position; j < items.size(); ++j) {
    if (items[j].required) return true;
  }
  return false;
}

// A reference entered into the Lowerer's expanding set for a scope, left
// again on every exit; `entered` is false when it was there already.
struct ExpandingRef {
  ExpandingRef(std::set<std::string>& set, const std::string& ref) : set_(set), ref_(ref) {
    entered = set_.insert(ref_).second;
  }
  ~ExpandingRef() {
    if (entered) set_.erase(ref_);
  }
  ExpandingRef(const ExpandingRef&) = delete;
  ExpandingRef& operator=(const ExpandingRef&) = delete;
  bool entered = false;

 private:
  std::set<std::string>& set_;
  std::string ref_;
};

// A state of the per-variant construction: the variant, its next item and
// whether a member was written.
struct VariantState {
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  bool wrote_key = false;
  auto operator<=>(const VariantState&) const = default;
};

}  // namespace

// ---- Schema and expression helpers ----

bool schema_contains_any_ref(const Schema& schema) {
  std::vector<const Schema*> work{&schema};
  while (!work.empty()) {
    const Schema* s = work.back();
    work.pop_back();
    if (s->kind.is_ref()) return true;
    if (!s->kind.is_assertions()) continue;
    const SchemaAssertions& a = s->kind.assertions();
    for_each_subschema(a, [&](const Schema& child) { work.push_back(&child); });
  }
  return false;
}

G non_string_json_value_expr() {
  return choice({r("JSON_NULL"), r("JSON_BOOL"), r("JSON_NUMBER"), r("json_object"), r("json_array")});
}

std::optional<G> invalid_residual_value_for_owner(const G& value) {
  const auto* ref = value.as<G::Ref>();
  if (!ref) return std::nullopt;
  if (ref->name == "JSON_STRING") return non_string_json_value_expr();
  if (ref->name.starts_with("json_string_constrained")) {
    return choice({non_string_json_value_expr(), G::subtract(r("JSON_STRING"), value)});
  }
  return std::nullopt;
}

std::optional<std::size_t> select_shadow_owner_for_variant(const std::vector<AnyOfObjectVariant>& variants,
                                                           std::size_t index) {
  auto open_plain = [](const AnyOfObjectVariant& v) {
    return v.pattern_pairs.empty() && v.patterns.empty() && v.additional_value &&
           is_ref_to(*v.additional_value, "json_value");
  };
  auto has_required = [](const AnyOfObjectVariant& v) {
    return std::any_of(v.items.begin(), v.items.end(), [](const AnyOfObjectItem& i) { return i.required; });
  };
  QUENLOR_INVARIANT(index < variants.size(), "shadowed variant index beyond the variants");
  if (!open_plain(variants[index]) || has_required(variants[index])) return std::nullopt;
  std::optional<std::size_t> owner;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const AnyOfObjectVariant& v = variants[i];
    if (i == index || !open_plain(v) || !has_required(v)) continue;
    const bool residuals = std::all_of(v.items.begin(), v.items.end(), [](const AnyOfObjectItem& item) {
      return !item.required || invalid_residual_value_for_owner(item.expr).has_value();
    });
    if (!residuals) continue;
    if (owner) return std::nullopt;
    owner = i;
  }
  return owner;
}

// ---- The lowering ----

ObjectVariantLowering::ObjectVariantLowering(Lowerer& lowerer, const std::string& location)
    : lowerer_(lowerer), location_(location), objects_(lowerer, location) {}

LowerResult<bool> ObjectVariantLowering::has_duplicate_recursive_ref_branches(const std::vector<Schema>& branches) {
  std::set<std::string> seen;
  for (const Schema& branch : branches) {
    if (!branch.kind.is_ref()) continue;
    auto pointer = normalize_local_ref(branch.kind.ref());
    if (!pointer) return Unexpected(LowerError{std::move(pointer).error(), false});
    if (seen.insert(*pointer).second) continue;
    auto target = lowerer_.resolve_ref_target(*pointer);
    if (!target) return Unexpected(LowerError{std::move(target).error(), false});
    auto leads_back = lowerer_.ref_target_leads_back(*pointer, **target);
    if (!leads_back) return Unexpected(LowerError{std::move(leads_back).error(), false});
    if (*leads_back) return true;
  }
  return false;
}

G ObjectVariantLowering::object_body_rule(grammar::ExprNfaBuilder builder, bool accepts_non_objects, double* build_ms) {
  const Clock::time_point start = Clock::now();
  grammar::ExprNFA automaton = std::move(builder).build().into_determinized_and_minimized(lowerer_.determinize_settings());
  if (build_ms) *build_ms = ms_between(start, Clock::now());
  std::string name = lowerer_.fresh_rule_name("json_anyof_object_body");
  lowerer_.add_nonterminal_rule(name, G::expr_nfa(std::move(automaton)));
  G object = seq({lit("{"), r(std::move(name)), lit("}")});
  if (!accepts_non_objects) return object;
  return G::choice({std::move(object), r("json_array"), r("JSON_STRING"), r("JSON_NUMBER"), r("JSON_BOOL"),
                    r("JSON_NULL")});
}

// ---- Collectors ----

// A reference branch is followed up to the depth limit, each target once
// along the chain, also through the unions nested in the values it lowers
// (the Lowerer's expanding references, which the lowering memo keys on);
// booleans decline.
#define QUENLOR_FOLLOW_BRANCH_REF(collect, ...)                                              \
  if (branch.kind.is_any() || branch.kind.is_nothing()) return std::nullopt;                 \
  if (branch.kind.is_ref()) {                                                                \
    if (depth > kMaxVariantRefDepth) return std::nullopt;                                    \
    auto pointer = normalize_local_ref(branch.kind.ref());                                   \
    if (!pointer) return Unexpected(LowerError{std::move(pointer).error(), false});          \
    auto target = lowerer_.resolve_ref_target(*pointer);                                     \
    if (!target) return Unexpected(LowerError{std::move(target).error(), false});            \
    const ExpandingRef expanding(lowerer_.expanding_refs, *pointer);                         \
    if (!expanding.entered) return std::nullopt;                                             \
    return collect(**target, depth + 1 __VA_OPT__(, ) __VA_ARGS__);                          \
  }

Maybe<CollectedVariant<AnyOfFixedObjectVariant>> ObjectVariantLowering::collect_closed_any_of_object_variant_inner(
    const Schema& branch, std::size_t depth, ClosedAnyOfCollectTimings* timings) {
  QUENLOR_FOLLOW_BRANCH_REF(collect_closed_any_of_object_variant_inner, timings)
  const SchemaAssertions& a = branch.kind.assertions();
  if (!only_object_keywords(a)) return std::nullopt;
  auto found = branch_object(a, [&](const std::vector<Schema>& parts) {
    return combinators::try_merge_all_of_objects_resolving_refs(lowerer_, parts);
  });
  if (!found) return Unexpected(std::move(found).error());
  if (!*found || (*found)->object().additional_properties.tag != AdditionalProperties::Tag::Forbidden) {
    return std::nullopt;
  }
  const ObjectSchema* object = &(*found)->object();
  CollectedVariant<AnyOfFixedObjectVariant> out;
  out.accepts_non_objects = (*found)->accepts_non_objects;
  if (!object->pattern_properties.empty()) return std::nullopt;
  for (const std::string& name : object->required) {
    if (std::none_of(object->properties.begin(), object->properties.end(),
                     [&](const PropertySchema& p) { return p.name == name; })) {
      return std::nullopt;
    }
  }
  for (const PropertySchema& p : object->properties) {
    Clock::time_point step = Clock::now();
    auto lap = [&](double ClosedAnyOfCollectTimings::*field) {
      if (!timings) return;
      const Clock::time_point now = Clock::now();
      timings->*field += ms_between(step, now);
      step = now;
    };
    Schema schema = combinators::simplify_finite_string_allof_schema(p.schema).value_or(p.schema);
    lap(&ClosedAnyOfCollectTimings::schema_clone_ms);
    auto value = lowerer_.lower_value_schema(schema);
    if (!value) return Unexpected(std::move(value).error());
    lap(&ClosedAnyOfCollectTimings::property_lower_ms);
    std::optional<std::string> identity = exact_property_value_identity(schema);
    lap(&ClosedAnyOfCollectTimings::identity_ms);
    out.variant.items.push_back(
        {p.name, std::move(schema), std::move(identity), std::move(*value), object->required.contains(p.name)});
  }
  return out;
}

Maybe<CollectedVariant<AnyOfObjectVariant>> ObjectVariantLowering::collect_open_any_of_object_variant_inner(
    const Schema& branch, std::size_t depth) {
  QUENLOR_FOLLOW_BRANCH_REF(collect_open_any_of_object_variant_inner)
  const SchemaAssertions& a = branch.kind.assertions();
  if (!only_object_keywords(a)) return std::nullopt;
  auto found = branch_object(a, [](const std::vector<Schema>& parts) {
    return Expected<std::optional<ObjectSchema>, SchemaImportError>(combinators::try_merge_all_of_objects(parts));
  });
  if (!found) return Unexpected(std::move(found).error());
  if (!*found) return std::nullopt;
  const ObjectSchema* object = &(*found)->object();
  CollectedVariant<AnyOfObjectVariant> out;
  out.accepts_non_objects = (*found)->accepts_non_objects;
  auto synthesized = objects_.object_with_required_synthetic_properties(*object);
  if (!synthesized) return Unexpected(std::move(synthesized).error());
  if (*synthesized) object = &**synthesized;

  AnyOfObjectVariant& v = out.variant;
  for (const PropertySchema& p : object->properties) v.known_names.insert(p.name);
  for (const PropertySchema& p : object->properties) {
    Schema schema = p.schema;
    for (const PatternPropertySchema& entry : object->pattern_properties) {
      auto m = lowerer_.property_name_matches_pattern_cached(entry.pattern, p.name);
      if (!m) return Unexpected(LowerError{SchemaImportError::at(location_, m.error()), false});
      if (*m) {
        Schema imposed = pattern_schema_for_property(schema, entry.schema);
        schema = all_of_pair(std::move(schema), std::move(imposed));
      }
    }
    auto value = lowerer_.lower_value_schema(schema);
    if (!value) return Unexpected(std::move(value).error());
    std::optional<std::string> identity = exact_property_value_identity(schema);
    v.items.push_back(
        {p.name, object->required.contains(p.name), std::move(schema), std::move(identity), std::move(*value)});
  }
  for (const PatternPropertySchema& entry : object->pattern_properties) {
    auto key = lower_pattern_key_colon_appearance(lowerer_, entry.pattern, v.known_names);
    if (!key) return Unexpected(LowerError{SchemaImportError::at(location_, key.error()), false});
    auto value = lowerer_.lower_value_schema(entry.schema);
    if (!value) return Unexpected(std::move(value).error());
    v.pattern_pairs.push_back(seq({std::move(*key), std::move(*value)}));
    v.patterns.push_back(entry.pattern);
  }
  switch (object->additional_properties.tag) {
    case AdditionalProperties::Tag::Allowed: v.additional_value = r("json_value"); break;
    case AdditionalProperties::Tag::Forbidden: break;
    case AdditionalProperties::Tag::Schema: {
      auto value = lowerer_.lower_value_schema(**object->additional_properties.schema);
      if (!value) return Unexpected(std::move(value).error());
      v.additional_value = std::move(*value);
      break;
    }
  }
  return out;
}

#undef QUENLOR_FOLLOW_BRANCH_REF

// ---- Entries ----

Maybe<G> ObjectVariantLowering::try_lower_closed_object_any_of_variants(const std::vector<Schema>& branches,
                                                                       bool objects_only) {
  const JsonSchemaConfig& config = lowerer_.config();
  const bool profile =
      branches.size() >= kProfiledUnionBranches && (config.profile_compile || config.profile_compile_summary);
  const Clock::time_point start = Clock::now();
  if (branches.size() < 2) return std::nullopt;
  auto recursive = has_duplicate_recursive_ref_branches(branches);
  if (!recursive) return Unexpected(std::move(recursive).error());
  if (*recursive) return std::nullopt;
  auto tagged = try_lower_ordered_string_discriminator_closed_anyof(branches);
  if (!tagged || *tagged) return tagged;
  ClosedAnyOfCollectTimings timings;
  const Clock::time_point collect_start = Clock::now();
  auto collected = collect_variants<AnyOfFixedObjectVariant>(branches, [&](const Schema& branch) {
    return collect_closed_any_of_object_variant_inner(branch, 0, profile ? &timings : nullptr);
  });
  if (!collected) return Unexpected(std::move(collected).error());
  if (!*collected) return std::nullopt;
  const std::vector<AnyOfFixedObjectVariant>& variants = (*collected)->first;
  const bool accepts_non_objects = (*collected)->second && !objects_only;
  const Clock::time_point build_start = Clock::now();
  auto result = lower_closed_any_of_object_variants_expr_nfa(variants, accepts_non_objects);
  if (profile && result) {
    const Clock::time_point end = Clock::now();
    diag::line("[quenlor/profile][json_schema_closed_anyof] branches=%zu variants=%zu outcome=%s collect_ms=%.3f "
               "property_lower_ms=%.3f identity_ms=%.3f schema_clone_ms=%.3f nfa_build_ms=%.3f elapsed_ms=%.3f",
               branches.size(), variants.size(), result->has_value() ? "true" : "false",
               ms_between(collect_start, build_start), timings.property_lower_ms, timings.identity_ms,
               timings.schema_clone_ms, ms_between(build_start, end), ms_between(start, end));
  }
  return result;
}

Maybe<G> ObjectVariantLowering::try_lower_open_object_any_of_variants(const std::vector<Schema>& branches) {
  const bool profile = lowerer_.config().profile_compile;
  const Clock::time_point start = Clock::now();
  if (branches.size() < 2) return std::nullopt;
  auto recursive = has_duplicate_recursive_ref_branches(branches);
  if (!recursive) return Unexpected(std::move(recursive).error());
  if (*recursive) return std::nullopt;
  const Clock::time_point collect_start = Clock::now();
  auto collected = collect_variants<AnyOfObjectVariant>(
      branches, [&](const Schema& branch) { return collect_open_any_of_object_variant_inner(branch, 0); });
  if (!collected) return Unexpected(std::move(collected).error());
  if (!*collected) return std::nullopt;
  const auto& [variants, accepts_non_objects] = **collected;
  const Clock::time_point lower_start = Clock::now();
  auto result = lower_open_any_of_object_variants_expr_nfa(variants, accepts_non_objects);
  if (profile && result) {
    const Clock::time_point end = Clock::now();
    diag::line("[quenlor/profile][json_schema_open_anyof] branches=%zu recursive_check_ms=%.3f collect_ms=%.3f "
               "lower_ms=%.3f total_ms=%.3f success=%s",
               branches.size(), ms_between(start, collect_start), ms_between(collect_start, lower_start),
               ms_between(lower_start, end), ms_between(start, end), result->has_value() ? "true" : "false");
  }
  return result;
}

// ---- The closed union automaton ----

Maybe<G> ObjectVariantLowering::lower_closed_any_of_object_variants_expr_nfa(
    const std::vector<AnyOfFixedObjectVariant>& variants, bool accepts_non_objects) {
  if (variants.empty()) return std::nullopt;
  // Cursors name variants and items in 16 bits.
  if (variants.size() > 0xFFFF) return std::nullopt;
  for (const AnyOfFixedObjectVariant& v : variants) {
    if (v.items.size() >= 0xFFFF) return std::nullopt;
  }
  auto key_colon = [&](bool wrote_key, const std::string& key) {
    return lowerer_.lower_literal_key_colon_with_prefix(wrote_key ? ", " : "", key);
  };
  auto first_at_or_after = [](const AnyOfFixedObjectVariant& v, std::size_t position, const std::string& key) {
    for (std::size_t j = position; j < v.items.size(); ++j) {
      if (v.items[j].key == key) return j;
    }
    fail_internal_invariant("an object variant's next key is not among its items");
  };

  if (variants.size() >= 2 && closed_any_of_variants_have_shareable_property(variants)) {
    grammar::ExprNfaBuilder builder;
    const StateId final_state = builder.add_state();
    builder.nfa().states[final_state].is_accepting = true;
    std::map<AnyOfFixedObjectMergedState, StateId> ids;
    std::deque<AnyOfFixedObjectMergedState> queue;
    AnyOfFixedObjectMergedState start;
    for (std::size_t i = 0; i < variants.size(); ++i) start.cursors.push_back({static_cast<std::uint16_t>(i), 0});
    builder.add_epsilon(0, merged_closed_any_of_state_id(builder, ids, queue, start));
    bool within_limit = true;
    while (!queue.empty()) {
      if (ids.size() > kMaxObjectVariantStates) {
        within_limit = false;
        break;
      }
      const AnyOfFixedObjectMergedState state = std::move(queue.front());
      queue.pop_front();
      const StateId from = ids.at(state);
      std::set<std::string> keys;
      bool accepting = false;
      for (const AnyOfFixedObjectCursor& c : state.cursors) {
        const AnyOfFixedObjectVariant& v = variants[c.variant];
        accepting = accepting || !any_required_from(v.items, c.next);
        for (std::string& key : v.legal_next_keys(c.next)) keys.insert(std::move(key));
      }
      if (accepting) builder.add_epsilon(from, final_state);
      for (const std::string& key : keys) {
        if (auto shared = shared_closed_any_of_key_transition(variants, state.cursors, key)) {
          const StateId to = merged_closed_any_of_state_id(builder, ids, queue, {std::move(shared->second), true});
          objects_.add_expr_nfa_symbol_path(builder, from, {key_colon(state.wrote_key, key), shared->first}, to);
          continue;
        }
        for (const AnyOfFixedObjectCursor& c : state.cursors) {
          const AnyOfFixedObjectVariant& v = variants[c.variant];
          const std::vector<std::string> next = v.legal_next_keys(c.next);
          if (std::find(next.begin(), next.end(), key) == next.end()) continue;
          const std::size_t j = first_at_or_after(v, c.next, key);
          const StateId to = merged_closed_any_of_state_id(
              builder, ids, queue, {{{c.variant, static_cast<std::uint16_t>(j + 1)}}, true});
          objects_.add_expr_nfa_symbol_path(builder, from, {key_colon(state.wrote_key, key), v.items[j].expr}, to);
        }
      }
    }
    if (within_limit) return object_body_rule(std::move(builder), accepts_non_objects);
  }

  grammar::ExprNfaBuilder builder;
  const StateId final_state = builder.add_state();
  builder.nfa().states[final_state].is_accepting = true;
  std::map<VariantState, StateId> ids;
  std::deque<VariantState> queue;
  auto id_of = [&](const VariantState& s) {
    auto [it, inserted] = ids.try_emplace(s, 0);
    if (inserted) {
      it->second = builder.add_state();
      queue.push_back(s);
    }
    return it->second;
  };
  for (std::size_t i = 0; i < variants.size(); ++i) {
    builder.add_epsilon(0, id_of({static_cast<std::uint16_t>(i), 0, false}));
  }
  while (!queue.empty()) {
    if (ids.size() > kMaxObjectVariantStates) return std::nullopt;
    const VariantState state = queue.front();
    queue.pop_front();
    const StateId from = ids.at(state);
    const AnyOfFixedObjectVariant& v = variants[state.variant];
    if (!any_required_from(v.items, state.position)) builder.add_epsilon(from, final_state);
    for (const std::string& key : v.legal_next_keys(state.position)) {
      const std::size_t j = first_at_or_after(v, state.position, key);
      const StateId to = id_of({state.variant, static_cast<std::uint16_t>(j + 1), true});
      objects_.add_expr_nfa_symbol_path(builder, from, {key_colon(state.wrote_key, key), v.items[j].expr}, to);
    }
  }
  return object_body_rule(std::move(builder), accepts_non_objects);
}

}  // namespace quenlor::json_schema
