// The body of an object with declared properties as one expression
// automaton over key, value and separator symbols: members in declared order,
// optional ones skippable, undeclared ones after them. Closed objects of one
// shape (required pattern and equalities among their symbols) share the
// determinized automaton; each still gets its own rule.
#include <span>
#include <string>
#include <utility>

#include "json_schema/entry/mod.h"
#include "json_schema/object/object.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using finite_automata::StateId;

bool contains_ref(const G& expr, std::string_view name) {
  if (const auto* ref = expr.as<G::Ref>()) return ref->name == name;
  if (const auto* s = expr.as<G::Sequence>()) {
    for (const G& item : s->items) {
      if (contains_ref(item, name)) return true;
    }
  }
  if (const auto* c = expr.as<G::Choice>()) {
    for (const G& item : c->items) {
      if (contains_ref(item, name)) return true;
    }
  }
  if (const auto* g = expr.as<G::Group>()) return contains_ref(*g->expr, name);
  if (const auto* rep = expr.as<G::Repeat>()) return contains_ref(*rep->expr, name);
  return false;
}

bool is_structured_literal_key(const G& symbol) {
  return contains_ref(symbol, "JSON_QUOTE") && contains_ref(symbol, "JSON_KEY_SUFFIX");
}

void flatten_sequence(const G& symbol, std::vector<G>& out) {
  if (const auto* s = symbol.as<G::Sequence>()) {
    for (const G& item : s->items) flatten_sequence(item, out);
    return;
  }
  out.push_back(symbol);
}

// Interns `expr` into a per-call symbol table; ids stay within i32.
std::uint32_t intern(absl::flat_hash_map<G, std::uint32_t>& ids, std::vector<G>& symbols, const G& expr) {
  if (auto it = ids.find(expr); it != ids.end()) return it->second;
  if (symbols.size() >= 2147483647u) fail_internal_invariant("fixed-object expression symbol table exceeded i32 labels");
  const auto id = static_cast<std::uint32_t>(symbols.size());
  symbols.push_back(expr);
  ids.emplace(expr, id);
  return id;
}

}  // namespace

std::pair<G, G> ObjectLowering::split_object_pair_symbols(const G& pair) {
  if (const auto* s = pair.as<G::Sequence>(); s && s->items.size() >= 2) {
    if (s->items.size() == 2) return {s->items[0], s->items[1]};
    return {s->items[0], G::sequence(std::vector<G>(s->items.begin() + 1, s->items.end()))};
  }
  return {pair, G::epsilon()};
}

std::vector<G> ObjectLowering::split_additional_key_colon_transition(const G& symbol) {
  const auto* c = symbol.as<G::Choice>();
  if (!c) return {symbol};
  if (c->items.empty()) return {};
  const bool shared = std::any_of(c->items.begin(), c->items.end(), [](const G& branch) {
    if (const auto* ref = branch.as<G::Ref>()) {
      return ref->name == "JSON_ADDITIONAL_KEY_COLON_SHARED" || ref->name == "json_additional_excluded_key_colon_shared";
    }
    if (const auto* sub = branch.as<G::Subtract>()) {
      const auto* left = sub->left->as<G::Ref>();
      return left && left->name == "json_additional_excluded_key_colon_shared";
    }
    return false;
  });
  if (shared && c->items.size() <= 32) return c->items;
  return {symbol};
}

namespace {

// The symbol paths of `symbols` in order: each symbol's structured literal
// key paths (or the symbol alone) chained, an earlier symbol's choice
// outermost.
std::vector<std::vector<G>> chained_symbol_paths(std::span<const G> symbols) {
  std::vector<std::vector<G>> paths{{}};
  for (const G& symbol : symbols) {
    auto sub = ObjectLowering::structured_literal_key_symbol_paths(symbol);
    const std::vector<std::vector<G>> symbol_paths = sub ? std::move(*sub) : std::vector<std::vector<G>>{{symbol}};
    std::vector<std::vector<G>> next;
    for (const auto& head : paths) {
      for (const auto& tail : symbol_paths) {
        auto path = head;
        path.insert(path.end(), tail.begin(), tail.end());
        next.push_back(std::move(path));
      }
    }
    paths = std::move(next);
  }
  return paths;
}

}  // namespace

std::optional<std::vector<std::vector<G>>> ObjectLowering::structured_literal_key_symbol_paths(const G& symbol) {
  if (!is_structured_literal_key(symbol)) return std::nullopt;
  std::vector<std::vector<G>> paths;
  if (const auto* s = symbol.as<G::Sequence>()) return chained_symbol_paths(s->items);
  if (const auto* c = symbol.as<G::Choice>()) {
    for (const G& branch : c->items) {
      auto sub = structured_literal_key_symbol_paths(branch);
      if (sub) {
        paths.insert(paths.end(), sub->begin(), sub->end());
      } else {
        paths.push_back({branch});
      }
    }
    return paths;
  }
  return std::vector<std::vector<G>>{{symbol}};
}

