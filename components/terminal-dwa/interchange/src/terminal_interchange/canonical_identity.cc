// Canonical identity of the states of an interchangeability DFA: Moore
// refinement over sparse one-step signatures, round after round, until a
// round's partition equals its predecessor's. A signature lists, in byte
// order, (byte, destination class, destination output) of every transition
// except those into the dead state's class with the empty output, so a
// transition into a silent state weighs like a missing one. Classes are
// numbered by first appearance in state order (by seed class order with a
// support seed). The stable partition gives the canonical quotient and the
// identity map (every raw state to its class representative), the witness of
// a swap that changes no output.
//
// The support quotient is the same fixed point computed directly: the
// coarsest transition-stable refinement of round 1 by worklist refinement
// (worklist_refinement.h), or by signature rounds over the classes of a
// finer seed.
#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"
#include "worklist_refinement.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace canonical_identity_detail {

using Clock = std::chrono::steady_clock;

// The components of `state`'s sparse signature over `classes`, one by one,
// each destination's output read through `output` (the identity, or a
// swap's ids): hashing and comparing walk them where they lie, since a
// round signs every state and most comparisons meet an equal signature.
template <typename Output>
class SignatureComponents {
 public:
  SignatureComponents(const RestrictedTopology& topology, std::uint32_t state, std::span<const std::uint32_t> classes,
                      Output& output)
      : row_(state < topology.dead_state ? topology.row(state) : std::span<const TopologyTransition>()),
        classes_(classes),
        dead_class_(topology.dead_state < classes.size() ? classes[topology.dead_state] : ~std::uint32_t{0}),
        output_(output) {}

  // The most components left.
  std::size_t most() const { return row_.size() - at_; }

  bool next(CanonicalComponent& out) {
    while (at_ < row_.size()) {
      const TopologyTransition& t = row_[at_++];
      const std::uint32_t c = classes_[t.destination];
      const std::uint32_t o = output_(t.destination);
      if (o == 0 && c == dead_class_) continue;
      out = {c, o, t.byte};
      return true;
    }
    return false;
  }

 private:
  std::span<const TopologyTransition> row_;
  std::size_t at_ = 0;
  std::span<const std::uint32_t> classes_;
  std::uint32_t dead_class_;
  Output& output_;
};

// The sparse signature of `state` over `classes`, each destination's
// output read through `output` (the identity, or a swap's ids).
template <typename Output>
CanonicalSignature signature_with(const RestrictedTopology& topology, std::uint32_t state,
                                  std::span<const std::uint32_t> classes, Output&& output) {
  CanonicalSignature out;
  SignatureComponents<Output> components(topology, state, classes, output);
  out.reserve(components.most());
  for (CanonicalComponent c; components.next(c);) out.push_back(c);
  return out;
}

struct SignatureHasher {
  std::uint64_t h = 0x2D3583D74F1A6E9BULL;
  void absorb(std::uint64_t v) {
    h = (h ^ std::rotl(v + 0x9E3779B97F4A7C15ULL, 17)) * 0x517CC1B727220A95ULL;
    h ^= h >> 29;
  }
};

// canonical_signature_hash of `state`'s signature, without building it.
template <typename Output>
std::uint64_t signature_hash_with(const RestrictedTopology& topology, std::uint32_t state,
                                  std::span<const std::uint32_t> classes, Output&& output) {
  SignatureHasher h;
  std::uint64_t size = 0;
  SignatureComponents<Output> components(topology, state, classes, output);
  for (CanonicalComponent c; components.next(c); ++size) {
    h.absorb(c.byte);
    h.absorb(c.cls);
    h.absorb(c.output);
  }
  h.absorb(size);
  return h.h;
}

