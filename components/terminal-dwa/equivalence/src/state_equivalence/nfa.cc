// Exact and bounded tokenizer-state maps for tokenizers with epsilon moves.
//
// A raw state is judged through its epsilon-closed configuration: what the
// configuration matches and may still match, and on each relevant byte the
// configuration that follows. Candidates (the classes of the seed map, each
// acting through its first member) start in classes of equal observation
// and split until every class is stable: two candidates stay together only
// when, on every byte, the successor configurations hold candidates of the
// same classes. The worklist keeps the largest part of a split block under
// its id and re-signs only predecessors of moved candidates, in the manner
// of Hopcroft; the iterated form stops after k rounds. Both run over a
// prebuilt sparse powerset or over the configurations the representatives
// reach, which the exact map builds itself.
#include <algorithm>
#include <chrono>
#include <deque>
#include <numeric>
#include <optional>
#include <span>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"

namespace quenlor::terminal_dwa {

namespace {

using CandidateSignature = std::vector<std::uint32_t>;

void sort_unique(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::size_t distinct_labels(std::span<const std::uint32_t> labels) {
  std::vector<std::uint32_t> copy(labels.begin(), labels.end());
  sort_unique(copy);
  return copy.size();
}

// Per configuration the candidates owning one of its (counted) members.
std::vector<std::vector<std::uint32_t>> target_sets(std::span<const Configuration> configurations,
                                                    std::span<const std::uint64_t> block_of,
                                                    std::optional<std::span<const std::uint8_t>> mask) {
  std::vector<std::vector<std::uint32_t>> out(configurations.size());
  for (std::size_t c = 0; c < configurations.size(); ++c) {
    for (std::uint32_t raw : configurations[c]) {
      if (mask && !(*mask)[raw]) continue;
      out[c].push_back(static_cast<std::uint32_t>(block_of[raw]));
    }
    sort_unique(out[c]);
  }
  return out;
}

class WorklistRefinement {
 public:
  WorklistRefinement(std::span<const std::uint32_t> initial, std::span<const std::uint32_t> candidate_configs,
                     const std::vector<std::vector<std::uint32_t>>& targets, std::span<const std::uint32_t> offsets,
                     std::span<const RelevantPowersetEdge> edges)
      : configs_(candidate_configs), targets_(targets), offsets_(offsets), edges_(edges) {
    const std::size_t n = initial.size();
    block_.assign(initial.begin(), initial.end());
    position_.assign(n, 0);
    changed_.assign(n, 0);
    const std::uint32_t top = *std::max_element(initial.begin(), initial.end());
    members_.resize(std::size_t{top} + 1);
    for (std::uint32_t c = 0; c < n; ++c) {
      position_[c] = static_cast<std::uint32_t>(members_[block_[c]].size());
      members_[block_[c]].push_back(c);
    }
    signature_.resize(members_.size());
    changed_list_.resize(members_.size());
    queued_.assign(members_.size(), 0);
    // Candidates are met in ascending order, so a list only needs to drop
    // a repeat of its last entry to stay ascending without duplicates. The
    // lists lie in one array: a count pass, then a fill pass.
    std::vector<std::uint32_t> last(n, kNoState);
    const auto each_predecessor = [&](auto&& f) {
      for (std::uint32_t m = 0; m < n; ++m) {
        if (targets_[configs_[m]].empty()) continue;
        for_each_edge(m, [&](const RelevantPowersetEdge& e) {
          for (std::uint32_t x : targets_[e.target]) {
            if (last[x] == m) continue;
            last[x] = m;
            f(x, m);
          }
        });
      }
    };
    predecessor_offsets_.assign(std::size_t{n} + 1, 0);
    each_predecessor([&](std::uint32_t x, std::uint32_t) { ++predecessor_offsets_[x + 1]; });
    for (std::size_t x = 0; x < n; ++x) predecessor_offsets_[x + 1] += predecessor_offsets_[x];
    predecessors_.resize(predecessor_offsets_[n]);
    std::vector<std::size_t> fill(predecessor_offsets_.begin(), predecessor_offsets_.end() - 1);
    last.assign(n, kNoState);
    each_predecessor([&](std::uint32_t x, std::uint32_t m) { predecessors_[fill[x]++] = m; });
    for (std::uint32_t b = 0; b < members_.size(); ++b) {
      if (members_[b].size() > 1) push(b);
    }
  }

  std::vector<std::uint32_t> run() {
    while (!queue_.empty()) {
      const std::uint32_t y = queue_.front();
      queue_.pop_front();
      queued_[y] = 0;
      if (members_[y].size() <= 1) {
        changed_list_[y].clear();
        continue;
      }
      moved_.clear();
      if (!signature_[y]) {
        first_visit(y);
      } else {
        later_visit(y);
      }
      for (std::uint32_t x : moved_) {
        for (std::size_t i = predecessor_offsets_[x]; i < predecessor_offsets_[x + 1]; ++i) {
          const std::uint32_t m = predecessors_[i];
          const std::uint32_t b = block_[m];
          if (members_[b].size() <= 1 || !signature_[b] || changed_[m]) continue;
          changed_[m] = 1;
          changed_list_[b].push_back(m);
          push(b);
        }
      }
    }
    return block_;
  }

 private:
  template <typename F>
  void for_each_edge(std::uint32_t candidate, F&& f) const {
    const std::uint32_t c = configs_[candidate];
    QUENLOR_INVARIANT(std::size_t{c} + 1 < offsets_.size(), "configuration out of range");
    for (std::uint32_t e = offsets_[c]; e < offsets_[c + 1]; ++e) f(edges_[e]);
  }

  // The signature's words from `used_` on, the length returned. Words are
  // stored through the pointer once room is made: the per-word push_back
  // was the visit's main cost.
  std::size_t sign(std::uint32_t candidate) {
    std::size_t at = used_;
    const auto room = [&](std::size_t k) {
      if (words_.size() < at + k) words_.resize(std::max(words_.size() * 2, at + k));
      return words_.data() + at;
    };
    if (targets_[configs_[candidate]].empty()) return 0;
    for_each_edge(candidate, [&](const RelevantPowersetEdge& e) {
      const std::vector<std::uint32_t>& t = targets_[e.target];
      if (t.empty()) return;
      if (t.size() == 1) {
        std::uint32_t* const w = room(3);
        w[0] = std::uint32_t{e.byte} + 1;
        w[1] = 1;
        w[2] = block_[t[0]] + 1;
        at += 3;
        return;
      }
      blocks_.clear();
      for (std::uint32_t x : t) blocks_.push_back(block_[x]);
      sort_unique(blocks_);
      std::uint32_t* const w = room(2 + blocks_.size());
      w[0] = std::uint32_t{e.byte} + 1;
      w[1] = static_cast<std::uint32_t>(blocks_.size());
      for (std::size_t i = 0; i < blocks_.size(); ++i) w[2 + i] = blocks_[i] + 1;
      at += 2 + blocks_.size();
    });
    return at - used_;
  }

  std::span<const std::uint32_t> signed_words(std::size_t offset, std::size_t length) const {
    return {words_.data() + offset, length};
  }

  void push(std::uint32_t b) {
    if (queued_[b]) return;
    queued_[b] = 1;
    queue_.push_back(b);
  }

  // One visit's groups by signature in order of first appearance. Each
  // distinct signature stays in `words_` once; a repeat's words are
  // overwritten by the next candidate's. Equal hashes chain and compare
  // word for word.
  struct SignedGroup {
    std::size_t offset = 0, length = 0;
    std::uint32_t next = kNoState;  // the next group of an equal hash
    std::vector<std::uint32_t> members;
  };

  void reset_groups() {
    groups_.clear();
    group_index_.clear();
    used_ = 0;
  }

  // `m`, signed at `used_` with `length` words, joins its group.
  void add_to_group(std::uint32_t m, std::size_t length) {
    const std::span<const std::uint32_t> sig = signed_words(used_, length);
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
    for (const std::uint32_t w : sig) h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    const auto fresh = static_cast<std::uint32_t>(groups_.size());
    const auto [it, inserted] = group_index_.try_emplace(h, fresh);
    std::uint32_t g = it->second;
    std::uint32_t last = kNoState;
    while (!inserted && g != kNoState) {
      const SignedGroup& at = groups_[g];
      if (std::ranges::equal(signed_words(at.offset, at.length), sig)) break;
      last = g;
      g = at.next;
    }
    if (inserted || g == kNoState) {
      g = fresh;
      if (last != kNoState) groups_[last].next = g;
      groups_.push_back({used_, length, kNoState, {}});
      used_ += length;
    }
    groups_[g].members.push_back(m);
  }

  std::size_t largest() const {
    std::size_t best = 0;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (groups_[g].members.size() >= groups_[best].members.size()) best = g;
    }
    return best;
  }

  CandidateSignature signature_of(const SignedGroup& g) const {
    const std::span<const std::uint32_t> words = signed_words(g.offset, g.length);
    return CandidateSignature(words.begin(), words.end());
  }

  void new_block(SignedGroup& group) {
    const auto id = static_cast<std::uint32_t>(members_.size());
    QUENLOR_INVARIANT(id != kNoState, "partition block id exceeds u32::MAX");
    for (std::uint32_t i = 0; i < group.members.size(); ++i) {
      const std::uint32_t m = group.members[i];
      block_[m] = id;
      position_[m] = i;
      moved_.push_back(m);
    }
    members_.push_back(std::move(group.members));
    signature_.push_back(signature_of(group));
    changed_list_.emplace_back();
    queued_.push_back(0);
  }

  void first_visit(std::uint32_t y) {
    reset_groups();
    for (std::uint32_t m : members_[y]) add_to_group(m, sign(m));
    QUENLOR_INVARIANT(!groups_.empty(), "nonempty block has a signature group");
    const std::size_t keep = largest();
    members_[y] = std::move(groups_[keep].members);
    for (std::uint32_t i = 0; i < members_[y].size(); ++i) position_[members_[y][i]] = i;
    signature_[y] = signature_of(groups_[keep]);
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (g != keep) new_block(groups_[g]);
    }
  }

