// Terminal supports of a direct-regular automaton as hash-consed word trees.
//
// States are finished after their epsilon targets (a counter per state of
// its unfinished targets, a queue of the finished), so a state's set is the
// union of its own transition keys and its targets' finished sets. Unions
// are memoised per level by the (smaller, larger) node pair, so the build
// costs the distinct pairs it meets, not the terminal count per state.
#include "runtime/artifact/direct_regular_support.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <utility>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::artifact {
namespace {

using Node = DirectRegularSupportNode;
using Small = DirectRegularSmallSupport;

constexpr std::uint16_t kMaxCount = std::numeric_limits<std::uint16_t>::max();

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

Small leaf_listing(std::uint64_t word) {
  Small out;
  if (std::popcount(word) > 4) return out;
  out.len = 0;
  for (std::uint64_t w = word; w != 0; w &= w - 1) {
    out.terminals[out.len++] = static_cast<std::uint16_t>(std::countr_zero(w));
  }
  return out;
}

// The left child's listing, then the right child's shifted by the terminals
// the left half covers.
Small branch_listing(const Small& left, const Small& right, std::uint32_t level) {
  Small out;
  if (left.len == Small::kUnlisted || right.len == Small::kUnlisted) return out;
  const std::uint64_t half = std::uint64_t{64} << (level - 1);
  if (half >= 65536 || left.len + right.len > 4) return out;
  for (std::uint8_t i = 0; i < right.len; ++i) {
    if (right.terminals[i] + half > 65535) return out;
  }
  out.len = 0;
  for (std::uint8_t i = 0; i < left.len; ++i) out.terminals[out.len++] = left.terminals[i];
  for (std::uint8_t i = 0; i < right.len; ++i) {
    out.terminals[out.len++] = static_cast<std::uint16_t>(right.terminals[i] + half);
  }
  return out;
}

std::uint8_t levels_for(std::size_t words) {
  std::uint8_t levels = 0;
  while ((std::size_t{1} << levels) < words) ++levels;
  return levels;
}

}  // namespace

// ---- Builder.

DirectRegularTerminalSupportBuilder::DirectRegularTerminalSupportBuilder(std::uint8_t levels)
    : branches_(std::size_t{levels} + 1), unions_(std::size_t{levels} + 1) {
  out_.levels = levels;
  out_.zero.push_back(intern_leaf(0));
  for (std::uint32_t level = 1; level <= levels; ++level) {
    const std::uint32_t below = out_.zero[level - 1];
    out_.zero.push_back(intern_branch(level, below, below));
  }
}

std::uint32_t DirectRegularTerminalSupportBuilder::append(Node node, std::uint16_t count, Small small) {
  QUENLOR_INVARIANT(out_.nodes.size() < std::numeric_limits<std::uint32_t>::max(),
                    "direct-regular terminal support: node ids exhausted");
  const auto id = static_cast<std::uint32_t>(out_.nodes.size());
  out_.nodes.push_back(node);
  out_.node_counts.push_back(count);
  out_.node_small_support.push_back(small);
  return id;
}

std::uint32_t DirectRegularTerminalSupportBuilder::intern_leaf(std::uint64_t word) {
  if (const auto it = leaves_.find(word); it != leaves_.end()) return it->second;
  const std::uint32_t id =
      append(Node{Node::Kind::Leaf, word, 0, 0}, static_cast<std::uint16_t>(std::popcount(word)), leaf_listing(word));
  leaves_.emplace(word, id);
  return id;
}

std::uint32_t DirectRegularTerminalSupportBuilder::intern_branch(std::uint32_t level, std::uint32_t left,
                                                                 std::uint32_t right) {
  auto& table = branches_[level];
  if (const auto it = table.find(pair_key(left, right)); it != table.end()) return it->second;
  const std::uint32_t count = std::uint32_t{out_.node_counts[left]} + out_.node_counts[right];
  const Small small = branch_listing(out_.node_small_support[left], out_.node_small_support[right], level);
  const std::uint32_t id = append(Node{Node::Kind::Branch, 0, left, right},
                                  static_cast<std::uint16_t>(std::min<std::uint32_t>(count, kMaxCount)), small);
  table.emplace(pair_key(left, right), id);
  return id;
}

std::uint32_t DirectRegularTerminalSupportBuilder::union_nodes(std::uint32_t level, std::uint32_t a,
                                                               std::uint32_t b) {
  if (a == b || b == out_.zero[level]) return a;
  if (a == out_.zero[level]) return b;
  const std::uint64_t key = pair_key(std::min(a, b), std::max(a, b));
  if (const auto it = unions_[level].find(key); it != unions_[level].end()) return it->second;
  // Copies: interning below may grow the node array.
  const Node x = out_.nodes[a];
  const Node y = out_.nodes[b];
  std::uint32_t out = 0;
  if (level == 0) {
    QUENLOR_INVARIANT(x.kind == Node::Kind::Leaf && y.kind == Node::Kind::Leaf,
                      "direct-regular terminal support: a union of level 0 needs two leaves");
    out = intern_leaf(x.word | y.word);
  } else {
    QUENLOR_INVARIANT(x.kind == Node::Kind::Branch && y.kind == Node::Kind::Branch,
                      "direct-regular terminal support: a union above level 0 needs two branches");
    const std::uint32_t left = union_nodes(level - 1, x.left, y.left);
    const std::uint32_t right = union_nodes(level - 1, x.right, y.right);
    out = intern_branch(level, left, right);
  }
  unions_[level].emplace(key, out);
  return out;
}

