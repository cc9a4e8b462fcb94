// The exact partitioned runtime tokenizer of the dynamic compile: every
// partition compiles from its expressions into one component, and the
// components join under an epsilon root with no adaptive merging.
//
// A partition whose plan is one two-operand intersection of at least
// 1,000,000 pair cells becomes a dense product whose transitions stay by
// class in a compressed segment (rebased to the component's first state);
// every other partition compiles by plan execution into a finished DFA whose
// start is isolated from the terminals that accept the empty string. Protected
// residual classes are checked before anything compiles. Components come
// back in ascending partition id whatever the pool's scheduling.
#include "automata/lexer/compile/assertions.h"
#include "automata/lexer/compile/partition/partition_map.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/base/held_failures.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint64_t kDeferredDenseMinPairCells = 1'000'000;

DeferredDfa compile_partition(std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
                              std::span<const std::uint64_t> terminals,
                              const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared,
                              ProductComponentCache& shared_components) {
  NestedGroupOpCache cache;
  cache.shared = shared;
  ExclusionCompilePlan plan = build_exclusion_compile_plan_of_terminals(exprs, labels, terminals, cache, Settings::read());
  plan.shared_components = &shared_components;
  auto attempt = try_compile_with_plan_deferred_dense_min_pair_cells(std::move(plan), kDeferredDenseMinPairCells, true);
  if (auto* deferred = std::get_if<DeferredCompileResult>(&attempt)) {
    if (deferred->trace) {
      QUENLOR_INVARIANT(deferred->dfa.attach_dense_runtime_trace(std::move(*deferred->trace)),
                        "deferred exact runtime tokenizer must accept its state trace");
    }
    return std::move(deferred->dfa);
  }
  return DeferredDfa::finished(
      compile_with_plan_internal_options(std::get<ExclusionCompilePlan>(std::move(attempt)), false, false).dfa);
}

}  // namespace

Tokenizer build_exact_partitioned_runtime_tokenizer(std::span<const Expr> exprs,
                                                    std::optional<std::span<const std::string>> labels,
                                                    std::span<const std::uint32_t> partition_ids,
                                                    const ResidualIsolationClasses& classes) {
  const std::size_t n = exprs.size();
  check_equal(n, partition_ids.size(), "one lexer partition id is required per terminal");
  check_equal(n, classes.size(), "one residual isolation class entry is required per terminal");
  if (labels) check_equal(n, labels->size(), "one profile label is required per terminal");

  std::optional<std::vector<Expr>> rewritten = materialize_repeated_subexpression_dfas(exprs);
  std::span<const Expr> compile_exprs = rewritten ? std::span<const Expr>(*rewritten) : exprs;
  const PartitionMap partitions = build_partition_map(partition_ids);
  check_residual_isolation(partitions, classes);
  std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared =
      shared_duplicate_nested_group_op_cache(compile_exprs, partitions);
  if (shared) prewarm_shared_duplicate_nested_group_ops(shared);

  const std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> ordered(partitions.begin(),
                                                                                 partitions.end());
  std::vector<std::optional<DeferredDfa>> slots(ordered.size());
  // Partitions often hold the same costly operand; it is built once.
  ProductComponentCache shared_components;
  base::parallel_for_holding_failures(ordered.size(), [&](std::size_t i) {
    slots[i] = compile_partition(compile_exprs, labels, ordered[i].second, shared, shared_components);
  });

  // Every component is finished before the root takes any, so the root's
  // states are reserved once: appending each to an exactly sized root would
  // move every earlier component's states again.
  std::vector<std::pair<DFA, std::optional<CompressedTransitionSegment>>> finished;
  finished.reserve(ordered.size());
  std::size_t total_states = 1;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto [dfa, segment] = std::move(*slots[i]).finish_runtime();
    slots[i].reset();
    if (!segment) {
      dfa = isolate_component_nullable_start(std::move(dfa), static_cast<std::uint32_t>(ordered[i].second.size()))
                .first;
    }
    total_states += dfa.num_states();
    finished.emplace_back(std::move(dfa), std::move(segment));
  }
  DFA root(1);
  root.ensure_group_capacity(static_cast<std::uint32_t>(n));
  root.reserve_states(total_states);
  base::BitSet root_futures(n);
  std::vector<CompressedTransitionSegment> segments;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const std::vector<std::uint64_t>& terminals = ordered[i].second;
    auto& [dfa, segment] = finished[i];
    for (std::uint64_t g : dfa.states()[0].possible_future_group_ids.iter_ones()) {
      QUENLOR_INVARIANT(g < terminals.size(), "index out of bounds: a lexer component group has no terminal");
      root_futures.set(terminals[g]);
    }
    const std::uint32_t base = root.append_rebased_component(std::move(dfa), terminals);
    root.add_epsilon_transition(0, base);
    if (segment) {
      segment->state_offset = base;
      segments.push_back(std::move(*segment));
    }
  }
  root.set_possible_future_group_ids(0, std::move(root_futures));
  auto terminal_exprs = std::make_shared<const std::vector<Expr>>(exprs.begin(), exprs.end());
  return Tokenizer::from_parts_with_compressed_transitions(std::move(root), static_cast<std::uint32_t>(n),
                                                           std::move(terminal_exprs), std::move(segments));
}

}  // namespace quenlor::lexer
