// The height-by-height sparse minimiser; see sparse_minimize.h.
//
// Per height, candidates are states with equal signatures (one per state
// for small buckets, else exact classes found through a content hash).
// A candidate's row is expanded TSID by TSID into regions, the (label,
// token set) pairs its final weight and edges carry there; it joins the
// first group of its height whose targets agree on every common label and
// whose regions merge with its own at every common TSID. Groups, keys and
// candidates are visited in creation order, so the result depends only on
// the input.
#include "quenlor/terminal_dwa/native_boundary/sparse_minimize.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/terminal_dwa/native_boundary/regions.h"

namespace quenlor::terminal_dwa::native_boundary {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kFinalLabel = std::numeric_limits<std::int32_t>::min();
constexpr std::uint64_t kCellBudget = 2000000;
constexpr std::uint64_t kDenseSlots = 2000000;
constexpr std::size_t kPairMemoCap = 1000000;
constexpr std::uint32_t kNoClass = 0xFFFFFFFFu;



using Entries = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

struct Group {
  RowMap targets;
  RowMap rows;
  std::vector<std::uint32_t> members;
};

// Region merges of one height, memoised by id pair.
class RegionMerger {
 public:
  RegionMerger(Regions& regions, Pool& pool) : regions_(regions), pool_(pool) {}

  std::optional<std::uint32_t> merge(std::uint32_t a, std::uint32_t b) {
    const std::pair<std::uint32_t, std::uint32_t> k = a < b ? std::pair{a, b} : std::pair{b, a};
    if (const auto it = memo_.find(k); it != memo_.end()) return it->second;
    const std::optional<std::uint32_t> r = compute(a, b);
    if (memo_.size() < kPairMemoCap) memo_.emplace(k, r);
    return r;
  }

 private:
  std::optional<std::uint32_t> compute(std::uint32_t a, std::uint32_t b) {
    const Regions::Entry& ea = regions_.at(a);
    const Regions::Entry& eb = regions_.at(b);
    TokenBits common;
    const TokenBits& da = pool_.bits(ea.domain);
    const TokenBits& db = pool_.bits(eb.domain);
    for (int w = 0; w < 8; ++w) common.words[w] = da.words[w] & db.words[w];
    RegionKey merged;
    std::size_t i = 0, j = 0;
    while (i < ea.key.size() || j < eb.key.size()) {
      std::int32_t label;
      std::uint32_t x = 0, y = 0;
      if (j >= eb.key.size() || (i < ea.key.size() && ea.key[i].first < eb.key[j].first)) {
        label = ea.key[i].first;
        x = ea.key[i++].second;
      } else if (i >= ea.key.size() || eb.key[j].first < ea.key[i].first) {
        label = eb.key[j].first;
        y = eb.key[j++].second;
      } else {
        label = ea.key[i].first;
        x = ea.key[i++].second;
        y = eb.key[j++].second;
      }
      if (x != y) {
        const TokenBits& bx = pool_.bits(x);
        const TokenBits& by = pool_.bits(y);
        for (int w = 0; w < 8; ++w) {
          if (((bx.words[w] ^ by.words[w]) & common.words[w]) != 0) return std::nullopt;
        }
      }
      merged.emplace_back(label, x == y ? x : pool_.token_join(x, y));
    }
    return regions_.intern(std::move(merged), pool_);
  }

  Regions& regions_;
  Pool& pool_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>> memo_;
};


// One minimisation: the graph, the shared state of its stages and one short
// function per stage. A stage that returns false makes the whole answer
// "nothing".
class SparseMinimizer {
 public:
  SparseMinimizer(std::vector<SparseState> graph, Pool& pool, const MinimizeOptions& options)
      : graph_(std::move(graph)), pool_(pool), options_(options), n_(graph_.size()) {}

