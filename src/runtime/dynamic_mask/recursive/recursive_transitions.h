// The walk table of a recursive composition's leaves: scoped lexer states
// routed to the leaf constraint that owns them.
//
// A composition whose parser is split into leaf constraints numbers its
// tokenizer states in one scoped space, consecutive disjoint ranges, one per
// leaf, and its terminals the same way (the root's own first, then each
// leaf's). `RecursiveFullWalkTransitions` lets the generic full walk step a
// scoped state inside its leaf's own transitions and map the leaf's matches
// back to scoped terminals. A terminal's end does not restart one global
// lexer: the composed parser advances over it, its stacks split by the leaf
// now active, and each part restarts at that leaf's reset state
// (`scoped_reset_branches`). Whether a token may end in a state asks the
// composed parser about the scoped terminals still reachable
// (`token_boundary_allowed`). Both answers are memoised for the walk.
//
// Only leaves with plain tokenizers (no epsilon moves, no virtual runtimes)
// are routed here, so every scoped state is a physical state of a
// deterministic leaf lexer. The table is built per mask request, lent to
// one walk on the caller's thread and dropped after it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/glr/parser/step.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/full_walk/many_transition_cache.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

// The walk's view of a recursive composition's parser: the composed
// constraint's compact segmented parser over scoped terminals. The walk
// keeps accumulator-free stacks in its parser nodes; the table advances and
// splits them itself, so `parser_child` serves only the kernel's generic
// queries. Borrowed constraint; const and per walk.
class RecursiveWalkConstraint {
 public:
  using Stack = glr::ParserGss;

  RecursiveWalkConstraint(const Constraint& constraint, std::uint64_t generation);

  // The composed parser skips nothing: a leaf's ignore terminal is the
  // table's business (it closes the leaf's segment).
  std::optional<std::uint32_t> ignore_terminal() const { return std::nullopt; }
  std::optional<Stack> parser_child(const Stack& stacks, std::uint32_t terminal) const;
  base::BitSet parser_admission(const Stack& stacks) const;
  bool parser_admits_any(const Stack& stacks, const base::BitSet& terminals) const;
  bool same_stack(const Stack& a, const Stack& b) const { return a.top() == b.top(); }
  std::uint64_t generation() const { return generation_; }
  const Constraint& constraint() const { return *constraint_; }

 private:
  const Constraint* constraint_;
  std::uint64_t generation_;
  std::uint32_t terminal_count_;
};

static_assert(FullWalkConstraint<RecursiveWalkConstraint>);

using RecursiveParserCache = FullWalkParserCache<RecursiveWalkConstraint>;
using RecursiveResetBranches = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4>;

struct RecursiveFullWalkLeaf {
  const Constraint* constraint = nullptr;
  std::uint32_t tokenizer_state_offset = 0;
  std::uint32_t tokenizer_states = 0;
  // Scoped id of the leaf's terminal 0.
  std::uint32_t terminal_offset = 0;
  std::uint32_t terminal_count = 0;
  std::uint32_t reset_state = 0;
};

// Stacks interned into parser nodes: by shared-object identity while the
// parser cache is small, by semantic key from `threshold` nodes on
// (RecursiveFillSwitches::intern_threshold), so that resets reaching equal
// stacks share one node.
class RecursiveParserCanonicalizer {
 public:
  explicit RecursiveParserCanonicalizer(std::uint32_t threshold = RecursiveFillSwitches{}.intern_threshold)
      : threshold_(threshold) {}
  std::uint32_t intern(RecursiveParserCache& cache, glr::ParserGss stacks);

 private:
  struct Semantic;
  std::uint32_t threshold_;
  std::shared_ptr<Semantic> semantic_;
};

class RecursiveFullWalkTransitions {
 public:
  // Walks carry their many-branch sets as memo handles, at most 256 sets.
  static constexpr FullWalkManyMemoOptions kManyTransitionMemo{256, false, false};

  // None when the constraint has no recursive parser layout, a leaf has no
  // component constraint or no scoped reset state, or a terminal offset
  // overflows. Takes the request's parser-accumulator cache switch and
  // intern threshold from `switches`.
  static std::optional<RecursiveFullWalkTransitions> new_for_parser_routing(const Constraint& constraint,
                                                                            const RecursiveFillSwitches& switches);

