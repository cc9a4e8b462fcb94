// One discovery round and the rounds of a partition. The filters run from
// cheap to expensive and each only splits groups along a line no swap can
// cross: interchangeable terminals have equal root signatures, equal output
// shapes (a swap maps the live outputs holding one onto those holding the
// other, side by side) and equal colours in the output hypergraph (the swap
// is an automorphism of it). Certification then decides pairs greedily
// inside each group: the first terminal is the representative, the members
// it rejects move on and the first of them represents the next pass.
#include "quenlor/terminal_dwa/terminal_interchange/discovery_round.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <string>
#include <unordered_map>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "quenlor/terminal_dwa/terminal_interchange/small_cone_search.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"
#include "quenlor/terminal_dwa/terminal_interchange/ti_pool.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace discovery_round_detail {

using Clock = std::chrono::steady_clock;
using drd_clock_point = Clock::time_point;

// Groups from this size get output statistics for their generic forms.
constexpr std::size_t kGroupStatsMinMembers = 64;

// Per output id the group's statistics, for groups large enough to need
// them.
std::optional<std::vector<GenericOutputPairStats>> group_output_stats(const InterchangeabilityDfa& dfa,
                                                                      const std::vector<std::uint8_t>& flags,
                                                                      std::size_t group_size) {
  if (group_size < kGroupStatsMinMembers) return std::nullopt;
  std::vector<GenericOutputPairStats> stats;
  stats.reserve(dfa.outputs().size());
  for (const OutputPair& pair : dfa.outputs()) stats.push_back(generic_output_pair_stats(flags, pair));
  return stats;
}

std::uint64_t pair_count(std::uint64_t k) { return k * (k - 1) / 2; }

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ std::rotl(v + 0x9E3779B97F4A7C15ULL, 23)) * 0x517CC1B727220A95ULL;
  return h ^ (h >> 31);
}

std::uint64_t colour_hash(std::uint32_t colour) { return mix(0xA0761D6478BD642FULL, colour); }

// Order-independent hash of the multiset of a side's colours.
std::uint64_t side_hash(std::span<const std::uint32_t> side, const std::vector<std::uint32_t>& colour) {
  std::uint64_t sum = 0, x = 0;
  for (std::uint32_t t : side) {
    const std::uint32_t c = colour[t];
    const std::uint64_t h = colour_hash(c);
    sum += h;
    x ^= std::rotl(h, static_cast<int>(c % 64));
  }
  return mix(sum, x);
}

// Keeps the groups of two or more terminals, in order.
void append_groups_of_two_or_more(TerminalGroups& out, std::vector<std::vector<std::uint32_t>> groups) {
  for (std::vector<std::uint32_t>& g : groups) {
    if (g.size() >= 2) out.push_back(std::move(g));
  }
}

// Splits every group by a key per terminal: buckets in ascending key
// order, members in group order, buckets of one dropped.
template <typename Key, typename KeyOf>
TerminalGroups split_groups(const TerminalGroups& groups, KeyOf&& key_of) {
  TerminalGroups out;
  for (const std::vector<std::uint32_t>& group : groups) {
    std::map<Key, std::vector<std::uint32_t>> buckets;
    for (std::uint32_t t : group) buckets[key_of(t)].push_back(t);
    std::vector<std::vector<std::uint32_t>> drained;
    for (auto& [key, members] : buckets) drained.push_back(std::move(members));
    append_groups_of_two_or_more(out, std::move(drained));
  }
  return out;
}

// Colour refinement of the group members over the live outputs; returns
// the number of refinement rounds run and leaves the colours in `colour`.
std::uint64_t refine_hypergraph_colours(const InterchangeabilityDfa& dfa, const TerminalGroups& groups,
                                        std::vector<std::uint32_t>& colour) {
  const auto n = static_cast<std::uint32_t>(colour.size());
  std::vector<std::uint32_t> members;
  for (std::uint32_t t = 0; t < n; ++t) colour[t] = t;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::uint32_t t : groups[g]) {
      colour[t] = n + static_cast<std::uint32_t>(g);
      members.push_back(t);
    }
  }
  std::sort(members.begin(), members.end());
  std::vector<std::uint64_t> sum(n), x(n), count(n);
  std::uint64_t rounds = 0;
  while (rounds < n) {
    ++rounds;
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(x.begin(), x.end(), 0);
    std::fill(count.begin(), count.end(), 0);
    for (const OutputPair& edge : dfa.live_outputs()) {
      const auto first = edge.first.values();
      const auto second = edge.second.values();
      const std::uint64_t edge_hash =
          mix(mix(mix(side_hash(first, colour), side_hash(second, colour)), first.size()), second.size());
      for_each_terminal_side(edge, [&](std::uint32_t t, int side) {
        if (t >= n) return;
        const auto code = static_cast<std::uint64_t>(side);
        const std::uint64_t v = mix(edge_hash, code);
        sum[t] += v;
        x[t] ^= std::rotl(v, static_cast<int>(7 + 19 * code));
        ++count[t];
      });
    }
    std::vector<std::uint32_t> next = colour;
    std::unordered_map<std::uint64_t, std::uint32_t> table;
    for (std::uint32_t t : members) {
      const std::uint64_t h = mix(mix(mix(mix(0x243F6A8885A308D3ULL, colour[t]), sum[t]), x[t]), count[t]);
      const auto [it, fresh] = table.try_emplace(h, n + static_cast<std::uint32_t>(table.size()));
      next[t] = it->second;
    }
    const bool stable = same_equality_partition_u32(colour, next);
    colour = std::move(next);
    if (stable) break;
  }
  return rounds;
}