  std::optional<Minimized> run() {
    if (!topological_order() || !push_live()) return std::nullopt;
    if (options_.profile) std::fprintf(stderr, "MIN push_ms=%.3f\n", elapsed_ms(begin_));
    const Clock::time_point after_push = Clock::now();
    if (live_[0] == 0) {
      Minimized out;
      out.states.emplace_back();
      return out;
    }
    plan_heights();
    class_of_.assign(n_, kNoClass);
    for (const auto& [h, bucket] : buckets_) {
      if (!minimize_height(h, bucket)) return std::nullopt;
    }
    if (pool_.overflow()) return std::nullopt;
    out_.start = class_of_[0];
    if (options_.profile) {
      std::fprintf(stderr, "MIN afterpush_ms=%.3f total_ms=%.3f\n", elapsed_ms(after_push), elapsed_ms(begin_));
    }
    return std::move(out_);
  }

 private:
  using Row = std::vector<std::pair<std::int32_t, std::uint32_t>>;

  // Stage 1: a topological order. False: an edge leaves the graph or a
  // cycle.
  bool topological_order() {
    std::vector<std::uint64_t> indegree(n_, 0);
    for (const SparseState& s : graph_) {
      for (const SparseEdge& e : s.edges) {
        if (e.target >= n_) return false;
        ++indegree[e.target];
      }
    }
    order_.reserve(n_);
    for (std::uint32_t s = 0; s < n_; ++s) {
      if (indegree[s] == 0) order_.push_back(s);
    }
    for (std::size_t at = 0; at < order_.size(); ++at) {
      for (const SparseEdge& e : graph_[order_[at]].edges) {
        if (--indegree[e.target] == 0) order_.push_back(e.target);
      }
    }
    return order_.size() >= n_;
  }

  // Stage 2: trim every edge to its target's live term, then push. False:
  // a state whose live term overflows.
  bool push_live() {
    live_.assign(n_, 0);
    std::vector<std::uint32_t> scratch_list;
    for (std::size_t k = n_; k-- > 0;) {
      SparseState& s = graph_[order_[k]];
      std::vector<std::uint32_t> fresh;
      std::vector<std::uint32_t>& list = options_.scratch ? scratch_list : fresh;
      list.assign(1, s.final);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < s.edges.size(); ++i) {
        SparseEdge e = s.edges[i];
        e.term = options_.accept_state && e.target == *options_.accept_state ? e.term
                                                                              : pool_.meet(e.term, live_[e.target]);
        if (e.term == 0) continue;
        s.edges[kept++] = e;
        list.push_back(e.term);
      }
      s.edges.resize(kept);
      live_[order_[k]] = pool_.join_terms(list);
      if (live_[order_[k]] == 1) return false;
    }
    return true;
  }

