// Pattern branches to JSON-body regexes and expressions. The large-pattern
// walk recurses once per IR level, which the pattern parser's nesting bound
// limits.
//
// Anchors at the ends of a branch become its flags; those inside it are
// resolved into anchor-free parts (pattern_anchor_resolve.h) before any
// lowering, so neither road ever sees a start or end of text anchor.
#include "json_schema/string/pattern_branch.h"

#include "json_schema/string/char_class_body.h"
#include "json_schema/lower/lower.h"
#include "json_schema/string/pattern_anchor.h"
#include "json_schema/string/pattern_anchor_resolve.h"
#include "json_schema/string/pattern_body.h"
#include "json_schema/string/string_chars.h"
#include "json_schema/string/string_value.h"
#include "pattern/utf8.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::json_schema {
namespace {

using pattern::AssertionKind;
using pattern::Hir;
using pattern::HirKind;
using G = GrammarExpr;
using grammar::Quantifier;

// The alternatives of the node, captures looked through.
std::vector<const Hir*> branches_of(const Hir& node) {
  const Hir* n = &node;
  while (n->kind() == HirKind::Capture) n = &n->sub();
  std::vector<const Hir*> out;
  if (n->kind() == HirKind::Alternation) {
    for (const Hir& b : n->subs()) out.push_back(&b);
  } else {
    out.push_back(n);
  }
  return out;
}

std::string unsupported_assertion(AssertionKind kind) {
  return "unsupported zero-width assertion in string pattern: " + std::string(pattern::assertion_debug_name(kind));
}

// The branch's anchor-free parts: its outer anchors taken off, and those
// left inside resolved (the outer ones then tie every part to their edges).
Expected<std::vector<AnchorFreePart>, std::string> anchor_free_parts(const Hir& branch) {
  StrippedPattern stripped = strip_outer_anchors(branch);
  if (!hir_has_absolute_anchor(stripped.node)) {
    return std::vector<AnchorFreePart>{{std::move(stripped.node), stripped.start_anchored, stripped.end_anchored}};
  }
  auto parts = resolve_pattern_anchors(stripped.node);
  if (!parts) return parts;
  for (AnchorFreePart& part : *parts) {
    part.start_anchored = part.start_anchored || stripped.start_anchored;
    part.end_anchored = part.end_anchored || stripped.end_anchored;
  }
  return parts;
}

}  // namespace

std::string invalid_string_pattern_message(std::string_view pattern, std::string_view message) {
  return "invalid string pattern " + debug_quote(pattern) + ": " + std::string(message);
}

std::string free_text_char_regex(JsonStringCompatMode mode, std::uint8_t context) {
  if (mode == JsonStringCompatMode::Llguidance && context >= 2) return json_additional_key_string_char_regex();
  return json_string_char_regex(mode);
}

Expected<std::vector<StringPatternPart>, std::string> lower_string_pattern_branch_parts(
    const Hir& node, std::uint8_t context, JsonStringCompatMode mode) {
  auto free = anchor_free_parts(node);
  if (!free) return Unexpected(std::move(free).error());
  std::vector<StringPatternPart> parts;
  for (const AnchorFreePart& part : *free) {
    auto regex = lower_decoded_regex_hir_to_json_body_regex(part.node, context, mode);
    if (!regex) return Unexpected(std::move(regex.error()));
    if (*regex) parts.push_back(StringPatternPart{std::move(**regex), part.start_anchored, part.end_anchored});
  }
  return parts;
}

Expected<std::vector<StringPatternPart>, std::string> lower_string_pattern_hir_branch_parts(
    const Hir& node, std::uint8_t context, JsonStringCompatMode mode) {
  std::vector<StringPatternPart> parts;
  for (const Hir* branch : branches_of(node)) {
    auto part = lower_string_pattern_branch_parts(*branch, context, mode);
    if (!part) return part;
    for (StringPatternPart& p : *part) parts.push_back(std::move(p));
  }
  return parts;
}

std::string wrap_lowered_string_pattern_branch(std::string_view body, bool start_anchored, bool end_anchored,
                                               std::uint8_t context, JsonStringCompatMode mode) {
  const std::string b(body);
  if (start_anchored && end_anchored) return b;
  const std::string free = "(?:" + free_text_char_regex(mode, context) + ")*";
  std::string out = start_anchored ? "" : free;
  out += "(?:" + b + ")";
  if (!end_anchored) out += free;
  return out;
}

Expected<std::optional<std::string>, std::string> string_pattern_as_body_regex(std::string_view pattern,
                                                                               std::uint8_t context,
                                                                               JsonStringCompatMode mode, std::uint64_t max_nesting) {
  const std::string pre = preprocess_ascii_shorthand(pattern);
  auto hir = pattern::parse_pattern(pre, max_nesting);
  if (!hir) return Unexpected(invalid_string_pattern_message(pre, hir.error()));
  auto parts = lower_string_pattern_hir_branch_parts(*hir, context, mode);
  if (!parts) return Unexpected(std::move(parts.error()));
  if (parts->empty()) return std::optional<std::string>();
  if (parts->size() == 1) {
    const StringPatternPart& p = parts->front();
    return std::optional<std::string>(
        wrap_lowered_string_pattern_branch(p.body, p.start_anchored, p.end_anchored, context, mode));
  }
  bool same = true;
  for (const StringPatternPart& p : *parts) {
    same &= p.start_anchored == parts->front().start_anchored && p.end_anchored == parts->front().end_anchored;
  }
  std::string joined = "(?:";
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const StringPatternPart& p = (*parts)[i];
    joined += i ? "|" : "";
    joined += same ? p.body : wrap_lowered_string_pattern_branch(p.body, p.start_anchored, p.end_anchored, context, mode);
  }
  joined += ")";
  if (!same) return std::optional<std::string>(std::move(joined));
  const StringPatternPart& first = parts->front();
  return std::optional<std::string>(
      wrap_lowered_string_pattern_branch(joined, first.start_anchored, first.end_anchored, context, mode));
}

