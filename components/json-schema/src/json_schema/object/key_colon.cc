// Key-colon symbols for listed keys, pattern keys and additional keys.
//
// Listed keys are literal texts. A pattern key is a regex over the JSON text
// between the quotes; it must not also match a listed key of the document,
// so the document's shared literal keys it matches are subtracted from it
// and offered beside it as literals. An additional key is the general key
// terminal minus everything listed anywhere (one shared terminal per
// document, so the lexer holds it once), plus, per object, what that object
// does not list itself added back.
#include "json_schema/object/key_colon.h"

#include <algorithm>
#include <utility>

#include "json_schema/string/format.h"
#include "json_schema/load/json.h"
#include "json_schema/lower/literal.h"
#include "json_schema/lower/lower.h"
#include "json_schema/entry/mod.h"
#include "json_schema/string/pattern_branch.h"
#include "json_schema/string/pattern_plan.h"
#include "json_schema/string/string_value.h"
#include "pattern/utf8.h"

namespace quenlor::json_schema {
namespace {

using G = GrammarExpr;

constexpr std::string_view kSizeLimit = "Compiled regex exceeds size limit";
// At most this many shared literal keys are added back one by one.
constexpr std::size_t kSmallSharedKeyCount = 256;

bool is_size_limit(const std::string& message) { return message.find(kSizeLimit) != std::string::npos; }

bool compat(const Lowerer& lowerer) { return lowerer.config().compat_mode == JsonStringCompatMode::Llguidance; }

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const pattern::utf8::Decoded d = pattern::utf8::decode(text, i);
    if (d.cp == pattern::utf8::kInvalid) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(text.substr(i, d.length));
      i += d.length;
    }
  }
  return out;
}

std::string escaped(std::string_view text) { return regex_escape(lossy_utf8(text)); }

std::string key_json(std::string_view key) { return to_json_text(JsonValue::string(std::string(key))); }

// The fused key-colon and tail: a regex after an empty or ", " prefix, the
// prefix as a literal in front otherwise.
G fused_key_colon(std::string_view prefix, std::string_view key, const std::string& tail) {
  const std::string body = regex_escape(key_json(key)) + ": " + tail;
  if (prefix.empty()) return G::regex(body);
  if (prefix == ", ") return G::regex(", " + body);
  return G::sequence({lit(std::string(prefix)), G::regex(body)});
}

bool lowerable_format(const StringSchema& s) {
  return s.format && recognized_string_format_body_regex(s.format).has_value();
}

// Whether the schema lowers through a pattern plan (the value then keeps its
// own rule).
Expected<bool, std::string> has_pattern_plan(Lowerer& lowerer, const StringSchema& s) {
  auto prefix = lowerer.anchored_prefix_any_suffix_bounded_pattern_plan(s);
  if (!prefix) return Unexpected(std::move(prefix).error());
  if (*prefix) return true;
  const JsonSchemaConfig& config = lowerer.config();
  auto complex =
      complex_anchored_pattern_plan(config.compat_mode, config.split_complex_patterns, s, config.pattern_max_nesting);
  if (!complex) return Unexpected(std::move(complex).error());
  return complex->has_value();
}

KeyColonCaches& caches(Lowerer& lowerer) {
  if (!lowerer.key_colon_caches) lowerer.key_colon_caches = std::make_shared<KeyColonCaches>();
  return *lowerer.key_colon_caches;
}

bool has_rule(const Lowerer& lowerer, std::string_view name) {
  const auto& rules = lowerer.rules();
  return std::any_of(rules.begin(), rules.end(), [&](const grammar::NamedRule& rule) { return rule.name == name; });
}

