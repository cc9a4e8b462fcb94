// Supports-mode determinization of the resolved parser NWA.
//
// Each DWA state stands for a support: NWA states with the residual weight
// for which each is still live. Supports are interned by (state, weight
// identity); a label step whose contribution list was met before reuses its
// target and edge weight. Labels of one support are processed dense labels
// first (in order of first touch), then the default label, then the others
// ascending, so state numbers depend on the input alone.
#include <algorithm>
#include <deque>
#include <map>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "contributions.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::parser_dwa {

using detail::Contribution;
using detail::Contributions;
using detail::SubsetKey;
using weight::ScopedWeightOpCache;

namespace {

std::size_t pool_threads() { return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

using Support = std::vector<Contribution>;

struct KeyHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uintptr_t>& k) const {
    return absl::HashOf(k.first, k.second);
  }
};

// An edge weight, or the index of a union computed after the loop.
struct EdgeWeight {
  std::optional<Weight> direct;
  std::uint32_t job = 0;
};
struct CachedStep {
  EdgeWeight edge;
  std::uint32_t target;
};
struct PendingEdge {
  EdgeWeight edge;
  std::uint32_t from;
  std::int32_t label;
  std::uint32_t to;
};

// ---- Final weights ---------------------------------------------------------------

struct FinalRecord {
  std::uint32_t state;
  std::vector<Contribution> entries;  // (NWA state, support weight) with a final NWA state
};

Weight unite_group(const std::vector<Weight>& parts) {
  if (env::present("QUENLOR_DISABLE_PARSER_FINAL_DIRECT_UNION")) return Weight::union_all(parts);
  if (env::present("QUENLOR_PARSER_FINAL_DIRECT_UNION")) return Weight::union_all_direct(parts);
  return parts.size() < 5 ? Weight::union_all(parts) : Weight::union_all_direct(parts);
}

// Each record's final weight is the union of w meet F(s) over its entries.
// Records with equal (F, w) identity signatures share one group, and groups
// share their (F, weights) components.
void set_final_weights(const NWA& nwa, const std::vector<FinalRecord>& records, DWA& dwa) {
  if (records.empty()) return;
  using Signature = std::vector<std::pair<std::uintptr_t, std::uintptr_t>>;
  struct Component {
    Weight final_weight;
    std::vector<Weight> weights;
  };
  std::vector<std::vector<std::uint32_t>> groups;  // component indices
  std::vector<Component> components;
  absl::flat_hash_map<Signature, std::uint32_t> group_of;
  absl::flat_hash_map<std::vector<std::uintptr_t>, std::uint32_t> component_of;
  std::vector<std::uint32_t> record_group(records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    Signature signature;
    for (const auto& [s, w] : records[r].entries) {
      signature.emplace_back(nwa.states()[s].final_weight->ptr_key(), w.ptr_key());
    }
    std::sort(signature.begin(), signature.end());
    signature.erase(std::unique(signature.begin(), signature.end()), signature.end());
    auto [it, fresh] = group_of.try_emplace(std::move(signature), static_cast<std::uint32_t>(groups.size()));
    record_group[r] = it->second;
    if (!fresh) continue;
    // One component per distinct F; F and weights by identity, deduplicated.
    std::map<std::uintptr_t, std::pair<Weight, std::map<std::uintptr_t, Weight>>> by_final;
    for (const auto& [s, w] : records[r].entries) {
      const Weight& f = *nwa.states()[s].final_weight;
      by_final.try_emplace(f.ptr_key(), f, std::map<std::uintptr_t, Weight>{}).first->second.second.emplace(
          w.ptr_key(), w);
    }
    std::vector<std::uint32_t> indices;
    for (auto& [fid, entry] : by_final) {
      std::vector<std::uintptr_t> key{fid};
      Component c{entry.first, {}};
      for (auto& [wid, w] : entry.second) {
        key.push_back(wid);
        c.weights.push_back(w);
      }
      auto [cit, cfresh] = component_of.try_emplace(std::move(key), static_cast<std::uint32_t>(components.size()));
      if (cfresh) components.push_back(std::move(c));
      indices.push_back(cit->second);
    }
    groups.push_back(std::move(indices));
  }

  const std::size_t threads = pool_threads();
  std::vector<std::optional<Weight>> component_weight(components.size());
  auto component_range = [&](std::size_t lo, std::size_t hi) {
    ScopedWeightOpCache cache;
    for (std::size_t i = lo; i < hi; ++i) {
      const Weight x = cache.intersection(cache.union_all(components[i].weights), components[i].final_weight);
      if (!x.is_empty()) component_weight[i] = x;
    }
  };
  if (threads >= 2 && components.size() >= parser_final_parallel_min_components()) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, components.size()),
                      [&](const auto& r) { component_range(r.begin(), r.end()); });
  } else {
    component_range(0, components.size());
  }
  std::vector<std::optional<Weight>> group_weight(groups.size());
  auto group_range = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t g = lo; g < hi; ++g) {
      std::vector<Weight> parts;
      for (std::uint32_t c : groups[g]) {
        if (component_weight[c]) parts.push_back(*component_weight[c]);
      }
      const Weight u = unite_group(parts);
      if (!u.is_empty()) group_weight[g] = u;
    }
  };
  if (threads >= 2 && groups.size() >= parser_final_parallel_min_signatures(threads)) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size()),
                      [&](const auto& r) { group_range(r.begin(), r.end()); });
  } else {
    group_range(0, groups.size());
  }
  if (env::present("QUENLOR_VALIDATE_INTERNED_FINAL_GROUPS")) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      Weight direct = Weight::empty();
      for (std::uint32_t c : groups[g]) {
        direct = direct.union_with(components[c].final_weight.intersection(Weight::union_all(components[c].weights)));
      }
      const std::optional<Weight> expected = direct.is_empty() ? std::nullopt : std::optional<Weight>(direct);
      if (expected != group_weight[g]) {
        fail_internal_invariant("interned parser final-weight components changed the weighted language");
      }
    }
  }
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (const auto& w = group_weight[record_group[r]]) dwa.set_final_weight(records[r].state, *w);
  }
}

