// Operations on token-deterministic NWAs, all without determinization.
//
// Minimization first pushes acceptance backwards: a state's domain is the
// set of pairs for which it has a path to acceptance, and every edge weight
// is trimmed to its target's domain. States are then coloured by height
// (longest labelled path to a leaf), lowest first, so a state's targets have
// classes before the state is compared: two states may merge when, on the
// overlap of their domains, their final weights and their per (label, target
// class) weights agree. Outside the overlap each side alone decides, and
// trimmed weights never reach outside their own domain, so a merged state
// behaves on every pair like any member whose domain holds it.
//
// The source quotient merges by height alone; a path mixing two sources
// has an empty weight when the sources' domains are disjoint.
#include "quenlor/weighted_automata/token_nwa.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <utility>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "automata/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/fx_hash.h"
#include "quenlor/weight/scoped_cache.h"
#include "nwa_order.h"

namespace quenlor::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
using States = std::vector<NWAState>;
constexpr std::uint32_t kNoClass = 0xFFFFFFFFu;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

template <typename F>
void for_each_entry(const NWAState& s, F&& f) {
  for (const auto& [label, edges] : s.transitions) {
    for (const NwaEdge& e : edges) f(label, e);
  }
}

// Kahn's order over labelled entries, first in first out; none when a state
// has an epsilon edge, a target is out of range or there is a cycle.
std::optional<std::vector<std::uint32_t>> topo_order(const auto& states) {
  std::vector<std::uint32_t> in_degree(states.size(), 0);
  for (const NWAState& s : states) {
    if (!s.epsilons.empty()) return std::nullopt;
    bool in_range = true;
    for_each_entry(s, [&](std::int32_t, const NwaEdge& e) {
      if (e.target < states.size()) {
        ++in_degree[e.target];
      } else {
        in_range = false;
      }
    });
    if (!in_range) return std::nullopt;
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    if (in_degree[s] == 0) queue.push_back(s);
  }
  std::vector<std::uint32_t> order;
  order.reserve(states.size());
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for_each_entry(states[s], [&](std::int32_t, const NwaEdge& e) {
      if (--in_degree[e.target] == 0) queue.push_back(e.target);
    });
  }
  if (order.size() < states.size()) return std::nullopt;
  return order;
}

// Depth first from the start states over labelled entries, whatever their
// weights; out-of-range starts and targets are skipped.
std::vector<bool> reachable_from_starts(const auto& states, const std::vector<std::uint32_t>& starts) {
  std::vector<bool> seen(states.size(), false);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s : starts) {
    if (s < states.size()) stack.push_back(s);
  }
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (seen[s]) continue;
    seen[s] = true;
    for_each_entry(states[s], [&](std::int32_t, const NwaEdge& e) {
      if (e.target < states.size()) stack.push_back(e.target);
    });
  }
  return seen;
}

// Longest labelled path to a state without entries.
std::vector<std::uint32_t> heights(const auto& states, const std::vector<std::uint32_t>& order) {
  std::vector<std::uint32_t> h(states.size(), 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NWAState& s = states[*it];
    if (s.transitions.empty()) continue;
    std::uint32_t best = 0;
    for_each_entry(s, [&](std::int32_t, const NwaEdge& e) { best = std::max(best, h[e.target]); });
    h[*it] = best + 1;
  }
  return h;
}

// The states kept, by height, ascending index within one height.
std::vector<std::vector<std::uint32_t>> buckets_of(const std::vector<std::uint32_t>& height, const std::vector<bool>& keep) {
  std::vector<std::vector<std::uint32_t>> buckets;
  for (std::uint32_t s = 0; s < height.size(); ++s) {
    if (!keep[s]) continue;
    if (buckets.size() <= height[s]) buckets.resize(height[s] + 1);
    buckets[height[s]].push_back(s);
  }
  return buckets;
}

std::vector<bool> start_flags(std::size_t n, const std::vector<std::uint32_t>& starts) {
  std::vector<bool> out(n, false);
  for (std::uint32_t s : starts) {
    if (s < n) out[s] = true;
  }
  return out;
}

std::vector<std::uint32_t> start_classes(const std::vector<std::uint32_t>& starts, const std::vector<std::uint32_t>& cls) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : starts) {
    if (s < cls.size() && cls[s] != kNoClass) out.push_back(cls[s]);
  }
  return out;
}

