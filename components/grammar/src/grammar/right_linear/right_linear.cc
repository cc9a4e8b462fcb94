// Right-linear compression and reachability pruning of named grammars.
#include "quenlor/grammar/right_linear.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/grammar/expr_walk.h"
#include "grammar/switches.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::grammar {
namespace {

using NameSet = absl::flat_hash_set<std::string>;

struct ExpandedMacro {
  GrammarExpr expr;  // every Ref names a terminal
  std::size_t size = 0;
};
using MacroMap = absl::flat_hash_map<std::string, ExpandedMacro>;
using RuleMap = absl::flat_hash_map<std::string, const NamedRule*>;

// Names of every Ref below `expr` that is not a terminal name.
NameSet nonterminal_dependencies(const GrammarExpr& expr, const NameSet& terminals) {
  NameSet out;
  for_each_ref_name(expr, [&](const std::string& name) {
    if (!terminals.contains(name)) out.insert(name);
  });
  return out;
}

std::vector<std::string> sorted(const NameSet& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The expansion of `x` with the macros known so far, or nothing when it
// cannot be a macro. A tree deeper than the node limit has more nodes than
// it, so `depth` bounds the recursion without changing the answer.
std::optional<ExpandedMacro> expand_with_known_macros(const GrammarExpr& x, const NameSet& terminals,
                                                      const MacroMap& macros, std::size_t depth = 1) {
  if (depth > kMaxMacroNodes) return std::nullopt;
  auto child = [&](const GrammarExpr& c) { return expand_with_known_macros(c, terminals, macros, depth + 1); };
  auto within = [](std::size_t size) { return size <= kMaxMacroNodes; };
  return std::visit(
      [&](const auto& node) -> std::optional<ExpandedMacro> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
          if (terminals.contains(node.name)) return ExpandedMacro{x, 1};
          if (auto it = macros.find(node.name); it != macros.end()) return it->second;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          auto inner = child(*node.expr);
          if (!inner || !within(inner->size + 1)) return std::nullopt;
          return ExpandedMacro{GrammarExpr::group(std::move(inner->expr)), inner->size + 1};
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          auto inner = child(*node.expr);
          if (!inner || !within(inner->size + 1)) return std::nullopt;
          return ExpandedMacro{GrammarExpr::repeat(std::move(inner->expr), node.quantifier), inner->size + 1};
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence> || std::is_same_v<T, GrammarExpr::Choice>) {
          std::size_t size = 1;
          std::vector<GrammarExpr> items;
          items.reserve(node.items.size());
          for (const GrammarExpr& item : node.items) {
            auto inner = child(item);
            if (!inner || !within(size + inner->size)) return std::nullopt;
            size += inner->size;
            items.push_back(std::move(inner->expr));
          }
          GrammarExpr out = std::is_same_v<T, GrammarExpr::Sequence> ? GrammarExpr::sequence(std::move(items))
                                                                      : GrammarExpr::choice(std::move(items));
          return ExpandedMacro{std::move(out), size};
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
          auto left = child(*node.left);
          if (!left) return std::nullopt;
          auto right = child(*node.right);
          if (!right || !within(left->size + right->size + 1)) return std::nullopt;
          GrammarExpr out = std::is_same_v<T, GrammarExpr::Subtract>
                                ? GrammarExpr::subtract(std::move(left->expr), std::move(right->expr))
                                : GrammarExpr::intersect(std::move(left->expr), std::move(right->expr));
          return ExpandedMacro{std::move(out), left->size + right->size + 1};
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence> ||
                             std::is_same_v<T, GrammarExpr::ExprNFA>) {
          return std::nullopt;
        } else {
          return ExpandedMacro{x, 1};
        }
      },
      x.node());
}

// Macros among the parser rules other than the start, found in dependency
// order: a rule becomes ready once every rule it references is a macro.
MacroMap discover_macros(const RuleMap& rules, const NameSet& terminals, const std::vector<std::string>& parser_names,
                         const std::string& start) {
  NameSet candidates(parser_names.begin(), parser_names.end());
  candidates.erase(start);
  absl::flat_hash_map<std::string, std::size_t> remaining;
  absl::flat_hash_map<std::string, std::vector<std::string>> dependents;
  for (const std::string& c : candidates) {
    const NameSet deps = nonterminal_dependencies(rules.at(c)->expr, terminals);
    remaining[c] = deps.size();
    for (const std::string& d : deps) dependents[d].push_back(c);
  }
  for (auto& [name, list] : dependents) std::sort(list.begin(), list.end());
  std::vector<std::string> ready_initial;
  for (const auto& [name, count] : remaining) {
    if (count == 0) ready_initial.push_back(name);
  }
  std::sort(ready_initial.begin(), ready_initial.end());
  std::deque<std::string> ready(ready_initial.begin(), ready_initial.end());
  MacroMap macros;
  while (!ready.empty()) {
    std::string name = std::move(ready.front());
    ready.pop_front();
    std::optional<ExpandedMacro> expanded = expand_with_known_macros(rules.at(name)->expr, terminals, macros);
    if (!expanded) continue;
    macros.emplace(name, std::move(*expanded));
    if (auto it = dependents.find(name); it != dependents.end()) {
      for (const std::string& d : it->second) {
        if (--remaining[d] == 0) ready.push_back(d);
      }
    }
  }
  return macros;
}