// Whether the signatures of `p` and `q` are equal, without building them.
template <typename Output>
bool signatures_equal_with(const RestrictedTopology& topology, std::uint32_t p, std::uint32_t q,
                           std::span<const std::uint32_t> classes, Output&& output) {
  SignatureComponents<Output> left(topology, p, classes, output);
  SignatureComponents<Output> right(topology, q, classes, output);
  CanonicalComponent a, b;
  while (true) {
    const bool more = left.next(a);
    if (more != right.next(b)) return false;
    if (!more) return true;
    if (!(a == b)) return false;
  }
}

// Whether `state`'s signature equals `signature`, without building it.
template <typename Output>
bool signature_equals_with(const RestrictedTopology& topology, std::uint32_t state,
                           std::span<const std::uint32_t> classes, Output&& output,
                           std::span<const CanonicalComponent> signature) {
  SignatureComponents<Output> components(topology, state, classes, output);
  std::size_t i = 0;
  for (CanonicalComponent c; components.next(c); ++i) {
    if (i == signature.size() || !(c == signature[i])) return false;
  }
  return i == signature.size();
}

// Class graph of a partition: per class the sorted distinct classes whose
// representative has a transition into it, and the same labelled by byte.
void class_graph(const RestrictedTopology& topology, const std::vector<std::uint32_t>& class_of_state,
                 const std::vector<std::uint32_t>& representatives, std::vector<std::vector<std::uint32_t>>& preds,
                 std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>>* labelled) {
  preds.assign(representatives.size(), {});
  if (labelled != nullptr) labelled->assign(representatives.size(), {});
  for (std::uint32_t k = 0; k < representatives.size(); ++k) {
    const std::uint32_t rep = representatives[k];
    if (rep >= topology.dead_state) continue;
    for (const TopologyTransition& t : topology.row(rep)) {
      const std::uint32_t c = class_of_state[t.destination];
      preds[c].push_back(k);
      if (labelled != nullptr) (*labelled)[c].emplace_back(t.byte, k);
    }
  }
  for (auto& list : preds) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  if (labelled != nullptr) {
    for (auto& list : *labelled) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }
}

}  // namespace canonical_identity_detail

namespace cid = canonical_identity_detail;

std::uint64_t canonical_signature_hash(std::span<const CanonicalComponent> signature) {
  cid::SignatureHasher h;
  for (const CanonicalComponent& c : signature) {
    h.absorb(c.byte);
    h.absorb(c.cls);
    h.absorb(c.output);
  }
  h.absorb(signature.size());
  return h.h;
}

CanonicalSignature InterchangeabilityDfa::sparse_signature(std::uint32_t state,
                                                           std::span<const std::uint32_t> classes) const {
  const std::vector<std::uint32_t>& outputs = *output_of_state_;
  return cid::signature_with(*topology_, state, classes, [&](std::uint32_t t) { return outputs[t]; });
}

std::uint64_t InterchangeabilityDfa::canonical_identity_signature_hash(std::uint32_t state,
                                                                       std::span<const std::uint32_t> classes) const {
  const std::vector<std::uint32_t>& outputs = *output_of_state_;
  return cid::signature_hash_with(*topology_, state, classes, [&](std::uint32_t t) { return outputs[t]; });
}

bool InterchangeabilityDfa::canonical_identity_signatures_equal(std::uint32_t p, std::uint32_t q,
                                                                std::span<const std::uint32_t> classes) const {
  const std::vector<std::uint32_t>& outputs = *output_of_state_;
  return cid::signatures_equal_with(*topology_, p, q, classes, [&](std::uint32_t t) { return outputs[t]; });
}

CanonicalSignature InterchangeabilityDfa::canonical_swapped_signature_sparse(std::uint32_t state,
                                                                             std::span<const std::uint32_t> classes,
                                                                             SparseSwappedOutputIds& swapped) const {
  const std::vector<std::uint32_t>& outputs = *output_of_state_;
  return cid::signature_with(*topology_, state, classes, [&](std::uint32_t t) { return swapped.id(outputs[t]); });
}

