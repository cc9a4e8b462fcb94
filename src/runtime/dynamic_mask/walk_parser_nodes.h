// Walk parser nodes: the parser positions both vocabulary walks hold, as
// small ids into one node store.
//
// A walk never touches parser stacks directly. It holds node ids, each
// wrapping one shared, immutable stack set, and asks the store for a node's
// admitted terminals and for the child node after a terminal. A child is
// computed once per (node, terminal) and kept on the node, with a one-entry
// memo of the last lookup, so a walk pays for each parser step once. Ids
// follow creation order; roots share a node only when they hold the same
// stack graph (the constraint's `same_stack`), which keeps ids
// reproducible.
//
// What else a walk remembers per node (boundary answers, restart states,
// an admission shortcut) is its `Extra`, kept beside the shared fields; how
// a child stack becomes a node (always a new one, or an earlier node of the
// same content) is the caller's, so that the store never decides an id by
// itself. One store per walk, on the caller's thread; nodes are only added,
// so a reference to a node lasts until the next node is made.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::dynamic_mask {

// No node: a terminal no stack takes, or an unset memo.
inline constexpr std::uint32_t kNoParserNode = 0xFFFFFFFF;

template <typename Stack, typename Extra>
struct WalkParserNode {
  Stack stacks;
  // Computed on first use.
  std::optional<base::BitSet> admitted;
  // (terminal, child) in lookup order; child kNoParserNode: rejected.
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 16> children;
  std::uint32_t memo_terminal = kNoParserNode;
  std::uint32_t memo_child = kNoParserNode;
  Extra extra;
};

// `C` is the walk's constraint: `C::Stack`, `same_stack`, `parser_child`.
template <typename C, typename Extra>
class WalkParserNodes {
 public:
  using Stack = typename C::Stack;
  using Node = WalkParserNode<Stack, Extra>;

  // One node per distinct root stack graph, `root_nodes()` in root order:
  // a root whose graph an earlier node holds takes that node, any other
  // becomes `push(root)`, which must append exactly one node.
  template <typename Roots, typename Push>
  void join_roots(const C& constraint, const Roots& roots, Push&& push) {
    for (const auto& root : roots) {
      std::uint32_t id = kNoParserNode;
      for (std::uint32_t k = 0; k < nodes_.size(); ++k) {
        if (constraint.same_stack(nodes_[k].stacks, root.stacks)) {
          id = k;
          break;
        }
      }
      root_nodes_.push_back(id != kNoParserNode ? id : push(root));
    }
  }

  // Appends a node for `stacks` and returns its id; never deduplicates.
  std::uint32_t push(Stack stacks, Extra extra = {}) {
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{std::move(stacks), std::nullopt, {}, kNoParserNode, kNoParserNode, std::move(extra)});
    return id;
  }

  Node& node(std::uint32_t id) {
    QUENLOR_INVARIANT(id < nodes_.size(), "parser node " + std::to_string(id) + " outside the parser cache");
    return nodes_[id];
  }
  const Node& node(std::uint32_t id) const {
    QUENLOR_INVARIANT(id < nodes_.size(), "parser node " + std::to_string(id) + " outside the parser cache");
    return nodes_[id];
  }
  // Unchecked: `id` must be below `size()`.
  Node& operator[](std::uint32_t id) noexcept { return nodes_[id]; }
  const Node& operator[](std::uint32_t id) const noexcept { return nodes_[id]; }
  std::size_t size() const noexcept { return nodes_.size(); }
  std::span<const std::uint32_t> root_nodes() const noexcept { return root_nodes_; }
  std::uint32_t root_node(std::size_t root) const { return root_nodes_.at(root); }

  // The node's admitted terminals; `compute(node)` makes them on first use
  // and must not add nodes.
  template <typename Compute>
  const base::BitSet& admitted(std::uint32_t id, Compute&& compute) {
    Node& n = node(id);
    if (!n.admitted) n.admitted = compute(n);
    return *n.admitted;
  }

  // The child after `terminal` (kNoParserNode: no stack takes it), looked up
  // once per (node, terminal). On a first lookup `rejects(node)` may refuse
  // the terminal without a parser step; otherwise `make_child(stacks)` turns
  // the parser's answer (none: refused) into a node id, adding nodes as it
  // likes. The ignore terminal is the caller's: it is never recorded here.
  template <typename Rejects, typename MakeChild>
  std::uint32_t child(const C& constraint, std::uint32_t id, std::uint32_t terminal, Rejects&& rejects,
                      MakeChild&& make_child) {
    Node& n = node(id);
    if (n.memo_terminal == terminal) return n.memo_child;
    for (const auto& [t, child] : n.children) {
      if (t == terminal) {
        n.memo_terminal = terminal;
        n.memo_child = child;
        return child;
      }
    }
    const std::uint32_t child = rejects(static_cast<const Node&>(n))
                                    ? kNoParserNode
                                    : make_child(constraint.parser_child(n.stacks, terminal));
    Node& m = nodes_[id];  // making the child may have moved the nodes
    m.children.emplace_back(terminal, child);
    m.memo_terminal = terminal;
    m.memo_child = child;
    return child;
  }

 private:
  std::vector<Node> nodes_;
  absl::InlinedVector<std::uint32_t, 4> root_nodes_;
};

}  // namespace quenlor::runtime::dynamic_mask
