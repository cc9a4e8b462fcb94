// The compile-wide cache of nested group ops that occur more than once
// across the terminals of a partitioned compile: whether to build it, and
// filling it before the partitions compile in parallel.
//
// The cache pays only when many partitions would each compile the same group
// op again, so the partition shape decides first and the occurrence count
// runs only after. Filling goes by layers of the "contains" order between
// duplicates: a duplicate's compile materializes the duplicates inside it
// from their cells, so those must be filled in an earlier layer. Within a
// layer the compiles are independent and run on the pool; each cell's value
// is a function of its expression alone, so scheduling never shows in the
// result. Cells are filled with finished values (never computed inside the
// cell's once), so a pool thread waiting inside one fill may steal another.
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <chrono>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/product/dense_product.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;
using PartitionMap = std::map<std::uint32_t, std::vector<std::uint64_t>>;

// A partition of at least this many terminals may be "large"...
constexpr std::size_t kLargePartitionMinTerminals = 16;
// ...when its terminals hold at least this many group-op nodes.
constexpr std::uint64_t kLargePartitionMinGroupOps = 128;
// From this many partitions on, mostly singleton partitions justify the scan.
constexpr std::size_t kManyPartitions = 64;

const Expr& terminal_expr(std::span<const Expr> exprs, std::uint64_t t) {
  QUENLOR_INVARIANT(t < exprs.size(), "index out of bounds: terminal id beyond the expressions");
  return exprs[t];
}

bool has_large_partition(std::span<const Expr> exprs, const PartitionMap& partitions) {
  for (const auto& [id, terminals] : partitions) {
    if (terminals.size() < kLargePartitionMinTerminals) continue;
    std::uint64_t group_ops = 0;
    for (std::uint64_t t : terminals) group_ops += group_op_node_count(terminal_expr(exprs, t));
    if (group_ops >= kLargePartitionMinGroupOps) return true;
  }
  return false;
}

// An exclusion's cell from the dense exclusion product of its two operands,
// each materialized from the filled cells; none when that product declines.
std::optional<std::shared_ptr<const DFA>> try_compile_direct_exclusion(
    const Expr& group_op, const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache, const Settings& settings) {
  const auto* excl = group_op.as<Expr::Exclude>();
  if (!excl) return std::nullopt;
  std::shared_ptr<const DFA> left, right;
  fork_safe::parallel_invoke([&] { left = compile_materialized_operand(*excl->expr, cache, settings); },
                       [&] { right = compile_materialized_operand(*excl->exclude, cache, settings); });
  std::optional<DFA> dfa = build_dense_binary_exclusion_dfa(*left, *right, expr_u8set(group_op), settings.automata);
  if (!dfa) return std::nullopt;
  return std::make_shared<const DFA>(std::move(*dfa));
}

void fill_cell(const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache, const Expr& group_op,
               const Settings& settings) {
  const std::shared_ptr<SharedDuplicateNestedGroupOpCache::Cell> cell = cache->cell_if_duplicated(group_op);
  QUENLOR_INVARIANT(cell != nullptr, "prewarm root must be registered as duplicated");
  if (cell->is_filled()) return;
  // May not fill cells: every duplicate inside this one is already filled.
  NestedGroupOpCache context;
  context.shared = cache;
  std::optional<std::shared_ptr<const DFA>> dfa;
  if (group_op.as<Expr::Exclude>()) dfa = try_compile_direct_exclusion(group_op, cache, settings);
  if (!dfa) {
    const Expr single[] = {group_op};
    ExclusionCompilePlan plan =
        build_exclusion_compile_plan_with_labels_and_cache(single, std::nullopt, context, settings);
    dfa = std::make_shared<const DFA>(compile_with_plan_internal_options(std::move(plan), false, false, settings).dfa);
  }
  // A value filled meanwhile wins; ours is dropped.
  cell->get_or_init([&] { return std::move(*dfa); });
}

}  // namespace

std::shared_ptr<const DFA> compile_materialized_operand(const Expr& operand,
                                                        const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache) {
  return compile_materialized_operand(operand, cache, Settings::read());
}

std::shared_ptr<const DFA> compile_materialized_operand(const Expr& operand,
                                                        const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache,
                                                        const Settings& settings) {
  NestedGroupOpCache context;
  context.shared = cache;
  Expr materialized = materialize_nested_group_ops(operand, context);
  if (const auto* leaf = materialized.as<Expr::Dfa>()) return leaf->dfa;
  return std::make_shared<const DFA>(compile_single_expr_dfa(materialized, settings));
}

