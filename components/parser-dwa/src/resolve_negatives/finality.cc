// Finality carried backwards over epsilon, default and PUSH edges: the
// pending pass, the direct pass, the worklist and the parallel waves.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "../parser_dwa/pool.h"
#include "../templates/clock.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/switches.h"
#include "resolve_negatives/ptr_pair_hash.h"

namespace quenlor::parser_dwa::resolve_negatives {

namespace {

using templates::Clock;
using templates::ms_since;

bool same(const Weight& a, const Weight& b) { return a.ptr_key() == b.ptr_key(); }

}  // namespace

std::optional<GuardedFinalWeight> GuardedFinalWeight::initial(const Weight& w) {
  if (w.is_empty()) return std::nullopt;
  return GuardedFinalWeight{w, std::nullopt};
}

std::optional<GuardedFinalWeight> GuardedFinalWeight::intersection_with_edge(const Weight& edge) const {
  if (weight.is_empty() || edge.is_empty()) return std::nullopt;
  if (guard && same(*guard, edge)) return *this;
  if (edge.is_full()) return GuardedFinalWeight{weight, edge};
  if (weight.is_full()) return GuardedFinalWeight{edge, edge};
  Weight r = weight.intersection_uncached(edge);
  if (r.is_empty()) return std::nullopt;
  return GuardedFinalWeight{std::move(r), edge};
}

std::optional<GuardedFinalWeight> GuardedFinalWeight::intersection_with_edge_cached(const Weight& edge,
                                                                                  ScopedWeightOpCache& cache) const {
  if (weight.is_empty() || edge.is_empty()) return std::nullopt;
  if (guard && same(*guard, edge)) return *this;
  Weight r = cache.intersection(weight, edge);
  if (r.is_empty()) return std::nullopt;
  return GuardedFinalWeight{std::move(r), edge};
}

bool merge_guarded_final_weight(std::optional<GuardedFinalWeight>& slot, GuardedFinalWeight candidate,
                                ScopedWeightOpCache& cache) {
  if (candidate.weight.is_empty()) return false;
  if (!slot) {
    slot = std::move(candidate);
    return true;
  }
  Weight u = cache.union_with(slot->weight, candidate.weight);
  if (u == slot->weight) return false;
  slot->weight = std::move(u);
  if (!(slot->guard && candidate.guard && same(*slot->guard, *candidate.guard))) slot->guard.reset();
  return true;
}

std::optional<GuardedFinalWeight> union_guarded_pending(PendingList list, ScopedWeightOpCache& cache) {
  if (list.empty()) return std::nullopt;
  if (list.size() == 1) return std::move(list[0]);
  std::vector<const Weight*> refs;
  bool shared_guard = list[0].guard.has_value();
  for (const GuardedFinalWeight& g : list) {
    refs.push_back(&g.weight);
    if (!g.guard || !list[0].guard || !same(*g.guard, *list[0].guard)) shared_guard = false;
  }
  Weight u = cache.union_all(refs);
  if (u.is_empty()) return std::nullopt;
  return GuardedFinalWeight{std::move(u), shared_guard ? list[0].guard : std::nullopt};
}

namespace {

std::optional<GuardedFinalWeight> initial_final_weight(const std::optional<Weight>& final_weight) {
  return final_weight ? GuardedFinalWeight::initial(*final_weight) : std::nullopt;
}

}  // namespace

Finals collect_initial_final_weights(const NWA& nwa) {
  Finals finals;
  finals.reserve(nwa.states().size());
  for (const auto& s : nwa.states()) finals.push_back(initial_final_weight(s.final_weight));
  return finals;
}

namespace {

void write_final_weight(std::optional<Weight>& slot, std::optional<GuardedFinalWeight>& solved) {
  if (solved && !solved->weight.is_empty()) {
    slot = std::move(solved->weight);
  } else {
    slot.reset();
  }
}

}  // namespace

void write_final_weights(NWA& nwa, Finals finals) {
  auto& states = nwa.states_mut();
  for (std::size_t i = 0; i < states.size() && i < finals.size(); ++i) {
    write_final_weight(states[i].final_weight, finals[i]);
  }
}

namespace {

// Calls f(edge) for each edge of `state` that carries finality into a state
// below `n`, in label order. The labels between the negative ones (first) and
// the default are skipped unread: a state may hold hundreds of them.
template <typename F>
void for_each_finality_edge(const weighted_automata::NWAState& state, std::size_t n, F&& f) {
  auto each = [&](const weighted_automata::NwaEdges& edges) {
    for (const auto& e : edges) {
      if (e.target < n && !e.weight.is_empty()) f(e);
    }
  };
  each(state.epsilons);
  const auto& rows = state.transitions;
  for (auto it = rows.begin(); it != rows.end() && it->first < 0; ++it) each(it->second);
  if (const auto* d = default_row(state)) each(*d);
}

}  // namespace

PredLists::PredLists(std::size_t states, const std::vector<std::uint32_t>& targets, std::vector<OwnedPredEdge> edges)
    : first_(states + 1, 0) {
  for (std::uint32_t t : targets) ++first_[t + 1];
  for (std::size_t t = 1; t <= states; ++t) first_[t] += first_[t - 1];
  // Placed in slot order, so that no slot holds a default weight first.
  std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1), from(edges.size());
  for (std::uint32_t k = 0; k < edges.size(); ++k) from[next[targets[k]]++] = k;
  edges_.reserve(edges.size());
  for (std::uint32_t k : from) edges_.push_back(std::move(edges[k]));
}

