// String schemas with a pattern as terminals: the whole JSON string as one
// quoted regex, or the pattern cut into split terminals, intersected with the
// length and format constraints; and the terminals of the complex and
// anchored-prefix plans.
//
// One terminal for "a string whose body matches P somewhere" is costly for
// the lexer when P is unanchored, long or combined with lengths: the free
// text in front of P would be multiplied into P's automaton. Split, the
// leading text is consumed by its own terminal (the body-character loop, or
// fixed chunks of c characters and a short remainder), the body is a terminal
// of its own, and the end is a loop and the closing quotation mark. Every
// split terminal is new: equal ones are never shared.
#include <algorithm>

#include "json_schema/string/char_class_body.h"
#include "json_schema/string/format.h"
#include "json_schema/lower/lower.h"
#include "json_schema/string/pattern_anchor.h"
#include "json_schema/string/pattern_anchor_resolve.h"
#include "json_schema/string/pattern_body.h"
#include "json_schema/string/pattern_bounds.h"
#include "json_schema/string/pattern_branch.h"
#include "json_schema/string/pattern_plan.h"
#include "json_schema/string/string_chars.h"
#include "json_schema/string/string_value.h"

namespace quenlor::json_schema {
namespace {

using pattern::Hir;
using pattern::HirKind;
using G = GrammarExpr;
using grammar::Quantifier;

// Preprocessed patterns from this length on lower node by node.
constexpr std::size_t kLargePatternBytes = 512;

G any_chars() { return G::repeat(r(kStringChar), Quantifier::zero_or_more()); }
// Registers `expr` as a new terminal named from `base`, in the string role.
G add_split_terminal(Lowerer& l, std::string_view base, G expr) {
  std::string name = l.fresh_rule_name(base);
  const JsonTerminalPartitionClass saved = l.terminal_class;
  l.terminal_class = JsonTerminalPartitionClass::Pattern;
  l.add_terminal_rule(name, std::move(expr));
  l.terminal_class = saved;
  return r(std::move(name));
}

}  // namespace

// ---- Split terminals ----

G Lowerer::add_string_pattern_body_terminal(std::string body_regex) {
  return add_split_terminal(*this, "json_string_pattern_body", G::regex(std::move(body_regex)));
}

G Lowerer::add_string_pattern_body_expr_terminal(G body) {
  return add_split_terminal(*this, "json_string_pattern_body", std::move(body));
}

G Lowerer::add_string_pattern_end_terminal(bool end_anchored) {
  return add_split_terminal(*this, "json_string_pattern_end", end_anchored ? quote() : G::sequence({any_chars(), quote()}));
}

G Lowerer::add_string_pattern_prefix_chunk_terminal() {
  const std::uint64_t c = pattern_split_settings.prefix_chunk;
  return add_split_terminal(*this, "json_string_pattern_prefix_chunk",
                            G::repeat(r(kStringChar), Quantifier::range(c, c)));
}

namespace {

G middle_terminal(Lowerer& l, G body) {
  const std::uint64_t c = l.pattern_split_settings.prefix_chunk;
  return add_split_terminal(l, "json_string_pattern_middle",
                            G::sequence({G::repeat(r(kStringChar), Quantifier::range(0, c - 1)), std::move(body)}));
}

G open_middle_terminal(Lowerer& l, G body) {
  return add_split_terminal(l, "json_string_pattern_open_middle", G::sequence({quote(), any_chars(), std::move(body)}));
}

G anchored_start_terminal(Lowerer& l, G body, bool end_anchored) {
  std::vector<G> items{quote(), std::move(body)};
  if (!end_anchored) items.push_back(any_chars());
  items.push_back(quote());
  return add_split_terminal(l, "json_string_constrained_part", G::sequence(std::move(items)));
}

// The split of a branch open at the start; `body` makes the body terminal
// (called once, in the place the terminal order asks for).
template <typename MakeBody>
G unanchored_split(Lowerer& l, MakeBody make_body, bool end_anchored) {
  if (l.pattern_split_settings.mode == UnanchoredPatternSplitMode::OpenMiddle) {
    G open = open_middle_terminal(l, make_body());
    return G::sequence({std::move(open), l.add_string_pattern_end_terminal(end_anchored)});
  }
  G chunk = l.add_string_pattern_prefix_chunk_terminal();
  G middle = middle_terminal(l, make_body());
  return G::sequence({quote(), G::repeat(std::move(chunk), Quantifier::zero_or_more()), std::move(middle),
                      l.add_string_pattern_end_terminal(end_anchored)});
}

}  // namespace

G Lowerer::add_string_pattern_middle_terminal(std::string body_regex) {
  return middle_terminal(*this, add_string_pattern_body_terminal(std::move(body_regex)));
}

G Lowerer::add_string_pattern_open_middle_terminal(std::string body_regex) {
  return open_middle_terminal(*this, add_string_pattern_body_terminal(std::move(body_regex)));
}

G Lowerer::add_string_pattern_anchored_start_terminal(std::string body_regex, bool end_anchored) {
  return anchored_start_terminal(*this, add_string_pattern_body_terminal(std::move(body_regex)), end_anchored);
}

// ---- Branch shapes ----

G Lowerer::lower_string_pattern_split_expr_from_body_expr(G body, bool start_anchored, bool end_anchored) {
  if (start_anchored) {
    // The llguidance mode keeps a fully anchored body inline.
    if (end_anchored && config_.compat_mode == JsonStringCompatMode::Llguidance) {
      return G::sequence({quote(), std::move(body), quote()});
    }
    return anchored_start_terminal(*this, add_string_pattern_body_expr_terminal(std::move(body)), end_anchored);
  }
  return unanchored_split(*this, [&] { return add_string_pattern_body_expr_terminal(std::move(body)); },
                          end_anchored);
}

G Lowerer::lower_string_pattern_split_expr_from_expr_branches(std::vector<ExprPatternPart> parts) {
  std::vector<G> branches;
  for (ExprPatternPart& p : parts) {
    branches.push_back(lower_string_pattern_split_expr_from_body_expr(std::move(p.body), p.start_anchored,
                                                                      p.end_anchored));
  }
  return choice(std::move(branches));
}

G Lowerer::lower_unanchored_pattern_string_split_expr(const std::vector<StringPatternPart>& parts) {
  std::vector<G> branches;
  for (const StringPatternPart& p : parts) {
    if (p.start_anchored) {
      branches.push_back(add_string_pattern_anchored_start_terminal(p.body, p.end_anchored));
    } else {
      branches.push_back(unanchored_split(*this, [&] { return add_string_pattern_body_terminal(p.body); },
                                          p.end_anchored));
    }
  }
  return choice(std::move(branches));
}

// ---- The constrained string ----

namespace {

// Intersects `base` with each quoted constraint in turn; every intersection
// after the first intersects a terminal holding the one before, so the
// lexer never sees them nested.
G fold_constraints(Lowerer& l, G base, const std::vector<std::string>& constraints) {
  bool first = true;
  for (const std::string& c : constraints) {
    if (!first) {
      std::string name = l.fresh_rule_name("json_string_constrained_part");
      l.add_terminal_rule(name, std::move(base));
      base = r(std::move(name));
    }
    base = G::intersect(std::move(base), G::regex(c));
    first = false;
  }
  return base;
}

std::optional<std::string> quoted_format_constraint(const StringSchema& schema) {
  std::optional<std::string_view> body = recognized_string_format_body_regex(schema.format);
  if (!body) return std::nullopt;
  return "\"(?:" + std::string(*body) + ")\"";
}

}  // namespace

Expected<G, std::string> Lowerer::lower_constrained_string_terminal_expr_with_pattern_split(const StringSchema& schema,
                                                                                           bool split_allowed) {
  const JsonStringCompatMode mode = config_.compat_mode;
  const std::string body_char = json_string_char_regex(mode);
  std::vector<std::string> constraints;

  if (!schema.pattern) {
    std::optional<std::string> format = quoted_format_constraint(schema);
    if (schema.min_length == 0 && !schema.max_length && format) return G::regex(std::move(*format));
    if (format) constraints.push_back(std::move(*format));
    return fold_constraints(
        *this, quoted_regex(bounded_json_string_body_regex(body_char, schema.min_length, schema.max_length)),
        constraints);
  }

  std::string pattern = *schema.pattern;
  if (schema.max_length) {
    const std::uint64_t max = *schema.max_length;
    const std::string pre = preprocess_ascii_shorthand(pattern);
    const std::optional<PatternLengthRelation> relation =
        pattern_length_envelope_relation(pre, schema.min_length, max, config_.pattern_max_nesting);
    if (relation == PatternLengthRelation::Disjoint) return G::choice({});
    if (relation == PatternLengthRelation::Overlapping) {
      PatternClamp clamp = clamp_absolute_single_fixed_width_repetition(pre, schema.min_length, max, config_.pattern_max_nesting);
      if (clamp.kind == PatternClamp::Kind::Empty) return G::choice({});
      if (clamp.kind == PatternClamp::Kind::Clamped) {
        pattern = std::move(clamp.pattern);
      } else {
        const std::uint64_t score = pattern_max_length_complexity_score(pre, max, config_.pattern_max_nesting);
        const std::uint64_t limit = config_.pattern_max_length_hard_complexity_limit;
        if (score > limit) {
          return Unexpected(
              "pattern/maxLength requires an exact tokenizer product above the compiler structural budget "
              "(estimated complexity " +
              std::to_string(score) + ", limit " + std::to_string(limit) + "); the length constraint was not dropped");
        }
      }
    }
  }

  std::optional<std::vector<ExprPatternPart>> parts;
  if (split_allowed) {
    const std::string q = preprocess_ascii_shorthand(pattern);
    auto hir = pattern::parse_pattern(q, config_.pattern_max_nesting);
    if (!hir) return Unexpected(invalid_string_pattern_message(q, hir.error()));
    const bool compat = mode == JsonStringCompatMode::Llguidance;
    if (!(compat && hir_contains_pattern_non_whitespace_class(*hir))) {
      const StrippedPattern anchors = strip_outer_anchors(*hir);
      const bool both = anchors.start_anchored && anchors.end_anchored;
      if (!compat && q.size() >= kLargePatternBytes) {
        auto large = lower_large_ordinary_pattern_hir_branch_expr_parts(*hir);
        if (!large) return Unexpected(std::move(large.error()));
        parts = std::move(*large);
      } else if (!both) {
        auto found = lower_string_pattern_hir_branch_expr_parts(*hir);
        if (!found) return Unexpected(std::move(found.error()));
        parts = std::move(*found);
      }
    }
  }

  G base;
  if (parts) {
    base = lower_string_pattern_split_expr_from_expr_branches(std::move(*parts));
  } else {
    auto body = string_pattern_as_body_regex(pattern, 0, mode, config_.pattern_max_nesting);
    if (!body) return Unexpected(std::move(body.error()));
    // The pattern matches nothing.
    if (!*body) return G::choice({});
    base = quoted_regex(**body);
  }
  if (auto bound = cheap_pattern_length_bound_body_regex(pattern, body_char, schema.min_length, schema.max_length,
                                                           config_.pattern_max_nesting)) {
    constraints.push_back("\"(?:" + *bound + ")\"");
  }
  if (auto format = quoted_format_constraint(schema)) constraints.push_back(std::move(*format));
  return fold_constraints(*this, std::move(base), constraints);
}

Expected<Lowerer::PatternStringRoad, std::string> Lowerer::lower_unbounded_pattern_string_road(
    const StringSchema& schema) {
  const std::string q = preprocess_ascii_shorthand(schema.pattern.value_or(""));
  auto hir = pattern::parse_pattern(q, config_.pattern_max_nesting);
  if (!hir) return Unexpected(invalid_string_pattern_message(q, hir.error()));
  auto open_start = [](const auto& parts) {
    return std::any_of(parts.begin(), parts.end(), [](const auto& p) { return !p.start_anchored; });
  };
  if (config_.compat_mode == JsonStringCompatMode::Llguidance || q.size() < kLargePatternBytes) {
    auto parts = lower_string_pattern_hir_branch_parts(*hir, 0, config_.compat_mode);
    if (!parts) return Unexpected(std::move(parts.error()));
    if (open_start(*parts)) return PatternStringRoad{lower_unanchored_pattern_string_split_expr(*parts), true};
  } else {
    auto parts = lower_large_ordinary_pattern_hir_branch_expr_parts(*hir);
    if (!parts) return Unexpected(std::move(parts.error()));
    if (open_start(*parts)) {
      return PatternStringRoad{lower_string_pattern_split_expr_from_expr_branches(std::move(*parts)), true};
    }
  }
  auto whole = lower_constrained_string_terminal_expr_with_pattern_split(schema, true);
  if (!whole) return Unexpected(std::move(whole.error()));
  return PatternStringRoad{std::move(*whole), false};
}

// ---- Plans ----

G Lowerer::add_complex_pattern_terminal(std::string_view kind, G expr, const StringSchema& schema) {
  std::string name = fresh_rule_name("json_string_complex_pattern_" + std::string(kind));
  add_pattern_terminal_rule_with_partition_key(name, std::move(expr), JsonPatternPartitionKey::from(schema));
  return r(std::move(name));
}

Expected<bool, std::string> Lowerer::lower_complex_pattern_plan(const std::vector<ComplexPatternBranch>& plan,
                                                                const StringSchema& schema, const std::string& rule) {
  const std::string pre = preprocess_ascii_shorthand(schema.pattern.value_or(""));
  const bool large = schema.min_length == 0 && !schema.max_length && pre.size() >= kLargePatternBytes;
  // Every body first, so that a branch without an expression form leaves
  // no terminal behind.
  bool abandoned = false;
  auto lower = [&](const Hir& node, bool at_start) -> Expected<G, std::string> {
    if (large) return lower_large_ordinary_pattern_hir_expr(node, at_start);
    auto expr = lower_decoded_regex_hir_to_json_body_expr(node);
    if (!expr) return Unexpected(std::move(expr.error()));
    if (!*expr) {
      abandoned = true;
      return G::epsilon();
    }
    return std::move(**expr);
  };
  struct Bodies {
    G plain, prefix, item, suffix;
  };
  std::vector<Bodies> bodies;
  for (const ComplexPatternBranch& branch : plan) {
    Bodies b;
    if (!branch.counted) {
      auto plain = lower(branch.plain, true);
      if (!plain) return Unexpected(std::move(plain.error()));
      b.plain = std::move(*plain);
    } else {
      auto prefix = lower(branch.counted->prefix, true);
      if (!prefix) return Unexpected(std::move(prefix.error()));
      auto item = lower(branch.counted->item, true);
      if (!item) return Unexpected(std::move(item.error()));
      auto suffix = lower(branch.counted->suffix, false);
      if (!suffix) return Unexpected(std::move(suffix.error()));
      b = {G::epsilon(), std::move(*prefix), std::move(*item), std::move(*suffix)};
    }
    bodies.push_back(std::move(b));
  }
  if (abandoned) return false;

  std::vector<G> alternatives;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    Bodies& b = bodies[i];
    if (!plan[i].counted) {
      alternatives.push_back(
          add_complex_pattern_terminal("passthrough", G::sequence({quote(), std::move(b.plain), quote()}), schema));
      continue;
    }
    const CountedPatternBranch& counted = *plan[i].counted;
    const std::uint64_t c = counted.chunk;
    const std::uint64_t q = counted.count / c;
    const std::uint64_t rest = counted.count % c;
    auto items_upto = [&](std::uint64_t n) { return G::repeat(b.item, Quantifier::range(0, n)); };
    G prefix = add_complex_pattern_terminal("prefix", G::sequence({quote(), b.prefix}), schema);
    G chunk = add_complex_pattern_terminal("chunk", G::repeat(b.item, Quantifier::range(c, c)), schema);
    G full_tail = add_complex_pattern_terminal("full_tail", G::sequence({items_upto(c - 1), b.suffix, quote()}), schema);
    G final_tail = add_complex_pattern_terminal("final_tail", G::sequence({items_upto(rest), b.suffix, quote()}), schema);
    for (const auto& [lo, hi] : counted_branch_ranges(counted.count, c)) {
      std::vector<G> items{prefix};
      for (std::uint64_t k = 0; k < lo / c; ++k) items.push_back(chunk);
      items.push_back(lo / c < q ? full_tail : final_tail);
      alternatives.push_back(G::sequence(std::move(items)));
    }
  }
  add_nonterminal_rule(rule, choice(std::move(alternatives)));
  return true;
}

