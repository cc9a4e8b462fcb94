// PUSH/POP cancellations: for every PUSH of a met by an edge consuming a
// (after epsilon edges and inner cancellations), one derived epsilon edge
// from the PUSH's source to the consuming edge's target. The solver takes
// its sources from a range of states, or, for a reader of the resolved NWA
// that starts at its start states, from a walk that finds what that reader
// needs as the derived edges appear.
//
// Per-state tables are ordered maps, so results and the order queries are
// revisited in depend on the input alone.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_map.h"
#include "../templates/clock.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/switches.h"
#include "resolve_negatives/ptr_pair_hash.h"

namespace quenlor::parser_dwa::resolve_negatives {

namespace {

using templates::Clock;
using templates::ms_since;

std::uint32_t pushed(std::int32_t label) { return static_cast<std::uint32_t>(label) & 0x7FFFFFFFu; }

// Returns whether `target` grew.
bool merge_weight(Weight& target, const Weight& w) {
  if (w.is_empty()) return false;
  if (target.is_empty()) {
    target = w;
    return true;
  }
  Weight u = target.union_with(w);
  if (u == target) return false;
  target = std::move(u);
  return true;
}

// q's only entry, borrowed from q (which the caller holds while it uses
// the hint), or null: taking it moves no shared count.
using Hint = const weight::TsidMapEntry*;
Hint single_entry(const Weight& q) {
  const auto entries = q.range_entries();
  return entries.size() == 1 ? &entries[0] : nullptr;
}

Weight hinted_intersection(const Weight& q, Hint hint, const Weight& w) {
  if (q.is_full()) return w;
  if (w.is_full()) return q;
  if (!hint) return q.intersection(w);
  return w.intersect_single_parts(hint->start, hint->end, hint->set);
}

// Per-state tables, in one of three layouts: a slot per state when the
// solver starts from many sources; for the demand-driven solve, slots in
// pages made on first write (its queries cluster in the fragments they pass
// through, so it costs what they reach plus a pointer per 64 states); for a
// solver over a few listed sources (one of thousands in the layered solve,
// where a pointer per 64 states each would outweigh the solve), a map of the
// states reached. Slots never move, so a state's table stays in place while
// others are added.
enum class TableLayout { kDense, kPaged, kSparse };

template <typename T>
class StateTables {
 public:
  StateTables(std::size_t n, TableLayout layout) : n_(n), layout_(layout) {
    if (layout == TableLayout::kDense) slots_.resize(n);
    if (layout == TableLayout::kPaged) pages_.resize((n + kPageSlots - 1) / kPageSlots);
  }
  const T* find(std::uint32_t x) const {
    if (layout_ == TableLayout::kDense) return &slots_[x];
    if (layout_ == TableLayout::kSparse) {
      auto it = sparse_.find(x);
      return it == sparse_.end() ? nullptr : &it->second;
    }
    const auto& page = pages_[x / kPageSlots];
    return page ? &page[x % kPageSlots] : nullptr;
  }
  T& get(std::uint32_t x) {
    if (layout_ == TableLayout::kDense) return slots_[x];
    if (layout_ == TableLayout::kSparse) return sparse_[x];
    auto& page = pages_[x / kPageSlots];
    if (!page) page = std::make_unique<T[]>(kPageSlots);
    return page[x % kPageSlots];
  }
  // Ascending by state; states never written may be left out (their tables
  // are empty).
  template <typename F>
  void for_each(F&& f) {
    if (layout_ == TableLayout::kDense) {
      for (std::uint32_t x = 0; x < slots_.size(); ++x) f(x, slots_[x]);
      return;
    }
    if (layout_ == TableLayout::kSparse) {
      std::vector<std::uint32_t> keys;
      for (const auto& entry : sparse_) keys.push_back(entry.first);
      std::sort(keys.begin(), keys.end());
      for (std::uint32_t x : keys) f(x, sparse_.at(x));
      return;
    }
    for (std::size_t p = 0; p < pages_.size(); ++p) {
      if (!pages_[p]) continue;
      const std::size_t first = p * kPageSlots, end = std::min(first + kPageSlots, n_);
      for (std::size_t x = first; x < end; ++x) f(static_cast<std::uint32_t>(x), pages_[p][x - first]);
    }
  }

