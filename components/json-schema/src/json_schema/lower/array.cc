// Arrays in the fixed layout: "[", the elements joined by ", ", "]".
//
// An array is an element sequence in the grammar: one separated sequence
// over the `items` schema with the count bounds as its quantifier, or, with
// prefix items, a choice of separated sequences, one per admissible length
// that the prefix alone can make and one for the prefix followed by a tail of
// `items`. Impossible bounds give expressions that match nothing, never
// errors.
//
// Arrays of strings may instead collapse into lexer terminals: the whole
// array as one terminal while it is short or cheap enough, otherwise one
// terminal for "[" with the first element and one per further element
// (the contextual form), so that the lexer never repeats an element inside
// one terminal. Every terminal built here is recorded under the class the
// caller chose; `terminal_class` is back to its value on every return.
#include "json_schema/lower/array.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "json_schema/entry/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::Quantifier;
using grammar::SeparatedItem;


std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

G bracketed(G body) { return seq({lit("["), std::move(body), lit("]")}); }

// The sum of the lengths of the prefix-only alternatives k = first..last
// (with a tail: plus n + 1), guarded against the quadratic growth of long
// prefixes.
void check_tuple_alternative_size(std::uint64_t first, std::uint64_t last, bool tail, std::uint64_t n,
                                  std::uint64_t limit) {
  unsigned __int128 total = 0;
  if (first <= last) {
    const unsigned __int128 count = last - first + 1;
    total = count * (static_cast<unsigned __int128>(first) + last) / 2;
  }
  if (tail) total += static_cast<unsigned __int128>(n) + 1;
  if (total > limit) {
    const std::string shown = total > std::numeric_limits<std::uint64_t>::max()
                                  ? "more than " + std::to_string(std::numeric_limits<std::uint64_t>::max())
                                  : std::to_string(static_cast<std::uint64_t>(total));
    fail_compilation_resource_limit("the alternatives of an array of " + std::to_string(n) + " prefix items would hold " +
                                    shown + " item expressions, more than " + std::to_string(limit) + " (raise " +
                                    kMaxTupleAlternativeItemsVariable + " to allow more)",
                                    {kMaxTupleAlternativeItemsVariable});
  }
}

}  // namespace

std::vector<SeparatedItem> tuple_tail_items(G tail, std::uint64_t tail_min, bool hi_present, std::uint64_t tail_max) {
  if (hi_present && tail_max == 0) return {};
  std::vector<SeparatedItem> items;
  items.push_back({std::move(tail), Quantifier::range(tail_min, hi_present ? std::optional(tail_max) : std::nullopt)});
  return items;
}

LowerResult<G> Lowerer::lower_array(const ArraySchema& a) {
  if (a.max_items && *a.max_items < a.min_items) return G::choice({});
  if (a.prefix_items.empty()) {
    if (auto collapsed = lower_string_item_array(a)) return std::move(*collapsed);
    return array_body(a);
  }
  return fixed_array_items(a);
}

// The terminal routes for string items; nothing when the array takes its
// element sequence.
std::optional<LowerResult<G>> Lowerer::lower_string_item_array(const ArraySchema& a) {
  const std::uint64_t lo = a.min_items;
  const std::optional<std::uint64_t> hi = a.max_items;
  {
    const TerminalClassScope pattern(terminal_class, JsonTerminalPartitionClass::Pattern);
    auto item = lower_isolated_array_string_item_expr(*a.items);
    if (!item) return LowerResult<G>(Unexpected(std::move(item).error()));
    if (*item && !(*item)->fallback) {
      if (auto collapsed = collapse_string_item_array(std::move(**item), lo, hi)) return LowerResult<G>(*collapsed);
    }
  }
  const std::uint64_t chunk = std::max<std::uint64_t>(config_.repeat_chunk, 2);
  const bool bounded_inline = hi && *hi > 1 && !config_.runtime_lazy_bounded_terminals && *hi <= chunk;
  const bool unbounded_inline = !hi && lo == 0;
  if (!bounded_inline && !unbounded_inline) return std::nullopt;
  auto item = lower_inline_bounded_array_string_item_expr(*a.items);
  if (!item) return LowerResult<G>(Unexpected(std::move(item).error()));
  if (!*item) return std::nullopt;
  const TerminalClassScope scope(terminal_class, (*item)->terminal_class);
  if (hi) return LowerResult<G>(bounded_homogeneous_array_terminal(std::move((*item)->element), lo, *hi));
  return LowerResult<G>(unbounded_homogeneous_array_terminal(std::move((*item)->element), 0));
}

