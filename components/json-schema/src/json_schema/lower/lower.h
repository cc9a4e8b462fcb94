// The schema-to-grammar lowering: a `Lowerer` turns a loaded schema document
// into a named grammar over the built-in JSON rules.
//
// One Lowerer serves one import. It borrows the document, holds a copy of the
// import's configuration (every decision reads the compatibility mode from
// that copy, never from the thread), collects rules in emission order, hands
// out fresh names from one counter, records a lexer partition class per
// terminal and memoizes lowered keyword nodes by structure. The finish lowers
// the root, prunes what the start rule cannot reach, simplifies terminals and
// sorts them into partition classes; the grammar preparation in `mod` turns
// the classes into final lexer partitions.
//
// allOf lowers by merging its branches into one schema where it can, else by
// a grammar intersection of the lowered branches, else (admitting more) by
// their choice; anyOf by object strategies before a plain choice; oneOf like
// an anyOf after its disjointness checks and discriminator merges.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json_schema/load/ast.h"
#include "json_schema/entry/config.h"
#include "json_schema/load/error.h"
#include "json_schema/lower/number.h"
#include "pattern/syntax.h"
#include "quenlor/grammar/determinize_settings.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::json_schema {

using grammar::GrammarExpr;

class PatternRegexCache;
class PatternKeyColonCache;  // key_colon.h
struct KeyColonCaches;       // key_colon.h

// ---- Lexer partition classes ----

// The class of an emitted terminal; a terminal or expression met twice takes
// the join (Pattern over Literal over Other).
enum class JsonTerminalPartitionClass : std::uint8_t { Other = 0, Literal = 1, Pattern = 2 };
JsonTerminalPartitionClass join(JsonTerminalPartitionClass a, JsonTerminalPartitionClass b);

// Sets a Lowerer's terminal class for a scope and puts the old one back on
// exit, also on errors.
class TerminalClassScope {
 public:
  TerminalClassScope(JsonTerminalPartitionClass& slot, JsonTerminalPartitionClass value) : slot_(slot), saved_(slot) {
    slot_ = value;
  }
  ~TerminalClassScope() { slot_ = saved_; }
  TerminalClassScope(const TerminalClassScope&) = delete;
  TerminalClassScope& operator=(const TerminalClassScope&) = delete;

 private:
  JsonTerminalPartitionClass& slot_;
  JsonTerminalPartitionClass saved_;
};

// The string keywords a pattern terminal stands for; terminals with equal
// keys share a lexer partition family. Ordered field by field, an absent
// optional before a present one.
struct JsonPatternPartitionKey {
  std::uint64_t min_length = 0;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> format;

  static JsonPatternPartitionKey from(const StringSchema& schema);
  auto operator<=>(const JsonPatternPartitionKey&) const = default;
  bool operator==(const JsonPatternPartitionKey&) const = default;
};

// Partition names shared with the final partition pass.
inline constexpr char kLiteralsPartition[] = "json_literals";
inline constexpr char kOtherPartition[] = "json_other";
inline constexpr char kPatternsPartition[] = "json_patterns";
inline constexpr char kPatternPrefix[] = "json_pattern_";
inline constexpr char kPatternFamilyPrefix[] = "json_pattern_family_";

// The terminal partition map of a lowered grammar: every non-internal
// terminal of `rules` (rule order) to "json_other", "json_literals", its
// pattern family or "json_patterns". Terminals with equal resolved
// expressions share one class; a family shared by equal expressions is the
// byte-wise smallest name.
std::map<std::string, std::string> build_json_lexer_partition_classes(
    const std::vector<grammar::NamedRule>& rules, const std::map<std::string, lexer::Expr>& resolved,
    const std::map<std::string, JsonTerminalPartitionClass>& classes,
    const std::map<std::string, JsonPatternPartitionKey>& keys);

// What a partition pass knows of one emitting terminal: its class and the
// pattern family it names, if any.
struct TerminalPartitionReading {
  JsonTerminalPartitionClass cls = JsonTerminalPartitionClass::Other;
  std::optional<std::string_view> family;
};