void collect_proper_shared_dependencies(const Expr& expr, const absl::flat_hash_set<Expr>& duplicated,
                                        absl::flat_hash_set<Expr>& out, bool root) {
  const Expr::Intersect* inter = expr.as<Expr::Intersect>();
  const Expr::Exclude* excl = expr.as<Expr::Exclude>();
  if (!root && (inter || excl) && duplicated.contains(expr)) out.insert(expr);
  if (inter) {
    collect_proper_shared_dependencies(*inter->expr, duplicated, out, false);
    collect_proper_shared_dependencies(*inter->intersect, duplicated, out, false);
  } else if (excl) {
    collect_proper_shared_dependencies(*excl->expr, duplicated, out, false);
    collect_proper_shared_dependencies(*excl->exclude, duplicated, out, false);
  } else if (const auto* seq = expr.as<Expr::Seq>()) {
    for (const Expr& item : seq->items) collect_proper_shared_dependencies(item, duplicated, out, false);
  } else if (const auto* choice = expr.as<Expr::Choice>()) {
    for (const Expr& item : choice->items) collect_proper_shared_dependencies(item, duplicated, out, false);
  } else if (const auto* repeat = expr.as<Expr::Repeat>()) {
    collect_proper_shared_dependencies(*repeat->expr, duplicated, out, false);
  } else if (const auto* shared = expr.as<Expr::Shared>()) {
    collect_proper_shared_dependencies(*shared->expr, duplicated, out, false);
  }
}

std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_duplicate_nested_group_op_cache(
    std::span<const Expr> exprs, const PartitionMap& partitions) {
  return shared_duplicate_nested_group_op_cache(exprs, partitions, Settings::read());
}

std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_duplicate_nested_group_op_cache(
    std::span<const Expr> exprs, const PartitionMap& partitions, const Settings& settings) {
  const bool profile = settings.profile_tokenizer_timing;
  const Clock::time_point start = Clock::now();
  const std::size_t m = partitions.size();
  std::size_t singletons = 0;
  for (const auto& [id, terminals] : partitions) singletons += terminals.size() == 1;
  const bool large = has_large_partition(exprs, partitions);
  const bool forced = settings.force_shared_nested_group_ops;
  const bool build = m < kManyPartitions ? forced || large : large || 4 * singletons >= 3 * m || forced;
  if (!build) return nullptr;

  // Top-level group ops are the plan's own products; only what lies below
  // them (and inside their operands) is materialized, so only that counts.
  GroupOpCounts counts;
  for (const auto& [id, terminals] : partitions) {
    for (std::uint64_t t : terminals) {
      const SplitGroupOps split = split_top_level_group_ops(terminal_expr(exprs, t));
      count_nested_group_ops(split.base, counts);
      for (const Expr& operand : split.intersected) count_nested_group_ops(operand, counts);
      for (const Expr& operand : split.excluded) count_nested_group_ops(operand, counts);
    }
  }
  absl::flat_hash_set<Expr> duplicated;
  for (const auto& [expr, count] : counts) {
    if (count > 1) duplicated.insert(expr);
  }
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] shared_duplicate_nested_ops partitions=%zu singleton_partitions=%zu "
               "duplicated=%zu scan_ms=%.3f",
               m, singletons, duplicated.size(), ms_since(start));
  }
  if (duplicated.empty()) return nullptr;
  return std::make_shared<SharedDuplicateNestedGroupOpCache>(std::move(duplicated));
}

void prewarm_shared_duplicate_nested_group_ops(const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache) {
  prewarm_shared_duplicate_nested_group_ops(cache, Settings::read());
}

void prewarm_shared_duplicate_nested_group_ops(const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache,
                                               const Settings& settings) {
  const bool profile = settings.profile_tokenizer_timing;
  const Clock::time_point start = Clock::now();
  const std::vector<Expr> order = cache->duplicated_in_order();
  absl::flat_hash_map<Expr, std::size_t> index_of;
  for (std::size_t i = 0; i < order.size(); ++i) index_of.emplace(order[i], i);

  // Dependencies as positions in `order`; lookups only, so the sets' own
  // order never reaches the layers.
  std::vector<std::vector<std::size_t>> deps(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    absl::flat_hash_set<Expr> found;
    collect_proper_shared_dependencies(order[i], cache->duplicated(), found, true);
    for (const Expr& dep : found) deps[i].push_back(index_of.at(dep));
  }

  std::vector<char> done(order.size(), 0);
  std::vector<std::size_t> pending(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) pending[i] = i;
  std::size_t layers = 0, filled = 0;
  while (!pending.empty()) {
    std::vector<std::size_t> ready, rest;
    for (std::size_t i : pending) {
      const bool deps_done = std::all_of(deps[i].begin(), deps[i].end(), [&](std::size_t d) { return done[d]; });
      (deps_done ? ready : rest).push_back(i);
    }
    QUENLOR_INVARIANT(!ready.empty(), "duplicated nested group-op dependency graph must be acyclic");
    ++layers;
    fork_safe::parallel_for(std::size_t{0}, ready.size(), [&](std::size_t k) { fill_cell(cache, order[ready[k]],
                                                                                   settings); });
    for (std::size_t i : ready) done[i] = 1;
    filled += ready.size();
    pending = std::move(rest);
  }
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] shared_nested_prewarm entries=%zu layers=%zu elapsed_ms=%.3f", filled,
               layers, ms_since(start));
  }
}

}  // namespace quenlor::lexer