std::optional<G> Lowerer::collapse_string_item_array(ArrayStringItem item, std::uint64_t lo,
                                                     std::optional<std::uint64_t> hi) {
  const TerminalClassScope pattern(terminal_class, JsonTerminalPartitionClass::Pattern);
  const std::uint64_t limit = config_.pattern_max_length_complexity_limit;
  bool whole;  // one terminal for the whole array
  if (item.kind == 1) {
    whole = saturating_mul(item.complexity, hi && *hi > 1 ? *hi : 1) <= limit;
  } else {
    whole = !hi || *hi <= std::max<std::uint64_t>(config_.repeat_chunk, 2);
  }
  if (whole) {
    if (!hi) return unbounded_homogeneous_array_terminal(std::move(item.element), lo);
    if (*hi == 0) return seq({lit("["), lit("]")});
    return bounded_homogeneous_array_terminal(std::move(item.element), lo, *hi);
  }
  if (!config_.contextual_array_terminals || (item.kind == 1 && item.complexity > limit)) return std::nullopt;
  return contextualized_homogeneous_array_terminals(std::move(item.element), lo, hi.has_value(), hi.value_or(0));
}

G Lowerer::bounded_homogeneous_array_terminal(G element, std::uint64_t lo, std::uint64_t hi) {
  QUENLOR_INVARIANT(hi >= 1 && lo <= hi, "bounded array terminal needs 1 <= hi and lo <= hi");
  G rest = seq({item_separator_expr(), element});
  G body;
  if (lo >= 1) {
    body = seq({std::move(element), G::repeat(std::move(rest), Quantifier::range(lo - 1, hi - 1))});
  } else {
    body = G::repeat(seq({std::move(element), G::repeat(std::move(rest), Quantifier::range(0, hi - 1))}),
                     Quantifier::optional());
  }
  std::string name = fresh_rule_name("bounded_scalar_array");
  add_terminal_rule(name, bracketed(std::move(body)));
  return r(std::move(name));
}

G Lowerer::unbounded_homogeneous_array_terminal(G element, std::uint64_t lo) {
  G rest = seq({item_separator_expr(), element});
  std::vector<G> items{std::move(element)};
  // The required further elements as one counted repeat rather than lo - 1
  // copies: the same language, without a copy per element.
  if (lo >= 2) items.push_back(G::repeat(rest, Quantifier::range(lo - 1, lo - 1)));
  items.push_back(G::repeat(G::repeat(std::move(rest), Quantifier::one_or_more()), Quantifier::optional()));
  G body = seq(std::move(items));
  if (lo == 0) body = G::repeat(std::move(body), Quantifier::optional());
  std::string name = fresh_rule_name("unbounded_scalar_array");
  add_terminal_rule(name, bracketed(std::move(body)));
  return r(std::move(name));
}

G Lowerer::contextualized_homogeneous_array_terminals(G element, std::uint64_t lo, bool hi_present,
                                                      std::uint64_t hi) {
  if (hi_present && hi == 0) return lit("[]");
  QUENLOR_INVARIANT(!hi_present || lo <= hi, "contextual array terminals need lo <= hi");
  std::string first = fresh_rule_name("contextual_array_first_item");
  add_terminal_rule(first, seq({lit("["), element}));
  std::string next = fresh_rule_name("contextual_array_next_item");
  add_terminal_rule(next, seq({G::regex(std::string(",") + " "), std::move(element)}));
  const std::uint64_t t = lo >= 1 ? lo - 1 : 0;
  std::vector<G> items{r(std::move(first))};
  if (hi_present) {
    items.push_back(G::repeat(r(next), Quantifier::range(t, hi - 1)));
  } else {
    if (lo >= 2) items.push_back(G::repeat(r(next), Quantifier::range(t, t)));
    items.push_back(G::repeat(r(next), Quantifier::zero_or_more()));
  }
  items.push_back(lit("]"));
  G array = seq(std::move(items));
  if (lo >= 1) return array;
  return choice({lit("[]"), std::move(array)});
}