 private:
  static constexpr std::size_t kPageSlots = 64;
  std::size_t n_;
  TableLayout layout_;
  std::vector<T> slots_;
  std::vector<std::unique_ptr<T[]>> pages_;
  absl::node_hash_map<std::uint32_t, T> sparse_;
};

using QueryTable = absl::btree_map<std::pair<std::uint32_t, std::uint32_t>, Weight>;

// Taken from the settings once per entry call, never per solver: the
// layered variant runs one solver per chunk.
struct SolverSettings {
  std::uint64_t max_edges;
  std::uint64_t max_queries;
  bool grouped_detail;
  static SolverSettings from(const Settings& settings) {
    return {settings.push_cancellation_max_edges, settings.push_cancellation_max_queries,
            settings.cancellation_detail_profile};
  }
};

// `sources`: how many sources the solver is seeded with; 0 for the
// demand-driven solve, which seeds them as it finds them.
TableLayout layout_for(std::size_t sources, std::size_t n) {
  if (sources * 8 >= n) return TableLayout::kDense;
  return sources == 0 ? TableLayout::kPaged : TableLayout::kSparse;
}

class Solver {
 public:
  Solver(const NWA& nwa, const PrecomputedDerived* precomputed, const PopLabelClasses* classes, std::size_t sources,
         const SolverSettings& settings, const StateFiller* fill = nullptr)
      : nwa_(nwa),
        fill_(fill),
        n_(static_cast<std::uint32_t>(nwa.states().size())),
        precomputed_(precomputed),
        classes_(classes),
        queries_(n_, layout_for(sources, n_)),
        targets_(n_, layout_for(sources, n_)),
        max_edges_(settings.max_edges),
        max_queries_(settings.max_queries) {}

  void seed(absl::Span<const std::uint32_t> sources) {
    for (std::uint32_t s : sources) {
      if (s >= n_) continue;
      const auto& transitions = state(s).transitions;
      for (auto it = transitions.begin(); it != transitions.end() && it->first < 0; ++it) {
        for (const auto& e : it->second) {
          if (e.target < n_ && !e.weight.is_empty()) queue_query(e.target, s, pushed(it->first), e.weight);
        }
      }
    }
  }

  void run_serial() {
    while (!queue_.empty()) step();
  }

  // Seeds the sources a reader from `starts` comes to, and those the
  // queries pass through, as the solve finds them; see
  // `compute_cancellations_from_starts`.
  void run_on_demand(absl::Span<const std::uint32_t> starts) {
    demand_.emplace(n_);
    for (std::uint32_t s : starts) {
      if (s < n_) mark_demanded(s, kReached);
    }
    for (;;) {
      flush_demand();
      if (queue_.empty()) break;
      step();
    }
  }

  struct DemandCounts {
    std::size_t reached = 0, carriers = 0;
    std::uint64_t queries = 0;
  };
  // The demand walk's marks: once the solve ends they are closed under the
  // final derived edges too, so they are the resolved NWA's live states.
  LiveStates live_states() const {
    LiveStates live{std::vector<char>(n_, 0), {}};
    for (std::uint32_t x = 0; x < n_; ++x) {
      live.reached[x] = (demand_->marks[x] & kReached) != 0;
      if (demand_->marks[x] & kCarrier) live.carriers.push_back(x);
    }
    return live;
  }

  DemandCounts demand_counts() const {
    DemandCounts c;
    for (std::uint32_t x = 0; x < n_; ++x) {
      c.reached += (demand_->marks[x] & kReached) != 0;
      c.carriers += (demand_->marks[x] & kCarrier) != 0;
    }
    c.queries = queries_count_;
    return c;
  }

