// The subsets of a subset construction, stored back to back in one pool and
// found by content. The hash set holds DFA state indices and hashes them
// through the pool, so a subset is stored once however it is looked up, and
// hash order never reaches a state number.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/types/span.h>

#include <cstddef>
#include <vector>

#include "quenlor/finite_automata/types.h"

namespace quenlor::finite_automata {

class SubsetIndex {
 public:
  SubsetIndex() : lookup_(0, Hash{this}, Eq{this}) {}
  SubsetIndex(const SubsetIndex&) = delete;
  SubsetIndex& operator=(const SubsetIndex&) = delete;

  // The subset of DFA state `d`; valid until the next `add`.
  absl::Span<const StateId> subset(StateId d) const {
    return absl::MakeConstSpan(pool_.data() + offsets_[d], offsets_[d + 1] - offsets_[d]);
  }

  // The index of `subset`, or nothing when it is new.
  const StateId* find(absl::Span<const StateId> subset) const {
    auto it = lookup_.find(subset);
    return it == lookup_.end() ? nullptr : &*it;
  }

  // The members of all subsets together.
  std::size_t member_count() const { return pool_.size(); }

  // Records `subset` as DFA state `d`, which must be the next index.
  void add(StateId d, absl::Span<const StateId> subset) {
    add_unlisted(subset);
    lookup_.insert(d);
  }

  // Records `subset` as the next DFA state without making `find` see it, for
  // a caller that finds such subsets (single states, say) by its own index.
  void add_unlisted(absl::Span<const StateId> subset) {
    pool_.insert(pool_.end(), subset.begin(), subset.end());
    offsets_.push_back(pool_.size());
  }

 private:
  struct Hash {
    using is_transparent = void;
    const SubsetIndex* index;
    std::size_t operator()(absl::Span<const StateId> s) const {
      return absl::Hash<absl::Span<const StateId>>{}(s);
    }
    std::size_t operator()(StateId d) const { return (*this)(index->subset(d)); }
  };
  struct Eq {
    using is_transparent = void;
    const SubsetIndex* index;
    bool operator()(StateId a, StateId b) const { return a == b; }
    bool operator()(StateId a, absl::Span<const StateId> b) const { return index->subset(a) == b; }
    bool operator()(absl::Span<const StateId> a, StateId b) const { return a == index->subset(b); }
  };

  std::vector<StateId> pool_;
  std::vector<std::size_t> offsets_{0};
  absl::flat_hash_set<StateId, Hash, Eq> lookup_;
};

}  // namespace quenlor::finite_automata
