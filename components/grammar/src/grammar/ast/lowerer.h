// The state of one lowering call and the operations that fill it.
//
// A `Lowerer` is created empty by `lower`, filled rule by rule, and its
// rules, terminals, terminal names and direct-regular automaton move into the
// resulting `GrammarDef`. It borrows the named grammar's rule bodies for the
// whole call. Its hash maps are only looked up, never iterated into an
// output, so hash order never reaches a result. Failures are thrown as
// `LoweringFailure` (a fixed message) and caught by the public entry points,
// which drop the partial state; resource limits and invariant failures pass
// through as their own exceptions.
//
// The operations live in one file per concern: terminals.cc (terminal
// creation and terminal-body resolution), structural.cc (choices, sequences,
// repeats, separated sequences), nonnullable.cc (nullability and non-empty
// forms), expr_nfa_emit.cc (automaton rule bodies), exact_subtraction.cc
// (subtractions of nonterminal rules) and lower.cc (the driver).
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "grammar/switches.h"
#include "quenlor/finite_automata/minimize_acyclic.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::grammar::detail {

// The one failure of a lowering, with its message.
struct LoweringFailure {
  std::string message;
};
[[noreturn]] void fail(std::string message);

// Raised as CompilationResourceLimit when recursion across rules passes
// kMaxLoweringDepth levels.
[[noreturn]] void fail_too_deep();

// Counts one level of lowering recursion for the lifetime of the guard.
class DepthGuard {
 public:
  explicit DepthGuard(std::size_t& depth) : depth_(depth) {
    if (++depth_ > kMaxLoweringDepth) fail_too_deep();
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::size_t& depth_;
};

enum class RepeatTreeShape { Balanced, Left, Right, Countdown, LeftBalanced };
enum class SeparatedSequenceShape { Balanced, Left, Right, LeftBalanced };

// The shapes QUENLOR_REPEAT_TREE_SHAPE and QUENLOR_ORDERED_OBJECT_SHAPE ask for.
RepeatTreeShape repeat_shape(const Settings& settings);
SeparatedSequenceShape comma_sep_shape(const Settings& settings);

using SharedExpr = std::shared_ptr<const lexer::Expr>;

// The maps one conversion of grammar expressions to lexer expressions works
// on: terminal rule bodies by name, the terminal rules resolved so far (with
// the nesting depth of their lexer trees, so that references to them count
// towards the bound), and the names whose bodies are being converted.
struct TerminalResolution {
  const absl::flat_hash_map<std::string, const GrammarExpr*>& bodies;
  absl::flat_hash_map<std::string, SharedExpr>& resolved;
  absl::flat_hash_map<std::string, std::size_t>& resolved_depths;
  absl::flat_hash_set<std::string> visited;
  std::size_t depth = 0;  // current recursion, for DepthGuard
};

// The lexer expression of `x`; terminal-rule references become shared nodes.
lexer::Expr grammar_expr_to_expr(const GrammarExpr& x, TerminalResolution& resolution);

// Nesting depth of a lexer expression, following shared nodes (each shared
// expression is measured once); counted on an explicit stack.
std::size_t lexer_expr_depth(const lexer::Expr& expr);

// The minimal byte DFA (one group) of an automaton whose label k reads one
// string of `label_exprs[k]`, or the reason it cannot be built.
// Graphs of 128 states and 64 labelled (state, label) pairs or more are
// determinized over their compiled labels directly; the rest, and graphs
// whose labels compile to DFAs with epsilon edges, take the byte NFA.
Expected<std::shared_ptr<const lexer::DFA>, std::string> compile_expression_labeled_nfa(
    const fa::NFA& nfa, std::span<const lexer::Expr> label_exprs);
// Always the byte NFA road.
Expected<std::shared_ptr<const lexer::DFA>, std::string> compile_expression_labeled_nfa_via_byte_nfa(
    const fa::NFA& nfa, std::span<const lexer::Expr> label_exprs);

// Nullability of the regex texts met so far, keyed by the UTF-8 flag ('1' or
// '0') and the text: a pattern is parsed once per lowering, not once per
// round of the rules' nullability fixpoint.
using PatternNullability = absl::flat_hash_map<std::string, bool>;

// The nullability of `x` given a lookup of named rules; `patterns`, when
// given, remembers each regex text's.
bool grammar_expr_is_nullable_with(const GrammarExpr& x, const std::function<bool(const std::string&)>& rule_is_nullable,
                                   PatternNullability* patterns = nullptr);

class Lowerer {
 public:
  // ---- output under construction ----
  std::vector<Rule> rules;
  std::vector<Terminal> terminals;
  std::map<std::uint32_t, std::string> terminal_names;
  std::optional<DirectRegularAutomaton> direct_regular_automaton;