  // One query: followed over the inner cancellations and epsilons, and
  // turned into a derived edge by the edges consuming its symbol.
  void step() {
    const auto [x, s, a] = queue_.front();
    queue_.pop_front();
    // A large NWA's state is filled and checked for work before its query
    // is read; the rows it is checked by are the rows followed.
    const bool large = n_ >= 65536;
    const Weight* stored = nullptr;
    if (!large && (stored = query(x, s, a)) == nullptr) return;
    const auto& state = this->state(x);
    const auto on_symbol = state.transitions.find(static_cast<std::int32_t>(a));
    const weighted_automata::NwaEdges* on_default = default_row(state);
    const DerivedTargets& derived = derived_of(x);
    const DerivedTargets* precomputed = precomputed_of(x);
    if (large) {
      if (idle(state, on_symbol != state.transitions.end() || on_default != nullptr, derived, precomputed, a)) return;
      if ((stored = query(x, s, a)) == nullptr) return;
    }
    const Weight q = *stored;
    const Hint hint = single_entry(q);
    for (const auto& [t, d] : derived) {
      if (Weight r = memo_intersection(q, hint, d); !r.is_empty()) queue_query(t, s, a, r);
    }
    if (precomputed != nullptr) {
      for (const auto& [t, d] : *precomputed) {
        if (Weight r = memo_intersection(q, hint, d); !r.is_empty()) queue_query(t, s, a, r);
      }
    }
    if (on_symbol != state.transitions.end()) {
      for (const auto& e : on_symbol->second) {
        if (e.target < n_) extend(q, hint, s, e.target, e.weight);
      }
    }
    if (classes_ != nullptr && classes_->class_count() > 0) {
      const std::int32_t lowest = kDefaultLabel - static_cast<std::int32_t>(classes_->class_count());
      for (auto it = state.transitions.lower_bound(lowest);
           it != state.transitions.end() && it->first <= PopLabelClasses::kFirstClassLabel; ++it) {
        const auto k = classes_->class_of_label(it->first);
        if (!k || !classes_->contains(*k, a)) continue;
        for (const auto& e : it->second) {
          if (e.target < n_) extend(q, hint, s, e.target, e.weight);
        }
      }
    }
    if (on_default != nullptr) {
      for (const auto& e : *on_default) {
        if (e.target < n_) extend(q, hint, s, e.target, e.weight);
      }
    }
    for (const auto& e : state.epsilons) {
      if (e.target >= n_) continue;
      if (Weight r = memo_intersection(q, hint, e.weight); !r.is_empty()) queue_query(e.target, s, a, r);
    }
  }

  struct GroupedStats {
    std::uint64_t initial_tasks = 0, initial_groups = 0, rounds = 0, groups = 0, source_queries = 0;
  };

  GroupedStats grouped_start() {
    GroupedStats stats;
    stats.initial_tasks = queue_.size();
    absl::flat_hash_set<std::tuple<std::uint32_t, std::uint32_t, std::uintptr_t>> distinct;
    queries_.for_each([&](std::uint32_t x, const QueryTable& table) {
      for (const auto& [key, q] : table) distinct.emplace(x, key.second, q.ptr_key());
    });
    stats.initial_groups = distinct.size();
    return stats;
  }

