// Finite sets of string literals under an allOf.
//
// A `const`/`enum` of strings narrowed by a pattern, a length limit or a
// format is folded at schema level: the literals that pass every other
// branch's string keywords survive as one `enum`, so the grammar gets a
// choice of literal strings rather than the intersection of a literal choice
// with a pattern automaton. A bare "^literal$" pattern is matched by byte
// equality; any other string keyword by the string-value check. Only one
// literal set per allOf is handled: two sets are not intersected here.
#include <set>

#include "json_schema/string/pattern_anchor.h"
#include "json_schema/combinators/schema_rewrite.h"
#include "json_schema/string/string_value.h"

namespace quenlor::json_schema::combinators {

namespace {

using Literals = std::vector<const JsonValue*>;

// No const, enum or keywords of another family, no combinators, no not, and
// a type list that is absent or only string.
bool string_only(const SchemaAssertions& a) {
  return !a.const_value && !a.enum_values && !a.object && !a.array && !a.number && no_choice_or_all_of(a) &&
         !a.not_schema && types_absent_or_only(a, SchemaType::String);
}

// The literal of string keywords that are exactly a bare anchored pattern.
std::optional<std::string> exact_pattern_literal(const StringSchema& s) {
  if (!s.pattern || s.min_length != 0 || s.max_length || s.format) return std::nullopt;
  return plain_fully_anchored_ascii_literal(*s.pattern);
}

// The concatenated literal sets of a pure anyOf whose branches carry no
// string keywords (and, when `reject_const_and_enum`, not both const and
// enum).
std::optional<Literals> any_of_literals(const SchemaAssertions& a, bool reject_const_and_enum) {
  if (!pure_any_of_assertions(a)) return std::nullopt;
  Literals out;
  for (const Schema& branch : a.any_of) {
    const SchemaAssertions* b = assertions_of(branch);
    if (!b || b->string || (reject_const_and_enum && b->const_value && b->enum_values)) return std::nullopt;
    auto values = string_literal_values(*b);
    if (!values) return std::nullopt;
    out.insert(out.end(), values->begin(), values->end());
  }
  return out;
}

std::optional<Schema> exact_pattern_order(const Schema& p, const Schema& l) {
  const SchemaAssertions* pa = assertions_of(p);
  if (!pa || !string_only(*pa) || !pa->string) return std::nullopt;
  const std::optional<std::string> literal = exact_pattern_literal(*pa->string);
  if (!literal) return std::nullopt;
  const SchemaAssertions* la = assertions_of(l);
  if (!la) return std::nullopt;
  std::optional<Literals> set;
  if (la->const_value.has_value() != la->enum_values.has_value()) {
    set = string_literal_values(*la);
  } else if (!la->const_value) {
    set = any_of_literals(*la, true);
  }
  if (!set) return std::nullopt;
  for (const JsonValue* v : *set) {
    if (v->as_string() == *literal) {
      SchemaAssertions out;
      out.types = std::vector<SchemaType>{SchemaType::String};
      out.enum_values = std::vector<JsonValue>{JsonValue::string(*literal)};
      return Schema::assertions(kMergedFiniteStringLiteralsSingleton, std::move(out));
    }
  }
  return Schema::nothing(kMergedFiniteStringLiteralsEmptySingleton);
}

std::optional<std::string> singleton_literal_of(const SchemaAssertions& a) {
  if (a.const_value) {
    if (a.const_value->is_string()) return a.const_value->as_string();
    return std::nullopt;
  }
  if (a.enum_values && a.enum_values->size() == 1 && (*a.enum_values)[0].is_string()) {
    return (*a.enum_values)[0].as_string();
  }
  return std::nullopt;
}

}  // namespace

std::optional<Literals> string_literal_values(const SchemaAssertions& a) {
  if (a.object || a.array || a.number || !no_choice_or_all_of(a) || a.not_schema ||
      !types_absent_or_only(a, SchemaType::String)) {
    return std::nullopt;
  }
  if (a.const_value) {
    if (!a.const_value->is_string()) return std::nullopt;
    return Literals{&*a.const_value};
  }
  if (!a.enum_values) return std::nullopt;
  Literals out;
  for (const JsonValue& v : *a.enum_values) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(&v);
  }
  return out;
}

