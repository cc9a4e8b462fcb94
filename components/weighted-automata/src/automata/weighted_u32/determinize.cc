// Weighted subset construction over acyclic NWAs.
//
// A subset is a list of (NWA state, path weight) members sorted by state;
// the path weight holds the token pairs for which the NWA can be in that
// state after the word read so far. Each subset becomes one DWA state whose
// transition on a label carries the union of its members' contributions and
// whose final weight is the union of (path weight ∩ final weight). Because
// the input is acyclic, the reachable subsets are finite; their number can
// still be exponential, hence the state budget.
//
// Three shortcuts keep the common shapes cheap: edges of one NWA state that
// share a weight object are intersected once (grouped edges); labels whose
// targets have no epsilon edges skip the closure (direct labels), and
// one-contribution labels reuse their destination through a cache keyed by
// (target, path weight identity); contributions that each cover a single
// TSID are merged by point aggregation. Subsets are expanded in waves whose
// labels are prepared on the task arena; resolution (interning, numbering)
// stays on the calling thread, in wave order.
//
// Numbering is the breadth-first order of the DWA, labels ascending within a
// state, whatever the arena size, the wave size and the switches: every road
// resolves a subset's labels in label order and normalizes a one-member
// destination the same way, so saved artifacts do not follow the thread count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "automata/switches.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"
#include "quenlor/weight/scoped_cache.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "nwa_order.h"

namespace quenlor::weighted_automata {
namespace {

using weight::FxHasher;
using weight::SharedTokenSet;

// Final weights with this many TSID entries get an intersection index; path
// weights of at most kMaxIndexedPathRanges entries use it.
constexpr std::size_t kIndexedFinalRanges = 32;
constexpr std::size_t kMaxIndexedPathRanges = 8;
// Waves start by default at this many NWA states.
constexpr std::size_t kWaveMinStates = 128;
// Final weights go to the arena from this many subsets.
constexpr std::size_t kParallelFinalsFrom = 64;

struct Member {
  std::uint32_t state;
  Weight weight;
};
using Members = std::vector<Member>;
using Subset = std::shared_ptr<const Members>;

struct Contribution {
  std::uint32_t target;
  Weight weight;
};
using Contributions = absl::InlinedVector<Contribution, 1>;

struct GroupEntry {
  std::int32_t label;
  std::uint32_t target;
  // The label has this one target in its state, and the target no epsilon.
  bool direct;
};
struct WeightGroup {
  std::vector<GroupEntry> entries;
  Weight weight;
};
using GroupedTransitions = std::vector<std::vector<WeightGroup>>;

GroupedTransitions build_weight_grouped_transitions(const NWA& nwa) {
  const auto& states = nwa.states();
  GroupedTransitions out(states.size());
  absl::flat_hash_map<std::uintptr_t, std::size_t> group_of;
  for (std::size_t s = 0; s < states.size(); ++s) {
    group_of.clear();
    std::vector<WeightGroup>& groups = out[s];
    for (const auto& [label, edges] : states[s].transitions) {
      for (const NwaEdge& e : edges) {
        const bool direct = edges.size() == 1 && states[e.target].epsilons.empty();
        auto [it, fresh] = group_of.try_emplace(e.weight.ptr_key(), groups.size());
        if (fresh) groups.push_back({{}, e.weight});
        groups[it->second].entries.push_back({label, e.target, direct});
      }
    }
  }
  return out;
}

// Subsets are keyed by views into the arrays `Construction::subsets_` keeps.
struct SubsetHash {
  std::size_t operator()(absl::Span<const Member> m) const {
    FxHasher h;
    h.add(m.size());
    for (const Member& x : m) h.add(x.state).add(x.weight.structural_hash_cached());
    return h.finish();
  }
};
struct SubsetEq {
  bool operator()(absl::Span<const Member> a, absl::Span<const Member> b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].state != b[i].state || a[i].weight != b[i].weight) return false;
    }
    return true;
  }
};

struct PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uintptr_t>& k) const {
    return FxHasher().add(k.first).add(k.second).finish();
  }
};

// One wave label: its contributions, or (direct form) the finished
// destination members and transition weight, or (singleton) the one
// contribution of a direct group entry that the expansion found.
struct WaveLabel {
  std::uint32_t source;
  std::int32_t label;
  Contributions contributions;
  bool direct = false;
  bool singleton = false;
  Members members;
  Weight weight;
  // Direct form: how many contributions it was made of, and whether point
  // aggregation made it (the profile counts them).
  std::size_t prepared_contributions = 0;
  bool point = false;
};

