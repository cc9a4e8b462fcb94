// The built-in JSON grammar every lowered schema starts from: terminals for
// strings, numbers, booleans, null and the two separators, and nonterminals
// for an unconstrained value, array and object.
//
// They fix the system's one JSON layout: items joined by exactly ", ", keys
// followed by exactly ": ", no other white space. The string body character
// follows the import's compatibility mode (read from the configuration, so
// every Lowerer of one import, pool threads included, installs the same
// rules); the llguidance mode adds the key-string terminals, and split
// literal terminals add the quote terminals.
#include "json_schema/lower/lower.h"
#include "json_schema/entry/mod.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::Quantifier;

// One UTF-8 character JSON writes unescaped: printable ASCII but the quote
// and the backslash, and well-formed multi-byte sequences (no overlongs, no
// surrogates).
constexpr char kStringCharBase[] =
    R"([\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"([\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|)"
    R"([\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2})";
// The escapes: every JSON escape; the canonical writer's escapes only; and
// the short escapes alone. The last is the additional-key form, whose \u
// alternative was an unfinished escape at the end of the text: the closing
// quote always follows, so that alternative admits nothing and is left out
// (the lexer would read its end anchor as a literal "$" and admit "\u12$").
constexpr char kFullEscapes[] = R"(\\["/\\bfnrt]|\\u[0-9A-Fa-f]{4})";
constexpr char kCompatEscapes[] = R"(\\["\\bfnrt]|\\u00(?:[01][0-9A-Fa-f]|7[Ff]))";
constexpr char kAdditionalKeyEscapes[] = R"(\\["/\\bfnrt])";

std::string char_class(const char* escapes) { return std::string("(?:") + kStringCharBase + "|" + escapes + ")"; }

std::string separator_regex(const char* first, const char* second) {
  return std::string("(?:") + first + second + ")";
}

}  // namespace

std::string json_string_char_regex(JsonStringCompatMode mode) {
  return char_class(mode == JsonStringCompatMode::Llguidance ? kCompatEscapes : kFullEscapes);
}

std::string json_additional_key_string_char_regex() { return char_class(kAdditionalKeyEscapes); }

void Lowerer::add_builtin_terminal(std::string name, GrammarExpr expr, JsonTerminalPartitionClass cls) {
  const JsonTerminalPartitionClass saved = terminal_class;
  terminal_class = cls;
  add_terminal_rule(std::move(name), std::move(expr));
  terminal_class = saved;
}

void Lowerer::install_json_builtins() {
  const bool compat = config_.compat_mode == JsonStringCompatMode::Llguidance;
  const bool split = split_literal_terminals_enabled();
  const JsonTerminalPartitionClass current = terminal_class;
  constexpr auto kLiteral = JsonTerminalPartitionClass::Literal;

  add_internal_terminal_rule("JSON_STRING_CHAR", G::regex(json_string_char_regex(config_.compat_mode)));
  if (split) add_builtin_terminal("JSON_QUOTE", G::literal("\""), kLiteral);
  add_builtin_terminal("JSON_STRING", quoted_repeated_char_rule_expr("JSON_STRING_CHAR"), current);
  if (compat) {
    add_internal_terminal_rule("JSON_KEY_STRING_CHAR", G::regex(json_string_char_regex(JsonStringCompatMode::Llguidance)));
    add_builtin_terminal("JSON_KEY_STRING", quoted_repeated_char_rule_expr("JSON_KEY_STRING_CHAR"), current);
    add_internal_terminal_rule("JSON_ADDITIONAL_KEY_STRING_CHAR", G::regex(json_additional_key_string_char_regex()));
    add_builtin_terminal("JSON_ADDITIONAL_KEY_STRING",
                         G::regex("\"(?:" + json_string_char_regex(JsonStringCompatMode::Full) + ")*\""), current);
  }
  add_builtin_terminal("JSON_ITEM_SEPARATOR", G::regex(separator_regex(",", " ")), kLiteral);
  add_builtin_terminal("JSON_KEY_SEPARATOR", G::regex(separator_regex(":", " ")), kLiteral);
  if (split) add_builtin_terminal("JSON_KEY_SUFFIX", G::literal("\": "), kLiteral);
  add_builtin_terminal("JSON_INTEGER", G::regex("-?(0|[1-9][0-9]*)"), current);
  add_builtin_terminal("JSON_NUMBER", G::regex(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)"), current);
  add_builtin_terminal("JSON_BOOL", G::choice({G::literal("true"), G::literal("false")}), kLiteral);
  add_builtin_terminal("JSON_NULL", G::literal("null"), kLiteral);

  auto items = [](GrammarExpr item) {
    GrammarExpr rest = G::repeat(seq({r("JSON_ITEM_SEPARATOR"), item}), Quantifier::zero_or_more());
    return G::repeat(seq({std::move(item), std::move(rest)}), Quantifier::optional());
  };
  add_nonterminal_rule("json_array", seq({lit("["), items(r("json_value")), lit("]")}));
  const char* key = compat ? "JSON_KEY_STRING" : "JSON_STRING";
  add_nonterminal_rule("json_object",
                       seq({lit("{"), items(seq({r(key), r("JSON_KEY_SEPARATOR"), r("json_value")})), lit("}")}));
  add_nonterminal_rule("json_value", choice({r("JSON_NULL"), r("JSON_BOOL"), r("JSON_NUMBER"), r("JSON_STRING"),
                                             r("json_array"), r("json_object")}));
}

}  // namespace quenlor::json_schema
