// Small Lark grammars the state tests share.
#pragma once

namespace quenlor::runtime::test_fixtures {

// JSON with whitespace ignored between tokens.
inline constexpr const char* kJsonGrammar = R"(start: value
value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"([^"\\]|\\.)*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?/
%ignore /[ \n]+/
)";

// Keywords that are also names: the longest match decides across commits.
inline constexpr const char* kAssignGrammar = R"(start: stmt+
stmt: NAME "=" NAME ";" | "if" NAME ";"
NAME: /[a-z]+/
%ignore " "
)";

}  // namespace quenlor::runtime::test_fixtures
