// Questions the object lowering asks about schemas and object variants: the
// keys that may come next in a fixed-order variant, whether it may close,
// whether two schemas are the same up to their locations, the value a
// property is fixed to, the states of the merged automaton of closed
// variants, and when several variants can share one key transition.
//
// A variant lists its items in schema order. The keys that may come next at
// an item are those up to and including the next required one: an optional
// key may be skipped, a required one may not.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_schema/load/ast.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::json_schema {

// One item of a closed variant: the key, its value schema, the value's
// identity text when it has one (`exact_property_value_identity`), the
// lowered value and whether the key is required.
struct AnyOfFixedObjectItem {
  std::string key;
  Schema value;
  std::optional<std::string> value_identity;
  grammar::GrammarExpr expr;
  bool required = false;
};

struct AnyOfFixedObjectVariant {
  std::vector<AnyOfFixedObjectItem> items;
  // The keys from item `i` up to and including the first required one (all
  // remaining keys when none is); `i` past the end is an invariant failure.
  std::vector<std::string> legal_next_keys(std::size_t i) const;
};

// One declared item of an open variant: as a closed item, key and required
// flag first.
struct AnyOfObjectItem {
  std::string key;
  bool required = false;
  Schema value;
  std::optional<std::string> value_identity;
  grammar::GrammarExpr expr;
};

// An open variant: declared items, one pair (key-colon, value) per pattern
// property with its pattern, the value of undeclared keys when they are
// allowed, and the declared names.
struct AnyOfObjectVariant {
  std::vector<AnyOfObjectItem> items;
  std::vector<grammar::GrammarExpr> pattern_pairs;
  std::vector<std::string> patterns;
  std::optional<grammar::GrammarExpr> additional_value;
  std::set<std::string> known_names;
  std::vector<std::string> legal_next_keys(std::size_t i) const;
  // No required item at or after `i`.
  bool close_allowed(std::size_t i) const;
};

// A position in one closed variant: the variant and its next item.
struct AnyOfFixedObjectCursor {
  std::uint16_t variant = 0;
  std::uint16_t next = 0;
  auto operator<=>(const AnyOfFixedObjectCursor&) const = default;
};

// A state of the merged closed-variant automaton: the cursors of the
// variants still possible, and whether a key was written (the next key then
// takes the ", " prefix).
struct AnyOfFixedObjectMergedState {
  std::vector<AnyOfFixedObjectCursor> cursors;
  bool wrote_key = false;
  auto operator<=>(const AnyOfFixedObjectMergedState&) const = default;
};

// Equal kinds and keywords, locations ignored: property and pattern lists in
// order, the required set (not its listing order), numbers as doubles.
bool schemas_structurally_equal(const Schema& a, const Schema& b);

// The pattern schema that applies to a property's value: a pattern schema
// of bare number keywords takes the property's single number or integer
// type; any other is copied.
Schema pattern_schema_for_property(const Schema& property, const Schema& pattern);

// The only string of a one-value string enum.
std::optional<std::string> singleton_string_enum_value(const Schema& schema);
// The same for a schema that says nothing else: an explicit all-string type
// list, no other keyword, a string part (if any) without constraints.
std::optional<std::string> plain_singleton_string_enum_value(const Schema& schema);
// "ref:{target}" for a reference; "string:{JSON text}" for a one-string enum
// that says nothing else (type absent or all string); none otherwise.
std::optional<std::string> exact_property_value_identity(const Schema& schema);

// The automaton state of `state`, added (and queued for expansion) when new.
grammar::fa::StateId merged_closed_any_of_state_id(grammar::ExprNfaBuilder& builder,
                                                   std::map<AnyOfFixedObjectMergedState, grammar::fa::StateId>& ids,
                                                   std::deque<AnyOfFixedObjectMergedState>& queue,
                                                   const AnyOfFixedObjectMergedState& state);

// The value all cursors' variants give `key` next, with the cursors moved
// past it; none for fewer than two cursors, when some variant would skip a
// required key or lacks the key, or when the values differ.
std::optional<std::pair<grammar::GrammarExpr, std::vector<AnyOfFixedObjectCursor>>>
shared_closed_any_of_key_transition(const std::vector<AnyOfFixedObjectVariant>& variants,
                                    const std::vector<AnyOfFixedObjectCursor>& cursors, std::string_view key);

// Some schema of the list (or, inward, of an allOf of one) has a type list
// of objects only (an empty list counts).
bool all_of_has_explicit_object_only_type(const std::vector<Schema>& schemas);

// One variant, or some key of the first variant that every other variant
// has with the same value.
bool closed_any_of_variants_have_shareable_property(const std::vector<AnyOfFixedObjectVariant>& variants);

// Whether `expr` refers to `name` through groups, repeats, sequences and
// choices.
bool expr_contains_ref(const grammar::GrammarExpr& expr, std::string_view name);

}  // namespace quenlor::json_schema