struct UnionStats {
  std::uint64_t reachable_parts = 0;
  std::uint64_t unique_parts = 0;
  double ms = 0;
};

// Union of the non-empty weights, each distinct object taken once.
Weight union_unique_weights(const std::vector<Weight>& weights, UnionStats& stats) {
  const auto start = Clock::now();
  absl::flat_hash_set<std::uintptr_t> seen;
  std::vector<const Weight*> unique;
  for (const Weight& w : weights) {
    if (w.is_empty()) continue;
    ++stats.reachable_parts;
    if (seen.insert(w.ptr_key()).second) {
      ++stats.unique_parts;
      unique.push_back(&w);
    }
  }
  Weight out = Weight::union_all(unique);
  stats.ms += ms_since(start);
  return out;
}

const Weight& final_or_empty(const NWAState& s) {
  static const Weight empty = Weight::empty();
  return s.final_weight ? *s.final_weight : empty;
}

// The smallest TSID range holding a weight's pairs (none for the empty
// weight, everything for the full one).
struct TsidSpan {
  std::uint32_t lo = 1, hi = 0;  // empty when lo > hi
  static TsidSpan of(const Weight& w) {
    if (w.is_empty()) return {};
    if (w.is_full()) return {0, 0xFFFFFFFFu};
    const auto entries = w.range_entries();
    return {entries.front().start, entries.back().end};
  }
  bool empty() const { return lo > hi; }
  bool meets(const TsidSpan& o) const { return !empty() && !o.empty() && lo <= o.hi && o.lo <= hi; }
  TsidSpan hull(const TsidSpan& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(lo, o.lo), std::max(hi, o.hi)};
  }
};

using SignatureKey = std::pair<std::int32_t, std::uint32_t>;
using Signature = absl::btree_map<SignatureKey, Weight>;

// On the overlap of the two domains: equal final parts, and per (label,
// target class) equal weights; a key on one side only must miss the overlap.
bool compatible(const NWAState& c, const Weight& dc, const Signature& sc, const NWAState& m, const Weight& dm,
                const Signature& sm) {
  const Weight overlap = dc.intersection(dm);
  if (overlap.is_empty()) return true;
  if (final_or_empty(c).intersection(overlap) != final_or_empty(m).intersection(overlap)) return false;
  auto i = sc.begin(), j = sm.begin();
  while (i != sc.end() || j != sm.end()) {
    if (j == sm.end() || (i != sc.end() && i->first < j->first)) {
      if (!i->second.is_disjoint(overlap)) return false;
      ++i;
    } else if (i == sc.end() || j->first < i->first) {
      if (!j->second.is_disjoint(overlap)) return false;
      ++j;
    } else {
      if (i->second.intersection(overlap) != j->second.intersection(overlap)) return false;
      ++i, ++j;
    }
  }
  return true;
}

