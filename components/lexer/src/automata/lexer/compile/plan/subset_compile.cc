// Compiling a subset of a grammar's terminals (one lexer partition) into one
// grouped DFA, and peeling the deterministic prefix off an expression.
//
// The subset's local group j is its j-th terminal. Nested group ops shared
// across partitions come from the compile-wide cache, which the caller has
// prewarmed, so the partitions compiling in parallel only read it.
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/partition/partitioned.h"

namespace quenlor::lexer {

DFA compile_terminal_ids_with_shared_duplicate_cache(std::span<const Expr> exprs,
                                                     std::optional<std::span<const std::string>> labels,
                                                     std::span<const std::uint64_t> terminal_ids,
                                                     const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared) {
  return compile_terminal_ids_with_shared_duplicate_cache(exprs, labels, terminal_ids, shared, Settings::read());
}

DFA compile_terminal_ids_with_shared_duplicate_cache(std::span<const Expr> exprs,
                                                     std::optional<std::span<const std::string>> labels,
                                                     std::span<const std::uint64_t> terminal_ids,
                                                     const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared,
                                                     const Settings& settings, const ProductStateFloor* floor,
                                                     const std::atomic<bool>* stop,
                                                     ProductComponentCache* shared_components) {
  NestedGroupOpCache cache;
  cache.shared = shared;
  ExclusionCompilePlan plan = build_exclusion_compile_plan_of_terminals(exprs, labels, terminal_ids, cache, settings);
  plan.shared_components = shared_components;
  return compile_with_plan_internal_options(std::move(plan), false, false, settings, nullptr, floor, stop).dfa;
}

namespace deterministic_prefix {

Expr collect(const Expr& wrapped, std::vector<DeterministicPrefixAtom>& atoms) {
  const Expr* expr = &wrapped;
  while (const auto* shared = expr->as<Expr::Shared>()) expr = shared->expr.get();
  if (const auto* seq = expr->as<Expr::U8Seq>()) {
    for (std::uint8_t b : seq->bytes) atoms.push_back({b});
    return Expr::epsilon();
  }
  if (const auto* cls = expr->as<Expr::U8Class>()) {
    atoms.push_back({cls->set});
    return Expr::epsilon();
  }
  if (const auto* seq = expr->as<Expr::Seq>()) {
    for (std::size_t i = 0; i < seq->items.size(); ++i) {
      Expr rest = collect(seq->items[i], atoms);
      if (rest.as<Expr::Epsilon>()) continue;
      if (i + 1 == seq->items.size()) return rest;
      std::vector<Expr> items{std::move(rest)};
      items.insert(items.end(), seq->items.begin() + static_cast<std::ptrdiff_t>(i) + 1, seq->items.end());
      return Expr::seq(std::move(items));
    }
    return Expr::epsilon();
  }
  return *expr;
}

}  // namespace deterministic_prefix
}  // namespace quenlor::lexer