// ---- The construction ----------------------------------------------------------------

class SupportDeterminizer {
 public:
  SupportDeterminizer(const NWA& nwa, std::uint32_t label_count, bool defer, bool norm_singletons, bool norm_subsets)
      : nwa_(nwa),
        label_count_(label_count),
        defer_(defer),
        norm_singletons_(norm_singletons),
        norm_subsets_(norm_subsets),
        max_states_(env::number(kParserDwaMaxStatesVariable, kDefaultParserDwaMaxStates)),
        closure_slots_(nwa.states().size()),
        dense_(label_count),
        dense_touched_(label_count, 0) {}

  DeterminizedDwaWithSupports run() {
    const std::size_t n = nwa_.states().size();
    Contributions seeds;
    for (std::uint32_t s : nwa_.start_states()) {
      check_state(s);
      detail::add_target_contribution(seeds, s, Weight::all());
    }
    detail::sort_and_merge_targets(seeds);
    Support start;
    if (seeds.size() == 1 && nwa_.states()[seeds[0].first].epsilons.empty()) {
      start.assign(seeds.begin(), seeds.end());
    } else {
      start = closure(seeds);
    }
    supports_.push_back(states_of(start));
    subsets_.emplace(detail::subset_key(start), 0);
    if (start.size() == 1) singletons_.emplace(std::pair(start[0].first, start[0].second.ptr_key()), 0);
    worklist_.emplace_back(0, std::move(start));
    const bool frontier = pool_threads() >= 2 &&
                          n >= env::number("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", 8192) &&
                          !env::present("QUENLOR_DISABLE_PARSER_SUPPORT_PARALLEL_FRONTIER");
    std::uint64_t min_frontier = env::number("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", 16);
    if (min_frontier < 2) min_frontier = 16;
    std::uint64_t wave = env::number("QUENLOR_PARSER_SUPPORT_PARALLEL_WAVE", 2048);
    if (wave == 0) wave = 2048;
    while (!worklist_.empty() || !prescanned_.empty()) {
      if (frontier && prescanned_.empty() && worklist_.size() >= min_frontier) run_wave(wave);
      if (!prescanned_.empty()) {
        Prescanned p = std::move(prescanned_.front());
        prescanned_.pop_front();
        record_final(p.state, p.support);
        for (auto& [label, c] : p.groups) step(p.state, label, c);
        continue;
      }
      if (worklist_.empty()) fail_internal_invariant("support determinizer worklist unexpectedly empty");
      auto [d, support] = std::move(worklist_.front());
      worklist_.pop_front();
      process(d, support);
    }
    if (defer_) materialize_deferred();
    set_final_weights(nwa_, finals_, dwa_);
    return {std::move(dwa_), std::move(supports_)};
  }