PredLists PredLists::with(const std::vector<std::uint32_t>& more_targets, std::vector<OwnedPredEdge> more) && {
  if (more.empty()) return std::move(*this);
  std::vector<std::uint32_t> targets;
  targets.reserve(edges_.size() + more.size());
  for (std::uint32_t t = 0; t < size(); ++t) targets.insert(targets.end(), first_[t + 1] - first_[t], t);
  targets.insert(targets.end(), more_targets.begin(), more_targets.end());
  std::vector<OwnedPredEdge> edges = std::move(edges_);
  edges.insert(edges.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return PredLists(size(), targets, std::move(edges));
}

PredLists finality_pred_lists(const NWA& nwa) {
  const std::size_t n = nwa.states().size();
  std::vector<std::uint32_t> targets;
  std::vector<OwnedPredEdge> edges;
  for (std::uint32_t s = 0; s < n; ++s) {
    for_each_finality_edge(nwa.states()[s], n, [&](const weighted_automata::NwaEdge& e) {
      targets.push_back(e.target);
      edges.push_back({e.weight, s});
    });
  }
  return PredLists(n, targets, std::move(edges));
}

PredLists finality_pred_lists_within(const NWA& nwa, const std::vector<std::uint32_t>& within) {
  constexpr std::uint32_t kOutside = std::numeric_limits<std::uint32_t>::max();
  const std::size_t n = nwa.states().size();
  std::vector<std::uint32_t> local(n, kOutside);
  for (std::uint32_t i = 0; i < within.size(); ++i) local[within[i]] = i;
  std::vector<std::uint32_t> targets;
  std::vector<OwnedPredEdge> edges;
  for (std::uint32_t i = 0; i < within.size(); ++i) {
    for_each_finality_edge(nwa.states()[within[i]], n, [&](const weighted_automata::NwaEdge& e) {
      if (local[e.target] == kOutside) fail_internal_invariant("a finality edge leaves the states it is carried in");
      targets.push_back(local[e.target]);
      edges.push_back({e.weight, i});
    });
  }
  return PredLists(within.size(), targets, std::move(edges));
}

std::optional<std::vector<std::uint32_t>> finality_order(const PredLists& preds, std::size_t n) {
  std::vector<std::uint32_t> out_degree(n, 0);
  for (const OwnedPredEdge& e : preds.edges()) ++out_degree[e.source];
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (out_degree[s] == 0) order.push_back(s);
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    for (const OwnedPredEdge& e : preds[order[head]]) {
      if (--out_degree[e.source] == 0) order.push_back(e.source);
    }
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

std::optional<AcyclicFinalityPlan> prepare_acyclic_finality_plan(const NWA& nwa) {
  const std::size_t n = nwa.states().size();
  AcyclicFinalityPlan plan;
  if (n == 0) return plan;
  plan.preds = finality_pred_lists(nwa);
  std::vector<std::uint32_t> in_degree(n, 0);
  auto each_edge = [&](std::uint32_t s, auto&& f) {
    const auto& state = nwa.states()[s];
    for (const auto& e : state.epsilons) {
      if (e.target < n && !e.weight.is_empty()) f(e.target);
    }
    for (const auto& [label, edges] : state.transitions) {
      for (const auto& e : edges) {
        if (e.target < n && !e.weight.is_empty()) f(e.target);
      }
    }
  };
  for (std::uint32_t s = 0; s < n; ++s) each_edge(s, [&](std::uint32_t t) { ++in_degree[t]; });
  std::vector<std::uint32_t> topo;
  topo.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (in_degree[s] == 0) topo.push_back(s);
  }
  for (std::size_t head = 0; head < topo.size(); ++head) {
    each_edge(topo[head], [&](std::uint32_t t) {
      if (--in_degree[t] == 0) topo.push_back(t);
    });
  }
  if (topo.size() != n) return std::nullopt;
  std::reverse(topo.begin(), topo.end());
  plan.order = std::move(topo);
  return plan;
}

namespace {

// What a state is sent before its own turn, kept in one flat table: one
// slot per finality edge, the edges of a source side by side, filled in
// the order they are sent. A state's own final weight stays in `finals`
// until its turn and comes first, as in a list per state; the list per
// state it replaces took about 170 bytes per state at once.
struct SentToSources {
  explicit SentToSources(const PredLists& preds) : first(preds.size() + 1, 0), used(preds.size(), 0) {
    for (const OwnedPredEdge& e : preds.edges()) ++first[e.source + 1];
    for (std::size_t s = 1; s < first.size(); ++s) first[s] += first[s - 1];
  }
  // The slot for the next value sent to `source`.
  std::uint32_t next(std::uint32_t source) { return first[source] + used[source]++; }
  std::uint32_t begin(std::uint32_t s) const { return first[s]; }
  std::uint32_t end(std::uint32_t s) const { return first[s] + used[s]; }
  std::size_t slots() const { return first.back(); }

  std::vector<std::uint32_t> first;  // per state, its first slot; the total last
  std::vector<std::uint32_t> used;   // per state, its slots filled so far
};

void pending_pass(const PredLists& preds, const std::vector<std::uint32_t>& order, Finals& finals,
                  ScopedWeightOpCache& cache) {
  SentToSources sent(preds);
  // Empty slots construct no weight: an empty weight shares one count.
  std::vector<std::optional<GuardedFinalWeight>> values(sent.slots());
  PendingList list;
  for (std::uint32_t s : order) {
    list.clear();
    if (finals[s]) list.push_back(std::move(*finals[s]));
    finals[s].reset();
    for (std::uint32_t k = sent.begin(s); k < sent.end(s); ++k) list.push_back(std::move(*values[k]));
    std::optional<GuardedFinalWeight> merged = union_guarded_pending(std::move(list), cache);
    if (!merged) continue;
    for (const OwnedPredEdge& e : preds[s]) {
      if (auto c = merged->intersection_with_edge_cached(e.weight, cache)) values[sent.next(e.source)] = std::move(*c);
    }
    finals[s] = std::move(merged);
  }
}

void direct_pass(const PredLists& preds, const std::vector<std::uint32_t>& order, Finals& finals,
                 ScopedWeightOpCache& cache, bool count_pairs) {
  std::uint64_t propagated = 0, guarded = 0, full = 0;
  absl::flat_hash_set<std::pair<std::uintptr_t, std::uintptr_t>> pairs;
  for (std::uint32_t s : order) {
    if (!finals[s]) continue;
    const GuardedFinalWeight cur = *finals[s];
    for (const OwnedPredEdge& e : preds[s]) {
      if (count_pairs) {
        ++propagated;
        if (cur.guard && same(*cur.guard, e.weight)) {
          ++guarded;
        } else if (cur.weight.is_full() || e.weight.is_full()) {
          ++full;
        } else {
          pairs.emplace(cur.weight.ptr_key(), e.weight.ptr_key());
        }
      }
      if (auto c = cur.intersection_with_edge_cached(e.weight, cache)) {
        merge_guarded_final_weight(finals[e.source], std::move(*c), cache);
      }
    }
  }
  if (count_pairs) {
    const std::uint64_t intersections = propagated - guarded - full;
    std::fprintf(stderr,
                 "[quenlor/profile][finality_pair_reuse] propagated_edges=%llu guarded_edges=%llu full_shortcuts=%llu "
                 "intersection_edges=%llu unique_intersection_pairs=%zu pair_reuse=%llu\n",
                 static_cast<unsigned long long>(propagated), static_cast<unsigned long long>(guarded),
                 static_cast<unsigned long long>(full), static_cast<unsigned long long>(intersections), pairs.size(),
                 static_cast<unsigned long long>(intersections > pairs.size() ? intersections - pairs.size() : 0));
  }
}

void worklist(const PredLists& preds, Finals& finals, ScopedWeightOpCache& cache) {
  std::vector<char> queued(finals.size(), 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < finals.size(); ++s) {
    if (finals[s]) {
      queue.push_back(s);
      queued[s] = 1;
    }
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    queued[s] = 0;
    if (!finals[s]) continue;
    const GuardedFinalWeight cur = *finals[s];
    for (const OwnedPredEdge& e : preds[s]) {
      auto c = cur.intersection_with_edge_cached(e.weight, cache);
      if (c && merge_guarded_final_weight(finals[e.source], std::move(*c), cache) && !queued[e.source]) {
        queued[e.source] = 1;
        queue.push_back(e.source);
      }
    }
  }
}

// Small waves (long chains make many) stay on this thread: a fork costs
// more than their work.
constexpr std::size_t kMinParallelItems = 32;

template <typename F>
void for_ranges(std::size_t begin, std::size_t end, F&& f) {
  if (end - begin < kMinParallelItems) {
    if (begin < end) f(begin, end);
    return;
  }
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(begin, end),
                    [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
}

// The union of each wave state's pending list, in parallel, each split with
// its own cache.
std::vector<std::optional<GuardedFinalWeight>> wave_unions(const std::vector<std::uint32_t>& wave,
                                                           std::vector<PendingList>& pending) {
  std::vector<PendingList> entries(wave.size());
  for (std::size_t i = 0; i < wave.size(); ++i) entries[i] = std::move(pending[wave[i]]), pending[wave[i]].clear();
  std::vector<std::optional<GuardedFinalWeight>> out(wave.size());
  for_ranges(0, wave.size(), [&](std::size_t begin, std::size_t end) {
    ScopedWeightOpCache cache;
    for (std::size_t i = begin; i < end; ++i) out[i] = union_guarded_pending(std::move(entries[i]), cache);
  });
  return out;
}

std::vector<PendingList> take_pending(Finals& finals) {
  std::vector<PendingList> pending(finals.size());
  for (std::size_t s = 0; s < finals.size(); ++s) {
    if (finals[s]) pending[s].push_back(std::move(*finals[s]));
    finals[s].reset();
  }
  return pending;
}

void dedup_waves(const PredLists& preds, const std::vector<std::uint32_t>& order, Finals& finals, bool detail) {
  // A state's list is its own final weight (in `finals` until its wave) and
  // the results of the jobs sent to it, as job numbers.
  SentToSources sent(preds);
  std::vector<std::uint32_t> sent_jobs(sent.slots());
  std::vector<std::pair<GuardedFinalWeight, Weight>> jobs;
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, std::size_t, PtrPairHash> index;
  std::vector<std::optional<GuardedFinalWeight>> results;
  std::uint64_t live_total = 0, uses_total = 0;
  const auto waves = finality_reverse_topo_waves(preds, finals.size(), order);
  for (std::size_t k = 0; k < waves.size(); ++k) {
    const auto& wave = waves[k];
    std::vector<std::optional<GuardedFinalWeight>> merged(wave.size());
    for_ranges(0, wave.size(), [&](std::size_t begin, std::size_t end) {
      ScopedWeightOpCache cache;
      PendingList list;
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t s = wave[i];
        list.clear();
        if (finals[s]) list.push_back(std::move(*finals[s]));
        finals[s].reset();
        for (std::uint32_t j = sent.begin(s); j < sent.end(s); ++j) list.push_back(*results[sent_jobs[j]]);
        merged[i] = union_guarded_pending(std::move(list), cache);
      }
    });
    std::vector<std::pair<std::uint32_t, std::size_t>> uses;
    const std::size_t first_new = jobs.size();
    std::uint64_t live = 0, propagated = 0;
    for (std::size_t i = 0; i < wave.size(); ++i) {
      if (!merged[i]) continue;
      ++live;
      for (const OwnedPredEdge& e : preds[wave[i]]) {
        auto [it, fresh] = index.try_emplace({merged[i]->weight.ptr_key(), e.weight.ptr_key()}, jobs.size());
        if (fresh) jobs.emplace_back(*merged[i], e.weight);
        uses.emplace_back(e.source, it->second);
      }
    }
    live_total += live;
    uses_total += uses.size();
    results.resize(jobs.size());
    for_ranges(first_new, jobs.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) results[j] = jobs[j].first.intersection_with_edge(jobs[j].second);
    });
    for (std::size_t i = 0; i < wave.size(); ++i) {
      if (merged[i]) finals[wave[i]] = std::move(merged[i]);
    }
    for (const auto& [source, job] : uses) {
      if (results[job]) sent_jobs[sent.next(source)] = static_cast<std::uint32_t>(job), ++propagated;
    }
    if (detail) {
      std::fprintf(stderr,
                   "[quenlor/profile][finality_dedup_wave] wave=%zu live_states=%llu edge_uses=%llu total_jobs=%zu "
                   "new_jobs=%zu propagated_edges=%llu\n",
                   k, static_cast<unsigned long long>(live), static_cast<unsigned long long>(uses_total), jobs.size(),
                   jobs.size() - first_new, static_cast<unsigned long long>(propagated));
    }
  }
  if (detail) {
    std::fprintf(stderr,
                 "[quenlor/profile][finality_dedup_summary] live_state_visits=%llu edge_uses=%llu "
                 "unique_intersection_jobs=%zu compression=%.2f\n",
                 static_cast<unsigned long long>(live_total), static_cast<unsigned long long>(uses_total), jobs.size(),
                 static_cast<double>(uses_total) / static_cast<double>(std::max<std::size_t>(jobs.size(), 1)));
  }
}

