// Strongly connected components by Tarjan's algorithm, without recursion.
//
// Roots are taken in ascending state order and successors in the order the
// caller lists them; a component is numbered when its root finishes, so every
// component reachable from another has a smaller number. An explicit frame
// stack of (state, next successor position) keeps deep graphs off the call
// stack. Used by epsilon condensation, group reachability and futures,
// which for a single group only need the backward search below.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {

struct Components {
  std::vector<std::uint32_t> of_state;  // component number per state
  std::uint32_t count = 0;
};

// `successors(v)` returns a span of state ids below n.
template <typename Successors>
Components tarjan_components(std::size_t n, Successors&& successors, const char* underflow_message) {
  constexpr std::uint32_t kUnvisited = 0xFFFFFFFF;
  Components result;
  result.of_state.assign(n, kUnvisited);
  std::vector<std::uint32_t> index(n, kUnvisited), low(n, kUnvisited);
  std::vector<bool> on_stack(n, false);
  std::vector<std::uint32_t> stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> frames;
  std::uint32_t next_index = 0;
  auto enter = [&](std::uint32_t v) {
    index[v] = low[v] = next_index++;
    stack.push_back(v);
    on_stack[v] = true;
    frames.emplace_back(v, 0);
  };
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    enter(static_cast<std::uint32_t>(root));
    while (!frames.empty()) {
      const std::uint32_t v = frames.back().first;
      const std::size_t pos = frames.back().second;
      std::span<const std::uint32_t> next = successors(v);
      if (pos < next.size()) {
        frames.back().second = pos + 1;
        const std::uint32_t w = next[pos];
        QUENLOR_INVARIANT(w < n, "automaton edge target out of range");
        if (index[w] == kUnvisited) {
          enter(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        std::uint32_t w;
        do {
          QUENLOR_INVARIANT(!stack.empty(), underflow_message);
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          result.of_state[w] = result.count;
        } while (w != v);
        ++result.count;
      }
      frames.pop_back();
      if (!frames.empty()) {
        const std::uint32_t parent = frames.back().first;
        low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  return result;
}

// Marks every state from which a marked state is reachable: `marked` holds
// the seeds on entry; `predecessors(v)` returns a range of state ids.
template <typename Predecessors>
void mark_states_reaching(std::vector<bool>& marked, Predecessors&& predecessors) {
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < marked.size(); ++s) {
    if (marked[s]) queue.push_back(static_cast<std::uint32_t>(s));
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (std::uint32_t p : predecessors(s)) {
      if (!marked[p]) {
        marked[p] = true;
        queue.push_back(p);
      }
    }
  }
}

}  // namespace quenlor::lexer
