// The Lark front end's lexer, parser and assembly.
//
// The lexer turns the text into tokens (line feeds included: a rule body
// ends at a line feed unless the next non-empty line starts with `|`). The
// parser reads statements (`%ignore ATOM` or a rule) into named rules; the
// assembly picks the start rule ("start" if defined, else the first rule),
// marks uppercase-named rules as terminals and gathers the ignore atoms into
// one `__IGNORE` terminal. Regex patterns are kept raw for the lowering,
// except those the lenient regex reading would plainly change, which are
// refused here.
#include <cstdint>
#include <string>
#include <vector>

#include "import/front_end_text.h"
#include "import/lark/lark_internal.h"
#include "import/regex_fidelity.h"
#include "import/text_scanner.h"
#include "import/token_descent.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::grammar {
namespace lark {
namespace {

using text::fail;
using text::is_terminal_name;

struct Token {
  enum class Kind : std::uint8_t {
    Ident,
    Terminal,
    Literal,
    SpecialToken,
    Regex,
    LParen,
    RParen,
    LBracket,
    RBracket,
    Pipe,
    Star,
    Plus,
    Question,
    Colon,
    Newline,
    Dot,
    Tilde,
    Number,
    Comma,
    Arrow,
    Bang,
    PercentIgnore,
  };
  Kind kind;
  std::string text;         // Ident, Terminal, Literal, Regex
  std::uint64_t value = 0;  // SpecialToken, Number

  bool operator==(const Token&) const = default;

  std::string debug() const {
    static const char* names[] = {"Ident",    "Terminal", "Literal",  "SpecialToken", "Regex",  "LParen",
                                  "RParen",   "LBracket", "RBracket", "Pipe",         "Star",   "Plus",
                                  "Question", "Colon",    "Newline",  "Dot",          "Tilde",  "Number",
                                  "Comma",    "Arrow",    "Bang",     "PercentIgnore"};
    const std::string name = names[static_cast<std::size_t>(kind)];
    switch (kind) {
      case Kind::Ident:
      case Kind::Terminal:
      case Kind::Literal:
      case Kind::Regex:
        return name + "(" + debug_quote(text) + ")";
      case Kind::SpecialToken:
      case Kind::Number:
        return name + "(" + std::to_string(value) + ")";
      default:
        return name;
    }
  }
};
using K = Token::Kind;

Token of(K kind) { return Token{kind, {}, 0}; }

constexpr text::StringRules kStrings{"unterminated string", "unterminated escape",
                                     text::StringRules::Hex::Characters};

std::vector<Token> lex(std::string_view src) {
  text::Scanner scan(src, "Lark");
  std::vector<Token> tokens;
  for (scan.skip_blanks(); !scan.at_end(); scan.skip_blanks()) {
    const std::uint8_t c = scan.peek();
    K single;
    switch (c) {
      case '#':
        scan.skip_line();
        continue;
      case '\n': single = K::Newline; break;
      case '!': single = K::Bang; break;
      case '(': single = K::LParen; break;
      case ')': single = K::RParen; break;
      case '[': single = K::LBracket; break;
      case ']': single = K::RBracket; break;
      case '|': single = K::Pipe; break;
      case '*': single = K::Star; break;
      case '+': single = K::Plus; break;
      case '?': single = K::Question; break;
      case ':': single = K::Colon; break;
      case ',': single = K::Comma; break;
      case '.': single = K::Dot; break;
      case '~': single = K::Tilde; break;
      case '-':
        if (scan.next_is('>', 1)) {
          scan.skip(2);
          tokens.push_back(of(K::Arrow));
          continue;
        }
        fail("unexpected '-'");
      case '%':
        // Directives other than %ignore are skipped with their line.
        if (scan.starts_with("%ignore") && (scan.rest().size() == 7 || !text::is_word(scan.peek(7)))) {
          scan.skip(7);
          tokens.push_back(of(K::PercentIgnore));
        } else {
          scan.skip_line();
        }
        continue;
      case '"':
      case '\'':
        tokens.push_back(Token{K::Literal, scan.quoted(kStrings), 0});
        continue;
      case '/':
        if (scan.next_is('/', 1)) {
          scan.skip_line();
        } else {
          scan.skip();
          tokens.push_back(Token{K::Regex, scan.raw_until('/', "unterminated regex", "unterminated regex"), 0});
        }
        continue;
      case '@':
        tokens.push_back(Token{K::SpecialToken, {}, scan.special_token()});
        continue;
      default:
        if (text::is_digit(c)) {
          tokens.push_back(Token{K::Number, {}, scan.number()});
          continue;
        }
        if (text::is_letter(c) || c == '_') {
          std::string name(scan.word());
          const K kind = is_terminal_name(name) ? K::Terminal : K::Ident;
          tokens.push_back(Token{kind, std::move(name), 0});
          continue;
        }
        fail("unexpected character '" + text::byte_as_char(c) + "' at position " + std::to_string(scan.pos()));
    }
    scan.skip();
    tokens.push_back(of(single));
  }
  return tokens;
}

// The written form of one byte inside a character-class body.
std::string escape_char_class_byte(std::uint8_t b) {
  static const char* hex = "0123456789abcdef";
  switch (b) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '-':
    case '\\':
    case ']':
    case '^':
      return std::string("\\") + static_cast<char>(b);
    default:
      if (b >= 0x20 && b <= 0x7E) return std::string(1, static_cast<char>(b));
      return std::string("\\x") + hex[b >> 4] + hex[b & 0xF];
  }
}

class Parser : public text::Descent<Parser, Token> {
 public:
  using Descent::Descent;