void chunked_waves(const PredLists& preds, const std::vector<std::uint32_t>& order, Finals& finals, bool detail) {
  const std::size_t workers = detail::pool_threads();
  std::vector<PendingList> pending = take_pending(finals);
  const auto waves = finality_reverse_topo_waves(preds, finals.size(), order);
  for (std::size_t k = 0; k < waves.size(); ++k) {
    const auto& wave = waves[k];
    const auto merged = wave_unions(wave, pending);
    std::size_t live = 0, live_edges = 0;
    for (std::size_t i = 0; i < wave.size(); ++i) {
      if (merged[i]) ++live, live_edges += preds[wave[i]].size();
    }
    if (live == 0) continue;
    const std::size_t mean = std::max<std::size_t>((live_edges + live - 1) / live, 1);
    struct Task {
      std::size_t index, start, end;
    };
    std::vector<Task> tasks;
    std::size_t split_states = 0, max_chunk_edges = 0, propagated = 0;
    for (std::size_t i = 0; i < wave.size(); ++i) {
      const std::size_t e = preds[wave[i]].size();
      if (!merged[i] || e == 0) continue;
      const std::size_t parts = std::max<std::size_t>(std::min(workers, (e + mean - 1) / mean), 1);
      split_states += parts > 1;
      const std::size_t chunk = (e + parts - 1) / parts;
      for (std::size_t start = 0; start < e; start += chunk) {
        tasks.push_back({i, start, std::min(start + chunk, e)});
        max_chunk_edges = std::max(max_chunk_edges, std::min(start + chunk, e) - start);
      }
    }
    std::vector<absl::InlinedVector<std::pair<std::uint32_t, GuardedFinalWeight>, 4>> outputs(tasks.size());
    for_ranges(0, tasks.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const Task& task = tasks[k];
        const auto& r = merged[task.index];
        if (!r) throw InternalInvariantViolation("propagation task only exists for live finality state");
        const auto& list = preds[wave[task.index]];
        for (std::size_t p = task.start; p < task.end; ++p) {
          if (auto c = r->intersection_with_edge(list[p].weight)) outputs[k].emplace_back(list[p].source, std::move(*c));
        }
      }
    });
    for (std::size_t i = 0; i < wave.size(); ++i) {
      if (merged[i]) finals[wave[i]] = merged[i];
    }
    for (auto& out : outputs) {
      for (auto& [source, c] : out) pending[source].push_back(std::move(c)), ++propagated;
    }
    if (detail) {
      std::fprintf(stderr,
                   "[quenlor/profile][finality_chunked_wave] wave=%zu states=%zu live_states=%zu total_live_edges=%zu "
                   "mean_live_edges=%zu split_states=%zu tasks=%zu max_chunk_edges=%zu propagated_edges=%zu\n",
                   k, wave.size(), live, live_edges, mean, split_states, tasks.size(), max_chunk_edges, propagated);
    }
  }
}

}  // namespace

