// Deferred DFAs: a product result carried from where it is built to where
// the form it is needed in is known (a plain DFA, or a runtime form that may
// keep transitions compressed), and the shortcut road of a terminal that is
// exactly one intersection of two operands.
//
// A DeferredDfa is a finished DFA, a DFA whose byte transitions live in one
// compressed segment, or a dense binary intersection product whose rows and
// metadata may still be deferred. It owns its content, may receive one
// product trace, and is consumed by exactly one finish; a value shared
// between threads is finished first and only the finished DFA is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "quenlor/fork_safe/once_value.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/compile/product/dense_product.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

class DeferredDfa {
 public:
  struct Finished {
    DFA dfa;
  };
  // The DFA's states from segment.state_offset on take their transitions
  // from the segment.
  struct WithCompressedSegment {
    DFA dfa;
    CompressedTransitionSegment segment;
  };
  struct DenseIntersection {
    DeferredDenseBinaryIntersectionProduct product;
  };
  using Node = std::variant<Finished, WithCompressedSegment, DenseIntersection>;

  DeferredDfa(Node node) : node_(std::move(node)) {}
  // Move-only: each value is finished once.
  DeferredDfa(const DeferredDfa&) = delete;
  DeferredDfa& operator=(const DeferredDfa&) = delete;
  DeferredDfa(DeferredDfa&&) noexcept = default;
  DeferredDfa& operator=(DeferredDfa&&) noexcept = default;
  static DeferredDfa finished(DFA dfa) { return DeferredDfa(Finished{std::move(dfa)}); }

  const Node& node() const { return node_; }

  // The plain DFA with every transition in byte form.
  DFA finish() &&;
  // The runtime form: the DFA and, when the transitions are kept by class,
  // the segment holding them (a dense product's covers all its states from
  // state_offset 0; the DFA then has metadata only).
  std::pair<DFA, std::optional<CompressedTransitionSegment>> finish_runtime() &&;
  // The same, or nothing once `stop` is set while a dense product's rows are
  // recomputed (try_discover_dense_binary_intersection_product's flag).
  std::optional<std::pair<DFA, std::optional<CompressedTransitionSegment>>> finish_runtime_unless_stopped(
      const std::atomic<bool>* stop) &&;
  // Hands a recorded product trace to a dense product's deferred rows: the
  // trace's pair list and grid fill them. Any other value drops the trace.
  // False when the trace does not fit the product (which stays as it was).
  bool attach_dense_runtime_trace(ProductBuildTrace trace);
  // The transitions are not yet in byte form: a compressed segment, or a
  // dense product whose rows are still pending.
  bool has_deferred_runtime_materialization() const;

 private:
  Node node_;
};

// A deferred DFA shared between threads: the first reader finishes it (later
// readers wait) and every reader gets the same finished DFA.
class SharedDeferredDfa {
 public:
  explicit SharedDeferredDfa(DeferredDfa deferred) : deferred_(std::move(deferred)) {}
  std::shared_ptr<const DFA> finished() const;

 private:
  mutable std::optional<DeferredDfa> deferred_;
  fork_safe::OnceValue<std::shared_ptr<const DFA>> finished_;
};

// (exclusions, intersections) along the `expr` chain of the top-level group
// ops, looking through a Shared node that holds one.
std::pair<std::uint64_t, std::uint64_t> outer_group_op_counts(const Expr& expr);
// The expression is exactly one intersection of two plain operands.
bool expression_supports_deferred_dense_runtime(const Expr& expr);

struct DeferredCompileResult {
  DeferredDfa dfa;
  std::optional<ProductBuildTrace> trace;
};

// The dense road for a plan that intersects one visible group with one
// operand, when both operands compile to DFAs of at least min_pair_cells
// (left states x right states) and the dense grid applies; otherwise the
// plan back, unchanged, for the general road. allow_lazy_runtime asks for
// runtime forms: rows are then never pending and no trace comes back when
// the product defers. Without it a deferring product comes with the trace
// that the caller must attach before finishing. Deferring follows
// QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION, else whether the pool running
// the call has more than one thread. A plan given back after its components
// were compiled leaves them in `*compiled_out` (when given) for the general
// road's product build to take over instead of compiling them again.
// `dense_max_states` bounds the dense discovery as the general road is
// bounded (try_discover_dense_binary_intersection_product); `stop` ends the
// discovery early the same way, and the plan comes back: its caller reads
// the flag before taking the general road.
std::variant<DeferredCompileResult, ExclusionCompilePlan> try_compile_with_plan_deferred_dense_min_pair_cells(
    ExclusionCompilePlan plan, std::uint64_t min_pair_cells, bool allow_lazy_runtime);
std::variant<DeferredCompileResult, ExclusionCompilePlan> try_compile_with_plan_deferred_dense_min_pair_cells(
    ExclusionCompilePlan plan, std::uint64_t min_pair_cells, bool allow_lazy_runtime, const Settings& settings,
    std::optional<CompiledProductComponents>* compiled_out = nullptr,
    std::optional<std::uint64_t> dense_max_states = std::nullopt, const std::atomic<bool>* stop = nullptr);

}  // namespace quenlor::lexer