 private:
  void check_state(std::uint32_t s) const {
    if (s >= nwa_.states().size()) fail_internal_invariant(absl::StrCat("parser NWA state ", s, " out of range"));
  }
  static std::vector<std::uint32_t> states_of(const Support& s) {
    std::vector<std::uint32_t> out;
    out.reserve(s.size());
    for (const auto& e : s) out.push_back(e.first);
    return out;
  }

  // A state scanned ahead in a wave: its label groups, ascending by label.
  struct Prescanned {
    std::uint32_t state;
    Support support;
    std::vector<std::pair<std::int32_t, Contributions>> groups;
  };

  // Scans up to `wave` states off the front of the worklist in parallel;
  // their label steps are then taken in wave order.
  void run_wave(std::uint64_t wave) {
    std::vector<std::pair<std::uint32_t, Support>> items;
    for (std::uint64_t k = 0; k < wave && !worklist_.empty(); ++k) {
      items.push_back(std::move(worklist_.front()));
      worklist_.pop_front();
    }
    std::vector<Prescanned> out(items.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()), [&](const auto& r) {
      ScopedWeightOpCache cache;
      for (std::size_t i = r.begin(); i < r.end(); ++i) {
        absl::btree_map<std::int32_t, Contributions> groups;
        for (const auto& [s, w] : items[i].second) {
          for (const auto& [label, edges] : nwa_.states()[s].transitions) {
            for (const auto& e : edges) {
              check_state(e.target);
              Weight c = cache.intersection(w, e.weight);
              if (!c.is_empty()) groups[label].emplace_back(e.target, std::move(c));
            }
          }
        }
        out[i].state = items[i].first;
        out[i].support = std::move(items[i].second);
        out[i].groups.assign(std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
      }
    });
    for (Prescanned& p : out) prescanned_.push_back(std::move(p));
  }

  void record_final(std::uint32_t d, const Support& support) {
    FinalRecord record{d, {}};
    for (const auto& e : support) {
      if (nwa_.states()[e.first].final_weight) record.entries.push_back(e);
    }
    if (!record.entries.empty()) finals_.push_back(std::move(record));
  }

  void process(std::uint32_t d, const Support& support) {
    record_final(d, support);
    for (const auto& [s, w] : support) {
      for (const auto& [label, edges] : nwa_.states()[s].transitions) {
        for (const auto& e : edges) {
          check_state(e.target);
          Weight c = scan_cache_.intersection(w, e.weight);
          if (c.is_empty()) continue;
          if (label >= 0 && static_cast<std::uint32_t>(label) < label_count_) {
            if (!dense_touched_[label]) {
              dense_touched_[label] = 1;
              touched_.push_back(static_cast<std::uint32_t>(label));
            }
            dense_[label].emplace_back(e.target, std::move(c));
          } else if (label == kParserDefaultLabel) {
            default_.emplace_back(e.target, std::move(c));
          } else {
            others_[label].emplace_back(e.target, std::move(c));
          }
        }
      }
    }
    for (std::uint32_t label : touched_) {
      dense_touched_[label] = 0;
      Contributions c = std::move(dense_[label]);
      dense_[label].clear();
      step(d, static_cast<std::int32_t>(label), c);
    }
    touched_.clear();
    if (!default_.empty()) {
      Contributions c = std::move(default_);
      default_.clear();
      step(d, kParserDefaultLabel, c);
    }
    auto others = std::move(others_);
    others_.clear();
    for (auto& [label, c] : others) step(d, label, c);
  }

