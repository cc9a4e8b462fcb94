// The acyclic minimiser: weight pushing, the colourings of one height
// bucket, merging into builders, the rebuild, the driver and its entries.
#include "quenlor/invariant/elapsed.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "automata/weighted_u32/minimize_acyclic_detail.h"
#include "automata/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"
#include "quenlor/weighted_automata/equivalence.h"

namespace quenlor::weighted_automata {
namespace minimize_acyclic {

namespace {
using Clock = std::chrono::steady_clock;
using ull = unsigned long long;

// Restricts each weight through the call's memo; targets with eight or more
// incoming transitions get an intersection index built once per weight.
class Restrictor {
 public:
  explicit Restrictor(const std::vector<std::uint32_t>& in_degree) : in_degree_(in_degree) {}
  Weight restrict(const Weight& w, std::uint32_t target, const Weight& domain) {
    const weight::WeightIntersectionIndex* index = nullptr;
    if (in_degree_[target] >= 8 && !w.is_empty() && !domain.is_full()) {
      auto it = indexes_.find(domain.ptr_key());
      if (it == indexes_.end()) it = indexes_.emplace(domain.ptr_key(), domain.intersection_index()).first;
      index = &it->second;
      ++indexed_uses;
    }
    return memoized_intersection(memo_, w, domain, index);
  }
  std::size_t memo_size() const { return memo_.size(); }
  std::size_t index_count() const { return indexes_.size(); }
  std::uint64_t indexed_uses = 0;