  // Queries at one state with one symbol and one weight are handled together.
  void run_grouped(GroupedStats* stats = nullptr) {
    while (!queue_.empty()) {
      if (stats) ++stats->rounds;
      struct Group {
        std::uint32_t state, symbol;
        Weight weight;
        absl::InlinedVector<std::uint32_t, 8> sources;
      };
      std::vector<Group> groups;
      absl::flat_hash_map<std::tuple<std::uint32_t, std::uint32_t, std::uintptr_t>, std::size_t> index;
      std::deque<std::array<std::uint32_t, 3>> pass;
      pass.swap(queue_);
      for (const auto& [x, s, a] : pass) {
        const Weight* stored = query(x, s, a);
        if (stored == nullptr) continue;
        auto [it, fresh] = index.try_emplace({x, a, stored->ptr_key()}, groups.size());
        if (fresh) groups.push_back({x, a, *stored, {}});
        groups[it->second].sources.push_back(s);
      }
      if (stats) stats->groups += groups.size();
      for (Group& g : groups) {
        std::sort(g.sources.begin(), g.sources.end());
        g.sources.erase(std::unique(g.sources.begin(), g.sources.end()), g.sources.end());
        if (stats) stats->source_queries += g.sources.size();
        const Hint hint = single_entry(g.weight);
        const auto& state = this->state(g.state);
        auto follow = [&](std::uint32_t t, const Weight& w) {
          if (Weight r = hinted_intersection(g.weight, hint, w); !r.is_empty()) {
            for (std::uint32_t s : g.sources) queue_query(t, s, g.symbol, r);
          }
        };
        for (const auto& [t, d] : derived_of(g.state)) follow(t, d);
        if (const auto* list = precomputed_of(g.state)) {
          for (const auto& [t, d] : *list) follow(t, d);
        }
        auto consume = [&](const weighted_automata::NwaEdges& edges) {
          for (const auto& e : edges) {
            if (e.target >= n_) continue;
            Weight r = hinted_intersection(g.weight, hint, e.weight);
            if (r.is_empty()) continue;
            for (std::uint32_t s : g.sources) add_derived(s, e.target, r);
          }
        };
        if (auto it = state.transitions.find(static_cast<std::int32_t>(g.symbol)); it != state.transitions.end()) {
          consume(it->second);
        }
        if (const auto* row = default_row(state)) consume(*row);
        for (const auto& e : state.epsilons) {
          if (e.target < n_) follow(e.target, e.weight);
        }
      }
    }
  }

  std::vector<DerivedEpsilon> collect() {
    std::vector<DerivedEpsilon> out;
    targets_.for_each([&](std::uint32_t s, DerivedTargets& table) {
      for (auto& [t, d] : table) {
        if (!d.is_empty()) out.push_back({s, t, std::move(d)});
      }
    });
    return out;
  }

 private:
  // What a reader from the starts comes to once resolved (the driver's live
  // states): reached over epsilons, derived edges and labels >= 0; carriers
  // over epsilons, derived edges, PUSHes and defaults from the reached.
  // Each walk's new carriers are seeded together, ascending, once the walk
  // ends. A carrier's queries move over its PUSH targets, epsilons and
  // derived edges, all carriers again, so every seeded source ends with the
  // derived edges the solve from every source gives it.
  static constexpr char kReached = 1, kCarrier = 2;
  struct Demand {
    explicit Demand(std::size_t n) : marks(n, 0) {}
    std::vector<char> marks;
    std::vector<std::pair<std::uint32_t, char>> stack;  // a state and its new marks
    std::vector<std::uint32_t> seeds;
  };

  void mark_demanded(std::uint32_t x, char kinds) {
    if (kinds & kReached) kinds |= kCarrier;
    const char fresh = static_cast<char>(kinds & ~demand_->marks[x]);
    if (fresh == 0) return;
    demand_->marks[x] |= fresh;
    demand_->stack.emplace_back(x, fresh);
  }

  // The walk first, then its new sources seeded in ascending order (as the
  // solve from every state seeds them); seeding finds no new demand.
  // The walk goes in waves (the marks it ends with do not depend on its
  // order), so that a wave's pending states are filled together.
  void flush_demand() {
    std::vector<std::pair<std::uint32_t, char>> wave;
    std::vector<std::uint32_t> states;
    while (!demand_->stack.empty()) {
      wave.swap(demand_->stack);
      demand_->stack.clear();
      if (fill_ != nullptr) {
        states.clear();
        for (const auto& [x, kinds] : wave) states.push_back(x);
        (*fill_)(absl::MakeConstSpan(states));
      }
      for (const auto& [x, kinds] : wave) walk_from(x, kinds);
    }
    std::sort(demand_->seeds.begin(), demand_->seeds.end());
    seed(demand_->seeds);
    demand_->seeds.clear();
  }