// The counters and timers of one profiled construction; times are summed
// milliseconds, `max_*` maxima. They only observe the construction.
struct ConstructionProfile {
  std::uint64_t subset_entries = 0, max_subset_entries = 0, raw_transition_visits = 0, weight_group_visits = 0;
  std::uint64_t labels = 0, target_contributions = 0, single_contribution_labels = 0,
                single_contribution_no_epsilon_labels = 0;
  std::uint64_t direct_single_target_labels = 0, direct_singleton_cache_hits = 0, direct_singleton_cache_misses = 0,
                direct_singleton_fast_path_groups = 0, direct_singleton_fast_path_labels = 0;
  std::uint64_t multi_single_target_labels = 0, multi_single_target_contributions = 0, direct_multi_target_labels = 0,
                multi_all_no_epsilon_labels = 0, multi_all_no_epsilon_contributions = 0;
  std::uint64_t direct_point_aggregate_labels = 0, direct_point_aggregate_contributions = 0,
                direct_general_single_dst_labels = 0, direct_general_single_dst_contributions = 0;
  double weight_group_build_ms = 0, expand_ms = 0, combine_ms = 0, edge_union_ms = 0, closure_ms = 0,
         normalize_ms = 0, canonicalize_ms = 0, subset_lookup_ms = 0, direct_point_aggregate_ms = 0,
         direct_general_aggregate_ms = 0, final_weights_ms = 0;
};

// The final-weight step of one subset, or the sum over all subsets
// (`max_entries` by maximum).
struct FinalWeightProfile {
  std::uint64_t subsets = 0, subset_entries = 0, entries = 0, nonempty_contributions = 0, max_entries = 0;
  double intersection_ms = 0, union_ms = 0;
  void add(const FinalWeightProfile& o) {
    subsets += o.subsets;
    subset_entries += o.subset_entries;
    entries += o.entries;
    nonempty_contributions += o.nonempty_contributions;
    max_entries = std::max(max_entries, o.max_entries);
    intersection_ms += o.intersection_ms;
    union_ms += o.union_ms;
  }
};

// A stopwatch that runs only when profiling: `stop` adds the time since it
// started (or since the previous `stop`) to a sum.
class Stopwatch {
 public:
  explicit Stopwatch(bool on) : on_(on) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  void stop(double& sum) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    sum += ms_between(start_, now);
    start_ = now;
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

using Switches = DeterminizeSettings;

bool all_point_entries(const Contributions& c) {
  return std::all_of(c.begin(), c.end(), [](const Contribution& x) { return x.weight.single_tsid_shared_entry().has_value(); });
}

// Contributions that each cover one TSID: members (ascending target) and the
// transition weight, both by point unions.
std::pair<Members, Weight> aggregate_direct_point_entries(const Contributions& c) {
  struct Point {
    std::uint32_t target;
    std::uint32_t tsid;
    SharedTokenSet set;
  };
  std::vector<Point> points;
  points.reserve(c.size());
  for (const Contribution& x : c) {
    auto entry = x.weight.single_tsid_shared_entry();
    QUENLOR_INVARIANT(entry.has_value(), "point aggregation of a weight that is not one TSID");
    points.push_back({x.target, entry->first, std::move(entry->second)});
  }
  std::vector<std::pair<std::uint32_t, SharedTokenSet>> pairs;
  pairs.reserve(points.size());
  for (const Point& p : points) pairs.emplace_back(p.tsid, p.set);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Weight total = Weight::union_sorted_point_entries(pairs);
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return std::tie(a.target, a.tsid) < std::tie(b.target, b.tsid); });
  Members members;
  for (std::size_t i = 0; i < points.size();) {
    std::size_t j = i;
    pairs.clear();
    for (; j < points.size() && points[j].target == points[i].target; ++j) pairs.emplace_back(points[j].tsid, points[j].set);
    members.push_back({points[i].target, Weight::union_sorted_point_entries(pairs)});
    i = j;
  }
  return {std::move(members), std::move(total)};
}

// Contributions sorted by target, each target's weights united in one union.
Members unite_by_target(Contributions c) {
  std::stable_sort(c.begin(), c.end(), [](const Contribution& a, const Contribution& b) { return a.target < b.target; });
  Members members;
  std::vector<const Weight*> run;
  for (std::size_t i = 0; i < c.size();) {
    std::size_t j = i;
    run.clear();
    for (; j < c.size() && c[j].target == c[i].target; ++j) run.push_back(&c[j].weight);
    members.push_back({c[i].target, run.size() == 1 ? *run[0] : Weight::union_all(run)});
    i = j;
  }
  return members;
}

