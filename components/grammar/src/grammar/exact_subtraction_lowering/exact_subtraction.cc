// Exact alternative subtraction inside the lowering: A - B, where A names a
// nonterminal rule, stands for A's top-level alternatives minus those equal
// (after canonicalization) to an alternative that B names.
//
// The canonical form removes groups and expands references to nonterminal
// rules into their canonical bodies; a reference met again while its own
// body is being expanded, and every reference to a terminal rule, stay
// references. Matching removes, for each subtracted alternative in order,
// the first remaining equal alternative of A, so equal alternatives are
// removed one for one. Canonical forms grow with every expansion, so their
// size is bounded by QUENLOR_GRAMMAR_EXACT_SUBTRACTION_MAX_NODES.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_cat.h>

#include "grammar/ast/lowerer.h"
#include "grammar/exact_subtraction_lowering/canonical.h"
#include "grammar/switches.h"

namespace quenlor::grammar::detail {

namespace {

struct Canonicalizer {
  const ExactRuleTables& tables;
  std::size_t& depth;
  std::uint64_t max_nodes;
  std::uint64_t nodes = 0;
  absl::flat_hash_set<std::string> in_progress;
  absl::flat_hash_map<std::string, std::pair<GrammarExpr, std::size_t>> memo;  // body, node count

  void count(std::uint64_t n) {
    nodes += n;
    if (nodes > max_nodes) {
      fail_compilation_resource_limit(absl::StrCat("exact subtraction canonical form exceeds ", max_nodes,
                                                   " nodes (raise ", kMaxNodesVariable, " to allow more)"),
                                      {kMaxNodesVariable});
    }
  }

  GrammarExpr run(const GrammarExpr& expr) {
    DepthGuard guard(depth);
    const GrammarExpr& x = expr.skip_groups();
    return std::visit(
        [&](const auto& node) -> GrammarExpr {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, GrammarExpr::Ref>) {
            auto kind = tables.rule_is_terminal.find(node.name);
            auto body = tables.rule_exprs.find(node.name);
            if ((kind != tables.rule_is_terminal.end() && kind->second) || body == tables.rule_exprs.end() ||
                in_progress.contains(node.name)) {
              count(1);
              return x;
            }
            if (auto it = memo.find(node.name); it != memo.end()) {
              count(it->second.second);
              return it->second.first;
            }
            in_progress.insert(node.name);
            const std::uint64_t before = nodes;
            GrammarExpr canonical = run(*body->second);
            in_progress.erase(node.name);
            memo.emplace(node.name, std::make_pair(canonical, static_cast<std::size_t>(nodes - before)));
            return canonical;
          } else if constexpr (std::is_same_v<T, GrammarExpr::Sequence> || std::is_same_v<T, GrammarExpr::Choice>) {
            count(1);
            std::vector<GrammarExpr> items;
            items.reserve(node.items.size());
            for (const GrammarExpr& item : node.items) items.push_back(run(item));
            return GrammarExpr(T{std::move(items)});
          } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
            count(1);
            GrammarExpr left = run(*node.left);
            GrammarExpr right = run(*node.right);
            return GrammarExpr(T{Box<GrammarExpr>(std::move(left)), Box<GrammarExpr>(std::move(right))});
          } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
            count(1);
            return GrammarExpr::repeat(run(*node.expr), node.quantifier);
          } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
            count(1);
            std::vector<SeparatedItem> items;
            items.reserve(node.items.size());
            for (const SeparatedItem& item : node.items) items.push_back({run(item.expr), item.quantifier});
            return GrammarExpr::separated_sequence(std::move(items), run(*node.separator), node.allow_empty);
          } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
            count(1);
            const ExprNFA& a = *node.automaton;
            ExprNFA copy(a.nfa, {});
            copy.state_names = a.state_names;
            copy.emit_without_determinization = a.emit_without_determinization;
            copy.direct_regular = a.direct_regular;
            copy.symbols.reserve(a.symbols.size());
            for (const GrammarExpr& symbol : a.symbols) copy.symbols.push_back(run(symbol));
            return GrammarExpr::expr_nfa(std::move(copy));
          } else {
            count(1);
            return x;
          }
        },
        x.node());
  }
};

}  // namespace

