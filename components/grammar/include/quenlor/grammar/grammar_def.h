// The flat grammar: numbered nonterminals and terminals, productions as plain
// symbol vectors, and terminal definitions the lexer compiles.
//
// Every compile stage consumes a `GrammarDef`; the lowering produces it from
// a named grammar. All types are plain values (copying copies every field;
// an `Expr` terminal's lexer expression shares its DFA and shared nodes by
// reference count, as lexer expressions do). Producers keep two invariants
// that consumers assume and nothing here checks: every terminal symbol id
// names an entry of `terminals`, and direct-regular state numbers are below
// the automaton's state count (the nullability query skips others).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/lexer/expr.h"

namespace quenlor::grammar {

// A terminal or nonterminal id. Ordered by kind first (every terminal before
// every nonterminal), then by id; maps keyed by symbols rely on this order.
struct Symbol {
  enum class Kind : std::uint8_t { Terminal = 0, Nonterminal = 1 };

  Kind kind = Kind::Terminal;
  std::uint32_t id = 0;

  static constexpr Symbol terminal(std::uint32_t id) { return {Kind::Terminal, id}; }
  static constexpr Symbol nonterminal(std::uint32_t id) { return {Kind::Nonterminal, id}; }
  bool is_terminal() const { return kind == Kind::Terminal; }
  bool is_nonterminal() const { return kind == Kind::Nonterminal; }

  friend auto operator<=>(const Symbol&, const Symbol&) = default;
  friend bool operator==(const Symbol&, const Symbol&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const Symbol& s) {
    return H::combine(std::move(h), static_cast<std::uint8_t>(s.kind), s.id);
  }
};

// lhs -> rhs; an empty rhs is an epsilon production.
struct Rule {
  std::uint32_t lhs = 0;
  std::vector<Symbol> rhs;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The largest nonterminal id a rule names (0 for no rules); one past it is
// the first id free for a new nonterminal.
std::uint32_t largest_nonterminal(std::span<const Rule> rules);

// Per rule, whether it derives some finite text: none of its terminals is
// one of `dead_terminals` (by id; ids past its end are live) and each of its
// nonterminals has such a rule. The least fixed point, on a worklist.
std::vector<bool> productive_rules(std::span<const Rule> rules, const std::vector<bool>& dead_terminals);

// Display name of a special-token terminal: "@token(7)", or for a set of
// ids "@token(7,9,12)".
std::string special_token_name(std::span<const std::uint32_t> token_ids);

class Terminal {
 public:
  struct Literal {
    std::uint32_t id = 0;
    std::string bytes;  // exactly these bytes
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct Pattern {
    std::uint32_t id = 0;
    std::string pattern;  // the lexer's regex dialect
    bool utf8 = false;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  struct Expr {
    std::uint32_t id = 0;
    lexer::Expr expr;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  struct SpecialToken {
    std::uint32_t id = 0;
    // Matched by model token id, not bytes: any one of these (ascending,
    // unique, at least one).
    std::vector<std::uint32_t> token_ids;
    friend bool operator==(const SpecialToken&, const SpecialToken&) = default;
  };
  using Value = std::variant<Literal, Pattern, Expr, SpecialToken>;

  Value value;

  Terminal(Value value) : value(std::move(value)) {}
  static Terminal literal(std::uint32_t id, std::string bytes) { return Terminal(Literal{id, std::move(bytes)}); }
  static Terminal pattern(std::uint32_t id, std::string pattern, bool utf8) {
    return Terminal(Pattern{id, std::move(pattern), utf8});
  }
  static Terminal expr(std::uint32_t id, lexer::Expr expr) { return Terminal(Expr{id, std::move(expr)}); }
  static Terminal special_token(std::uint32_t id, std::uint32_t token_id) {
    return Terminal(SpecialToken{id, {token_id}});
  }
  static Terminal special_tokens(std::uint32_t id, std::vector<std::uint32_t> token_ids) {
    return Terminal(SpecialToken{id, std::move(token_ids)});
  }

  std::uint32_t id() const;
  std::size_t index() const { return value.index(); }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  // Display name: a literal's bytes as UTF-8 (invalid sequences become
  // U+FFFD), a pattern's text, a lexer expression's debug text, or
  // "@token(N)".
  std::string name() const;
  // Whether the terminal matches the empty byte string.
  bool is_nullable() const;
  // Whether the terminal's language is known to be empty (an empty class, a
  // regex or lexer expression with no match, an intersection of disjoint
  // languages). False when that cannot be decided here; the lexer then
  // reports the terminal's own errors.
  bool matches_nothing() const;

  friend bool operator==(const Terminal&, const Terminal&) = default;
};

struct DirectRegularState {
  bool is_accepting = false;
  std::map<std::uint32_t, std::vector<std::uint32_t>> transitions;  // terminal id -> targets
  std::vector<std::uint32_t> epsilons;

  friend bool operator==(const DirectRegularState&, const DirectRegularState&) = default;
};

// An automaton form of the grammar's language over terminal ids.
struct DirectRegularAutomaton {
  std::vector<DirectRegularState> states;
  std::vector<std::uint32_t> start_states;

  friend bool operator==(const DirectRegularAutomaton&, const DirectRegularAutomaton&) = default;
};

struct GrammarDef {
  std::vector<Rule> rules;  // numbered by position; lhs may repeat
  std::uint32_t start = 0;
  std::vector<Terminal> terminals;                     // looked up by their id
  std::map<std::uint32_t, std::string> nonterminal_names;  // may be partial
  std::map<std::uint32_t, std::string> terminal_names;     // may be partial
  std::optional<std::uint32_t> ignore_terminal;
  std::map<std::uint32_t, std::string> lexer_partitions;          // terminal id -> partition
  std::map<std::uint32_t, std::uint32_t> residual_isolation_classes;  // terminal id -> class
  bool requires_global_terminal_observation = false;
  std::optional<DirectRegularAutomaton> direct_regular_automaton;
  // Model token ids whose special-token terminals compaction keeps even
  // unused: the open slots of a grammar linked later.
  std::set<std::uint32_t> kept_special_tokens;

  // One more than the largest nonterminal id in any lhs or rhs; 0 without
  // rules.
  std::size_t num_nonterminals() const;
  // Whether `start` derives the empty string, through the direct-regular
  // automaton or through the rules.
  bool start_is_nullable() const;
  // The name entry, else the first definition's name, else "T{id}".
  std::string terminal_display_name(std::uint32_t id) const;

  friend bool operator==(const GrammarDef&, const GrammarDef&) = default;
};

}  // namespace quenlor::grammar