  void walk_from(std::uint32_t x, char kinds) {
    // A mark is fresh once, so each carrier is seeded once.
    if (kinds & kCarrier) demand_->seeds.push_back(x);
    const auto& state = this->state(x);
    for (const auto& e : state.epsilons) {
      if (e.target < n_) mark_demanded(e.target, kinds);
    }
    for (const auto& [t, d] : derived_of(x)) mark_demanded(t, kinds);
    for (const auto& [label, edges] : state.transitions) {
      const char carried = static_cast<char>(((kinds & kReached) && label >= 0 ? kReached : 0) |
                                             ((kinds & kCarrier) && (label < 0 || label == kDefaultLabel) ? kCarrier : 0));
      for (const auto& e : edges) {
        if (carried != 0 && e.target < n_) mark_demanded(e.target, carried);
      }
    }
  }

  // State x, filled first when its fragment is still pending.
  const weighted_automata::NWAState& state(std::uint32_t x) const {
    if (fill_ != nullptr) (*fill_)(x);
    return nwa_.states()[x];
  }

  const DerivedTargets& derived_of(std::uint32_t x) const {
    static const DerivedTargets kNone;
    const DerivedTargets* table = targets_.find(x);
    return table == nullptr ? kNone : *table;
  }
  const Weight* query(std::uint32_t x, std::uint32_t s, std::uint32_t a) const {
    const QueryTable* table = queries_.find(x);
    if (table == nullptr) return nullptr;
    auto it = table->find({s, a});
    return it == table->end() ? nullptr : &it->second;
  }

  // Whether a state offers a query for symbol a nothing to follow, given
  // whether it has a row for a or a default row.
  bool idle(const weighted_automata::NWAState& state, bool consumes, const DerivedTargets& derived,
            const DerivedTargets* precomputed, std::uint32_t a) const {
    if (consumes || !derived.empty() || !state.epsilons.empty()) return false;
    if (precomputed != nullptr && !precomputed->empty()) return false;
    if (classes_ != nullptr) {
      for (auto it = state.transitions.lower_bound(kDefaultLabel - static_cast<std::int32_t>(classes_->class_count()));
           it != state.transitions.end() && it->first <= PopLabelClasses::kFirstClassLabel; ++it) {
        if (const auto k = classes_->class_of_label(it->first); k && classes_->contains(*k, a)) return false;
      }
    }
    return true;
  }
  const DerivedTargets* precomputed_of(std::uint32_t x) const {
    return precomputed_ != nullptr && x < precomputed_->size() ? &(*precomputed_)[x] : nullptr;
  }

  void queue_query(std::uint32_t x, std::uint32_t s, std::uint32_t a, const Weight& w) {
    auto& table = queries_.get(x);
    const std::pair<std::uint32_t, std::uint32_t> key{s, a};
    auto it = table.lower_bound(key);
    if (it == table.end() || it->first != key) {
      if (w.is_empty()) return;
      if (++queries_count_ > max_queries_) {
        fail_compilation_resource_limit("PUSH cancellation would hold more than " + std::to_string(max_queries_) +
                                        " queries (" + kPushCancellationMaxQueriesVariable + ")",
                                        {kPushCancellationMaxQueriesVariable});
      }
      table.emplace_hint(it, key, w);
      queue_.push_back({x, s, a});
      return;
    }
    if (merge_weight(it->second, w)) queue_.push_back({x, s, a});
  }

  Weight memo_intersection(const Weight& q, Hint hint, const Weight& w) {
    if (q.is_full()) return w;
    if (w.is_full()) return q;
    if (!hint) return q.intersection(w);
    auto [it, fresh] = intersections_.try_emplace({q.ptr_key(), w.ptr_key()});
    if (fresh) it->second = {q, w, w.intersect_single_parts(hint->start, hint->end, hint->set)};
    return std::get<2>(it->second);
  }

  bool subset_of(const Weight& d, const Weight& q) {
    auto [it, fresh] = subsets_.try_emplace({q.ptr_key(), d.ptr_key()});
    if (fresh) it->second = {q, d, d.is_subset(q)};
    return std::get<2>(it->second);
  }

  void extend(const Weight& q, Hint hint, std::uint32_t s, std::uint32_t t, const Weight& w) {
    Weight r = memo_intersection(q, hint, w);
    if (!r.is_empty()) add_derived(s, t, r);
  }