GrammarExpr canonical_exact_expr(const ExactRuleTables& tables, std::size_t& depth, std::uint64_t max_nodes,
                                 const GrammarExpr& e) {
  Canonicalizer c{tables, depth, max_nodes, 0, {}, {}};
  return c.run(e);
}

std::vector<GrammarExpr> top_level_alternatives(const GrammarExpr& x) {
  const GrammarExpr& e = x.skip_groups();
  std::vector<GrammarExpr> out;
  if (const auto* choice = e.as<GrammarExpr::Choice>()) {
    out.reserve(choice->items.size());
    for (const GrammarExpr& item : choice->items) out.push_back(item.skip_groups());
  } else {
    out.push_back(e);
  }
  return out;
}

std::optional<ExactSubtractionSite> exact_subtraction_site(const ExactRuleTables& tables, const GrammarExpr& e) {
  const auto* sub = e.as<GrammarExpr::Subtract>();
  if (sub == nullptr) return std::nullopt;
  const auto* left = sub->left->skip_groups().as<GrammarExpr::Ref>();
  if (left == nullptr) return std::nullopt;
  auto kind = tables.rule_is_terminal.find(left->name);
  if (kind == tables.rule_is_terminal.end() || kind->second) return std::nullopt;
  auto body = tables.rule_exprs.find(left->name);
  if (body == tables.rule_exprs.end()) {
    fail("unknown nonterminal referenced in exact alternative subtraction: " + left->name);
  }
  return ExactSubtractionSite{sub, &left->name, body->second};
}

GrammarExpr Lowerer::canonical_exact_expr(const GrammarExpr& e) {
  return detail::canonical_exact_expr(ExactRuleTables{rule_exprs, rule_is_terminal}, depth,
                                      settings.exact_subtraction_max_nodes, e);
}

std::vector<GrammarExpr> Lowerer::exact_subtraction_alternatives(const std::string& left, const GrammarExpr& right) {
  DepthGuard guard(depth);
  if (const auto* ref = right.as<GrammarExpr::Ref>()) {
    auto kind = rule_is_terminal.find(ref->name);
    if (kind != rule_is_terminal.end() && !kind->second) {
      auto body = rule_exprs.find(ref->name);
      if (body == rule_exprs.end()) fail("unknown rule referenced in exact alternative subtraction: " + ref->name);
      return top_level_alternatives(*body->second);
    }
    fail(absl::StrCat(left, " - ", ref->name, " requires ", ref->name, " to name a nonterminal rule"));
  }
  if (const auto* choice = right.as<GrammarExpr::Choice>()) {
    std::vector<GrammarExpr> out;
    for (const GrammarExpr& item : choice->items) {
      std::vector<GrammarExpr> part = exact_subtraction_alternatives(left, item);
      for (GrammarExpr& alt : part) out.push_back(std::move(alt));
    }
    return out;
  }
  if (const auto* group = right.as<GrammarExpr::Group>()) return top_level_alternatives(*group->expr);
  return top_level_alternatives(right);
}

std::optional<GrammarExpr> Lowerer::exact_nonterminal_subtraction_expr(const GrammarExpr& e) {
  const std::optional<ExactSubtractionSite> site =
      exact_subtraction_site(ExactRuleTables{rule_exprs, rule_is_terminal}, e);
  if (!site) return std::nullopt;
  std::vector<GrammarExpr> alternatives = top_level_alternatives(*site->body);
  const std::vector<bool> present = alternatives_left(
      alternatives, [&](const GrammarExpr& x) { return canonical_exact_expr(x); },
      [&] { return exact_subtraction_alternatives(*site->lhs, *site->sub->right); });
  std::vector<GrammarExpr> remaining;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (present[i]) remaining.push_back(std::move(alternatives[i]));
  }
  if (remaining.size() == 1) return std::move(remaining.front());
  return GrammarExpr::choice(std::move(remaining));
}

}  // namespace quenlor::grammar::detail
