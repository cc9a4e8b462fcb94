// Semantic keys: a u32 per graph that depends only on the values of its
// stacks, not on their accumulators or on how the graph is built.
//
// The interner owns a hash-consed trie of stack sets (the semantic trie):
// node k is a set of stacks given by an end flag (the set holds the empty
// stack) and sorted (value, child key) pairs. Because equal sets are one
// node, two graphs get one key exactly when they hold the same stacks. Key 0
// is the empty set. Identity memos (by node address, holding a reference so
// the address stays taken) make shared sub-graphs cost one evaluation per
// interner lifetime. Three budgets bound the trie and the memos; once one is
// spent the interner is exhausted and answers 0 until `clear`.
//
// The interner is a plain mutable object used by one thread at a time; the
// graphs it reads may be shared.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {

struct SemanticNode {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> children;  // (value, child key), by value
  std::uint32_t depth = 0;
  bool is_end = false;
};

template <GssAccumulator A>
class GssSemanticKeyInterner {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  GssSemanticKeyInterner() : GssSemanticKeyInterner(kUnlimited, kUnlimited, kUnlimited) {}
  static GssSemanticKeyInterner with_budget(std::size_t max_nodes, std::size_t max_memo_entries,
                                            std::size_t max_unions) {
    return GssSemanticKeyInterner(max_nodes, max_memo_entries, max_unions);
  }

  bool is_exhausted() const { return exhausted_; }
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t lower_key_count() const { return lower_memo_.size(); }
  std::size_t upper_key_count() const { return upper_memo_.size(); }
  std::size_t union_entry_count() const { return union_memo_.size(); }
  const SemanticNode& node(std::uint32_t key) const { return nodes_.at(key); }

  void clear() {
    nodes_.clear();
    nodes_.push_back(SemanticNode{});
    node_index_.clear();
    node_index_[hash_node(false, {}, 0)].push_back(0);
    lower_memo_.clear();
    lower_by_key_.clear();
    upper_memo_.clear();
    union_memo_.clear();
    union_stack_.clear();
    union_order_.clear();
    union_seen_.clear();
    exhausted_ = false;
  }

  // The key of a set given by an end flag and (value, key) children.
  std::uint32_t intern_node(bool is_end, std::vector<std::pair<std::uint32_t, std::uint32_t>> children) {
    std::erase_if(children, [](const auto& p) { return p.second == 0; });
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::uint32_t depth = 0;
    for (const auto& [v, c] : children) {
      const std::uint32_t d = nodes_.at(c).depth;
      const std::uint32_t up = d == std::numeric_limits<std::uint32_t>::max() ? d : d + 1;
      depth = std::max(depth, up);
    }
    const std::uint64_t h = hash_node(is_end, children, depth);
    auto& bucket = node_index_[h];
    for (std::uint32_t k : bucket) {
      const SemanticNode& n = nodes_[k];
      if (n.is_end == is_end && n.depth == depth && n.children == children) return k;
    }
    if (nodes_.size() >= max_nodes_) {
      exhausted_ = true;
      return 0;
    }
    if (nodes_.size() > std::numeric_limits<std::uint32_t>::max()) {
      fail_internal_invariant("semantic GSS trie exceeded u32 node IDs");
    }
    const auto key = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(SemanticNode{std::move(children), depth, is_end});
    bucket.push_back(key);
    return key;
  }

