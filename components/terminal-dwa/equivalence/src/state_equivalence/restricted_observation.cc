// The restricted-observation pass: tokenizer states whose observations of
// the terminals that matter agree along every string of vocabulary bytes.
//
// The view variant treats the classes of the map it is given as blocks and
// refines block classes to the coarsest partition in which equal classes
// agree, per examined byte, on the target's class and observation label;
// with congruence it first separates members of different observation, so
// the result is a congruence of the view on those bytes. It refines by
// Hopcroft over edges labelled (byte, target label), so a chain of n states
// costs n log n rather than n rounds over n blocks; the rounds remain as the
// reference (QUENLOR_RESTRICTED_OBSERVATION_SIGNATURE_ROUNDS) and number the
// classes alike, by first appearance over the blocks. The raw variant labels raw states
// by their masked observation words and refines by Hopcroft over the sparse
// edges between active-language states, queueing the smaller half of each
// split so work stays proportional to the edges around processed blocks.
#include <algorithm>
#include <chrono>
#include <deque>
#include <numeric>

#include <absl/container/flat_hash_map.h>

#include "quenlor/finite_automata/refinable_partition.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"

namespace quenlor::terminal_dwa {

namespace {
std::uint32_t new_class(std::size_t count) {
  QUENLOR_INVARIANT(count < kNoState, "state class id exceeds u32::MAX");
  return static_cast<std::uint32_t>(count);
}
// Coarsest refinement of `labels` (dense from 0) under which equal classes
// have, label by label, edges to equal classes (a missing edge counts); at
// most one edge per state and label. On a refinable partition a split costs
// the smaller part, not the block, and the smaller half is queued:
// O(E log n). Block ids depend on the order of splits, which follows labels
// in order of first meeting.
std::vector<std::uint32_t> hopcroft_refine_labeled(std::span<const std::uint32_t> labels,
                                                   std::span<const std::uint32_t> offsets,
                                                   std::span<const std::uint64_t> edge_labels,
                                                   std::span<const std::uint32_t> targets) {
  const std::size_t n = labels.size();
  if (n == 0) return {};
  const auto initial_blocks = static_cast<std::uint32_t>(*std::max_element(labels.begin(), labels.end()) + 1);
  finite_automata::RefinablePartition blocks(labels, initial_blocks);
  std::vector<std::uint32_t> pred_offsets(n + 1, 0);
  for (std::uint32_t t : targets) ++pred_offsets[t + 1];
  for (std::size_t s = 0; s < n; ++s) pred_offsets[s + 1] += pred_offsets[s];
  std::vector<std::pair<std::uint64_t, std::uint32_t>> predecessors(targets.size());
  {
    std::vector<std::uint32_t> fill(pred_offsets.begin(), pred_offsets.end() - 1);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t e = offsets[s]; e < offsets[s + 1]; ++e) predecessors[fill[targets[e]]++] = {edge_labels[e], s};
    }
  }
  std::deque<std::uint32_t> queue;
  std::vector<std::uint8_t> queued(initial_blocks, 1);
  for (std::uint32_t b = 0; b < initial_blocks; ++b) queue.push_back(b);
  // The sources into the splitter grouped by label, labels in order of
  // first meeting and sources in meeting order within a label.
  absl::flat_hash_map<std::uint64_t, std::uint32_t> rank;
  std::vector<std::uint32_t> met_rank, met_source, group_start, grouped;
  std::vector<std::uint8_t> seen(n, 0);
  while (!queue.empty()) {
    const std::uint32_t splitter = queue.front();
    queue.pop_front();
    queued[splitter] = 0;
    rank.clear();
    met_rank.clear();
    met_source.clear();
    for (std::uint32_t i = blocks.begin(splitter); i < blocks.end(splitter); ++i) {
      const std::uint32_t m = blocks.element_at(i);
      for (std::uint32_t p = pred_offsets[m]; p < pred_offsets[m + 1]; ++p) {
        const auto [label, source] = predecessors[p];
        met_rank.push_back(rank.try_emplace(label, static_cast<std::uint32_t>(rank.size())).first->second);
        met_source.push_back(source);
      }
    }
    group_start.assign(rank.size() + 1, 0);
    for (std::uint32_t r : met_rank) ++group_start[r + 1];
    for (std::size_t r = 0; r < rank.size(); ++r) group_start[r + 1] += group_start[r];
    grouped.resize(met_source.size());
    {
      std::vector<std::uint32_t> fill(group_start.begin(), group_start.end() - 1);
      for (std::size_t i = 0; i < met_source.size(); ++i) grouped[fill[met_rank[i]]++] = met_source[i];
    }
    for (std::size_t r = 0; r < rank.size(); ++r) {
      const std::uint32_t lo = group_start[r], hi = group_start[r + 1];
      for (std::uint32_t i = lo; i < hi; ++i) {
        const std::uint32_t source = grouped[i];
        if (seen[source]) continue;
        seen[source] = 1;
        blocks.mark(source);
      }
      blocks.split([&](std::uint32_t b, std::uint32_t id) {
        queued.push_back(0);
        std::uint32_t pick = id;
        if (!queued[b] && blocks.size(b) <= blocks.size(id)) pick = b;
        if (!queued[pick]) {
          queued[pick] = 1;
          queue.push_back(pick);
        }
      });
      for (std::uint32_t i = lo; i < hi; ++i) seen[grouped[i]] = 0;
    }
  }
  return blocks.sets();
}

