// One grammar source to one flat grammar: parse, factor, optionally prepare,
// add the end-token choice and lower, timing each phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "compiler/import/source_import.h"
#include "quenlor/error.h"
#include "quenlor/grammar/grammar_def.h"

namespace quenlor::compiler {

// One timed import phase: the start line when constructed, the end line only
// from `end`, so a failed phase prints none; both only with `profile`
// (QUENLOR_PROFILE_COMPILE_SUMMARY, read once by the import).
class ImportPhase {
 public:
  ImportPhase(const char* name, bool profile);
  void end() const;

 private:
  const char* name_;
  bool profile_;
  std::chrono::steady_clock::time_point started_;
};

// While QUENLOR_PROFILE_COMPILE_SUMMARY is on (read once at the start) every
// phase prints "[quenlor/profile][import-phase-start] name=..." and
// "...[import-phase-end] name=... elapsed_ms=...": the whole road as
// "lower_factored_named_grammar", then "parse_named",
// "factor_named_grammar", "transform_named_grammar" (only with `prepare`)
// and "ast_lower". A failed parse or preparation ends the lines there; the
// lowering and the whole road close theirs either way. A lowering error is a
// GrammarParse error; the others come back unchanged.
Result<grammar::GrammarDef> lower_factored_named_grammar(std::string_view source, ParseFunction parse,
                                                         TransformFunction prepare,
                                                         std::span<const std::uint32_t> end_tokens);

}  // namespace quenlor::compiler