// `x` with every macro reference replaced by the macro's expansion.
GrammarExpr rewrite_macros(const GrammarExpr& x, const MacroMap& macros) {
  return std::visit(
      [&](const auto& node) -> GrammarExpr {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
          if (auto it = macros.find(node.name); it != macros.end()) return it->second.expr;
          return x;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          return GrammarExpr::group(rewrite_macros(*node.expr, macros));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          return GrammarExpr::repeat(rewrite_macros(*node.expr, macros), node.quantifier);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence> || std::is_same_v<T, GrammarExpr::Choice>) {
          std::vector<GrammarExpr> items;
          items.reserve(node.items.size());
          for (const GrammarExpr& item : node.items) items.push_back(rewrite_macros(item, macros));
          return std::is_same_v<T, GrammarExpr::Sequence> ? GrammarExpr::sequence(std::move(items))
                                                           : GrammarExpr::choice(std::move(items));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract>) {
          return GrammarExpr::subtract(rewrite_macros(*node.left, macros), rewrite_macros(*node.right, macros));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Intersect>) {
          return GrammarExpr::intersect(rewrite_macros(*node.left, macros), rewrite_macros(*node.right, macros));
        } else {
          return x;
        }
      },
      x.node());
}

class RightLinearBuilder {
 public:
  // Nothing when `start` is not among the regular nonterminals.
  static std::optional<RightLinearBuilder> create(NameSet regular, const std::string& start) {
    if (!regular.contains(start)) return std::nullopt;
    RightLinearBuilder b;
    b.states_[start] = 0;
    for (const std::string& name : sorted(regular)) {
      if (name != start) b.states_[name] = b.builder_.add_state();
    }
    b.accepting_ = b.builder_.add_state();
    b.builder_.nfa().states[b.accepting_].is_accepting = true;
    b.regular_ = std::move(regular);
    return b;
  }

  fa::StateId state_of(const std::string& name) const { return states_.at(name); }
  fa::StateId accepting() const { return accepting_; }

  // Adds edges so that the strings of `x` lead from `from` to `to`; false
  // when `x` is not right-linear.
  bool compile(const GrammarExpr& x, fa::StateId from, fa::StateId to, std::size_t depth = 0) {
    if (depth > 2 * kMaxGrammarExprDepth) return false;
    if (!has_parser_ref(x)) {
      if (x.is<GrammarExpr::Epsilon>()) {
        builder_.add_epsilon(from, to);
      } else {
        builder_.add_labeled_transition(from, builder_.add_symbol(x), to);
      }
      return true;
    }
    if (const auto* ref = x.as<GrammarExpr::Ref>()) {
      if (to != accepting_) return false;
      builder_.add_epsilon(from, states_.at(ref->name));
      return true;
    }
    if (const auto* group = x.as<GrammarExpr::Group>()) return compile(*group->expr, from, to, depth + 1);
    if (const auto* seq = x.as<GrammarExpr::Sequence>()) {
      fa::StateId current = from;
      for (std::size_t i = 0; i < seq->items.size(); ++i) {
        const bool last = i + 1 == seq->items.size();
        const fa::StateId next = last ? to : builder_.add_state();
        if (!compile(seq->items[i], current, next, depth + 1)) return false;
        current = next;
      }
      return true;
    }
    if (const auto* choice = x.as<GrammarExpr::Choice>()) {
      for (const GrammarExpr& item : choice->items) {
        if (!compile(item, from, to, depth + 1)) return false;
      }
      return true;
    }
    if (const auto* repeat = x.as<GrammarExpr::Repeat>(); repeat && repeat->quantifier.is<Quantifier::Optional>()) {
      builder_.add_epsilon(from, to);
      return compile(*repeat->expr, from, to, depth + 1);
    }
    return false;
  }

  ExprNFA build() && { return std::move(builder_).build(); }

 private:
  RightLinearBuilder() = default;

