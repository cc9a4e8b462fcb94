// Helpers shared by the allOf, anyOf and oneOf lowerings of the Lowerer.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "json_schema/lower/lower.h"
#include "json_schema/combinators/schema_rewrite.h"

namespace quenlor::json_schema::combinators {

inline constexpr char kAllOfSiblings[] = "<allOf-siblings>";
inline constexpr char kSingleAnyOfSiblings[] = "<single-anyOf-siblings>";
inline constexpr char kDistributedAllOfAnyOf[] = "<distributed-allOf-anyOf>";
inline constexpr char kDistributedAllOfNested[] = "<distributed-allOf-nested-object-choice>";
inline constexpr char kBranchInternalOneOfVariant[] = "<branch-internal-oneOf-object-variant>";

// Nesting bound of the reference inlining and of the subsumption and
// disjointness questions. Past it a reference stays a reference and a
// question answers its safe side (not proven).
inline constexpr std::size_t kMaxCombinatorNesting = 256;

// Counts one level of a nested question; the destructor gives it back.
struct Nesting {
  std::size_t& depth;
  explicit Nesting(std::size_t& d) : depth(d) { ++depth; }
  ~Nesting() { --depth; }
  bool too_deep() const { return depth > kMaxCombinatorNesting; }
};

// Type list, const, enum or a keyword family present.
bool has_sibling_keywords(const SchemaAssertions& a);

// The allOf sibling branch of a node: its keywords beside the combinators,
// its anyOf and oneOf included (they constrain the same value), its `not`
// left out; none when that says nothing.
std::optional<Schema> all_of_sibling_branch(const SchemaAssertions& a, const std::string& location);

// A node whose keywords hold only `all_of`.
Schema all_of_only(std::string location, std::vector<Schema> branches);

// An object keyword node: no const, enum, array, string, number or `not`,
// no combinators, an object-only or absent type list and object keywords.
bool is_object_keyword_node(const SchemaAssertions& a);

}  // namespace quenlor::json_schema::combinators
