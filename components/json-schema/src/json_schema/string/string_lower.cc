// String schemas: the road each combination of `minLength`, `maxLength`,
// `pattern` and `format` takes to grammar terminals, and the two shortcuts
// through which arrays of strings collapse into array terminals.
//
// Without a pattern or a recognised format a string is the built-in
// JSON_STRING, one shared bounded terminal per (min, max) while the bound is
// small, or chunked counts (string_body.cc) that never count beyond the
// chunk size. A pattern or a recognised format goes, in this order, through
// the plain anchored literal, the anchored-prefix plan, the complex anchored
// plan, the split of patterns open at their start, and the constrained
// terminal of the splitter, which intersects the pattern with the length
// bounds and the format. On the dynamic road a bounded string is a lazily
// evaluated intersection with (?:C){min,max}: the lexer never unrolls it.
//
// Contradictory keywords are no error: they give the empty choice, and no
// rule is added for it.
#include <algorithm>
#include <limits>
#include <utility>

#include "json_schema/lower/array.h"
#include "json_schema/string/format.h"
#include "json_schema/string/pattern_anchor.h"
#include "json_schema/string/pattern_bounds.h"
#include "json_schema/string/pattern_branch.h"
#include "json_schema/string/pattern_plan.h"
#include "json_schema/lower/lower.h"
#include "json_schema/string/string_chars.h"
#include "json_schema/string/string_value.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;
using grammar::Quantifier;

G quote_mark() { return lit("\""); }

// "date" and "date-time" and the other formats the lowering knows.
bool recognised_format(const StringSchema& s) {
  return s.format && (*s.format == "date" || *s.format == "date-time" ||
                      recognized_string_format_body_regex(s.format).has_value());
}

// A regex expression of a whole JSON string whose body is `body`.
// The string part of an `items` schema that says nothing but "type":
// "string" and string keywords; none otherwise.
const StringSchema* plain_string_item(const Schema& items) {
  if (!items.kind.is_assertions()) return nullptr;
  const SchemaAssertions& a = items.kind.assertions();
  if (!a.types || a.types->empty() ||
      !std::all_of(a.types->begin(), a.types->end(), [](SchemaType t) { return t == SchemaType::String; })) {
    return nullptr;
  }
  if (a.const_value || a.enum_values || a.object || a.array || a.number || !a.any_of.empty() || !a.one_of.empty() ||
      !a.all_of.empty() || a.not_schema || !a.string) {
    return nullptr;
  }
  return &*a.string;
}

}  // namespace

Expected<G, std::string> Lowerer::lower_string(const StringSchema& s) {
  if (s.max_length && *s.max_length < s.min_length) return G::choice({});
  if (s.pattern || recognised_format(s)) {
    const TerminalClassScope role(terminal_class, JsonTerminalPartitionClass::Pattern);
    return lower_pattern_and_format_string(s);
  }
  if (!s.max_length) {
    if (s.min_length == 0) return lower_string_expr(s);
    auto body = lower_constrained_string_terminal_expr_with_pattern_split(s, true);
    if (!body) return body;
    std::string name = fresh_rule_name("json_string_constrained");
    add_terminal_rule(name, std::move(*body));
    return r(std::move(name));
  }
  const std::uint64_t max = *s.max_length;
  const bool small = config_.runtime_lazy_bounded_terminals ||
                     max <= std::max<std::uint64_t>(config_.terminalize_bounded_string_max, 64) ||
                     max <= config_.string_repeat_chunk;
  if (!small) return lower_string_expr(s);
  G body;
  if (!s.format && config_.runtime_lazy_bounded_terminals) {
    body = lower_lazy_ordinary_bounded_string_terminal_expr(s);
  } else {
    auto constrained = lower_constrained_string_terminal_expr_with_pattern_split(s, true);
    if (!constrained) return constrained;
    body = std::move(*constrained);
  }
  std::string name = fresh_rule_name("json_string_constrained_bounded");
  add_terminal_rule(name, std::move(body));
  return r(std::move(name));
}