  void later_visit(std::uint32_t y) {
    std::vector<std::uint32_t> listed;
    listed.swap(changed_list_[y]);
    reset_groups();
    std::size_t differing = 0;
    for (std::uint32_t m : listed) {
      if (!changed_[m] || block_[m] != y) continue;
      changed_[m] = 0;
      const std::size_t length = sign(m);
      if (std::ranges::equal(signed_words(used_, length), *signature_[y])) continue;
      add_to_group(m, length);
      ++differing;
    }
    // Nothing lists y again before this visit ends: its list's room stays.
    listed.clear();
    changed_list_[y].swap(listed);
    if (differing == 0) return;
    std::optional<std::size_t> keep;
    if (differing == members_[y].size()) keep = largest();
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (keep && g == *keep) continue;
      for (std::uint32_t m : groups_[g].members) remove_member(y, m);
    }
    if (keep) signature_[y] = signature_of(groups_[*keep]);
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (!keep || g != *keep) new_block(groups_[g]);
    }
  }

  void remove_member(std::uint32_t y, std::uint32_t m) {
    std::vector<std::uint32_t>& list = members_[y];
    const std::uint32_t at = position_[m];
    QUENLOR_INVARIANT(at < list.size() && list[at] == m, "block member out of place");
    list[at] = list.back();
    position_[list[at]] = at;
    list.pop_back();
  }

  std::span<const std::uint32_t> configs_;
  const std::vector<std::vector<std::uint32_t>>& targets_;
  std::span<const std::uint32_t> offsets_;
  std::span<const RelevantPowersetEdge> edges_;
  std::vector<std::uint32_t> block_, position_;
  std::vector<std::uint8_t> changed_, queued_;
  std::vector<std::vector<std::uint32_t>> members_, changed_list_;
  std::vector<std::size_t> predecessor_offsets_;  // x's predecessors: [offsets[x], offsets[x + 1])
  std::vector<std::uint32_t> predecessors_;
  std::vector<std::optional<CandidateSignature>> signature_;
  std::deque<std::uint32_t> queue_;
  std::vector<std::uint32_t> moved_;
  std::vector<std::uint32_t> blocks_;  // sign's scratch
  std::vector<std::uint32_t> words_;   // the visit's signatures; `used_` of them kept
  std::size_t used_ = 0;
  std::vector<SignedGroup> groups_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> group_index_;
};

