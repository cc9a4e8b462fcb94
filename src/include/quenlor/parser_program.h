// Parser programs: a parser given not by grammar rules but by each
// terminal's effect on the parser stack (POP/READ/PUSH templates in JSON),
// compiled with one lexer pattern per terminal against any vocabulary.
// Tooling only, outside the public API's compatibility promise.
//
// A program is validated once, immutable, and shared by reference: several
// threads may compile it at once, with different vocabularies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar.h"
#include "quenlor/vocabulary.h"

namespace quenlor {

namespace runtime {
class Constraint;
}

namespace template_parser {

class ParserProgram;

// The lexer side of one terminal: exactly these bytes, or a regular
// expression (its text read in the lexer's UTF-8 mode when `utf8`).
struct TerminalPattern {
  enum class Kind : std::uint8_t { Literal, Regex };
  Kind kind = Kind::Literal;
  std::string text;
  bool utf8 = true;

  static TerminalPattern literal(std::string bytes) { return {Kind::Literal, std::move(bytes), false}; }
  static TerminalPattern regex(std::string text, bool utf8 = true) { return {Kind::Regex, std::move(text), utf8}; }
};

struct LexerDefinition {
  std::vector<TerminalPattern> patterns;  // one per terminal, in terminal order
  std::optional<std::uint32_t> ignore_terminal;
};

// The definition's JSON text is at most this many bytes.
inline constexpr std::size_t kMaxParserDefinitionBytes = 64u << 20;

// Reads and validates a definition. The error text is the JSON reader's own
// message, or the validation error's display text ("Compilation error: ...").
Expected<std::shared_ptr<const ParserProgram>, std::string> read_parser_program(std::string_view json);
std::size_t terminal_count(const ParserProgram& program);
// The compiled constraint, shared and ready to start; `options` gives the
// end tokens and the optimization (FAST_BUILD is refused).
Result<std::shared_ptr<const runtime::Constraint>> compile_parser_program(const ParserProgram& program,
                                                                         LexerDefinition lexer, const Vocab& vocab,
                                                                         BuildOptions options);

}  // namespace template_parser
}  // namespace quenlor
