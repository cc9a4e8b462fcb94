// Exact language comparison of two DFAs for one group, for tests that check
// a direct construction against the NFA road.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer::testing {

// `group` accepts the same strings in both: a walk over pairs of states on
// every byte, a missing transition being the dead state. Epsilon-free DFAs.
inline bool same_language(const DFA& a, const DFA& b, std::uint32_t group = 0) {
  static constexpr std::uint32_t kDead = 0xFFFFFFFF;
  auto accepting = [group](const DFA& d, std::uint32_t s) {
    return s != kDead && d.states()[s].finalizers.contains(group);
  };
  auto step = [](const DFA& d, std::uint32_t s, std::uint8_t byte) {
    if (s == kDead) return kDead;
    return d.step(s, byte).value_or(kDead);
  };
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{0, 0}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{0, 0}};
  while (!queue.empty()) {
    auto [x, y] = queue.front();
    queue.pop_front();
    if (accepting(a, x) != accepting(b, y)) return false;
    for (int byte = 0; byte < 256; ++byte) {
      std::pair<std::uint32_t, std::uint32_t> next{step(a, x, static_cast<std::uint8_t>(byte)),
                                                   step(b, y, static_cast<std::uint8_t>(byte))};
      if (next.first == kDead && next.second == kDead) continue;
      if (seen.insert(next).second) queue.push_back(next);
    }
  }
  return true;
}

}  // namespace quenlor::lexer::testing