  NamedGrammar run() {
    NamedGrammar grammar;
    std::vector<GrammarExpr> ignores;
    for_each_statement([&] {
      if (next_is(K::PercentIgnore)) {
        ++cursor_;
        ignores.push_back(parse_atom());
      } else {
        grammar.rules.push_back(parse_rule());
      }
    });
    if (grammar.rules.empty()) fail("empty grammar");
    grammar.start = grammar.rules.front().name;
    for (NamedRule& rule : grammar.rules) {
      if (rule.name == "start") grammar.start = "start";
      rule.is_terminal = is_terminal_name(rule.name);
    }
    if (!ignores.empty()) {
      GrammarExpr body = ignores.size() == 1 ? std::move(ignores.front()) : GrammarExpr::choice(std::move(ignores));
      grammar.rules.push_back(NamedRule{"__IGNORE", std::move(body), true, false});
      grammar.ignore = "__IGNORE";
    }
    return grammar;
  }

 private:
  friend Descent;

  static constexpr K kAtomStarts[] = {K::Ident,  K::Terminal, K::Literal,  K::SpecialToken,
                                      K::Regex,  K::LParen,   K::LBracket, K::Dot};

  void expect_token(K kind) {
    if (at_end()) fail("expected " + of(kind).debug() + ", got end of input");
    const Token& got = tokens_[cursor_++];
    if (got.kind != kind) fail("expected " + of(kind).debug() + ", got " + got.debug());
  }

  NamedRule parse_rule() {
    while (next_is(K::Question) || next_is(K::Bang)) ++cursor_;
    if (at_end()) fail("expected rule name, got end of input");
    Token name = tokens_[cursor_++];
    if (name.kind != K::Ident && name.kind != K::Terminal) fail("expected rule name, got " + name.debug());
    if (next_is(K::Dot) && next_is(K::Number, 1)) cursor_ += 2;  // priority, dropped
    expect_token(K::Colon);
    GrammarExpr body = parse_alternatives();
    if (std::string problem = text::rule_depth_problem(name.text, body); !problem.empty()) fail(problem);
    return NamedRule{std::move(name.text), std::move(body), false, false};
  }

  // An alias after an alternative (`-> name`) is read and dropped.
  void after_alternative() {
    if (!next_is(K::Arrow)) return;
    ++cursor_;
    if (at_end()) fail("expected alias name after ->, got end of input");
    const Token& alias = tokens_[cursor_++];
    if (alias.kind != K::Ident && alias.kind != K::Terminal) fail("expected alias name after ->, got " + alias.debug());
  }

