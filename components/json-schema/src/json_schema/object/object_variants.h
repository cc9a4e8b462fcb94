// Unions of object schemas as one automaton over object members instead of a
// choice of whole objects, so the parser never carries several object
// readings at once.
//
// Closed variants (every branch forbids undeclared keys) explore the
// variants' member orders together: a state keeps one cursor per variant
// still possible, and variants that agree on a key's value move in one
// transition. Open variants (undeclared keys allowed) explore a product of
// each variant's declared, pattern and additional phases; a variant with
// nothing required can shadow the one variant whose required keys it would
// otherwise duplicate. Tagged unions (a string tag first, a payload second)
// take a small direct automaton, their payloads lowered on the data-parallel
// pool when there are many.
//
// Every entry answers an error, declined (no expression: the caller tries
// its next lowering) or an expression. Rules made while lowering property
// values stay in the grammar even when the union finally declines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json_schema/lower/lower.h"
#include "json_schema/object/object.h"
#include "json_schema/object/object_variant.h"
#include "quenlor/grammar/expr_nfa.h"

namespace quenlor::json_schema {

// Both union automata stop when more states than this are registered as a
// state leaves the queue.
inline constexpr std::size_t kMaxObjectVariantStates = 4096;
// The deepest reference a branch collector still follows, the branch itself
// at depth 0: four references in a row are followed, a fifth declines.
inline constexpr std::size_t kMaxVariantRefDepth = 3;
// Tagged unions lower their payloads in parallel from this many branches on,
// in at most this many chunks, each chunk's fresh names from its own block.
inline constexpr std::size_t kParallelPayloadBranches = 64;
inline constexpr std::size_t kMaxPayloadChunks = 4;
inline constexpr std::uint64_t kPayloadNamespaceStart = 1'000'000'000;
inline constexpr std::uint64_t kPayloadNamespaceSize = 1'000'000;

// ---- Schema and expression helpers ----

// Whether a `$ref` occurs anywhere in the schema: properties, pattern and
// additional properties, property names, array items, combinators and `not`.
bool schema_contains_any_ref(const Schema& schema);
// Every JSON value but a string.
GrammarExpr non_string_json_value_expr();
// The values a property of value `value` must not take, when they have a
// simple form: every non-string for a plain or constrained string.
std::optional<GrammarExpr> invalid_residual_value_for_owner(const GrammarExpr& value);
// The owner a variant with nothing required and any additional value shadows:
// the only other such open variant whose required items all have a residual.
std::optional<std::size_t> select_shadow_owner_for_variant(const std::vector<AnyOfObjectVariant>& variants,
                                                           std::size_t index);

// Unions of this many branches or more print the closed-union and
// tagged-union profile lines.
inline constexpr std::size_t kProfiledUnionBranches = 32;

// Time spent collecting closed variants, summed over branches, in
// milliseconds: lowering property values, naming their exact values, and
// copying (and simplifying) their schemas.
struct ClosedAnyOfCollectTimings {
  double property_lower_ms = 0;
  double identity_ms = 0;
  double schema_clone_ms = 0;
};

// A variant as a collector returns it, with whether the branch lets
// non-objects through.
template <typename Variant>
struct CollectedVariant {
  Variant variant;
  bool accepts_non_objects = false;
};

// The object-variant lowering of one Lowerer, for one union (`location`
// places errors of the key terminals).
class ObjectVariantLowering {
 public:
  ObjectVariantLowering(Lowerer& lowerer, const std::string& location);

  // ---- Entries ----

  // Every branch a closed object; `objects_only` says the enclosing schema
  // admits only objects. The tagged-union shape is tried first.
  LowerResult<std::optional<GrammarExpr>> try_lower_closed_object_any_of_variants(const std::vector<Schema>& branches,
                                                                                 bool objects_only);
  LowerResult<std::optional<GrammarExpr>> try_lower_open_object_any_of_variants(const std::vector<Schema>& branches);
  // Two required properties per closed branch, the same names in the same
  // order, the first a distinct string tag per branch.
  LowerResult<std::optional<GrammarExpr>> try_lower_ordered_string_discriminator_closed_anyof(
      const std::vector<Schema>& branches);

  // ---- Collectors (a branch, its reference depth) ----

  // `timings`, when given, gathers the collection's time.
  LowerResult<std::optional<CollectedVariant<AnyOfFixedObjectVariant>>> collect_closed_any_of_object_variant_inner(
      const Schema& branch, std::size_t depth, ClosedAnyOfCollectTimings* timings = nullptr);
  LowerResult<std::optional<CollectedVariant<AnyOfObjectVariant>>> collect_open_any_of_object_variant_inner(
      const Schema& branch, std::size_t depth);

  // ---- Union automata ----

  LowerResult<std::optional<GrammarExpr>> lower_closed_any_of_object_variants_expr_nfa(
      const std::vector<AnyOfFixedObjectVariant>& variants, bool accepts_non_objects);
  LowerResult<std::optional<GrammarExpr>> lower_open_any_of_object_variants_expr_nfa(
      const std::vector<AnyOfObjectVariant>& variants, bool accepts_non_objects);
  // Two required properties per open variant, the first a distinct string
  // tag: one choice of tagged members, then any undeclared members.
  LowerResult<std::optional<GrammarExpr>> try_lower_discriminator_value_open_any_of_object(
      const std::vector<AnyOfObjectVariant>& variants, bool accepts_non_objects);

  // The payload of each (tag, payload schema) in order; from
  // `kParallelPayloadBranches` branches without references on a pool of two
  // or more threads, in chunks on the pool, each by an isolated Lowerer whose
  // rules are appended back in chunk order.
  LowerResult<std::vector<GrammarExpr>> lower_discriminator_payloads(
      const std::vector<std::pair<std::string, const Schema*>>& branches);
  // The chunk sizes the payload lowering uses for `branches` payloads on
  // `threads` threads; empty for the sequential road.
  static std::vector<std::size_t> payload_chunk_sizes(std::size_t branches, std::size_t threads);

  // Whether a duplicated `$ref` branch refers back to itself.
  LowerResult<bool> has_duplicate_recursive_ref_branches(const std::vector<Schema>& branches);

  // The finished automaton as the body of a new "json_anyof_object_body"
  // rule: "{", the rule, "}", and every non-object value beside it when
  // `accepts_non_objects`. `build_ms`, when given, receives the time of
  // building, determinizing and minimizing the automaton.
  GrammarExpr object_body_rule(grammar::ExprNfaBuilder builder, bool accepts_non_objects, double* build_ms = nullptr);

 private:
  Lowerer& lowerer_;
  const std::string& location_;
  ObjectLowering objects_;
};

}  // namespace quenlor::json_schema