// The round's state shared by its certification stages.
struct Round {
  InterchangeabilityDfa& dfa;
  TiPartition& classes;
  std::map<std::pair<std::uint32_t, std::uint32_t>, SharedTransportScannerStateMap>& transports;
  TiRoundCounters& counters;
  std::unordered_map<std::uint64_t, bool> verdicts;   // snapshot, read by the workers
  std::unordered_set<std::uint64_t> checked;          // snapshot, read by the workers
  std::vector<std::pair<std::uint64_t, bool>> new_verdicts;
  std::vector<std::uint64_t> new_checked;
  tbb::task_arena* pool = nullptr;

  void accept(std::uint32_t rep, std::uint32_t member, InterchangeMap map, const char* message) {
    const auto it = classes.find(rep);
    QUENLOR_INVARIANT(it != classes.end(), message);
    it->second.insert(member);
    classes.erase(member);
    transports[{rep, member}] = std::make_shared<const TransportScannerStateMap>(std::move(map));
    ++counters.accepted_representative_members;
  }

  // The caches and counters every result feeds, in result order.
  void record(const MemberResult& result) {
    if (result.exact_status <= 1) new_verdicts.emplace_back(result.pair, result.exact_status == 1);
    if (result.output_check_passed_now) new_checked.push_back(result.pair);
    if (result.pair_was_known) ++counters.output_pair_cached_closed;
  }

  // Decides one result of (rep, member): the map that certifies it, or
  // nothing. `fallback` allows the exact map after a failed transposition.
  std::optional<InterchangeMap> decide(MemberResult& result, std::uint32_t rep, std::uint32_t member, bool fallback) {
    switch (result.outcome) {
      case MemberOutcome::OutputMismatch:
        ++counters.output_pair_rejections;
        return std::nullopt;
      case MemberOutcome::ExactRejected:
        ++counters.first_round_rejections;
        return std::nullopt;
      case MemberOutcome::Identity:
        ++counters.output_invariant_checks;
        return std::move(result.map);
      case MemberOutcome::Map:
        ++counters.support_transposition_checks;
        return std::move(result.map);
      case MemberOutcome::NoMap:
        ++counters.support_transposition_checks;
        break;
    }
    if (!fallback || !dfa.exact_pair_fallback_enabled()) {
      ++counters.exact_fallback_skips;
      return std::nullopt;
    }
    ++counters.direct_exact_checks;
    const auto started = Clock::now();
    std::optional<InterchangeMap> map = dfa.swap_preserves_all_frozen_outputs(rep, member)
                                            ? std::optional<InterchangeMap>(dfa.prebuilt_identity_map())
                                            : dfa.canonical_paired_hopcroft_interchange_map(rep, member);
    timed(counters.exact_map_ns, started);
    return map;
  }

  // Acceptance of a pairwise-certified member, timed.
  void accept_pair(std::uint32_t rep, std::uint32_t member, InterchangeMap map, const char* message) {
    const auto started = Clock::now();
    accept(rep, member, std::move(map), message);
    timed(counters.accepted_map_storage_ns, started);
  }

