// The parser's path accumulator: a set of (tokenizer state, terminal) pairs.
// A pair (s, t) on a stack says that the lexeme now being scanned from
// tokenizer state s must not end as terminal t.
//
// The form follows the number of distinct pairs alone: 0 `Empty`, 1 `One`,
// 2 to 4 `Few` (inline, sorted by state then terminal), 5 or more `Many` (a
// shared, immutable sorted array; copies share it). Values are immutable:
// every operation returns a new value or a copy of an input, so equal sets
// always have the same form, compare equal and hash alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/btree_set.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/rc.h"

namespace quenlor::glr {

using StateTerminal = std::pair<std::uint32_t, std::uint32_t>;
using TerminalMap = absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>>;

// The terminals recorded for one state: a run of pairs sharing the state,
// terminals ascending.
class TerminalSetRef {
 public:
  explicit TerminalSetRef(std::span<const StateTerminal> run) : run_(run) {}
  bool contains(std::uint32_t terminal) const;
  std::size_t size() const { return run_.size(); }
  std::uint32_t operator[](std::size_t i) const { return run_[i].second; }
  std::span<const StateTerminal> pairs() const { return run_; }

 private:
  std::span<const StateTerminal> run_;
};

class TerminalsDisallowed {
 public:
  enum class Kind : std::uint8_t { Empty, One, Few, Many };

  TerminalsDisallowed() = default;

  // Sorts and removes repeats; callers pass at most 4 distinct pairs.
  static TerminalsDisallowed from_inline_pairs(std::vector<StateTerminal> pairs);
  // No state of the map may have an empty set.
  static TerminalsDisallowed from_map(TerminalMap map);
  // Any number of pairs, any order, repeats allowed.
  static TerminalsDisallowed from_pairs(std::vector<StateTerminal> pairs);

  Kind kind() const { return static_cast<Kind>(repr_.index()); }
  // All pairs, ascending.
  std::span<const StateTerminal> pairs() const;
  // Number of distinct states (groups), not of pairs.
  std::size_t len() const;
  std::optional<TerminalSetRef> get(std::uint32_t state) const;
  // Calls f(state, TerminalSetRef) per group, ascending by state.
  template <typename F>
  void for_each_group(F&& f) const {
    auto all = pairs();
    std::size_t i = 0;
    while (i < all.size()) {
      std::size_t j = i + 1;
      while (j < all.size() && all[j].first == all[i].first) ++j;
      f(all[i].first, TerminalSetRef(all.subspan(i, j - i)));
      i = j;
    }
  }
  TerminalMap to_map() const;

  TerminalsDisallowed with_insert(std::uint32_t state, std::uint32_t terminal) const;
  std::optional<TerminalsDisallowed> try_with_insert_inline(std::uint32_t state, std::uint32_t terminal) const;
  std::optional<TerminalsDisallowed> try_merge_inline(const TerminalsDisallowed& other) const;
  // The terminals of `state` copied onto each new state; none when that
  // needs more than 4 pairs or this value is `Many`.
  std::optional<TerminalsDisallowed> try_remap_single_state_inline(
      std::uint32_t state, std::span<const std::uint32_t> new_states) const;
  bool is_subset_of(const TerminalsDisallowed& other) const;

  // The accumulator operations of the graph-structured stack.
  TerminalsDisallowed merge(const TerminalsDisallowed& other) const;
  bool subsumes(const TerminalsDisallowed& other) const { return other.is_subset_of(*this); }
  std::size_t hash() const;

  friend bool operator==(const TerminalsDisallowed& a, const TerminalsDisallowed& b);
  template <typename H>
  friend H AbslHashValue(H h, const TerminalsDisallowed& value) {
    return H::combine(std::move(h), value.hash());
  }

 private:
  struct ManyPairs : RcCounted, RcDeleteHook<ManyPairs> {
    std::vector<StateTerminal> pairs;
  };
  using Few = absl::InlinedVector<StateTerminal, 4>;

  static TerminalsDisallowed from_sorted_unique(std::span<const StateTerminal> pairs);

  std::variant<std::monostate, StateTerminal, Few, Rc<ManyPairs>> repr_;
};

}  // namespace quenlor::glr
