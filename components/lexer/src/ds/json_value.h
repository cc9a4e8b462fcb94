// A small JSON document tree for the readers of stored lexer values.
//
// Built from text with the nlohmann SAX interface rather than its own DOM
// because the stored forms need two things that DOM drops: the raw digits of
// a number (byte-set halves are integers up to 2^128) and repeated object
// keys (reported as "duplicate field"). Nesting is bounded so that a hostile
// document can neither exhaust the stack while parsing nor while destroying
// the tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"

namespace quenlor::lexer::json {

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
};

Expected<Value, std::string> parse(std::string_view text);

// The "invalid type: {}, expected {}" message for a value of the wrong kind.
std::string invalid_type(const Value& value, std::string_view expected);

// An unsigned integer no larger than `max`: a number without sign, fraction
// or exponent. Other numbers give "number out of range"; other kinds an
// invalid-type message naming `expected`.
Expected<unsigned __int128, std::string> unsigned_integer(const Value& value, unsigned __int128 max,
                                                          std::string_view expected);

}  // namespace quenlor::lexer::json
