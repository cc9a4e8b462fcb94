// A partition of 0 .. n-1 whose sets split by marking, the core of
// Hopcroft-style refinement. The members of a set lie contiguously in one
// array, marked ones first; `split` makes the smaller of the marked and
// unmarked parts a new set with the next index, which is what bounds the
// total work to O(m log n). Set indices follow the order of the splits, so
// a caller that exposes them gets the same numbering for the same marks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::finite_automata {

class RefinablePartition {
 public:
  // Element e starts in set `set_of_element[e]` (dense from 0, below
  // `set_count`); a set's members in increasing order. A set with no member
  // keeps its index.
  RefinablePartition(std::span<const std::uint32_t> set_of_element, std::uint32_t set_count)
      : elements_(set_of_element.size()),
        location_(set_of_element.size()),
        set_(set_of_element.begin(), set_of_element.end()),
        first_(std::size_t{set_count} + 1, 0),
        marked_(set_count, 0) {
    for (std::uint32_t s : set_of_element) ++first_[s + 1];
    for (std::uint32_t s = 0; s < set_count; ++s) first_[s + 1] += first_[s];
    first_.pop_back();
    past_ = first_;
    for (std::uint32_t e = 0; e < set_.size(); ++e) {
      location_[e] = past_[set_[e]]++;
      elements_[location_[e]] = e;
    }
  }

  std::uint32_t set_count() const { return static_cast<std::uint32_t>(first_.size()); }
  std::uint32_t set_of(std::uint32_t element) const { return set_[element]; }
  std::uint32_t begin(std::uint32_t set) const { return first_[set]; }
  std::uint32_t end(std::uint32_t set) const { return past_[set]; }
  std::uint32_t size(std::uint32_t set) const { return past_[set] - first_[set]; }
  std::uint32_t element_at(std::uint32_t position) const { return elements_[position]; }
  const std::vector<std::uint32_t>& sets() const { return set_; }

  // Each element at most once between two splits.
  void mark(std::uint32_t element) {
    const std::uint32_t s = set_[element];
    const std::uint32_t i = location_[element];
    const std::uint32_t j = first_[s] + marked_[s];
    elements_[i] = elements_[j];
    location_[elements_[i]] = i;
    elements_[j] = element;
    location_[element] = j;
    if (marked_[s]++ == 0) touched_.push_back(s);
  }

  // Splits the sets marked since the last split, in the order they were
  // first marked; `on_split(old_set, new_set)` follows each split.
  template <typename OnSplit>
  void split(OnSplit&& on_split) {
    for (const std::uint32_t s : touched_) {
      const std::uint32_t j = first_[s] + marked_[s];
      marked_[s] = 0;
      if (j == past_[s]) continue;
      const std::uint32_t z = set_count();
      QUENLOR_INVARIANT(z != 0xFFFF'FFFF, "partition block id exceeds u32::MAX");
      if (j - first_[s] <= past_[s] - j) {
        first_.push_back(first_[s]);
        past_.push_back(j);
        first_[s] = j;
      } else {
        first_.push_back(j);
        past_.push_back(past_[s]);
        past_[s] = j;
      }
      marked_.push_back(0);
      for (std::uint32_t i = first_[z]; i < past_[z]; ++i) set_[elements_[i]] = z;
      on_split(s, z);
    }
    touched_.clear();
  }
  void split() {
    split([](std::uint32_t, std::uint32_t) {});
  }

 private:
  std::vector<std::uint32_t> elements_;
  std::vector<std::uint32_t> location_;
  std::vector<std::uint32_t> set_;
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> past_;
  std::vector<std::uint32_t> marked_;
  std::vector<std::uint32_t> touched_;
};

}  // namespace quenlor::finite_automata