Weight union_of_members(const Members& members) {
  if (members.size() == 1) return members[0].weight;
  std::vector<const Weight*> ws;
  ws.reserve(members.size());
  for (const Member& m : members) ws.push_back(&m.weight);
  return Weight::union_all(ws);
}

bool targets_lack_epsilons(const NWA& nwa, const Contributions& c) {
  return std::all_of(c.begin(), c.end(), [&](const Contribution& x) { return nwa.states()[x.target].epsilons.empty(); });
}

// The parallel preparation of one wave label: labels of two or more
// contributions into epsilon-free targets are finished here (a one-member
// destination is normalized at resolution); everything else is left to
// resolution.
void prepare_direct_label(const NWA& nwa, WaveLabel& l) {
  if (l.contributions.size() < 2 || !targets_lack_epsilons(nwa, l.contributions)) return;
  l.prepared_contributions = l.contributions.size();
  l.point = all_point_entries(l.contributions);
  if (l.point) {
    std::tie(l.members, l.weight) = aggregate_direct_point_entries(l.contributions);
  } else {
    l.members = unite_by_target(std::move(l.contributions));
    l.weight = union_of_members(l.members);
  }
  l.contributions.clear();
  l.direct = true;
}

class Construction {
 public:
  Construction(const NWA& nwa, const DeterminizeOptions& options, const Switches& switches)
      : nwa_(nwa), states_(nwa.states()), options_(options), switches_(switches), profile_(options.profile) {}

