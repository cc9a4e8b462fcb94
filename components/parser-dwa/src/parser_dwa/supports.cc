// Supports-mode determinization of the resolved parser NWA.
//
// Each DWA state stands for a support: NWA states with the residual weight
// for which each is still live. Supports are interned by (state, weight
// identity); a label step whose contribution list was met before reuses its
// target and edge weight. Labels of one support are processed dense labels
// first (in order of first touch), then the default label, then the others
// ascending, so state numbers depend on the input alone. The caches
// (components, dense singleton slots, closure weights) only share work:
// with or without them the DWA is the same, state numbers included.
#include <algorithm>
#include <deque>
#include <cstdio>
#include <memory>
#include <string>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "contributions.h"
#include "final_weights.h"
#include "pool.h"
#include "profile.h"
#include "transition_budget.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/field_table.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::parser_dwa {

using detail::Contribution;
using detail::Contributions;
using detail::SubsetKey;
using weight::ScopedWeightOpCache;

namespace {

using detail::FinalRecord;
using detail::ParserDwaDeterminizeDetail;
using detail::pool_threads;
using detail::ProfileClock;

using Support = std::vector<Contribution>;
using ComponentKey = std::pair<std::uint32_t, std::uintptr_t>;

struct KeyHash {
  std::size_t operator()(const ComponentKey& k) const { return absl::HashOf(k.first, k.second); }
};

// Everything the environment decides, read once per determinization.
struct SupportSettings {
  bool defer = false, norm_singletons = false, norm_subsets = false;
  bool dense_singletons = false;      // one singleton slot per NWA state
  bool closure_weight_cache = true;   // epsilon closures through a ScopedWeightOpCache
  bool flat_closure = true;           // closure slots in a per-state array (else a hash map)
  bool detail = false;                // the detail record
  bool component_cache = false;       // (NWA state, weight) rows shared by every support
  bool ordered_union_key = true;      // eager union keys in input order (else sorted, deduplicated)
  bool frontier = false;              // parallel scan waves
  std::uint64_t min_frontier = 16, wave = 2048;
  bool fast_profile = false;          // the parser_support_fast line
  // The edge-weight union always plain, or always direct; by size otherwise.
  bool direct_union_disabled = false, direct_union_forced = false;
  std::uint64_t max_states = 0, max_transitions = 0;  // the component's bounds
  const Settings* build = nullptr;                     // the build's settings, which outlive the run
};

// Adds the time of its scope to `field` when on.
class PhaseTimer {
 public:
  PhaseTimer(bool on, double& field) : field_(on ? &field : nullptr) {
    if (on) start_ = ProfileClock::now();
  }
  ~PhaseTimer() {
    if (field_ != nullptr) *field_ += detail::ms_since(start_);
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  double* field_;
  ProfileClock::time_point start_{};
};

// Counters of the parser_support_fast line.
struct SupportFast {
  std::uint64_t waves = 0, wave_states = 0, component_refs = 0, component_rows = 0, component_row_edges = 0,
                labels = 0, label_contribs = 0, singleton_no_epsilon = 0, closure_hits = 0, parallel_closure_hits = 0,
                closure_misses = 0, subset_hits = 0, parallel_subset_hits = 0, subset_misses = 0;
  double component_key_ms = 0, component_compute_ms = 0, state_aggregate_ms = 0, serial_scan_ms = 0,
         label_process_ms = 0, deferred_union_ms = 0, transition_materialize_ms = 0, final_weights_ms = 0;
};
// The "parser_support_fast" line's fields, before and after the component
// cache's size.
using FastRowFields = fields::FieldList<&SupportFast::waves, &SupportFast::wave_states, &SupportFast::component_refs,
    &SupportFast::component_rows, &SupportFast::component_row_edges>;
using FastStepFields = fields::FieldList<&SupportFast::labels, &SupportFast::label_contribs,
    &SupportFast::singleton_no_epsilon, &SupportFast::closure_hits, &SupportFast::parallel_closure_hits,
    &SupportFast::closure_misses, &SupportFast::subset_hits, &SupportFast::parallel_subset_hits,
    &SupportFast::subset_misses, &SupportFast::component_key_ms, &SupportFast::component_compute_ms,
    &SupportFast::state_aggregate_ms, &SupportFast::serial_scan_ms, &SupportFast::label_process_ms,
    &SupportFast::deferred_union_ms, &SupportFast::transition_materialize_ms, &SupportFast::final_weights_ms>;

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

// One non-empty w meet e of a support entry's NWA edges, labels ascending.
struct RowEdge {
  std::int32_t label;
  std::uint32_t target;
  Weight weight;
};
using ComponentRow = std::vector<RowEdge>;

struct DenseSlot {
  bool occupied = false;
  std::uintptr_t key = 0;
  std::uint32_t state = 0;
};

// Slots per NWA state in pages allocated on first write. The determinization
// comes to the states its starts reach, on the largest grammars a few per
// cent of the NWA: an array sized to the NWA would be written (and held)
// whole, tens of MiB of it untouched after.
template <class T>
class PagedSlots {
 public:
  PagedSlots() = default;
  explicit PagedSlots(std::size_t n) : pages_((n + kPageSlots - 1) / kPageSlots) {}
  bool empty() const { return pages_.empty(); }
  // Slot i, or nothing while its page is unwritten (its slots read as T()).
  const T* find(std::size_t i) const {
    const auto& page = pages_[i / kPageSlots];
    return page ? &page[i % kPageSlots] : nullptr;
  }
  T& operator[](std::size_t i) {
    auto& page = pages_[i / kPageSlots];
    if (!page) page = std::make_unique<T[]>(kPageSlots);
    return page[i % kPageSlots];
  }

