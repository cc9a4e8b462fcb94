// Choice factoring of named grammars.
//
// Rules defined several times merge into one choice at the position of the
// first definition. In rules whose names begin with "_" (and that are not
// terminals and use no regex features), the alternatives of a top-level
// choice split into safe ones (referencing no recursive rule), which move
// into one "__{name}_safe" helper, and key ":" value alternatives grouped by
// their value reference, whose keys move into "__{name}_key(s)" helpers.
// Equal alternative lists share one helper. Groups are emitted in the order
// of their first alternative, so the output never depends on hash order.
// Recursion is decided per rule by a search over reference lists on an
// explicit stack; the expression walks recurse only as deep as the trees,
// which producers bound by kMaxGrammarExprDepth.
#include "quenlor/grammar/factoring.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <chrono>

#include "quenlor/grammar/expr_walk.h"
#include "grammar/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::grammar {

namespace {

using G = GrammarExpr;

void collect_refs_impl(const G& expr, absl::flat_hash_set<std::string>& out) {
  std::vector<const G*> stack{&expr};
  while (!stack.empty()) {
    const G* e = stack.back();
    stack.pop_back();
    if (const auto* ref = e->as<G::Ref>()) out.insert(ref->name);
    for_each_child(*e, true, [&](const G& child) { stack.push_back(&child); });
  }
}

bool factorable_name(const std::string& name) { return !name.empty() && name[0] == '_'; }

struct RuleEntry {
  std::string name;
  bool is_terminal;
  bool is_internal;
};

class ChoiceFactorer {
 public:
  ChoiceFactorer(absl::flat_hash_map<std::string, G>& rule_map, const absl::flat_hash_set<std::string>& recursive)
      : rule_map_(rule_map), recursive_(recursive) {}

  std::vector<NamedRule> output;

  G factor_expr(const G& expr, const std::string& name) {
    if (const auto* choice = expr.as<G::Choice>(); choice != nullptr && choice->items.size() >= 2) {
      return factor_choice(choice->items, name);
    }
    if (const auto* seq = expr.as<G::Sequence>()) {
      std::vector<G> items;
      items.reserve(seq->items.size());
      for (const G& item : seq->items) items.push_back(factor_expr(item, name));
      return G::sequence(std::move(items));
    }
    if (const auto* sub = expr.as<G::Subtract>()) {
      return G::subtract(factor_expr(*sub->left, name), factor_expr(*sub->right, name));
    }
    if (const auto* rep = expr.as<G::Repeat>()) return G::repeat(factor_expr(*rep->expr, name), rep->quantifier);
    return expr;
  }

 private:
  bool is_safe_alternative(const G& expr) const {
    if (recursive_.empty()) return true;
    absl::flat_hash_set<std::string> refs;
    collect_refs_impl(expr, refs);
    for (const std::string& r : refs) {
      if (recursive_.contains(r)) return false;
    }
    return true;
  }

  static std::optional<std::pair<G, G>> extract_tail_pattern(const G& expr) {
    const auto* seq = expr.as<G::Sequence>();
    if (seq == nullptr || seq->items.size() < 3) return std::nullopt;
    const std::size_t k = seq->items.size();
    const auto* colon = seq->items[k - 2].as<G::Literal>();
    if (colon == nullptr || colon->bytes != ":" || !seq->items[k - 1].is<G::Ref>()) return std::nullopt;
    G head = k == 3 ? seq->items[0] : G::sequence(std::vector<G>(seq->items.begin(), seq->items.end() - 2));
    return std::make_pair(std::move(head), seq->items[k - 1]);
  }

  std::string create_helper_rule(std::vector<G> alternatives, const std::string& base) {
    for (const auto& [alts, name] : helper_cache_) {
      if (alts == alternatives) return name;
    }
    const std::string first = "__" + base;
    std::string candidate = first;
    for (std::size_t counter = 1; rule_map_.contains(candidate) || output_names_.contains(candidate); ++counter) {
      candidate = first + "_" + std::to_string(counter);
    }
    G body = alternatives.size() == 1 ? alternatives.front() : G::choice(alternatives);
    output.push_back(NamedRule{candidate, std::move(body), false, false});
    output_names_.insert(candidate);
    helper_cache_.emplace_back(std::move(alternatives), candidate);
    return candidate;
  }