 private:
  const std::vector<std::uint32_t>& in_degree_;
  IntersectionMemo memo_;
  absl::flat_hash_map<std::uintptr_t, weight::WeightIntersectionIndex> indexes_;
};

std::vector<std::uint32_t> in_degrees(const DWA& dwa) {
  std::vector<std::uint32_t> out(dwa.states.size(), 0);
  for (const DWAState& s : dwa.states) {
    auto it = s.transitions.entries();
    while (auto e = it.next()) {
      if (e->target < out.size()) ++out[e->target];
    }
  }
  return out;
}

// Collects the parts of a union until one is full.
struct PartCollector {
  bool full = false;
  std::vector<Weight> parts;
  void add(const Weight& w) {
    if (full || w.is_empty()) return;
    if (w.is_full()) {
      full = true;
      parts.clear();
      return;
    }
    parts.push_back(w);
  }
  Weight finish() const { return full ? Weight::all() : Weight::union_all(parts); }
};

// States reachable from `start`; `successors(s, visit)` lists s's targets.
template <typename Successors>
std::vector<char> reachable_from(std::uint32_t start, std::size_t n, Successors&& successors) {
  std::vector<char> reachable(n, 0);
  std::vector<std::uint32_t> stack = {start};
  reachable[start] = 1;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    successors(s, [&](std::uint32_t t) {
      if (!reachable[t]) {
        reachable[t] = 1;
        stack.push_back(t);
      }
    });
  }
  return reachable;
}

}  // namespace

// ---- pushing --------------------------------------------------------------

std::optional<PushResult> push_weights(DWA& dwa, const Switches& sw) {
  const bool profiling = sw.profile;
  const std::size_t n = dwa.states.size();
  const auto topo_start = Clock::now();
  auto order = compute_topo_order(dwa);
  const double topo_ms = profiling ? ms_since(topo_start) : 0.0;
  if (!order) return std::nullopt;
  PushResult out{std::move(*order), std::vector<Weight>(n)};
  const std::vector<std::uint32_t> in_degree = in_degrees(dwa);
  Restrictor restrictor(in_degree);
  std::uint64_t target_full = 0, target_empty = 0, target_partial = 0, reachable_parts = 0, pushed_transitions = 0;
  std::uint64_t histogram[7] = {0, 0, 0, 0, 0, 0, 0}, max_union = 0, key_occurrences = 0, key_repeats = 0;
  absl::flat_hash_map<std::vector<std::uintptr_t>, char> union_keys;
  double intersection_ms = 0, union_ms = 0, apply_ms = 0;
  struct Rewrite {
    std::int32_t label;
    std::uint32_t target;
    std::optional<Weight> weight;
  };
  std::vector<Rewrite> rewrites;
  for (auto q_it = out.order.rbegin(); q_it != out.order.rend(); ++q_it) {
    const std::uint32_t q = *q_it;
    PartCollector parts;
    rewrites.clear();
    if (dwa.states[q].final_weight) parts.add(*dwa.states[q].final_weight);
    auto it = dwa.states[q].transitions.entries();
    while (auto e = it.next()) {
      if (e->target >= n) continue;
      const Weight& p = out.pushed[e->target];
      if (p.is_full()) {
        ++target_full;
        parts.add(*e->weight);
      } else if (p.is_empty()) {
        ++target_empty;
        rewrites.push_back({e->label, e->target, std::nullopt});
      } else {
        ++target_partial;
        const auto t0 = Clock::now();
        Weight x = restrictor.restrict(*e->weight, e->target, p);
        intersection_ms += ms_since(t0);
        parts.add(x);
        if (!(x == *e->weight)) {
          rewrites.push_back({e->label, e->target, x.is_empty() ? std::nullopt : std::optional<Weight>(x)});
        }
      }
    }
    const auto u0 = Clock::now();
    out.pushed[q] = parts.finish();
    union_ms += ms_since(u0);
    if (!parts.full) {
      const std::size_t k = parts.parts.size();
      reachable_parts += k;
      if (profiling) {
        max_union = std::max<std::uint64_t>(max_union, k);
        ++histogram[k <= 4 ? k : (k <= 16 ? 5 : 6)];
        if (k >= 2) {
          std::vector<std::uintptr_t> key;
          for (const Weight& w : parts.parts) key.push_back(w.ptr_key());
          std::sort(key.begin(), key.end());
          key.erase(std::unique(key.begin(), key.end()), key.end());
          ++key_occurrences;
          if (!union_keys.emplace(std::move(key), 0).second) ++key_repeats;
        }
      }
    }
    const auto a0 = Clock::now();
    for (Rewrite& r : rewrites) {
      dwa.invalidate_graph_caches();
      DwaRowMap& row = dwa.states[q].transitions.write();
      if (r.weight) {
        row.insert_or_assign(r.label, DwaArc{r.target, std::move(*r.weight)});
      } else {
        row.erase(r.label);
      }
    }
    apply_ms += ms_since(a0);
    pushed_transitions += rewrites.size();
  }
  if (profiling) {
    std::fprintf(stderr,
                 "[quenlor/profile][weighted_dwa_minimize_push] states=%zu topo_ms=%.3f target_full=%llu "
                 "target_empty=%llu target_partial=%llu intersection_ms=%.3f intersection_cache_entries=%zu "
                 "intersection_indexes=%zu indexed_intersection_uses=%llu reachable_parts=%llu union_ms=%.3f "
                 "union_sizes=[%llu,%llu,%llu,%llu,%llu,%llu,%llu] max_union_size=%llu union_key_occurrences=%llu "
                 "union_unique_keys=%zu union_key_repeats=%llu pushed_transitions=%llu apply_ms=%.3f\n",
                 n, topo_ms, (ull)target_full, (ull)target_empty, (ull)target_partial, intersection_ms,
                 restrictor.memo_size(), restrictor.index_count(), (ull)restrictor.indexed_uses, (ull)reachable_parts,
                 union_ms, (ull)histogram[0], (ull)histogram[1], (ull)histogram[2], (ull)histogram[3],
                 (ull)histogram[4], (ull)histogram[5], (ull)histogram[6], (ull)max_union, (ull)key_occurrences,
                 union_keys.size(), (ull)key_repeats, (ull)pushed_transitions, apply_ms);
  }
  return out;
}

// ---- builders and the rebuild ------------------------------------------------

void MergedStateBuilder::add_transition(std::int32_t label, std::uint32_t target_class, Weight weight) {
  auto [it, fresh] = transitions.try_emplace(label, PendingTransition{target_class, {}});
  it->second.weights.push_back(std::move(weight));
}

void merge_state_into_builder(std::uint32_t state, std::size_t row, const DWA& dwa,
                              absl::Span<const std::uint32_t> classes, absl::Span<MergedStateBuilder> builders,
                              const Weight* domain) {
  QUENLOR_INVARIANT(row < builders.size() && state < dwa.states.size(), "merged state out of range");
  MergedStateBuilder& b = builders[row];
  const DWAState& s = dwa.states[state];
  const bool restrict = domain && !domain->is_full();
  if (s.final_weight) b.final_weights.push_back(restrict ? s.final_weight->intersection(*domain) : *s.final_weight);
  auto it = s.transitions.entries();
  while (auto e = it.next()) {
    if (e->target >= dwa.states.size()) continue;
    QUENLOR_INVARIANT(e->target < classes.size(), "transition target outside the class list");
    const std::uint32_t c = classes[e->target];
    if (c == kNoClass || e->weight->is_empty()) continue;
    if (!restrict) {
      b.add_transition(e->label, c, *e->weight);
    } else if (Weight w = e->weight->intersection(*domain); !w.is_empty()) {
      b.add_transition(e->label, c, std::move(w));
    }
  }
}

Weight batch_build_weight(std::vector<Weight> weights, const Switches& sw) {
  if (weights.empty()) return Weight::empty();
  if (sw.coalesce_token_ranges) return Weight::union_all_reconstruction(weights);
  return Weight::union_all(weights);
}

DWA reconstruct_dwa(std::uint32_t start, absl::Span<const std::uint32_t> classes,
                    std::vector<MergedStateBuilder> builders, const Switches& sw, ReconstructCounters* counters) {
  const bool profiling = sw.profile;
  ReconstructCounters local;
  ReconstructCounters& c = counters ? *counters : local;
  DWA out;
  out.states.clear();
  out.states.reserve(builders.size());
  for (MergedStateBuilder& b : builders) {
    DWAState state;
    const std::uint64_t k = b.final_weights.size();
    c.final_pending_weights += k;
    c.max_final_pending_weights = std::max(c.max_final_pending_weights, k);
    c.final_batches_over_16 += k > 16;
    auto t0 = Clock::now();
    Weight f = batch_build_weight(std::move(b.final_weights), sw);
    c.final_union_ms += ms_since(t0);
    if (!f.is_empty()) state.final_weight = std::move(f);
    DwaRowMap row;
    for (auto& [label, pending] : b.transitions) {
      const std::uint64_t m = pending.weights.size();
      ++c.transition_batches;
      c.transition_pending_weights += m;
      c.max_transition_pending_weights = std::max(c.max_transition_pending_weights, m);
      c.transition_batches_over_16 += m > 16;
      t0 = Clock::now();
      Weight u = batch_build_weight(std::move(pending.weights), sw);
      c.transition_union_ms += ms_since(t0);
      if (u.is_empty()) continue;
      t0 = Clock::now();
      row.emplace(label, DwaArc{pending.target, std::move(u)});
      c.insert_ms += ms_since(t0);
    }
    state.transitions = DwaTransitionMap(std::move(row));
    out.states.push_back(std::move(state));
  }
  QUENLOR_INVARIANT(start < classes.size(), "start state outside the class list");
  out.start_state = classes[start] == kNoClass ? 0 : classes[start];
  out.invalidate_graph_caches();
  if (profiling) {
    std::fprintf(stderr,
                 "[quenlor/profile][weighted_dwa_minimize_reconstruct] output_states=%zu final_pending_weights=%llu "
                 "max_final_pending_weights=%llu final_batches_over_16=%llu final_union_ms=%.3f transition_batches=%llu "
                 "transition_pending_weights=%llu max_transition_pending_weights=%llu transition_batches_over_16=%llu "
                 "transition_union_ms=%.3f insert_ms=%.3f\n",
                 builders.size(), (ull)c.final_pending_weights, (ull)c.max_final_pending_weights,
                 (ull)c.final_batches_over_16, c.final_union_ms, (ull)c.transition_batches,
                 (ull)c.transition_pending_weights, (ull)c.max_transition_pending_weights,
                 (ull)c.transition_batches_over_16, c.transition_union_ms, c.insert_ms);
  }
  return out;
}

DWA empty_language_dwa() { return DWA(); }

// ---- colourings ----------------------------------------------------------------

namespace {

std::uint32_t class_at(absl::Span<const std::uint32_t> classes, std::uint32_t t) {
  return t < classes.size() ? classes[t] : kNoClass;
}

// Whether candidates s and m may share a colour.
bool pair_compatible(const BucketInputs& in, std::uint32_t s, std::uint32_t m) {
  const auto& ps = in.productive[s];
  const auto& pm = in.productive[m];
  const std::size_t n = in.states.size();
  for (std::size_t i = 0, j = 0; i < ps.size() && j < pm.size();) {
    if (ps[i].label < pm[j].label) {
      ++i;
    } else if (pm[j].label < ps[i].label) {
      ++j;
    } else {
      if (ps[i].target < n && pm[j].target < n) {
        const std::uint32_t a = class_at(in.classes, ps[i].target), b = class_at(in.classes, pm[j].target);
        if (a != kNoClass && b != kNoClass && a != b && !(ps[i].weight.is_empty() && pm[j].weight.is_empty())) {
          return false;
        }
      }
      ++i;
      ++j;
    }
  }
  const Weight& ds = in.domains[s];
  const Weight& dm = in.domains[m];
  if (ds.is_disjoint(dm)) return true;
  const auto& fs = in.states[s].final_weight;
  const auto& fm = in.states[m].final_weight;
  const bool same_finals = fs.has_value() == fm.has_value() && (!fs || *fs == *fm);
  if (same_finals && ps.size() == pm.size()) {
    bool same = true;
    for (std::size_t i = 0; same && i < ps.size(); ++i) same = ps[i].label == pm[i].label && ps[i].weight == pm[i].weight;
    if (same) return true;
  }
  // Compared on ds ∩ dm, walked in place rather than built.
  auto disjoint = [&](const Weight& w) { return weight_is_disjoint_from_domain_intersection(w, ds, dm); };
  auto equal = [&](const Weight& a, const Weight& b) { return weights_equal_on_domain_intersection(a, b, ds, dm); };
  if (fs.has_value() != fm.has_value()) {
    if (!disjoint(fs ? *fs : *fm)) return false;
  } else if (fs && !equal(*fs, *fm)) {
    return false;
  }
  auto live = [&](const ProductiveTransition& t) { return t.target < n; };
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < ps.size() && !live(ps[i])) ++i;
    while (j < pm.size() && !live(pm[j])) ++j;
    if (i == ps.size() && j == pm.size()) return true;
    if (j == pm.size() || (i < ps.size() && ps[i].label < pm[j].label)) {
      if (!disjoint(ps[i++].weight)) return false;
    } else if (i == ps.size() || pm[j].label < ps[i].label) {
      if (!disjoint(pm[j++].weight)) return false;
    } else {
      const ProductiveTransition& x = ps[i++];
      const ProductiveTransition& y = pm[j++];
      if (x.weight == y.weight) continue;
      const bool p = disjoint(x.weight), q = disjoint(y.weight);
      if (p != q) return false;
      if (p) continue;
      if (!equal(x.weight, y.weight)) return false;
      if (class_at(in.classes, x.target) != class_at(in.classes, y.target)) return false;
    }
  }
}

}  // namespace