  // Whether `x` references a regular nonterminal or holds a construct that
  // cannot be an edge label here.
  bool has_parser_ref(const GrammarExpr& x) const {
    std::vector<const GrammarExpr*> stack{&x};
    while (!stack.empty()) {
      const GrammarExpr* e = stack.back();
      stack.pop_back();
      if (e->is<GrammarExpr::SeparatedSequence>() || e->is<GrammarExpr::ExprNFA>()) return true;
      if (const auto* ref = e->as<GrammarExpr::Ref>()) {
        if (regular_.contains(ref->name)) return true;
        continue;
      }
      for_each_child(*e, false, [&](const GrammarExpr& child) { stack.push_back(&child); });
    }
    return false;
  }

  ExprNfaBuilder builder_;
  absl::flat_hash_map<std::string, fa::StateId> states_;
  NameSet regular_;
  fa::StateId accepting_ = 0;
};

std::size_t edge_count(const ExprNFA& a) {
  std::size_t edges = 0;
  for (const fa::NFAState& s : a.nfa.states) {
    edges += s.epsilons.size();
    for (const auto& [label, targets] : s.transitions) edges += targets.size();
  }
  return edges;
}

bool has_lexer_settings(const NamedGrammar& g) {
  return g.ignore || g.catch_all_lexer_partition || !g.terminal_lexer_partitions.empty() ||
         !g.literal_lexer_partitions.empty();
}

// The facts both compressions start from.
struct Survey {
  RuleMap rules;  // later definitions win
  NameSet terminals;
  std::vector<std::string> parser_names;  // rule order
  MacroMap macros;

  explicit Survey(const NamedGrammar& g) : terminals(g.terminal_names_set()) {
    for (const NamedRule& rule : g.rules) {
      rules[rule.name] = &rule;
      if (!rule.is_terminal) parser_names.push_back(rule.name);
    }
  }
  void find_macros(const std::string& start) { macros = discover_macros(rules, terminals, parser_names, start); }
};

// The recursive walks below follow expression depth; trees past the
// grammar bound are left alone.
bool within_depth_bound(const NamedGrammar& g) {
  for (const NamedRule& rule : g.rules) {
    if (grammar_expr_depth(rule.expr) > kMaxGrammarExprDepth) return false;
  }
  return true;
}

bool compress_partial(NamedGrammar& grammar, bool profile) {
  if (has_lexer_settings(grammar) || !within_depth_bound(grammar)) return false;
  Survey survey(grammar);
  survey.find_macros(grammar.start);
  auto start_rule = survey.rules.find(grammar.start);
  if (start_rule == survey.rules.end()) return false;
  const auto* start_choice = start_rule->second->expr.as<GrammarExpr::Choice>();
  if (start_choice == nullptr || start_choice->items.empty()) return false;

  for (std::size_t position = 0; position < start_choice->items.size(); ++position) {
    const GrammarExpr alternative = rewrite_macros(start_choice->items[position], survey.macros);
    NameSet closure;
    absl::flat_hash_map<std::string, GrammarExpr> rewritten;
    std::vector<std::string> first = sorted(nonterminal_dependencies(alternative, survey.terminals));
    std::deque<std::string> queue(first.begin(), first.end());
    bool undefined = false;
    while (!queue.empty() && !undefined) {
      std::string name = std::move(queue.front());
      queue.pop_front();
      if (survey.macros.contains(name) || closure.contains(name)) continue;
      closure.insert(name);
      auto rule = survey.rules.find(name);
      if (rule == survey.rules.end()) {
        undefined = true;
        break;
      }
      GrammarExpr body = rewrite_macros(rule->second->expr, survey.macros);
      for (std::string& dep : sorted(nonterminal_dependencies(body, survey.terminals))) queue.push_back(std::move(dep));
      rewritten.emplace(name, std::move(body));
    }
    if (undefined || closure.size() < kMinRightLinearRules) continue;

    std::string region;
    for (std::size_t n = 0;; ++n) {
      region = absl::StrCat("__quenlor_regular_region_", n);
      if (!survey.rules.contains(region)) break;
    }
    NameSet regular = closure;
    regular.insert(region);
    std::optional<RightLinearBuilder> builder = RightLinearBuilder::create(std::move(regular), region);
    if (!builder || !builder->compile(alternative, builder->state_of(region), builder->accepting())) continue;
    bool compiled = true;
    for (const std::string& name : sorted(closure)) {
      if (!builder->compile(rewritten.at(name), builder->state_of(name), builder->accepting())) {
        compiled = false;
        break;
      }
    }
    if (!compiled) continue;

    ExprNFA automaton = std::move(*builder).build();
    automaton.emit_without_determinization = true;
    auto target = std::find_if(grammar.rules.begin(), grammar.rules.end(), [&](const NamedRule& rule) {
      return !rule.is_terminal && rule.name == grammar.start;
    });
    if (target == grammar.rules.end()) {
      fail_internal_invariant("start rule existed during partial right-linear discovery");
    }
    auto* choice = target->expr.as<GrammarExpr::Choice>();
    if (choice == nullptr || position >= choice->items.size()) {
      fail_internal_invariant("start rule shape changed during partial compression");
    }
    choice->items[position] = GrammarExpr::ref(region);
    grammar.rules.push_back(NamedRule{region, GrammarExpr::expr_nfa(std::move(automaton)), false, true});
    retain_reachable_rules(grammar);
    if (profile) {
      const auto remaining = std::count_if(grammar.rules.begin(), grammar.rules.end(),
                                           [](const NamedRule& rule) { return !rule.is_terminal; });
      diag::line("[quenlor/profile][right_linear_partial_compression] selected=true compressed_rules=%zu "
                 "remaining_parser_rules=%zu",
                 closure.size(), static_cast<std::size_t>(remaining));
    }
    return true;
  }
  return false;
}

}  // namespace

