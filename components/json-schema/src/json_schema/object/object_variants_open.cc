// The union automaton of open object variants.
//
// Each variant writes its declared items in order (optional ones skippable),
// then pattern pairs, then additional pairs; a state is one variant's
// position and phase. A variant with nothing required and any additional
// value would read every object its one string-keyed neighbour (its owner)
// reads, a second reading of the same text. Instead it shadows the owner: it
// follows the owner's keys with the owner's values while they agree, leaves
// the shadow on the values the owner refuses, and accepts only where the
// owner cannot close. Two-property unions keyed by a string tag skip the
// search and become one choice of tagged members.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "json_schema/object/key_colon.h"
#include "json_schema/object/object_variants.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::fa::StateId;

enum class ShadowKind : std::uint8_t { Independent, Detached, Shadowing };
// Aligned: the owner is still among its declared items; OwnerTail: past them.
enum class ShadowMode : std::uint8_t { Aligned, OwnerTail };
enum class Phase : std::uint8_t { Declared, Pattern, Additional };

struct Shadow {
  ShadowKind kind = ShadowKind::Independent;
  ShadowMode mode = ShadowMode::Aligned;
  std::uint16_t owner = 0;
  std::uint16_t owner_position = 0;
  auto operator<=>(const Shadow&) const = default;

  static Shadow detached() { return {ShadowKind::Detached}; }
  static Shadow shadowing(ShadowMode mode, std::size_t owner, std::size_t position) {
    return {ShadowKind::Shadowing, mode, static_cast<std::uint16_t>(owner), static_cast<std::uint16_t>(position)};
  }
};

struct OpenState {
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  Shadow shadow;
  Phase phase = Phase::Declared;
  bool separator_pending = false;
  auto operator<=>(const OpenState&) const = default;
};

bool is_any_value(const G& value) {
  const auto* ref = value.as<G::Ref>();
  return ref && ref->name == "json_value";
}
bool is_any_value(const std::optional<G>& value) { return value && is_any_value(*value); }

