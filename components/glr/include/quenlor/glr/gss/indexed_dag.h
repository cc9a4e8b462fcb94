// The flat form of stack graphs: every distinct node (by identity) of one or
// more `LeveledGSS` graphs as one record under a dense u32 id, referring to
// the nodes below it by id. Walks that revisit nodes with per-node results
// (the indexed-DAG mask road) read records by id instead of chasing shared
// pointers.
//
// Ids are post-order: a record is appended once every node it names has its
// id, so every id a record holds is smaller than its own. Lower records
// carry the identity of the node they were made from with a counted handle
// on it: while a record or a copy of its identity lives, the node lives and
// its address names it alone, so a caller may key results by that address
// across calls.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/gss/leveled_gss.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {

// A lower node's identity: its address, with the handle that keeps the
// address from being taken by another node.
struct IndexedLowerIdentity {
  LowerPtr node;
  std::uintptr_t address = 0;
};

// (value, node id) pairs, one per child: for each value in map order, each
// child of its group in group order.
using IndexedChildren = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

template <typename A>
struct IndexedLeveledGssNode {
  struct Branch {
    IndexedChildren children;
    std::optional<A> end_acc;
  };
  struct Interface {
    A acc;
    std::uint32_t lower = 0;
  };
  struct General {
    IndexedChildren children;
    IndexedLowerIdentity identity;
    bool is_end = false;
  };
  struct Segment {
    std::vector<std::uint32_t> values;  // bottom first; the last is the top
    IndexedLowerIdentity identity;
    std::uint32_t below = 0;
  };
  std::variant<Branch, Interface, General, Segment> data;

  bool is_upper() const { return data.index() <= 1; }
  // The identity of a lower record; null for an upper one.
  const IndexedLowerIdentity* lower_identity() const {
    if (const auto* g = std::get_if<General>(&data)) return &g->identity;
    if (const auto* s = std::get_if<Segment>(&data)) return &s->identity;
    return nullptr;
  }
};

template <typename A>
struct IndexedLeveledGss {
  std::vector<IndexedLeveledGssNode<A>> nodes;
  std::uint32_t root = 0;  // the first graph's top; 0 when none was indexed
};

using IndexedIdentityMap = absl::flat_hash_map<std::uintptr_t, std::uint32_t>;

// The containers one call fills, handed back for the next call so that
// their storage is reused.
template <typename A>
struct IndexedDagScratch {
  std::vector<IndexedLeveledGssNode<A>> records;
  std::vector<std::uint32_t> roots;  // one per graph, in slice order
  IndexedIdentityMap lower_ids;
  IndexedIdentityMap upper_ids;
};

namespace detail {

template <typename A>
class IndexedDagBuilder {
 public:
  explicit IndexedDagBuilder(IndexedDagScratch<A>& s) : s_(s) {}

  std::uint32_t index_upper(const UpperPtr<A>& top) {
    push_upper(&top);
    run();
    return s_.upper_ids.at(top.address());
  }

 private:
  struct Item {
    const void* handle;  // const UpperPtr<A>* or const LowerPtr*
    bool upper;
    bool expanded;
  };

  void push_upper(const UpperPtr<A>* h) { work_.push_back({h, true, false}); }
  void push_lower(const LowerPtr* h) { work_.push_back({h, false, false}); }

  template <typename Children, typename Push>
  static void push_children_reversed(const Children& children, Push&& push) {
    const auto entries = children.entries();
    for (std::size_t i = entries.size(); i-- > 0;) {
      const auto group = entries[i].second.entries();
      for (std::size_t j = group.size(); j-- > 0;) push(&group[j].second);
    }
  }

  template <typename Children>
  IndexedChildren child_pairs(const Children& children, const IndexedIdentityMap& ids) const {
    IndexedChildren out;
    for (const auto& [value, group] : children) {
      for (const auto& [depth, child] : group) out.emplace_back(value, ids.at(child.address()));
    }
    return out;
  }