  // Grows the derived edge (s, t) by r; outer queries already at s follow
  // the grown edge with its whole weight.
  void add_derived(std::uint32_t s, std::uint32_t t, const Weight& r) {
    auto [it, fresh] = targets_.get(s).try_emplace(t, Weight::empty());
    if (fresh && ++edges_ > max_edges_) {
      fail_compilation_resource_limit("PUSH cancellation would derive more than " + std::to_string(max_edges_) +
                                      " edges (" + kPushCancellationMaxEdgesVariable + ")",
                                      {kPushCancellationMaxEdgesVariable});
    }
    if (!merge_weight(it->second, r)) return;
    if (fresh && demand_ && demand_->marks[s] != 0) mark_demanded(t, demand_->marks[s]);
    const Weight d = it->second;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, Weight>> kept;
    const QueryTable* at_s = queries_.find(s);
    if (at_s == nullptr) return;
    for (const auto& [key, q2] : *at_s) {
      Weight r2 = subset_of(d, q2) ? d : q2.intersection(d);
      if (!r2.is_empty()) kept.emplace_back(key.first, key.second, std::move(r2));
    }
    for (const auto& [s2, a2, r2] : kept) queue_query(t, s2, a2, r2);
  }

  const NWA& nwa_;
  const StateFiller* fill_;
  std::uint32_t n_;
  const PrecomputedDerived* precomputed_;
  const PopLabelClasses* classes_;
  StateTables<QueryTable> queries_;
  StateTables<DerivedTargets> targets_;
  std::deque<std::array<std::uint32_t, 3>> queue_;
  // Entries hold both operands, so neither identity is reused while cached.
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, std::tuple<Weight, Weight, Weight>, PtrPairHash>
      intersections_;
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, std::tuple<Weight, Weight, bool>, PtrPairHash>
      subsets_;
  std::uint64_t max_edges_;
  std::uint64_t max_queries_;
  std::uint64_t edges_ = 0;
  std::uint64_t queries_count_ = 0;
  std::optional<Demand> demand_;
};

constexpr std::size_t kDenseDemandStates = std::size_t{1} << 16;

std::vector<std::uint32_t> range_of(std::uint32_t start, std::uint32_t end) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s = start; s < end; ++s) out.push_back(s);
  return out;
}

std::vector<DerivedEpsilon> serial(const NWA& nwa, absl::Span<const std::uint32_t> sources,
                                   const PrecomputedDerived* precomputed, const PopLabelClasses* classes,
                                   const SolverSettings& settings) {
  if (nwa.states().empty()) return {};
  Solver solver(nwa, precomputed, classes, sources.size(), settings);
  solver.seed(sources);
  solver.run_serial();
  return solver.collect();
}

std::vector<DerivedEpsilon> grouped(const NWA& nwa, absl::Span<const std::uint32_t> sources,
                                    const PrecomputedDerived* precomputed, const SolverSettings& settings) {
  if (nwa.states().empty()) return {};
  Solver solver(nwa, precomputed, nullptr, sources.size(), settings);
  solver.seed(sources);
  if (!settings.grouped_detail) {
    solver.run_grouped();
    return solver.collect();  // ascending by (source, target) already
  }
  Solver::GroupedStats stats = solver.grouped_start();
  solver.run_grouped(&stats);
  std::vector<DerivedEpsilon> out = solver.collect();
  std::fprintf(stderr,
               "[quenlor/profile][cancellation_grouped] states=%zu initial_tasks=%llu initial_groups=%llu "
               "initial_compression=%.2f rounds=%llu groups=%llu source_queries=%llu compression=%.2f "
               "derived_edges=%zu\n",
               nwa.states().size(), static_cast<unsigned long long>(stats.initial_tasks),
               static_cast<unsigned long long>(stats.initial_groups),
               static_cast<double>(stats.initial_tasks) / static_cast<double>(std::max<std::uint64_t>(stats.initial_groups, 1)),
               static_cast<unsigned long long>(stats.rounds), static_cast<unsigned long long>(stats.groups),
               static_cast<unsigned long long>(stats.source_queries),
               static_cast<double>(stats.source_queries) / static_cast<double>(std::max<std::uint64_t>(stats.groups, 1)),
               out.size());
  return out;
}

}  // namespace

