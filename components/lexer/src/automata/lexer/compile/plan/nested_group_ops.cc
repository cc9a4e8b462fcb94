// Nested group operations: the top-level split of a terminal expression and
// the replacement of every other intersection or exclusion by a DFA leaf.
//
// A group op below the top is compiled through a one-expression compile plan
// of its own, whose own nested group ops come back here, so the recursion
// follows the expression's nesting (bounded by its producers). Results are
// memoized per plan build by structural equality; group ops listed in a
// compile-wide shared cache are taken from its cells, which are filled at
// most once (by prewarming, or lazily when the cache allows it).
#include <algorithm>
#include <chrono>
#include <optional>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/product/dense_product.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

void note_compile_time(NestedGroupOpCache& cache, Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  cache.compiled_ms += ms;
  cache.max_compile_ms = std::max(cache.max_compile_ms, ms);
}

std::shared_ptr<const DFA> compile_group_op(const Expr& group_op, NestedGroupOpCache& cache) {
  const Expr single[] = {group_op};
  std::optional<Settings> read;
  const Settings& settings = cache.settings != nullptr ? *cache.settings : read.emplace(Settings::read());
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels_and_cache(single, std::nullopt, cache, settings);
  return std::make_shared<const DFA>(compile_with_plan_internal_options(std::move(plan), false, false, settings).dfa);
}

// The DFA of an operand whose group ops are materialized with `cache`.
std::shared_ptr<const DFA> materialized_operand_dfa(const Expr& operand, NestedGroupOpCache& cache) {
  Expr materialized = materialize_nested_group_ops(operand, cache);
  if (const auto* leaf = materialized.as<Expr::Dfa>()) return leaf->dfa;
  std::optional<Settings> read;
  const Settings& settings = cache.settings != nullptr ? *cache.settings : read.emplace(Settings::read());
  return std::make_shared<const DFA>(compile_single_expr_dfa(materialized, settings));
}

bool is_compound(const Expr& expr) {
  return !expr.as<Expr::U8Seq>() && !expr.as<Expr::U8Class>() && !expr.as<Expr::Dfa>() && !expr.as<Expr::Epsilon>();
}

// An exclusion of a compound operand skips the general product: the dense
// exclusion product of the two materialized operands, or none when that
// product declines.
std::shared_ptr<const DFA> try_dense_exclusion(const Expr& group_op, NestedGroupOpCache& cache) {
  const auto* excl = group_op.as<Expr::Exclude>();
  if (!excl || !is_compound(*excl->exclude)) return nullptr;
  const std::shared_ptr<const DFA> left = materialized_operand_dfa(*excl->expr, cache);
  const std::shared_ptr<const DFA> right = materialized_operand_dfa(*excl->exclude, cache);
  std::optional<AutomatonSettings> read;
  const AutomatonSettings& automata =
      cache.settings != nullptr ? cache.settings->automata : read.emplace(AutomatonSettings::read());
  std::optional<DFA> dfa = build_dense_binary_exclusion_dfa(*left, *right, expr_u8set(group_op), automata);
  if (!dfa) return nullptr;
  return std::make_shared<const DFA>(std::move(*dfa));
}

Expr materialize_group_op(Expr group_op, NestedGroupOpCache& cache) {
  if (!cache.dfas.empty()) {
    if (auto it = cache.dfas.find(group_op); it != cache.dfas.end()) {
      ++cache.cache_hits;
      return Expr::dfa(it->second);
    }
  }
  const Clock::time_point start = Clock::now();
  if (cache.shared) {
    if (auto cell = cache.shared->cell_if_duplicated(group_op)) {
      const bool was_filled = cell->is_filled();
      const std::shared_ptr<const DFA>& dfa = cell->get_or_init([&] {
        QUENLOR_INVARIANT(cache.allow_lazy_shared_init,
                          "shared nested group-op cache must be prewarmed before parallel compilation");
        NestedGroupOpCache filler;
        filler.shared = cache.shared;
        filler.allow_lazy_shared_init = true;
        return compile_group_op(group_op, filler);
      });
      if (was_filled) {
        ++cache.cache_hits;
      } else {
        ++cache.cache_misses;
        note_compile_time(cache, start);
      }
      cache.dfas.emplace(group_op, dfa);
      return Expr::dfa(dfa);
    }
  }
  ++cache.cache_misses;
  std::shared_ptr<const DFA> dfa = try_dense_exclusion(group_op, cache);
  if (!dfa) dfa = compile_group_op(group_op, cache);
  note_compile_time(cache, start);
  cache.dfas.emplace(std::move(group_op), dfa);
  return Expr::dfa(std::move(dfa));
}

