// The exclusion compile plan: terminal expressions become plain group
// expressions plus group relations.
//
// Each terminal's top-level intersections and exclusions are peeled off its
// left chain; its base becomes the visible group of the terminal and every
// operand an internal group placed after all visible groups, terminal by
// terminal, exclusion operands before intersection operands. Group ops nested
// below the top are compiled away into DFA leaves first. The parallel road
// prepares the expressions on the pool with private caches and then records
// everything in input order, so both roads give the same plan.
#include <numeric>
#include <utility>

#include <tbb/parallel_for.h>

#include "automata/lexer/compile/assertions.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kParallelPlanMinExprs = 16;
constexpr std::uint64_t kParallelPlanMinGroupOps = 128;

struct PreparedExpr {
  Expr base;
  std::vector<Expr> excluded;
  std::vector<Expr> intersected;
};

PreparedExpr prepare(const Expr& expr, NestedGroupOpCache& cache) {
  SplitGroupOps split = split_top_level_group_ops(expr);
  PreparedExpr out{materialize_nested_group_ops(std::move(split.base), cache), {}, {}};
  for (Expr& e : split.excluded) out.excluded.push_back(materialize_nested_group_ops(std::move(e), cache));
  for (Expr& e : split.intersected) out.intersected.push_back(materialize_nested_group_ops(std::move(e), cache));
  return out;
}

void check_prepared(const PreparedExpr& p) {
  QUENLOR_INVARIANT(!expr_contains_group_op(p.base),
                    "Expr::Exclude and Expr::Intersect are currently only supported at the top level of a terminal "
                    "expression");
  for (const Expr& e : p.excluded) {
    QUENLOR_INVARIANT(!expr_contains_group_op(e),
                      "nested Expr::Exclude/Expr::Intersect inside an exclusion branch is not supported");
  }
  for (const Expr& e : p.intersected) {
    QUENLOR_INVARIANT(!expr_contains_group_op(e),
                      "nested Expr::Exclude/Expr::Intersect inside an intersection branch is not supported");
  }
}

bool choose_parallel(std::span<const Expr* const> exprs, const NestedGroupOpCache& cache, const Settings& settings) {
  if (exprs.size() < kParallelPlanMinExprs) return false;
  std::uint64_t group_ops = 0;
  for (const Expr* e : exprs) group_ops += group_op_node_count(*e);
  if (group_ops < kParallelPlanMinGroupOps) return false;
  if (cache.shared && !cache.shared->is_complete()) return false;
  return !settings.disable_parallel_nested_group_plan;
}

