// Recognisers of the terminals a virtual runtime would serve: unit repeats
// (a byte class counted up to 2^31-1 times) and repeats whose maximum is
// 4096 or more. Pure walks; refusals are plain none or false.
#include "quenlor/lexer/virtual_descriptors.h"

#include "quenlor/lexer/bounded_repeat.h"
#include "quenlor/lexer/expr_queries.h"

namespace quenlor::lexer {

std::optional<UnitRepeatDescriptor> virtual_unit_repeat_descriptor(const Expr& expr) {
  const auto* repeat = strip_shared(expr).as<Expr::Repeat>();
  if (repeat == nullptr || !repeat->max) return std::nullopt;
  const std::uint64_t max = *repeat->max;
  if (max > 2147483647u || max == 0 || repeat->min > max) return std::nullopt;
  std::optional<U8Set> body = exact_unit_byte_language(*repeat->expr);
  if (!body || body->is_empty()) return std::nullopt;
  return UnitRepeatDescriptor{*body, repeat->min, max};
}

bool expression_contains_large_bounded_repeat(const Expr& expr) {
  const Expr& node = strip_shared(expr);
  if (const auto* e = node.as<Expr::Repeat>()) {
    return (e->max && *e->max >= kVirtualRepeatMaxThreshold) || expression_contains_large_bounded_repeat(*e->expr);
  }
  auto any = [](std::span<const Expr> items) {
    for (const Expr& item : items) {
      if (expression_contains_large_bounded_repeat(item)) return true;
    }
    return false;
  };
  if (const auto* e = node.as<Expr::Intersect>()) {
    return expression_contains_large_bounded_repeat(*e->expr) ||
           expression_contains_large_bounded_repeat(*e->intersect);
  }
  if (const auto* e = node.as<Expr::Exclude>()) {
    return expression_contains_large_bounded_repeat(*e->expr) ||
           expression_contains_large_bounded_repeat(*e->exclude);
  }
  if (const auto* e = node.as<Expr::Seq>()) return any(e->items);
  if (const auto* e = node.as<Expr::Choice>()) return any(e->items);
  return false;
}

}  // namespace quenlor::lexer