G general_additional_key_colon(const Lowerer& lowerer) {
  return G::sequence({r(compat(lowerer) ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_STRING"), r("JSON_KEY_SEPARATOR")});
}

G literal_key_colons(const Lowerer& lowerer, const std::vector<std::string>& keys, bool exact) {
  std::vector<G> items;
  for (const std::string& key : keys) {
    items.push_back(exact ? lowerer.lower_literal_key_colon_exact_with_prefix("", key)
                          : lowerer.lower_literal_key_colon_with_prefix("", key));
  }
  return choice(std::move(items));
}

// The keys of `names` (in their order) that `pattern` matches; none at all
// once a match question hits the regex size limit.
Expected<std::vector<std::string>, std::string> keys_matching_pattern(Lowerer& lowerer, const std::string& pattern,
                                                                      const std::set<std::string>& names) {
  std::vector<std::string> keys;
  for (const std::string& key : names) {
    auto hit = lowerer.property_name_matches_pattern_cached(pattern, key);
    if (!hit) {
      if (!is_size_limit(hit.error())) return Unexpected(std::move(hit).error());
      return std::vector<std::string>();
    }
    if (*hit) keys.push_back(key);
  }
  return keys;
}

}  // namespace

// ---- Literal keys with the first piece of their value ----

GrammarExpr lower_literal_key_colon_with_prefix_and_suffix(Lowerer& lowerer, std::string_view prefix,
                                                           std::string_view key, char suffix) {
  if (split_literal_terminals_enabled()) {
    return G::sequence({lowerer.lower_literal_key_colon_with_prefix(prefix, key), lit(std::string(1, suffix))});
  }
  return fused_key_colon(prefix, key, regex_escape(std::string_view(&suffix, 1)));
}

GrammarExpr lower_literal_key_colon_with_prefix_and_json_string(Lowerer& lowerer, std::string_view prefix,
                                                                std::string_view key) {
  if (split_literal_terminals_enabled()) {
    return G::sequence({lowerer.lower_literal_key_colon_with_prefix(prefix, key), r("JSON_STRING")});
  }
  return fused_key_colon(prefix, key, "\"(?:" + json_string_char_regex(lowerer.config().compat_mode) + ")*\"");
}

GrammarExpr lower_literal_key_colon_with_prefix_and_literal_value(Lowerer& lowerer, std::string_view prefix,
                                                                  std::string_view key, std::string_view value) {
  if (split_literal_terminals_enabled()) {
    return G::sequence({lowerer.lower_literal_key_colon_with_prefix(prefix, key), lit(std::string(value))});
  }
  return fused_key_colon(prefix, key, escaped(value));
}

Expected<GrammarExpr, std::string> lower_string_property_value_expr(Lowerer& lowerer, const StringSchema& s) {
  auto plan = has_pattern_plan(lowerer, s);
  if (!plan) return Unexpected(std::move(plan).error());
  if (*plan) return lowerer.lower_string(s);
  if (!s.pattern && !lowerable_format(s)) return lowerer.lower_string_expr(s);
  const TerminalClassScope role(lowerer.terminal_class, JsonTerminalPartitionClass::Pattern);
  return lowerer.lower_constrained_string_terminal_expr_with_pattern_split(s, true);
}

Expected<GrammarExpr, std::string> lower_literal_key_colon_with_prefix_and_string_schema(Lowerer& lowerer,
                                                                                        std::string_view prefix,
                                                                                        std::string_view key,
                                                                                        const StringSchema& s) {
  auto plan = has_pattern_plan(lowerer, s);
  if (!plan) return Unexpected(std::move(plan).error());
  if (*plan) {
    auto value = lowerer.lower_string(s);
    if (!value) return value;
    return G::sequence({lowerer.lower_literal_key_colon_with_prefix(prefix, key), std::move(*value)});
  }
  const bool fuse = s.pattern || lowerable_format(s);
  const bool shared_partition = s.pattern && lowerer.config().runtime_split_pattern_key_values &&
                                lowerer.pattern_partition_key_set.contains(JsonPatternPartitionKey::from(s));
  if (fuse && !shared_partition && !split_literal_terminals_enabled()) {
    auto value = lower_string_property_value_expr(lowerer, s);
    if (!value) return value;
    // No string fits: no terminal either.
    if (is_empty_choice(*value)) return std::move(*value);
    G fused = prepend_literal_prefix_to_expr(std::string(prefix) + key_json(key) + ": ", std::move(*value));
    std::string name =
        lowerer.fresh_rule_name(s.max_length ? "json_property_string_value_bounded" : "json_property_string_value");
    lowerer.add_pattern_terminal_rule_with_partition_key(name, std::move(fused), JsonPatternPartitionKey::from(s));
    return r(std::move(name));
  }
  auto value = lower_string_property_value_expr(lowerer, s);
  if (!value) return value;
  return G::sequence({lowerer.lower_literal_key_colon_with_prefix(prefix, key), std::move(*value)});
}

GrammarExpr prepend_literal_prefix_to_expr(std::string_view prefix, GrammarExpr expr) {
  if (prefix.empty()) return expr;
  const std::string p(prefix);
  if (const auto* l = expr.as<G::Literal>()) return lit(p + l->bytes);
  if (const auto* re = expr.as<G::Regex>()) return G::regex("(?:" + escaped(p) + ")(?:" + re->pattern + ")");
  if (const auto* s = expr.as<G::Sequence>()) {
    std::vector<G> items = s->items;
    if (!items.empty()) {
      if (const auto* first = items.front().as<G::Literal>()) {
        items.front() = lit(p + first->bytes);
        return seq(std::move(items));
      }
    }
    items.insert(items.begin(), lit(p));
    return seq(std::move(items));
  }
  if (const auto* in = expr.as<G::Intersect>()) {
    return G::intersect(prepend_literal_prefix_to_expr(prefix, *in->left),
                        prepend_literal_prefix_to_expr(prefix, *in->right));
  }
  return G::sequence({lit(p), std::move(expr)});
}

// ---- Pattern keys ----

Expected<PatternKeyColonLowered, std::string> pattern_key_colon_lowered(std::string_view pattern,
                                                                       JsonStringCompatMode mode,
                                                                       std::uint64_t max_nesting) {
  PatternKeyColonLowered out;
  out.context = preprocess_ascii_shorthand(pattern).empty() ? 2 : 1;
  auto body = string_pattern_as_body_regex(pattern, out.context, mode, max_nesting);
  if (!body) return Unexpected(std::move(body).error());
  if (*body) out.regex = "\"(?:" + **body + ")\": ";
  return out;
}

Expected<std::optional<std::string>, std::string> PatternKeyColonCache::regex(std::string_view pattern,
                                                                              JsonStringCompatMode mode,
                                                                              std::uint64_t max_nesting) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(pattern);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(pattern), pattern_key_colon_lowered(pattern, mode, max_nesting)).first;
  }
  if (!it->second) return Unexpected(it->second.error());
  return it->second->regex;
}