Expected<G, std::string> Lowerer::lower_pattern_and_format_string(const StringSchema& s) {
  const std::string name = fresh_rule_name(s.max_length ? "json_string_constrained_bounded" : "json_string_constrained");
  const bool pattern_only = s.pattern && !s.max_length && s.min_length == 0;

  // A fully anchored plain ASCII literal: its characters one by one.
  if (pattern_only && !s.format) {
    if (auto literal = plain_fully_anchored_ascii_literal(*s.pattern)) {
      std::vector<G> items{quote_mark()};
      for (std::size_t i = 0; i < literal->size(); ++i) {
        items.push_back(plain_ascii_pattern_char_expr(static_cast<std::uint8_t>((*literal)[i]), config_.compat_mode,
                                                      i == 0));
      }
      items.push_back(quote_mark());
      add_terminal_rule(name, G::sequence(std::move(items)));
      return r(name);
    }
  }

  // The dynamic road intersects lazily instead of planning.
  if (!config_.runtime_lazy_bounded_terminals) {
    auto plan = anchored_prefix_any_suffix_bounded_pattern_plan(s);
    if (!plan) return Unexpected(std::move(plan).error());
    if (*plan) {
      if ((*plan)->max < (*plan)->min) return G::choice({});
      auto lowered = lower_anchored_prefix_plan(**plan, s, name);
      if (!lowered) return Unexpected(std::move(lowered).error());
      if (*lowered) return r(name);
    }
  }

  auto complex = complex_anchored_pattern_plan(config_.compat_mode, config_.split_complex_patterns, s, config_.pattern_max_nesting);
  if (!complex) return Unexpected(std::move(complex).error());
  if (*complex) {
    auto lowered = lower_complex_pattern_plan(**complex, s, name);
    if (!lowered) return Unexpected(std::move(lowered).error());
    if (*lowered) return r(name);
  }

  // A pattern alone whose branches are not all tied to the start: the
  // split branches under a nonterminal. The format is not consulted here.
  if (pattern_only) {
    auto road = lower_unbounded_pattern_string_road(s);
    if (!road) return Unexpected(std::move(road).error());
    if (is_empty_choice(road->expr)) return G::choice({});
    if (road->nonterminal) {
      add_nonterminal_rule(name, std::move(road->expr));
    } else {
      add_terminal_rule(name, std::move(road->expr));
    }
    return r(name);
  }

  auto body = lower_constrained_string_terminal_expr_with_pattern_split(s, true);
  if (!body) return body;
  if (is_empty_choice(*body)) return G::choice({});
  add_terminal_rule(name, std::move(*body));
  return r(name);
}

G Lowerer::lower_string_expr(const StringSchema& s) {
  const std::uint64_t m = s.min_length;
  const std::uint64_t chunk = std::max<std::uint64_t>(config_.string_repeat_chunk, 1);
  if (s.max_length && *s.max_length < m) return G::choice({});
  if (!s.max_length) {
    if (m == 0) return r("JSON_STRING");
    const bool open = config_.value_merge_open, close = config_.value_merge_close;
    std::vector<G> items;
    if (m <= chunk) {
      if (!open) items.push_back(quote_mark());
      items.push_back(string_char_unbounded_ref(m, open, close));
      if (!close) items.push_back(quote_mark());
      return seq(std::move(items));
    }
    if (open) {
      items.push_back(split_string_exact_open_expr(m));
    } else {
      items.push_back(quote_mark());
      items.push_back(split_string_exact_expr(m));
    }
    if (close) {
      items.push_back(string_char_unbounded_ref(0, false, true));
    } else {
      items.push_back(G::repeat(string_char_unbounded_ref(1, false, false), Quantifier::optional()));
      items.push_back(quote_mark());
    }
    return seq(std::move(items));
  }
  const std::uint64_t max = *s.max_length;
  if (config_.runtime_lazy_bounded_terminals && !s.format) return lower_lazy_ordinary_bounded_string_terminal_expr(s);
  if (config_.runtime_lazy_bounded_terminals ||
      max <= std::max<std::uint64_t>(config_.terminalize_bounded_string_max, 64) ||
      (max <= config_.string_repeat_chunk && m <= chunk)) {
    const auto key = std::make_pair(m, max);
    auto it = bounded_wrapped_terminals_.find(key);
    if (it == bounded_wrapped_terminals_.end()) {
      std::string name =
          fresh_rule_name("json_string_char_bounded_wrapped_" + std::to_string(m) + "_" + std::to_string(max));
      add_terminal_rule(name, G::sequence({quote_mark(), G::repeat(r("JSON_STRING_CHAR"), Quantifier::range(m, max)),
                                           quote_mark()}));
      it = bounded_wrapped_terminals_.emplace(key, std::move(name)).first;
    }
    return r(it->second);
  }
  const bool wrapped = max >= 10000 || max / chunk >= 3;
  G large;
  if (m == 0 && max > chunk && wrapped) {
    // Chunk choice: up to R characters, whole chunks and a last one of up
    // to R, and when R does not divide M the tail up to M exactly.
    const std::uint64_t q = max / chunk;
    auto upto = upto_wrapped_terminals_.find(chunk);
    if (upto == upto_wrapped_terminals_.end()) {
      std::string name = fresh_rule_name("json_string_char_upto_wrapped_" + std::to_string(chunk));
      add_terminal_rule(name, G::sequence({quote_mark(), string_char_upto_ref(chunk), quote_mark()}));
      upto = upto_wrapped_terminals_.emplace(chunk, std::move(name)).first;
    }
    std::vector<G> alternatives{r(upto->second)};
    alternatives.push_back(G::sequence(
        {string_char_exact_open_ref(chunk),
         G::repeat(string_char_exact_ref(chunk), Quantifier::range(0, q >= 2 ? q - 2 : 0)),
         string_char_upto_close_ref(chunk)}));
    if (max % chunk != 0) {
      alternatives.push_back(G::sequence({string_char_exact_open_ref(chunk),
                                          G::repeat(string_char_exact_ref(chunk), Quantifier::range(q - 1, q - 1)),
                                          string_char_upto_close_ref(max - chunk * q)}));
    }
    large = G::choice(std::move(alternatives));
  } else if (m == max) {
    large = G::sequence({split_string_exact_open_expr(m), quote_mark()});
  } else if (m > 0) {
    large = G::sequence({split_string_exact_open_expr(m), split_string_upto_close_expr(max - m)});
  } else {
    large = G::sequence({quote_mark(), split_string_upto_close_expr(max)});
  }
  if (!wrapped) return large;
  std::string name = fresh_rule_name("json_string_bounded_split");
  add_nonterminal_rule(name, std::move(large));
  return r(std::move(name));
}