  // Certifies every (reps[k], members[k]) in order, in parallel on the pool
  // when `parallel`; each split owns its scratch.
  std::vector<MemberResult> certify_all(std::span<const std::uint32_t> reps,
                                        std::span<const std::vector<std::uint32_t>* const> sources,
                                        std::span<const std::uint32_t> members, bool parallel, CertScratch& scratch) {
    std::vector<MemberResult> results(members.size());
    const InterchangeabilityDfa& reader = dfa;
    auto run = [&](std::size_t begin, std::size_t end, CertScratch& own) {
      for (std::size_t k = begin; k < end; ++k) {
        results[k] = reader.certify_member(own, reps[k], *sources[k], members[k], verdicts, checked);
      }
    };
    if (parallel && pool != nullptr && members.size() > 1) {
      run_in_ti_pool(*pool, [&] {
        fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, members.size()),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                            CertScratch own = CertScratch::new_for(reader);
                            run(range.begin(), range.end(), own);
                          });
      });
    } else {
      run(0, members.size(), scratch);
    }
    return results;
  }

  // All pairs of a leftover list at once, then the greedy loop replayed
  // over the certified cells.
  void all_pairs_batch(const std::vector<std::uint32_t>& list, CertScratch& scratch) {
    const std::size_t w = list.size();
    std::vector<std::vector<std::uint32_t>> sources(w);
    for (std::size_t i = 0; i < w; ++i) dfa.representative_affected_sources(list[i], sources[i]);
    std::vector<std::uint32_t> reps, members;
    std::vector<const std::vector<std::uint32_t>*> source_of;
    for (std::size_t i = 0; i < w; ++i) {
      for (std::size_t j = i + 1; j < w; ++j) {
        reps.push_back(list[i]);
        members.push_back(list[j]);
        source_of.push_back(&sources[i]);
      }
    }
    std::vector<MemberResult> results = certify_all(reps, source_of, members, true, scratch);
    std::vector<std::vector<std::optional<InterchangeMap>>> cells(w, std::vector<std::optional<InterchangeMap>>(w));
    std::size_t k = 0;
    for (std::size_t i = 0; i < w; ++i) {
      for (std::size_t j = i + 1; j < w; ++j, ++k) {
        record(results[k]);
        cells[i][j] = decide(results[k], list[i], list[j], false);
      }
    }
    std::vector<std::size_t> unassigned(w);
    for (std::size_t i = 0; i < w; ++i) unassigned[i] = i;
    while (unassigned.size() > 1) {
      const std::size_t i = unassigned.front();
      std::vector<std::size_t> kept;
      for (std::size_t p = 1; p < unassigned.size(); ++p) {
        const std::size_t j = unassigned[p];
        if (cells[i][j]) {
          accept_pair(list[i], list[j], std::move(*cells[i][j]),
                      "TI batch replay representative must retain its singleton partition entry");
        } else {
          kept.push_back(j);
        }
      }
      unassigned = std::move(kept);
    }
  }

  bool timing = false;

  // Adds the time since `started` to `ns` when timing is on.
  void timed(std::uint64_t& ns, drd_clock_point started) const {
    if (timing) ns += ns_since(started);
  }

  // Members whose raw cones are tiny, matched against the classes of their
  // cone-size bucket by the small-cone search; what is left of a group
  // (cones over the cap, representatives that took no member) goes on.
  TerminalGroups raw_small_cone_batch(const TerminalGroups& groups) {
    const auto started = Clock::now();
    const std::uint64_t cap = dfa.settings().raw_small_cone_max_states;
    const std::uint64_t max_assignments = dfa.settings().small_cone_max_assignments;
    std::unordered_map<std::uint64_t, bool> pair_cache;
    const std::optional<raw_small_cone_interchange_map::RawSwapTables> swap_tables =
        groups.empty() ? std::nullopt : raw_small_cone_interchange_map::raw_swap_tables(*dfa.topology());
    raw_small_cone_interchange_map::ConePlaces places;
    if (!groups.empty()) {
      places.place.assign(std::size_t{dfa.topology()->dead_state} + 1,
                          raw_small_cone_interchange_map::ConePlaces::kOutside);
      places.position.assign(places.place.size(), 0);
    }
    struct RawConeClass {
      std::uint32_t representative;
      std::vector<std::uint32_t> cone;
      std::vector<std::pair<std::uint32_t, InterchangeMap>> members;
    };
    TerminalGroups out;
    for (const std::vector<std::uint32_t>& group : groups) {
      std::vector<std::uint32_t> leftover;
      std::map<std::size_t, std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>> buckets;
      for (std::uint32_t t : group) {
        std::optional<std::vector<std::uint32_t>> cone = raw_small_cone_interchange_map::raw_cone(dfa, t, cap);
        if (!cone) {
          leftover.push_back(t);
        } else {
          const std::size_t size = cone->size();
          buckets[size].emplace_back(t, std::move(*cone));
        }
      }
      for (auto& [size, bucket] : buckets) {
        std::vector<RawConeClass> classes_here;
        for (auto& [t, cone] : bucket) {
          bool placed = false;
          for (std::size_t k = 0; !placed && !cone.empty() && k < classes_here.size(); ++k) {
            RawConeClass& c = classes_here[k];
            if (std::optional<InterchangeMap> map = raw_small_cone_interchange_map::interchange_map(
                    dfa, c.representative, c.cone, t, cone, pair_cache, max_assignments,
                    swap_tables ? &*swap_tables : nullptr, &places)) {
              c.members.emplace_back(t, std::move(*map));
              placed = true;
            }
          }
          if (!placed) classes_here.push_back({t, std::move(cone), {}});
        }
        for (RawConeClass& c : classes_here) {
          if (c.members.empty()) {
            leftover.push_back(c.representative);
            continue;
          }
          ++counters.raw_small_batch_groups;
          counters.raw_small_batch_members += c.members.size();
          counters.support_transposition_checks += c.members.size();
          for (auto& [member, map] : c.members) {
            accept(c.representative, member, std::move(map), "raw TI batch representative must remain present");
          }
        }
      }
      std::sort(leftover.begin(), leftover.end());
      leftover.erase(std::unique(leftover.begin(), leftover.end()), leftover.end());
      if (leftover.size() >= 2) out.push_back(std::move(leftover));
    }
    timed(counters.raw_small_batch_ns, started);
    return out;
  }

  // Accepts every member of `group` after the first with its map, in order.
  void accept_batch(std::span<const std::uint32_t> group, std::vector<InterchangeMap> maps, const char* message) {
    ++counters.petal_batch_groups;
    counters.petal_batch_members += group.size() - 1;
    counters.support_transposition_checks += group.size() - 1;
    for (std::size_t k = 1; k < group.size(); ++k) accept(group[0], group[k], std::move(maps[k - 1]), message);
  }

  // Lent to every petal certificate of the round.
  InterchangeabilityDfa::PetalScratch petal_scratch;

  // The petal certificate and maps of one group on its members' cones;
  // false when either declines.
  bool petal_batch(std::span<const std::uint32_t> group, std::span<const TerminalCone> cones, const char* message) {
    const SupportQuotient& quotient = *dfa.support_quotient();
    auto started = Clock::now();
    std::optional<std::vector<std::vector<std::uint32_t>>> certificate =
        dfa.support_petal_batch_certificate_with_cones(quotient, group, cones, &petal_scratch);
    timed(counters.petal_batch_certificate_ns, started);
    if (!certificate) return false;
    started = Clock::now();
    std::optional<std::vector<InterchangeMap>> maps = dfa.support_petal_batch_maps(quotient, *certificate);
    timed(counters.petal_batch_map_ns, started);
    if (!maps) return false;
    accept_batch(group, std::move(*maps), message);
    return true;
  }

  // Runs `compute(k)` for every member position of a group, on the pool
  // from `parallel_min` members; each position is written by one call.
  template <typename Compute>
  void for_each_member(std::size_t members, std::uint64_t parallel_min, Compute&& compute) {
    tbb::task_arena* arena = members >= parallel_min ? pool : nullptr;
    if (arena != nullptr) {
      run_in_ti_pool(*arena, [&] {
        fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, members),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                            for (std::size_t k = range.begin(); k < range.end(); ++k) compute(k);
                          });
      });
    } else {
      for (std::size_t k = 0; k < members; ++k) compute(k);
    }
  }

  // Every member's cone, in member order.
  std::vector<TerminalCone> member_cones(const std::vector<std::uint32_t>& group, std::uint64_t parallel_min) {
    const SupportQuotient& quotient = *dfa.support_quotient();
    const InterchangeabilityDfa& reader = dfa;
    std::vector<TerminalCone> cones(group.size());
    for_each_member(group.size(), parallel_min,
                    [&](std::size_t k) { cones[k] = reader.support_quotient_terminal_cone(quotient, group[k]); });
    return cones;
  }

  // Groups handed on by the direct batch with the cones it computed for
  // them (none for groups below its minimum), so that the generic-cone
  // batch computes no cone twice.
  struct ConedGroups {
    TerminalGroups groups;
    std::vector<std::vector<TerminalCone>> cones;
  };

  // Groups of at least the minimum size in one certificate each.
  ConedGroups direct_petal_batch(TerminalGroups groups) {
    ConedGroups out;
    const std::uint64_t minimum = dfa.settings().direct_batch_min_terminals;
    if (std::none_of(groups.begin(), groups.end(), [&](const auto& g) { return g.size() >= minimum; })) {
      out.cones.resize(groups.size());
      out.groups = std::move(groups);
      return out;
    }
    dfa.ensure_support_quotient();
    QUENLOR_INVARIANT(dfa.support_quotient() != nullptr, "support quotient initialized for direct petal batching");
    const std::uint64_t parallel_min = dfa.settings().parallel_petal_min_terminals;
    for (std::vector<std::uint32_t>& group : groups) {
      std::vector<TerminalCone> cones;
      if (group.size() >= minimum) {
        const auto started = Clock::now();
        cones = member_cones(group, parallel_min);
        timed(counters.petal_batch_grouping_ns, started);
        if (petal_batch(group, cones, "TI direct batch representative must retain its singleton partition entry")) {
          continue;
        }
      }
      out.groups.push_back(std::move(group));
      out.cones.push_back(std::move(cones));
    }
    return out;
  }

  // Members bucketed by the generic form of their cones: a bucket of one
  // leaves the round, a bucket whose certificate holds is one class, the
  // others go on whole.
  TerminalGroups generic_cone_petal_batch(ConedGroups in) {
    dfa.ensure_support_quotient();
    QUENLOR_INVARIANT(dfa.support_quotient() != nullptr, "support quotient initialized for petal batching");
    const SupportQuotient& quotient = *dfa.support_quotient();
    const InterchangeabilityDfa& reader = dfa;
    const std::uint64_t parallel_min = dfa.settings().parallel_petal_min_terminals;
    TerminalGroups out;
    for (std::size_t g = 0; g < in.groups.size(); ++g) {
      const std::vector<std::uint32_t>& group = in.groups[g];
      std::vector<TerminalCone>& cones = in.cones[g];
      const std::vector<std::uint8_t> flags = dfa.group_flags(group);
      const std::optional<std::vector<GenericOutputPairStats>> stats = group_output_stats(dfa, flags, group.size());
      const auto started = Clock::now();
      const bool have_cones = cones.size() == group.size();
      if (!have_cones) cones.resize(group.size());
      std::vector<std::vector<std::uint64_t>> forms(group.size());
      for_each_member(group.size(), parallel_min, [&](std::size_t k) {
        if (!have_cones) cones[k] = reader.support_quotient_terminal_cone(quotient, group[k]);
        forms[k] =
            reader.support_terminal_cone_generic_form(quotient, cones[k], group[k], flags, stats ? &*stats : nullptr)
                .form;
      });
      timed(counters.petal_batch_grouping_ns, started);
      std::map<std::vector<std::uint64_t>, std::vector<std::size_t>> buckets;
      for (std::size_t k = 0; k < group.size(); ++k) buckets[std::move(forms[k])].push_back(k);
      for (const auto& [form, positions] : buckets) {
        if (positions.size() < 2) continue;
        std::vector<std::uint32_t> members;
        std::vector<TerminalCone> bucket_cones;
        for (std::size_t k : positions) {
          members.push_back(group[k]);
          bucket_cones.push_back(std::move(cones[k]));
        }
        if (!petal_batch(members, bucket_cones, "TI batch representative must retain its singleton partition entry")) {
          out.push_back(std::move(members));
        }
      }
    }
    return out;
  }

  // The greedy representative loop over every group.
  void pairwise(const TerminalGroups& groups) {
    CertScratch scratch = CertScratch::new_for(dfa);
    scratch.timing = timing;
    const std::uint64_t parallel_min = pool != nullptr ? dfa.settings().parallel_min_members : 0;
    std::vector<std::uint32_t> rep_sources;
    for (const std::vector<std::uint32_t>& group : groups) {
      std::vector<std::uint32_t> list = group;
      while (list.size() >= 2) {
        const std::uint32_t rep = list.front();
        const std::span<const std::uint32_t> members(list.data() + 1, list.size() - 1);
        dfa.representative_affected_sources(rep, rep_sources);
        const std::vector<std::uint32_t> reps(members.size(), rep);
        const std::vector<const std::vector<std::uint32_t>*> sources(members.size(), &rep_sources);
        std::vector<MemberResult> results =
            certify_all(reps, sources, members, pool != nullptr && members.size() >= parallel_min, scratch);
        std::vector<std::uint32_t> rejected;
        bool accepted_any = false;
        for (std::size_t k = 0; k < members.size(); ++k) {
          record(results[k]);
          if (std::optional<InterchangeMap> map = decide(results[k], rep, members[k], true)) {
            accept_pair(rep, members[k], std::move(*map),
                        "TI representative must retain its singleton partition entry");
            accepted_any = true;
          } else {
            rejected.push_back(members[k]);
          }
        }
        if (pool != nullptr && !accepted_any && !dfa.exact_pair_fallback_enabled() &&
            rejected.size() >= dfa.settings().all_pairs_batch_min && rejected.size() <= dfa.settings().all_pairs_batch_max) {
          all_pairs_batch(rejected, scratch);
          break;
        }
        list = std::move(rejected);
      }
    }
    counters.output_pair_filter_ns += scratch.times.output_pair_filter_ns;
    counters.frozen_output_ns += scratch.times.frozen_output_ns;
    counters.first_round_ns += scratch.times.first_round_ns;
    counters.support_transposition_ns += scratch.times.support_transposition_ns;
  }
};

