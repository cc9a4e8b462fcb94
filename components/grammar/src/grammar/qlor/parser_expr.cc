// QLOR rule bodies: expressions and the two automaton-body syntaxes.
//
// Precedence, loosest first: `|` (one flat choice per level), `&` (left
// grouping) with trailing `-` operands (all of one exclusion form one
// subtrahend), juxtaposition, one postfix quantifier or separated-sequence
// suffix, atoms. Parentheses leave no node except where the tree must
// remember them (a subtrahend, a separated-sequence item: `Group`).
//
// Automaton bodies number their states by first appearance of the state's
// name anywhere in the body; an integer is a name, not an index. Edge
// labels are interned so that equal expressions share one label.
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"
#include "grammar/qlor/parser.h"

namespace quenlor::grammar::qlor {

using K = Tok::Kind;

std::uint32_t intern_expr_nfa_symbol(std::vector<GrammarExpr>& symbols,
                                     absl::flat_hash_map<GrammarExpr, std::uint32_t>& index, GrammarExpr expr) {
  if (!index.empty()) {
    if (auto it = index.find(expr); it != index.end()) return it->second;
  }
  QUENLOR_INVARIANT(symbols.size() < (std::size_t{1} << 31), "ExprNFA symbol table exceeded i32 labels");
  const auto label = static_cast<std::uint32_t>(symbols.size());
  symbols.push_back(expr);
  index.emplace(std::move(expr), label);
  return label;
}

bool QlorParser::next_starts_item() const {
  switch (peek().kind) {
    case K::Ident:
    case K::StringLit:
    case K::RegexLit:
    case K::CharClass:
    case K::LParen:
    case K::At:
    case K::Dot:
      return true;
    default:
      return false;
  }
}

GrammarExpr QlorParser::parse_nt_expr(bool terminal) {
  if (v1_ && !next_starts_item()) {
    fail("QLOR v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly");
  }
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(next_starts_item() ? parse_nt_exclude(terminal) : GrammarExpr::sequence({}));
  while (next_is(K::Pipe)) {
    take();
    if (v1_ && !next_starts_item()) fail("QLOR v1 expressions cannot contain empty alternatives; use 'eps' explicitly");
    alternatives.push_back(next_starts_item() ? parse_nt_exclude(terminal) : GrammarExpr::sequence({}));
  }
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return GrammarExpr::choice(std::move(alternatives));
}

GrammarExpr QlorParser::parse_nt_exclude(bool terminal) {
  GrammarExpr left = parse_nt_seq(terminal);
  while (next_is(K::Amp)) {
    take();
    left = GrammarExpr::intersect(std::move(left), parse_nt_seq(terminal));
  }
  if (!next_is(K::Minus)) return left;
  std::vector<GrammarExpr> subtrahends;
  while (next_is(K::Minus)) {
    take();
    if (next_is(K::LParen)) {
      subtrahends.push_back(GrammarExpr::group(parenthesized(terminal)));
      continue;
    }
    GrammarExpr subtrahend = parse_nt_postfix(terminal);
    while (next_is(K::Amp)) {
      take();
      subtrahend = GrammarExpr::intersect(std::move(subtrahend), parse_nt_postfix(terminal));
    }
    if (next_starts_item()) fail("invalid syntax: RHS sequence subtraction must be parenthesized");
    subtrahends.push_back(std::move(subtrahend));
  }
  if (subtrahends.size() == 1) return GrammarExpr::subtract(std::move(left), std::move(subtrahends.front()));
  return GrammarExpr::subtract(std::move(left), GrammarExpr::choice(std::move(subtrahends)));
}

GrammarExpr QlorParser::parse_nt_seq(bool terminal) {
  std::vector<GrammarExpr> items;
  while (next_starts_item()) items.push_back(parse_nt_postfix(terminal));
  if (items.empty()) fail("expected at least one expression item");
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

// `( expr )` from its `(` through its `)`: the inner expression.
GrammarExpr QlorParser::parenthesized(bool terminal) {
  Nest nest(nesting_);
  consume(Tok::of(K::LParen));
  GrammarExpr inner = parse_nt_expr(terminal);
  consume(Tok::of(K::RParen));
  return inner;
}

std::optional<Quantifier> QlorParser::parse_quantifier() {
  switch (peek().kind) {
    case K::Star:
      take();
      return Quantifier::zero_or_more();
    case K::Plus:
      take();
      return Quantifier::one_or_more();
    case K::Quest:
      take();
      return Quantifier::optional();
    case K::LBrace: {
      take();
      const std::uint64_t min = expect_int();
      if (!next_is(K::Comma)) {
        consume(Tok::of(K::RBrace));
        return Quantifier::range(min, min);
      }
      take();
      if (next_is(K::RBrace)) {
        take();
        return Quantifier::range(min, std::nullopt);
      }
      const std::uint64_t max = expect_int();
      consume(Tok::of(K::RBrace));
      if (max < min) {
        fail("repetition upper bound " + std::to_string(max) + " is smaller than lower bound " + std::to_string(min));
      }
      return Quantifier::range(min, max);
    }
    default:
      return std::nullopt;
  }
}

namespace {

bool quantifier_ahead(const Tok& tok) {
  return tok.is(K::LBrace) || tok.is(K::Star) || tok.is(K::Plus) || tok.is(K::Quest);
}

}  // namespace

GrammarExpr QlorParser::parse_nt_postfix(bool terminal) {
  GrammarExpr x = parse_nt_atom(terminal);
  if (next_is(K::Tilde)) {
    take();
    bool allow_empty = true;
    if (next_is(K::Plus)) {
      take();
      allow_empty = false;
    }
    consume(Tok::of(K::LParen));
    std::vector<SeparatedItem> items;
    for (;;) {
      GrammarExpr item = next_is(K::LParen) ? GrammarExpr::group(parenthesized(terminal)) : parse_nt_atom(terminal);
      std::optional<Quantifier> quantifier = parse_quantifier();
      if (quantifier && quantifier_ahead(peek())) {
        fail(
            "only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, e.g. "
            "`sep ~ ( (expr+)? )`, when the outer quantifier should bind to the separator");
      }
      items.push_back(SeparatedItem{std::move(item), std::move(quantifier)});
      if (!next_starts_item()) break;
    }
    consume(Tok::of(K::RParen));
    if (quantifier_ahead(peek())) {
      fail("quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule instead");
    }
    return GrammarExpr::separated_sequence(std::move(items), std::move(x), allow_empty);
  }
  if (std::optional<Quantifier> quantifier = parse_quantifier()) return GrammarExpr::repeat(std::move(x), *quantifier);
  return x;
}

GrammarExpr QlorParser::parse_nt_atom(bool terminal) {
  switch (peek().kind) {
    case K::Ident: {
      Tok tok = take();
      if (tok.text == "eps") return GrammarExpr::epsilon();
      return GrammarExpr::ref(std::move(tok.text));
    }
    case K::StringLit:
      return GrammarExpr::literal(take().text);
    case K::RegexLit: {
      Tok tok = take();
      if (!terminal) fail("raw regex literals are only allowed in terminal (`t`) rules");
      if (!nesting_.admits_pattern(tok.text)) fail(nesting_.too_deep_message());
      if (v1_) {
        if (auto valid = lexer::validate_regular_regex(tok.text); !valid) {
          fail("invalid QLOR v1 regex: " + valid.error());
        }
      }
      return GrammarExpr::regex(std::move(tok.text));
    }
    case K::CharClass: {
      Tok tok = take();
      const bool negated = !tok.text.empty() && tok.text.front() == '^';
      if (negated) tok.text.erase(0, 1);
      return GrammarExpr::char_class(std::move(tok.text), negated, tok.utf8);
    }
    case K::Dot:
      take();
      return GrammarExpr::any_byte();
    case K::At: {
      if (v1_) {
        fail(
            "QLOR v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and bind it by name");
      }
      take();
      Tok word = take();
      if (!word.is_ident("token")) fail("expected 'token' after '@' in expression, got " + word.debug());
      consume(Tok::of(K::LParen));
      const std::uint64_t id = expect_int();
      consume(Tok::of(K::RParen));
      if (id > UINT32_MAX) fail("special LLM token id does not fit in u32");
      return GrammarExpr::special_token(static_cast<std::uint32_t>(id));
    }
    case K::LParen:
      return parenthesized(terminal);
    default:
      fail("unexpected token " + peek().debug() + " in NT expression");
  }
}

// ---- automaton bodies ----

struct QlorParser::NfaBody {
  fa::NFA nfa{{}, {}};
  std::vector<GrammarExpr> symbols;
  absl::flat_hash_map<GrammarExpr, std::uint32_t> symbol_index;
  absl::flat_hash_map<std::string, std::uint32_t> state_ids;  // "n:name" / "i:7" -> state
  std::vector<std::string> state_names;

  void add_start(std::uint32_t state) {
    for (std::uint32_t s : nfa.start_states) {
      if (s == state) return;
    }
    nfa.start_states.push_back(state);
  }
  void add_edge(std::uint32_t from, GrammarExpr label, std::uint32_t to) {
    if (label.is<GrammarExpr::Epsilon>()) {
      nfa.add_epsilon(from, to);
      return;
    }
    const std::uint32_t id = intern_expr_nfa_symbol(symbols, symbol_index, std::move(label));
    nfa.add_transition(from, static_cast<fa::Label>(id), to);
  }
};

std::uint32_t QlorParser::read_state(NfaBody& body) {
  Tok tok = take();
  std::string key, display;
  if (tok.is(K::Ident)) {
    display = tok.text;
    key = "n:" + tok.text;
  } else if (tok.is(K::Int)) {
    display = std::to_string(tok.value);
    key = "i:" + display;
  } else {
    fail("expected FA state name or integer, got " + tok.debug());
  }
  if (auto it = body.state_ids.find(key); it != body.state_ids.end()) return it->second;
  const std::uint32_t state = body.nfa.add_state();
  body.state_ids.emplace(std::move(key), state);
  body.state_names.push_back(std::move(display));
  return state;
}

ExprNFA QlorParser::finish_nfa_body(NfaBody& body) {
  return ExprNFA(std::move(body.nfa), std::move(body.symbols)).with_state_names(std::move(body.state_names));
}

ExprNFA QlorParser::parse_v1_expr_nfa_body(bool terminal) {
  consume(Tok::of(K::LBrace));
  NfaBody body;
  for (;;) {
    const Tok& next = peek();
    if (next.is(K::RBrace)) break;
    if (next.is(K::Eof)) fail("unterminated QLOR v1 FA body");
    if (next.is_ident("start") && !peek(1).is(K::ThinArrow)) {
      take();
      body.nfa.start_states.clear();
      read_state_list(body, [&](std::uint32_t state) { body.add_start(state); });
    } else if (next.is_ident("accept") && !peek(1).is(K::ThinArrow)) {
      take();
      if (next_is(K::Semi)) fail("QLOR v1 FA must declare at least one accept state");
      read_state_list(body, [&](std::uint32_t state) { body.nfa.states[state].is_accepting = true; });
    } else if (next.is(K::Ident) || next.is(K::Int)) {
      const std::uint32_t from = read_state(body);
      consume(Tok::of(K::ThinArrow));
      const std::uint32_t to = read_state(body);
      consume(Tok::of(K::Colon));
      if (!next_starts_item()) fail("QLOR v1 FA edge expression cannot be empty; use 'eps'");
      body.add_edge(from, parse_nt_expr(terminal), to);
      consume(Tok::of(K::Semi));
    } else {
      fail("unexpected token " + next.debug() + " in QLOR v1 FA body");
    }
  }
  take();
  if (body.nfa.start_states.empty()) fail("FA definition has no start state");
  bool any_accepting = false;
  for (const fa::NFAState& state : body.nfa.states) any_accepting = any_accepting || state.is_accepting;
  if (!any_accepting) fail("FA definition has no accept state");
  return finish_nfa_body(body);
}

ExprNFA QlorParser::parse_legacy_expr_nfa_body(bool terminal) {
  consume(Tok::of(K::LBrace));
  NfaBody body;
  auto arrow_after = [this](std::size_t ahead) { return peek(ahead).is(K::Dashes) || peek(ahead).is(K::Arrow); };
  for (;;) {
    const Tok& next = peek();
    if (next.is(K::RBrace)) {
      take();
      if (body.nfa.start_states.empty()) fail("FA definition has no start state");
      return finish_nfa_body(body);
    }
    if (next.is_ident("start") && !arrow_after(1)) {
      take();
      body.nfa.start_states.clear();
      read_state_list(body, [&](std::uint32_t state) { body.add_start(state); });
    } else if (next.is_ident("accept") && !arrow_after(1)) {
      take();
      if (next_is(K::Semi)) {
        take();
      } else {
        read_state_list(body, [&](std::uint32_t state) { body.nfa.states[state].is_accepting = true; });
      }
    } else if (next.is(K::Ident) || next.is(K::Int)) {
      const std::uint32_t from = read_state(body);
      if (next_is(K::Arrow)) {
        take();
        const std::uint32_t to = read_state(body);
        body.nfa.add_epsilon(from, to);
      } else if (next_is(K::Dashes)) {
        take();
        if (next_is(K::Arrow)) fail("FA transition expression cannot be empty; use epsilon transition syntax");
        if (!next_starts_item()) fail("expected FA transition expression item before '-->', got " + peek().debug());
        GrammarExpr label = parse_nt_expr(terminal);
        if (label.is<GrammarExpr::Epsilon>()) {
          fail("an epsilon FA transition is written `source --> target`, not `source -- eps --> target`");
        }
        consume(Tok::of(K::Arrow));
        const std::uint32_t to = read_state(body);
        body.add_edge(from, std::move(label), to);
      } else {
        fail("expected '--' or '-->' after FA transition source, got " + peek().debug());
      }
      consume(Tok::of(K::Semi));
    } else {
      fail("unexpected token " + next.debug() + " in FA definition");
    }
  }
}

}  // namespace quenlor::grammar::qlor
