// Whether a JSON value satisfies the string keywords of a schema node, and
// whether a property name matches a pattern; both decided on the decoded text
// with the pattern search engine, never on a grammar.
//
// `const`/`enum` lowering drops the candidate values these tests reject, and
// the object value test asks the name test for `patternProperties`. Errors
// are plain messages; the caller puts the location of the schema node that
// holds the failing keyword in front of them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "json_schema/load/ast.h"
#include "json_schema/load/json.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

namespace pattern {
class SearchRegex;
}

// True for values other than strings. For a string: characters (scalar
// values) within minLength/maxLength, a match of `pattern` anywhere in it,
// and a whole match of a recognised format's exact expression. The pattern is
// compiled as written, on every call, nested at most `max_nesting` levels,
// and a pattern that does not compile is the error "invalid string pattern
// {:?}: {}" whatever the value.
Expected<bool, std::string> string_value_satisfies_schema(const JsonValue& value, const StringSchema& schema,
                                                          std::uint64_t max_nesting);

// The pattern with \d and \w narrowed to ASCII ("[0-9]", "[A-Za-z0-9_]",
// without the brackets inside a class); every other escape is kept, so \s and
// the rest keep their Unicode meaning.
std::string preprocess_ascii_shorthand(std::string_view pattern);

// Whether the preprocessed pattern matches anywhere in `name`; a pattern that
// does not compile is "invalid patternProperties regex {:?}: {}".
Expected<bool, std::string> property_name_matches_pattern(std::string_view pattern, std::string_view name,
                                                          std::uint64_t max_nesting);

// Compiled name patterns by pattern text, shared (through a shared_ptr) by
// every Lowerer of one import: each pattern is compiled once, a compile
// failure is kept as its message and repeated on every use. Lookups hold the
// mutex; matching runs outside it on the compiled program, which is
// immutable.
class PatternRegexCache {
 public:
  // `property_name_matches_pattern` through the cache.
  Expected<bool, std::string> property_name_matches(std::string_view pattern, std::string_view name,
                                                    std::uint64_t max_nesting);

 private:
  struct Entry {
    std::shared_ptr<pattern::SearchRegex> regex;  // null when the pattern failed
    std::string error;
  };
  fork_safe::Mutex mutex_;
  absl::flat_hash_map<std::string, Entry> entries_;
};

}  // namespace quenlor::json_schema