// The plan over the caller's expressions and labels in place, one label per
// expression when present.
ExclusionCompilePlan plan_of(std::span<const Expr* const> exprs,
                             std::optional<std::span<const std::string* const>> labels, NestedGroupOpCache& cache,
                             const Settings& settings) {
  const std::size_t n = exprs.size();

  // The group ops the preparation compiles take this build's settings; the
  // caller's cache gets its own pointer back however the build ends.
  struct SettingsInCache {
    NestedGroupOpCache& cache;
    const Settings* previous;
    ~SettingsInCache() { cache.settings = previous; }
  } in_cache{cache, std::exchange(cache.settings, &settings)};
  std::vector<PreparedExpr> prepared;
  prepared.reserve(n);
  if (choose_parallel(exprs, cache, settings)) {
    std::vector<std::optional<PreparedExpr>> slots(n);
    std::vector<NestedGroupOpCache> locals(n);
    fork_safe::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      locals[i].shared = cache.shared;
      locals[i].settings = &settings;
      slots[i] = prepare(*exprs[i], locals[i]);
    });
    for (std::size_t i = 0; i < n; ++i) {
      cache.cache_hits += locals[i].cache_hits;
      cache.cache_misses += locals[i].cache_misses;
      cache.compiled_ms += locals[i].compiled_ms;
      cache.max_compile_ms = std::max(cache.max_compile_ms, locals[i].max_compile_ms);
      prepared.push_back(std::move(*slots[i]));
    }
  } else {
    for (const Expr* e : exprs) prepared.push_back(prepare(*e, cache));
  }

  ExclusionCompilePlan plan;
  if (labels) plan.labels.emplace();
  for (std::size_t i = 0; i < n; ++i) {
    check_prepared(prepared[i]);
    plan.exprs.push_back(std::move(prepared[i].base));
    if (labels) plan.labels->push_back({*(*labels)[i], "visible", expr_is_shared(*exprs[i])});
  }

  std::uint32_t next = static_cast<std::uint32_t>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto append_operands = [&](std::vector<Expr>& operands, GroupRelation& relation, const char* suffix,
                               const char* origin) {
      for (std::uint32_t j = 0; j < operands.size(); ++j) {
        if (labels) {
          plan.labels->push_back(
              {*(*labels)[i] + suffix + std::to_string(j), origin, expr_is_shared(operands[j])});
        }
        plan.exprs.push_back(std::move(operands[j]));
        relation[i].insert(next + j);
      }
      next += static_cast<std::uint32_t>(operands.size());
    };
    append_operands(prepared[i].excluded, plan.group_exclusions, "::exclude#", "internal_exclusion");
    append_operands(prepared[i].intersected, plan.group_intersections, "::intersect#", "internal_intersection");
  }
  std::erase_if(plan.group_exclusions, [](const auto& entry) { return entry.second.empty(); });
  std::erase_if(plan.group_intersections, [](const auto& entry) { return entry.second.empty(); });
  plan.visible_groups = n;
  plan.local_small_product = false;
  return plan;
}

}  // namespace

ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels, NestedGroupOpCache& cache) {
  return build_exclusion_compile_plan_with_labels_and_cache(exprs, labels, cache, Settings::read());
}

ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels, NestedGroupOpCache& cache,
    const Settings& settings) {
  if (labels) check_equal(labels->size(), exprs.size(), "visible profile labels must match expression count");
  std::vector<std::uint64_t> all(exprs.size());
  std::iota(all.begin(), all.end(), std::uint64_t{0});
  return build_exclusion_compile_plan_of_terminals(exprs, labels, all, cache, settings);
}

ExclusionCompilePlan build_exclusion_compile_plan_of_terminals(std::span<const Expr> exprs,
                                                               std::optional<std::span<const std::string>> labels,
                                                               std::span<const std::uint64_t> terminals,
                                                               NestedGroupOpCache& cache, const Settings& settings) {
  std::vector<const Expr*> views;
  std::vector<const std::string*> label_views;
  views.reserve(terminals.size());
  if (labels) label_views.reserve(terminals.size());
  for (const std::uint64_t t : terminals) {
    QUENLOR_INVARIANT(t < exprs.size(), "index out of bounds: terminal id beyond the expressions");
    views.push_back(&exprs[t]);
    if (labels) {
      QUENLOR_INVARIANT(t < labels->size(), "index out of bounds: terminal id beyond the labels");
      label_views.push_back(&(*labels)[t]);
    }
  }
  std::optional<std::span<const std::string* const>> label_span;
  if (labels) label_span = label_views;
  return plan_of(views, label_span, cache, settings);
}

ExclusionCompilePlan build_exclusion_compile_plan_with_labels(std::span<const Expr> exprs,
                                                              std::optional<std::span<const std::string>> labels) {
  return build_exclusion_compile_plan_with_labels(exprs, labels, Settings::read());
}

ExclusionCompilePlan build_exclusion_compile_plan_with_labels(std::span<const Expr> exprs,
                                                              std::optional<std::span<const std::string>> labels,
                                                              const Settings& settings) {
  NestedGroupOpCache cache;
  return build_exclusion_compile_plan_with_labels_and_cache(exprs, labels, cache, settings);
}

}  // namespace quenlor::lexer
