// QLOR declarations and scopes: dialect selection, the statement loop of a
// scope, rule declarations, lexer groups and the token primitives.
//
// The dialect is decided once from the first three tokens: `qlor 1 ;` is
// the v1 dialect, `qlor N` with anything else is refused, every other text
// is legacy. The dialects differ in the declaration operator (`=` against
// `::=`), where lexer groups may stand, which statements exist, and (in the
// expression parser) empty bodies, `@token(N)` and regex validation.
#include "grammar/qlor/parser.h"

#include "grammar/qlor/lexer.h"
#include "import/front_end_text.h"
#include "quenlor/base/utf8_lossy.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::grammar::qlor {

using K = Tok::Kind;

void fail(std::string message) { throw QlorFailure{std::move(message)}; }

Expected<ParsedQlorScope, std::string> parse_qlor_scope(std::string_view text) {
  auto tokens = Lexer(text).tokenize();
  if (!tokens) return Unexpected(std::move(tokens.error()));
  try {
    QlorParser parser(std::move(*tokens));
    return parser.parse_root_scope();
  } catch (QlorFailure& f) {
    return Unexpected(std::move(f.message));
  }
}

QlorParser::Nest::Nest(text::TextNesting& nesting) : nesting_(nesting) {
  if (!nesting_.enter()) fail(nesting_.too_deep_message());
}

QlorParser::QlorParser(std::vector<Tok> tokens) : tokens_(std::move(tokens)) {
  if (tokens_.size() >= 3 && tokens_[0].is_ident("qlor") && tokens_[1].is(K::Int)) {
    if (tokens_[1].value != 1 || !tokens_[2].is(K::Semi)) {
      fail("unsupported or malformed QLOR version header: qlor " + std::to_string(tokens_[1].value) +
           "; only qlor 1; is supported");
    }
    v1_ = true;
  }
}

const Tok& QlorParser::peek(std::size_t ahead) const {
  static const Tok eof = Tok::of(K::Eof);
  return next_ + ahead < tokens_.size() ? tokens_[next_ + ahead] : eof;
}

Tok QlorParser::take() {
  Tok tok = peek();
  ++next_;
  return tok;
}

void QlorParser::consume(const Tok& expected) {
  Tok got = take();
  if (got != expected) fail("expected " + expected.debug() + ", got " + got.debug());
}

std::string QlorParser::expect_ident() {
  Tok got = take();
  if (!got.is(K::Ident)) fail("expected identifier, got " + got.debug());
  return std::move(got.text);
}

std::uint64_t QlorParser::expect_int() {
  Tok got = take();
  if (!got.is(K::Int)) fail("expected integer, got " + got.debug());
  return got.value;
}

void QlorParser::consume_decl_eq() {
  Tok got = take();
  if (v1_ && !got.is(K::Equals)) fail("QLOR v1 declarations require '='; '::=' is legacy syntax");
  if (!v1_ && !got.is(K::DeclEq)) fail("legacy unversioned QLOR declarations require '::='");
}

ParsedQlorScope QlorParser::parse_root_scope() {
  if (v1_) {
    take();  // qlor
    take();  // 1
    consume(Tok::of(K::Semi));
  }
  return parse_scope(false, "grammar");
}

