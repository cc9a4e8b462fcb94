// The exact certificate of a swap: Hopcroft refinement of the DFA (copy A)
// together with a copy whose outputs are swapped (copy B), both started from
// the round-1 classes (a B state takes the class of its swapped one-step
// signature, or a virtual label no A state has). The swap has an interchange
// map exactly when the start state's two copies end in one block; every A
// block must then hold a B state, and each state maps to the first B state
// of its block (one with a raw representative preferred), that is to a
// state whose swapped copy behaves like it.
#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace paired_hopcroft_detail {

struct SignatureKeyHash {
  std::size_t operator()(const CanonicalSignature& s) const {
    return static_cast<std::size_t>(canonical_signature_hash(s));
  }
};

struct Block {
  std::vector<std::uint32_t> members;
  bool queued = false;
  std::uint32_t count = 0;
};

}  // namespace paired_hopcroft_detail

namespace phd = paired_hopcroft_detail;

std::optional<std::vector<std::uint32_t>> InterchangeabilityDfa::canonical_paired_hopcroft_targets(std::uint32_t x,
                                                                                                   std::uint32_t y) {
  ensure_canonical_identity_round(1);
  QUENLOR_INVARIANT(rounds_.size() >= 2, "TI canonical round 1 must exist");
  const RestrictedTopology& topology = *topology_;
  const std::uint32_t D = topology.dead_state;
  const std::uint32_t S = D + 1;
  const CanonicalRound& round1 = rounds_[1];
  const std::vector<std::uint32_t>& round0 = rounds_[0].class_of_state;
  const auto C1 = static_cast<std::uint32_t>(round1.representatives.size());

  // Labels of the 2S nodes.
  std::vector<std::uint32_t> label(2 * static_cast<std::size_t>(S));
  for (std::uint32_t s = 0; s < S; ++s) label[s] = round1.class_of_state[s];
  SparseSwappedOutputIds swapped = swapped_ids(x, y);
  std::unordered_map<CanonicalSignature, std::uint32_t, phd::SignatureKeyHash> virtual_labels;
  for (std::uint32_t s = 0; s < S; ++s) {
    CanonicalSignature signature = canonical_swapped_signature_sparse(s, round0, swapped);
    std::optional<std::uint32_t> hit = canonical_round_identity_class_for_signature(round1, round0, signature);
    if (hit) {
      label[S + s] = *hit;
    } else {
      const auto [it, fresh] = virtual_labels.try_emplace(std::move(signature),
                                                          C1 + static_cast<std::uint32_t>(virtual_labels.size()));
      label[S + s] = it->second;
    }
  }
  const std::uint32_t L = *std::max_element(label.begin(), label.end());
  std::vector<phd::Block> blocks(static_cast<std::size_t>(L) + 1);
  std::vector<std::uint32_t> block_of(label.size());
  for (std::uint32_t node = 0; node < label.size(); ++node) {
    blocks[label[node]].members.push_back(node);
    block_of[node] = label[node];
  }
  const std::uint32_t Z = block_of[D];

  // Reverse edges: A's, then B's.
  const std::size_t nodes = label.size();
  std::vector<std::uint64_t> offsets(nodes + 1, 0);
  for (std::uint32_t copy = 0; copy < 2; ++copy) {
    for (std::uint32_t s = 0; s < D; ++s) {
      for (const TopologyTransition& t : topology.row(s)) ++offsets[copy * S + t.destination + 1];
    }
  }
  for (std::size_t i = 0; i < nodes; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::pair<std::uint8_t, std::uint32_t>> reverse(offsets[nodes]);
  std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (std::uint32_t copy = 0; copy < 2; ++copy) {
    for (std::uint32_t s = 0; s < D; ++s) {
      for (const TopologyTransition& t : topology.row(s)) {
        reverse[fill[copy * S + t.destination]++] = {t.byte, copy * S + s};
      }
    }
  }

  std::deque<std::uint32_t> queue;
  for (std::uint32_t b = 0; b <= L; ++b) {
    if (b == Z) continue;
    queue.push_back(b);
    blocks[b].queued = true;
  }
  std::array<std::vector<std::uint32_t>, 256> buckets;
  std::vector<std::uint8_t> touched_bytes;
  std::vector<std::uint32_t> marks(nodes, 0);
  std::uint32_t epoch = 0;
  std::vector<std::uint32_t> touched_blocks;
  while (!queue.empty()) {
    const std::uint32_t P = queue.front();
    queue.pop_front();
    blocks[P].queued = false;
    // The splitter's members may move while it splits others; walk a copy.
    const std::vector<std::uint32_t> splitter = blocks[P].members;
    for (std::uint32_t m : splitter) {
      for (std::uint64_t e = offsets[m]; e < offsets[m + 1]; ++e) {
        const auto [b, p] = reverse[e];
        if (buckets[b].empty()) touched_bytes.push_back(b);
        buckets[b].push_back(p);
      }
    }
    for (std::uint8_t b : touched_bytes) {
      ++epoch;
      for (std::uint32_t p : buckets[b]) {
        if (marks[p] == epoch) continue;
        marks[p] = epoch;
        phd::Block& block = blocks[block_of[p]];
        if (block.count++ == 0) touched_blocks.push_back(block_of[p]);
      }
      for (std::uint32_t T : touched_blocks) {
        const std::uint32_t n = blocks[T].count;
        blocks[T].count = 0;
        if (n == 0 || n >= blocks[T].members.size()) continue;
        std::vector<std::uint32_t> marked, unmarked;
        for (std::uint32_t node : blocks[T].members) (marks[node] == epoch ? marked : unmarked).push_back(node);
        const bool dead_marked = std::find(marked.begin(), marked.end(), D) != marked.end();
        const bool dead_unmarked = std::find(unmarked.begin(), unmarked.end(), D) != unmarked.end();
        bool keep_marked;
        if (dead_marked) {
          keep_marked = true;
        } else if (dead_unmarked) {
          keep_marked = false;
        } else if (blocks[T].queued) {
          keep_marked = true;
        } else {
          keep_marked = marked.size() >= unmarked.size();
        }
        const auto fresh = static_cast<std::uint32_t>(blocks.size());
        std::vector<std::uint32_t>& moving = keep_marked ? unmarked : marked;
        for (std::uint32_t node : moving) block_of[node] = fresh;
        phd::Block split;
        split.members = std::move(moving);
        split.queued = true;
        blocks[T].members = std::move(keep_marked ? marked : unmarked);
        blocks.push_back(std::move(split));
        queue.push_back(fresh);
      }
      touched_blocks.clear();
      buckets[b].clear();
    }
    touched_bytes.clear();
  }

  // Final blocks renumbered by first appearance over the nodes.
  std::unordered_map<std::uint32_t, std::uint32_t> renumber;
  std::vector<std::uint32_t> final_block(nodes);
  for (std::uint32_t node = 0; node < nodes; ++node) {
    const auto [it, fresh] = renumber.try_emplace(block_of[node], static_cast<std::uint32_t>(renumber.size()));
    final_block[node] = it->second;
  }
  const std::uint32_t X = topology.start_state;
  if (final_block[X] != final_block[S + X]) return std::nullopt;
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  const std::size_t count = renumber.size();
  std::vector<std::uint8_t> in_a(count, 0);
  std::vector<std::uint32_t> target(count, kNone);
  const std::vector<std::uint32_t>* reps = topology.raw_representatives.get();
  auto has_rep = [&](std::uint32_t s) { return s < reps->size() && (*reps)[s] != kNone; };
  for (std::uint32_t s = 0; s < D; ++s) {
    in_a[final_block[s]] = 1;
    std::uint32_t& t = target[final_block[S + s]];
    if (t == kNone) {
      t = s;
    } else if (reps != nullptr && !has_rep(t) && has_rep(s)) {
      t = s;
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (static_cast<bool>(in_a[k]) != (target[k] != kNone)) return std::nullopt;
  }
  std::vector<std::uint32_t> targets;
  targets.reserve(D);
  for (std::uint32_t s = 0; s < D; ++s) {
    const std::uint32_t t = target[final_block[s]];
    if (t == kNone) return std::nullopt;
    targets.push_back(t);
  }
  QUENLOR_INVARIANT(targets.size() == D, "TI paired refinement must give one target per state");
  return targets;
}

std::optional<InterchangeMap> InterchangeabilityDfa::canonical_paired_hopcroft_interchange_map(std::uint32_t x,
                                                                                               std::uint32_t y) {
  std::optional<std::vector<std::uint32_t>> targets = canonical_paired_hopcroft_targets(x, y);
  if (!targets) return std::nullopt;
  if (topology_->raw_to_state != nullptr) return topology_->scanner_map_from_state_targets(*targets);
  return InterchangeMap(
      InterchangeMap::Materialized{std::make_shared<const std::vector<std::uint32_t>>(std::move(*targets))});
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