std::vector<std::size_t> build_and_color_pairwise_greedy(const BucketInputs& in) {
  std::vector<std::size_t> colors;
  std::vector<absl::InlinedVector<std::uint32_t, 16>> groups;
  for (std::uint32_t s : in.candidates) {
    std::size_t chosen = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (std::all_of(groups[g].begin(), groups[g].end(), [&](std::uint32_t m) { return pair_compatible(in, s, m); })) {
        chosen = g;
        break;
      }
    }
    if (chosen == groups.size()) groups.emplace_back();
    groups[chosen].push_back(s);
    colors.push_back(chosen);
  }
  return colors;
}

ClassProfile build_class_profile(std::uint32_t state, const BucketInputs& in) {
  ClassProfile p;
  for (const ProductiveTransition& t : in.productive[state]) {
    const std::uint32_t c = class_at(in.classes, t.target);
    if (c != kNoClass) p.class_edges.emplace_back(t.label, c);
    p.weight_edges.emplace_back(t.label, t.weight);
  }
  auto by_label = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(p.class_edges.begin(), p.class_edges.end(), by_label);
  std::sort(p.weight_edges.begin(), p.weight_edges.end(), by_label);
  p.final_weight = in.states[state].final_weight;
  return p;
}

namespace {

constexpr std::uint64_t kSaturated = ~std::uint64_t{0};

std::uint64_t coverage_cells(const Weight& w) {
  auto len = w.tsid_coverage_len();
  return len ? *len : kSaturated;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

// Exact rows: equal finals, equal labels and weights, targets of one class.
bool rows_equal(const BucketInputs& in, std::uint32_t a, std::uint32_t b) {
  const DWAState& x = in.states[a];
  const DWAState& y = in.states[b];
  if (x.final_weight.has_value() != y.final_weight.has_value()) return false;
  if (x.final_weight && !(*x.final_weight == *y.final_weight)) return false;
  if (x.transitions.len() != y.transitions.len()) return false;
  auto ix = x.transitions.entries(), iy = y.transitions.entries();
  while (true) {
    auto ex = ix.next();
    auto ey = iy.next();
    if (!ex || !ey) return !ex && !ey;
    if (ex->label != ey->label || !(*ex->weight == *ey->weight)) return false;
    if (class_at(in.classes, ex->target) != class_at(in.classes, ey->target)) return false;
  }
}

std::uint64_t row_signature(const BucketInputs& in, std::uint32_t s) {
  weight::FxHasher h;
  const DWAState& st = in.states[s];
  if (st.final_weight) h.add(1).add(st.final_weight->structural_hash_cached());
  auto it = st.transitions.entries();
  std::uint64_t count = 0;
  while (auto e = it.next()) {
    ++count;
    const std::uint32_t c = class_at(in.classes, e->target);
    if (c == kNoClass) continue;
    h.add(static_cast<std::uint32_t>(e->label)).add(c).add(e->weight->structural_hash_cached());
  }
  h.add(count);
  return h.finish();
}

struct OverlapGroup {
  std::optional<weight::RangeSet> coverage;
  bool has_coverage = true;
  std::vector<std::size_t> broad_members, members, pending_members;
  std::optional<ExactGroupSummary> summary;
  absl::flat_hash_map<std::int32_t, std::uint32_t> targets;
  absl::flat_hash_map<std::uint32_t, std::vector<std::size_t>> tsid_index;
  std::uint64_t broad_probes = 0, max_weight_edges = 0, overlap_checks = 0;
};

struct OverlapCounters {
  std::uint64_t group_attempts = 0, target_checks = 0, target_rejects = 0, disjoint_checks = 0, disjoint_true = 0,
                final_weight_checks = 0, final_weight_rejects = 0, transition_weight_checks = 0,
                transition_weight_rejects = 0, indexed_probes = 0, broad_probes = 0, member_scans = 0,
                overlap_checks = 0, summary_checks = 0, summary_promotions = 0, summary_work_promotions = 0,
                summary_snapshot_rebuilds = 0, summary_pending_member_scans = 0;
  double target_check_ms = 0, disjoint_check_ms = 0, final_weight_check_ms = 0, transition_weight_check_ms = 0,
         group_update_ms = 0;
  bool timed = false;
};

// Adds the scope's duration to `total` when `on`.
class ScopedTimer {
 public:
  ScopedTimer(bool on, double& total) : total_(on ? &total : nullptr) {
    if (on) start_ = Clock::now();
  }
  ~ScopedTimer() { stop(); }
  void stop() {
    if (total_) *total_ += ms_since(start_);
    total_ = nullptr;
  }

 private:
  double* total_;
  Clock::time_point start_;
};

// The overlap-indexed greedy merge of classes into groups: each class joins
// the first group it is compatible with, else opens a new one. Members are
// found through a per-group index of the TSIDs they cover; a group probed
// broadly often enough is summarized, and later members are checked against
// the summary and the members added since.
class OverlapMerge {
 public:
  OverlapMerge(absl::Span<const Weight> domains, absl::Span<const ClassProfile> profiles, OverlapCounters& k,
               std::vector<OverlapGroup>& groups)
      : domains_(domains), profiles_(profiles), k_(k), groups_(groups), coverage_(profiles.size()),
        stamps_(profiles.size(), 0) {
    for (std::size_t c = 0; c < profiles.size(); ++c) coverage_[c] = domains[c].tsid_coverage();
  }

  std::vector<std::size_t> run() {
    const std::size_t classes = profiles_.size();
    std::vector<std::size_t> group_of(classes, 0);
    for (std::size_t c = 0; c < classes; ++c) {
      std::size_t chosen = groups_.size();
      for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
        if (group_accepts(groups_[gi], c)) {
          chosen = gi;
          break;
        }
      }
      ScopedTimer update_timer(k_.timed, k_.group_update_ms);
      place(c, chosen);
      group_of[c] = chosen;
    }
    return group_of;
  }

 private:
  bool member_test(std::size_t c, std::size_t m) {
    const auto& fc = profiles_[c].final_weight;
    const auto& fm = profiles_[m].final_weight;
    ++k_.final_weight_checks;
    ScopedTimer final_timer(k_.timed, k_.final_weight_check_ms);
    bool ok = true;
    if (fc.has_value() != fm.has_value()) {
      ok = weight_is_disjoint_from_domain_intersection(fc ? *fc : *fm, domains_[c], domains_[m]);
    } else if (fc) {
      ok = weights_equal_on_domain_intersection(*fc, *fm, domains_[c], domains_[m]);
    }
    final_timer.stop();
    if (!ok) {
      ++k_.final_weight_rejects;
      return false;
    }
    ++k_.transition_weight_checks;
    ScopedTimer transition_timer(k_.timed, k_.transition_weight_check_ms);
    if (!sorted_weights_compatible_on_domain_intersection(profiles_[c].weight_edges, profiles_[m].weight_edges,
                                                          domains_[c], domains_[m])) {
      ++k_.transition_weight_rejects;
      return false;
    }
    return true;
  }

  bool summary_test(std::size_t c, const ExactGroupSummary& s) {
    const Weight& d = domains_[c];
    if (d.is_disjoint(s.domain)) {
      ++k_.disjoint_true;
      return true;
    }
    ++k_.final_weight_checks;
    const auto& fc = profiles_[c].final_weight;
    bool ok = true;
    if (fc.has_value() != s.final_weight.has_value()) {
      ok = weight_is_disjoint_from_domain_intersection(fc ? *fc : *s.final_weight, d, s.domain);
    } else if (fc) {
      ok = weights_equal_on_domain_intersection(*fc, *s.final_weight, d, s.domain);
    }
    if (!ok) {
      ++k_.final_weight_rejects;
      return false;
    }
    ++k_.transition_weight_checks;
    ok = sorted_weights_compatible_on_domain_intersection(profiles_[c].weight_edges, s.transitions, d, s.domain);
    if (!ok) ++k_.transition_weight_rejects;
    return ok;
  }

  void promote(OverlapGroup& g) {
    if (g.summary || g.members.size() < 64) return;
    if (!(g.broad_probes >= 4 || (g.max_weight_edges <= 128 && g.overlap_checks >= 4096))) return;
    g.summary = build_exact_group_summary(g.members, domains_, profiles_);
    ++k_.summary_promotions;
    if (g.broad_probes < 4) ++k_.summary_work_promotions;
    route_counters().overlap_summaries++;
  }

  void index_class(OverlapGroup& g, std::size_t c) {
    if (!coverage_[c]) {
      g.broad_members.push_back(c);
      return;
    }
    std::uint64_t entered = 0;
    for (const weight::U32Range& r : coverage_[c]->ranges()) {
      for (std::uint64_t t = r.start; t <= r.end; ++t) {
        if (++entered > 256) {
          g.broad_members.push_back(c);
          return;
        }
        g.tsid_index[static_cast<std::uint32_t>(t)].push_back(c);
      }
    }
  }

  void list_once(std::size_t m) {
    if (stamps_[m] != generation_) {
      stamps_[m] = generation_;
      listed_.push_back(m);
    }
  }

  // Fills `listed_` with the members that may overlap class c: through the
  // TSID index when c covers few cells, else every member unless the
  // coverages miss each other.
  void list_candidates(OverlapGroup& g, std::size_t c) {
    listed_.clear();
    if (coverage_[c] && coverage_cells(domains_[c]) <= 256) {
      ++k_.indexed_probes;
      if (++generation_ == 0) {
        std::fill(stamps_.begin(), stamps_.end(), 0);
        generation_ = 1;
      }
      for (std::size_t m : g.broad_members) list_once(m);
      for (const weight::U32Range& r : coverage_[c]->ranges()) {
        for (std::uint64_t t = r.start; t <= r.end; ++t) {
          auto it = g.tsid_index.find(static_cast<std::uint32_t>(t));
          if (it == g.tsid_index.end()) continue;
          for (std::size_t m : it->second) list_once(m);
        }
      }
      return;
    }
    ++k_.broad_probes;
    ++g.broad_probes;
    bool probe_all = true;
    if (coverage_[c] && g.has_coverage && g.coverage) {
      bool meet = false;
      const auto a = coverage_[c]->ranges(), b = g.coverage->ranges();
      for (std::size_t i = 0, j = 0; !meet && i < a.size() && j < b.size();) {
        meet = std::max(a[i].start, b[j].start) <= std::min(a[i].end, b[j].end);
        if (a[i].end < b[j].end) {
          ++i;
        } else {
          ++j;
        }
      }
      if (!meet) probe_all = false;
    }
    if (probe_all) listed_ = g.members;
  }

  bool members_accept(OverlapGroup& g, std::size_t c) {
    list_candidates(g, c);
    const Weight& d = domains_[c];
    bool tested = false;
    for (std::size_t m : listed_) {
      ++k_.member_scans;
      if (d.is_disjoint(domains_[m])) continue;
      tested = true;
      ++g.overlap_checks;
      ++k_.overlap_checks;
      if (!member_test(c, m)) return false;
    }
    if (!tested) ++k_.disjoint_true;
    return true;
  }

  bool summary_accepts(OverlapGroup& g, std::size_t c) {
    ++k_.summary_checks;
    bool accept = summary_test(c, *g.summary);
    const Weight& d = domains_[c];
    for (std::size_t i = 0; accept && i < g.pending_members.size(); ++i) {
      const std::size_t m = g.pending_members[i];
      ++k_.summary_pending_member_scans;
      ++k_.member_scans;
      if (d.is_disjoint(domains_[m])) continue;
      ++k_.overlap_checks;
      accept = member_test(c, m);
    }
    return accept;
  }

  // Whether class c's edges agree with the group's targets by label.
  bool targets_agree(const OverlapGroup& g, std::size_t c) {
    ScopedTimer target_timer(k_.timed, k_.target_check_ms);
    for (const auto& [label, target] : profiles_[c].class_edges) {
      auto it = g.targets.find(label);
      if (it != g.targets.end() && it->second != target) return false;
    }
    return true;
  }

  bool group_accepts(OverlapGroup& g, std::size_t c) {
    ++k_.group_attempts;
    ++k_.target_checks;
    if (!targets_agree(g, c)) {
      ++k_.target_rejects;
      return false;
    }
    ++k_.disjoint_checks;
    ScopedTimer disjoint_timer(k_.timed, k_.disjoint_check_ms);
    const bool accept = g.summary ? summary_accepts(g, c) : members_accept(g, c);
    disjoint_timer.stop();
    promote(g);
    return accept;
  }

  void place(std::size_t c, std::size_t chosen) {
    const ClassProfile& p = profiles_[c];
    if (chosen == groups_.size()) {
      OverlapGroup& g = groups_.emplace_back();
      for (const auto& [label, target] : p.class_edges) g.targets.emplace(label, target);
      g.coverage = coverage_[c];
      g.has_coverage = coverage_[c].has_value();
      index_class(g, c);
      g.members.push_back(c);
      g.max_weight_edges = p.weight_edges.size();
      return;
    }
    OverlapGroup& g = groups_[chosen];
    for (const auto& [label, target] : p.class_edges) g.targets.try_emplace(label, target);
    if (g.has_coverage && coverage_[c]) {
      std::vector<weight::U32Range> all(g.coverage->ranges().begin(), g.coverage->ranges().end());
      all.insert(all.end(), coverage_[c]->ranges().begin(), coverage_[c]->ranges().end());
      g.coverage = weight::RangeSet::from_ranges(all);
    } else {
      g.has_coverage = false;
      g.coverage.reset();
    }
    index_class(g, c);
    g.members.push_back(c);
    g.max_weight_edges = std::max<std::uint64_t>(g.max_weight_edges, p.weight_edges.size());
    if (!g.summary) {
      promote(g);
      return;
    }
    const bool rebuild = g.pending_members.size() >= 63;
    g.pending_members.push_back(c);
    if (rebuild) {
      g.summary = build_exact_group_summary(g.members, domains_, profiles_);
      g.pending_members.clear();
      ++k_.summary_snapshot_rebuilds;
    }
  }

  absl::Span<const Weight> domains_;
  absl::Span<const ClassProfile> profiles_;
  OverlapCounters& k_;
  std::vector<OverlapGroup>& groups_;
  std::vector<std::optional<weight::RangeSet>> coverage_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t generation_ = 0;
  std::vector<std::size_t> listed_;
};

std::vector<std::size_t> overlap_indexed_merge(absl::Span<const Weight> domains, absl::Span<const ClassProfile> profiles,
                                               OverlapCounters& k, std::vector<OverlapGroup>& groups) {
  return OverlapMerge(domains, profiles, k, groups).run();
}

// Few candidates, or few covering few TSIDs: the pairwise greedy coloring.
bool pairwise_small(const BucketInputs& in) {
  const std::size_t count = in.candidates.size();
  if (count <= 16) return true;
  if (count > 64) return false;
  std::uint64_t sum = 0;
  for (std::uint32_t s : in.candidates) {
    auto len = in.domains[s].tsid_coverage_len();
    if (!len) return false;
    sum = saturating_add(sum, *len);
    if (sum > 8 * count) return false;
  }
  return true;
}

// Exact partition of the candidates by equal rows, numbered with the
// signatures walked in first-appearance order; returns the class count.
std::size_t exact_row_partition(const BucketInputs& in, std::vector<std::size_t>& class_of) {
  const std::size_t count = in.candidates.size();
  absl::flat_hash_map<std::uint64_t, std::size_t> slot_of;
  std::vector<std::vector<std::size_t>> table;
  for (std::size_t i = 0; i < count; ++i) {
    auto [it, fresh] = slot_of.try_emplace(row_signature(in, in.candidates[i]), table.size());
    if (fresh) table.emplace_back();
    table[it->second].push_back(i);
  }
  class_of.assign(count, 0);
  std::size_t classes = 0;
  std::vector<std::size_t> firsts;
  std::vector<std::size_t> sub_class;
  for (const auto& bucket : table) {
    firsts.clear();
    sub_class.clear();
    for (std::size_t i : bucket) {
      std::size_t k = 0;
      while (k < firsts.size() && !rows_equal(in, in.candidates[firsts[k]], in.candidates[i])) ++k;
      if (k == firsts.size()) firsts.push_back(i);
      sub_class.push_back(k);
    }
    for (std::size_t x = 0; x < bucket.size(); ++x) class_of[bucket[x]] = classes + sub_class[x];
    classes += firsts.size();
  }
  return classes;
}

void hybrid_shape_line(std::size_t count, std::size_t classes, absl::Span<const Weight> class_domains,
                       absl::Span<const ClassProfile> profiles, std::uint64_t weight_ranges) {
  std::uint64_t cells = 0, max_cells = 0, over_256 = 0, weight_cells = 0;
  for (const Weight& d : class_domains) {
    const std::uint64_t x = coverage_cells(d);
    cells = saturating_add(cells, x);
    max_cells = std::max(max_cells, x);
    over_256 += x > 256;
  }
  for (const ClassProfile& p : profiles) {
    for (const auto& [label, w] : p.weight_edges) weight_cells = saturating_add(weight_cells, coverage_cells(w));
  }
  std::fprintf(stderr,
               "[quenlor/profile][weighted_dwa_minimize_hybrid_shape] candidates=%zu classes=%zu coverage_cells=%llu "
               "max_coverage_cells=%llu coverage_over_256=%llu total_profile_weight_ranges=%llu "
               "total_profile_weight_cells=%llu\n",
               count, classes, (ull)cells, (ull)max_cells, (ull)over_256, (ull)weight_ranges, (ull)weight_cells);
}

void overlap_detail_line(std::size_t count, std::size_t classes, const std::vector<OverlapGroup>& groups,
                         const OverlapCounters& k, absl::Span<const ClassProfile> profiles) {
  std::uint64_t with_final = 0, min_t = kSaturated, max_t = 0, sum_t = 0, min_w = kSaturated, max_w = 0, sum_w = 0;
  for (const ClassProfile& p : profiles) {
    with_final += p.final_weight.has_value();
    min_t = std::min<std::uint64_t>(min_t, p.class_edges.size());
    max_t = std::max<std::uint64_t>(max_t, p.class_edges.size());
    sum_t += p.class_edges.size();
    min_w = std::min<std::uint64_t>(min_w, p.weight_edges.size());
    max_w = std::max<std::uint64_t>(max_w, p.weight_edges.size());
    sum_w += p.weight_edges.size();
  }
  std::uint64_t min_g = groups.empty() ? 0 : kSaturated, max_g = 0;
  for (const auto& g : groups) {
    min_g = std::min<std::uint64_t>(min_g, g.members.size());
    max_g = std::max<std::uint64_t>(max_g, g.members.size());
  }
  std::fprintf(stderr,
               "[quenlor/profile][weighted_dwa_minimize_hybrid_detail] candidates=%zu classes=%zu groups=%zu "
               "group_attempts=%llu target_checks=%llu target_rejects=%llu target_check_ms=%.3f disjoint_checks=%llu "
               "disjoint_true=%llu disjoint_check_ms=%.3f final_weight_checks=%llu final_weight_rejects=%llu "
               "final_weight_check_ms=%.3f transition_weight_checks=%llu transition_weight_rejects=%llu "
               "transition_weight_check_ms=%.3f group_update_ms=%.3f memberwise_indexed_probes=%llu "
               "memberwise_broad_probes=%llu memberwise_member_scans=%llu memberwise_overlap_checks=%llu "
               "summary_checks=%llu summary_promotions=%llu summary_work_promotions=%llu "
               "summary_snapshot_rebuilds=%llu summary_pending_member_scans=%llu classes_with_final_weight=%llu "
               "min_targets=%llu max_targets=%llu avg_targets=%.3f min_weights=%llu max_weights=%llu "
               "avg_weights=%.3f min_group_size=%llu max_group_size=%llu\n",
               count, classes, groups.size(), (ull)k.group_attempts, (ull)k.target_checks, (ull)k.target_rejects,
               k.target_check_ms, (ull)k.disjoint_checks, (ull)k.disjoint_true, k.disjoint_check_ms,
               (ull)k.final_weight_checks, (ull)k.final_weight_rejects, k.final_weight_check_ms,
               (ull)k.transition_weight_checks, (ull)k.transition_weight_rejects, k.transition_weight_check_ms,
               k.group_update_ms, (ull)k.indexed_probes, (ull)k.broad_probes, (ull)k.member_scans, (ull)k.overlap_checks,
               (ull)k.summary_checks, (ull)k.summary_promotions, (ull)k.summary_work_promotions,
               (ull)k.summary_snapshot_rebuilds, (ull)k.summary_pending_member_scans, (ull)with_final, (ull)min_t,
               (ull)max_t, double(sum_t) / double(classes), (ull)min_w, (ull)max_w, double(sum_w) / double(classes),
               (ull)min_g, (ull)max_g);
}

}  // namespace