// At most k rounds of (class, edges to abstracted configurations).
std::vector<std::uint32_t> refine_iterated(std::span<const std::uint32_t> initial,
                                           std::span<const std::uint32_t> candidate_configs,
                                           std::span<const Configuration> configurations,
                                           std::span<const std::uint64_t> block_of,
                                           std::optional<std::span<const std::uint8_t>> mask,
                                           std::span<const std::uint32_t> offsets,
                                           std::span<const RelevantPowersetEdge> edges, std::size_t k) {
  std::vector<std::uint32_t> classes(initial.begin(), initial.end());
  const auto counts = [&](std::uint32_t raw) { return !mask || (*mask)[raw]; };
  std::vector<std::uint8_t> has_counted(configurations.size(), 1);
  if (mask) {
    for (std::size_t c = 0; c < configurations.size(); ++c) {
      has_counted[c] = std::any_of(configurations[c].begin(), configurations[c].end(), counts);
    }
  }
  for (std::size_t round = 0; round < k; ++round) {
    const std::uint32_t top = classes.empty() ? 0 : *std::max_element(classes.begin(), classes.end());
    absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> lists;
    std::vector<std::uint32_t> abstraction(configurations.size(), kNoState);
    for (std::size_t c = 0; c < configurations.size(); ++c) {
      std::vector<std::uint32_t> members;
      for (std::uint32_t raw : configurations[c]) {
        if (counts(raw)) members.push_back(classes[block_of[raw]]);
      }
      sort_unique(members);
      if (members.size() == 1) {
        abstraction[c] = members[0];
      } else if (!members.empty()) {
        const auto [it, fresh] = lists.try_emplace(members, top + 1 + static_cast<std::uint32_t>(lists.size()));
        abstraction[c] = it->second;
      }
    }
    absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> keys;
    std::vector<std::uint32_t> next(classes.size());
    for (std::size_t m = 0; m < classes.size(); ++m) {
      std::vector<std::uint32_t> key{classes[m]};
      const std::uint32_t c = candidate_configs[m];
      if (has_counted[c]) {
        for (std::uint32_t e = offsets[c]; e < offsets[c + 1]; ++e) {
          if (!has_counted[edges[e].target]) continue;
          key.push_back(std::uint32_t{edges[e].byte} + 1);
          key.push_back(abstraction[edges[e].target] + 1);
        }
      }
      const auto [it, fresh] = keys.try_emplace(std::move(key), static_cast<std::uint32_t>(keys.size()));
      next[m] = it->second;
    }
    const bool stable = same_partition(classes, next);
    classes = std::move(next);
    if (stable) break;
  }
  return classes;
}

}  // namespace