Expected<std::optional<std::string>, std::string> pattern_key_colon_regex_cached(Lowerer& lowerer,
                                                                                 std::string_view pattern) {
  if (!lowerer.pattern_key_colon_cache) lowerer.pattern_key_colon_cache = std::make_shared<PatternKeyColonCache>();
  return lowerer.pattern_key_colon_cache->regex(pattern, lowerer.config().compat_mode,
                                                lowerer.config().pattern_max_nesting);
}

Expected<std::vector<std::string>, std::string> pattern_overlapping_literal_keys(Lowerer& lowerer,
                                                                                 const std::string& pattern) {
  KeyColonCaches& c = caches(lowerer);
  if (auto it = c.pattern_overlaps.find(pattern); it != c.pattern_overlaps.end()) return it->second;
  auto matched = keys_matching_pattern(lowerer, pattern, lowerer.shared_ap_exclusion_names);
  if (!matched) return matched;
  std::vector<std::string> keys = std::move(*matched);
  c.pattern_overlaps.emplace(pattern, keys);
  return keys;
}

Expected<std::optional<GrammarExpr>, std::string> shared_pattern_overlap_literal_rule(Lowerer& lowerer,
                                                                                      const std::string& pattern) {
  auto keys = pattern_overlapping_literal_keys(lowerer, pattern);
  if (!keys) return Unexpected(std::move(keys).error());
  if (keys->empty()) return std::optional<G>();
  KeyColonCaches& c = caches(lowerer);
  if (auto it = c.overlap_literal_rules.find(pattern); it != c.overlap_literal_rules.end()) {
    return std::optional<G>(r(it->second));
  }
  std::string name = lowerer.fresh_rule_name("json_pattern_key_colon_overlap_literals");
  {
    const TerminalClassScope role(lowerer.terminal_class, JsonTerminalPartitionClass::Literal);
    lowerer.add_terminal_rule(name, literal_key_colons(lowerer, *keys, false));
  }
  c.overlap_literal_rules.emplace(pattern, name);
  return std::optional<G>(r(std::move(name)));
}

