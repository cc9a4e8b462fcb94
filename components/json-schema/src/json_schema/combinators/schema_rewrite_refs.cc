// Rewrites that look through local references: merging object branches of
// an allOf when some branches are references, and asking whether a schema
// leads back to a given reference (a recursive target must stay a
// reference rather than be inlined).
//
// The reachability walk keeps its own stack, so a long chain of references
// through many definitions costs heap, not native stack; the visited set
// makes every reference followed at most once per query.
#include "json_schema/lower/lower.h"
#include "json_schema/combinators/schema_rewrite.h"

namespace quenlor::json_schema::combinators {

Expected<std::optional<ObjectSchema>, SchemaImportError> try_merge_all_of_objects_resolving_refs(
    const Lowerer& lowerer, const std::vector<Schema>& branches) {
  std::optional<ObjectSchema> merged;
  for (const Schema& branch : branches) {
    const Schema* schema = &branch;
    if (branch.kind.is_ref()) {
      auto target = lowerer.resolve_ref_target(branch.kind.ref());
      if (!target) return Unexpected(std::move(target).error());
      schema = *target;
    }
    const SchemaAssertions* a = plain_object_schema(*schema);
    if (!a) return std::optional<ObjectSchema>();
    merged = merged ? merge_two_objects(*merged, *a->object) : *a->object;
  }
  return merged;
}

Expected<bool, SchemaImportError> schema_transitively_refs_pointer(const Lowerer& lowerer, const Schema& schema,
                                                                   const std::string& pointer,
                                                                   std::set<std::string>& visited) {
  // Pre-order, children pushed in reverse so they pop in walk order: the
  // first reference that errs is the one a recursive walk would meet first.
  std::vector<const Schema*> stack{&schema};
  std::vector<const Schema*> children;
  while (!stack.empty()) {
    const Schema& s = *stack.back();
    stack.pop_back();
    if (s.kind.is_ref()) {
      auto normalized = normalize_local_ref(s.kind.ref());
      if (!normalized) return Unexpected(std::move(normalized).error());
      if (*normalized == pointer) return true;
      if (!visited.insert(*normalized).second) continue;
      auto target = lowerer.resolve_ref_target(s.kind.ref());
      if (!target) return Unexpected(std::move(target).error());
      stack.push_back(*target);
      continue;
    }
    const SchemaAssertions* a = assertions_of(s);
    if (!a) continue;
    children.clear();
    for_each_subschema(*a, [&](const Schema& child) { children.push_back(&child); }, {.property_names = false});
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return false;
}

}  // namespace quenlor::json_schema::combinators