HybridColoring build_and_color_hybrid(const BucketInputs& in, bool pointwise_class_order, bool monotone_pointwise,
                                      const Switches& sw) {
  const bool profiling = sw.profile;
  const std::size_t count = in.candidates.size();
  if (!sw.disable_pairwise_small && pairwise_small(in)) {
    route_counters().hybrid_pairwise++;
    return HybridColoring{build_and_color_pairwise_greedy(in), std::nullopt};
  }
  const bool small_flag = count <= 64 && !sw.disable_pairwise_small;
  const auto total_start = Clock::now();
  std::vector<std::size_t> class_of;
  const std::size_t classes = exact_row_partition(in, class_of);
  const double partition_ms = ms_since(total_start);
  auto hybrid_line = [&](std::size_t groups, double union_ms, double profiles_ms, double merge_ms, double map_ms) {
    std::fprintf(stderr,
                 "[quenlor/profile][weighted_dwa_minimize_hybrid] candidates=%zu classes=%zu groups=%zu "
                 "partition_refine_ms=%.3f class_union_ms=%.3f class_profiles_ms=%.3f greedy_merge_ms=%.3f map_ms=%.3f "
                 "total_ms=%.3f\n",
                 count, classes, groups, partition_ms, union_ms, profiles_ms, merge_ms, map_ms, ms_since(total_start));
  };
  if (classes < 2) {
    route_counters().exact_only++;
    if (profiling) hybrid_line(classes, 0, 0, 0, 0);
    return HybridColoring{class_of, std::nullopt};
  }
  auto t0 = Clock::now();
  std::vector<std::uint32_t> representatives(classes, kNoClass);
  std::vector<std::vector<const Weight*>> member_domains(classes);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t c = class_of[i];
    if (representatives[c] == kNoClass) representatives[c] = in.candidates[i];
    member_domains[c].push_back(&in.domains[in.candidates[i]]);
  }
  std::vector<Weight> class_domains(classes);
  for (std::size_t c = 0; c < classes; ++c) class_domains[c] = Weight::union_all(member_domains[c]);
  const double union_ms = ms_since(t0);
  t0 = Clock::now();
  std::vector<ClassProfile> profiles;
  profiles.reserve(classes);
  for (std::uint32_t r : representatives) profiles.push_back(build_class_profile(r, in));
  const double profiles_ms = ms_since(t0);
  std::uint64_t weight_ranges = 0;
  for (const ClassProfile& p : profiles) {
    for (const auto& [label, w] : p.weight_edges) weight_ranges += w.range_entries().size();
  }
  if (profiling) hybrid_shape_line(count, classes, class_domains, profiles, weight_ranges);
  const bool overlap_first = sw.force_overlap_indexed || (classes <= 64 && weight_ranges >= 8192);
  if (overlap_first) {
    if (profiling) {
      std::fprintf(stderr,
                   "[quenlor/profile][weighted_dwa_minimize_overlap_choice] candidates=%zu classes=%zu "
                   "estimated_pointwise_work=%llu strategy=overlap_indexed\n",
                   count, classes, (ull)weight_ranges);
    }
  } else {
    const PointwiseInputs pin{count, class_of, class_domains, profiles, pointwise_class_order, profiling, monotone_pointwise};
    std::optional<HybridColoring> pointwise;
    if (sw.tsid_ranges) {
      pointwise = try_build_and_color_pointwise_ranges(pin, sw);
    } else {
      const std::size_t fallback = count > 95 || small_flag ? 256 : 0;
      pointwise = try_build_and_color_pointwise(pin, hybrid_overlay_slots(sw.overlay_slots, fallback), sw);
    }
    if (pointwise) {
      if (profiling) {
        std::fprintf(stderr,
                     "[quenlor/profile][weighted_dwa_minimize_pointwise_preamble] candidates=%zu classes=%zu "
                     "partition_refine_ms=%.3f class_union_ms=%.3f class_profiles_ms=%.3f\n",
                     count, classes, partition_ms, union_ms, profiles_ms);
      }
      return std::move(*pointwise);
    }
    route_counters().pointwise_declined++;
  }
  t0 = Clock::now();
  OverlapCounters k;
  k.timed = profiling;
  std::vector<OverlapGroup> groups;
  const std::vector<std::size_t> group_of = overlap_indexed_merge(class_domains, profiles, k, groups);
  const double merge_ms = ms_since(t0);
  t0 = Clock::now();
  HybridColoring out;
  out.colors.reserve(count);
  for (std::size_t c : class_of) out.colors.push_back(group_of[c]);
  const double map_ms = ms_since(t0);
  route_counters().overlap++;
  if (profiling) {
    hybrid_line(groups.size(), union_ms, profiles_ms, merge_ms, map_ms);
    overlap_detail_line(count, classes, groups, k, profiles);
  }
  return out;
}

