// X{0,n} followed by a suffix S, compiled without unrolling the n copies of
// the body X.
//
// A composite state records, per state of the body DFA, the least number of
// completed body iterations with which the input can be in it (a smaller
// count dominates a larger one, so only the least is kept), plus the set of
// suffix DFA states the input can be in. Both DFAs are single-group with a
// non-accepting start state. Every stored composite is closed: completed
// iterations have started the suffix (and another iteration, below n), body
// states that can never complete are gone and only live suffix states stay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/product/product.h"

namespace quenlor::lexer {

// Count of a body state the input cannot be in.
inline constexpr std::uint32_t kAbsentRepeatCount = 0xFFFFFFFF;
// Bodies and maxima the construction takes.
inline constexpr std::size_t kZeroMinRepeatSuffixMaxBodyStates = 256;
inline constexpr std::uint64_t kZeroMinRepeatSuffixMaxCount = 0xFFFFFFFE;
// The eager result is minimized only up to these sizes.
inline constexpr std::size_t kZeroMinRepeatSuffixMinimizeMaxStates = 2048;
inline constexpr std::size_t kZeroMinRepeatSuffixMinimizeMaxTransitions = 100'000;

struct ZeroMinRepeatSuffixState {
  std::vector<std::uint32_t> counts;         // one per body state
  std::vector<std::uint32_t> suffix_states;  // ascending, no duplicates

  bool operator==(const ZeroMinRepeatSuffixState&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ZeroMinRepeatSuffixState& s) {
    return H::combine(std::move(h), s.counts, s.suffix_states);
  }
  // No count present and no suffix state.
  bool is_dead() const;
};

// The ids of the composites of one list, by content. The index holds list
// positions and their hashes only, so a composite is stored once, in the
// list; every call takes that list. Looked up, never iterated.
class ZeroMinRepeatSuffixStateIds {
 public:
  // The id of `state` in `list`, or none.
  std::optional<std::uint32_t> find(std::span<const ZeroMinRepeatSuffixState> list,
                                    const ZeroMinRepeatSuffixState& state) const;
  // The id of `state` and true when it was new: a composite not in `list`
  // is appended to it (a copy) under the next id.
  std::pair<std::uint32_t, bool> insert(std::vector<ZeroMinRepeatSuffixState>& list,
                                        const ZeroMinRepeatSuffixState& state);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::size_t hash;
    std::uint32_t id;
  };
  // A composite looked up, with the list the ids index.
  struct Probe {
    const ZeroMinRepeatSuffixState& state;
    std::span<const ZeroMinRepeatSuffixState> list;
    std::size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Entry& e) const { return e.hash; }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };
  // Stored composites are distinct, so two entries are equal only by id.
  struct Eq {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const { return a.id == b.id; }
    bool operator()(const Probe& p, const Entry& e) const { return e.hash == p.hash && p.list[e.id] == p.state; }
    bool operator()(const Entry& e, const Probe& p) const { return (*this)(p, e); }
  };
  absl::flat_hash_set<Entry, Hash, Eq> entries_;
};

// The closed start composite: count 0 at the body's start, the suffix's start.
ZeroMinRepeatSuffixState initial_zero_min_repeat_suffix_state(const DFA& body, const DFA& suffix, std::uint32_t n);
// Closes the composite in place (see the header comment).
void close_zero_min_repeat_suffix_state(std::vector<std::uint32_t>& counts, std::vector<std::uint32_t>& suffix_states,
                                        const DFA& body, const DFA& suffix, std::uint32_t n);
// Finalizer bit 0: a suffix state accepts. Future bit 0: a body count is
// present, or a suffix state has a future.
void set_zero_min_repeat_suffix_metadata(DFA& dfa, std::uint32_t state, const ZeroMinRepeatSuffixState& composite,
                                         const DFA& suffix);
// The step and the closure of a composite over tables: one target per state
// and byte class of the body and the suffix (a class's bytes share every
// target) and their bit-0 flags, so a step reads no transition list and,
// once `next` has had its size, allocates nothing. The eager construction
// and the lazy component both step through it. Owns copies of its tables;
// borrows nothing.
class ZeroMinRepeatSuffixStepper {
 public:
  ZeroMinRepeatSuffixStepper(const DFA& body, const DFA& suffix, std::uint32_t n);

  // The byte classes of the body and the suffix, none empty.
  const ProductByteClasses& classes() const { return classes_; }
  std::size_t class_count() const { return classes_.class_bytes.size(); }
  // The closed successor of the closed composite `from` on class `k`,
  // written to `next`; false when it is dead (no transition).
  bool step(const ZeroMinRepeatSuffixState& from, std::size_t k, ZeroMinRepeatSuffixState& next) const;
  bool step_byte(const ZeroMinRepeatSuffixState& from, std::uint8_t byte, ZeroMinRepeatSuffixState& next) const {
    return step(from, classes_.byte_to_class[byte], next);
  }
  // `step` given the body states with a count in `from`, ascending (as
  // `present_body_states` lists them): a composite stepped on every class
  // reads its counts once rather than once per class.
  bool step_present(const ZeroMinRepeatSuffixState& from, std::span<const std::uint32_t> present, std::size_t k,
                    ZeroMinRepeatSuffixState& next) const;
  static void present_body_states(const ZeroMinRepeatSuffixState& from, std::vector<std::uint32_t>& present);
  // For every class k, the least class whose body targets (from the states
  // in `present`) and suffix targets (from `from`'s suffix states) are those
  // of k: such classes step `from` to the same composite, so only the first
  // of them needs the step. `first` gets one entry per class.
  void first_alike_classes(const ZeroMinRepeatSuffixState& from, std::span<const std::uint32_t> present,
                           std::vector<std::uint32_t>& first) const;

 private:
  // The step over the body states `states` lists (any with a count among
  // them, ascending).
  template <typename States>
  bool step_over(const ZeroMinRepeatSuffixState& from, const States& states, std::size_t k,
                 ZeroMinRepeatSuffixState& next) const;

  ProductByteClasses classes_;
  std::uint32_t n_;
  std::uint32_t body_states_;
  std::vector<std::uint32_t> body_next_;    // body state * classes + class, or DEAD_TRANSITION_TARGET
  std::vector<std::uint32_t> suffix_next_;  // likewise for suffix states
  std::vector<std::uint8_t> body_final_, body_future_, suffix_live_;
};

// The single-group DFA of body{0,n} suffix, states in breadth-first discovery
// order over byte classes of both DFAs. With `trace`, composite i of the list
// is state i and the map gives every composite's id; without it the DFA is
// minimized when small enough and the list and map come back empty. None when
// n is 0, a DFA has no state or either start state accepts. Raises
// CompilationResourceLimit past QUENLOR_LEXER_DETERMINIZE_MAX_STATES states,
// and past `component_max_states` (when not 0) as soon as the construction
// would pass it. With `trace`, a literal `prefix` goes in front as states
// 0..|prefix|-1 (composite i is then state |prefix| + i), the same DFA as
// `prepend_literal_prefix_to_dfa` makes of the one without it.
std::optional<std::tuple<DFA, std::vector<ZeroMinRepeatSuffixState>, ZeroMinRepeatSuffixStateIds>>
build_zero_min_repeat_suffix_dominance_dfa_internal(const DFA& body, const DFA& suffix, std::uint32_t n, bool trace,
                                                    const AutomatonSettings& settings,
                                                    std::uint64_t component_max_states = 0,
                                                    std::span<const std::uint8_t> prefix = {});

}  // namespace quenlor::lexer