// Classes renumbered in order of first appearance.
std::vector<std::uint32_t> number_by_first_appearance(std::span<const std::uint32_t> classes) {
  std::vector<std::uint32_t> id(classes.empty() ? 0 : *std::max_element(classes.begin(), classes.end()) + 1, kNoState);
  std::vector<std::uint32_t> out(classes.size());
  std::uint32_t next = 0;
  for (std::size_t j = 0; j < classes.size(); ++j) {
    if (id[classes[j]] == kNoState) id[classes[j]] = next++;
    out[j] = id[classes[j]];
  }
  return out;
}

// The reference refinement: rounds of block signatures (class, then per
// byte the target's class and observation label) to the fixpoint, classes
// numbered by first appearance in the last round. Quadratic on long chains.
std::vector<std::uint32_t> refine_blocks_by_rounds(const std::vector<std::vector<std::uint32_t>>& blocks,
                                                   std::span<const std::uint32_t> block_of,
                                                   std::span<const std::uint32_t> label,
                                                   std::span<const std::uint8_t> bytes,
                                                   const std::vector<std::uint32_t>& flat,
                                                   std::vector<std::uint32_t> classes, std::size_t class_count) {
  const auto target = [&](std::size_t s, std::uint8_t b) { return flat[s * 256 + b]; };
  bool stable = false;
  for (std::size_t round = 0; round < blocks.size() && !stable; ++round) {
    absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> signatures;
    std::vector<std::uint32_t> next(blocks.size());
    std::vector<std::uint64_t> sig;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      const std::uint32_t rep = blocks[j][0];
      sig.assign(1, classes[j]);
      for (std::uint8_t b : bytes) {
        const std::uint32_t t = target(rep, b);
        sig.push_back(t == kNoState ? 0
                                 : (std::uint64_t{classes[block_of[t]]} + 1) +
                                       (std::uint64_t{label[t]} + 1) * (std::uint64_t{1} << 32));
      }
      const auto [it, fresh] = signatures.try_emplace(sig, static_cast<std::uint32_t>(signatures.size()));
      next[j] = it->second;
    }
    stable = signatures.size() == class_count && same_candidate_partition(classes, next);
    classes = std::move(next);
    class_count = signatures.size();
  }
  if (!stable) fail_internal_invariant("restricted-observation partition refinement did not stabilize");
  return classes;
}

}  // namespace

