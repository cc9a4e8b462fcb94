#include "quenlor/lexer/compile/pair/structural_pair_shape.h"

#include <span>

#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"

namespace quenlor::lexer {
namespace {

ExclusionCompilePlan plan_of(const Expr& expr) {
  std::optional<Expr> lifted = lift_single_nested_intersection(expr);
  const Expr& planned = lifted ? *lifted : expr;
  return build_exclusion_compile_plan_with_labels(std::span<const Expr>(&planned, 1), std::nullopt);
}

}  // namespace

std::optional<std::uint64_t> structural_pair_component_count(const Expr& full, const Expr& synthesized) {
  const ExclusionCompilePlan a = plan_of(full);
  const ExclusionCompilePlan b = plan_of(synthesized);
  if (a.visible_groups != 1 || b.visible_groups != 1) return std::nullopt;
  if (a.exprs.size() != b.exprs.size() || a.exprs.empty()) return std::nullopt;
  if (a.group_exclusions != b.group_exclusions || a.group_intersections != b.group_intersections) return std::nullopt;
  return a.exprs.size();
}

}  // namespace quenlor::lexer
