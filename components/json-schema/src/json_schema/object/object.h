// Object lowering: an object schema's members in the fixed layout ("{",
// members joined by ", ", each the quoted key, ": " and the value, "}"),
// declared properties first in declared order, undeclared members after them.
//
// Each declared property becomes an `ObjectItem` (its member written first
// and written after another, the key-colon terminal fused with the start of
// the value where it can be). The body is an expression automaton over those
// pairs, determinized and minimized into one rule; large objects take chains
// of prefix rules or a key trie instead, so the automaton stays small.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_schema/lower/lower.h"
#include "quenlor/grammar/expr_nfa.h"

namespace quenlor::json_schema {

// An allOf of the two at the first one's location.
inline Schema all_of_pair(Schema a, Schema b) {
  std::string location = a.location;
  SchemaAssertions assertions;
  assertions.all_of.push_back(std::move(a));
  assertions.all_of.push_back(std::move(b));
  return Schema::assertions(std::move(location), std::move(assertions));
}

// One declared property after lowering. Each pair is a sequence whose first
// element is the key part (a key-colon terminal, maybe fused with the start
// of the value) and whose other elements are the value.
struct ObjectItem {
  std::string name;
  GrammarExpr first_pair;  // no separator in front
  GrammarExpr next_pair;   // ", " in front (fused into the key or JSON_ITEM_SEPARATOR)
  bool required = false;
  bool at_least_one_member = false;  // one of its group must be present
  bool exclusive_member = false;     // at most one of its group may be present
};

// The shape of a closed object: required flags per item, then per item the
// symbol ids of key, value, separator, key, value.
struct FixedObjectTemplateKey {
  std::vector<std::uint8_t> required;
  std::vector<std::uint32_t> ids;
  bool operator==(const FixedObjectTemplateKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const FixedObjectTemplateKey& key) {
    return H::combine(std::move(h), key.required, key.ids);
  }
};

// What one Lowerer keeps across objects: the automaton of every closed shape
// lowered so far.
struct ObjectLoweringState {
  absl::flat_hash_map<FixedObjectTemplateKey, grammar::ExprNFA> fixed_object_templates;
  std::uint64_t template_hits = 0;
  std::uint64_t template_misses = 0;
};

// The object lowering of one Lowerer, for one object node (`location` places
// errors of the key terminals).
class ObjectLowering {
 public:
  ObjectLowering(Lowerer& lowerer, const std::string& location);

  LowerResult<GrammarExpr> lower_object_internal(const ObjectSchema& object,
                                                 const std::optional<std::set<std::string>>& at_least_one_names,
                                                 const std::optional<std::pair<std::set<std::string>, bool>>& exclusive_group);

  // The object with a declared property for every required name it does not
  // declare (the matching pattern schemas, else what undeclared keys may
  // hold); none when every required name is declared.
  LowerResult<std::optional<ObjectSchema>> object_with_required_synthetic_properties(const ObjectSchema& object);

  // ---- Property items ----
  LowerResult<ObjectItem> lower_property_item(const PropertySchema& property,
                                              const std::vector<PatternPropertySchema>& pattern_properties,
                                              bool required, bool at_least_one_member, bool exclusive_member);
  enum class RefBranch { Removed, Absent, Rest };
  // Without the branches equal to r(name): Removed when nothing is left (or
  // the expression was that reference), Absent when there was none.
  static std::pair<RefBranch, GrammarExpr> without_ref_branch(const GrammarExpr& expr, const std::string& name);
  static std::optional<GrammarExpr> strip_leading_literal_byte(const GrammarExpr& expr, char byte);

