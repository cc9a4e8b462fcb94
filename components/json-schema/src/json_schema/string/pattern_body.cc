// Decoded patterns to JSON-body regexes and expressions. The walks recurse
// once per IR level, which the pattern parser's nesting bound limits.
#include "json_schema/string/pattern_body.h"

#include "json_schema/string/char_class_body.h"
#include "json_schema/lower/lower.h"
#include "json_schema/string/string_chars.h"
#include "pattern/utf8.h"

namespace quenlor::json_schema {
namespace {

using pattern::AssertionKind;
using pattern::Hir;
using pattern::HirKind;
using G = GrammarExpr;
using grammar::Quantifier;

using RegexResult = Expected<std::optional<std::string>, std::string>;
using ExprResult = Expected<std::optional<G>, std::string>;

// The code points of a literal node; the error when its bytes are not UTF-8.
Expected<std::vector<std::uint32_t>, std::string> literal_chars(const std::string& bytes) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < bytes.size();) {
    const pattern::utf8::Decoded d = pattern::utf8::decode(bytes, i);
    if (d.cp == pattern::utf8::kInvalid) {
      return Unexpected("string pattern literal is not valid UTF-8 after parsing: " + bytes);
    }
    out.push_back(d.cp);
    i += d.length;
  }
  return out;
}

// Start and end of text are resolved before this lowering
// (pattern_anchor_resolve.h); one left here would be dropped unsoundly.
std::optional<std::string> assertion_error(AssertionKind kind) {
  switch (kind) {
    case AssertionKind::StartLF:
    case AssertionKind::EndLF: return std::nullopt;
    default: break;
  }
  return "unsupported zero-width assertion in string pattern: " + std::string(pattern::assertion_debug_name(kind));
}

std::string quantified(std::string group, std::uint32_t min, const std::optional<std::uint32_t>& max) {
  if (!max) {
    if (min == 0) return group + "*";
    if (min == 1) return group + "+";
    return group + "{" + std::to_string(min) + ",}";
  }
  if (min == 0 && *max == 1) return group + "?";
  if (min == *max) return group + "{" + std::to_string(min) + "}";
  return group + "{" + std::to_string(min) + "," + std::to_string(*max) + "}";
}

}  // namespace

RegexResult lower_decoded_regex_hir_to_json_body_regex(const Hir& hir, std::uint8_t context,
                                                       JsonStringCompatMode mode) {
  switch (hir.kind()) {
    case HirKind::Empty: return std::optional<std::string>("");
    case HirKind::Literal: {
      auto chars = literal_chars(hir.literal_bytes());
      if (!chars) return Unexpected(std::move(chars.error()));
      std::string out;
      for (std::uint32_t cp : *chars) out += json_body_char_regex_for_pattern_literal(cp, mode);
      return std::optional<std::string>(std::move(out));
    }
    case HirKind::Class: {
      const bool unicode_escapes = mode == JsonStringCompatMode::Full || context == 2;
      return lower_decoded_class_to_json_body_regex(hir.char_class(), context, unicode_escapes, mode);
    }
    case HirKind::Assertion: {
      if (auto error = assertion_error(hir.assertion_kind())) return Unexpected(std::move(*error));
      return std::optional<std::string>("");
    }
    case HirKind::Repetition: {
      RegexResult sub = lower_decoded_regex_hir_to_json_body_regex(hir.sub(), context, mode);
      if (!sub) return sub;
      // Nothing repeated zero times is the empty text; at least once, nothing.
      if (!*sub) return hir.min() == 0 ? std::optional<std::string>("") : std::nullopt;
      return std::optional<std::string>(quantified("(?:" + **sub + ")", hir.min(), hir.max()));
    }
    case HirKind::Capture: return lower_decoded_regex_hir_to_json_body_regex(hir.sub(), context, mode);
    case HirKind::Concatenation: {
      std::string out;
      bool never = false;
      for (const Hir& part : hir.subs()) {
        RegexResult r = lower_decoded_regex_hir_to_json_body_regex(part, context, mode);
        if (!r) return r;
        if (!*r) never = true;
        if (!never) out += **r;
      }
      if (never) return std::optional<std::string>();
      return std::optional<std::string>(std::move(out));
    }
    case HirKind::Alternation: {
      std::vector<std::string> branches;
      for (const Hir& branch : hir.subs()) {
        RegexResult r = lower_decoded_regex_hir_to_json_body_regex(branch, context, mode);
        if (!r) return r;
        if (*r) branches.push_back(std::move(**r));
      }
      if (branches.empty()) return std::optional<std::string>();
      std::string out = "(?:";
      for (std::size_t i = 0; i < branches.size(); ++i) out += (i ? "|" : "") + branches[i];
      return std::optional<std::string>(out + ")");
    }
  }
  return std::optional<std::string>();
}

ExprResult Lowerer::lower_decoded_regex_hir_to_json_body_expr(const Hir& hir) {
  switch (hir.kind()) {
    case HirKind::Empty: return std::optional<G>(G::epsilon());
    case HirKind::Literal: {
      auto chars = literal_chars(hir.literal_bytes());
      if (!chars) return Unexpected(std::move(chars.error()));
      std::vector<G> items;
      for (std::uint32_t cp : *chars) items.push_back(json_body_char_expr_for_pattern_literal(cp, config_.compat_mode));
      return std::optional<G>(seq(std::move(items)));
    }
    case HirKind::Class: return lower_decoded_class_to_json_body_expr(hir.char_class());
    case HirKind::Assertion: {
      if (auto error = assertion_error(hir.assertion_kind())) return Unexpected(std::move(*error));
      return std::optional<G>(G::epsilon());
    }
    case HirKind::Repetition: {
      ExprResult sub = lower_decoded_regex_hir_to_json_body_expr(hir.sub());
      if (!sub || !*sub) return sub;
      G x = std::move(**sub);
      const std::uint32_t min = hir.min();
      const std::optional<std::uint32_t>& max = hir.max();
      if (!max && min == 0) return std::optional<G>(G::repeat(std::move(x), Quantifier::zero_or_more()));
      if (!max && min == 1) return std::optional<G>(G::repeat(std::move(x), Quantifier::one_or_more()));
      if (min == 0 && max == 1u) return std::optional<G>(G::repeat(std::move(x), Quantifier::optional()));
      if (min == 0 && max == 0u) return std::optional<G>(G::epsilon());
      if (!max) {
        G exact = G::repeat(x, Quantifier::range(min, min));
        return std::optional<G>(G::sequence({std::move(exact), G::repeat(std::move(x), Quantifier::zero_or_more())}));
      }
      return std::optional<G>(G::repeat(std::move(x), Quantifier::range(min, max)));
    }
    case HirKind::Capture: return lower_decoded_regex_hir_to_json_body_expr(hir.sub());
    case HirKind::Concatenation:
    case HirKind::Alternation: {
      std::vector<G> items;
      for (const Hir& part : hir.subs()) {
        ExprResult r = lower_decoded_regex_hir_to_json_body_expr(part);
        if (!r || !*r) return r;
        items.push_back(std::move(**r));
      }
      return std::optional<G>(hir.kind() == HirKind::Concatenation ? seq(std::move(items))
                                                                   : G::choice(std::move(items)));
    }
  }
  return std::optional<G>();
}

}  // namespace quenlor::json_schema
