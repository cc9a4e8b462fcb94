// Topological pre-partitions: classifying DFA states bottom-up along the
// transition graph instead of refining by splitters.
//
// Both walk an explicit depth-first stack and classify each state after its
// successors. The signature pre-partition compares a target inside the
// state's own strongly connected component only by its finalizer block (its
// class is not known yet), so in cyclic DFAs it can keep equivalent states
// apart; minimization takes it only when it comes out discrete. The acyclic
// partition is exact and gives up at the first cycle.
#include <algorithm>
#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "automata/lexer/minimize.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/table_growth.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kNoComponent = 0xFFFFFFFF;
constexpr std::uint32_t kOutsideClassBit = 0x80000000u;

enum class Colour : std::uint8_t { kUnvisited, kOnPath, kFinished };

// Every state in depth-first post-order, roots ascending; `successor(v, i)`
// is the i-th successor of v, none past the last. With `refuse_cycles`,
// none at the first edge back onto the path.
template <typename Successor>
std::optional<std::vector<std::uint32_t>> depth_first_post_order(std::size_t n, Successor&& successor,
                                                                 bool refuse_cycles) {
  std::vector<std::uint32_t> post_order;
  post_order.reserve(n);
  std::vector<Colour> colour(n, Colour::kUnvisited);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::size_t r = 0; r < n; ++r) {
    if (colour[r] != Colour::kUnvisited) continue;
    colour[r] = Colour::kOnPath;
    stack.emplace_back(static_cast<std::uint32_t>(r), 0);
    while (!stack.empty()) {
      auto& [v, next] = stack.back();
      if (const std::optional<std::uint32_t> t = successor(v, next)) {
        ++next;
        if (refuse_cycles && colour[*t] == Colour::kOnPath) return std::nullopt;
        if (colour[*t] == Colour::kUnvisited) {
          colour[*t] = Colour::kOnPath;
          stack.emplace_back(*t, 0);
        }
        continue;
      }
      colour[v] = Colour::kFinished;
      post_order.push_back(v);
      stack.pop_back();
    }
  }
  return post_order;
}

// Signature hash of the acyclic partition; speeds up the search only.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

}  // namespace

FlatAdjacency flat_dedup_adjacency(std::span<const DFAState> states) {
  FlatAdjacency adjacency;
  adjacency.offsets.reserve(states.size() + 1);
  adjacency.offsets.push_back(0);
  std::size_t total = 0;
  for (const DFAState& state : states) total += state.transitions.size();
  adjacency.targets.reserve(total);
  for (const DFAState& state : states) {
    const auto first = static_cast<std::ptrdiff_t>(adjacency.targets.size());
    for (const CharTransition& t : state.transitions) adjacency.targets.push_back(t.target);
    std::sort(adjacency.targets.begin() + first, adjacency.targets.end());
    adjacency.targets.erase(std::unique(adjacency.targets.begin() + first, adjacency.targets.end()),
                            adjacency.targets.end());
    adjacency.offsets.push_back(static_cast<std::uint32_t>(adjacency.targets.size()));
  }
  return adjacency;
}