// ---- Expression parts ----

Expected<std::optional<std::vector<ExprPatternPart>>, std::string> Lowerer::lower_string_pattern_branch_expr_parts(
    const Hir& node) {
  using Answer = std::optional<std::vector<ExprPatternPart>>;
  auto free = anchor_free_parts(node);
  if (!free) return Unexpected(std::move(free).error());
  std::vector<ExprPatternPart> parts;
  for (const AnchorFreePart& part : *free) {
    auto expr = lower_decoded_regex_hir_to_json_body_expr(part.node);
    if (!expr) return Unexpected(std::move(expr.error()));
    if (!*expr) return Answer();
    parts.push_back(ExprPatternPart{std::move(**expr), part.start_anchored, part.end_anchored});
  }
  return Answer(std::move(parts));
}

Expected<std::optional<std::vector<ExprPatternPart>>, std::string> Lowerer::lower_string_pattern_hir_branch_expr_parts(
    const Hir& node) {
  std::vector<ExprPatternPart> parts;
  for (const Hir* branch : branches_of(node)) {
    auto part = lower_string_pattern_branch_expr_parts(*branch);
    if (!part || !*part) return part;
    for (ExprPatternPart& p : **part) parts.push_back(std::move(p));
  }
  return std::optional<std::vector<ExprPatternPart>>(std::move(parts));
}

Expected<G, std::string> Lowerer::lower_large_ordinary_pattern_hir_expr(const Hir& node, bool at_start) {
  switch (node.kind()) {
    case HirKind::Empty: return G::epsilon();
    case HirKind::Literal: {
      std::vector<G> items;
      const std::string& bytes = node.literal_bytes();
      for (std::size_t i = 0; i < bytes.size();) {
        const pattern::utf8::Decoded d = pattern::utf8::decode(bytes, i);
        if (d.cp == pattern::utf8::kInvalid) {
          return Unexpected("string pattern literal is not valid UTF-8 after parsing: " + debug_quote(bytes));
        }
        items.push_back(json_body_char_expr_for_pattern_literal(d.cp, config_.compat_mode));
        i += d.length;
      }
      return seq(std::move(items));
    }
    case HirKind::Class: {
      if (std::optional<G> expr = lower_decoded_class_to_json_body_expr(node.char_class())) return std::move(*expr);
      const bool full = config_.compat_mode == JsonStringCompatMode::Full;
      std::optional<std::string> regex =
          lower_decoded_class_to_json_body_regex(node.char_class(), 0, full, config_.compat_mode);
      // An empty class: the expression that matches nothing.
      if (!regex) return G::choice({});
      return G::regex(std::move(*regex));
    }
    // The branch lowering resolves the anchors of its top concatenation;
    // one met here sits where its effect on the rest is not worked out.
    case HirKind::Assertion: return Unexpected(unsupported_assertion(node.assertion_kind()));
    case HirKind::Repetition: {
      auto sub = lower_large_ordinary_pattern_hir_expr(node.sub(), at_start);
      if (!sub) return sub;
      G x = std::move(*sub);
      const std::uint32_t min = node.min();
      const std::optional<std::uint32_t>& max = node.max();
      if (!max && min == 0) return G::repeat(std::move(x), Quantifier::zero_or_more());
      if (min == 0 && max == 0u) return G::epsilon();
      if (min == 0 && max == 1u) return G::repeat(std::move(x), Quantifier::optional());
      if (!max && min == 1) return G::repeat(std::move(x), Quantifier::one_or_more());
      if (!max) {
        G exact = G::repeat(x, Quantifier::range(min, min));
        return G::sequence({std::move(exact), G::repeat(std::move(x), Quantifier::zero_or_more())});
      }
      return G::repeat(std::move(x), Quantifier::range(min, max));
    }
    case HirKind::Capture: return lower_large_ordinary_pattern_hir_expr(node.sub(), at_start);
    case HirKind::Concatenation: {
      std::vector<G> items;
      bool start = at_start;
      for (const Hir& part : node.subs()) {
        auto e = lower_large_ordinary_pattern_hir_expr(part, start);
        if (!e) return e;
        items.push_back(std::move(*e));
        start = start && hir_can_match_empty(part);
      }
      return seq(std::move(items));
    }
    case HirKind::Alternation: {
      std::vector<G> items;
      for (const Hir& branch : node.subs()) {
        auto e = lower_large_ordinary_pattern_hir_expr(branch, at_start);
        if (!e) return e;
        items.push_back(std::move(*e));
      }
      return choice(std::move(items));
    }
  }
  return G::choice({});
}

Expected<std::vector<ExprPatternPart>, std::string> Lowerer::lower_large_ordinary_pattern_hir_branch_expr_parts(
    const Hir& node) {
  std::vector<ExprPatternPart> parts;
  for (const Hir* branch : branches_of(node)) {
    auto free = anchor_free_parts(*branch);
    if (!free) return Unexpected(std::move(free).error());
    for (const AnchorFreePart& part : *free) {
      auto expr = lower_large_ordinary_pattern_hir_expr(part.node, true);
      if (!expr) return Unexpected(std::move(expr.error()));
      parts.push_back(ExprPatternPart{std::move(*expr), part.start_anchored, part.end_anchored});
    }
  }
  return parts;
}

}  // namespace quenlor::json_schema