std::vector<std::uint32_t> powerset_output_class_ids(std::span<const FlatDfaState> states) {
  absl::flat_hash_map<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>, std::uint32_t> ids;
  std::vector<std::uint32_t> out;
  out.reserve(states.size());
  for (const FlatDfaState& s : states) {
    const auto [it, fresh] =
        ids.try_emplace({s.finalizers, s.possible_future_group_ids}, static_cast<std::uint32_t>(ids.size()));
    out.push_back(it->second);
  }
  return out;
}

namespace nfa {

std::vector<std::uint32_t> refine_prebuilt_sparse_powerset_worklist(
    std::span<const std::uint32_t> initial_classes, std::span<const std::uint32_t> candidate_configs,
    std::span<const Configuration> configurations, std::span<const std::uint64_t> block_of,
    std::optional<std::span<const std::uint8_t>> mask, std::span<const std::uint32_t> edge_offsets,
    std::span<const RelevantPowersetEdge> edges, bool by_configuration) {
  const std::size_t n = initial_classes.size();
  if (n < 2) return {initial_classes.begin(), initial_classes.end()};
  QUENLOR_INVARIANT(candidate_configs.size() == n, "one configuration per candidate");
  if (!by_configuration) {
    const std::vector<std::vector<std::uint32_t>> targets = target_sets(configurations, block_of, mask);
    return WorklistRefinement(initial_classes, candidate_configs, targets, edge_offsets, edges).run();
  }
  // A candidate signs through its configuration alone, so candidates of one
  // configuration and one initial class never part: the coarsest stable
  // partition over one node per such pair, lifted, is the candidates'. Many
  // raw states share a closure, so the nodes are often a fraction of them.
  std::vector<std::uint32_t> node_of_config(configurations.size(), kNoState);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> later_classes;  // (configuration, class) past its first class
  std::vector<std::uint32_t> node_of(n), node_config, node_initial;
  for (std::size_t m = 0; m < n; ++m) {
    const std::uint32_t c = candidate_configs[m];
    QUENLOR_INVARIANT(c < configurations.size(), "configuration out of range");
    std::uint32_t& first = node_of_config[c];
    const auto fresh = static_cast<std::uint32_t>(node_config.size());
    std::uint32_t node = first;
    if (first == kNoState) {
      node = first = fresh;
    } else if (node_initial[first] != initial_classes[m]) {
      node = later_classes.try_emplace((std::uint64_t{c} << 32) | initial_classes[m], fresh).first->second;
    }
    if (node == fresh) {
      node_config.push_back(c);
      node_initial.push_back(initial_classes[m]);
    }
    node_of[m] = node;
  }
  // Per configuration the nodes owning one of its (counted) members.
  std::vector<std::vector<std::uint32_t>> targets(configurations.size());
  for (std::size_t c = 0; c < configurations.size(); ++c) {
    for (std::uint32_t raw : configurations[c]) {
      if (mask && !(*mask)[raw]) continue;
      targets[c].push_back(node_of[block_of[raw]]);
    }
    sort_unique(targets[c]);
  }
  const std::vector<std::uint32_t> blocks =
      WorklistRefinement(node_initial, node_config, targets, edge_offsets, edges).run();
  std::vector<std::uint32_t> out(n);
  for (std::size_t m = 0; m < n; ++m) out[m] = blocks[node_of[m]];
  return out;
}

ManyToOneIdMap compute_state_map_from_prebuilt_sparse_powerset(const lexer::Tokenizer& tokenizer,
                                                               const ManyToOneIdMap* seed, bool iterate,
                                                               std::size_t k,
                                                               std::optional<std::span<const std::uint8_t>> mask,
                                                               const PrebuiltSparsePowerset& powerset) {
  const std::uint32_t n = tokenizer.num_states();
  QUENLOR_INVARIANT(powerset.raw_to_config.size() == n, "prebuilt powerset must have one entry per raw state");
  QUENLOR_INVARIANT(powerset.output_class_by_config.size() >= powerset.configurations.size(),
                    "prebuilt powerset must have an output class per configuration");
  QUENLOR_INVARIANT(powerset.edge_offsets.size() > powerset.configurations.size(),
                    "prebuilt powerset must have edge offsets per configuration");
  QUENLOR_INVARIANT(!mask || mask->size() == n, "raw-state mask must have one entry per raw state");
  const CandidatePartition candidates = candidate_partition(n, seed);
  std::vector<std::uint32_t> configs, initial;
  for (std::uint32_t r : candidates.representatives) {
    const std::uint32_t c = powerset.raw_to_config[r];
    if (c == kNoState) fail_internal_invariant("prebuilt powerset omitted candidate raw representative " + std::to_string(r));
    if (c >= powerset.configurations.size()) {
      fail_internal_invariant("prebuilt powerset mapped raw representative " + std::to_string(r) +
                              " to invalid configuration " + std::to_string(c));
    }
    configs.push_back(c);
    initial.push_back(powerset.output_class_by_config[c]);
  }
  std::vector<std::uint32_t> labels;
  if (iterate) {
    labels = refine_iterated(initial, configs, powerset.configurations, candidates.block_of, mask,
                             powerset.edge_offsets, powerset.edges, k);
  } else {
    const auto start = std::chrono::steady_clock::now();
    labels = refine_prebuilt_sparse_powerset_worklist(initial, configs, powerset.configurations, candidates.block_of,
                                                      mask, powerset.edge_offsets, powerset.edges,
                                                      !StateEquivalenceSettings::read().nfa_worklist_per_candidate);
    if (profile_l2p_timing()) {
      diag::line("[quenlor/profile][nfa_restricted_worklist] states=%u candidates=%zu configs=%zu edges=%zu "
                 "classes=%zu total_ms=%.3f",
                 n, candidates.blocks.size(), powerset.configurations.size(), powerset.edges.size(),
                 distinct_labels(labels), ms_since(start));
    }
  }
  return build_state_map(candidates.blocks, candidates.representatives, labels, n);
}

namespace {

// The configurations the representatives reach, interned, with the
// successor row of each block over the relevant bytes.
struct RepresentativeGraph {
  ConfigInterner interner;
  std::vector<std::uint32_t> block_config;
  std::vector<std::uint32_t> successors;  // blocks x relevant bytes
  bool over_limit = false;
};

std::vector<std::uint64_t> observation_words(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> config,
                                             std::optional<TerminalMask> mask) {
  const std::size_t w = (std::size_t{tokenizer.num_terminals()} + 63) / 64;
  std::vector<std::uint64_t> words(2 * w, 0);
  const auto set = [&](std::size_t offset, std::uint32_t t) {
    if (mask && !terminal_passes(*mask, t)) return;
    QUENLOR_INVARIANT(t / 64 < w, "terminal beyond the observation words");
    words[offset + t / 64] |= std::uint64_t{1} << (t % 64);
  };
  for (std::uint32_t s : config) {
    for (std::uint32_t t : tokenizer.matched_terminals_iter(s)) set(0, t);
    for (std::uint32_t t : tokenizer.possible_future_terminals_iter(s)) set(w, t);
  }
  return words;
}

}  // namespace

ManyToOneIdMap compute_state_map(const lexer::Tokenizer& tokenizer, const MaxLengthStatistic& statistic,
                                 std::optional<TerminalMask> active_terminals, const ManyToOneIdMap* initial,
                                 bool kbounded, std::size_t k) {
  const std::uint32_t n = tokenizer.num_states();
  if (n == 0) return ManyToOneIdMap::from_original_to_internal_allowing_unmapped({}, 0);
  std::vector<std::uint8_t> relevant;
  for (int b = 0; b < 256; ++b) {
    if (statistic.byte_present[b]) relevant.push_back(static_cast<std::uint8_t>(b));
  }
  const CandidatePartition candidates = candidate_partition(n, initial);
  const std::size_t blocks = candidates.blocks.size();
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures = tokenizer.all_singleton_epsilon_closures();
  std::optional<std::vector<std::uint8_t>> active;
  if (active_terminals) active = active_raw_states(tokenizer, *active_terminals);
  const std::vector<std::uint8_t>* active_ptr = active ? &*active : nullptr;
  const StateEquivalenceSettings settings = StateEquivalenceSettings::read();
  const std::uint64_t max_configurations = settings.nfa_state_map_max_configurations;
  const auto keep_input = [&] { return initial ? *initial : identity_state_map(n); };

  RepresentativeGraph graph;
  for (std::uint32_t r : candidates.representatives) {
    const std::span<const std::uint32_t> closure = closures->index(r);
    graph.block_config.push_back(
        intern_config(project_raw_config({closure.begin(), closure.end()}, active_ptr), graph.interner));
  }
  // Initial labels: equal observation words, numbered by first appearance.
  std::vector<std::uint32_t> labels(blocks);
  {
    absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> words;
    for (std::size_t j = 0; j < blocks; ++j) {
      const auto [it, fresh] =
          words.try_emplace(observation_words(tokenizer, graph.interner.configurations[graph.block_config[j]],
                                              active_terminals),
                            static_cast<std::uint32_t>(words.size()));
      labels[j] = it->second;
    }
  }
  // Successors, with generation-stamped marks over raw states.
  graph.successors.assign(blocks * relevant.size(), kNoState);
  std::vector<std::uint32_t> stamp(n, 0);
  std::uint32_t generation = 0;
  std::vector<std::uint32_t> collected;
  for (std::size_t j = 0; j < blocks; ++j) {
    // The interner grows below; keep the members apart.
    const Configuration from = graph.interner.configurations[graph.block_config[j]];
    for (std::size_t bi = 0; bi < relevant.size(); ++bi) {
      if (++generation == 0) {
        std::fill(stamp.begin(), stamp.end(), 0);
        generation = 1;
      }
      collected.clear();
      for (std::uint32_t raw : from) {
        const std::uint32_t t = tokenizer.get_transition(raw, relevant[bi]);
        if (t == kNoState) continue;
        for (std::uint32_t m : closures->index(t)) {
          QUENLOR_INVARIANT(m < n, "configuration member out of range");
          if ((active_ptr && !(*active_ptr)[m]) || stamp[m] == generation) continue;
          stamp[m] = generation;
          collected.push_back(m);
        }
      }
      if (collected.empty()) continue;
      std::sort(collected.begin(), collected.end());
      graph.successors[j * relevant.size() + bi] = intern_config(collected, graph.interner);
      if (graph.interner.configurations.size() > max_configurations) return keep_input();
    }
  }
  const std::size_t r = relevant.size();
  if (!kbounded) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Configuration>& configurations = graph.interner.configurations;
    std::vector<std::uint32_t> owner(configurations.size(), kNoState);
    for (std::size_t j = 0; j < blocks; ++j) {
      if (owner[graph.block_config[j]] == kNoState) owner[graph.block_config[j]] = static_cast<std::uint32_t>(j);
    }
    std::vector<std::uint32_t> offsets{0};
    std::vector<RelevantPowersetEdge> edges;
    for (std::size_t c = 0; c < configurations.size(); ++c) {
      if (owner[c] != kNoState) {
        for (std::size_t bi = 0; bi < r; ++bi) {
          const std::uint32_t t = graph.successors[owner[c] * r + bi];
          if (t != kNoState) edges.push_back({relevant[bi], t});
        }
      }
      offsets.push_back(static_cast<std::uint32_t>(edges.size()));
    }
    labels = refine_prebuilt_sparse_powerset_worklist(labels, graph.block_config, configurations,
                                                      candidates.block_of, std::nullopt, offsets, edges,
                                                      !settings.nfa_worklist_per_candidate);
    if (settings.profile_l2p_timing) {
      diag::line("[quenlor/profile][nfa_restricted_direct_worklist] states=%u candidates=%zu configs=%zu edges=%zu "
                 "classes=%zu total_ms=%.3f",
                 n, blocks, configurations.size(), edges.size(), distinct_labels(labels), ms_since(start));
    }
  } else {
    std::vector<std::uint32_t> members;
    for (std::size_t iteration = 1; iteration <= k; ++iteration) {
      absl::flat_hash_map<CandidateSignature, std::uint32_t> signatures;
      std::vector<std::uint32_t> next(blocks);
      for (std::size_t j = 0; j < blocks; ++j) {
        CandidateSignature sig{labels[j]};
        for (std::size_t bi = 0; bi < r; ++bi) {
          const std::uint32_t t = graph.successors[j * r + bi];
          if (t == kNoState) {
            sig.push_back(0);
            continue;
          }
          members.clear();
          for (std::uint32_t raw : graph.interner.configurations[t]) {
            members.push_back(labels[candidates.block_of[raw]] + 1);
          }
          sort_unique(members);
          sig.push_back(static_cast<std::uint32_t>(members.size()) + 1);
          sig.insert(sig.end(), members.begin(), members.end());
        }
        const auto [it, fresh] = signatures.try_emplace(std::move(sig), static_cast<std::uint32_t>(signatures.size()));
        next[j] = it->second;
      }
      const bool stable = same_partition(labels, next);
      labels = std::move(next);
      if (stable) break;
    }
  }
  return build_state_map(candidates.blocks, candidates.representatives, labels, n);
}

}  // namespace nfa

}  // namespace quenlor::terminal_dwa
