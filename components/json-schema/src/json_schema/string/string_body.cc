// Counted JSON string bodies: the shared terminals that hold exactly n, up to
// n or at least n body characters, with or without the quotation marks, and
// the chunking that keeps every count at most the chunk size R.
//
// Lengths count decoded characters, and one decoded character is one
// `JSON_STRING_CHAR` (one to six bytes of JSON text), so a count of n is the
// body character repeated n times. A long count is never one big repeat
// terminal: it becomes a repeat of the R-terminal plus at most one remainder
// (or R - 1) terminal, so a schema with maxLength 100000 needs a handful of
// small automata, and equal counts share their terminals across the schema.
//
// The file also adds the fixed-name pattern character terminals of the
// shorthand classes (dot, digit, white space, non-white space), each once
// per grammar.
#include <tuple>

#include "json_schema/string/char_class_body.h"
#include "json_schema/lower/lower.h"
#include "json_schema/string/string_chars.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::Quantifier;

G repeat_char(std::uint64_t min, std::optional<std::uint64_t> max) {
  return G::repeat(r(kStringChar), Quantifier::range(min, max));
}

}  // namespace

G Lowerer::string_char_exact_ref(std::uint64_t n) {
  if (n == 0) return G::epsilon();
  auto it = string_char_terminals_.exact.find(n);
  if (it == string_char_terminals_.exact.end()) {
    std::string name = fresh_rule_name("json_string_char_exact_" + std::to_string(n));
    add_terminal_rule(name, repeat_char(n, n));
    it = string_char_terminals_.exact.emplace(n, std::move(name)).first;
  }
  return r(it->second);
}

G Lowerer::string_char_upto_ref(std::uint64_t n) {
  if (n == 0) return G::epsilon();
  auto it = string_char_terminals_.upto.find(n);
  if (it == string_char_terminals_.upto.end()) {
    std::string name = fresh_rule_name("json_string_char_upto_" + std::to_string(n));
    add_terminal_rule(name, repeat_char(0, n));
    it = string_char_terminals_.upto.emplace(n, std::move(name)).first;
  }
  return r(it->second);
}

G Lowerer::string_char_exact_open_ref(std::uint64_t n) {
  auto it = string_char_terminals_.exact_open.find(n);
  if (it == string_char_terminals_.exact_open.end()) {
    std::string name = fresh_rule_name("json_string_char_exact_open_" + std::to_string(n));
    add_terminal_rule(name, G::sequence({quote(), string_char_exact_ref(n)}));
    it = string_char_terminals_.exact_open.emplace(n, std::move(name)).first;
  }
  return r(it->second);
}

G Lowerer::string_char_upto_close_ref(std::uint64_t n) {
  if (n == 0) return quote();
  auto it = string_char_terminals_.upto_close.find(n);
  if (it == string_char_terminals_.upto_close.end()) {
    std::string name = fresh_rule_name("json_string_char_upto_close_" + std::to_string(n));
    add_terminal_rule(name, G::sequence({string_char_upto_ref(n), quote()}));
    it = string_char_terminals_.upto_close.emplace(n, std::move(name)).first;
  }
  return r(it->second);
}

G Lowerer::string_char_unbounded_ref(std::uint64_t min, bool open, bool close) {
  const auto key = std::make_tuple(min, open, close);
  auto it = string_char_terminals_.unbounded.find(key);
  if (it == string_char_terminals_.unbounded.end()) {
    const char* kind = open ? (close ? "wrapped" : "open") : (close ? "close" : "body");
    std::string name = fresh_rule_name("json_string_char_unbounded_" + std::to_string(min) + "_" + kind);
    std::vector<G> items;
    if (open) items.push_back(quote());
    items.push_back(repeat_char(min, std::nullopt));
    if (close) items.push_back(quote());
    add_terminal_rule(name, seq(std::move(items)));
    it = string_char_terminals_.unbounded.emplace(key, std::move(name)).first;
  }
  return r(it->second);
}

G Lowerer::split_string_exact_expr(std::uint64_t n) {
  const std::uint64_t chunk = std::max<std::uint64_t>(config_.string_repeat_chunk, 1);
  if (n <= chunk) return string_char_exact_ref(n);
  G chunks = G::repeat(string_char_exact_ref(chunk), Quantifier::range(n / chunk, n / chunk));
  if (n % chunk == 0) return chunks;
  return G::sequence({std::move(chunks), string_char_exact_ref(n % chunk)});
}

