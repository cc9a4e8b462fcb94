// The small-boundary determinization and its compact post-processing (see
// the header). The run keeps its label buckets across rows and resets only
// what a row touched; the subset steps create target states in processing
// order, so state ids never depend on hashing.
#include "quenlor/parser_dwa/finite_programs/small_boundary.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>

#include "absl/container/flat_hash_map.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/finite_programs/fallback_rows.h"
#include "quenlor/parser_dwa/finite_programs/parallel_rows.h"
#include "quenlor/parser_dwa/finite_programs/subset_steps.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

// ---- Compact post-processing -------------------------------------------------

std::vector<SmallBoundaryArc>::iterator default_arc(SmallBoundaryDwaState& s) {
  return std::find_if(s.transitions.begin(), s.transitions.end(),
                      [](const SmallBoundaryArc& a) { return a.label == kAnyLabel; });
}

void drop_empty_arcs(SmallBoundaryDwaState& s) {
  std::erase_if(s.transitions, [](const SmallBoundaryArc& a) { return a.weight == kEmptyWeightId; });
}

// Sets `slot` to `value`, noting a change.
void store(std::uint32_t& slot, std::uint32_t value, bool& changed) {
  if (slot != value) {
    slot = value;
    changed = true;
  }
}

// Pass 1: a state whose concrete arcs all go to one target, one per possible
// label, gets a default arc carrying what they share.
void fold_common_target(std::vector<SmallBoundaryDwaState>& states, absl::Span<const FastPossibleOutgoingIds> possible,
                        std::uint32_t label_count, FastBoundaryWeightInterner& interner, bool& changed) {
  for (std::size_t i = 0; i < states.size() && i < possible.size(); ++i) {
    SmallBoundaryDwaState& s = states[i];
    const FastPossibleOutgoingIds& p = possible[i];
    const std::uint64_t size = p.size(label_count);
    if (size < 2 || p.kind == FastPossibleOutgoingIds::Kind::kNone) continue;
    const auto concrete = std::count_if(s.transitions.begin(), s.transitions.end(), [&](const SmallBoundaryArc& a) {
      return a.label >= 0 && static_cast<std::uint32_t>(a.label) < label_count;
    });
    if (static_cast<std::uint64_t>(concrete) != size) continue;
    // The first arc of each label, found by binary search (rows can be as
    // wide as the label count).
    std::vector<std::pair<std::int32_t, std::size_t>> first;
    for (std::size_t k = 0; k < s.transitions.size(); ++k) first.emplace_back(s.transitions[k].label, k);
    std::stable_sort(first.begin(), first.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool ok = true;
    std::optional<std::uint32_t> target;
    std::uint32_t shared = kFullWeightId;
    p.for_each_label(label_count, [&](std::uint32_t l) {
      if (!ok) return;
      const auto at = std::lower_bound(first.begin(), first.end(), static_cast<std::int32_t>(l),
                                       [](const auto& e, std::int32_t label) { return e.first < label; });
      if (at == first.end() || at->first != static_cast<std::int32_t>(l)) {
        ok = false;
        return;
      }
      const SmallBoundaryArc& arc = s.transitions[at->second];
      if (target && arc.target != *target) {
        ok = false;
        return;
      }
      target = arc.target;
      shared = interner.intersection(shared, arc.weight);
      if (shared == kEmptyWeightId) ok = false;
    });
    if (!ok || !target) continue;
    const auto d = default_arc(s);
    if (d == s.transitions.end()) {
      s.transitions.push_back({kAnyLabel, *target, shared});
      changed = true;
    } else if (d->target == *target) {
      store(d->weight, interner.union_of(d->weight, shared), changed);
    }
  }
}

// Pass 2: what the default arc's target accepts at once moves into the
// state's own final weight and leaves every arc of the state.
void hoist_default_acceptance(std::vector<SmallBoundaryDwaState>& states, FastBoundaryWeightInterner& interner,
                              bool& changed) {
  for (SmallBoundaryDwaState& s : states) {
    const auto d = default_arc(s);
    if (d == s.transitions.end()) continue;
    const std::uint32_t f = d->target < states.size() ? states[d->target].final_weight : kEmptyWeightId;
    const std::uint32_t r = interner.intersection(d->weight, f);
    if (r == kEmptyWeightId) continue;
    store(s.final_weight, interner.union_of(s.final_weight, r), changed);
    for (SmallBoundaryArc& a : s.transitions) store(a.weight, interner.difference(a.weight, r), changed);
    drop_empty_arcs(s);
  }
}

// Pass 3: an own arc into the default target need not repeat the default.
void subtract_default(std::vector<SmallBoundaryDwaState>& states, FastBoundaryWeightInterner& interner, bool& changed) {
  for (SmallBoundaryDwaState& s : states) {
    const auto d = default_arc(s);
    if (d == s.transitions.end()) continue;
    const SmallBoundaryArc fallback = *d;
    for (auto it = s.transitions.begin(); it != s.transitions.end(); ++it) {
      if (it != d && it->target == fallback.target) {
        store(it->weight, interner.difference(it->weight, fallback.weight), changed);
      }
    }
    drop_empty_arcs(s);
  }
}

std::vector<FastPossibleOutgoingIds> possible_labels(const MemberLists& supports,
                                                     absl::Span<const FastBoundaryNwaState> nwa,
                                                     std::uint32_t label_count, const Settings& settings) {
  std::vector<FastPossibleOutgoingIds> possible;
  if (settings.possible_set_cache_enabled) {
    possible = fast_boundary_possible_outgoing_ids_cached_with_budget(nwa, supports, label_count,
                                                                      settings.compile_profile_enabled)
                   .ids;
    if (settings.guard_set_cache_validation_enabled) validate_guard_set_cache(nwa, supports, label_count, possible);
  } else {
    possible = fast_boundary_possible_outgoing_ids_reference(nwa, supports, label_count);
  }
  if (settings.sparse_possible_validation_enabled) validate_sparse_possible(nwa, supports, label_count, possible);
  return possible;
}

// ---- The run -------------------------------------------------------------------

class SequentialRows {
 public:
  SequentialRows(absl::Span<const FastBoundaryNwaState> nwa, std::uint32_t label_count,
                 FastBoundaryWeightInterner& interner, SubsetRun& run)
      : nwa_(nwa), interner_(interner), run_(run), buckets_(label_count) {}

  // Writes the row at the front of the work list; false on a spent budget.
  bool process_one(std::uint64_t& transition_total) {
    auto [id, subset] = std::move(run_.worklist.front());
    run_.worklist.pop_front();
    if (!charge_row_budget(interner_, run_.states.size(), transition_total, 1)) return false;
    std::uint32_t fin = kEmptyWeightId;
    for (const auto& [s, w] : subset) {
      const std::uint32_t fs = nwa_[s].final_weight;
      if (fs != kEmptyWeightId) fin = interner_.union_of(fin, interner_.intersection(w, fs));
    }
    for (const auto& [s, w] : subset) {
      for (const auto& [label, targets] : nwa_[s].transitions) {
        for (const auto& [t, tw] : targets) {
          const std::uint32_t c = interner_.intersection(w, tw);
          if (c != kEmptyWeightId) buckets_.bucket(label).emplace_back(t, c);
        }
      }
    }
    std::vector<SmallBoundaryArc> row;
    buckets_.drain([&](std::int32_t label, Contributions& b) {
      if (const auto hit = fast_boundary_process_contribs(b, nwa_, interner_, run_)) {
        row.push_back({label, hit->first, hit->second});
      }
    });
    transition_total = saturating_add(transition_total, row.size());
    run_.states[id].final_weight = fin;
    run_.states[id].transitions = std::move(row);
    return charge_row_budget(interner_, run_.states.size(), transition_total, subset.size());
  }

 private:
  absl::Span<const FastBoundaryNwaState> nwa_;
  FastBoundaryWeightInterner& interner_;
  SubsetRun& run_;
  LabelBuckets buckets_;
};

FiniteBoundaryDwa finish(std::vector<SmallBoundaryDwaState> states, const FastBoundaryWeightInterner& interner) {
  FiniteBoundaryDwa out;
  out.states = std::move(states);
  out.weights.reserve(interner.size());
  for (std::uint32_t id = 0; id < interner.size(); ++id) {
    const auto w = interner.words(id);
    out.weights.emplace_back(w.begin(), w.end());
  }
  out.tsid_count = interner.rows();
  out.token_count = interner.bits();
  return out;
}

}  // namespace

