// Deferred DFAs: a product result carried from where it is built to where
// the form it is needed in is known (a plain DFA, or a runtime form that may
// keep transitions compressed), and the shortcut road of a terminal that is
// exactly one intersection of two operands.
//
// Only finished DFAs exist so far: the dense and lazy two-operand products
// that would defer their rows hand the plan back. A DeferredDfa owns its
// content and is consumed by exactly one finish.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "quenlor/lexer/compile.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/product.h"

namespace quenlor::lexer {

struct CompressedTransitionSegment;

class DeferredDfa {
 public:
  struct Finished {
    DFA dfa;
  };
  using Node = std::variant<Finished>;

  DeferredDfa(Node node) : node_(std::move(node)) {}
  static DeferredDfa finished(DFA dfa) { return DeferredDfa(Finished{std::move(dfa)}); }

  const Node& node() const { return node_; }

  // The plain DFA.
  DFA finish() &&;
  // The runtime form: the DFA and the compressed segment holding the byte
  // transitions of its states, when they were kept compressed (never yet).
  std::pair<DFA, std::shared_ptr<CompressedTransitionSegment>> finish_runtime() &&;
  // Hands a recorded product trace to deferred rows; a finished DFA needs
  // none and drops it. False when the trace does not fit.
  bool attach_dense_runtime_trace(ProductBuildTrace trace);
  // Rows still wait for a trace before the DFA can be finished.
  bool has_pending_rows() const { return false; }

 private:
  Node node_;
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

// The dense or lazy road for a plan that intersects one visible group with
// one operand, or the plan back, unchanged, for the general road. The dense
// and lazy products are not built yet, so the plan always comes back.
std::variant<DeferredCompileResult, ExclusionCompilePlan> try_compile_with_plan_deferred_dense_min_pair_cells(
    ExclusionCompilePlan plan, std::uint64_t min_pair_cells, bool allow_lazy_runtime);

}  // namespace quenlor::lexer
