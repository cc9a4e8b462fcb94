// Merging the array and the string branches of an allOf into one schema.
//
// Arrays merge when all but one branch only bound the item count: the one
// branch with item schemas keeps them, the counts tighten. Strings merge
// when the branches only add length bounds around at most one distinct
// pattern and one distinct format; two different patterns would need an
// intersection of regular languages, which is the caller's fallback.
#include <algorithm>

#include "json_schema/combinators/schema_rewrite.h"

namespace quenlor::json_schema::combinators {

namespace {

bool bounds_only(const ArraySchema& array) {
  return array.prefix_items.empty() && schemas_shape_equivalent(*array.items, Schema::any("#"));
}

}  // namespace

std::optional<Schema> merge_all_of_array_like_schema(const std::vector<Schema>& branches) {
  const ArraySchema* item_branch = nullptr;
  std::uint64_t min_items = 0;
  std::optional<std::uint64_t> max_items;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = assertions_of(branch);
    if (!a || a->const_value || a->enum_values || a->object || a->string || a->number || !no_choice_or_all_of(*a) ||
        !types_absent_or_only(*a, SchemaType::Array) || !a->array) {
      return std::nullopt;
    }
    if (!bounds_only(*a->array)) {
      // The item schemas of two branches would have to be intersected.
      if (item_branch || !a->types) return std::nullopt;
      item_branch = &*a->array;
    }
    min_items = std::max(min_items, a->array->min_items);
    if (a->array->max_items) max_items = std::min(max_items.value_or(*a->array->max_items), *a->array->max_items);
  }
  if (!item_branch) return std::nullopt;
  SchemaAssertions out;
  out.types = std::vector<SchemaType>{SchemaType::Array};
  ArraySchema array;
  array.items = item_branch->items;
  array.prefix_items = item_branch->prefix_items;
  array.min_items = min_items;
  array.max_items = max_items;
  out.array = std::move(array);
  return Schema::assertions(kMergedAllOfArrayLike, std::move(out));
}

std::optional<Schema> merge_all_of_string_like_schema(const std::vector<Schema>& branches) {
  if (branches.empty()) return std::nullopt;
  StringSchema merged;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = assertions_of(branch);
    if (!a || a->const_value || a->enum_values || a->object || a->array || a->number || !no_choice_or_all_of(*a) ||
        a->not_schema) {
      return std::nullopt;
    }
    if (a->types ? !has_type(*a, SchemaType::String) : !a->string) return std::nullopt;
    if (!a->string) continue;
    const StringSchema& s = *a->string;
    merged.min_length = std::max(merged.min_length, s.min_length);
    if (s.max_length) merged.max_length = std::min(merged.max_length.value_or(*s.max_length), *s.max_length);
    if (s.pattern) {
      if (merged.pattern && *merged.pattern != *s.pattern) return std::nullopt;
      merged.pattern = s.pattern;
    }
    if (s.format) {
      if (merged.format && *merged.format != *s.format) return std::nullopt;
      merged.format = s.format;
    }
  }
  if (merged.max_length && *merged.max_length < merged.min_length) return Schema::nothing(kMergedAllOfStringLikeEmpty);
  SchemaAssertions out;
  out.types = std::vector<SchemaType>{SchemaType::String};
  out.string = std::move(merged);
  return Schema::assertions(kMergedAllOfStringLike, std::move(out));
}

}  // namespace quenlor::json_schema::combinators