  // ---- numbering ----
  std::uint32_t next_nonterminal = 0;
  std::uint32_t anonymous_nonterminal_count = 0;
  absl::flat_hash_map<std::string, std::uint32_t> nonterminal_ids;

  // ---- terminal bookkeeping ----
  absl::flat_hash_map<std::string, std::uint32_t> terminal_ids_by_name;
  absl::flat_hash_map<std::string, std::uint32_t> pattern_terminal_ids;
  absl::flat_hash_map<std::string, std::pair<std::uint32_t, std::string>> literal_terminals;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> special_terminal_ids;  // by token id set
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> expr_terminal_ids;

  // ---- facts about the named rules (read-only after setup) ----
  absl::flat_hash_map<std::string, const GrammarExpr*> rule_exprs;
  absl::flat_hash_map<std::string, bool> rule_is_terminal;
  absl::flat_hash_map<std::string, bool> nullable_rules;
  mutable PatternNullability pattern_nullability;
  absl::flat_hash_set<std::string> internal_terminal_names;
  absl::flat_hash_map<std::string, const GrammarExpr*> terminal_rule_exprs;
  absl::flat_hash_map<std::string, SharedExpr> resolved_terminal_exprs;
  absl::flat_hash_map<std::string, std::size_t> resolved_terminal_depths;

  // ---- caches ----
  absl::flat_hash_map<std::string, std::uint32_t> nonnullable_memo;
  absl::flat_hash_map<std::vector<std::string>, std::uint32_t> shared_literal_choices;
  absl::flat_hash_map<std::uint64_t, std::vector<std::pair<GrammarExpr, Symbol>>> expr_cache;
  std::map<std::pair<Symbol, std::uint64_t>, std::uint32_t> repeat_exact_cache;
  std::map<std::pair<Symbol, std::uint64_t>, std::uint32_t> repeat_max_cache;
  std::map<std::tuple<Symbol, std::uint64_t, std::uint64_t>, std::uint32_t> repeat_range_cache;
  bool large_grammar = false;

  // Current recursion depth (DepthGuard) and the rule budget.
  std::size_t depth = 0;
  std::uint64_t max_rules = 0;
  // The switches of the lowering, read where it starts.
  Settings settings;
  // The grammar's special tokens that match nothing.
  const std::set<std::uint32_t>* unmatched_special_tokens = nullptr;

  // ---- numbering and emission (lower.cc) ----
  std::uint32_t nonterminal_id(const std::string& name);
  // A new anonymous nonterminal; advances both counters.
  std::uint32_t fresh();
  void emit(std::uint32_t lhs, std::vector<Symbol> rhs);
  // Per terminal id, whether the terminal matches nothing: its own language
  // is empty, or it reads only unmatched special tokens.
  std::vector<bool> terminals_matching_nothing() const;

  // ---- terminals (terminals.cc) ----
  std::uint32_t terminal_id(const std::string& name, const std::string& pattern, bool utf8);
  std::uint32_t literal_terminal_id(const std::string& bytes);
  // One terminal per distinct token id set.
  std::uint32_t special_terminal_id(const std::string& name, const std::vector<std::uint32_t>& token_ids);
  std::uint32_t register_terminal_expr(const std::string& name, lexer::Expr expr);
  lexer::Expr resolve_terminal_expr(const std::string* name, const GrammarExpr& body);
  lexer::Expr convert_terminal_expr(const GrammarExpr& x);
  Symbol lower_expr_terminalish(const GrammarExpr& x);

