// The named grammar: the tree form of a grammar that every front end builds
// and the lowering turns into the flat `GrammarDef`.
//
// Rules refer to each other by name; a rule body is a `GrammarExpr` tree.
// The model validates nothing (names need not resolve, nor be unique): the
// passes and the lowering that read it decide. Values are plain: copying a
// tree copies every node, except that a `LexerDfa` payload is shared by
// reference count and never copied. Equality is structural and hashing agrees
// with it.
//
// Depth: copying, comparing and hashing follow the nesting depth of a tree.
// Producers that build trees from outside input refuse trees nested deeper
// than `kMaxGrammarExprDepth` (the lowering checks it again before it walks
// anything); destruction is iterative and safe at any depth.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenlor::lexer {
class DFA;
}

namespace quenlor::grammar {

// Nesting bound on `GrammarExpr` trees (an `ExprNFA`'s symbols count one
// level below the automaton). Every recursive walk of this component stays
// within a small multiple of it. Twice the grammar texts' default nesting:
// a level of text such as `(x | "b")*` is two levels of tree.
inline constexpr std::size_t kMaxGrammarExprDepth = 1024;

class GrammarExpr;
class ExprNFA;
struct SeparatedItem;

// An owned child with value semantics: copying deep-copies the pointee.
// Never empty except after being moved from.
template <typename T>
class Box {
 public:
  Box(T value);
  Box(const Box& other);
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other);
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  // Hands the value over; the box is empty afterwards.
  T take() &&;
  // For the iterative destructor: releases ownership of the pointee.
  std::unique_ptr<T> release_owned() && { return std::move(ptr_); }
  bool empty() const { return ptr_ == nullptr; }

 private:
  std::unique_ptr<T> ptr_;
};

struct Quantifier {
  struct Optional {
    bool operator==(const Optional&) const = default;
  };
  struct ZeroOrMore {
    bool operator==(const ZeroOrMore&) const = default;
  };
  struct OneOrMore {
    bool operator==(const OneOrMore&) const = default;
  };
  struct Range {
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max;  // none: no upper bound
    bool operator==(const Range&) const = default;
  };
  using Value = std::variant<Optional, ZeroOrMore, OneOrMore, Range>;

  Value value;

  static Quantifier optional() { return {Optional{}}; }
  static Quantifier zero_or_more() { return {ZeroOrMore{}}; }
  static Quantifier one_or_more() { return {OneOrMore{}}; }
  static Quantifier range(std::uint64_t min, std::optional<std::uint64_t> max) { return {Range{min, max}}; }

  std::size_t index() const { return value.index(); }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // `Optional`, `ZeroOrMore`, or a `Range` with min 0.
  bool admits_zero() const;

  bool operator==(const Quantifier&) const = default;
};

class GrammarExpr {
 public:
  struct Ref {
    std::string name;
  };
  struct Group {
    Box<GrammarExpr> expr;
  };
  struct Sequence {
    std::vector<GrammarExpr> items;  // empty: the empty string
  };
  struct Choice {
    std::vector<GrammarExpr> items;  // empty: no string at all
  };
  struct Epsilon {};
  struct Subtract {
    Box<GrammarExpr> left;
    Box<GrammarExpr> right;
  };
  struct Intersect {
    Box<GrammarExpr> left;
    Box<GrammarExpr> right;
  };
  struct Repeat {
    Box<GrammarExpr> expr;
    Quantifier quantifier;
  };
  struct Literal {
    std::string bytes;  // any bytes, not necessarily UTF-8
  };
  // Model token ids, ascending and unique, at least one: any one of them
  // matches, as one terminal.
  struct SpecialToken {
    std::vector<std::uint32_t> token_ids;
  };
  struct CharClass {
    std::string body;  // between the brackets, escapes unchanged
    bool negated = false;
    bool utf8 = false;
  };
  struct Regex {
    std::string pattern;
  };
  struct LexerDfa {
    std::shared_ptr<const lexer::DFA> dfa;  // shared, never copied or changed
  };
  struct AnyByte {};
  struct SeparatedSequence {
    std::vector<SeparatedItem> items;
    Box<GrammarExpr> separator;
    bool allow_empty = false;
  };
  // Only valid as the complete body of a named rule.
  struct ExprNFA {
    Box<grammar::ExprNFA> automaton;
  };

  // The variant index is fixed: hashing feeds it and dispatch relies on it.
  using Node = std::variant<Ref, Group, Sequence, Choice, Epsilon, Subtract, Intersect, Repeat, Literal, SpecialToken,
                            CharClass, Regex, LexerDfa, AnyByte, SeparatedSequence, ExprNFA>;

  GrammarExpr();  // Epsilon
  GrammarExpr(Node node);
  GrammarExpr(const GrammarExpr& other);
  GrammarExpr(GrammarExpr&& other) noexcept;
  GrammarExpr& operator=(const GrammarExpr& other);
  GrammarExpr& operator=(GrammarExpr&& other) noexcept;
  ~GrammarExpr();