  // The key of the union of two sets.
  std::uint32_t union_ids(std::uint32_t a, std::uint32_t b) {
    if (exhausted_) return 0;
    if (a == b || b == 0) return a;
    if (a == 0) return b;
    const auto root = std::minmax(a, b);
    const std::pair<std::uint32_t, std::uint32_t> root_pair(root.first, root.second);
    if (auto it = union_memo_.find(root_pair); it != union_memo_.end()) return it->second;
    union_stack_.clear();
    union_order_.clear();
    union_seen_.clear();
    union_stack_.push_back(root_pair);
    while (!union_stack_.empty()) {
      auto [u, v] = union_stack_.back();
      union_stack_.pop_back();
      if (u == 0 || v == 0 || u == v || union_memo_.contains({u, v}) || !union_seen_.insert({u, v}).second) continue;
      if (union_seen_.size() > max_unions_) return refuse_union();
      union_order_.push_back({u, v});
      const auto& cu = nodes_.at(u).children;
      const auto& cv = nodes_.at(v).children;
      std::size_t i = 0, j = 0;
      while (i < cu.size() && j < cv.size()) {
        if (cu[i].first < cv[j].first) {
          ++i;
        } else if (cv[j].first < cu[i].first) {
          ++j;
        } else {
          const std::uint32_t x = cu[i].second, y = cv[j].second;
          if (x != y && x != 0 && y != 0) {
            auto p = std::minmax(x, y);
            if (!union_memo_.contains({p.first, p.second})) union_stack_.push_back({p.first, p.second});
          }
          ++i, ++j;
        }
      }
    }
    auto greater_depth = [&](const std::pair<std::uint32_t, std::uint32_t>& p) {
      return std::max(nodes_[p.first].depth, nodes_[p.second].depth);
    };
    std::stable_sort(union_order_.begin(), union_order_.end(),
                     [&](const auto& x, const auto& y) { return greater_depth(x) < greater_depth(y); });
    for (const auto& [u, v] : union_order_) {
      if (union_memo_.contains({u, v})) continue;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
      const auto& cu = nodes_[u].children;
      const auto& cv = nodes_[v].children;
      std::size_t i = 0, j = 0;
      while (i < cu.size() || j < cv.size()) {
        if (j == cv.size() || (i < cu.size() && cu[i].first < cv[j].first)) {
          merged.push_back(cu[i++]);
        } else if (i == cu.size() || cv[j].first < cu[i].first) {
          merged.push_back(cv[j++]);
        } else {
          const std::uint32_t x = cu[i].second, y = cv[j].second;
          std::uint32_t child;
          if (x == y || y == 0) {
            child = x;
          } else if (x == 0) {
            child = y;
          } else {
            auto p = std::minmax(x, y);
            auto it = union_memo_.find({p.first, p.second});
            if (it == union_memo_.end()) fail_internal_invariant("semantic trie child union must be processed before its parent");
            child = it->second;
          }
          merged.emplace_back(cu[i].first, child);
          ++i, ++j;
        }
      }
      const bool is_end = nodes_[u].is_end || nodes_[v].is_end;
      const std::uint32_t k = intern_node(is_end, std::move(merged));
      if (exhausted_) return refuse_union();
      if (union_memo_.size() >= max_unions_) return refuse_union();
      union_memo_.emplace(std::pair(u, v), k);
    }
    union_stack_.clear();
    union_order_.clear();
    union_seen_.clear();
    auto it = union_memo_.find(root_pair);
    return it == union_memo_.end() ? 0 : it->second;
  }