  void step(std::uint32_t d, std::int32_t label, Contributions& c) {
    if (c.empty()) return;
    detail::sort_and_merge_targets(c);
    if (c.size() == 1 && nwa_.states()[c[0].first].epsilons.empty()) {
      const auto& [t, w] = c[0];
      const Weight stored = norm_singletons_ ? Weight::all() : w;
      emit(d, label, intern({{t, stored}}), EdgeWeight{w, 0});
      return;
    }
    SubsetKey key = detail::subset_key(c);
    if (auto it = closures_.find(key); it != closures_.end()) {
      emit(d, label, it->second.target, it->second.edge);
      return;
    }
    EdgeWeight edge;
    if (!defer_) {
      std::vector<Weight> ws;
      for (const auto& e : c) ws.push_back(e.second);
      const Weight u = union_all(ws);
      if (u.is_empty()) return;
      edge.direct = u;
    } else {
      bool full = false;
      for (const auto& e : c) full = full || e.second.is_full();
      if (full) {
        edge.direct = Weight::all();
      } else if (c.size() == 1) {
        edge.direct = c[0].second;
      } else {
        std::vector<std::uintptr_t> job_key;
        for (const auto& e : c) job_key.push_back(e.second.ptr_key());
        auto [it, fresh] = job_of_.try_emplace(std::move(job_key), static_cast<std::uint32_t>(jobs_.size()));
        if (fresh) {
          std::vector<Weight> ws;
          for (const auto& e : c) ws.push_back(e.second);
          jobs_.push_back(std::move(ws));
        }
        edge.job = it->second;
      }
    }
    Support target = closure(c);
    if (target.empty()) return;
    if (norm_subsets_ && target.size() > 1) {
      std::vector<Weight> ws;
      for (const auto& e : target) ws.push_back(e.second);
      const Weight u = Weight::union_all_direct(ws);
      if (u.is_empty()) return;
      const Weight rest = u.complement();
      if (!rest.is_empty()) {
        for (auto& e : target) e.second = e.second.union_with(rest);
      }
      edge = EdgeWeight{u, 0};
    } else if (norm_singletons_ && target.size() == 1) {
      edge = EdgeWeight{target[0].second, 0};
      target[0].second = Weight::all();
    }
    const std::uint32_t q = intern(std::move(target));
    closures_.emplace(std::move(key), CachedStep{edge, q});
    emit(d, label, q, edge);
  }

  Weight union_all(const std::vector<Weight>& ws) {
    std::vector<std::uintptr_t> key;
    for (const Weight& w : ws) {
      if (w.is_full()) return Weight::all();
      key.push_back(w.ptr_key());
    }
    if (ws.size() == 1) return ws[0];
    auto it = unions_.find(key);
    if (it != unions_.end()) return it->second;
    Weight u;
    if (env::present("QUENLOR_DISABLE_PARSER_SUPPORT_DIRECT_UNION")) {
      u = Weight::union_all(ws);
    } else if (env::present("QUENLOR_PARSER_SUPPORT_DIRECT_UNION")) {
      u = Weight::union_all_direct(ws);
    } else {
      u = ws.size() < 5 ? Weight::union_all(ws) : Weight::union_all_direct(ws);
    }
    unions_.emplace(std::move(key), u);
    return u;
  }

  // Weighted epsilon closure; the result is ascending and without empty weights.
  Support closure(const Contributions& seeds) {
    std::deque<std::uint32_t> queue;
    for (const auto& [s, w] : seeds) {
      check_state(s);
      closure_slots_[s] = w;
      closure_touched_.push_back(s);
      queue.push_back(s);
    }
    while (!queue.empty()) {
      const std::uint32_t s = queue.front();
      queue.pop_front();
      const Weight x = *closure_slots_[s];
      for (const auto& e : nwa_.states()[s].epsilons) {
        check_state(e.target);
        const Weight y = closure_cache_.intersection(x, e.weight);
        if (y.is_empty()) continue;
        auto& slot = closure_slots_[e.target];
        if (!slot) {
          slot = y;
          closure_touched_.push_back(e.target);
          queue.push_back(e.target);
        } else if (!y.is_subset(*slot)) {
          slot = closure_cache_.union_with(*slot, y);
          queue.push_back(e.target);
        }
      }
    }
    std::sort(closure_touched_.begin(), closure_touched_.end());
    Support out;
    for (std::uint32_t s : closure_touched_) {
      if (!closure_slots_[s]->is_empty()) out.emplace_back(s, *closure_slots_[s]);
      closure_slots_[s].reset();
    }
    closure_touched_.clear();
    return out;
  }

  std::uint32_t intern(Support support) {
    const bool single = support.size() == 1;
    if (single) {
      auto it = singletons_.find(std::pair(support[0].first, support[0].second.ptr_key()));
      if (it != singletons_.end()) return it->second;
    } else if (auto it = subsets_.find(detail::subset_key(support)); it != subsets_.end()) {
      return it->second;
    }
    if (dwa_.states.size() >= max_states_) {
      fail_compilation_resource_limit(absl::StrCat("parser DWA determinization exceeded ", max_states_, " states (",
                                                   kParserDwaMaxStatesVariable, ")"));
    }
    const std::uint32_t q = dwa_.add_state();
    subsets_.emplace(detail::subset_key(support), q);
    if (single) singletons_.emplace(std::pair(support[0].first, support[0].second.ptr_key()), q);
    supports_.push_back(states_of(support));
    worklist_.emplace_back(q, std::move(support));
    return q;
  }