  std::uint32_t append(IndexedLeveledGssNode<A> record) {
    if (s_.records.size() >= std::numeric_limits<std::uint32_t>::max()) {
      fail_internal_invariant("indexed GSS exceeded u32 node IDs");
    }
    const auto id = static_cast<std::uint32_t>(s_.records.size());
    s_.records.push_back(std::move(record));
    return id;
  }

  // Children are pushed in reverse so that they are numbered in order, each
  // subtree before the next sibling, as a nested walk would number them.
  void run() {
    while (!work_.empty()) {
      const Item item = work_.back();
      work_.pop_back();
      if (item.upper) {
        const UpperPtr<A>& h = *static_cast<const UpperPtr<A>*>(item.handle);
        if (s_.upper_ids.contains(h.address())) continue;
        if (!item.expanded) {
          work_.push_back({item.handle, true, true});
          if (h->is_interface()) {
            push_lower(&h->interface().lower);
          } else {
            push_children_reversed(h->branch().children, [&](const UpperPtr<A>* c) { push_upper(c); });
          }
          continue;
        }
        IndexedLeveledGssNode<A> record;
        if (h->is_interface()) {
          const InterfaceNode<A>& i = h->interface();
          record.data = typename IndexedLeveledGssNode<A>::Interface{i.acc, s_.lower_ids.at(i.lower.address())};
        } else {
          const UpperBranchNode<A>& b = h->branch();
          record.data = typename IndexedLeveledGssNode<A>::Branch{child_pairs(b.children, s_.upper_ids), b.end_acc};
        }
        s_.upper_ids.emplace(h.address(), append(std::move(record)));
        continue;
      }
      const LowerPtr& h = *static_cast<const LowerPtr*>(item.handle);
      if (s_.lower_ids.contains(h.address())) continue;
      if (!item.expanded) {
        work_.push_back({item.handle, false, true});
        if (h->is_segment()) {
          push_lower(&h->segment().below);
        } else {
          push_children_reversed(h->general().children, [&](const LowerPtr* c) { push_lower(c); });
        }
        continue;
      }
      IndexedLeveledGssNode<A> record;
      IndexedLowerIdentity identity{h, h.address()};
      if (h->is_segment()) {
        const SegmentNode& seg = h->segment();
        record.data = typename IndexedLeveledGssNode<A>::Segment{seg.values.to_vector(), std::move(identity),
                                                                 s_.lower_ids.at(seg.below.address())};
      } else {
        const GeneralNode& g = h->general();
        record.data = typename IndexedLeveledGssNode<A>::General{child_pairs(g.children, s_.lower_ids),
                                                                 std::move(identity), g.is_end};
      }
      s_.lower_ids.emplace(h.address(), append(std::move(record)));
    }
  }

  IndexedDagScratch<A>& s_;
  std::vector<Item> work_;
};

}  // namespace detail

// Indexes the graphs into one record vector, one root per graph in
// `scratch.roots`. The scratch is emptied first (keeping its capacity), its
// records move into the result; the identity maps stay filled between the
// graphs, so a node shared by several graphs gets one record. Stops with
// "indexed GSS exceeded u32 node IDs" past 2^32 - 1 records.
template <GssAccumulator A>
IndexedLeveledGss<A> indexed_dag_many_reusing(std::span<const LeveledGSS<A>> graphs, IndexedDagScratch<A>& scratch) {
  scratch.records.clear();
  scratch.roots.clear();
  scratch.lower_ids.clear();
  scratch.upper_ids.clear();
  scratch.roots.reserve(graphs.size());
  detail::IndexedDagBuilder<A> builder(scratch);
  for (const LeveledGSS<A>& g : graphs) scratch.roots.push_back(builder.index_upper(g.top()));
  IndexedLeveledGss<A> out;
  out.root = scratch.roots.empty() ? 0 : scratch.roots.front();
  out.nodes = std::move(scratch.records);
  return out;
}

}  // namespace quenlor::glr