void split_into(const Expr& expr, SplitGroupOps& out) {
  if (const auto* inter = expr.as<Expr::Intersect>()) {
    split_into(*inter->expr, out);
    out.intersected.push_back(*inter->intersect);
  } else if (const auto* excl = expr.as<Expr::Exclude>()) {
    split_into(*excl->expr, out);
    out.excluded.push_back(*excl->exclude);
  } else if (const auto* shared = expr.as<Expr::Shared>();
             shared && (shared->expr->as<Expr::Intersect>() || shared->expr->as<Expr::Exclude>())) {
    split_into(*shared->expr, out);
  } else {
    out.base = expr;
  }
}

}  // namespace

SplitGroupOps split_top_level_group_ops(const Expr& expr) {
  SplitGroupOps out;
  split_into(expr, out);
  return out;
}

namespace {

// The rebuild below a group op's ancestors. A subtree without a group op
// comes back equal to itself, so a shared target without one is kept as it
// is rather than copied, rebuilt and compared.
Expr materialize_below(Expr expr, NestedGroupOpCache& cache) {
  if (expr.as<Expr::Intersect>() || expr.as<Expr::Exclude>()) return materialize_group_op(std::move(expr), cache);
  // The expression is owned, so its children are handed down, not copied:
  // copying would copy every subtree once per level above it.
  if (auto* seq = expr.as_mut<Expr::Seq>()) {
    std::vector<Expr> items;
    items.reserve(seq->items.size());
    for (Expr& item : seq->items) items.push_back(materialize_below(std::move(item), cache));
    return Expr::seq(std::move(items));
  }
  if (auto* choice = expr.as_mut<Expr::Choice>()) {
    std::vector<Expr> items;
    items.reserve(choice->items.size());
    for (Expr& item : choice->items) items.push_back(materialize_below(std::move(item), cache));
    return Expr::choice(std::move(items));
  }
  if (auto* repeat = expr.as_mut<Expr::Repeat>()) {
    return Expr::repeat(materialize_below(std::move(repeat->expr).take(), cache), repeat->min, repeat->max);
  }
  if (const auto* shared = expr.as<Expr::Shared>()) {
    if (!expr_contains_group_op(*shared->expr)) return expr;
    Expr inner = materialize_below(*shared->expr, cache);
    if (inner == *shared->expr) return expr;
    return inner;
  }
  return expr;
}

}  // namespace

Expr materialize_nested_group_ops(Expr expr, NestedGroupOpCache& cache) {
  if (!expr_contains_group_op(expr)) return expr;
  return materialize_below(std::move(expr), cache);
}

std::shared_ptr<SharedDuplicateNestedGroupOpCache::Cell> SharedDuplicateNestedGroupOpCache::cell_if_duplicated(
    const Expr& expr) {
  if (!duplicated_.contains(expr)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = cells_.try_emplace(expr, nullptr);
  if (inserted) it->second = std::make_shared<Cell>();
  return it->second;
}

bool SharedDuplicateNestedGroupOpCache::is_complete() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cells_.size() != duplicated_.size()) return false;
  return std::all_of(cells_.begin(), cells_.end(), [](const auto& entry) { return entry.second->is_filled(); });
}

std::vector<Expr> SharedDuplicateNestedGroupOpCache::duplicated_in_order() const {
  std::vector<std::pair<std::uint64_t, const Expr*>> keyed;
  for (const Expr& e : duplicated_) keyed.emplace_back(e.stable_hash(), &e);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->debug_string() < b.second->debug_string();
  });
  std::vector<Expr> out;
  for (const auto& entry : keyed) out.push_back(*entry.second);
  return out;
}

}  // namespace quenlor::lexer