  G factor_choice(const std::vector<G>& alternatives, const std::string& name) {
    std::vector<const G*> safe, unsafe;
    for (const G& a : alternatives) (is_safe_alternative(a) ? safe : unsafe).push_back(&a);
    std::vector<G> result;
    if (safe.size() >= 2) {
      std::vector<G> copies;
      for (const G* a : safe) copies.push_back(*a);
      result.push_back(G::ref(create_helper_rule(std::move(copies), name + "_safe")));
    } else if (safe.size() == 1) {
      result.push_back(*safe.front());
    }

    // Groups keyed by tail, in order of their first alternative.
    std::vector<std::pair<G, std::vector<G>>> groups;
    std::vector<bool> grouped(unsafe.size(), false);
    for (std::size_t i = 0; i < unsafe.size(); ++i) {
      auto pattern = extract_tail_pattern(*unsafe[i]);
      if (!pattern || !is_safe_alternative(pattern->first)) continue;
      grouped[i] = true;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == pattern->second; });
      if (it == groups.end()) {
        groups.emplace_back(std::move(pattern->second), std::vector<G>{});
        it = groups.end() - 1;
      }
      it->second.push_back(std::move(pattern->first));
    }
    for (auto& [tail, heads] : groups) {
      if (heads.size() == 1) {
        const G& inner = heads.front().skip_groups();
        const auto* seq = inner.as<G::Sequence>();
        const bool simple = !inner.is<G::Subtract>() && !inner.is<G::Repeat>() && !inner.is<G::Choice>() &&
                            !(seq != nullptr && seq->items.size() >= 3);
        if (simple) {
          result.push_back(G::sequence({heads.front(), G::literal(":"), tail}));
        } else {
          result.push_back(
              G::sequence({G::ref(create_helper_rule(std::move(heads), name + "_key")), G::literal(":"), tail}));
        }
      } else {
        result.push_back(G::sequence({G::ref(create_helper_rule(std::move(heads), name + "_keys")), G::literal(":"), tail}));
      }
    }
    for (std::size_t i = 0; i < unsafe.size(); ++i) {
      if (!grouped[i]) result.push_back(*unsafe[i]);
    }
    if (result.size() == 1) return std::move(result.front());
    return G::choice(std::move(result));
  }

  absl::flat_hash_map<std::string, G>& rule_map_;
  const absl::flat_hash_set<std::string>& recursive_;
  absl::flat_hash_set<std::string> output_names_;
  // Alternative lists and their helper names, searched by structural
  // equality; few helpers are made per grammar.
  std::vector<std::pair<std::vector<G>, std::string>> helper_cache_;
};

}  // namespace

bool contains_regex_features(const GrammarExpr& expr) {
  std::vector<const G*> stack{&expr};
  while (!stack.empty()) {
    const G* e = stack.back();
    stack.pop_back();
    if (e->is<G::CharClass>() || e->is<G::Regex>() || e->is<G::LexerDfa>() || e->is<G::AnyByte>()) return true;
    for_each_child(*e, true, [&](const G& child) { stack.push_back(&child); });
  }
  return false;
}

NamedGrammar factor_named_grammar(NamedGrammar grammar) {
  const bool profile = detail::Settings::read().profile_named_factoring;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };

  bool slow = false;
  {
    absl::flat_hash_set<std::string> seen;
    for (const NamedRule& rule : grammar.rules) {
      if (!seen.insert(rule.name).second ||
          (factorable_name(rule.name) && !rule.is_terminal && !contains_regex_features(rule.expr))) {
        slow = true;
        break;
      }
    }
  }
  if (!slow) {
    if (profile) {
      diag::line("[quenlor/profile][named_factoring] input_rules=%zu output_rules=%zu fast_path=true elapsed_ms=%.3f",
                 grammar.rules.size(), grammar.rules.size(), elapsed_ms());
    }
    return grammar;
  }

  const std::size_t input_rules = grammar.rules.size();
  const absl::flat_hash_set<std::string> terminal_names = grammar.terminal_names_set();
  std::vector<RuleEntry> order;
  absl::flat_hash_map<std::string, G> rule_map;
  for (NamedRule& rule : grammar.rules) {
    auto it = rule_map.find(rule.name);
    if (it == rule_map.end()) {
      order.push_back({rule.name, rule.is_terminal, rule.is_internal});
      rule_map.emplace(rule.name, std::move(rule.expr));
    } else if (auto* choice = it->second.as<G::Choice>()) {
      choice->items.push_back(std::move(rule.expr));
    } else {
      it->second = G::choice({std::move(it->second), std::move(rule.expr)});
    }
  }
  grammar.rules.clear();

  absl::flat_hash_map<std::string, std::vector<std::string>> refs;
  for (const auto& [name, expr] : rule_map) {
    absl::flat_hash_set<std::string> found;
    collect_refs_impl(expr, found);
    refs.emplace(name, std::vector<std::string>(found.begin(), found.end()));
  }
  absl::flat_hash_set<std::string> recursive;
  for (const auto& [name, expr] : rule_map) {
    absl::flat_hash_set<std::string> visited{name};
    std::vector<std::string> stack{name};
    bool found = false;
    while (!stack.empty() && !found) {
      const std::string current = std::move(stack.back());
      stack.pop_back();
      auto it = refs.find(current);
      if (it == refs.end()) continue;
      for (const std::string& next : it->second) {
        if (next == name) {
          found = true;
          break;
        }
        if (visited.insert(next).second) stack.push_back(next);
      }
    }
    if (found) recursive.insert(name);
  }

  ChoiceFactorer factorer(rule_map, recursive);
  for (const RuleEntry& entry : order) {
    auto it = rule_map.find(entry.name);
    QUENLOR_INVARIANT(it != rule_map.end(), "rule order and rule map should stay aligned");
    G expr = it->second;
    if (factorable_name(entry.name) && !terminal_names.contains(entry.name) && !contains_regex_features(expr)) {
      expr = factorer.factor_expr(expr, entry.name);
    }
    factorer.output.push_back(NamedRule{entry.name, std::move(expr), entry.is_terminal, entry.is_internal});
  }
  grammar.rules = std::move(factorer.output);
  if (profile) {
    diag::line("[quenlor/profile][named_factoring] input_rules=%zu output_rules=%zu fast_path=false elapsed_ms=%.3f",
               input_rules, grammar.rules.size(), elapsed_ms());
  }
  return grammar;
}

}  // namespace quenlor::grammar
