// The QLOR lexer: grammar text to a token vector that ends with one `Eof`.
//
// One forward pass over the bytes; whitespace and comments are skipped, and
// the first problem ends the run with a message (no partial vector). Both
// QLOR dialects share it; the parser decides the dialect from the tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/qlor/token.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::grammar::qlor {

class Lexer {
 public:
  // Borrows the text for the lexer's lifetime; used for one tokenize call.
  explicit Lexer(std::string_view source) : src_(source) {}

  Expected<std::vector<Tok>, std::string> tokenize();

  // Appends the whole UTF-8 character starting at `pos` to `out` and moves
  // the position behind it. A malformed character raises
  // InternalInvariantViolation.
  void push_utf8_char_from(std::size_t pos, std::string& out);

 private:
  struct Failure {
    std::string message;
  };

  void skip_trivia();
  Tok next_token();
  Tok string_literal(char quote);
  Tok regex_literal();
  Tok char_class();
  std::uint8_t at(std::size_t p) const { return static_cast<std::uint8_t>(src_[p]); }

  std::string_view src_;
  std::size_t pos_ = 0;
};

// A hex digit's value, or "invalid hex digit '{}'" naming the byte as the
// character of that code point.
Expected<std::uint8_t, std::string> hex_digit(std::uint8_t b);

}  // namespace quenlor::grammar::qlor
