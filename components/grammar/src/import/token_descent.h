// The recursive-descent core under the EBNF and Lark parsers.
//
// Both dialects parse a token vector the same way below the rule level: a
// body is alternatives of sequences, a sequence is atoms each with an
// optional suffix (`*`, `+`, `?`, and in Lark `~ N..M`), and a bracketed
// atom nests alternatives inside one `TextNesting` level. `Descent` holds
// the token cursor and those shapes; a dialect derives from it (CRTP) and
// supplies what differs: which tokens start an atom, how one is read, how
// the next alternative begins, and its own suffixes. Messages are the
// dialect's: the core refuses nothing itself except nesting past its bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "import/front_end_text.h"
#include "import/text_scanner.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar::text {

// `Token` has a `Kind` enum with `Newline`, `Pipe`, `Star`, `Plus` and
// `Question`, and a `kind` field. `Dialect` derives from
// `Descent<Dialect, Token>` and defines `kAtomStarts` (the kinds that
// start an atom), `parse_atom()`, `next_alternative()` (consumes what begins another
// alternative, or false), `after_alternative()` (what may follow one, such
// as a Lark alias) and `other_suffix(GrammarExpr&)` (false without one).
template <typename Dialect, typename Token>
class Descent {
 public:
  using Kind = typename Token::Kind;

  explicit Descent(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

 protected:
  bool at_end() const { return cursor_ >= tokens_.size(); }
  bool next_is(Kind kind, std::size_t ahead = 0) const {
    return cursor_ + ahead < tokens_.size() && tokens_[cursor_ + ahead].kind == kind;
  }
  void skip_newlines() {
    while (next_is(Kind::Newline)) ++cursor_;
  }
  // Calls `statement` until the tokens run out, skipping the line feeds
  // before and after each; refuses a text without a statement.
  template <typename Statement>
  void for_each_statement(Statement&& statement) {
    skip_newlines();
    if (at_end()) fail("empty grammar");
    while (!at_end()) {
      statement();
      skip_newlines();
    }
  }

  bool next_starts_atom() const {
    if (at_end()) return false;
    for (const Kind kind : Dialect::kAtomStarts) {
      if (tokens_[cursor_].kind == kind) return true;
    }
    return false;
  }

  GrammarExpr parse_alternatives() {
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(parse_sequence());
    self().after_alternative();
    while (self().next_alternative()) {
      alternatives.push_back(parse_sequence());
      self().after_alternative();
    }
    if (alternatives.size() == 1) return std::move(alternatives.front());
    return GrammarExpr::choice(std::move(alternatives));
  }

  GrammarExpr parse_sequence() {
    std::vector<GrammarExpr> items;
    while (next_starts_atom()) {
      GrammarExpr atom = self().parse_atom();
      if (const std::optional<Quantifier> quantifier = common_suffix()) {
        atom = GrammarExpr::repeat(std::move(atom), *quantifier);
      } else {
        self().other_suffix(atom);
      }
      items.push_back(std::move(atom));
    }
    if (items.size() == 1) return std::move(items.front());
    return GrammarExpr::sequence(std::move(items));
  }

  // The alternatives inside a bracket, one nesting level deeper; the
  // caller consumes the closing token.
  GrammarExpr nested_alternatives() {
    if (!nesting_.enter()) fail(nesting_.too_deep_message());
    GrammarExpr inner = parse_alternatives();
    nesting_.leave();
    return inner;
  }

  // Refuses a regex pattern whose groups nest past the text's bound.
  void check_pattern_nesting(std::string_view pattern) {
    if (!nesting_.admits_pattern(pattern)) fail(nesting_.too_deep_message());
  }

  std::vector<Token> tokens_;
  std::size_t cursor_ = 0;

 private:
  Dialect& self() { return static_cast<Dialect&>(*this); }

  // `*`, `+` or `?` after an atom, consumed.
  std::optional<Quantifier> common_suffix() {
    if (next_is(Kind::Star)) {
      ++cursor_;
      return Quantifier::zero_or_more();
    }
    if (next_is(Kind::Plus)) {
      ++cursor_;
      return Quantifier::one_or_more();
    }
    if (next_is(Kind::Question)) {
      ++cursor_;
      return Quantifier::optional();
    }
    return std::nullopt;
  }

  TextNesting nesting_;
};

}  // namespace quenlor::grammar::text