// Greedy first fit over one height bucket (states in ascending index
// order): a state joins the first group with every member of which it is
// compatible, else opens a new group. Returns the groups as positions in
// `bucket`, members in join order.
std::vector<std::vector<std::size_t>> first_fit_groups(const auto& states, const std::vector<std::uint32_t>& bucket,
                                                       const std::vector<std::optional<Weight>>& domain,
                                                       const std::vector<Signature>& signatures,
                                                       const std::vector<bool>& is_start) {
  // Domains whose TSID spans do not meet are disjoint, hence compatible:
  // the spans spare most weight work when domains lie apart, per member
  // and per group.
  std::vector<TsidSpan> spans(bucket.size());
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    QUENLOR_INVARIANT(domain[bucket[i]].has_value(), "candidate domain must exist");
    spans[i] = TsidSpan::of(*domain[bucket[i]]);
  }
  // Non-start members with narrow spans are indexed by span start, so a
  // candidate visits only those whose spans can meet its own; start
  // states and wide spans are always checked. The answer does not
  // depend on the order members are checked in.
  constexpr std::uint32_t kNarrowSpan = 64;
  struct Group {
    std::vector<std::size_t> members;  // positions in `bucket`, join order
    std::vector<std::size_t> always;
    std::multimap<std::uint32_t, std::size_t> narrow;
    TsidSpan span;
    bool has_start = false;
  };
  std::vector<Group> found;
  // A state whose domain, final weight and signature are the very
  // objects of an earlier state's (and whose start flag is the same)
  // passes every test that state passed: it fits that state's group,
  // and no earlier group, which has only grown since.
  auto profile_key = [&](std::size_t i) {
    const NWAState& st = states[bucket[i]];
    weight::FxHasher h;
    h.add(domain[bucket[i]]->ptr_key()).add(st.final_weight ? st.final_weight->ptr_key() : 0);
    h.add(is_start[bucket[i]]).add(signatures[i].size());
    for (const auto& [key, w] : signatures[i]) {
      h.add(static_cast<std::uint32_t>(key.first)).add(key.second).add(w.ptr_key());
    }
    return h.finish();
  };
  auto same_profile = [&](std::size_t i, std::size_t j) {
    const NWAState& a = states[bucket[i]];
    const NWAState& b = states[bucket[j]];
    auto id = [](const std::optional<Weight>& w) { return w ? w->ptr_key() : 0; };
    if (domain[bucket[i]]->ptr_key() != domain[bucket[j]]->ptr_key() || id(a.final_weight) != id(b.final_weight) ||
        is_start[bucket[i]] != is_start[bucket[j]] || signatures[i].size() != signatures[j].size()) {
      return false;
    }
    return std::equal(signatures[i].begin(), signatures[i].end(), signatures[j].begin(),
                      [](const auto& x, const auto& y) {
                        return x.first == y.first && x.second.ptr_key() == y.second.ptr_key();
                      });
  };
  // Profile key -> (position, group) of the first state of each profile.
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::pair<std::size_t, std::size_t>, 1>> profiles;
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    const std::uint32_t c = bucket[i];
    auto& known = profiles[profile_key(i)];
    auto twin = std::find_if(known.begin(), known.end(), [&](const auto& k) { return same_profile(i, k.first); });
    if (twin != known.end()) {
      found[twin->second].members.push_back(i);
      continue;
    }
    auto fits_member = [&](std::size_t j) {
      const std::uint32_t m = bucket[j];
      // A start state is entered with the full path weight, not one
      // trimmed to its domain: a non-start state merged into it must
      // not add behaviour outside the start's domain.
      if (is_start[c] != is_start[m]) {
        return (is_start[c] ? domain[m]->is_subset(*domain[c]) : domain[c]->is_subset(*domain[m])) &&
               compatible(states[c], *domain[c], signatures[i], states[m], *domain[m], signatures[j]);
      }
      return !spans[i].meets(spans[j]) ||
             compatible(states[c], *domain[c], signatures[i], states[m], *domain[m], signatures[j]);
    };
    auto fits = [&](const Group& g) {
      if (is_start[c]) return std::all_of(g.members.begin(), g.members.end(), fits_member);
      if (!g.has_start && !spans[i].meets(g.span)) return true;
      if (!std::all_of(g.always.begin(), g.always.end(), fits_member)) return false;
      if (spans[i].empty()) return true;
      const std::uint32_t from = spans[i].lo >= kNarrowSpan ? spans[i].lo - (kNarrowSpan - 1) : 0;
      for (auto it = g.narrow.lower_bound(from); it != g.narrow.end() && it->first <= spans[i].hi; ++it) {
        if (!fits_member(it->second)) return false;
      }
      return true;
    };
    auto group = std::find_if(found.begin(), found.end(), fits);
    if (group == found.end()) {
      found.emplace_back();
      group = found.end() - 1;
    }
    known.emplace_back(i, static_cast<std::size_t>(group - found.begin()));
    group->members.push_back(i);
    if (!is_start[c] && !spans[i].empty() && spans[i].hi - spans[i].lo < kNarrowSpan) {
      group->narrow.emplace(spans[i].lo, i);
    } else {
      group->always.push_back(i);
    }
    group->span = group->span.hull(spans[i]);
    group->has_start = group->has_start || is_start[c];
  }
  std::vector<std::vector<std::size_t>> out;
  out.reserve(found.size());
  for (Group& g : found) out.push_back(std::move(g.members));
  return out;
}

}  // namespace

