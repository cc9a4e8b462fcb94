// Incremental row merging after a full merge: only the states whose rows
// changed (the dirty states), and then the predecessors of every state just
// absorbed, are compared, each against the representatives of its
// remapped-row fingerprint bucket. The criterion is the full merge's, so a
// table the full merge left distinct stays distinct where nothing changed.
//
// The table is untouched until the loop ends; without a merge it comes back
// bit for bit, row forms included.
#include <algorithm>
#include <chrono>
#include <set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/settings.h"
#include "glr/table/optimize/optimize.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::optimize {
namespace {

using Clock = std::chrono::steady_clock;

using SmallList = absl::InlinedVector<std::uint32_t, 2>;

void remove_from_bucket(absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>>& buckets, std::uint64_t print,
                        std::uint32_t state, const char* message) {
  auto it = buckets.find(print);
  if (it == buckets.end()) fail_internal_invariant(message);
  std::vector<std::uint32_t>& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), state), list.end());
  if (list.empty()) buckets.erase(it);
}

}  // namespace

void collect_action_targets(const Action& a, std::vector<std::uint32_t>& out) {
  switch (a.kind()) {
    case Action::kShift:
      out.push_back(a.as<action::Shift>()->target);
      break;
    case Action::kStackShifts:
      for (const StackShift& s : a.as<action::StackShifts>()->shifts) out.insert(out.end(), s.pushes.begin(), s.pushes.end());
      break;
    case Action::kGuardedStackShifts:
      for (const GuardedStackShift& s : a.as<action::GuardedStackShifts>()->shifts) {
        for (const StackShiftGuard& g : s.guards) out.insert(out.end(), g.states.begin(), g.states.end());
        out.insert(out.end(), s.pushes.begin(), s.pushes.end());
      }
      break;
    case Action::kSplit:
      if (const auto& shift = a.as<action::Split>()->shift) out.push_back(shift->target);
      break;
    case Action::kReplaceShifts:
      for (std::uint32_t t : a.as<action::ReplaceShifts>()->list()) out.push_back(t);
      break;
    default:
      break;
  }
}

bool merge_identical_rows_from_dirty(GLRTable& table, const std::vector<std::uint32_t>& dirty_list,
                                     const Settings& settings) {
  const std::uint32_t n = table.num_states;
  if (dirty_list.empty() || n < 2) return false;
  if (std::any_of(dirty_list.begin(), dirty_list.end(), [&](std::uint32_t s) { return s >= n; })) return false;
  const bool profile = settings.row_merge_detail_profile;
  const Clock::time_point start = Clock::now();
  const bool with_advance = table.advance.size() == n;
  auto advance = [&](std::uint32_t s) { return with_advance ? &table.advance[s] : nullptr; };

  // Predecessors through action and goto targets (guard states included).
  const Clock::time_point reverse_start = Clock::now();
  std::vector<SmallList> predecessors(n);
  std::vector<std::uint32_t> targets;
  for (std::uint32_t s = 0; s < n; ++s) {
    targets.clear();
    for (auto [t, a] : table.action[s]) collect_action_targets(*a, targets);
    for (const auto& [nt, g] : table.goto_[s]) targets.push_back(g.target);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (std::uint32_t t : targets) {
      if (t >= n) fail_internal_invariant("incremental row merge: target outside the state map");
      predecessors[t].push_back(s);
    }
  }
  const double reverse_ms = ms_since(reverse_start);

  StateMap map(n);
  std::vector<SmallList> members(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    map[s] = s;
    members[s] = {s};
  }
  std::set<std::uint32_t> dirty(dirty_list.begin(), dirty_list.end());
  std::vector<std::uint64_t> prints(n);
  fork_safe::parallel_for(tbb::blocked_range<std::uint32_t>(0, n), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t s = r.begin(); s != r.end(); ++s) {
      prints[s] = remapped_row_fingerprint(table.action[s], table.goto_[s], advance(s), map);
    }
  });
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> buckets;
  for (std::uint32_t s = 0; s < n; ++s) buckets[prints[s]].push_back(s);
  if (profile) {
    const double total = ms_since(start);
    diag::line("[quenlor/profile][row_merge_incremental_setup] states=%u dirty=%zu reverse_ms=%.3f init_ms=%.3f "
               "total_ms=%.3f",
               n, dirty_list.size(), reverse_ms, total - reverse_ms, total);
  }

  std::uint32_t classes = n;
  bool merged_any = false;
  for (std::size_t iteration = 1; !dirty.empty(); ++iteration) {
    const Clock::time_point iteration_start = Clock::now();
    std::set<std::uint32_t> taken;
    taken.swap(dirty);
    const std::size_t active = taken.size();
    std::set<std::uint32_t> reps;
    for (std::uint32_t s : taken) reps.insert(map[s]);
    if (iteration > 1) {
      for (std::uint32_t r : reps) {
        if (map[r] != r) continue;
        remove_from_bucket(buckets, prints[r], r, "representative has a fingerprint bucket");
        prints[r] = remapped_row_fingerprint(table.action[r], table.goto_[r], advance(r), map);
        buckets[prints[r]].push_back(r);
      }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::size_t comparisons = 0;
    for (std::uint32_t r : reps) {
      if (map[r] != r) continue;
      auto it = buckets.find(prints[r]);
      if (it == buckets.end()) continue;
      for (std::uint32_t m : it->second) {
        const std::uint32_t c = map[m];
        if (c == r) continue;
        ++comparisons;
        if (rows_equal_after_remap(table.action[r], table.goto_[r], advance(r), table.action[c], table.goto_[c],
                                   advance(c), map)) {
          pairs.emplace_back(r, c);
        }
      }
    }
    std::size_t groups = 0;
    for (const auto& [a, b] : pairs) {
      const std::uint32_t ra = map[a], rb = map[b];
      if (ra == rb) continue;
      const std::uint32_t winner = std::min(ra, rb), loser = std::max(ra, rb);
      remove_from_bucket(buckets, prints[loser], loser, "losing representative has a fingerprint bucket");
      SmallList absorbed = std::move(members[loser]);
      members[loser].clear();
      for (std::uint32_t m : absorbed) {
        map[m] = winner;
        for (std::uint32_t p : predecessors[m]) dirty.insert(map[p]);
        members[winner].push_back(m);
      }
      ++groups;
      --classes;
      merged_any = true;
    }
    if (profile) {
      diag::line("[quenlor/profile][row_merge_incremental] iteration=%zu representatives=%u active=%zu "
                 "comparisons=%zu merged_groups=%zu elapsed_ms=%.3f",
                 iteration, static_cast<std::uint32_t>(classes + groups), active, comparisons, groups,
                 ms_since(iteration_start));
    }
    if (groups == 0) {
      dirty.clear();
      break;
    }
  }
  if (!merged_any) return false;

  const Clock::time_point apply_start = Clock::now();
  merge_into_representatives(table, map, with_advance);
  if (profile) {
    diag::line("[quenlor/profile][row_merge_incremental_apply] states_before=%u states_after=%u apply_ms=%.3f", n,
               table.num_states, ms_since(apply_start));
  }
  return true;
}

}  // namespace quenlor::glr::optimize
