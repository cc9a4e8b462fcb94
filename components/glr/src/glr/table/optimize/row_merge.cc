// Row merging by bisimulation: states whose action and goto rows (and
// advance rows, when every state has one) agree once every target is
// replaced by its class are merged into one, keeping the lowest state of each
// class and renumbering the survivors densely in their old order.
//
// The default variant refines a class map without touching the table until
// one final application; the iterative variant (behind a switch) merges
// exactly equal rows and rebuilds the table until an iteration merges
// nothing. Only fingerprinting runs in parallel, and only for a table
// large enough to repay waking the pool; classes are decided
// sequentially in state order, so the result never depends on threads.
#include <chrono>

#include <tbb/blocked_range.h>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/settings.h"
#include "glr/table/optimize/optimize.h"
#include "quenlor/base/small_work.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr::optimize {
namespace {

using Clock = std::chrono::steady_clock;

const base::BitSet* advance_of(const GLRTable& table, bool with_advance, std::uint32_t s) {
  return with_advance ? &table.advance[s] : nullptr;
}

}  // namespace

void apply_merge(GLRTable& table, const std::vector<std::uint32_t>& keep, const StateMap& map, bool with_advance) {
  // Kept states come in ascending order, so each row moves down to its new
  // number in place: building a second table of rows cost more than the
  // renumbering, in page faults and frees.
  for (std::size_t j = 0; j < keep.size(); ++j) {
    const std::uint32_t s = keep[j];
    QUENLOR_INVARIANT(s >= j && (j == 0 || s > keep[j - 1]), "kept states ascend");
    remap_action_row_targets_in_place(table.action[s], map);
    remap_goto_row_targets_in_place(table.goto_[s], map);
    if (with_advance) QUENLOR_INVARIANT(s < table.advance.size(), "kept state has an advance row");
    if (s == j) continue;
    table.action[j] = std::move(table.action[s]);
    table.goto_[j] = std::move(table.goto_[s]);
    if (with_advance) table.advance[j] = std::move(table.advance[s]);
  }
  // The stages after the merge hold the table while they build, so when
  // most of its slots went unused they are given back; otherwise moving the
  // kept rows once more would hold a second table of slots for a moment,
  // a larger peak than the slots it frees.
  const auto kept = static_cast<std::ptrdiff_t>(keep.size());
  const bool give_back = 2 * keep.size() < table.action.size();
  const auto shorten = [&](auto& rows) {
    rows.erase(rows.begin() + kept, rows.end());
    if (give_back) rows.shrink_to_fit();
  };
  shorten(table.action);
  shorten(table.goto_);
  if (with_advance) shorten(table.advance);
  ForwardedShifts forwarded;
  for (const auto& [state, terminal] : table.forwarded_shifts) forwarded.insert({map.at(state), terminal});
  table.forwarded_shifts = std::move(forwarded);
  table.num_states = static_cast<std::uint32_t>(keep.size());
}

Renumbering renumber_representatives(const StateMap& rep) {
  const auto n = static_cast<std::uint32_t>(rep.size());
  Renumbering out;
  StateMap new_id(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rep[s] == s) {
      new_id[s] = static_cast<std::uint32_t>(out.keep.size());
      out.keep.push_back(s);
    }
  }
  out.map.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) out.map[s] = new_id[rep[s]];
  return out;
}

void merge_into_representatives(GLRTable& table, const StateMap& rep, bool with_advance) {
  const Renumbering r = renumber_representatives(rep);
  apply_merge(table, r.keep, r.map, with_advance);
}

void merge_identical_rows(GLRTable& table, const Settings& settings) {
  if (settings.force_iterative_row_merge) {
    merge_identical_rows_iterative(table, settings);
  } else {
    merge_identical_rows_by_partition_refinement(table, settings);
  }
}

void merge_identical_rows_iterative(GLRTable& table, const Settings& settings) {
  const bool profile = settings.row_merge_detail_profile;
  for (std::size_t iteration = 1;; ++iteration) {
    const Clock::time_point start = Clock::now();
    const std::uint32_t n = table.num_states;
    const bool with_advance = table.advance.size() == n;
    std::vector<std::uint32_t> rep(n);
    absl::flat_hash_map<std::uint64_t, std::uint32_t> first;
    absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> further;
    std::size_t collisions = 0, checks = 0, matched = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      rep[s] = s;
      const std::uint64_t f = row_fingerprint(table.action[s], table.goto_[s], advance_of(table, with_advance, s));
      auto [it, inserted] = first.try_emplace(f, s);
      if (inserted) continue;
      ++collisions;
      auto equal = [&](std::uint32_t t) {
        ++checks;
        return rows_equal(table.action[s], table.goto_[s], advance_of(table, with_advance, s), table.action[t],
                          table.goto_[t], advance_of(table, with_advance, t));
      };
      if (equal(it->second)) {
        rep[s] = it->second;
        ++matched;
        continue;
      }
      std::vector<std::uint32_t>& list = further[f];
      bool found = false;
      for (std::uint32_t t : list) {
        if (equal(t)) {
          rep[s] = t;
          ++matched;
          found = true;
          break;
        }
      }
      if (!found) list.push_back(s);
    }
    if (matched == 0) {
      if (profile) {
        diag::line("[quenlor/profile][row_merge] iteration=%zu states_before=%u states_after=%u changed=false "
                   "fingerprints=%zu fingerprint_collisions=%zu equality_checks=%zu matched_rows=%zu scan_ms=%.3f "
                   "remap_ms=0.000",
                   iteration, n, n, first.size(), collisions, checks, matched, ms_since(start));
      }
      return;
    }
    const double scan_ms = profile ? ms_since(start) : 0;
    const Clock::time_point remap_start = Clock::now();
    merge_into_representatives(table, rep, with_advance);
    if (profile) {
      diag::line("[quenlor/profile][row_merge] iteration=%zu states_before=%u states_after=%u changed=true "
                 "fingerprints=%zu fingerprint_collisions=%zu equality_checks=%zu matched_rows=%zu scan_ms=%.3f "
                 "remap_ms=%.3f",
                 iteration, n, table.num_states, first.size(), collisions, checks, matched, scan_ms,
                 ms_since(remap_start));
    }
  }
}