std::vector<DerivedEpsilon> compute_cancellations_from_starts(const NWA& nwa, const StateFiller* fill,
                                                              const Settings& settings, LiveStates* live) {
  if (live != nullptr) *live = {};
  if (nwa.states().empty()) return {};
  // Tables per state (two map headers each, 3 MiB at the bound); paged
  // above, where the starts reach a small part of the NWA.
  const std::size_t n = nwa.states().size();
  Solver solver(nwa, nullptr, nullptr, n <= kDenseDemandStates ? n : 0, SolverSettings::from(settings), fill);
  solver.run_on_demand(nwa.start_states());
  std::vector<DerivedEpsilon> out = solver.collect();
  if (live != nullptr) *live = solver.live_states();
  if (settings.compile_profile_enabled) {
    const Solver::DemandCounts c = solver.demand_counts();
    std::fprintf(stderr,
                 "[quenlor/profile][cancellation_from_starts] states=%zu reached=%zu carriers=%zu seeded=%zu "
                 "queries=%llu derived_edges=%zu\n",
                 nwa.states().size(), c.reached, c.carriers, c.carriers, static_cast<unsigned long long>(c.queries),
                 out.size());
  }
  return out;
}

bool cancellation_uses_grouped(std::size_t n, bool allow_grouped, const Settings& settings) {
  const std::optional<std::string> solver = settings.cancellation_solver;
  if (solver == "serial") return false;
  if (solver == "grouped") return true;
  return allow_grouped && settings.grouped_cancellation_enabled && n > 4095;
}

std::vector<DerivedEpsilon> compute_cancellations_sources_with_pop_classes(const NWA& nwa, std::uint32_t start,
                                                                           std::uint32_t end,
                                                                           const PrecomputedDerived* precomputed,
                                                                           const PopLabelClasses* classes) {
  return serial(nwa, range_of(start, std::min<std::uint32_t>(end, nwa.states().size())), precomputed, classes,
                SolverSettings::from(Settings::read()));
}

std::vector<DerivedEpsilon> compute_cancellations_range_grouped_inner(const NWA& nwa, std::uint32_t start,
                                                                      std::uint32_t end,
                                                                      const PrecomputedDerived* precomputed) {
  return grouped(nwa, range_of(start, std::min<std::uint32_t>(end, nwa.states().size())), precomputed,
                 SolverSettings::from(Settings::read()));
}

std::vector<DerivedEpsilon> compute_cancellations_range(const NWA& nwa, std::uint32_t start, std::uint32_t end,
                                                        bool allow_grouped) {
  return compute_cancellations_range(nwa, start, end, allow_grouped, Settings::read());
}

std::vector<DerivedEpsilon> compute_cancellations_range(const NWA& nwa, std::uint32_t start, std::uint32_t end,
                                                        bool allow_grouped, const Settings& settings) {
  const std::uint32_t last = std::min<std::uint32_t>(end, nwa.states().size());
  if (cancellation_uses_grouped(nwa.states().size(), allow_grouped, settings)) {
    return grouped(nwa, range_of(start, last), nullptr, SolverSettings::from(settings));
  }
  return serial(nwa, range_of(start, last), nullptr, nullptr, SolverSettings::from(settings));
}

std::optional<std::vector<std::vector<std::uint32_t>>> reverse_topological_source_layers(const NWA& nwa) {
  const std::size_t n = nwa.states().size();
  std::vector<std::uint32_t> out_degree(n, 0);
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::uint32_t u = 0; u < n; ++u) {
    const auto& state = nwa.states()[u];
    auto edge = [&](const weighted_automata::NwaEdge& e) {
      if (e.weight.is_empty() || e.target >= n) return;
      ++out_degree[u];
      preds[e.target].push_back(u);
    };
    for (const auto& [label, edges] : state.transitions) {
      for (const auto& e : edges) edge(e);
    }
    for (const auto& e : state.epsilons) edge(e);
  }
  std::vector<std::vector<std::uint32_t>> layers;
  std::vector<std::uint32_t> current;
  for (std::uint32_t u = 0; u < n; ++u) {
    if (out_degree[u] == 0) current.push_back(u);
  }
  std::size_t placed = 0;
  while (!current.empty()) {
    std::sort(current.begin(), current.end());
    std::vector<std::uint32_t> next;
    for (std::uint32_t v : current) {
      for (std::uint32_t p : preds[v]) {
        if (--out_degree[p] == 0) next.push_back(p);
      }
    }
    placed += current.size();
    layers.push_back(std::move(current));
    current = std::move(next);
  }
  if (placed < n) return std::nullopt;
  return layers;
}

