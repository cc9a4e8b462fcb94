// Building graphs from plain stacks, listing them back, union, debug form.
//
// from_stacks puts the stacks in a trie (top value first) held in one arena,
// so neither building nor freeing it recurses. Each trie entry gets an id by
// hash-consing (end flag, (value, child id) pairs); equal sub-tries get one
// id and so one shared lower node. A trie level whose stacks all carry one
// accumulator becomes one Interface over the lower node of its id; levels
// with mixed accumulators become branches. Lower nodes are materialised only
// for the ids that the result needs, and a chain of single-child entries is
// materialised as one segment run instead of one growing run per value.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/gss/leveled_gss.h"
#include "quenlor/glr/gss/upper_merge_into.h"

namespace quenlor::glr {
namespace detail {

template <GssAccumulator A>
struct AccHash {
  std::size_t operator()(const A& a) const { return a.hash(); }
};

template <GssAccumulator A>
class StackTrie {
 public:
  struct Entry {
    std::optional<A> end_acc;
    absl::btree_map<std::uint32_t, std::uint32_t> children;  // value -> entry index
  };

  explicit StackTrie(std::span<const typename LeveledGSS<A>::Stack> stacks) {
    entries_.emplace_back();  // the root: its children are the top values
    absl::flat_hash_map<std::vector<std::uint32_t>, std::size_t> seen;
    std::vector<std::pair<std::vector<std::uint32_t>, A>> unique;
    for (const auto& [values, acc] : stacks) {
      auto [it, inserted] = seen.try_emplace(values, unique.size());
      if (inserted) {
        unique.emplace_back(values, acc);
      } else {
        A& held = unique[it->second].second;
        held = held.merge(acc);
      }
    }
    for (auto& [values, acc] : unique) {
      std::uint32_t at = 0;
      for (std::size_t i = values.size(); i-- > 0;) {
        auto found = entries_[at].children.find(values[i]);
        if (found == entries_[at].children.end()) {
          const auto next = static_cast<std::uint32_t>(entries_.size());
          entries_[at].children.emplace(values[i], next);
          entries_.emplace_back();
          at = next;
        } else {
          at = found->second;
        }
      }
      entries_[at].end_acc = std::move(acc);
    }
  }

  UpperPtr<A> build() {
    const std::size_t n = entries_.size();
    // Uniformity of the accumulators below each entry, bottom-up: children
    // always have larger indices than their parents.
    below_.assign(n, Uniformity{});
    whole_.assign(n, Uniformity{});
    ids_.assign(n, 0);
    for (std::size_t i = n; i-- > 0;) {
      Uniformity u;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> key_children;
      for (const auto& [value, child] : entries_[i].children) {
        u = combine(u, whole_[child]);
        key_children.emplace_back(value, ids_[child]);
      }
      below_[i] = u;
      whole_[i] = entries_[i].end_acc ? combine(u, Uniformity{Uniformity::kOne, &*entries_[i].end_acc}) : u;
      ids_[i] = intern(entries_[i].end_acc.has_value(), std::move(key_children));
    }
    const Entry& root = entries_[0];
    if (whole_[0].state == Uniformity::kNone) return empty_upper<A>();
    if (whole_[0].state == Uniformity::kOne) {
      roots_.push_back(ids_[0]);
      materialize();
      return new_interface<A>(lowers_[ids_[0]], *whole_[0].acc);
    }
    // Mixed accumulators: branches down to the uniform sub-tries. First the
    // lower nodes those need, then the branches bottom-up.
    std::vector<std::uint32_t> no_end_id(n, 0);
    std::vector<bool> is_mixed(n, false);
    mark_mixed(is_mixed);
    for (std::size_t i = n; i-- > 0;) {
      if (!is_mixed[i]) continue;
      for (const auto& [value, child] : entries_[i].children) {
        if (entries_[child].children.empty() || below_[child].state != Uniformity::kOne) continue;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> key_children;
        for (const auto& [v, c] : entries_[child].children) key_children.emplace_back(v, ids_[c]);
        no_end_id[child] = intern(false, std::move(key_children));
        roots_.push_back(no_end_id[child]);
      }
    }
    materialize();
    std::vector<UpperPtr<A>> upper(n);
    for (std::size_t i = n; i-- > 0;) {
      if (!is_mixed[i]) continue;
      UpperChildren<A> children;
      for (const auto& [value, child] : entries_[i].children) {
        const Entry& e = entries_[child];
        if (e.end_acc) insert_upper_child(children, value, new_interface<A>(new_end_lower(), *e.end_acc));
        if (e.children.empty()) continue;
        if (below_[child].state == Uniformity::kOne) {
          insert_upper_child(children, value, new_interface<A>(lowers_[no_end_id[child]], *below_[child].acc));
        } else {
          insert_upper_child(children, value, std::move(upper[child]));
        }
      }
      upper[i] = new_branch<A>(std::move(children), i == 0 ? root.end_acc : std::nullopt);
    }
    return std::move(upper[0]);
  }

