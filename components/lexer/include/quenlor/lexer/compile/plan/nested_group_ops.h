// Nested group operations: peeling the top-level intersections and
// exclusions off a terminal expression, and replacing the ones nested below
// the top by DFA leaves of the same language.
//
// A compile plan handles the top-level group ops of a terminal itself, as a
// product; everything nested is compiled here through a one-expression plan
// of its own (recursively) and memoized per plan build in a
// NestedGroupOpCache. Group ops that occur in several terminals of one
// partitioned compile may come from a compile-wide
// SharedDuplicateNestedGroupOpCache, whose cells are filled at most once.
//
// Ownership: a NestedGroupOpCache belongs to one thread for one plan build.
// The shared cache is shared by reference counting between a compile and its
// tasks; its mutex guards the cell map, and each cell fills once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "quenlor/fork_safe/once_value.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

// An expression cut along the left (`expr`) chain of its top-level group
// ops, operands listed innermost first: ((A ∩ B) − C) ∩ D gives base A,
// intersected [B, D] and excluded [C]. Right operands are taken whole.
struct SplitGroupOps {
  Expr base;
  std::vector<Expr> excluded;
  std::vector<Expr> intersected;
};
SplitGroupOps split_top_level_group_ops(const Expr& expr);

// Occurrences of each group op (structural equality), one per occurrence.
using GroupOpCounts = absl::flat_hash_map<Expr, std::uint64_t>;
// Counts every Intersect/Exclude node of the tree, the root included, and
// walks on into both operands; DFA leaves are not looked into.
void count_nested_group_ops(const Expr& expr, GroupOpCounts& counts);

// For a sequence (not behind `Shared`) with exactly one item that is, through
// one `Shared`, an intersection L ∩ R: (x L y) ∩ (x R y), each side
// optimized. The result accepts every string of the input and may accept
// more. None for any other shape.
std::optional<Expr> lift_single_nested_intersection(const Expr& expr);
// One expression from the pieces of a plan whose only visible group is 0:
// piece 0 minus every excluded piece, then intersected with every
// intersected piece (relation order), optimized. None unless every relation
// hangs off group 0 and uses each other piece exactly once.
std::optional<Expr> rebuild_single_visible_group_expression(std::span<const Expr> exprs,
                                                            const GroupRelation& exclusions,
                                                            const GroupRelation& intersections);

// Compile-wide cache of the nested group ops that occur more than once
// across the terminals of one partitioned compile.
class SharedDuplicateNestedGroupOpCache {
 public:
  using Cell = fork_safe::OnceValue<std::shared_ptr<const DFA>>;

  explicit SharedDuplicateNestedGroupOpCache(absl::flat_hash_set<Expr> duplicated)
      : duplicated_(std::move(duplicated)) {}

  // None when `expr` is not a listed duplicate; else its cell, created empty
  // on first request. Safe from many threads.
  std::shared_ptr<Cell> cell_if_duplicated(const Expr& expr);
  // Every listed duplicate has a filled cell (checked under the mutex).
  bool is_complete() const;
  // The listed duplicates, in a fixed order (ascending stable hash, then
  // debug text), for prewarming.
  std::vector<Expr> duplicated_in_order() const;
  const absl::flat_hash_set<Expr>& duplicated() const { return duplicated_; }

 private:
  absl::flat_hash_set<Expr> duplicated_;
  mutable std::mutex mutex_;
  absl::flat_hash_map<Expr, std::shared_ptr<Cell>> cells_;
};

// Memo of one plan build. Counters feed profile lines only.
struct NestedGroupOpCache {
  absl::flat_hash_map<Expr, std::shared_ptr<const DFA>> dfas;
  std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  double compiled_ms = 0;
  double max_compile_ms = 0;
  // When clear, meeting an empty shared cell raises InternalInvariantViolation
  // "shared nested group-op cache must be prewarmed before parallel
  // compilation".
  bool allow_lazy_shared_init = false;
  // The settings of the plan build that uses the cache, while it runs; the
  // group ops it compiles take them. None outside a build: the settings are
  // read where such a compile starts.
  const Settings* settings = nullptr;
};

// The expression with every Intersect/Exclude (at any depth, the top
// included) replaced by a Dfa leaf of the same language. A Shared node
// without group ops inside comes back as the same node.
Expr materialize_nested_group_ops(Expr expr, NestedGroupOpCache& cache);

// The shared cache for the terminals the partition map names (partition id ->
// terminal indices): the group ops that occur more than once below the top
// of the terminals' expressions. None when nothing is duplicated, or when
// the partition shape says sharing cannot pay: fewer than 64 partitions
// without a large one (16 or more terminals holding 128 or more group-op
// nodes), or 64 and more without a large one and with fewer than three
// quarters singletons; QUENLOR_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS
// builds it regardless. A terminal index beyond `exprs` raises
// InternalInvariantViolation.
std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_duplicate_nested_group_op_cache(
    std::span<const Expr> exprs, const std::map<std::uint32_t, std::vector<std::uint64_t>>& partitions);
std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_duplicate_nested_group_op_cache(
    std::span<const Expr> exprs, const std::map<std::uint32_t, std::vector<std::uint64_t>>& partitions,
    const Settings& settings);
// Fills every cell, in layers: a layer holds the duplicates whose own
// duplicated group ops (at any depth) are all in earlier layers, and its
// cells fill in parallel on the pool. The result does not depend on the
// pool's scheduling. Must return before any context that may not fill cells
// reads the cache.
void prewarm_shared_duplicate_nested_group_ops(const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache);
void prewarm_shared_duplicate_nested_group_ops(const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache,
                                               const Settings& settings);
// The DFA of an operand of a duplicate: its group ops materialized from the
// filled cells (a context that may not fill cells), then compiled unless it
// came back as a DFA leaf.
std::shared_ptr<const DFA> compile_materialized_operand(const Expr& operand,
                                                        const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache);
std::shared_ptr<const DFA> compile_materialized_operand(const Expr& operand,
                                                        const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache,
                                                        const Settings& settings);
// The duplicated group ops strictly inside `expr` (the root itself is left
// out unless `root` is false), added to `out`.
void collect_proper_shared_dependencies(const Expr& expr, const absl::flat_hash_set<Expr>& duplicated,
                                        absl::flat_hash_set<Expr>& out, bool root);

// The expressions with large sub-expressions repeated across the list
// replaced by shared DFA leaves (the outermost repeated ones only, each
// compiled once, in parallel), or none to compile the inputs unchanged: when
// QUENLOR_DISABLE_SHARED_SUBEXPR_DFA_CACHE is set, when the list is smaller
// than QUENLOR_SHARED_SUBEXPR_MIN_TOTAL_SIZE nodes and
// QUENLOR_FORCE_SHARED_SUBEXPR_DFA_CACHE is unset, or when nothing repeats
// often enough. Sub-expressions holding group ops, large bounded repeats or
// being DFA leaves already are left alone.
std::optional<std::vector<Expr>> materialize_repeated_subexpression_dfas(std::span<const Expr> exprs);
std::optional<std::vector<Expr>> materialize_repeated_subexpression_dfas(std::span<const Expr> exprs,
                                                                         const Settings& settings);

}  // namespace quenlor::lexer