bool is_token_deterministic_epsilon_free(const NWA& nwa) {
  for (const NWAState& s : nwa.states()) {
    if (!s.epsilons.empty()) return false;
    for (const auto& [label, edges] : s.transitions) {
      for (std::size_t i = 0; i < edges.size(); ++i) {
        for (std::size_t j = i + 1; j < edges.size(); ++j) {
          if (!edges[i].weight.is_disjoint(edges[j].weight)) return false;
        }
      }
    }
  }
  return true;
}

Expected<NWA, std::string> eliminate_acyclic_epsilons(const NWA& nwa) {
  const NwaStates& states = nwa.states();
  const std::size_t n = states.size();
  for (const NWAState& s : states) {
    for (const NwaEdge& e : s.epsilons) {
      if (e.target >= n) return Unexpected(std::string("epsilon target out of range"));
    }
    for (const auto& [label, edges] : s.transitions) {
      for (const NwaEdge& e : edges) {
        if (e.target >= n) return Unexpected(std::string("transition target out of range"));
      }
    }
  }
  const auto order = epsilon_topological_order(states);
  if (!order) return Unexpected(std::string("epsilon elimination requires an acyclic NWA"));

  weight::ScopedWeightOpCache cache;
  States out(n);
  std::vector<Weight> final_parts;
  absl::btree_map<SignatureKey, std::vector<Weight>> labelled;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const NWAState& s = states[*it];
    final_parts.clear();
    labelled.clear();
    if (s.final_weight && !s.final_weight->is_empty()) final_parts.push_back(*s.final_weight);
    for_each_entry(s, [&](std::int32_t label, const NwaEdge& e) {
      if (!e.weight.is_empty()) labelled[{label, e.target}].push_back(e.weight);
    });
    for (const NwaEdge& eps : s.epsilons) {
      if (eps.weight.is_empty()) continue;
      const NWAState& t = out[eps.target];
      if (t.final_weight) {
        Weight x = cache.intersection(eps.weight, *t.final_weight);
        if (!x.is_empty()) final_parts.push_back(std::move(x));
      }
      for_each_entry(t, [&](std::int32_t label, const NwaEdge& e) {
        Weight x = cache.intersection(eps.weight, e.weight);
        if (!x.is_empty()) labelled[{label, e.target}].push_back(std::move(x));
      });
    }
    NWAState& rebuilt = out[*it];
    Weight f = Weight::union_all(final_parts);
    if (!f.is_empty()) rebuilt.final_weight = std::move(f);
    for (const auto& [key, ws] : labelled) {
      Weight u = Weight::union_all(ws);
      if (!u.is_empty()) rebuilt.transitions[key.first].push_back({key.second, std::move(u)});
    }
  }
  return NWA(std::move(out), nwa.start_states());
}

namespace {

// One class's state: the union of its members' final weights and, per
// label and target class, of their transition weights.
void merge_group(const auto& states, const std::vector<std::uint32_t>& group, const std::vector<std::uint32_t>& cls,
                 NWAState& merged) {
  std::vector<Weight> parts;
  absl::btree_map<SignatureKey, std::vector<Weight>> rows;
  for (std::uint32_t s : group) {
    if (states[s].final_weight) parts.push_back(*states[s].final_weight);
    // Targets left without a class (dead, on an input wrongly declared
    // trimmed) are dropped.
    for_each_entry(states[s], [&](std::int32_t label, const NwaEdge& e) {
      if (cls[e.target] != kNoClass) rows[{label, cls[e.target]}].push_back(e.weight);
    });
  }
  Weight f = Weight::union_all(parts);
  if (!f.is_empty()) merged.final_weight = std::move(f);
  for (const auto& [key, ws] : rows) {
    Weight u = Weight::union_all(ws);
    if (!u.is_empty()) merged.transitions[key.first].push_back({key.second, std::move(u)});
  }
}

}  // namespace