std::vector<std::vector<std::uint32_t>> finality_reverse_topo_waves(const PredLists& preds, std::size_t n,
                                                                   const std::vector<std::uint32_t>& order) {
  std::vector<std::size_t> level(n, 0);
  std::size_t top = 0;
  for (std::uint32_t s : order) {
    for (const OwnedPredEdge& e : preds[s]) {
      level[e.source] = std::max(level[e.source], level[s] + 1);
      top = std::max(top, level[e.source]);
    }
  }
  std::vector<std::vector<std::uint32_t>> waves(n == 0 ? 0 : top + 1);
  for (std::uint32_t s : order) waves[level[s]].push_back(s);
  return waves;
}

namespace {

void solve_with_cache(FinalitySolver solver, const PredLists& preds, const std::vector<std::uint32_t>& order,
                      Finals& finals, ScopedWeightOpCache& cache, const Settings& settings) {
  switch (solver) {
    case FinalitySolver::kDedupWaves:
      return dedup_waves(preds, order, finals, settings.finality_dedup_waves_detail);
    case FinalitySolver::kChunkedWaves:
      return chunked_waves(preds, order, finals, settings.finality_chunked_waves_detail);
    case FinalitySolver::kDirect:
      return direct_pass(preds, order, finals, cache, settings.finality_pair_reuse_profile);
    case FinalitySolver::kPending:
      return pending_pass(preds, order, finals, cache);
    case FinalitySolver::kWorklist:
      return worklist(preds, finals, cache);
  }
}

FinalitySolver choose_solver(std::size_t n, std::size_t edges, bool acyclic, std::size_t workers,
                             const Settings& settings) {
  if (!acyclic) return FinalitySolver::kWorklist;
  const bool wide = workers >= 2 && edges >= 512 * workers;
  if (wide && n >= 65536 && !settings.dedup_parallel_finality_disabled) return FinalitySolver::kDedupWaves;
  if (wide && settings.parallel_finality_forced) return FinalitySolver::kChunkedWaves;
  if (!settings.direct_acyclic_finality_disabled && (n >= 65536 || settings.direct_acyclic_finality_forced)) {
    return FinalitySolver::kDirect;
  }
  return FinalitySolver::kPending;
}

struct EdgeStats {
  std::size_t edges = 0, unique = 0, full = 0, single_entry = 0, ranges = 0, wide = 0, unique_wide = 0;
};

EdgeStats edge_stats(const PredLists& preds) {
  EdgeStats out;
  absl::flat_hash_set<std::uintptr_t> seen, wide;
  for (const OwnedPredEdge& e : preds.edges()) {
    const std::size_t r = e.weight.range_entries().size();
    ++out.edges;
    seen.insert(e.weight.ptr_key());
    out.full += e.weight.is_full();
    out.single_entry += r == 1;
    out.ranges += r;
    if (r > 31) ++out.wide, wide.insert(e.weight.ptr_key());
  }
  out.unique = seen.size();
  out.unique_wide = wide.size();
  return out;
}

std::string layer_line(const PredLists& preds, const std::vector<std::uint32_t>& order) {
  std::vector<std::size_t> depth(preds.size(), 0);
  for (std::uint32_t s : order) {
    for (const OwnedPredEdge& e : preds[s]) depth[e.source] = std::max(depth[e.source], depth[s] + 1);
  }
  const std::size_t layers = preds.empty() ? 1 : 1 + *std::max_element(depth.begin(), depth.end());
  std::vector<std::size_t> widths(layers, 0);
  for (std::size_t d : depth) ++widths[d];
  std::string first;
  for (std::size_t i = 0; i < std::min<std::size_t>(layers, 16); ++i) first += (i ? ", " : "") + std::to_string(widths[i]);
  return absl::StrFormat(
      "[quenlor/profile][finality_layers] layers=%u max_width=%u singleton_layers=%u first_widths=[%s]", layers,
      *std::max_element(widths.begin(), widths.end()), std::count(widths.begin(), widths.end(), 1), first);
}

}  // namespace

