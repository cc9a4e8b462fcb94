// Repeat radii of a terminal over a vocabulary slice, for every state of a
// terminal DFA at once, and the row interning of the prepared-prover tables.
//
// A step is entering an accepting slice state; the radius of a terminal
// state is how many complete slice words the terminal is sure to absorb
// before some continuation of the slice kills it, capped by the caller; a
// transparent state is live and never killed by the slice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/vocab_partition.h"

namespace quenlor::runtime::artifact {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct SliceTransparency {
  std::vector<std::uint8_t> transparent;  // per DFA state, 0 or 1
  std::vector<std::uint32_t> radii;       // per DFA state
  std::uint64_t product_pairs = 0;        // DFA states x slice states, saturating
  std::uint64_t product_edges = 0;
};

// Transparency and radii (capped at `cap`) of every state of `dfa` for
// terminal group `group`; none when the DFA has epsilon transitions.
std::optional<SliceTransparency> terminal_dfa_partition_all_transparency_and_repeat_radii(
    const lexer::DFA& dfa, std::uint32_t group, const lexer::VocabPartitionDfa& slice, std::uint32_t cap);
// The transparency alone (radii empty).
std::optional<SliceTransparency> terminal_dfa_partition_all_transparent_states(const lexer::DFA& dfa,
                                                                               std::uint32_t group,
                                                                               const lexer::VocabPartitionDfa& slice);

// Death costs over (terminal state d, slice state s) pairs, pair d * m + s:
// the least step weight of a slice path from s that the terminal, from d,
// cannot follow. A pair is seeded where one move leaves the terminal (or
// where the terminal is already dead); an edge says that a pair's cost plus
// the move's weight bounds the cost of the pair that made the move. `solve`
// spreads the seeds backwards by a shortest-path search, ties broken by pair
// index; unreached pairs keep kInfinite.
class ProductDeathCosts {
 public:
  static constexpr std::uint64_t kInfinite = ~std::uint64_t{0};

  ProductDeathCosts(std::uint32_t terminal_states, std::uint32_t slice_states)
      : slice_states_(slice_states),
        death_(std::size_t{terminal_states} * slice_states, kInfinite),
        reverse_(death_.size()) {}

  std::size_t pair(std::uint32_t d, std::uint32_t s) const { return std::size_t{d} * slice_states_ + s; }
  void seed(std::size_t p, std::uint64_t cost) { death_[p] = std::min(death_[p], cost); }
  // The move from pair `from` into pair `to` weighs `weight`.
  void edge(std::size_t from, std::size_t to, std::uint32_t weight) { reverse_[to].push_back({from, weight}); }
  void solve();
  std::uint64_t at(std::uint32_t d, std::uint32_t s) const { return death_[pair(d, s)]; }

  // Calls visit(d, s, pair) for each pair whose slice state can still reach
  // acceptance and whose terminal state is live (`live`, per terminal
  // state); such a pair of a dead terminal state is seeded with 0 instead.
  template <typename Visit>
  void for_each_live_pair(const lexer::VocabPartitionDfa& slice, const std::vector<std::uint8_t>& live,
                          Visit&& visit) {
    for (std::uint32_t d = 0; d < live.size(); ++d) {
      for (std::uint32_t s = 0; s < slice_states_; ++s) {
        if (!slice.can_reach_accepting[s]) continue;
        if (!live[d]) {
          seed(pair(d, s), 0);
        } else {
          visit(d, s, pair(d, s));
        }
      }
    }
  }

  // The radius, at most `cap`, of a live terminal state whose pair with the
  // slice's start costs `death`.
  static std::uint32_t radius(std::uint64_t death, std::uint32_t cap) {
    if (death == kInfinite) return cap;
    return death == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, death - 1));
  }

 private:
  struct Edge {
    std::size_t from;  // the pair whose death the target's death bounds
    std::uint32_t weight;
  };
  std::uint32_t slice_states_;
  std::vector<std::uint64_t> death_;
  std::vector<std::vector<Edge>> reverse_;
};

// Least total step weight from each slice state to an accepting one;
// kNoDistance where none is reachable.
inline constexpr std::uint32_t kNoDistance = 0xFFFFFFFF;
std::vector<std::uint32_t> slice_completion_distances(const lexer::VocabPartitionDfa& slice);

// Identical rows (sorted, one entry per terminal) share one id; ids count
// from 0 in first-seen order; offsets start at 0 and close every distinct row.
struct InternedRadiusRows {
  std::vector<std::uint32_t> row_ids;
  std::vector<std::uint32_t> offsets;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> entries;
};
struct InternedTerminalRows {
  std::vector<std::uint32_t> row_ids;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> terminals;
};
InternedRadiusRows intern_radius_rows(std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> rows);
InternedTerminalRows intern_terminal_rows(std::vector<std::vector<std::uint32_t>> rows);

}  // namespace quenlor::runtime::artifact
