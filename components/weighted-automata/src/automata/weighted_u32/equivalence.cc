// Breadth-first product walk with per-side path weights. Nodes keep their
// parent and label instead of a word each, so memory stays linear in the
// visited product states; the word is rebuilt only for the answer.
#include "quenlor/weighted_automata/equivalence.h"

#include <algorithm>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "automata/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"

namespace quenlor::weighted_automata {
namespace {

constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

// A side's state is absent (kAbsent) once its path broke; kAbsent also never
// names a state, since state ids are positions below 2^32 - 1 here.
struct ProductState {
  std::uint32_t left;
  std::uint32_t right;
  Weight left_weight;
  Weight right_weight;
  friend bool operator==(const ProductState&, const ProductState&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ProductState& p) {
    return H::combine(std::move(h), p.left, p.right, p.left_weight.structural_hash_cached(),
                      p.right_weight.structural_hash_cached());
  }
};

struct Node {
  ProductState state;
  std::size_t parent;
  std::int32_t label;
};

const DWAState* state_of(const DWA& a, std::uint32_t s) { return s < a.states.size() ? &a.states[s] : nullptr; }

Weight final_part(const DWA& a, std::uint32_t s, const Weight& path) {
  const DWAState* st = state_of(a, s);
  if (st == nullptr || !st->final_weight) return Weight::empty();
  return path.intersection(*st->final_weight);
}

// The side's step on `label`: (new state, new weight), absent and empty when
// the transition is missing or its weight shares nothing with the path.
std::pair<std::uint32_t, Weight> step(const DWA& a, std::uint32_t s, const Weight& path, std::int32_t label) {
  const DWAState* st = state_of(a, s);
  if (st == nullptr) return {kAbsent, Weight::empty()};
  const DwaRowMap& row = st->transitions.view();
  auto it = row.find(label);
  if (it == row.end()) return {kAbsent, Weight::empty()};
  Weight w = path.intersection(it->second.weight);
  if (w.is_empty()) return {kAbsent, std::move(w)};
  return {it->second.target, std::move(w)};
}

Word word_of(const std::vector<Node>& nodes, std::size_t at) {
  Word word;
  for (; nodes[at].parent != kNoParent; at = nodes[at].parent) word.push_back(nodes[at].label);
  std::reverse(word.begin(), word.end());
  return word;
}

}  // namespace

Expected<std::optional<Word>, Error> find_difference(const DWA& left, const DWA& right) {
  if (!left.is_acyclic() || !right.is_acyclic()) {
    return Unexpected(Error::compilation("exact weighted DWA equivalence currently supports only acyclic inputs"));
  }
  const std::uint64_t limit = EquivalenceSettings::read().max_product_states;
  std::vector<Node> nodes;
  absl::flat_hash_set<ProductState> visited;
  auto admit = [&](ProductState p, std::size_t parent, std::int32_t label) {
    if (visited.contains(p)) return;
    if (visited.size() >= limit) {
      fail_compilation_resource_limit("DWA equivalence visited more than " + std::to_string(limit) +
                                      " product states (QUENLOR_DWA_EQUIVALENCE_MAX_PRODUCT_STATES)",
                                      {"QUENLOR_DWA_EQUIVALENCE_MAX_PRODUCT_STATES"});
    }
    visited.insert(p);
    nodes.push_back({std::move(p), parent, label});
  };
  admit({left.start_state, right.start_state, Weight::all(), Weight::all()}, kNoParent, 0);
  std::vector<std::int32_t> labels;
  for (std::size_t head = 0; head < nodes.size(); ++head) {
    const ProductState p = nodes[head].state;
    if (final_part(left, p.left, p.left_weight) != final_part(right, p.right, p.right_weight)) {
      return std::optional<Word>(word_of(nodes, head));
    }
    labels.clear();
    for (const auto* side : {state_of(left, p.left), state_of(right, p.right)}) {
      if (side == nullptr) continue;
      for (const auto& [label, arc] : side->transitions.view()) labels.push_back(label);
    }
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    for (std::int32_t label : labels) {
      auto [l, lw] = step(left, p.left, p.left_weight, label);
      auto [r, rw] = step(right, p.right, p.right_weight, label);
      if (lw.is_empty() && rw.is_empty()) continue;
      admit({l, r, std::move(lw), std::move(rw)}, head, label);
    }
  }
  return std::optional<Word>();
}

}  // namespace quenlor::weighted_automata