// ---- driver ----------------------------------------------------------------------

namespace {

std::size_t greatest_color_plus_one(const std::vector<std::size_t>& colors) {
  std::size_t m = 0;
  for (std::size_t c : colors) m = std::max(m, c + 1);
  return m;
}

// The small direct path; none hands the run to the general path.
std::optional<DWA> small_direct(const DWA& dwa, const Switches& sw) {
  const auto start = Clock::now();
  const std::size_t n = dwa.states.size();
  auto order = compute_topo_order(dwa);
  if (!order) return std::nullopt;
  const std::vector<std::uint32_t> in_degree = in_degrees(dwa);
  Restrictor restrictor(in_degree);
  std::vector<Weight> domains(n);
  ProductiveRows productive(n);
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const std::uint32_t q = *it;
    PartCollector parts;
    if (dwa.states[q].final_weight) parts.add(*dwa.states[q].final_weight);
    auto entries = dwa.states[q].transitions.entries();
    while (auto e = entries.next()) {
      if (e->target >= n || domains[e->target].is_empty()) continue;
      const Weight& p = domains[e->target];
      Weight w = p.is_full() ? *e->weight : restrictor.restrict(*e->weight, e->target, p);
      if (w.is_empty()) continue;
      parts.add(w);
      productive[q].push_back({std::move(w), e->label, e->target});
    }
    domains[q] = parts.finish();
  }
  if (dwa.start_state >= n || domains[dwa.start_state].is_empty()) return empty_language_dwa();
  std::vector<std::size_t> height(n, 0);
  std::size_t max_height = 0;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    for (const ProductiveTransition& t : productive[*it]) height[*it] = std::max(height[*it], height[t.target] + 1);
    max_height = std::max(max_height, height[*it]);
  }
  const std::vector<char> reachable = reachable_from(dwa.start_state, n, [&](std::uint32_t s, auto&& visit) {
    for (const ProductiveTransition& t : productive[s]) visit(t.target);
  });
  std::vector<std::vector<std::uint32_t>> buckets(max_height + 1);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (reachable[s] && !domains[s].is_empty()) buckets[height[s]].push_back(s);
  }
  for (std::size_t h = 1; h <= max_height; ++h) {
    if (buckets[h].size() > 64) return std::nullopt;
  }
  std::vector<std::uint32_t> classes(n, kNoClass);
  std::vector<MergedStateBuilder> builders;
  for (std::size_t h = 0; h <= max_height; ++h) {
    const auto& bucket = buckets[h];
    if (bucket.empty()) continue;
    std::vector<std::size_t> colors;
    const bool all_sinks = h == 0 && std::all_of(bucket.begin(), bucket.end(), [&](std::uint32_t s) { return productive[s].empty(); });
    if (all_sinks) {
      colors.assign(bucket.size(), 0);
    } else {
      colors = build_and_color_pairwise_greedy(BucketInputs{dwa.states, bucket, domains, classes, productive});
    }
    const std::size_t base = builders.size();
    builders.resize(base + greatest_color_plus_one(colors));
    for (std::size_t i = 0; i < bucket.size(); ++i) classes[bucket[i]] = static_cast<std::uint32_t>(base + colors[i]);
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      MergedStateBuilder& b = builders[base + colors[i]];
      if (dwa.states[bucket[i]].final_weight) b.final_weights.push_back(*dwa.states[bucket[i]].final_weight);
      for (const ProductiveTransition& t : productive[bucket[i]]) {
        QUENLOR_INVARIANT(classes[t.target] != kNoClass, "productive transition target must be colored first");
        b.add_transition(t.label, classes[t.target], t.weight);
      }
    }
  }
  const std::size_t in_transitions = dwa.num_transitions();
  DWA result = reconstruct_dwa(dwa.start_state, classes, std::move(builders), sw);
  route_counters().small_direct++;
  if (sw.profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][weighted_dwa_minimize_small_direct] input_states=%u input_transitions=%llu "
                 "output_states=%u output_transitions=%llu total_ms=%.3f\n",
                 static_cast<unsigned>(n), (ull)in_transitions, static_cast<unsigned>(result.states.size()),
                 (ull)result.num_transitions(), ms_since(start));
  }
  return result;
}

