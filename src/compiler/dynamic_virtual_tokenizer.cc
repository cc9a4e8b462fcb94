// Classification of terminals for the virtual tokenizer roads.
//
// The scans run in terminal order on the calling thread, so every list is
// ascending. A bounded-code candidate needs a bounded-code residual runtime;
// the lexer provides none yet, so no expression qualifies and the probe
// answers "no virtual tokenizer" unless a giant is present. A giant is
// refused with the lexer's own resource-limit message, which is the same
// refusal every physical compile road gives for such a repeat.
#include "compiler/dynamic_virtual_tokenizer.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/bounded_repeat.h"
#include "quenlor/lexer/virtual_descriptors.h"

namespace quenlor::compiler {
namespace {

using lexer::Expr;

// Whether a bounded-code residual runtime could serve the expression.
bool expression_may_support_bounded_code_residual_runtime(const Expr&) { return false; }

// The first repeat maximum of 4096 or more in walk order, if any.
std::optional<std::uint64_t> first_large_repeat_max(const Expr& root) {
  std::vector<const Expr*> stack{&root};
  absl::flat_hash_set<const Expr*> shared_seen;
  while (!stack.empty()) {
    const Expr* expr = stack.back();
    stack.pop_back();
    if (const auto* shared = expr->as<Expr::Shared>()) {
      if (shared_seen.insert(shared->expr.get()).second) stack.push_back(shared->expr.get());
    } else if (const auto* node = expr->as<Expr::Repeat>()) {
      if (node->max && *node->max >= lexer::kVirtualRepeatMaxThreshold) return *node->max;
      stack.push_back(&*node->expr);
    } else if (const auto* node = expr->as<Expr::Intersect>()) {
      stack.push_back(&*node->intersect);
      stack.push_back(&*node->expr);
    } else if (const auto* node = expr->as<Expr::Exclude>()) {
      stack.push_back(&*node->exclude);
      stack.push_back(&*node->expr);
    } else if (const auto* node = expr->as<Expr::Seq>()) {
      for (auto it = node->items.rbegin(); it != node->items.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* node = expr->as<Expr::Choice>()) {
      for (auto it = node->items.rbegin(); it != node->items.rend(); ++it) stack.push_back(&*it);
    }
  }
  return std::nullopt;
}

}  // namespace

DynamicVirtualClassification classify_dynamic_virtual_terminals(std::span<const Expr> exprs,
                                                               bool preserve_coordinates) {
  DynamicVirtualClassification out;
  for (std::size_t id = 0; id < exprs.size(); ++id) {
    if (lexer::expression_contains_large_bounded_repeat(exprs[id])) out.giants.push_back(static_cast<std::uint32_t>(id));
  }
  out.probe_mode = out.giants.empty() && !preserve_coordinates;
  for (std::size_t id = 0; id < exprs.size(); ++id) {
    // With no runtime to build, the costly "can one really be built" test
    // of non-probe classifications would answer no as well.
    if (expression_may_support_bounded_code_residual_runtime(exprs[id])) {
      out.bounded.push_back(static_cast<std::uint32_t>(id));
    }
  }
  return out;
}

Result<std::optional<lexer::Tokenizer>> build_dynamic_virtual_tokenizer_from_exprs(
    const grammar::GrammarDef& /*grammar: names the terminals of the virtual roads' profile lines*/,
    std::span<const Expr> exprs, bool preserve_coordinates) {
  const DynamicVirtualClassification classes = classify_dynamic_virtual_terminals(exprs, preserve_coordinates);
  if (!classes.giants.empty()) {
    const std::uint32_t giant = classes.giants.front();
    const auto max = first_large_repeat_max(exprs[giant]);
    QUENLOR_INVARIANT(max.has_value(), "a giant terminal must hold a large bounded repeat");
    auto refused = catch_compilation_resource_limit([&] { lexer::check_repeat_max_supported(*max); });
    QUENLOR_INVARIANT(!refused.has_value(), "a large bounded repeat must be refused without a virtual runtime");
    return Unexpected(Error::compilation("resource limit exceeded: " + std::move(refused).error()));
  }
  QUENLOR_INVARIANT(classes.bounded.empty(), "bounded-code candidates need a virtual residual runtime");
  return std::optional<lexer::Tokenizer>();
}

}  // namespace quenlor::compiler
