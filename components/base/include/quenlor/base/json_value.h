// A small JSON document tree for the readers of stored values, and the string
// form the library's diagnostic documents write.
//
// Built from text with the nlohmann SAX interface rather than its own DOM
// because the stored forms need two things that DOM drops: the raw digits of
// a number (byte-set halves are integers up to 2^128) and repeated object
// keys (reported as "duplicate field"). Nesting is bounded so that a hostile
// document can neither exhaust the stack while parsing nor while destroying
// the tree.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"

namespace quenlor::base::json {

// Deeper documents are refused; every stored lexer value nests at most three
// levels, and enclosing documents leave ample room below this bound.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // Declared here, defined where Value is complete: clang would otherwise
  // need std::pair<std::string, Value> complete inside this definition.
  Value();
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // the raw digits of a number, or a string's content
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in document order, repeats kept
  // Byte offsets into the parsed text, for messages that name a position:
  // just past the value, and for an object member just past its key.
  std::size_t end = 0;
  std::size_t key_end = 0;
};

Expected<Value, std::string> parse(std::string_view text);

// What `read` makes of the document `text`; a parse error as parse words it.
template <typename Read>
auto read_document(std::string_view text, Read&& read) -> decltype(read(std::declval<const Value&>())) {
  auto doc = parse(text);
  if (!doc) return Unexpected(std::move(doc.error()));
  return read(*doc);
}

// As parse, with the messages of grammar documents: "trailing characters",
// "EOF while parsing a value", "recursion limit exceeded" and other syntax
// errors, each followed by location().
Expected<Value, std::string> parse_located(std::string_view text);

// " at line {} column {}" for the position after the first `offset` bytes:
// 1-based line, column counted in bytes from the line's start.
std::string location(std::string_view text, std::size_t offset);

// The "invalid type: {}, expected {}" message for a value of the wrong kind.
std::string invalid_type(const Value& value, std::string_view expected);

// The fields of a struct given as an object (other keys skipped, each field
// at most once, the first `required` present; an absent one is null) or as
// an array holding every field in order. `expected` names the struct in the
// messages: "struct BitSet".
Expected<std::vector<const Value*>, std::string> struct_fields(const Value& value, std::string_view expected,
                                                               std::initializer_list<std::string_view> fields,
                                                               std::size_t required);
inline Expected<std::vector<const Value*>, std::string> struct_fields(const Value& value, std::string_view expected,
                                                                      std::initializer_list<std::string_view> fields) {
  return struct_fields(value, expected, fields, fields.size());
}

// An unsigned integer no larger than `max`: a number without sign, fraction
// or exponent. Other numbers give "number out of range"; other kinds an
// invalid-type message naming `expected`.
Expected<unsigned __int128, std::string> unsigned_integer(const Value& value, unsigned __int128 max,
                                                          std::string_view expected);

// `text` as a JSON string appended to `out`: in quotes, `"` and `\` behind a
// backslash, bytes below 0x20 as \u00xx, every other byte as it is (so UTF-8
// stays UTF-8). For the diagnostic documents the library writes.
void append_string(std::string& out, std::string_view text);

}  // namespace quenlor::base::json
