// Representative DWA expansion. Member modes whose start edge lifts to
// something are grouped into direct suffix groups (entry weights pairwise
// disjoint, and in group 0 also disjoint from every representative start
// weight); each group gets one copy of the representative's states, filled
// where some entry of the group reaches. The new start state 0 carries the
// representatives' start edges into group 0's copy and every member's start
// edge into its group's copy; copy (g, q) is state 1 + g * n + q.
//
// A group lift is memoised per (weight, mode set). Per mode set a plan holds
// the union of the entry weights with the coordinates where a mode of the
// set leaves the source class taken out, and the list of those coordinates
// with the mode's entry tokens there and the class the mode reads: the lift
// is the base lift restricted to the former, plus the token sets read at
// the listed classes, each restricted to its entry tokens.
#include "quenlor/terminal_dwa/terminal_interchange/expansion.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/terminal_interchange/weight_lifter.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace {

using Clock = std::chrono::steady_clock;
using weight::SharedTokenSet;
using weight::Weight;
using weighted_automata::DWA;

bool has_tokens(const SharedTokenSet& set) { return set != nullptr && !set->empty(); }

// What a mode set reads, prepared once per set.
struct GroupPlan {
  Weight plain;  // entry pairs read through the source class
  struct Point {
    std::uint32_t coordinate;
    std::uint32_t class_id;  // PostDwaWeightLifter::kNone: reads nothing
    SharedTokenSet entry;    // the mode's entry tokens at the coordinate
  };
  std::vector<Point> points;  // by coordinate
};

class GroupLifts {
 public:
  GroupLifts(PostDwaWeightLifter& lifter, const std::vector<Weight>& masks) : lifter_(lifter), masks_(masks) {}

  std::uint64_t intern(const std::vector<std::size_t>& modes) {
    const auto [it, fresh] = ids_.try_emplace(modes, plans_.size());
    if (fresh) plans_.push_back(plan_for(modes));
    return it->second;
  }

  Weight lift(const Weight& w, std::uint64_t id) {
    if (w.is_empty()) return w;
    const auto key = std::make_pair(w.ptr_key(), id);
    if (const auto it = memo_.find(key); it != memo_.end()) return it->second.second;
    const GroupPlan& plan = plans_[id];
    Weight out = lifter_.base_lift(w).intersection(plan.plain);
    std::vector<std::pair<std::uint32_t, SharedTokenSet>> read;
    for (const GroupPlan::Point& point : plan.points) {
      if (point.class_id == PostDwaWeightLifter::kNone) continue;
      const SharedTokenSet seen = w.shared_tokens_for_tsid(point.class_id);
      if (!has_tokens(seen)) continue;
      SharedTokenSet kept = weight::shared_token_intersection(seen, point.entry);
      if (has_tokens(kept)) read.emplace_back(point.coordinate, std::move(kept));
    }
    if (!read.empty()) out = out.union_with(Weight::union_sorted_point_entries(read));
    memo_.emplace(key, std::make_pair(w, out));
    return out;
  }

  std::size_t size() const { return memo_.size(); }

 private:
  GroupPlan plan_for(const std::vector<std::size_t>& modes) {
    GroupPlan plan;
    std::vector<Weight> entries;
    for (const std::size_t k : modes) {
      entries.push_back(masks_[k]);
      if (k == 0) continue;
      for (const auto& [c, class_id] : lifter_.deviations(k)) {
        SharedTokenSet entry = masks_[k].shared_tokens_for_tsid(c);
        if (has_tokens(entry)) plan.points.push_back({c, class_id, std::move(entry)});
      }
    }
    // Entry weights of one group are disjoint, so no coordinate's tokens
    // are listed twice for one token.
    std::stable_sort(plan.points.begin(), plan.points.end(),
                     [](const GroupPlan::Point& a, const GroupPlan::Point& b) { return a.coordinate < b.coordinate; });
    std::vector<std::pair<std::uint32_t, SharedTokenSet>> moved;
    moved.reserve(plan.points.size());
    for (const GroupPlan::Point& point : plan.points) moved.emplace_back(point.coordinate, point.entry);
    const Weight all = Weight::union_all(entries);
    plan.plain = moved.empty() ? all : all.difference(Weight::union_sorted_point_entries(moved));
    return plan;
  }