  DWA run() {
    if (options_.weight_grouped_transitions) {
      Stopwatch clock(profile_);
      groups_ = build_weight_grouped_transitions(nwa_);
      clock.stop(prof_.weight_group_build_ms);
    }
    Members start;
    for (std::uint32_t s : nwa_.start_states()) start.push_back({s, full_});
    std::sort(start.begin(), start.end(), [](const Member& a, const Member& b) { return a.state < b.state; });
    start.erase(std::unique(start.begin(), start.end(), [](const Member& a, const Member& b) { return a.state == b.state; }),
                start.end());
    Members closure = canonicalize(epsilon_closure(std::move(start)));
    // No start states: the one-state DWA, and no profile lines.
    if (closure.empty()) return std::move(dwa_);
    // State 0 exists already.
    remember(0, std::move(closure));

    const int concurrency = fork_safe::max_concurrency();
    waves_ = !switches_.waves_disabled && concurrency >= 2 &&
             (switches_.waves_forced || states_.size() >= kWaveMinStates);
    const bool parallel_prepare = concurrency >= 2 && (waves_ || switches_.parallel_labels);

    absl::btree_map<std::int32_t, Contributions> table;
    std::vector<WaveLabel> wave;
    std::vector<std::size_t> preparable;
    while (!queue_.empty()) {
      const std::size_t n = waves_ ? std::min<std::size_t>(switches_.wave_max, queue_.size()) : 1;
      wave.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t source = queue_.front();
        queue_.pop_front();
        // Hold the subset: the wave's resolution below grows subsets_.
        const Subset subset = subsets_[source];
        Stopwatch clock(profile_);
        expand(*subset, table);
        clock.stop(prof_.expand_ms);
        if (profile_) {
          prof_.subset_entries += subset->size();
          prof_.max_subset_entries = std::max<std::uint64_t>(prof_.max_subset_entries, subset->size());
        }
        // The fast path's labels and the table's are disjoint; merged, the
        // subset's labels are resolved in ascending order as on every road.
        std::sort(singles_.begin(), singles_.end(),
                  [](const Single& a, const Single& b) { return a.label < b.label; });
        auto single = singles_.begin();
        auto push_singles_before = [&](std::int64_t bound) {
          for (; single != singles_.end() && single->label < bound; ++single) {
            WaveLabel& l = wave.emplace_back();
            l.source = source;
            l.label = single->label;
            l.singleton = true;
            l.contributions.push_back({single->target, std::move(single->weight)});
          }
        };
        for (auto& [label, contributions] : table) {
          push_singles_before(label);
          if (profile_) {
            ++prof_.labels;
            prof_.target_contributions += contributions.size();
          }
          WaveLabel& l = wave.emplace_back();
          l.source = source;
          l.label = label;
          l.contributions = std::move(contributions);
        }
        push_singles_before(std::numeric_limits<std::int64_t>::max());
        singles_.clear();
        table.clear();
      }
      if (parallel_prepare && wave.size() > 1) {
        // Only labels of two or more contributions have anything to prepare;
        // the pool is not woken for fewer than two of them.
        preparable.clear();
        for (std::size_t i = 0; i < wave.size(); ++i) {
          if (wave[i].contributions.size() >= 2) preparable.push_back(i);
        }
        if (preparable.size() == 1) prepare_direct_label(nwa_, wave[preparable[0]]);
        if (preparable.size() >= 2) {
          fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, preparable.size(), 1),
                            [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                prepare_direct_label(nwa_, wave[preparable[i]]);
                              }
                            });
        }
      }
      for (WaveLabel& l : wave) resolve(l);
    }
    if (profile_) {
      std::fprintf(stderr, "[quenlor/profile][determinize_scoped_weight_cache] intersections=%zu\n",
                   cache_.intersection_entries());
    }
    set_final_weights(concurrency);
    if (profile_) print_final_and_main_lines();
    return std::move(dwa_);
  }

 private:
  // Every state reachable by epsilon edges from the seeds (distinct states),
  // with the union over epsilon paths of the seed weight ∩ the edge weights;
  // unsorted, empty weights kept (`canonicalize` finishes).
  Members epsilon_closure(Members seeds) const {
    if (seeds.size() == 1 && states_[seeds[0].state].epsilons.empty()) return seeds;
    absl::flat_hash_map<std::uint32_t, std::size_t> index;
    std::deque<std::size_t> work;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      index.emplace(seeds[i].state, i);
      work.push_back(i);
    }
    while (!work.empty()) {
      const std::size_t i = work.front();
      work.pop_front();
      const Weight from = seeds[i].weight;
      for (const NwaEdge& e : states_[seeds[i].state].epsilons) {
        Weight x = from.intersection(e.weight);
        if (x.is_empty()) continue;
        auto [it, fresh] = index.try_emplace(e.target, seeds.size());
        if (fresh) {
          seeds.push_back({e.target, std::move(x)});
          work.push_back(it->second);
        } else if (!x.is_subset(seeds[it->second].weight)) {
          seeds[it->second].weight = seeds[it->second].weight.union_with(x);
          work.push_back(it->second);
        }
      }
    }
    return seeds;
  }

  // Members with a non-empty weight, sorted by state (states are distinct).
  static Members canonicalize(Members members) {
    std::erase_if(members, [](const Member& m) { return m.weight.is_empty(); });
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.state < b.state; });
    return members;
  }

  void remember(std::uint32_t id, Members members) {
    subsets_.push_back(std::make_shared<const Members>(std::move(members)));
    ids_.emplace(absl::Span<const Member>(*subsets_.back()), id);
    queue_.push_back(id);
  }

  std::uint32_t intern(Members members) {
    Stopwatch clock(profile_);
    const std::uint32_t id = intern_untimed(std::move(members));
    clock.stop(prof_.subset_lookup_ms);
    return id;
  }

  std::uint32_t intern_untimed(Members members) {
    if (auto it = ids_.find(absl::Span<const Member>(members)); it != ids_.end()) return it->second;
    if (dwa_.states.size() >= switches_.max_states) {
      fail_compilation_resource_limit("weighted determinization would exceed " + std::to_string(switches_.max_states) +
                                      " DWA states (raise " + kWeightedDeterminizeMaxStatesVariable +
                                      " to allow more)", {kWeightedDeterminizeMaxStatesVariable});
    }
    const std::uint32_t id = dwa_.add_state();
    remember(id, std::move(members));
    return id;
  }

  // A one-member destination reached without epsilons, through the cache.
  std::uint32_t intern_direct_singleton(std::uint32_t target, const Weight& x) {
    Stopwatch clock(profile_);
    if (profile_) ++prof_.direct_single_target_labels;
    const Weight& path = options_.normalize_direct_singletons ? full_ : x;
    const std::pair<std::uint32_t, std::uintptr_t> key{target, path.ptr_key()};
    if (auto it = singletons_.find(key); it != singletons_.end()) {
      if (profile_) ++prof_.direct_singleton_cache_hits;
      clock.stop(prof_.subset_lookup_ms);
      return it->second;
    }
    if (profile_) ++prof_.direct_singleton_cache_misses;
    const std::uint32_t id = intern_untimed(Members{{target, path}});
    singletons_.emplace(key, id);
    clock.stop(prof_.subset_lookup_ms);
    return id;
  }

  void expand(const Members& subset, absl::btree_map<std::int32_t, Contributions>& table) {
    if (!options_.weight_grouped_transitions) {
      for (const Member& m : subset) {
        for (const auto& [label, edges] : states_[m.state].transitions) {
          for (const NwaEdge& e : edges) {
            if (profile_) ++prof_.raw_transition_visits;
            Weight x = cache_.intersection(m.weight, e.weight);
            if (!x.is_empty()) table[label].push_back({e.target, std::move(x)});
          }
        }
      }
      return;
    }
    const bool fast_path = subset.size() == 1 && !waves_;
    for (const Member& m : subset) {
      for (const WeightGroup& g : groups_[m.state]) {
        if (profile_) {
          ++prof_.weight_group_visits;
          prof_.raw_transition_visits += g.entries.size();
        }
        Weight x = cache_.intersection(m.weight, g.weight);
        if (x.is_empty()) continue;
        bool resolved_direct = false;
        for (const GroupEntry& e : g.entries) {
          if (fast_path && e.direct) {
            if (profile_) {
              resolved_direct = true;
              ++prof_.direct_singleton_fast_path_labels;
              ++prof_.labels;
              ++prof_.target_contributions;
              ++prof_.single_contribution_labels;
              ++prof_.single_contribution_no_epsilon_labels;
            }
            singles_.push_back({e.label, e.target, x});
          } else {
            table[e.label].push_back({e.target, x});
          }
        }
        if (resolved_direct) ++prof_.direct_singleton_fast_path_groups;
      }
    }
  }

  // Profile counts of a label of two or more contributions into targets
  // without epsilon edges.
  void count_multi_no_epsilon(std::size_t contributions, bool single_target, bool point) {
    ++prof_.multi_all_no_epsilon_labels;
    prof_.multi_all_no_epsilon_contributions += contributions;
    if (single_target) {
      ++prof_.multi_single_target_labels;
      prof_.multi_single_target_contributions += contributions;
    }
    if (!point) ++prof_.direct_multi_target_labels;
  }

  void resolve(WaveLabel& l) {
    if (l.singleton) {
      // Counted by the fast path that found it.
      const Contribution& c = l.contributions[0];
      dwa_.add_transition(l.source, l.label, intern_direct_singleton(c.target, c.weight), c.weight);
      return;
    }
    if (l.direct) {
      if (profile_) count_multi_no_epsilon(l.prepared_contributions, l.members.size() == 1, l.point);
      // As the resolution below would have it, so that preparing on the
      // arena changes no state.
      if (options_.normalize_direct_singletons && l.members.size() == 1) l.members[0].weight = full_;
      dwa_.add_transition(l.source, l.label, intern(std::move(l.members)), std::move(l.weight));
      return;
    }
    Contributions& c = l.contributions;
    if (c.empty()) return;
    const bool no_epsilons = targets_lack_epsilons(nwa_, c);
    if (c.size() == 1 && profile_) {
      ++prof_.single_contribution_labels;
      if (no_epsilons) ++prof_.single_contribution_no_epsilon_labels;
    }
    if (no_epsilons) {
      if (c.size() == 1) {
        dwa_.add_transition(l.source, l.label, intern_direct_singleton(c[0].target, c[0].weight), c[0].weight);
        return;
      }
      const std::size_t count = c.size();
      const bool point = all_point_entries(c);
      // Point aggregation needs no target test; the profile still counts it.
      const bool single_target =
          (profile_ || !point) &&
          std::all_of(c.begin(), c.end(), [&](const Contribution& x) { return x.target == c[0].target; });
      if (profile_) count_multi_no_epsilon(count, single_target, point);
      Stopwatch clock(profile_);
      Members members;
      Weight w;
      if (point) {
        std::tie(members, w) = aggregate_direct_point_entries(c);
        if (options_.normalize_direct_singletons && members.size() == 1) members[0].weight = full_;
        clock.stop(prof_.direct_point_aggregate_ms);
        if (profile_) {
          ++prof_.direct_point_aggregate_labels;
          prof_.direct_point_aggregate_contributions += count;
        }
      } else if (single_target) {
        std::vector<const Weight*> ws;
        for (const Contribution& x : c) ws.push_back(&x.weight);
        w = Weight::union_all(ws);
        members.push_back({c[0].target, options_.normalize_direct_singletons ? full_ : w});
        clock.stop(prof_.direct_general_aggregate_ms);
        if (profile_) {
          ++prof_.direct_general_single_dst_labels;
          prof_.direct_general_single_dst_contributions += count;
        }
      } else {
        members = unite_by_target(std::move(c));
        w = union_of_members(members);
        clock.stop(prof_.direct_general_aggregate_ms);
      }
      dwa_.add_transition(l.source, l.label, intern(std::move(members)), std::move(w));
      return;
    }
    Stopwatch clock(profile_);
    Members combined = unite_by_target(std::move(c));
    clock.stop(prof_.combine_ms);
    Weight w = union_of_members(combined);
    clock.stop(prof_.edge_union_ms);
    if (w.is_empty()) return;
    Members closed = epsilon_closure(std::move(combined));
    clock.stop(prof_.closure_ms);
    // The two-point complement of a non-empty union is empty: no path weight
    // needs widening before the closure's members are canonicalized.
    clock.stop(prof_.normalize_ms);
    Members members = canonicalize(std::move(closed));
    clock.stop(prof_.canonicalize_ms);
    if (members.empty()) return;
    dwa_.add_transition(l.source, l.label, intern(std::move(members)), std::move(w));
  }

  using Indexes = absl::flat_hash_map<std::uintptr_t, std::shared_ptr<const weight::WeightIntersectionIndex>>;

  // The union over members of (path weight ∩ final weight); with `profile`,
  // the step's counters and times for this subset.
  Weight subset_final_weight(const Members& subset, const Indexes& indexes, FinalWeightProfile* profile) const {
    Weight f = Weight::empty();
    std::uint64_t entries = 0;
    for (const Member& m : subset) {
      const auto& fw = states_[m.state].final_weight;
      if (!fw) continue;
      ++entries;
      Stopwatch clock(profile != nullptr);
      Weight x;
      auto it = indexes.empty() || m.weight.range_entries().size() > kMaxIndexedPathRanges
                    ? indexes.end()
                    : indexes.find(fw->ptr_key());
      if (it != indexes.end() && !m.weight.is_full()) {
        x = m.weight.intersection_with_index(*it->second);
      } else {
        x = m.weight.intersection(*fw);
      }
      if (profile) {
        clock.stop(profile->intersection_ms);
        profile->nonempty_contributions += !x.is_empty();
      }
      f = f.union_with(x);
      if (profile) clock.stop(profile->union_ms);
    }
    if (profile) {
      profile->subsets = 1;
      profile->subset_entries = subset.size();
      profile->entries = entries;
      profile->max_entries = entries;
    }
    return f;
  }

  void set_final_weights(int concurrency) {
    Indexes indexes;
    for (const NWAState& s : states_) {
      if (s.final_weight && s.final_weight->range_entries().size() >= kIndexedFinalRanges) {
        indexes.insert_or_assign(s.final_weight->ptr_key(),
                                 std::make_shared<const weight::WeightIntersectionIndex>(*s.final_weight));
      }
    }
    Stopwatch clock(profile_);
    std::vector<std::optional<Weight>> finals(subsets_.size());
    std::vector<FinalWeightProfile> profiles(profile_ ? subsets_.size() : 0);
    auto compute = [&](std::size_t id) {
      Weight f = subset_final_weight(*subsets_[id], indexes, profile_ ? &profiles[id] : nullptr);
      if (!f.is_empty()) finals[id] = std::move(f);
    };
    if (concurrency >= 2 && subsets_.size() >= kParallelFinalsFrom) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, subsets_.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) compute(i);
                        });
    } else {
      for (std::size_t i = 0; i < subsets_.size(); ++i) compute(i);
    }
    for (const FinalWeightProfile& p : profiles) finals_.add(p);
    for (std::size_t id = 0; id < finals.size(); ++id) {
      if (finals[id]) dwa_.set_final_weight(static_cast<std::uint32_t>(id), std::move(*finals[id]));
    }
    clock.stop(prof_.final_weights_ms);
  }

  // Lines 2 to 4 of the profile: how the final weights group within the
  // subsets, their shapes, and the whole construction's counters.
  void print_final_and_main_lines() const {
    std::uint64_t entries = 0, groups = 0, reused = 0, max_groups = 0, max_group = 0;
    std::uint64_t pairs = 0, path_ranges = 0, state_ranges = 0, max_path_ranges = 0, max_state_ranges = 0;
    absl::flat_hash_set<std::pair<std::uintptr_t, std::uintptr_t>> unique_pairs;
    absl::flat_hash_set<std::uintptr_t> unique_paths, unique_finals;
    absl::flat_hash_map<std::uintptr_t, std::uint64_t> group_sizes;
    for (const Subset& subset : subsets_) {
      group_sizes.clear();
      for (const Member& m : *subset) {
        const auto& fw = states_[m.state].final_weight;
        if (!fw) continue;
        ++group_sizes[fw->ptr_key()];
        ++pairs;
        unique_pairs.emplace(m.weight.ptr_key(), fw->ptr_key());
        unique_paths.insert(m.weight.ptr_key());
        unique_finals.insert(fw->ptr_key());
        const std::uint64_t p = m.weight.range_entries().size(), s = fw->range_entries().size();
        path_ranges += p;
        state_ranges += s;
        max_path_ranges = std::max(max_path_ranges, p);
        max_state_ranges = std::max(max_state_ranges, s);
      }
      if (group_sizes.empty()) continue;
      groups += group_sizes.size();
      max_groups = std::max<std::uint64_t>(max_groups, group_sizes.size());
      bool reuses = false;
      for (const auto& [key, size] : group_sizes) {
        entries += size;
        max_group = std::max(max_group, size);
        reuses = reuses || size >= 2;
      }
      reused += reuses;
    }
    std::fprintf(stderr,
                 "[quenlor/profile][determinize_final_groups] entries=%llu groups=%llu saved_intersections=%llu "
                 "subsets_with_reused_group=%llu max_groups_per_subset=%llu max_entries_per_group=%llu\n",
                 ull(entries), ull(groups), ull(entries > groups ? entries - groups : 0), ull(reused), ull(max_groups),
                 ull(max_group));
    std::fprintf(stderr,
                 "[quenlor/profile][determinize_final_shape] pairs=%llu unique_pairs=%zu unique_path_weights=%zu "
                 "unique_state_weights=%zu path_outer_ranges=%llu state_outer_ranges=%llu max_path_outer_ranges=%llu "
                 "max_state_outer_ranges=%llu\n",
                 ull(pairs), unique_pairs.size(), unique_paths.size(), unique_finals.size(), ull(path_ranges),
                 ull(state_ranges), ull(max_path_ranges), ull(max_state_ranges));
    std::size_t max_weight_dim = 0;
    for (const DWAState& s : dwa_.states) {
      if (s.final_weight) max_weight_dim = std::max(max_weight_dim, s.final_weight->range_entries().size());
    }
    const ConstructionProfile& p = prof_;
    std::fprintf(
        stderr,
        "[quenlor/profile][determinize] nwa_states=%zu dwa_states=%zu subset_map_entries=%zu max_weight_dim=%zu "
        "subset_entries=%llu max_subset_entries=%llu raw_transition_visits=%llu weight_grouped_transitions=%s "
        "weight_group_build_ms=%.3f weight_group_visits=%llu labels=%llu target_contributions=%llu "
        "single_contribution_labels=%llu single_contribution_no_epsilon_labels=%llu direct_single_target_labels=%llu "
        "direct_singleton_cache_hits=%llu direct_singleton_cache_misses=%llu direct_singleton_fast_path_groups=%llu "
        "direct_singleton_fast_path_labels=%llu multi_contribution_single_target_no_epsilon_labels=%llu "
        "multi_contribution_single_target_no_epsilon_contributions=%llu direct_multi_target_labels=%llu "
        "multi_contribution_all_no_epsilon_labels=%llu multi_contribution_all_no_epsilon_contributions=%llu "
        "expand_ms=%.3f combine_ms=%.3f edge_union_ms=%.3f closure_ms=%.3f normalize_ms=%.3f canonicalize_ms=%.3f "
        "subset_lookup_ms=%.3f direct_point_aggregate_ms=%.3f direct_point_aggregate_labels=%llu "
        "direct_point_aggregate_contributions=%llu direct_general_aggregate_ms=%.3f "
        "direct_general_single_dst_labels=%llu direct_general_single_dst_contributions=%llu final_weights_ms=%.3f "
        "final_subsets=%llu final_subset_entries=%llu final_entries=%llu final_nonempty_contributions=%llu "
        "final_max_entries=%llu final_intersection_ms=%.3f final_union_ms=%.3f\n",
        states_.size(), dwa_.states.size(), ids_.size(), max_weight_dim, ull(p.subset_entries),
        ull(p.max_subset_entries), ull(p.raw_transition_visits), options_.weight_grouped_transitions ? "true" : "false",
        p.weight_group_build_ms, ull(p.weight_group_visits), ull(p.labels), ull(p.target_contributions),
        ull(p.single_contribution_labels), ull(p.single_contribution_no_epsilon_labels),
        ull(p.direct_single_target_labels), ull(p.direct_singleton_cache_hits), ull(p.direct_singleton_cache_misses),
        ull(p.direct_singleton_fast_path_groups), ull(p.direct_singleton_fast_path_labels),
        ull(p.multi_single_target_labels), ull(p.multi_single_target_contributions), ull(p.direct_multi_target_labels),
        ull(p.multi_all_no_epsilon_labels), ull(p.multi_all_no_epsilon_contributions), p.expand_ms, p.combine_ms,
        p.edge_union_ms, p.closure_ms, p.normalize_ms, p.canonicalize_ms, p.subset_lookup_ms,
        p.direct_point_aggregate_ms, ull(p.direct_point_aggregate_labels), ull(p.direct_point_aggregate_contributions),
        p.direct_general_aggregate_ms, ull(p.direct_general_single_dst_labels),
        ull(p.direct_general_single_dst_contributions), p.final_weights_ms, ull(finals_.subsets),
        ull(finals_.subset_entries), ull(finals_.entries), ull(finals_.nonempty_contributions), ull(finals_.max_entries),
        finals_.intersection_ms, finals_.union_ms);
  }

  static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

  const NWA& nwa_;
  const NwaStates& states_;
  const DeterminizeOptions& options_;
  const Switches& switches_;
  const bool profile_;
  const Weight full_ = Weight::all();
  bool waves_ = false;
  GroupedTransitions groups_;
  DWA dwa_;
  // Index = DWA state id.
  std::vector<Subset> subsets_;
  absl::flat_hash_map<absl::Span<const Member>, std::uint32_t, SubsetHash, SubsetEq> ids_;
  std::deque<std::uint32_t> queue_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uintptr_t>, std::uint32_t, PairHash> singletons_;
  // The direct labels the fast path found in the subset being expanded.
  struct Single {
    std::int32_t label;
    std::uint32_t target;
    Weight weight;
  };
  std::vector<Single> singles_;
  weight::ScopedWeightOpCache cache_;
  ConstructionProfile prof_;
  FinalWeightProfile finals_;
};