// The partition of every non-internal terminal of `rules` (rule order, the
// last of equal names kept): terminals with equal resolved expressions share
// the join of their classes and the byte-wise smallest family; a pattern
// terminal with no family takes `unfamilied(name, expression)`.
std::map<std::string, std::string> assign_terminal_partitions(
    const std::vector<grammar::NamedRule>& rules, const std::map<std::string, lexer::Expr>& resolved,
    absl::FunctionRef<TerminalPartitionReading(const std::string&)> read,
    absl::FunctionRef<std::string(const std::string&, const lexer::Expr&)> unfamilied);

// Keeps the rules reachable from "start" (terminals included), in order.
void prune_generated_rules_in_place(grammar::NamedGrammar& grammar);

// ---- Keyword groups ----

// Whether the group is present and says more than its empty form.
inline bool says_something(const std::optional<ObjectSchema>& o) { return o && !(*o == ObjectSchema{}); }
inline bool says_something(const std::optional<StringSchema>& s) { return s && !(*s == StringSchema{}); }
inline bool says_something(const std::optional<NumberSchema>& n) { return n && !(*n == NumberSchema{}); }
inline bool says_something(const std::optional<ArraySchema>& a) {
  return a && !(a->items->kind.is_any() && a->prefix_items.empty() && a->min_items == 0 && !a->max_items);
}

// ---- Expression builders ----

GrammarExpr r(std::string name);
GrammarExpr lit(std::string bytes);
// A double quote.
GrammarExpr quote();
// `body` between double quotes, as one regex.
GrammarExpr quoted_regex(std::string_view body);
// The empty choice (no text at all).
bool is_empty_choice(const GrammarExpr& e);
// None: epsilon; one: itself; more: their sequence.
GrammarExpr seq(std::vector<GrammarExpr> items);
// Drops integer alternatives beside a plain JSON_NUMBER; one left: itself;
// none: the empty choice (no text at all).
GrammarExpr choice(std::vector<GrammarExpr> items);

// ---- Terminal expression analysis ----

// Largest byte length of a match; none when unbounded (a DFA counts as
// unbounded).
std::optional<std::uint64_t> expr_max_byte_len(const lexer::Expr& expr);
// A lower bound of the byte length of any match.
std::uint64_t expr_min_byte_len(const lexer::Expr& expr);
// The ascending end positions of matches that start at `start` in `text`;
// none when undecided (a DFA, or an unbounded repeat of a nullable body).
// Meant for texts of a few bytes.
std::optional<std::vector<std::size_t>> expr_match_ends_small(const lexer::Expr& expr, std::string_view text,
                                                              std::size_t start);
// The terminal `expr` refers to directly (through groups), if any.
std::optional<std::string> direct_terminal_ref(const GrammarExpr& expr, const std::set<std::string>& terminals);
// One-character patterns to literals, adjacent literals joined, epsilon
// items dropped; the language is unchanged.
GrammarExpr simplify_terminal_expr(GrammarExpr expr);
// Whether a raw regular expression occurs anywhere in `expr`.
bool expr_contains_raw_regex(const GrammarExpr& expr);
// A double quote, the rule repeated, a double quote.
GrammarExpr quoted_repeated_char_rule_expr(const std::string& rule);

// The string body character class in full JSON and llguidance form, and the
// additional-key form (short escapes only: no \u escape, not even an
// unfinished one).
std::string json_string_char_regex(JsonStringCompatMode mode);
std::string json_additional_key_string_char_regex();

// The error of one lowering step: a schema error, or a keyword family whose
// lowering is not built yet.
struct LowerError {
  SchemaImportError error;
  bool not_yet_compilable = false;
};
template <typename T>
using LowerResult = Expected<T, LowerError>;

// A schema error as a lowering error (one that compiling later cannot cure).
inline LowerError schema_error(SchemaImportError error) { return LowerError{std::move(error), false}; }
template <typename T>
Unexpected<LowerError> lifted(Expected<T, SchemaImportError>&& e) {
  return Unexpected(schema_error(std::move(e).error()));
}

// A local `$ref` text as lowering resolves it: "#..." and an absolute
// identifier ending in "#" are kept as they are; anything else is refused.
Expected<std::string, SchemaImportError> normalize_local_ref(const std::string& ref);

