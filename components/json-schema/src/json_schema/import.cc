// The library's door into the front end: read the text, lower it for the
// dynamic road, prepare the grammar, and sort failures into schema errors
// and not-yet-compilable ones.
#include "quenlor/json_schema/json_schema.h"

#include "json_schema/json.h"
#include "json_schema/mod.h"

namespace quenlor::json_schema {

Expected<grammar::NamedGrammar, ImportError> import_json_schema_for_runtime_dynamic(std::string_view schema_text,
                                                                                    bool vocab_partition) {
  using Kind = ImportError::Kind;
  if (lower_exact_subtractions_enabled()) {
    return Unexpected(ImportError{Kind::Compilation,
                                  "QUENLOR_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS is on, but lowering exact "
                                  "subtractions cannot be compiled yet"});
  }
  auto json = parse_json(schema_text);
  if (!json) return Unexpected(ImportError{Kind::GrammarParse, std::move(json).error()});
  auto grammar = schema_to_named_grammar_for_runtime_dynamic(*json, vocab_partition);
  if (!grammar) {
    LowerError& error = grammar.error();
    return Unexpected(ImportError{error.not_yet_compilable ? Kind::Compilation : Kind::GrammarParse,
                                  std::move(error.error).take_message()});
  }
  if (auto error = prepare_named_grammar(*grammar)) {
    return Unexpected(ImportError{Kind::GrammarParse, error->message()});
  }
  return std::move(*grammar);
}

}  // namespace quenlor::json_schema