std::optional<std::uint32_t> InterchangeabilityDfa::canonical_round_identity_class_for_signature(
    const CanonicalRound& round, std::span<const std::uint32_t> previous, const CanonicalSignature& signature) const {
  const auto it = round.signature_table.find(canonical_signature_hash(signature));
  if (it == round.signature_table.end()) return std::nullopt;
  for (std::uint32_t cls : it->second) {
    const std::vector<std::uint32_t>& outputs = *output_of_state_;
    if (cid::signature_equals_with(*topology_, round.representatives[cls], previous,
                                   [&](std::uint32_t t) { return outputs[t]; }, signature)) {
      return cls;
    }
  }
  return std::nullopt;
}

CanonicalRound InterchangeabilityDfa::build_round(std::size_t k) {
  const std::vector<std::uint32_t>& c = rounds_[k].class_of_state;
  const std::size_t n = c.size();
  CanonicalRound next;
  next.class_of_state.assign(n, 0);
  // A class for the signature of `state`, found among those with its hash
  // or created with `state` as representative.
  auto class_for = [&](std::uint32_t state, std::uint64_t hash) {
    std::vector<std::uint32_t>& bucket = next.signature_table[hash];
    for (std::uint32_t cls : bucket) {
      if (canonical_identity_signatures_equal(next.representatives[cls], state, c)) return cls;
    }
    const auto cls = static_cast<std::uint32_t>(next.representatives.size());
    next.representatives.push_back(state);
    bucket.push_back(cls);
    return cls;
  };
  if (support_seed_) {
    const std::vector<std::uint32_t>& seed_class = *support_seed_->quotient->class_of_state;
    const std::vector<std::uint32_t>& seed_reps = *support_seed_->quotient->representatives;
    std::vector<std::uint32_t> of_seed(seed_reps.size());
    for (std::size_t i = 0; i < seed_reps.size(); ++i) {
      of_seed[i] = class_for(seed_reps[i], canonical_identity_signature_hash(seed_reps[i], c));
    }
    for (std::size_t s = 0; s < n; ++s) next.class_of_state[s] = of_seed[seed_class[s]];
    return next;
  }
  if (k >= 1 && state_hashes_.size() == n && c[n - 1] == rounds_[k - 1].class_of_state[n - 1]) {
    return build_round_incrementally(k);
  }
  // Every state re-signed; the hashes stay for the next round.
  state_hashes_.assign(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    state_hashes_[s] = canonical_identity_signature_hash(s, c);
    next.class_of_state[s] = class_for(s, state_hashes_[s]);
  }
  return next;
}

// Only the predecessors of states whose class changed since the round
// before can change signature; a class's clean states keep theirs (and
// their stored hashes), so they stay together and dirty states are compared
// with the first state of each group. Renumbering by first appearance gives
// exactly the full construction's round.
CanonicalRound InterchangeabilityDfa::build_round_incrementally(std::size_t k) {
  const std::vector<std::uint32_t>& c = rounds_[k].class_of_state;
  const std::vector<std::uint32_t>& before = rounds_[k - 1].class_of_state;
  const std::size_t n = c.size();
  const std::uint32_t D = topology_->dead_state;
  const PredecessorLists& preds = *predecessors_;
  std::vector<std::uint8_t> dirty(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (c[s] == before[s] || s >= D) continue;
    for (std::uint32_t p : preds[s]) dirty[p] = 1;
  }
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  const std::uint32_t classes = static_cast<std::uint32_t>(rounds_[k].representatives.size());
  std::vector<std::vector<std::uint32_t>> dirty_of(classes);
  std::vector<std::uint32_t> first_clean(classes, kNone);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (dirty[s]) {
      state_hashes_[s] = canonical_identity_signature_hash(s, c);
      dirty_of[c[s]].push_back(s);
    } else if (first_clean[c[s]] == kNone) {
      first_clean[c[s]] = s;
    }
  }
  std::vector<std::uint32_t> provisional(c);
  std::uint32_t fresh = c.empty() ? 0 : *std::max_element(c.begin(), c.end()) + 1;
  for (std::uint32_t cls = 0; cls < classes; ++cls) {
    if (dirty_of[cls].empty()) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;  // (first state, id)
    if (first_clean[cls] != kNone) groups.emplace_back(first_clean[cls], cls);
    for (std::uint32_t s : dirty_of[cls]) {
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
        return state_hashes_[g.first] == state_hashes_[s] && canonical_identity_signatures_equal(g.first, s, c);
      });
      if (group == groups.end()) {
        groups.emplace_back(s, groups.empty() ? cls : fresh++);
        group = groups.end() - 1;
      }
      provisional[s] = group->second;
    }
  }
  CanonicalRound next;
  next.class_of_state.assign(n, 0);
  std::unordered_map<std::uint32_t, std::uint32_t> ids;
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto [it, is_new] = ids.try_emplace(provisional[s], static_cast<std::uint32_t>(next.representatives.size()));
    if (is_new) {
      next.signature_table[state_hashes_[s]].push_back(it->second);
      next.representatives.push_back(s);
    }
    next.class_of_state[s] = it->second;
  }
  return next;
}