namespace {

// The signature classes of the pre-partition, numbered by first appearance
// in depth-first post-order.
struct SignatureClasses {
  std::vector<std::uint32_t> post_order;
  std::vector<std::uint32_t> class_of;
  std::size_t count = 0;
};

// None when `stop_at_shared` is set and two states fall into one class: the
// caller wants the partition only when it is discrete.
std::optional<SignatureClasses> signature_classes(const DFA& dfa, std::span<const std::uint32_t> finalizer_blocks,
                                                  bool stop_at_shared) {
  std::span<const DFAState> states = dfa.states();
  const std::size_t n = states.size();
  const FlatAdjacency adjacency = flat_dedup_adjacency(states);

  SignatureClasses out;
  out.post_order = *depth_first_post_order(
      n,
      [&](std::uint32_t v, std::size_t i) -> std::optional<std::uint32_t> {
        const std::span<const std::uint32_t> row = adjacency.row(v);
        if (i < row.size()) return row[i];
        return std::nullopt;
      },
      false);
  const std::vector<std::uint32_t>& post_order = out.post_order;

  // Kosaraju's second pass over the predecessor lists.
  std::vector<std::uint32_t> component(n, kNoComponent);
  {
    std::vector<std::uint32_t> offsets(n + 1, 0);
    for (std::uint32_t t : adjacency.targets) ++offsets[t + 1];
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> predecessors(adjacency.targets.size());
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t q = 0; q < n; ++q) {
      for (std::uint32_t t : adjacency.row(q)) predecessors[fill[t]++] = q;
    }
    std::uint32_t next_component = 0;
    std::vector<std::uint32_t> stack;
    for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
      if (component[*it] != kNoComponent) continue;
      const std::uint32_t id = next_component++;
      component[*it] = id;
      stack.push_back(*it);
      while (!stack.empty()) {
        const std::uint32_t v = stack.back();
        stack.pop_back();
        for (std::uint32_t i = offsets[v]; i < offsets[v + 1]; ++i) {
          const std::uint32_t p = predecessors[i];
          if (component[p] == kNoComponent) {
            component[p] = id;
            stack.push_back(p);
          }
        }
      }
    }
  }

  // Signatures live in one arena; classes with equal hashes are chained
  // newest first and told apart by comparing their words.
  std::vector<std::uint32_t>& class_of = out.class_of;
  class_of.assign(n, kNoComponent);
  // Reserved for the worst case (every state its own class), so that the
  // walk does not regrow them; the arena's reservation stops at 4 MiB, past
  // which merged signatures would leave most of it unused.
  std::size_t transitions = 0;
  for (const DFAState& state : states) transitions += state.transitions.size();
  std::vector<std::uint32_t> arena;
  arena.reserve(std::min<std::size_t>(n + 2 * transitions, std::size_t{1} << 20));
  std::vector<std::size_t> class_start{0};
  class_start.reserve(n + 1);
  std::vector<std::uint32_t> next_with_hash;
  next_with_hash.reserve(n);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> newest_class_of_hash;
  memory::make_room(newest_class_of_hash, std::min<std::size_t>(n, 200000));
  for (std::uint32_t s : post_order) {
    const std::size_t begin = arena.size();
    arena.push_back(finalizer_blocks[s]);
    for (const CharTransition& t : states[s].transitions) {
      arena.push_back(t.byte);
      if (component[t.target] == component[s] || class_of[t.target] == kNoComponent) {
        arena.push_back(finalizer_blocks[t.target]);
      } else {
        arena.push_back(class_of[t.target] | kOutsideClassBit);
      }
    }
    const std::span<const std::uint32_t> signature(arena.data() + begin, arena.size() - begin);
    std::uint64_t h = signature.size();
    for (std::uint32_t word : signature) h = mix(h, word);
    memory::make_room(newest_class_of_hash);  // a class per state, of DFAs of millions
    auto [head, inserted] = newest_class_of_hash.try_emplace(h, kNoComponent);
    std::uint32_t found = kNoComponent;
    for (std::uint32_t c = head->second; c != kNoComponent; c = next_with_hash[c]) {
      const std::span<const std::uint32_t> other(arena.data() + class_start[c], class_start[c + 1] - class_start[c]);
      if (std::equal(signature.begin(), signature.end(), other.begin(), other.end())) {
        found = c;
        break;
      }
    }
    if (found != kNoComponent) {
      if (stop_at_shared) return std::nullopt;
      arena.resize(begin);
    } else {
      found = static_cast<std::uint32_t>(next_with_hash.size());
      next_with_hash.push_back(head->second);
      head->second = found;
      class_start.push_back(arena.size());
    }
    class_of[s] = found;
  }
  out.count = next_with_hash.size();
  return out;
}

}  // namespace

TopologyPrerefinement topology_prerefine_partition(const DFA& dfa, std::span<const std::uint32_t> finalizer_blocks) {
  const std::size_t n = dfa.num_states();
  std::optional<SignatureClasses> classes = signature_classes(dfa, finalizer_blocks, false);
  QUENLOR_INVARIANT(classes.has_value(), "signature classes without a stop come out whole");
  StateBlocks blocks(classes->count);
  for (std::size_t s = 0; s < n; ++s) blocks[classes->class_of[s]].push_back(static_cast<std::uint32_t>(s));
  if (classes->count == n) {
    if (dfa.derived_stats().has_self_loop) return TopologyDeclined{};
    return TopologyFinal{std::move(blocks)};
  }
  return StatePartition{std::move(classes->class_of), std::move(blocks)};
}

