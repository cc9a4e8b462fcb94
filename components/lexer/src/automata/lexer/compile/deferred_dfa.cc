// Deferred DFAs and the deferred dense compile of a two-operand
// intersection.
//
// The dense and lazy two-operand products that would leave rows deferred are
// not built yet: the shortcut road checks its shape and hands every plan
// back, so each caller takes the general plan execution and carries a
// finished DFA.
#include "quenlor/lexer/deferred_dfa.h"

#include "automata/lexer/switches.h"
#include "quenlor/lexer/lazy_zero_min_repeat.h"
#include "quenlor/lexer/virtual_descriptors.h"

namespace quenlor::lexer {

DFA DeferredDfa::finish() && { return std::move(std::get<Finished>(node_).dfa); }

std::pair<DFA, std::shared_ptr<CompressedTransitionSegment>> DeferredDfa::finish_runtime() && {
  return {std::move(std::get<Finished>(node_).dfa), nullptr};
}

bool DeferredDfa::attach_dense_runtime_trace(ProductBuildTrace) { return true; }

std::pair<std::uint64_t, std::uint64_t> outer_group_op_counts(const Expr& expr) {
  if (const auto* inter = expr.as<Expr::Intersect>()) {
    auto [e, i] = outer_group_op_counts(*inter->expr);
    return {e, i + 1};
  }
  if (const auto* excl = expr.as<Expr::Exclude>()) {
    auto [e, i] = outer_group_op_counts(*excl->expr);
    return {e + 1, i};
  }
  if (const auto* shared = expr.as<Expr::Shared>();
      shared && (shared->expr->as<Expr::Intersect>() || shared->expr->as<Expr::Exclude>())) {
    return outer_group_op_counts(*shared->expr);
  }
  return {0, 0};
}

namespace {

bool single_intersection_shape(const ExclusionCompilePlan& plan) {
  return plan.visible_groups == 1 && plan.exprs.size() == 2 && plan.group_exclusions.empty() &&
         plan.group_intersections == GroupRelation{{0, {1}}};
}

}  // namespace

bool expression_supports_deferred_dense_runtime(const Expr& expr) {
  if (outer_group_op_counts(expr) != std::pair<std::uint64_t, std::uint64_t>{0, 1}) return false;
  const std::string no_name;
  return single_intersection_shape(
      build_exclusion_compile_plan_with_labels(std::span<const Expr>(&expr, 1), std::span<const std::string>(&no_name, 1)));
}

std::variant<DeferredCompileResult, ExclusionCompilePlan> try_compile_with_plan_deferred_dense_min_pair_cells(
    ExclusionCompilePlan plan, std::uint64_t /*min_pair_cells*/, bool /*allow_lazy_runtime*/) {
  if (!single_intersection_shape(plan)) return plan;
  const bool profiling = profile_tokenizer_trace() || profile_tokenizer_detail() || profile_tokenizer_timing();
  // With a large bounded repeat the lazy road is the only sensible one, so
  // the switch does not turn it off.
  const bool lazy = expression_contains_large_bounded_repeat(plan.exprs[0]) ||
                    expression_contains_large_bounded_repeat(plan.exprs[1]) ||
                    !disable_lazy_zero_min_repeat_product();
  if (lazy) {
    if (auto built = try_compile_lazy_zero_min_repeat_intersection(plan.exprs[0], plan.exprs[1], profiling)) {
      return DeferredCompileResult{DeferredDfa::finished(std::move(built->first)), std::move(built->second)};
    }
  }
  // Neither the dense nor the lazy product exists yet, whatever the shape.
  return plan;
}

}  // namespace quenlor::lexer