Expected<GrammarExpr, std::string> lower_pattern_key_colon_terminal(Lowerer& lowerer, const std::string& pattern) {
  if (auto it = caches(lowerer).pattern_rules.find(pattern); it != caches(lowerer).pattern_rules.end()) {
    return r(it->second);
  }
  auto keys = pattern_overlapping_literal_keys(lowerer, pattern);
  if (!keys) return Unexpected(std::move(keys).error());
  const std::string pre = preprocess_ascii_shorthand(pattern);
  std::string name = lowerer.fresh_rule_name("json_pattern_key_colon");
  if (compat(lowerer) && (pre.empty() || pre == ".*")) {
    G any = G::sequence({r(pre.empty() ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_KEY_STRING"), r("JSON_KEY_SEPARATOR")});
    if (!keys->empty()) any = G::subtract(std::move(any), literal_key_colons(lowerer, *keys, true));
    lowerer.add_nonterminal_rule(name, std::move(any));
  } else {
    auto regex = pattern_key_colon_regex_cached(lowerer, pattern);
    if (!regex) return Unexpected(std::move(regex).error());
    if (!*regex) {
      // No key matches: a rule with no text.
      lowerer.add_nonterminal_rule(name, G::choice({}));
    } else {
      G expr = G::regex(std::move(**regex));
      if (!keys->empty()) expr = G::subtract(std::move(expr), literal_key_colons(lowerer, *keys, false));
      const TerminalClassScope role(lowerer.terminal_class, JsonTerminalPartitionClass::Pattern);
      lowerer.add_terminal_rule(name, std::move(expr));
    }
  }
  caches(lowerer).pattern_rules.emplace(pattern, name);
  return r(std::move(name));
}

Expected<GrammarExpr, std::string> lower_pattern_key_colon_appearance(Lowerer& lowerer, const std::string& pattern,
                                                                      const std::set<std::string>& listed) {
  auto overlaps = pattern_overlapping_literal_keys(lowerer, pattern);
  if (!overlaps) return Unexpected(std::move(overlaps).error());
  auto matched = keys_matching_pattern(lowerer, pattern, listed);
  if (!matched) return Unexpected(std::move(matched).error());
  std::vector<std::string> matching = std::move(*matched);
  auto cache_key = std::make_pair(pattern, matching);
  if (auto it = caches(lowerer).appearance_rules.find(cache_key); it != caches(lowerer).appearance_rules.end()) {
    return r(it->second);
  }
  auto terminal = lower_pattern_key_colon_terminal(lowerer, pattern);
  if (!terminal) return terminal;
  std::vector<G> alternatives{std::move(*terminal)};
  auto overlap_rule = shared_pattern_overlap_literal_rule(lowerer, pattern);
  if (!overlap_rule) return Unexpected(std::move(overlap_rule).error());
  if (*overlap_rule) {
    if (matching.empty()) {
      alternatives.push_back(std::move(**overlap_rule));
    } else {
      std::vector<std::string> rest;
      for (const std::string& key : *overlaps) {
        if (!std::binary_search(matching.begin(), matching.end(), key)) rest.push_back(key);
      }
      if (!rest.empty()) alternatives.push_back(literal_key_colons(lowerer, rest, false));
    }
  }
  std::string name = lowerer.fresh_rule_name("json_pattern_key_colon_appearance");
  lowerer.add_nonterminal_rule(name, choice(std::move(alternatives)));
  caches(lowerer).appearance_rules.emplace(std::move(cache_key), name);
  return r(std::move(name));
}

Expected<GrammarExpr, std::string> lower_pattern_key_colon_addback(Lowerer& lowerer, const std::string& pattern,
                                                                   const std::set<std::string>& listed,
                                                                   const std::vector<std::string>& further) {
  auto regex = pattern_key_colon_regex_cached(lowerer, pattern);
  if (!regex) return Unexpected(std::move(regex).error());
  if (!*regex) return G::choice({});
  G expr = G::regex(std::move(**regex));
  for (const std::string& key : listed) {
    auto hit = lowerer.property_name_matches_pattern_cached(pattern, key);
    // Subtracting a key the pattern does not match changes nothing, so an
    // undecided test subtracts.
    if (!hit && !is_size_limit(hit.error())) return Unexpected(std::move(hit).error());
    if (!hit || *hit) expr = G::subtract(std::move(expr), lowerer.lower_literal_key_colon_exact_with_prefix("", key));
  }
  for (const std::string& other : further) {
    auto other_regex = pattern_key_colon_regex_cached(lowerer, other);
    if (!other_regex) return Unexpected(std::move(other_regex).error());
    if (*other_regex) expr = G::subtract(std::move(expr), G::regex(std::move(**other_regex)));
  }
  return expr;
}

Expected<GrammarExpr, std::string> exclude_local_pattern_key_colons(Lowerer& lowerer, GrammarExpr expr,
                                                                    const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (compat(lowerer) && preprocess_ascii_shorthand(pattern) == ".*") continue;
    auto regex = pattern_key_colon_regex_cached(lowerer, pattern);
    if (!regex) return Unexpected(std::move(regex).error());
    if (*regex) expr = G::subtract(std::move(expr), G::regex(std::move(**regex)));
  }
  return expr;
}

// ---- Additional keys ----

Expected<GrammarExpr, std::string> shared_additional_excluded_key_colon(Lowerer& lowerer) {
  KeyColonCaches& c = caches(lowerer);
  if (c.shared_excluded_rule) return r(*c.shared_excluded_rule);
  const std::vector<std::string> keys(lowerer.shared_ap_exclusion_names.begin(),
                                      lowerer.shared_ap_exclusion_names.end());
  std::vector<G> alternatives;
  std::vector<G> internal;
  for (const std::string& key : keys) alternatives.push_back(lowerer.lower_literal_key_colon_with_prefix("", key));
  const bool addback = lowerer.config().share_additional_addback_choices;
  if (addback) {
    for (const std::string& key : keys) internal.push_back(lowerer.lower_literal_key_colon_exact_with_prefix("", key));
  } else {
    internal = alternatives;
  }
  for (const std::string& pattern : lowerer.shared_ap_exclusions) {
    auto regex = pattern_key_colon_regex_cached(lowerer, pattern);
    if (!regex) return Unexpected(std::move(regex).error());
    if (!addback) {
      auto terminal = lower_pattern_key_colon_terminal(lowerer, pattern);
      if (!terminal) return terminal;
      auto overlap = shared_pattern_overlap_literal_rule(lowerer, pattern);
      if (!overlap) return Unexpected(std::move(overlap).error());
      std::vector<G> full{std::move(*terminal)};
      if (*overlap) full.push_back(std::move(**overlap));
      std::string name = lowerer.fresh_rule_name("json_pattern_key_colon_full");
      lowerer.add_nonterminal_rule(name, choice(std::move(full)));
      alternatives.push_back(r(std::move(name)));
    } else if (*regex) {
      auto overlaps = pattern_overlapping_literal_keys(lowerer, pattern);
      if (!overlaps) return Unexpected(std::move(overlaps).error());
      G expr = G::regex(**regex);
      if (!overlaps->empty()) expr = G::subtract(std::move(expr), literal_key_colons(lowerer, *overlaps, false));
      alternatives.push_back(std::move(expr));
    }
    if (*regex) internal.push_back(G::regex(std::move(**regex)));
  }
  const std::string name = "json_additional_excluded_key_colon_shared";
  lowerer.add_nonterminal_rule(name, choice(std::move(alternatives)));
  if (!internal.empty() && !has_rule(lowerer, "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED")) {
    lowerer.add_internal_terminal_rule("JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED", choice(std::move(internal)));
  }
  c.shared_excluded_rule = name;
  return r(name);
}

Expected<GrammarExpr, std::string> shared_additional_key_colon_base(Lowerer& lowerer) {
  KeyColonCaches& c = caches(lowerer);
  if (c.shared_base_rule) return r(*c.shared_base_rule);
  const bool patterns = !lowerer.shared_ap_exclusions.empty();
  if (!patterns) {
    auto excluded = shared_additional_excluded_key_colon(lowerer);
    if (!excluded) return excluded;
  } else if (!has_rule(lowerer, "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED")) {
    std::vector<G> internal;
    for (const std::string& key : lowerer.shared_ap_exclusion_names) {
      internal.push_back(lowerer.lower_literal_key_colon_exact_with_prefix("", key));
    }
    for (const std::string& pattern : lowerer.shared_ap_exclusions) {
      auto regex = pattern_key_colon_regex_cached(lowerer, pattern);
      if (!regex) return Unexpected(std::move(regex).error());
      if (*regex) internal.push_back(G::regex(std::move(**regex)));
    }
    if (!internal.empty()) {
      lowerer.add_internal_terminal_rule("JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED", choice(std::move(internal)));
    }
  }
  // Nothing to exclude leaves the general key.
  G base = general_additional_key_colon(lowerer);
  if (has_rule(lowerer, "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED")) {
    base = G::subtract(std::move(base), r("JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED"));
  }
  const std::string name = "JSON_ADDITIONAL_KEY_COLON_SHARED";
  if (patterns) {
    const TerminalClassScope role(lowerer.terminal_class, JsonTerminalPartitionClass::Pattern);
    lowerer.add_terminal_rule(name, std::move(base));
  } else {
    lowerer.add_terminal_rule(name, std::move(base));
  }
  c.shared_base_rule = name;
  return r(name);
}

Expected<GrammarExpr, std::string> lower_additional_key_colon_expanded_addback(
    Lowerer& lowerer, const std::set<std::string>& listed, const std::vector<std::string>& local_patterns) {
  auto base = shared_additional_key_colon_base(lowerer);
  if (!base) return base;
  std::vector<G> alternatives{std::move(*base)};
  for (const std::string& key : lowerer.shared_ap_exclusion_names) {
    if (listed.contains(key)) continue;
    bool local = false;
    for (const std::string& pattern : local_patterns) {
      auto hit = lowerer.property_name_matches_pattern_cached(pattern, key);
      if (!hit && !is_size_limit(hit.error())) return Unexpected(std::move(hit).error());
      // An undecided key is left to the pattern rather than admitted twice.
      if (!hit || *hit) {
        local = true;
        break;
      }
    }
    if (!local) alternatives.push_back(lowerer.lower_literal_key_colon_with_prefix("", key));
  }
  for (const std::string& pattern : lowerer.shared_ap_exclusions) {
    if (std::find(local_patterns.begin(), local_patterns.end(), pattern) != local_patterns.end()) continue;
    auto addback = lower_pattern_key_colon_addback(lowerer, pattern, listed, local_patterns);
    if (!addback) return addback;
    if (!is_empty_choice(*addback)) alternatives.push_back(std::move(*addback));
  }
  return choice(std::move(alternatives));
}

Expected<GrammarExpr, std::string> lower_additional_key_colon_shared(Lowerer& lowerer,
                                                                     const std::set<std::string>& listed,
                                                                     const std::vector<std::string>& local_patterns) {
  if (!local_patterns.empty()) return lower_additional_key_colon_expanded_addback(lowerer, listed, local_patterns);
  std::vector<std::string> shared_listed;
  for (const std::string& key : listed) {
    if (lowerer.shared_ap_exclusion_names.contains(key)) {
      shared_listed.push_back(key);
      continue;
    }
    // A listed key some shared pattern matches is excluded by that pattern,
    // not by a literal: only the expanded form leaves it out.
    for (const std::string& pattern : lowerer.shared_ap_exclusions) {
      auto hit = lowerer.property_name_matches_pattern_cached(pattern, key);
      if (!hit && !is_size_limit(hit.error())) return Unexpected(std::move(hit).error());
      if (!hit || *hit) return lower_additional_key_colon_expanded_addback(lowerer, listed, local_patterns);
    }
  }
  auto cache_key = std::make_pair(shared_listed, std::vector<std::string>{});
  KeyColonCaches& c = caches(lowerer);
  if (auto it = c.local_additional_rules.find(cache_key); it != c.local_additional_rules.end()) return r(it->second);
  auto base = shared_additional_key_colon_base(lowerer);
  if (!base) return base;
  auto excluded = shared_additional_excluded_key_colon(lowerer);
  if (!excluded) return excluded;
  std::vector<G> own;
  for (const std::string& key : shared_listed) {
    G expr = lowerer.lower_literal_key_colon_with_prefix("", key);
    if (std::find(own.begin(), own.end(), expr) == own.end()) own.push_back(std::move(expr));
  }
  G second = own.empty() ? std::move(*excluded) : G::subtract(std::move(*excluded), choice(std::move(own)));
  std::string name = lowerer.fresh_rule_name("json_additional_key_colon_local");
  lowerer.add_nonterminal_rule(name, choice({std::move(*base), std::move(second)}));
  caches(lowerer).local_additional_rules.emplace(std::move(cache_key), name);
  return r(std::move(name));
}

Expected<GrammarExpr, std::string> lower_additional_key_colon(Lowerer& lowerer, const std::set<std::string>& listed,
                                                              const std::vector<std::string>& local_patterns) {
  const bool compat_mode = compat(lowerer);
  for (const std::string& pattern : local_patterns) {
    const std::string pre = preprocess_ascii_shorthand(pattern);
    if (pre.empty() || (!compat_mode && pre == ".*")) return G::choice({});
  }
  const std::size_t shared_keys = lowerer.shared_ap_exclusion_names.size();
  const bool shared_patterns = !lowerer.shared_ap_exclusions.empty();
  if (listed.empty() && local_patterns.empty() && shared_keys == 0 && !shared_patterns) {
    return general_additional_key_colon(lowerer);
  }
  const bool expand = !lowerer.config().share_additional_addback_choices || compat_mode;
  Expected<G, std::string> result = G::choice({});
  if (listed.empty()) {
    if (expand && shared_keys <= kSmallSharedKeyCount && !shared_patterns && local_patterns.empty()) {
      auto base = shared_additional_key_colon_base(lowerer);
      if (!base) return base;
      auto excluded = shared_additional_excluded_key_colon(lowerer);
      if (!excluded) return excluded;
      return choice({std::move(*base), std::move(*excluded)});
    }
    result = expand ? lower_additional_key_colon_expanded_addback(lowerer, listed, local_patterns)
                    : lower_additional_key_colon_shared(lowerer, listed, local_patterns);
  } else if (!local_patterns.empty()) {
    result = lower_additional_key_colon_expanded_addback(lowerer, listed, local_patterns);
  } else if (compat_mode) {
    const std::vector<std::string> keys(listed.begin(), listed.end());
    return G::subtract(general_additional_key_colon(lowerer), literal_key_colons(lowerer, keys, true));
  } else if (!expand && shared_keys > kSmallSharedKeyCount) {
    result = lower_additional_key_colon_shared(lowerer, listed, local_patterns);
  } else {
    result = lower_additional_key_colon_expanded_addback(lowerer, listed, local_patterns);
  }
  if (!result) return result;
  return exclude_local_pattern_key_colons(lowerer, std::move(*result), local_patterns);
}

}  // namespace quenlor::json_schema