bool compress_right_linear_grammar_impl(NamedGrammar& grammar, std::size_t min_parser_rules, bool profile) {
  if (has_lexer_settings(grammar)) return false;
  Survey survey(grammar);
  if (survey.parser_names.size() < min_parser_rules || !within_depth_bound(grammar)) return false;
  survey.find_macros(grammar.start);
  NameSet regular;
  for (const std::string& name : survey.parser_names) {
    if (!survey.macros.contains(name)) regular.insert(name);
  }
  const std::vector<std::string> order = sorted(regular);
  std::optional<RightLinearBuilder> builder = RightLinearBuilder::create(std::move(regular), grammar.start);
  if (!builder) return false;
  for (const std::string& name : order) {
    const GrammarExpr body = rewrite_macros(survey.rules.at(name)->expr, survey.macros);
    if (!builder->compile(body, builder->state_of(name), builder->accepting())) return false;
  }
  ExprNFA automaton = std::move(*builder).build();
  automaton.emit_without_determinization = true;
  automaton.direct_regular = true;
  const std::size_t states = automaton.nfa.states.size();
  const std::size_t edges = edge_count(automaton);
  const std::size_t input_rules = grammar.rules.size();
  const std::size_t macro_count = survey.macros.size();
  const std::size_t parser_rules = survey.parser_names.size();
  std::erase_if(grammar.rules, [](const NamedRule& rule) { return !rule.is_terminal; });
  grammar.rules.push_back(NamedRule{grammar.start, GrammarExpr::expr_nfa(std::move(automaton)), false, false});
  if (profile) {
    diag::line("[quenlor/profile][right_linear_compression] selected=true input_rules=%zu parser_rules=%zu macros=%zu "
               "nfa_states=%zu nfa_transitions=%zu",
               input_rules, parser_rules, macro_count, states, edges);
  }
  return true;
}

namespace {

bool compress_large(NamedGrammar& grammar, const detail::Settings& settings) {
  if (settings.glr_table_construction_named) return false;
  if (settings.right_linear_compression_disabled) return false;
  if (compress_right_linear_grammar_impl(grammar, kMinRightLinearRules, settings.profile_compile_present)) {
    return true;
  }
  return compress_partial(grammar, settings.profile_compile_present);
}

}  // namespace

bool compress_large_right_linear_grammar(NamedGrammar& grammar) {
  return compress_large(grammar, detail::Settings::read());
}

bool compress_front_end_grammar(NamedGrammar& grammar) {
  const detail::Settings settings = detail::Settings::read();
  return settings.right_linear_compression_enabled && compress_large(grammar, settings);
}

void retain_reachable_rules(NamedGrammar& grammar) {
  // Every definition of a reached name stays, so every definition's
  // references count. The ignore rule is a root too: the grammar names it
  // outside any body, and dropping it would leave the declaration dangling.
  absl::flat_hash_map<std::string, std::vector<const GrammarExpr*>> bodies;
  for (const NamedRule& rule : grammar.rules) bodies[rule.name].push_back(&rule.expr);
  NameSet reached;
  std::vector<std::string> pending{grammar.start};
  if (grammar.ignore) pending.push_back(*grammar.ignore);
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (!reached.insert(name).second) continue;
    auto it = bodies.find(name);
    if (it == bodies.end()) continue;
    any_ref_name(it->second, [&](const std::string& ref) {
      if (!reached.contains(ref)) pending.push_back(ref);
      return false;
    });
  }
  std::erase_if(grammar.rules, [&](const NamedRule& rule) { return !reached.contains(rule.name); });
}

}  // namespace quenlor::grammar