void small_boundary_default_edges(std::vector<SmallBoundaryDwaState>& states,
                                  absl::Span<const FastPossibleOutgoingIds> possible, std::uint32_t label_count,
                                  FastBoundaryWeightInterner& interner) {
  for (bool changed = true; changed;) {
    changed = false;
    fold_common_target(states, possible, label_count, interner, changed);
    hoist_default_acceptance(states, interner, changed);
    subtract_default(states, interner, changed);
  }
}

void subtract_own_final_weights(std::vector<SmallBoundaryDwaState>& states, FastBoundaryWeightInterner& interner) {
  for (SmallBoundaryDwaState& s : states) {
    if (s.final_weight == kEmptyWeightId) continue;
    for (SmallBoundaryArc& a : s.transitions) a.weight = interner.difference(a.weight, s.final_weight);
    drop_empty_arcs(s);
  }
}

namespace {

void compact_post(std::vector<SmallBoundaryDwaState>& states, const MemberLists& supports,
                  absl::Span<const FastBoundaryNwaState> nwa, std::uint32_t label_count,
                  FastBoundaryWeightInterner& interner, const Settings& settings) {
  auto t = std::chrono::steady_clock::now();
  std::vector<FastPossibleOutgoingIds> possible = possible_labels(supports, nwa, label_count, settings);
  const double possible_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  if (!settings.lazy_direct_default_opt_disabled) small_boundary_default_edges(states, possible, label_count, interner);
  const double default_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  subtract_own_final_weights(states, interner);
  const double subtract_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  states = determinize_fast_boundary_with_fallbacks(states, possible, label_count, interner);
  const double fallback_ms = ms_since(t);
  if (settings.compile_profile_enabled) {
    diag::line("[quenlor/profile][fast_boundary_compact_post] possible_ms=%.3f default_ms=%.3f subtract_ms=%.3f "
               "fallback_ms=%.3f",
               possible_ms, default_ms, subtract_ms, fallback_ms);
  }
}

ParallelRowsPolicy rows_policy(std::size_t nwa_states, std::uint32_t label_count, const Settings& settings) {
  ParallelRowsPolicy policy;
  if (settings.parallel_native_rows_enabled && fork_safe::max_concurrency() >= 4 && nwa_states >= 4096 &&
      nwa_states <= 200000 && label_count <= 32768) {
    policy.import_mode = settings.parallel_live_import_enabled ? ParallelRowsPolicy::ImportMode::kLiveImport
                                                        : ParallelRowsPolicy::ImportMode::kImport;
  }
  return policy;
}

std::optional<FiniteBoundaryDwa> determinize_output(absl::Span<const FastBoundaryNwaState> nwa,
                                                    absl::Span<const std::uint32_t> starts, std::uint32_t label_count,
                                                    FastBoundaryWeightInterner& interner,
                                                    const ParallelRowsPolicy& policy, const Settings& settings) {
  SubsetKey seeds;
  for (std::uint32_t s : starts) seeds.emplace_back(s, kFullWeightId);
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  SubsetRun run(nwa.size());
  SubsetKey initial = fast_boundary_epsilon_closure(nwa, interner, seeds, run.scratch);
  if (interner.budget && (nwa.size() > interner.budget->max_states || interner.work > interner.budget->max_work)) {
    interner.exhausted = true;
  }
  if (interner.exhausted) return std::nullopt;
  if (initial.empty()) return finish(std::vector<SmallBoundaryDwaState>(1), interner);

  const auto start = std::chrono::steady_clock::now();
  run.states.emplace_back();
  std::vector<std::uint32_t> members;
  for (const auto& [s, w] : initial) members.push_back(s);
  run.supports.push_back(std::move(members));
  run.subset_map.emplace(initial, 0);
  if (initial.size() == 1 && initial[0].second == kFullWeightId) run.singleton_ids[initial[0].first] = 0;
  run.worklist.emplace_back(0, std::move(initial));
  std::uint64_t transition_total = 0;
  finite_parallel_rows::Profile profile;
  const bool sequential = policy.import_mode == ParallelRowsPolicy::ImportMode::kSequential;
  SequentialRows rows(nwa, label_count, interner, run);
  while (!run.worklist.empty()) {
    if (sequential || run.worklist.size() < policy.min_frontier) {
      if (!rows.process_one(transition_total)) return std::nullopt;
    } else if (!finite_parallel_rows::batch(policy, nwa, label_count, interner, run, transition_total, profile)) {
      return std::nullopt;
    }
  }
  const double determinize_ms = ms_since(start);
  if (!sequential && settings.compile_profile_enabled) {
    diag::line("[quenlor/profile][native_parallel_rows] determinize_ms=%.4f profile=%s", determinize_ms,
               profile.debug_text().c_str());
  }
  std::vector<SmallBoundaryDwaState> states = std::move(run.states);
  compact_post(states, run.supports, nwa, label_count, interner, settings);
  if (interner.budget) {
    std::uint64_t arcs = 0;
    for (const SmallBoundaryDwaState& s : states) arcs = saturating_add(arcs, s.transitions.size());
    if (states.size() > interner.budget->max_states || interner.work > interner.budget->max_work) {
      interner.exhausted = true;
      return std::nullopt;
    }
    if (arcs > interner.budget->max_transitions) interner.exhausted = true;
  }
  if (interner.exhausted) return std::nullopt;
  return finish(std::move(states), interner);
}

}  // namespace