std::vector<G> ObjectLowering::split_literal_key_symbol(const G& symbol) {
  if (is_structured_literal_key(symbol)) {
    std::vector<G> parts;
    flatten_sequence(symbol, parts);
    return parts;
  }
  if (const auto* l = symbol.as<G::Literal>(); l && l->bytes.size() >= 2) {
    return {lit(l->bytes.substr(0, 1)), lit(l->bytes.substr(1))};
  }
  return split_additional_key_colon_transition(symbol);
}

ObjectLowering::ItemChain ObjectLowering::add_item_chain(grammar::ExprNfaBuilder& builder,
                                                        const std::vector<ObjectItem>& items,
                                                        const std::vector<std::vector<G>>& paths, const G& sep,
                                                        bool hubs) const {
  const std::size_t n = items.size();
  ItemChain chain{std::vector<StateId>(n + 1), std::vector<StateId>(n + 1), {}};
  auto& [first, after, hub] = chain;
  for (std::size_t k = 0; k <= n; ++k) {
    first[k] = k == 0 ? 0 : builder.add_state();
    after[k] = builder.add_state();
  }
  if (hubs) {
    for (std::size_t k = 0; k <= n; ++k) hub.push_back(builder.add_state());
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!items[k].required) {
      builder.add_epsilon(first[k], first[k + 1]);
      builder.add_epsilon(after[k], after[k + 1]);
      if (hubs) builder.add_epsilon(hub[k], hub[k + 1]);
    }
    add_expr_nfa_symbol_path(builder, first[k], paths[k], after[k + 1]);
    if (hubs) {
      builder.add_transition(after[k], sep, hub[k]);
      add_expr_nfa_symbol_path(builder, hub[k], paths[k], after[k + 1]);
    } else {
      std::vector<G> with_sep{sep};
      with_sep.insert(with_sep.end(), paths[k].begin(), paths[k].end());
      add_expr_nfa_symbol_path(builder, after[k], with_sep, after[k + 1]);
    }
  }
  return chain;
}

void ObjectLowering::add_expr_nfa_symbol_path(grammar::ExprNfaBuilder& builder, StateId from,
                                              const std::vector<G>& symbols, StateId to) const {
  if (symbols.empty()) {
    builder.add_epsilon(from, to);
    return;
  }
  const std::vector<std::vector<G>> paths =
      split_literal_terminals_enabled() ? chained_symbol_paths(symbols) : std::vector<std::vector<G>>{symbols};
  for (const auto& path : paths) {
    StateId at = from;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const StateId next = i + 1 == path.size() ? to : builder.add_state();
      for (const G& label : split_additional_key_colon_transition(path[i])) builder.add_transition(at, label, next);
      at = next;
    }
  }
}

G ObjectLowering::closed_body_rule(grammar::ExprNFA automaton) {
  std::string name = lowerer_.fresh_rule_name("json_closed_object_body");
  lowerer_.add_nonterminal_rule(name, G::expr_nfa(std::move(automaton)));
  return seq({lit("{"), r(std::move(name)), lit("}")});
}

LowerResult<G> ObjectLowering::lower_fixed_object_body_exprnfa(const std::vector<ObjectItem>& items,
                                                               const std::optional<G>& dynamic_pair,
                                                               bool require_at_least_one, bool require_exclusive) {
  const bool grouped = std::any_of(items.begin(), items.end(), [](const ObjectItem& item) {
    return item.at_least_one_member || item.exclusive_member;
  });
  if (!grouped) return lower_fixed_object_body_exprnfa_without_group(items, dynamic_pair);

  // States (position, taken bits): bit 0 an exclusive member, bit 1 an
  // at-least-one member, bit 2 any member (a separator comes next).
  const std::size_t n = items.size();
  grammar::ExprNfaBuilder builder;
  std::vector<std::array<StateId, 8>> states(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t s = 0; s < 8; ++s) states[i][s] = i == 0 && s == 0 ? 0 : builder.add_state();
  }
  const G sep = lowerer_.item_separator_expr();
  for (std::size_t i = 0; i < n; ++i) {
    const ObjectItem& item = items[i];
    const G next = G::sequence({sep, item.first_pair});
    for (std::size_t s = 0; s < 8; ++s) {
      if (!item.required) builder.add_epsilon(states[i][s], states[i + 1][s]);
      if (item.exclusive_member && (s & 1)) continue;
      const std::size_t t = s | 4 | (item.exclusive_member ? 1 : 0) | (item.at_least_one_member ? 2 : 0);
      builder.add_transition(states[i][s], (s & 4) ? next : item.first_pair, states[i + 1][t]);
    }
  }
  auto accepting = [&](std::size_t s) {
    return (!require_at_least_one || (s & 2)) && (!require_exclusive || (s & 1));
  };
  for (std::size_t s = 0; s < 8; ++s) {
    if (accepting(s)) builder.nfa().states[states[n][s]].is_accepting = true;
  }
  if (dynamic_pair) {
    const G next = G::sequence({sep, *dynamic_pair});
    for (std::size_t ab : {0u, 1u, 2u, 3u}) {
      const StateId tail = builder.add_state();
      builder.add_transition(states[n][ab], *dynamic_pair, tail);
      builder.add_transition(states[n][ab | 4], next, tail);
      builder.add_transition(tail, next, tail);
      if (accepting(ab)) builder.nfa().states[tail].is_accepting = true;
    }
  }
  return closed_body_rule(std::move(builder).build().into_determinized_and_minimized(lowerer_.determinize_settings()));
}