  // A `|` continues the body, also at the start of a later line.
  bool next_alternative() {
    if (next_is(K::Pipe)) {
      ++cursor_;
      return true;
    }
    if (!next_is(K::Newline)) return false;
    const std::size_t line_end = cursor_;
    skip_newlines();
    if (!next_is(K::Pipe)) {
      cursor_ = line_end;
      return false;
    }
    ++cursor_;
    return true;
  }

  // `~ N` or `~ N..M` after an atom.
  bool other_suffix(GrammarExpr& atom) {
    if (!next_is(K::Tilde)) return false;
    ++cursor_;
    if (!next_is(K::Number)) fail("expected number after ~");
    const std::uint64_t min = tokens_[cursor_++].value;
    std::uint64_t max = min;
    if (next_is(K::Dot) && next_is(K::Dot, 1)) {
      cursor_ += 2;
      if (!next_is(K::Number)) fail("expected number after ..");
      max = tokens_[cursor_++].value;
      if (max < min) fail("tilde max must be >= min");
    }
    atom = GrammarExpr::repeat(std::move(atom), Quantifier::range(min, max));
    return true;
  }

  GrammarExpr nested(K close, bool optional) {
    GrammarExpr inner = nested_alternatives();
    expect_token(close);
    return optional ? GrammarExpr::repeat(std::move(inner), Quantifier::optional()) : std::move(inner);
  }

  GrammarExpr parse_atom() {
    if (!next_starts_atom()) {
      fail("expected atom, got " + (at_end() ? std::string("None") : "Some(" + tokens_[cursor_].debug() + ")"));
    }
    Token tok = tokens_[cursor_++];
    switch (tok.kind) {
      case K::Ident:
      case K::Terminal:
        return GrammarExpr::ref(std::move(tok.text));
      case K::Literal:
        if (next_is(K::Dot) && next_is(K::Dot, 1)) return literal_range(std::move(tok.text));
        if (tok.text.empty()) return GrammarExpr::sequence({});
        return GrammarExpr::literal(std::move(tok.text));
      case K::SpecialToken:
        return GrammarExpr::special_token(static_cast<std::uint32_t>(tok.value));
      case K::Regex:
        if (std::string problem = text::pattern_misreading(tok.text); !problem.empty()) {
          fail("unsupported Lark regex /" + tok.text + "/: " + problem);
        }
        check_pattern_nesting(tok.text);
        return GrammarExpr::regex(std::move(tok.text));
      case K::LParen:
        return nested(K::RParen, false);
      case K::LBracket:
        return nested(K::RBracket, true);
      default:  // Dot
        return GrammarExpr::any_byte();
    }
  }

  GrammarExpr literal_range(std::string low) {
    cursor_ += 2;
    if (at_end()) fail("expected literal after .. in Lark literal range, got end of input");
    Token high = tokens_[cursor_++];
    if (high.kind != K::Literal) fail("expected literal after .. in Lark literal range, got " + high.debug());
    if (low.size() != 1 || high.text.size() != 1) fail("Lark literal ranges currently require single-byte endpoints");
    const auto lo = static_cast<std::uint8_t>(low[0]), hi = static_cast<std::uint8_t>(high.text[0]);
    if (lo > hi) fail("invalid Lark literal range " + debug_quote(low) + ".." + debug_quote(high.text));
    return GrammarExpr::char_class(escape_char_class_byte(lo) + "-" + escape_char_class_byte(hi), false, true);
  }

};

}  // namespace
}  // namespace lark

Expected<NamedGrammar, Error> parse_lark_to_named_uncompressed(std::string_view text) {
  NamedGrammar assembled;
  try {
    assembled = lark::Parser(lark::lex(text)).run();
  } catch (text::Failure& failure) {
    return Unexpected(Error::grammar_parse(std::move(failure.message)));
  }
  auto normalized = normalize_lark_named(std::move(assembled));
  if (!normalized) return Unexpected(Error::grammar_parse(std::move(normalized.error())));
  return std::move(*normalized);
}

}  // namespace quenlor::grammar
