// The library's door into the front end: read the text, lower it for the
// dynamic road, prepare the grammar, and sort failures into schema errors
// and not-yet-compilable ones.
#include "quenlor/json_schema/json_schema.h"

#include "json_schema/load/json.h"
#include "json_schema/entry/mod.h"
#include "json_schema/entry/switches.h"

namespace quenlor::json_schema {
namespace {

ImportError from_lower_error(LowerError error) {
  return ImportError{error.not_yet_compilable ? ImportError::Kind::Compilation : ImportError::Kind::GrammarParse,
                     std::move(error.error).take_message()};
}

}  // namespace

Expected<std::shared_ptr<const JsonValue>, ImportError> read_json_schema_text(std::string_view schema_text) {
  auto json = parse_json(schema_text, Settings::read().json_max_nesting);
  if (!json) return Unexpected(ImportError{ImportError::Kind::GrammarParse, std::move(json).error()});
  return std::make_shared<const JsonValue>(std::move(*json));
}

Expected<grammar::NamedGrammar, ImportError> json_schema_document_to_named(const JsonValue& document) {
  auto grammar = schema_to_named_grammar(document);
  if (!grammar) return Unexpected(from_lower_error(std::move(grammar.error())));
  return std::move(*grammar);
}

Expected<grammar::NamedGrammar, ImportError> json_schema_to_named_for_runtime_dynamic(std::string_view schema_text,
                                                                                      bool vocab_partition) {
  using Kind = ImportError::Kind;
  auto json = parse_json(schema_text, Settings::read().json_max_nesting);
  if (!json) return Unexpected(ImportError{Kind::GrammarParse, std::move(json).error()});
  auto grammar = schema_to_named_grammar_for_runtime_dynamic(*json, vocab_partition);
  if (!grammar) return Unexpected(from_lower_error(std::move(grammar.error())));
  return std::move(*grammar);
}

std::optional<ImportError> prepare_json_schema_named(grammar::NamedGrammar& grammar) {
  if (auto error = prepare_named_grammar(grammar)) return ImportError{ImportError::Kind::GrammarParse, error->message()};
  return std::nullopt;
}

Expected<grammar::NamedGrammar, ImportError> import_json_schema_for_runtime_dynamic(std::string_view schema_text,
                                                                                    bool vocab_partition) {
  auto grammar = json_schema_to_named_for_runtime_dynamic(schema_text, vocab_partition);
  if (!grammar) return grammar;
  if (auto error = prepare_json_schema_named(*grammar)) return Unexpected(std::move(*error));
  return grammar;
}

std::optional<ImportError> prepare_json_schema_named_for_dump(grammar::NamedGrammar& grammar) {
  if (std::optional<grammar::Error> failure = prepare_named_grammar_for_dump(grammar)) {
    return ImportError{ImportError::Kind::GrammarParse, std::string(failure->message())};
  }
  return std::nullopt;
}

}  // namespace quenlor::json_schema
