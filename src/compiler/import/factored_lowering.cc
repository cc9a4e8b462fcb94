// Parse, factor, prepare and lower one source, with its phase lines.
#include "compiler/import/factored_lowering.h"

#include <chrono>

#include "compiler/switches.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/diagnostics.h"

namespace quenlor::compiler {

ImportPhase::ImportPhase(const char* name, bool profile)
    : name_(name), profile_(profile), started_(std::chrono::steady_clock::now()) {
  if (profile_) diag::line("[quenlor/profile][import-phase-start] name=%s", name_);
}

void ImportPhase::end() const {
  if (!profile_) return;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
  diag::line("[quenlor/profile][import-phase-end] name=%s elapsed_ms=%.3f", name_, ms);
}

Result<grammar::GrammarDef> lower_factored_named_grammar(std::string_view source, ParseFunction parse,
                                                         TransformFunction prepare,
                                                         std::span<const std::uint32_t> end_tokens) {
  const bool profile = profile_compile_summary();
  const ImportPhase whole("lower_factored_named_grammar", profile);
  const ImportPhase parsing("parse_named", profile);
  Result<grammar::NamedGrammar> named = parse(source);
  if (!named) return Unexpected(std::move(named.error()));
  parsing.end();

  const ImportPhase factoring("factor_named_grammar", profile);
  grammar::NamedGrammar factored = grammar::factor_named_grammar(std::move(*named));
  factoring.end();

  if (prepare != nullptr) {
    const ImportPhase transforming("transform_named_grammar", profile);
    if (std::optional<Error> failure = prepare(factored)) return Unexpected(std::move(*failure));
    transforming.end();
  }
  append_end_token_choice(factored, end_tokens);

  const ImportPhase lowering("ast_lower", profile);
  auto lowered = grammar::lower(factored);
  lowering.end();
  whole.end();
  if (!lowered) return Unexpected(Error::grammar_parse(lowered.error().message()));
  return std::move(*lowered);
}

}  // namespace quenlor::compiler