  PostDwaWeightLifter& lifter_;
  const std::vector<Weight>& masks_;
  std::map<std::vector<std::size_t>, std::uint64_t> ids_;
  std::vector<GroupPlan> plans_;
  // Values hold their key weights, so identities stay unique.
  std::map<std::pair<std::uintptr_t, std::uint64_t>, std::pair<Weight, Weight>> memo_;
};

void add_unique(DWA& dwa, std::uint32_t source, std::int32_t label, std::uint32_t target, Weight weight,
                const char* message) {
  QUENLOR_INVARIANT(!dwa.states[source].transitions.view().contains(label), message);
  dwa.states[source].transitions.write().emplace(label, weighted_automata::DwaArc{target, std::move(weight)});
}

// A member mode whose start edge lifts to something: its target and lifted
// start weight.
struct ModeEntry {
  std::size_t mode;
  std::uint32_t target;
  Weight weight;
};

// One expansion: the working state of its steps and one short function per
// step, called in order by expand_representative_dwa_after_minimization.
struct Expansion {
  const DWA& rep;
  const artifact::ManyToOneIdMap& ordinary;
  const artifact::ManyToOneIdMap& coordinates;
  const std::vector<TerminalNwaTransportMode>& modes;
  const bool timing = profile_l2p_timing();
  const Clock::time_point started = Clock::now();
  std::uint32_t n = 0;
  std::uint32_t s0 = 0;
  // Representative -> (member, mode), over every member mode.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::size_t>>> members_of;
  const weighted_automata::DwaRowMap* start_row = nullptr;
  std::unique_ptr<PostDwaWeightLifter> lifter;
  double coordinate_setup_ms = 0, active_filter_ms = 0;
  std::vector<ModeEntry> entries;
  std::vector<std::size_t> kept{0};
  // Direct suffix groups and what enters each copy.
  Weight representatives_entry = Weight::empty();
  std::vector<std::vector<std::size_t>> groups{{0}};
  std::vector<std::optional<std::size_t>> group_of;
  std::uint64_t j = 0;
  double pre_reach_ms = 0, reach_ms = 0, entry_ms = 0;
  std::map<std::uint32_t, std::vector<std::uint32_t>> reach;
  std::vector<Weight> masks;
  std::optional<GroupLifts> lifts;
  std::vector<std::vector<std::optional<std::uint64_t>>> set_id;
  // The shared build.
  DWA out;
  std::uint64_t raw_label_inserts = 0, final_lift_calls = 0, transition_lift_calls = 0;
  double final_lift_ms = 0, transition_lift_ms = 0, raw_label_insert_ms = 0;

  Expansion(const DWA& r, const artifact::ManyToOneIdMap& o, const artifact::ManyToOneIdMap& c,
            const std::vector<TerminalNwaTransportMode>& m)
      : rep(r), ordinary(o), coordinates(c), modes(m) {}

  std::unique_ptr<PostDwaWeightLifter> make_lifter(std::vector<std::size_t> list) const {
    return std::make_unique<PostDwaWeightLifter>(ordinary.original_to_internal, coordinates.representative_original_ids,
                                                 modes, std::move(list));
  }
  const weighted_automata::DwaArc& start_edge(std::size_t k) const {
    const auto it = start_row->find(static_cast<std::int32_t>(modes[k].member->first));
    QUENLOR_INVARIANT(it != start_row->end(), "active TI member mode must have its representative start edge");
    return it->second;
  }
  std::uint32_t copy(std::uint64_t g, std::uint32_t q) const { return static_cast<std::uint32_t>(1 + g * n + q); }

