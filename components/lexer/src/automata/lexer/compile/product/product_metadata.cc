// Finalizer and future bits of product states, and the layouts that say
// which coordinate serves which group.
//
// A group accepts in a product state exactly when the coordinate serving it
// accepts in its tuple state, and may still be accepted later exactly when
// that coordinate has a future: the components advance in lock step, so the
// product's futures per group are the serving component's. In the direct
// single-visible-group form the plan's relations are folded into one bit at
// once, and futures come afterwards from the product's class graph.
#include <deque>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/product.h"

namespace quenlor::lexer {

CoordinateLayout identity_product_coordinate_layout(std::size_t groups) {
  CoordinateLayout layout(groups);
  for (std::size_t g = 0; g < groups; ++g) layout[g].push_back(g);
  return layout;
}

std::pair<std::vector<ProductComponent>, CoordinateLayout> shared_product_coordinate_layout(
    std::vector<ProductComponent> components, std::span<const std::uint64_t> unique_index_by_group) {
  QUENLOR_INVARIANT(components.size() == unique_index_by_group.size(), "one unique index is required per group");
  std::uint64_t coordinates = 0;
  for (std::uint64_t u : unique_index_by_group) coordinates = std::max(coordinates, u + 1);
  std::vector<std::optional<ProductComponent>> slots(coordinates);
  CoordinateLayout layout(coordinates);
  for (std::size_t g = 0; g < unique_index_by_group.size(); ++g) {
    const std::uint64_t u = unique_index_by_group[g];
    layout[u].push_back(g);
    if (!slots[u]) slots[u] = std::move(components[g]);
  }
  std::vector<ProductComponent> out;
  out.reserve(coordinates);
  for (auto& slot : slots) {
    QUENLOR_INVARIANT(slot.has_value(), "every product coordinate has a component");
    out.push_back(std::move(*slot));
  }
  return {std::move(out), std::move(layout)};
}

std::pair<base::BitSet, base::BitSet> product_state_metadata_with_layout(std::span<const ProductComponent> components,
                                                             const CoordinateLayout& layout, std::uint64_t n,
                                                             const ProductTuple& tuple) {
  base::BitSet finalizers(n), futures(n);
  for (const auto& [c, s] : tuple) {
    if (c >= components.size()) continue;
    const auto [accepting, has_future] = product_component_state_flags(components[c], s);
    if (c >= layout.size()) continue;
    for (std::uint64_t g : layout[c]) {
      if (g >= n) continue;
      if (accepting) finalizers.set(g);
      if (has_future) futures.set(g);
    }
  }
  return {std::move(finalizers), std::move(futures)};
}

base::BitSet product_state_single_visible_finalizer_with_layout(std::span<const ProductComponent> components,
                                                          const CoordinateLayout& layout, std::uint64_t n,
                                                          const ProductTuple& tuple,
                                                          const GroupRelation& group_exclusions,
                                                          const GroupRelation& group_intersections) {
  std::vector<bool> accepting(n, false);
  for (const auto& [c, s] : tuple) {
    QUENLOR_INVARIANT(c < components.size() && c < layout.size(), "product coordinate out of range");
    const bool accepts = product_component_state_flags(components[c], s).first;
    for (std::uint64_t g : layout[c]) {
      QUENLOR_INVARIANT(g < n, "product group out of range");
      accepting[g] = accepts;
    }
  }
  base::BitSet out(1);
  if (n == 0 || !accepting[0]) return out;
  auto accepts = [&](std::uint32_t g) { return g < n && accepting[g]; };
  if (auto it = group_exclusions.find(0); it != group_exclusions.end()) {
    for (std::uint32_t g : it->second) {
      if (accepts(g)) return out;
    }
  }
  if (auto it = group_intersections.find(0); it != group_intersections.end()) {
    for (std::uint32_t g : it->second) {
      if (!accepts(g)) return out;
    }
  }
  out.set(0);
  return out;
}

void set_single_group_futures_from_class_graph(DFA& dfa, std::span<const ClassRow> rows) {
  const std::size_t n = dfa.num_states();
  QUENLOR_INVARIANT(rows.size() <= n, "class graph lists more states than its DFA");
  QUENLOR_INVARIANT(rows.size() < UINT32_MAX, "product state epoch overflow");
  // Reverse adjacency with duplicate edges of one source skipped by epochs.
  std::vector<std::uint32_t> epoch(n, 0), counts(n + 1, 0);
  for (std::size_t s = 0; s < rows.size(); ++s) {
    for (const ClassEntry& e : rows[s]) {
      QUENLOR_INVARIANT(e.target < n, "class graph target out of range");
      if (epoch[e.target] == s + 1) continue;
      epoch[e.target] = static_cast<std::uint32_t>(s + 1);
      ++counts[e.target + 1];
    }
  }
  for (std::size_t t = 0; t < n; ++t) counts[t + 1] += counts[t];
  std::vector<std::uint32_t> sources(counts[n]);
  std::vector<std::uint32_t> fill(counts.begin(), counts.end() - 1);
  std::fill(epoch.begin(), epoch.end(), 0);
  for (std::size_t s = 0; s < rows.size(); ++s) {
    for (const ClassEntry& e : rows[s]) {
      if (epoch[e.target] == s + 1) continue;
      epoch[e.target] = static_cast<std::uint32_t>(s + 1);
      sources[fill[e.target]++] = static_cast<std::uint32_t>(s);
    }
  }
  std::vector<bool> live(n, false);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    const base::BitSet& f = dfa.states()[s].finalizers;
    if (f.len() > 0 && f.contains(0)) {
      live[s] = true;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t t = queue.front();
    queue.pop_front();
    for (std::uint32_t i = counts[t]; i < counts[t + 1]; ++i) {
      if (!live[sources[i]]) {
        live[sources[i]] = true;
        queue.push_back(sources[i]);
      }
    }
  }
  for (std::size_t s = 0; s < rows.size(); ++s) {
    base::BitSet futures(1);
    for (const ClassEntry& e : rows[s]) {
      if (live[e.target]) {
        futures.set(0);
        break;
      }
    }
    dfa.set_possible_future_group_ids(static_cast<std::uint32_t>(s), std::move(futures));
  }
}

}  // namespace quenlor::lexer