std::string list_text(const std::vector<std::uint64_t>& values) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) out += (k > 0 ? ", " : "") + std::to_string(values[k]);
  return out + "]";
}

// The candidate-batch dump: which snapshot groups one petal certificate
// would take whole.
void dump_candidate_batches(InterchangeabilityDfa& dfa, const TerminalGroups& snapshot) {
  dfa.ensure_support_quotient();
  QUENLOR_INVARIANT(dfa.support_quotient() != nullptr, "support quotient initialized for candidate batch diagnostics");
  std::uint64_t members = 0, certified_groups = 0, certified_members = 0;
  std::vector<std::uint64_t> failed;
  for (const std::vector<std::uint32_t>& group : snapshot) {
    members += group.size();
    if (dfa.support_petal_batch_certificate(*dfa.support_quotient(), group)) {
      ++certified_groups;
      certified_members += group.size();
    } else {
      failed.push_back(group.size());
    }
  }
  std::sort(failed.begin(), failed.end());
  diag::line("[quenlor/dump][ti_candidate_batches] groups=%zu members=%llu certified_groups=%llu "
             "certified_members=%llu failed_sizes=%s",
             snapshot.size(), static_cast<unsigned long long>(members),
             static_cast<unsigned long long>(certified_groups), static_cast<unsigned long long>(certified_members),
             list_text(failed).c_str());
}