  // The members by representative and the lifter over the modes whose
  // representative has a start edge.
  void set_up() {
    QUENLOR_INVARIANT(!modes.empty(), "post-DWA TI expansion needs the ordinary transport mode");
    QUENLOR_INVARIANT(!modes[0].member, "assertion failed: the first TI transport mode must be ordinary");
    n = static_cast<std::uint32_t>(rep.states.size());
    s0 = rep.start_state;
    QUENLOR_INVARIANT(s0 < n, "representative DWA start state must be one of its states");
    for (std::size_t k = 1; k < modes.size(); ++k) {
      QUENLOR_INVARIANT(modes[k].member.has_value(), "non-ordinary TI transport mode must reconstruct one member");
      members_of[modes[k].member->first].emplace_back(modes[k].member->second, k);
    }
    start_row = &rep.states[s0].transitions.view();
    std::vector<std::size_t> active{0};
    for (std::size_t k = 1; k < modes.size(); ++k) {
      if (start_row->contains(static_cast<std::int32_t>(modes[k].member->first))) active.push_back(k);
    }
    lifter = make_lifter(active);
    coordinate_setup_ms = ms_since(started);

    // Members whose start edge lifts to nothing get no start edge.
    const Clock::time_point filter_start = Clock::now();
    for (std::size_t i = 1; i < active.size(); ++i) {
      const weighted_automata::DwaArc& edge = start_edge(active[i]);
      Weight lifted = lifter->lift_for_mode(edge.weight, active[i]);
      if (lifted.is_empty()) continue;
      kept.push_back(active[i]);
      entries.push_back({active[i], edge.target, std::move(lifted)});
    }
    if (kept.size() != active.size()) lifter = make_lifter(kept);
    active_filter_ms = ms_since(filter_start);
  }

  // Direct suffix groups. False: the copies would pass `max_states`.
  bool direct_groups(std::uint64_t max_states) {
    const Clock::time_point grouping_start = Clock::now();
    std::vector<Weight> base_start;
    for (const auto& [label, arc] : *start_row) {
      Weight b = lifter->base_lift(arc.weight);
      if (!b.is_empty()) base_start.push_back(std::move(b));
    }
    representatives_entry = Weight::union_all(base_start);
    group_of.assign(modes.size(), std::nullopt);
    group_of[0] = 0;
    bool disjoint = true;
    Weight seen = Weight::empty();
    for (const ModeEntry& e : entries) {
      if (e.weight.is_full() || !seen.is_disjoint(e.weight)) {
        disjoint = false;
        break;
      }
      seen = seen.union_with(e.weight);
    }
    if (disjoint && !entries.empty()) {
      const std::size_t g = seen.is_disjoint(representatives_entry) ? 0 : 1;
      if (g == 1) groups.emplace_back();
      for (const ModeEntry& e : entries) {
        groups[g].push_back(e.mode);
        group_of[e.mode] = g;
      }
    } else if (!disjoint) {
      first_fit_groups();
    }
    j = static_cast<std::uint64_t>(groups.size());
    if (max_states == 0 || j > (max_states - 1) / n) return false;
    pre_reach_ms = ms_since(grouping_start);
    return true;
  }

  // First group whose members the entry meets nowhere; a full entry meets
  // everything and closes its group to later members.
  void first_fit_groups() {
    std::vector<Weight> claimed{Weight::empty()};
    std::vector<bool> full{false};
    for (const ModeEntry& e : entries) {
      std::size_t g = 1;
      while (g < groups.size() && (full[g] || e.weight.is_full() || !claimed[g].is_disjoint(e.weight))) ++g;
      if (g == groups.size()) {
        groups.emplace_back();
        claimed.push_back(Weight::empty());
        full.push_back(false);
      }
      groups[g].push_back(e.mode);
      group_of[e.mode] = g;
      if (e.weight.is_full()) {
        full[g] = true;
      } else {
        claimed[g] = claimed[g].union_with(e.weight);
      }
    }
  }

  // The states reachable from `from`, ascending, memoised.
  const std::vector<std::uint32_t>& reachable(std::uint32_t from) {
    auto [it, fresh] = reach.try_emplace(from);
    if (!fresh) return it->second;
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<std::uint32_t> stack{from};
    seen[from] = 1;
    while (!stack.empty()) {
      const std::uint32_t q = stack.back();
      stack.pop_back();
      it->second.push_back(q);
      for (const auto& [label, arc] : rep.states[q].transitions.view()) {
        if (arc.target < n && !seen[arc.target]) {
          seen[arc.target] = 1;
          stack.push_back(arc.target);
        }
      }
    }
    std::sort(it->second.begin(), it->second.end());
    return it->second;
  }

