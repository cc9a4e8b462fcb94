// Objects too large for one fixed-object automaton: chains of prefix rules
// (rule R_k is every body whose last declared member is item k - 1), which
// grow with the square of the property count in alternatives but need no
// determinization, and for closed pattern-keyed objects one key trie whose
// split key symbols let determinization share common key prefixes.
#include <string>
#include <utility>

#include "json_schema/combinators/schema_rewrite.h"
#include "json_schema/object/key_colon.h"
#include "json_schema/object/object.h"
#include "json_schema/object/object_variants.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using finite_automata::StateId;
using grammar::Quantifier;


}  // namespace

// R_1 .. R_n over `items`: R_k is the choice of the first pair of item k - 1
// and, for each earlier prefix R_i, R_i followed by its next pair, taken only
// when the items between are optional (unless `skip_test` is off).
std::vector<std::string> ObjectLowering::prefix_rules(const std::vector<const ObjectItem*>& items,
                                                      std::string_view base, bool skip_test) {
  std::vector<std::string> names;
  for (std::size_t k = 1; k <= items.size(); ++k) {
    std::vector<G> alternatives;
    for (std::size_t i = 0; i < k; ++i) {
      bool skippable = true;
      if (skip_test) {
        for (std::size_t j = i; j + 1 < k; ++j) skippable = skippable && !items[j]->required;
      }
      if (!skippable) continue;
      if (i == 0) {
        alternatives.push_back(items[k - 1]->first_pair);
      } else {
        alternatives.push_back(seq({r(names[i - 1]), items[k - 1]->next_pair}));
      }
    }
    std::string name = lowerer_.fresh_rule_name(base);
    lowerer_.add_nonterminal_rule(name, choice(std::move(alternatives)));
    names.push_back(std::move(name));
  }
  return names;
}

G ObjectLowering::lower_large_closed_object_prefix_chain(const std::vector<ObjectItem>& items) {
  std::vector<const ObjectItem*> all;
  for (const ObjectItem& item : items) all.push_back(&item);
  const auto prefixes = prefix_rules(all, "json_closed_object_prefix", true);
  std::vector<G> body;
  const bool none_required = std::none_of(items.begin(), items.end(), [](const ObjectItem& i) { return i.required; });
  if (none_required) body.push_back(G::epsilon());
  for (std::size_t j = 0; j < items.size(); ++j) {
    const bool rest_optional =
        std::none_of(items.begin() + j + 1, items.end(), [](const ObjectItem& i) { return i.required; });
    if (rest_optional) body.push_back(r(prefixes[j]));
  }
  return seq({lit("{"), items.empty() ? G::epsilon() : choice(std::move(body)), lit("}")});
}

G ObjectLowering::lower_large_optional_open_object_fused_prefix_chain(const std::vector<ObjectItem>& items,
                                                                      const G& extra) {
  std::vector<const ObjectItem*> all;
  for (const ObjectItem& item : items) all.push_back(&item);
  const auto prefixes = prefix_rules(all, "json_open_object_prefix", true);
  const G sep = lowerer_.item_separator_expr();
  const std::string free = lowerer_.fresh_rule_name("json_open_object_free_nonempty");
  lowerer_.add_nonterminal_rule(free, seq({extra, G::repeat(seq({sep, extra}), grammar::Quantifier::zero_or_more())}));
  std::vector<G> body{G::epsilon(), r(free)};
  for (std::size_t j = 0; j < items.size(); ++j) {
    body.push_back(r(prefixes[j]));
    body.push_back(seq({r(prefixes[j]), sep, r(free)}));
  }
  return seq({lit("{"), choice(std::move(body)), lit("}")});
}

G ObjectLowering::lower_required_prefix_large_optional_open_object_fused_prefix_chain(
    const std::vector<ObjectItem>& items, std::size_t required_prefix, const G& extra) {
  std::vector<G> head{items[0].first_pair};
  for (std::size_t i = 1; i < required_prefix; ++i) head.push_back(items[i].next_pair);
  const G p = seq(std::move(head));
  std::vector<const ObjectItem*> tail;
  for (std::size_t i = required_prefix; i < items.size(); ++i) tail.push_back(&items[i]);
  const auto prefixes = prefix_rules(tail, "json_open_object_prefix", false);
  const G sep = lowerer_.item_separator_expr();
  const std::string free = lowerer_.fresh_rule_name("json_open_object_free_nonempty");
  lowerer_.add_nonterminal_rule(free, seq({extra, G::repeat(seq({sep, extra}), grammar::Quantifier::zero_or_more())}));
  std::vector<G> rest{r(free)};
  for (const std::string& name : prefixes) {
    rest.push_back(r(name));
    rest.push_back(seq({r(name), sep, r(free)}));
  }
  return seq({lit("{"), choice({p, seq({p, sep, choice(std::move(rest))})}), lit("}")});
}

