// Arrays: what the string-item lowerings hand the array lowering, and the
// counting rule of positional items. The lowering itself is a set of
// `Lowerer` methods (lower.h), defined in array.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "json_schema/lower/lower.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::json_schema {

// An `items` schema of strings written as one terminal-level element
// expression. `kind` 0 is a cheap element whose array collapses while its
// length stays within the repeat chunk; `kind` 1 weighs `complexity` per
// element against the pattern complexity limit. `fallback` asks for the
// element sequence even so.
struct ArrayStringItem {
  GrammarExpr element;
  std::uint8_t kind = 0;
  std::uint64_t complexity = 0;
  bool fallback = false;
};

// An `items` schema of bounded strings written inline, with the class its
// terminals are recorded under.
struct InlineArrayStringItem {
  GrammarExpr element;
  JsonTerminalPartitionClass terminal_class = JsonTerminalPartitionClass::Other;
};

// The trailing item of the tail alternative of a positional array: the tail
// element with its count range, or nothing when the maximum allows none.
std::vector<grammar::SeparatedItem> tuple_tail_items(GrammarExpr tail, std::uint64_t tail_min, bool hi_present,
                                                     std::uint64_t tail_max);

// The variable bounding how many prefix-item expressions the alternatives of
// one positional array may hold (they grow with the square of the prefix
// length), and its default.
inline constexpr char kMaxTupleAlternativeItemsVariable[] = "QUENLOR_JSON_SCHEMA_MAX_TUPLE_ALTERNATIVE_ITEMS";
inline constexpr std::uint64_t kDefaultMaxTupleAlternativeItems = 1000000;

}  // namespace quenlor::json_schema
