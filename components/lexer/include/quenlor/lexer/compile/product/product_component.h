// Product component compilation: the operand expressions of one product
// become ProductComponents, equal operands once.
//
// An operand that embeds a single-group DFA without epsilon edges reuses that
// DFA; every other operand is materialized into a single-group DFA, built
// straight from its shape when a direct builder recognises it (literal, class,
// fixed sequence, finite literal set, literal choice, optional alternative,
// embedded DFA, bounded repeat over a repeat base) and through a compile plan
// of its own otherwise. Group 0 of a
// materialized DFA accepts the operand and carries its byte set. Results are fresh values owned by the caller; the
// DFAs inside components are shared and read only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

struct ProductComponentCompileProfile {
  std::uint64_t first_group_index = 0;  // operand position of its first occurrence
  std::uint64_t uses = 0;               // operands mapped to it
  double compile_ms = 0;                // 0 when untimed
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
};

struct CompiledProductComponents {
  // One per operand; equal operands hold the same shared component.
  std::vector<ProductComponent> components;
  // Present when profiling was asked for: one per unique component.
  std::optional<std::vector<ProductComponentCompileProfile>> profiles;
  std::uint64_t cache_hits = 0;  // operands minus unique components
  std::vector<std::uint64_t> unique_index_by_operand;
  // The allow_lazy_zero_min_repeat_suffix they were compiled with: a
  // component differs with it, so a handover checks it.
  bool lazy_zero_min_repeat_suffix = false;
};

// The product components of one compile, shared by all its products: the
// partitions of a partitioned tokenizer often hold the same costly operand (a
// long bounded string, a large literal choice), and each would build it.
// An entry is keyed by the operand's content and the zero-min repeat flag, so
// what it holds is what compile_product_component_with_options (with virtual
// fixed sequences allowed) would build; a compile uses one Settings value for
// every request, so settings are not part of the key. The first request
// builds the component, a concurrent one for the same key joins that work
// instead of holding a pool thread, and a build that throws leaves the entry
// empty, so the next request builds again and raises the same error. Made and
// owned by one compile. What it keeps alive is bounded: a component of more
// than kMaxKeptTransitions byte transitions stays only while requests for it
// are in flight (those share it), kept components hold at most
// kMaxKeptTotalTransitions in all, and a later request past either bound
// builds its own (equal) component. A fixed sequence is always built on the
// spot.
class ProductComponentCache {
 public:
  static constexpr std::uint64_t kMaxKeptTransitions = 65'536;
  static constexpr std::uint64_t kMaxKeptTotalTransitions = 1'048'576;

  ProductComponentCache();
  ~ProductComponentCache();
  ProductComponentCache(const ProductComponentCache&) = delete;
  ProductComponentCache& operator=(const ProductComponentCache&) = delete;

  // `operand` as compile_product_component_with_options(operand,
  // allow_lazy_zero_min_repeat_suffix, true, repeat_base_cache, settings)
  // builds it; the repeat base cache only saves work. Safe from many threads.
  ProductComponent component(const Expr& operand, bool allow_lazy_zero_min_repeat_suffix,
                             const RepeatBaseCache* repeat_base_cache, const Settings& settings);
  // Requests answered by another request's build, finished or joined
  // (profile lines and tests).
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
  struct Cell;
  std::mutex mutex_;
  absl::flat_hash_map<std::pair<Expr, bool>, std::unique_ptr<Cell>> cells_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> kept_transitions_{0};
};

// Deduplicates the operands (after looking through Shared) and compiles each
// unique one, on the compile pool unless `local_small_product` holds and at
// most 32 operands are unique. With `shared_components` a unique operand is
// taken from that compile-wide cache; the result is the same.
CompiledProductComponents compile_product_components_profiled(std::span<const Expr> operands, bool profile,
                                                              bool allow_lazy_zero_min_repeat_suffix,
                                                              bool local_small_product);
CompiledProductComponents compile_product_components_profiled(std::span<const Expr> operands, bool profile,
                                                              bool allow_lazy_zero_min_repeat_suffix,
                                                              bool local_small_product, const Settings& settings,
                                                              ProductComponentCache* shared_components = nullptr);

// First applicable of: an embedded single-group, epsilon-free DFA reused;
// Shared compiled as its target; a materialized DFA.
ProductComponent compile_product_component_with_options(const Expr& expr, bool allow_lazy_zero_min_repeat_suffix,
                                                        bool allow_virtual_fixed_sequence,
                                                        const RepeatBaseCache* repeat_base_cache = nullptr);
ProductComponent compile_product_component_with_options(const Expr& expr, bool allow_lazy_zero_min_repeat_suffix,
                                                        bool allow_virtual_fixed_sequence,
                                                        const RepeatBaseCache* repeat_base_cache,
                                                        const Settings& settings);

// A DFA whose group 0 accepts `expr` and has its byte set (a copied embedded
// DFA keeps its own further groups): the direct builder, else a compile plan.
DFA compile_product_component_materialized_dfa_with_options_and_cache(
    const Expr& expr, bool zero_min_repeat_option, const RepeatBaseCache* repeat_base_cache = nullptr);
DFA compile_product_component_materialized_dfa_with_options_and_cache(
    const Expr& expr, bool zero_min_repeat_option, const RepeatBaseCache* repeat_base_cache, const Settings& settings);

// The direct shapes only: (DFA, recompute_futures), or none when no shape
// applies. Futures are final unless the flag is set.
std::optional<std::pair<DFA, bool>> compile_product_component_dfa_direct_with_options_and_cache(
    const Expr& expr, bool zero_min_repeat_option, const RepeatBaseCache* repeat_base_cache = nullptr);
std::optional<std::pair<DFA, bool>> compile_product_component_dfa_direct_with_options_and_cache(
    const Expr& expr, bool zero_min_repeat_option, const RepeatBaseCache* repeat_base_cache, const Settings& settings);

// The operand of a lazy intersection other than its zero-min repeat, as a
// component with a finite language: none when it holds a large bounded
// repeat, is a fixed sequence, is a virtual repeat too big to unroll
// ((max + 1) * body states over 100,000 or max * body transitions over
// 1,000,000; an unrolled one becomes a DFA), or accepts an infinite language.
std::optional<ProductComponent> compile_lazy_intersection_materialized_other_component(
    const Expr& expr, bool allow_lazy_zero_min_repeat_suffix, const Settings& settings);

// Whether the component accepts finitely many strings: fixed sequences do,
// virtual repeats are taken not to, a DFA when its live part reachable from
// the start has no cycle (a DFA accepting nothing counts as finite).
bool product_component_has_finite_language(const ProductComponent& component);

// Appends one byte set per position of a fixed-length expression (U8Seq,
// U8Class, Epsilon, Seq of such, through Shared); false for any other shape,
// with `out` possibly holding a partial result.
bool collect_fixed_sequence_byte_sets(const Expr& expr, std::vector<base::U8Set>& out);

}  // namespace quenlor::lexer