  // Reach, per entry target; then the modes entering each copy (mode 0's
  // entry is every representative start weight, a member's its lifted start
  // weight) and each copy's mode set.
  void entering_sets() {
    const Clock::time_point reach_start = Clock::now();
    for (const auto& [label, arc] : *start_row) {
      if (arc.target < n) (void)reachable(arc.target);
    }
    reach_ms = ms_since(reach_start);

    const Clock::time_point entry_start = Clock::now();
    std::vector<std::vector<std::vector<std::size_t>>> entering(j, std::vector<std::vector<std::size_t>>(n));
    for (const ModeEntry& e : entries) {
      QUENLOR_INVARIANT(group_of[e.mode].has_value(), "active TI member mode must belong to one direct suffix group");
      if (e.target >= n) continue;
      for (const std::uint32_t q : reachable(e.target)) entering[*group_of[e.mode]][q].push_back(e.mode);
    }
    for (const auto& [label, arc] : *start_row) {
      if (arc.target >= n || lifter->base_lift(arc.weight).is_empty()) continue;
      for (const std::uint32_t q : reachable(arc.target)) {
        std::vector<std::size_t>& list = entering[0][q];
        if (list.empty() || list.back() != 0) list.push_back(0);
      }
    }
    masks.assign(modes.size(), Weight::empty());
    masks[0] = representatives_entry;
    for (const ModeEntry& e : entries) masks[e.mode] = e.weight;
    lifts.emplace(*lifter, masks);
    set_id.assign(j, std::vector<std::optional<std::uint64_t>>(n));
    for (std::uint64_t g = 0; g < j; ++g) {
      for (std::uint32_t q = 0; q < n; ++q) {
        std::vector<std::size_t>& list = entering[g][q];
        if (list.empty()) continue;
        set_id[g][q] = lifts->intern(list);
      }
    }
    entry_ms = ms_since(entry_start);
    if (timing) print_grouping();
  }

  void print_grouping() const {
    diag::line("[quenlor/profile][ti_post_dwa_grouping_split] pre_reach_ms=%.3f reach_ms=%.3f entryw_ms=%.3f "
               "total_ms=%.3f",
               pre_reach_ms, reach_ms, entry_ms, pre_reach_ms + reach_ms + entry_ms);
    std::size_t largest = 0;
    for (std::size_t g = 1; g < groups.size(); ++g) largest = std::max(largest, groups[g].size());
    diag::line("[quenlor/profile][ti_post_dwa_direct_groups] core_states=%u active_modes=%zu member_groups=%llu "
               "largest_member_group=%zu direct_states_before_follow=%llu",
               n, kept.size(), static_cast<unsigned long long>(j - 1), largest,
               static_cast<unsigned long long>(n * j + 1));
  }

  // Each copy filled where its group's entries reach. Each measured step (a
  // final-weight lift, a transition lift, the raw label inserts of one edge)
  // sets `lap_start` right before it and ends with `lap`: two clock reads per
  // step, none when not timing, and nothing else inside a lap.
  void fill_copies() {
    out.states.resize(static_cast<std::size_t>(n * j + 1));
    out.start_state = 0;
    Clock::time_point lap_start;
    const auto lap = [&](double& into) {
      if (!timing) return;
      const Clock::time_point now = Clock::now();
      into += std::chrono::duration<double, std::milli>(now - lap_start).count();
      lap_start = now;
    };
    for (std::uint64_t g = 0; g < j; ++g) {
      for (std::uint32_t q = 0; q < n; ++q) {
        if (!set_id[g][q]) continue;
        const std::uint64_t id = *set_id[g][q];
        const std::uint32_t state = copy(g, q);
        if (rep.states[q].final_weight) {
          if (timing) lap_start = Clock::now();
          out.states[state].final_weight = lifts->lift(*rep.states[q].final_weight, id);
          ++final_lift_calls;
          lap(final_lift_ms);
        }
        for (const auto& [label, arc] : rep.states[q].transitions.view()) {
          if (timing) lap_start = Clock::now();
          Weight lifted = lifts->lift(arc.weight, id);
          ++transition_lift_calls;
          lap(transition_lift_ms);
          if (lifted.is_empty() || arc.target >= n) continue;
          add_unique(out, state, label, copy(g, arc.target), lifted,
                     "representative DWA must be deterministic before TI expansion");
          if (q == s0 || label < 0) continue;
          const auto members = members_of.find(static_cast<std::uint32_t>(label));
          if (members == members_of.end()) continue;
          if (timing) lap_start = Clock::now();
          for (const auto& [member, k] : members->second) {
            add_unique(out, state, static_cast<std::int32_t>(member), copy(g, arc.target), lifted,
                       "one raw member must belong to exactly one TI representative class");
            ++raw_label_inserts;
          }
          lap(raw_label_insert_ms);
        }
      }
    }
  }