// None when both agree; else the cross-check's error.
std::optional<Error> cross_check(const DWA& result, const Expected<DWA, Error>& reference, const char* message) {
  if (!reference) return reference.error();
  auto diff = find_difference(result, *reference);
  if (!diff) return diff.error();
  if (*diff) return Error::compilation(message + debug_number_list(**diff));
  return std::nullopt;
}

Expected<DWA, Error> determinize_with(const NWA& nwa, const DeterminizeOptions& options, const Switches& switches) {
  if (!nwa.is_acyclic()) return Unexpected(Error::compilation("weighted determinization currently supports only acyclic NWAs"));
  check_nwa_ids(nwa, "weighted determinization");
  return Construction(nwa, options, switches).run();
}

}  // namespace

Expected<DWA, Error> determinize_with_options(const NWA& nwa, const DeterminizeOptions& options) {
  return determinize_with(nwa, options, DeterminizeSettings::read());
}

Expected<DWA, Error> determinize(const NWA& nwa) {
  // Only the main construction prints; the references of the cross-checks
  // never do, and a passed cross-check adds its line after the main ones.
  const DeterminizeSettings settings = DeterminizeSettings::read();
  const bool profile = settings.profile;
  const bool normalize = settings.normalize_singletons(nwa.states().size());
  auto result = determinize_with(nwa, {true, profile, normalize}, settings);
  if (!result) return result;
  if (normalize && settings.validate_normalize_singletons) {
    if (auto e = cross_check(*result, determinize_with(nwa, {true, false, false}, settings),
                             "normalized-singleton determinization differs on labels ")) {
      return Unexpected(std::move(*e));
    }
    if (profile) std::fprintf(stderr, "[quenlor/profile][determinize_normalized_singleton_equivalence] result=equivalent\n");
  }
  if (settings.assert_grouped_equivalence) {
    if (auto e = cross_check(*result, determinize_with(nwa, {false, false, normalize}, settings),
                             "grouped-weight determinization differs from the ordinary path on labels ")) {
      return Unexpected(std::move(*e));
    }
    if (profile) std::fprintf(stderr, "[quenlor/profile][determinize_grouped_weight_equivalence] result=equivalent\n");
  }
  return result;
}

}  // namespace quenlor::weighted_automata
