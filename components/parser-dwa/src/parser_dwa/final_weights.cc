// Final weights of support states by identity sharing: signatures group the
// records, groups share components; signatures, components and groups are
// computed in parallel above their thresholds. Pointer order only sorts
// what is united afterwards, so it never reaches a result.
#include "final_weights.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "absl/types/span.h"
#include "pool.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weight/scoped_cache.h"

namespace quenlor::parser_dwa::detail {

namespace {

using weight::ScopedWeightOpCache;
using weighted_automata::NWA;
using Signature = absl::InlinedVector<std::pair<std::uintptr_t, std::uintptr_t>, 4>;

constexpr std::size_t kParallelSignatureMinRecords = 4096;
constexpr std::size_t kParallelGroupsMin = 256;

// The group union always plain, or always direct; by size otherwise. Read
// once per call, not per group.
struct GroupUnion {
  explicit GroupUnion(const Settings& settings)
      : plain(settings.parser_final_direct_union_disabled),
        direct(!plain && settings.parser_final_direct_union_forced) {}
  bool plain;
  bool direct;

  Weight operator()(const std::vector<Weight>& parts) const {
    if (plain) return Weight::union_all(parts);
    if (direct) return Weight::union_all_direct(parts);
    return parts.size() < 5 ? Weight::union_all(parts) : Weight::union_all_direct(parts);
  }
};

// A component's key is F then its weights, by identity. Keys are looked up
// by span, so that only a new one is copied.
struct ComponentKeyHash {
  using is_transparent = void;
  std::size_t operator()(absl::Span<const std::uintptr_t> key) const {
    return absl::Hash<absl::Span<const std::uintptr_t>>{}(key);
  }
};
struct ComponentKeyEq {
  using is_transparent = void;
  bool operator()(absl::Span<const std::uintptr_t> a, absl::Span<const std::uintptr_t> b) const { return a == b; }
};

Signature signature_of(const NWA& nwa, const FinalRecord& record) {
  Signature signature;
  for (const auto& [s, w] : record.entries) {
    if (s >= nwa.states().size()) fail_internal_invariant("final record names an NWA state out of range");
    signature.emplace_back(nwa.states()[s].final_weight->ptr_key(), w.ptr_key());
  }
  std::sort(signature.begin(), signature.end());
  signature.erase(std::unique(signature.begin(), signature.end()), signature.end());
  return signature;
}

}  // namespace

void set_support_final_weights(const NWA& nwa, const std::vector<FinalRecord>& records, weighted_automata::DWA& dwa,
                               ParserDwaDeterminizeDetail* record, const Settings& settings) {
  if (records.empty()) return;
  struct Component {
    Weight final_weight;
    std::vector<Weight> weights;
  };
  const std::size_t threads = pool_threads();
  const bool timing = record != nullptr;
  ProfileClock::time_point t = ProfileClock::now();

  std::vector<Signature> signatures(records.size());
  for_ranges(records.size(),
                 record == nullptr && threads >= 2 && records.size() >= kParallelSignatureMinRecords &&
                     !settings.parser_final_parallel_signatures_disabled,
                 [&](std::size_t lo, std::size_t hi) {
                   for (std::size_t r = lo; r < hi; ++r) signatures[r] = signature_of(nwa, records[r]);
                 });

  // A group per distinct signature, made from the record met first.
  std::vector<std::uint32_t> record_group(records.size());
  std::vector<std::uint32_t> first_records;
  {
    absl::flat_hash_map<Signature, std::uint32_t> group_of;
    for (std::size_t r = 0; r < records.size(); ++r) {
      auto [it, fresh] =
          group_of.try_emplace(std::move(signatures[r]), static_cast<std::uint32_t>(first_records.size()));
      record_group[r] = it->second;
      if (fresh) first_records.push_back(static_cast<std::uint32_t>(r));
    }
  }
  // A group holds, per distinct F, the distinct weights met with it, both
  // ascending by identity. Each group is built on its own, so they may be
  // built on the pool.
  using Group = std::vector<std::pair<Weight, std::vector<Weight>>>;
  std::vector<Group> groups(first_records.size());
  for_ranges(groups.size(),
             record == nullptr && threads >= 2 && groups.size() >= kParallelGroupsMin,
             [&](std::size_t lo, std::size_t hi) {
               struct Met {
                 std::uintptr_t final_key, weight_key;
                 const Weight* final_weight;
                 const Weight* weight;
               };
               std::vector<Met> met;
               for (std::size_t g = lo; g < hi; ++g) {
                 met.clear();
                 for (const auto& [s, w] : records[first_records[g]].entries) {
                   const Weight& f = *nwa.states()[s].final_weight;
                   met.push_back({f.ptr_key(), w.ptr_key(), &f, &w});
                 }
                 std::sort(met.begin(), met.end(), [](const Met& a, const Met& b) {
                   return std::tie(a.final_key, a.weight_key) < std::tie(b.final_key, b.weight_key);
                 });
                 Group& group = groups[g];
                 for (std::size_t i = 0; i < met.size(); ++i) {
                   const bool same_final = i > 0 && met[i].final_key == met[i - 1].final_key;
                   if (same_final && met[i].weight_key == met[i - 1].weight_key) continue;
                   if (!same_final) group.emplace_back(*met[i].final_weight, std::vector<Weight>{});
                   group.back().second.push_back(*met[i].weight);
                 }
               }
             });
  if (record != nullptr) {
    std::uint64_t entries = 0, longest = 0;
    for (const FinalRecord& r : records) {
      entries += r.entries.size();
      longest = std::max<std::uint64_t>(longest, r.entries.size());
    }
    record->final_weight_states += records.size();
    record->final_weight_entries += entries;
    record->final_weight_entries_max = std::max(record->final_weight_entries_max, longest);
    record->final_weight_signature_distinct += groups.size();
    record->final_weight_signature_hit_potential += records.size() - groups.size();
    record->final_grouping_ms += ms_since(t);
  }

  // Components interned across groups.
  t = ProfileClock::now();
  std::vector<Component> components;
  std::vector<absl::InlinedVector<std::uint32_t, 8>> group_components(groups.size());
  absl::flat_hash_map<std::vector<std::uintptr_t>, std::uint32_t, ComponentKeyHash, ComponentKeyEq> component_of;
  std::uint64_t total_components = 0;
  std::vector<std::uintptr_t> key;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (auto& [f, ws] : groups[g]) {
      key.assign(1, f.ptr_key());
      for (const Weight& w : ws) key.push_back(w.ptr_key());
      auto it = component_of.find(absl::MakeConstSpan(key));
      if (it == component_of.end()) {
        it = component_of.emplace(key, static_cast<std::uint32_t>(components.size())).first;
        components.push_back({f, std::move(ws)});
      }
      group_components[g].push_back(it->second);
      ++total_components;
    }
  }
  groups.clear();
  const double intern_ms = ms_since(t);