std::optional<Schema> merge_finite_string_union_with_exact_pattern(const std::vector<Schema>& branches) {
  if (branches.size() != 2) return std::nullopt;
  if (auto merged = exact_pattern_order(branches[0], branches[1])) return merged;
  return exact_pattern_order(branches[1], branches[0]);
}

std::optional<Schema> simplify_finite_string_allof_schema(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a || a->all_of.empty()) return std::nullopt;
  SchemaAssertions rest = a->clone_without_combinators();
  if (!rest.is_empty() || !a->any_of.empty() || !a->one_of.empty() || a->not_schema) return std::nullopt;
  return merge_finite_string_union_with_exact_pattern(a->all_of);
}

Expected<std::optional<Schema>, SchemaImportError> merge_all_of_finite_string_literals(
    const std::vector<Schema>& branches, std::uint64_t max_nesting) {
  if (auto merged = merge_finite_string_union_with_exact_pattern(branches)) return merged;

  std::optional<std::size_t> literal_branch;
  Literals candidates;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaAssertions* a = assertions_of(branches[i]);
    if (!a) return std::optional<Schema>();
    std::optional<Literals> set = string_literal_values(*a);
    if (!set) set = any_of_literals(*a, false);
    if (!set) continue;
    if (literal_branch) return std::optional<Schema>();
    literal_branch = i;
    candidates = std::move(*set);
  }
  if (!literal_branch) return std::optional<Schema>();

  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaAssertions* a = assertions_of(branches[i]);
    if (!a) return std::optional<Schema>();
    if (i != *literal_branch && (!string_only(*a) || !a->string)) return std::optional<Schema>();
    if (!a->string) continue;
    const StringSchema& s = *a->string;
    if (s.pattern && (s.max_length || s.min_length > 0 || s.format)) return std::optional<Schema>();
  }
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaAssertions& a = branches[i].kind.assertions();
    if (!a.string) continue;
    Literals kept;
    if (auto literal = exact_pattern_literal(*a.string)) {
      for (const JsonValue* v : candidates) {
        if (v->as_string() == *literal) kept.push_back(v);
      }
    } else {
      for (const JsonValue* v : candidates) {
        auto ok = string_value_satisfies_schema(*v, *a.string, max_nesting);
        if (!ok) return Unexpected(SchemaImportError(std::move(ok).error()));
        if (*ok) kept.push_back(v);
      }
    }
    candidates = std::move(kept);
    if (candidates.empty()) return std::optional<Schema>(Schema::nothing(kMergedFiniteStringLiteralsEmpty));
  }
  SchemaAssertions out;
  out.types = std::vector<SchemaType>{SchemaType::String};
  std::vector<JsonValue> values;
  for (const JsonValue* v : candidates) values.push_back(*v);
  out.enum_values = std::move(values);
  return std::optional<Schema>(Schema::assertions(kMergedFiniteStringLiterals, std::move(out)));
}

std::optional<std::string> extract_singleton_string_literal(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a) return std::nullopt;
  if (!a->all_of.empty()) {
    std::optional<std::string> found;
    for (const Schema& branch : a->all_of) {
      if (auto literal = extract_singleton_string_literal(branch)) {
        if (found && *found != *literal) return std::nullopt;
        found = std::move(literal);
      } else if (!is_vacuous_string_schema(branch)) {
        return std::nullopt;
      }
    }
    return found;
  }
  if (a->object || a->array || a->number || a->not_schema || !a->any_of.empty() || !a->one_of.empty() ||
      !types_absent_or_only(*a, SchemaType::String)) {
    return std::nullopt;
  }
  if (a->string && (a->string->min_length != 0 || a->string->max_length || a->string->pattern || a->string->format)) {
    return std::nullopt;
  }
  return singleton_literal_of(*a);
}

std::optional<std::string> extract_unconstrained_singleton_string_literal(const Schema& s) {
  const SchemaAssertions* a = assertions_of(s);
  if (!a || a->object || a->array || a->string || a->number || a->not_schema || !no_choice_or_all_of(*a) ||
      !types_absent_or_only(*a, SchemaType::String)) {
    return std::nullopt;
  }
  return singleton_literal_of(*a);
}

bool singleton_string_literals_are_distinct(const std::vector<std::string>& literals) {
  std::set<std::string_view> seen;
  for (const std::string& literal : literals) {
    if (!seen.insert(literal).second) return false;
  }
  return true;
}

}  // namespace quenlor::json_schema::combinators