 private:
  static constexpr std::size_t kPageSlots = 256;
  std::vector<std::unique_ptr<T[]>> pages_;
};

// ---- The construction ----------------------------------------------------------------

class SupportDeterminizer {
 public:
  SupportDeterminizer(const NWA& nwa, std::uint32_t label_count, const SupportSettings& settings)
      : nwa_(nwa),
        label_count_(label_count),
        set_(settings),
        timing_(settings.detail || settings.fast_profile),
        max_states_(settings.max_states),
        transitions_("parser DWA determinization", settings.max_transitions),
        all_key_(Weight::all().ptr_key()),
        closure_slots_(settings.flat_closure ? nwa.states().size() : 0),
        dense_(label_count),
        dense_touched_(label_count, 0) {
    if (set_.dense_singletons) dense_slots_ = PagedSlots<DenseSlot>(nwa.states().size());
    if (set_.detail) detail_.emplace();
  }

  DeterminizedDwaWithSupports run() {
    Contributions seeds;
    for (std::uint32_t s : nwa_.start_states()) {
      check_state(s);
      detail::add_target_contribution(seeds, s, Weight::all());
    }
    detail::sort_and_merge_targets(seeds);
    Support start = closure(seeds);
    supports_.push_back(states_of(start));
    subsets_.emplace(detail::subset_key(start), 0);
    if (start.size() == 1) register_singleton(start[0].first, start[0].second.ptr_key(), 0);
    worklist_.emplace_back(0, std::move(start));
    while (!worklist_.empty() || !prescanned_.empty()) {
      if (set_.frontier && prescanned_.empty() && worklist_.size() >= set_.min_frontier) run_wave();
      if (!prescanned_.empty()) {
        Prescanned p = std::move(prescanned_.front());
        prescanned_.pop_front();
        if (detail_) ++detail_->states_processed;
        record_final(p.state, p.support);
        for (const PendingEdge& e : p.resolved) emit(e.from, e.label, e.to, e.edge);
        PhaseTimer timer(timing_, set_.detail ? detail_->label_processing_ms : fast_.label_process_ms);
        for (auto& [label, c] : p.groups) step(p.state, label, c);
        continue;
      }
      if (worklist_.empty()) fail_internal_invariant("support determinizer worklist unexpectedly empty");
      auto [d, support] = std::move(worklist_.front());
      worklist_.pop_front();
      process(d, support);
    }
    if (set_.defer) materialize_deferred();
    {
      PhaseTimer timer(set_.fast_profile, fast_.final_weights_ms);
      detail::set_support_final_weights(nwa_, finals_, dwa_, detail_ ? &*detail_ : nullptr, *set_.build);
    }
    report();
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

  // ---- Interning ------------------------------------------------------------------

  // The DWA state of the one-entry support (s, identity k), read only.
  std::optional<std::uint32_t> find_singleton(std::uint32_t s, std::uintptr_t k) const {
    if (!dense_slots_.empty()) {
      if (const DenseSlot* slot = dense_slots_.find(s); slot != nullptr && slot->occupied && slot->key == k) {
        return slot->state;
      }
    }
    if (singletons_.empty()) return std::nullopt;
    auto it = singletons_.find(ComponentKey(s, k));
    if (it == singletons_.end()) return std::nullopt;
    return it->second;
  }
  void register_singleton(std::uint32_t s, std::uintptr_t k, std::uint32_t q) {
    if (!dense_slots_.empty()) {
      if (DenseSlot& slot = dense_slots_[s]; !slot.occupied || slot.key == k) {
        slot = {true, k, q};
        return;
      }
    }
    singletons_.emplace(ComponentKey(s, k), q);
  }

  std::uint32_t intern(Support support) {
    PhaseTimer timer(set_.detail, set_.detail ? detail_->subset_map_lookup_ms : fast_.label_process_ms);
    const bool single = support.size() == 1;
    if (single) {
      if (auto q = find_singleton(support[0].first, support[0].second.ptr_key())) return count_intern_hit(*q);
    } else {
      SubsetKey key;
      {
        PhaseTimer key_timer(set_.detail, set_.detail ? detail_->post_closure_subset_key_ms : fast_.label_process_ms);
        key = detail::subset_key(support);
        if (detail_) ++detail_->subset_key_constructions;
      }
      if (auto it = subsets_.find(key); it != subsets_.end()) return count_intern_hit(it->second);
    }
    ++fast_.subset_misses;
    if (detail_) ++detail_->subset_intern_misses;
    if (dwa_.states.size() >= max_states_) {
      fail_compilation_resource_limit(absl::StrCat("parser DWA determinization exceeded ", max_states_, " states (",
                                                   kParserDwaMaxStatesVariable, ")"), {kParserDwaMaxStatesVariable});
    }
    const std::uint32_t q = dwa_.add_state();
    subsets_.emplace(detail::subset_key(support), q);
    if (single) register_singleton(support[0].first, support[0].second.ptr_key(), q);
    supports_.push_back(states_of(support));
    worklist_.emplace_back(q, std::move(support));
    return q;
  }
  std::uint32_t count_intern_hit(std::uint32_t q) {
    ++fast_.subset_hits;
    if (detail_) ++detail_->subset_intern_hits;
    return q;
  }

  // ---- Scans ------------------------------------------------------------------------

  ComponentRow compute_row(std::uint32_t s, const Weight& w, ScopedWeightOpCache& cache) const {
    ComponentRow row;
    for (const auto& [label, edges] : nwa_.states()[s].transitions) {
      for (const auto& e : edges) {
        check_state(e.target);
        Weight c = cache.intersection(w, e.weight);
        if (!c.is_empty()) row.push_back({label, e.target, std::move(c)});
      }
    }
    return row;
  }

  // The cached row of (s, w), computed on a miss.
  const ComponentRow& component_row(std::uint32_t s, const Weight& w) {
    auto [it, fresh] = components_.try_emplace(ComponentKey(s, w.ptr_key()));
    if (fresh) {
      it->second = compute_row(s, w, scan_cache_);
      ++fast_.component_rows;
      fast_.component_row_edges += it->second.size();
    }
    return it->second;
  }

  void push_bucket(std::int32_t label, std::uint32_t target, Weight c) {
    Contributions* list;
    if (label >= 0 && static_cast<std::uint32_t>(label) < label_count_) {
      if (!dense_touched_[label]) {
        dense_touched_[label] = 1;
        touched_.push_back(static_cast<std::uint32_t>(label));
      }
      list = &dense_[label];
    } else if (label == kParserDefaultLabel) {
      list = &default_;
    } else {
      list = &others_[label];
    }
    if (detail_) detail_->count_contribution(list->size(), false);
    list->emplace_back(target, std::move(c));
  }

  void scan(const Support& support) {
    PhaseTimer timer(timing_, set_.detail ? detail_->intersection_scan_ms : fast_.serial_scan_ms);
    for (const auto& [s, w] : support) {
      if (set_.component_cache) {
        for (const RowEdge& e : component_row(s, w)) push_bucket(e.label, e.target, e.weight);
        continue;
      }
      if (detail_) census(s, w);
      for (const auto& [label, edges] : nwa_.states()[s].transitions) {
        for (const auto& e : edges) {
          check_state(e.target);
          Weight c = scan_cache_.intersection(w, e.weight);
          if (detail_) {
            ++detail_->outgoing_transitions_scanned;
            ++detail_->intersection_calls;
            detail_->nonempty_intersections += !c.is_empty();
          }
          if (!c.is_empty()) push_bucket(label, e.target, std::move(c));
        }
      }
    }
  }

  // The component-pair census of the detail profile.
  void census(std::uint32_t s, const Weight& w) {
    ++component_entries_;
    if (census_pairs_.insert(ComponentKey(s, w.ptr_key())).second) {
      for (const auto& [label, edges] : nwa_.states()[s].transitions) unique_component_scans_ += edges.size();
    }
  }

  void record_final(std::uint32_t d, const Support& support) {
    FinalRecord record{d, {}};
    for (const auto& e : support) {
      if (nwa_.states()[e.first].final_weight) record.entries.push_back(e);
    }
    if (!record.entries.empty()) finals_.push_back(std::move(record));
  }

  void process(std::uint32_t d, const Support& support) {
    if (detail_) ++detail_->states_processed;
    record_final(d, support);
    scan(support);
    PhaseTimer timer(timing_, set_.detail ? detail_->label_processing_ms : fast_.label_process_ms);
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

  // ---- Waves --------------------------------------------------------------------------

  // A state scanned ahead in a wave: label steps already known (a cached
  // closure or an interned singleton) and the groups left, by label.
  struct Prescanned {
    std::uint32_t state = 0;
    Support support;
    std::vector<PendingEdge> resolved;
    std::vector<std::pair<std::int32_t, Contributions>> groups;
    std::uint64_t closure_hits = 0, singleton_hits = 0;
  };

  // Read only: the interning maps, the closure cache and the component
  // cache do not change while a wave is scanned.
  Prescanned prescan(std::uint32_t d, Support support, ScopedWeightOpCache& cache) const {
    Prescanned p;
    p.state = d;
    absl::btree_map<std::int32_t, Contributions> groups;
    for (const auto& [s, w] : support) {
      if (set_.component_cache) {
        auto it = components_.find(ComponentKey(s, w.ptr_key()));
        if (it == components_.end()) fail_internal_invariant("parallel support component row must be precomputed");
        for (const RowEdge& e : it->second) groups[e.label].emplace_back(e.target, e.weight);
        continue;
      }
      for (const auto& [label, edges] : nwa_.states()[s].transitions) {
        for (const auto& e : edges) {
          check_state(e.target);
          Weight c = cache.intersection(w, e.weight);
          if (!c.is_empty()) groups[label].emplace_back(e.target, std::move(c));
        }
      }
    }
    for (auto& [label, c] : groups) {
      detail::sort_and_merge_targets(c);
      if (c.size() == 1 && nwa_.states()[c[0].first].epsilons.empty()) {
        const auto& [t, w] = c[0];
        if (auto q = find_singleton(t, set_.norm_singletons ? all_key_ : w.ptr_key())) {
          p.resolved.push_back({EdgeWeight{w, 0}, d, label, *q});
          ++p.singleton_hits;
          continue;
        }
      } else if (auto it = closures_.find(detail::subset_key(c)); it != closures_.end()) {
        p.resolved.push_back({it->second.edge, d, label, it->second.target});
        ++p.closure_hits;
        continue;
      }
      p.groups.emplace_back(label, std::move(c));
    }
    p.support = std::move(support);
    return p;
  }

  // Takes up to a wave of states off the front of the worklist and scans
  // them in parallel; their remaining label steps are then taken in wave
  // order.
  void run_wave() {
    std::vector<std::pair<std::uint32_t, Support>> items;
    for (std::uint64_t k = 0; k < set_.wave && !worklist_.empty(); ++k) {
      items.push_back(std::move(worklist_.front()));
      worklist_.pop_front();
    }
    ++fast_.waves;
    fast_.wave_states += items.size();
    for (const auto& item : items) fast_.component_refs += item.second.size();
    if (set_.component_cache) {
      std::vector<std::pair<std::uint32_t, Weight>> missing;
      {
        PhaseTimer timer(timing_, fast_.component_key_ms);
        absl::flat_hash_set<ComponentKey, KeyHash> seen;
        for (const auto& [d, support] : items) {
          for (const auto& [s, w] : support) {
            const ComponentKey key(s, w.ptr_key());
            if (!components_.contains(key) && seen.insert(key).second) missing.emplace_back(s, w);
          }
        }
      }
      PhaseTimer timer(timing_, fast_.component_compute_ms);
      std::vector<ComponentRow> rows(missing.size());
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, missing.size()), [&](const auto& r) {
        ScopedWeightOpCache cache;
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          rows[i] = compute_row(missing[i].first, missing[i].second, cache);
        }
      });
      for (std::size_t i = 0; i < missing.size(); ++i) {
        ++fast_.component_rows;
        fast_.component_row_edges += rows[i].size();
        components_.try_emplace(ComponentKey(missing[i].first, missing[i].second.ptr_key()), std::move(rows[i]));
      }
    }
    PhaseTimer timer(timing_, fast_.state_aggregate_ms);
    std::vector<Prescanned> out(items.size());
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()), [&](const auto& r) {
      ScopedWeightOpCache cache;
      for (std::size_t i = r.begin(); i < r.end(); ++i) {
        out[i] = prescan(items[i].first, std::move(items[i].second), cache);
      }
    });
    for (Prescanned& p : out) {
      fast_.labels += p.resolved.size();
      fast_.closure_hits += p.closure_hits;
      fast_.parallel_closure_hits += p.closure_hits;
      fast_.subset_hits += p.singleton_hits;
      fast_.parallel_subset_hits += p.singleton_hits;
      prescanned_.push_back(std::move(p));
    }
  }

  // ---- Label steps -----------------------------------------------------------------------

  void step(std::uint32_t d, std::int32_t label, Contributions& c) {
    if (c.empty()) return;
    ++fast_.labels;
    fast_.label_contribs += c.size();
    if (detail_) {
      ++detail_->labels_processed;
      detail_->label_contribs_sum += c.size();
      detail_->label_contribs_max = std::max<std::uint64_t>(detail_->label_contribs_max, c.size());
      PhaseTimer timer(true, detail_->contribution_sort_ms);
      const std::size_t before = c.size();
      detail::sort_and_merge_targets(c);
      detail_->target_contribution_merges += before - c.size();
    } else {
      detail::sort_and_merge_targets(c);
    }
    if (c.size() == 1 && nwa_.states()[c[0].first].epsilons.empty()) {
      ++fast_.singleton_no_epsilon;
      const auto& [t, w] = c[0];
      const Weight stored = set_.norm_singletons ? Weight::all() : w;
      emit(d, label, intern({{t, stored}}), EdgeWeight{w, 0});
      return;
    }
    SubsetKey key;
    {
      PhaseTimer timer(set_.detail, set_.detail ? detail_->closure_key_ms : fast_.label_process_ms);
      key = detail::subset_key(c);
      if (detail_ && c.size() > 1) ++detail_->subset_key_constructions;
    }
    {
      PhaseTimer timer(set_.detail, set_.detail ? detail_->closure_lookup_ms : fast_.label_process_ms);
      if (auto it = closures_.find(key); it != closures_.end()) {
        ++fast_.closure_hits;
        if (detail_) ++detail_->closure_cache_hits;
        emit(d, label, it->second.target, it->second.edge);
        return;
      }
    }
    ++fast_.closure_misses;
    if (detail_) ++detail_->closure_cache_misses;
    EdgeWeight edge;
    if (!set_.defer) {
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
        if (detail_) {
          detail_->union_cache_key_len_sum += job_key.size();
          detail_->union_cache_key_len_max = std::max<std::uint64_t>(detail_->union_cache_key_len_max, job_key.size());
        }
        auto [it, fresh] = job_of_.try_emplace(std::move(job_key), static_cast<std::uint32_t>(jobs_.size()));
        if (fresh) {
          std::vector<Weight> ws;
          for (const auto& e : c) ws.push_back(e.second);
          jobs_.push_back(std::move(ws));
        }
        if (detail_) ++(fresh ? detail_->union_cache_misses : detail_->union_cache_hits);
        edge.job = it->second;
      }
    }
    Support target;
    {
      PhaseTimer timer(set_.detail, set_.detail ? detail_->local_epsilon_closure_miss_ms : fast_.label_process_ms);
      target = closure(c);
    }
    if (target.empty()) return;
    if (set_.norm_subsets && target.size() > 1) {
      std::vector<Weight> ws;
      for (const auto& e : target) ws.push_back(e.second);
      const Weight u = Weight::union_all_direct(ws);
      if (u.is_empty()) return;
      const Weight rest = u.complement();
      if (!rest.is_empty()) {
        for (auto& e : target) e.second = e.second.union_with(rest);
      }
      edge = EdgeWeight{u, 0};
    } else if (set_.norm_singletons && target.size() == 1) {
      edge = EdgeWeight{target[0].second, 0};
      target[0].second = Weight::all();
    }
    const std::uint32_t q = intern(std::move(target));
    closures_.emplace(std::move(key), CachedStep{edge, q});
    emit(d, label, q, edge);
  }

  // Eager edge unions, shared by key. A full weight wins at once; empty
  // weights are skipped.
  Weight union_all(const std::vector<Weight>& ws) {
    PhaseTimer timer(set_.detail, set_.detail ? detail_->union_cache_ms : fast_.label_process_ms);
    std::vector<Weight> rest;
    for (const Weight& w : ws) {
      if (w.is_full()) return Weight::all();
      if (!w.is_empty()) rest.push_back(w);
    }
    if (rest.empty()) return Weight::empty();
    if (rest.size() == 1) return rest[0];
    std::vector<std::uintptr_t> key;
    for (const Weight& w : rest) key.push_back(w.ptr_key());
    if (!set_.ordered_union_key) {
      std::sort(key.begin(), key.end());
      key.erase(std::unique(key.begin(), key.end()), key.end());
    }
    if (detail_) {
      detail_->union_cache_key_len_sum += key.size();
      detail_->union_cache_key_len_max = std::max<std::uint64_t>(detail_->union_cache_key_len_max, key.size());
    }
    if (key.size() == 1) return rest[0];
    auto it = unions_.find(key);
    if (it != unions_.end()) {
      if (detail_) ++detail_->union_cache_hits;
      return it->second;
    }
    if (detail_) ++detail_->union_cache_misses;
    PhaseTimer union_timer(set_.detail, set_.detail ? detail_->edge_weight_union_ms : fast_.label_process_ms);
    Weight u;
    if (set_.direct_union_disabled) {
      u = Weight::union_all(rest);
    } else if (set_.direct_union_forced) {
      u = Weight::union_all_direct(rest);
    } else {
      u = rest.size() < 5 ? Weight::union_all(rest) : Weight::union_all_direct(rest);
    }
    unions_.emplace(std::move(key), u);
    return u;
  }

  // ---- Epsilon closure -------------------------------------------------------------------

  Weight closure_meet(const Weight& a, const Weight& b) {
    return set_.closure_weight_cache ? closure_cache_.intersection(a, b) : a.intersection(b);
  }
  Weight closure_join(const Weight& a, const Weight& b) {
    return set_.closure_weight_cache ? closure_cache_.union_with(a, b) : a.union_with(b);
  }

  // Weighted epsilon closure of seeds with distinct states; the result is
  // ascending and without empty weights. One seed without epsilon edges is
  // its own closure.
  Support closure(const Contributions& seeds) {
    if (seeds.size() == 1 && nwa_.states()[seeds[0].first].epsilons.empty()) {
      if (seeds[0].second.is_empty()) return {};
      return Support(seeds.begin(), seeds.end());
    }
    return set_.flat_closure ? flat_closure(seeds) : map_closure(seeds);
  }

  Support flat_closure(const Contributions& seeds) {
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
        const Weight y = closure_meet(x, e.weight);
        if (y.is_empty()) continue;
        auto& slot = closure_slots_[e.target];
        if (!slot) {
          slot = y;
          closure_touched_.push_back(e.target);
          queue.push_back(e.target);
        } else if (!y.is_subset(*slot)) {
          slot = closure_join(*slot, y);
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

  Support map_closure(const Contributions& seeds) {
    absl::flat_hash_map<std::uint32_t, Weight> slots;
    std::deque<std::uint32_t> queue;
    for (const auto& [s, w] : seeds) {
      check_state(s);
      slots.insert_or_assign(s, w);
      queue.push_back(s);
    }
    while (!queue.empty()) {
      const std::uint32_t s = queue.front();
      queue.pop_front();
      const Weight x = slots.at(s);
      for (const auto& e : nwa_.states()[s].epsilons) {
        check_state(e.target);
        const Weight y = closure_meet(x, e.weight);
        if (y.is_empty()) continue;
        auto [it, fresh] = slots.try_emplace(e.target, y);
        if (fresh) {
          queue.push_back(e.target);
        } else if (!y.is_subset(it->second)) {
          it->second = closure_join(it->second, y);
          queue.push_back(e.target);
        }
      }
    }
    Support out;
    for (auto& [s, w] : slots) {
      if (!w.is_empty()) out.emplace_back(s, std::move(w));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  // ---- Emission --------------------------------------------------------------------------

  void emit(std::uint32_t d, std::int32_t label, std::uint32_t q, const EdgeWeight& edge) {
    transitions_.add(1);
    if (set_.defer) {
      pending_.push_back({edge, d, label, q});
      return;
    }
    if (!edge.direct) fail_internal_invariant("eager support edge union must exist");
    PhaseTimer timer(set_.detail, set_.detail ? detail_->add_transition_ms : fast_.label_process_ms);
    dwa_.add_transition(d, label, q, *edge.direct);
  }

  void materialize_deferred() {
    std::vector<Weight> unions(jobs_.size());
    {
      PhaseTimer timer(timing_, fast_.deferred_union_ms);
      fork_safe::parallel_for(std::size_t{0}, jobs_.size(),
                        [&](std::size_t i) { unions[i] = Weight::union_all_direct(jobs_[i]); });
    }
    PhaseTimer timer(timing_, fast_.transition_materialize_ms);
    std::vector<weighted_automata::DwaRowMap> rows(dwa_.states.size());
    for (const PendingEdge& e : pending_) {
      if (!e.edge.direct && e.edge.job >= unions.size()) {
        fail_internal_invariant("deferred parser support edge must retain its union job");
      }
      if (e.from >= rows.size()) fail_internal_invariant("deferred parser support edge from a state out of range");
      rows[e.from].insert_or_assign(e.label, weighted_automata::DwaArc{e.to, e.edge.direct ? *e.edge.direct
                                                                                           : unions[e.edge.job]});
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      dwa_.states[i].transitions = weighted_automata::DwaTransitionMap(std::move(rows[i]));
    }
    dwa_.invalidate_graph_caches();
  }

  // ---- Profile lines -----------------------------------------------------------------------

  void report() {
    using U = unsigned long long;
    if (detail_) {
      detail_->edge_weight_union_ms += fast_.deferred_union_ms;
      detail_->union_cache_ms += fast_.deferred_union_ms;
      detail_->add_transition_ms += fast_.transition_materialize_ms;
      detail_->emit("support");
      const std::uint64_t unique = census_pairs_.size();
      std::fprintf(stderr,
                   "[quenlor/profile][parser_support_components] component_entries=%llu unique_component_pairs=%llu "
                   "pair_reuse=%llu unique_component_transition_scans=%llu actual_transition_scans=%llu\n",
                   U(component_entries_), U(unique), U(component_entries_ > unique ? component_entries_ - unique : 0),
                   U(unique_component_scans_), U(detail_->outgoing_transitions_scanned));
      return;
    }
    if (!set_.fast_profile) return;
    std::string rows;
    std::string steps;
    FastRowFields::append_profile(rows, fast_);
    FastStepFields::append_profile(steps, fast_);
    std::fprintf(stderr,
                 "[quenlor/profile][parser_support_fast] nwa_states=%zu dwa_states=%zu%s "
                 "component_cache_entries=%zu%s\n",
                 nwa_.states().size(), dwa_.states.size(), rows.c_str(), components_.size(), steps.c_str());
  }

  const NWA& nwa_;
  const std::uint32_t label_count_;
  const SupportSettings set_;
  const bool timing_;
  const std::uint64_t max_states_;
  detail::TransitionBudget transitions_;
  const std::uintptr_t all_key_;
  DWA dwa_;
  std::vector<std::vector<std::uint32_t>> supports_;
  std::deque<std::pair<std::uint32_t, Support>> worklist_;
  std::deque<Prescanned> prescanned_;
  absl::flat_hash_map<SubsetKey, std::uint32_t> subsets_;
  absl::flat_hash_map<ComponentKey, std::uint32_t, KeyHash> singletons_;
  PagedSlots<DenseSlot> dense_slots_;
  absl::flat_hash_map<SubsetKey, CachedStep> closures_;
  absl::flat_hash_map<ComponentKey, ComponentRow, KeyHash> components_;
  absl::flat_hash_map<std::vector<std::uintptr_t>, Weight> unions_;
  absl::flat_hash_map<std::vector<std::uintptr_t>, std::uint32_t> job_of_;
  std::vector<std::vector<Weight>> jobs_;
  std::vector<PendingEdge> pending_;
  std::vector<FinalRecord> finals_;
  PagedSlots<std::optional<Weight>> closure_slots_;
  std::vector<std::uint32_t> closure_touched_;
  std::vector<Contributions> dense_;
  std::vector<char> dense_touched_;
  std::vector<std::uint32_t> touched_;
  Contributions default_;
  absl::btree_map<std::int32_t, Contributions> others_;
  ScopedWeightOpCache scan_cache_, closure_cache_;
  SupportFast fast_;
  std::optional<ParserDwaDeterminizeDetail> detail_;
  std::uint64_t component_entries_ = 0, unique_component_scans_ = 0;
  absl::flat_hash_set<ComponentKey, KeyHash> census_pairs_;
};

}  // namespace

DeterminizedDwaWithSupports determinize_with_supports_mode(const NWA& nwa, std::uint32_t label_count,
                                                           std::optional<bool> defer_edge_unions,
                                                           std::optional<bool> normalize_singletons,
                                                           std::optional<bool> normalize_subsets) {
  return determinize_with_supports_mode(nwa, label_count, defer_edge_unions, normalize_singletons, normalize_subsets,
                                        Settings::read());
}

DeterminizedDwaWithSupports determinize_with_supports_mode(const NWA& nwa, std::uint32_t label_count,
                                                           std::optional<bool> defer_edge_unions,
                                                           std::optional<bool> normalize_singletons,
                                                           std::optional<bool> normalize_subsets,
                                                           const Settings& settings) {
  const std::size_t n = nwa.states().size();
  SupportSettings set;
  set.build = &settings;
  set.max_states = settings.parser_dwa_max_states;
  set.max_transitions = settings.parser_dwa_max_transitions;
  if (normalize_singletons) {
    set.norm_singletons = *normalize_singletons;
  } else if (settings.parser_support_normalize_singletons_disabled) {
    set.norm_singletons = false;
  } else if (settings.parser_support_normalize_singletons_forced) {
    set.norm_singletons = true;
  } else {
    set.norm_singletons = n >= settings.parser_support_normalize_singleton_min_nwa_states;
  }
  set.norm_subsets = normalize_subsets.value_or(settings.parser_support_normalize_subsets_enabled);
  set.dense_singletons =
      n >= settings.parser_singleton_dense_min_nwa_states && !settings.parser_singleton_dense_cache_disabled;
  set.closure_weight_cache = !settings.parser_epsilon_closure_weight_cache_disabled;
  set.flat_closure = settings.flat_canonical_epsilon_closure_enabled;
  set.detail = settings.determinize_detail_profile_enabled;
  set.component_cache = !set.detail && n >= settings.parser_support_component_cache_min_nwa_states &&
                        !settings.parser_support_component_cache_disabled;
  set.ordered_union_key = !settings.ordered_union_cache_key_disabled;
  set.defer = defer_edge_unions.value_or(parser_support_defer_edge_unions_enabled(n, settings));
  set.frontier = !set.detail && pool_threads() >= 2 && n >= settings.parser_support_parallel_min_nwa_states &&
                 !settings.parser_support_parallel_frontier_disabled;
  set.min_frontier = settings.parser_support_parallel_min_frontier;
  set.wave = settings.parser_support_parallel_wave;
  set.fast_profile = !set.detail && settings.compile_profile_enabled;
  set.direct_union_disabled = settings.parser_support_direct_union_disabled;
  set.direct_union_forced = !set.direct_union_disabled && settings.parser_support_direct_union_forced;
  if (nwa.start_states().empty()) {
    // Nothing is live: one state standing for no NWA state.
    return {DWA(), {{}}};
  }
  return SupportDeterminizer(nwa, label_count, set).run();
}

bool parser_support_defer_edge_unions_enabled(std::size_t nwa_states, const Settings& settings) {
  if (settings.parser_support_defer_edge_unions_disabled) return false;
  if (pool_threads() <= 1) return false;
  if (settings.parser_support_defer_edge_unions_forced) return true;
  return nwa_states >= 512;
}


}  // namespace quenlor::parser_dwa
