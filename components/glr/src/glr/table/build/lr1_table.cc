// LR(1) table emission and the legacy row-bisimulation build.
//
// The canonical table has one state per LR(1) item set: shifts and gotos come
// straight from the transition maps, reductions (popping the item's
// `stack_depth`, not the rule length) and the accept from completed items
// on their lookaheads; every conflict stays in a `Split`. The legacy build
// then merges states of equal LR(0) core where their rows agree modulo the
// partition, unless the canonical table is above its size limit.
#include <chrono>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "glr/table/build/builders.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "glr/table/optimize/optimize.h"

namespace quenlor::glr::build {
namespace {

using Clock = std::chrono::steady_clock;


template <typename F>
void parallel_states(std::size_t n, F&& body) {
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
  });
}

}  // namespace

GLRTable build_lr1_table(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets, const Settings& settings) {
  const bool profile = settings.profile_compile;
  Clock::time_point t = Clock::now();
  PendingTables tables = initialize_pending_and_goto(item_sets.transitions);
  const double init_ms = profile ? ms_since(t) : 0;
  t = Clock::now();
  parallel_states(item_sets.sets.size(), [&](std::size_t s) {
    PendingMap& pending = tables.pending[s];
    add_completed_lr1_items(g, item_sets.sets[s], pending);
  });
  const double reductions_ms = profile ? ms_since(t) : 0;
  t = Clock::now();
  GLRTable table =
      finish_table(g, std::move(tables), GlrTableConstruction::LegacyRowBisim, AdmissionPolicy::RowPresenceExact);
  if (profile) {
    diag::line("[quenlor/profile][lr1_table] init_ms=%.3f reductions_ms=%.3f finish_ms=%.3f states=%u",
               init_ms, reductions_ms, ms_since(t), table.num_states);
  }
  return table;
}

GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& g, const Lr1ItemSets& item_sets,
                                      const Settings& settings) {
  const bool profile = settings.profile_compile;
  Clock::time_point t = Clock::now();
  GLRTable canonical = build_lr1_table(g, item_sets, settings);
  const double canonical_ms = profile ? ms_since(t) : 0;
  const std::uint32_t limit = settings.same_core_max_pre_merge_states;
  const std::size_t pre_merge = item_sets.sets.size();
  if (limit != 0 && canonical.num_states > limit) {
    if (profile) {
      diag::line("[quenlor/profile][glr_legacy_build] canonical_table_ms=%.3f core_keys_ms=0.000 "
                 "same_core_merge_ms=0.000 pre_merge_states=%zu post_core_states=%u "
                 "same_core_skip_reason=pre_merge_states",
                 canonical_ms, pre_merge, canonical.num_states);
    }
    return canonical;
  }
  t = Clock::now();
  std::vector<std::vector<Item>> keys(item_sets.sets.size());
  parallel_states(keys.size(), [&](std::size_t s) { keys[s] = lr1_core_key(item_sets.sets[s]); });
  const double keys_ms = profile ? ms_since(t) : 0;
  t = Clock::now();
  GLRTable merged = optimize::merge_same_core_lr1_states(std::move(canonical), keys, settings);
  if (profile) {
    diag::line("[quenlor/profile][glr_legacy_build] canonical_table_ms=%.3f core_keys_ms=%.3f "
               "same_core_merge_ms=%.3f pre_merge_states=%zu post_core_states=%u same_core_skip_reason=none",
               canonical_ms, keys_ms, ms_since(t), pre_merge, merged.num_states);
  }
  return merged;
}

}  // namespace quenlor::glr::build
