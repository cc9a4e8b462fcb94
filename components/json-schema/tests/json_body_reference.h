// A reference for JSON string body translations, shared by the string
// tests: every JSON writing of every short decoded string over a small
// alphabet, each character's writings marked admitted or not by how the
// pattern meets it; and a grammar over a Lowerer's rules whose membership is
// decided by brute force.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grammar_membership.h"
#include "json_schema/lower/lower.h"
#include "json_schema/string/pattern_body.h"
#include "json_schema/string/string_chars.h"
#include "pattern/search.h"
#include "pattern/utf8.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::json_schema::body_reference {

using G = GrammarExpr;
using Mode = JsonStringCompatMode;
constexpr Mode kModes[] = {Mode::Full, Mode::Llguidance};

inline std::string utf8(std::uint32_t cp) {
  std::string out;
  pattern::utf8::append(out, cp);
  return out;
}

// The JSON text of a decoded string as the writer makes it, each character
// in its canonical form (U+007F, which the body character has no raw form
// for, escaped).
inline std::string canonical_text(const std::vector<std::uint32_t>& decoded) {
  std::string out = "\"";
  for (std::uint32_t cp : decoded) out += cp == 0x7F ? "\\u007f" : canonical_json_char(cp);
  return out + "\"";
}

inline bool regex_accepts(const std::string& regex, std::string_view text) {
  return testing::expr_matches(lexer::parse_regex(regex, true), text);
}

inline pattern::Hir parse(std::string_view text) {
  auto hir = pattern::parse_pattern(text, pattern::kDefaultMaxNesting);
  EXPECT_TRUE(hir.has_value()) << text;
  return hir ? std::move(*hir) : pattern::Hir();
}

// ---- The reference ----

// Every \u writing of `cp` (each hex letter in either case).
inline std::set<std::string> unicode_escapes(std::uint32_t cp) {
  std::vector<std::string> out{"\\u"};
  for (int shift = 12; shift >= 0; shift -= 4) {
    const std::uint32_t d = (cp >> shift) & 0xF;
    std::vector<std::string> next;
    for (const std::string& s : out) {
      if (d < 10) {
        next.push_back(s + static_cast<char>('0' + d));
      } else {
        next.push_back(s + static_cast<char>('A' + d - 10));
        next.push_back(s + static_cast<char>('a' + d - 10));
      }
    }
    out = std::move(next);
  }
  return {out.begin(), out.end()};
}

inline std::string short_escape(std::uint32_t cp) {
  switch (cp) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '/': return "\\/";
    case 0x08: return "\\b";
    case 0x0C: return "\\f";
    case 0x0A: return "\\n";
    case 0x0D: return "\\r";
    case 0x09: return "\\t";
    default: return "";
  }
}

// Every text any mode could write for `cp`, raw controls included (but no
// raw backslash, whose texts would be those of escapes).
inline std::set<std::string> candidate_forms(std::uint32_t cp) {
  std::set<std::string> out;
  if (cp != '\\') out.insert(utf8(cp));
  if (!short_escape(cp).empty()) out.insert(short_escape(cp));
  if (cp < 0x10000) {
    auto u = unicode_escapes(cp);
    out.insert(u.begin(), u.end());
  }
  return out;
}

inline bool raw_safe(std::uint32_t cp) { return cp >= 0x20 && cp != '"' && cp != '\\' && cp != 0x7F; }
inline bool is_short(std::uint32_t cp, Mode mode) { return !short_escape(cp).empty() && (cp != '/' || mode == Mode::Full); }

enum class Kind { Literal, Class, Dot };

// The writings of `cp` the translation admits, by how the pattern meets it.
inline std::set<std::string> admitted_forms(std::uint32_t cp, Mode mode, Kind kind) {
  const bool full = mode == Mode::Full;
  std::set<std::string> out;
  auto add_escapes = [&] {
    auto u = unicode_escapes(cp);
    out.insert(u.begin(), u.end());
  };
  switch (kind) {
    case Kind::Literal:
      // No body character is a raw DEL: its escape stands for it.
      if (cp == 0x7F) {
        out = {"\\u007f", "\\u007F"};
        break;
      }
      // The writer's form; full mode adds \u for the characters JSON writes raw.
      out.insert(canonical_json_char(cp));
      if (cp == '/' && full) out.insert("\\/");
      if (full && raw_safe(cp) && cp < 0x10000) add_escapes();
      break;
    case Kind::Class:
      // Every writing the mode's body character takes.
      if (raw_safe(cp)) out.insert(utf8(cp));
      if (is_short(cp, mode)) out.insert(short_escape(cp));
      if (full ? cp < 0x10000 : (cp < 0x20 || cp == 0x7F)) add_escapes();
      break;
    case Kind::Dot:
      if (cp == 0x0A) break;
      if (raw_safe(cp)) out.insert(utf8(cp));
      if (is_short(cp, mode)) out.insert(short_escape(cp));
      if (full ? cp < 0x10000 : (cp < 0x20 || cp == 0x7F)) add_escapes();
      break;
  }
  return out;
}

