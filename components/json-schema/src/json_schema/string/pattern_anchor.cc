// Outer anchor stripping on the pattern IR. The IR's constructors keep it
// canonical (flat concatenations, literals merged), so an outer anchor is
// either the whole node or the first/last item of the top concatenation,
// possibly under capture groups; an alternation is stripped branch by branch
// only when every branch carries the anchor, since a branch without it may
// match anywhere. The walks recurse over the IR, whose depth the parser
// bounds.
#include "json_schema/string/pattern_anchor.h"

#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {

using pattern::AssertionKind;
using pattern::Hir;
using pattern::HirKind;

namespace {

bool is_start_anchor(const Hir& node, bool absolute_only) {
  if (node.kind() != HirKind::Assertion) return false;
  const AssertionKind kind = node.assertion_kind();
  return kind == AssertionKind::Start || (!absolute_only && kind == AssertionKind::StartLF);
}

bool is_end_anchor(const Hir& node, bool absolute_only) {
  if (node.kind() != HirKind::Assertion) return false;
  const AssertionKind kind = node.assertion_kind();
  return kind == AssertionKind::End || (!absolute_only && kind == AssertionKind::EndLF);
}

std::optional<Hir> strip_start(const Hir& node, bool absolute_only) {
  Hir bare = strip_outer_captures(node);
  if (is_start_anchor(bare, absolute_only)) return Hir::empty();
  if (bare.kind() != HirKind::Concatenation || !is_start_anchor(bare.subs().front(), absolute_only)) {
    return std::nullopt;
  }
  return Hir::concat(std::vector<Hir>(bare.subs().begin() + 1, bare.subs().end()));
}

std::optional<Hir> strip_end(const Hir& node, bool absolute_only) {
  Hir bare = strip_outer_captures(node);
  if (is_end_anchor(bare, absolute_only)) return Hir::empty();
  if (bare.kind() != HirKind::Concatenation || !is_end_anchor(bare.subs().back(), absolute_only)) {
    return std::nullopt;
  }
  return Hir::concat(std::vector<Hir>(bare.subs().begin(), bare.subs().end() - 1));
}

using Stripper = std::optional<Hir> (*)(const Hir&, bool);

// Strips one side from every branch when each has it; reports whether it did.
bool strip_common_side(std::vector<Hir>& branches, Stripper strip, bool absolute_only, const char* what) {
  for (const Hir& branch : branches) {
    if (!strip(branch, absolute_only)) return false;
  }
  for (Hir& branch : branches) {
    std::optional<Hir> stripped = strip(branch, absolute_only);
    QUENLOR_INVARIANT(stripped.has_value(), what);
    branch = std::move(*stripped);
  }
  return true;
}

StrippedPattern strip_anchors(Hir node, bool absolute_only) {
  StrippedPattern out;
  node = strip_outer_captures(std::move(node));
  if (std::optional<Hir> rest = strip_start(node, absolute_only)) {
    node = std::move(*rest);
    out.start_anchored = true;
  }
  if (std::optional<Hir> rest = strip_end(node, absolute_only)) {
    node = std::move(*rest);
    out.end_anchored = true;
  }
  node = strip_outer_captures(std::move(node));
  if (node.kind() == HirKind::Alternation && !(out.start_anchored && out.end_anchored)) {
    std::vector<Hir> branches = node.subs();
    bool changed = false;
    if (!out.start_anchored) {
      out.start_anchored = strip_common_side(
          branches, strip_start, absolute_only,
          absolute_only ? "checked common absolute start anchor" : "checked common start anchor");
      changed = out.start_anchored;
    }
    if (!out.end_anchored) {
      out.end_anchored = strip_common_side(
          branches, strip_end, absolute_only,
          absolute_only ? "checked common absolute end anchor" : "checked common end anchor");
      changed = changed || out.end_anchored;
    }
    if (changed) node = Hir::alternation(std::move(branches));
  }
  out.node = std::move(node);
  return out;
}

}  // namespace

Hir strip_outer_captures(Hir node) {
  while (node.kind() == HirKind::Capture) {
    Hir sub = node.sub();
    node = std::move(sub);
  }
  return node;
}

std::optional<Hir> strip_outer_start_anchor(const Hir& node) { return strip_start(node, false); }
std::optional<Hir> strip_outer_absolute_start_anchor(const Hir& node) { return strip_start(node, true); }
std::optional<Hir> strip_outer_end_anchor(const Hir& node) { return strip_end(node, false); }
std::optional<Hir> strip_outer_absolute_end_anchor(const Hir& node) { return strip_end(node, true); }

StrippedPattern strip_outer_anchors(Hir node) { return strip_anchors(std::move(node), false); }
StrippedPattern strip_outer_absolute_anchors(Hir node) { return strip_anchors(std::move(node), true); }

bool hir_can_match_empty(const Hir& node) {
  switch (node.kind()) {
    case HirKind::Empty:
    case HirKind::Assertion:
      return true;
    case HirKind::Literal:
      return node.literal_bytes().empty();
    case HirKind::Class:
      return false;
    case HirKind::Repetition:
      return node.min() == 0 || hir_can_match_empty(node.sub());
    case HirKind::Capture:
      return hir_can_match_empty(node.sub());
    case HirKind::Concatenation:
      for (const Hir& part : node.subs()) {
        if (!hir_can_match_empty(part)) return false;
      }
      return true;
    case HirKind::Alternation:
      for (const Hir& branch : node.subs()) {
        if (hir_can_match_empty(branch)) return true;
      }
      return false;
  }
  return false;
}

std::optional<std::string> plain_fully_anchored_ascii_literal(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
  const std::string_view inner = pattern.substr(1, pattern.size() - 2);
  static constexpr std::string_view kRefused = "\"$()*+.?[]\\^{}|";
  for (const char c : inner) {
    if (c < 0x21 || c > 0x7E || kRefused.find(c) != std::string_view::npos) return std::nullopt;
  }
  return std::string(inner);
}

}  // namespace quenlor::json_schema
