// The steps of the weighted subset construction over a positive automaton.
//
// For one deterministic state and one label the caller gathers the member
// contributions, (target NWA state, weight id) pairs; `process_contribs`
// closes them under epsilon edges and maps them to a deterministic target
// (created when new) and an edge weight. A deterministic state is keyed by
// its subset: (NWA state, weight id) pairs ascending by state, weights
// non-zero; a one-member state is keyed (s, full). Ids follow creation
// order, and each new state is queued once for the caller to fill.
//
// All structures belong to one determinization run (`SubsetRun`), which the
// small-boundary determinization and its parallel rows share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/finite_programs/model.h"

namespace quenlor::parser_dwa::finite_programs {

using Contributions = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4>;
using SubsetKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

inline constexpr std::uint32_t kNoSingleton = 0xFFFFFFFFu;

// The epsilon closure's scratch: one weight per NWA state, all 0 between
// calls (reset through `touched`, never cleared whole).
struct EpsilonClosureScratch {
  std::vector<std::uint32_t> weights;
  std::vector<std::uint32_t> queue;
  std::vector<std::uint32_t> touched;
  explicit EpsilonClosureScratch(std::size_t nwa_states = 0) : weights(nwa_states, 0) {}
};

struct SubsetRun {
  std::vector<SmallBoundaryDwaState> states;
  std::vector<std::vector<std::uint32_t>> supports;  // member lists, key order
  absl::flat_hash_map<SubsetKey, std::uint32_t> subset_map;
  std::vector<std::uint32_t> singleton_ids;  // per NWA state, kNoSingleton when none yet
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>> single_cache;
  absl::flat_hash_map<Contributions, std::pair<std::uint32_t, std::uint32_t>> multi_cache;
  std::deque<std::pair<std::uint32_t, SubsetKey>> worklist;
  EpsilonClosureScratch scratch;

  explicit SubsetRun(std::size_t nwa_states) : singleton_ids(nwa_states, kNoSingleton), scratch(nwa_states) {}
};

// The contributions of one row, gathered per label and reused across rows:
// concrete labels by direct index, the wildcard, any other label in a map.
class LabelBuckets {
 public:
  explicit LabelBuckets(std::uint32_t label_count) : concrete_(label_count), marked_(label_count, 0) {}

  Contributions& bucket(std::int32_t label) {
    if (label >= 0 && static_cast<std::size_t>(label) < concrete_.size()) {
      const auto l = static_cast<std::uint32_t>(label);
      if (!marked_[l]) {
        marked_[l] = 1;
        touched_.push_back(l);
      }
      return concrete_[l];
    }
    if (label == kAnyLabel) return wildcard_;
    return other_[label];
  }

  // f(label, bucket) for the concrete labels ascending, then the wildcard,
  // then the other labels in signed order; every bucket is emptied after
  // (one holding more than 128 entries out of line releases them).
  template <typename F>
  void drain(F&& f) {
    auto take = [&](std::int32_t label, Contributions& b) {
      f(label, b);
      b.clear();
      if (b.capacity() > 128) Contributions().swap(b);
    };
    std::sort(touched_.begin(), touched_.end());
    for (std::uint32_t l : touched_) {
      marked_[l] = 0;
      take(static_cast<std::int32_t>(l), concrete_[l]);
    }
    touched_.clear();
    if (!wildcard_.empty()) take(kAnyLabel, wildcard_);
    if (other_.empty()) return;
    std::vector<std::pair<std::int32_t, Contributions>> rest(std::make_move_iterator(other_.begin()),
                                                             std::make_move_iterator(other_.end()));
    other_.clear();
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [label, b] : rest) take(label, b);
  }

 private:
  std::vector<Contributions> concrete_;
  std::vector<std::uint8_t> marked_;
  std::vector<std::uint32_t> touched_;
  Contributions wildcard_;
  absl::flat_hash_map<std::int32_t, Contributions> other_;
};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

// The budget check around a row: charges `work`, then refuses past the
// state or work limit (setting `exhausted`) or marks the transition limit;
// a set flag refuses also without a budget.
inline bool charge_row_budget(FastBoundaryWeightInterner& interner, std::size_t states, std::uint64_t transitions,
                              std::uint64_t work) {
  if (interner.budget) {
    interner.add_work(work);
    if (states > interner.budget->max_states || interner.work > interner.budget->max_work) {
      interner.exhausted = true;
      return false;
    }
    if (transitions > interner.budget->max_transitions) interner.exhausted = true;
  }
  return !interner.exhausted;
}