// Forward domains: each state's domain is the union of the weights on its
// incoming transitions, the start state's everything.
std::vector<Weight> forward_domains(const DWA& dwa) {
  const std::size_t n = dwa.states.size();
  std::vector<std::vector<Weight>> incoming(n);
  for (const DWAState& s : dwa.states) {
    auto it = s.transitions.entries();
    while (auto e = it.next()) {
      if (e->target < n && !e->weight->is_empty()) incoming[e->target].push_back(*e->weight);
    }
  }
  std::vector<Weight> domains(n);
  for (std::size_t s = 0; s < n; ++s) {
    auto& list = incoming[s];
    std::sort(list.begin(), list.end(), [](const Weight& a, const Weight& b) { return a.ptr_key() < b.ptr_key(); });
    list.erase(std::unique(list.begin(), list.end(), [](const Weight& a, const Weight& b) { return a.ptr_key() == b.ptr_key(); }),
               list.end());
    domains[s] = Weight::union_all(list);
  }
  QUENLOR_INVARIANT(dwa.start_state < n, "start state out of range");
  domains[dwa.start_state] = Weight::all();
  return domains;
}

// Colors one height's bucket and merges each color's members into a
// builder, appended after the builders of the lower heights.
struct HeightColoring {
  const DWA& dwa;
  const std::vector<Weight>& domains;
  const ProductiveRows& productive;
  std::vector<std::uint32_t>& classes;
  std::vector<MergedStateBuilder>& builders;
  bool path_conditioned;
  std::uint8_t pointwise_class_order;
  const Switches& sw;
  double color_total = 0, merge_total = 0;