namespace restricted_observation {

ManyToOneIdMap compute_state_map(const TokenizerView& view, const BytePresence& byte_present,
                                 const ManyToOneIdMap* current_map, const ByteClasses* byte_classes, bool congruence) {
  const std::size_t n = view.states.size();
  if (n == 0) return {};
  const std::vector<std::uint8_t> bytes = active_byte_representatives(&byte_present, byte_classes);
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  const auto target = [&](std::size_t s, std::uint8_t b) { return flat[s * 256 + b]; };

  // Observation labels in observation order.
  std::vector<std::uint32_t> label(n);
  {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto key = [&](std::size_t s) {
      return std::tie(view.states[s].finalizers, view.states[s].possible_future_group_ids);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return key(a) != key(b) ? key(a) < key(b) : a < b;
    });
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0 && key(order[i]) != key(order[i - 1])) ++next;
      label[order[i]] = next;
    }
  }
  const auto any = [&](std::size_t s) {
    return std::any_of(flat.begin() + s * 256, flat.begin() + s * 256 + 256, [](std::uint32_t t) { return t != kNoState; });
  };

  std::vector<std::vector<std::uint32_t>> blocks;
  std::vector<std::uint32_t> block_of(n, kNoState);
  const auto open = [&](std::uint32_t s) {
    block_of[s] = new_class(blocks.size());
    blocks.push_back({s});
  };
  std::vector<std::uint32_t> classes;  // per block
  std::size_t class_count = 0;
  if (congruence) {
    absl::flat_hash_map<std::tuple<std::uint32_t, std::uint32_t, bool>, std::uint32_t> keyed;
    for (std::uint32_t s = 0; s < n; ++s) {
      std::uint32_t cls = s;
      if (current_map) {
        cls = s < current_map->original_to_internal.size() ? current_map->original_to_internal[s] : kNoState;
        if (cls == kNoState || cls >= current_map->num_classes()) continue;
      }
      const auto [it, fresh] = keyed.try_emplace({cls, label[s], any(s)}, static_cast<std::uint32_t>(blocks.size()));
      if (fresh) {
        open(s);
      } else {
        block_of[s] = it->second;
        blocks[it->second].push_back(s);
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      if (block_of[s] == kNoState) open(s);
    }
    absl::flat_hash_map<std::pair<std::uint32_t, bool>, std::uint32_t> start;
    for (const auto& block : blocks) {
      const auto [it, fresh] =
          start.try_emplace({label[block[0]], any(block[0])}, static_cast<std::uint32_t>(start.size()));
      classes.push_back(it->second);
    }
    class_count = start.size();
  } else {
    if (current_map) {
      for (const std::vector<std::uint32_t>& cls : current_map->internal_to_originals) {
        std::vector<std::uint32_t> members;
        for (std::uint32_t m : cls) {
          if (m < n && block_of[m] == kNoState) {
            block_of[m] = new_class(blocks.size());
            members.push_back(m);
          }
        }
        if (!members.empty()) blocks.push_back(std::move(members));
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      if (block_of[s] == kNoState) open(s);
    }
    classes.assign(blocks.size(), 0);
    class_count = blocks.empty() ? 0 : 1;
  }

  if (StateEquivalenceSettings::read().restricted_observation_signature_rounds) {
    classes = refine_blocks_by_rounds(blocks, block_of, label, bytes, flat, std::move(classes), class_count);
  } else {
    // Block j steps through its representative; an edge is labelled by its
    // byte and the target's own observation label, which is what a round
    // signature compares besides the target's class.
    std::vector<std::uint32_t> offsets{0}, targets;
    std::vector<std::uint64_t> edge_labels;
    for (const std::vector<std::uint32_t>& block : blocks) {
      for (std::uint8_t b : bytes) {
        const std::uint32_t t = target(block[0], b);
        if (t == kNoState) continue;
        edge_labels.push_back(std::uint64_t{b} | (std::uint64_t{label[t]} << 8));
        targets.push_back(block_of.at(t));
      }
      offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    }
    classes = number_by_first_appearance(hopcroft_refine_labeled(classes, offsets, edge_labels, targets));
  }

  ManyToOneIdMap out;
  out.original_to_internal.assign(n, kNoState);
  const std::uint32_t count = *std::max_element(classes.begin(), classes.end()) + 1;
  out.internal_to_originals.resize(count);
  out.representative_original_ids.assign(count, kNoState);
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    const std::uint32_t c = classes[j];
    if (out.internal_to_originals[c].empty()) out.representative_original_ids[c] = blocks[j][0];
    for (std::uint32_t s : blocks[j]) {
      out.original_to_internal[s] = c;
      out.internal_to_originals[c].push_back(s);
    }
  }
  return out;
}

}  // namespace restricted_observation

std::vector<std::uint32_t> hopcroft_refine_sparse(std::span<const std::uint32_t> labels,
                                                  const RawRelevantEdges& edges) {
  const std::vector<std::uint64_t> edge_labels(edges.labels.begin(), edges.labels.end());
  return hopcroft_refine_labeled(labels, edges.offsets, edge_labels, edges.targets);
}

