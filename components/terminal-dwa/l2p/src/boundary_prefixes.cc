#include "boundary_prefixes.h"

#include <algorithm>
#include <limits>
#include <map>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::boundary_prefixes {

using base::BitSet;
using lexer::NO_TRANSITION;
using lexer::Tokenizer;

BitSet allowed_followers(const BitSet& active, const DisallowedFollows& disallowed, std::uint32_t h) {
  BitSet out = active;
  auto it = disallowed.find(h);
  if (it == disallowed.end()) return out;
  for (std::uint64_t t : it->second.iter()) {
    if (t < out.len()) out.clear(t);
  }
  return out;
}

namespace {

// Generation-stamped marks: a new pass is one increment; a wrap clears.
struct StampArray {
  std::vector<std::uint32_t> slots;
  std::uint32_t generation = 0;

  explicit StampArray(std::size_t n = 0) : slots(n, 0) {}
  void next_pass() {
    if (generation == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(slots.begin(), slots.end(), 0);
      generation = 0;
    }
    ++generation;
  }
  bool marked(std::size_t i) const { return slots[i] == generation; }
  // Marks i; false when it already was.
  bool mark(std::size_t i) {
    if (slots[i] == generation) return false;
    slots[i] = generation;
    return true;
  }
};

}  // namespace

FollowerGroups follower_groups(const BitSet& active, const DisallowedFollows& disallowed, std::uint32_t num_terminals) {
  FollowerGroups groups;
  groups.sets.push_back(active);
  groups.group_of.assign(num_terminals, NO_TRANSITION);
  std::map<std::vector<std::uint64_t>, std::uint32_t> by_content;
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    if (t >= active.len() || !active.contains(t)) continue;
    auto it = disallowed.find(t);
    if (it == disallowed.end() || it->second.is_empty()) {
      groups.group_of[t] = 0;
      continue;
    }
    auto [slot, inserted] = by_content.try_emplace(it->second.words(), static_cast<std::uint32_t>(groups.sets.size()));
    if (inserted) groups.sets.push_back(allowed_followers(active, disallowed, t));
    groups.group_of[t] = slot->second;
  }
  return groups;
}

// Scans the prefix trie from the root with the start set, on the tokenizer's
// own states (no epsilon transitions) or on a bounded view's, with an
// explicit stack. Every node
// reached gets the active terminals ending at its prefix and the union of
// their follower groups. Per child byte the cheapest of three steps is
// taken: per-state lookup, a scan of the byte's transition list against the
// marked parent set, or a pull over the byte's targets' sources.
// Marking keeps one stamp array of S slots per trie depth; below this depth
// (long tokens) nodes step per state instead, which changes only the cost,
// and the arrays stay within 128 bytes per tokenizer state.
constexpr std::uint32_t kMaxMarkedDepths = 32;