// The first item named `key` at or after `position` with no required item
// before it.
std::optional<std::size_t> reachable_item(const AnyOfObjectVariant& v, std::size_t position, const std::string& key) {
  for (std::size_t j = position; j < v.items.size(); ++j) {
    if (v.items[j].key == key) return j;
    if (v.items[j].required) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::pair<G, G>> split_pair_paths(const G& pair) {
  std::vector<std::pair<G, G>> out;
  if (const auto* c = pair.as<G::Choice>()) {
    for (const G& branch : c->items) out.push_back(ObjectLowering::split_object_pair_symbols(branch));
  } else {
    out.push_back(ObjectLowering::split_object_pair_symbols(pair));
  }
  return out;
}

// The search of one union automaton: states are made on first sight and
// expanded in breadth-first order.
class OpenVariantGraph {
 public:
  OpenVariantGraph(const std::vector<AnyOfObjectVariant>& variants, Lowerer& lowerer, ObjectLowering& objects,
                   const std::string& location)
      : variants_(variants), lowerer_(lowerer), objects_(objects), location_(location),
        additional_key_colons_(variants.size()) {
    final_state_ = builder_.add_state();
    builder_.nfa().states[final_state_].is_accepting = true;
  }

  // False when the search meets the state bound.
  LowerResult<bool> run() {
    std::vector<std::optional<std::size_t>> owners;
    for (std::size_t i = 0; i < variants_.size(); ++i) {
      owners.push_back(select_shadow_owner_for_variant(variants_, i));
    }
    for (std::size_t i = 0; i < variants_.size(); ++i) {
      OpenState start{static_cast<std::uint16_t>(i), 0, {}, Phase::Declared, false};
      if (owners[i]) start.shadow = Shadow::shadowing(ShadowMode::Aligned, *owners[i], 0);
      builder_.add_epsilon(0, id_of(start));
    }
    while (!queue_.empty()) {
      if (ids_.size() > kMaxObjectVariantStates) return false;
      const OpenState s = queue_.front();
      queue_.pop_front();
      if (auto ok = expand(s); !ok) return Unexpected(std::move(ok).error());
    }
    return true;
  }

  grammar::ExprNfaBuilder take_builder() && { return std::move(builder_); }

 private:
  // One state being expanded, and what its edges start with.
  struct Expansion {
    const OpenState& s;
    StateId from;
    const AnyOfObjectVariant& v;
    std::uint16_t item_count;
    bool shadowing;
    const AnyOfObjectVariant* owner;
    std::vector<G> sep;
  };

  StateId id_of(const OpenState& s) {
    auto [it, inserted] = ids_.try_emplace(s, 0);
    if (inserted) {
      it->second = builder_.add_state();
      queue_.push_back(s);
    }
    return it->second;
  }

  void add_key_colon_paths(StateId from, const std::vector<G>& prefix, const G& key_colon, const G& value,
                           StateId to) {
    const auto* alternatives = key_colon.as<G::Choice>();
    const std::vector<G> keys = alternatives ? alternatives->items : std::vector<G>{key_colon};
    for (const G& key : keys) {
      std::vector<G> path = prefix;
      for (G& part : ObjectLowering::split_literal_key_symbol(key)) path.push_back(std::move(part));
      path.push_back(value);
      objects_.add_expr_nfa_symbol_path(builder_, from, path, to);
    }
  }

  LowerResult<void> expand(const OpenState& s) {
    const AnyOfObjectVariant& v = variants_[s.variant];
    const bool shadowing = s.shadow.kind == ShadowKind::Shadowing;
    Expansion e{s, ids_.at(s), v, static_cast<std::uint16_t>(v.items.size()), shadowing,
                shadowing ? &variants_[s.shadow.owner] : nullptr, {}};
    if (s.separator_pending) e.sep.push_back(r("JSON_ITEM_SEPARATOR"));
    if (s.phase == Phase::Declared && !v.close_allowed(s.position)) {
      declared_keys(e);
      return {};
    }
    bool accepting = true;
    if (shadowing) {
      accepting = s.shadow.mode == ShadowMode::Aligned && !e.owner->close_allowed(s.shadow.owner_position);
    }
    if (accepting) builder_.add_epsilon(e.from, final_state_);
    if (s.phase != Phase::Additional && !v.pattern_pairs.empty()) pattern_pairs(e);
    if (v.additional_value) {
      if (auto ok = additional_pairs(e); !ok) return ok;
    }
    if (s.phase == Phase::Declared) declared_keys(e);
    return {};
  }

  // Where shadowing continues after declared key `name` (item `item`).
  Shadow shadow_after_declared(const Expansion& e, const std::string& name, const AnyOfObjectItem& item) const {
    const OpenState& s = e.s;
    if (!e.shadowing) return s.shadow;
    const AnyOfObjectVariant* owner = e.owner;
    const bool owner_tail_allowed =
        s.shadow.mode == ShadowMode::OwnerTail || owner->close_allowed(s.shadow.owner_position);
    std::optional<std::size_t> in_owner;
    if (s.shadow.mode == ShadowMode::Aligned) in_owner = reachable_item(*owner, s.shadow.owner_position, name);
    if (!is_any_value(item.expr)) return Shadow::detached();
    if (in_owner) return Shadow::shadowing(ShadowMode::Aligned, s.shadow.owner, *in_owner + 1);
    if (owner->known_names.contains(name) || !owner->additional_value) return Shadow::detached();
    if (is_any_value(owner->additional_value) && owner_tail_allowed) {
      return Shadow::shadowing(ShadowMode::OwnerTail, s.shadow.owner, owner->items.size());
    }
    return Shadow::detached();
  }

  void declared_keys(const Expansion& e) {
    const OpenState& s = e.s;
    for (const std::string& name : e.v.legal_next_keys(s.position)) {
      const std::size_t j = *reachable_item(e.v, s.position, name);
      const AnyOfObjectItem& item = e.v.items[j];
      const Shadow next = shadow_after_declared(e, name, item);
      std::vector<G> path = e.sep;
      path.push_back(lowerer_.lower_literal_key_colon_with_prefix("", name));
      path.push_back(item.expr);
      const StateId to = id_of({s.variant, static_cast<std::uint16_t>(j + 1), next, Phase::Declared, true});
      objects_.add_expr_nfa_symbol_path(builder_, e.from, path, to);
    }
  }

  void pattern_pairs(const Expansion& e) {
    const StateId to = id_of({e.s.variant, e.item_count, Shadow::detached(), Phase::Pattern, true});
    for (const G& pair : e.v.pattern_pairs) {
      for (const auto& [key, value] : split_pair_paths(pair)) {
        std::vector<G> path = e.sep;
        for (G& part : ObjectLowering::split_literal_key_symbol(key)) path.push_back(std::move(part));
        path.push_back(value);
        objects_.add_expr_nfa_symbol_path(builder_, e.from, path, to);
      }
    }
  }

  // The owner's keys this variant does not declare, flagged when the
  // owner's value has a residual to leave the shadow by.
  std::vector<std::pair<std::string, bool>> owner_keys(const Expansion& e) const {
    std::vector<std::pair<std::string, bool>> keys;
    if (!e.shadowing) return keys;
    const OpenState& s = e.s;
    if (s.shadow.mode == ShadowMode::Aligned) {
      for (const std::string& name : e.owner->legal_next_keys(s.shadow.owner_position)) {
        if (e.v.known_names.contains(name)) continue;
        const std::size_t k = *reachable_item(*e.owner, s.shadow.owner_position, name);
        keys.emplace_back(name, invalid_residual_value_for_owner(e.owner->items[k].expr).has_value());
      }
      return keys;
    }
    for (const std::string& name : e.owner->known_names) {
      if (!e.v.known_names.contains(name)) keys.emplace_back(name, false);
    }
    return keys;
  }

  // The undeclared keys of a variant, made on its first additional pair.
  LowerResult<const G*> additional_key_colon(std::uint16_t variant) {
    const AnyOfObjectVariant& v = variants_[variant];
    std::optional<G>& cached_key_colon = additional_key_colons_[variant];
    if (!cached_key_colon) {
      if (lowerer_.config().compat_mode == JsonStringCompatMode::Llguidance && v.known_names.empty() &&
          v.patterns.empty()) {
        cached_key_colon = seq({r(json_string_compat_mode() == JsonStringCompatMode::Llguidance ? "JSON_KEY_STRING"
                                                                                                  : "JSON_STRING"),
                                r("JSON_KEY_SEPARATOR")});
      } else {
        auto key = lower_additional_key_colon(lowerer_, v.known_names, v.patterns);
        if (!key) return Unexpected(LowerError{SchemaImportError::at(location_, key.error()), false});
        cached_key_colon = std::move(*key);
      }
    }
    return &*cached_key_colon;
  }

  LowerResult<void> additional_pairs(const Expansion& e) {
    const OpenState& s = e.s;
    const AnyOfObjectVariant* owner = e.owner;
    const std::vector<std::pair<std::string, bool>> keys = owner_keys(e);
    auto key_colon = additional_key_colon(s.variant);
    if (!key_colon) return Unexpected(std::move(key_colon).error());
    Shadow next = s.shadow;
    if (e.shadowing) {
      const bool tail = is_any_value(owner->additional_value) &&
                        (s.shadow.mode == ShadowMode::OwnerTail || owner->close_allowed(s.shadow.owner_position));
      next = tail ? Shadow::shadowing(ShadowMode::OwnerTail, s.shadow.owner, owner->items.size()) : Shadow::detached();
    }
    add_key_colon_paths(e.from, e.sep, **key_colon, *e.v.additional_value,
                        id_of({s.variant, e.item_count, next, Phase::Additional, true}));

    const StateId detached = id_of({s.variant, e.item_count, Shadow::detached(), Phase::Additional, true});
    for (const auto& [name, flagged] : keys) {
      std::vector<G> path = e.sep;
      path.push_back(lowerer_.lower_literal_key_colon_with_prefix("", name));
      if (s.shadow.mode == ShadowMode::Aligned && flagged) {
        const std::size_t k = *reachable_item(*owner, s.shadow.owner_position, name);
        const G& owner_value = owner->items[k].expr;
        std::vector<G> follow = path;
        follow.push_back(owner_value);
        const Shadow aligned = Shadow::shadowing(ShadowMode::Aligned, s.shadow.owner, k + 1);
        objects_.add_expr_nfa_symbol_path(builder_, e.from, follow,
                                          id_of({s.variant, e.item_count, aligned, Phase::Additional, true}));
        path.push_back(*invalid_residual_value_for_owner(owner_value));
      } else {
        path.push_back(*e.v.additional_value);
      }
      objects_.add_expr_nfa_symbol_path(builder_, e.from, path, detached);
    }
    return {};
  }

  const std::vector<AnyOfObjectVariant>& variants_;
  Lowerer& lowerer_;
  ObjectLowering& objects_;
  const std::string& location_;
  grammar::ExprNfaBuilder builder_;
  StateId final_state_ = 0;
  std::map<OpenState, StateId> ids_;
  std::deque<OpenState> queue_;
  std::vector<std::optional<G>> additional_key_colons_;
};

}  // namespace

LowerResult<std::optional<G>> ObjectVariantLowering::try_lower_discriminator_value_open_any_of_object(
    const std::vector<AnyOfObjectVariant>& variants, bool accepts_non_objects) {
  if (!lowerer_.config().discriminator_any_of_fastpath || accepts_non_objects || variants.size() < 2) {
    return std::nullopt;
  }
  const AnyOfObjectVariant& first = variants.front();
  for (const AnyOfObjectVariant& v : variants) {
    if (!v.pattern_pairs.empty() || !v.patterns.empty() || !is_any_value(v.additional_value) || v.items.size() != 2 ||
        !v.items[0].required || !v.items[1].required) {
      return std::nullopt;
    }
    if (first.items.size() != 2 || v.items[0].key != first.items[0].key || v.items[1].key != first.items[1].key) {
      return std::nullopt;
    }
  }
  auto tags_at = [&](std::size_t index) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> tags;
    std::set<std::string> seen;
    for (const AnyOfObjectVariant& v : variants) {
      std::optional<std::string> tag = singleton_string_enum_value(v.items[index].value);
      if (!tag || !seen.insert(*tag).second) return std::nullopt;
      tags.push_back(std::move(*tag));
    }
    return tags;
  };
  std::optional<std::vector<std::string>> tags = tags_at(0);
  if (!tags || tags_at(1)) return std::nullopt;

  const std::string& tag_key = first.items[0].key;
  const std::string& payload_key = first.items[1].key;
  std::vector<G> members;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    members.push_back(seq({lowerer_.lower_literal_key_colon_with_prefix("", tag_key),
                           lowerer_.lower_string_literal((*tags)[i]), r("JSON_ITEM_SEPARATOR"),
                           lowerer_.lower_literal_key_colon_with_prefix("", payload_key), variants[i].items[1].expr}));
  }
  auto extra_key = lower_additional_key_colon(lowerer_, first.known_names, {});
  if (!extra_key) return Unexpected(LowerError{SchemaImportError::at(location_, extra_key.error()), false});
  const G extra = seq({lowerer_.item_separator_expr(), std::move(*extra_key), r("json_value")});
  std::string name = lowerer_.fresh_rule_name("json_discriminator_anyof_object_body");
  lowerer_.add_nonterminal_rule(
      name, seq({choice(std::move(members)), G::repeat(extra, grammar::Quantifier::zero_or_more())}));
  return seq({lit("{"), r(std::move(name)), lit("}")});
}

