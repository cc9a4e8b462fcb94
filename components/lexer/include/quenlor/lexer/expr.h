// Expr: the lexer's expression tree, the byte-level language of one terminal.
//
// Ten variants, in a fixed order whose index is the variant tag of the stored
// forms and the first word hashed. An expression owns its byte strings, lists
// and children exclusively; `Dfa` and `Shared` hold shared immutable
// references, so copying a tree shares DFAs and shared sub-expressions instead
// of duplicating them. Nothing inside an expression changes after it is built:
// `optimize`, `make_seq` and `make_choice` consume their input and build new
// nodes. Recursive operations follow the tree, so producers of expressions
// from outside input bound its depth (see parse_regex).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quenlor/base/u8set.h"

namespace quenlor::lexer {

class DFA;
class Expr;
struct Regex;

// An owned child expression with value semantics (copying copies the child).
class ExprBox {
 public:
  ExprBox(Expr expr);
  ExprBox(const ExprBox& other);
  ExprBox(ExprBox&&) noexcept = default;
  ExprBox& operator=(const ExprBox& other);
  ExprBox& operator=(ExprBox&&) noexcept = default;
  ~ExprBox();

  const Expr& operator*() const { return *ptr_; }
  const Expr* operator->() const { return ptr_.get(); }
  // Hands the child over; the box is empty afterwards.
  Expr take() &&;

 private:
  std::unique_ptr<Expr> ptr_;
};

class Expr {
 public:
  struct U8Seq {
    std::vector<std::uint8_t> bytes;
  };
  struct U8Class {
    base::U8Set set;
  };
  struct Dfa {
    std::shared_ptr<const DFA> dfa;  // at least one state; state 0 starts
  };
  struct Intersect {
    ExprBox expr;
    ExprBox intersect;
  };
  struct Seq {
    std::vector<Expr> items;
  };
  struct Choice {
    std::vector<Expr> items;
  };
  struct Exclude {
    ExprBox expr;
    ExprBox exclude;
  };
  struct Repeat {
    ExprBox expr;
    std::uint64_t min;
    std::optional<std::uint64_t> max;  // none: no upper bound
  };
  struct Shared {
    std::shared_ptr<const Expr> expr;
  };
  struct Epsilon {};

  using Node = std::variant<U8Seq, U8Class, Dfa, Intersect, Seq, Choice, Exclude, Repeat, Shared, Epsilon>;

  Expr() : node_(Epsilon{}) {}
  template <typename V, typename = std::enable_if_t<std::is_constructible_v<Node, V&&>>>
  Expr(V variant) : node_(std::move(variant)) {}

  // Shorthands for building trees.
  static Expr u8seq(std::string_view bytes);
  static Expr u8class(base::U8Set set) { return Expr(U8Class{set}); }
  static Expr dfa(std::shared_ptr<const DFA> dfa) { return Expr(Dfa{std::move(dfa)}); }
  static Expr intersect(Expr expr, Expr other);
  static Expr seq(std::vector<Expr> items) { return Expr(Seq{std::move(items)}); }
  static Expr choice(std::vector<Expr> items) { return Expr(Choice{std::move(items)}); }
  static Expr exclude(Expr expr, Expr excluded);
  static Expr repeat(Expr expr, std::uint64_t min, std::optional<std::uint64_t> max);
  static Expr shared(Expr expr) { return Expr(Shared{std::make_shared<const Expr>(std::move(expr))}); }
  static Expr epsilon() { return Expr(Epsilon{}); }

  const Node& node() const { return node_; }
  std::size_t index() const { return node_.index(); }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&node_);
  }
  // For rewrites that take an owned node apart instead of copying it.
  template <typename V>
  V* as_mut() {
    return std::get_if<V>(&node_);
  }

  // Normalising constructors: flatten, drop empty strings from sequences,
  // merge adjacent literals and gather one-byte alternatives into one class.
  // make_choice lists alternatives in reverse of their left-to-right order.
  static Expr make_seq(std::vector<Expr> items);
  static Expr make_choice(std::vector<Expr> items);

  // Pushes the children (both operands, the items, the repeat body, the
  // shared expression) onto a walk's explicit stack, last first, so that
  // popping visits them left to right.
  void push_children(std::vector<const Expr*>& stack) const;

  // True when the language contains the empty string.
  bool is_nullable() const;
  // One bottom-up simplification pass; `Shared` children are optimized as
  // copies behind new references, the referenced expressions stay untouched.
  Expr optimize() &&;

  // The compiled single-group DFA of the expression, through the exclusion
  // compile plan of the one-element list (see compile.h).
  Regex build() &&;

  // Structural equality; `Dfa` and `Shared` compare by content after a fast
  // identity test, and a `Shared` never equals the bare expression it holds.
  bool operator==(const Expr& other) const;

  // Hashing agrees with equality and never looks at reference identities, so
  // the values are the same in every process.
  template <typename H>
  friend H AbslHashValue(H h, const Expr& expr) {
    expr.feed_hash([&h](std::uint64_t word) { h = H::combine(std::move(h), word); });
    return h;
  }
  // A deterministic 64-bit hash of the same words, for reproducible keys.
  std::uint64_t stable_hash() const;

  // Single-line debug text, e.g. Choice([U8Seq([97]), Epsilon]).
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const Expr& expr) { return os << expr.debug_string(); }

 private:
  template <typename Sink>
  void feed_hash(Sink&& sink) const;
  void feed_words(void (*sink)(void*, std::uint64_t), void* ctx) const;

  Node node_;
};

template <typename Sink>
void Expr::feed_hash(Sink&& sink) const {
  feed_words([](void* ctx, std::uint64_t word) { (*static_cast<std::remove_reference_t<Sink>*>(ctx))(word); },
             &sink);
}

}  // namespace quenlor::lexer
