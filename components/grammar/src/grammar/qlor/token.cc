// Debug forms of QLOR tokens: the kind name, then the payload in
// parentheses (texts quoted and escaped, literal bytes as a decimal list).
#include "grammar/qlor/token.h"

#include <array>

#include "quenlor/invariant/debug_quote.h"

namespace quenlor::grammar::qlor {
namespace {

constexpr std::array<const char*, 27> kKindNames = {
    "Ident",  "StringLit", "RegexLit", "CharClass", "Int",   "DeclEq", "Equals", "Colon",     "Semi",
    "LParen", "RParen",    "LBrace",   "RBrace",    "Pipe",  "Amp",    "Minus",  "Dashes",    "Arrow",
    "ThinArrow", "Tilde",  "Star",     "At",        "Plus",  "Quest",  "Comma",  "Dot",       "Eof",
};

}  // namespace

std::string Tok::debug() const {
  std::string name = kKindNames[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Kind::Ident:
    case Kind::RegexLit:
      return name + "(" + debug_quote(text) + ")";
    case Kind::CharClass:
      return name + "(" + debug_quote(text) + ", " + (utf8 ? "true" : "false") + ")";
    case Kind::StringLit: {
      std::string out = name + "([";
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(static_cast<unsigned char>(text[i]));
      }
      return out + "])";
    }
    case Kind::Int:
      return name + "(" + std::to_string(value) + ")";
    default:
      return name;
  }
}

}  // namespace quenlor::grammar::qlor