void solve_finality(FinalitySolver solver, const PredLists& preds, const std::vector<std::uint32_t>& order,
                    Finals& finals) {
  ScopedWeightOpCache cache;
  solve_with_cache(solver, preds, order, finals, cache, Settings::read());
}

void apply_acyclic_finality_plan(NWA& nwa, const AcyclicFinalityPlan& plan) {
  Finals finals = collect_initial_final_weights(nwa);
  ScopedWeightOpCache cache;
  pending_pass(plan.preds, plan.order, finals, cache);
  write_final_weights(nwa, std::move(finals));
}

FinalitySolver choose_finality_solver(std::size_t n, std::size_t edges, bool acyclic, std::size_t workers) {
  return choose_solver(n, edges, acyclic, workers, Settings::read());
}

namespace {

// The fixpoint over `preds` from `finals` (the states the caller solves
// for: all of them, or a part closed under finality-carrying edges, in its
// own numbering), with its profile line; `finals_to_nwa` writes it back.
template <typename Write>
void solve_fixpoint(const PredLists& preds, Finals finals, double preds_ms, double initial_ms, const Settings& settings,
                    Write&& finals_to_nwa) {
  const std::size_t n = preds.size();
  const bool profile = settings.compile_profile_enabled;
  const std::size_t edges = preds.edges().size();
  const EdgeStats stats = profile ? edge_stats(preds) : EdgeStats{};
  Clock::time_point t = Clock::now();
  const std::optional<std::vector<std::uint32_t>> order = finality_order(preds, n);
  const double topo_ms = ms_since(t);
  if (profile && order) std::fprintf(stderr, "%s\n", layer_line(preds, *order).c_str());
  const std::size_t workers = detail::pool_threads();
  t = Clock::now();
  const FinalitySolver solver = choose_solver(n, edges, order.has_value(), workers, settings);
  ScopedWeightOpCache cache;
  solve_with_cache(solver, preds, order ? *order : std::vector<std::uint32_t>{}, finals, cache, settings);
  const double solve_ms = ms_since(t);
  t = Clock::now();
  finals_to_nwa(std::move(finals));
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][finality_fixpoint] states=%zu edges=%zu unique_edge_weights=%zu full_weights=%zu "
                 "single_entry_weights=%zu total_weight_ranges=%zu wide_edges=%zu unique_wide_edge_weights=%zu "
                 "acyclic=%s workers=%zu dedup_parallel_waves=%s chunked_parallel_waves=%s direct_acyclic=%s "
                 "intersection_cache_entries=%zu union_cache_entries=%zu preds_ms=%.3f topo_ms=%.3f initial_ms=%.3f "
                 "solve_ms=%.3f write_ms=%.3f\n",
                 n, stats.edges, stats.unique, stats.full, stats.single_entry, stats.ranges, stats.wide,
                 stats.unique_wide, order ? "true" : "false", workers,
                 solver == FinalitySolver::kDedupWaves ? "true" : "false",
                 solver == FinalitySolver::kChunkedWaves ? "true" : "false",
                 solver == FinalitySolver::kDirect ? "true" : "false", cache.intersection_entries(),
                 cache.union_entries(), preds_ms, topo_ms, initial_ms, solve_ms, ms_since(t));
  }
}

}  // namespace

