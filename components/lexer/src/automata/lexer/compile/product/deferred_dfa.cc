// Deferred DFAs and the deferred dense compile of a two-operand
// intersection.
//
// The dense road compiles both operands as product components, refines their
// byte classes, builds the class rows and discovers the pair grid; whether
// rows and metadata stay deferred depends on what the caller will finish
// into. A prefix/zero-minimum-repeat/suffix operand takes the lazy road
// first.
#include "quenlor/lexer/compile/product/deferred_dfa.h"

#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/repeat/lazy_zero_min_repeat.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {

DFA DeferredDfa::finish() && {
  return std::visit(
      [](auto&& node) -> DFA {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Finished>) {
          return std::move(node.dfa);
        } else if constexpr (std::is_same_v<T, WithCompressedSegment>) {
          node.segment.materialize_into_dfa(node.dfa);
          return std::move(node.dfa);
        } else {
          return std::move(node.product).finish();
        }
      },
      std::move(node_));
}

std::pair<DFA, std::optional<CompressedTransitionSegment>> DeferredDfa::finish_runtime() && {
  return *std::move(*this).finish_runtime_unless_stopped(nullptr);
}

std::optional<std::pair<DFA, std::optional<CompressedTransitionSegment>>> DeferredDfa::finish_runtime_unless_stopped(
    const std::atomic<bool>* stop) && {
  using Runtime = std::pair<DFA, std::optional<CompressedTransitionSegment>>;
  return std::visit(
      [stop](auto&& node) -> std::optional<Runtime> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Finished>) {
          return Runtime{std::move(node.dfa), std::nullopt};
        } else if constexpr (std::is_same_v<T, WithCompressedSegment>) {
          return Runtime{std::move(node.dfa), std::move(node.segment)};
        } else {
          auto finished = std::move(node.product).finish_compressed_unless_stopped(stop);
          if (!finished) return std::nullopt;
          return Runtime{std::move(finished->first), std::move(finished->second)};
        }
      },
      std::move(node_));
}

bool DeferredDfa::attach_dense_runtime_trace(ProductBuildTrace trace) {
  auto* dense = std::get_if<DenseIntersection>(&node_);
  if (!dense) return true;
  DeferredDenseBinaryIntersectionProduct& product = dense->product;
  auto* pairs = std::get_if<ProductStateTuples::BinaryPairs>(&trace.tuples.form());
  auto* lookup = std::get_if<ProductStateLookup::DenseBinary>(&trace.lookup.form_mut());
  if (!pairs || !lookup || lookup->right_states != product.right_states || !lookup->fallback.empty() ||
      pairs->pairs.size() != product.finals.size()) {
    return false;
  }
  if (product.pending_rows) {
    auto form = std::move(trace.tuples).into_form();
    product.pending_rows->pairs = std::move(std::get<ProductStateTuples::BinaryPairs>(form).pairs);
    product.pending_rows->pair_to_state = std::move(lookup->cells);
  }
  return true;
}

bool DeferredDfa::has_deferred_runtime_materialization() const {
  if (std::holds_alternative<WithCompressedSegment>(node_)) return true;
  if (const auto* dense = std::get_if<DenseIntersection>(&node_)) return dense->product.pending_rows.has_value();
  return false;
}

std::shared_ptr<const DFA> SharedDeferredDfa::finished() const {
  return finished_.get_or_init([this] {
    // A first finish that failed leaves nothing to finish again.
    QUENLOR_INVARIANT(deferred_.has_value(), "a shared deferred DFA failed to finish");
    DeferredDfa deferred = std::move(*deferred_);
    deferred_.reset();
    return std::make_shared<const DFA>(std::move(deferred).finish());
  });
}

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

bool dfa_backed(const ProductComponent& component) { return component.dfa_backing() != nullptr; }

// Whether the two operands' components, as the dense road would compile
// them, surely make fewer than `min_pair_cells` pair cells and surely pass
// the component limits, so that road would hand the plan back unchanged. A
// zero-min repeat component (the costly one) is bounded from its shapes
// instead of being built; any other operand is compiled through
// `components`, where the dense road finds it when the bound does not hand
// the plan back.
bool pair_cells_surely_below(std::span<const Expr> exprs, std::uint64_t min_pair_cells, const Settings& settings,
                             ProductComponentCache& components) {
  std::uint64_t states[2] = {0, 0};
  std::uint64_t bounded = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const Expr& expr = strip_shared(exprs[i]);
    if (std::optional<std::uint64_t> bound = zero_min_repeat_suffix_component_states_bound(expr, settings)) {
      if (*bound == UINT64_MAX) return false;
      states[i] = *bound;
      ++bounded;
    }
  }
  if (bounded == 0) return false;
  for (std::size_t i = 0; i < 2; ++i) {
    if (states[i] != 0) continue;
    const ProductComponent component = components.component(strip_shared(exprs[i]), true, nullptr, settings);
    if (!dfa_backed(component)) return false;
    states[i] = component.cost_states();
  }
  const std::uint64_t limit = std::min({settings.component_max_states, settings.automata.determinize_max_states,
                                        std::uint64_t{UINT32_MAX}});
  if (states[0] >= limit || states[1] >= limit) return false;
  const std::uint64_t total = strip_shared(exprs[0]) == strip_shared(exprs[1]) ? states[0] : states[0] + states[1];
  if (total > settings.product_max_component_states) return false;
  return states[0] * states[1] < min_pair_cells;
}

}  // namespace

