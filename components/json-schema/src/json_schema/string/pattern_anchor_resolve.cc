// Anchor resolution over the pattern IR. Each node becomes four optional
// anchor-free nodes indexed [touches start][touches end]; none is the empty
// language. For A followed by B (pieces a then b):
//   - A needs the end: b sits at the end, so b must be empty (B with no start
//     demand, nullable); A keeps its demands.
//   - B needs the start: a sits at the start and must be empty likewise.
//   - both: the string is empty.
//   - neither: the languages concatenate.
// A repetition is the union of its powers, worked out in closed form.
#include "json_schema/string/pattern_anchor_resolve.h"

#include <optional>
#include <utility>

#include "json_schema/string/pattern_anchor.h"
#include "json_schema/entry/switches.h"

namespace quenlor::json_schema {
namespace {

using pattern::AssertionKind;
using pattern::Hir;
using pattern::HirKind;

bool is_absolute_anchor(const Hir& node) {
  return node.kind() == HirKind::Assertion &&
         (node.assertion_kind() == AssertionKind::Start || node.assertion_kind() == AssertionKind::End);
}

std::uint64_t count_nodes(const Hir& node) {
  std::uint64_t n = 1;
  for (const Hir& sub : node.subs()) n += count_nodes(sub);
  return n;
}

// An optional node with its size; empty optional: no text at all.
struct Lang {
  std::optional<Hir> node;
  std::uint64_t size = 0;

  static Lang of(Hir h) {
    const std::uint64_t n = count_nodes(h);
    return {std::move(h), n};
  }
  static Lang epsilon() { return {Hir::empty(), 1}; }
  bool nullable() const { return node && hir_can_match_empty(*node); }
};

// The nodes of `a` and `b` in order, a `kind` node replaced by its children.
std::vector<Hir> spliced(const Lang& a, const Lang& b, HirKind kind) {
  std::vector<Hir> out;
  for (const Lang* side : {&a, &b}) {
    if (side->node->kind() == kind) {
      out.insert(out.end(), side->node->subs().begin(), side->node->subs().end());
    } else {
      out.push_back(*side->node);
    }
  }
  return out;
}

Lang cat(const Lang& a, const Lang& b) {
  if (!a.node || !b.node) return {};
  if (a.node->kind() == HirKind::Empty) return b;
  if (b.node->kind() == HirKind::Empty) return a;
  return {Hir::concat(spliced(a, b, HirKind::Concatenation)), a.size + b.size + 1};
}

Lang unite(const Lang& a, const Lang& b) {
  if (!a.node) return b;
  if (!b.node || a.node == b.node) return a;
  return {Hir::alternation(spliced(a, b, HirKind::Alternation)), a.size + b.size + 1};
}

// `f` repeated lo to hi times (hi none: unbounded).
Lang repeat(const Lang& f, std::uint32_t lo, std::optional<std::uint32_t> hi) {
  if (hi && *hi == 0) return Lang::epsilon();
  if (!f.node) return lo == 0 ? Lang::epsilon() : Lang{};
  if (lo == 1 && hi == 1u) return f;
  return {Hir::repetition(lo, hi, true, *f.node), f.size + 1};
}

std::optional<std::uint32_t> minus(std::optional<std::uint32_t> hi, std::uint32_t k) {
  return hi ? std::optional<std::uint32_t>(*hi - k) : std::nullopt;
}

// [start][end].
struct Langs {
  Lang at[2][2];

