// The QLOR lexer: grammar text to a token vector that ends with one `Eof`.
//
// One forward pass over the bytes; whitespace and comments are skipped, and
// the first problem ends the run with a message (no partial vector). Both
// QLOR dialects share it; the parser decides the dialect from the tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "grammar/qlor/token.h"
#include "import/text_scanner.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::grammar::qlor {

class Lexer {
 public:
  // Borrows the text for the lexer's lifetime; used for one tokenize call.
  explicit Lexer(std::string_view source) : in_(source, "QLOR") {}

  Expected<std::vector<Tok>, std::string> tokenize();

 private:
  void skip_trivia();
  Tok next_token();
  Tok string_literal(char quote);
  Tok regex_literal();
  Tok char_class();

  text::Scanner in_;
};

}  // namespace quenlor::grammar::qlor
