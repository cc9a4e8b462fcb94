// Unanchored search with the pattern dialect: whether a pattern matches
// anywhere in a text, as JSON Schema defines `pattern`.
//
// The parsed pattern is compiled into a Thompson NFA over code points and run
// by simulation (every live state advanced in step over the text), so the time
// is linear in the text for a fixed pattern, whatever the pattern's nesting of
// repetitions. The NFA's size is bounded by QUENLOR_JSON_SCHEMA_REGEX_MAX_NFA_STATES
// (read once per process); a larger pattern fails to compile with a message
// containing "Compiled regex exceeds size limit".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json_schema/entry/switches.h"
#include "pattern/syntax.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema::pattern {

// The default NFA state limit; the limit in force is max_nfa_states()
// (json_schema/entry/switches.h).
inline constexpr std::uint64_t kDefaultMaxNfaStates = 1'000'000;

class SearchRegex {
 public:
  // Parses (see parse_pattern) and compiles; the error is the parser's or the
  // size-limit message.
  static Expected<SearchRegex, std::string> compile(std::string_view pattern, std::uint64_t max_nesting);
  // Compiles a parsed pattern under `max_states` (the limit in force by
  // default).
  static Expected<SearchRegex, std::string> compile(const Hir& hir);
  static Expected<SearchRegex, std::string> compile(const Hir& hir, std::uint64_t max_states);

  // Whether the pattern matches somewhere in `text` (UTF-8; a byte that does
  // not begin a well-formed character matches no class). Thread-safe: the
  // compiled program is immutable and shared between copies.
  bool is_match(std::string_view text) const;

  // The number of NFA states.
  std::size_t state_count() const;

  struct Program;  // pattern/search_program.h
  const Program& program() const { return *program_; }

 private:
  explicit SearchRegex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace quenlor::json_schema::pattern