  static Langs free(Lang l) {
    Langs out;
    out.at[0][0] = std::move(l);
    return out;
  }
  std::uint64_t size() const { return at[0][0].size + at[0][1].size + at[1][0].size + at[1][1].size; }
  // Some part with no end demand (start side s) matches the empty text.
  bool nullable_without_end() const { return at[0][0].nullable() || at[1][0].nullable(); }
  bool nullable_without_start() const { return at[0][0].nullable() || at[0][1].nullable(); }
  bool nullable_with_end() const { return at[0][1].nullable() || at[1][1].nullable(); }
  bool nullable_with_start() const { return at[1][0].nullable() || at[1][1].nullable(); }
};

Langs product(const Langs& a, const Langs& b) {
  Langs out;
  const bool a_empty_at_start = a.nullable_without_end();
  const bool b_empty_at_end = b.nullable_without_start();
  out.at[0][0] = cat(a.at[0][0], b.at[0][0]);
  out.at[1][0] = unite(cat(a.at[1][0], b.at[0][0]), a_empty_at_start ? b.at[1][0] : Lang{});
  out.at[0][1] = unite(cat(a.at[0][0], b.at[0][1]), b_empty_at_end ? a.at[0][1] : Lang{});
  Lang both = cat(a.at[1][0], b.at[0][1]);
  if (b_empty_at_end) both = unite(both, a.at[1][1]);
  if (a_empty_at_start) both = unite(both, b.at[1][1]);
  if (a.nullable_with_end() && b.nullable_with_start()) both = unite(both, Lang::epsilon());
  out.at[1][1] = std::move(both);
  return out;
}

Langs alternation(const Langs& a, const Langs& b) {
  Langs out;
  for (int s = 0; s < 2; ++s) {
    for (int e = 0; e < 2; ++e) out.at[s][e] = unite(a.at[s][e], b.at[s][e]);
  }
  return out;
}

// The union of x^k for lo <= k <= hi. In a power, an item tied to the start
// has only items matching the empty text at the start before it, one tied
// to the end only such items after it; everything between is free.
Langs repetition(const Langs& x, std::uint32_t lo, std::optional<std::uint32_t> hi) {
  const Lang& f = x.at[0][0];
  const Lang& s = x.at[1][0];
  const Lang& e = x.at[0][1];
  const Lang& b = x.at[1][1];
  const bool empty_before = x.nullable_without_end();
  const bool empty_after = x.nullable_without_start();
  Langs out;
  out.at[0][0] = repeat(f, lo, hi);
  if (hi && *hi == 0) return out;
  const std::uint32_t one = lo > 0 ? lo - 1 : 0;
  out.at[1][0] = cat(s, repeat(f, empty_before ? 0 : one, minus(hi, 1)));
  out.at[0][1] = cat(repeat(f, empty_after ? 0 : one, minus(hi, 1)), e);
  Lang both;
  if (lo <= 1 || empty_before || empty_after) both = b;
  if (!hi || *hi >= 2) {
    const std::uint32_t two = lo > 1 ? lo - 2 : 0;
    both = unite(both, cat(cat(s, repeat(f, empty_before || empty_after ? 0 : two, minus(hi, 2))), e));
    if (x.nullable_with_end() && x.nullable_with_start()) both = unite(both, Lang::epsilon());
  }
  out.at[1][1] = std::move(both);
  return out;
}

Expected<Langs, std::string> resolve(const Hir& node, std::uint64_t limit) {
  if (!hir_has_absolute_anchor(node)) return Langs::free(Lang::of(node));
  Langs out;
  switch (node.kind()) {
    case HirKind::Assertion:
      if (node.assertion_kind() == AssertionKind::Start) {
        out.at[1][0] = Lang::epsilon();
      } else {
        out.at[0][1] = Lang::epsilon();
      }
      return out;
    case HirKind::Capture: return resolve(node.sub(), limit);
    case HirKind::Repetition: {
      auto sub = resolve(node.sub(), limit);
      if (!sub) return sub;
      out = repetition(*sub, node.min(), node.max());
      break;
    }
    case HirKind::Concatenation:
    case HirKind::Alternation: {
      const bool concat = node.kind() == HirKind::Concatenation;
      bool first = true;
      for (const Hir& part : node.subs()) {
        auto sub = resolve(part, limit);
        if (!sub) return sub;
        out = first ? std::move(*sub) : concat ? product(out, *sub) : alternation(out, *sub);
        first = false;
        if (out.size() > limit) break;
      }
      break;
    }
    default: break;
  }
  if (out.size() > limit) {
    return Unexpected("string pattern anchors resolve to more than " + std::to_string(limit) + " pattern nodes (" +
                      kPatternAnchorMaxNodesVariable + ")");
  }
  return out;
}

}  // namespace

bool hir_has_absolute_anchor(const Hir& node) {
  if (is_absolute_anchor(node)) return true;
  for (const Hir& sub : node.subs()) {
    if (hir_has_absolute_anchor(sub)) return true;
  }
  return false;
}

Expected<std::vector<AnchorFreePart>, std::string> resolve_pattern_anchors(const Hir& node) {
  auto langs = resolve(node, pattern_anchor_max_nodes());
  if (!langs) return Unexpected(std::move(langs).error());
  std::vector<AnchorFreePart> parts;
  for (const auto& [s, e] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
    if (langs->at[s][e].node) parts.push_back({std::move(*langs->at[s][e].node), s == 1, e == 1});
  }
  return parts;
}

}  // namespace quenlor::json_schema