Expected<NWA, std::string> minimize_token_deterministic_nwa_owned(NWA nwa) {
  const auto total_start = Clock::now();
  const std::size_t input_states = nwa.states().size();
  const std::size_t input_transitions = nwa.num_transitions();
  auto [states, starts] = std::move(nwa).into_parts();
  const auto order = topo_order(states);
  if (!order) return Unexpected(std::string("token-deterministic NWA minimization requires an acyclic epsilon-free automaton"));
  const std::vector<bool> reachable = reachable_from_starts(states, starts);
  const std::vector<bool> is_start = start_flags(states.size(), starts);

  struct {
    std::uint64_t branch_intersections = 0, noop_hits = 0, subset_checks = 0, subset_hits = 0, cache_hits = 0,
                  cache_misses = 0;
    double push_ms = 0, subset_ms = 0, color_ms = 0;
  } stats;
  UnionStats unions;
  const TokenNwaSettings settings = TokenNwaSettings::read();
  const bool push_skipped = settings.assume_trimmed;
  std::vector<std::optional<Weight>> domain(states.size());
  std::vector<Weight> parts;
  if (!push_skipped) {
    const auto push_start = Clock::now();
    weight::ScopedWeightOpCache cache;
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      NWAState& s = states[*it];
      parts.clear();
      if (s.final_weight && !s.final_weight->is_empty()) parts.push_back(*s.final_weight);
      for (auto& [label, edges] : s.transitions) {
        for (NwaEdge& e : edges) {
          ++stats.branch_intersections;
          const Weight& dt = *domain[e.target];
          Weight trimmed;
          if (e.weight.is_empty() || dt.is_empty()) {
            trimmed = Weight::empty();
          } else if (e.weight.is_full()) {
            trimmed = dt;
          } else if (dt.is_full() || e.weight.ptr_key() == dt.ptr_key()) {
            trimmed = e.weight;
            ++stats.noop_hits;
          } else {
            ++stats.subset_checks;
            const auto subset_start = Clock::now();
            const bool subset = e.weight.is_subset(dt);
            stats.subset_ms += ms_since(subset_start);
            if (subset) {
              trimmed = e.weight;
              ++stats.subset_hits;
            } else {
              const std::size_t before = cache.intersection_entries();
              trimmed = cache.intersection(e.weight, dt);
              ++(cache.intersection_entries() > before ? stats.cache_misses : stats.cache_hits);
            }
          }
          e.weight = std::move(trimmed);
          if (!e.weight.is_empty()) parts.push_back(e.weight);
        }
        erase_edges_if(edges, [](const NwaEdge& e) { return e.weight.is_empty(); });
      }
      absl::erase_if(s.transitions, [](const auto& entry) { return entry.second.empty(); });
      domain[*it] = union_unique_weights(parts, unions);
    }
    stats.push_ms = ms_since(push_start);
  }

  const std::vector<std::uint32_t> height = heights(states, *order);
  std::vector<bool> keep(states.size());
  for (std::size_t s = 0; s < states.size(); ++s) {
    bool live;
    if (!push_skipped) {
      live = !domain[s]->is_empty();
    } else {
      live = states[s].final_weight && !states[s].final_weight->is_empty();
      for_each_entry(states[s], [&](std::int32_t, const NwaEdge& e) { live = live || !e.weight.is_empty(); });
    }
    keep[s] = reachable[s] && live;
  }

  std::vector<std::uint32_t> cls(states.size(), kNoClass);
  States out;
  std::vector<Signature> signatures;
  for (const std::vector<std::uint32_t>& bucket : buckets_of(height, keep)) {
    if (bucket.empty()) continue;
    const auto color_start = Clock::now();
    std::vector<std::vector<std::uint32_t>> groups;
    if (bucket.size() == 1) {
      groups.push_back(bucket);
    } else {
      signatures.assign(bucket.size(), {});
      for (std::size_t i = 0; i < bucket.size(); ++i) {
        const NWAState& s = states[bucket[i]];
        if (push_skipped) {
          parts.clear();
          if (s.final_weight) parts.push_back(*s.final_weight);
          for_each_entry(s, [&](std::int32_t, const NwaEdge& e) { parts.push_back(e.weight); });
          domain[bucket[i]] = union_unique_weights(parts, unions);
        }
        for_each_entry(s, [&](std::int32_t label, const NwaEdge& e) {
          if (cls[e.target] == kNoClass || e.weight.is_empty()) return;
          auto [slot, fresh] = signatures[i].try_emplace({label, cls[e.target]}, e.weight);
          if (!fresh) slot->second = slot->second.union_with(e.weight);
        });
      }
      for (auto& group : first_fit_groups(states, bucket, domain, signatures, is_start)) {
        auto& g = groups.emplace_back();
        for (std::size_t j : group) g.push_back(bucket[j]);
      }
    }
    stats.color_ms += ms_since(color_start);
    const auto first_class = static_cast<std::uint32_t>(out.size());
    for (const auto& g : groups) {
      for (std::uint32_t s : g) cls[s] = static_cast<std::uint32_t>(out.size());
      out.emplace_back();
    }
    for (std::size_t k = 0; k < groups.size(); ++k) merge_group(states, groups[k], cls, out[first_class + k]);
  }
  NWA result(std::move(out), start_classes(starts, cls));
  if (settings.profile_minimize) {
    std::fprintf(stderr,
                 "[quenlor/profile][token_deterministic_nwa_minimize] input_states=%zu input_transitions=%zu "
                 "push_skipped=%s push_ms=%.3f push_branch_intersections=%llu push_noop_hits=%llu "
                 "push_subset_checks=%llu push_subset_hits=%llu push_subset_ms=%.3f push_intersection_cache_hits=%llu "
                 "push_intersection_cache_misses=%llu push_reachable_parts=%llu push_unique_reachable_parts=%llu "
                 "push_union_ms=%.3f color_ms=%.3f output_states=%zu output_transitions=%zu total_ms=%.3f\n",
                 input_states, input_transitions, push_skipped ? "true" : "false", stats.push_ms,
                 static_cast<unsigned long long>(stats.branch_intersections),
                 static_cast<unsigned long long>(stats.noop_hits), static_cast<unsigned long long>(stats.subset_checks),
                 static_cast<unsigned long long>(stats.subset_hits), stats.subset_ms,
                 static_cast<unsigned long long>(stats.cache_hits), static_cast<unsigned long long>(stats.cache_misses),
                 static_cast<unsigned long long>(unions.reachable_parts),
                 static_cast<unsigned long long>(unions.unique_parts), unions.ms, stats.color_ms,
                 result.states().size(), result.num_transitions(), ms_since(total_start));
  }
  return result;
}