void InterchangeabilityDfa::ensure_canonical_identity_round(std::size_t k) {
  const bool profiling = settings_.profile_l2p_timing;
  while (rounds_.size() <= k) {
    const auto started = cid::Clock::now();
    CanonicalRound next = build_round(rounds_.size() - 1);
    if (profiling) {
      diag::line("[quenlor/profile][terminal_interchangeability] canonical_identity_round=%zu classes=%zu "
                 "elapsed_ms=%.3f",
                 rounds_.size(), next.representatives.size(), ms_since(started));
    }
    rounds_.push_back(std::move(next));
  }
}

std::uint32_t InterchangeabilityDfa::ensure_canonical_identity_stable_round() {
  if (stable_round_) return *stable_round_;
  const std::uint64_t bound = 2 * static_cast<std::uint64_t>(topology_->dead_state) + 2;
  for (std::uint64_t i = 1; i <= bound; ++i) {
    ensure_canonical_identity_round(i);
    if (same_equality_partition_u32(rounds_[i - 1].class_of_state, rounds_[i].class_of_state)) {
      stable_round_ = static_cast<std::uint32_t>(i);
      return *stable_round_;
    }
  }
  fail_internal_invariant("canonical terminal interchangeability characterization did not stabilize within " +
                          std::to_string(bound) + " rounds");
}

TransportScannerStateMap InterchangeabilityDfa::canonical_identity_map_via_moore_history() {
  if (!canonical_quotient_) {
    const std::uint32_t r = ensure_canonical_identity_stable_round();
    const CanonicalRound& stable = rounds_[r];
    CanonicalQuotient q;
    q.class_of_state = std::make_shared<const std::vector<std::uint32_t>>(stable.class_of_state);
    q.representatives = std::make_shared<const std::vector<std::uint32_t>>(stable.representatives);
    cid::class_graph(*topology_, stable.class_of_state, stable.representatives, q.class_predecessors, nullptr);
    const std::size_t K = stable.representatives.size();
    const std::uint32_t D = topology_->dead_state;
    for (std::uint32_t j = 0; j <= r; ++j) {
      std::vector<std::uint32_t> history(K);
      for (std::size_t k = 0; k < K; ++k) history[k] = rounds_[j].class_of_state[stable.representatives[k]];
      std::vector<std::uint32_t> counts;
      if (!history.empty()) counts.assign(*std::max_element(history.begin(), history.end()) + 1, 0);
      for (std::size_t k = 0; k < K; ++k) {
        if (stable.representatives[k] < D) ++counts[history[k]];
      }
      q.class_history.push_back(std::move(history));
      q.history_class_counts.push_back(std::move(counts));
    }
    const std::vector<std::uint32_t>& before = rounds_[r - 1].class_of_state;
    constexpr std::uint32_t kNone = ~std::uint32_t{0};
    q.stable_forward.assign(rounds_[r - 1].representatives.size(), kNone);
    q.stable_backward.assign(K, kNone);
    for (std::uint32_t k = 0; k < K; ++k) {
      const std::uint32_t old = before[stable.representatives[k]];
      QUENLOR_INVARIANT(q.stable_forward[old] == kNone || q.stable_forward[old] == k,
                        "stable TI quotient split an identity class");
      QUENLOR_INVARIANT(q.stable_backward[k] == kNone || q.stable_backward[k] == old,
                        "stable TI quotient merged identity classes");
      q.stable_forward[old] = k;
      q.stable_backward[k] = old;
    }
    QUENLOR_INVARIANT(std::find(q.stable_forward.begin(), q.stable_forward.end(), kNone) == q.stable_forward.end() &&
                          std::find(q.stable_backward.begin(), q.stable_backward.end(), kNone) ==
                              q.stable_backward.end(),
                      "stable TI quotient omitted an identity class");
    canonical_quotient_ = std::move(q);
  }
  std::optional<TransportScannerStateMap> map = topology_->scanner_map_from_internal_quotient(
      canonical_quotient_->class_of_state, canonical_quotient_->representatives);
  QUENLOR_INVARIANT(map.has_value(), "identity TI quotient must retain a raw coordinate for every raw source class");
  return std::move(*map);
}

