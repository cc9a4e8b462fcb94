// Recognisers of the terminals a virtual runtime serves: unit repeats (a
// byte class counted up to 2^31-1 times), repeats whose maximum is 4096 or
// more and intersections holding one. Pure walks; refusals are plain none or
// false.
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"

namespace quenlor::lexer {

std::optional<UnitRepeatDescriptor> virtual_unit_repeat_descriptor(const Expr& expr) {
  const auto* repeat = strip_shared(expr).as<Expr::Repeat>();
  if (repeat == nullptr || !repeat->max) return std::nullopt;
  const std::uint64_t max = *repeat->max;
  if (max > 2147483647u || max == 0 || repeat->min > max) return std::nullopt;
  std::optional<base::U8Set> body = exact_unit_byte_language(*repeat->expr);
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

std::optional<VirtualBoundedRepeatSpec> virtual_bounded_repeat_spec_with_minimum(const Expr& expr,
                                                                                std::uint64_t minimum_max,
                                                                                const AutomatonSettings& settings) {
  const auto* repeat = strip_shared(expr).as<Expr::Repeat>();
  if (repeat == nullptr || !repeat->max) return std::nullopt;
  const std::uint64_t max = *repeat->max;
  if (max < minimum_max || max < repeat->min) return std::nullopt;
  if (max > 0xFFFFFFFFu || repeat->min > 0xFFFFFFFFu) return std::nullopt;
  if (expression_contains_large_bounded_repeat(*repeat->expr)) return std::nullopt;
  std::shared_ptr<const DFA> base =
      cached_direct_bounded_repeat_base_dfa_unconditionally(*repeat->expr, nullptr, settings);
  if (base == nullptr) return std::nullopt;
  // A base whose start is re-entered (a*b) would make body state 0 stand for
  // both "between words" and "inside a word"; the runtimes need the former.
  DFA unentered = repeat_base_with_unentered_start(*base);
  if (unentered.num_states() != base->num_states()) base = std::make_shared<const DFA>(std::move(unentered));
  return VirtualBoundedRepeatSpec{std::move(base), static_cast<std::uint32_t>(repeat->min),
                                  static_cast<std::uint32_t>(max)};
}

std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_large_bounded_repeat_descriptor(const Expr& expr) {
  std::optional<VirtualBoundedRepeatSpec> spec =
      virtual_bounded_repeat_spec_with_minimum(expr, kVirtualRepeatMaxThreshold, AutomatonSettings::read());
  if (!spec) return std::nullopt;
  const base::U8Set bytes = expr_u8set(expr);
  if (bytes.is_empty()) return std::nullopt;
  return VirtualBinaryRepeatIntersectionDescriptor{*spec, *spec, bytes};
}

std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_binary_bounded_repeat_intersection_descriptor(
    const Expr& expr) {
  const auto* node = strip_shared(expr).as<Expr::Intersect>();
  if (node == nullptr) return std::nullopt;
  const auto is_large = [](const Expr& side) {
    const auto* repeat = strip_shared(side).as<Expr::Repeat>();
    return repeat != nullptr && repeat->max && *repeat->max >= kVirtualRepeatMaxThreshold;
  };
  if (!is_large(*node->expr) && !is_large(*node->intersect)) return std::nullopt;
  const AutomatonSettings settings = AutomatonSettings::read();
  std::optional<VirtualBoundedRepeatSpec> left = virtual_bounded_repeat_spec_with_minimum(*node->expr, 0, settings);
  if (!left || left->min != 0) return std::nullopt;
  std::optional<VirtualBoundedRepeatSpec> right =
      virtual_bounded_repeat_spec_with_minimum(*node->intersect, 0, settings);
  if (!right || right->min != 0) return std::nullopt;
  const base::U8Set bytes = expr_u8set(*node->expr).intersection(expr_u8set(*node->intersect));
  if (bytes.is_empty()) return std::nullopt;
  return VirtualBinaryRepeatIntersectionDescriptor{std::move(*left), std::move(*right), bytes};
}

std::optional<Tokenizer> build_virtual_unit_repeat_tokenizer(std::span<const Expr> exprs) {
  if (exprs.size() != 1) return std::nullopt;
  std::optional<UnitRepeatDescriptor> unit = virtual_unit_repeat_descriptor(exprs[0]);
  if (!unit) return std::nullopt;
  Tokenizer tokenizer = Tokenizer::from_parts(DFA(1), 1, std::make_shared<const std::vector<Expr>>(exprs.begin(), exprs.end()));
  if (!tokenizer.install_virtual_unit_repeat(unit->body, unit->min, unit->max)) return std::nullopt;
  return tokenizer;
}

}  // namespace quenlor::lexer