LowerResult<G> ObjectLowering::lower_fixed_object_body_exprnfa_without_group(const std::vector<ObjectItem>& items,
                                                                             const std::optional<G>& dynamic_pair) {
  const std::size_t n = items.size();
  std::vector<G> keys, values;
  for (const ObjectItem& item : items) {
    auto [k, v] = split_object_pair_symbols(item.first_pair);
    keys.push_back(std::move(k));
    values.push_back(std::move(v));
  }
  const G sep = lowerer_.item_separator_expr();

  // The shape of a closed object: required flags and symbol equalities.
  FixedObjectTemplateKey key;
  std::vector<G> symbols;
  absl::flat_hash_map<G, std::uint32_t> ids;
  std::vector<std::uint32_t> k_id(n), v_id(n);
  std::uint32_t s_id = 0;
  for (std::size_t i = 0; i < n; ++i) {
    key.required.push_back(items[i].required ? 1 : 0);
    k_id[i] = intern(ids, symbols, keys[i]);
    v_id[i] = intern(ids, symbols, values[i]);
    s_id = intern(ids, symbols, sep);
    key.ids.insert(key.ids.end(), {k_id[i], v_id[i], s_id, k_id[i], v_id[i]});
  }
  ObjectLoweringState& st = state();
  if (!dynamic_pair) {
    if (auto it = st.fixed_object_templates.find(key); it != st.fixed_object_templates.end()) {
      ++st.template_hits;
      grammar::ExprNFA automaton = it->second;
      automaton.symbols = std::move(symbols);
      return closed_body_rule(std::move(automaton));
    }
  }

  std::size_t optional_count = 0;
  for (const ObjectItem& item : items) optional_count += item.required ? 0 : 1;
  const bool large = lowerer_.config().runtime_large_object_bodies && optional_count > 63;

  grammar::ExprNfaBuilder builder;
  for (const G& symbol : symbols) builder.add_symbol(symbol);
  auto& nfa = builder.nfa();
  if (!dynamic_pair && !large) {
    // Chains: from A_i (nothing written) or B_i (something written) any item
    // up to the next required one can come next.
    std::vector<StateId> a(n + 1), b(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
      a[i] = i == 0 ? 0 : builder.add_state();
      b[i] = builder.add_state();
    }
    std::vector<std::size_t> next_required(n + 1, n);
    for (std::size_t i = n; i-- > 0;) next_required[i] = items[i].required ? i : next_required[i + 1];
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t last = next_required[i] == n ? n - 1 : next_required[i];
      const StateId after_sep = builder.add_state();
      builder.add_labeled_transition(b[i], s_id, after_sep);
      for (std::size_t j = i; j <= last; ++j) {
        const StateId mid_a = builder.add_state();
        builder.add_labeled_transition(a[i], k_id[j], mid_a);
        builder.add_labeled_transition(mid_a, v_id[j], b[j + 1]);
        const StateId mid_b = builder.add_state();
        builder.add_labeled_transition(after_sep, k_id[j], mid_b);
        builder.add_labeled_transition(mid_b, v_id[j], b[j + 1]);
      }
    }
    for (std::size_t i = 0; i <= n; ++i) {
      if (next_required[i] == n) nfa.states[a[i]].is_accepting = nfa.states[b[i]].is_accepting = true;
    }
  } else {
    // Epsilon moves skip optional items; hubs share the separator before
    // each position when undeclared members follow.
    const bool hubs = dynamic_pair && optional_count > 0;
    std::vector<std::vector<G>> paths;
    for (std::size_t i = 0; i < n; ++i) paths.push_back({keys[i], values[i]});
    const auto [f, s, h] = add_item_chain(builder, items, paths, sep, hubs);
    nfa.states[f[n]].is_accepting = nfa.states[s[n]].is_accepting = true;
    if (dynamic_pair) {
      auto [dk, dv] = split_object_pair_symbols(*dynamic_pair);
      const StateId d = builder.add_state();
      nfa.states[d].is_accepting = true;
      add_expr_nfa_symbol_path(builder, f[n], {dk, dv}, d);
      if (hubs) {
        builder.add_transition(s[n], sep, h[n]);
        builder.add_transition(d, sep, h[n]);
        add_expr_nfa_symbol_path(builder, h[n], {dk, dv}, d);
      } else {
        add_expr_nfa_symbol_path(builder, s[n], {sep, dk, dv}, d);
        add_expr_nfa_symbol_path(builder, d, {sep, dk, dv}, d);
      }
    }
  }
  grammar::ExprNFA automaton = std::move(builder).build();
  if (!large) automaton = std::move(automaton).into_determinized_and_minimized(lowerer_.determinize_settings());
  // Only an automaton over exactly the template's symbols can serve another
  // object of the same shape.
  if (!dynamic_pair && automaton.symbols.size() == symbols.size()) {
    ++st.template_misses;
    st.fixed_object_templates.emplace(std::move(key), automaton);
  }
  return closed_body_rule(std::move(automaton));
}

