// ResidualArena: the Brzozowski residuals of one terminal expression as
// hash-consed nodes with dense u32 ids.
//
// A residual is what is left of the expression's language after a prefix has
// been read. The arena holds the expression and every derivative reached from
// it; structurally equal nodes share one id, and the smart constructors
// normalise on the way in (flattened sequences and choices, sorted choices,
// absorbing `empty` and `sigma_star`, neutral `epsilon`), so the residuals of
// a large bounded repeat stay few where its unrolled automaton would be huge.
// Ids 0, 1 and 2 are always `empty`, `epsilon` and `sigma_star`.
//
// The arena answers derivatives (cached in a dense 256-entry row per stepped
// node), acceptance (`nullable`, fixed at interning), an over-approximation of
// the bytes that can continue a residual, and whether a residual can still
// reach acceptance after at least one more byte: structurally, or by a
// breadth-first search under a work budget that uses a sparse memo instead
// of the dense rows.
//
// Ownership and threads: the arena only grows (ids are stable) and is not
// synchronised; its owner (a residual runtime's store) serialises all access.
// Walks follow the nesting of the nodes, which is bounded by the nesting of
// the expression; beyond kMaxResidualDepth levels they raise
// CompilationResourceLimit instead of exhausting the stack.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/base/u8set.h"

namespace quenlor::lexer {

inline constexpr std::uint32_t RESIDUAL_EMPTY = 0;
inline constexpr std::uint32_t RESIDUAL_EPSILON = 1;
inline constexpr std::uint32_t RESIDUAL_SIGMA_STAR = 2;
// Nesting bound of every walk over expressions and residual nodes.
inline constexpr std::uint32_t kMaxResidualDepth = 4000;

// The work limit of one liveness search.
struct ResidualLivenessBudget {
  std::uint64_t max_states = 0;
  std::uint64_t max_transitions = 0;
  std::uint64_t states_used = 0;
  std::uint64_t transitions_used = 0;
};
// The budget of an exact liveness query of a residual runtime.
inline constexpr std::uint64_t kResidualLivenessMaxStates = 262'144;
inline constexpr std::uint64_t kResidualLivenessMaxTransitions = 4'194'304;

struct ResidualNode {
  struct Empty {};
  struct Epsilon {};
  struct SigmaStar {};
  // The suffix of `bytes` from `offset` (< length).
  struct Literal {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::uint32_t offset;
  };
  // One byte of a nonempty set.
  struct Class {
    base::U8Set set;
  };
  // The union of the languages of the listed states (epsilon-closed, sorted,
  // distinct). Compared by the identity of the DFA, not its content.
  struct Dfa {
    std::shared_ptr<const DFA> dfa;
    std::vector<std::uint32_t> states;
  };
  struct Seq {
    std::vector<std::uint32_t> items;  // two or more; none Seq, empty, epsilon
  };
  struct Choice {
    std::vector<std::uint32_t> items;  // two or more, ascending; none Choice, empty, sigma_star
  };
  struct Intersect {
    std::uint32_t a, b;  // a < b
  };
  struct Exclude {
    std::uint32_t a, b;  // a minus b
  };
  struct Repeat {
    std::uint32_t body;  // never nullable
    std::uint64_t min;
    std::optional<std::uint64_t> max;  // never 0; none: unbounded
  };
  // The position is the node's tag.
  using Variant = std::variant<Empty, Epsilon, SigmaStar, Literal, Class, Dfa, Seq, Choice, Intersect, Exclude, Repeat>;

  Variant v;

  bool operator==(const ResidualNode& other) const;
  template <typename H>
  friend H AbslHashValue(H h, const ResidualNode& node) {
    return H::combine(std::move(h), node.hash_words());
  }

 private:
  std::uint64_t hash_words() const;
};

class ResidualArena {
 public:
  ResidualArena(const ResidualArena&) = delete;
  ResidualArena& operator=(const ResidualArena&) = delete;
  ResidualArena(ResidualArena&&) noexcept = default;
  ResidualArena& operator=(ResidualArena&&) noexcept = default;

  // An arena holding the three constants and the compiled expression, and
  // the expression's id. None when the expression holds a DFA without states
  // or the id space runs out.
  static std::optional<std::pair<ResidualArena, std::uint32_t>> from_expr(const Expr& expr);

