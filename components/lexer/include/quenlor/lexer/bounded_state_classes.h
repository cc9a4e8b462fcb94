// States of a deterministic automaton that no short word tells apart. A walk
// that reads a token from a state and observes only a label of each state it
// passes (and whether the run dies) sees the same thing from two states that
// no word of the token's length separates. Walks of a vocabulary trie can run
// once per class instead of once per state: a counter of a bounded repeat
// 30 steps from its limit reads every token of up to 30 bytes like the
// counters further away.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quenlor::lexer {

class BoundedStateClasses {
 public:
  // `label[s]`: what a walk observes at state s; after a dead step it reads
  // `dead_label` forever. `next(s, b)`: the successor, NO_TRANSITION when the
  // run dies; read only for `bytes`. Classes are refined for words up to
  // `max_length` bytes, stopping early once stable or after about
  // `max_work` steps.
  BoundedStateClasses(std::span<const std::uint32_t> label, std::uint32_t dead_label,
                      const std::function<std::uint32_t(std::uint32_t, std::uint8_t)>& next,
                      std::span<const std::uint8_t> bytes, std::size_t max_length, std::uint64_t max_work);

  // The least state that no word of up to `length` bytes tells apart from
  // `state`; `state` itself where the classes were not refined that far.
  std::uint32_t representative(std::uint32_t state, std::size_t length) const {
    if (length < levels_.size()) return levels_[length][state];
    return stable_ ? levels_.back()[state] : state;
  }

 private:
  std::vector<std::vector<std::uint32_t>> levels_;  // per length, each state's representative
  bool stable_ = false;                             // the last level holds for every longer word
};

}  // namespace quenlor::lexer
