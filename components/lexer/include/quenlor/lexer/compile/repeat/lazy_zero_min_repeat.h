// Zero-minimum repeats explored lazily inside a product: P · X{0,n} · S
// (literal prefix P, body X, suffix S) intersected with an operand of finite
// language, without building the n copies of X.
//
// Lazy states 0..|P|-1 read the prefix bytes; lazy state |P| + i is composite
// state i (zero_min_repeat_suffix.h), created only when the product walk
// reaches it. After the walk the explored part becomes an ordinary product
// operand: its DFA together with the trace of its composite states, which
// later proofs reuse.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/settings_fwd.h"
#include "quenlor/lexer/compile/repeat/zero_min_repeat_suffix.h"

namespace quenlor::lexer {

// The state graph of P · X{0,n} · S: prefix state i reads byte i of P, and
// composite i is automaton state prefix_len + i. Shared read only.
struct ZeroMinRepeatSuffixComponentTrace {
  std::shared_ptr<const DFA> body;
  std::shared_ptr<const DFA> suffix;
  std::vector<ZeroMinRepeatSuffixState> states;
  std::shared_ptr<const DFA> dfa;  // one group, the byte set of the whole expression
  ZeroMinRepeatSuffixStateIds ids;
  std::uint32_t prefix_len = 0;
  std::uint32_t max = 0;
};

// The trace of an expression P · X{0,n} · S (n from 1 to 0xFFFFFFFE, S not
// nullable, X's start not accepting, at most 256 body states), the first
// repeat part that fits; none otherwise.
std::optional<ZeroMinRepeatSuffixComponentTrace> zero_min_repeat_suffix_component_trace(const Expr& expr);
std::optional<ZeroMinRepeatSuffixComponentTrace> zero_min_repeat_suffix_component_trace(const Expr& expr,
                                                                                        const Settings& settings);

// An upper bound on the states of the component that trace would build,
// found without building it: UINT64_MAX when the expression has that form
// but no cheap bound holds, none when it does not have that form. Errors
// are those of the trace's body and suffix compiles.
std::optional<std::uint64_t> zero_min_repeat_suffix_component_states_bound(const Expr& expr,
                                                                          const Settings& settings);

// Maxima below this stay with the eager constructions.
inline constexpr std::uint64_t kLazyZeroMinRepeatMinMax = 1024;

class LazyZeroMinRepeatSuffixComponent {
 public:
  // Table entries: not stepped yet, and stepped without a target.
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  static constexpr std::uint32_t kNoTransition = 0xFFFFFFFE;

  // P · X{0,n} · S with n of at least 1024; none when no repeat part fits.
  static std::optional<LazyZeroMinRepeatSuffixComponent> from_expr(const Expr& expr,
                                                                  const AutomatonSettings& settings);

  std::uint32_t prefix_len() const { return static_cast<std::uint32_t>(prefix_.size()); }
  const std::vector<std::uint8_t>& prefix() const { return prefix_; }
  const DFA& body() const { return *body_; }
  const DFA& suffix() const { return *suffix_; }
  std::uint32_t max() const { return max_; }
  const std::vector<ZeroMinRepeatSuffixState>& states() const { return states_; }
  std::uint32_t lazy_state_count() const { return prefix_len() + static_cast<std::uint32_t>(states_.size()); }

  // Sizes the table for `class_count` classes and builds the stepper; must
  // precede `step`.
  void begin_walk(std::uint32_t class_count);
  // The target lazy state on class `cls`, whose first byte is `byte`, or
  // kNoTransition; computed once per (state, class).
  std::uint32_t step(std::uint32_t lazy_state, std::uint8_t cls, std::uint8_t byte);
  // A suffix state of lazy state `lazy_state` accepts.
  bool accepts(std::uint32_t lazy_state) const;

  // The explored states as a DFA (stepped entries only), wrapped with the
  // trace of its composites.
  ProductComponent into_product_component(std::span<const std::vector<std::uint8_t>> class_bytes,
                                          std::uint32_t class_count) &&;

 private:
  base::U8Set alphabet_;
  ZeroMinRepeatSuffixStateIds ids_;
  std::uint32_t max_ = 0;
  std::uint32_t class_count_ = 0;
  std::shared_ptr<const DFA> body_;
  std::shared_ptr<const DFA> suffix_;
  std::shared_ptr<const ZeroMinRepeatSuffixStepper> stepper_;  // built by begin_walk
  std::vector<std::uint8_t> prefix_;
  std::vector<ZeroMinRepeatSuffixState> states_;
  std::vector<std::uint32_t> table_;
};

// The operand to explore lazily: with no operand holding a large bounded
// repeat, the first of the two that fits; with one, only that one; with
// both, none.
std::optional<std::pair<std::uint32_t, LazyZeroMinRepeatSuffixComponent>> select_lazy_zero_min_repeat_suffix_component(
    const Expr& left, const Expr& right, const AutomatonSettings& settings);

// The byte classes of body, suffix and the other DFA, with every prefix byte
// split into a class of its own.
ProductByteClasses compute_lazy_zero_min_repeat_product_equivalence_classes(
    const LazyZeroMinRepeatSuffixComponent& component, const DFA& other);

// The intersection of the two operands for the runtime, when along every
// reachable path at most one body copy and at most one suffix thread of the
// repeat operand are alive: a one-group DFA without transitions and the
// segment (state_offset 0) that holds them by class. None when no operand
// fits, the other operand is not finite, two copies or two suffix threads
// meet, or the product would pass QUENLOR_LEXER_PRODUCT_MAX_STATES.
std::optional<std::pair<DFA, CompressedTransitionSegment>> try_compile_compact_zero_min_repeat_intersection_runtime(
    const Expr& left, const Expr& right, bool profile);
std::optional<std::pair<DFA, CompressedTransitionSegment>> try_compile_compact_zero_min_repeat_intersection_runtime(
    const Expr& left, const Expr& right, bool profile, const Settings& settings);

// The intersection of the two operands, one of them explored lazily: a
// finished one-group DFA and its trace (binary pairs in operand order, exact
// lookup); none when no operand fits, the other operand is not finite, or
// the product would pass QUENLOR_LEXER_PRODUCT_MAX_STATES.
std::optional<std::pair<DFA, ProductBuildTrace>> try_compile_lazy_zero_min_repeat_intersection(const Expr& left,
                                                                                              const Expr& right,
                                                                                              bool profile);
std::optional<std::pair<DFA, ProductBuildTrace>> try_compile_lazy_zero_min_repeat_intersection(const Expr& left,
                                                                                              const Expr& right,
                                                                                              bool profile,
                                                                                              const Settings& settings);

}  // namespace quenlor::lexer