Expected<NWA, std::string> quotient_disjoint_source_nwa_owned(NWA nwa,
                                                              const std::vector<std::optional<std::uint64_t>>& sources) {
  if (sources.size() != nwa.states().size()) {
    return Unexpected(std::string("token-deterministic NWA source metadata length mismatch"));
  }
  const std::size_t input_states = nwa.states().size();
  const std::size_t input_transitions = nwa.num_transitions();
  const auto total_start = Clock::now();
  const TokenNwaSettings settings = TokenNwaSettings::read();
  const bool count_parts = settings.profile_quotient_parts;
  auto [states, starts] = std::move(nwa).into_parts();
  const auto order = topo_order(states);
  if (!order) return Unexpected(std::string("source-domain token NWA quotient requires an acyclic epsilon-free automaton"));
  const std::vector<bool> reachable = reachable_from_starts(states, starts);
  const std::vector<std::uint32_t> height = heights(states, *order);
  const std::vector<bool> is_start = start_flags(states.size(), starts);

  std::uint64_t group_count = 0, merged_states = 0, branch_parts = 0;
  // Parts by number of weights: 1..7, then overflow.
  std::uint64_t part_sizes[8] = {};
  auto count_part = [&](std::size_t n) {
    if (count_parts && n > 0) ++part_sizes[std::min<std::size_t>(n, 8) - 1];
  };
  double grouping_ms = 0, reconstruction_ms = 0;
  std::vector<std::uint32_t> cls(states.size(), kNoClass);
  States out;
  for (const std::vector<std::uint32_t>& bucket : buckets_of(height, reachable)) {
    const auto grouping_start = Clock::now();
    struct Group {
      std::vector<std::uint32_t> members;
      absl::flat_hash_set<std::uint64_t> sources;
      bool open;
      bool start;
    };
    std::vector<Group> groups;
    for (std::uint32_t s : bucket) {
      if (!sources[s]) {
        groups.push_back({{s}, {}, false, is_start[s]});
        continue;
      }
      // Start states are entered with the full path weight, so a start state
      // merged with a state of another source would expose that state's
      // words from the start: start and other states form separate groups.
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
        return g.open && g.start == is_start[s] && !g.sources.contains(*sources[s]);
      });
      if (g == groups.end()) {
        groups.push_back({{}, {}, true, is_start[s]});
        g = groups.end() - 1;
      }
      g->members.push_back(s);
      g->sources.insert(*sources[s]);
    }
    grouping_ms += ms_since(grouping_start);
    const auto first_class = static_cast<std::uint32_t>(out.size());
    for (const Group& g : groups) {
      for (std::uint32_t s : g.members) cls[s] = static_cast<std::uint32_t>(out.size());
      merged_states += g.members.size();
      out.emplace_back();
    }
    const auto rebuild_start = Clock::now();
    for (std::size_t k = 0; k < groups.size(); ++k) {
      ++group_count;
      NWAState& merged = out[first_class + k];
      const std::vector<std::uint32_t>& members = groups[k].members;
      if (members.size() == 1) {
        const NWAState& s = states[members[0]];
        if (s.final_weight && !s.final_weight->is_empty()) merged.final_weight = s.final_weight;
        for (const auto& [label, edges] : s.transitions) {
          branch_parts += edges.size();
          std::vector<std::pair<std::uint32_t, const Weight*>> runs;
          for (const NwaEdge& e : edges) runs.emplace_back(cls[e.target], &e.weight);
          std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          std::vector<const Weight*> ws;
          for (std::size_t i = 0; i < runs.size();) {
            std::size_t j = i;
            ws.clear();
            for (; j < runs.size() && runs[j].first == runs[i].first; ++j) ws.push_back(runs[j].second);
            count_part(ws.size());
            Weight u = ws.size() == 1 ? *ws[0] : ws.size() == 2 ? Weight::union_all(ws) : Weight::union_all_direct(ws);
            if (!u.is_empty()) merged.transitions[label].push_back({runs[i].first, std::move(u)});
            i = j;
          }
        }
        continue;
      }
      std::vector<const Weight*> finals;
      absl::btree_map<SignatureKey, std::vector<const Weight*>> rows;
      for (std::uint32_t m : members) {
        if (states[m].final_weight) finals.push_back(&*states[m].final_weight);
        for_each_entry(states[m], [&](std::int32_t label, const NwaEdge& e) {
          ++branch_parts;
          rows[{label, cls[e.target]}].push_back(&e.weight);
        });
      }
      Weight f = Weight::union_all(finals);
      if (!f.is_empty()) merged.final_weight = std::move(f);
      for (const auto& [key, ws] : rows) {
        count_part(ws.size());
        Weight u = ws.size() < 3 ? Weight::union_all(ws) : Weight::union_all_direct(ws);
        if (!u.is_empty()) merged.transitions[key.first].push_back({key.second, std::move(u)});
      }
    }
    reconstruction_ms += ms_since(rebuild_start);
  }
  NWA result(std::move(out), start_classes(starts, cls));
  if (count_parts) {
    std::fprintf(stderr,
                 "[quenlor/profile][token_nwa_source_quotient_parts] one=%llu two=%llu three=%llu four=%llu five=%llu "
                 "six=%llu seven=%llu overflow=%llu\n",
                 static_cast<unsigned long long>(part_sizes[0]), static_cast<unsigned long long>(part_sizes[1]),
                 static_cast<unsigned long long>(part_sizes[2]), static_cast<unsigned long long>(part_sizes[3]),
                 static_cast<unsigned long long>(part_sizes[4]), static_cast<unsigned long long>(part_sizes[5]),
                 static_cast<unsigned long long>(part_sizes[6]), static_cast<unsigned long long>(part_sizes[7]));
  }
  if (settings.profile_minimize) {
    std::fprintf(stderr,
                 "[quenlor/profile][token_deterministic_nwa_source_quotient] input_states=%zu input_transitions=%zu "
                 "groups=%llu merged_states=%llu branch_parts=%llu grouping_ms=%.3f reconstruction_ms=%.3f "
                 "output_states=%zu output_transitions=%zu total_ms=%.3f\n",
                 input_states, input_transitions, static_cast<unsigned long long>(group_count),
                 static_cast<unsigned long long>(merged_states), static_cast<unsigned long long>(branch_parts),
                 grouping_ms, reconstruction_ms, result.states().size(), result.num_transitions(),
                 ms_since(total_start));
  }
  return result;
}

}  // namespace quenlor::weighted_automata
