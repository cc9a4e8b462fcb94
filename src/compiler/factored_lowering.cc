// Parse, factor, prepare and lower one source, with its phase lines.
#include "compiler/factored_lowering.h"

#include <chrono>

#include "compiler/switches.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/diagnostics.h"

namespace quenlor::compiler {
namespace {

using Clock = std::chrono::steady_clock;

// One timed phase; the end line is printed only by `end`.
class Phase {
 public:
  explicit Phase(const char* name) : name_(name), started_(Clock::now()) {
    if (profile_compile_summary()) diag::line("[quenlor/profile][import-phase-start] name=%s", name_);
  }
  void end() const {
    if (!profile_compile_summary()) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    diag::line("[quenlor/profile][import-phase-end] name=%s elapsed_ms=%.3f", name_, ms);
  }

 private:
  const char* name_;
  Clock::time_point started_;
};

}  // namespace

Result<grammar::GrammarDef> lower_factored_named_grammar(std::string_view source, ParseFunction parse,
                                                         TransformFunction prepare,
                                                         std::span<const std::uint32_t> end_tokens) {
  const Phase whole("lower_factored_named_grammar");
  const Phase parsing("parse_named");
  Result<grammar::NamedGrammar> named = parse(source);
  if (!named) return Unexpected(std::move(named.error()));
  parsing.end();

  const Phase factoring("factor_named_grammar");
  grammar::NamedGrammar factored = grammar::factor_named_grammar(std::move(*named));
  factoring.end();

  if (prepare != nullptr) {
    const Phase transforming("transform_named_grammar");
    if (std::optional<Error> failure = prepare(factored)) return Unexpected(std::move(*failure));
    transforming.end();
  }
  append_end_token_choice(factored, end_tokens);

  const Phase lowering("ast_lower");
  auto lowered = grammar::lower(factored);
  lowering.end();
  whole.end();
  if (!lowered) return Unexpected(Error::grammar_parse(lowered.error().message()));
  return std::move(*lowered);
}

}  // namespace quenlor::compiler