// Sorts by state and merges equal states with `unite`, in place.
template <typename Unite>
void compact_contributions(Contributions& contribs, Unite&& unite) {
  std::sort(contribs.begin(), contribs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < contribs.size(); ++i) {
    if (out > 0 && contribs[out - 1].first == contribs[i].first) {
      contribs[out - 1].second = unite(contribs[out - 1].second, contribs[i].second);
    } else {
      contribs[out++] = contribs[i];
    }
  }
  contribs.resize(out);
}

// (target state, edge weight), or nothing for no transition. Compacts
// `contribs` in place (sorted by state, equal states merged by union); an
// uncached list that spilled past 128 pairs is moved into the cache key and
// left empty.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fast_boundary_process_contribs(
    Contributions& contribs, absl::Span<const FastBoundaryNwaState> nwa, FastBoundaryWeightInterner& interner,
    SubsetRun& run);

// The weighted epsilon closure of `seeds` in the arithmetic of `weights`
// (`union_of` and `intersection` on ids; `covers(h, g)` when h already holds
// g): the interner's, or a parallel worker's overlay. `state_of(s)` is NWA
// state s; `spend(n)` is asked before the n epsilons of each queued state
// are read, and when it returns false there is no closure. Ascending by
// state, weights non-zero; leaves the scratch weights all zero.
template <typename Weights, typename Seeds, typename StateOf, typename Covers, typename Spend>
std::optional<SubsetKey> weighted_epsilon_closure(Weights& weights, const Seeds& seeds, EpsilonClosureScratch& scratch,
                                                  StateOf&& state_of, Covers&& covers, Spend&& spend) {
  std::vector<std::uint32_t>& cur = scratch.weights;
  scratch.queue.clear();
  scratch.touched.clear();
  // A state's first weight: it joins the closure and the queue.
  auto entered = [&](std::uint32_t s, std::uint32_t w) {
    QUENLOR_INVARIANT(s < cur.size(), "epsilon closure state out of range");
    if (cur[s] != kEmptyWeightId) return false;
    cur[s] = w;
    scratch.touched.push_back(s);
    scratch.queue.push_back(s);
    return true;
  };
  for (const auto& [s, w] : seeds) {
    if (w == kEmptyWeightId || entered(s, w)) continue;
    std::uint32_t& h = cur[s];
    if (const std::uint32_t u = weights.union_of(h, w); u != h) {
      h = u;
      scratch.queue.push_back(s);
    }
  }
  // A state is queued again whenever its weight grows and is rescanned then.
  bool spent = false;
  for (std::size_t head = 0; head < scratch.queue.size(); ++head) {
    const std::uint32_t s = scratch.queue[head];
    const auto& epsilons = state_of(s).epsilons;
    if (!spend(epsilons.size())) {
      spent = true;
      break;
    }
    for (const auto& [t, e] : epsilons) {
      const std::uint32_t g = weights.intersection(cur[s], e);
      if (g == kEmptyWeightId || entered(t, g)) continue;
      std::uint32_t& h = cur[t];
      if (g == h || h == kFullWeightId || covers(h, g)) continue;
      const std::uint32_t u = weights.union_of(h, g);
      if (u == h) continue;
      h = u;
      scratch.queue.push_back(t);
    }
  }
  std::sort(scratch.touched.begin(), scratch.touched.end());
  SubsetKey out;
  out.reserve(scratch.touched.size());
  for (std::uint32_t t : scratch.touched) {
    if (cur[t] != kEmptyWeightId) out.emplace_back(t, cur[t]);
    cur[t] = kEmptyWeightId;
  }
  if (spent) return std::nullopt;
  return out;
}

// The closure in the interner's arithmetic, with no limit of its own.
SubsetKey fast_boundary_epsilon_closure(absl::Span<const FastBoundaryNwaState> nwa,
                                        FastBoundaryWeightInterner& interner,
                                        absl::Span<const std::pair<std::uint32_t, std::uint32_t>> seeds,
                                        EpsilonClosureScratch& scratch);

// The deterministic state of [(s, w)], created when new. Callers pass the
// full weight.
std::uint32_t fast_boundary_singleton_state(std::uint32_t s, SubsetRun& run, std::uint32_t w);

}  // namespace quenlor::parser_dwa::finite_programs