// ---- Structural memo ----

struct StructuralSchemaCacheKey {
  Schema schema;  // locations relative to the node itself
  JsonTerminalPartitionClass terminal_class = JsonTerminalPartitionClass::Other;
  bool in_additional_properties = false;
  std::vector<std::string> expanding_refs;  // ascending

  bool operator==(const StructuralSchemaCacheKey& other) const;
};

// The key's fixed-width little-endian record encoding, and the hash the memo
// buckets by (rotate-xor-multiply over 8-byte words, then the tail).
std::string encode_structural_key(const StructuralSchemaCacheKey& key);
std::uint64_t structural_hash(std::string_view encoded);

// ---- The Lowerer ----

struct ArrayStringItem;        // array.h
struct InlineArrayStringItem;  // array.h
struct StringPatternPart;      // pattern_branch.h
struct ExprPatternPart;        // pattern_branch.h
struct ComplexPatternBranch;   // pattern_plan.h
struct AnchoredPrefixPlan;     // pattern_plan.h
struct ObjectLoweringState;    // object.h
class ObjectLowering;          // object.h
namespace combinators {
enum class BranchFamily : std::uint8_t;  // schema_rewrite.h
}

class Lowerer {
 public:
  // A Lowerer over `document` (borrowed for its life) with a copy of
  // `config`; no rules yet.
  Lowerer(const JsonSchemaConfig& config, const SchemaDocument& document);

  // Adds the built-in JSON rules under the configuration's compatibility
  // mode; first thing on a fresh Lowerer.
  void install_json_builtins();

