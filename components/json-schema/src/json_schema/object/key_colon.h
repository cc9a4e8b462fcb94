// Object keys as grammar symbols: a JSON-quoted key followed by ": ", for
// listed property names, for `patternProperties` patterns and for additional
// keys.
//
// The three kinds stand side by side in one lexer, so none may overlap
// another: a pattern key-colon terminal excludes the listed keys of the
// document it matches, and the additional-key terminal is one shared general
// key terminal minus every key and pattern the document lists anywhere, to
// which each object adds back what it does not list itself. Everything is
// built into the Lowerer's rule list; the caches that make each pattern and
// each add-back rule appear once live in `KeyColonCaches`.
//
// Output is canonical: ", " between members and ": " after keys, nothing
// else. Errors are bare messages; the object lowering puts the object's
// location in front of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_schema/load/ast.h"
#include "json_schema/entry/compat_mode.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

class Lowerer;
using grammar::GrammarExpr;

// ---- Literal keys with the first piece of their value ----

// The key-colon followed by one byte (callers pass '{' or '['), by any JSON
// string, or by a literal value text.
GrammarExpr lower_literal_key_colon_with_prefix_and_suffix(Lowerer& lowerer, std::string_view prefix,
                                                           std::string_view key, char suffix);
GrammarExpr lower_literal_key_colon_with_prefix_and_json_string(Lowerer& lowerer, std::string_view prefix,
                                                                std::string_view key);
GrammarExpr lower_literal_key_colon_with_prefix_and_literal_value(Lowerer& lowerer, std::string_view prefix,
                                                                  std::string_view key, std::string_view value);
// The key-colon followed by a string the schema admits; with a pattern or a
// recognised format (and split literal terminals off) one pattern terminal
// "json_property_string_value[_bounded]_{n}" that starts with the key.
Expected<GrammarExpr, std::string> lower_literal_key_colon_with_prefix_and_string_schema(Lowerer& lowerer,
                                                                                        std::string_view prefix,
                                                                                        std::string_view key,
                                                                                        const StringSchema& schema);
// The string value used after a literal key.
Expected<GrammarExpr, std::string> lower_string_property_value_expr(Lowerer& lowerer, const StringSchema& schema);
// `expr` with the literal `prefix` in front of it, merged into a leading
// literal or regex where it can be.
GrammarExpr prepend_literal_prefix_to_expr(std::string_view prefix, GrammarExpr expr);

// ---- Pattern keys ----

// The key-colon regex of a pattern (quote, body, quote, ": "); none when the
// pattern matches no key. `context` is 2 for an empty pattern, else 1.
struct PatternKeyColonLowered {
  std::optional<std::string> regex;
  std::uint8_t context = 1;
};
Expected<PatternKeyColonLowered, std::string> pattern_key_colon_lowered(std::string_view pattern,
                                                                       JsonStringCompatMode mode,
                                                                       std::uint64_t max_nesting);

// Lowered key-colon regexes by pattern text, shared by every Lowerer of one
// import; each pattern is lowered once, its error kept and repeated.
class PatternKeyColonCache {
 public:
  Expected<std::optional<std::string>, std::string> regex(std::string_view pattern, JsonStringCompatMode mode,
                                                          std::uint64_t max_nesting);

 private:
  fork_safe::Mutex mutex_;
  std::map<std::string, Expected<PatternKeyColonLowered, std::string>, std::less<>> entries_;
};

// The rule names one Lowerer made for keys, so each is made once.
struct KeyColonCaches {
  std::map<std::string, std::string> pattern_rules;
  std::map<std::string, std::vector<std::string>> pattern_overlaps;
  std::map<std::string, std::string> overlap_literal_rules;
  std::map<std::pair<std::string, std::vector<std::string>>, std::string> appearance_rules;
  std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, std::string> local_additional_rules;
  std::optional<std::string> shared_base_rule;
  std::optional<std::string> shared_excluded_rule;
};

Expected<std::optional<std::string>, std::string> pattern_key_colon_regex_cached(Lowerer& lowerer,
                                                                                 std::string_view pattern);
// The document's shared literal keys the pattern matches, ascending; a
// pattern too large for the name matcher overlaps none.
Expected<std::vector<std::string>, std::string> pattern_overlapping_literal_keys(Lowerer& lowerer,
                                                                                 const std::string& pattern);
// A reference to the literal terminal of the overlapping keys; none without
// overlap.
Expected<std::optional<GrammarExpr>, std::string> shared_pattern_overlap_literal_rule(Lowerer& lowerer,
                                                                                      const std::string& pattern);
// A reference to the pattern's key-colon rule, the overlapping shared keys
// subtracted.
Expected<GrammarExpr, std::string> lower_pattern_key_colon_terminal(Lowerer& lowerer, const std::string& pattern);
// The key-colon of a pattern at a property position of an object listing
// `listed`: the pattern terminal, plus the overlapping shared keys the
// object does not list itself.
Expected<GrammarExpr, std::string> lower_pattern_key_colon_appearance(Lowerer& lowerer, const std::string& pattern,
                                                                      const std::set<std::string>& listed);
// The pattern's key-colon minus the listed keys it matches and minus the
// key-colons of `further` patterns.
Expected<GrammarExpr, std::string> lower_pattern_key_colon_addback(Lowerer& lowerer, const std::string& pattern,
                                                                   const std::set<std::string>& listed,
                                                                   const std::vector<std::string>& further);
// `expr` minus the key-colons of the patterns.
Expected<GrammarExpr, std::string> exclude_local_pattern_key_colons(Lowerer& lowerer, GrammarExpr expr,
                                                                    const std::vector<std::string>& patterns);

// ---- Additional keys ----

// The add-back switch is `share_additional_addback_choices_enabled` (mod.h).
//
// The key-colon of a key that is neither listed nor matched by a local
// pattern (the empty choice when a local pattern matches every key).
Expected<GrammarExpr, std::string> lower_additional_key_colon(Lowerer& lowerer, const std::set<std::string>& listed,
                                                              const std::vector<std::string>& local_patterns);
Expected<GrammarExpr, std::string> shared_additional_key_colon_base(Lowerer& lowerer);
Expected<GrammarExpr, std::string> shared_additional_excluded_key_colon(Lowerer& lowerer);
Expected<GrammarExpr, std::string> lower_additional_key_colon_expanded_addback(
    Lowerer& lowerer, const std::set<std::string>& listed, const std::vector<std::string>& local_patterns);
Expected<GrammarExpr, std::string> lower_additional_key_colon_shared(Lowerer& lowerer,
                                                                     const std::set<std::string>& listed,
                                                                     const std::vector<std::string>& local_patterns);

}  // namespace quenlor::json_schema