// The generic-cone dump (how the forms predicted the final classes) and one
// cones line per final class of two or more members.
void dump_cone_groups(InterchangeabilityDfa& dfa, const TerminalGroups& snapshot, const TiPartition& classes) {
  dfa.ensure_support_quotient();
  QUENLOR_INVARIANT(dfa.support_quotient() != nullptr, "support quotient initialized for cone diagnostics");
  const SupportQuotient& quotient = *dfa.support_quotient();
  const std::size_t universe = dfa.terminal_states_first().size();
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> key_of(universe, kNone);
  for (const auto& [key, members] : classes) {
    for (std::uint32_t m : members) {
      if (m < universe) key_of[m] = key;
    }
  }
  std::uint64_t predicted_groups = 0, predicted_members = 0, certified_groups = 0, certified_members = 0;
  std::uint64_t impure = 0, exact = 0;
  for (const std::vector<std::uint32_t>& group : snapshot) {
    const std::vector<std::uint8_t> flags = dfa.group_flags(group);
    const std::optional<std::vector<GenericOutputPairStats>> stats = group_output_stats(dfa, flags, group.size());
    std::map<std::vector<std::uint64_t>, std::vector<std::uint32_t>> buckets;
    for (std::uint32_t t : group) {
      const TerminalCone cone = dfa.support_quotient_terminal_cone(quotient, t);
      buckets[dfa.support_terminal_cone_generic_form(quotient, cone, t, flags, stats ? &*stats : nullptr).form]
          .push_back(t);
    }
    for (const auto& [form, bucket] : buckets) {
      if (bucket.size() < 2) continue;
      ++predicted_groups;
      predicted_members += bucket.size();
      const std::uint32_t first = key_of[bucket.front()];
      if (std::any_of(bucket.begin(), bucket.end(), [&](std::uint32_t t) { return key_of[t] != first; })) {
        ++impure;
      } else if (const auto it = classes.find(first); it != classes.end() && it->second.size() == bucket.size()) {
        ++exact;
      }
      if (dfa.support_petal_batch_certificate(quotient, bucket)) {
        ++certified_groups;
        certified_members += bucket.size();
      }
    }
  }
  diag::line("[quenlor/dump][ti_generic_cone_groups] predicted_groups=%llu predicted_members=%llu "
             "certified_groups=%llu certified_members=%llu impure_groups=%llu exact_final_groups=%llu",
             static_cast<unsigned long long>(predicted_groups), static_cast<unsigned long long>(predicted_members),
             static_cast<unsigned long long>(certified_groups), static_cast<unsigned long long>(certified_members),
             static_cast<unsigned long long>(impure), static_cast<unsigned long long>(exact));
  for (const auto& [key, members] : classes) {
    if (members.size() < 2) continue;
    const std::vector<std::uint32_t> list(members.begin(), members.end());
    std::vector<TerminalCone> cones;
    std::vector<std::uint64_t> sizes;
    for (std::uint32_t m : list) {
      cones.push_back(dfa.support_quotient_terminal_cone(quotient, m));
      sizes.push_back(cones.back().size());
    }
    std::sort(sizes.begin(), sizes.end());
    TerminalCone common = cones.front();
    for (std::size_t k = 1; k < cones.size(); ++k) {
      TerminalCone meet;
      std::set_intersection(common.begin(), common.end(), cones[k].begin(), cones[k].end(), std::back_inserter(meet));
      common = std::move(meet);
    }
    // Members whose petals share a class, joined by union-find.
    std::vector<std::size_t> parent(list.size());
    for (std::size_t k = 0; k < parent.size(); ++k) parent[k] = k;
    auto find = [&](std::size_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    std::map<std::uint64_t, std::size_t> first_owner;
    for (std::size_t k = 0; k < list.size(); ++k) {
      for (std::uint64_t c : cones[k]) {
        if (std::binary_search(common.begin(), common.end(), c)) continue;
        const auto [it, fresh] = first_owner.try_emplace(c, k);
        if (!fresh) parent[find(k)] = find(it->second);
      }
    }
    std::map<std::size_t, std::uint64_t> component_sizes;
    for (std::size_t k = 0; k < list.size(); ++k) ++component_sizes[find(k)];
    std::vector<std::uint64_t> components;
    for (const auto& [root, size] : component_sizes) components.push_back(size);
    std::sort(components.rbegin(), components.rend());
    const bool certified = dfa.support_petal_batch_certificate_with_cones(quotient, list, cones).has_value();
    diag::line("[quenlor/dump][ti_cones] representative=%u members=%zu cone_min=%llu cone_median=%llu "
               "cone_max=%llu common=%zu petal_overlap_components=%s batch_certified=%s",
               key, list.size(), static_cast<unsigned long long>(sizes.front()),
               static_cast<unsigned long long>(sizes[sizes.size() / 2]),
               static_cast<unsigned long long>(sizes.back()), common.size(), list_text(components).c_str(),
               certified ? "true" : "false");
  }
}

// Whether the remaining work may use the support quotient at all.
bool support_quotient_gate_passes(const RestrictedTopology& topology, const InterchangeSettings& settings) {
  if (const std::optional<bool> forced = settings.support_quotient_fallback) return *forced;
  return settings.support_quotient_max_states >= static_cast<std::uint64_t>(topology.dead_state) + 1 &&
         settings.support_quotient_max_edges >= topology.transitions.size();
}

std::string histogram_text(const std::map<std::uint64_t, std::uint64_t>& histogram) {
  std::string out = "{";
  for (const auto& [size, count] : histogram) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(size) + ": " + std::to_string(count);
  }
  return out + "}";
}

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace discovery_round_detail
namespace drd = discovery_round_detail;