void small_boundary_compact_post(std::vector<SmallBoundaryDwaState>& states, const MemberLists& supports,
                                 absl::Span<const FastBoundaryNwaState> nwa, std::uint32_t label_count,
                                 FastBoundaryWeightInterner& interner) {
  compact_post(states, supports, nwa, label_count, interner, Settings::read());
}

ParallelRowsPolicy parallel_rows_policy(std::size_t nwa_states, std::uint32_t label_count) {
  return rows_policy(nwa_states, label_count, Settings::read());
}

std::optional<FiniteBoundaryDwa> determinize_preconverted_small_boundary_output(
    absl::Span<const FastBoundaryNwaState> nwa, absl::Span<const std::uint32_t> starts, std::uint32_t label_count,
    FastBoundaryWeightInterner& interner) {
  const Settings settings = Settings::read();
  return determinize_output(nwa, starts, label_count, interner, rows_policy(nwa.size(), label_count, settings),
                            settings);
}

std::optional<FiniteBoundaryDwa> determinize_preconverted_small_boundary_output_with_parallel_policy(
    absl::Span<const FastBoundaryNwaState> nwa, absl::Span<const std::uint32_t> starts, std::uint32_t label_count,
    FastBoundaryWeightInterner& interner, const ParallelRowsPolicy& policy) {
  return determinize_output(nwa, starts, label_count, interner, policy, Settings::read());
}

}  // namespace quenlor::parser_dwa::finite_programs