G Lowerer::split_string_exact_open_expr(std::uint64_t n) {
  const std::uint64_t chunk = std::max<std::uint64_t>(config_.string_repeat_chunk, 1);
  if (n <= chunk) return string_char_exact_open_ref(n);
  std::vector<G> items{string_char_exact_open_ref(chunk)};
  const std::uint64_t rest = n / chunk - 1;
  if (rest >= 1) items.push_back(G::repeat(string_char_exact_ref(chunk), Quantifier::range(rest, rest)));
  if (n % chunk != 0) items.push_back(string_char_exact_ref(n % chunk));
  return seq(std::move(items));
}

G Lowerer::split_string_upto_close_expr(std::uint64_t n) {
  const std::uint64_t chunk = std::max<std::uint64_t>(config_.string_repeat_chunk, 1);
  if (n <= chunk) return string_char_upto_close_ref(n);
  const std::uint64_t e = n / chunk;
  // Lengths 0 to e*R - 1: fewer than e whole chunks, then a short one.
  G below = G::sequence({G::repeat(string_char_exact_ref(chunk), Quantifier::range(0, e - 1)),
                         string_char_upto_close_ref(chunk - 1)});
  // Lengths e*R to n: e whole chunks, then the remainder at most.
  G above = G::sequence({G::repeat(string_char_exact_ref(chunk), Quantifier::range(e, e)),
                         string_char_upto_close_ref(n % chunk)});
  return G::choice({std::move(below), std::move(above)});
}

G Lowerer::repeat_exact_string_char(std::uint64_t n) {
  const std::uint64_t chunk = std::max<std::uint64_t>(config_.string_repeat_chunk, 1);
  if (n <= chunk) return string_char_exact_ref(n);
  std::vector<G> items;
  for (std::uint64_t rest = n; rest > 0; rest -= std::min(chunk, rest)) {
    items.push_back(string_char_exact_ref(std::min(chunk, rest)));
  }
  return seq(std::move(items));
}

G Lowerer::pattern_char_terminal(const char* name, G body) {
  for (const grammar::NamedRule& rule : rules_) {
    if (rule.name == name) return r(name);
  }
  const JsonTerminalPartitionClass saved = terminal_class;
  terminal_class = JsonTerminalPartitionClass::Pattern;
  add_terminal_rule(name, std::move(body));
  terminal_class = saved;
  return r(name);
}

G Lowerer::string_pattern_dot_char_ref() {
  return pattern_char_terminal("JSON_STRING_PATTERN_DOT_CHAR", G::regex(json_dot_char_regex(config_.compat_mode)));
}

// The pattern character terminals take a character in every writing the
// mode's body character admits for it, as the class regexes do: in full JSON
// mode a digit or a white-space character may also come as its \u escape.
G Lowerer::string_pattern_digit_char_ref() {
  const bool full = config_.compat_mode == JsonStringCompatMode::Full;
  return pattern_char_terminal("JSON_STRING_PATTERN_DIGIT_CHAR",
                               G::regex(full ? "(?:[0-9]|\\\\u003[0-9])" : "[0-9]"));
}

G Lowerer::string_pattern_whitespace_char_ref() {
  std::vector<G> forms;
  for (std::uint32_t cp : kPatternWhitespace) {
    forms.push_back(G::regex(json_body_char_regex_for_decoded_char(cp, config_.compat_mode)));
  }
  // The llguidance body character also writes the controls among them as
  // \u escapes, the full one every one of them.
  if (config_.compat_mode == JsonStringCompatMode::Llguidance) {
    forms.push_back(G::sequence({lit("\\u000"), G::char_class("9-Da-d", false, false)}));
  } else {
    forms.push_back(G::regex(pattern_whitespace_unicode_escapes_regex()));
  }
  return pattern_char_terminal("JSON_STRING_PATTERN_WHITESPACE_CHAR", G::choice(std::move(forms)));
}

// A class holds no surrogates, so the \S class takes none of their \u
// escapes; neither does its terminal.
G Lowerer::string_pattern_non_whitespace_char_ref() {
  G excluded = string_pattern_whitespace_char_ref();
  if (config_.compat_mode == JsonStringCompatMode::Full) {
    excluded = G::choice({std::move(excluded), G::regex(surrogate_unicode_escapes_regex())});
  }
  return pattern_char_terminal("JSON_STRING_PATTERN_NON_WHITESPACE_CHAR",
                               G::subtract(r(kStringChar), std::move(excluded)));
}

}  // namespace quenlor::json_schema
