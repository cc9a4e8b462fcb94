// The post-DWA weight lifter. Deviations are kept sparse (only where a mode
// leaves the source class) and every lift is memoised by weight identity, so
// the many edges sharing one interned weight are lifted once per mode or
// group; a group lift rewrites only the coordinate runs whose union differs
// from the base lift.
#include "quenlor/terminal_dwa/terminal_interchange/weight_lifter.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <variant>
#include <string>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/weight/token_union.h"

namespace quenlor::terminal_dwa::terminal_interchange {

using weight::SharedTokenSet;
using weight::Weight;

PostDwaWeightLifter::PostDwaWeightLifter(std::vector<std::uint32_t> ordinary_class,
                                         std::vector<std::uint32_t> coordinate_representatives,
                                         const std::vector<TerminalNwaTransportMode>& modes,
                                         std::vector<std::size_t> active)
    : ordinary_class_(std::move(ordinary_class)), representatives_(std::move(coordinate_representatives)) {
  const bool timing = profile_l2p_timing();
  const auto C = static_cast<std::uint32_t>(representatives_.size());
  source_class_.resize(C);
  for (std::uint32_t c = 0; c < C; ++c) {
    source_class_[c] = class_of(representatives_[c]);
    if (c > 0 && source_class_[c] != kNone && source_class_[c - 1] != kNone) {
      QUENLOR_INVARIANT(source_class_[c - 1] <= source_class_[c],
                        "transport coordinates must be ordered by ordinary class");
    }
  }
  for (std::uint32_t c = 0; c < C;) {
    std::uint32_t last = c;
    while (last + 1 < C && source_class_[last + 1] == source_class_[c]) ++last;
    if (source_class_[c] != kNone) runs_.push_back(weight::CoordinateRun{c, last, source_class_[c]});
    c = last + 1;
  }
  if (timing) diag::line("ti_post_dwa_lifter_setup final_sources=%u coordinate_runs=%zu", C, runs_.size());
  deviations_.resize(modes.size());
  std::vector<std::uint8_t> done(modes.size(), 0);
  project_deviations(modes, active, done);
  std::uint64_t total = 0, largest = 0, nonempty = 0;
  for (const std::size_t m : active) {
    QUENLOR_INVARIANT(m < modes.size(), "TI lifter mode " + std::to_string(m) + " out of range");
    if (m == 0) continue;
    auto& list = deviations_[m];
    if (done[m]) {
      total += list.size();
      largest = std::max<std::uint64_t>(largest, list.size());
      nonempty += !list.empty();
      continue;
    }
    for (std::uint32_t c = 0; c < C; ++c) {
      const std::uint32_t k = class_of(modes[m].map->scanner_state(representatives_[c]));
      if (k != source_class_[c]) list.emplace_back(c, k);
    }
    total += list.size();
    largest = std::max<std::uint64_t>(largest, list.size());
    nonempty += !list.empty();
  }
  if (timing) {
    diag::line("[quenlor/profile][ti_post_dwa_lifter] final_tsids=%u coordinate_runs=%zu active_modes=%zu "
               "nonempty_modes=%llu total_deviations=%llu max_deviations=%llu",
               C, runs_.size(), active.size(), static_cast<unsigned long long>(nonempty),
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(largest));
  }
}

void PostDwaWeightLifter::project_deviations(const std::vector<TerminalNwaTransportMode>& modes,
                                             const std::vector<std::size_t>& active, std::vector<std::uint8_t>& done) {
  using Projection = TransportScannerStateMap::Projection;
  // Modes of one projection (shared entry and exit arrays) differ only in
  // their overrides, so only the coordinates of overridden entry classes
  // can deviate.
  std::map<std::pair<const void*, const void*>, std::vector<std::size_t>> by_arrays;
  for (const std::size_t m : active) {
    if (m == 0 || m >= modes.size() || modes[m].map == nullptr) continue;
    if (const auto* p = std::get_if<Projection>(&modes[m].map->shape())) {
      if (p->entry != nullptr && p->exit != nullptr) by_arrays[{p->entry.get(), p->exit.get()}].push_back(m);
    }
  }
  const auto C = static_cast<std::uint32_t>(representatives_.size());
  for (const auto& [arrays, group] : by_arrays) {
    const auto& first = std::get<Projection>(modes[group.front()].map->shape());
    const std::vector<std::uint32_t>& entry = *first.entry;
    const std::vector<std::uint32_t>& exit = *first.exit;
    // The fast path holds when the projection without overrides keeps every
    // coordinate in its source class.
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> bucket;
    bool holds = true;
    for (std::uint32_t c = 0; holds && c < C; ++c) {
      const std::uint32_t r = representatives_[c];
      if (r >= entry.size() || entry[r] >= exit.size()) {
        holds = false;
        break;
      }
      holds = class_of(exit[entry[r]]) == source_class_[c];
      bucket[entry[r]].emplace_back(c, source_class_[c]);
    }
    if (!holds) continue;
    for (const std::size_t m : group) {
      const auto& p = std::get<Projection>(modes[m].map->shape());
      auto& list = deviations_[m];
      if (p.overrides != nullptr) {
        for (const auto& [from, to] : *p.overrides) {
          const auto it = bucket.find(from);
          if (it == bucket.end()) continue;
          const std::uint32_t k = to < exit.size() ? class_of(exit[to]) : kNone;
          for (const auto& [c, cls] : it->second) {
            if (k != cls) list.emplace_back(c, k);
          }
        }
      }
      std::sort(list.begin(), list.end());
      done[m] = 1;
    }
  }
}

std::uint32_t PostDwaWeightLifter::class_of(std::uint32_t raw) const {
  return raw < ordinary_class_.size() ? ordinary_class_[raw] : kNone;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>>& PostDwaWeightLifter::deviations(std::size_t mode) const {
  QUENLOR_INVARIANT(mode < deviations_.size(), "TI lifter mode " + std::to_string(mode) + " out of range");
  return deviations_[mode];
}

Weight PostDwaWeightLifter::base_lift(const Weight& w) {
  if (w.is_empty() || w.is_full()) return w;
  const auto it = base_memo_.find(w.ptr_key());
  if (it != base_memo_.end()) return it->second.value;
  Weight lifted = w.lift_sorted_coordinate_runs(runs_);
  base_memo_.emplace(w.ptr_key(), Memoised{w, Weight::empty(), lifted});
  return lifted;
}

Weight PostDwaWeightLifter::lift_for_mode(const Weight& w, std::size_t mode) {
  if (w.is_empty()) return w;
  if (mode == 0 || w.is_full()) return base_lift(w);
  const auto& list = deviations(mode);
  const auto key = std::make_pair(w.ptr_key(), mode);
  const auto it = mode_memo_.find(key);
  if (it != mode_memo_.end()) return it->second.value;
  const Weight base = base_lift(w);
  Weight lifted = base;
  if (!list.empty()) {
    std::vector<weight::TsidPointOverride> overrides;
    overrides.reserve(list.size());
    const SharedTokenSet nothing = Weight::empty().shared_tokens_for_tsid(0);
    for (const auto& [c, k] : list) overrides.emplace_back(c, k == kNone ? nothing : w.shared_tokens_for_tsid(k));
    lifted = base.with_sparse_tsid_overrides(overrides);
  }
  mode_memo_.emplace(key, Memoised{w, Weight::empty(), lifted});
  return lifted;
}

void PostDwaWeightLifter::prepare_group_coordinate_plan(const std::vector<std::size_t>& group) {
  if (group.size() < 2 || plans_.contains(group)) return;
  std::map<std::uint32_t, std::vector<std::uint32_t>> alternates;  // coordinate -> classes
  for (const std::size_t m : group) {
    for (const auto& [c, k] : deviations(m)) alternates[c].push_back(k);
  }
  Plan plan;
  std::map<std::pair<std::uint32_t, std::vector<std::uint32_t>>, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> coordinates;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> keys;
  for (auto& [c, classes] : alternates) {
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    auto key = std::make_pair(source_class_[c], classes);
    const auto [it, inserted] = ids.try_emplace(key, static_cast<std::uint32_t>(keys.size()));
    if (inserted) {
      keys.push_back(std::move(key));
      coordinates.emplace_back();
    }
    coordinates[it->second].push_back(c);
  }
  for (const auto& [base, classes] : keys) {
    plan.classes.push_back(base);
    plan.classes.insert(plan.classes.end(), classes.begin(), classes.end());
  }
  std::sort(plan.classes.begin(), plan.classes.end());
  plan.classes.erase(std::unique(plan.classes.begin(), plan.classes.end()), plan.classes.end());
  const auto position = [&](std::uint32_t cls, const char* message) {
    const auto it = std::lower_bound(plan.classes.begin(), plan.classes.end(), cls);
    QUENLOR_INVARIANT(it != plan.classes.end() && *it == cls, message);
    return static_cast<std::uint32_t>(it - plan.classes.begin());
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Signature signature;
    signature.base = position(keys[i].first, "group-plan base coordinate must be retained");
    for (const std::uint32_t k : keys[i].second) {
      signature.alternates.push_back(position(k, "group-plan alternate coordinate must be retained"));
    }
    for (const std::uint32_t c : coordinates[i]) {
      if (!signature.runs.empty() && signature.runs.back().second + 1 == c) {
        signature.runs.back().second = c;
      } else {
        signature.runs.emplace_back(c, c);
      }
    }
    plan.signatures.push_back(std::move(signature));
  }
  plans_.emplace(group, std::move(plan));
}

Weight PostDwaWeightLifter::lift_over_disjoint_group(const Weight& w, std::uint64_t mode_set_id,
                                                     const std::vector<std::size_t>& group, const Weight& mask) {
  if (w.is_empty() || w.is_full()) return w.intersection(mask);
  if (group.size() == 1) return lift_for_mode(w, group.front()).intersection(mask);
  const auto key = std::make_tuple(w.ptr_key(), mode_set_id, mask.ptr_key());
  const auto hit = group_memo_.find(key);
  if (hit != group_memo_.end()) return hit->second.value;
  const bool timing = profile_l2p_timing();
  auto clock = std::chrono::steady_clock::now();
  const auto lap = [&](double& into) {
    if (!timing) return;
    into += ms_since(clock);
    clock = std::chrono::steady_clock::now();
  };
  const Weight base = base_lift(w);
  lap(group_base_ms_);
  prepare_group_coordinate_plan(group);
  const auto found = plans_.find(group);
  QUENLOR_INVARIANT(found != plans_.end(), "prepared group coordinate plan must be retained");
  const Plan& plan = found->second;
  lap(group_plan_ms_);
  const std::vector<SharedTokenSet> sets = w.shared_tokens_for_sorted_tsids(plan.classes);
  std::map<std::vector<std::uintptr_t>, SharedTokenSet> unions;
  std::vector<weight::TsidRangeOverride> overrides;
  for (const Signature& signature : plan.signatures) {
    std::vector<const SharedTokenSet*> parts;
    const auto take = [&](std::uint32_t p) {
      QUENLOR_INVARIANT(p < sets.size(), "group-plan class position out of range");
      if (sets[p] != nullptr && !sets[p]->empty()) parts.push_back(&sets[p]);
    };
    take(signature.base);
    for (const std::uint32_t p : signature.alternates) take(p);
    std::vector<std::uintptr_t> ids;
    for (const SharedTokenSet* part : parts) ids.push_back(reinterpret_cast<std::uintptr_t>(part->get()));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto [it, inserted] = unions.try_emplace(ids);
    if (inserted) {
      SharedTokenSet acc;
      for (const SharedTokenSet* part : parts) acc = acc == nullptr ? *part : weight::shared_token_union(acc, *part);
      it->second = acc;
    }
    const SharedTokenSet& at_base = sets[signature.base];
    const SharedTokenSet& merged = it->second;
    const bool base_empty = at_base == nullptr || at_base->empty();
    if (merged == nullptr ? base_empty : (!base_empty && weight::same_shared_token_set(merged, at_base))) continue;
    for (const auto& [first, last] : signature.runs) overrides.push_back(weight::TsidRangeOverride{first, last, merged});
  }
  std::sort(overrides.begin(), overrides.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  lap(group_signature_ms_);
  Weight lifted;
  if (overrides.empty()) {
    lifted = base.intersection(mask);
  } else if (base.is_empty()) {
    // The override pass keeps an empty weight empty; the runs are the whole
    // result here.
    std::vector<weight::WeightRangeEntry> runs;
    for (const auto& o : overrides) runs.push_back(weight::WeightRangeEntry{o.set, o.start, o.end});
    lifted = Weight::from_tsid_runs_shared(runs).intersection(mask);
  } else {
    lifted = base.with_sparse_tsid_range_overrides_intersection(overrides, mask);
  }
  lap(group_apply_ms_);
  group_memo_.emplace(key, Memoised{w, mask, lifted});
  return lifted;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