std::optional<StateBlocks> topology_final_blocks(const DFA& dfa, std::span<const std::uint32_t> finalizer_blocks) {
  if (dfa.derived_stats().has_self_loop) return std::nullopt;
  // Two states without transitions in one finalizer block share a signature.
  std::span<const DFAState> states = dfa.states();
  std::vector<bool> block_has_sink;
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (!states[s].transitions.empty()) continue;
    const std::uint32_t block = finalizer_blocks[s];
    if (block >= block_has_sink.size()) block_has_sink.resize(std::size_t{block} + 1, false);
    if (block_has_sink[block]) return std::nullopt;
    block_has_sink[block] = true;
  }
  std::optional<SignatureClasses> classes = signature_classes(dfa, finalizer_blocks, true);
  if (!classes) return std::nullopt;
  StateBlocks blocks;
  blocks.reserve(classes->post_order.size());
  for (std::uint32_t s : classes->post_order) blocks.push_back({s});
  return blocks;
}

std::optional<AcyclicSingleGroupPartition> acyclic_single_group_partition(const DFA& dfa) {
  std::span<const DFAState> states = dfa.states();
  const std::size_t n = states.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  const std::optional<std::vector<std::uint32_t>> found = depth_first_post_order(
      n,
      [&](std::uint32_t v, std::size_t i) -> std::optional<std::uint32_t> {
        const auto transitions = states[v].transitions.entries();
        if (i < transitions.size()) return transitions[i].target;
        return std::nullopt;
      },
      true);
  if (!found) return std::nullopt;
  const std::vector<std::uint32_t>& post_order = *found;

  std::vector<std::uint32_t> class_of(n, kNoComponent);
  std::vector<bool> live(n, false);
  std::vector<bool> accepting(n, false);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> newest_class_of_hash;
  std::vector<std::uint32_t> representative;
  std::vector<std::uint32_t> next_with_hash;
  for (std::uint32_t s : post_order) {
    const DFAState& state = states[s];
    accepting[s] = !state.finalizers.is_empty();
    bool is_live = accepting[s];
    std::uint64_t h = mix(accepting[s] ? 1 : 0, state.transitions.size());
    for (const CharTransition& t : state.transitions) {
      is_live = is_live || live[t.target];
      h = mix(mix(h, t.byte), class_of[t.target]);
    }
    live[s] = is_live;
    auto equal_to = [&](std::uint32_t r) {
      const auto mine = state.transitions.entries();
      const auto theirs = states[r].transitions.entries();
      if (accepting[r] != accepting[s] || mine.size() != theirs.size()) return false;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        if (mine[i].byte != theirs[i].byte || class_of[mine[i].target] != class_of[theirs[i].target]) return false;
      }
      return true;
    };
    memory::make_room(newest_class_of_hash);  // a class per state, of DFAs of millions
    auto [head, inserted] = newest_class_of_hash.try_emplace(h, kNoComponent);
    std::uint32_t found = kNoComponent;
    for (std::uint32_t c = head->second; c != kNoComponent; c = next_with_hash[c]) {
      if (equal_to(representative[c])) {
        found = c;
        break;
      }
    }
    if (found == kNoComponent) {
      if (representative.size() >= kNoComponent) return std::nullopt;
      found = static_cast<std::uint32_t>(representative.size());
      representative.push_back(s);
      next_with_hash.push_back(head->second);
      head->second = found;
    }
    class_of[s] = found;
  }

  AcyclicSingleGroupPartition result;
  std::vector<std::uint32_t> final_id(representative.size(), kNoComponent);
  result.state_to_block.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    std::uint32_t& id = final_id[class_of[s]];
    if (id == kNoComponent) {
      id = static_cast<std::uint32_t>(result.representatives.size());
      result.representatives.push_back(static_cast<std::uint32_t>(s));
    }
    result.state_to_block[s] = id;
  }
  result.live = std::move(live);
  return result;
}

}  // namespace quenlor::lexer
