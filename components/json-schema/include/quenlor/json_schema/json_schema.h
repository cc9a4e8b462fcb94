// The JSON Schema import for the library's compile roads: schema text in, a
// named grammar ready for compiling out.
//
// The text is read by the front end's JSON reader, lowered for the static or
// the dynamic road and prepared (final lexer partitions). A failure says whether the
// schema was refused (a grammar-parse error: unreadable JSON, unsupported or
// malformed keywords, size limits) or whether it uses a keyword family whose
// lowering is not built yet (a compilation error). Nothing is shared between
// calls; the environment is read at each call (the compatibility mode once
// per thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

struct ImportError {
  enum class Kind { GrammarParse, Compilation };
  Kind kind;
  // The message without the kind's prefix, e.g. "#: schema must be a boolean
  // or object".
  std::string message;
};

class JsonValue;

// The schema text read as one JSON value (shared so that callers need not
// see its type); a syntax error is "invalid JSON: {reader's message}".
Expected<std::shared_ptr<const JsonValue>, ImportError> read_json_schema_text(std::string_view schema_text);
// A read document lowered for the static road, not yet prepared.
Expected<grammar::NamedGrammar, ImportError> json_schema_document_to_named(const JsonValue& document);

// The schema text read and lowered for the dynamic road, not yet prepared;
// `vocab_partition` is the vocabulary-partitioned import.
Expected<grammar::NamedGrammar, ImportError> json_schema_to_named_for_runtime_dynamic(std::string_view schema_text,
                                                                                      bool vocab_partition);

// Prepares an imported grammar for compiling (final lexer partitions); the
// compile roads run it after factoring.
std::optional<ImportError> prepare_json_schema_named(grammar::NamedGrammar& grammar);

// Gives a grammar lowered for the static road, after factoring, its final
// lexer partitions before it is written out as text (every failure is a
// GrammarParse one).
std::optional<ImportError> prepare_json_schema_named_for_dump(grammar::NamedGrammar& grammar);
// Both steps at once.
Expected<grammar::NamedGrammar, ImportError> import_json_schema_for_runtime_dynamic(std::string_view schema_text,
                                                                                    bool vocab_partition);

}  // namespace quenlor::json_schema