  // Stage 3: heights, reachability from 0, buckets, dense choices.
  void plan_heights() {
    std::vector<std::uint64_t> height(n_, 0);
    for (std::size_t k = n_; k-- > 0;) {
      const SparseState& s = graph_[order_[k]];
      for (const SparseEdge& e : s.edges) height[order_[k]] = std::max(height[order_[k]], height[e.target] + 1);
    }
    std::vector<std::uint8_t> reachable(n_, 0);
    std::vector<std::uint32_t> stack{0};
    reachable[0] = 1;
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      for (const SparseEdge& e : graph_[s].edges) {
        if (!reachable[e.target]) {
          reachable[e.target] = 1;
          stack.push_back(e.target);
        }
      }
    }
    for (std::uint32_t s = 0; s < n_; ++s) {
      if (reachable[s] && live_[s] != 0) buckets_[height[s]].push_back(s);
    }
    std::int64_t max_label = -1;
    for (const SparseState& s : graph_) {
      for (const SparseEdge& e : s.edges) max_label = std::max<std::int64_t>(max_label, e.label);
    }
    dense_labels_ = options_.dense_labels && max_label >= 0 && max_label < 4096;
    label_width_ = static_cast<std::uint64_t>(max_label + 1);
    std::int64_t max_end = -1;
    for (std::uint32_t s = 0; s < n_; ++s) {
      if (live_[s] <= 1) continue;
      for (const Run& r : pool_.runs(live_[s])) max_end = std::max<std::int64_t>(max_end, r.end);
    }
    dense_tsids_ = max_end >= 0 && max_end < 8192;
    tsid_width_ = static_cast<std::uint64_t>(max_end + 1);
  }

  // Stage 4, one height: candidates, groups, the rebuilt states.
  bool minimize_height(std::uint64_t h, const std::vector<std::uint32_t>& bucket) {
    const Clock::time_point height_begin = Clock::now();
    std::vector<std::vector<std::uint32_t>> candidates = height_candidates(h, bucket);
    const double class_ms = elapsed_ms(height_begin);
    if (options_.single_class && h > 0 && candidates.size() == 1) return add_single_class(candidates[0]);

    const Clock::time_point group_begin = Clock::now();
    Regions regions;
    RegionMerger merger(regions, pool_);
    std::vector<Group> groups;
    if (h == 0) {
      if (pool_.overflow()) return false;
      Group g;
      if (dense_labels_) g.targets = RowMap::from_entries(label_width_, {});
      g.members = candidates[0];
      groups.push_back(std::move(g));
    } else {
      for (std::vector<std::uint32_t>& candidate : candidates) {
        if (!place_candidate(candidate, regions, merger, groups)) return false;
      }
    }
    const double group_ms = elapsed_ms(group_begin);

    const Clock::time_point rebuild_begin = Clock::now();
    rebuild(h, groups, regions);
    if (options_.profile) {
      std::fprintf(stderr,
                   "MIN height=%llu candidates=%zu groups=%zu class_ms=%.3f group_ms=%.3f rebuild_ms=%.3f "
                   "total_ms=%.3f\n",
                   static_cast<unsigned long long>(h), bucket.size(), groups.size(), class_ms, group_ms,
                   elapsed_ms(rebuild_begin), elapsed_ms(height_begin));
    }
    return true;
  }

  // Candidates of a height: the whole bucket at height 0, else one per
  // state for small buckets, else exact classes found through a hash.
  std::vector<std::vector<std::uint32_t>> height_candidates(std::uint64_t h,
                                                            const std::vector<std::uint32_t>& bucket) const {
    std::vector<std::vector<std::uint32_t>> candidates;
    bool hashing = false;
    if (h > 0 && bucket.size() >= 65) {
      hashing = true;
    } else if (h > 0 && bucket.size() >= 17) {
      std::uint64_t cost = 0;
      for (std::uint32_t s : bucket) cost += covered_tsids(pool_, live_[s]);
      hashing = cost > 8 * bucket.size();
    }
    if (h == 0) {
      candidates.push_back(bucket);
    } else if (!hashing) {
      for (std::uint32_t s : bucket) candidates.push_back({s});
    } else {
      candidates = exact_classes(bucket);
    }
    return candidates;
  }

  bool same_state(std::uint32_t a, std::uint32_t b) const {
    const SparseState& x = graph_[a];
    const SparseState& y = graph_[b];
    if (x.final != y.final || x.edges.size() != y.edges.size()) return false;
    for (std::size_t i = 0; i < x.edges.size(); ++i) {
      if (x.edges[i].label != y.edges[i].label || x.edges[i].term != y.edges[i].term ||
          class_of_[x.edges[i].target] != class_of_[y.edges[i].target]) {
        return false;
      }
    }
    return true;
  }

  // Exact classes, keys taken in order of first appearance, their classes
  // in creation order.
  std::vector<std::vector<std::uint32_t>> exact_classes(const std::vector<std::uint32_t>& bucket) const {
    std::vector<std::vector<std::uint32_t>> by_key_order;
    std::vector<std::vector<std::size_t>> key_classes;
    absl::flat_hash_map<std::uint64_t, std::size_t> key_slot;
    for (std::uint32_t s : bucket) {
      const SparseState& st = graph_[s];
      std::uint64_t key = 0;
      if (st.final == 0) {
        key = hash_mix(key, 0);
      } else {
        key = hash_mix(hash_mix(key, 1), pool_.structural_hash(st.final));
      }
      for (const SparseEdge& e : st.edges) {
        key = hash_mix(hash_mix(hash_mix(key, static_cast<std::uint32_t>(e.label)), class_of_[e.target]),
                       pool_.structural_hash(e.term));
      }
      key = hash_mix(key, st.edges.size());
      auto [slot, fresh] = key_slot.try_emplace(key, key_classes.size());
      if (fresh) key_classes.emplace_back();
      std::vector<std::size_t>& classes = key_classes[slot->second];
      bool placed = false;
      for (std::size_t c : classes) {
        if (same_state(by_key_order[c][0], s)) {
          by_key_order[c].push_back(s);
          placed = true;
          break;
        }
      }
      if (!placed) {
        classes.push_back(by_key_order.size());
        by_key_order.push_back({s});
      }
    }
    std::vector<std::vector<std::uint32_t>> candidates;
    for (const std::vector<std::size_t>& classes : key_classes) {
      for (std::size_t c : classes) candidates.push_back(std::move(by_key_order[c]));
    }
    return candidates;
  }

  // A height of one class: its representative stands for all, within the
  // cell budget.
  bool add_single_class(const std::vector<std::uint32_t>& members) {
    const SparseState& rep = graph_[members[0]];
    std::uint64_t cost = 0;
    if (rep.final == 1) return false;
    cost += covered_tsids(pool_, rep.final);
    for (const SparseEdge& e : rep.edges) {
      if (e.term == 1) return false;
      cost += covered_tsids(pool_, e.term);
    }
    cells_ += cost;
    if (cells_ > kCellBudget) return false;
    const auto id = static_cast<std::uint32_t>(out_.states.size());
    for (std::uint32_t m : members) class_of_[m] = id;
    SparseState s;
    s.final = rep.final;
    for (const SparseEdge& e : rep.edges) s.edges.push_back({e.label, class_of_[e.target], e.term});
    out_.states.push_back(std::move(s));
    return true;
  }

  // The candidate's row expanded TSID by TSID into regions. False: past
  // the cell budget.
  bool row_regions(const Row& row, Regions& regions, Entries& row_entries) {
    const Runs& first = pool_.runs(row[0].second);
    bool aligned = true;
    for (const auto& entry : row) {
      const Runs& r = pool_.runs(entry.second);
      if (r.size() != first.size()) {
        aligned = false;
        break;
      }
      for (std::size_t k = 0; k < r.size() && aligned; ++k) {
        aligned = r[k].start == first[k].start && r[k].end == first[k].end;
      }
      if (!aligned) break;
    }
    if (aligned) {
      for (std::size_t k = 0; k < first.size(); ++k) {
        const std::uint64_t a = first[k].start, b = first[k].end;
        cells_ += row.size() * (b - a + 1);
        if (cells_ > kCellBudget) return false;
        RegionKey key;
        for (const auto& entry : row) key.emplace_back(entry.first, pool_.runs(entry.second)[k].bits);
        const std::uint32_t region = regions.intern(std::move(key), pool_);
        for (std::uint64_t t = a; t <= b; ++t) row_entries.emplace_back(t, region);
      }
      return true;
    }
    std::map<std::uint64_t, RegionKey> per_tsid;
    for (const auto& entry : row) {
      for (const Run& r : pool_.runs(entry.second)) {
        cells_ += std::uint64_t{r.end} - r.start + 1;
        if (cells_ > kCellBudget) return false;
        for (std::uint64_t t = r.start; t <= r.end; ++t) per_tsid[t].emplace_back(entry.first, r.bits);
      }
    }
    for (auto& [t, key] : per_tsid) row_entries.emplace_back(t, regions.intern(std::move(key), pool_));
    return true;
  }

  // Whether the candidate fits group `g`: targets agree on every common
  // label and regions merge at every common TSID (the merged row into
  // `collected`).
  static bool fits_group(const Group& g, const Entries& target_list, const Entries& row_entries,
                         RegionMerger& merger, Entries& collected) {
    for (const auto& [label, cls] : target_list) {
      const std::optional<std::uint32_t> have = g.targets.find(label);
      if (have && *have != cls) return false;
    }
    collected.clear();
    for (const auto& [t, r] : row_entries) {
      const std::optional<std::uint32_t> have = g.rows.find(t);
      if (!have || *have == r) {
        collected.emplace_back(t, r);
        continue;
      }
      const std::optional<std::uint32_t> merged = merger.merge(*have, r);
      if (!merged) return false;
      collected.emplace_back(t, *merged);
    }
    return true;
  }

  // The candidate joins the first group it fits, else opens one. False:
  // an overflow, a full term, the cell budget or the dense slots.
  bool place_candidate(std::vector<std::uint32_t>& candidate, Regions& regions, RegionMerger& merger,
                       std::vector<Group>& groups) {
    if (pool_.overflow()) return false;
    const SparseState& rep = graph_[candidate[0]];
    Row row;
    if (rep.final != 0) row.emplace_back(kFinalLabel, rep.final);
    for (const SparseEdge& e : rep.edges) row.emplace_back(e.label, e.term);
    for (const auto& entry : row) {
      if (entry.second == 1) return false;
    }
    Entries row_entries;
    if (!row_regions(row, regions, row_entries)) return false;
    Entries target_list;
    for (const SparseEdge& e : rep.edges) {
      target_list.emplace_back(static_cast<std::uint64_t>(e.label), class_of_[e.target]);
    }
    Entries collected;
    for (Group& g : groups) {
      if (!fits_group(g, target_list, row_entries, merger, collected)) continue;
      g.members.insert(g.members.end(), candidate.begin(), candidate.end());
      g.targets.extend(target_list);
      g.rows.extend(collected);
      return true;
    }
    const std::uint64_t next = groups.size() + 1;
    if ((dense_tsids_ && (tsid_width_ > kDenseSlots / next || next * tsid_width_ > kDenseSlots)) ||
        (dense_labels_ && (label_width_ > kDenseSlots / next || next * label_width_ > kDenseSlots))) {
      return false;
    }
    Group g;
    g.targets = RowMap::from_entries(dense_labels_ ? std::optional<std::size_t>(label_width_) : std::nullopt,
                                     target_list);
    g.rows = RowMap::from_entries(dense_tsids_ ? std::optional<std::size_t>(tsid_width_) : std::nullopt, row_entries);
    g.members = std::move(candidate);
    groups.push_back(std::move(g));
    return true;
  }

  // One state per group: its final term and one edge per label, from the
  // group's regions.
  void rebuild(std::uint64_t h, const std::vector<Group>& groups, const Regions& regions) {
    for (const Group& g : groups) {
      const auto id = static_cast<std::uint32_t>(out_.states.size());
      for (std::uint32_t m : g.members) class_of_[m] = id;
      SparseState s;
      if (h == 0) {
        std::vector<std::uint32_t> finals;
        for (std::uint32_t m : g.members) finals.push_back(graph_[m].final);
        s.final = pool_.join_terms(std::move(finals));
      } else {
        Runs final_runs;
        std::map<std::int32_t, Runs> label_runs;
        for (const auto& [t, region] : g.rows.entries()) {
          for (const auto& [label, bits] : regions.at(region).key) {
            Runs& runs = label == kFinalLabel ? final_runs : label_runs[label];
            emit(runs, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t), bits);
          }
        }
        s.final = pool_.intern(std::move(final_runs));
        for (auto& [label, runs] : label_runs) {
          const std::optional<std::uint32_t> target = g.targets.find(static_cast<std::uint64_t>(label));
          s.edges.push_back({label, target.value_or(kNoClass), pool_.intern(std::move(runs))});
        }
      }
      out_.states.push_back(std::move(s));
    }
  }

  const Clock::time_point begin_ = Clock::now();
  std::vector<SparseState> graph_;
  Pool& pool_;
  const MinimizeOptions& options_;
  const std::size_t n_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> live_;
  std::map<std::uint64_t, std::vector<std::uint32_t>> buckets_;
  bool dense_labels_ = false, dense_tsids_ = false;
  std::uint64_t label_width_ = 0, tsid_width_ = 0;
  std::uint64_t cells_ = 0;
  std::vector<std::uint32_t> class_of_;
  Minimized out_;
};

}  // namespace

std::optional<Minimized> minimize_sparse_graph(std::vector<SparseState> graph, Pool& pool,
                                               const MinimizeOptions& options) {
  return SparseMinimizer(std::move(graph), pool, options).run();
}

}  // namespace quenlor::terminal_dwa::native_boundary