ParsedQlorScope QlorParser::parse_scope(bool nested, const std::string& label) {
  ParsedQlorScope scope;
  bool has_start = false;
  for (;;) {
    const Tok& next = peek();
    if (next.is(K::RBrace)) {
      if (!nested) fail("unexpected '}' at top level");
      take();
      break;
    }
    if (next.is(K::Eof)) {
      if (nested) fail("unterminated " + label);
      break;
    }
    if (!next.is(K::Ident)) fail("unexpected token " + next.debug() + " in " + label);
    const Tok statement = take();
    const std::string& word = statement.text;
    if (word == "t") {
      scope.rules.push_back(parse_rule(true, false));
    } else if (word == "nt") {
      scope.rules.push_back(parse_rule(false, false));
    } else if (word == "internal") {
      Tok t = take();
      if (!t.is_ident("t")) fail("expected 't' after 'internal', got " + t.debug());
      scope.rules.push_back(parse_rule(true, true));
    } else if (word == "fa" || word == "nfa") {
      if (v1_) fail("QLOR v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'");
      std::string name = expect_ident();
      consume_decl_eq();
      GrammarExpr body = GrammarExpr::expr_nfa(parse_legacy_expr_nfa_body(false));
      consume(Tok::of(K::Semi));
      if (std::string problem = text::rule_depth_problem(name, body); !problem.empty()) fail(std::move(problem));
      scope.rules.push_back(NamedRule{std::move(name), std::move(body), false, false});
    } else if (word == "start") {
      if (has_start) fail(label + " has more than one 'start' declaration");
      scope.start = expect_ident();
      has_start = true;
      consume(Tok::of(K::Semi));
    } else if (word == "ignore") {
      if (scope.ignore) fail(label + " has more than one 'ignore' declaration");
      scope.ignore = expect_ident();
      consume(Tok::of(K::Semi));
    } else if (word == "subgrammar" || word == "g") {
      std::string name = expect_ident();
      consume_decl_eq();
      consume(Tok::of(K::LBrace));
      ParsedQlorScope inner;
      {
        Nest nest(nesting_);
        inner = parse_scope(true, "subgrammar '" + name + "'");
      }
      consume(Tok::of(K::Semi));
      scope.subgrammars.push_back(ParsedSubgrammar{std::move(name), Box<ParsedQlorScope>(std::move(inner))});
    } else if (word == "extern") {
      Tok kind = take();
      if (kind.is_ident("grammar")) {
        std::string name = expect_ident();
        consume(Tok::of(K::Semi));
        scope.subgrammars.push_back(ParsedSubgrammar{std::move(name), std::nullopt});
      } else if (kind.is_ident("token")) {
        if (!v1_) fail("extern token declarations require a leading 'qlor 1;' header");
        std::string name = expect_ident();
        consume(Tok::of(K::Semi));
        scope.external_terminals.push_back(ParsedExternalTerminal{std::move(name), {}});
      } else {
        fail("expected 'token' or 'grammar' after 'extern', got " + kind.debug());
      }
    } else if (word == "lexer") {
      if (v1_) fail("QLOR v1 lexer groups must be inside 'pragma quenlor { ... }'");
      parse_lexer_group(scope);
    } else if (word == "pragma" && v1_) {
      std::string ns = expect_ident();
      if (ns != "quenlor") fail("unsupported QLOR v1 pragma namespace " + debug_quote(ns));
      consume(Tok::of(K::LBrace));
      while (!next_is(K::RBrace)) {
        Tok entry = take();
        if (!entry.is_ident("lexer")) fail("unexpected token " + entry.debug() + " in pragma quenlor");
        parse_lexer_group(scope);
      }
      take();
    } else {
      fail("unexpected keyword '" + word + "' in " + label);
    }
  }
  if (!has_start) fail(label + " has no 'start' declaration");
  return scope;
}

bool QlorParser::legacy_fa_body_ahead() const {
  if (!peek(0).is_ident("fa") || !peek(1).is(K::LBrace)) return false;
  const Tok& third = peek(2);
  if (third.is(K::RBrace) || third.is_ident("start") || third.is_ident("accept")) return true;
  return (third.is(K::Int) || third.is(K::Ident)) && (peek(3).is(K::Dashes) || peek(3).is(K::Arrow));
}

NamedRule QlorParser::parse_rule(bool is_terminal, bool is_internal) {
  std::string name = expect_ident();
  consume_decl_eq();
  GrammarExpr body;
  if (v1_) {
    if (peek().is_ident("fa")) {
      take();
      body = GrammarExpr::expr_nfa(parse_v1_expr_nfa_body(is_terminal));
    } else if (!next_starts_item()) {
      fail("QLOR v1 declaration bodies cannot be empty; use 'eps' explicitly");
    } else {
      body = parse_nt_expr(is_terminal);
    }
  } else if (legacy_fa_body_ahead()) {
    take();
    body = GrammarExpr::expr_nfa(parse_legacy_expr_nfa_body(is_terminal));
  } else {
    body = parse_nt_expr(is_terminal);
  }
  consume(Tok::of(K::Semi));
  if (std::string problem = text::rule_depth_problem(name, body); !problem.empty()) fail(std::move(problem));
  return NamedRule{std::move(name), std::move(body), is_terminal, is_internal};
}

void QlorParser::parse_lexer_group(ParsedQlorScope& scope) {
  Tok group_word = take();
  if (!group_word.is_ident("group")) fail("expected 'group' after 'lexer', got " + group_word.debug());
  const std::string group = expect_ident();
  consume_decl_eq();
  for (;;) {
    Tok item = take();
    if (item.is(K::Ident)) {
      if (!scope.terminal_lexer_groups.emplace(item.text, group).second) {
        fail("terminal '" + item.text + "' is assigned to more than one lexer group");
      }
    } else if (item.is(K::StringLit)) {
      if (!scope.literal_lexer_groups.emplace(item.text, group).second) {
        fail("literal " + debug_quote(base::utf8_lossy(item.text)) +
             " is assigned to more than one lexer group");
      }
    } else if (item.is(K::Star)) {
      if (scope.catch_all_lexer_group) fail("the catch-all '*' is assigned to more than one lexer group");
      scope.catch_all_lexer_group = group;
    } else if (item.is(K::At)) {
      Tok word = take();
      if (!word.is_ident("literals")) fail("expected 'literals' after '@', got " + word.debug());
      if (scope.literals_lexer_group) fail("'@literals' is assigned to more than one lexer group");
      scope.literals_lexer_group = group;
    } else {
      fail("expected terminal name, literal, or '*', got " + item.debug());
    }
    if (next_is(K::Comma)) {
      take();
      continue;
    }
    consume(Tok::of(K::Semi));
    return;
  }
}

}  // namespace quenlor::grammar::qlor
