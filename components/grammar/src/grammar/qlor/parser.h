// The QLOR parser: a token vector to the tree of parsed scopes.
//
// Recursive descent with one token of look-ahead (the legacy automaton test
// looks up to four tokens ahead). Reading at or past the end yields `Eof`.
// The dialect (`qlor 1;` header or legacy) is fixed when the parser is made.
// Failures are single messages that end the whole parse; inside the parser
// they travel as `QlorFailure` and `parse_qlor_scope` returns them.
//
// Nesting of subgrammar blocks and parenthesised groups together is bounded
// by the parse's `text::TextNesting`; each finished rule body is bounded by
// `kMaxGrammarExprDepth`.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/qlor/parsed_scope.h"
#include "grammar/qlor/token.h"
#include "import/front_end_text.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::grammar::qlor {

struct QlorFailure {
  std::string message;
};
[[noreturn]] void fail(std::string message);

// Lexes and parses a whole text into its root scope.
Expected<ParsedQlorScope, std::string> parse_qlor_scope(std::string_view text);

// Interns an automaton edge label: equal expressions share one label, new
// ones get the next label (dense, by first occurrence). More than 2^31
// labels raises InternalInvariantViolation.
std::uint32_t intern_expr_nfa_symbol(std::vector<GrammarExpr>& symbols,
                                     absl::flat_hash_map<GrammarExpr, std::uint32_t>& index, GrammarExpr expr);

class QlorParser {
 public:
  // Decides the dialect; a `qlor N` header other than `qlor 1;` fails.
  explicit QlorParser(std::vector<Tok> tokens);

  bool is_v1() const { return v1_; }

  ParsedQlorScope parse_root_scope();
  ParsedQlorScope parse_scope(bool nested, const std::string& label);
  NamedRule parse_rule(bool is_terminal, bool is_internal);
  void parse_lexer_group(ParsedQlorScope& scope);

  // Expressions, loosest level first.
  GrammarExpr parse_nt_expr(bool terminal);
  GrammarExpr parse_nt_exclude(bool terminal);
  GrammarExpr parse_nt_seq(bool terminal);
  GrammarExpr parse_nt_postfix(bool terminal);
  GrammarExpr parse_nt_atom(bool terminal);
  ExprNFA parse_v1_expr_nfa_body(bool terminal);
  ExprNFA parse_legacy_expr_nfa_body(bool terminal);

  // Token primitives: each takes the next token, whether or not it fits.
  void consume(const Tok& expected);
  std::string expect_ident();
  std::uint64_t expect_int();
  void consume_decl_eq();

 private:
  // One level of parenthesis or block nesting, for the lifetime of the guard.
  class Nest {
   public:
    explicit Nest(text::TextNesting& nesting);
    ~Nest() { nesting_.leave(); }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    text::TextNesting& nesting_;
  };

  struct NfaBody;  // the automaton under construction
  std::uint32_t read_state(NfaBody& body);
  // `first, second, ...;`: each state read, in order, to `each`.
  template <typename Each>
  void read_state_list(NfaBody& body, const Each& each) {
    do {
      each(read_state(body));
    } while (next_is(Tok::Kind::Comma) && (take(), true));
    consume(Tok::of(Tok::Kind::Semi));
  }
  ExprNFA finish_nfa_body(NfaBody& body);

  const Tok& peek(std::size_t ahead = 0) const;
  Tok take();
  bool next_is(Tok::Kind kind) const { return peek().kind == kind; }
  bool next_starts_item() const;
  std::optional<Quantifier> parse_quantifier();
  GrammarExpr parenthesized(bool terminal);
  bool legacy_fa_body_ahead() const;

  std::vector<Tok> tokens_;
  std::size_t next_ = 0;
  bool v1_ = false;
  text::TextNesting nesting_;
};

}  // namespace quenlor::grammar::qlor
