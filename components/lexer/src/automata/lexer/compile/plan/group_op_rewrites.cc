// Rewrites around nested group ops: counting them across terminals, lifting
// a single intersection out of a sequence, rebuilding one expression from a
// plan's pieces, and the one-call compile of a single expression.
//
// The count walk keeps an explicit stack. The counts map is keyed by
// structure and only ever looked up or summed; callers that turn it into a
// list order it themselves.
#include <vector>

#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"

namespace quenlor::lexer {

void count_nested_group_ops(const Expr& expr, GroupOpCounts& counts) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* node = stack.back();
    stack.pop_back();
    if (node->as<Expr::Intersect>() != nullptr || node->as<Expr::Exclude>() != nullptr) ++counts[*node];
    node->push_children(stack);
  }
}

std::optional<Expr> lift_single_nested_intersection(const Expr& expr) {
  const auto* seq = expr.as<Expr::Seq>();
  if (seq == nullptr || seq->items.empty()) return std::nullopt;
  const Expr::Intersect* found = nullptr;
  std::size_t at = 0;
  for (std::size_t i = 0; i < seq->items.size(); ++i) {
    const Expr* item = &seq->items[i];
    if (const auto* shared = item->as<Expr::Shared>()) item = shared->expr.get();
    if (const auto* inter = item->as<Expr::Intersect>()) {
      if (found != nullptr) return std::nullopt;
      found = inter;
      at = i;
    }
  }
  if (found == nullptr) return std::nullopt;
  const auto with_item = [&](const Expr& replacement) {
    std::vector<Expr> items = seq->items;
    items[at] = replacement;
    return Expr::seq(std::move(items)).optimize();
  };
  return Expr::intersect(with_item(*found->expr), with_item(*found->intersect));
}

std::optional<Expr> rebuild_single_visible_group_expression(std::span<const Expr> exprs,
                                                            const GroupRelation& exclusions,
                                                            const GroupRelation& intersections) {
  if (exprs.empty()) return std::nullopt;
  std::vector<bool> used(exprs.size(), false);
  used[0] = true;
  Expr current = exprs[0];
  for (const GroupRelation* relation : {&exclusions, &intersections}) {
    for (const auto& [key, members] : *relation) {
      if (key != 0) return std::nullopt;
    }
  }
  for (const GroupRelation* relation : {&exclusions, &intersections}) {
    const bool excluding = relation == &exclusions;
    for (const auto& [key, members] : *relation) {
      for (const std::uint32_t j : members) {
        if (j == 0 || j >= exprs.size() || used[j]) return std::nullopt;
        used[j] = true;
        current = excluding ? Expr::exclude(std::move(current), exprs[j]) : Expr::intersect(std::move(current), exprs[j]);
      }
    }
  }
  for (const bool u : used) {
    if (!u) return std::nullopt;
  }
  return std::move(current).optimize();
}

Regex Expr::build() && {
  const Expr single[] = {std::move(*this)};
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(single, std::nullopt);
  return Regex{compile_with_plan_internal_options(std::move(plan), false, false).dfa};
}

}  // namespace quenlor::lexer