 private:
  struct Uniformity {
    enum State : std::uint8_t { kNone, kOne, kMixed } state = kNone;
    const A* acc = nullptr;
  };
  struct Node {
    bool is_end;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> children;  // value -> id
  };
  struct NodeHash {
    std::size_t operator()(const Node& n) const {
      std::size_t h = n.is_end ? 0x9e37u : 0x7f4au;
      for (const auto& [v, c] : n.children) h = (h * 0x100000001b3ULL) ^ (std::size_t{v} << 32 | c);
      return h;
    }
  };
  struct NodeEq {
    bool operator()(const Node& a, const Node& b) const { return a.is_end == b.is_end && a.children == b.children; }
  };

  static Uniformity combine(Uniformity a, Uniformity b) {
    if (a.state == Uniformity::kNone) return b;
    if (b.state == Uniformity::kNone) return a;
    if (a.state == Uniformity::kMixed || b.state == Uniformity::kMixed) return {Uniformity::kMixed, nullptr};
    return *a.acc == *b.acc ? a : Uniformity{Uniformity::kMixed, nullptr};
  }

  std::uint32_t intern(bool is_end, std::vector<std::pair<std::uint32_t, std::uint32_t>> children) {
    Node node{is_end, std::move(children)};
    auto [it, inserted] = index_.try_emplace(node, static_cast<std::uint32_t>(nodes_.size()));
    if (inserted) nodes_.push_back(std::move(node));
    return it->second;
  }

  // Entries whose own level is built as a branch: the root when mixed, and
  // every mixed entry below a mixed one (as the children they hold).
  void mark_mixed(std::vector<bool>& is_mixed) const {
    is_mixed[0] = true;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!is_mixed[i]) continue;
      for (const auto& [value, child] : entries_[i].children) {
        if (!entries_[child].children.empty() && below_[child].state == Uniformity::kMixed) is_mixed[child] = true;
      }
    }
  }

  bool is_chain(const Node& node) const { return !node.is_end && node.children.size() == 1; }

  // Builds the lower node of every needed id, children first.
  void materialize() {
    std::vector<bool> needed(nodes_.size(), false);
    for (std::uint32_t r : roots_) needed[r] = true;
    for (std::size_t id = nodes_.size(); id-- > 0;) {
      if (!needed[id] || (lowers_.size() > id && lowers_[id])) continue;
      std::uint32_t at = static_cast<std::uint32_t>(id);
      while (is_chain(nodes_[at])) at = nodes_[at].children[0].second;
      if (at != id) {
        needed[at] = true;
      } else {
        for (const auto& [v, c] : nodes_[id].children) needed[c] = true;
      }
    }
    lowers_.resize(nodes_.size());
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
      if (!needed[id] || lowers_[id]) continue;
      const Node& node = nodes_[id];
      if (is_chain(node)) {
        std::vector<std::uint32_t> run;  // top first while walking down
        std::uint32_t at = static_cast<std::uint32_t>(id);
        while (is_chain(nodes_[at])) {
          run.push_back(nodes_[at].children[0].first);
          at = nodes_[at].children[0].second;
        }
        std::reverse(run.begin(), run.end());
        lowers_[id] = new_segment(DynStackVec::from_vec(std::move(run)), lowers_[at]);
        continue;
      }
      LowerChildren children;
      for (const auto& [v, c] : node.children) {
        LowerGroup group;
        group.insert(lowers_[c]->depth, lowers_[c]);
        children.insert(v, std::move(group));
      }
      lowers_[id] = new_lower_precanonicalized(std::move(children), node.is_end);
    }
  }

  std::vector<Entry> entries_;
  std::vector<Uniformity> below_, whole_;
  std::vector<std::uint32_t> ids_;
  std::vector<Node> nodes_;
  absl::flat_hash_map<Node, std::uint32_t, NodeHash, NodeEq> index_;
  std::vector<std::uint32_t> roots_;
  std::vector<LowerPtr> lowers_;
};

}  // namespace detail

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::from_stacks(std::span<const Stack> stacks) {
  detail::StackTrie<A> trie(stacks);
  return LeveledGSS(trie.build());
}

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::from_single_stack(std::vector<std::uint32_t> values, A acc) {
  LowerPtr end = new_end_lower();
  if (values.empty()) return LeveledGSS(new_interface<A>(std::move(end), std::move(acc)));
  return LeveledGSS(new_interface<A>(new_segment(DynStackVec::from_vec(std::move(values)), std::move(end)),
                                     std::move(acc)));
}

