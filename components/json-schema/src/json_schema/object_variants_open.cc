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

#include "json_schema/key_colon.h"
#include "json_schema/object_variants.h"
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

  std::vector<std::optional<std::size_t>> owners;
  for (std::size_t i = 0; i < variants.size(); ++i) owners.push_back(select_shadow_owner_for_variant(variants, i));
  const bool profile = lowerer_.config().profile_compile;
  const auto graph_start = std::chrono::steady_clock::now();

  grammar::ExprNfaBuilder builder;
  const StateId final_state = builder.add_state();
  builder.nfa().states[final_state].is_accepting = true;
  std::map<OpenState, StateId> ids;
  std::deque<OpenState> queue;
  std::vector<std::optional<G>> additional_key_colons(variants.size());
  auto id_of = [&](const OpenState& s) {
    auto [it, inserted] = ids.try_emplace(s, 0);
    if (inserted) {
      it->second = builder.add_state();
      queue.push_back(s);
    }
    return it->second;
  };
  for (std::size_t i = 0; i < variants.size(); ++i) {
    OpenState start{static_cast<std::uint16_t>(i), 0, {}, Phase::Declared, false};
    if (owners[i]) start.shadow = Shadow::shadowing(ShadowMode::Aligned, *owners[i], 0);
    builder.add_epsilon(0, id_of(start));
  }

  auto add_key_colon_paths = [&](StateId from, const std::vector<G>& prefix, const G& key_colon, const G& value,
                                 StateId to) {
    const auto* alternatives = key_colon.as<G::Choice>();
    const std::vector<G> keys = alternatives ? alternatives->items : std::vector<G>{key_colon};
    for (const G& key : keys) {
      std::vector<G> path = prefix;
      for (G& part : ObjectLowering::split_literal_key_symbol(key)) path.push_back(std::move(part));
      path.push_back(value);
      objects_.add_expr_nfa_symbol_path(builder, from, path, to);
    }
  };

  while (!queue.empty()) {
    if (ids.size() > kMaxObjectVariantStates) return std::nullopt;
    const OpenState s = queue.front();
    queue.pop_front();
    const StateId from = ids.at(s);
    const AnyOfObjectVariant& v = variants[s.variant];
    const std::uint16_t item_count = static_cast<std::uint16_t>(v.items.size());
    const bool shadowing = s.shadow.kind == ShadowKind::Shadowing;
    const AnyOfObjectVariant* owner = shadowing ? &variants[s.shadow.owner] : nullptr;
    std::vector<G> sep;
    if (s.separator_pending) sep.push_back(r("JSON_ITEM_SEPARATOR"));

    auto declared_keys = [&]() {
      for (const std::string& name : v.legal_next_keys(s.position)) {
        const std::size_t j = *reachable_item(v, s.position, name);
        const AnyOfObjectItem& item = v.items[j];
        Shadow next = s.shadow;
        if (shadowing) {
          const bool owner_tail_allowed = s.shadow.mode == ShadowMode::OwnerTail ||
                                          owner->close_allowed(s.shadow.owner_position);
          std::optional<std::size_t> in_owner;
          if (s.shadow.mode == ShadowMode::Aligned) in_owner = reachable_item(*owner, s.shadow.owner_position, name);
          if (!is_any_value(item.expr)) {
            next = Shadow::detached();
          } else if (in_owner) {
            next = Shadow::shadowing(ShadowMode::Aligned, s.shadow.owner, *in_owner + 1);
          } else if (owner->known_names.contains(name) || !owner->additional_value) {
            next = Shadow::detached();
          } else if (is_any_value(owner->additional_value) && owner_tail_allowed) {
            next = Shadow::shadowing(ShadowMode::OwnerTail, s.shadow.owner, owner->items.size());
          } else {
            next = Shadow::detached();
          }
        }
        std::vector<G> path = sep;
        path.push_back(lowerer_.lower_literal_key_colon_with_prefix("", name));
        path.push_back(item.expr);
        const StateId to = id_of({s.variant, static_cast<std::uint16_t>(j + 1), next, Phase::Declared, true});
        objects_.add_expr_nfa_symbol_path(builder, from, path, to);
      }
    };

    if (s.phase == Phase::Declared && !v.close_allowed(s.position)) {
      declared_keys();
      continue;
    }
    bool accepting = true;
    if (shadowing) {
      accepting = s.shadow.mode == ShadowMode::Aligned && !owner->close_allowed(s.shadow.owner_position);
    }
    if (accepting) builder.add_epsilon(from, final_state);

    if (s.phase != Phase::Additional && !v.pattern_pairs.empty()) {
      const StateId to = id_of({s.variant, item_count, Shadow::detached(), Phase::Pattern, true});
      for (const G& pair : v.pattern_pairs) {
        for (const auto& [key, value] : split_pair_paths(pair)) {
          std::vector<G> path = sep;
          for (G& part : ObjectLowering::split_literal_key_symbol(key)) path.push_back(std::move(part));
          path.push_back(value);
          objects_.add_expr_nfa_symbol_path(builder, from, path, to);
        }
      }
    }

    if (v.additional_value) {
      // The owner's keys this variant does not declare, flagged when the
      // owner's value has a residual to leave the shadow by.
      std::vector<std::pair<std::string, bool>> owner_keys;
      if (shadowing && s.shadow.mode == ShadowMode::Aligned) {
        for (const std::string& name : owner->legal_next_keys(s.shadow.owner_position)) {
          if (v.known_names.contains(name)) continue;
          const std::size_t k = *reachable_item(*owner, s.shadow.owner_position, name);
          owner_keys.emplace_back(name, invalid_residual_value_for_owner(owner->items[k].expr).has_value());
        }
      } else if (shadowing) {
        for (const std::string& name : owner->known_names) {
          if (!v.known_names.contains(name)) owner_keys.emplace_back(name, false);
        }
      }

      // The undeclared keys of a variant, made on its first additional pair.
      std::optional<G>& cached_key_colon = additional_key_colons[s.variant];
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
      const G& key_colon = *cached_key_colon;
      Shadow next = s.shadow;
      if (shadowing) {
        const bool tail = is_any_value(owner->additional_value) &&
                          (s.shadow.mode == ShadowMode::OwnerTail || owner->close_allowed(s.shadow.owner_position));
        next = tail ? Shadow::shadowing(ShadowMode::OwnerTail, s.shadow.owner, owner->items.size())
                    : Shadow::detached();
      }
      add_key_colon_paths(from, sep, key_colon, *v.additional_value,
                          id_of({s.variant, item_count, next, Phase::Additional, true}));

      const StateId detached = id_of({s.variant, item_count, Shadow::detached(), Phase::Additional, true});
      for (const auto& [name, flagged] : owner_keys) {
        std::vector<G> path = sep;
        path.push_back(lowerer_.lower_literal_key_colon_with_prefix("", name));
        if (s.shadow.mode == ShadowMode::Aligned && flagged) {
          const std::size_t k = *reachable_item(*owner, s.shadow.owner_position, name);
          const G& owner_value = owner->items[k].expr;
          std::vector<G> follow = path;
          follow.push_back(owner_value);
          const Shadow aligned = Shadow::shadowing(ShadowMode::Aligned, s.shadow.owner, k + 1);
          objects_.add_expr_nfa_symbol_path(builder, from, follow,
                                            id_of({s.variant, item_count, aligned, Phase::Additional, true}));
          path.push_back(*invalid_residual_value_for_owner(owner_value));
        } else {
          path.push_back(*v.additional_value);
        }
        objects_.add_expr_nfa_symbol_path(builder, from, path, detached);
      }
    }

    if (s.phase == Phase::Declared) declared_keys();
  }
  const double graph_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - graph_start).count();
  double build_ms = 0;
  G body = object_body_rule(std::move(builder), accepts_non_objects, &build_ms);
  if (profile) {
    diag::line("[quenlor/profile][json_schema_open_anyof_build] graph_ms=%.3f determinize_minimize_ms=%.3f", graph_ms,
               build_ms);
  }
  return body;
}

}  // namespace quenlor::json_schema