void apply_finality_fixpoint(NWA& nwa) {
  if (nwa.states().empty()) return;
  apply_finality_fixpoint(nwa, Settings::read());
}

void apply_finality_fixpoint(NWA& nwa, const Settings& settings) {
  if (nwa.states().empty()) return;
  Clock::time_point t = Clock::now();
  const PredLists preds = finality_pred_lists(nwa);
  const double preds_ms = ms_since(t);
  t = Clock::now();
  Finals finals = collect_initial_final_weights(nwa);
  solve_fixpoint(preds, std::move(finals), preds_ms, ms_since(t), settings,
                 [&](Finals solved) { write_final_weights(nwa, std::move(solved)); });
}

void apply_finality_fixpoint_within(NWA& nwa, const std::vector<std::uint32_t>& within, const Settings& settings) {
  if (within.empty()) return;
  Clock::time_point t = Clock::now();
  const PredLists preds = finality_pred_lists_within(nwa, within);
  const double preds_ms = ms_since(t);
  t = Clock::now();
  Finals finals;
  finals.reserve(within.size());
  for (std::uint32_t s : within) finals.push_back(initial_final_weight(nwa.states()[s].final_weight));
  solve_fixpoint(preds, std::move(finals), preds_ms, ms_since(t), settings, [&](Finals solved) {
    auto& states = nwa.states_mut();
    for (std::size_t i = 0; i < within.size(); ++i) write_final_weight(states[within[i]].final_weight, solved[i]);
  });
}

}  // namespace quenlor::parser_dwa::resolve_negatives