template <GssAccumulator A>
template <typename Slices>
std::optional<LeveledGSS<A>> LeveledGSS<A>::from_small_stack_slices_shared_prefix(const Slices& slices, A acc) {
  const std::size_t count = std::size(slices);
  if (count == 0 || count > 16) return std::nullopt;
  auto slice_at = [&](std::size_t i) { return std::span<const std::uint32_t>(*(std::begin(slices) + i)); };
  std::span<const std::uint32_t> first = slice_at(0);
  std::size_t shared = first.size();
  for (std::size_t i = 1; i < count && shared > 0; ++i) {
    std::span<const std::uint32_t> s = slice_at(i);
    std::size_t k = 0;
    while (k < shared && k < s.size() && s[k] == first[k]) ++k;
    shared = k;
  }
  // The shared bottom run once; each stack's own part over it. Lower nodes
  // are unique by content, so stacks that continue alike land on one node.
  LowerPtr base = new_end_lower();
  if (shared > 0) base = new_segment(DynStackVec::from_vec(first.first(shared)), std::move(base));
  LowerPtr lower;
  for (std::size_t i = 0; i < count; ++i) {
    std::span<const std::uint32_t> rest = slice_at(i).subspan(shared);
    LowerPtr node = rest.empty() ? base : new_segment(DynStackVec::from_vec(rest), base);
    lower = lower ? merge_lower(lower, node) : std::move(node);
  }
  return LeveledGSS(new_interface<A>(std::move(lower), std::move(acc)));
}

template <GssAccumulator A>
std::optional<std::vector<typename LeveledGSS<A>::Stack>> LeveledGSS<A>::to_stacks(std::size_t limit) const {
  std::vector<Stack> out;
  const bool complete = for_each_stack_top_first_bounded(limit, [&](std::span<const std::uint32_t> path, const A& acc) {
    out.emplace_back(std::vector<std::uint32_t>(path.rbegin(), path.rend()), acc);
  });
  if (!complete) return std::nullopt;
  return out;
}

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::merge(const LeveledGSS& other) const {
  if (is_empty()) return other;
  if (other.is_empty()) return *this;
  return LeveledGSS(merge_upper(top_, other.top_));
}

template <GssAccumulator A>
void LeveledGSS<A>::merge_in(const LeveledGSS& other, UpperUnionMemo<A>* across) {
  if (other.is_empty()) return;
  if (is_empty()) {
    top_ = other.top_;
    return;
  }
  merge_upper_into(top_, other.top_, across);
}

template <GssAccumulator A>
std::string LeveledGSS<A>::debug_string() const {
  std::string out = "LeveledGSS { top_values: [";
  bool first = true;
  for (std::uint32_t v : children_keys(*top_)) {
    if (!first) out += ", ";
    out += std::to_string(v);
    first = false;
  }
  out += "], max_depth: " + std::to_string(max_depth()) + ", .. }";
  return out;
}

}  // namespace quenlor::glr