Expected<std::optional<AnchoredPrefixPlan>, std::string> Lowerer::anchored_prefix_any_suffix_bounded_pattern_plan(
    const StringSchema& schema) {
  using Answer = std::optional<AnchoredPrefixPlan>;
  if (!schema.pattern || !schema.max_length) return Answer();
  if (recognized_string_format_body_regex(schema.format)) return Answer();
  const std::uint64_t max = *schema.max_length;
  if (max <= std::max<std::uint64_t>(config_.terminalize_bounded_string_max, 64)) return Answer();
  const std::uint64_t chunk = config_.string_repeat_chunk;
  if (!(chunk < max || std::max<std::uint64_t>(chunk, 1) < schema.min_length)) return Answer();
  const std::string pre = preprocess_ascii_shorthand(*schema.pattern);
  if (pattern_max_length_complexity_score(pre, max, config_.pattern_max_nesting) > config_.pattern_max_length_complexity_limit) return Answer();
  auto hir = pattern::parse_pattern(pre, config_.pattern_max_nesting);
  if (!hir) return Unexpected(invalid_string_pattern_message(*schema.pattern, hir.error()));
  StrippedPattern stripped = strip_outer_anchors(std::move(*hir));
  // Anchors inside take the general road, which resolves them.
  if (!stripped.start_anchored || stripped.end_anchored || hir_has_absolute_anchor(stripped.node)) return Answer();
  const Hir& node = stripped.node;
  const Hir* tail = nullptr;
  Hir prefix = Hir::empty();
  if (node.kind() == HirKind::Repetition) {
    tail = &node;
  } else if (node.kind() == HirKind::Concatenation && !node.subs().empty()) {
    tail = &node.subs().back();
    prefix = Hir::concat(std::vector<Hir>(node.subs().begin(), node.subs().end() - 1));
  } else {
    return Answer();
  }
  if (tail->kind() != HirKind::Repetition || tail->min() != 0 || tail->max() ||
      tail->sub().kind() != HirKind::Class || !is_dot_like_unicode_class(tail->sub().char_class())) {
    return Answer();
  }
  const std::optional<std::uint64_t> n = fixed_decoded_pattern_length(prefix);
  if (!n) return Answer();
  if (*n > max) return Answer(AnchoredPrefixPlan{std::move(prefix), 1, 0});
  const std::uint64_t rest_min = schema.min_length > *n ? schema.min_length - *n : 0;
  return Answer(AnchoredPrefixPlan{std::move(prefix), rest_min, max - *n});
}

Expected<bool, std::string> Lowerer::lower_anchored_prefix_plan(const AnchoredPrefixPlan& plan,
                                                                const StringSchema& schema, const std::string& rule) {
  if (plan.max < plan.min) {
    add_nonterminal_rule(rule, G::choice({}));
    return true;
  }
  auto regex = lower_decoded_regex_hir_to_json_body_regex(plan.prefix, 0, config_.compat_mode);
  if (!regex) return Unexpected(std::move(regex.error()));
  if (!*regex) {
    add_nonterminal_rule(rule, G::choice({}));
    return true;
  }
  std::string name = fresh_rule_name("json_string_anchored_prefix_open");
  add_pattern_terminal_rule_with_partition_key(name, (*regex)->empty() ? quote() : G::sequence({quote(), G::regex(**regex)}),
                                               JsonPatternPartitionKey::from(schema));
  G tail = plan.min == plan.max ? G::sequence({split_string_exact_expr(plan.min), quote()})
                                : G::sequence({split_string_exact_expr(plan.min), split_string_upto_close_expr(plan.max - plan.min)});
  add_nonterminal_rule(rule, G::sequence({r(std::move(name)), std::move(tail)}));
  return true;
}

}  // namespace quenlor::json_schema
