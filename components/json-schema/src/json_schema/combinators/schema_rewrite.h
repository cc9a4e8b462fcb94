// Pure rewrites of schema trees that the allOf, anyOf and oneOf lowering
// tries before it lowers branch by branch: comparing schemas by shape,
// recognising vacuous branches, normalising allOf branch lists, merging
// object and finite string-literal branches into one schema, factoring
// object choices on required properties, and merging object variants that
// differ only in a string tag.
//
// Every function reads its arguments, copies what it keeps and builds new
// nodes; none touches a grammar (the one exception reads a rule list).
// A result of none means the rewrite does not apply and the caller goes on
// with its next strategy. Merges approximate from above: a merged schema
// accepts everything all branches accept and may accept more; only a
// combination proven empty becomes the `false` schema. Nodes built here carry
// a synthetic location in angle brackets that names the rewrite.
//
// Walks over schemas recurse along the tree, whose depth the loader bounds;
// walks along `$ref` chains use explicit stacks and visited sets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json_schema/load/ast.h"
#include "json_schema/load/error.h"
#include "json_schema/load/json.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

class Lowerer;

namespace combinators {

// ---- Synthetic locations ----

inline constexpr char kMergedAllOfProperty[] = "<merged-allOf-property>";
inline constexpr char kMergedAllOfObjectLike[] = "<merged-allOf-object-like>";
inline constexpr char kClosedRequiredConflict[] = "<merged-allOf-object-like:closed-required-conflict>";
inline constexpr char kNestedObjectChoiceSibling[] = "<nested-object-choice-sibling>";
inline constexpr char kMergedFiniteStringLiterals[] = "<merged-allOf-finite-string-literals>";
inline constexpr char kMergedFiniteStringLiteralsEmpty[] = "<merged-allOf-finite-string-literals:empty>";
inline constexpr char kMergedFiniteStringLiteralsSingleton[] = "<merged-allOf-finite-string-literals:singleton>";
inline constexpr char kMergedFiniteStringLiteralsEmptySingleton[] =
    "<merged-allOf-finite-string-literals:empty-singleton>";
inline constexpr char kCombinatorSiblings[] = "<combinator-siblings>";
inline constexpr char kMergedAllOfArrayLike[] = "<merged-allOf-array-like>";
inline constexpr char kMergedAllOfStringLike[] = "<merged-allOf-string-like>";
inline constexpr char kMergedAllOfStringLikeEmpty[] = "<merged-allOf-string-like:empty-length>";

// ---- Small predicates shared by the rewrites (schema_rewrite_shape.cc) ----

// The type list is absent or names only `type` (an empty list counts).
bool types_absent_or_only(const SchemaAssertions& a, SchemaType type);
// The type list is given and names only `type` (an empty list counts).
bool types_given_and_only(const SchemaAssertions& a, SchemaType type);
bool has_type(const SchemaAssertions& a, SchemaType type);
// anyOf, oneOf and allOf are empty.
bool no_choice_or_all_of(const SchemaAssertions& a);
// The keywords of an assertions node; null for booleans and references.
const SchemaAssertions* assertions_of(const Schema& s);

// ---- Shape equivalence, subsumption keys, vacuity (schema_rewrite_shape.cc) ----

// Equal apart from locations: type lists as sequences, JSON values
// structurally, combinator lists pairwise in order; of object keywords the
// required listing order and propertyNames are not compared, of number
// keywords the format.
bool schemas_shape_equivalent(const Schema& a, const Schema& b);
bool option_objects_shape_equivalent(const std::optional<ObjectSchema>& a, const std::optional<ObjectSchema>& b);
bool option_strings_shape_equivalent(const std::optional<StringSchema>& a, const std::optional<StringSchema>& b);
// An absent first argument is never equivalent (the second is the reference).
bool option_arrays_shape_equivalent(const std::optional<ArraySchema>& a, const ArraySchema& b);
bool option_numbers_shape_equivalent(const std::optional<NumberSchema>& a, const NumberSchema& b);

// "ref:{normalized target}" for a reference, "loc:{location}" otherwise.
Expected<std::string, SchemaImportError> schema_subsumption_key(const Schema& s);

// Accepts every JSON value: `true`, or keywords that each say nothing.
bool is_vacuous_json_value_schema(const Schema& s);
// Requires an object and nothing more.
bool is_vacuous_object_schema(const Schema& s);
// Requires a string and nothing more.
bool is_vacuous_string_schema(const Schema& s);

// Drops the bare {"type": "string"} branches when another branch constrains
// strings; otherwise the list comes back unchanged.
std::vector<Schema> drop_vacuous_string_branches(std::vector<Schema> branches);
// Drops the untyped branches that only constrain a family the explicit type
// intersection excludes. None: the type lists have no common type.
std::optional<std::vector<Schema>> drop_vacuous_untyped_family_branches(std::vector<Schema> branches);

// The string keywords of a bare typed string schema.
std::optional<StringSchema> broad_string_assertions(const SchemaAssertions& a);
// A non-empty anyOf and nothing else.
bool pure_any_of_assertions(const SchemaAssertions& a);

enum class BranchFamily : std::uint8_t { Boolean, String, Number, Integer, Array, Object, Null };
// boolean, string, integer (integers as read) or number (floating point).
std::optional<BranchFamily> value_primitive_type(const JsonValue& v);
std::optional<BranchFamily> supported_inline_branch_family(const Schema& s);
// A reference in the node itself or in its allOf, anyOf, oneOf or not
// (properties and items are not searched).
bool schema_contains_ref(const Schema& s);

// ---- allOf branch normalisation (schema_rewrite_shape.cc) ----

// Splices pure allOf branches (recursively, in place). A branch that carries
// any other keyword, anyOf, oneOf and not included, is kept whole: splicing
// its allOf alone would drop the rest.
std::vector<Schema> flatten_pure_all_of_branches(std::vector<Schema> branches);
// Unwraps branches that are a one-member anyOf or oneOf and nothing else but
// an object-only type list.
std::vector<Schema> collapse_pure_single_choice_branches(std::vector<Schema> branches);
// The intersection of the branches' type lists (integer and number apart);
// none when no branch has one.
std::optional<std::set<SchemaType>> explicit_all_of_type_intersection(const std::vector<Schema>& branches);
// Drops the keyword families the node's type list excludes.
void prune_assertion_families_to_types(SchemaAssertions& a);
// Whether a lowered branch can take part in a grammar intersection: it
// reaches only terminal rules of `rules` (or the built-in JSON terminals),
// through no cycle, and holds no special token, expression automaton or
// separated sequence.
bool all_of_intersection_terminal_safe(const grammar::GrammarExpr& expr, const std::vector<grammar::NamedRule>& rules);

// ---- allOf merging of object schemas (schema_rewrite_object.cc) ----

// An allOf of the two at "<merged-allOf-property>", `first` first. When
// `first` is itself such a node (and nothing else), `second` is appended to
// its list instead: folding many branches stays one level deep.
Schema all_of_schema(Schema first, Schema second);
// Keywords with object keywords, an object-only or absent type list, and no
// const, enum, combinator, not, array, string or number keywords.
const SchemaAssertions* object_branch(const Schema& s);
// The same, but array, string and number keywords and not are ignored.
const SchemaAssertions* plain_object_schema(const Schema& s);
// The object view of an allOf branch: its object keywords, the bare object
// of a vacuous object schema, or the merge of a nested pure allOf.
std::optional<Schema> object_like_schema(const Schema& s);
// `a` with `b` merged in keyword by keyword: bounds tighten, required and
// dependencies unite, a property both declare takes both schemas (unless one
// is vacuous), closed wins, propertyNames stays `a`'s.
ObjectSchema merge_two_objects(const ObjectSchema& a, const ObjectSchema& b);
// The left fold of `merge_two_objects` over plain object branches.
std::optional<ObjectSchema> try_merge_all_of_objects(const std::vector<Schema>& branches);
// One object schema at "<merged-allOf-object-like>" for branches whose
// object views merge; the `false` schema when two strictly closed branches
// require a name the other does not declare.
std::optional<Schema> merge_all_of_object_like_schema(const std::vector<Schema>& branches);
// The object views agree on additionalProperties and on the schema of every
// property they share, and none has pattern properties, dependencies or
// propertyNames.
bool object_like_all_of_properties_are_compatible(const std::vector<Schema>& branches);

// An object node with exactly one of anyOf and oneOf: the node without its
// choice (at "<nested-object-choice-sibling>"), which combinator it was,
// and the choice's branches.
struct ObjectSingleChoice {
  Schema sibling;
  bool one_of = false;
  std::vector<Schema> branches;
};
std::optional<ObjectSingleChoice> object_branch_with_single_choice(const Schema& s);

// ---- Finite string literal sets (schema_rewrite_literal.cc) ----

// The strings a const or enum of a string-only node pins the value to, in
// order, repeats kept (borrowed from `a`); none when some entry is no string.
std::optional<std::vector<const JsonValue*>> string_literal_values(const SchemaAssertions& a);
// Two branches, a literal set and a bare "^literal$" pattern: the enum of
// that literal ("...:singleton"), or `false` ("...:empty-singleton") when the
// set lacks it.
std::optional<Schema> merge_finite_string_union_with_exact_pattern(const std::vector<Schema>& branches);
// The same for a node whose only keyword is an allOf.
std::optional<Schema> simplify_finite_string_allof_schema(const Schema& s);
// One literal set filtered by the string keywords of the other branches:
// the surviving enum, or `false` when none survives. The error is the
// message of an invalid filtering pattern (patterns nest at most
// `max_nesting` levels).
Expected<std::optional<Schema>, SchemaImportError> merge_all_of_finite_string_literals(
    const std::vector<Schema>& branches, std::uint64_t max_nesting);
// The one string a node pins its value to; an allOf node answers from its
// branches alone (each a literal or a bare string, all literals equal).
std::optional<std::string> extract_singleton_string_literal(const Schema& s);
// The same for a node with no string keywords and no combinators.
std::optional<std::string> extract_unconstrained_singleton_string_literal(const Schema& s);
bool singleton_string_literals_are_distinct(const std::vector<std::string>& literals);

// ---- allOf merging of array and string schemas (schema_rewrite_array_string.cc) ----

// Array branches of which one (typed [array]) has item schemas and the rest
// only bound the item count: that branch's items with the tightest counts.
std::optional<Schema> merge_all_of_array_like_schema(const std::vector<Schema>& branches);
// String branches with length bounds and at most one distinct pattern and
// format: one string schema, or `false` when the lengths leave no room.
std::optional<Schema> merge_all_of_string_like_schema(const std::vector<Schema>& branches);

// ---- anyOf and oneOf factoring (schema_rewrite_factor.cc) ----

// The node's keywords beside its combinators, at "<combinator-siblings>";
// none when they say nothing.
std::optional<Schema> sibling_assertion_schema(const SchemaAssertions& a);
// The branch as its combinator node sees it: unchanged without siblings,
// typed as an object when the siblings only say "object", else the allOf of
// siblings and branch.
Schema branch_with_siblings(Schema branch, std::optional<Schema> siblings);
// A copy of an object-ish branch (object keywords or a combinator) typed
// [object].
std::optional<Schema> push_object_only_type_into_branch(const Schema& b);
// {"required": [name]} and nothing that declares properties.
std::optional<std::string> single_required_object_branch_name(const Schema& s);
// The same for the schema of a `not` (its properties are not examined).
std::optional<std::string> single_required_object_not_name(const Schema& s);
// A closed object with declared properties and no required names.
const SchemaAssertions* closed_object_variant_branch(const Schema& s);
// The names of a pure anyOf of pairwise different single-required branches.
std::optional<std::set<std::string>> required_property_any_of_names(const Schema& s);

// A choice of objects factored into one object and a side condition on the
// names: at least one present (required-property factoring) or at most one
// (the other two); `exactly_one_each` is set when every closed variant
// contributed one distinguishing property.
struct FactoredObject {
  ObjectSchema object;
  std::set<std::string> names;
  bool exactly_one_each = false;
};
// {properties ..., anyOf: [{required: [a]}, {required: [b]}, ...]}.
std::optional<FactoredObject> try_factor_required_property_any_of(const SchemaAssertions& a);
// Closed variants that share their common properties and differ in at most
// one property each.
std::optional<FactoredObject> try_factor_closed_object_variant_any_of(const SchemaAssertions& a);
// [{properties {p}, not {required [q]}}, {properties {q}, not {required [p]}}].
std::optional<FactoredObject> try_factor_mutually_exclusive_property_not_any_of(const SchemaAssertions& a);
// Open objects of bare properties, no name declared by all: together they
// accept every object.
bool open_object_any_of_covers_json_object(const std::vector<Schema>& branches);

// ---- Singleton string discriminators (schema_rewrite_discriminator.cc) ----

// No pattern properties, dependencies, propertyNames or count bounds, and
// every required name declared.
bool is_singleton_string_discriminator_object_candidate(const ObjectSchema& o);
// Same additional properties, required names, dependencies, bounds and
// property names in the same order (the property schemas may differ).
bool singleton_string_discriminator_object_metadata_matches(const ObjectSchema& a, const ObjectSchema& b);
// The one required property pinned to a single string: (name, tag).
std::optional<std::pair<std::string, std::string>> required_singleton_string_discriminator_property(
    const ObjectSchema& o);
// The object a property schema holds, for merging nested tags.
std::optional<ObjectSchema> singleton_string_discriminator_child_object(const Schema& s);
// Objects that differ only in a string tag (at any depth) merged into one
// whose tag takes an enum of the tags; with the number of tags merged (at
// most 1; callers that need a tag check for exactly 1).
std::optional<std::pair<ObjectSchema, std::size_t>> merge_singleton_string_discriminator_objects(
    const std::vector<ObjectSchema>& objects, bool discriminator_allowed);
// oneOf branches that differ only in one required top-level tag, merged.
std::optional<ObjectSchema> try_merge_required_singleton_property_one_of_objects(const std::vector<Schema>& branches);
// Every branch is an object (or an allOf of them) with the same required tag
// property, and the tags differ.
bool object_choice_branches_have_singleton_discriminator(const std::vector<Schema>& branches);

// ---- Rewrites that follow references (schema_rewrite_refs.cc) ----

// The left fold of `merge_two_objects` over plain object branches, a
// reference branch standing for its target. None when a branch (or target)
// is no plain object schema; the error is that of resolving a reference.
Expected<std::optional<ObjectSchema>, SchemaImportError> try_merge_all_of_objects_resolving_refs(
    const Lowerer& lowerer, const std::vector<Schema>& branches);
// Whether `schema` reaches the normalized `pointer` through references
// under its properties, pattern properties, additional properties, items and
// combinators (not propertyNames). `visited` holds the references already
// followed by this query; each is followed once.
Expected<bool, SchemaImportError> schema_transitively_refs_pointer(const Lowerer& lowerer, const Schema& schema,
                                                                   const std::string& pointer,
                                                                   std::set<std::string>& visited);

}  // namespace combinators
}  // namespace quenlor::json_schema