  // Shorthands for building trees.
  static GrammarExpr ref(std::string name);
  static GrammarExpr group(GrammarExpr child);
  static GrammarExpr sequence(std::vector<GrammarExpr> items);
  static GrammarExpr choice(std::vector<GrammarExpr> items);
  static GrammarExpr epsilon();
  static GrammarExpr subtract(GrammarExpr left, GrammarExpr right);
  static GrammarExpr intersect(GrammarExpr left, GrammarExpr right);
  static GrammarExpr repeat(GrammarExpr child, Quantifier quantifier);
  static GrammarExpr literal(std::string bytes);
  static GrammarExpr special_token(std::uint32_t token_id);
  // `token_ids` ascending, unique and not empty.
  static GrammarExpr special_tokens(std::vector<std::uint32_t> token_ids);
  static GrammarExpr char_class(std::string body, bool negated, bool utf8);
  static GrammarExpr regex(std::string pattern);
  static GrammarExpr lexer_dfa(std::shared_ptr<const lexer::DFA> dfa);
  static GrammarExpr any_byte();
  static GrammarExpr separated_sequence(std::vector<SeparatedItem> items, GrammarExpr separator, bool allow_empty);
  static GrammarExpr expr_nfa(grammar::ExprNFA automaton);

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  std::size_t index() const { return node_.index(); }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&node_);
  }
  template <typename V>
  V* as() {
    return std::get_if<V>(&node_);
  }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(node_);
  }
  // This expression with every outer `Group` wrapper removed.
  const GrammarExpr& skip_groups() const;

  // Structural equality; two `LexerDfa` nodes compare by pointer first, then
  // by DFA content.
  bool operator==(const GrammarExpr& other) const;

  // Feeds the hash walk to an absl hasher (randomly keyed hash containers).
  template <typename H>
  friend H AbslHashValue(H h, const GrammarExpr& expr) {
    expr.feed_hash([&h](const void* data, std::size_t size) {
      h = H::combine_contiguous(std::move(h), static_cast<const unsigned char*>(data), size);
    });
    return h;
  }
  // The same walk through a fast deterministic multiplicative hasher.
  std::uint64_t fast_hash() const;

  // The hash walk: every datum in the documented order, as raw bytes.
  using HashSink = void (*)(void* context, const void* data, std::size_t size);
  void feed_hash_words(HashSink sink, void* context) const;

 private:
  template <typename F>
  void feed_hash(F&& f) const {
    feed_hash_words(
        [](void* ctx, const void* data, std::size_t size) { (*static_cast<std::remove_reference_t<F>*>(ctx))(data, size); },
        &f);
  }

  Node node_;
};

// One item of a separated sequence: its expression and how often it occurs
// (absent: exactly once).
struct SeparatedItem {
  GrammarExpr expr;
  std::optional<Quantifier> quantifier;

  bool operator==(const SeparatedItem&) const = default;
};

struct NamedRule {
  std::string name;
  GrammarExpr expr;
  bool is_terminal = false;
  // Only with `is_terminal`: usable inside other terminal bodies, never
  // emitted as a terminal of its own.
  bool is_internal = false;

  bool operator==(const NamedRule&) const = default;
};

struct NamedGrammar {
  std::vector<NamedRule> rules;  // source order; names need not be unique
  std::string start;
  std::optional<std::string> ignore;
  std::optional<std::string> catch_all_lexer_partition;
  std::map<std::string, std::string> terminal_lexer_partitions;  // terminal rule -> partition
  std::map<std::string, std::string> literal_lexer_partitions;   // literal bytes -> partition (byte order)
  // Model token ids that stand for a bound grammar with no sentence: a
  // special-token terminal of only these ids matches nothing.
  std::set<std::uint32_t> unmatched_special_tokens;
  // Model token ids of open slots, filled when the grammar is linked: their
  // special-token terminals stay even when no rule uses them any more, so a
  // slot no sentence reaches can still be bound (and then matches nothing).
  std::set<std::uint32_t> kept_special_tokens;

  // Records literal -> partition for every literal of the set, in ascending
  // byte order, replacing earlier assignments. Consumes the set.
  void set_literal_lexer_partition(const std::string& partition, std::set<std::string> literals);
  // Names of all terminal rules, internal ones included. Membership only:
  // nothing may depend on its iteration order.
  absl::flat_hash_set<std::string> terminal_names_set() const;
  // The nonempty literals of nonterminal rule bodies (not inside subtraction
  // or intersection operands), sorted by bytes.
  std::set<std::string> emitted_anonymous_literals() const;

  bool operator==(const NamedGrammar&) const = default;
};

// The component's error: one kind, a grammar error with its message.
class Error {
 public:
  enum class Kind { GrammarParse };

  static Error grammar_parse(std::string message) { return Error(Kind::GrammarParse, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Grammar parse error: {message}".
  std::string to_string() const;
  // GrammarParse("message") with the message quoted and escaped.
  std::string debug_string() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// The deepest nesting of `expr` (a leaf has depth 1; an `ExprNFA`'s symbols
// sit one level below it), counted with an explicit stack and stopping once
// `limit` is exceeded: the result is then limit + 1.
std::size_t grammar_expr_depth(const GrammarExpr& expr, std::size_t limit = kMaxGrammarExprDepth);

// ---- Box ----

template <typename T>
Box<T>::Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
template <typename T>
Box<T>::Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
template <typename T>
Box<T>& Box<T>::operator=(const Box& other) {
  if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
  return *this;
}
template <typename T>
T Box<T>::take() && {
  T value = std::move(*ptr_);
  ptr_.reset();
  return value;
}

}  // namespace quenlor::grammar

// The automaton payload completes the model for every includer.
#include "quenlor/grammar/expr_nfa.h"