LowerResult<std::optional<G>> ObjectVariantLowering::lower_open_any_of_object_variants_expr_nfa(
    const std::vector<AnyOfObjectVariant>& variants, bool accepts_non_objects) {
  if (variants.empty()) return std::nullopt;
  auto fast = try_lower_discriminator_value_open_any_of_object(variants, accepts_non_objects);
  if (!fast || *fast) return fast;
  // States name variants and items in 16 bits.
  if (variants.size() > 0xFFFF) return std::nullopt;
  for (const AnyOfObjectVariant& v : variants) {
    if (v.items.size() >= 0xFFFF) return std::nullopt;
  }

  const bool profile = lowerer_.config().profile_compile;
  const auto graph_start = std::chrono::steady_clock::now();
  OpenVariantGraph graph(variants, lowerer_, objects_, location_);
  auto complete = graph.run();
  if (!complete) return Unexpected(std::move(complete).error());
  if (!*complete) return std::nullopt;
  const double graph_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - graph_start).count();
  double build_ms = 0;
  G body = object_body_rule(std::move(graph).take_builder(), accepts_non_objects, &build_ms);
  if (profile) {
    diag::line("[quenlor/profile][json_schema_open_anyof_build] graph_ms=%.3f determinize_minimize_ms=%.3f", graph_ms,
               build_ms);
  }
  return body;
}

}  // namespace quenlor::json_schema