std::optional<std::vector<std::uint32_t>> hopcroft_refine_sparse_edges(std::span<const std::uint32_t> labels,
                                                                       std::vector<std::uint32_t> offsets,
                                                                       std::vector<std::uint8_t> edge_bytes,
                                                                       std::vector<std::uint32_t> edge_targets) {
  const std::size_t n = labels.size();
  if (offsets.size() != n + 1 || edge_bytes.size() != edge_targets.size()) return std::nullopt;
  if (offsets.front() != 0 || offsets.back() != edge_targets.size()) return std::nullopt;
  if (!std::is_sorted(offsets.begin(), offsets.end())) return std::nullopt;
  if (std::any_of(edge_targets.begin(), edge_targets.end(), [&](std::uint32_t t) { return t >= n; })) {
    return std::nullopt;
  }
  return hopcroft_refine_sparse(labels, RawRelevantEdges{std::move(offsets), std::move(edge_bytes),
                                                         std::move(edge_targets)});
}

ManyToOneIdMap map_from_raw_classes(std::span<const std::uint32_t> classes) {
  const std::uint32_t count = classes.empty() ? 0 : *std::max_element(classes.begin(), classes.end()) + 1;
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped({classes.begin(), classes.end()}, count);
}

bool same_sparse_signature(std::uint32_t a, std::uint32_t b, std::span<const std::uint32_t> classes,
                           const RawRelevantEdges& edges) {
  if (classes[a] != classes[b]) return false;
  const std::uint32_t ea = edges.offsets[a], eb = edges.offsets[b];
  const std::uint32_t len = edges.offsets[a + 1] - ea;
  if (len != edges.offsets[b + 1] - eb) return false;
  for (std::uint32_t i = 0; i < len; ++i) {
    if (edges.labels[ea + i] != edges.labels[eb + i]) return false;
    if (classes[edges.targets[ea + i]] != classes[edges.targets[eb + i]]) return false;
  }
  return true;
}

bool same_candidate_partition(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  return same_partition(a, b);
}