std::optional<std::vector<DerivedEpsilon>> compute_cancellations_reverse_topological_parallel(const NWA& nwa,
                                                                                               bool allow_grouped) {
  return compute_cancellations_reverse_topological_parallel(nwa, allow_grouped, Settings::read());
}

std::optional<std::vector<DerivedEpsilon>> compute_cancellations_reverse_topological_parallel(
    const NWA& nwa, bool allow_grouped, const Settings& config) {
  const int threads = fork_safe::max_concurrency();
  if (threads <= 1) return std::nullopt;
  const Clock::time_point start = Clock::now();
  auto layers = reverse_topological_source_layers(nwa);
  if (!layers) return std::nullopt;
  const double layer_ms = ms_since(start);
  const Clock::time_point solve_start = Clock::now();
  const SolverSettings settings = SolverSettings::from(config);
  const bool use_grouped = allow_grouped && config.grouped_cancellation_enabled;
  PrecomputedDerived shared(nwa.states().size());
  for (const auto& layer : *layers) {
    const std::size_t parts = std::min<std::size_t>(std::max<std::size_t>(layer.size(), 1), threads);
    const std::size_t chunk = std::max<std::size_t>((layer.size() + parts - 1) / parts, 1);
    const std::size_t chunks = (layer.size() + chunk - 1) / chunk;
    std::vector<std::vector<DerivedEpsilon>> results(chunks);
    fork_safe::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
      const auto sources = absl::MakeConstSpan(layer).subspan(c * chunk, std::min(chunk, layer.size() - c * chunk));
      if (use_grouped) {
        for (std::uint32_t s : sources) {
          auto part = grouped(nwa, absl::MakeConstSpan(&s, 1), &shared, settings);
          results[c].insert(results[c].end(), part.begin(), part.end());
        }
      } else {
        results[c] = serial(nwa, sources, &shared, nullptr, settings);
      }
    });
    for (auto& result : results) {
      for (DerivedEpsilon& e : result) merge_weight(shared[e.source].try_emplace(e.target, Weight::empty()).first->second, e.weight);
    }
  }
  std::vector<DerivedEpsilon> out;
  for (std::uint32_t s = 0; s < shared.size(); ++s) {
    for (auto& [t, d] : shared[s]) {
      if (!d.is_empty()) out.push_back({s, t, std::move(d)});
    }
  }
  const double solve_ms = ms_since(solve_start);
  if (config.compile_profile_enabled) {
    std::size_t max_width = 0, sources = 0, runs = 0, max_runs = 0;
    for (const auto& layer : *layers) {
      std::size_t layer_runs = 0;
      for (std::size_t i = 0; i < layer.size(); ++i) layer_runs += i == 0 || layer[i] != layer[i - 1] + 1;
      runs += layer_runs;
      max_runs = std::max(max_runs, layer_runs);
      sources += layer.size();
      max_width = std::max(max_width, layer.size());
    }
    std::fprintf(stderr,
                 "[quenlor/profile][parallel_reverse_topo_cancellation] states=%zu layers=%zu max_width=%zu "
                 "sources=%zu contiguous_runs=%zu max_runs_per_layer=%zu derived_edges=%zu layer_ms=%.3f "
                 "solve_ms=%.3f total_ms=%.3f\n",
                 nwa.states().size(), layers->size(), max_width, sources, runs, max_runs, out.size(), layer_ms,
                 solve_ms, ms_since(start));
  }
  return out;
}

}  // namespace quenlor::parser_dwa::resolve_negatives