// Positional items: one alternative per length the prefix alone can make
// within the bounds, then the whole prefix followed by the tail.
LowerResult<G> Lowerer::fixed_array_items(const ArraySchema& a) {
  const std::uint64_t n = a.prefix_items.size();
  const std::uint64_t lo = a.min_items;
  const std::optional<std::uint64_t> hi = a.max_items;
  const bool tail = !a.items->kind.is_nothing() && (!hi || *hi > n);
  const std::uint64_t o = tail || !hi ? n : std::min(n, *hi);
  if (!tail && o < lo) return bracketed(G::choice({}));
  check_tuple_alternative_size(std::max<std::uint64_t>(lo, 1), o, tail, n, config_.max_tuple_alternative_items);

  auto prefix = [&](std::uint64_t k) -> LowerResult<std::vector<SeparatedItem>> {
    std::vector<SeparatedItem> items;
    items.reserve(k + 1);
    for (std::uint64_t i = 0; i < k; ++i) {
      auto e = lower_schema(a.prefix_items[i]);
      if (!e) return Unexpected(std::move(e).error());
      items.push_back({std::move(*e), std::nullopt});
    }
    return items;
  };

  std::vector<G> alternatives;
  for (std::uint64_t k = lo; k <= o; ++k) {
    if (k == 0) {
      alternatives.push_back(G::epsilon());
      continue;
    }
    auto items = prefix(k);
    if (!items) return Unexpected(std::move(items).error());
    alternatives.push_back(G::separated_sequence(std::move(*items), item_separator_expr(), false));
  }
  if (tail) {
    auto t = lower_schema(*a.items);
    if (!t) return t;
    auto items = prefix(n);
    if (!items) return Unexpected(std::move(items).error());
    const std::uint64_t tail_min = std::max<std::uint64_t>(1, lo > n ? lo - n : 0);
    for (SeparatedItem& item : tuple_tail_items(std::move(*t), tail_min, hi.has_value(), hi ? *hi - n : 0)) {
      items->push_back(std::move(item));
    }
    alternatives.push_back(G::separated_sequence(std::move(*items), item_separator_expr(), false));
  }
  G body = alternatives.empty() ? G::epsilon() : choice(std::move(alternatives));
  return bracketed(std::move(body));
}

// One element schema: a separated sequence with the count bounds. The lo
// required elements are one counted item rather than lo copies: the same
// language, of a size that does not grow with the bound.
LowerResult<G> Lowerer::array_body(const ArraySchema& a) {
  auto element = lower_schema(*a.items);
  if (!element) return element;
  const std::uint64_t lo = a.min_items;
  const std::optional<std::uint64_t> hi = a.max_items;
  G body;
  std::vector<SeparatedItem> items;
  if (!hi && lo == 0) {
    items.push_back({std::move(*element), Quantifier::zero_or_more()});
    body = G::separated_sequence(std::move(items), item_separator_expr(), true);
  } else if (!hi) {
    items.push_back({std::move(*element), Quantifier::range(lo, std::nullopt)});
    body = G::separated_sequence(std::move(items), item_separator_expr(), false);
  } else if (*hi == 0) {
    body = G::epsilon();
  } else {
    items.push_back({std::move(*element), Quantifier::range(lo, *hi)});
    body = G::separated_sequence(std::move(items), item_separator_expr(), lo == 0);
  }
  return bracketed(std::move(body));
}

}  // namespace quenlor::json_schema
