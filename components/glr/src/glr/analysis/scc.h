// Strongly connected components by Tarjan's algorithm on an explicit frame
// stack, so deep grammar graphs stay off the call stack. Roots are taken in
// ascending order and successors in the listed order; a component is
// numbered when its root finishes, so every component reachable from another
// has a smaller number (sinks first).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quenlor::glr::analysis {

struct SccComponents {
  std::vector<std::uint32_t> of_node;  // component number per node
  std::vector<std::uint32_t> size;     // node count per component
};

// `successors(v)` gives the successors of node v, node ids below n, as a
// range that stays valid while the walk runs.
template <typename Successors>
SccComponents strongly_connected_components(std::size_t n, Successors successors) {
  constexpr std::uint32_t kUnseen = static_cast<std::uint32_t>(-1);
  SccComponents out;
  out.of_node.assign(n, kUnseen);
  std::vector<std::uint32_t> index(n, kUnseen), low(n, 0);
  std::vector<char> on_stack(n, 0);
  std::vector<std::uint32_t> scc_stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> frames;
  std::uint32_t counter = 0;
  const auto enter = [&](std::uint32_t v) {
    index[v] = low[v] = counter++;
    scc_stack.push_back(v);
    on_stack[v] = 1;
    frames.emplace_back(v, 0);
  };
  for (std::uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnseen) continue;
    enter(root);
    while (!frames.empty()) {
      auto& [v, next] = frames.back();
      const auto& out_of_v = successors(v);
      if (next < out_of_v.size()) {
        const std::uint32_t w = out_of_v[next++];
        if (index[w] == kUnseen) {
          enter(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const std::uint32_t done = v;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
      if (low[done] != index[done]) continue;
      const auto c = static_cast<std::uint32_t>(out.size.size());
      std::uint32_t members = 0;
      std::uint32_t w;
      do {
        w = scc_stack.back();
        scc_stack.pop_back();
        on_stack[w] = 0;
        out.of_node[w] = c;
        ++members;
      } while (w != done);
      out.size.push_back(members);
    }
  }
  return out;
}

// `successors[v]` lists node ids below successors.size().
inline SccComponents strongly_connected_components(const std::vector<std::vector<std::uint32_t>>& successors) {
  return strongly_connected_components(
      successors.size(), [&successors](std::uint32_t v) -> const std::vector<std::uint32_t>& { return successors[v]; });
}

}  // namespace quenlor::glr::analysis