  std::vector<std::optional<Weight>> component_weight(components.size());
  std::vector<double> union_ms(timing ? components.size() : 0), meet_ms(timing ? components.size() : 0);
  for_ranges(components.size(), threads >= 2 && components.size() >= settings.parser_final_parallel_min_components,
                 [&](std::size_t lo, std::size_t hi) {
                   ScopedWeightOpCache cache;
                   for (std::size_t i = lo; i < hi; ++i) {
                     ProfileClock::time_point u = ProfileClock::now();
                     const Weight all = cache.union_all(components[i].weights);
                     if (timing) union_ms[i] = ms_since(u), u = ProfileClock::now();
                     const Weight x = cache.intersection(all, components[i].final_weight);
                     if (timing) meet_ms[i] = ms_since(u);
                     if (!x.is_empty()) component_weight[i] = x;
                   }
                 });
  if (record != nullptr) {
    for (double ms : union_ms) record->final_path_union_ms += ms;
    for (double ms : meet_ms) record->final_intersection_ms += ms;
  }

  t = ProfileClock::now();
  std::vector<std::optional<Weight>> group_weight(group_components.size());
  const GroupUnion unite_group(settings);
  for_ranges(group_components.size(),
                 threads >= 2 && group_components.size() >= settings.parser_final_parallel_min_signatures(threads),
                 [&](std::size_t lo, std::size_t hi) {
                   for (std::size_t g = lo; g < hi; ++g) {
                     std::vector<Weight> parts;
                     for (std::uint32_t c : group_components[g]) {
                       if (component_weight[c]) parts.push_back(*component_weight[c]);
                     }
                     const Weight u = unite_group(parts);
                     if (!u.is_empty()) group_weight[g] = u;
                   }
                 });
  if (settings.interned_final_groups_validated) {
    for (std::size_t g = 0; g < group_components.size(); ++g) {
      Weight direct = Weight::empty();
      for (std::uint32_t c : group_components[g]) {
        direct = direct.union_with(components[c].final_weight.intersection(Weight::union_all(components[c].weights)));
      }
      const std::optional<Weight> expected = direct.is_empty() ? std::nullopt : std::optional<Weight>(direct);
      if (expected != group_weight[g]) {
        fail_internal_invariant("interned parser final-weight components changed the weighted language");
      }
    }
  }
  if (record != nullptr) record->final_output_union_ms += ms_since(t);
  if (settings.compile_profile_enabled) {
    std::fprintf(stderr,
                 "[quenlor/profile][parser_final_group_intern] signatures=%zu total_components=%llu "
                 "unique_components=%zu intern_ms=%.3f\n",
                 group_components.size(), static_cast<unsigned long long>(total_components), components.size(),
                 intern_ms);
  }
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (const auto& w = group_weight[record_group[r]]) dwa.set_final_weight(records[r].state, *w);
  }
}

}  // namespace quenlor::parser_dwa::detail