  // ---- choices, sequences, repeats (structural.cc) ----
  Symbol lower_expr(const GrammarExpr& x);
  void emit_expr(std::uint32_t lhs, const GrammarExpr& x);  // lower_expr::emit
  // The repeated symbol of a `*` whose child is a choice, when some of its
  // alternatives are `?`, `*` or `+` repeats or choices themselves: inside a
  // star these repeat as their child alone ((x* | y)* is (x | y)*) and join
  // the outer choice, equal alternatives once. None when no alternative is
  // such, and the child lowers as usual.
  std::optional<Symbol> lower_star_choice(const GrammarExpr& child);
  // How a repeat's parts lower: as terminal-like symbols where the repeat is
  // a rule's whole body, as expressions where it sits inside one.
  enum class RepeatParts : std::uint8_t { kTerminalish, kExpr };
  // The rules of `lhs` := `node`, nested repeats folded first.
  void emit_repeat(std::uint32_t lhs, const GrammarExpr::Repeat& node, RepeatParts parts);
  void emit_repeat_range(std::uint32_t lhs, const GrammarExpr& x, std::uint64_t min, std::optional<std::uint64_t> max);
  std::uint32_t repeat_exact_nonterminal(Symbol s, std::uint64_t n, RepeatTreeShape shape);
  std::uint32_t repeat_max_nonterminal(Symbol s, std::uint64_t k);
  std::uint32_t repeat_range_nonterminal(Symbol s, std::uint64_t lo, std::uint64_t hi, RepeatTreeShape shape);
  std::vector<Symbol> repeat_rhs(std::uint32_t lhs, Symbol item) const;
  std::pair<Symbol, bool> lower_separated_sequence_inner(std::span<const SeparatedItem> items,
                                                         const GrammarExpr& separator, SeparatedSequenceShape shape);
  std::optional<Symbol> lower_sepseq_repetition_item_nonempty_symbol(const GrammarExpr& e, const GrammarExpr& separator,
                                                                     std::uint64_t min, std::optional<std::uint64_t> max);
  void try_emit_shared_literal_choice_subset(std::uint32_t lhs, std::vector<std::string> literals);
  // Whether a choice with this many plain literals folds them
  // (Settings::literal_choice_fold_min).
  bool folds_literal_choice(std::size_t literal_count) const;
  // The terminals one folded literal choice lowers to: the distinct literals
  // split by how many others are proper prefixes of each, which makes every
  // class prefix-free. A class completes at exactly the widths its literals
  // did, and nothing extends a completed one, so under the per-terminal
  // longest match of the lexer the parse is the same as with a terminal per
  // literal. Ordered by class; a class of one literal is that literal's
  // terminal.
  std::vector<std::uint32_t> folded_literal_choice_terminals(const std::vector<std::string>& literals);

  // ---- nullability and non-empty forms (nonnullable.cc) ----
  bool is_nullable(const GrammarExpr& e) const;
  std::optional<Symbol> lower_nonnullable_expr_symbol(const GrammarExpr& e);
  Symbol lower_nonnullable_named_rule(const std::string& name);
  std::optional<Symbol> nonnullable_terminal_symbol(const GrammarExpr& e);
  void emit_nonnullable_expr(std::uint32_t lhs, const GrammarExpr& e);

