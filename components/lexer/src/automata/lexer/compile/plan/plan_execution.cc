// Plan execution: an exclusion compile plan becomes one grouped DFA whose
// groups are exactly the plan's visible groups.
//
// One group expression compiles directly; two or more through the
// breadth-first product. Group byte sets are written, then the relations are
// applied while the operand groups still exist (exclusions first), futures
// are recomputed where a relation cleared a finalizer, and the operand groups
// are projected away. Only single-expression results are minimized by
// default: minimization renumbers states, which would break a product trace.
#include <atomic>

#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {

CompiledPlan compile_with_plan_internal_options(ExclusionCompilePlan plan, bool keep_trace,
                                                bool allow_shared_coordinates) {
  return compile_with_plan_internal_options(std::move(plan), keep_trace, allow_shared_coordinates, Settings::read());
}

CompiledPlan compile_with_plan_internal_options(ExclusionCompilePlan plan, bool keep_trace,
                                                bool allow_shared_coordinates, const Settings& settings,
                                                CompiledProductComponents* precompiled,
                                                const ProductStateFloor* floor, const std::atomic<bool>* stop) {
  const Settings& switches = settings;
  const std::size_t count = plan.exprs.size();
  const std::uint64_t visible = plan.visible_groups;
  // One visible expression with no relations, in a build that uses the kept
  // DFAs: the steps below reduce to compile_single_expr_minimized_dfa.
  if (settings.kept_dfas.used && count == 1 && visible == 1 && plan.group_exclusions.empty() &&
      plan.group_intersections.empty()) {
    return {compile_single_expr_minimized_dfa(plan.exprs[0], settings), std::nullopt};
  }

  std::vector<base::U8Set> byte_sets;
  byte_sets.reserve(count);
  for (const Expr& e : plan.exprs) byte_sets.push_back(expr_u8set(e));

  const bool product_dfa = count > 1;
  bool direct_single_visible_group = false;
  std::optional<ProductBuildTrace> trace;
  DFA dfa;
  if (count == 0) {
    dfa = DFA(1);
  } else if (count == 1) {
    dfa = compile_single_expr_dfa(plan.exprs[0], settings);
  } else {
    std::optional<std::span<const ProductComponentProfileLabel>> labels;
    if (plan.labels) labels = *plan.labels;
    // A minimized product keeps fewer states than it walked: no floor then.
    ProductDfaResult product =
        build_product_dfa(plan.exprs, labels, visible, plan.group_exclusions, plan.group_intersections, keep_trace,
                          plan.local_small_product, allow_shared_coordinates, settings, precompiled,
                          switches.force_tokenizer_minimize ? nullptr : floor, stop, plan.shared_components);
    // Nobody reads a stopped product: its groups are not worth finishing.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return {DFA(1), std::nullopt};
    dfa = std::move(product.dfa);
    direct_single_visible_group = product.direct_single_visible_group;
    trace = std::move(product.trace);
  }

  const std::uint64_t groups = direct_single_visible_group ? visible : count;
  dfa.ensure_group_capacity(static_cast<std::uint32_t>(groups));
  for (std::uint32_t g = 0; g < groups; ++g) dfa.set_group_u8set(g, byte_sets[g]);
  byte_sets.clear();

  bool changed = false;
  bool in_place = false;
  if (!direct_single_visible_group) {
    if (!plan.group_exclusions.empty()) changed = dfa.apply_group_exclusions(plan.group_exclusions);
    if (!plan.group_intersections.empty()) {
      changed = dfa.apply_group_intersections(plan.group_intersections) || changed;
    }
    in_place = visible < count && !switches.disable_in_place_group_projection;
    if (!in_place && changed) dfa.recompute_possible_futures();
  }

  if (in_place) {
    dfa.project_groups_in_place(static_cast<std::uint32_t>(visible));
    if (changed) dfa.recompute_possible_futures();
  } else if (!direct_single_visible_group && visible < count) {
    dfa = dfa.project_groups(static_cast<std::uint32_t>(visible));
  }

  // An embedded DFA taken over whole may bring groups of its own; the result
  // has exactly the visible groups.
  if (dfa.num_groups() > visible) dfa.project_groups_in_place(static_cast<std::uint32_t>(visible));

  if (switches.force_tokenizer_minimize || !product_dfa) {
    trace.reset();
    dfa = std::move(dfa).minimize_owned(settings.automata);
  }
  return {std::move(dfa), std::move(trace)};
}

}  // namespace quenlor::lexer