bool expression_supports_deferred_dense_runtime(const Expr& expr) {
  if (outer_group_op_counts(expr) != std::pair<std::uint64_t, std::uint64_t>{0, 1}) return false;
  const std::string no_name;
  return single_intersection_shape(
      build_exclusion_compile_plan_with_labels(std::span<const Expr>(&expr, 1), std::span<const std::string>(&no_name, 1)));
}

std::variant<DeferredCompileResult, ExclusionCompilePlan> try_compile_with_plan_deferred_dense_min_pair_cells(
    ExclusionCompilePlan plan, std::uint64_t min_pair_cells, bool allow_lazy_runtime) {
  return try_compile_with_plan_deferred_dense_min_pair_cells(std::move(plan), min_pair_cells, allow_lazy_runtime,
                                                             Settings::read());
}

std::variant<DeferredCompileResult, ExclusionCompilePlan> try_compile_with_plan_deferred_dense_min_pair_cells(
    ExclusionCompilePlan plan, std::uint64_t min_pair_cells, bool allow_lazy_runtime, const Settings& settings,
    std::optional<CompiledProductComponents>* compiled_out, std::optional<std::uint64_t> dense_max_states,
    const std::atomic<bool>* stop) {
  if (!single_intersection_shape(plan)) return plan;
  const bool detail = settings.profile_tokenizer_detail || settings.profile_tokenizer_trace;
  const bool profiling = detail || settings.profile_tokenizer_timing;
  // With a large bounded repeat the lazy road is the only sensible one, so
  // the switch does not turn it off.
  const bool lazy = expression_contains_large_bounded_repeat(plan.exprs[0]) ||
                    expression_contains_large_bounded_repeat(plan.exprs[1]) ||
                    !settings.disable_lazy_zero_min_repeat_product;
  if (lazy && allow_lazy_runtime) {
    if (auto compact = try_compile_compact_zero_min_repeat_intersection_runtime(plan.exprs[0], plan.exprs[1], profiling,
                                                                            settings)) {
      return DeferredCompileResult{
          DeferredDfa(DeferredDfa::WithCompressedSegment{std::move(compact->first), std::move(compact->second)}),
          std::nullopt};
    }
  }
  if (lazy) {
    if (auto built = try_compile_lazy_zero_min_repeat_intersection(plan.exprs[0], plan.exprs[1], profiling, settings)) {
      return DeferredCompileResult{DeferredDfa::finished(std::move(built->first)), std::move(built->second)};
    }
  }

  ProductComponentCache* cache = plan.shared_components;
  std::optional<ProductComponentCache> bound_components;
  if (compiled_out == nullptr && min_pair_cells > 0) {
    if (cache == nullptr) cache = &bound_components.emplace();
    if (pair_cells_surely_below(plan.exprs, min_pair_cells, settings, *cache)) return plan;
  }
  CompiledProductComponents compiled =
      compile_product_components_profiled(plan.exprs, detail, true, false, settings, cache);
  std::vector<ProductComponent>& components = compiled.components;
  // The plan back, with the components it would otherwise compile again.
  auto back = [&]() -> ExclusionCompilePlan {
    if (compiled_out != nullptr) compiled_out->emplace(std::move(compiled));
    return std::move(plan);
  };
  if (components.size() != 2 || !dfa_backed(components[0]) || !dfa_backed(components[1])) return back();
  const std::uint64_t left_states = components[0].backing_dfa().num_states();
  const std::uint64_t right_states = components[1].backing_dfa().num_states();
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(left_states, right_states, &cells) || cells < min_pair_cells) return back();
  if (profiling) {
    diag::line("[quenlor/profile][tokenizer] deferred_product_component_cache groups=2 unique_components=%llu "
               "cache_hits=%llu\n",
               static_cast<unsigned long long>(2 - compiled.cache_hits),
               static_cast<unsigned long long>(compiled.cache_hits));
  }

  const ProductByteClasses classes = compute_product_equivalence_classes(components);
  const std::vector<ProductComponentClassTransitions> rows =
      build_product_class_transitions(components, classes.byte_to_class);
  const bool defer = settings.defer_dense_runtime_materialization.value_or(fork_safe::max_concurrency() > 1);
  auto discovered = try_discover_dense_binary_intersection_product(
      components, classes.class_bytes, rows, /*record_trace=*/!(allow_lazy_runtime && defer),
      /*defer_transitions=*/defer && !allow_lazy_runtime, /*defer_metadata=*/defer, profiling, settings,
      dense_max_states, stop);
  if (!discovered) return back();

  DeferredDenseBinaryIntersectionProduct& product = discovered->first;
  product.dfa.ensure_group_capacity(1);
  // The first operand's byte set, as the general road gives the visible group.
  product.dfa.set_group_u8set(0, expr_u8set(plan.exprs[0]));
  return DeferredCompileResult{DeferredDfa(DeferredDfa::DenseIntersection{std::move(product)}),
                               std::move(discovered->second)};
}

}  // namespace quenlor::lexer