  // The stacks of key `k`, every one carrying `acc`: one interface over
  // lower nodes built children first (a child is one level shallower), so
  // a shared sub-set is one node and the depth costs no recursion. A key
  // some interned graph had a lower node for takes that node.
  LeveledGSS<A> gss_from_key(std::uint32_t k, const A& acc) const {
    if (k == 0) return LeveledGSS<A>();
    if (const auto known = lower_by_key_.find(k); known != lower_by_key_.end()) {
      return LeveledGSS<A>(new_interface<A>(known->second, acc));
    }
    std::vector<std::uint32_t> order;
    absl::flat_hash_map<std::uint32_t, LowerPtr> built;
    absl::flat_hash_set<std::uint32_t> seen;
    std::vector<std::uint32_t> todo{k};
    seen.insert(k);
    while (!todo.empty()) {
      const std::uint32_t u = todo.back();
      todo.pop_back();
      if (const auto known = lower_by_key_.find(u); known != lower_by_key_.end()) {
        built.emplace(u, known->second);
        continue;
      }
      order.push_back(u);
      for (const auto& [value, child] : nodes_.at(u).children) {
        if (child != 0 && seen.insert(child).second) todo.push_back(child);
      }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return nodes_[a].depth < nodes_[b].depth; });
    for (const std::uint32_t u : order) {
      const SemanticNode& node = nodes_[u];
      LowerChildren children;
      for (const auto& [value, child] : node.children) {
        const auto below = built.find(child);
        if (below == built.end()) fail_internal_invariant("semantic trie child must be built before its parent");
        LowerGroup group;
        group.insert(below->second->depth, below->second);
        children.insert(value, std::move(group));
      }
      built.insert_or_assign(u, children.empty() ? new_end_lower() : new_lower(std::move(children), node.is_end));
    }
    return LeveledGSS<A>(new_interface<A>(built.at(k), acc));
  }

  // The key of a graph's stack set; 0 when exhausted (test is_exhausted()).
  std::uint32_t key(const LeveledGSS<A>& graph) {
    if (exhausted_) return 0;
    const UpperPtr<A>& top = graph.top();
    if (auto it = upper_memo_.find(top.address()); it != upper_memo_.end()) return it->second.second;
    if (graph.max_depth() <= 64) {
      if (auto single = graph.try_single_stack_bounded(64)) {
        std::uint32_t k = intern_node(true, {});
        for (std::uint32_t v : single->first) k = intern_node(false, {{v, k}});
        if (exhausted_) return 0;
        if (memo_size() >= max_memo_entries_) return refuse();
        upper_memo_.insert_or_assign(top.address(), std::pair(top, k));
        return k;
      }
    }
    return key_iterative(top);
  }

 private:
  GssSemanticKeyInterner(std::size_t max_nodes, std::size_t max_memo_entries, std::size_t max_unions)
      : max_nodes_(max_nodes < 1 ? 1 : max_nodes), max_memo_entries_(max_memo_entries), max_unions_(max_unions) {
    clear();
  }

  static std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 31);
  }
  static std::uint64_t hash_node(bool is_end, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& children,
                                 std::uint32_t depth) {
    std::uint64_t h = mix(0x6a09e667f3bcc908ULL, is_end ? 1 : 0);
    h = mix(h, children.size());
    for (const auto& [v, c] : children) h = mix(mix(h, v), c);
    return mix(h, depth);
  }

  std::size_t memo_size() const {
    const std::size_t a = lower_memo_.size(), b = upper_memo_.size();
    return a > kUnlimited - b ? kUnlimited : a + b;
  }
  std::uint32_t refuse() {
    exhausted_ = true;
    return 0;
  }
  std::uint32_t refuse_union() {
    exhausted_ = true;
    union_stack_.clear();
    union_order_.clear();
    union_seen_.clear();
    return 0;
  }

  // Children of a graph node (an upper branch's or a lower general node's),
  // each value's group keyed by the union of its children's memo keys.
  template <typename Children, typename Memo>
  std::vector<std::pair<std::uint32_t, std::uint32_t>> value_pairs(const Children& children, const Memo& memo,
                                                                   const char* child_after_parent) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const auto& [value, group] : children) {
      std::uint32_t k = 0;
      for (const auto& [depth, child] : group) {
        auto it = memo.find(child.address());
        if (it == memo.end()) fail_internal_invariant(child_after_parent);
        k = union_ids(k, it->second.second);
        if (exhausted_) return {};
      }
      pairs.emplace_back(value, k);
    }
    return pairs;
  }

  // Collects the nodes without a key, orders them children first (by depth,
  // lower before upper) and keys them from the memos; no recursion.
  std::uint32_t key_iterative(const UpperPtr<A>& top) {
    struct Pending {
      UpperPtr<A> upper;
      LowerPtr lower;
      std::pair<std::uint32_t, std::uint8_t> sort_key() const {
        return upper ? std::pair(upper_depth(*upper), std::uint8_t{1}) : std::pair(lower->depth, std::uint8_t{0});
      }
    };
    std::vector<Pending> work{Pending{top, nullptr}};
    absl::flat_hash_set<std::uintptr_t> seen_upper, seen_lower;
    std::vector<Pending> order;
    auto over_budget = [&] {
      const std::size_t total = memo_size();
      const std::size_t seen = seen_upper.size() + seen_lower.size();
      return (total > kUnlimited - seen ? kUnlimited : total + seen) > max_memo_entries_;
    };
    while (!work.empty()) {
      Pending p = std::move(work.back());
      work.pop_back();
      if (p.upper) {
        if (upper_memo_.contains(p.upper.address()) || !seen_upper.insert(p.upper.address()).second) continue;
        if (over_budget()) return refuse();
        for_each_below(
            *p.upper, [&](const UpperPtr<A>& child) { work.push_back(Pending{child, nullptr}); },
            [&](const LowerPtr& lower) { work.push_back(Pending{nullptr, lower}); });
      } else {
        if (lower_memo_.contains(p.lower.address()) || !seen_lower.insert(p.lower.address()).second) continue;
        if (over_budget()) return refuse();
        for_each_below(*p.lower, [&](const LowerPtr& child) { work.push_back(Pending{nullptr, child}); });
      }
      order.push_back(std::move(p));
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Pending& a, const Pending& b) { return a.sort_key() < b.sort_key(); });
    for (const Pending& p : order) {
      if (exhausted_) return 0;
      std::uint32_t k = 0;
      if (p.upper) {
        if (upper_memo_.contains(p.upper.address())) continue;
        if (p.upper->is_interface()) {
          auto it = lower_memo_.find(p.upper->interface().lower.address());
          if (it == lower_memo_.end()) fail_internal_invariant("semantic trie Interface lower node must precede parent");
          k = it->second.second;
        } else {
          auto pairs = value_pairs(p.upper->branch().children, upper_memo_, "semantic trie Branch child must precede parent");
          if (exhausted_) return 0;
          k = intern_node(p.upper->branch().end_acc.has_value(), std::move(pairs));
        }
        if (exhausted_) return 0;
        if (memo_size() >= max_memo_entries_) return refuse();
        upper_memo_.emplace(p.upper.address(), std::pair(p.upper, k));
      } else {
        if (lower_memo_.contains(p.lower.address())) continue;
        if (p.lower->is_segment()) {
          auto it = lower_memo_.find(p.lower->segment().below.address());
          if (it == lower_memo_.end()) fail_internal_invariant("semantic trie Segment child must precede parent");
          k = it->second.second;
          for (std::uint32_t v : p.lower->segment().values.to_vector()) {
            k = intern_node(false, {{v, k}});
            if (exhausted_) return 0;
          }
        } else {
          auto pairs = value_pairs(p.lower->general().children, lower_memo_, "semantic trie General child must precede parent");
          if (exhausted_) return 0;
          k = intern_node(p.lower->general().is_end, std::move(pairs));
        }
        if (exhausted_) return 0;
        if (memo_size() >= max_memo_entries_) return refuse();
        lower_memo_.emplace(p.lower.address(), std::pair(p.lower, k));
        lower_by_key_.try_emplace(k, p.lower);
      }
    }
    auto it = upper_memo_.find(top.address());
    return it == upper_memo_.end() ? 0 : it->second.second;
  }

  std::vector<SemanticNode> nodes_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 2>> node_index_;
  absl::flat_hash_map<std::uintptr_t, std::pair<LowerPtr, std::uint32_t>> lower_memo_;
  // The first lower node seen for a key: a rebuild takes it as it is.
  absl::flat_hash_map<std::uint32_t, LowerPtr> lower_by_key_;
  absl::flat_hash_map<std::uintptr_t, std::pair<UpperPtr<A>, std::uint32_t>> upper_memo_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> union_memo_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> union_stack_, union_order_;
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>> union_seen_;
  std::size_t max_nodes_, max_memo_entries_, max_unions_;
  bool exhausted_ = false;
};

extern template class GssSemanticKeyInterner<DisallowAlternatives>;
extern template class GssSemanticKeyInterner<UnitAcc>;

}  // namespace quenlor::glr