LowerResult<G> ObjectLowering::lower_large_closed_pattern_object_key_trie(const std::vector<ObjectItem>& items,
                                                                          const std::vector<G>& dynamic_pairs) {
  const std::size_t n = items.size();
  // Keys enter as split symbols; a choice of additional keys stays one
  // symbol whose branches become parallel transitions.
  auto path_of = [](const G& pair) {
    auto [key, value] = split_object_pair_symbols(pair);
    std::vector<G> path = key.is<G::Choice>() ? std::vector<G>{key} : split_literal_key_symbol(key);
    path.push_back(std::move(value));
    return path;
  };
  std::vector<std::vector<G>> item_paths, dynamic_paths;
  for (const ObjectItem& item : items) item_paths.push_back(path_of(item.first_pair));
  for (const G& pair : dynamic_pairs) dynamic_paths.push_back(path_of(pair));
  const G sep = lowerer_.item_separator_expr();
  const bool some_optional = std::any_of(items.begin(), items.end(), [](const ObjectItem& i) { return !i.required; });
  grammar::ExprNfaBuilder builder;
  const auto [a, b, c] = add_item_chain(builder, items, item_paths, sep, some_optional);
  const StateId q = builder.add_state();
  auto& nfa = builder.nfa();
  nfa.states[a[n]].is_accepting = nfa.states[b[n]].is_accepting = nfa.states[q].is_accepting = true;
  for (const auto& path : dynamic_paths) add_expr_nfa_symbol_path(builder, a[n], path, q);
  if (some_optional) {
    builder.add_transition(b[n], sep, c[n]);
    const StateId e = builder.add_state();
    builder.add_transition(q, sep, e);
    for (const auto& path : dynamic_paths) {
      add_expr_nfa_symbol_path(builder, c[n], path, q);
      add_expr_nfa_symbol_path(builder, e, path, q);
    }
  } else {
    for (const auto& path : dynamic_paths) {
      std::vector<G> with_sep{sep};
      with_sep.insert(with_sep.end(), path.begin(), path.end());
      add_expr_nfa_symbol_path(builder, b[n], with_sep, q);
      add_expr_nfa_symbol_path(builder, q, with_sep, q);
    }
  }
  return closed_body_rule(std::move(builder).build().into_determinized_and_minimized(lowerer_.determinize_settings()));
}

LowerResult<std::optional<G>> ObjectLowering::try_lower_pattern_map_pair_list_object(const ObjectSchema& object) {
  if (!object.properties.empty() || !object.required.empty() || object.pattern_properties.size() != 1 ||
      object.additional_properties.tag != AdditionalProperties::Tag::Forbidden) {
    return std::optional<G>();
  }
  const PatternPropertySchema& entry = object.pattern_properties.front();
  if (!entry.schema.kind.is_assertions()) return std::optional<G>();
  const SchemaAssertions& a = entry.schema.kind.assertions();
  if (a.any_of.size() < 2 || a.const_value || a.enum_values || a.object || a.array || a.string || a.number ||
      a.types || !a.one_of.empty() || !a.all_of.empty()) {
    return std::optional<G>();
  }

  // The value: one union automaton over the object branches.
  G value;
  if (combinators::open_object_any_of_covers_json_object(a.any_of) &&
      json_string_compat_mode() != JsonStringCompatMode::Llguidance) {
    value = r("json_object");
  } else {
    auto lowered = ObjectVariantLowering(lowerer_, entry.schema.location).try_lower_open_object_any_of_variants(a.any_of);
    if (!lowered) return Unexpected(std::move(lowered).error());
    if (!*lowered) return std::optional<G>();
    value = std::move(**lowered);
  }
  auto key = lower_pattern_key_colon_appearance(lowerer_, entry.pattern, {});
  if (!key) return Unexpected(LowerError{SchemaImportError::at(location_, key.error()), false});
  std::string pair_name = lowerer_.fresh_rule_name("json_pattern_map_pair");
  lowerer_.add_nonterminal_rule(pair_name, seq({std::move(*key), std::move(value)}));
  const G pair = r(pair_name);
  const G next = seq({lowerer_.item_separator_expr(), pair});

  G body;
  const std::uint64_t min = object.min_properties;
  if (object.max_properties) {
    const std::uint64_t max = *object.max_properties;
    if (max < min) return std::optional<G>(G::choice({}));
    if (max == 0) {
      body = G::epsilon();
    } else if (min > 0) {
      body = seq({pair, G::repeat(next, Quantifier::range(min - 1, max - 1))});
    } else {
      body = G::repeat(seq({pair, G::repeat(next, Quantifier::range(0, max - 1))}), Quantifier::optional());
    }
  } else {
    std::string list = lowerer_.fresh_rule_name("json_pattern_map_list");
    lowerer_.add_nonterminal_rule(list, choice({pair, seq({pair, lowerer_.item_separator_expr(), r(list)})}));
    body = min > 0 ? r(list) : G::choice({G::epsilon(), r(list)});
  }
  std::string body_name = lowerer_.fresh_rule_name("json_pattern_map_body");
  lowerer_.add_nonterminal_rule(body_name, std::move(body));
  return std::optional<G>(seq({lit("{"), r(std::move(body_name)), lit("}")}));
}

}  // namespace quenlor::json_schema