  std::string fresh_rule_name(std::string_view base);
  void add_terminal_rule(std::string name, GrammarExpr expr);
  void add_internal_terminal_rule(std::string name, GrammarExpr expr);
  // An embedded expression NFA has its raw regexes hoisted into terminals of
  // their own first.
  void add_nonterminal_rule(std::string name, GrammarExpr expr);
  void add_pattern_terminal_rule_with_partition_key(std::string name, GrammarExpr expr, JsonPatternPartitionKey key);
  // Moves raw regexes out of an expression-NFA symbol into fresh terminals.
  GrammarExpr hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr expr);

  LowerResult<GrammarExpr> lower_schema(const Schema& schema);
  // The choice of the lowered branches, in their order: the fallback of the
  // anyOf and oneOf lowerings.
  LowerResult<GrammarExpr> lower_branch_choice(const std::vector<Schema>& branches);
  LowerResult<GrammarExpr> lower_value_schema(const Schema& schema) { return lower_schema(schema); }
  LowerResult<GrammarExpr> lower_ref(const std::string& ref);
  // The definition a local `$ref` names (borrowed from `definitions`).
  Expected<const Schema*, SchemaImportError> resolve_ref_target(const std::string& ref) const;
  // A number or integer (by `number.integer`) with its bounds and divisor;
  // errors are bare messages.
  LowerResult<GrammarExpr> lower_number(const NumberSchema& number);
  GrammarExpr item_separator_expr() const { return r("JSON_ITEM_SEPARATOR"); }

  // Arrays (array.cc). `lower_array` lowers an array schema with its items,
  // prefix items and counts; the rest are its terminal-collapse steps for
  // string items, public for tests.
  LowerResult<GrammarExpr> lower_array(const ArraySchema& array);
  std::optional<GrammarExpr> collapse_string_item_array(ArrayStringItem item, std::uint64_t lo,
                                                        std::optional<std::uint64_t> hi);
  GrammarExpr bounded_homogeneous_array_terminal(GrammarExpr element, std::uint64_t lo, std::uint64_t hi);
  GrammarExpr unbounded_homogeneous_array_terminal(GrammarExpr element, std::uint64_t lo);
  GrammarExpr contextualized_homogeneous_array_terminals(GrammarExpr element, std::uint64_t lo, bool hi_present,
                                                         std::uint64_t hi);
  LowerResult<std::optional<ArrayStringItem>> lower_isolated_array_string_item_expr(const Schema& items);
  LowerResult<std::optional<InlineArrayStringItem>> lower_inline_bounded_array_string_item_expr(const Schema& items);

  // Lowers the root, adds "start", prunes when asked, simplifies and
  // classifies terminals. Consumes the Lowerer.
  LowerResult<grammar::NamedGrammar> finish_with_early_rule_pruning(bool early_rule_pruning) &&;

  // Read access for the driver and tests.
  const JsonSchemaConfig& config() const { return config_; }
  // The grammar component's determinization settings, read when the
  // Lowerer was made; the object bodies' automata take them.
  const grammar::DeterminizeSettings& determinize_settings() const { return determinize_settings_; }
  const std::vector<grammar::NamedRule>& rules() const { return rules_; }
  const std::map<std::string, JsonTerminalPartitionClass>& terminal_partition_classes() const {
    return terminal_partition_classes_;
  }
  const std::map<std::string, JsonPatternPartitionKey>& pattern_partition_keys() const {
    return pattern_partition_keys_;
  }
  std::uint64_t memo_hits() const { return memo_hits_; }
  std::uint64_t memo_misses() const { return memo_misses_; }
  std::size_t memo_entries() const;

  // ---- String bodies (string_body.cc, char_class_body.cc, pattern_body.cc) ----

  // Shared terminals of counted body characters, one per count (created on
  // the first request): exactly n, up to n, an opening quote and exactly n,
  // up to n and a closing quote, and at least `min` with optional quotes.
  // A zero count needs no terminal: exact and up-to give epsilon, up-to-close
  // the quote literal.
  GrammarExpr string_char_exact_ref(std::uint64_t n);
  GrammarExpr string_char_upto_ref(std::uint64_t n);
  GrammarExpr string_char_exact_open_ref(std::uint64_t n);
  GrammarExpr string_char_upto_close_ref(std::uint64_t n);
  GrammarExpr string_char_unbounded_ref(std::uint64_t min, bool open, bool close);
  // Counts above the chunk size R = max(string_repeat_chunk, 1) as repeats
  // of the R-terminal and one remainder terminal, so no terminal counts
  // beyond R.
  GrammarExpr split_string_exact_expr(std::uint64_t n);
  GrammarExpr split_string_exact_open_expr(std::uint64_t n);
  GrammarExpr split_string_upto_close_expr(std::uint64_t n);
  GrammarExpr repeat_exact_string_char(std::uint64_t n);
  // The fixed-name pattern character terminals, added on first use.
  GrammarExpr string_pattern_dot_char_ref();
  GrammarExpr string_pattern_digit_char_ref();
  GrammarExpr string_pattern_whitespace_char_ref();
  GrammarExpr string_pattern_non_whitespace_char_ref();

  // A pattern class as a body expression over the shared character
  // terminals; none when it has no such form (the caller takes the regex).
  std::optional<GrammarExpr> lower_decoded_class_to_json_body_expr(const pattern::CharClass& cls);
  // A parsed pattern as a body expression; none when some class has no
  // expression form; the error text of an unsupported assertion or literal.
  Expected<std::optional<GrammarExpr>, std::string> lower_decoded_regex_hir_to_json_body_expr(
      const pattern::Hir& hir);

  // ---- Pattern branches, splits and plans (pattern_branch.cc, pattern_split.cc) ----

  // Every branch of a pattern as a body expression with its anchor flags;
  // none when some branch has no expression form.
  Expected<std::optional<std::vector<ExprPatternPart>>, std::string> lower_string_pattern_branch_expr_parts(
      const pattern::Hir& node);
  Expected<std::optional<std::vector<ExprPatternPart>>, std::string> lower_string_pattern_hir_branch_expr_parts(
      const pattern::Hir& node);
  // Long patterns node by node into expressions (repetitions stay operators,
  // classes without an expression form become regexes); never none.
  Expected<GrammarExpr, std::string> lower_large_ordinary_pattern_hir_expr(const pattern::Hir& node, bool at_start);
  Expected<std::vector<ExprPatternPart>, std::string> lower_large_ordinary_pattern_hir_branch_expr_parts(
      const pattern::Hir& node);

  // The whole JSON string (quotes included) of a string schema with its
  // pattern, lengths and format, the pattern cut into split terminals when
  // `split_allowed` and it is long or not anchored at both ends. A pattern
  // and lengths that contradict each other give the empty choice.
  Expected<GrammarExpr, std::string> lower_constrained_string_terminal_expr_with_pattern_split(
      const StringSchema& schema, bool split_allowed);
  // A pattern schema without lengths: the choice of its split branches as
  // the body of a nonterminal rule (`nonterminal` true) when some branch is
  // open at the start, otherwise the whole-string terminal expression.
  struct PatternStringRoad {
    GrammarExpr expr;
    bool nonterminal = false;
  };
  Expected<PatternStringRoad, std::string> lower_unbounded_pattern_string_road(const StringSchema& schema);
  // The split shapes of branches: a constrained part when start anchored,
  // otherwise open-middle or chunked-prefix terminals by the split mode.
  GrammarExpr lower_string_pattern_split_expr_from_body_expr(GrammarExpr body, bool start_anchored,
                                                            bool end_anchored);
  GrammarExpr lower_string_pattern_split_expr_from_expr_branches(std::vector<ExprPatternPart> parts);
  GrammarExpr lower_unanchored_pattern_string_split_expr(const std::vector<StringPatternPart>& parts);
  // The split terminals, each new under a fresh name.
  GrammarExpr add_string_pattern_body_terminal(std::string body_regex);
  GrammarExpr add_string_pattern_body_expr_terminal(GrammarExpr body);
  GrammarExpr add_string_pattern_end_terminal(bool end_anchored);
  GrammarExpr add_string_pattern_prefix_chunk_terminal();
  GrammarExpr add_string_pattern_middle_terminal(std::string body_regex);
  GrammarExpr add_string_pattern_open_middle_terminal(std::string body_regex);
  GrammarExpr add_string_pattern_anchored_start_terminal(std::string body_regex, bool end_anchored);
  // The import's split settings, copied at construction (tests set them).
  UnanchoredPatternSplitSettings pattern_split_settings;

  // A new "json_string_complex_pattern_{kind}" terminal in the pattern's
  // lexer partition.
  GrammarExpr add_complex_pattern_terminal(std::string_view kind, GrammarExpr expr, const StringSchema& schema);
  // Adds the nonterminal `rule` for a complex plan: per counted branch one
  // alternative per count range, per plain branch a passthrough terminal.
  // False (and nothing added but terminals) when some branch has no
  // expression form.
  Expected<bool, std::string> lower_complex_pattern_plan(const std::vector<ComplexPatternBranch>& plan,
                                                         const StringSchema& schema, const std::string& rule);
  // The anchored-prefix plan of a start-anchored fixed-width prefix followed
  // by any text under a large maxLength; none when the schema has another
  // shape.
  Expected<std::optional<AnchoredPrefixPlan>, std::string> anchored_prefix_any_suffix_bounded_pattern_plan(
      const StringSchema& schema);
  // Adds the nonterminal `rule`: the prefix terminal, then the counted tail.
  Expected<bool, std::string> lower_anchored_prefix_plan(const AnchoredPrefixPlan& plan, const StringSchema& schema,
                                                         const std::string& rule);

  // ---- String schemas (string_lower.cc) ----

  // The JSON string (quotes included) a string schema admits, its terminals
  // added; an error is a bare message the caller places at the schema.
  Expected<GrammarExpr, std::string> lower_string(const StringSchema& schema);
  // The length bounds alone (no pattern; the format matters only on the
  // dynamic road).
  GrammarExpr lower_string_expr(const StringSchema& schema);
  // The dynamic road's bounded string: C* intersected with C{min,max}, which
  // the lexer evaluates lazily.
  GrammarExpr lower_lazy_ordinary_bounded_string_terminal_expr(const StringSchema& schema);

  // ---- Isolated fragments (discriminator.cc) ----

  // A Lowerer for lowering sub-schemas on its own, also on another thread:
  // it copies this one's configuration, document and collections, shares its
  // two pattern caches (made here when missing), has the built-ins but no
  // other rule, and numbers fresh names from `first_name_number`; past
  // `name_budget` names it stops with a resource-limit error.
  Lowerer isolated_fragment_lowerer(std::uint64_t first_name_number, std::uint64_t name_budget);
  // Appends a finished fragment's rules, terminal classes and pattern keys:
  // a rule already here under the same name must be identical and is
  // dropped; classes join; pattern keys must agree.
  Expected<void, SchemaImportError> append_isolated_rules(
      std::vector<grammar::NamedRule> rules, std::map<std::string, JsonTerminalPartitionClass> classes,
      std::map<std::string, JsonPatternPartitionKey> keys);

  // ---- Combinators (combinators_*.cc) ----
  //
  // allOf, anyOf and oneOf nodes. Each strategy answers an error, declined
  // (none: the next strategy is tried) or a result. The rewrites below emit
  // no rule; their errors are those of resolving references.

  template <typename T>
  using Rewrite = Expected<T, SchemaImportError>;

  LowerResult<GrammarExpr> lower_all_of(const Schema& schema, const SchemaAssertions& assertions);
  // The object-choice steps of lower_all_of over its normalized branches.
  LowerResult<std::optional<GrammarExpr>> lower_all_of_object_choices(const std::string& location,
                                                                     const std::vector<Schema>& branches);
  LowerResult<GrammarExpr> lower_any_of(const Schema& schema, const SchemaAssertions& assertions);
  LowerResult<GrammarExpr> lower_one_of(const Schema& schema, const SchemaAssertions& assertions);

  // Object branches of which exactly one is a reference, merged with the
  // reference's target.
  Rewrite<std::optional<ObjectSchema>> try_merge_all_of_single_ref_object_branches(const std::vector<Schema>& branches);
  // Plain object branches and one anyOf of single required names: the merged
  // object and the names, at least one of which must be present.
  Rewrite<std::optional<std::pair<ObjectSchema, std::set<std::string>>>> try_factor_all_of_required_property_any_of(
      const std::vector<Schema>& branches);
  // Several object branches beside other alternatives: the objects as one
  // closed-variant automaton, the rest as a choice beside it.
  LowerResult<std::optional<GrammarExpr>> try_lower_mixed_closed_object_any_of_variants(
      const std::string& location, const std::vector<Schema>& branches, bool objects_only);

  // Reference inlining. A reference branch becomes a copy of its target
  // unless the target leads back to itself; then it stays a reference, or
  // a referenced allOf over an object choice becomes the choice of its
  // merged variants.
  Rewrite<std::vector<Schema>> inline_all_of_refs(const std::vector<Schema>& branches);
  Rewrite<Schema> inline_refs_in_all_of_branch(const Schema& branch);
  Rewrite<Schema> inline_all_of_ref_target(const Schema& ref_branch);
  // Whether the target of the normalized `pointer` reaches it again through
  // references (asked once per reference and import).
  Rewrite<bool> ref_target_leads_back(const std::string& pointer, const Schema& target);
  Rewrite<std::optional<Schema>> try_inline_object_like_all_of_target(const Schema& target);
  Rewrite<std::optional<Schema>> try_rewrite_all_of_object_choice_target(const Schema& target);
  // A one-member anyOf over an object-typed schema merged with the keywords
  // beside it.
  Rewrite<std::optional<ObjectSchema>> try_merge_single_object_any_of_with_siblings(const SchemaAssertions& assertions);

  // Distribution of an allOf over the one object choice among its branches:
  // B and (V1 or V2) as (B and V1) or (B and V2).
  struct DistributedChoice {
    std::vector<Schema> variants;
    bool from_one_of = false;
  };
  Rewrite<std::optional<DistributedChoice>> distribute_all_of_over_single_object_choice(
      const std::vector<Schema>& branches);
  Rewrite<std::optional<DistributedChoice>> distribute_all_of_over_nested_object_choice(
      const std::vector<Schema>& branches);
  // Object-like after following at most four references.
  Rewrite<bool> schema_is_object_like_resolved(const Schema& schema, unsigned depth = 0);
  Rewrite<std::optional<Schema>> object_like_distribution_schema(const Schema& schema, unsigned depth = 0);

  // anyOf subsumption: object branches another object branch covers are
  // dropped. A true answer of the tests is a proof; false only means none
  // was found.
  using SubsumptionPairs = std::set<std::pair<std::string, std::string>>;
  Rewrite<std::vector<Schema>> drop_subsumed_open_object_any_of_branches(std::vector<Schema> branches);
  // Drops only branches that constrain nothing but their declared properties.
  Rewrite<std::vector<Schema>> drop_llguidance_plain_subsumed_open_object_any_of_branches(
      std::vector<Schema> branches);
  // The object keywords of a branch after its references; null when it is
  // no object branch (or its references go round).
  Rewrite<const SchemaAssertions*> object_branch_resolved(const Schema& schema) const;
  Rewrite<bool> object_schema_subsumes(const ObjectSchema& a, const ObjectSchema& b, SubsumptionPairs& pairs);
  Rewrite<bool> schema_subsumes(const Schema& a, const Schema& b, SubsumptionPairs& pairs);

  // oneOf: whether no value of `family` can match `schema`.
  Rewrite<bool> schema_definitely_excludes_primitive_type(const Schema& schema, combinators::BranchFamily family,
                                                          std::set<std::string>& visited);
  Rewrite<std::optional<ObjectSchema>> try_merge_singleton_string_discriminator_one_of_objects(
      const std::vector<Schema>& branches);
  Rewrite<std::optional<ObjectSchema>> try_merge_distributed_singleton_string_discriminator_one_of(
      const std::vector<Schema>& variants);

  // Document-wide collections, set by the driver before lowering.
  std::map<std::string, const Schema*> definitions;
  std::set<std::string> shared_ap_exclusion_names;
  std::vector<std::string> shared_ap_exclusions;
  std::set<JsonPatternPartitionKey> pattern_partition_key_set;
  bool structural_memo_enabled = true;
  bool profile_fixed_objects = false;
  JsonTerminalPartitionClass terminal_class = JsonTerminalPartitionClass::Other;
  std::set<std::string> expanding_refs;
  // Compiled name patterns, shared with every Lowerer of the same import;
  // made on first use.
  std::shared_ptr<PatternRegexCache> pattern_regex_cache;
  // Closed-object automata by shape and the key terminals made so far;
  // made by the first object.
  std::shared_ptr<ObjectLoweringState> object_state;
  // Lowered pattern key-colons, shared the same way; and the key rules this
  // Lowerer made (key_colon.h), its own: a fragment Lowerer shares the first,
  // never the second. Both made on first use.
  std::shared_ptr<PatternKeyColonCache> pattern_key_colon_cache;
  std::shared_ptr<KeyColonCaches> key_colon_caches;

  // ---- Literals, enums and value checks (literal.cc) ----

  // The value's JSON text in the fixed layout (", " between items, ": "
  // after keys, members in document order), as grammar expressions.
  GrammarExpr lower_json_literal(const JsonValue& value);
  // The literal of a JSON string value, quotes split off as the literal merge
  // switches ask; and the expression of one quotation mark.
  GrammarExpr lower_string_literal(std::string_view text) const;
  GrammarExpr literal_quote_expr() const;
  // A listed key quoted as JSON and followed by ": ", after `prefix` (empty
  // or ", ").
  GrammarExpr lower_literal_key_colon_exact_with_prefix(std::string_view prefix, std::string_view key) const;
  GrammarExpr lower_literal_key_colon_with_prefix(std::string_view prefix, std::string_view key) const;
  // Whether a JSON value satisfies the keywords of the node at `location`
  // (the location prefixes errors of string and pattern tests), with or
  // without the node's own enum membership.
  LowerResult<bool> json_literal_satisfies_assertions(const JsonValue& value, const std::string& location,
                                                      const SchemaAssertions& assertions);
  LowerResult<bool> json_literal_satisfies_assertions_without_enum_membership(const JsonValue& value,
                                                                              const std::string& location,
                                                                              const SchemaAssertions& assertions);
  // `property_name_matches_pattern` through `pattern_regex_cache`.
  Expected<bool, std::string> property_name_matches_pattern_cached(std::string_view pattern, std::string_view name);
  // The document's integer atoms; their terminals are emitted once, by the
  // first plain integer schema they tile.
  std::vector<SharedIntegerAtom> shared_integer_atoms;
  bool integer_atoms_installed = false;

 private:
  friend class ObjectLowering;
  struct MemoEntry {
    StructuralSchemaCacheKey key;
    GrammarExpr expr;
  };
  struct Frame {
    std::uint64_t hash;
    StructuralSchemaCacheKey key;
    std::size_t ref_rule_count;
  };

  LowerResult<GrammarExpr> lower_schema_memoized(const Schema& schema);
  LowerResult<GrammarExpr> lower_assertions(const Schema& schema, const SchemaAssertions& assertions);
  LowerResult<GrammarExpr> lower_for_type(const Schema& schema, SchemaType type, const SchemaAssertions& assertions);
  LowerResult<GrammarExpr> lower_untyped_single_family_assertions(const Schema& schema, SchemaType family,
                                                                  const SchemaAssertions& assertions);
  LowerResult<std::vector<SchemaType>> selected_types(const std::string& location,
                                                      const SchemaAssertions& assertions) const;
  LowerResult<GrammarExpr> lower_default_array();
  std::optional<LowerResult<GrammarExpr>> lower_string_item_array(const ArraySchema& array);
  LowerResult<GrammarExpr> fixed_array_items(const ArraySchema& array);
  LowerResult<GrammarExpr> array_body(const ArraySchema& array);
  LowerResult<GrammarExpr> lower_const(const Schema& schema, const SchemaAssertions& assertions);
  LowerResult<GrammarExpr> lower_enum(const Schema& schema, const SchemaAssertions& assertions);
  void add_builtin_terminal(std::string name, GrammarExpr expr, JsonTerminalPartitionClass cls);

  // Counted body-character terminal names by key.
  struct StringCharTerminals {
    std::map<std::uint64_t, std::string> exact, upto, exact_open, upto_close;
    std::map<std::tuple<std::uint64_t, bool, bool>, std::string> unbounded;
  };
  StringCharTerminals string_char_terminals_;
  // Bounded wrapped string terminals by (min, max), chunk-wrapped ones by
  // chunk size.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> bounded_wrapped_terminals_;
  std::map<std::uint64_t, std::string> upto_wrapped_terminals_;
  // The road of a pattern or a recognised format (terminal role pattern).
  Expected<GrammarExpr, std::string> lower_pattern_and_format_string(const StringSchema& schema);
  // A reference to the fixed-name terminal, added with `body` (role
  // pattern) unless the rule list has it.
  GrammarExpr pattern_char_terminal(const char* name, GrammarExpr body);

  JsonSchemaConfig config_;
  grammar::DeterminizeSettings determinize_settings_;
  // Schemas being lowered, one inside the other.
  std::size_t lower_depth_ = 0;
  const SchemaDocument& document_;
  std::vector<grammar::NamedRule> rules_;
  std::set<std::string> used_rule_names_;
  std::uint64_t next_rule_id_ = 0;
  // Fresh names past this number are refused (isolated fragments).
  std::optional<std::uint64_t> rule_id_limit_;
  std::map<std::string, JsonTerminalPartitionClass> terminal_partition_classes_;
  std::map<std::string, JsonPatternPartitionKey> pattern_partition_keys_;
  std::map<std::string, std::string> ref_rules_;
  absl::flat_hash_map<std::uint64_t, std::vector<MemoEntry>> structural_memo_;
  std::vector<Frame> active_frames_;
  std::uint64_t memo_hits_ = 0;
  std::uint64_t memo_misses_ = 0;
  // Reference inlining: targets being inlined, one inside the other; per
  // normalized reference whether its target leads back to it, and the
  // inlined copy of a target that does not; the nodes copied so far.
  std::vector<std::string> inlining_refs_;
  std::map<std::string, bool> ref_leads_back_;
  std::map<std::string, Schema> inlined_targets_;
  std::uint64_t inlined_ref_nodes_ = 0;
  // Nesting of the subsumption and disjointness questions.
  std::size_t combinator_query_depth_ = 0;
};

// The document lowering driver: collections, the Lowerer, the built-ins,
// then the finish.
LowerResult<grammar::NamedGrammar> lower_document_with_runtime_pruning(const SchemaDocument& document,
                                                                      const JsonSchemaConfig& config,
                                                                      bool early_rule_pruning);

}  // namespace quenlor::json_schema