TransportScannerStateMap InterchangeabilityDfa::canonical_identity_map() {
  if (!canonical_identity_) {
    if (settings_.identity_from_support_quotient && !support_seed_) {
      ensure_support_quotient();
      QUENLOR_INVARIANT(!support_seed_,
                        "seeded support quotient is not necessarily the canonical current-round identity partition");
      QUENLOR_INVARIANT(support_quotient_ != nullptr, "support quotient pre-built before identity transport");
      std::optional<TransportScannerStateMap> map = topology_->scanner_map_from_internal_quotient(
          support_quotient_->class_of_state, support_quotient_->representatives);
      QUENLOR_INVARIANT(map.has_value(), "exact support identity quotient must retain a raw representative");
      if (settings_.validate_support_identity_map) {
        const SharedU32Array moore = canonical_identity_map_via_moore_history().materialized();
        const SharedU32Array support = map->materialized();
        QUENLOR_INVARIANT(*moore == *support,
                          "support-quotient identity transport diverged from canonical Moore identity transport");
      }
      canonical_identity_ = std::move(*map);
    } else {
      canonical_identity_ = canonical_identity_map_via_moore_history();
    }
  }
  return canonical_identity_->clone();
}

void InterchangeabilityDfa::ensure_support_quotient() {
  if (support_quotient_ != nullptr) return;
  const bool profiling = settings_.profile_l2p_timing;
  const auto started = cid::Clock::now();
  auto [classes, representatives] = support_identity_stable_partition();
  auto q = std::make_shared<SupportQuotient>();
  cid::class_graph(*topology_, classes, representatives, q->class_predecessors, &q->class_labelled_predecessors);
  q->class_of_state = std::make_shared<const std::vector<std::uint32_t>>(std::move(classes));
  q->representatives = std::make_shared<const std::vector<std::uint32_t>>(std::move(representatives));
  q->projection = topology_->scanner_projection_from_internal_quotient(q->class_of_state, q->representatives);
  q->class_has_raw_state.assign(q->class_count(), 0);
  for (std::uint64_t r = 0; r < q->projection.raw_count; ++r) {
    const std::uint32_t c = (*q->projection.raw_to_internal)[r];
    if (c < q->class_has_raw_state.size()) q->class_has_raw_state[c] = 1;
  }
  support_quotient_ = std::move(q);
  if (profiling) profile_.support_quotient_build_ns += ns_since(started);
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>
InterchangeabilityDfa::support_identity_stable_partition() {
  const std::uint32_t D = topology_->dead_state;
  const std::size_t N = static_cast<std::size_t>(D) + 1;
  if (support_seed_) {
    const std::vector<std::uint32_t>& seed_class = *support_seed_->quotient->class_of_state;
    const std::vector<std::uint32_t>& seed_rep = *support_seed_->quotient->representatives;
    const std::size_t n = seed_rep.size();
    QUENLOR_INVARIANT(seed_class.size() == N, "TI support seed must cover the topology's states");
    const std::vector<std::uint32_t>& outputs = *output_of_state_;
    std::vector<std::uint32_t> cur(n, 0);
    const std::uint64_t limit = 2 * static_cast<std::uint64_t>(n);
    for (std::uint64_t round = 1;; ++round) {
      const std::uint32_t dc = cur[seed_class[D]];
      std::unordered_map<CanonicalSignature, std::uint32_t, CanonicalSignatureHash> ids;
      std::vector<std::uint32_t> next(n);
      std::vector<std::uint32_t> first_seed_class;
      for (std::size_t i = 0; i < n; ++i) {
        CanonicalSignature signature;
        const std::uint32_t s = seed_rep[i];
        if (s < D) {
          for (const TopologyTransition& t : topology_->row(s)) {
            const std::uint32_t c = cur[seed_class[t.destination]];
            const std::uint32_t o = outputs[t.destination];
            if (c == dc && o == 0) continue;
            signature.push_back({c, o, t.byte});
          }
        }
        const auto [it, fresh] = ids.try_emplace(std::move(signature), static_cast<std::uint32_t>(ids.size()));
        if (fresh) first_seed_class.push_back(static_cast<std::uint32_t>(i));
        next[i] = it->second;
      }
      if (same_equality_partition_u32(cur, next)) {
        std::vector<std::uint32_t> classes(N);
        for (std::size_t s = 0; s < N; ++s) classes[s] = next[seed_class[s]];
        std::vector<std::uint32_t> reps;
        reps.reserve(first_seed_class.size());
        for (std::uint32_t i : first_seed_class) reps.push_back(seed_rep[i]);
        return {std::move(classes), std::move(reps)};
      }
      cur = std::move(next);
      if (round >= limit) {
        fail_internal_invariant("seeded support terminal interchangeability characterization did not stabilize "
                                "within " +
                                std::to_string(std::max<std::uint64_t>(limit, 1)) + " rounds");
      }
    }
  }
  const bool profiling = settings_.profile_l2p_timing;
  const auto t0 = cid::Clock::now();
  ensure_canonical_identity_round(1);
  QUENLOR_INVARIANT(rounds_.size() >= 2, "TI canonical round 1 must exist");
  const auto t1 = cid::Clock::now();
  const std::vector<std::uint32_t> initial = rounds_[1].class_of_state;
  const auto K = static_cast<std::uint32_t>(rounds_[1].representatives.size());
  const auto t2 = cid::Clock::now();
  const ReverseEdges reverse = reverse_edges(*topology_, 1);
  const auto t3 = cid::Clock::now();
  std::vector<std::uint32_t> refined = refine_in_place(reverse, initial, K, D);
  const auto t4 = cid::Clock::now();
  auto result = canonicalize(refined);
  const auto t5 = cid::Clock::now();
  if (settings_.sparse_worklist_quotient_verify) {
    const std::vector<std::uint32_t> full = refine_plainly(reverse, initial, K, D);
    QUENLOR_INVARIANT(same_equality_partition_u32(result.first, full),
                      "assertion failed: same_equality_partition_u32(&inplace.0, &full.0)");
  }
  if (profiling) {
    diag::line("[quenlor/profile][ti_support_quotient_inplace] states=%zu edges=%zu initial_classes=%u "
               "final_classes=%zu round1_ms=%.3f partition_init_ms=%.3f reverse_ms=%.3f refine_ms=%.3f "
               "canonicalize_ms=%.3f total_ms=%.3f",
               N, reverse.edges.size(), K, result.second.size(), ms_between(t0, t1), ms_between(t1, t2),
               ms_between(t2, t3),
               ms_between(t3, t4), ms_between(t4, t5), ms_between(t0, t5));
  }
  return result;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
