// Contribution lists shared by the parser-DWA determinizations: what one
// label step brings to each target state, and subset keys by weight
// identity (identities only find equal subsets; they never decide order).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/weight/weight.h"

namespace quenlor::parser_dwa::detail {

using weight::Weight;
using Contribution = std::pair<std::uint32_t, Weight>;
using Contributions = absl::InlinedVector<Contribution, 4>;
using SubsetKey = std::vector<std::pair<std::uint32_t, std::uintptr_t>>;

// Drops an empty weight; unites with an entry of the same target.
inline void add_target_contribution(Contributions& list, std::uint32_t target, const Weight& w) {
  if (w.is_empty()) return;
  for (auto& [t, v] : list) {
    if (t == target) {
      v = v.union_with(w);
      return;
    }
  }
  list.emplace_back(target, w);
}

// Sorted by target, equal targets united. The sort is stable so that the
// union order, and with it the result's identity, follows the input.
// `unite(a, b)` gives the union of two weights, `a.union_with(b)` unless
// the caller memoises it.
template <class List, class Unite>
void sort_and_merge_targets(List& list, Unite&& unite) {
  if (list.size() < 2) return;
  if (list.size() <= 8) {
    // Insertion sort: as stable, without the temporary buffer.
    for (std::size_t i = 1; i < list.size(); ++i) {
      for (std::size_t j = i; j > 0 && list[j].first < list[j - 1].first; --j) std::swap(list[j], list[j - 1]);
    }
  } else {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::size_t out = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].first == list[out].first) {
      list[out].second = unite(list[out].second, list[i].second);
    } else if (++out != i) {
      list[out] = std::move(list[i]);
    }
  }
  list.resize(out + 1);
}

template <class List>
void sort_and_merge_targets(List& list) {
  sort_and_merge_targets(list, [](const Weight& a, const Weight& b) { return a.union_with(b); });
}

template <class List>
SubsetKey subset_key(const List& list) {
  SubsetKey key;
  key.reserve(list.size());
  for (const auto& [t, w] : list) key.emplace_back(t, w.ptr_key());
  return key;
}

}  // namespace quenlor::parser_dwa::detail