TiPartition fold_one_round_partition(const TiPartition& current, const TiPartition& round) {
  TiPartition out;
  for (const auto& [key, absorbed] : round) {
    std::set<std::uint32_t> members;
    for (std::uint32_t r : absorbed) {
      const auto it = current.find(r);
      QUENLOR_INVARIANT(it != current.end(), "TI round must refer only to visible representatives");
      members.insert(it->second.begin(), it->second.end());
    }
    QUENLOR_INVARIANT(members.contains(key), "assertion failed: members.contains(&new_representative)");
    out[key] = std::move(members);
  }
  return out;
}

TerminalGroups rooted_candidate_groups_from_signatures(std::span<const std::uint32_t> candidates,
                                                       const std::vector<RootOutputSignature>& signatures) {
  struct BySignature {
    bool operator()(const RootOutputSignature* a, const RootOutputSignature* b) const { return *a < *b; }
  };
  std::map<const RootOutputSignature*, std::vector<std::uint32_t>, BySignature> buckets;
  for (std::uint32_t c : candidates) {
    QUENLOR_INVARIANT(c < signatures.size(), "TI candidate terminal must have a root signature");
    buckets[&signatures[c]].push_back(c);
  }
  TerminalGroups out;
  for (auto& [signature, members] : buckets) out.push_back(std::move(members));
  return out;
}

std::vector<std::uint8_t> active_terminals_for_partition(const TiPartition& partition, std::uint32_t n) {
  std::vector<std::uint8_t> out(n, 0);
  for (const auto& [key, members] : partition) {
    QUENLOR_INVARIANT(key < n, "TI class key " + std::to_string(key) + " out of range for " + std::to_string(n) +
                                   " terminals");
    out[key] = 1;
  }
  return out;
}

std::vector<std::uint8_t> visible_output_raw_labels(const TiPartition& partition,
                                                    const std::vector<std::uint8_t>& active) {
  std::vector<std::uint8_t> out = active;
  for (const auto& [key, members] : partition) {
    for (std::uint32_t m : members) {
      QUENLOR_INVARIANT(m < out.size(), "TI class member " + std::to_string(m) + " out of range for " +
                                            std::to_string(out.size()) + " terminals");
      if (m != key) out[m] = 0;
    }
  }
  return out;
}

std::vector<std::uint32_t> candidate_terminals(const std::vector<std::uint8_t>& active,
                                               std::optional<std::uint32_t> excluded) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = 0; t < active.size(); ++t) {
    if (active[t] && t != excluded) out.push_back(t);
  }
  return out;
}

void validate_round_partition(const TiPartition& classes, const std::vector<std::uint8_t>& active) {
  std::vector<std::uint8_t> covered(active.size(), 0);
  std::vector<std::uint8_t> expected(active.size(), 0);
  for (std::size_t t = 0; t < active.size(); ++t) expected[t] = active[t] ? 1 : 0;
  for (const auto& [key, members] : classes) {
    QUENLOR_INVARIANT(members.contains(key), "TI partition class must contain its key");
    for (std::uint32_t m : members) {
      QUENLOR_INVARIANT(m < active.size() && active[m], "TI partition contains an inactive terminal");
      QUENLOR_INVARIANT(!covered[m], "TI partition contains a terminal in multiple classes");
      covered[m] = 1;
    }
  }
  QUENLOR_INVARIANT(covered == expected, "TI partition must cover exactly active terminals");
}