  void emit(std::uint32_t d, std::int32_t label, std::uint32_t q, const EdgeWeight& edge) {
    if (defer_) {
      pending_.push_back({edge, d, label, q});
      return;
    }
    if (!edge.direct) fail_internal_invariant("eager support edge union must exist");
    dwa_.add_transition(d, label, q, *edge.direct);
  }

  void materialize_deferred() {
    std::vector<Weight> unions(jobs_.size());
    tbb::parallel_for(std::size_t{0}, jobs_.size(), [&](std::size_t i) { unions[i] = Weight::union_all_direct(jobs_[i]); });
    std::vector<weighted_automata::DwaRowMap> rows(dwa_.states.size());
    for (const PendingEdge& e : pending_) {
      if (!e.edge.direct && e.edge.job >= unions.size()) {
        fail_internal_invariant("deferred parser support edge must retain its union job");
      }
      rows[e.from].insert_or_assign(e.label, weighted_automata::DwaArc{e.to, e.edge.direct ? *e.edge.direct
                                                                                           : unions[e.edge.job]});
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      dwa_.states[i].transitions = weighted_automata::DwaTransitionMap(std::move(rows[i]));
    }
    dwa_.invalidate_graph_caches();
  }

  const NWA& nwa_;
  const std::uint32_t label_count_;
  const bool defer_, norm_singletons_, norm_subsets_;
  const std::uint64_t max_states_;
  DWA dwa_;
  std::vector<std::vector<std::uint32_t>> supports_;
  std::deque<std::pair<std::uint32_t, Support>> worklist_;
  std::deque<Prescanned> prescanned_;
  absl::flat_hash_map<SubsetKey, std::uint32_t> subsets_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uintptr_t>, std::uint32_t, KeyHash> singletons_;
  absl::flat_hash_map<SubsetKey, CachedStep> closures_;
  absl::flat_hash_map<std::vector<std::uintptr_t>, Weight> unions_;
  absl::flat_hash_map<std::vector<std::uintptr_t>, std::uint32_t> job_of_;
  std::vector<std::vector<Weight>> jobs_;
  std::vector<PendingEdge> pending_;
  std::vector<FinalRecord> finals_;
  std::vector<std::optional<Weight>> closure_slots_;
  std::vector<std::uint32_t> closure_touched_;
  std::vector<Contributions> dense_;
  std::vector<char> dense_touched_;
  std::vector<std::uint32_t> touched_;
  Contributions default_;
  absl::btree_map<std::int32_t, Contributions> others_;
  ScopedWeightOpCache scan_cache_, closure_cache_;
};

}  // namespace

DeterminizedDwaWithSupports determinize_with_supports_mode(const NWA& nwa, std::uint32_t label_count,
                                                           std::optional<bool> defer_edge_unions,
                                                           std::optional<bool> normalize_singletons,
                                                           std::optional<bool> normalize_subsets) {
  const std::size_t n = nwa.states().size();
  bool singletons;
  if (normalize_singletons) {
    singletons = *normalize_singletons;
  } else if (env::present("QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SINGLETONS")) {
    singletons = false;
  } else if (env::present("QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETONS")) {
    singletons = true;
  } else {
    singletons = n >= env::number("QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETON_MIN_NWA_STATES", 4096);
  }
  const bool subsets = normalize_subsets.value_or(env::present("QUENLOR_PARSER_SUPPORT_NORMALIZE_SUBSETS") &&
                                                  !env::present("QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SUBSETS"));
  const bool defer = defer_edge_unions.value_or(parser_support_defer_edge_unions_enabled(n));
  if (nwa.start_states().empty()) {
    // Nothing is live: one state standing for no NWA state.
    return {DWA(), {{}}};
  }
  return SupportDeterminizer(nwa, label_count, defer, singletons, subsets).run();
}

bool parser_support_defer_edge_unions_enabled(std::size_t nwa_states) {
  if (env::present("QUENLOR_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS")) return false;
  if (pool_threads() <= 1) return false;
  if (env::present("QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS")) return true;
  return nwa_states >= 512;
}

std::uint64_t parser_final_parallel_min_signatures(std::size_t threads) {
  if (auto v = env::number("QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", env::kUtf8)) return *v;
  return std::clamp<std::uint64_t>(4 * static_cast<std::uint64_t>(threads), 128, 192);
}

std::uint64_t parser_final_parallel_min_components() {
  return env::number("QUENLOR_PARSER_FINAL_PARALLEL_MIN_COMPONENTS", 512, env::kUtf8);
}

}  // namespace quenlor::parser_dwa