void merge_identical_rows_by_partition_refinement(GLRTable& table, const Settings& settings) {
  const bool profile = settings.row_merge_detail_profile;
  const std::uint32_t n = table.num_states;
  const bool with_advance = table.advance.size() == n;
  bool plain_first = true;
  std::uint64_t entries = 0;
  for (const ActionRow& row : table.action) {
    for (auto [t, a] : row) {
      ++entries;
      if (a->kind() == Action::kStackShifts || a->kind() == Action::kGuardedStackShifts) plain_first = false;
    }
  }
  for (const GotoRow& row : table.goto_) entries += row.size();
  // A row's fingerprint costs about 10 ns an entry; a table fingerprinted in
  // under the small-work budget stays on this thread.
  const std::uint64_t ns_per_row = n == 0 ? 0 : 20 + 10 * entries / n;
  StateMap classes(n);
  std::vector<std::uint32_t> reps(n);
  for (std::uint32_t s = 0; s < n; ++s) classes[s] = reps[s] = s;
  for (std::size_t iteration = 1;; ++iteration) {
    const Clock::time_point start = Clock::now();
    std::vector<std::uint64_t> prints(reps.size());
    base::parallel_for_unless_small(0, reps.size(), 1, ns_per_row, [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const std::uint32_t s = reps[i];
        const base::BitSet* adv = advance_of(table, with_advance, s);
        prints[i] = (iteration == 1 && plain_first)
                        ? row_fingerprint(table.action[s], table.goto_[s], adv)
                        : remapped_row_fingerprint(table.action[s], table.goto_[s], adv, classes);
      }
    });
    std::vector<std::uint32_t> next_reps;
    std::vector<std::uint32_t> new_class(reps.size());
    absl::flat_hash_map<std::uint64_t, std::uint32_t> first;
    absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> further;
    std::size_t collisions = 0, checks = 0;
    for (std::size_t i = 0; i < reps.size(); ++i) {
      const std::uint32_t s = reps[i];
      auto equal = [&](std::uint32_t k) {
        ++checks;
        const std::uint32_t t = next_reps[k];
        return rows_equal_after_remap(table.action[s], table.goto_[s], advance_of(table, with_advance, s),
                                      table.action[t], table.goto_[t], advance_of(table, with_advance, t), classes);
      };
      const auto fresh = static_cast<std::uint32_t>(next_reps.size());
      auto [it, inserted] = first.try_emplace(prints[i], fresh);
      if (inserted) {
        next_reps.push_back(s);
        new_class[i] = fresh;
        continue;
      }
      ++collisions;
      if (equal(it->second)) {
        new_class[i] = it->second;
        continue;
      }
      std::vector<std::uint32_t>& list = further[prints[i]];
      std::optional<std::uint32_t> found;
      for (std::uint32_t k : list) {
        if (equal(k)) {
          found = k;
          break;
        }
      }
      if (found) {
        new_class[i] = *found;
      } else {
        list.push_back(fresh);
        next_reps.push_back(s);
        new_class[i] = fresh;
      }
    }
    const bool done = next_reps.size() == reps.size();
    if (profile) {
      diag::line("[quenlor/profile][row_merge_partition] iteration=%zu states_before=%zu states_after=%zu "
                 "fingerprint_collisions=%zu equality_checks=%zu refine_ms=%.3f",
                 iteration, reps.size(), next_reps.size(), collisions, checks, ms_since(start));
    }
    if (done) break;
    for (std::uint32_t& c : classes) c = new_class[c];
    reps = std::move(next_reps);
  }
  if (reps.size() == n) return;
  const Clock::time_point start = Clock::now();
  apply_merge(table, reps, classes, with_advance);
  if (profile) {
    diag::line("[quenlor/profile][row_merge_partition_apply] states_before=%u states_after=%u apply_ms=%.3f",
               n, table.num_states, ms_since(start));
  }
}

}  // namespace quenlor::glr::optimize