namespace {

// The candidates grouped by root signature, within each permitted group
// when groups are given.
TerminalGroups root_signature_groups(const std::vector<std::uint32_t>& candidates, TiDiscoveryContext& context,
                                     const std::optional<TerminalGroups>& permitted) {
  if (!permitted) return rooted_candidate_groups_from_signatures(candidates, context.root_signatures());
  TerminalGroups groups;
  for (const std::vector<std::uint32_t>& allowed : *permitted) {
    std::vector<std::uint32_t> restricted;
    for (std::uint32_t t : allowed) {
      if (std::binary_search(candidates.begin(), candidates.end(), t)) restricted.push_back(t);
    }
    TerminalGroups part = rooted_candidate_groups_from_signatures(restricted, context.root_signatures());
    groups.insert(groups.end(), part.begin(), part.end());
  }
  return groups;
}

// Certifies the candidate groups pairwise on a read-only record, with the
// context's verdicts and closed pairs, and keeps what the round learned.
void certify_groups(InterchangeabilityDfa& dfa, drd::Round& round, TiDiscoveryContext& context,
                    const TerminalGroups& groups) {
  // Prepare the record for read-only certification.
  dfa.ensure_canonical_identity_round(1);
  dfa.ensure_first_round_class_sizes();
  dfa.ensure_support_quotient();
  dfa.canonical_identity_map();
  dfa.prebuild_certification_state();
  for (const std::vector<std::uint32_t>& g : groups) {
    for (std::uint32_t t : dfa.terminals_missing_quotient_output_support(g)) {
      dfa.ensure_terminal_quotient_output_support(t);
    }
  }
  round.verdicts = *context.first_round_verdicts.read();
  round.checked = *context.closed_pairs.read();
  round.pairwise(groups);
  {
    auto verdicts = context.first_round_verdicts.write();
    for (const auto& [key, verdict] : round.new_verdicts) (*verdicts)[key] = verdict;
  }
  auto checked = context.closed_pairs.write();
  checked->insert(round.new_checked.begin(), round.new_checked.end());
}

// The round's closing profile line: its certificate counters and times.
void print_certificate_line(const TiRoundCounters& counters, const InterchangeabilityDfaProfile& p, double total_ms) {
  diag::line("[quenlor/profile][terminal_interchangeability] output_pair_rejections=%llu "
             "output_pair_cached_closed=%llu output_invariant_checks=%llu first_round_rejections=%llu "
             "support_transposition_checks=%llu petal_batch_groups=%llu petal_batch_members=%llu "
             "petal_batch_grouping_ms=%.3f petal_batch_certificate_ms=%.3f petal_batch_map_ms=%.3f "
             "support_transposition_certified=%llu "
             "support_transposition_no_template=%llu support_transposition_root_rejected=%llu "
             "support_transposition_incoming_rejected=%llu support_transposition_signature_rejected=%llu "
             "direct_exact_checks=%llu exact_fallback_skips=%llu support_quotient_skipped_candidates=%llu "
             "output_pair_filter_ms=%.3f frozen_output_ms=%.3f first_round_ms=%.3f support_transposition_ms=%.3f "
             "support_setup_ms=%.3f support_quotient_build_ms=%.3f support_template_ms=%.3f support_cone_ms=%.3f "
             "support_verify_ms=%.3f exact_map_ms=%.3f accepted_map_storage_ms=%.3f "
             "accepted_representative_members=%llu total_ms=%.3f",
             static_cast<unsigned long long>(counters.output_pair_rejections),
             static_cast<unsigned long long>(counters.output_pair_cached_closed),
             static_cast<unsigned long long>(counters.output_invariant_checks),
             static_cast<unsigned long long>(counters.first_round_rejections),
             static_cast<unsigned long long>(counters.support_transposition_checks),
             static_cast<unsigned long long>(counters.raw_small_batch_groups + counters.petal_batch_groups),
             static_cast<unsigned long long>(counters.raw_small_batch_members + counters.petal_batch_members),
             drd::ms(counters.raw_small_batch_ns + counters.petal_batch_grouping_ns),
             drd::ms(counters.petal_batch_certificate_ns), drd::ms(counters.petal_batch_map_ns),
             static_cast<unsigned long long>(p.support_transposition_certified),
             static_cast<unsigned long long>(p.support_transposition_no_template),
             static_cast<unsigned long long>(p.support_transposition_root_rejected),
             static_cast<unsigned long long>(p.support_transposition_incoming_rejected),
             static_cast<unsigned long long>(p.support_transposition_signature_rejected),
             static_cast<unsigned long long>(counters.direct_exact_checks),
             static_cast<unsigned long long>(counters.exact_fallback_skips),
             static_cast<unsigned long long>(counters.support_quotient_skipped_candidates),
             drd::ms(counters.output_pair_filter_ns), drd::ms(counters.frozen_output_ns),
             drd::ms(counters.first_round_ns), drd::ms(counters.support_transposition_ns),
             drd::ms(p.support_setup_ns), drd::ms(p.support_quotient_build_ns), drd::ms(p.support_template_ns),
             drd::ms(p.support_cone_ns), drd::ms(p.support_verify_ns), drd::ms(counters.exact_map_ns),
             drd::ms(counters.accepted_map_storage_ns),
             static_cast<unsigned long long>(counters.accepted_representative_members), total_ms);
}

}  // namespace