  void color(std::size_t h, const std::vector<std::uint32_t>& bucket) {
    const auto bucket_start = Clock::now();
    const std::size_t base = builders.size();
    std::size_t colors_made = 0;
    bool fast = false;
    double color_ms = 0, merge_ms = 0;
    // Path-conditioned finals are not restricted to what reaches them, so
    // only push mode may merge transition-less sinks blindly.
    if (!path_conditioned && h == 0 && bucket.size() >= 2 &&
        std::all_of(bucket.begin(), bucket.end(), [&](std::uint32_t s) { return dwa.states[s].transitions.len() == 0; })) {
      fast = true;
      color_ms = ms_since(bucket_start);
      const auto m0 = Clock::now();
      colors_made = 1;
      builders.emplace_back();
      for (std::uint32_t s : bucket) classes[s] = static_cast<std::uint32_t>(base);
      for (std::uint32_t s : bucket) merge_state_into_builder(s, 0, dwa, classes, absl::MakeSpan(builders).subspan(base));
      merge_ms = ms_since(m0);
      route_counters().fast_height0++;
    } else {
      const bool monotone = path_conditioned && !sw.disable_monotone_pointwise;
      const auto c0 = Clock::now();
      HybridColoring coloring = build_and_color_hybrid(BucketInputs{dwa.states, bucket, domains, classes, productive},
                                                       pointwise_class_order != 0, monotone, sw);
      color_ms = ms_since(c0);
      const auto m0 = Clock::now();
      colors_made = merge_colored(bucket, base, coloring);
      merge_ms = ms_since(m0);
    }
    color_total += color_ms;
    merge_total += merge_ms;
    if (sw.profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][weighted_dwa_minimize_height] height=%zu candidates=%zu colors=%zu "
                   "fast_height0=%s color_ms=%.3f merge_ms=%.3f total_ms=%.3f\n",
                   h, bucket.size(), colors_made, fast ? "true" : "false", color_ms, merge_ms, ms_since(bucket_start));
    }
  }

  // Returns the number of colors.
  std::size_t merge_colored(const std::vector<std::uint32_t>& bucket, std::size_t base, HybridColoring& coloring) {
    QUENLOR_INVARIANT(coloring.colors.size() == bucket.size(), "one colour per candidate");
    const std::size_t colors_made = greatest_color_plus_one(coloring.colors);
    for (std::size_t i = 0; i < bucket.size(); ++i) classes[bucket[i]] = static_cast<std::uint32_t>(base + coloring.colors[i]);
    if (coloring.builders) {
      QUENLOR_INVARIANT(coloring.builders->size() == colors_made, "one builder per colour");
      for (auto& b : *coloring.builders) builders.push_back(std::move(b));
      return colors_made;
    }
    builders.resize(base + colors_made);
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      // Forward domains leave weights unrestricted: a member contributes
      // only the pairs that can reach it, or it would lend its behaviour
      // to the pairs of the states merged with it.
      merge_state_into_builder(bucket[i], coloring.colors[i], dwa, classes, absl::MakeSpan(builders).subspan(base),
                               path_conditioned ? &domains[bucket[i]] : nullptr);
    }
    return colors_made;
  }
};

