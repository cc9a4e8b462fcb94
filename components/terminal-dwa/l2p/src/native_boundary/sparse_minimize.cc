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

}  // namespace

std::optional<Minimized> minimize_sparse_graph(std::vector<SparseState> graph, Pool& pool,
                                               const MinimizeOptions& options) {
  const Clock::time_point begin = Clock::now();
  const std::size_t n = graph.size();

  // Stage 1: a topological order.
  std::vector<std::uint64_t> indegree(n, 0);
  for (const SparseState& s : graph) {
    for (const SparseEdge& e : s.edges) {
      if (e.target >= n) return std::nullopt;
      ++indegree[e.target];
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (indegree[s] == 0) order.push_back(s);
  }
  for (std::size_t at = 0; at < order.size(); ++at) {
    for (const SparseEdge& e : graph[order[at]].edges) {
      if (--indegree[e.target] == 0) order.push_back(e.target);
    }
  }
  if (order.size() < n) return std::nullopt;

  // Stage 2: trim every edge to its target's live term, then push.
  std::vector<std::uint32_t> live(n, 0);
  std::vector<std::uint32_t> scratch_list;
  for (std::size_t k = n; k-- > 0;) {
    SparseState& s = graph[order[k]];
    std::vector<std::uint32_t> fresh;
    std::vector<std::uint32_t>& list = options.scratch ? scratch_list : fresh;
    list.assign(1, s.final);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s.edges.size(); ++i) {
      SparseEdge e = s.edges[i];
      e.term = options.accept_state && e.target == *options.accept_state ? e.term : pool.meet(e.term, live[e.target]);
      if (e.term == 0) continue;
      s.edges[kept++] = e;
      list.push_back(e.term);
    }
    s.edges.resize(kept);
    live[order[k]] = pool.join_terms(list);
    if (live[order[k]] == 1) return std::nullopt;
  }
  if (options.profile) std::fprintf(stderr, "MIN push_ms=%.3f\n", elapsed_ms(begin));
  const Clock::time_point after_push = Clock::now();
  if (live[0] == 0) {
    Minimized out;
    out.states.emplace_back();
    return out;
  }

  // Stage 3: heights, reachability from 0, buckets, dense choices.
  std::vector<std::uint64_t> height(n, 0);
  for (std::size_t k = n; k-- > 0;) {
    const SparseState& s = graph[order[k]];
    for (const SparseEdge& e : s.edges) height[order[k]] = std::max(height[order[k]], height[e.target] + 1);
  }
  std::vector<std::uint8_t> reachable(n, 0);
  {
    std::vector<std::uint32_t> stack{0};
    reachable[0] = 1;
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      for (const SparseEdge& e : graph[s].edges) {
        if (!reachable[e.target]) {
          reachable[e.target] = 1;
          stack.push_back(e.target);
        }
      }
    }
  }
  std::map<std::uint64_t, std::vector<std::uint32_t>> buckets;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (reachable[s] && live[s] != 0) buckets[height[s]].push_back(s);
  }
  std::int64_t max_label = -1;
  for (const SparseState& s : graph) {
    for (const SparseEdge& e : s.edges) max_label = std::max<std::int64_t>(max_label, e.label);
  }
  const bool dense_labels = options.dense_labels && max_label >= 0 && max_label < 4096;
  const std::uint64_t label_width = static_cast<std::uint64_t>(max_label + 1);
  std::int64_t max_end = -1;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (live[s] <= 1) continue;
    for (const Run& r : pool.runs(live[s])) max_end = std::max<std::int64_t>(max_end, r.end);
  }
  const bool dense_tsids = max_end >= 0 && max_end < 8192;
  const std::uint64_t tsid_width = static_cast<std::uint64_t>(max_end + 1);
  std::uint64_t cells = 0;

  // Stage 4, height by height.
  std::vector<std::uint32_t> class_of(n, kNoClass);
  Minimized out;
  for (const auto& [h, bucket] : buckets) {
    const Clock::time_point height_begin = Clock::now();
    std::vector<std::vector<std::uint32_t>> candidates;
    bool hashing = false;
    if (h > 0 && bucket.size() >= 65) {
      hashing = true;
    } else if (h > 0 && bucket.size() >= 17) {
      std::uint64_t cost = 0;
      for (std::uint32_t s : bucket) cost += covered_tsids(pool, live[s]);
      hashing = cost > 8 * bucket.size();
    }
    if (h == 0) {
      candidates.push_back(bucket);
    } else if (!hashing) {
      for (std::uint32_t s : bucket) candidates.push_back({s});
    } else {
      // Exact classes, keys taken in order of first appearance.
      const auto equal = [&](std::uint32_t a, std::uint32_t b) {
        const SparseState& x = graph[a];
        const SparseState& y = graph[b];
        if (x.final != y.final || x.edges.size() != y.edges.size()) return false;
        for (std::size_t i = 0; i < x.edges.size(); ++i) {
          if (x.edges[i].label != y.edges[i].label || x.edges[i].term != y.edges[i].term ||
              class_of[x.edges[i].target] != class_of[y.edges[i].target]) {
            return false;
          }
        }
        return true;
      };
      std::vector<std::vector<std::uint32_t>> by_key_order;
      std::vector<std::vector<std::size_t>> key_classes;
      absl::flat_hash_map<std::uint64_t, std::size_t> key_slot;
      for (std::uint32_t s : bucket) {
        const SparseState& st = graph[s];
        std::uint64_t key = 0;
        if (st.final == 0) {
          key = hash_mix(key, 0);
        } else {
          key = hash_mix(hash_mix(key, 1), pool.structural_hash(st.final));
        }
        for (const SparseEdge& e : st.edges) {
          key = hash_mix(hash_mix(hash_mix(key, static_cast<std::uint32_t>(e.label)), class_of[e.target]), pool.structural_hash(e.term));
        }
        key = hash_mix(key, st.edges.size());
        auto [slot, fresh] = key_slot.try_emplace(key, key_classes.size());
        if (fresh) key_classes.emplace_back();
        std::vector<std::size_t>& classes = key_classes[slot->second];
        bool placed = false;
        for (std::size_t c : classes) {
          if (equal(by_key_order[c][0], s)) {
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
      // Keys in first-appearance order, their classes in creation order.
      for (const std::vector<std::size_t>& classes : key_classes) {
        for (std::size_t c : classes) candidates.push_back(std::move(by_key_order[c]));
      }
    }
    const double class_ms = elapsed_ms(height_begin);

    if (options.single_class && h > 0 && candidates.size() == 1) {
      const std::vector<std::uint32_t>& members = candidates[0];
      const SparseState& rep = graph[members[0]];
      std::uint64_t cost = 0;
      if (rep.final == 1) return std::nullopt;
      cost += covered_tsids(pool, rep.final);
      for (const SparseEdge& e : rep.edges) {
        if (e.term == 1) return std::nullopt;
        cost += covered_tsids(pool, e.term);
      }
      cells += cost;
      if (cells > kCellBudget) return std::nullopt;
      const auto id = static_cast<std::uint32_t>(out.states.size());
      for (std::uint32_t m : members) class_of[m] = id;
      SparseState s;
      s.final = rep.final;
      for (const SparseEdge& e : rep.edges) s.edges.push_back({e.label, class_of[e.target], e.term});
      out.states.push_back(std::move(s));
      continue;
    }

    const Clock::time_point group_begin = Clock::now();
    Regions regions;
    RegionMerger merger(regions, pool);
    std::vector<Group> groups;
    if (h == 0) {
      if (pool.overflow()) return std::nullopt;
      Group g;
      if (dense_labels) g.targets = RowMap::from_entries(label_width, {});
      g.members = candidates[0];
      groups.push_back(std::move(g));
    } else {
      for (std::vector<std::uint32_t>& candidate : candidates) {
        if (pool.overflow()) return std::nullopt;
        const SparseState& rep = graph[candidate[0]];
        std::vector<std::pair<std::int32_t, std::uint32_t>> row;
        if (rep.final != 0) row.emplace_back(kFinalLabel, rep.final);
        for (const SparseEdge& e : rep.edges) row.emplace_back(e.label, e.term);
        for (const auto& entry : row) {
          if (entry.second == 1) return std::nullopt;
        }
        Entries row_entries;
        const Runs& first = pool.runs(row[0].second);
        bool aligned = true;
        for (const auto& entry : row) {
          const Runs& r = pool.runs(entry.second);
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
            cells += row.size() * (b - a + 1);
            if (cells > kCellBudget) return std::nullopt;
            RegionKey key;
            for (const auto& entry : row) key.emplace_back(entry.first, pool.runs(entry.second)[k].bits);
            const std::uint32_t region = regions.intern(std::move(key), pool);
            for (std::uint64_t t = a; t <= b; ++t) row_entries.emplace_back(t, region);
          }
        } else {
          std::map<std::uint64_t, RegionKey> per_tsid;
          for (const auto& entry : row) {
            for (const Run& r : pool.runs(entry.second)) {
              cells += std::uint64_t{r.end} - r.start + 1;
              if (cells > kCellBudget) return std::nullopt;
              for (std::uint64_t t = r.start; t <= r.end; ++t) per_tsid[t].emplace_back(entry.first, r.bits);
            }
          }
          for (auto& [t, key] : per_tsid) row_entries.emplace_back(t, regions.intern(std::move(key), pool));
        }
        Entries target_list;
        for (const SparseEdge& e : rep.edges) {
          target_list.emplace_back(static_cast<std::uint64_t>(e.label), class_of[e.target]);
        }
        bool placed = false;
        Entries collected;
        for (Group& g : groups) {
          bool fits = true;
          for (const auto& [label, cls] : target_list) {
            const std::optional<std::uint32_t> have = g.targets.find(label);
            if (have && *have != cls) {
              fits = false;
              break;
            }
          }
          if (!fits) continue;
          collected.clear();
          for (const auto& [t, r] : row_entries) {
            const std::optional<std::uint32_t> have = g.rows.find(t);
            if (!have || *have == r) {
              collected.emplace_back(t, r);
              continue;
            }
            const std::optional<std::uint32_t> merged = merger.merge(*have, r);
            if (!merged) {
              fits = false;
              break;
            }
            collected.emplace_back(t, *merged);
          }
          if (!fits) continue;
          g.members.insert(g.members.end(), candidate.begin(), candidate.end());
          g.targets.extend(target_list);
          g.rows.extend(collected);
          placed = true;
          break;
        }
        if (placed) continue;
        const std::uint64_t next = groups.size() + 1;
        if ((dense_tsids && (tsid_width > kDenseSlots / next || next * tsid_width > kDenseSlots)) ||
            (dense_labels && (label_width > kDenseSlots / next || next * label_width > kDenseSlots))) {
          return std::nullopt;
        }
        Group g;
        g.targets = RowMap::from_entries(dense_labels ? std::optional<std::size_t>(label_width) : std::nullopt,
                                         target_list);
        g.rows = RowMap::from_entries(dense_tsids ? std::optional<std::size_t>(tsid_width) : std::nullopt,
                                      row_entries);
        g.members = std::move(candidate);
        groups.push_back(std::move(g));
      }
    }
    const double group_ms = elapsed_ms(group_begin);

    const Clock::time_point rebuild_begin = Clock::now();
    for (const Group& g : groups) {
      const auto id = static_cast<std::uint32_t>(out.states.size());
      for (std::uint32_t m : g.members) class_of[m] = id;
      SparseState s;
      if (h == 0) {
        std::vector<std::uint32_t> finals;
        for (std::uint32_t m : g.members) finals.push_back(graph[m].final);
        s.final = pool.join_terms(std::move(finals));
      } else {
        Runs final_runs;
        std::map<std::int32_t, Runs> label_runs;
        for (const auto& [t, region] : g.rows.entries()) {
          for (const auto& [label, bits] : regions.at(region).key) {
            Runs& runs = label == kFinalLabel ? final_runs : label_runs[label];
            emit(runs, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t), bits);
          }
        }
        s.final = pool.intern(std::move(final_runs));
        for (auto& [label, runs] : label_runs) {
          const std::optional<std::uint32_t> target = g.targets.find(static_cast<std::uint64_t>(label));
          s.edges.push_back({label, target.value_or(kNoClass), pool.intern(std::move(runs))});
        }
      }
      out.states.push_back(std::move(s));
    }
    if (options.profile) {
      std::fprintf(stderr,
                   "MIN height=%llu candidates=%zu groups=%zu class_ms=%.3f group_ms=%.3f rebuild_ms=%.3f "
                   "total_ms=%.3f\n",
                   static_cast<unsigned long long>(h), bucket.size(), groups.size(), class_ms, group_ms,
                   elapsed_ms(rebuild_begin), elapsed_ms(height_begin));
    }
  }
  if (pool.overflow()) return std::nullopt;
  out.start = class_of[0];
  if (options.profile) std::fprintf(stderr, "MIN afterpush_ms=%.3f total_ms=%.3f\n", elapsed_ms(after_push), elapsed_ms(begin));
  return out;
}

}  // namespace quenlor::terminal_dwa::native_boundary