  // Every operation that can create nodes answers none when the u32 id
  // space is exhausted (compile_expr also for a DFA without states).
  std::optional<std::uint32_t> compile_expr(const Expr& expr);
  std::optional<std::uint32_t> intern_raw(ResidualNode node, bool nullable);
  std::optional<std::uint32_t> literal_at(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                          std::uint32_t offset);
  std::optional<std::uint32_t> seq(const std::vector<std::uint32_t>& items);
  std::optional<std::uint32_t> choice(const std::vector<std::uint32_t>& items);
  std::optional<std::uint32_t> repeat(std::uint32_t body, std::uint64_t min, std::optional<std::uint64_t> max);
  std::optional<std::uint32_t> exclude(std::uint32_t a, std::uint32_t b);
  std::optional<std::uint32_t> intersect(std::uint32_t a, std::uint32_t b);
  std::optional<std::uint32_t> dfa(std::shared_ptr<const DFA> dfa, const std::vector<std::uint32_t>& states);

  // The derivative by one byte, cached in the node's dense row.
  std::optional<std::uint32_t> step(std::uint32_t id, std::uint8_t byte);
  // The same derivative without touching the dense rows: nested derivatives
  // go through `memo` (key id * 256 + byte), each computed one charged to
  // the budget's transitions. Errors: the budget messages, and "dynamic
  // residual state-id overflow" when the id space runs out.
  Expected<std::uint32_t, std::string> sparse_step(std::uint32_t id, std::uint8_t byte,
                                                   ResidualLivenessBudget& budget,
                                                   absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo);

  // A superset of the bytes whose derivative is not `empty` (cached); none
  // for a DFA node naming a state outside its DFA.
  std::optional<base::U8Set> first_bytes(std::uint32_t id);
  // Whether a word of at least one byte is accepted, from structure only:
  // 0 no, 1 yes, 2 cannot tell.
  std::uint8_t has_nonempty_fast(std::uint32_t id);
  // The decided verdict when there is one, else the structural answer with
  // "cannot tell" counted as yes.
  bool conservative_has_future(std::uint32_t id);
  // The exact verdict: cache, structure, then a breadth-first search under
  // the budget. A verdict is cached; an error leaves the cache untouched.
  Expected<bool, std::string> has_future_with_work_budget(std::uint32_t id, ResidualLivenessBudget& budget);

  // ---- Reading.
  std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const ResidualNode& node(std::uint32_t id) const { return *nodes_[id]; }
  bool nullable(std::uint32_t id) const { return nullable_[id] != 0; }
  // The cached exact or structural verdict: 0 no, 1 yes, 2 not decided.
  std::uint8_t cached_nonempty(std::uint32_t id) const { return nonempty_cache_[id]; }

 private:
  ResidualArena() = default;
  class DepthGuard;

  std::optional<std::uint32_t> compile_at(const Expr& expr);
  std::optional<std::uint32_t> derive(std::uint32_t id, std::uint8_t byte);
  std::optional<base::U8Set> first_bytes_at(std::uint32_t id);
  std::optional<base::U8Set> items_first_bytes(const std::vector<std::uint32_t>& items, bool sequence);
  std::uint8_t nonempty_fast_at(std::uint32_t id);
  Expected<bool, std::string> future_at(std::uint32_t id, ResidualLivenessBudget& budget);
  Expected<std::uint32_t, std::string> sparse_at(std::uint32_t id, std::uint8_t byte, ResidualLivenessBudget& budget,
                                                 absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo);

  // Node storage: the interning table owns the nodes (stable addresses);
  // `nodes_` indexes them by id.
  absl::node_hash_map<ResidualNode, std::uint32_t> ids_;
  std::vector<const ResidualNode*> nodes_;
  std::vector<std::uint8_t> nullable_;
  std::vector<std::unique_ptr<std::array<std::uint32_t, 256>>> transitions_;
  std::vector<std::optional<base::U8Set>> first_bytes_cache_;
  std::vector<std::uint8_t> nonempty_cache_;
  std::uint32_t depth_ = 0;
};

}  // namespace quenlor::lexer