// The path-conditioned result must keep the input's weighted language.
void check_same_language(const DWA& result, const DWA& input) {
  auto diff = find_difference(result, input);
  if (!diff.has_value()) {
    fail_internal_invariant("forward-domain minimizer equivalence check failed: " + diff.error().display());
  }
  if (diff->has_value()) {
    std::ostringstream word;
    word << "[";
    for (std::size_t i = 0; i < (*diff)->size(); ++i) word << (i ? ", " : "") << (**diff)[i];
    word << "]";
    fail_internal_invariant("forward-domain minimizer changed weighted language: left: Some(" + word.str() +
                            "), right: None");
  }
}

}  // namespace

DWA minimize_acyclic_owned_impl(DWA dwa, std::uint8_t pointwise_class_order, bool path_conditioned) {
  const std::size_t n = dwa.states.size();
  if (n == 0) return dwa;
  const Switches sw = Switches::read();
  if (!sw.disable_small_direct && n <= 192) {
    if (auto result = small_direct(dwa, sw)) return std::move(*result);
  }
  route_counters().general++;
  std::optional<DWA> copy;
  if (path_conditioned && sw.assert_forward_domains) copy = dwa;
  const auto total_start = Clock::now();
  const std::size_t input_transitions = dwa.num_transitions();
  const auto push_start = Clock::now();
  std::vector<std::uint32_t> order;
  std::vector<Weight> domains;
  if (path_conditioned) {
    auto topo = compute_topo_order(dwa);
    if (!topo) return dwa;
    order = std::move(*topo);
    domains = forward_domains(dwa);
  } else {
    auto pushed = push_weights(dwa, sw);
    if (!pushed) return dwa;
    order = std::move(pushed->order);
    domains = std::move(pushed->pushed);
  }
  const double push_ms = ms_since(push_start);
  QUENLOR_INVARIANT(dwa.start_state < n, "start state out of range");
  if (domains[dwa.start_state].is_empty()) return empty_language_dwa();
  auto t0 = Clock::now();
  ProductiveRows productive(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    auto it = dwa.states[s].transitions.entries();
    while (auto e = it.next()) {
      if (e->target < n && !domains[e->target].is_empty()) productive[s].push_back({*e->weight, e->label, e->target});
    }
  }
  const double productive_ms = ms_since(t0);
  t0 = Clock::now();
  std::vector<std::size_t> height(n, 0);
  std::size_t max_height = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto entries = dwa.states[*it].transitions.entries();
    while (auto e = entries.next()) {
      if (e->target < n) height[*it] = std::max(height[*it], height[e->target] + 1);
    }
    max_height = std::max(max_height, height[*it]);
  }
  const double heights_ms = ms_since(t0);
  t0 = Clock::now();
  const std::vector<char> reachable = reachable_from(dwa.start_state, n, [&](std::uint32_t s, auto&& visit) {
    auto entries = dwa.states[s].transitions.entries();
    while (auto e = entries.next()) {
      if (e->target < n) visit(e->target);
    }
  });
  const double reach_ms = ms_since(t0);
  t0 = Clock::now();
  std::vector<std::vector<std::uint32_t>> buckets(max_height + 1);
  std::size_t active = 0, max_bucket = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (reachable[s] && !domains[s].is_empty()) {
      buckets[height[s]].push_back(s);
      ++active;
    }
  }
  for (const auto& b : buckets) max_bucket = std::max(max_bucket, b.size());
  auto& largest = route_counters().largest_bucket;
  std::uint64_t seen = largest.load();
  while (seen < max_bucket && !largest.compare_exchange_weak(seen, max_bucket)) {
  }
  const double group_ms = ms_since(t0);
  std::vector<std::uint32_t> classes(n, kNoClass);
  std::vector<MergedStateBuilder> builders;
  HeightColoring heights{dwa, domains, productive, classes, builders, path_conditioned, pointwise_class_order, sw};
  for (std::size_t h = 0; h <= max_height; ++h) {
    if (!buckets[h].empty()) heights.color(h, buckets[h]);
  }
  t0 = Clock::now();
  DWA result = reconstruct_dwa(dwa.start_state, classes, std::move(builders), sw);
  const double reconstruct_ms = ms_since(t0);
  if (sw.profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][weighted_dwa_minimize] input_states=%u input_transitions=%llu push_ms=%.3f "
                 "productive_transitions_ms=%.3f heights_ms=%.3f reachable_from_start_ms=%.3f group_by_height_ms=%.3f "
                 "color_ms_total=%.3f merge_ms_total=%.3f reconstruct_ms=%.3f max_height=%zu active_states=%zu "
                 "max_bucket_size=%zu output_states=%u output_transitions=%llu total_ms=%.3f\n",
                 static_cast<unsigned>(n), (ull)input_transitions, push_ms, productive_ms, heights_ms, reach_ms, group_ms,
                 heights.color_total, heights.merge_total, reconstruct_ms, max_height, active, max_bucket,
                 static_cast<unsigned>(result.states.size()), (ull)result.num_transitions(), ms_since(total_start));
  }
  dwa = DWA();
  if (copy) check_same_language(result, *copy);
  return result;
}

}  // namespace minimize_acyclic

DWA minimize_acyclic_owned(DWA dwa) { return minimize_acyclic::minimize_acyclic_owned_impl(std::move(dwa), 0, false); }

namespace {
DWA guarded(DWA dwa, std::uint8_t order, bool path_conditioned) {
  if (dwa.states.empty() || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic::minimize_acyclic_owned_impl(std::move(dwa), order, path_conditioned);
}
}  // namespace

DWA minimize(const DWA& dwa) {
  if (dwa.states.empty()) return dwa;
  dwa.is_acyclic();
  return guarded(dwa, 0, false);
}
DWA minimize_owned(DWA dwa) { return guarded(std::move(dwa), 0, false); }
DWA minimize_owned_path_conditioned(DWA dwa) { return guarded(std::move(dwa), 0, true); }
DWA minimize_owned_with_pointwise_class_order(DWA dwa, std::uint8_t pointwise_class_order) {
  return guarded(std::move(dwa), pointwise_class_order, false);
}

}  // namespace quenlor::weighted_automata