  // ---- Fixed-object automaton ----
  LowerResult<GrammarExpr> lower_fixed_object_body_exprnfa(const std::vector<ObjectItem>& items,
                                                           const std::optional<GrammarExpr>& dynamic_pair,
                                                           bool require_at_least_one, bool require_exclusive);
  LowerResult<GrammarExpr> lower_fixed_object_body_exprnfa_without_group(const std::vector<ObjectItem>& items,
                                                                         const std::optional<GrammarExpr>& dynamic_pair);
  LowerResult<GrammarExpr> lower_fixed_object_body_exprnfa_with_property_dependencies(
      const std::vector<ObjectItem>& items, const std::map<std::string, std::set<std::string>>& dependencies);
  static std::pair<GrammarExpr, GrammarExpr> split_object_pair_symbols(const GrammarExpr& pair);
  void add_expr_nfa_symbol_path(grammar::ExprNfaBuilder& builder, finite_automata::StateId from,
                                const std::vector<GrammarExpr>& symbols, finite_automata::StateId to) const;
  // The declared items of a closed object as a chain of positions, states
  // made in a fixed order: `first[k]` before item k with no member written
  // yet (`first[0]` is the start), `after[k]` before item k after a member;
  // epsilon moves skip the optional items. With hubs, `hub[k]` holds the
  // separator before item k, so that members after the chain can share it.
  struct ItemChain {
    std::vector<finite_automata::StateId> first, after, hub;
  };
  ItemChain add_item_chain(grammar::ExprNfaBuilder& builder, const std::vector<ObjectItem>& items,
                           const std::vector<std::vector<GrammarExpr>>& paths, const GrammarExpr& sep,
                           bool hubs) const;
  static std::optional<std::vector<std::vector<GrammarExpr>>> structured_literal_key_symbol_paths(
      const GrammarExpr& symbol);
  static std::vector<GrammarExpr> split_literal_key_symbol(const GrammarExpr& symbol);
  static std::vector<GrammarExpr> split_additional_key_colon_transition(const GrammarExpr& symbol);

  // ---- Large and pattern-keyed objects ----
  GrammarExpr lower_large_closed_object_prefix_chain(const std::vector<ObjectItem>& items);
  GrammarExpr lower_large_optional_open_object_fused_prefix_chain(const std::vector<ObjectItem>& items,
                                                                  const GrammarExpr& extra);
  GrammarExpr lower_required_prefix_large_optional_open_object_fused_prefix_chain(
      const std::vector<ObjectItem>& items, std::size_t required_prefix, const GrammarExpr& extra);
  LowerResult<GrammarExpr> lower_large_closed_pattern_object_key_trie(const std::vector<ObjectItem>& items,
                                                                      const std::vector<GrammarExpr>& dynamic_pairs);
  // A closed map whose one pattern holds an anyOf of objects: its pairs as a
  // list over one union automaton; declines for any other shape.
  LowerResult<std::optional<GrammarExpr>> try_lower_pattern_map_pair_list_object(const ObjectSchema& object);

  GrammarExpr dynamic_pair_list_body(const GrammarExpr& pair, std::uint64_t min_properties,
                                     std::optional<std::uint64_t> max_properties) const;

  // Keys of undeclared members: any key but the declared ones and those of
  // `patterns`, or with a property-name pattern the keys it matches but the
  // declared ones.
  LowerResult<GrammarExpr> object_additional_key_colon(const std::set<std::string>& fixed_names,
                                                       const std::vector<std::string>& patterns,
                                                       const std::optional<std::string>& name_pattern);

 private:
  // ---- Steps of lower_object_internal ----
  struct ObjectShape;
  LowerResult<std::optional<std::string>> property_name_pattern(const ObjectSchema& object);
  LowerResult<std::set<std::string>> checked_fixed_names(const ObjectShape& shape);
  LowerResult<std::vector<ObjectItem>> property_items(const ObjectShape& shape);
  LowerResult<GrammarExpr> lower_declared_object(const ObjectShape& shape, const std::vector<ObjectItem>& items);
  LowerResult<std::vector<GrammarExpr>> dynamic_pairs(const ObjectShape& shape, std::vector<std::string>& patterns);
  LowerResult<GrammarExpr> lower_dynamic_object(const ObjectShape& shape, const std::vector<ObjectItem>& items);

  // A fresh "json_closed_object_body" rule holding `automaton`; "{", it, "}".
  GrammarExpr closed_body_rule(grammar::ExprNFA automaton);
  std::vector<std::string> prefix_rules(const std::vector<const ObjectItem*>& items, std::string_view base,
                                        bool skip_test);
  ObjectLoweringState& state();

  Lowerer& lowerer_;
  const std::string& location_;
};

}  // namespace quenlor::json_schema
