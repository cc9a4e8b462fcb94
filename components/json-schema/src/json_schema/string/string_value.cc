// The string value test and the property-name test.
//
// Patterns are searched unanchored, as JSON Schema defines `pattern`; a
// format is matched whole with its calendar-exact expression. Lengths count
// Unicode scalar values, not bytes. The format expressions are fixed texts,
// so they are compiled once per process; patterns are compiled per call
// (each candidate value is tested once), or once per import for names.
#include "json_schema/string/string_value.h"

#include <map>
#include <utility>

#include "json_schema/string/format.h"
#include "pattern/search.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::json_schema {
namespace {

std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The whole-text matchers of the recognised formats, each compiled on first
// use. The map is made as the library loads, not in a function-local static:
// a fork while a thread made it would leave the child waiting on its guard.
fork_safe::Mutex format_regexes_mutex;
std::map<std::string, Expected<pattern::SearchRegex, std::string>> format_regexes;

Expected<const pattern::SearchRegex*, std::string> format_regex(const std::string& name, std::string_view body) {
  std::lock_guard lock(format_regexes_mutex);
  auto it = format_regexes.find(name);
  if (it == format_regexes.end()) {
    it = format_regexes.emplace(name, pattern::SearchRegex::compile("^(?:" + std::string(body) + ")$", pattern::kDefaultMaxNesting)).first;
  }
  if (!it->second) {
    return Unexpected("invalid recognized string format regex Some(" + debug_quote(name) + "): " + it->second.error());
  }
  return &*it->second;
}

std::string invalid_property_pattern(std::string_view pattern, const std::string& message) {
  return "invalid patternProperties regex " + debug_quote(pattern) + ": " + message;
}

}  // namespace

Expected<bool, std::string> string_value_satisfies_schema(const JsonValue& value, const StringSchema& schema,
                                                          std::uint64_t max_nesting) {
  if (!value.is_string()) return true;
  std::optional<pattern::SearchRegex> regex;
  if (schema.pattern) {
    auto compiled = pattern::SearchRegex::compile(*schema.pattern, max_nesting);
    if (!compiled) {
      return Unexpected("invalid string pattern " + debug_quote(*schema.pattern) + ": " + compiled.error());
    }
    regex = std::move(*compiled);
  }
  const std::string& text = value.as_string();
  const std::uint64_t length = scalar_count(text);
  if (length < schema.min_length || (schema.max_length && length > *schema.max_length)) return false;
  if (regex && !regex->is_match(text)) return false;
  if (auto body = recognized_string_format_body_regex(schema.format)) {
    auto format = format_regex(*schema.format, *body);
    if (!format) return Unexpected(std::move(format).error());
    if (!(*format)->is_match(text)) return false;
  }
  return true;
}

std::string preprocess_ascii_shorthand(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (next == 'd') {
        out += in_class ? "0-9" : "[0-9]";
      } else if (next == 'w') {
        out += in_class ? "A-Za-z0-9_" : "[A-Za-z0-9_]";
      } else {
        out.push_back(c);
        out.push_back(next);
      }
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

Expected<bool, std::string> property_name_matches_pattern(std::string_view pattern, std::string_view name,
                                                          std::uint64_t max_nesting) {
  auto regex = pattern::SearchRegex::compile(preprocess_ascii_shorthand(pattern), max_nesting);
  if (!regex) return Unexpected(invalid_property_pattern(pattern, regex.error()));
  return regex->is_match(name);
}

Expected<bool, std::string> PatternRegexCache::property_name_matches(std::string_view pattern, std::string_view name,
                                                                      std::uint64_t max_nesting) {
  std::shared_ptr<pattern::SearchRegex> regex;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(pattern));
    if (it == entries_.end()) {
      Entry entry;
      auto compiled = pattern::SearchRegex::compile(preprocess_ascii_shorthand(pattern), max_nesting);
      if (compiled) {
        entry.regex = std::make_shared<pattern::SearchRegex>(std::move(*compiled));
      } else {
        entry.error = std::move(compiled).error();
      }
      it = entries_.emplace(std::string(pattern), std::move(entry)).first;
    }
    if (!it->second.regex) return Unexpected(invalid_property_pattern(pattern, it->second.error));
    regex = it->second.regex;
  }
  // Matching is thread-safe on the shared immutable program.
  return regex->is_match(name);
}

}  // namespace quenlor::json_schema