  // Whether every leaf lexer is plain: the routing road's condition.
  bool all_leaves_plain() const;
  std::span<const RecursiveFullWalkLeaf> leaves() const { return leaves_; }
  const Constraint& constraint() const { return *constraint_; }
  std::uint32_t total_tokenizer_states() const { return total_states_; }

  // (leaf index, local state) of a scoped state; none when unrouted.
  std::optional<std::pair<std::size_t, std::uint32_t>> route(std::uint32_t state) const;

  // ---- The walk's table interface.
  FullWalkCell cell(std::uint32_t state, std::uint8_t byte) const;
  Expected<std::uint32_t, std::string> root_state(std::uint32_t state) const;
  // The coordinate the walk restarts from when nothing else applies: the
  // first leaf's reset state.
  std::uint32_t walk_root_coordinate() const { return leaves_.front().reset_state; }
  std::uint32_t parser_initial_state(std::uint32_t state, const base::BitSet&) const { return state; }
  // No union states: equal states merge, others stay apart.
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> states) const;
  FullWalkTerminals matched_terminals(std::uint32_t state) const { return mapped_matches(state); }
  FullWalkTerminals mapped_matches(std::uint32_t state) const;
  std::uint32_t finalizer_code(std::uint32_t state) const;
  bool single_finalizer_continues(std::uint32_t state) const;
  bool future_contains(std::uint32_t state, std::uint32_t terminal) const;
  bool future_intersects(std::uint32_t state, const base::BitSet& terminals) const;
  template <typename Meets>
  bool future_meets(std::uint32_t state, Meets&& meets) const {
    return meets(scoped_futures(state));
  }
  std::optional<FullWalkDirectCoordinates> direct_prune_coordinates(std::uint32_t, std::uint32_t) const {
    return std::nullopt;
  }
  // Whether a scoped terminal is its leaf's closing (ignore) terminal.
  bool closing_terminal(std::uint32_t terminal) const;
  bool parser_lexer_projection() const { return false; }
  bool boundary_rows() const { return false; }
  std::uint32_t state_count() const { return total_states_; }
  std::optional<std::uint32_t> exact_raw_state(std::uint32_t) const { return std::nullopt; }
  std::optional<artifact::DynamicMaskByteSet> root_next_bytes(std::uint32_t, std::uint32_t, bool = false) const {
    return std::nullopt;
  }
  bool steps_residual_guards() const { return false; }
  // The first leaf's tokenizer, for the kernel's raw-state shortcuts, which
  // never start here (recursive roots carry no raw state).
  const lexer::Tokenizer& tokenizer() const { return *leaves_.front().constraint->tokenizer; }
  std::optional<std::string> validate_mask_result() const { return std::nullopt; }
  // Tokens an additive fill already has: subtrees all of whose tokens are
  // set are not walked.
  std::optional<std::span<const std::uint32_t>> already_set_words() const { return baseline_; }
  void set_already_set_words(std::span<const std::uint32_t> words) { baseline_ = words; }

  bool token_boundary_allowed(RecursiveParserCache& cache, const RecursiveWalkConstraint& walk, std::uint32_t state,
                              std::uint32_t node);
  RecursiveResetBranches scoped_reset_branches(RecursiveParserCache& cache, const RecursiveWalkConstraint& walk,
                                               std::uint32_t node, std::uint32_t terminal);
  // The node's stacks, memoised per node unless the switch is off.
  glr::ParserGss parser_gss(RecursiveParserCache& cache, std::uint32_t node);
  // Whether `parser_gss` keeps converted stacks (tests).
  std::size_t cached_parser_gss() const;

 private:
  RecursiveFullWalkTransitions() = default;
  base::BitSet scoped_futures(std::uint32_t state) const;

  absl::InlinedVector<RecursiveFullWalkLeaf, 4> leaves_;
  std::vector<std::optional<glr::ParserGss>> parser_gss_cache_;
  const Constraint* constraint_ = nullptr;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, bool> boundary_memo_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, RecursiveResetBranches> reset_memo_;
  std::uint32_t total_states_ = 0;
  // Scoped terminals: the root's, then every leaf's.
  std::uint32_t scoped_terminals_ = 0;
  RecursiveParserCanonicalizer canonicalizer_;
  bool cache_parser_gss_ = true;
  std::optional<std::span<const std::uint32_t>> baseline_;
};

}  // namespace quenlor::runtime::dynamic_mask