std::optional<RawRestrictedObservationResult> compute_state_map_raw(const lexer::Tokenizer& tokenizer,
                                                                    std::span<const std::uint32_t> transitions,
                                                                    std::span<const std::uint8_t> active_groups,
                                                                    const BytePresence& relevant_bytes,
                                                                    const VisibleObservations& visible) {
  const std::uint32_t n = tokenizer.num_states();
  if (n == 0 || transitions.size() != std::size_t{n} * 256) return std::nullopt;
  const StateEquivalenceSettings settings = StateEquivalenceSettings::read();
  const auto start = std::chrono::steady_clock::now();
  const std::size_t words = (std::size_t{tokenizer.num_terminals()} + 63) / 64;
  std::vector<std::uint64_t> mask(std::max<std::size_t>(words, (active_groups.size() + 63) / 64), 0);
  for (std::size_t t = 0; t < active_groups.size(); ++t) {
    if (active_groups[t]) mask[t / 64] |= std::uint64_t{1} << (t % 64);
  }
  RawRestrictedObservationResult result;
  std::vector<std::uint8_t> active(n, 0);
  const auto masked_words = [&](const base::BitSet& set, auto&& visit) {
    std::vector<std::uint64_t> w(words, 0);
    for (std::uint64_t t : set.iter()) {
      if (t / 64 < mask.size() && (mask[t / 64] >> (t % 64) & 1)) w[t / 64] |= std::uint64_t{1} << (t % 64);
    }
    for (std::size_t i = 0; i < words; ++i) {
      if (w[i] != 0) visit(i, w[i]);
    }
  };
  if (visible.labels && visible.labels->size() == n) {
    result.observation_labels = *visible.labels;
    result.label_representatives = visible.representatives;
    for (std::uint32_t s = 0; s < n; ++s) {
      bool hit = false;
      const auto mark = [&](std::size_t, std::uint64_t) { hit = true; };
      masked_words(tokenizer.matched_terminal_bitset(s), mark);
      masked_words(tokenizer.possible_future_terminals(s), mark);
      active[s] = hit;
    }
  } else {
    absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> labels;
    std::uint64_t final_bits = 0, future_bits = 0, final_states = 0, future_states = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      std::vector<std::uint64_t> sig{0};
      masked_words(tokenizer.matched_terminal_bitset(s), [&](std::size_t i, std::uint64_t w) {
        sig.push_back(i);
        sig.push_back(w);
        ++sig[0];
        final_bits += static_cast<std::uint64_t>(__builtin_popcountll(w));
      });
      const std::size_t after_final = sig.size();
      masked_words(tokenizer.possible_future_terminals(s), [&](std::size_t i, std::uint64_t w) {
        sig.push_back(i);
        sig.push_back(w);
        future_bits += static_cast<std::uint64_t>(__builtin_popcountll(w));
      });
      final_states += after_final > 1;
      future_states += sig.size() > after_final;
      active[s] = sig.size() > 1;
      const auto [it, fresh] = labels.try_emplace(std::move(sig), static_cast<std::uint32_t>(labels.size()));
      if (fresh) result.label_representatives.push_back(s);
      result.observation_labels.push_back(it->second);
    }
    if (settings.profile_l2p_detail) {
      std::size_t groups = 0, nonzero_words = 0;
      for (std::uint8_t g : active_groups) groups += g != 0;
      for (std::uint64_t w : mask) nonzero_words += w != 0;
      diag::line("[quenlor/profile][raw_visible_observations] active_groups=%zu active_words=%zu labels=%zu "
                 "final_bits=%llu future_bits=%llu nonempty_final_states=%llu nonempty_future_states=%llu",
                 groups, nonzero_words, labels.size(), static_cast<unsigned long long>(final_bits),
                 static_cast<unsigned long long>(future_bits), static_cast<unsigned long long>(final_states),
                 static_cast<unsigned long long>(future_states));
    }
  }
  QUENLOR_INVARIANT(active.size() == n, "one active-language flag per raw state");
  result.observation_ms = ms_since(start);
  const auto refine_start = std::chrono::steady_clock::now();

  RawRelevantEdges edges;
  edges.offsets.push_back(0);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (active[s]) {
      for (int b = 0; b < 256; ++b) {
        if (!relevant_bytes[b]) continue;
        const std::uint32_t t = transitions[std::size_t{s} * 256 + b];
        if (t == kNoState || t >= n || !active[t]) continue;
        edges.labels.push_back(static_cast<std::uint8_t>(b));
        edges.targets.push_back(t);
      }
    }
    edges.offsets.push_back(static_cast<std::uint32_t>(edges.targets.size()));
  }
  if (!settings.raw_restricted_signature_refine) {
    result.state_map = map_from_raw_classes(hopcroft_refine_sparse(result.observation_labels, edges));
  } else {
    std::vector<std::uint32_t> classes = result.observation_labels;
    std::size_t count = classes.empty() ? 0 : std::size_t{*std::max_element(classes.begin(), classes.end())} + 1;
    bool stable = false;
    const bool timing = settings.profile_l2p_timing;
    for (std::uint64_t round = 1; round <= n; ++round) {
      absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> signatures;
      std::vector<std::uint32_t> next(n);
      std::vector<std::uint32_t> sig;
      for (std::uint32_t s = 0; s < n; ++s) {
        sig.assign(1, classes[s]);
        for (std::uint32_t e = edges.offsets[s]; e < edges.offsets[s + 1]; ++e) {
          sig.push_back(edges.labels[e]);
          sig.push_back(classes[edges.targets[e]]);
        }
        const auto [it, fresh] = signatures.try_emplace(sig, static_cast<std::uint32_t>(signatures.size()));
        next[s] = it->second;
      }
      if (timing) {
        diag::line("[quenlor/profile][raw_restricted_round] round=%llu classes=%zu",
                   static_cast<unsigned long long>(round), signatures.size());
      }
      stable = signatures.size() == count && same_candidate_partition(classes, next);
      classes = std::move(next);
      count = signatures.size();
      if (stable) {
        result.signature_rounds = round;
        break;
      }
    }
    if (!stable) return std::nullopt;
    result.state_map = map_from_raw_classes(classes);
  }
  result.refine_ms = ms_since(refine_start);
  return result;
}

}  // namespace quenlor::terminal_dwa
