// The JSON Schema import for the library's compile roads: schema text in, a
// named grammar ready for compiling out.
//
// The text is read by the front end's JSON reader, lowered for the dynamic
// road and prepared (final lexer partitions). A failure says whether the
// schema was refused (a grammar-parse error: unreadable JSON, unsupported or
// malformed keywords, size limits) or whether it uses a keyword family whose
// lowering is not built yet (a compilation error). Nothing is shared between
// calls; the environment is read at each call (the compatibility mode once
// per thread).
#pragma once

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

// For DynamicConstraint and Grammar.from_json_schema(...).compile on the
// dynamic road; `vocab_partition` is the vocabulary-partitioned import.
Expected<grammar::NamedGrammar, ImportError> import_json_schema_for_runtime_dynamic(std::string_view schema_text,
                                                                                    bool vocab_partition);

}  // namespace quenlor::json_schema