LowerResult<G> ObjectLowering::lower_fixed_object_body_exprnfa_with_property_dependencies(
    const std::vector<ObjectItem>& items, const std::map<std::string, std::set<std::string>>& dependencies) {
  constexpr std::size_t kMaxItems = 12;
  const std::size_t n = items.size();
  if (n > kMaxItems) {
    return Unexpected(LowerError{
        SchemaImportError("property dependencies support at most " + std::to_string(kMaxItems) + " fixed properties"),
        false});
  }
  std::map<std::string, std::size_t> index;
  std::vector<G> keys, values;
  std::uint32_t required_mask = 0;
  for (std::size_t i = 0; i < n; ++i) {
    index[items[i].name] = i;
    auto [k, v] = split_object_pair_symbols(items[i].first_pair);
    keys.push_back(std::move(k));
    values.push_back(std::move(v));
    if (items[i].required) required_mask |= 1u << i;
  }
  std::vector<std::uint32_t> depends(n, 0);
  std::uint32_t forbidden = 0;
  for (const auto& [trigger, names] : dependencies) {
    auto t = index.find(trigger);
    if (t == index.end()) continue;
    for (const std::string& name : names) {
      auto d = index.find(name);
      if (d == index.end()) {
        forbidden |= 1u << t->second;
      } else {
        depends[t->second] |= 1u << d->second;
      }
    }
  }
  // States per position and set of items written so far (among the first i).
  grammar::ExprNfaBuilder builder;
  const G sep = lowerer_.item_separator_expr();
  std::vector<std::vector<std::array<StateId, 2>>> states(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    states[i].resize(std::size_t{1} << i);
    for (std::size_t m = 0; m < states[i].size(); ++m) {
      states[i][m] = {i == 0 ? StateId{0} : builder.add_state(), builder.add_state()};
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t m = 0; m < states[i].size(); ++m) {
      const std::size_t with = m | (std::size_t{1} << i);
      if (!items[i].required) {
        builder.add_epsilon(states[i][m][0], states[i + 1][m][0]);
        builder.add_epsilon(states[i][m][1], states[i + 1][m][1]);
      }
      add_expr_nfa_symbol_path(builder, states[i][m][0], {keys[i], values[i]}, states[i + 1][with][1]);
      add_expr_nfa_symbol_path(builder, states[i][m][1], {sep, keys[i], values[i]}, states[i + 1][with][1]);
    }
  }
  for (std::size_t m = 0; m < states[n].size(); ++m) {
    const auto mask = static_cast<std::uint32_t>(m);
    bool ok = (mask & required_mask) == required_mask && (mask & forbidden) == 0;
    for (std::size_t t = 0; t < n && ok; ++t) {
      if ((mask >> t & 1) && (mask & depends[t]) != depends[t]) ok = false;
    }
    if (ok) builder.nfa().states[states[n][m][0]].is_accepting = builder.nfa().states[states[n][m][1]].is_accepting = true;
  }
  return closed_body_rule(std::move(builder).build().into_determinized_and_minimized(lowerer_.determinize_settings()));
}

}  // namespace quenlor::json_schema