PopulateCounters populate_exact_boundary_prefixes(const Tokenizer& tokenizer, const SharedClassifyBytesets& bytesets,
                                                  std::span<const std::uint32_t> flat, const BoundedAnalysisView* view,
                                                  const BitSet& active, const FollowerGroups& groups,
                                                  PrefixTrie& trie, std::span<const std::uint32_t> start_states) {
  PopulateCounters counters;
  std::vector<PrefixNode>& nodes = trie.nodes;
  trie.end_terminals.clear();
  trie.follower_sets.clear();
  // Follower sets by their sorted hit groups: the same groups give the same union.
  std::map<std::vector<std::uint32_t>, std::uint32_t> follower_set_of;
  std::vector<std::uint32_t> hit_groups;
  if (view) flat = *view->transitions;
  const std::uint32_t S = view ? static_cast<std::uint32_t>(view->states.size()) : bytesets.num_states;
  const bool dense =
      !view && !bytesets.dense_transitions.empty() && !bytesets.reverse_transitions_by_byte.empty();
  std::vector<std::vector<std::uint32_t>> buffers(1, std::vector<std::uint32_t>(start_states.begin(), start_states.end()));
  std::vector<StampArray> depth_stamps;
  StampArray state_stamp(S), terminal_stamp(groups.group_of.size()), group_stamp(groups.sets.size());
  struct Frame {
    std::uint32_t node;
    std::uint32_t depth;
    std::size_t next_child;
    bool marked;
  };
  auto transitions_on = [&](std::uint8_t c) { return bytesets.transitions_by_byte[c].size(); };
  auto enter = [&](std::uint32_t node, std::uint32_t depth) {
    bool mark = false;
    const std::vector<std::uint32_t>& P = buffers[depth];
    if (dense && depth < kMaxMarkedDepths) {
      for (const auto& [c, child] : trie.children(node)) {
        const std::size_t n = transitions_on(c);
        if (n < P.size() ||
            (4 * P.size() >= S && 2 * bytesets.reverse_transitions_by_byte[c].targets.size() < n)) {
          mark = true;
          break;
        }
      }
    }
    if (mark) {
      while (depth_stamps.size() <= depth) depth_stamps.emplace_back(S);
      depth_stamps[depth].next_pass();
      for (std::uint32_t s : P) depth_stamps[depth].mark(s);
    }
    return Frame{node, depth, 0, mark};
  };
  std::vector<Frame> stack{enter(0, 0)};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next_child >= nodes[frame.node].child_count) {
      stack.pop_back();
      continue;
    }
    const auto [c, child] = trie.edges[nodes[frame.node].first_child + frame.next_child++];
    const std::uint32_t depth = frame.depth;
    const bool marked = frame.marked;
    if (buffers.size() <= depth + 1) buffers.resize(depth + 2);
    const std::vector<std::uint32_t>& P = buffers[depth];
    std::vector<std::uint32_t>& N = buffers[depth + 1];
    N.clear();
    state_stamp.next_pass();
    auto reach = [&](std::uint32_t target) {
      if (target != NO_TRANSITION && target < S && state_stamp.mark(target)) N.push_back(target);
    };
    const std::size_t n = dense ? transitions_on(c) : 0;
    if (!dense) {
      counters.states_scanned += P.size();
      for (std::uint32_t s : P) reach(flat[static_cast<std::size_t>(s) * 256 + c]);
    } else if (marked && 4 * P.size() >= S && 2 * bytesets.reverse_transitions_by_byte[c].targets.size() < n) {
      const ReverseByteTransitions& rev = bytesets.reverse_transitions_by_byte[c];
      const StampArray& parent = depth_stamps[depth];
      for (std::size_t i = 0; i < rev.targets.size(); ++i) {
        for (std::uint32_t k = rev.offsets[i]; k < rev.offsets[i + 1]; ++k) {
          ++counters.states_scanned;
          if (parent.marked(rev.sources[k])) {
            reach(rev.targets[i]);
            break;
          }
        }
      }
    } else if (marked && n < P.size()) {
      const StampArray& parent = depth_stamps[depth];
      counters.states_scanned += n;
      for (const auto& [source, target] : bytesets.transitions_by_byte[c]) {
        if (parent.marked(source)) reach(target);
      }
    } else {
      counters.states_scanned += P.size();
      for (std::uint32_t s : P) reach(bytesets.dense_step(s, c));
    }
    counters.reached_states += N.size();
    terminal_stamp.next_pass();
    group_stamp.next_pass();
    PrefixNode& target_node = nodes[child];
    // Each node is reached once, from its parent: its ends are one run of the pool.
    target_node.first_end = static_cast<std::uint32_t>(trie.end_terminals.size());
    hit_groups.clear();
    const auto ends = [&](std::size_t h) {
      ++counters.finalizer_terminals_scanned;
      if (h >= groups.group_of.size() || groups.group_of[h] == NO_TRANSITION || !terminal_stamp.mark(h)) return;
      trie.end_terminals.push_back(static_cast<std::uint32_t>(h));
      if (group_stamp.mark(groups.group_of[h])) hit_groups.push_back(groups.group_of[h]);
    };
    for (std::uint32_t u : N) {
      if (view) {
        for (std::size_t h : view->states[u].finalizers) ends(h);
        continue;
      }
      if (!bytesets.state_accepts[u]) continue;
      for (std::uint32_t h : tokenizer.matched_terminals_iter(u)) ends(h);
    }
    target_node.end_count = static_cast<std::uint32_t>(trie.end_terminals.size()) - target_node.first_end;
    if (!hit_groups.empty()) {
      std::sort(hit_groups.begin(), hit_groups.end());
      auto found = follower_set_of.find(hit_groups);
      if (found == follower_set_of.end()) {
        BitSet followers(active.len());
        for (std::uint32_t g : hit_groups) followers.union_with(groups.sets[g]);
        found = follower_set_of.emplace(hit_groups, static_cast<std::uint32_t>(trie.follower_sets.size())).first;
        trie.follower_sets.push_back(std::move(followers));
      }
      target_node.followers = found->second;
    }
    if (!N.empty()) stack.push_back(enter(child, depth + 1));
  }
  return counters;
}


namespace {

// Per token, where its run of prefix nodes starts: L - 1 nodes for a token
// of L >= 1 bytes.
void reserve_prefix_runs(std::span<const std::string_view> tokens, PrefixTrie& trie) {
  trie.offsets.resize(tokens.size() + 1);
  trie.offsets[0] = 0;
  for (std::size_t v = 0; v < tokens.size(); ++v) {
    trie.offsets[v + 1] = trie.offsets[v] + (tokens[v].empty() ? 0 : tokens[v].size() - 1);
  }
  trie.prefix_nodes.resize(trie.offsets.back());
}

// Lays out the nodes made, `made[i]` being the (parent, byte) of node
// i + 1: each node's children in one run of the edge array, in the order
// they were made.
void lay_out_edges(std::span<const std::pair<std::uint32_t, std::uint8_t>> made, PrefixTrie& trie) {
  trie.nodes.resize(made.size() + 1);
  for (const auto& [parent, byte] : made) ++trie.nodes[parent].child_count;
  std::uint32_t next = 0;
  for (PrefixNode& node : trie.nodes) {
    node.first_child = next;
    next += node.child_count;
    node.child_count = 0;
  }
  trie.edges.resize(made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    PrefixNode& parent = trie.nodes[made[i].first];
    trie.edges[parent.first_child + parent.child_count++] = {made[i].second, static_cast<std::uint32_t>(i + 1)};
  }
}

}  // namespace