std::uint32_t DirectRegularTerminalSupportBuilder::singleton(std::uint32_t terminal) {
  std::uint32_t node = intern_leaf(std::uint64_t{1} << (terminal % 64));
  const std::uint32_t word = terminal / 64;
  for (std::uint32_t level = 1; level <= out_.levels; ++level) {
    const std::uint32_t empty = out_.zero[level - 1];
    node = (word >> (level - 1)) & 1 ? intern_branch(level, empty, node) : intern_branch(level, node, empty);
  }
  return node;
}

// ---- Build.

DirectRegularTerminalSupport DirectRegularTerminalSupport::build(const grammar::DirectRegularAutomaton& automaton,
                                                                 std::size_t n) {
  const std::size_t states = automaton.states.size();
  if (n == 0 || states == 0) return {};
  const std::size_t words = (n + 63) / 64;
  const std::uint8_t levels = levels_for(words);
  DirectRegularTerminalSupportBuilder builder(levels);
  std::vector<std::uint32_t> singletons;
  singletons.reserve(n);
  for (std::size_t t = 0; t < n; ++t) singletons.push_back(builder.singleton(static_cast<std::uint32_t>(t)));

  std::vector<std::size_t> remaining(states);
  std::vector<std::vector<std::uint32_t>> predecessors(states);
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < states; ++s) {
    const auto& epsilons = automaton.states[s].epsilons;
    remaining[s] = epsilons.size();
    if (epsilons.empty()) queue.push_back(static_cast<std::uint32_t>(s));
    for (const std::uint32_t e : epsilons) {
      QUENLOR_INVARIANT(e < states, "direct-regular terminal support: an epsilon target is not a state");
      predecessors[e].push_back(static_cast<std::uint32_t>(s));
    }
  }
  std::vector<std::uint32_t> roots(states, builder.zero(levels));
  std::size_t finished = 0;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    ++finished;
    const grammar::DirectRegularState& state = automaton.states[s];
    std::uint32_t set = builder.zero(levels);
    for (const auto& [terminal, targets] : state.transitions) {
      if (terminal < n) set = builder.union_nodes(levels, set, singletons[terminal]);
    }
    for (const std::uint32_t e : state.epsilons) set = builder.union_nodes(levels, set, roots[e]);
    roots[s] = set;
    for (const std::uint32_t p : predecessors[s]) {
      if (--remaining[p] == 0) queue.push_back(p);
    }
  }
  if (finished < states) return {};  // an epsilon cycle

  DirectRegularTerminalSupport out = std::move(builder).finish();
  out.roots = std::move(roots);
  out.num_terminals = n;
  for (const std::uint32_t s : automaton.start_states) {
    if (s >= states || out.dense_state_rows.contains(s)) continue;
    auto row = std::make_shared<std::vector<std::uint64_t>>(words, 0);
    out.or_node(out.roots[s], levels, 0, row->data(), words);
    out.dense_state_rows.emplace(s, std::move(row));
  }
  return out;
}

// ---- Queries.

bool DirectRegularTerminalSupport::contains(std::uint32_t state, std::uint32_t terminal) const {
  if (terminal >= num_terminals || state >= roots.size()) return false;
  const std::uint64_t word = terminal / 64;
  std::uint32_t node = roots[state];
  for (std::uint32_t n = levels; n-- > 0;) {
    const Node& branch = nodes[node];
    if (branch.kind != Node::Kind::Branch) return false;
    node = (word >> n) & 1 ? branch.right : branch.left;
  }
  const Node& leaf = nodes[node];
  return leaf.kind == Node::Kind::Leaf && ((leaf.word >> (terminal % 64)) & 1) != 0;
}

void DirectRegularTerminalSupport::or_state_into(std::uint32_t state, std::uint64_t* words, std::size_t count) const {
  if (const auto it = dense_state_rows.find(state); it != dense_state_rows.end()) {
    const std::vector<std::uint64_t>& row = *it->second;
    for (std::size_t w = 0; w < std::min(row.size(), count); ++w) words[w] |= row[w];
    return;
  }
  if (state < roots.size()) or_node(roots[state], levels, 0, words, count);
}

void DirectRegularTerminalSupport::or_node(std::uint32_t node, std::uint32_t level, std::size_t offset,
                                           std::uint64_t* words, std::size_t count) const {
  // The depth is `levels`, at most 58 for any terminal count that fits a
  // machine word, so the recursion is bounded.
  if (node == zero[level]) return;
  const Node& n = nodes[node];
  if (level == 0) {
    if (offset < count) words[offset] |= n.word;
    return;
  }
  or_node(n.left, level - 1, offset, words, count);
  if (n.right != zero[level - 1]) or_node(n.right, level - 1, offset + (std::size_t{1} << (level - 1)), words, count);
}

void DirectRegularTerminalSupport::add_state_to(std::uint32_t state, std::vector<std::uint64_t>& words) const {
  if (state >= roots.size()) return;
  const DirectRegularSmallSupport& small = node_small_support[roots[state]];
  if (small.len != DirectRegularSmallSupport::kUnlisted) {
    for (std::uint8_t i = 0; i < small.len; ++i) {
      const std::uint32_t t = small.terminals[i];
      if (t / 64 < words.size()) words[t / 64] |= std::uint64_t{1} << (t % 64);
    }
    return;
  }
  or_state_into(state, words.data(), words.size());
}

}  // namespace quenlor::runtime::artifact
