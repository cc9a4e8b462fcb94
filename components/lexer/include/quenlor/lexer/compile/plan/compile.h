// The lexer compiler's front door: a list of terminal expressions becomes one
// grouped byte DFA in which group i is terminal i.
//
// Every entry point builds an ExclusionCompilePlan (a flat list of plain
// group expressions plus group relations standing for the terminals'
// top-level intersections and exclusions) and executes it: one expression
// compiles directly, two or more through the breadth-first product; then the
// relations are applied and the internal operand groups projected away.
//
// Ownership: plans and Regex values are plain values owned by the caller.
// Plan execution consumes its plan. Failures unwind as exceptions: broken
// rules as InternalInvariantViolation, exhausted budgets as
// CompilationResourceLimit; nothing is returned on those paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

class Tokenizer;

// Group k is exprs[k]. The first `visible_groups` are the terminals' base
// expressions in input order; the operands of the group relations follow,
// terminal by terminal, each terminal's exclusion operands before its
// intersection operands.
struct ExclusionCompilePlan {
  std::vector<Expr> exprs;
  std::optional<std::vector<ProductComponentProfileLabel>> labels;  // one per expr when present
  GroupRelation group_exclusions;    // no empty sets
  GroupRelation group_intersections;  // no empty sets
  std::uint64_t visible_groups = 0;
  bool local_small_product = false;  // expand small products without the pool
  // The compile-wide cache its products take their components from, when
  // the compile that made the plan keeps one (not owned; outlives the plan).
  ProductComponentCache* shared_components = nullptr;
};

// Plan of the expressions with a fresh nested group-op cache. Raises
// InternalInvariantViolation "visible profile labels must match expression
// count" for a label list of another length, and the nested group-op
// messages for group ops that cannot be compiled away.
ExclusionCompilePlan build_exclusion_compile_plan_with_labels(std::span<const Expr> exprs,
                                                              std::optional<std::span<const std::string>> labels);
ExclusionCompilePlan build_exclusion_compile_plan_with_labels(std::span<const Expr> exprs,
                                                              std::optional<std::span<const std::string>> labels,
                                                              const Settings& settings);
// The same with the caller's cache, which keeps the compiled nested group ops
// and the counters. With at least 16 expressions holding at least 128 group
// ops the expressions are prepared in parallel, each with a private cache
// sharing the caller's shared duplicate cache; the plan is the same.
ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels, NestedGroupOpCache& cache);
ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels, NestedGroupOpCache& cache,
    const Settings& settings);
// The plan of `terminals` (ids into `exprs` and `labels`), in their order, as
// if those expressions had been copied into a list of their own; the
// expressions are read in place.
ExclusionCompilePlan build_exclusion_compile_plan_of_terminals(std::span<const Expr> exprs,
                                                               std::optional<std::span<const std::string>> labels,
                                                               std::span<const std::uint64_t> terminals,
                                                               NestedGroupOpCache& cache, const Settings& settings);

struct CompiledPlan {
  DFA dfa;
  // Present only for a product built with keep_trace and not minimized
  // afterwards; its numbering is the DFA's.
  std::optional<ProductBuildTrace> trace;
};

// One grouped DFA with exactly the plan's visible groups, relations applied.
// Single-expression results are minimized; product results only when
// QUENLOR_FORCE_TOKENIZER_MINIMIZE is set. `precompiled` is handed to the
// product build (see build_product_dfa).
CompiledPlan compile_with_plan_internal_options(ExclusionCompilePlan plan, bool keep_trace,
                                                bool allow_shared_coordinates);
// `floor` and `stop`, when given, go to the plan's top-level product
// (product.h); a stopped product gives a one-state DFA without a trace,
// its groups neither written nor projected.
CompiledPlan compile_with_plan_internal_options(ExclusionCompilePlan plan, bool keep_trace,
                                                bool allow_shared_coordinates, const Settings& settings,
                                                CompiledProductComponents* precompiled = nullptr,
                                                const ProductStateFloor* floor = nullptr,
                                                const std::atomic<bool>* stop = nullptr);

// The compiled grouped DFA of a list of terminals.
struct Regex {
  DFA dfa;

  // Moves the DFA into a runtime tokenizer with empty caches.
  Tokenizer into_tokenizer(std::uint32_t num_terminals,
                           std::shared_ptr<const std::vector<Expr>> terminal_exprs) &&;
  std::size_t num_transitions() const { return dfa.transition_count(); }
};

Regex build_regex(std::span<const Expr> exprs);
Regex build_regex(std::span<const Expr> exprs, const Settings& settings);
Regex build_regex_monolithic(std::span<const Expr> exprs);
Regex build_regex_with_profile_labels(std::span<const Expr> exprs, std::span<const std::string> labels);
Regex build_regex_local_small_product(std::span<const Expr> exprs);
Regex build_regex_local_small_product(std::span<const Expr> exprs, const Settings& settings);
DFA compile_terminal_expr_dfa(const Expr& expr);
DFA compile_terminal_expr_dfa(const Expr& expr, const Settings& settings);

// The debug rendering, cut to 77 bytes plus "..." when longer than 80.
std::string expr_profile_summary(const Expr& expr);

}  // namespace quenlor::lexer