PrefixTrie build_prefix_trie(std::span<const std::string_view> tokens) {
  // Nodes are numbered as they are made; a child is found through one hash
  // map keyed by (parent, byte), not by scanning its parent's children (the
  // root and its children have up to 256 each, met by every token).
  PrefixTrie trie;
  reserve_prefix_runs(tokens, trie);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> child_of;
  child_of.reserve(std::min<std::size_t>(trie.prefix_nodes.size(), std::size_t{1} << 22));
  std::vector<std::pair<std::uint32_t, std::uint8_t>> made;
  std::uint32_t* out = trie.prefix_nodes.data();
  for (std::string_view d : tokens) {
    std::uint32_t node = 0;
    for (std::size_t k = 0; k + 1 < d.size(); ++k) {
      const auto b = static_cast<std::uint8_t>(d[k]);
      const auto [it, inserted] =
          child_of.try_emplace((static_cast<std::uint64_t>(node) << 8) | b, static_cast<std::uint32_t>(made.size() + 1));
      if (inserted) made.emplace_back(node, b);
      node = it->second;
      *out++ = node;
    }
  }
  lay_out_edges(made, trie);
  return trie;
}

PrefixTrie build_prefix_trie_ranked(std::span<const std::string_view> tokens, std::span<const std::uint32_t> ranks) {
  QUENLOR_INVARIANT(ranks.size() == tokens.size(), "prefix trie ranks must cover the tokens");
  // The tokens in rank order, by one counting pass over the rank range.
  std::uint32_t most = 0;
  for (std::uint32_t r : ranks) most = std::max(most, r);
  constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  std::vector<std::uint32_t> at_rank(tokens.empty() ? 0 : std::size_t{most} + 1, kEmpty);
  for (std::size_t v = 0; v < tokens.size(); ++v) {
    QUENLOR_INVARIANT(at_rank[ranks[v]] == kEmpty, "prefix trie ranks must be distinct");
    at_rank[ranks[v]] = static_cast<std::uint32_t>(v);
  }
  // Tokens sharing a proper prefix q are one run of the ascending order
  // (those spelling q itself sort before the run), so a prefix met before
  // is the previous token's too: each token keeps the previous one's path
  // up to their common prefix and makes the rest. Nodes come in pre-order.
  // Ranks out of byte order would only make some prefixes twice: every
  // node still spells the prefix it stands for.
  PrefixTrie trie;
  reserve_prefix_runs(tokens, trie);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> made;
  made.reserve(trie.prefix_nodes.size());
  std::vector<std::uint32_t> path;  // path[k]: the node of the previous prefix's first k + 1 bytes
  std::string_view previous;
  for (std::uint32_t v : at_rank) {
    if (v == kEmpty) continue;
    const std::string_view d = tokens[v];
    const std::string_view prefix = d.empty() ? d : d.substr(0, d.size() - 1);
    std::size_t j = 0;
    const std::size_t common = std::min(prefix.size(), previous.size());
    while (j < common && prefix[j] == previous[j]) ++j;
    path.resize(j);
    for (std::size_t k = j; k < prefix.size(); ++k) {
      made.emplace_back(k == 0 ? 0 : path[k - 1], static_cast<std::uint8_t>(prefix[k]));
      path.push_back(static_cast<std::uint32_t>(made.size()));
    }
    std::copy(path.begin(), path.end(), trie.prefix_nodes.begin() + static_cast<std::ptrdiff_t>(trie.offsets[v]));
    previous = prefix;
  }
  lay_out_edges(made, trie);
  return trie;
}

std::vector<std::uint32_t> view_start_states(const BoundedAnalysisView& view,
                                             std::span<const std::uint32_t> raw_starts) {
  std::vector<std::uint32_t> out;
  out.reserve(raw_starts.size());
  for (std::uint32_t s : raw_starts) {
    QUENLOR_INVARIANT(s < view.raw_to_config.size(), "raw state is outside bounded NFA analysis domain");
    const std::uint32_t c = view.raw_to_config[s];
    QUENLOR_INVARIANT(c != NO_TRANSITION, "raw state was not seeded into bounded NFA analysis");
    QUENLOR_INVARIANT(c < view.states.size(), "bounded raw-start map produced an invalid view state");
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quenlor::terminal_dwa::boundary_prefixes