inline const std::vector<std::uint32_t> kAlphabet = {'a',  'b',  '0',  '"',  '\\', '/',    ' ',    0x01,   0x09,
                                              0x0A, 0x1F, 0x7F, 0xE9, 0xA0, 0x03C0, 0x4E2D, 0x2028, 0x1F600};

// Every string of up to two alphabet characters.
inline std::vector<std::vector<std::uint32_t>> decoded_sample() {
  std::vector<std::vector<std::uint32_t>> out{{}};
  for (std::uint32_t a : kAlphabet) {
    out.push_back({a});
    for (std::uint32_t b : kAlphabet) out.push_back({a, b});
  }
  return out;
}

// Checks the body regex of `pattern` against the reference on the sample.
inline void check_exact_language(const std::string& pattern_text, Mode mode, Kind kind) {
  SCOPED_TRACE(pattern_text + (mode == Mode::Full ? " full" : " compat"));
  const std::string pre = preprocess_ascii_shorthand(pattern_text);
  auto regex = lower_decoded_regex_hir_to_json_body_regex(parse(pre), 0, mode);
  ASSERT_TRUE(regex.has_value()) << regex.error();
  ASSERT_TRUE(regex->has_value());
  const lexer::DFA dfa = testing::compile_expr(lexer::parse_regex(**regex, true));
  auto run = [&](const std::string& text) { return testing::dfa_matches(dfa, text); };
  // Whatever it accepts is a run of the mode's body characters.
  const lexer::DFA body = testing::compile_expr(lexer::parse_regex("(?:" + json_string_char_regex(mode) + ")*", true));
  auto whole = pattern::SearchRegex::compile("^(?:" + pre + ")$", pattern::kDefaultMaxNesting);
  ASSERT_TRUE(whole.has_value());
  std::size_t accepted = 0;
  for (const auto& decoded : decoded_sample()) {
    std::string plain;
    for (std::uint32_t cp : decoded) plain += utf8(cp);
    const bool matches = whole->is_match(plain);
    // Every writing of the decoded string, character by character.
    std::vector<std::pair<std::string, bool>> texts{{"", true}};
    for (std::uint32_t cp : decoded) {
      const std::set<std::string> admitted = admitted_forms(cp, mode, kind);
      std::vector<std::pair<std::string, bool>> next;
      for (const auto& [text, ok] : texts) {
        for (const std::string& form : candidate_forms(cp)) next.emplace_back(text + form, ok && admitted.contains(form));
      }
      texts = std::move(next);
    }
    for (const auto& [text, ok] : texts) {
      ASSERT_EQ(run(text), matches && ok) << "text " << debug_quote(text);
      if (matches && ok) ASSERT_TRUE(testing::dfa_matches(body, text)) << "not body characters " << debug_quote(text);
      accepted += matches && ok;
    }
  }
  EXPECT_GT(accepted, 0u);
}
// A grammar of the Lowerer's rules whose start is `expr`.
class ExprLanguage {
 public:
  ExprLanguage(const Lowerer& lowerer, G expr) {
    grammar::NamedGrammar g;
    g.rules = lowerer.rules();
    g.rules.push_back({"start", std::move(expr), false, false});
    g.start = "start";
    auto def = grammar::lower(g);
    EXPECT_TRUE(def.has_value());
    def_ = std::move(*def);
    membership_ = std::make_unique<testing::Membership>(def_);
  }
  bool accepts(std::string_view text) const { return membership_->accepts(text); }

 private:
  grammar::GrammarDef def_;
  std::unique_ptr<testing::Membership> membership_;
};

struct Fixture {
  explicit Fixture(Mode mode, std::uint64_t chunk = 64) {
    config.compat_mode = mode;
    config.string_repeat_chunk = chunk;
    lowerer = std::make_unique<Lowerer>(config, document());
    lowerer->install_json_builtins();
  }
  static const SchemaDocument& document() {
    static const SchemaDocument d{Schema::any("#"), {}, {}};
    return d;
  }
  JsonSchemaConfig config;
  std::unique_ptr<Lowerer> lowerer;
};

}  // namespace quenlor::json_schema::body_reference