  // The new start state's edges: the representatives' into group 0's copy,
  // every member's into its group's copy.
  void start_edges() {
    for (const auto& [label, arc] : *start_row) {
      Weight b = lifter->base_lift(arc.weight);
      if (b.is_empty() || arc.target >= n) continue;
      add_unique(out, 0, label, copy(0, arc.target), std::move(b),
                 "representative initial DWA edge labels must be unique");
    }
    for (const auto& [r, members] : members_of) {
      const auto edge = start_row->find(static_cast<std::int32_t>(r));
      if (edge == start_row->end() || edge->second.target >= n) continue;
      for (const auto& [member, k] : members) {
        if (!group_of[k]) continue;
        Weight lifted = lifter->lift_for_mode(edge->second.weight, k);
        if (lifted.is_empty()) continue;
        add_unique(out, 0, static_cast<std::int32_t>(member), copy(*group_of[k], edge->second.target),
                   std::move(lifted), "one raw member must belong to exactly one TI representative class");
      }
    }
    if (rep.states[s0].final_weight) out.states[0].final_weight = lifter->base_lift(*rep.states[s0].final_weight);
    out.invalidate_graph_caches();
  }

  void print_detail(double build_ms) const {
    diag::line("[quenlor/profile][ti_post_dwa_direct_detail] coordinate_setup_ms=%.3f active_filter_ms=%.3f "
               "grouping_ms=%.3f shared_build_ms=%.3f final_lift_calls=%llu final_lift_ms=%.3f "
               "transition_lift_calls=%llu transition_lift_ms=%.3f raw_label_inserts=%llu raw_label_insert_ms=%.3f "
               "base_lifts=%zu mode_lifts=%zu group_lifts=%zu coordinate_plans=%zu group_base_ms=%.3f "
               "group_plan_ms=%.3f group_signature_ms=%.3f group_apply_ms=%.3f",
               coordinate_setup_ms, active_filter_ms, pre_reach_ms + reach_ms + entry_ms, build_ms,
               static_cast<unsigned long long>(final_lift_calls), final_lift_ms,
               static_cast<unsigned long long>(transition_lift_calls), transition_lift_ms,
               static_cast<unsigned long long>(raw_label_inserts), raw_label_insert_ms, lifter->base_lifts(),
               lifter->mode_lifts(), lifts->size(), lifter->coordinate_plans(), lifter->group_base_ms(),
               lifter->group_plan_ms(), lifter->group_signature_ms(), lifter->group_apply_ms());
  }
};

}  // namespace

std::optional<DWA> expand_representative_dwa_after_minimization(const DWA& rep,
                                                                const artifact::ManyToOneIdMap& ordinary,
                                                                const artifact::ManyToOneIdMap& coordinates,
                                                                const std::vector<TerminalNwaTransportMode>& modes,
                                                                std::uint64_t max_states) {
  Expansion e(rep, ordinary, coordinates, modes);
  e.set_up();
  if (!e.direct_groups(max_states)) return std::nullopt;
  e.entering_sets();
  const Clock::time_point build_start = Clock::now();
  e.fill_copies();
  e.start_edges();
  if (e.timing) e.print_detail(ms_since(build_start));
  return std::move(e.out);
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