  // ---- automaton rule bodies (expr_nfa_emit.cc) ----
  void emit_expr_nfa(std::uint32_t lhs, const ExprNFA& automaton);
  void emit_expr_dfa_leftlinear(std::uint32_t lhs, const ExprNFA& automaton, const fa::DFA& dfa);
  // The cached minimal acyclic DFA, renumbered, as left-linear rules.
  void emit_cached_dfa_leftlinear(std::uint32_t lhs, const ExprNFA& automaton, const fa::DFA& dfa);
  // The DFA as left-linear rules, one nonterminal per state of `order`, in
  // its numbering.
  void emit_dfa_leftlinear(std::uint32_t lhs, const ExprNFA& automaton, const fa::DFA& dfa,
                           const fa::AcyclicDfaReindex& order);
  // One nonterminal per NFA state and one rule per edge, no determinizing.
  void emit_expr_nfa_rules(std::uint32_t lhs, const ExprNFA& automaton);
  // The NFA as the grammar's direct-regular automaton; adds no rule.
  void emit_expr_nfa_direct_regular(const ExprNFA& automaton);
  // Thompson-style: the terminal strings of `x` lead from `from` to `to`.
  void emit_direct_regular_expr(DirectRegularAutomaton& a, const GrammarExpr& x, std::uint32_t from, std::uint32_t to);
  std::uint32_t direct_regular_add_state(DirectRegularAutomaton& a);
  // The symbols of each label, lowered on first use within one emission.
  struct LabelSymbolCache {
    std::vector<std::optional<std::vector<Symbol>>> entries;
    std::size_t hits = 0;
  };
  // Fails unless 0 <= label < symbol count.
  const std::vector<Symbol>& label_symbols(LabelSymbolCache& cache, const ExprNFA& automaton, fa::Label label,
                                           bool splice);
  // The left-linear rule of one edge from state nonterminal `from` to `to`:
  // to -> from symbols.
  void emit_edge_rule(std::uint32_t to, std::uint32_t from, const std::vector<Symbol>& symbols);
  // The profile line of a DFA emission of `transitions` edges since
  // `rules_before` rules (quiet below kEmitProfileMinTransitions).
  void profile_dfa_emission(std::size_t states, std::size_t transitions, const ExprNFA& automaton,
                            const LabelSymbolCache& cache, std::size_t rules_before);
  std::vector<std::uint32_t> expr_nfa_state_nonterminals(std::size_t n, std::uint64_t start);
  std::vector<Symbol> lower_expr_nfa_transition_symbols(const GrammarExpr& x);

  // ---- subtractions of nonterminal rules (exact_subtraction.cc) ----
  std::optional<GrammarExpr> exact_nonterminal_subtraction_expr(const GrammarExpr& e);
  std::vector<GrammarExpr> exact_subtraction_alternatives(const std::string& left, const GrammarExpr& right);
  GrammarExpr canonical_exact_expr(const GrammarExpr& e);
};

// Whether emitting `x` straight onto a nonterminal may give it a rule that
// recurses on it (the left recursion of an unbounded repetition). Such an
// alternative of a choice with several alternatives needs a nonterminal of
// its own: sharing the choice's would repeat the other alternatives too.
// Errs towards true where the answer depends on a later rewrite.
bool emission_may_recurse(const GrammarExpr& x);
// The bytes of a non-empty literal seen through any number of groups.
const std::string* plain_literal_bytes(const GrammarExpr& x);

// The child that a repeat of `child` repeats once nested repeats (through
// groups) are folded into one, with `q` turned into the folded quantifier,
// as long as the counts of copies stay one interval: (x*)*, (x?)+ and (x+)*
// are x*, (x+)+ is x+, (x?)? is x?, (x{1,2}){1,3} is x{1,6}, while
// (x{2,3}){0,2} (0, 2 to 3, 4 to 6 copies) stays as it is. Unfolded, each
// level's empty or repeated copies multiply the parser's stacks with the
// nesting depth. With `or_none`, counts that are one interval or none fold
// too, and it tells whether none is apart from the interval: (x{2,3}){0,2}
// is x{2,6} or nothing, and so is ((x{2,3}){0,1}){2,3} (0, 2 to 9 copies).
const GrammarExpr& fold_nested_repeats(const GrammarExpr& child, Quantifier& q, bool* or_none = nullptr);

// Whether the ahead-of-time determinization of `candidates` automata with
// this work estimate fans out to the compile pool (which must have at least
// two threads); the two thresholds are the settings'.
bool determinize_expr_dfas_in_parallel(std::size_t candidates, std::size_t work, const Settings& settings);

// Placement check: an ExprNFA only as a rule's complete body.
void validate_expr_nfa_placement(const GrammarExpr& expr, const std::string& rule_name);

}  // namespace quenlor::grammar::detail