G Lowerer::lower_lazy_ordinary_bounded_string_terminal_expr(const StringSchema& s) {
  const std::string c = json_string_char_regex(config_.compat_mode);
  return G::intersect(quoted_regex(bounded_json_string_body_regex(c, 0, std::nullopt)),
                      quoted_regex(bounded_json_string_body_regex(c, s.min_length, s.max_length)));
}

LowerResult<std::optional<ArrayStringItem>> Lowerer::lower_isolated_array_string_item_expr(const Schema& items) {
  const StringSchema* s = plain_string_item(items);
  if (!s) return std::optional<ArrayStringItem>();
  auto error = [&](std::string message) {
    return Unexpected(LowerError{SchemaImportError::at(items.location, message), false});
  };
  auto plan = complex_anchored_pattern_plan(config_.compat_mode, config_.split_complex_patterns, *s, config_.pattern_max_nesting);
  if (!plan) return error(std::move(plan).error());
  if (*plan) return std::optional<ArrayStringItem>();
  ArrayStringItem item;
  if (!s->pattern) {
    if (!recognized_string_format_body_regex(s->format)) return std::optional<ArrayStringItem>();
    // A format under a length bound is an intersection: the array takes
    // its element sequence instead.
    item.fallback = s->max_length.has_value();
  } else if (auto score = pattern_array_repeat_complexity_score(*s->pattern, s->max_length, config_.pattern_max_nesting)) {
    item.kind = 1;
    item.complexity = *score;
  }
  auto element = lower_constrained_string_terminal_expr_with_pattern_split(*s, false);
  if (!element) return error(std::move(element).error());
  item.element = std::move(*element);
  return std::optional<ArrayStringItem>(std::move(item));
}

LowerResult<std::optional<InlineArrayStringItem>> Lowerer::lower_inline_bounded_array_string_item_expr(
    const Schema& items) {
  using Result = std::optional<InlineArrayStringItem>;
  const StringSchema* s = plain_string_item(items);
  if (!s) return Result();
  auto error = [&](std::string message) {
    return Unexpected(LowerError{SchemaImportError::at(items.location, message), false});
  };
  const bool runtime = config_.runtime_lazy_bounded_terminals;
  const std::uint64_t chunk = std::max<std::uint64_t>(config_.string_repeat_chunk, 1);
  if (!s->pattern) {
    if (auto format = recognized_string_format_body_regex(s->format)) {
      if (s->max_length || s->min_length != 0) return Result();
      return Result(InlineArrayStringItem{quoted_regex(*format), JsonTerminalPartitionClass::Pattern});
    }
    const bool fits = !s->max_length ||
                      ((s->format || !runtime) &&
                       (runtime || *s->max_length <= std::max<std::uint64_t>(config_.terminalize_bounded_string_max, 64) ||
                        (*s->max_length <= config_.string_repeat_chunk && s->min_length <= chunk)));
    if (!fits) return Result();
    return Result(InlineArrayStringItem{lower_string_expr(*s), JsonTerminalPartitionClass::Other});
  }
  if (config_.compat_mode == JsonStringCompatMode::Llguidance) return Result();
  auto plan = complex_anchored_pattern_plan(JsonStringCompatMode::Full, config_.split_complex_patterns, *s, config_.pattern_max_nesting);
  if (!plan) return error(std::move(plan).error());
  if (*plan || s->min_length > 0 || s->max_length || s->format) return Result();
  auto body = string_pattern_as_body_regex(*s->pattern, 0, config_.compat_mode, config_.pattern_max_nesting);
  if (!body) return error(std::move(body).error());
  // A pattern that matches nothing takes the element sequence, which says so.
  if (!*body) return Result();
  return Result(InlineArrayStringItem{quoted_regex(**body), JsonTerminalPartitionClass::Pattern});
}

}  // namespace quenlor::json_schema