TiRoundTransportWitnesses discover_one_round_with_transport_witnesses_in_context_permitted(
    const std::vector<std::uint8_t>& active, TiDiscoveryContext& context, std::optional<std::uint32_t> excluded,
    const std::optional<TerminalGroups>& permitted, TiRoundCounters* counters_out,
    std::optional<tbb::task_arena*> pool) {
  TiRoundCounters local;
  TiRoundCounters& counters = counters_out != nullptr ? *counters_out : local;
  counters = TiRoundCounters{};
  auto singleton = [&] {
    context.refresh_output_projection_seed_if_present(active);
    return TiRoundTransportWitnesses::singleton(active);
  };
  const std::vector<std::uint32_t> candidates = candidate_terminals(active, excluded);
  if (candidates.size() < 2) return singleton();

  {
    const auto previous = context.round_mask.write();
    bool keep = previous->has_value() && (*previous)->size() == active.size();
    for (std::size_t t = 0; keep && t < active.size(); ++t) keep = !active[t] || (**previous)[t];
    if (!keep) context.closed_pairs.write()->clear();
    *previous = active;
  }
  const bool timing = context.settings().profile_l2p_timing;
  const auto round_started = drd::Clock::now();

  // Root signatures.
  TerminalGroups groups = root_signature_groups(candidates, context, permitted);
  for (const std::vector<std::uint32_t>& g : groups) counters.root_candidate_pairs += drd::pair_count(g.size());
  if (counters.root_candidate_pairs == 0) return singleton();

  const auto structural_started = drd::Clock::now();
  {
    TerminalGroups sized;
    drd::append_groups_of_two_or_more(sized, std::move(groups));
    groups = std::move(sized);
  }
  counters.structural_candidate_groups = groups.size();
  for (const std::vector<std::uint32_t>& g : groups) counters.structural_candidate_pairs += drd::pair_count(g.size());
  const std::uint64_t structural_ns = ns_since(structural_started);
  if (counters.structural_candidate_pairs == 0) return singleton();

  const auto dfa_started = drd::Clock::now();
  InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(active, context);
  counters.built_dfa = true;
  const std::uint64_t dfa_ns = ns_since(dfa_started);

  const auto shape_started = drd::Clock::now();
  const auto& shapes = dfa.terminal_output_counts();
  groups = drd::split_groups<std::array<std::uint32_t, 3>>(groups, [&](std::uint32_t t) {
    QUENLOR_INVARIANT(t < shapes.size(), "TI candidate terminal must have an observed-output support shape");
    return shapes[t];
  });
  counters.observed_output_candidate_groups = groups.size();
  const std::uint64_t shape_ns = ns_since(shape_started);

  const auto hypergraph_started = drd::Clock::now();
  if (!groups.empty()) {
    std::vector<std::uint32_t> colour(active.size());
    counters.output_hypergraph_rounds = drd::refine_hypergraph_colours(dfa, groups, colour);
    groups = drd::split_groups<std::uint32_t>(groups, [&](std::uint32_t t) { return colour[t]; });
  }
  for (const std::vector<std::uint32_t>& g : groups) {
    counters.exact_candidate_pairs += drd::pair_count(g.size());
    ++counters.group_size_histogram[g.size()];
  }
  const std::uint64_t hypergraph_ns = ns_since(hypergraph_started);
  const RestrictedTopology& topology = *dfa.topology();
  if (timing) {
    diag::line("[quenlor/profile][terminal_interchangeability] active=%zu raw_states=%llu discovery_states=%u "
               "selected_bytes=%zu sparse_edges=%zu max_outdegree=%u root_observed_states=%llu "
               "root_candidate_pairs=%llu structural_colors=0 structural_candidate_groups=%llu "
               "structural_candidate_pairs=%llu observed_output_candidate_groups=%llu output_hypergraph_rounds=%llu "
               "exact_candidate_pairs=%llu group_size_histogram=%s topology_ms=0.000 candidate_filter_total_ms=%.3f "
               "structural_filter_ms=%.3f dfa_setup_ms=%.3f output_shape_filter_ms=%.3f "
               "output_hypergraph_filter_ms=%.3f",
               candidates.size(), static_cast<unsigned long long>(topology.raw_state_count), topology.dead_state,
               topology.bytes.size(), topology.transitions.size(), topology.max_out_degree,
               static_cast<unsigned long long>(context.root_observed_states()),
               static_cast<unsigned long long>(counters.root_candidate_pairs),
               static_cast<unsigned long long>(counters.structural_candidate_groups),
               static_cast<unsigned long long>(counters.structural_candidate_pairs),
               static_cast<unsigned long long>(counters.observed_output_candidate_groups),
               static_cast<unsigned long long>(counters.output_hypergraph_rounds),
               static_cast<unsigned long long>(counters.exact_candidate_pairs),
               drd::histogram_text(counters.group_size_histogram).c_str(), ms_since(structural_started),
               drd::ms(structural_ns), drd::ms(dfa_ns), drd::ms(shape_ns), drd::ms(hypergraph_ns));
  }
  if (counters.exact_candidate_pairs == 0) return singleton();

  TiRoundTransportWitnesses result;
  result.active_before_round = active;
  result.round_partition = singleton_partition(active);

  const InterchangeSettings& settings = context.settings();
  const bool dumping = settings.dump_cone_components;
  const TerminalGroups snapshot = dumping ? groups : TerminalGroups{};
  if (dumping) drd::dump_candidate_batches(dfa, snapshot);

  drd::Round round{dfa, result.round_partition, result.transports, counters, {}, {}, {}, {}};
  round.pool = pool ? *pool : ti_certification_pool();
  round.timing = timing;
  const bool petal = settings.petal_batch;
  if (petal && !settings.disable_raw_small_batch) groups = round.raw_small_cone_batch(groups);

  if (!drd::support_quotient_gate_passes(topology, settings)) {
    for (const std::vector<std::uint32_t>& g : groups) counters.support_quotient_skipped_candidates += g.size();
    groups.clear();
  }
  if (petal && !groups.empty()) {
    groups = round.generic_cone_petal_batch(round.direct_petal_batch(std::move(groups)));
  }

  if (!groups.empty()) certify_groups(dfa, round, context, groups);

  if (dumping) drd::dump_cone_groups(dfa, snapshot, result.round_partition);
  if (timing) print_certificate_line(counters, dfa.profile(), ms_since(round_started));

  validate_round_partition(result.round_partition, active);
  if (dfa.support_quotient() != nullptr) {
    *context.support_seed.write() =
        SupportSeed{std::make_shared<const std::vector<std::uint8_t>>(active), dfa.support_quotient()};
  }
  *context.output_projection_seed.write() = OutputProjectionSeed{
      std::make_shared<const std::vector<std::uint8_t>>(active), dfa.shared_outputs(), dfa.output_of_state()};
  return result;
}

bool TiDiscovery::merged() const {
  return std::any_of(partition.begin(), partition.end(), [](const auto& entry) { return entry.second.size() > 1; });
}

TiDiscovery discover_terminal_interchangeability(TiDiscoveryContext& context, const std::vector<std::uint8_t>& active,
                                                 std::optional<std::uint32_t> excluded,
                                                 std::optional<tbb::task_arena*> pool) {
  TiDiscovery out;
  out.partition = singleton_partition(active);
  std::vector<std::uint8_t> mask = active;
  // Every round that changes the mask removes a terminal, so at most
  // |active| rounds run.
  while (true) {
    TiRoundTransportWitnesses round =
        discover_one_round_with_transport_witnesses_in_context_permitted(mask, context, excluded, std::nullopt,
                                                                         nullptr, pool);
    std::vector<std::uint8_t> next =
        active_terminals_for_partition(round.round_partition, static_cast<std::uint32_t>(mask.size()));
    out.partition = fold_one_round_partition(out.partition, round.round_partition);
    out.rounds.push_back(std::move(round));
    if (next == mask) break;
    mask = std::move(next);
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
