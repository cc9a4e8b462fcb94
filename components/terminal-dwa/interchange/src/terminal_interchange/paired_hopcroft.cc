// The exact certificate of a swap: worklist refinement of the DFA (copy A)
// together with a copy whose outputs are swapped (copy B), both started from
// the round-1 classes (a B state takes the class of its swapped one-step
// signature, or a virtual label no A state has). The swap has an interchange
// map exactly when the start state's two copies end in one block; every A
// block must then hold a B state, and each state maps to the first B state
// of its block (one with a raw representative preferred), that is to a
// state whose swapped copy behaves like it.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "worklist_refinement.h"

namespace quenlor::terminal_dwa::terminal_interchange {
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
  std::unordered_map<CanonicalSignature, std::uint32_t, CanonicalSignatureHash> virtual_labels;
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
  // Both copies refined together; the dead state of copy A is the
  // refinement's dead node (copy B's has no transitions either).
  const std::uint32_t L = *std::max_element(label.begin(), label.end());
  const std::vector<std::uint32_t> final_block =
      canonicalize(refine_in_place(reverse_edges(topology, 2), std::move(label), L + 1, D)).first;
  const std::size_t count = *std::max_element(final_block.begin(), final_block.end()) + 1;
  const std::uint32_t X = topology.start_state;
  if (final_block[X] != final_block[S + X]) return std::nullopt;
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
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
